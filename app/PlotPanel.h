#pragma once

#include "Reading.h"
#include "Statistics.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <vector>

class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTimer;
class QValueAxis;
class QVBoxLayout;

namespace polvek {

class Prompts;
class ValueLabel;

// "График": the readings of the last hour, one line per quantity the model
// sends in its present mode, each on its own axis in SI units. Readings are
// kept as they come, shown or not; the chart is redrawn from them at most a few
// times a second, from the lowest and highest value of each bucket of the span
// (Buckets across it), because Qt Charts lays out a whole line again whenever a
// point or an axis changes. A reading without a value, or a time without
// readings (polling stopped or held), breaks the line (once per bucket at
// most). Until a whole span has been read the time axis starts at the first
// reading. The statistics change once a second, slow enough to be read.
// Nothing is drawn while the panel is hidden or paused.
//
// Readings are kept per instrument (by address), each as bounded as one; the
// panel shows one of them, named in its title, and showing another draws its
// history at once. Until told which, it shows the first that sends a reading.
//
// The minimum, maximum and mean below the chart are the session's statistics
// of the instrument shown (since Start or a reset), the figures the window's
// Статистика panel shows, not a second count of the span. "Таблица" shows
// the lines as a table instead: a row per reading of the span, a column per
// line shown, for readers who cannot see the chart.
class PlotPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype MaxPoints = 18000; // an hour at five readings a second
    static constexpr int Buckets = 250;           // across the span; a few pixels each
    static constexpr qint64 GapMs = 3000;         // longer than this without a reading breaks the line
    static constexpr QSize DefaultSize{900, 540};

    explicit PlotPanel(Prompts &prompts, QWidget *parent = nullptr);
    ~PlotPanel() override;

    // Of the instrument shown.
    int model() const { return model_; }
    qsizetype pointCount() const { return qsizetype(samples().size()); } // per series
    // The address of the instrument shown, -1 before one.
    int address() const { return address_; }
    // Addresses whose readings are kept.
    QList<int> addresses() const;
    qsizetype pointCount(int address) const;
    int spanMinutes() const;
    void setSpanMinutes(int minutes); // 1, 10 or 60
    bool isPaused() const;
    void setPaused(bool on);

    // Where the statistics shown come from: those of the instrument at an
    // address, null for none. Without a source no figures are shown.
    using StatisticsSource = std::function<const InstrumentStats *(int address)>;
    void setStatisticsSource(StatisticsSource source);

    // Whether the table is shown instead of the chart.
    bool tableShown() const;
    void setTableShown(bool on);

    // Of the values inside the span shown, for the quantity of ModelColumns(model())[column];
    // what the axes are fitted to.
    struct Stats {
        qsizetype count = 0;
        double min = 0;
        double max = 0;
        double mean = 0;
    };
    Stats visibleStats(int column) const;

    // Writes the chart as it is shown; raises Error when the file cannot be written.
    void savePng(const QString &path);

    // The chart is made when it is first needed (shown, saved or asked for):
    // until then the panel keeps readings at a fraction of its memory.
    QChart *chart() const
    {
        const_cast<PlotPanel *>(this)->ensureChart();
        return chart_;
    }
    // The lines shown, in the order of the model's columns.
    const QList<QLineSeries *> &series() const
    {
        const_cast<PlotPanel *>(this)->ensureChart();
        return shownSeries_;
    }

    QComboBox *ComboBoxSpan;
    QPushButton *ButtonPause;
    QPushButton *ButtonSavePng;
    QPushButton *ButtonTable;
    QChartView *ChartViewPlot = nullptr; // null until the chart is made
    QTableView *TableViewPlot;

public slots:
    // Kept with the readings of reading.address.
    void add(const polvek::Reading &reading);
    // Forgets the readings of the instrument shown.
    void clear();
    // Shows the instrument at address, with what was kept of it.
    void showInstrument(int address);
    // The instrument at from is now at to: its readings go with it, unless
    // readings are kept for to already.
    void moveInstrument(int from, int to);
    // Forgets the instruments not listed.
    void keepOnly(const QList<int> &addresses);
    // Redraws lines, axes and statistics from the kept readings now; add() asks
    // for it through a timer.
    void refresh();
    // The statistics were reset or their limits changed: shown again now.
    void refreshStatistics() { showAllStats(); }
    // The save button: asks for a file name, then savePng().
    void save();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Sample {
        qint64 timeMs;
        std::array<double, QuantityCount> values; // by column; NaN where there is no value
    };
    struct Window {
        std::deque<Sample>::const_iterator begin, end;
        qint64 fromMs, toMs;
    };
    struct History {
        int model = -1;
        unsigned shown = 0; // columns of its present mode
        std::deque<Sample> samples;
    };
    class TableModel;
    struct StatsRow {
        QLabel *name;
        ValueLabel *min, *max, *mean; // read out as "минимум P, W: 1,5 W"
    };

    // Lines, axes and statistics rows for the model, with nothing drawn;
    // shown: which of its columns (bit per column).
    void rebuild(int model, unsigned shown);
    // The chart, its view and the lines of the model shown, made once.
    void ensureChart();
    // Lines and axes for the columns of model_ (the chart made).
    void makeLines();
    const std::deque<Sample> &samples() const;
    void showTitle();
    // Puts the lines and axes of the columns shown on the chart, and only those.
    void arrange(unsigned shown);
    Window visibleWindow() const;
    qint64 spanMs() const;
    // The points drawn for one column (NaN where a line breaks) and its stats.
    Stats trace(const Window &w, int column, QList<QPointF> *points) const;
    void redraw(bool forceStats);
    void showStats(int column);
    void showAllStats();
    // The chart's name for readers: the lines it shows.
    void showChartName();
    void updateTable(const Window &w);
    void scheduleRefresh();

    Prompts &prompts_;
    QChart *chart_ = nullptr;
    QDateTimeAxis *axisTime_ = nullptr;
    QVBoxLayout *layout_ = nullptr;
    QTimer *timer_;
    QTimer *statsTimer_;
    QElapsedTimer statsShown_;
    QList<QLineSeries *> series_; // one per column of the model, shown or not
    QList<QValueAxis *> axes_;
    QList<QLineSeries *> shownSeries_;
    unsigned shown_ = 0;
    std::vector<StatsRow> statsRows_;
    QWidget *statsBox_;
    QList<QString> units_;
    QStringList names_; // each column's line name
    int model_ = -1;   // whose lines are made
    int address_ = -1; // shown
    std::map<int, History> histories_;
    StatisticsSource statistics_;
    TableModel *table_;
    QStackedWidget *views_;
    QWidget *chartPage_; // holds the chart once it is made
    qint64 pausedAtMs_ = 0; // the right edge while paused
    bool dirty_ = false;    // readings came while nothing was drawn
    QString lastFolder_;
};

} // namespace polvek
