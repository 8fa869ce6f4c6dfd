// The plot panel: what it keeps, what it draws for a missing value, the
// statistics shown (the session's) and those of the span, the table view, pause, model changes, several instruments,
// saving and its controls.
// Expected statistics are worked out by hand from the fixture readings.

#include "FakePrompts.h"
#include "PlotPanel.h"

#include <QAbstractAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QAccessible>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QLineSeries>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>

#include <numeric>

using namespace polvek;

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

// A reading of `model` whose quantities are answered as given; NaN is no reply.
// The KR-40 sends frequency and power factor in AC mode only.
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

QDateTimeAxis *TimeAxis(PlotPanel &panel)
{
    return qobject_cast<QDateTimeAxis *>(panel.chart()->axes(Qt::Horizontal).value(0));
}

QString Text(PlotPanel &panel, const QString &name) { return panel.findChild<QLabel *>(name)->text(); }

QStringList Names(const PlotPanel &panel)
{
    QStringList names;
    for (QLineSeries *s : panel.series())
        names << s->name();
    return names;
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

} // namespace

class TestPlot : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsAtMostAnHour_data();
    void keepsAtMostAnHour();
    void gapIsDrawnAsGap();
    void everyMissBreaksTheLine_data();
    void everyMissBreaksTheLine();
    void visibleStats_data();
    void visibleStats();
    void statisticsAreTheSessions();
    void tableOfTheSpan();
    void pauseHoldsTheView();
    void seriesPerModel_data();
    void seriesPerModel();
    void modeChangeKeepsTheReadings();
    void showsTheInstrumentPicked_data();
    void showsTheInstrumentPicked();
    void eachInstrumentIsBounded();
    void readingsFollowTheInstrument();
    void shortRunFillsTheWidth_data();
    void shortRunFillsTheWidth();
    void timeWithoutReadingsBreaksTheLine_data();
    void timeWithoutReadingsBreaksTheLine();
    void labelsUncut();
    void savePng_data();
    void savePng();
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
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(60);
    // 100 ms apart: even 18,050 readings fit in the hour shown, so only the
    // limit can take the oldest away.
    for (int i = 0; i < readings; ++i)
        panel.add(Make(7, T0 + 100 * qint64(i), i, 230, 1));
    QCOMPARE(panel.pointCount(), qsizetype(kept));
    const PlotPanel::Stats s = panel.visibleStats(0);
    QCOMPARE(s.count, qsizetype(kept));
    QCOMPARE(s.min, oldest);
    QCOMPARE(s.max, double(readings - 1));
    QCOMPARE(s.mean, (oldest + readings - 1) / 2);
    for (int column = 1; column < 5; ++column)
        QCOMPARE(panel.visibleStats(column).count, qsizetype(kept));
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
    QCOMPARE(panel.visibleStats(0).min, -1.0);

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
    QCOMPARE(panel.pointCount(), qsizetype(18)); // paused or not, every reading is kept
    panel.refresh();
    const PlotPanel::Stats s = panel.visibleStats(column);
    QCOMPARE(s.count, count);
    if (count > 0) {
        QCOMPARE(s.min, min);
        QCOMPARE(s.max, max);
        QCOMPARE(s.mean, mean);
    }
}

// The figures below the chart are the session's of the instrument shown, not
// the span's: they say what the source says, and nothing for another model's.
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
    for (double v : {1.0, 2.0, 6.0}) {
        Reading r = Make(3, T0, v);
        st.add(r);
    }
    panel.refreshStatistics();
    QCOMPARE(Text(panel, QStringLiteral("LabelMin1")), QStringLiteral("1 V"));
    QCOMPARE(Text(panel, QStringLiteral("LabelMax1")), QStringLiteral("6 V"));
    QCOMPARE(Text(panel, QStringLiteral("LabelMean1")), QStringLiteral("3 V"));
    // A screen reader hears which figure it is and the figure, each heading once.
    auto *minLabel = panel.findChild<QLabel *>(QStringLiteral("LabelMin1"));
    QCOMPARE(QAccessible::queryAccessibleInterface(minLabel)->text(QAccessible::Name), QStringLiteral("минимум U, V: 1 V"));
    QVERIFY(QAccessible::queryAccessibleInterface(panel.findChild<QLabel *>(QStringLiteral("LabelName1")))->state().invisible);
    // Reset in the session: nothing counted yet.
    st.reset();
    panel.refreshStatistics();
    QCOMPARE(Text(panel, QStringLiteral("LabelMean1")), QStringLiteral("—"));
    // Counted for another model than the one drawn: none of this one's.
    st.add(Make(4, T0, 7));
    panel.refreshStatistics();
    QCOMPARE(Text(panel, QStringLiteral("LabelMin1")), QStringLiteral("—"));
}

