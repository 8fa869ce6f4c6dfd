// The CSV format and the recorder. Every expected line is written out by hand
// from the reading it stands for; times from the UTC instant and the zone's
// offset (2026-12-15T11:03:07.215Z = 1797332587215 ms).

#include "CsvFormat.h"
#include "CsvRecorder.h"
#include "Statistics.h"
#include "ReadingSamples.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace polvek;

namespace {

// In the zone the tests run under, three hours east of UTC, this instant is 14:03:07.215+03:00.
// Most expected lines are this time plus the offset given to MakeReading, so changing it means
// rewriting them by hand.
constexpr qint64 T0 = 1797332587215; // 2026-12-15T11:03:07.215Z

// Changes the zone of the whole process, so a test that calls this affects the ones after it until
// the zone is set back. tzset makes the C library take up the new TZ value. The string is in POSIX
// form, where the sign counts west of Greenwich: MSK-3 is three hours east, +03:00.
void SetZone(const QByteArray &tz)
{
    qputenv("TZ", tz);
    ::tzset();
}


// A file that can't be opened reads as a marker text, not as empty bytes, so a comparison tells a
// missing file from one that exists with nothing in it and shows which it was.
QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The system's own text for an errno value. writeErrorStops looks for it inside the recorder's
// message, so the check holds whatever language the C library reports errors in.
QString Reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A KR-31 reading s seconds after T0 with U as given, checked against U_V
// 220:240, or not checked at all.
Reading Checked(int s, double u, bool checked)
{
    // Power is 1.5 W and current 50 mA, which the file shows as 0.05 A, so voltage is the one
    // value that differs between calls. With s = 1 the reading falls at 14:03:08.215.
    Reading r = MakeReading(T0 + 1000 * s, 3, 5, 0x0060, "vvv", {1.5, u, 50});
    Limits limits;
    // Without this entry CheckLimits gets an empty set of limits, and the reading counts as not
    // checked: a recording made of such readings gets no alarm column.
    if (checked)
        limits["U_V"] = Limit{220.0, 240.0};
    CheckLimits(r, limits);
    return r;
}

} // namespace

// The first tests compare the format functions with exact bytes: header, line, time and file name.
// The later ones feed readings to a CsvWriter or CsvRecorder, mostly in a temporary folder, and
// read the files back, watching the recorder's signals as well. Qt Test runs the slots in the
// order declared here and calls X_data before X to fill its rows. The tests share the process's
// time zone and default locale, set in initTestCase; cleanup puts the zone back.
class TestRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void header_data();
    void header();
    void line_data();
    void line();
    void unionColumns_data();
    void unionColumns();
    void unionLine_data();
    void unionLine();
    void sharedStream();
    void localTime_data();
    void localTime();
    void fileNames_data();
    void fileNames();

    void streamSeesEachLine_data();
    void streamSeesEachLine();

    void recording();
    void modelChangeStartsNextFile_data();
    void modelChangeStartsNextFile();
    void continuesAnEarlierRun_data();
    void continuesAnEarlierRun();
    void continuesALargeFile_data();
    void continuesALargeFile();
    void rotatesAtMidnight_data();
    void rotatesAtMidnight();
    void rotationRightAfterStartLeavesNoEmptyFile();
    void writeErrorStops_data();
    void writeErrorStops();
    void sharedRecordingWidens();
    void sharedRecordingOfNoModelYet();
    void continuesASharedStream_data();
    void continuesASharedStream();
    void alarmColumn_data();
    void alarmColumn();
    void sharedAlarmColumn();
};

void TestRecord::initTestCase()
{
    // A locale with a decimal comma must not reach the file.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    // The expected times in the recorder tests carry +03:00, and the midnight tests build local
    // midnight from this zone, so a run must not depend on the zone of the machine it is on.
    SetZone("MSK-3");
}

// localTime sets another zone for its rows. The reset belongs here and not at the end of that
// test, because a failing QCOMPARE returns from the test function at once and would leave the
// wrong zone to the tests that follow.
void TestRecord::cleanup() { SetZone("MSK-3"); }

// The five leading columns are the same in the rows; the model adds its quantities after them,
// with the unit in the name. Model -1 adds none, so its header ends at status.
void TestRecord::header_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("KR-12 current meter") << 1 << QByteArray("time,elapsed_s,address,model,status,I_A\n");
    QTest::newRow("KR-22 voltmeter") << 4 << QByteArray("time,elapsed_s,address,model,status,U_V\n");
    QTest::newRow("KR-31 power meter") << 5 << QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n");
    QTest::newRow("KR-40") << 7 << QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF\n");
    QTest::newRow("no model") << -1 << QByteArray("time,elapsed_s,address,model,status\n");
}

void TestRecord::header()
{
    QFETCH(int, model);
    QFETCH(QByteArray, expected);
    QCOMPARE(CsvHeader(model), expected);
}

void TestRecord::line_data()
{
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<int>("model"); // the columns it is written under
    // Time of the first line in the stream, from which elapsed_s is counted in seconds with three
    // decimals. A reading at T0 with first = T0 - 1234567 gives 1234.567; with first = T0 - 5 it
    // gives 0.005.
    QTest::addColumn<qint64>("first");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray t = "2026-12-15T14:03:07.215+03:00";
    // Values as the instruments send them: mA for the KR-11/12 and the KR-31's current.
    QTest::newRow("KR-12, first line, mA to A")
        << MakeReading(T0, 3, 1, 0x0025, "v", {12.5}) << 1 << T0 << t + ",0.000,3,KR-12,0025,0.0125\n";
    // In the state string, v stands for a cell with a number, and the other letters used in these
    // rows leave the cell empty. The comma before it is still written, so the line keeps as many
    // cells as its header.
    QTest::newRow("KR-13 no reply: empty cell")
        << MakeReading(T0, 0, 2, 0x0005, "n") << 2 << T0 - 200 << t + ",0.200,0,KR-13,0005,\n";
    QTest::newRow("KR-21 value not finite: empty cell")
        << MakeReading(T0, 1, 3, 0x0008, "x") << 3 << T0 - 5 << t + ",0.005,1,KR-21,0008,\n";
    // Of the two ways to write the value, 1e-05 takes five characters and 0.00001 seven; the
    // shorter one goes into the file. The status word is four hexadecimal digits in capitals,
    // BEEF.
    QTest::newRow("KR-22 small value, scientific is shorter")
        << MakeReading(T0, 17, 4, 0xBEEF, "v", {1e-05}) << 4 << T0 - 1234567 << t + ",1234.567,17,KR-22,BEEF,1e-05\n";
    // 0.1 + 0.2 is sent as 644245094 * 2^-31, which reads back from 0.3.
    QTest::newRow("KR-31 the number sent, not its binary value; missing current")
        << MakeReading(T0, 255, 5, 0x0060, "vvn", {0.1 + 0.2, 230.5}) << 5 << T0 - 61000
        << t + ",61.000,255,KR-31,0060,0.3,230.5,\n";
    // The 2.5 comes out unchanged, so the KR-32's current is already in amperes, unlike the
    // KR-31's, which is divided by 1000. The large voltage stays in plain digits, without grouping
    // or exponent.
    QTest::newRow("KR-32 negative power, large voltage")
        << MakeReading(T0, 2, 6, 0x0460, "vvv", {-12.75, 12345678.9, 2.5}) << 6 << T0
        << t + ",0.000,2,KR-32,0460,-12.75,12345678.9,2.5\n";
    // The reading holds 0.98 as its fourth number and 50.01 as its fifth, but the file has F_Hz
    // before PF: the line must follow the columns by quantity, not copy the values in the order
    // they were sent.
    QTest::newRow("KR-40 with frequency")
        << MakeReading(T0, 3, 7, 0x00E0, "vvvvv", {1500.25, 229.9, 6.525, 0.98, 50.01}) << 7 << T0 - 3600000
        << t + ",3600.000,3,KR-40,00E0,1500.25,229.9,6.525,50.01,0.98\n";
    // The last two quantities have no value, yet their cells remain: 6.525 is followed by two
    // commas, which makes the same ten cells as the row with frequency.
    QTest::newRow("KR-40 without frequency")
        << MakeReading(T0, 3, 7, 0x00A0, "vvv--", {1500.25, 229.9, 6.525}) << 7 << T0 - 1
        << t + ",0.001,3,KR-40,00A0,1500.25,229.9,6.525,,\n";
    // The columns come from the model passed to CsvLine, not from the reading. A reading with
    // model -1 gets an empty model cell and five empty value cells here, so it can stand among a
    // KR-40's lines.
    QTest::newRow("no model under KR-40 columns")
        << MakeReading(T0, 3, -1, 0x0000) << 7 << T0 - 400 << t + ",0.400,3,,0000,,,,,\n";

    // The bits as they came in replies; the decimals were worked out by hand
    // (or, for the extremes, with exact fractions) from m * 2^-e.
    const auto m = [](std::int32_t mantissa, std::int16_t exponent) { return SentNumber::fromMantissa(mantissa, exponent); };
    // Takes the bits of a 32-bit float as they are, so a row can send a value that a decimal
    // literal would hide: 0x80000000 is negative zero and must be written as -0. In the KR-40 row
    // below, it is the fourth number sent, so it lands in PF, the last column.
    const auto f = [](std::uint32_t bits) { return SentNumber::single(bits); };
    // 1374389535 * 2^-20 = 1310.7200002670 mA; 1310.72 lies within 2^-21 of it.
    QTest::newRow("KR-11 1310.72 mA")
        << MakeSentReading(T0, 0, 0, 0x0000, {m(1374389535, 20)}) << 0 << T0 << t + ",0.000,0,KR-11,0000,1.31072\n";
    // 1374389535 * 2^-28 = 5.1200000010 mA, the KR-31's current; 1932735283 * 2^-26 = 28.7999999970 V.
    QTest::newRow("KR-31 5.12 mA and 28.8 V")
        << MakeSentReading(T0, 0, 5, 0x0060, {m(0, 0), m(1932735283, 26), m(1374389535, 28)}) << 5 << T0
        << t + ",0.000,0,KR-31,0060,0,28.8,0.00512\n";
    // The mantissa carries the sign: -1374389535 * 2^-28 is about -5.12 mA, divided by 1000 and
    // written as -0.00512. The rounding to the shortest decimal must work on both sides of zero.
    QTest::newRow("KR-12 negative milliamps")
        << MakeSentReading(T0, 0, 1, 0x0000, {m(-1374389535, 28)}) << 1 << T0 << t + ",0.000,0,KR-12,0000,-0.00512\n";
    // 0x42BBEEE4 is the single nearest 93.96658 (93.966583251953125).
    QTest::newRow("KR-40 single 93.96658, zero and negative")
        << MakeSentReading(T0, 0, 7, 0x00E0, {f(0x42BBEEE4), f(0x00000000), f(0xBF800000), f(0x80000000), f(0x3F7AE148)})
        << 7 << T0 << t + ",0.000,0,KR-40,00E0,93.96658,0,-1,0.98,-0\n";
    // 2^30 * 2^-32767 = 1.5171619706...e-9855, far below double's range: the
    // file still says what was sent.
    QTest::newRow("KR-21 smallest exponent's value")
        << MakeSentReading(T0, 0, 3, 0x0000, {m(1073741824, 32767)}) << 3 << T0
        << t + ",0.000,0,KR-21,0000,1.517161971e-9855\n";
    // 2^30 * 2^32768 is beyond double's range: not shown on the screen, not written.
    QTest::newRow("KR-21 largest exponent's value")
        << MakeSentReading(T0, 0, 3, 0x0000, {m(1073741824, -32768)}) << 3 << T0 << t + ",0.000,0,KR-21,0000,\n";
}

