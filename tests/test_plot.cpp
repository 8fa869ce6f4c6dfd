// The plot: its data (several instruments, each bounded; lines broken where
// nothing was read; the span's rows and their CSV), the chart's lines, names and
// axes, the lines chosen by check box, zoom, pan, pause and autoscale, the
// cursor, the table view, saving, and its controls and keys.
// Expected figures are worked out by hand from the fixture readings.

#include "CsvFormat.h"
#include "FakePrompts.h"
#include "PlotPanel.h"
#include "PlotChartView.h"
#include "PlotTable.h"

#include <QAbstractAxis>
#include <QAccessible>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>
#include <QWheelEvent>

#include <numeric>

using namespace polvek;
using Series = PlotModel::Series;

namespace {

constexpr qint64 T0 = 1797332587215; // any instant; the chart works in UTC milliseconds

// Status words as the instruments send them: a KR-40 has 0x20 in bits 5-6 and
// 0x10 in AC mode, the power meters 0x40 and 0x60, the others their code 1-5
// in bits 2-4.
std::uint16_t StatusOf(int model, bool ac)
{
    switch (model) {
    case 7: return ac ? 0x30 : 0x20;
    case 6: return 0x60;
    case 5: return 0x40;
    default: return std::uint16_t((model + 1) << 2);
    }
}

// A reading of `model` at address 0 whose quantities are answered as given
// (SI units); NaN is no reply. The KR-40 sends frequency and power factor in AC
// mode only. Ranges 0: a KR-11 and a KR-40's current read in mA, a KR-40's power in mWt.
Reading Make(int model, qint64 time, double main, double voltage = 0, double current = 0, bool ac = true)
{
    Reading r;
    r.timeUtcMs = time;
    r.model = model;
    r.status = StatusOf(model, ac);
    r.statusCurrent = true;
    const double values[] = {main, voltage, current, 0.95, 50};
    for (const ReadingColumn &c : ModelColumns(model)) {
        if (model == 7 && !ac && (c.quantity == QuantityFrequency || c.quantity == QuantityPowerFactor))
            continue;
        QuantityReading &q = r[c.quantity];
        const double v = values[c.quantity];
        q.state = std::isnan(v) ? QuantityReading::NoReply : QuantityReading::Value;
        q.si = std::isnan(v) ? 0 : v;
    }
    return r;
}

Reading At(int address, Reading r)
{
    r.address = address;
    return r;
}

QDateTimeAxis *TimeAxis(PlotPanel &panel)
{
    return qobject_cast<QDateTimeAxis *>(panel.chart()->axes(Qt::Horizontal).value(0));
}

QStringList Names(const PlotPanel &panel)
{
    QStringList names;
    for (QLineSeries *s : panel.series())
        names << s->name();
    return names;
}

// The titles of the value axes the lines are drawn on, line by line.
QStringList AxisTitles(const PlotPanel &panel)
{
    QStringList titles;
    for (QLineSeries *s : panel.series())
        for (QAbstractAxis *a : s->attachedAxes())
            if (a->orientation() == Qt::Vertical)
                titles << a->titleText();
    return titles;
}

// The NaN points of a line: where it breaks.
QList<qsizetype> Breaks(const QLineSeries *line)
{
    QList<qsizetype> at;
    const QList<QPointF> points = line->points();
    for (qsizetype p = 0; p < points.size(); ++p)
        if (std::isnan(points[p].y()))
            at << p;
    return at;
}

QString AccessibleName(QWidget *w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); }

QString LinesCell(const PlotPanel &panel, int row, int column)
{
    const QTableWidgetItem *item = panel.TableLines->item(row, column);
    return item ? item->text() : QString();
}

} // namespace

class TestPlot : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsAtMostAnHour_data();
    void keepsAtMostAnHour();
    void eachInstrumentIsBounded();
    void gapIsDrawnAsGap();
    void everyMissBreaksTheLine_data();
    void everyMissBreaksTheLine();
    void timeWithoutReadingsBreaksTheLine_data();
    void timeWithoutReadingsBreaksTheLine();
    void visibleStats_data();
    void visibleStats();
    void linesOfSeveralInstruments_data();
    void linesOfSeveralInstruments();
    void chosenByCheckBox();
    void modeChangeKeepsTheReadings();
    void readingsFollowTheInstrument();
    void rangeChangeRescalesTheLine();
    void statisticsAreTheSessions();
    void cursorReadsEveryLine();
    void tableOfTheSpan();
    void spanSavedAsCsv_data();
    void spanSavedAsCsv();
    void pauseHoldsTheView();
    void zoomAndPan();
    void autoscaleOff();
    void shortRunFillsTheWidth_data();
    void shortRunFillsTheWidth();
    void labelsUncut();
    void savePng_data();
    void savePng();
    void escapeCloses();
    void controls_data();
    void controls();
};

// Numbers shown to the user take the user's decimal separator.
void TestPlot::initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

void TestPlot::keepsAtMostAnHour_data()
{
    QTest::addColumn<int>("readings");
    QTest::addColumn<int>("kept");
    QTest::addColumn<double>("oldest"); // the value of the oldest reading kept: its index
    QTest::newRow("a few") << 100 << 100 << 0.0;
    QTest::newRow("exactly full") << 18000 << 18000 << 0.0;
    QTest::newRow("50 past full") << 18050 << 18000 << 50.0;
}

void TestPlot::keepsAtMostAnHour()
{
    QFETCH(int, readings);
    QFETCH(int, kept);
    QFETCH(double, oldest);
    PlotModel data;
    // 100 ms apart: even 18,050 readings fit in an hour, so only the limit can
    // take the oldest away.
    for (int i = 0; i < readings; ++i)
        data.add(Make(7, T0 + 100 * qint64(i), i, 230, 1));
    QCOMPARE(data.pointCount(0), qsizetype(kept));
    const PlotModel::Stats s = data.trace({0, 0}, T0, T0 + 3600000, 250, nullptr);
    QCOMPARE(s.count, qsizetype(kept));
    QCOMPARE(s.min, oldest);
    QCOMPARE(s.max, double(readings - 1));
    QCOMPARE(s.mean, (oldest + readings - 1) / 2);
    for (int column = 1; column < 5; ++column)
        QCOMPARE(data.trace({0, column}, T0, T0 + 3600000, 250, nullptr).count, qsizetype(kept));
}