// "Таблица" shows the span's readings as rows, a column per line shown;
// later readings are added at the end and earlier ones leave from the front,
// so a reader's place stays on the same reading.
void TestPlot::tableOfTheSpan()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    panel.setSpanMinutes(1);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // A KR-40 in DC: F and PF are not drawn, so not in the table either.
    for (int i = 0; i < 3; ++i)
        panel.add(Make(7, T0 + 20000 * i, 10.0 + i, i == 1 ? qQNaN() : 230, 1, false));
    panel.setTableShown(true);
    QVERIFY(panel.TableViewPlot->isVisible());
    QVERIFY(!panel.ChartViewPlot->isVisible());
    QVERIFY(!panel.ButtonSavePng->isEnabled());
    QAbstractItemModel *model = panel.TableViewPlot->model();
    QCOMPARE(model->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < model->columnCount(); ++c)
        headers << model->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Время", "P, W", "U, V", "I, A"}));
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->index(1, 0).data().toString(),
             QDateTime::fromMSecsSinceEpoch(T0 + 20000).toString(QStringLiteral("HH:mm:ss.zzz")));
    QCOMPARE(model->index(1, 1).data().toString(), QLocale().toString(11.0));
    QCOMPARE(model->index(1, 2).data().toString(), QStringLiteral("—")); // no reply
    QCOMPARE(model->index(2, 2).data().toString(), QLocale().toString(230.0));

    // A reader sits on the last row; two readings later the first has left
    // the minute and the row is still the same reading.
    panel.TableViewPlot->setCurrentIndex(model->index(2, 1));
    int resets = 0;
    connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    for (int i = 3; i < 5; ++i)
        panel.add(Make(7, T0 + 20000 * i, 10.0 + i, 230, 1, false));
    panel.refresh();
    QCOMPARE(resets, 0);
    QCOMPARE(model->rowCount(), 4); // 20..80 s: the reading at 0 s is out of the minute
    QCOMPARE(panel.TableViewPlot->currentIndex().data().toString(), QLocale().toString(12.0));
    // The window, the chart and the table are three names for a reader.
    const QSet<QString> names{panel.accessibleName(), panel.ChartViewPlot->accessibleName(),
                              panel.TableViewPlot->accessibleName()};
    QCOMPARE(names.size(), 3);
    panel.setTableShown(false);
    QVERIFY(panel.ChartViewPlot->isVisible());
    QVERIFY(panel.ButtonSavePng->isEnabled());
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
    QCOMPARE(panel.visibleStats(0).max, 0.001);
    QCOMPARE(panel.pointCount(), qsizetype(350));
    panel.ButtonPause->click();
    QCOMPARE(axis->max().toMSecsSinceEpoch(), t - 200);
    QCOMPARE(panel.visibleStats(0).max, 0.002);
}

void TestPlot::seriesPerModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("ac");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("units");
    QTest::newRow("KR-11") << 0 << false << QStringList{"I, A"} << QStringList{"A"};
    QTest::newRow("KR-11 in AC") << 0 << true << QStringList{"I, A"} << QStringList{"A"};
    QTest::newRow("KR-22") << 4 << false << QStringList{"U, V"} << QStringList{"V"};
    QTest::newRow("KR-32") << 6 << false << QStringList{"P, W", "U, V", "I, A"} << QStringList{"W", "V", "A"};
    QTest::newRow("KR-40 in AC") << 7 << true << QStringList{"P, W", "U, V", "I, A", "F, Hz", "PF"}
                                 << QStringList{"W", "V", "A", "Hz", ""};
    QTest::newRow("KR-40 in DC") << 7 << false << QStringList{"P, W", "U, V", "I, A"} << QStringList{"W", "V", "A"};
}