void TestRecord::line()
{
    QFETCH(Reading, reading);
    QFETCH(int, model);
    QFETCH(qint64, first);
    QFETCH(QByteArray, expected);
    QCOMPARE(CsvLine(reading, model, first), expected);
}

void TestRecord::unionColumns_data()
{
    QTest::addColumn<QList<int>>("models");
    QTest::addColumn<QByteArray>("header");
    // A model fits when the columns hold each quantity it measures; extra columns do no harm,
    // since their cells stay empty. Under P_W,U_V,I_A models 0 to 6 fit, but 7 also needs F_Hz and
    // PF. Model -1 measures nothing and fits everywhere.
    QTest::addColumn<QList<int>>("fitting"); // models whose readings fit those columns
    // Models: 0-2 current meters (I_A), 3-4 voltmeters (U_V), 5-6 power meters, 7 KR-40.
    QTest::newRow("a current meter and a voltmeter, voltage first")
        << QList<int>{0, 3} << QByteArray("time,elapsed_s,address,model,status,U_V,I_A\n") << QList<int>{-1, 0, 1, 2, 3, 4};
    QTest::newRow("listed in any order") << QList<int>{4, 2} << QByteArray("time,elapsed_s,address,model,status,U_V,I_A\n")
                                         << QList<int>{-1, 0, 1, 2, 3, 4};
    QTest::newRow("a power meter and a current meter")
        << QList<int>{1, 6} << QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n")
        << QList<int>{-1, 0, 1, 2, 3, 4, 5, 6};
    QTest::newRow("a KR-40 among them: all five")
        << QList<int>{0, 7, 3} << QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF\n")
        << QList<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("two of one model: its own columns")
        << QList<int>{5, 5} << QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n")
        << QList<int>{-1, 0, 1, 2, 3, 4, 5, 6};
    // -1 and 99 are not models, so the union is that of model 3 alone, U_V. The current meters, 0
    // to 2, then no longer fit, while the other voltmeter, 4, does.
    QTest::newRow("unknown models add nothing") << QList<int>{-1, 99, 3}
                                                << QByteArray("time,elapsed_s,address,model,status,U_V\n")
                                                << QList<int>{-1, 3, 4};
    QTest::newRow("no model at all") << QList<int>{} << QByteArray("time,elapsed_s,address,model,status\n")
                                     << QList<int>{-1};
}

// The union of the models' columns in the one fixed order, and which
// readings can go under it.
void TestRecord::unionColumns()
{
    QFETCH(QList<int>, models);
    QFETCH(QByteArray, header);
    QFETCH(QList<int>, fitting);
    const CsvColumns columns = UnionCsvColumns(models);
    QCOMPARE(CsvHeader(columns), header);
    // Goes through -1 to 7 and compares both answers, so a model missing from the row's list must
    // be refused, not merely left untested. The message on failure is the model's number.
    for (int model = -1; model < 8; ++model)
        QVERIFY2(CsvFits(columns, model) == fitting.contains(model), qPrintable(QString::number(model)));
    // One model alone gives the header of its own file.
    for (int model = 0; model < 8; ++model)
        QCOMPARE(CsvHeader(UnionCsvColumns({model})), CsvHeader(model));
}

void TestRecord::unionLine_data()
{
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<QList<int>>("models"); // the columns are their union
    QTest::addColumn<QByteArray>("expected");
    const QByteArray t = "2026-12-15T14:03:07.215+03:00";
    // This union puts the three quantities in the order P_W,U_V,I_A. A meter of one quantity must
    // leave the others empty and keep its own place: a KR-11's current follows two empty cells, a
    // KR-21's voltage stands between them.
    const QList<int> meters{0, 3, 5}; // P_W,U_V,I_A
    QTest::newRow("current meter: I_A only, mA to A")
        << MakeReading(T0, 3, 0, 0x0007, "v", {12.5}) << meters << t + ",0.200,3,KR-11,0007,,,0.0125\n";
    QTest::newRow("voltmeter: U_V only")
        << MakeReading(T0, 9, 3, 0x0008, "v", {6.125}) << meters << t + ",0.200,9,KR-21,0008,,6.125,\n";
    QTest::newRow("power meter: its three, current in A")
        << MakeReading(T0, 17, 5, 0x0060, "vvv", {1.5, 24.5, 40.25}) << meters
        << t + ",0.200,17,KR-31,0060,1.5,24.5,0.04025\n";
    QTest::newRow("power meter with no reply") << MakeReading(T0, 17, 5, 0x0060, "nnn") << meters
                                               << t + ",0.200,17,KR-31,0060,,,\n";
    QTest::newRow("KR-40 in AC under all five")
        << MakeReading(T0, 5, 7, 0x00E0, "vvvvv", {1500.25, 229.9, 6.525, 0.98, 50.01}) << QList<int>{7, 0}
        << t + ",0.200,5,KR-40,00E0,1500.25,229.9,6.525,50.01,0.98\n";
    // 37.25 mA becomes 0.03725 A, the third of five value cells; the empty ones on both sides are
    // P_W and U_V before it, F_Hz and PF after it.
    QTest::newRow("current meter under all five")
        << MakeReading(T0, 3, 1, 0x0025, "v", {37.25}) << QList<int>{7, 1} << t + ",0.200,3,KR-12,0025,,,0.03725,,\n";
    // An instrument that never answered: no model, no status word.
    QTest::newRow("never answered") << MakeReading(T0, 21, -1, 0x0000, "n") << meters << t + ",0.200,21,,,,,\n";
    Reading unknown = MakeReading(T0, 22, -1, 0x9999);
    // With this set, the line shows 9999 although the model cell is empty. The row above has no
    // model either, does not set it, and gets an empty status cell: a word that did arrive is kept
    // even when it names no known model.
    unknown.statusCurrent = true;
    QTest::newRow("a status word of no known model") << unknown << meters << t + ",0.200,22,,9999,,,\n";
}