// The hour's limit holds for each instrument, not for all of them together.
void TestPlot::eachInstrumentIsBounded()
{
    PlotModel data;
    for (int i = 0; i < PlotModel::MaxPoints + 7; ++i) {
        const Reading r = Make(7, T0 + 100 * qint64(i), i, 230, 1);
        data.add(At(1, r));
        if (i % 1000 == 0)
            data.add(At(2, r));
    }
    QCOMPARE(data.pointCount(1), PlotModel::MaxPoints);
    QCOMPARE(data.pointCount(2), qsizetype(19));
    QCOMPARE(data.addresses(), (QList<int>{1, 2}));
}

// A voltmeter swings between -1 and +1 V for a minute with 20 s of no reply in
// the middle. Down the middle of the gap the line's colour must not appear at
// all: a line joined across the gap, or drawn to zero, would cross it there.
void TestPlot::gapIsDrawnAsGap()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.resize(900, 600);
    panel.setSpanMinutes(1);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    for (int i = 0; i <= 300; ++i) {
        const bool answered = i < 100 || i >= 200; // 20 s .. 40 s silent
        panel.add(Make(3, T0 + 200 * qint64(i), answered ? (i % 2 ? 1.0 : -1.0) : qQNaN()));
    }
    panel.refresh();
    QCOMPARE(panel.visibleStats({0, 0}).min, -1.0);

    QLineSeries *line = panel.series().value(0);
    QVERIFY(line);
    const QImage image = panel.ChartViewPlot->grab().toImage();
    QChart *chart = panel.chart();
    auto pixel = [&](qint64 time, double value) {
        return panel.ChartViewPlot->mapFromScene(chart->mapToScene(chart->mapToPosition(QPointF(double(time), value), line)));
    };
    const int top = pixel(T0, 1).y();
    const int bottom = pixel(T0, -1).y();
    QVERIFY(bottom - top > 50);
    const QColor color = line->color();
    auto coloured = [&](qint64 time) {
        const int x = pixel(time, 0).x();
        int count = 0;
        for (int y = top - 2; y <= bottom + 2; ++y) {
            const QColor c = image.pixelColor(x, y);
            count += std::abs(c.red() - color.red()) + std::abs(c.green() - color.green())
                    + std::abs(c.blue() - color.blue()) < 60;
        }
        return count;
    };
    QVERIFY(coloured(T0 + 10000) > 0); // the line before the gap
    QCOMPARE(coloured(T0 + 30000), 0); // the middle of the gap
    QVERIFY(coloured(T0 + 50000) > 0); // the line after it
}

// A break is a NaN point between the points of the readings around the miss
// (drawn as a break, as gapIsDrawnAsGap shows). Readings 200 ms apart, more
// than the span holds; a 1 min span shows the last 300 in 240 ms buckets, so
// misses 960 and 990 share a bucket with a reading; 60 min, 14.4 s buckets.
void TestPlot::everyMissBreaksTheLine_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("readings");
    QTest::addColumn<QList<int>>("missed");
    QTest::addColumn<int>("breaks");
    QTest::newRow("1 min, single misses") << 1 << 1000 << QList<int>{950, 960, 970, 980, 990} << 5;
    QTest::newRow("10 min, one miss") << 10 << 3500 << QList<int>{3150} << 1;
    QTest::newRow("60 min, one miss") << 60 << 18500 << QList<int>{18150} << 1;
    QTest::newRow("60 min, two misses in one 14.4 s bucket") << 60 << 18500 << QList<int>{18150, 18152} << 1;
    QList<int> minute(300);
    std::iota(minute.begin(), minute.end(), 17400);
    QTest::newRow("60 min, a silent minute") << 60 << 18500 << minute << 1;
    QTest::newRow("silent at first") << 1 << 1000 << QList<int>{0, 1, 2} << 0;
}

void TestPlot::everyMissBreaksTheLine()
{
    QFETCH(int, span);
    QFETCH(int, readings);
    QFETCH(QList<int>, missed);
    QFETCH(int, breaks);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(span);
    for (int i = 0; i < readings; ++i)
        panel.add(Make(3, T0 + 200 * qint64(i), missed.contains(i) ? qQNaN() : 10.0 + i % 3));
    panel.refresh();
    const QList<QPointF> points = panel.series().value(0)->points();
    int found = 0;
    for (qsizetype p = 0; p < points.size(); ++p) {
        if (!std::isnan(points[p].y()))
            continue;
        ++found;
        QVERIFY(p > 0 && p + 1 < points.size());
        // The readings on each side are drawn, and nothing joins them across the miss.
        const double before = points[p - 1].x(), after = points[p + 1].x();
        QVERIFY(!std::isnan(points[p - 1].y()) && !std::isnan(points[p + 1].y()));
        bool spansMiss = false;
        for (int m : missed)
            spansMiss = spansMiss || (before < double(T0 + 200 * m) && double(T0 + 200 * m) < after);
        QVERIFY2(spansMiss, qPrintable(QStringLiteral("break at %1").arg(p)));
    }
    QCOMPARE(found, breaks);
}

// Polling stopped or held (Stop and Start, a service dialog): no line joins
// the readings across the time nothing was read. Readings every 200 ms around
// a pause; polls run every 200 ms, so 2 s without a reading is not yet a gap.
void TestPlot::timeWithoutReadingsBreaksTheLine_data()
{
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<int>("breaks");
    QTest::newRow("none") << 200 << 0;
    QTest::newRow("2 s") << 2000 << 0;
    QTest::newRow("4 s") << 4000 << 1;
    QTest::newRow("a minute") << 60000 << 1;
}

void TestPlot::timeWithoutReadingsBreaksTheLine()
{
    QFETCH(int, pauseMs);
    QFETCH(int, breaks);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(10);
    qint64 t = T0;
    for (int i = 0; i < 50; ++i, t += 200)
        panel.add(Make(3, t, 10.0 + i % 3));
    const qint64 lastBefore = t - 200;
    t = lastBefore + pauseMs;
    const qint64 firstAfter = t;
    for (int i = 0; i < 50; ++i, t += 200)
        panel.add(Make(3, t, 20.0 + i % 3));
    panel.refresh();
    const QLineSeries *line = panel.series().value(0);
    const QList<qsizetype> at = Breaks(line);
    QCOMPARE(at.size(), breaks);
    if (breaks == 1) {
        const QList<QPointF> points = line->points();
        QVERIFY(at[0] > 0 && at[0] + 1 < points.size());
        QCOMPARE(points[at[0] - 1].x(), double(lastBefore));
        QCOMPARE(points[at[0] + 1].x(), double(firstAfter));
    }
    QCOMPARE(panel.visibleStats({0, 0}).count, qsizetype(100));
}

