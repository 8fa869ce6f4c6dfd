#pragma once

#include "PlotModel.h"
#include "Statistics.h"

#include <QElapsedTimer>
#include <QList>
#include <QSize>
#include <QWidget>

#include <functional>
#include <map>

class QChart;
class QCheckBox;
class QComboBox;
class QDateTimeAxis;
class QGraphicsLineItem;
class QLabel;
class QLineSeries;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTableView;
class QTableWidget;
class QTimer;
class QValueAxis;
class QVBoxLayout;

namespace polvek {

class PlotChartView;
class PlotTable;
class Prompts;

// "График": the readings of the last hour of any quantities of any instruments
// on the bench, chosen with check boxes grouped by instrument, one line each
// ("адрес 3 KR-11: I") on one vertical axis per unit. The data are PlotModel's;
// the chart and "Таблица" are two views of it.
//
// The chart is redrawn from the kept readings at most a few times a second,
// from the lowest and highest value of each bucket of the span (Buckets across
// it), because Qt Charts lays out a whole line again whenever a point or an axis
// changes. Nothing is drawn while the panel is hidden or paused.
//
// The view follows the latest reading until it is zoomed out of it, panned or
// paused; Home (or "Пауза" released) follows again. Until a whole span has been
// read the time axis starts at the first reading. With "Автомасштаб" each value
// axis fits what its lines show; without it the axes stay where they are, and
// the keys and the wheel with Shift zoom and move them.
//
// The cursor reads every line's value at one time: its latest reading then. The
// list below the chart shows each line with that value and the session's
// statistics of its quantity (since Start or a reset, the figures the window's
// Статистика panel shows).
class PlotPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype MaxPoints = PlotModel::MaxPoints;
    static constexpr int Buckets = 250;           // across the span; a few pixels each
    static constexpr qint64 GapMs = PlotModel::GapMs;
    static constexpr QSize DefaultSize{1200, 600};
    using Series = PlotModel::Series;

    // Over data of its own, or over data kept by its owner before it was made.
    explicit PlotPanel(Prompts &prompts, QWidget *parent = nullptr);
    PlotPanel(Prompts &prompts, PlotModel &data, QWidget *parent = nullptr);
    ~PlotPanel() override;

    PlotModel &data() { return *data_; }
    const PlotModel &data() const { return *data_; }

    // The instrument picked in the window, -1 before one.
    int address() const { return address_; }
    QList<int> addresses() const { return data_->addresses(); }
    qsizetype pointCount(int address) const { return data_->pointCount(address); }
    int spanMinutes() const;
    void setSpanMinutes(int minutes); // 1, 10 or 60
    bool isPaused() const;
    void setPaused(bool on);
    bool autoscale() const;
    void setAutoscale(bool on);

    // Where the statistics shown come from: those of the instrument at an
    // address, null for none. Without a source no figures are shown.
    using StatisticsSource = std::function<const InstrumentStats *(int address)>;
    void setStatisticsSource(StatisticsSource source);

    // Whether the table is shown instead of the chart.
    bool tableShown() const;
    void setTableShown(bool on);

    // The span shown, in UTC milliseconds: what the time axis covers.
    struct Span {
        qint64 fromMs = 0;
        qint64 toMs = 0;
    };
    Span visibleSpan() const;
    // Of a line's values inside the span, in SI units.
    PlotModel::Stats visibleStats(Series s) const
    {
        const Span span = visibleSpan();
        return data_->trace(s, span.fromMs, span.toMs, Buckets, nullptr);
    }
    // Zooms the time axis by factor (below 1: in) around a time (-1: the middle,
    // or the right edge while following); moves it by a share of its width.
    void zoomTime(double factor, qint64 anchorMs = -1);
    void panTime(double share);
    // The same for every value axis (turns autoscale off).
    void zoomValues(double factor);
    void panValues(double share);
    // Follows the latest readings again, the whole span, autoscaled.
    void resetView();