void TestRecord::unionLine()
{
    QFETCH(Reading, reading);
    QFETCH(QList<int>, models);
    QFETCH(QByteArray, expected);
    // The stream's first line is taken to be 200 ms before the reading, which is why each expected
    // line has 0.200 as its elapsed_s.
    QCOMPARE(CsvLine(reading, UnionCsvColumns(models), T0 - 200), expected);
}

// Several instruments in one stream: one header first, even before any
// model is known, one line per reading, elapsed_s from the first line.
void TestRecord::sharedStream()
{
    QTemporaryDir dir;
    QFile out(dir.filePath("bench.csv"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    // The columns are handed over here instead of being taken from the first reading. That reading
    // has no model and could not tell which columns the stream will need.
    CsvWriter writer(out, UnionCsvColumns({0, 3}));
    // An instrument that gave no answer still makes a line, and it starts the clock: the readings
    // 100 and 200 ms later get 0.100 and 0.200, counted from this one.
    QVERIFY(writer.write(MakeReading(T0, 21, -1, 0x0000, "n")));
    QVERIFY(writer.write(MakeReading(T0 + 100, 3, 0, 0x0007, "v", {12.5})));
    QVERIFY(writer.write(MakeReading(T0 + 200, 9, 3, 0x0008, "v", {6.125})));
    const Reading power = MakeReading(T0 + 300, 17, 5, 0x0060, "vvv", {1.5, 24.5, 40.25});
    // A KR-31 needs P_W, which U_V,I_A lacks. The caller has to ask fits before write; the line
    // count of 3 below shows that asking writes nothing.
    QVERIFY(!writer.fits(power));
    QVERIFY(writer.fits(MakeReading(T0, 3, 1, 0x0005)));
    QCOMPARE(writer.lines(), 3);
    QCOMPARE(writer.columns(), CsvColumns({"U_V", "I_A"}));
    out.close();
    QCOMPARE(Read(out.fileName()), QByteArray("time,elapsed_s,address,model,status,U_V,I_A\n"
                                              "2026-12-15T14:03:07.215+03:00,0.000,21,,,,\n"
                                              "2026-12-15T14:03:07.315+03:00,0.100,3,KR-11,0007,,0.0125\n"
                                              "2026-12-15T14:03:07.415+03:00,0.200,9,KR-21,0008,6.125,\n"));
}

void TestRecord::localTime_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<qint64>("utcMs");
    QTest::addColumn<QByteArray>("expected");
    // The offset in TZ has the opposite sign of the one in the file: MSK-3 gives +03:00 and 3:30
    // gives -03:30. UTC is written as +00:00, not as Z, so the time has the same length in any
    // zone.
    QTest::newRow("+03:00") << QByteArray("MSK-3") << T0 << QByteArray("2026-12-15T14:03:07.215+03:00");
    QTest::newRow("UTC") << QByteArray("UTC0") << T0 << QByteArray("2026-12-15T11:03:07.215+00:00");
    QTest::newRow("-03:30") << QByteArray("<-0330>3:30") << T0 << QByteArray("2026-12-15T07:33:07.215-03:30");
    // 11:03 UTC plus 13:45 is 24:48, so the date moves on to the 16th. The date must come from
    // local time, as the hour does.
    QTest::newRow("+13:45, next day") << QByteArray("<+1345>-13:45") << T0 << QByteArray("2026-12-16T00:48:07.215+13:45");
    // The rule after CEST starts summer time on the last Sunday of March and ends it on the last
    // Sunday of October. The December instant therefore gets +01:00, and the July one below
    // +02:00, from the same TZ value: the offset belongs to the instant, not to the zone.
    QTest::newRow("CET winter") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << T0
                                << QByteArray("2026-12-15T12:03:07.215+01:00");
    // 2026-07-01T09:30:00.007Z
    QTest::newRow("CEST summer, leading zeros in ms") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3")
                                                       << qint64(1782898200007)
                                                       << QByteArray("2026-07-01T11:30:00.007+02:00");
}

void TestRecord::localTime()
{
    QFETCH(QByteArray, tz);
    QFETCH(qint64, utcMs);
    QFETCH(QByteArray, expected);
    SetZone(tz);
    QCOMPARE(CsvTime(utcMs), expected);
}

void TestRecord::fileNames_data()
{
    // The names are built here, in the data function, and the test only compares two strings. The
    // rotated names depend on local time, so the zone must already be +03:00 at this point, as
    // initTestCase and cleanup ensure.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    const QDateTime when(QDate(2026, 12, 15), QTime(14, 3, 7, 215));
    QTest::newRow("default KR-40") << DefaultRecordName(7, when) << "polvek-KR-40-20261215-140307.csv";
    QTest::newRow("default KR-11") << DefaultRecordName(0, when) << "polvek-KR-11-20261215-140307.csv";
    QTest::newRow("default, no model") << DefaultRecordName(-1, when) << "polvek-20261215-140307.csv";
    // Numbering starts at 1 for the file as named, without a suffix; a second file gets -2. A
    // recorder that counts its files can pass any number from 1 up through the same function.
    QTest::newRow("first file keeps its name") << NumberedFileName("/data/run.csv", 1) << "/data/run.csv";
    QTest::newRow("second") << NumberedFileName("/data/run.csv", 2) << "/data/run-2.csv";
    QTest::newRow("tenth") << NumberedFileName("/data/run.csv", 10) << "/data/run-10.csv";
    // The number goes before the last dot of the file's own name, so run.2026.csv becomes
    // run.2026-3.csv. A dot in a folder's name must not count, or /data.d/run would be cut inside
    // the folder.
    QTest::newRow("last dot only") << NumberedFileName("/data/run.2026.csv", 3) << "/data/run.2026-3.csv";
    QTest::newRow("no extension") << NumberedFileName("/data/run", 2) << "/data/run-2";
    QTest::newRow("dot in folder only") << NumberedFileName("/data.d/run", 2) << "/data.d/run-2";
    // A dot that begins the name starts no extension, so the number goes to the end. Splitting
    // there would give -2.csv, which is no longer a hidden file.
    QTest::newRow("hidden name") << NumberedFileName("/data/.csv", 2) << "/data/.csv-2";
    QTest::newRow("relative") << NumberedFileName("run.csv", 2) << "run-2.csv";
    // T0 is 14:03 in Moscow.
    QTest::newRow("daily") << RotatedFileName("/data/bench3.csv", Rotation::Daily, T0) << "/data/bench3-2026-12-15.csv";
    QTest::newRow("hourly") << RotatedFileName("/data/bench3.csv", Rotation::Hourly, T0)
                            << "/data/bench3-2026-12-15T14.csv";
    QTest::newRow("no rotation") << RotatedFileName("/data/bench3.csv", Rotation::None, T0) << "/data/bench3.csv";
    // The date is added first and the number after it. The recorder relies on this order when the
    // file of a new day is already taken, as in rotatesAtMidnight.
    QTest::newRow("rotated, then numbered")
        << NumberedFileName(RotatedFileName("bench3.csv", Rotation::Daily, T0), 2) << "bench3-2026-12-15-2.csv";
}

void TestRecord::fileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(name, expected);
}

// Standard output of a command-line reader is a pipe: each line must be there
// to read as soon as it is written, however the stream was opened.
void TestRecord::streamSeesEachLine_data()
{
    QTest::addColumn<bool>("unbuffered");
    QTest::addColumn<bool>("sync");
    QTest::newRow("buffered") << false << false;
    QTest::newRow("unbuffered") << true << false;
    // A pipe has no storage behind it, and fsync on one fails with EINVAL on Linux. The writes
    // below must still return true, so asking for sync must not turn into a write error here.
    QTest::newRow("buffered, sync asked of a pipe") << false << true;
}

