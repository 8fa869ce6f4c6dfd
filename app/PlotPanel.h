#pragma once

#include "Reading.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QWidget>

#include <array>
#include <deque>
#include <vector>

class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QTimer;
class QValueAxis;

namespace polvek {

class Prompts;

// "График": the readings of the last hour, one line per quantity of the model,
// each on its own axis in SI units. Readings are kept as they come; the chart
// is redrawn from them at most a few times a second, from at most two points
// per bucket of the span (its lowest and highest), because Qt Charts redraws a
// whole line whenever a point or an axis changes. The statistics change once a
// second, slow enough to be read. A reading without a value breaks the line.
// Nothing is drawn while the panel is hidden or paused.
class PlotPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype MaxPoints = 18000; // an hour at five readings a second
    static constexpr int Buckets = 250;           // across the span; a few pixels each

    explicit PlotPanel(Prompts &prompts, QWidget *parent = nullptr);
    ~PlotPanel() override;

    int model() const { return model_; }
    qsizetype pointCount() const { return qsizetype(samples_.size()); } // per series
    int spanMinutes() const;
    void setSpanMinutes(int minutes); // 1, 10 or 60
    bool isPaused() const;
    void setPaused(bool on);

    // Of the values inside the span shown, for the series of ModelColumns(model())[column].
    struct Stats {
        qsizetype count = 0;
        double min = 0;
        double max = 0;
        double mean = 0;
    };
    Stats visibleStats(int column) const;

    // Writes the chart as it is shown; raises Error when the file cannot be written.
    void savePng(const QString &path);

    QChart *chart() const { return chart_; }
    const QList<QLineSeries *> &series() const { return series_; }

    QComboBox *ComboBoxSpan;
    QPushButton *ButtonPause;
    QPushButton *ButtonSavePng;
    QChartView *ChartViewPlot;

public slots:
    void add(const polvek::Reading &reading);
    void clear();
    // Redraws lines, axes and statistics from the kept readings now; add() asks
    // for it through a timer.
    void refresh();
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
    struct StatsRow {
        QLabel *name, *min, *max, *mean;
    };

    void rebuild(int model);
    Window visibleWindow() const;
    qint64 spanMs() const;
    // The points drawn for one column (NaN where a line breaks) and its stats.
    Stats trace(const Window &w, int column, QList<QPointF> *points) const;
    void redraw(bool forceStats);
    void showStats(int column, const Stats &s);
    void showAllStats();
    void scheduleRefresh();

    Prompts &prompts_;
    QChart *chart_;
    QDateTimeAxis *axisTime_;
    QTimer *timer_;
    QTimer *statsTimer_;
    QElapsedTimer statsShown_;
    QList<QLineSeries *> series_;
    QList<QValueAxis *> axes_;
    std::vector<StatsRow> statsRows_;
    QWidget *statsBox_;
    QList<QString> units_;
    int model_ = -1;
    std::deque<Sample> samples_;
    qint64 pausedAtMs_ = 0; // the right edge while paused
    bool dirty_ = false;    // readings came while nothing was drawn
    QString lastFolder_;
};

} // namespace polvek
