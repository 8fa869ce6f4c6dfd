// Statistics and limits as the session computes them: running figures against
// answers worked out by hand, limits parsed and checked on each side, the
// alarm texts, an instrument's counts, and the readout's unit and decimals for
// figures shown beside its readout.

#include "Catalogue.h"
#include "Formats.h"
#include "Readouts.h"
#include "Statistics.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace polvek;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A reading of model whose quantities (by Quantity) hold the given SI values;
// NaN is no reply; those not given, or that the model lacks, were not asked.
Reading Make(int model, std::initializer_list<double> values)
{
    Reading r;
    r.model = model;
    r.statusCurrent = true;
    int q = 0;
    for (double v : values) {
        const Quantity quantity = Quantity(q++);
        bool has = false;
        for (const ReadingColumn &c : ModelColumns(model))
            has = has || c.quantity == quantity;
        if (!has)
            continue;
        r[quantity].state = std::isnan(v) ? QuantityReading::NoReply : QuantityReading::Value;
        r[quantity].si = std::isnan(v) ? 0 : v;
    }
    return r;
}

} // namespace

class TestStatistics : public QObject {
    Q_OBJECT

private slots:
    void runningFigures_data();
    void runningFigures();
    void longRunOfLargeEqualValues();
    void parseLimit_data();
    void parseLimit();
    void checkLimits_data();
    void checkLimits();
    void instrumentCounts();
    void readoutScaleMatchesTheReadout();
    void readoutFigure_data();
    void readoutFigure();
    void readFigure_data();
    void readFigure();
};

void TestStatistics::runningFigures_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("stddev"); // sample, n - 1; NaN below two values
    QTest::newRow("none") << QList<double>{} << 0.0 << 0.0 << 0.0 << NaN;
    QTest::newRow("one") << QList<double>{230.5} << 230.5 << 230.5 << 230.5 << NaN;
    // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, squared deviations 32, over 7.
    QTest::newRow("eight") << QList<double>{2, 4, 4, 4, 5, 5, 7, 9} << 2.0 << 9.0 << 5.0 << std::sqrt(32.0 / 7);
    QTest::newRow("negative") << QList<double>{-1, -3} << -3.0 << -1.0 << -2.0 << std::sqrt(2.0);
    // 4, 7, 13, 16 shifted by 1e9: the shift cancels, the variance is 30. Sums
    // of squares of numbers near 1e18 keep no such digits.
    QTest::newRow("shifted by 1e9") << QList<double>{1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16} << 1e9 + 4 << 1e9 + 16
                                    << 1e9 + 10 << std::sqrt(30.0);
}

void TestStatistics::runningFigures()
{
    QFETCH(QList<double>, values);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, mean);
    QFETCH(double, stddev);
    RunningStats s;
    for (double v : values)
        s.add(v);
    QCOMPARE(s.count(), values.size());
    QCOMPARE(s.min(), min);
    QCOMPARE(s.max(), max);
    QCOMPARE(s.peakToPeak(), max - min);
    QCOMPARE(s.mean(), mean);
    if (std::isnan(stddev))
        QVERIFY(std::isnan(s.stddev()));
    else
        QVERIFY2(std::abs(s.stddev() - stddev) <= 1e-9 * stddev, qPrintable(QString::number(s.stddev(), 'g', 17)));
    // A reset starts over: the figures are those of what comes after it.
    s.reset();
    QCOMPARE(s.count(), qint64(0));
    s.add(1);
    s.add(3);
    QCOMPARE(s.mean(), 2.0);
    QCOMPARE(s.min(), 1.0);
    QCOMPARE(s.stddev(), std::sqrt(2.0));
}

