#pragma once

#include "FrameText.h"
#include "LinkCounters.h"
#include "Wire.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QList>
#include <QWidget>

#include <deque>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace polvek {

class Prompts;

// The last frames on the wire. Frames are kept in a ring as they come and
// reach the view only when publish() runs, so a busy line costs one model
// update per tick rather than one per frame, and a paused list stays put.
// Cell texts are made only for the rows the view asks for.
//
// A filter by address shows the requests to that address and whatever follows
// each of them until the next request (replies, misses, discarded bytes), and
// a lost line whatever the filter.
class FrameTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColumnTime, ColumnDirection, ColumnBytes, ColumnText, ColumnCount };
    static constexpr int Capacity = 10000;
    // A frame's number since the last clear: what stays the same for a frame while rows come and go.
    static constexpr int FrameNumberRole = Qt::UserRole;

    explicit FrameTableModel(QObject *parent = nullptr);

    void add(const WireEvent &e);
    // Drops the rows that fell off the ring and, with insert, shows the frames
    // kept since the last call. True when rows were added.
    bool publish(bool insert);
    void clear();
    // -1: every frame.
    void setFilter(int address);
    int filter() const { return filter_; }

    qint64 kept() const { return qint64(ring_.size()); }
    qint64 waiting() const; // kept and passing the filter, not shown yet

    // Shown rows as lines of tab-separated columns, each line ended by lineEnd.
    QString rowsText(QList<int> rows, const QString &lineEnd) const;
    // Every kept frame that passes the filter, shown or not, the same way.
    QString keptText(const QString &lineEnd) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        WireEvent event;
        FrameContext context;
        int address; // of the request it is or follows; -1 before the first
    };
    const Row *frame(qint64 number) const; // null once it fell off the ring
    bool passes(const Row &row) const;
    static QString cellText(const Row &row, int column);
    static void appendLine(QString &out, const Row &row, const QString &lineEnd);

    std::vector<Row> ring_; // frame number n sits at n % Capacity
    qint64 total_ = 0;    // frames added since the last clear
    std::deque<qint64> rows_; // the frame number of each row shown, rising
    qint64 shownEnd_ = 0; // frames from here on have not been offered to the view
    int filter_ = -1;
    FrameFollower follower_;
    QFont fixedFont_;
};

// "Монитор обмена": every frame sent and received, with the link counters.
// Fed on the window's thread; the link thread's events arrive as queued
// signals, so a batch is taken in one call. Nothing runs while it is hidden.
class BusMonitor : public QWidget {
    Q_OBJECT
public:
    explicit BusMonitor(Prompts &prompts, QWidget *parent = nullptr);

    // How often the list and the counters are brought up to date. Each update
    // repaints the visible rows, which is nearly all the monitor costs; at 250 ms
    // a KR-40 at 5 Hz cost about 1 % of a core, at 500 ms about half that.
    static constexpr int RefreshMs = 500;

    FrameTableModel *model() const { return model_; }
    const LinkCounters &counters() const { return counters_; }
    // Takes over counts made elsewhere, e.g. the link thread's when the monitor opens.
    void setCounters(const LinkCounters &counters);
    // The addresses the list "Адрес" offers besides "все": the instruments on
    // the line. The one chosen stays offered until another is.
    void setAddresses(const QList<int> &addresses);
    // -1: every frame.
    int addressShown() const { return model_->filter(); }
    void setAddressShown(int address);
    bool paused() const;
    void setPaused(bool on);

    QComboBox *ComboBoxAddress;
    QTableView *TableFrames;
    QPushButton *ButtonPause;
    QPushButton *ButtonClear;
    QPushButton *ButtonCopy;
    QPushButton *ButtonSave;
    QPushButton *ButtonResetCounters;
    QLabel *LabelCounters;
    QLabel *LabelFrames;
    QLabel *LabelReplyRules; // what the picked instrument's replies are held to

public slots:
    // What the replies of the instrument at address are held to (the main window's pick).
    void showReplyPolicy(int address, const polvek::ReplyPolicy &policy);
    void add(const polvek::WireEvent &e);
    void addBatch(const QList<polvek::WireEvent> &events);
    // What the timer does: shows the new rows (unless paused) and the counters.
    void refresh();
    void clear();
    void copySelected();
    void save();
    void resetCounters();

signals:
    // The Reset button was pressed; whoever counts elsewhere may start over too.
    void countersReset();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showCounters();

    Prompts &prompts_;
    FrameTableModel *model_;
    QList<int> addresses_;
    QTimer *timer_;
    LinkCounters counters_;
    bool countersDirty_ = true;
};

} // namespace polvek