void TestPlot::visibleStats_data()
{
    // Readings every 10 s for 170 s with value i (voltage 100 + i); reading 15
    // is not answered and the current never is.
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("pauseAfter"); // pause after this reading, -1 never
    QTest::addColumn<int>("column");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("mean");
    QTest::newRow("KR-21, last minute: 11..17 without 15")
        << 3 << 1 << -1 << 0 << qsizetype(6) << 11.0 << 17.0 << 83.0 / 6;
    QTest::newRow("KR-21, ten minutes: all but 15")
        << 3 << 10 << -1 << 0 << qsizetype(17) << 0.0 << 17.0 << 138.0 / 17;
    QTest::newRow("KR-21, paused at 140 s: 8..14")
        << 3 << 1 << 14 << 0 << qsizetype(7) << 8.0 << 14.0 << 11.0;
    QTest::newRow("KR-31 voltage, last minute")
        << 5 << 1 << -1 << 1 << qsizetype(6) << 111.0 << 117.0 << 100 + 83.0 / 6;
    QTest::newRow("KR-31 current, never answered")
        << 5 << 10 << -1 << 2 << qsizetype(0) << 0.0 << 0.0 << 0.0;
}

void TestPlot::visibleStats()
{
    QFETCH(int, model);
    QFETCH(int, span);
    QFETCH(int, pauseAfter);
    QFETCH(int, column);
    QFETCH(qsizetype, count);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, mean);

    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(span);
    for (int i = 0; i <= 17; ++i) {
        const double main = i == 15 ? qQNaN() : double(i);
        panel.add(Make(model, T0 + 10000 * qint64(i), main, i == 15 ? qQNaN() : 100.0 + i, qQNaN()));
        if (i == pauseAfter)
            panel.setPaused(true);
    }
    QCOMPARE(panel.pointCount(0), qsizetype(18)); // paused or not, every reading is kept
    panel.refresh();
    const PlotModel::Stats s = panel.visibleStats({0, column});
    QCOMPARE(s.count, count);
    if (count > 0) {
        QCOMPARE(s.min, min);
        QCOMPARE(s.max, max);
        QCOMPARE(s.mean, mean);
    }
}

// Three instruments on one plot: a KR-40 at 5, a KR-11 at 3, a KR-31 at 9.
// Each line is named for its instrument and quantity, drawn in its readout's
// unit, and lines of one unit share one axis.
void TestPlot::linesOfSeveralInstruments_data()
{
    QTest::addColumn<QList<Series>>("chosen");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("axes"); // each line's
    QTest::addColumn<int>("axisCount");
    QTest::addColumn<double>("top"); // the highest point of the first line, in its unit
    QTest::newRow("currents in mA")
        << QList<Series>{{3, 0}, {5, 2}} << QStringList{"адрес 3 KR-11: I", "адрес 5 KR-40: I"}
        << QStringList{"mA", "mA"} << 1 << 8.0;
    QTest::newRow("power and voltages")
        << QList<Series>{{5, 0}, {5, 1}, {9, 1}}
        << QStringList{"адрес 5 KR-40: P", "адрес 5 KR-40: U", "адрес 9 KR-31: U"} << QStringList{"mWt", "V", "V"} << 2
        << 400.0;
    QTest::newRow("all of the KR-40 and the KR-11")
        << QList<Series>{{3, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}}
        << QStringList{"адрес 3 KR-11: I", "адрес 5 KR-40: P", "адрес 5 KR-40: U", "адрес 5 KR-40: I",
                       "адрес 5 KR-40: F", "адрес 5 KR-40: PF"}
        << QStringList{"mA", "mWt", "V", "mA", "Hz", "PF"} << 5 << 8.0;
    QTest::newRow("none") << QList<Series>{} << QStringList{} << QStringList{} << 0 << 0.0;
}

void TestPlot::linesOfSeveralInstruments()
{
    QFETCH(QList<Series>, chosen);
    QFETCH(QStringList, names);
    QFETCH(QStringList, axes);
    QFETCH(int, axisCount);
    QFETCH(double, top);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    for (int i = 0; i < 4; ++i) {
        panel.add(At(5, Make(7, T0 + 600 * i, 0.1 * (i + 1), 230, 0.001 * (i + 1))));
        panel.add(At(3, Make(0, T0 + 600 * i + 200, 0.002 * (i + 1))));
        panel.add(At(9, Make(5, T0 + 600 * i + 400, 1, 12, 0.2)));
    }
    panel.data().choose(chosen);
    panel.refresh();
    QCOMPARE(Names(panel), names);
    QCOMPARE(AxisTitles(panel), axes);
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), axisCount);
    QCOMPARE(panel.chart()->series().size(), names.size());
    // The chart is named for what it holds, not as its window again.
    QCOMPARE(panel.ChartViewPlot->accessibleName(),
             names.isEmpty() ? QStringLiteral("Линии: нет") : QStringLiteral("Линии: ") + names.join(QStringLiteral("; ")));
    // The list under the chart: a row per line.
    QCOMPARE(panel.TableLines->rowCount(), names.size());
    for (int r = 0; r < names.size(); ++r)
        QCOMPARE(LinesCell(panel, r, 0), names[r]);
    if (names.isEmpty())
        return;
    const QList<QPointF> points = panel.series().value(0)->points();
    const double highest = std::accumulate(points.begin(), points.end(), 0.0, [](double m, const QPointF &p) {
        return std::isnan(p.y()) ? m : std::max(m, p.y());
    });
    QCOMPARE(highest, top);
    // Its axis holds it, and its labels have the readout's decimals at least (4 for both).
    QValueAxis *axis = panel.valueAxis(axes[0] == QStringLiteral("PF") ? QString() : axes[0]);
    QVERIFY(axis);
    QVERIFY(axis->min() <= top && top <= axis->max());
    QVERIFY2(axis->labelFormat().contains(QRegularExpression(QStringLiteral("^%\\.([4-9])f$"))),
             qPrintable(axis->labelFormat()));
}