// A day of readings of a steady 1000 V source, each 230.1 V on a meter that
// offsets by a megavolt: every value the same large number. The spread is
// exactly none and the mean exactly the value; a sum of squares would leave
// a spread of thousands, or the square root of a negative number.
void TestStatistics::longRunOfLargeEqualValues()
{
    const double value = 1e6 + 230.1;
    RunningStats s;
    for (int i = 0; i < 432000; ++i)
        s.add(value);
    QCOMPARE(s.count(), qint64(432000));
    QCOMPARE(s.mean(), value);
    QCOMPARE(s.stddev(), 0.0);
    QCOMPARE(s.peakToPeak(), 0.0);
    // One value off by 0.5 among them moves the mean by its share only.
    s.add(value + 0.5);
    QVERIFY(std::abs(s.mean() - (value + 0.5 / 432001)) < 1e-9);
    QVERIFY(std::abs(s.stddev() - 0.5 / std::sqrt(432001.0)) < 1e-9);
}

void TestStatistics::parseLimit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("good");
    QTest::addColumn<double>("low");  // NaN: open
    QTest::addColumn<double>("high"); // NaN: open
    QTest::addColumn<QString>("again"); // LimitText of the result
    QTest::newRow("both") << "220:240" << true << 220.0 << 240.0 << "220:240";
    QTest::newRow("upper only") << ":0.005" << true << NaN << 0.005 << ":0.005";
    QTest::newRow("lower only") << "49.5:" << true << 49.5 << NaN << "49.5:";
    QTest::newRow("decimal comma, spaces") << " 7,5 : 8 " << true << 7.5 << 8.0 << "7.5:8";
    QTest::newRow("negative, exponent") << "-1e-3:2E2" << true << -0.001 << 200.0 << "-0.001:200";
    QTest::newRow("equal bounds") << "5:5" << true << 5.0 << 5.0 << "5:5";
    QTest::newRow("no colon") << "220" << false << NaN << NaN << "";
    QTest::newRow("two colons") << "1:2:3" << false << NaN << NaN << "";
    QTest::newRow("no bound") << ":" << false << NaN << NaN << "";
    QTest::newRow("not a number") << "low:240" << false << NaN << NaN << "";
    QTest::newRow("infinite") << "0:inf" << false << NaN << NaN << "";
    QTest::newRow("not a number, nan") << "nan:1" << false << NaN << NaN << "";
    QTest::newRow("low above high") << "240:220" << false << NaN << NaN << "";
}

void TestStatistics::parseLimit()
{
    QFETCH(QString, text);
    QFETCH(bool, good);
    QFETCH(double, low);
    QFETCH(double, high);
    QFETCH(QString, again);
    Limit limit;
    const auto why = ParseLimit(text, limit);
    QCOMPARE(!why, good);
    if (!good) {
        QVERIFY(!why->isEmpty());
        QVERIFY(!limit.isSet()); // left as it was
        return;
    }
    QCOMPARE(limit.low.has_value(), !std::isnan(low));
    QCOMPARE(limit.high.has_value(), !std::isnan(high));
    if (limit.low)
        QCOMPARE(*limit.low, low);
    if (limit.high)
        QCOMPARE(*limit.high, high);
    QCOMPARE(LimitText(limit), again);
    Limit back;
    QVERIFY(!ParseLimit(LimitText(limit), back));
    QVERIFY(back == limit);
}

void TestStatistics::checkLimits_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QList<double>>("values"); // by quantity: main, U, I, PF, F
    QTest::addColumn<QStringList>("limits");   // COLUMN=LOW:HIGH
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("alarm");
    const QList<double> kr40{1500, 245.5, 0.0004, 0.98, 50.01};
    QTest::newRow("no limits") << 7 << kr40 << QStringList{} << false << "";
    QTest::newRow("inside") << 7 << kr40 << QStringList{"U_V=220:250"} << true << "";
    QTest::newRow("above") << 7 << kr40 << QStringList{"U_V=220:240"} << true << "U_V>240";
    QTest::newRow("below, open upper side") << 7 << kr40 << QStringList{"I_A=0.001:"} << true << "I_A<0.001";
    QTest::newRow("open lower side, inside") << 7 << kr40 << QStringList{"I_A=:0.005"} << true << "";
    QTest::newRow("on a bound is inside") << 7 << kr40 << QStringList{"U_V=245.5:245.5", "F_Hz=50.01:"} << true << "";
    QTest::newRow("several, in column order")
        << 7 << kr40 << QStringList{"PF=0.99:", "U_V=:240", "P_W=:1000"} << true << "P_W>1000;U_V>240;PF<0.99";
    // A KR-21 sends its voltage as its main quantity; a current limit is not its.
    QTest::newRow("voltmeter's main is U_V") << 3 << QList<double>{12.5} << QStringList{"U_V=:10", "I_A=:0"} << true
                                             << "U_V>10";
    QTest::newRow("current meter's main is I_A") << 0 << QList<double>{0.0125} << QStringList{"U_V=:10", "I_A=:0.01"}
                                                 << true << "I_A>0.01";
    // No reply is no value outside anything.
    QTest::newRow("no reply") << 7 << QList<double>{NaN, NaN, NaN, NaN, NaN} << QStringList{"U_V=220:240"} << true << "";
}