// Every model starts from another's readings: the change clears them and the
// lines and axes are those the new model sends in its mode, one axis per line.
void TestPlot::seriesPerModel()
{
    QFETCH(int, model);
    QFETCH(bool, ac);
    QFETCH(QStringList, names);
    QFETCH(QStringList, units);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    const int other = model == 7 ? 5 : 7;
    for (int i = 0; i < 10; ++i)
        panel.add(Make(other, T0 + 200 * i, 1, 2, 3));
    panel.add(Make(model, T0 + 2000, 4, 5, 6, ac));
    QCOMPARE(panel.model(), model);
    QCOMPARE(panel.pointCount(), qsizetype(1));

    QStringList shownNames, shownUnits;
    for (QLineSeries *s : panel.series()) {
        shownNames << s->name();
        const auto vertical = s->attachedAxes();
        QCOMPARE(vertical.size(), 2);
        for (QAbstractAxis *a : vertical)
            if (a->orientation() == Qt::Vertical)
                shownUnits << a->titleText();
    }
    QCOMPARE(shownNames, names);
    QCOMPARE(shownUnits, units);
    QCOMPARE(panel.chart()->series().size(), names.size());
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), names.size());
    QCOMPARE(panel.visibleStats(0).max, 4.0);
    QStringList rows; // the statistics under the plot, one row per line
    for (int i = 1; i <= 5; ++i) {
        auto *label = panel.findChild<QLabel *>(QStringLiteral("LabelName%1").arg(i));
        if (label->isVisibleTo(&panel))
            rows << label->text();
    }
    QCOMPARE(rows, names);
}

// Three instruments send readings in turn: a KR-40 at 3, a KR-11 at 9 and
// another KR-40 at 5. Whichever is picked is drawn at once from what was kept
// of it, with its own model's lines, and named in the title.
void TestPlot::showsTheInstrumentPicked_data()
{
    QTest::addColumn<int>("pick"); // -1: none, the first to send is shown
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("model");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<double>("max"); // of the first line
    QTest::addColumn<double>("mean");
    QTest::addColumn<QString>("title");
    const QStringList kr40{"P, W", "U, V", "I, A", "F, Hz", "PF"};
    // KR-40 at 3: P 10, 20, 30, 40; KR-11 at 9: I 0.002, 0.004, 0.006, 0.008;
    // KR-40 at 5: P 1, 2, 3, 4.
    QTest::newRow("none picked") << -1 << 3 << 7 << kr40 << qsizetype(4) << 40.0 << 25.0 << "График: адрес 3, KR-40";
    QTest::newRow("KR-11") << 9 << 9 << 0 << QStringList{"I, A"} << qsizetype(4) << 0.008 << 0.005
                           << "График: адрес 9, KR-11";
    QTest::newRow("same model") << 5 << 5 << 7 << kr40 << qsizetype(4) << 4.0 << 2.5 << "График: адрес 5, KR-40";
    QTest::newRow("nothing read") << 17 << 17 << -1 << QStringList{} << qsizetype(0) << 0.0 << 0.0 << "График: адрес 17";
}

void TestPlot::showsTheInstrumentPicked()
{
    QFETCH(int, pick);
    QFETCH(int, address);
    QFETCH(int, model);
    QFETCH(QStringList, names);
    QFETCH(qsizetype, count);
    QFETCH(double, max);
    QFETCH(double, mean);
    QFETCH(QString, title);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    for (int i = 0; i < 4; ++i) {
        Reading a = Make(7, T0 + 600 * i, 10.0 * (i + 1), 230, 1);
        a.address = 3;
        Reading b = Make(0, T0 + 600 * i + 200, 0.002 * (i + 1));
        b.address = 9;
        Reading c = Make(7, T0 + 600 * i + 400, i + 1, 12, 2);
        c.address = 5;
        for (const Reading &r : {a, b, c})
            panel.add(r);
    }
    if (pick >= 0)
        panel.showInstrument(pick);
    QCOMPARE(panel.address(), address);
    QCOMPARE(panel.model(), model);
    QCOMPARE(panel.pointCount(), count);
    QCOMPARE(Names(panel), names);
    QCOMPARE(panel.chart()->series().size(), names.size());
    QCOMPARE(panel.windowTitle(), title);
    QCOMPARE(panel.accessibleName(), title);
    // The chart is named for what it holds, not as its window again.
    QCOMPARE(panel.ChartViewPlot->accessibleName(),
             names.isEmpty() ? QStringLiteral("Линии: нет") : QStringLiteral("Линии: ") + names.join(QStringLiteral("; ")));
    if (count == 0)
        return;
    const PlotPanel::Stats s = panel.visibleStats(0);
    QCOMPARE(s.count, count);
    QCOMPARE(s.max, max);
    QVERIFY(qFuzzyCompare(s.mean, mean));
    if (pick < 0)
        return; // hidden and never picked: nothing is drawn yet
    // A pick is drawn from the instrument's own readings at once.
    const QList<QPointF> points = panel.series().value(0)->points();
    QVERIFY(!points.isEmpty());
    const double top = std::accumulate(points.begin(), points.end(), 0.0,
                                       [](double m, const QPointF &p) { return std::isnan(p.y()) ? m : std::max(m, p.y()); });
    QCOMPARE(top, max);
}