void TestRecord::streamSeesEachLine()
{
    QFETCH(bool, unbuffered);
    QFETCH(bool, sync);
    int fds[2];
    // The reading end is made non-blocking right after this. If a line were held back in a buffer,
    // read would return -1 and the comparison would fail, where a blocking read would hang the
    // test.
    QVERIFY(::pipe(fds) == 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    {
        QFile out;
        // AutoCloseHandle gives the writing end to the QFile, which closes it when the block ends,
        // so just the reading end is closed by hand. NotOpen is 0 and stands here for no extra
        // flag.
        QVERIFY(out.open(fds[1], QIODevice::WriteOnly | (unbuffered ? QIODevice::Unbuffered : QIODevice::NotOpen),
                         QFileDevice::AutoCloseHandle));
        // No columns are given here, so they come from the first reading: model 3 makes the header
        // end in U_V.
        CsvWriter writer(out, sync);
        // Takes whatever has reached the pipe since the last call and removes it, so each
        // comparison sees just what the write before it sent. Nothing waiting gives an empty
        // array.
        auto available = [&] {
            char buf[512];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            return n > 0 ? QByteArray(buf, n) : QByteArray();
        };
        QVERIFY(writer.write(MakeReading(T0, 3, 3, 0x0008, "v", {7.5})));
        QCOMPARE(available(), QByteArray("time,elapsed_s,address,model,status,U_V\n"
                                         "2026-12-15T14:03:07.215+03:00,0.000,3,KR-21,0008,7.5\n"));
        // The header does not come a second time, and a line with an empty value is passed on as
        // promptly as one with a number.
        QVERIFY(writer.write(MakeReading(T0 + 200, 3, 3, 0x0008, "n")));
        QCOMPARE(available(), QByteArray("2026-12-15T14:03:07.415+03:00,0.200,3,KR-21,0008,\n"));
        QCOMPARE(writer.lines(), 2);
    }
    ::close(fds[0]);
}

void TestRecord::recording()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    CsvRecorder recorder;
    QSignalSpy files(&recorder, &CsvRecorder::fileChanged);
    QSignalSpy lines(&recorder, &CsvRecorder::lineWritten);
    QVERIFY(recorder.start(path));
    QVERIFY(recorder.isRecording());
    QCOMPARE(files.count(), 1);
    QCOMPARE(files.at(0).at(0).toString(), path);

    recorder.add(MakeReading(T0 - 200, 0, -1, 0x0000));                          // no model yet: no columns to write
    // The first line written, so elapsed_s counts from here and not from the reading 200 ms
    // earlier, which left no trace in the file. The numbers are in the order power, voltage,
    // current, power factor, frequency.
    recorder.add(MakeReading(T0, 0, 7, 0x00E0, "vvvvv", {100, 220, 0.5, 0.9, 50}));
    recorder.add(MakeReading(T0 + 200, 0, 7, 0x00E0, "nnnnn"));
    recorder.add(MakeReading(T0 + 400, 0, -1, 0x00E0));                            // model lost: same columns, empty
    recorder.add(MakeReading(T0 + 600, 0, 7, 0x00A0, "vvv--", {0.1 + 0.2, 220, 1e-3}));
    QCOMPARE(Read(path), QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF\n"
                                    "2026-12-15T14:03:07.215+03:00,0.000,0,KR-40,00E0,100,220,0.5,50,0.9\n"
                                    "2026-12-15T14:03:07.415+03:00,0.200,0,KR-40,00E0,,,,,\n"
                                    "2026-12-15T14:03:07.615+03:00,0.400,0,,00E0,,,,,\n"
                                    "2026-12-15T14:03:07.815+03:00,0.600,0,KR-40,00A0,0.3,220,0.001,,\n"));
    // Five readings were added; the one without a model is not counted, nor is the header.
    // lineWritten comes once for a line and carries the count so far, 4 at the last.
    QCOMPARE(recorder.lineCount(), 4);
    QCOMPARE(lines.count(), 4);
    QCOMPARE(lines.last().at(0).toLongLong(), 4);

    QSignalSpy stopped(&recorder, &CsvRecorder::stopped);
    recorder.stop();
    QVERIFY(!recorder.isRecording());
    QCOMPARE(stopped.count(), 1);
    // A reading that arrives after stop is dropped without a word. The file still has five line
    // ends, one for the header and four for the lines.
    recorder.add(MakeReading(T0 + 800, 0, 7, 0x00E0, "vvvvv", {1, 2, 3, 4, 5}));
    QCOMPARE(Read(path).count('\n'), 5);
}

void TestRecord::modelChangeStartsNextFile_data()
{
    QTest::addColumn<bool>("earlierSecondFile"); // run-2.csv left from another recording
    QTest::newRow("fresh folder") << false;
    QTest::newRow("run-2.csv already there") << true;
}

void TestRecord::modelChangeStartsNextFile()
{
    QFETCH(bool, earlierSecondFile);
    QTemporaryDir dir;
    const QString first = dir.filePath("run.csv");
    const QString second = dir.filePath(earlierSecondFile ? "run-3.csv" : "run-2.csv");
    const QString third = dir.filePath(earlierSecondFile ? "run-4.csv" : "run-3.csv");
    // A file in the way of the numbering must be stepped over, even though start was called
    // without asking to keep anything. With run-2.csv taken, the recording goes from run.csv to
    // run-3.csv and then to run-4.csv.
    if (earlierSecondFile) {
        QFile old(dir.filePath("run-2.csv"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("keep me\n");
    }

    CsvRecorder recorder;
    QSignalSpy files(&recorder, &CsvRecorder::fileChanged);
    QVERIFY(recorder.start(first));
    recorder.add(MakeReading(T0, 3, 5, 0x0060, "vvv", {1.5, 30, 50})); // 50 mA
    // The KR-40 needs F_Hz and PF, which the open file's header lacks. The recorder closes that
    // file and opens the next inside add, so this reading is already the first line of the new
    // file and none is lost between the two.
    recorder.add(MakeReading(T0 + 200, 3, 7, 0x00E0, "vvvvv", {2, 220, 0.01, 1, 50}));
    QCOMPARE(recorder.fileName(), second);
    // The count starts again with the file: one line so far in the second, although two readings
    // were recorded.
    QCOMPARE(recorder.lineCount(), 1);
    recorder.add(MakeReading(T0 + 400, 3, 7, 0x00E0, "vvvvv", {3, 221, 0.02, 0.5, 49.9}));
    // Back to the first model, but not back to the first file: the recording moves forward to a
    // third. A reading without values is enough for this, since the model alone decides.
    recorder.add(MakeReading(T0 + 600, 3, 5, 0x0060, "nnn"));
    recorder.stop();

    QCOMPARE(Read(first), QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n"
                                     "2026-12-15T14:03:07.215+03:00,0.000,3,KR-31,0060,1.5,30,0.05\n"));
    // Each file counts its time from its own first line.
    QCOMPARE(Read(second), QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF\n"
                                      "2026-12-15T14:03:07.415+03:00,0.000,3,KR-40,00E0,2,220,0.01,50,1\n"
                                      "2026-12-15T14:03:07.615+03:00,0.200,3,KR-40,00E0,3,221,0.02,49.9,0.5\n"));
    QCOMPARE(Read(third), QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n"
                                     "2026-12-15T14:03:07.815+03:00,0.000,3,KR-31,0060,,,\n"));
    // One signal comes from start and one from each of the two model changes; the KR-40's second
    // reading stays in its file and gives none.
    QCOMPARE(files.count(), 3);
    QCOMPARE(files.at(1).at(0).toString(), second);
    QCOMPARE(files.at(2).at(0).toString(), third);
    if (earlierSecondFile)
        QCOMPARE(Read(dir.filePath("run-2.csv")), QByteArray("keep me\n"));
}

