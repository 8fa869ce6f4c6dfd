// The plot panel: what it keeps, what it draws for a missing value, the
// statistics of the shown span, pause, model changes, saving and its controls.
// Expected statistics are worked out by hand from the fixture readings.

#include "FakePrompts.h"
#include "PlotPanel.h"

#include <QAbstractAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QLineSeries>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>

using namespace polvek;

namespace {

constexpr qint64 T0 = 1797332587215; // any instant; the chart works in UTC milliseconds

// A reading of `model` whose quantities are answered as given; NaN is no reply.
Reading Make(int model, qint64 time, double main, double voltage = 0, double current = 0)
{
    Reading r;
    r.timeUtcMs = time;
    r.model = model;
    const double values[] = {main, voltage, current, 0.95, 50};
    for (const ReadingColumn &c : ModelColumns(model)) {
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

} // namespace

class TestPlot : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsAtMostAnHour_data();
    void keepsAtMostAnHour();
    void gapIsDrawnAsGap();
    void visibleStats_data();
    void visibleStats();
    void pauseHoldsTheView();
    void seriesPerModel_data();
    void seriesPerModel();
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
    QTest::addColumn<QString>("minText");
    QTest::addColumn<QString>("meanText");
    QTest::newRow("KR-21, last minute: 11..17 without 15")
        << 3 << 1 << -1 << 0 << qsizetype(6) << 11.0 << 17.0 << 83.0 / 6 << "11 V" << "13,8333 V";
    QTest::newRow("KR-21, ten minutes: all but 15")
        << 3 << 10 << -1 << 0 << qsizetype(17) << 0.0 << 17.0 << 138.0 / 17 << "0 V" << "8,11765 V";
    QTest::newRow("KR-21, paused at 140 s: 8..14")
        << 3 << 1 << 14 << 0 << qsizetype(7) << 8.0 << 14.0 << 11.0 << "8 V" << "11 V";
    QTest::newRow("KR-31 voltage, last minute")
        << 5 << 1 << -1 << 1 << qsizetype(6) << 111.0 << 117.0 << 100 + 83.0 / 6 << "111 V" << "113,833 V";
    QTest::newRow("KR-31 current, never answered")
        << 5 << 10 << -1 << 2 << qsizetype(0) << 0.0 << 0.0 << 0.0 << "—" << "—";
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
    QFETCH(QString, minText);
    QFETCH(QString, meanText);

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
    QCOMPARE(Text(panel, QStringLiteral("LabelMin%1").arg(column + 1)), minText);
    QCOMPARE(Text(panel, QStringLiteral("LabelMean%1").arg(column + 1)), meanText);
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
    qint64 t = T0;
    for (; t < T0 + 5000; t += 200)
        panel.add(Make(0, t, 0.001));
    // The timer draws the latest reading at the right edge.
    QTRY_COMPARE(axis->max().toMSecsSinceEpoch(), t - 200);
    panel.ButtonPause->click();
    QVERIFY(panel.isPaused());
    const qint64 held = axis->max().toMSecsSinceEpoch();
    for (; t < T0 + 10000; t += 200)
        panel.add(Make(0, t, 0.002));
    QTest::qWait(400);
    QCOMPARE(axis->max().toMSecsSinceEpoch(), held);
    QCOMPARE(panel.visibleStats(0).max, 0.001);
    QCOMPARE(panel.pointCount(), qsizetype(50));
    panel.ButtonPause->click();
    QCOMPARE(axis->max().toMSecsSinceEpoch(), t - 200);
    QCOMPARE(panel.visibleStats(0).max, 0.002);
}

void TestPlot::seriesPerModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("units");
    QTest::newRow("KR-11") << 0 << QStringList{"I, A"} << QStringList{"A"};
    QTest::newRow("KR-22") << 4 << QStringList{"U, V"} << QStringList{"V"};
    QTest::newRow("KR-32") << 6 << QStringList{"P, W", "U, V", "I, A"} << QStringList{"W", "V", "A"};
    QTest::newRow("KR-40") << 7 << QStringList{"P, W", "U, V", "I, A", "F, Hz", "PF"}
                           << QStringList{"W", "V", "A", "Hz", ""};
}

// Every model starts from another's readings: the change clears them and the
// lines and axes are those of the new model, one axis per line.
void TestPlot::seriesPerModel()
{
    QFETCH(int, model);
    QFETCH(QStringList, names);
    QFETCH(QStringList, units);
    FakePrompts prompts;
    PlotPanel panel(prompts);
    const int other = model == 7 ? 5 : 7;
    for (int i = 0; i < 10; ++i)
        panel.add(Make(other, T0 + 200 * i, 1, 2, 3));
    panel.add(Make(model, T0 + 2000, 4, 5, 6));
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
    for (int i = 0; i < 3 && at != w; ++i)
        at = at->nextInFocusChain();
    QCOMPARE(at, w);
}

QTEST_MAIN(TestPlot)
#include "test_plot.moc"