// The lines shown are chosen with check boxes grouped by instrument. Until one
// is used, the lines are the picked instrument's (the first to send before
// one is picked); after that the choice is the user's.
void TestPlot::chosenByCheckBox()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    for (int i = 0; i < 3; ++i) {
        panel.add(At(5, Make(7, T0 + 400 * i, 0.1, 230, 0.001, false)));
        panel.add(At(3, Make(0, T0 + 400 * i + 200, 0.002)));
    }
    // The first to send, all its lines; a group per instrument.
    QCOMPARE(Names(panel), (QStringList{"адрес 5 KR-40: P", "адрес 5 KR-40: U", "адрес 5 KR-40: I"}));
    auto *group = panel.findChild<QGroupBox *>(QStringLiteral("GroupBoxPlot3"));
    QVERIFY(group);
    QCOMPARE(group->title(), QStringLiteral("адрес 3 KR-11"));
    QCheckBox *kr11 = panel.checkBox({3, 0});
    QVERIFY(kr11);
    QCOMPARE(kr11->parentWidget(), group);
    QCOMPARE(kr11->text(), QStringLiteral("I, mA"));
    QVERIFY(!kr11->isChecked());
    QVERIFY(panel.checkBox({5, 1})->isChecked());
    // No box for what a KR-40 in DC does not send.
    QVERIFY(!panel.checkBox({5, 3}));
    // A reader hears the line's whole name and whether it is on.
    QCOMPARE(AccessibleName(kr11), QStringLiteral("адрес 3 KR-11: I"));
    QVERIFY(!QAccessible::queryAccessibleInterface(kr11)->state().checked);

    // Picking another instrument in the window shows its lines instead.
    panel.showInstrument(3);
    QCOMPARE(Names(panel), QStringList{"адрес 3 KR-11: I"});
    QVERIFY(kr11->isChecked());

    // By keyboard: Space on the KR-40's voltage box adds its line.
    QCheckBox *voltage = panel.checkBox({5, 1});
    voltage->setFocus();
    QTest::keyClick(voltage, Qt::Key_Space);
    QCOMPARE(Names(panel), (QStringList{"адрес 3 KR-11: I", "адрес 5 KR-40: U"}));
    QVERIFY(QAccessible::queryAccessibleInterface(voltage)->state().checked);
    // From now on a pick in the window leaves the choice alone.
    panel.showInstrument(5);
    QCOMPARE(Names(panel), (QStringList{"адрес 3 KR-11: I", "адрес 5 KR-40: U"}));
    kr11->click();
    QCOMPARE(Names(panel), QStringList{"адрес 5 KR-40: U"});
    QVERIFY(!panel.data().isChosen({3, 0}));
}

// The KR-40 switched between DC and AC: frequency and power factor come and go
// with it, the readings stay, and the lines of P, U and I go on through it.
void TestPlot::modeChangeKeepsTheReadings()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    qint64 t = T0;
    for (int i = 0; i < 10; ++i, t += 200)
        panel.add(Make(7, t, 1, 230, 0.1, false));
    QCOMPARE(Names(panel), (QStringList{"адрес 0 KR-40: P", "адрес 0 KR-40: U", "адрес 0 KR-40: I"}));
    for (int i = 0; i < 10; ++i, t += 200)
        panel.add(Make(7, t, 2, 230, 0.2, true));
    panel.refresh();
    QCOMPARE(Names(panel), (QStringList{"адрес 0 KR-40: P", "адрес 0 KR-40: U", "адрес 0 KR-40: I",
                                        "адрес 0 KR-40: F", "адрес 0 KR-40: PF"}));
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), 5);
    QCOMPARE(panel.pointCount(0), qsizetype(20));
    QCOMPARE(panel.visibleStats({0, 0}).count, qsizetype(20));
    QCOMPARE(panel.visibleStats({0, 0}).mean, 1.5);
    QCOMPARE(panel.visibleStats({0, 3}).count, qsizetype(10)); // frequency since AC
    QVERIFY(Breaks(panel.series().value(0)).isEmpty());
    panel.add(Make(7, t, 3, 230, 0.3, false));
    QCOMPARE(Names(panel), (QStringList{"адрес 0 KR-40: P", "адрес 0 KR-40: U", "адрес 0 KR-40: I"}));
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), 3);
    QCOMPARE(panel.pointCount(0), qsizetype(21));
    // Another model at the address starts over.
    panel.add(Make(5, t + 200, 4, 5, 6));
    QCOMPARE(panel.pointCount(0), qsizetype(1));
    QCOMPARE(Names(panel), (QStringList{"адрес 0 KR-31: P", "адрес 0 KR-31: U", "адрес 0 KR-31: I"}));
}

// An instrument that moves to another address takes its readings and lines
// along, unless another's are kept there; one taken off the line is forgotten
// with its lines.
void TestPlot::readingsFollowTheInstrument()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    for (int i = 0; i < 3; ++i) {
        panel.add(At(3, Make(7, T0 + 200 * i, 5, 230, 1)));
        panel.add(At(9, Make(7, T0 + 200 * i + 100, 6, 230, 1)));
    }
    panel.showInstrument(3);
    panel.moveInstrument(3, 4);
    QCOMPARE(panel.address(), 4);
    QCOMPARE(panel.pointCount(4), qsizetype(3));
    QCOMPARE(panel.addresses(), (QList<int>{4, 9}));
    QCOMPARE(Names(panel).value(0), QStringLiteral("адрес 4 KR-40: P"));
    QCOMPARE(panel.findChild<QGroupBox *>(QStringLiteral("GroupBoxPlot4"))->title(), QStringLiteral("адрес 4 KR-40"));

    panel.moveInstrument(4, 9);
    QCOMPARE(panel.address(), 4);
    QCOMPARE(panel.visibleStats({4, 0}).max, 5.0);
    QCOMPARE(panel.pointCount(9), qsizetype(3));

    panel.keepOnly({9});
    QCOMPARE(panel.addresses(), QList<int>{9});
    QCOMPARE(panel.pointCount(4), qsizetype(0));
    QVERIFY(panel.series().isEmpty());
    QCOMPARE(panel.chart()->series().size(), 0);
    QVERIFY(!panel.findChild<QGroupBox *>(QStringLiteral("GroupBoxPlot4")));
    panel.data().setChosen({9, 0}, true);
    QCOMPARE(panel.visibleStats({9, 0}).max, 6.0);
}