void TestStatistics::checkLimits()
{
    QFETCH(int, model);
    QFETCH(QList<double>, values);
    QFETCH(QStringList, limits);
    QFETCH(bool, checked);
    QFETCH(QString, alarm);
    Reading r;
    r.model = model;
    for (int q = 0; q < values.size(); ++q)
        if (!std::isnan(values[q])) {
            r.values[std::size_t(q)].state = QuantityReading::Value;
            r.values[std::size_t(q)].si = values[q];
        } else {
            r.values[std::size_t(q)].state = QuantityReading::NoReply;
        }
    Limits set;
    for (const QString &l : limits) {
        const qsizetype eq = l.indexOf(u'=');
        QVERIFY(!ParseLimit(l.mid(eq + 1), set[l.left(eq).toStdString()]));
    }
    const bool out = CheckLimits(r, set);
    QCOMPARE(r.checked, checked);
    QCOMPARE(out, !alarm.isEmpty());
    QCOMPARE(r.outOfLimits(), !alarm.isEmpty());
    QCOMPARE(QString::fromStdString(AlarmCell(r)), alarm);
    // Checked again with none: nothing of the last check stays.
    CheckLimits(r, {});
    QVERIFY(!r.checked);
    QVERIFY(!r.outOfLimits());
}

// What an instrument's statistics count: values per quantity, the readings of
// it that did not come beside them, readings out of limits; a quantity not
// asked in this mode is neither; another model starts over.
void TestStatistics::instrumentCounts()
{
    InstrumentStats st;
    Limits limits;
    QVERIFY(!ParseLimit(QStringLiteral(":240"), limits["U_V"]));
    const auto add = [&](Reading r) {
        CheckLimits(r, limits);
        st.add(r);
    };
    add(Make(7, {1000, 230, 4}));   // DC: F and PF not asked
    add(Make(7, {1100, 250, 4.4})); // U above
    Reading silent = Make(7, {NaN, NaN, NaN});
    silent.statusCurrent = false;
    add(silent);
    Reading overflow = Make(7, {1200, 240, 5});
    overflow[QuantityCurrent].state = QuantityReading::NoValue; // a number no double holds
    add(overflow);
    // In AC, F and PF are asked too; the power factor's reply is missing.
    add(Make(7, {900, 231, 3.9, NaN, 50}));
    QCOMPARE(st[QuantityPowerFactor].missed, qint64(1));

    QCOMPARE(st.model, 7);
    QCOMPARE(st.polls, qint64(5));
    QCOMPARE(st.missedPolls, qint64(1));
    QCOMPARE(st.outOfLimits, qint64(1));
    QCOMPARE(st[QuantityVoltage].values.count(), qint64(4));
    QCOMPARE(st[QuantityVoltage].missed, qint64(1));
    QCOMPARE(st[QuantityVoltage].outside, qint64(1));
    QCOMPARE(st[QuantityVoltage].values.max(), 250.0);
    QCOMPARE(st[QuantityVoltage].values.mean(), (230.0 + 250 + 240 + 231) / 4);
    QCOMPARE(st[QuantityCurrent].values.count(), qint64(3));
    QCOMPARE(st[QuantityCurrent].missed, qint64(2));
    QCOMPARE(st[QuantityFrequency].values.count(), qint64(1));
    QCOMPARE(st[QuantityFrequency].missed, qint64(0)); // not asked in DC is not missed

    // Another model answers at the address: its own figures from its first reading.
    add(Make(3, {12.5}));
    QCOMPARE(st.model, 3);
    QCOMPARE(st.polls, qint64(1));
    QCOMPARE(st[QuantityMain].values.count(), qint64(1));
    QCOMPARE(st[QuantityMain].values.mean(), 12.5);
    QCOMPARE(st.outOfLimits, qint64(0));
    st.reset();
    QCOMPARE(st.polls, qint64(0));
    QCOMPARE(st.model, -1);
}