void TestRecord::continuesAnEarlierRun_data()
{
    QTest::addColumn<QByteArray>("before");  // what an earlier run left in run.csv
    QTest::addColumn<QByteArray>("after");   // run.csv after a KR-31 reading at T0 + 1000
    QTest::addColumn<bool>("nextFile");      // the reading went to run-2.csv instead
    QTest::addColumn<QString>("said");       // then why, as said
    const QByteArray header = "time,elapsed_s,address,model,status,P_W,U_V,I_A\n";
    const QByteArray row = "2026-12-15T14:03:07.215+03:00,0.000,3,KR-31,0060,1.5,30,0.05\n";
    // elapsed_s goes on from the file's first line.
    const QByteArray added = "2026-12-15T14:03:08.215+03:00,1.000,3,KR-31,0060,2,31,0.06\n";
    QTest::newRow("same model: goes on") << header + row << header + row + added << false << QString();
    // A line without its line end can't be trusted to be whole. It is cut off before the new line
    // is added, otherwise the two would run together into one line.
    QTest::newRow("a line cut short by a crash is dropped")
        << header + row + "2026-12-15T14:03:07.4" << header + row + added << false << QString();
    // With no line in the file there is no first time to count from, so the recording begins as in
    // a new file: the header appears once and elapsed_s starts at 0.000.
    QTest::newRow("a header alone is written again") << header << header
        + "2026-12-15T14:03:08.215+03:00,0.000,3,KR-31,0060,2,31,0.06\n" << false << QString();
    QTest::newRow("empty file") << QByteArray() << header
        + "2026-12-15T14:03:08.215+03:00,0.000,3,KR-31,0060,2,31,0.06\n" << false << QString();
    const QByteArray kr40 = "time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF\n"
                            "2026-12-15T14:03:07.215+03:00,0.000,3,KR-40,00E0,2,220,0.01,50,1\n";
    // The file stays as it is, and the reading starts run-2.csv. The text in the last column must
    // be part of the message that tells the user why.
    QTest::newRow("another model: the next file") << kr40 << kr40 << true << "holds the KR-40's readings";
    // Same columns, another model: a KR-32 file is not a KR-31's.
    const QByteArray kr32 = header + "2026-12-15T14:03:07.215+03:00,0.000,3,KR-32,0060,1.5,30,0.05\n";
    QTest::newRow("same columns, another model: the next file") << kr32 << kr32 << true
                                                                 << "holds the KR-32's readings";
    QTest::newRow("not a recording: left alone") << QByteArray("keep me\n") << QByteArray("keep me\n") << true << "not a recording";
    // A file of a rotation starts its elapsed_s where the day before ended.
    const QByteArray rotated = header + "2026-12-15T14:03:07.215+03:00,86400.000,3,KR-31,0060,1.5,30,0.05\n";
    // The first line is already at 86400.000, so elapsed_s is that number plus the time since that
    // line: 86400 + 1 gives 86401.000. Counting from zero would make the column jump back.
    QTest::newRow("a rotated file: elapsed_s goes on from its first line's")
        << rotated << rotated + "2026-12-15T14:03:08.215+03:00,86401.000,3,KR-31,0060,2,31,0.06\n" << false << QString();
    const QByteArray fewCells = header + row + "2026-12-15T14:03:07.415+03:00,0.200,3,KR-31\n";
    // The line is complete, with its line end, so it is no line cut short that could be dropped.
    // It has four cells under a header of eight, and the file is left alone.
    QTest::newRow("a last line with too few cells: not ours") << fewCells << fewCells << true << "not a recording";
    const QByteArray badTime = header + "yesterday,0.000,3,KR-31,0060,1.5,30,0.05\n";
    // elapsed_s is worked out from the first line's time, so a file where that can't be read can't
    // be continued, even when its header and cells are in order.
    QTest::newRow("a first line with no time: not ours") << badTime << badTime << true << "not a recording";
}

// A run that starts again (a service restarted after a failure) goes on in
// the file the last run wrote, and never loses what is in it.
void TestRecord::continuesAnEarlierRun()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, nextFile);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    CsvRecorder recorder;
    // The row's text is in English, so the message has to be as well, whatever language the
    // recorder would otherwise use.
    recorder.setLanguage(TextLanguage::English);
    QSignalSpy redirected(&recorder, &CsvRecorder::redirected);
    // Continue asks for the file's own content to be kept where it can be. The model is not known
    // yet at this call, so whether the file suits the recording is settled when the first reading
    // comes.
    QVERIFY(recorder.start(path, CsvRecorder::Existing::Continue));
    recorder.add(MakeReading(T0 + 1000, 3, 5, 0x0060, "vvv", {2, 31, 60})); // 60 mA
    recorder.stop();
    QCOMPARE(Read(path), after);
    // Checked in both directions: the next file must exist when the named one could not be
    // continued, and must not be created when it could.
    QCOMPARE(QFileInfo::exists(dir.filePath("run-2.csv")), nextFile);
    if (nextFile)
        QCOMPARE(Read(dir.filePath("run-2.csv")),
                 QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n"
                            "2026-12-15T14:03:08.215+03:00,0.000,3,KR-31,0060,2,31,0.06\n"));
    // Going elsewhere than named is said, with both files and why.
    QCOMPARE(redirected.count(), nextFile ? 1 : 0);
    if (nextFile) {
        const QString message = redirected.at(0).at(0).toString();
        QVERIFY2(message.contains(dir.filePath("run-2.csv")) && message.contains(path), qPrintable(message));
        QVERIFY2(message.contains(said), qPrintable(message));
    }
}

void TestRecord::continuesALargeFile_data()
{
    QTest::addColumn<QByteArray>("lastLine"); // the earlier run's last line, after many
    QTest::addColumn<QByteArray>("cut");      // and what a crash left after it
    QTest::addColumn<bool>("goesOn");
    const QByteArray line = "2026-12-15T14:03:09.215+03:00,2.000,3,KR-31,0060,1.5,30,0.05\n";
    QTest::newRow("whole lines") << line << QByteArray() << true;
    QTest::newRow("a line cut short") << line << QByteArray("2026-12-15T14:03:09.4") << true;
    // The text after the last line end is longer than CsvTailChunk, so a chunk read from the end
    // of the file holds no line end at all. The last whole line can't be found there, and the file
    // must be left alone, not cut.
    QTest::newRow("a cut line longer than any of ours") << line << QByteArray(CsvTailChunk + 10, 'x') << false;
    QTest::newRow("a last line longer than any of ours") << QByteArray(CsvTailChunk + 10, '7') + "\n" << QByteArray()
                                                        << false;
}

// Going on in a file reads its ends only: a file of a few megabytes written
// here is continued after its last whole line, under its own header, with
// elapsed_s counted from its first line.
void TestRecord::continuesALargeFile()
{
    QFETCH(QByteArray, lastLine);
    QFETCH(QByteArray, cut);
    QFETCH(bool, goesOn);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    const QByteArray header = "time,elapsed_s,address,model,status,P_W,U_V,I_A\n";
    const QByteArray first = "2026-12-15T14:03:07.215+03:00,0.000,3,KR-31,0060,1.5,30,0.05\n";
    // The middle is not read: a file of a few chunks shows it.
    const QByteArray middle = "2026-12-15T14:03:08.215+03:00,1.000,3,KR-31,0060,1.5,30,0.05\n";
    // Where the last whole line ends, taken before the cut part is written. If the file goes on,
    // the new line must begin exactly here.
    qint64 whole = 0;
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(header + first);
        // Writes at least four chunks of lines, so the part read at the start of the file and the
        // part read at its end can't meet.
        for (qint64 written = 0; written < 4 * CsvTailChunk; written += middle.size())
            f.write(middle);
        f.write(lastLine);
        whole = f.pos();
        f.write(cut);
    }
    CsvRecorder recorder;
    QVERIFY(recorder.start(path, CsvRecorder::Existing::Continue));
    recorder.add(MakeReading(T0 + 5000, 3, 5, 0x0060, "vvv", {2, 31, 60}));
    recorder.stop();
    // The reading is 5000 ms after the first line's time, which gives 5.000. The last line's own
    // 2.000 plays no part in it.
    const QByteArray added = "2026-12-15T14:03:12.215+03:00,5.000,3,KR-31,0060,2,31,0.06\n";
    const QByteArray now = Read(path);
    QVERIFY(now.startsWith(header + first + middle));
    if (goesOn) {
        // The size proves that the cut part was removed and nothing else: the whole lines plus the
        // one added. With only one header in the file, it was continued and not written anew.
        QCOMPARE(now.size(), whole + added.size());
        QVERIFY(now.endsWith(middle + lastLine + added));
        QCOMPARE(now.count("time,"), 1);
    } else {
        QCOMPARE(now.size(), whole + cut.size()); // left as it was
        // The next file is a new recording, so its elapsed_s begins at 0.000 instead of 5.000.
        QVERIFY(Read(dir.filePath("run-2.csv")).endsWith("0.000,3,KR-31,0060,2,31,0.06\n"));
    }
}