// A KR-40 switched from a current range shown in mA to one shown in A: its
// line, kept in SI, is drawn again in A on the A axis, which a KR-13's current
// shares, and its box says the unit.
void TestPlot::rangeChangeRescalesTheLine()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    for (int i = 0; i < 3; ++i)
        panel.add(At(1, Make(7, T0 + 200 * i, 10, 230, 0.004))); // range 0: mA
    panel.add(At(2, Make(2, T0 + 700, 0.5)));                     // KR-13: A
    panel.data().choose({{1, 2}, {2, 0}});
    panel.refresh();
    QCOMPARE(AxisTitles(panel), (QStringList{"mA", "A"}));
    QCOMPARE(panel.series().value(0)->points().value(0).y(), 4.0);
    QCOMPARE(panel.checkBox({1, 2})->text(), QStringLiteral("I, mA"));
    Reading r = At(1, Make(7, T0 + 800, 10, 230, 2));
    r.rangeI = 8;
    panel.add(r);
    panel.refresh();
    QCOMPARE(AxisTitles(panel), (QStringList{"A", "A"}));
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), 1);
    QCOMPARE(panel.series().value(0)->points().value(0).y(), 0.004);
    QCOMPARE(panel.checkBox({1, 2})->text(), QStringLiteral("I, A"));
}

// The figures under the chart are the session's of each line's instrument, not
// the span's, in the readout's unit and decimals (the mean one finer); nothing
// for another model's.
void TestPlot::statisticsAreTheSessions()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    std::map<int, InstrumentStats> session;
    panel.setStatisticsSource([&](int address) {
        const auto it = session.find(address);
        return it == session.end() ? nullptr : &it->second;
    });
    // The span holds one reading of 5 V; the session has counted 1, 2 and 6 V.
    panel.add(Make(3, T0, 5));
    InstrumentStats &st = session[0];
    for (double v : {1.0, 2.0, 6.0})
        st.add(Make(3, T0, v));
    panel.refreshStatistics();
    QCOMPARE(LinesCell(panel, 0, 2), QStringLiteral("1,0000 V"));
    QCOMPARE(LinesCell(panel, 0, 3), QStringLiteral("6,0000 V"));
    QCOMPARE(LinesCell(panel, 0, 4), QStringLiteral("3,00000 V"));
    st.reset();
    panel.refreshStatistics();
    QCOMPARE(LinesCell(panel, 0, 4), QStringLiteral("—"));
    // Counted for another model than the one drawn: none of this one's.
    st.add(Make(4, T0, 7));
    panel.refreshStatistics();
    QCOMPARE(LinesCell(panel, 0, 2), QStringLiteral("—"));
}

// The cursor reads every line at one time: the latest reading of each
// instrument then, in its readout's unit; a line whose instrument was not read
// within GapMs before reads nothing. The keys move it a bucket at a time.
void TestPlot::cursorReadsEveryLine()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // KR-11 at 3 every 200 ms from T0, I = 1, 2, 3... mA; KR-21 at 4 every 200 ms from T0 + 100, U = 100, 101...
    for (int i = 0; i < 100; ++i) {
        panel.add(At(3, Make(0, T0 + 200 * i, 0.001 * (i + 1))));
        panel.add(At(4, Make(3, T0 + 200 * i + 100, 100.0 + i)));
    }
    panel.data().choose({{3, 0}, {4, 0}});
    panel.refresh();
    QCOMPARE(panel.cursorText({3, 0}), QStringLiteral("—")); // no cursor yet
    panel.setCursorMs(T0 + 1050); // after the KR-11's 6th reading and the KR-21's 5th
    QCOMPARE(panel.cursorText({3, 0}), QStringLiteral("6,0000 mA"));
    QCOMPARE(panel.cursorText({4, 0}), QStringLiteral("104,0000 V"));
    QCOMPARE(LinesCell(panel, 0, 1), QStringLiteral("6,0000 mA"));
    QCOMPARE(LinesCell(panel, 1, 1), QStringLiteral("104,0000 V"));
    QCOMPARE(panel.LabelCursor->text(),
             QStringLiteral("Курсор: ") + QDateTime::fromMSecsSinceEpoch(T0 + 1050).toString(QStringLiteral("HH:mm:ss.zzz")));
    // A click on the chart puts the cursor where it is clicked.
    QChart *chart = panel.chart();
    const QRectF area = chart->plotArea();
    const QPoint middle = panel.ChartViewPlot->mapFromScene(chart->mapToScene(area.center()));
    QTest::mouseClick(panel.ChartViewPlot->viewport(), Qt::LeftButton, {}, middle);
    const PlotPanel::Span span = panel.visibleSpan();
    const qint64 mid = span.fromMs + (span.toMs - span.fromMs) / 2;
    QVERIFY2(std::abs(panel.cursorMs() - mid) <= (span.toMs - span.fromMs) / area.width() * 2,
             qPrintable(QString::number(panel.cursorMs() - mid)));
    // Shift+Right: a bucket later.
    panel.setCursorMs(T0 + 1050);
    panel.ChartViewPlot->setFocus();
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(panel.cursorMs(), T0 + 1050 + (span.toMs - span.fromMs) / PlotPanel::Buckets);
    // Before the first reading, and long after the last: nothing.
    panel.setCursorMs(T0 - 1);
    QCOMPARE(panel.cursorText({3, 0}), QStringLiteral("—"));
    panel.setCursorMs(T0 + 200 * 99 + 100 + PlotModel::GapMs + 1);
    QCOMPARE(panel.cursorText({4, 0}), QStringLiteral("—"));
}