// The figures beside a readout are in its unit and with its decimals. For
// every model, range and quantity, the readout's own text of a value must be
// the value in the unit and decimals ReadoutScaleOf gives, and perSi must turn
// the SI value into the number the readout shows.
void TestStatistics::readoutScaleMatchesTheReadout()
{
    const QString dp = QStringLiteral(",");
    int checked = 0;
    for (int model = 0; model < ModelCount; ++model) {
        const ModelInfo &info = DeviceCatalogue[std::size_t(model)];
        // One range past each end too: the status word has room for more.
        const int ri = int(std::max<std::size_t>(1, info.currentRanges.size())) + 1;
        const int ru = int(std::max<std::size_t>(1, info.voltageRanges.size())) + 1;
        for (const ReadingColumn &c : ModelColumns(model))
            for (int i = 0; i < ri; ++i)
                for (int u = 0; u < ru; ++u) {
                    const ReadoutScale scale = ReadoutScaleOf(model, c.quantity, i, u);
                    QVERIFY(!scale.unit.isNull());
                    // As sent: a mantissa value in the readout's unit, or the KR-40's single in SI units.
                    const double decoded = 0.5;
                    const double si = decoded * std::pow(10.0, SiShift(model, c.quantity));
                    const double shown = model == ModelKR40 ? decoded * scale.perSi : decoded;
                    QCOMPARE(si * scale.perSi, shown);
                    const QString expected = c.quantity == QuantityPowerFactor
                        ? PowerFactorText(shown, dp)
                        : ReadingText(shown, scale.decimals, scale.unit, dp);
                    const QString readout = ReadoutText(model, c.quantity, i, u, decoded, dp);
                    // The figure beside it is the same number and unit, unpadded.
                    QString figure = ReadoutFigure(model, c.quantity, i, u, si, dp);
                    QString bare = readout;
                    QCOMPARE(figure.remove(u' '), bare.remove(u' '));
                    QVERIFY2(readout == expected, qPrintable(QStringLiteral("model %1 quantity %2 ranges %3/%4: '%5', not '%6'")
                                                                 .arg(model)
                                                                 .arg(int(c.quantity))
                                                                 .arg(i)
                                                                 .arg(u)
                                                                 .arg(readout, expected)));
                    ++checked;
                }
    }
    QVERIFY(checked > 300);
    // No readout, no scale.
    QVERIFY(ReadoutScaleOf(3, QuantityCurrent, 0, 0).unit.isNull());
    QVERIFY(ReadoutScaleOf(-1, QuantityMain, 0, 0).unit.isNull());
}

// Figures beside the readouts: the readout's unit and decimals (a mean one
// finer), no padding, no group separators, the separator given; a dash for a
// value that is none.
void TestStatistics::readoutFigure_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<int>("rangeU");
    QTest::addColumn<double>("si");
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("extra");
    QTest::addColumn<QString>("figure");
    QTest::newRow("KR-11 in mA") << 0 << 0 << 0 << 0 << 0.00649 << "," << 0 << "6,4900 mA";
    QTest::newRow("a mean one finer") << 0 << 0 << 0 << 0 << 0.0055 << "," << 1 << "5,50000 mA";
    QTest::newRow("KR-40 power in mWt, no grouping") << 7 << 0 << 0 << 0 << 1.5 << "," << 0 << "1500,0000 mWt";
    QTest::newRow("KR-40 power, English") << 7 << 0 << 0 << 0 << 1.5 << "." << 0 << "1500.0000 mWt";
    QTest::newRow("KR-40 current in A on 1 A") << 7 << 2 << 8 << 0 << 0.006 << "," << 0 << "0,00600 A";
    QTest::newRow("negative") << 3 << 0 << 0 << 0 << -1.25 << "," << 0 << "-1,2500 V";
    QTest::newRow("power factor, no unit") << 7 << 3 << 0 << 0 << 0.5 << "," << 0 << "0,5000";
    QTest::newRow("no number") << 3 << 0 << 0 << 0 << std::numeric_limits<double>::quiet_NaN() << "," << 0 << "—";
}

