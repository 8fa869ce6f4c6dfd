#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QTableView>
#include <QTimer>

#include <array>

namespace polvek {

class Session;
struct AlarmLatch;

// "Приборы на линии" as a model over the session: one row per instrument, in
// the session's order, with its address, model, main reading as its readout
// shows it, state, readings per second, and readings out of limits since
// Start. A reading out of limits is drawn in the alarm colour (state and
// reading); the row keeps a tint and says "было вне допуска" until the
// session's mark of it is acknowledged. What a row says is the truth of
// the moment: a stopped, paused or lost line says so in every row, with the
// last reading greyed and the rate 0. Only the cells whose text changed are
// reported changed, at most every RefreshMs for readings (a change of the run
// at once), so views redraw what changed and nothing more.
class InstrumentModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColumnAddress, ColumnModel, ColumnReading, ColumnState, ColumnRate, ColumnAlarms, ColumnCount };
    // The row's address, as an int.
    static constexpr int AddressRole = Qt::UserRole;
    // How long a row's change may wait to be shown with the others'.
    static constexpr int RefreshMs = 200;

    explicit InstrumentModel(Session &session, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The row of address, -1 when it is not listed.
    int rowOf(int address) const { return int(addresses_.indexOf(address)); }
    int addressAt(int row) const { return addresses_.value(row, -1); }

    // Every text a column can hold besides addresses, readings and rates, for sizing it.
    static QStringList StateTexts();
    // The mark a latched alarm leaves: "было вне допуска: 3 раза, последний 02:14:07".
    static QString LatchText(const AlarmLatch &latch);
    // Rows are being added or taken away: a selection that moves meanwhile is
    // not the user's pick.
    bool changingRows() const { return changingRows_; }

private:
    struct Row {
        std::array<QString, ColumnCount> text;
        bool current = false; // the reading is of now, not greyed
        bool alarm = false;   // that reading is outside its limits
        QString latch;        // LatchText while the instrument's alarm is not acknowledged
    };
    Row rowFor(int address) const;
    // Brings the rows in line with the session's list.
    void syncRows();
    // Recomputes the row of address (its rate too, unless told not to) and
    // reports the cells that changed.
    void refresh(int address, bool rate = true);
    void refreshAll();
    void refreshPending();
    void refreshRates();

    Session &session_;
    QList<int> addresses_;
    QList<Row> rows_;
    QTimer rates_;
    QTimer pending_;   // shows the rows changed since it started
    QList<int> dirty_; // their addresses
    bool changingRows_ = false;
};

// The table's view: selecting a row is how the user picks the instrument the
// window shows.
class InstrumentView : public QTableView {
    Q_OBJECT
public:
    explicit InstrumentView(InstrumentModel *model, QWidget *parent = nullptr);

    InstrumentModel *instruments() const { return model_; }
    // Selects the row of address (none when it is not listed), without picked().
    void select(int address);
    // The address of the selected row, -1 for none.
    int selected() const;
    int rowOf(int address) const { return model_->rowOf(address); }

signals:
    // The user selected the row of address.
    void picked(int address);

private:
    InstrumentModel *model_;
    bool selecting_ = false;
};

} // namespace polvek