void TestRecord::rotatesAtMidnight_data()
{
    QTest::addColumn<bool>("shared");       // several instruments in one file
    QTest::addColumn<QString>("earlier");   // a file of the new day already there: "", "ours", "other"
    QTest::addColumn<bool>("append");
    QTest::addColumn<QString>("nextDay");   // where the new day's readings go
    QTest::newRow("one instrument") << false << "" << false << "run-2026-12-16.csv";
    QTest::newRow("one stream of several") << true << "" << false << "run-2026-12-16.csv";
    // Even without append the file of the new day is not overwritten. The user named run.csv, not
    // this file, so the recorder steps to -2 instead.
    QTest::newRow("the new day's file is there: kept") << false << "ours" << false << "run-2026-12-16-2.csv";
    QTest::newRow("appending: our file of the new day goes on") << false << "ours" << true << "run-2026-12-16.csv";
    QTest::newRow("appending: a foreign file of the new day is kept")
        << false << "other" << true << "run-2026-12-16-2.csv";
}

// Readings from 23:59:59 to 00:00:01 local time: each goes to the file of
// its own day, once; each file is whole with its header; elapsed_s counts on
// from the run's start across the change.
void TestRecord::rotatesAtMidnight()
{
    QFETCH(bool, shared);
    QFETCH(QString, earlier);
    QFETCH(bool, append);
    QFETCH(QString, nextDay);
    QTemporaryDir dir;
    const qint64 midnight = QDateTime(QDate(2026, 12, 16), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    const QByteArray ourHeader = shared ? "time,elapsed_s,address,model,status,U_V,I_A\n"
                                        : "time,elapsed_s,address,model,status,I_A\n";
    const QByteArray earlierLine = shared ? "2026-12-16T00:00:00.000+03:00,0.000,3,KR-11,0007,,0.0125\n"
                                          : "2026-12-16T00:00:00.000+03:00,0.000,3,KR-11,0007,0.0125\n";
    const QByteArray earlierText = earlier == "ours" ? ourHeader + earlierLine : QByteArray("keep me\n");
    if (!earlier.isEmpty()) {
        QFile f(dir.filePath("run-2026-12-16.csv"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(earlierText);
    }
    CsvRecorder recorder;
    recorder.setRotation(Rotation::Daily);
    // start has no reading to take the day from, so the first file's name comes from this clock,
    // one second before midnight. Afterwards the readings' own times decide, since the clock never
    // moves and the file still changes.
    recorder.setClock([&] { return midnight - 1000; });
    QSignalSpy files(&recorder, &CsvRecorder::fileChanged);
    const auto existing = append ? CsvRecorder::Existing::Continue : CsvRecorder::Existing::Replace;
    QVERIFY(shared ? recorder.startShared(dir.filePath("run.csv"), {0, 3}, existing)
                   : recorder.start(dir.filePath("run.csv"), existing));
    QList<qint64> times;
    // Eleven readings, 200 ms apart: five before midnight, one exactly on it and five after. The
    // value sent is the reading's number, 1 to 11 mA, so a reading that is lost, doubled or out of
    // place shows up in its cell.
    for (qint64 t = midnight - 1000; t <= midnight + 1000; t += 200) {
        times << t;
        recorder.add(MakeReading(t, 3, 0, 0x0007, "v", {double(times.size())}));
    }
    recorder.stop();

    QCOMPARE(files.at(0).at(0).toString(), dir.filePath("run-2026-12-15.csv"));
    QCOMPARE(files.last().at(0).toString(), dir.filePath(nextDay));
    // Each reading once, in order, in the file of its day; the first line of
    // the new day goes on counting from the first of the old.
    const QByteArray before = Read(dir.filePath("run-2026-12-15.csv"));
    QByteArray after = Read(dir.filePath(nextDay));
    // The continued file begins with the earlier run's line. Once that is checked, it is taken out
    // and the header put back, so the comparison below sees just this run's lines in any row.
    if (earlier == "ours" && append) {
        QVERIFY(after.startsWith(earlierText));
        after = ourHeader + after.mid(earlierText.size());
    }
    QVERIFY2(before.startsWith(ourHeader) && after.startsWith(ourHeader), before + after);
    QStringList lines = QString::fromLatin1(before.mid(ourHeader.size()) + after.mid(ourHeader.size()))
                            .split(u'\n', Qt::SkipEmptyParts);
    // The lines of both files joined must be as many as the readings sent. Together with the times
    // compared below, this shows that none was dropped or written to both files at the change.
    QCOMPARE(lines.size(), times.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringList cells = lines[i].split(u',');
        QCOMPARE(QDateTime::fromString(cells[0], Qt::ISODateWithMs).toMSecsSinceEpoch(), times[i]);
        // Appending to the earlier file of the new day counts from its own first line.
        const qint64 origin = earlier == "ours" && append && times[i] >= midnight ? midnight : times[0];
        // In the file after midnight the reading at +200 ms shows 1.200, counted from the run's
        // first line a second before midnight. In the continued file it shows 0.200, because that
        // file's first line is at midnight.
        QCOMPARE(cells[1], QString::number(double(times[i] - origin) / 1000.0, 'f', 3));
        QCOMPARE(cells.last().toDouble(), double(i + 1) / 1000.0); // mA to A
    }
    // The header and five lines: the reading at exactly 00:00:00.000 belongs to the new day.
    QCOMPARE(before.count('\n'), 1 + 5);
    if (!earlier.isEmpty() && nextDay.endsWith("-2.csv"))
        QCOMPARE(Read(dir.filePath("run-2026-12-16.csv")), earlierText);
}

// Started a moment before midnight and read only after it: no empty file of
// the old day is left behind.
void TestRecord::rotationRightAfterStartLeavesNoEmptyFile()
{
    QTemporaryDir dir;
    const qint64 midnight = QDateTime(QDate(2026, 12, 16), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    CsvRecorder recorder;
    recorder.setRotation(Rotation::Hourly);
    // One millisecond before midnight, so start names its file for hour 23. The reading comes 100
    // ms after midnight and belongs to the next hour.
    recorder.setClock([&] { return midnight - 1; });
    QVERIFY(recorder.start(dir.filePath("run.csv")));
    // The file is created by start itself, before any reading. That lets a bad path fail at once,
    // and it is why an unused file has to be removed when the hour changes.
    QVERIFY(QFileInfo::exists(dir.filePath("run-2026-12-15T23.csv")));
    recorder.add(MakeReading(midnight + 100, 3, 0, 0x0007, "v", {1}));
    recorder.stop();
    QVERIFY(!QFileInfo::exists(dir.filePath("run-2026-12-15T23.csv")));
    // No line went into the first file, so there is nothing to count on from, and elapsed_s starts
    // at 0.000 here.
    QCOMPARE(Read(dir.filePath("run-2026-12-16T00.csv")),
             QByteArray("time,elapsed_s,address,model,status,I_A\n"
                        "2026-12-16T00:00:00.100+03:00,0.000,3,KR-11,0007,0.001\n"));
}

void TestRecord::writeErrorStops_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("error");
    // The full disk is played by /dev/full, a Linux device that can be opened but refuses each
    // write with ENOSPC. start therefore succeeds, and the error comes while writing.
    QTest::newRow("disk full") << "full" << ENOSPC;
    QTest::newRow("folder missing at start") << "nofolder" << ENOENT;
    QTest::newRow("folder removed before the next file") << "removed" << ENOENT;
    QTest::newRow("file size limit mid-file") << "limit" << EFBIG;
}

void TestRecord::writeErrorStops()
{
    QFETCH(QString, fault);
    QFETCH(int, error);

    QTemporaryDir dir;
    QString path = dir.filePath("sub/run.csv");
    // The path that the message must name. It is the one given to start except for the folder
    // removed during the run, where the file that fails is the next one, run-2.csv.
    QString failing = path;
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    if (fault == "full")
        path = failing = QStringLiteral("/dev/full");
    if (fault == "nofolder")
        path = failing = dir.filePath("gone/run.csv");
    if (fault == "removed")
        failing = dir.filePath("sub/run-2.csv");

    // Made with the format functions, so that the sizes of the header and the first two lines are
    // known to the byte before anything is recorded. The size limit is worked out from them.
    const QByteArray header = CsvHeader(2);
    const QByteArray line1 = CsvLine(MakeReading(T0, 1, 2, 0x0005, "v", {1.25}), 2, T0);
    const QByteArray line2 = CsvLine(MakeReading(T0 + 200, 1, 2, 0x0005, "v", {1.5}), 2, T0);
    rlimit saved{};
    // A write past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with EFBIG instead, and the recorder gets to see the error.
    if (fault == "limit") {
        // Room for the header, two lines and half a third.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // Twenty bytes of the third line still fit, so the write fails part of the way through it
        // and leaves the start of a line in the file. This is the state the recorder has to tidy
        // up.
        small.rlim_cur = rlim_t(header.size() + line1.size() + line2.size() + 20);
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit holds for any file the process writes, test output included. A failing check
    // returns early from this function, so the old limit is put back by a guard that runs on each
    // way out.
    const auto restore = qScopeGuard([&] {
        if (fault == "limit")
            ::setrlimit(RLIMIT_FSIZE, &saved);
    });

    CsvRecorder recorder;
    QSignalSpy failed(&recorder, &CsvRecorder::failed);
    QSignalSpy stopped(&recorder, &CsvRecorder::stopped);
    const bool started = recorder.start(path);
    QCOMPARE(started, fault != "nofolder");
    if (started) {
        recorder.add(MakeReading(T0, 1, 2, 0x0005, "v", {1.25}));
        recorder.add(MakeReading(T0 + 200, 1, 2, 0x0005, "v", {1.5}));
        if (fault == "removed") {
            // The file already open can still be written after its folder is gone, so the folder
            // alone causes no error. The KR-40 reading that follows needs a new file, and opening
            // that one fails with ENOENT.
            QVERIFY(QDir(dir.filePath("sub")).removeRecursively());
            recorder.add(MakeReading(T0 + 400, 1, 7, 0x00E0, "vvvvv", {1, 2, 3, 4, 5}));
        } else {
            recorder.add(MakeReading(T0 + 400, 1, 2, 0x0005, "v", {1.75}));
        }
    }

    QVERIFY(!recorder.isRecording());
    // The three checks are the same for a start that fails and for a recording that breaks off:
    // not recording, one failure reported, one stop reported. A window or service can rely on
    // getting both signals.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(stopped.count(), 1);
    const QString message = failed.at(0).at(0).toString();
    QVERIFY2(message.contains(QDir::toNativeSeparators(failing)), qPrintable(message));
    QVERIFY2(message.contains(Reason(error)), qPrintable(message));

    // The cut line is gone: the file holds whole lines only.
    if (fault == "limit")
        QCOMPARE(Read(path), header + line1 + line2);

    // Nothing more is written or reported once stopped.
    recorder.add(MakeReading(T0 + 600, 1, 2, 0x0005, "v", {2}));
    QCOMPARE(failed.count(), 1);
}

// A shared recording goes on in the next file when a model with another
// column answers, under the union widened by it; readings that fit stay.
void TestRecord::sharedRecordingWidens()
{
    QTemporaryDir dir;
    const QString first = dir.filePath("bench.csv");
    CsvRecorder recorder;
    QSignalSpy files(&recorder, &CsvRecorder::fileChanged);
    QVERIFY(recorder.startShared(first, {0, 3}));
    recorder.add(MakeReading(T0, 3, 0, 0x0007, "v", {12.5}));
    recorder.add(MakeReading(T0 + 100, 9, 3, 0x0008, "v", {6.125}));
    // U_V,I_A has no place for power. The next file takes the old columns together with the
    // KR-31's, P_W,U_V,I_A, and this reading is its first line, at 0.000.
    recorder.add(MakeReading(T0 + 200, 17, 5, 0x0060, "vvv", {1.5, 24.5, 40.25})); // a power meter at 17
    // The KR-11 would fit the first file again, but the recording stays in the wider one. Columns
    // are only added, so instruments that take turns can't make it change files with each reading.
    recorder.add(MakeReading(T0 + 300, 3, 0, 0x0007, "n"));
    recorder.stop();
    QCOMPARE(files.count(), 2);
    QCOMPARE(Read(first), QByteArray("time,elapsed_s,address,model,status,U_V,I_A\n"
                                     "2026-12-15T14:03:07.215+03:00,0.000,3,KR-11,0007,,0.0125\n"
                                     "2026-12-15T14:03:07.315+03:00,0.100,9,KR-21,0008,6.125,\n"));
    QCOMPARE(Read(dir.filePath("bench-2.csv")),
             QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n"
                        "2026-12-15T14:03:07.415+03:00,0.000,17,KR-31,0060,1.5,24.5,0.04025\n"
                        "2026-12-15T14:03:07.515+03:00,0.100,3,KR-11,0007,,,\n"));
}

// Started before any instrument answered (a service waiting for its bench):
// the first reading's columns are taken in the file named, not the next.
void TestRecord::sharedRecordingOfNoModelYet()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bench.csv");
    CsvRecorder recorder;
    QSignalSpy redirected(&recorder, &CsvRecorder::redirected);
    // With no models listed there are no value columns to settle on, yet the recording is accepted
    // and waits for a reading to bring them.
    QVERIFY(recorder.startShared(path, {}));
    recorder.add(MakeReading(T0, 9, 3, 0x0008, "v", {6.125}));
    // The file now holds U_V alone, so the current meter makes it go on in bench-2.csv, this time
    // with both columns.
    recorder.add(MakeReading(T0 + 100, 3, 0, 0x0007, "v", {12.5}));
    recorder.stop();
    QCOMPARE(Read(path), QByteArray("time,elapsed_s,address,model,status,U_V\n"
                                    "2026-12-15T14:03:07.215+03:00,0.000,9,KR-21,0008,6.125\n"));
    QCOMPARE(Read(dir.filePath("bench-2.csv")),
             QByteArray("time,elapsed_s,address,model,status,U_V,I_A\n"
                        "2026-12-15T14:03:07.315+03:00,0.000,3,KR-11,0007,,0.0125\n"));
    // One message, for the move to bench-2.csv. Taking the voltmeter's column in the file as named
    // was no change of file and is not announced.
    QCOMPARE(redirected.count(), 1);
}

void TestRecord::continuesASharedStream_data()
{
    QTest::addColumn<QByteArray>("before"); // what an earlier run left in bench.csv
    QTest::addColumn<QByteArray>("after");  // bench.csv after a KR-11 reading at T0 + 1000
    QTest::addColumn<bool>("nextFile");     // the reading went to bench-2.csv instead
    const QByteArray header = "time,elapsed_s,address,model,status,U_V,I_A\n";
    const QByteArray rows = "2026-12-15T14:03:07.215+03:00,0.000,3,KR-11,0007,,0.0125\n"
                            "2026-12-15T14:03:07.415+03:00,0.200,9,KR-21,0008,6.125,\n";
    const QByteArray added = "2026-12-15T14:03:08.215+03:00,1.000,3,KR-11,0007,,0.0125\n";
    // Model and status are empty as well as the values. The check of a file's last line must
    // accept this as one of ours, since a silent instrument can be the last to be recorded.
    const QByteArray silentLast = "2026-12-15T14:03:07.615+03:00,0.400,21,,,,\n";
    QTest::newRow("same union: goes on") << header + rows << header + rows + added << false;
    QTest::newRow("a silent instrument's line last") << header + rows + silentLast
                                                     << header + rows + silentLast + added << false;
    QTest::newRow("a line cut short is dropped") << header + rows + "2026-12-15T14:0" << header + rows + added
                                                 << false;
    const QByteArray wider = "time,elapsed_s,address,model,status,P_W,U_V,I_A\n"
                             "2026-12-15T14:03:07.215+03:00,0.000,17,KR-31,0060,1.5,24.5,0.04025\n";
    // A KR-11 reading would fit these wider columns, but the file is refused: to continue a shared
    // file, its columns must equal the union the run starts with.
    QTest::newRow("another union: the next file") << wider << wider << true;
    const QByteArray oneModel = "time,elapsed_s,address,model,status,I_A\n"
                                "2026-12-15T14:03:07.215+03:00,0.000,3,KR-11,0007,0.0125\n";
    QTest::newRow("one instrument's file: the next file") << oneModel << oneModel << true;
    const QByteArray swapped = "time,elapsed_s,address,model,status,I_A,U_V\n"
                               "2026-12-15T14:03:07.215+03:00,0.000,3,KR-11,0007,0.0125,\n";
    // The names are the same and the order is not. A line written as U_V,I_A under this header
    // would put voltages in the current column.
    QTest::newRow("columns out of order: not ours") << swapped << swapped << true;
    // A file with a header and no lines has nothing to lose, so it is replaced, even under other
    // columns, and no next file is made.
    QTest::newRow("another union's header alone is written again")
        << QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A\n")
        << header + "2026-12-15T14:03:08.215+03:00,0.000,3,KR-11,0007,,0.0125\n" << false;
}

// Several instruments into one file, started again: the stream goes on only
// under the very columns it would write.
void TestRecord::continuesASharedStream()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, nextFile);
    QTemporaryDir dir;
    const QString path = dir.filePath("bench.csv");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    CsvRecorder recorder;
    // Models 0 and 3 give U_V,I_A, the columns that the file's header is compared with.
    QVERIFY(recorder.startShared(path, {0, 3}, CsvRecorder::Existing::Continue));
    recorder.add(MakeReading(T0 + 1000, 3, 0, 0x0007, "v", {12.5}));
    recorder.stop();
    QCOMPARE(Read(path), after);
    QCOMPARE(QFileInfo::exists(dir.filePath("bench-2.csv")), nextFile);
    if (nextFile)
        QCOMPARE(Read(dir.filePath("bench-2.csv")),
                 QByteArray("time,elapsed_s,address,model,status,U_V,I_A\n"
                            "2026-12-15T14:03:08.215+03:00,0.000,3,KR-11,0007,,0.0125\n"));
}