// "Таблица" shows the span's readings as rows, a column per line shown in its
// readout's unit; a cell is empty where its instrument was not read at the
// row's time. Later readings are added at the end and earlier ones leave from
// the front, so a reader's place stays on the same reading.
void TestPlot::tableOfTheSpan()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // A KR-40 in DC at 0 and a KR-21 at 7, 10 s after each of its readings.
    for (int i = 0; i < 3; ++i) {
        panel.add(Make(7, T0 + 20000 * i, 10.0 + i, i == 1 ? qQNaN() : 230, 1, false));
        panel.add(At(7, Make(3, T0 + 20000 * i + 10000, 5)));
    }
    panel.data().choose({{0, 0}, {0, 1}, {7, 0}});
    panel.setTableShown(true);
    QVERIFY(panel.TableViewPlot->isVisible());
    QVERIFY(!panel.ChartViewPlot->isVisible());
    QVERIFY(!panel.ButtonSavePng->isEnabled());
    QAbstractItemModel *model = panel.TableViewPlot->model();
    QStringList headers;
    for (int c = 0; c < model->columnCount(); ++c)
        headers << model->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Время", "адрес 0 KR-40: P, mWt", "адрес 0 KR-40: U, V", "адрес 7 KR-21: U, V"}));
    QCOMPARE(model->rowCount(), 6);
    QCOMPARE(model->index(2, 0).data().toString(),
             QDateTime::fromMSecsSinceEpoch(T0 + 20000).toString(QStringLiteral("HH:mm:ss.zzz")));
    QCOMPARE(model->index(2, 1).data().toString(), QStringLiteral("11000,0000"));
    QCOMPARE(model->index(2, 2).data().toString(), QStringLiteral("—")); // no reply
    QCOMPARE(model->index(2, 3).data().toString(), QString());           // not read then
    QCOMPARE(model->index(3, 3).data().toString(), QStringLiteral("5,0000"));
    QCOMPARE(model->index(4, 2).data().toString(), QStringLiteral("230,00000"));

    // A reader sits on the last row; later the first readings have left
    // the minute and the row is still the same reading.
    panel.TableViewPlot->setCurrentIndex(model->index(5, 3));
    int resets = 0;
    connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    for (int i = 3; i < 5; ++i)
        panel.add(Make(7, T0 + 20000 * i, 10.0 + i, 230, 1, false));
    panel.refresh();
    QCOMPARE(resets, 0);
    QCOMPARE(model->rowCount(), 6); // 20..80 s
    QCOMPARE(panel.TableViewPlot->currentIndex().row(), 3);
    QCOMPARE(panel.TableViewPlot->currentIndex().data().toString(), QStringLiteral("5,0000"));
    // The window, the chart and the table are three names for a reader.
    const QSet<QString> names{panel.accessibleName(), panel.ChartViewPlot->accessibleName(),
                              panel.TableViewPlot->accessibleName()};
    QCOMPARE(names.size(), 3);
    panel.setTableShown(false);
    QVERIFY(panel.ChartViewPlot->isVisible());
    QVERIFY(panel.ButtonSavePng->isEnabled());
}

// "Сохранить CSV..." writes the lines shown over the span shown: a row per
// time one of their instruments was read, in SI units as recordings are,
// empty where there is no value.
void TestPlot::spanSavedAsCsv_data()
{
    QTest::addColumn<QString>("name"); // inside a temporary folder
    QTest::addColumn<bool>("saved");
    QTest::newRow("saved") << "span.csv" << true;
    QTest::newRow("folder missing") << "gone/span.csv" << false;
}

void TestPlot::spanSavedAsCsv()
{
    QFETCH(QString, name);
    QFETCH(bool, saved);
    QTemporaryDir dir;
    FakePrompts prompts;
    prompts.saveAnswer = dir.filePath(name);
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    // Two minutes of a KR-11 at 3 every 10 s and a KR-31 at 9 every 20 s, 5 s after.
    for (int i = 0; i <= 12; ++i) {
        panel.add(At(3, Make(0, T0 + 10000 * i, i == 11 ? qQNaN() : i / 1000.0)));
        if (i % 2 == 0)
            panel.add(At(9, Make(5, T0 + 10000 * i + 5000, 10.5 * i, 230, 0.25)));
    }
    panel.data().choose({{3, 0}, {9, 0}, {9, 2}});
    panel.refresh();
    const PlotPanel::Span span = panel.visibleSpan();
    QCOMPARE(span.toMs, T0 + 125000);
    panel.ButtonSaveCsv->click();
    QCOMPARE(prompts.texts("save"), QStringList{"таблицы CSV(*.csv)"});
    if (!saved) {
        QCOMPARE(prompts.texts("error").size(), 1);
        QVERIFY(prompts.texts("error").at(0).contains(QDir::toNativeSeparators(prompts.saveAnswer)));
        return;
    }
    QVERIFY(prompts.texts("error").isEmpty());
    QFile file(prompts.saveAnswer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The minute from 65 s to 125 s: the KR-11 at 70..120 s, the KR-31 at 65, 85, 105 and 125 s.
    QList<QByteArray> expected{"time,адрес 3 KR-11: I_A,адрес 9 KR-31: P_W,адрес 9 KR-31: I_A"};
    auto row = [](qint64 t, const QByteArray &cells) { return CsvTime(T0 + t) + ',' + cells; };
    expected << row(65000, ",63,0.25") << row(70000, "0.007,,") << row(80000, "0.008,,") << row(85000, ",84,0.25") << row(90000, "0.009,,")
             << row(100000, "0.01,,") << row(105000, ",105,0.25") << row(110000, ",,") << row(120000, "0.012,,")
             << row(125000, ",126,0.25") << "";
    QCOMPARE(lines, expected);
}

void TestPlot::pauseHoldsTheView()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QDateTimeAxis *axis = TimeAxis(panel);
    QVERIFY(axis);
    // More than the span, so the latest reading is at the right edge.
    qint64 t = T0;
    for (; t < T0 + 65000; t += 200)
        panel.add(Make(0, t, 0.001));
    // The timer draws the latest reading at the right edge.
    QTRY_COMPARE(axis->max().toMSecsSinceEpoch(), t - 200);
    panel.ButtonPause->click();
    QVERIFY(panel.isPaused());
    const qint64 held = axis->max().toMSecsSinceEpoch();
    for (; t < T0 + 70000; t += 200)
        panel.add(Make(0, t, 0.002));
    QTest::qWait(400);
    QCOMPARE(axis->max().toMSecsSinceEpoch(), held);
    QCOMPARE(panel.visibleStats({0, 0}).max, 0.001);
    QCOMPARE(panel.pointCount(0), qsizetype(350));
    panel.ButtonPause->click();
    QCOMPARE(axis->max().toMSecsSinceEpoch(), t - 200);
    QCOMPARE(panel.visibleStats({0, 0}).max, 0.002);
}