    // The cursor's time, -1 without one.
    qint64 cursorMs() const { return cursorMs_; }
    void setCursorMs(qint64 ms);
    // Moves the cursor by steps of one bucket (placed mid-span first).
    void moveCursor(int steps);
    // What the cursor reads of a line shown: its text, as the list shows it.
    QString cursorText(Series s) const;

    // Writes the chart as it is shown, or the span's readings of the lines
    // shown as CSV; raise Error when the file cannot be written.
    void savePng(const QString &path);
    void saveCsv(const QString &path);

    // The chart is made when it is first needed (shown, saved or asked for):
    // until then the panel keeps readings at a fraction of its memory.
    QChart *chart() const
    {
        const_cast<PlotPanel *>(this)->ensureChart();
        return chart_;
    }
    // The lines on the chart, in the order of shown().
    QList<QLineSeries *> series() const;
    // The value axis of a unit, null if no line shown has it.
    QValueAxis *valueAxis(const QString &unit) const;
    // The check box of a line, null if the instrument is not listed.
    QCheckBox *checkBox(Series s) const;

    QComboBox *ComboBoxSpan;
    QPushButton *ButtonPause;
    QCheckBox *CheckBoxAutoscale;
    QPushButton *ButtonSavePng;
    QPushButton *ButtonSaveCsv;
    QPushButton *ButtonTable;
    PlotChartView *ChartViewPlot = nullptr; // null until the chart is made
    QTableView *TableViewPlot;
    QTableWidget *TableLines;
    QLabel *LabelCursor;
    QScrollArea *ScrollChoices;

public slots:
    // Kept with the readings of reading.address.
    void add(const polvek::Reading &reading);
    // Forgets the readings of all instruments.
    void clear();
    // The instrument picked in the window: until lines are chosen by hand, its lines are the ones shown.
    void showInstrument(int address);
    void moveInstrument(int from, int to);
    void keepOnly(const QList<int> &addresses);
    // Redraws lines, axes and figures from the kept readings now; add() asks
    // for it through a timer.
    void refresh();
    // The statistics were reset or their limits changed: shown again now.
    void refreshStatistics() { showLines(); }
    // The save buttons: ask for a file name, then save.
    void save();
    void saveCsvAsked();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void ensureChart();
    // The check boxes, one group per instrument.
    void listInstruments();
    // Tab: the controls, the boxes by instrument, the chart, the table, the list of lines.
    void orderTabs();
    // Lines and axes of the series shown, nothing drawn.
    void arrange();
    void redraw(bool forceStats);
    void drawCursor();
    // The list of lines: cursor values and statistics.
    void showLines();
    void showChartName();
    void updateTable();
    void scheduleRefresh();
    void setFollowing(bool on);
    void pause(bool on);
    qint64 spanMs() const;
    qint64 viewSpanMs() const { return viewSpanMs_ > 0 ? viewSpanMs_ : spanMs(); }
    void saveAs(const QString &filter, const QString &suffix, void (PlotPanel::*write)(const QString &));

    Prompts &prompts_;
    PlotModel *data_;
    PlotTable *table_;
    QChart *chart_ = nullptr;
    QDateTimeAxis *axisTime_ = nullptr;
    QGraphicsLineItem *cursorLine_ = nullptr;
    QTimer *timer_;
    QElapsedTimer statsShown_;
    QTimer *statsTimer_;
    QList<Series> shown_;                     // as arranged
    std::map<Series, QLineSeries *> lines_;   // on the chart
    std::map<QString, QValueAxis *> axes_;    // by unit, on the chart
    std::map<Series, QCheckBox *> boxes_;
    QWidget *choices_;
    QStackedWidget *views_;
    QWidget *chartPage_;
    StatisticsSource statistics_;
    int address_ = -1;
    bool chosenByHand_ = false;
    bool following_ = true;
    qint64 viewEndMs_ = 0;  // the right edge while not following
    qint64 viewSpanMs_ = 0; // 0: the span chosen
    qint64 spanBeforePause_ = 0;
    qint64 heldSpanMs_ = 0;
    qint64 cursorMs_ = -1;
    bool dirty_ = false; // readings came while nothing was drawn
    bool arranging_ = false;
    QString lastFolder_;
};

} // namespace polvek