// Readings checked against limits get the alarm column: empty inside, the
// bounds crossed outside. A file whose header has none goes on in the next
// file when the first checked reading comes; one that has it keeps it.
void TestRecord::alarmColumn_data()
{
    QTest::addColumn<QByteArray>("before"); // the file before (continued), or none
    QTest::addColumn<QList<int>>("checked"); // per reading: 0 not checked, 1 checked
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second"); // run-2.csv, empty: none
    // The start of the local time up to the tens of seconds; a row adds the rest. With 7.215 it
    // makes 14:03:07.215, the time of T0.
    const QByteArray t = "2026-12-15T14:03:0";
    const QByteArray plain = "time,elapsed_s,address,model,status,P_W,U_V,I_A\n";
    const QByteArray alarm = "time,elapsed_s,address,model,status,P_W,U_V,I_A,alarm\n";
    // Voltages 230, 245 and 215 V, at 7, 8 and 9 s.
    QTest::newRow("checked from the start")
        << QByteArray() << QList<int>{1, 1, 1}
        << alarm + t + "7.215+03:00,0.000,3,KR-31,0060,1.5,230,0.05,\n" + t
               + "8.215+03:00,1.000,3,KR-31,0060,1.5,245,0.05,U_V>240\n" + t
               + "9.215+03:00,2.000,3,KR-31,0060,1.5,215,0.05,U_V<220\n"
        << QByteArray();
    QTest::newRow("none checked: no column")
        << QByteArray() << QList<int>{0, 0, 0}
        << plain + t + "7.215+03:00,0.000,3,KR-31,0060,1.5,230,0.05\n" + t
               + "8.215+03:00,1.000,3,KR-31,0060,1.5,245,0.05\n" + t
               + "9.215+03:00,2.000,3,KR-31,0060,1.5,215,0.05\n"
        << QByteArray();
    // The first reading, not checked, settles the header without the column. The second is checked
    // and can't be stored there, so it opens run-2.csv, where elapsed_s begins again at 0.000.
    QTest::newRow("limits set during the file: the next file")
        << QByteArray() << QList<int>{0, 1, 1} << plain + t + "7.215+03:00,0.000,3,KR-31,0060,1.5,230,0.05\n"
        << alarm + t + "8.215+03:00,0.000,3,KR-31,0060,1.5,245,0.05,U_V>240\n" + t
               + "9.215+03:00,1.000,3,KR-31,0060,1.5,215,0.05,U_V<220\n";
    QTest::newRow("limits taken away: the column stays, empty")
        << QByteArray() << QList<int>{1, 0, 0}
        << alarm + t + "7.215+03:00,0.000,3,KR-31,0060,1.5,230,0.05,\n" + t
               + "8.215+03:00,1.000,3,KR-31,0060,1.5,245,0.05,\n" + t
               + "9.215+03:00,2.000,3,KR-31,0060,1.5,215,0.05,\n"
        << QByteArray();
    // One second before T0, so the three readings that follow in this file are at 1.000, 2.000 and
    // 3.000.
    const QByteArray earlier = alarm + t + "6.215+03:00,0.000,3,KR-31,0060,1.5,250,0.05,U_V>240\n";
    // The second reading is 245 V, above the limit of 240, but was not checked. Its alarm cell
    // stays empty: the file tells what the check found, and does not judge the value again.
    QTest::newRow("continued with the column: goes on")
        << earlier << QList<int>{1, 0, 1}
        << earlier + t + "7.215+03:00,1.000,3,KR-31,0060,1.5,230,0.05,\n" + t
               + "8.215+03:00,2.000,3,KR-31,0060,1.5,245,0.05,\n" + t
               + "9.215+03:00,3.000,3,KR-31,0060,1.5,215,0.05,U_V<220\n"
        << QByteArray();
    const QByteArray without = plain + t + "6.215+03:00,0.000,3,KR-31,0060,1.5,250,0.05\n";
    // Adding a ninth cell under a header of eight would spoil the file, so it stays exactly as it
    // was, and all three readings go to run-2.csv.
    QTest::newRow("continued without the column: checked goes to the next file")
        << without << QList<int>{1, 1, 1} << without
        << alarm + t + "7.215+03:00,0.000,3,KR-31,0060,1.5,230,0.05,\n" + t
               + "8.215+03:00,1.000,3,KR-31,0060,1.5,245,0.05,U_V>240\n" + t
               + "9.215+03:00,2.000,3,KR-31,0060,1.5,215,0.05,U_V<220\n";
}