void TestStatistics::readoutFigure()
{
    QFETCH(int, model);
    QFETCH(int, quantity);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);
    QFETCH(double, si);
    QFETCH(QString, point);
    QFETCH(int, extra);
    QFETCH(QString, figure);
    QCOMPARE(ReadoutFigure(model, Quantity(quantity), rangeI, rangeU, si, point, extra), figure);
}

// A bound as typed for a quantity shown in mA (a KR-11), V (a KR-21), mWt (a
// KR-40 on a low range) or without a unit (the power factor): in that unit or
// with one after it, to the same double as the SI number written out.
void TestStatistics::readFigure_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error");
    QTest::addColumn<double>("si");
    const int ok = int(FigureError::None), nan = int(FigureError::NotANumber), unit = int(FigureError::WrongUnit);
    QTest::newRow("shown unit") << 0 << 0 << "6" << ok << 0.006;
    QTest::newRow("shown unit, comma") << 0 << 0 << "6,5" << ok << 0.0065;
    QTest::newRow("shown unit typed") << 0 << 0 << "6 mA" << ok << 0.006;
    QTest::newRow("no space") << 0 << 0 << "6mA" << ok << 0.006;
    QTest::newRow("SI unit") << 0 << 0 << "0,006 A" << ok << 0.006;
    QTest::newRow("micro") << 0 << 0 << "250 µA" << ok << 0.00025;
    QTest::newRow("exponent") << 0 << 0 << "6e-3 A" << ok << 0.006;
    QTest::newRow("negative") << 0 << 0 << "-1,5" << ok << -0.0015;
    QTest::newRow("volts") << 3 << 0 << "230 V" << ok << 230.0;
    QTest::newRow("kilovolts") << 3 << 0 << "0,23 kV" << ok << 230.0;
    QTest::newRow("power as W") << 7 << 0 << "1,5 W" << ok << 1.5;
    QTest::newRow("power in the shown mWt") << 7 << 0 << "1500" << ok << 1.5;
    QTest::newRow("power factor") << 7 << 3 << "0,9" << ok << 0.9;
    QTest::newRow("another quantity's unit") << 0 << 0 << "6 V" << unit << 0.0;
    QTest::newRow("a unit for the power factor") << 7 << 3 << "0,9 V" << unit << 0.0;
    QTest::newRow("a word") << 0 << 0 << "six" << nan << 0.0;
    QTest::newRow("group separator") << 3 << 0 << "1 000" << nan << 0.0;
    QTest::newRow("a letter for a digit") << 3 << 0 << "22O" << nan << 0.0;
    QTest::newRow("two marks") << 3 << 0 << "1,000.5" << nan << 0.0;
    QTest::newRow("empty") << 3 << 0 << "" << nan << 0.0;
}

void TestStatistics::readFigure()
{
    QFETCH(int, model);
    QFETCH(int, quantity);
    QFETCH(QString, text);
    QFETCH(int, error);
    QFETCH(double, si);
    double got = -12345;
    QCOMPARE(int(ReadFigure(text, ReadoutScaleOf(model, Quantity(quantity), 0, 0), got)), error);
    if (error == int(FigureError::None))
        QVERIFY2(got == si, qPrintable(QString::number(got, 'g', 17))); // the very double the SI text reads as
    else
        QCOMPARE(got, -12345.0); // untouched
}

QTEST_APPLESS_MAIN(TestStatistics)
#include "test_statistics.moc"