// The wheel and the keys zoom the time axis, a drag and the arrows move it;
// moved off the latest readings the view holds (Пауза is on) until Home.
void TestPlot::zoomAndPan()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(10);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // Ten minutes and more of readings, every second.
    qint64 t = T0;
    for (; t <= T0 + 700000; t += 1000)
        panel.add(Make(3, t, double((t - T0) / 1000)));
    panel.refresh();
    QDateTimeAxis *axis = TimeAxis(panel);
    const qint64 last = t - 1000;
    QCOMPARE(axis->max().toMSecsSinceEpoch(), last);
    QCOMPARE(axis->max().toMSecsSinceEpoch() - axis->min().toMSecsSinceEpoch(), qint64(600000));

    // "-" and "+" zoom about the right edge, which keeps following.
    panel.ChartViewPlot->setFocus();
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_Plus);
    QCOMPARE(axis->max().toMSecsSinceEpoch(), last);
    QCOMPARE(axis->max().toMSecsSinceEpoch() - axis->min().toMSecsSinceEpoch(), qint64(480000));
    QVERIFY(!panel.isPaused());
    // The wheel zooms about the time under the mouse: that time stays where it is.
    QChart *chart = panel.chart();
    const QRectF area = chart->plotArea();
    const QPointF at(area.left() + area.width() / 4, area.center().y());
    const QPoint pos = panel.ChartViewPlot->mapFromScene(chart->mapToScene(at));
    const PlotPanel::Span before = panel.visibleSpan();
    const qint64 under = before.fromMs + (before.toMs - before.fromMs) / 4;
    QWheelEvent wheel(pos, panel.ChartViewPlot->viewport()->mapToGlobal(pos), {}, QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(panel.ChartViewPlot->viewport(), &wheel);
    const PlotPanel::Span zoomed = panel.visibleSpan();
    QCOMPARE(zoomed.toMs - zoomed.fromMs, qint64(384000));
    QVERIFY(std::abs(zoomed.fromMs + (zoomed.toMs - zoomed.fromMs) / 4 - under) < 2000);
    QVERIFY(panel.isPaused()); // held where it was zoomed
    QCOMPARE(axis->min().toMSecsSinceEpoch(), zoomed.fromMs);
    // Left moves a tenth of the width back; the line shows what is there.
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_Left);
    QCOMPARE(panel.visibleSpan().toMs, zoomed.toMs - 38400);
    QCOMPARE(panel.visibleStats({0, 0}).max, double((zoomed.toMs - 38400 - T0) / 1000));
    // A drag to the right by half the plot's width moves the span back by half its width.
    const PlotPanel::Span dragFrom = panel.visibleSpan();
    const QPoint a = panel.ChartViewPlot->mapFromScene(chart->mapToScene(QPointF(area.left() + 10, area.center().y())));
    const QPoint b = a + QPoint(int(area.width() / 2), 0);
    QTest::mousePress(panel.ChartViewPlot->viewport(), Qt::LeftButton, {}, a);
    QTest::mouseMove(panel.ChartViewPlot->viewport(), a + QPoint(20, 0));
    QTest::mouseMove(panel.ChartViewPlot->viewport(), b);
    QTest::mouseRelease(panel.ChartViewPlot->viewport(), Qt::LeftButton, {}, b);
    const qint64 moved = dragFrom.toMs - panel.visibleSpan().toMs;
    QVERIFY2(std::abs(moved - (dragFrom.toMs - dragFrom.fromMs) / 2) < (dragFrom.toMs - dragFrom.fromMs) / 50,
             qPrintable(QString::number(moved)));
    QCOMPARE(panel.cursorMs(), qint64(-1)); // a drag puts no cursor
    // New readings do not move a held view; Home follows them again, the whole span.
    const qint64 heldTo = panel.visibleSpan().toMs;
    panel.add(Make(3, t, 1000));
    QCOMPARE(panel.visibleSpan().toMs, heldTo);
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_Home);
    QVERIFY(!panel.isPaused());
    QCOMPARE(axis->max().toMSecsSinceEpoch(), t);
    QCOMPARE(axis->max().toMSecsSinceEpoch() - axis->min().toMSecsSinceEpoch(), qint64(600000));
}

// With "Автомасштаб" the value axis fits the lines; without it the axis stays
// where it is and PageUp/PageDown and the arrows zoom and move it.
void TestPlot::autoscaleOff()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    qint64 t = T0;
    for (int i = 0; i < 20; ++i, t += 200)
        panel.add(Make(3, t, 10.0 + i % 2)); // 10..11 V
    panel.refresh();
    QValueAxis *axis = panel.valueAxis(QStringLiteral("V"));
    QVERIFY(axis);
    QVERIFY(axis->min() <= 10 && axis->max() >= 11 && axis->max() < 12);
    QVERIFY(panel.CheckBoxAutoscale->isChecked());
    panel.CheckBoxAutoscale->click();
    const double lo = axis->min(), hi = axis->max();
    for (int i = 0; i < 20; ++i, t += 200)
        panel.add(Make(3, t, 50));
    panel.refresh();
    QCOMPARE(axis->min(), lo);
    QCOMPARE(axis->max(), hi);
    // PageDown zooms out about the middle, Up moves up a tenth.
    panel.ChartViewPlot->setFocus();
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_PageDown);
    QVERIFY(qFuzzyCompare(axis->max() - axis->min(), (hi - lo) * 1.25));
    QVERIFY(qFuzzyCompare(axis->min() + axis->max(), lo + hi));
    const double width = axis->max() - axis->min();
    const double bottom = axis->min();
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_Up);
    QVERIFY(qFuzzyCompare(axis->min(), bottom + width / 10));
    // Back on: fitted to what is shown, the 50 V too.
    panel.setAutoscale(true);
    QVERIFY(axis->max() >= 50);
    // Zooming the values by key turns it off.
    QTest::keyClick(panel.ChartViewPlot, Qt::Key_PageUp);
    QVERIFY(!panel.CheckBoxAutoscale->isChecked());
}

// Less than the span read: the time axis starts at the first reading and
// covers the next of 10 s, 20 s, 30 s, 1, 2, 3, 5, 10, 20, 30, 60 min that holds
// the readings, the span at most; past the span the latest reading is at the
// right edge.
void TestPlot::shortRunFillsTheWidth_data()
{
    QTest::addColumn<int>("span");      // minutes
    QTest::addColumn<int>("readMs");    // from the first reading to the last
    QTest::addColumn<qint64>("fromMs"); // the axis, from the first reading
    QTest::addColumn<qint64>("toMs");
    QTest::newRow("one reading") << 10 << 0 << qint64(0) << qint64(10000);
    QTest::newRow("5 s of 10 min") << 10 << 5000 << qint64(0) << qint64(10000);
    QTest::newRow("exactly 10 s") << 10 << 10000 << qint64(0) << qint64(10000);
    QTest::newRow("15 s of 10 min") << 10 << 15000 << qint64(0) << qint64(20000);
    QTest::newRow("100 s of 10 min") << 10 << 100000 << qint64(0) << qint64(120000);
    QTest::newRow("2 min 1 s of 10 min") << 10 << 121000 << qint64(0) << qint64(180000);
    QTest::newRow("200 s of 10 min") << 10 << 200000 << qint64(0) << qint64(300000);
    QTest::newRow("400 s of 10 min") << 10 << 400000 << qint64(0) << qint64(600000);
    QTest::newRow("45 s of 1 min") << 1 << 45000 << qint64(0) << qint64(60000);
    QTest::newRow("100 s of 1 min") << 1 << 100000 << qint64(40000) << qint64(100000);
    QTest::newRow("40 min of 60 min") << 60 << 2400000 << qint64(0) << qint64(3600000);
}