void TestRecord::alarmColumn()
{
    QFETCH(QByteArray, before);
    QFETCH(QList<int>, checked);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    if (!before.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    CsvRecorder recorder;
    // An empty first column in the row means that there is no earlier file, and the recording
    // starts as a new one.
    QVERIFY(recorder.start(path, before.isEmpty() ? CsvRecorder::Existing::Replace : CsvRecorder::Existing::Continue));
    const double volts[] = {230, 245, 215};
    for (int i = 0; i < 3; ++i)
        recorder.add(Checked(i, volts[i], checked[i] != 0));
    recorder.stop();
    QCOMPARE(Read(path), first);
    // The next file exists only in the rows that expect text in it, so a needless change of file
    // fails the test too.
    QCOMPARE(QFileInfo::exists(dir.filePath("run-2.csv")), !second.isEmpty());
    if (!second.isEmpty())
        QCOMPARE(Read(dir.filePath("run-2.csv")), second);
    // What the file says of itself, for a run that goes on in it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const CsvTail tail = ReadCsvTail(file);
    QVERIFY(tail.ours);
    QCOMPARE(tail.alarm, first.startsWith(QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,alarm\n")));
    // The alarm column is reported apart from the quantities, so the columns are the same three
    // with it and without it. Comparing a file with a model's columns needs no special case for
    // it.
    QCOMPARE(tail.columns, (CsvColumns{"P_W", "U_V", "I_A"}));
}

// Several instruments in one file: the column is in the header from the
// start when any limit is set, whatever reading comes first, and a file
// continued must have it too.
void TestRecord::sharedAlarmColumn()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bench.csv");
    CsvRecorder recorder;
    // Has to come before startShared, which settles the header. The first reading here is not
    // checked and would not ask for the column by itself.
    recorder.setAlarmColumn(true);
    QVERIFY(recorder.startShared(path, {5, 3}));
    Reading unchecked = MakeReading(T0, 9, 3, 0x0010, "v", {12.5});
    recorder.add(unchecked);
    // 250 V one second after T0 crosses the upper bound of 240. Because the header already has the
    // column, the line follows in the same file.
    recorder.add(Checked(1, 250, true));
    recorder.stop();
    QCOMPARE(Read(path), QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,alarm\n"
                                    "2026-12-15T14:03:07.215+03:00,0.000,9,KR-21,0010,,12.5,,\n"
                                    "2026-12-15T14:03:08.215+03:00,1.000,3,KR-31,0060,1.5,250,0.05,U_V>240\n"));
    // The same file continued by a run without limits is not its: the next file.
    CsvRecorder again;
    // This recorder was not told of an alarm column, so it would write one cell less per line. The
    // quantities are the same, P_W,U_V,I_A, but the header differs by that column and the
    // recording moves to bench-2.csv.
    QVERIFY(again.startShared(path, {5, 3}, CsvRecorder::Existing::Continue));
    again.add(unchecked);
    again.stop();
    QVERIFY(QFileInfo::exists(dir.filePath("bench-2.csv")));
    QVERIFY(Read(dir.filePath("bench-2.csv")).startsWith("time,elapsed_s,address,model,status,P_W,U_V,I_A\n"));
}

QTEST_GUILESS_MAIN(TestRecord)

#include "test_record.moc"