// The hour's limit holds for each instrument, not for all of them together.
void TestPlot::eachInstrumentIsBounded()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    for (int i = 0; i < PlotPanel::MaxPoints + 7; ++i) {
        Reading r = Make(7, T0 + 100 * qint64(i), i, 230, 1);
        r.address = 1;
        panel.add(r);
        if (i % 1000 == 0) {
            r.address = 2;
            panel.add(r);
        }
    }
    QCOMPARE(panel.pointCount(1), PlotPanel::MaxPoints);
    QCOMPARE(panel.pointCount(2), qsizetype(19));
    QCOMPARE(panel.addresses(), (QList<int>{1, 2}));
}

// An instrument that moves to another address takes its readings along,
// unless another's are kept there; one taken off the line is forgotten, and
// if it was shown nothing of it stays drawn.
void TestPlot::readingsFollowTheInstrument()
{
    FakePrompts prompts;
    PlotPanel panel(prompts);
    for (int i = 0; i < 3; ++i) {
        Reading r = Make(7, T0 + 200 * i, 5, 230, 1);
        r.address = 3;
        panel.add(r);
        r.address = 9;
        r[QuantityMain].si = 6;
        panel.add(r);
    }
    panel.showInstrument(3);
    panel.moveInstrument(3, 4);
    QCOMPARE(panel.address(), 4);
    QCOMPARE(panel.pointCount(), qsizetype(3));
    QCOMPARE(panel.windowTitle(), QStringLiteral("График: адрес 4, KR-40"));
    QCOMPARE(panel.addresses(), (QList<int>{4, 9}));

    panel.moveInstrument(4, 9);
    QCOMPARE(panel.address(), 4);
    QCOMPARE(panel.visibleStats(0).max, 5.0);
    QCOMPARE(panel.pointCount(9), qsizetype(3));

    panel.keepOnly({9});
    QCOMPARE(panel.addresses(), QList<int>{9});
    QCOMPARE(panel.pointCount(), qsizetype(0));
    QVERIFY(panel.series().isEmpty());
    QCOMPARE(panel.chart()->series().size(), 0);
    QCOMPARE(panel.windowTitle(), QStringLiteral("График: адрес 4"));
    panel.showInstrument(9);
    QCOMPARE(panel.visibleStats(0).max, 6.0);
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
    QCOMPARE(Names(panel), (QStringList{"P, W", "U, V", "I, A"}));
    for (int i = 0; i < 10; ++i, t += 200)
        panel.add(Make(7, t, 2, 230, 0.2, true));
    panel.refresh();
    QCOMPARE(Names(panel), (QStringList{"P, W", "U, V", "I, A", "F, Hz", "PF"}));
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), 5);
    QCOMPARE(panel.pointCount(), qsizetype(20));
    QCOMPARE(panel.visibleStats(0).count, qsizetype(20));
    QCOMPARE(panel.visibleStats(0).mean, 1.5);
    QCOMPARE(panel.visibleStats(3).count, qsizetype(10)); // frequency since AC
    QVERIFY(Breaks(panel.series().value(0)).isEmpty());
    panel.add(Make(7, t, 3, 230, 0.3, false));
    QCOMPARE(Names(panel), (QStringList{"P, W", "U, V", "I, A"}));
    QCOMPARE(panel.chart()->axes(Qt::Vertical).size(), 3);
    QCOMPARE(panel.pointCount(), qsizetype(21));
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
    QCOMPARE(panel.visibleStats(0).max, 2.0);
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
    QCOMPARE(panel.visibleStats(0).count, qsizetype(100));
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
    for (const QString &title : {QStringLiteral("W"), QStringLiteral("V"), QStringLiteral("A"), QStringLiteral("Hz")})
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

void TestPlot::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("span") << "ComboBoxSpan";
    QTest::newRow("pause") << "ButtonPause";
    QTest::newRow("table") << "ButtonTable";
    QTest::newRow("save") << "ButtonSavePng";
}

void TestPlot::controls()
{
    QFETCH(QString, name);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    auto *w = panel.findChild<QWidget *>(name);
    QVERIFY(w);
    QVERIFY(!w->accessibleName().isEmpty());
    QVERIFY(!w->toolTip().isEmpty());
    QVERIFY(w->focusPolicy() & Qt::TabFocus);
    // Reachable by Tab from the first control.
    QWidget *at = panel.ComboBoxSpan;
    for (int i = 0; i < 8 && at != w; ++i)
        at = at->nextInFocusChain();
    QCOMPARE(at, w);
}

QTEST_MAIN(TestPlot)
#include "test_plot.moc"