void TestPlot::shortRunFillsTheWidth()
{
    QFETCH(int, span);
    QFETCH(int, readMs);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(span);
    for (qint64 t = 0; t < readMs; t += 1000)
        panel.add(Make(3, T0 + t, 1));
    panel.add(Make(3, T0 + readMs, 2));
    panel.refresh();
    QDateTimeAxis *axis = TimeAxis(panel);
    QCOMPARE(axis->min().toMSecsSinceEpoch() - T0, fromMs);
    QCOMPARE(axis->max().toMSecsSinceEpoch() - T0, toMs);
    // Every reading inside the axis is drawn and counted.
    QCOMPARE(panel.visibleStats({0, 0}).max, 2.0);
}

// Opened at its own size, after two minutes of a KR-40 in AC, no axis label,
// axis title or legend entry is cut short (Qt Charts cuts a text that does not
// fit to "..."). Run at 100 % and, as its own test, at QT_SCALE_FACTOR=2.
void TestPlot::labelsUncut()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QCOMPARE(panel.size(), PlotPanel::DefaultSize);
    for (int i = 0; i < 600; ++i) {
        const double swing = (i % 20) / 20.0;
        Reading r = Make(7, T0 + 200 * qint64(i), 1500.25 + 40 * swing, 229.9 + swing, 6.525 + 0.2 * swing);
        r[QuantityPowerFactor].si = 0.98 - 0.01 * swing;
        r[QuantityFrequency].si = 50.01 + 0.02 * swing;
        r.rangeI = 8; // power in Wt, current in A
        r.rangeU = 4;
        panel.add(r);
    }
    panel.refresh();
    QCoreApplication::processEvents();
    QCOMPARE(panel.series().size(), 5);
    QStringList texts, cut;
    for (QGraphicsItem *item : panel.chart()->scene()->items()) {
        auto *text = qgraphicsitem_cast<QGraphicsTextItem *>(item);
        if (!text || !text->isVisible())
            continue;
        const QString plain = text->toPlainText();
        texts << plain;
        if (plain.contains(QStringLiteral("...")) || plain.contains(QChar(0x2026)))
            cut << plain;
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(" | "))));
    // The axes are there to be read: the titles and the times along the bottom.
    for (const QString &title : {QStringLiteral("Wt"), QStringLiteral("V"), QStringLiteral("A"), QStringLiteral("Hz"),
                                 QStringLiteral("PF")})
        QVERIFY2(texts.contains(title), qPrintable(texts.join(QStringLiteral(" | "))));
    QVERIFY2(texts.filter(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"))).size() >= 3,
             qPrintable(texts.join(QStringLiteral(" | "))));
}

void TestPlot::savePng_data()
{
    QTest::addColumn<QString>("name"); // inside a temporary folder
    QTest::addColumn<bool>("saved");
    QTest::newRow("saved") << "plot.png" << true;
    QTest::newRow("folder missing") << "gone/plot.png" << false;
}

void TestPlot::savePng()
{
    QFETCH(QString, name);
    QFETCH(bool, saved);
    QTemporaryDir dir;
    FakePrompts prompts;
    prompts.saveAnswer = dir.filePath(name);
    PlotPanel panel(prompts);
    panel.resize(800, 500);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    for (int i = 0; i < 20; ++i)
        panel.add(Make(5, T0 + 200 * i, i, 220, 0.1));
    panel.ButtonSavePng->click();

    QCOMPARE(prompts.texts("save"), QStringList{"рисунки PNG(*.png)"});
    QImage image;
    QCOMPARE(image.load(prompts.saveAnswer, "PNG"), saved);
    if (saved) {
        QCOMPARE(image.size(), panel.ChartViewPlot->size() * panel.ChartViewPlot->devicePixelRatio());
        QVERIFY(prompts.texts("error").isEmpty());
    } else {
        QCOMPARE(prompts.texts("error").size(), 1);
        QVERIFY(prompts.texts("error").at(0).contains(QDir::toNativeSeparators(prompts.saveAnswer)));
    }
}

// Escape closes the plot's window from wherever the focus is in it.
void TestPlot::escapeCloses()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setWindowFlag(Qt::Window);
    panel.add(Make(0, T0, 0.001));
    for (QWidget *focus : std::initializer_list<QWidget *>{panel.ComboBoxSpan, panel.checkBox({0, 0}), nullptr}) {
        panel.show();
        QVERIFY(QTest::qWaitForWindowActive(&panel));
        if (!focus)
            focus = panel.ChartViewPlot;
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Escape);
        QVERIFY2(!panel.isVisible(), qPrintable(focus->objectName()));
    }
}

void TestPlot::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("spoken"); // what a reader says it is, at least
    QTest::newRow("span") << "ComboBoxSpan"
                          << "10 мин";
    QTest::newRow("pause") << "ButtonPause"
                           << "Пауза";
    QTest::newRow("autoscale") << "CheckBoxAutoscale"
                               << "Автомасштаб";
    QTest::newRow("table") << "ButtonTable"
                           << "Таблица";
    QTest::newRow("csv") << "ButtonSaveCsv"
                         << "Сохранить CSV...";
    QTest::newRow("png") << "ButtonSavePng"
                         << "Сохранить PNG...";
    QTest::newRow("line") << "CheckBoxPlot0_0"
                          << "адрес 0 KR-11: I";
    QTest::newRow("chart") << "ChartViewPlot"
                           << "Линии: адрес 0 KR-11: I";
    QTest::newRow("lines") << "TableLines"
                           << "Линии: значение под курсором и статистика";
}

void TestPlot::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, spoken);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.add(Make(0, T0, 0.001));
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *w = panel.findChild<QWidget *>(name);
    QVERIFY(w);
    QVERIFY(AccessibleName(w).contains(spoken) || QAccessible::queryAccessibleInterface(w)->text(QAccessible::Value) == spoken);
    if (!name.startsWith(QStringLiteral("CheckBoxPlot")))
        QVERIFY(!w->toolTip().isEmpty());
    QVERIFY(w->focusPolicy() & Qt::TabFocus);
    // Reachable by Tab from the first control.
    QWidget *at = panel.ComboBoxSpan;
    for (int i = 0; i < 100 && at != w; ++i)
        at = at->nextInFocusChain();
    QCOMPARE(at, w);
}

QTEST_MAIN(TestPlot)
#include "test_plot.moc"
