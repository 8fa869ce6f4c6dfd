// polvek-read as a script runs it: the built program against simulated
// instruments on pseudo-terminals, its output read back with a CSV reader of
// the test's own.

#include "CsvRecorder.h"
#include "Instrument.h"
#include "LinkThread.h"
#include "PtyBench.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "ReadProcess.h"

#include <QDir>
#include <QMap>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using polvek::sim::Fault;
using polvek::sim::Instrument;
using polvek::sim::PtyServer;

namespace {

constexpr int WaitMs = ReadProcessWaitMs;

const double Empty = std::numeric_limits<double>::quiet_NaN();

const QString TimePattern = QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");

using Run = ReadProcessRun;

QStringList Args(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *a : list)
        out << QString::fromUtf8(a);
    return out;
}

// RFC 4180: cells split at commas, records at line ends, quotes around a
// cell that holds either, and "" for a quote inside one.
QList<QStringList> ParseCsv(const QByteArray &text)
{
    QList<QStringList> records;
    QStringList record;
    QByteArray cell;
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        any = true;
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record << QString::fromUtf8(cell);
            cell.clear();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            record << QString::fromUtf8(cell);
            records << record;
            record.clear();
            cell.clear();
            any = false;
        } else {
            cell += c;
        }
    }
    if (any) {
        record << QString::fromUtf8(cell);
        records << record;
    }
    return records;
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects a running program's standard output until it holds n lines.
bool WaitForLines(QProcess &p, QByteArray &out, int n)
{
    QElapsedTimer clock;
    clock.start();
    while (out.count('\n') < n) {
        out += p.readAllStandardOutput();
        if (out.count('\n') >= n)
            break;
        if (clock.elapsed() > WaitMs || p.state() == QProcess::NotRunning)
            return false;
        p.waitForReadyRead(200);
    }
    return true;
}

QString Hex4(int status) { return QString::asprintf("%04X", unsigned(status)); }

QByteArray FrameBytes(const std::array<std::uint8_t, 11> &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
}

// The cells of the model's columns as numbers; NaN for an empty cell.
QList<double> Values(const QStringList &record, int firstValue = 5)
{
    QList<double> out;
    for (int i = firstValue; i < record.size(); ++i) {
        if (record[i].isEmpty()) {
            out << Empty;
            continue;
        }
        bool ok = false;
        out << record[i].toDouble(&ok);
        if (!ok)
            out.back() = -std::numeric_limits<double>::infinity(); // never equal to an expected value
    }
    return out;
}

bool SameValues(const QList<double> &a, const QList<double> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}

QString Show(const QList<double> &values)
{
    QStringList s;
    for (double v : values)
        s << (std::isnan(v) ? QStringLiteral("(empty)") : QString::number(v, 'g', 17));
    return s.join(u',');
}

// One line of standard error that says why, in English: no Cyrillic letter.
bool OneReasonLine(const QByteArray &err)
{
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    return err.startsWith("polvek-read: ") && err.endsWith('\n') && err.count('\n') == 1
        && !QString::fromUtf8(err).contains(cyrillic);
}

// Each record with its time and elapsed_s left out, joined again.
QStringList WithoutTimes(const QByteArray &text)
{
    QStringList lines;
    for (QStringList record : ParseCsv(text)) {
        record.removeFirst(); // time
        record.removeFirst(); // elapsed_s
        lines << record.join(u',');
    }
    return lines;
}

QString Header(const char *columns) { return QStringLiteral("time,elapsed_s,address,model,status,") + QLatin1String(columns); }

// Every record is whole: as many cells as the header before it, a time, and an
// elapsed time that starts at 0 under each header and never goes back.
void CheckWhole(const QList<QStringList> &records)
{
    QVERIFY(!records.isEmpty());
    QCOMPARE(records.front().value(0), QStringLiteral("time"));
    qsizetype cells = 0;
    double lastElapsed = 0;
    bool first = true;
    for (const QStringList &r : records) {
        if (r.value(0) == QLatin1String("time")) {
            cells = r.size();
            first = true;
            continue;
        }
        QCOMPARE(r.size(), cells);
        QVERIFY2(QRegularExpression(TimePattern).match(r[0]).hasMatch(), qPrintable(r[0]));
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d+\.\d{3}$)")).match(r[1]).hasMatch(), qPrintable(r[1]));
        const double elapsed = r[1].toDouble();
        if (first)
            QCOMPARE(r[1], QStringLiteral("0.000"));
        else
            QVERIFY(elapsed >= lastElapsed);
        lastElapsed = elapsed;
        first = false;
    }
}

#define CHECK_WHOLE(records)                                                                                           \
    do {                                                                                                               \
        CheckWhole(records);                                                                                           \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

struct Held {
    int quantity;
    double value; // in the instrument's own units
};

// One of several instruments on the line, and what its rows must carry.
struct Placed {
    int model;
    int address;
    QList<Held> held;
    QString name;
    QList<double> expected; // SI units, in the order of the stream's header
};

} // namespace

Q_DECLARE_METATYPE(QList<double>)
Q_DECLARE_METATYPE(QList<Held>)
Q_DECLARE_METATYPE(QList<Placed>)

class TestCli : public QObject, PtyBench {
    Q_OBJECT
private slots:
    void init();

    void readings_data();
    void readings();
    void silentAtStart_data();
    void silentAtStart();
    void silentMidRun();
    void stopSignal_data();
    void stopSignal();
    void modelChange_data();
    void modelChange();
    void lostLine();
    void writeError_data();
    void writeError();
    void duration();
    void badArguments_data();
    void badArguments();
    void portCannotOpen_data();
    void portCannotOpen();
    void search_data();
    void search();
    void searchOverNoise();
    void searchProgressOnATerminal();
    void listPorts();
    void simPort_data();
    void simPort();
    void sameLinesAsRecorder();
    void dashIsStandardOutput();
    void configFile_data();
    void configFile();
    void configErrors_data();
    void configErrors();
    void configNotATextFile_data();
    void configNotATextFile();
    void setRefused_data();
    void setRefused();
    void setNotTaken_data();
    void setNotTaken();
    void trace();
    void replyCheck_data();
    void replyCheck();
    void numbersAsSent_data();
    void numbersAsSent();
    void outputIsThePort_data();
    void outputIsThePort();
    void portBusy();
    void portLockedWithoutLockFile();
    void staleLockPassedOver_data();
    void staleLockPassedOver();
    void liveLockHolderRefused();
    void noLockFolderIsSaid();
    void severalInstruments_data();
    void severalInstruments();
    void silentAmongSeveral();
    void folderOutput();
    void noneAnswers_data();
    void noneAnswers();
    void reconnect();
    void noisyStart_data();
    void noisyStart();
    void startBeforeSwitchedOn();
    void durationAmongSilentAddresses();
    void append_data();
    void append();
    void setOnSeveral_data();
    void setOnSeveral();

private:
    // A config file in the test's folder; %PORT% stands for the simulated
    // port, %FF% for a byte that is not UTF-8.
    QString writeConfig(const QString &text);
};

void TestCli::init() { resetBench(); }

void TestCli::readings_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("address");
    QTest::addColumn<bool>("ac");
    QTest::addColumn<QList<Held>>("held");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QList<double>>("expected"); // SI units, in the order of the header

    // Held values are exact in binary, so they reach the program unchanged
    // through either number format; the CSV must then give back the same double.
    // Quantities: 0 main, 1 voltage, 2 current, 3 power factor, 4 frequency.
    QTest::newRow("current meter in mA") << 1 << 7 << false << QList<Held>{{0, 37.25}} << "KR-12" << Header("I_A")
                                         << QList<double>{37.25 / 1000};
    QTest::newRow("current meter in A") << 2 << 0 << false << QList<Held>{{0, 2.75}} << "KR-13" << Header("I_A")
                                        << QList<double>{2.75};
    QTest::newRow("voltmeter") << 3 << 200 << true << QList<Held>{{0, 6.125}} << "KR-21" << Header("U_V")
                               << QList<double>{6.125};
    QTest::newRow("power meter, current in mA")
        << 5 << 12 << false << QList<Held>{{0, 1.5}, {1, 24.5}, {2, 40.25}} << "KR-31" << Header("P_W,U_V,I_A")
        << QList<double>{1.5, 24.5, 40.25 / 1000};
    QTest::newRow("power meter, current in A")
        << 6 << 255 << false << QList<Held>{{0, 612.5}, {1, 230.5}, {2, 2.625}} << "KR-32" << Header("P_W,U_V,I_A")
        << QList<double>{612.5, 230.5, 2.625};
    QTest::newRow("KR-40 AC") << 7 << 3 << true << QList<Held>{{0, 1150.5}, {1, 229.75}, {2, 5.125}, {3, 0.875}, {4, 50.0}}
                              << "KR-40" << Header("P_W,U_V,I_A,F_Hz,PF")
                              << QList<double>{1150.5, 229.75, 5.125, 50.0, 0.875};
    // In DC the instrument measures no frequency and the program does not ask.
    QTest::newRow("KR-40 DC, no frequency") << 7 << 3 << false << QList<Held>{{0, 100.25}, {1, 12.5}, {2, 8.0}}
                                            << "KR-40" << Header("P_W,U_V,I_A,F_Hz,PF")
                                            << QList<double>{100.25, 12.5, 8.0, Empty, Empty};
}

void TestCli::readings()
{
    QFETCH(int, model);
    QFETCH(int, address);
    QFETCH(bool, ac);
    QFETCH(QList<Held>, held);
    QFETCH(QString, name);
    QFETCH(QString, header);
    QFETCH(QList<double>, expected);

    Instrument &instrument = serve(model, address);
    instrument.setAc(ac);
    for (const Held &h : held)
        instrument.hold(h.quantity, h.value);

    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QString::number(address),
                           QStringLiteral("--count"), QStringLiteral("5"), QStringLiteral("--interval"),
                           QStringLiteral("50")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QVERIFY(r.out.endsWith('\n'));
    QVERIFY2(!r.out.contains('\r'), "lines end in \\n alone");

    const QList<QStringList> records = ParseCsv(r.out);
    QCOMPARE(records.size(), 6);
    QCOMPARE(records[0].join(u','), header);
    CHECK_WHOLE(records);
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QStringList &line = records[i];
        QCOMPARE(line[2], QString::number(address));
        QCOMPARE(line[3], name);
        QCOMPARE(line[4], Hex4(instrument.statusWord()));
        const QList<double> values = Values(line);
        QVERIFY2(SameValues(values, expected), qPrintable(Show(values) + QStringLiteral(" expected ") + Show(expected)));
    }
}

void TestCli::silentAtStart_data()
{
    QTest::addColumn<bool>("toFile");
    QTest::newRow("standard output") << false;
    QTest::newRow("file") << true;
}

// Nothing answers: nothing is written and an existing file is left alone.
void TestCli::silentAtStart()
{
    QFETCH(bool, toFile);
    Instrument &instrument = serve(3, 9);
    instrument.setFault({Fault::Silent});
    const QString file = dir_->filePath(QStringLiteral("kept.csv"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("an earlier recording\n");
    }
    QStringList args{QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("9"),
                     QStringLiteral("--count"), QStringLiteral("3")};
    if (toFile)
        args << QStringLiteral("--output") << file;
    const Run r = RunRead(args);
    QCOMPARE(r.exitCode, 4);
    QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("polvek-read: no instrument answers at address 9 on %1\n").arg(port()));
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(ReadAll(file), QByteArray("an earlier recording\n"));
}

// An instrument that falls silent gives lines with empty cells, and the run
// goes on; its values come back when it answers again.
void TestCli::silentMidRun()
{
    Instrument &instrument = serve(6, 4);
    instrument.hold(0, 612.5);
    instrument.hold(1, 230.5);
    instrument.hold(2, 2.625);
    const QList<double> values{612.5, 230.5, 2.625};
    const QList<double> none{Empty, Empty, Empty};

    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), {QStringLiteral("--port"), port(), QStringLiteral("--address"),
                                               QStringLiteral("4"), QStringLiteral("--interval"), QStringLiteral("50"),
                                               QStringLiteral("--count"), QStringLiteral("40")});
    QByteArray out;
    QVERIFY(WaitForLines(p, out, 3));
    instrument.setFault({Fault::Silent});
    // Wait for a silent line, then let it answer again.
    const auto lastLineSilent = [&] {
        out += p.readAllStandardOutput();
        const QList<QStringList> whole = ParseCsv(out.left(out.lastIndexOf('\n') + 1));
        return whole.size() > 1 && SameValues(Values(whole.back()), none);
    };
    QTRY_VERIFY_WITH_TIMEOUT(lastLineSilent(), WaitMs);
    instrument.setFault({});
    QVERIFY(p.waitForFinished(WaitMs));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 0);

    const QList<QStringList> records = ParseCsv(out);
    CHECK_WHOLE(records);
    int silent = 0;
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QList<double> v = Values(records[i]);
        QVERIFY2(SameValues(v, values) || SameValues(v, none), qPrintable(records[i].join(u',')));
        silent += SameValues(v, none);
        QCOMPARE(records[i][3], QStringLiteral("KR-32")); // the last status known
    }
    QVERIFY(silent >= 1);
    // --count counts readings; the rows of silence come besides.
    QCOMPARE(records.size() - 1 - silent, 40);
    QVERIFY2(SameValues(Values(records.back()), values), qPrintable(records.back().join(u',')));
    // A silent instrument is asked once a second; the polls between send
    // nothing and write no line.
    for (qsizetype i = 2; i < records.size(); ++i) {
        if (!SameValues(Values(records[i - 1]), none))
            continue;
        const double gap = records[i][1].toDouble() - records[i - 1][1].toDouble();
        QVERIFY2(gap >= 0.9, qPrintable(records[i - 1].join(u',') + QStringLiteral(" then ") + records[i].join(u',')));
    }
}

void TestCli::stopSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("toFile");
    QTest::newRow("SIGINT, file") << int(SIGINT) << true;
    QTest::newRow("SIGTERM, file") << int(SIGTERM) << true;
    QTest::newRow("SIGINT, standard output") << int(SIGINT) << false;
}

// Stopped mid-run: every line whole, header first, exit 0.
void TestCli::stopSignal()
{
    QFETCH(int, signal);
    QFETCH(bool, toFile);
    Instrument &instrument = serve(7, 1);
    instrument.setAc(true);
    const QList<Held> held{{0, 1150.5}, {1, 229.75}, {2, 5.125}, {3, 0.875}, {4, 50.0}};
    for (const Held &h : held)
        instrument.hold(h.quantity, h.value);
    const QString file = dir_->filePath(QStringLiteral("run.csv"));

    QProcess p;
    QStringList args{QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("1"),
                     QStringLiteral("--interval"), QStringLiteral("50")};
    if (toFile)
        args << QStringLiteral("--output") << file;
    p.start(QStringLiteral(POLVEK_READ_EXE), args);
    QVERIFY(p.waitForStarted());
    QByteArray out;
    if (toFile)
        QTRY_VERIFY_WITH_TIMEOUT(ReadAll(file).count('\n') >= 4, WaitMs);
    else
        QVERIFY(WaitForLines(p, out, 4));
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(WaitMs));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardError(), QByteArray());
    out += p.readAllStandardOutput();

    const QByteArray text = toFile ? ReadAll(file) : out;
    if (toFile)
        QCOMPARE(out, QByteArray());
    QVERIFY2(text.endsWith('\n'), text.right(80).constData());
    const QList<QStringList> records = ParseCsv(text);
    QVERIFY(records.size() >= 4);
    QCOMPARE(records[0].join(u','), Header("P_W,U_V,I_A,F_Hz,PF"));
    CHECK_WHOLE(records);
    for (qsizetype i = 1; i < records.size(); ++i)
        QVERIFY(SameValues(Values(records[i]), {1150.5, 229.75, 5.125, 50.0, 0.875}));
}

void TestCli::modelChange_data()
{
    QTest::addColumn<bool>("toFile");
    QTest::newRow("file") << true;
    QTest::newRow("standard output") << false;
}

// Another model at the address: a file goes on in name-2.csv under the new
// header; standard output gets the new header before the new model's first line.
void TestCli::modelChange()
{
    QFETCH(bool, toFile);
    Instrument &voltmeter = serve(3, 4);
    voltmeter.hold(0, 6.125);
    const QString file = dir_->filePath(QStringLiteral("change.csv"));
    const QString second = dir_->filePath(QStringLiteral("change-2.csv"));

    QProcess p;
    QStringList args{QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("4"),
                     QStringLiteral("--interval"), QStringLiteral("50")};
    if (toFile)
        args << QStringLiteral("--output") << file;
    p.start(QStringLiteral(POLVEK_READ_EXE), args);
    QVERIFY(p.waitForStarted());
    QByteArray out;
    if (toFile)
        QTRY_VERIFY_WITH_TIMEOUT(ReadAll(file).count('\n') >= 3, WaitMs);
    else
        QVERIFY(WaitForLines(p, out, 3));

    // The voltmeter leaves the address before the current meter takes it, so
    // the two never answer together.
    voltmeter.setAddress(99);
    Instrument &meter = serve(2, 4);
    meter.hold(0, 2.75);
    const auto secondModelLines = [&] {
        out += p.readAllStandardOutput();
        return (toFile ? ReadAll(second) : out).count(",KR-13,");
    };
    QTRY_VERIFY_WITH_TIMEOUT(secondModelLines() >= 3, WaitMs);
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY(p.waitForFinished(WaitMs));
    QCOMPARE(p.exitCode(), 0);
    out += p.readAllStandardOutput();

    QList<QStringList> records;
    if (toFile) {
        QCOMPARE(out, QByteArray());
        const QList<QStringList> first = ParseCsv(ReadAll(file));
        const QList<QStringList> next = ParseCsv(ReadAll(second));
        QCOMPARE(first.value(0).join(u','), Header("U_V"));
        QCOMPARE(next.value(0).join(u','), Header("I_A"));
        CHECK_WHOLE(first);
        CHECK_WHOLE(next);
        QVERIFY(!QFileInfo::exists(dir_->filePath(QStringLiteral("change-3.csv"))));
        records = first + next;
    } else {
        records = ParseCsv(out);
        CHECK_WHOLE(records);
    }
    // Header U_V, voltmeter lines (empty while nothing answered), header I_A, current meter lines.
    QStringList shape;
    for (const QStringList &r : records) {
        if (r.value(0) == QLatin1String("time")) {
            shape << r.last();
            continue;
        }
        const QList<double> v = Values(r);
        if (r[3] == QLatin1String("KR-21"))
            QVERIFY2(SameValues(v, {6.125}) || SameValues(v, {Empty}), qPrintable(r.join(u',')));
        else
            QVERIFY2(r[3] == QLatin1String("KR-13") && SameValues(v, {2.75}), qPrintable(r.join(u',')));
        if (shape.back() != r[3])
            shape << r[3];
    }
    QCOMPARE(shape.join(u' '), QStringLiteral("U_V KR-21 I_A KR-13"));
}

// The port goes away mid-run: exit 5 with the reason, every line whole.
void TestCli::lostLine()
{
    Instrument &instrument = serve(0, 0);
    instrument.hold(0, 2.5);
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), {QStringLiteral("--port"), port(), QStringLiteral("--interval"),
                                               QStringLiteral("50")});
    QByteArray out;
    QVERIFY(WaitForLines(p, out, 3));
    const QString path = port();
    server_->stop();
    QVERIFY(p.waitForFinished(WaitMs));
    out += p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 5);
    QVERIFY2(OneReasonLine(err), err.constData());
    QVERIFY2(err.contains(("lost the line to " + path).toUtf8()), err.constData());
    QVERIFY(out.endsWith('\n'));
    const QList<QStringList> records = ParseCsv(out);
    CHECK_WHOLE(records);
    for (qsizetype i = 1; i < records.size(); ++i)
        QVERIFY(SameValues(Values(records[i]), {2.5 / 1000}));
}

void TestCli::writeError_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("error"); // errno whose text the reason carries
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("count");
    QTest::newRow("device full") << "/dev/full" << ENOSPC << "csv" << "3";
    QTest::newRow("no such folder") << "/nonexistent-polvek-folder/out.csv" << ENOENT << "csv" << "3";
    // The run's last reading: its failure is not lost to the count reached.
    QTest::newRow("device full, the last reading") << "/dev/full" << ENOSPC << "csv" << "1";
    QTest::newRow("JSON lines, device full") << "/dev/full" << ENOSPC << "jsonl" << "3";
    QTest::newRow("JSON lines, no such folder") << "/nonexistent-polvek-folder/out.jsonl" << ENOENT << "jsonl" << "3";
    QTest::newRow("text, device full, the last reading") << "/dev/full" << ENOSPC << "text" << "1";
}

void TestCli::writeError()
{
    QFETCH(QString, file);
    QFETCH(int, error);
    QFETCH(QString, format);
    QFETCH(QString, count);
    serve(4, 0);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--count"), count,
                           QStringLiteral("--format"), format, QStringLiteral("--output"), file});
    QCOMPARE(r.exitCode, 6);
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(err.contains(file), r.err.constData());
    QVERIFY2(err.contains(QString::fromLocal8Bit(std::strerror(error)), Qt::CaseInsensitive), r.err.constData());
}

// Polls stop going out once the duration is over; the run then ends by itself.
void TestCli::duration()
{
    Instrument &instrument = serve(3, 0);
    instrument.hold(0, 1.5);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--duration"), QStringLiteral("1.5"),
                           QStringLiteral("--interval"), QStringLiteral("100")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QStringList> records = ParseCsv(r.out);
    QVERIFY(records.size() >= 2);
    CHECK_WHOLE(records);
    // elapsed_s is when each poll began; the last began before the end (with
    // room for the wall clock and the program's timer to differ a little).
    QVERIFY2(records.back()[1].toDouble() < 1.5 + 0.25, qPrintable(records.back().join(u',')));
}

void TestCli::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason"); // a part of the one line on standard error

    // The port does not exist: arguments are judged before it is opened (3).
    const char *p = "/nonexistent-polvek-port";
    QTest::newRow("unknown flag") << Args({"--port", p, "--speed", "9600"}) << "speed";
    QTest::newRow("missing value") << Args({"--port"}) << "port";
    QTest::newRow("missing value at the end") << Args({"--port", p, "--count"}) << "count";
    QTest::newRow("no port") << Args({"--count", "3"}) << "--port";
    QTest::newRow("stray argument") << Args({"--port", p, "extra"}) << "extra";
    QTest::newRow("address 256") << Args({"--port", p, "--address", "256"}) << "--address";
    QTest::newRow("address -1") << Args({"--port", p, "--address", "-1"}) << "--address";
    QTest::newRow("address not a number") << Args({"--port", p, "--address", "x1"}) << "--address";
    QTest::newRow("address hex") << Args({"--port", p, "--address", "0x10"}) << "--address";
    QTest::newRow("count negative") << Args({"--port", p, "--count", "-5"}) << "--count";
    QTest::newRow("count not a number") << Args({"--port", p, "--count", "ten"}) << "--count";
    QTest::newRow("count fractional") << Args({"--port", p, "--count", "2.5"}) << "--count";
    QTest::newRow("count zero") << Args({"--port", p, "--count", "0"}) << "--count";
    QTest::newRow("duration negative") << Args({"--port", p, "--duration", "-1"}) << "--duration";
    QTest::newRow("duration not a number") << Args({"--port", p, "--duration", "1h"}) << "--duration";
    QTest::newRow("duration infinite") << Args({"--port", p, "--duration", "inf"}) << "--duration";
    QTest::newRow("duration zero") << Args({"--port", p, "--duration", "0"}) << "--duration";
    QTest::newRow("interval 49") << Args({"--port", p, "--interval", "49"}) << "--interval";
    QTest::newRow("interval negative") << Args({"--port", p, "--interval", "-200"}) << "--interval";
    QTest::newRow("interval not a number") << Args({"--port", p, "--interval", "fast"}) << "--interval";
    QTest::newRow("count with duration") << Args({"--port", p, "--count", "3", "--duration", "2"}) << "--duration";
    QTest::newRow("from above to") << Args({"--port", p, "--search", "--from", "9", "--to", "3"}) << "--from";
    QTest::newRow("from 256") << Args({"--port", p, "--search", "--from", "256"}) << "--from";
    QTest::newRow("to negative") << Args({"--port", p, "--search", "--to", "-1"}) << "--to";
    QTest::newRow("from without search") << Args({"--port", p, "--from", "3"}) << "--from";
    QTest::newRow("count with search") << Args({"--port", p, "--search", "--count", "3"}) << "--count";
    QTest::newRow("search with list") << Args({"--port", p, "--search", "--list-ports"}) << "--list-ports";
    QTest::newRow("empty output") << Args({"--port", p, "--output", ""}) << "--output";
    QTest::newRow("unknown simulated model") << Args({"--port", "sim:KR-99"}) << "KR-99";
    QTest::newRow("simulated address 300") << Args({"--port", "sim:KR-40:300"}) << "300";
    QTest::newRow("no such config file") << Args({"--config", "/nonexistent-polvek.conf"})
                                         << "cannot read the config file /nonexistent-polvek.conf";
    QTest::newRow("set: unknown key") << Args({"--port", p, "--set", "range-x=5V"}) << "range-x";
    QTest::newRow("set: no value") << Args({"--port", p, "--set", "mode"}) << "KEY=VALUE";
    QTest::newRow("set: no unit") << Args({"--port", p, "--set", "range-u=150"}) << "range-u";
    QTest::newRow("set: a current for the voltage") << Args({"--port", p, "--set", "range-u=5mA"}) << "range-u";
    QTest::newRow("set: a unit in capitals") << Args({"--port", p, "--set", "range-i=5 MA"}) << "range-i";
    QTest::newRow("set: neither AC nor DC") << Args({"--port", p, "--set", "mode=ACDC"}) << "AC or DC";
    QTest::newRow("set: the second of two") << Args({"--port", p, "--set", "mode=AC,range-u=7;5V"}) << "7;5V";
    QTest::newRow("set with search") << Args({"--port", p, "--search", "--set", "mode=AC"}) << "--set";
    QTest::newRow("trace with list") << Args({"--list-ports", "--trace"}) << "--trace";
    QTest::newRow("address listed twice") << Args({"--port", p, "--address", "3,9,3"}) << "3 twice";
    QTest::newRow("address list with a gap") << Args({"--port", p, "--address", "3,,9"}) << "--address";
    QTest::newRow("address list with 256") << Args({"--port", p, "--address", "3,256"}) << "--address";
    QTest::newRow("all with address") << Args({"--port", p, "--all", "--address", "3"}) << "--all";
    QTest::newRow("all with search") << Args({"--port", p, "--search", "--all"}) << "--all";
    QTest::newRow("append without output") << Args({"--port", p, "--append"}) << "--append";
    QTest::newRow("append to standard output") << Args({"--port", p, "--append", "--output", "-"}) << "--append";
    QTest::newRow("rotate without output") << Args({"--port", p, "--rotate", "daily"}) << "--rotate goes with";
    QTest::newRow("rotate standard output") << Args({"--port", p, "--rotate", "daily", "--output", "-"})
                                            << "--rotate goes with";
    QTest::newRow("rotate weekly") << Args({"--port", p, "--rotate", "weekly", "--output", "x.csv"})
                                   << "--rotate must be daily or hourly, not 'weekly'";
    QTest::newRow("set: one key twice") << Args({"--port", p, "--set", "mode=AC", "--set", "mode=DC"})
                                        << "--set mode is given twice";
    QTest::newRow("set: one key twice in one") << Args({"--port", p, "--set", "mode=AC,mode=DC"})
                                               << "--set mode is given twice";
}

void TestCli::badArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    const Run r = RunRead(arguments);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
}

void TestCli::portCannotOpen_data()
{
    QTest::addColumn<QStringList>("mode");
    QTest::newRow("read") << QStringList();
    QTest::newRow("search") << QStringList{QStringLiteral("--search")};
}

// Exit 3 with the system's own reason, in English.
void TestCli::portCannotOpen()
{
    QFETCH(QStringList, mode);
    const QString path = QStringLiteral("/nonexistent-polvek-folder/ttyUSB0");
    const Run r = RunRead(QStringList{QStringLiteral("--port"), path} + mode);
    QCOMPARE(r.exitCode, 3);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(err.contains(path), r.err.constData());
    QVERIFY2(err.contains(QString::fromLocal8Bit(std::strerror(ENOENT)), Qt::CaseInsensitive), r.err.constData());
}

void TestCli::search_data()
{
    QTest::addColumn<QList<QPoint>>("instruments"); // x: model, y: address
    QTest::addColumn<QStringList>("range");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");

    const QList<QPoint> two{{1, 3}, {7, 9}};
    // One header line, then a line per instrument; the header even when none answers.
    QTest::newRow("two instruments") << two << Args({"--from", "0", "--to", "12"}) << 0
                                     << "address,model\n3,KR-12\n9,KR-40\n";
    QTest::newRow("range ends on one") << two << Args({"--from", "2", "--to", "3"}) << 0 << "address,model\n3,KR-12\n";
    QTest::newRow("none in the range") << two << Args({"--from", "4", "--to", "8"}) << 4 << "address,model\n";
    QTest::newRow("top of the bus") << QList<QPoint>{{5, 255}} << Args({"--from", "250"}) << 0
                                    << "address,model\n255,KR-31\n";
}

void TestCli::search()
{
    QFETCH(QList<QPoint>, instruments);
    QFETCH(QStringList, range);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    for (const QPoint &i : instruments)
        serve(i.x(), i.y());
    const Run r = RunRead(QStringList{QStringLiteral("--port"), port(), QStringLiteral("--search")} + range);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(r.out), out);
    if (exitCode == 0) {
        // Standard error is no terminal here: no progress either.
        QCOMPARE(r.err, QByteArray());
    } else {
        QVERIFY2(OneReasonLine(r.err), r.err.constData());
        QVERIFY2(r.err.contains("no instrument answers"), r.err.constData());
    }
}

// One instrument floods the line with noise all the time (its own replies
// stay whole): every instrument is found all the same, and the addresses that
// gave only noise are named on standard error, none of them one that answered.
void TestCli::searchOverNoise()
{
    serve(7, 3);
    serve(0, 9).setFault({Fault::Flood, 0, 10});
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--search"), QStringLiteral("--to"),
                           QStringLiteral("15")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("address,model\n3,KR-40\n9,KR-11\n"));
    const QRegularExpression said(QStringLiteral("^polvek-read: only noise came from addresse?s? ([0-9, -]+): "
                                                 "bytes that made no reply\n$"));
    const QRegularExpressionMatch m = said.match(QString::fromUtf8(r.err));
    QVERIFY2(m.hasMatch(), r.err.constData());
    for (const QString &part : m.captured(1).split(QStringLiteral(", "))) {
        const int low = part.section(u'-', 0, 0).toInt();
        const int high = part.contains(u'-') ? part.section(u'-', 1).toInt() : low;
        QVERIFY2(low <= high && high <= 15 && (high < 3 || low > 3) && (high < 9 || low > 9), r.err.constData());
    }
}

// What stays on a terminal after the bytes written to it: \r goes back to the
// start of the line and what follows overwrites it. Lines, trailing spaces cut.
QStringList Terminal(const QByteArray &bytes)
{
    QStringList lines{QString()};
    qsizetype column = 0;
    for (const QChar c : QString::fromUtf8(bytes)) {
        QString &line = lines.back();
        if (c == u'\r') {
            column = 0;
        } else if (c == u'\n') {
            lines << QString();
            column = 0;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    for (QString &line : lines) {
        while (line.endsWith(u' '))
            line.chop(1);
    }
    return lines;
}

// With standard error on a terminal the search says how far it has come, on
// one line rewritten in place, and leaves the line empty when it is done: the
// terminal holds only the list.
void TestCli::searchProgressOnATerminal()
{
    serve(1, 3);
    serve(7, 9);
    // A pseudo-terminal of the test's own, raw, so that every byte comes through as written.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QByteArray slavePath = ptsname(master);
    const int slave = ::open(slavePath.constData(), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    termios raw{};
    QVERIFY(tcgetattr(slave, &raw) == 0);
    cfmakeraw(&raw);
    QVERIFY(tcsetattr(slave, TCSANOW, &raw) == 0);
    QVERIFY(fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) == 0);
    QByteArray err;
    const auto drain = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            err.append(buffer, n);
    };

    QProcess p;
    p.setStandardErrorFile(QString::fromLocal8Bit(slavePath), QIODevice::Append);
    p.start(QStringLiteral(POLVEK_READ_EXE), {QStringLiteral("--port"), port(), QStringLiteral("--search"),
                                              QStringLiteral("--from"), QStringLiteral("0"), QStringLiteral("--to"),
                                              QStringLiteral("12")});
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(50) && clock.elapsed() < WaitMs)
        drain();
    drain();
    ::close(slave);
    ::close(master);
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QStringLiteral("address,model\n3,KR-12\n9,KR-40\n"));
    QVERIFY2(err.contains('\r'), err.constData());
    QVERIFY2(!err.contains('\n'), err.constData());
    // Each address as it is asked, with what has been found by then.
    for (const char *said : {"address 0 (1 of 13), found 0", "address 4 (5 of 13), found 1",
                             "address 12 (13 of 13), found 2"})
        QVERIFY2(err.contains(said), err.constData());
    QCOMPARE(Terminal(err), QStringList{QString()});
}

// Every port the system reports, and every pseudo-terminal symlink in /dev,
// each on its own line with the path first.
void TestCli::listPorts()
{
    const Run r = RunRead({QStringLiteral("--list-ports")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, QByteArray());
    QStringList paths;
    for (const QByteArray &line : r.out.split('\n')) {
        if (line.isEmpty())
            continue;
        paths << QString::fromUtf8(line.split('\t').front());
        QVERIFY2(QFileInfo::exists(paths.back()), line.constData());
    }
    QStringList expected;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        expected << info.systemLocation();
    for (const QFileInfo &entry : QDir(QStringLiteral("/dev")).entryInfoList({QStringLiteral("tty*")},
                                                                         QDir::AllEntries | QDir::System))
        if (entry.isSymLink() && entry.symLinkTarget().startsWith(QLatin1String("/dev/pts/")))
            expected << entry.absoluteFilePath();
    for (const QString &e : expected)
        QVERIFY2(paths.contains(e), qPrintable(e + QStringLiteral(" missing in\n") + QString::fromUtf8(r.out)));
}

void TestCli::simPort_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("model");
    QTest::newRow("KR-31") << Args({"--port", "sim:KR-31"}) << Header("P_W,U_V,I_A") << "0" << "KR-31";
    QTest::newRow("KR-40 at its address") << Args({"--port", "sim:KR-40:17"}) << Header("P_W,U_V,I_A,F_Hz,PF") << "17"
                                          << "KR-40";
    QTest::newRow("lower case, address given twice") << Args({"--port", "sim:kr-22:5", "--address", "5"})
                                                     << Header("U_V") << "5" << "KR-22";
}

// The built-in simulated instrument: readings with no hardware and no other program.
void TestCli::simPort()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, header);
    QFETCH(QString, address);
    QFETCH(QString, model);
    const Run r = RunRead(arguments + Args({"--count", "3", "--interval", "50"}));
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QStringList> records = ParseCsv(r.out);
    QCOMPARE(records.size(), 4);
    QCOMPARE(records[0].join(u','), header);
    CHECK_WHOLE(records);
    const int valueColumns = int(records[0].size()) - 5;
    for (qsizetype i = 1; i < records.size(); ++i) {
        QCOMPARE(records[i][2], address);
        QCOMPARE(records[i][3], model);
        const QList<double> v = Values(records[i]);
        // Unheld values drift but are numbers; the KR-40 in DC sends no frequency or power factor.
        for (int c = 0; c < valueColumns; ++c) {
            if (model == QLatin1String("KR-40") && c >= 3)
                QVERIFY(std::isnan(v[c]));
            else
                QVERIFY2(std::isfinite(v[c]) && v[c] > 0, qPrintable(records[i].join(u',')));
        }
    }
}

// The window's recorder and polvek-read give the same lines for the same
// instrument, but for when each poll was.
void TestCli::sameLinesAsRecorder()
{
    Instrument &instrument = serve(5, 21);
    instrument.hold(0, 1.5);
    instrument.hold(1, 24.5);
    instrument.hold(2, 40.25);
    const QString windowFile = dir_->filePath(QStringLiteral("window.csv"));
    const QString readFile = dir_->filePath(QStringLiteral("read.csv"));
    {
        polvek::QtSerialLine line;
        polvek::LinkThread link(line);
        polvek::CsvRecorder recorder;
        QObject::connect(&link, &polvek::LinkThread::reading, &recorder, &polvek::CsvRecorder::add);
        QVERIFY(recorder.start(windowFile));
        bool answered = false;
        link.start(port(), 21, this, [&](const polvek::StartResult &r) { answered = r.probe.good(); });
        QTRY_VERIFY_WITH_TIMEOUT(answered, WaitMs);
        for (int n = 1; n <= 3; ++n) {
            link.poll(21);
            QTRY_COMPARE_WITH_TIMEOUT(recorder.lineCount(), qint64(n), WaitMs);
        }
        recorder.stop();
    }
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("21"),
                           QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--output"), readFile});
    QVERIFY2(r.exitCode == 0, r.err.constData());

    const QStringList fromWindow = WithoutTimes(ReadAll(windowFile));
    QCOMPARE(fromWindow.size(), 4);
    QCOMPARE(WithoutTimes(ReadAll(readFile)), fromWindow);
    // 40.25 mA is 0.04025 A.
    QCOMPARE(fromWindow[1], QStringLiteral("21,KR-31,%1,1.5,24.5,0.04025").arg(Hex4(instrument.statusWord())));
}

// --output - is standard output: the same lines as no --output at all, and no
// file called "-".
void TestCli::dashIsStandardOutput()
{
    Instrument &instrument = serve(6, 2);
    instrument.hold(0, 612.5);
    instrument.hold(1, 230.5);
    instrument.hold(2, 2.625);
    const QStringList args{QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("2"),
                           QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--interval"),
                           QStringLiteral("50")};
    const Run plain = RunRead(args);
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    QProcess p;
    p.setWorkingDirectory(dir_->path());
    p.start(QStringLiteral(POLVEK_READ_EXE), args + QStringList{QStringLiteral("--output"), QStringLiteral("-")});
    QVERIFY(p.waitForFinished(WaitMs));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, err.constData());
    QCOMPARE(err, QByteArray());
    const QByteArray dash = p.readAllStandardOutput();

    const QStringList expected{QStringLiteral("address,model,status,P_W,U_V,I_A"),
                               QStringLiteral("2,KR-32,%1,612.5,230.5,2.625").arg(Hex4(instrument.statusWord()))};
    const QStringList lines = WithoutTimes(dash);
    QCOMPARE(lines, (QStringList{expected[0], expected[1], expected[1], expected[1]}));
    QCOMPARE(lines, WithoutTimes(plain.out));
    CHECK_WHOLE(ParseCsv(dash));
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QString TestCli::writeConfig(const QString &text)
{
    const QString path = dir_->filePath(QStringLiteral("bench.conf"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(QString(text).replace(QStringLiteral("%PORT%"), port()).toUtf8().replace("%FF%", "\xFF"));
    return path;
}

void TestCli::configFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("arguments"); // besides --config
    QTest::addColumn<int>("lines");             // readings written
    QTest::addColumn<QString>("file");          // the CSV's file in the test's folder; empty: standard output
    QTest::addColumn<bool>("ac");               // the instrument's mode afterwards

    // The instrument is a KR-21 at address 4, in DC.
    const QString all = QStringLiteral("port = %PORT%\naddress = 4\ncount = 2\ninterval = 50\noutput = out.csv\n");
    QTest::newRow("every option from the file") << all << QStringList() << 2 << "out.csv" << false;
    QTest::newRow("the command line wins")
        << QStringLiteral("port = %PORT%\naddress = 9\ncount = 5\noutput = elsewhere.csv\n")
        << Args({"--address", "4", "--count", "3", "--output", "out.csv"}) << 3 << "out.csv" << false;
    QTest::newRow("comments, blank lines, quotes, spaces")
        << QStringLiteral("# bench 3\n\n; the adapter\n  # indented\n   port   =   \"%PORT%\"   \naddress=4\n"
                          "\tcount\t=\t1\n")
        << QStringList() << 1 << QString() << false;
    QTest::newRow("a byte-order mark and CRLF line ends")
        << QStringLiteral("\uFEFFport = %PORT%\r\naddress = 4\r\ncount = 1\r\n") << QStringList() << 1 << QString()
        << false;
    // Everything after the first =, as written: no comment, no escape, no type.
    QTest::newRow("semicolon, hash, backslash and at sign in a value are kept")
        << QStringLiteral("port = %PORT%\naddress = 4\ncount = 1\noutput = run;1 #2 \\t @Invalid() =.csv\n")
        << QStringList() << 1 << "run;1 #2 \\t @Invalid() =.csv" << false;
    QTest::newRow("quotes keep the blanks inside")
        << QStringLiteral("port = %PORT%\naddress = 4\ncount = 1\noutput = \" spaced.csv\"\n") << QStringList() << 1
        << " spaced.csv" << false;
    QTest::newRow("a flag set to false is off") << all + QStringLiteral("search = false\ntrace = false\n")
                                                << QStringList() << 2 << "out.csv" << false;
    QTest::newRow("settings, one with a decimal comma")
        << all + QStringLiteral("set = range-u=7,5 V, mode=AC\n") << QStringList() << 2 << "out.csv" << true;
    QTest::newRow("a setting of the command line replaces the file's of the same key")
        << all + QStringLiteral("set = mode=AC\n") << Args({"--set", "mode=DC"}) << 2 << "out.csv" << false;
    QTest::newRow("the file's other settings stay")
        << all + QStringLiteral("set = range-u=7,5 V, mode=DC\n") << Args({"--set", "mode=AC"}) << 2 << "out.csv"
        << true;
}

// What the file says is done, what the command line says instead wins.
void TestCli::configFile()
{
    QFETCH(QString, text);
    QFETCH(QStringList, arguments);
    QFETCH(int, lines);
    QFETCH(QString, file);
    QFETCH(bool, ac);
    const bool toFile = !file.isEmpty();
    Instrument &instrument = serve(3, 4);
    instrument.setRanges(0, 2);
    const QString config = writeConfig(text);
    QProcess p;
    p.setWorkingDirectory(dir_->path());
    p.start(QStringLiteral(POLVEK_READ_EXE), QStringList{QStringLiteral("--config"), config} + arguments);
    QVERIFY(p.waitForFinished(WaitMs));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, err.constData());
    QCOMPARE(err, QByteArray());
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray csv = toFile ? ReadAll(dir_->filePath(file)) : out;
    if (toFile)
        QCOMPARE(out, QByteArray());
    const QList<QStringList> records = ParseCsv(csv);
    QCOMPARE(records.size(), lines + 1);
    CHECK_WHOLE(records);
    for (qsizetype i = 1; i < records.size(); ++i)
        QCOMPARE(records[i][2], QStringLiteral("4"));
    QCOMPARE(instrument.ac(), ac);
    if (text.contains(QLatin1String("7,5")))
        QCOMPARE(instrument.rangeU(), 0);
    QVERIFY(!QFileInfo::exists(dir_->filePath(QStringLiteral("elsewhere.csv"))));
}

void TestCli::configErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("arguments"); // besides --config
    QTest::addColumn<QString>("reason");        // follows "polvek-read: FILE" in the one line

    const QString port = QStringLiteral("port = %PORT%\n");
    QTest::newRow("unknown key") << port + QStringLiteral("# the speed\nspeed = 9600\n") << QStringList()
                                 << ":3: unknown key 'speed'";
    QTest::newRow("a short option's name") << port + QStringLiteral("h = true\n") << QStringList()
                                           << ":2: unknown key 'h'";
    QTest::newRow("a value that is not a number") << port + QStringLiteral("count = 2\naddress = x1\n")
                                                  << QStringList() << ":3: address: --address must be";
    QTest::newRow("an empty value") << QStringLiteral("output =\n") + port << QStringList()
                                    << ":1: output: --output needs a file name";
    QTest::newRow("a setting the program does not know") << port + QStringLiteral("set = range-x=5V\n")
                                                         << QStringList() << ":2: set: --set knows";
    QTest::newRow("a flag that is neither true nor false") << port + QStringLiteral("trace = yes\n") << QStringList()
                                                           << ":2: trace takes true or false, not 'yes'";
    QTest::newRow("a flag written alone") << port + QStringLiteral("trace\n") << QStringList()
                                          << ":2: 'trace' has no value";
    QTest::newRow("a key given twice") << port + QStringLiteral("count = 2\n\ncount = 3\n") << QStringList()
                                       << ":4: count is given twice (first on line 2)";
    QTest::newRow("a section") << QStringLiteral("[General]\n") + port << QStringList() << ":1: [General]: sections";
    QTest::newRow("config in the config") << port + QStringLiteral("config = other.conf\n") << QStringList()
                                          << ":2: config cannot be set";
    QTest::newRow("help in the config") << port + QStringLiteral("help = true\n") << QStringList()
                                        << ":2: help cannot be set";
    // The file's half of a clash is the line to change.
    QTest::newRow("a clash in the file") << port + QStringLiteral("duration = 5\ncount = 3\n") << QStringList()
                                         << ":2: duration: --count and --duration cannot be used together";
    QTest::newRow("clash within the file") << port + QStringLiteral("from = 3\n") << QStringList()
                                           << ":2: from: --from goes with --search only";
    QTest::newRow("a port the file names wrongly") << QStringLiteral("count = 1\nport = sim:KR-99\n") << QStringList()
                                                   << ":2: port: no simulated model 'KR-99'";
    QTest::newRow("a comment after a value") << port + QStringLiteral("address = 3 # three\n") << QStringList()
                                             << ":2: address: --address must be a whole number 0-255, not '3 # three'";
    QTest::newRow("a quote at the start only: the lines after it stay lines")
        << port + QStringLiteral("output = \"run.csv\nduration = 5\n") << QStringList()
        << ":2: output: the value has a double quote at one end only";
    QTest::newRow("a quote at the end only") << port + QStringLiteral("topic = lab3\"\n") << QStringList()
                                             << ":2: topic: the value has a double quote at one end only";
    QTest::newRow("a NUL in a value") << port + QStringLiteral("output = a") + QChar(0) + QStringLiteral("b.csv\n")
                                      << QStringList() << ":2: output: the value holds the control character U+0000";
    QTest::newRow("an escape in a value") << port + QStringLiteral("output = a\x1b[2Jb.csv\n") << QStringList()
                                          << ":2: output: the value holds the control character U+001B";
    QTest::newRow("not UTF-8") << port + QStringLiteral("output = caf%FF%.csv\n") << QStringList()
                               << ":2: not UTF-8 text";
    QTest::newRow("a section after keys") << port + QStringLiteral("[bench]\n") << QStringList()
                                          << ":2: [bench]: sections";
}

// Exit 2 with one line that names the file, the line and the key; the port is
// not touched and nothing is written.
void TestCli::configErrors()
{
    QFETCH(QString, text);
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    Instrument &instrument = serve(3, 0);
    const QString config = writeConfig(text);
    const Run r = RunRead(QStringList{QStringLiteral("--config"), config} + arguments);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    QVERIFY2(r.err.startsWith(("polvek-read: " + config + reason).toUtf8()), r.err.constData());
    QCOMPARE(instrument.frames().size(), std::size_t(0));
}

void TestCli::configNotATextFile_data()
{
    QTest::addColumn<QString>("file"); // %DIR% stands for the test's folder
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "%DIR%/none.conf" << "cannot read the config file %DIR%/none.conf: No such file";
    QTest::newRow("a folder") << "%DIR%" << "the config file %DIR% is a folder, not a text file";
    QTest::newRow("a device that never ends") << "/dev/zero" << "the config file /dev/zero is a device";
    QTest::newRow("a FIFO with no writer") << "%DIR%/fifo" << "the config file %DIR%/fifo is a pipe";
    QTest::newRow("larger than 64 KiB") << "%DIR%/big.conf" << "the config file %DIR%/big.conf is larger than 64 KiB";
}

// Exit 2 at once, with the reason: nothing waits on a pipe or reads a device
// without end.
void TestCli::configNotATextFile()
{
    QFETCH(QString, file);
    QFETCH(QString, reason);
    file.replace(QStringLiteral("%DIR%"), dir_->path());
    reason.replace(QStringLiteral("%DIR%"), dir_->path());
    QCOMPARE(::mkfifo(QFile::encodeName(dir_->filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    {
        QFile big(dir_->filePath(QStringLiteral("big.conf")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        for (int i = 0; i < 2000; ++i)
            big.write("# a comment line that is long enough to add up\n");
    }
    const Run r = RunRead({QStringLiteral("--config"), file});
    QVERIFY2(r.exitCode == 2, r.err.constData());
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
}

void TestCli::setRefused_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a range the voltmeter lacks")
        << 3 << "range-u=150V" << "the KR-21 has no voltage range 150 V (--set range-u=150V); its ranges: 7.5 V, 15 V, 30 V, 60 V";
    QTest::newRow("a range the KR-40 lacks") << 7 << "range-i=3mA" << "the KR-40 has no current range 3 mA";
    QTest::newRow("amperes, not milliamperes") << 1 << "range-i=50A" << "the KR-12 has no current range 50 A";
    QTest::newRow("a list the current meter lacks") << 1 << "range-u=15V" << "the KR-12 has no voltage range list";
    // The window hides the KR-21's current list, so there is nothing to pick.
    QTest::newRow("a list the voltmeter hides") << 3 << "range-i=5mA" << "the KR-21 has no current range list";
}

// A setting that does not fit the model that answered: exit 2 and its reason,
// no frame but the probe, and no output file.
void TestCli::setRefused()
{
    QFETCH(int, model);
    QFETCH(QString, setting);
    QFETCH(QString, reason);
    Instrument &instrument = serve(model, 0);
    const QString file = dir_->filePath(QStringLiteral("out.csv"));
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--set"), QStringLiteral("mode=AC"),
                           QStringLiteral("--set"), setting, QStringLiteral("--count"), QStringLiteral("1"),
                           QStringLiteral("--output"), file});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
    for (const auto &frame : instrument.frames())
        QCOMPARE(char(frame[2]), 'R');
    QVERIFY(!instrument.ac());
    QVERIFY(!QFileInfo::exists(file));
}

void TestCli::setNotTaken_data()
{
    QTest::addColumn<bool>("silent"); // after the P frame the instrument falls silent, or keeps its range
    QTest::addColumn<QString>("warning");
    QTest::newRow("keeps its range") << false
                                     << "the instrument did not take --set range-u=600V: it reports 75 V (status %1)";
    QTest::newRow("falls silent for a while") << true
                                              << "no status word came after --set range-u=600V to show whether the "
                                                 "instrument took it";
}

// An instrument that does not show the setting: one warning that says what it
// reports, and the readings go on.
void TestCli::setNotTaken()
{
    QFETCH(bool, silent);
    QFETCH(QString, warning);
    Instrument &instrument = serve(5, 0);
    instrument.setRanges(1, 1); // 75 V
    instrument.setFrameObserver([&instrument, silent](const std::array<std::uint8_t, 11> &frame) {
        if (frame[2] != 'P')
            return;
        // Silent for the check, then back: --count counts readings, which come after.
        if (silent)
            instrument.setFault({Fault::Silent, 0, 0, 0, 2});
        else
            instrument.setRanges(1, 1);
    });
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--set"), QStringLiteral("range-u=600V"),
                           QStringLiteral("--count"), QStringLiteral("2")});
    QCOMPARE(r.exitCode, 0);
    const QList<QStringList> records = ParseCsv(r.out);
    const auto readings = std::count_if(records.cbegin() + 1, records.cend(), [](const QStringList &line) {
        return !line.value(6).isEmpty();
    });
    QCOMPARE(readings, 2);
    QCOMPARE(QString::fromUtf8(r.err),
             QStringLiteral("polvek-read: warning: %1\n")
                 .arg(silent ? warning : warning.arg(Hex4(instrument.statusWord()))));
}

// --trace: every frame on standard error as the bus monitor lists it, the
// requests exactly as the instrument received them.
void TestCli::trace()
{
    Instrument &instrument = serve(6, 2);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("2"),
                           QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--trace")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(ParseCsv(r.out).size(), 3);
    // time, direction, bytes, what they mean
    const QRegularExpression row(QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d{3}\t(→|←)\t([0-9A-F]{2}(?: [0-9A-F]{2})*)\t(.+)$)"));
    QStringList sent;
    int replies = 0;
    const QString status = Hex4(instrument.statusWord());
    int rules = 0;
    for (const QString &line : QString::fromUtf8(r.err).split(u'\n', Qt::SkipEmptyParts)) {
        // What the instrument's replies are held to, said again only when it changes.
        if (line.startsWith(QLatin1String("polvek-read: address 2: replies checked by "))) {
            QVERIFY2(line.contains(QLatin1String("the protocol's framing, echo and checksum")), qPrintable(line));
            ++rules;
            continue;
        }
        const auto m = row.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        if (m.captured(1) == QStringLiteral("→")) {
            sent << m.captured(2);
        } else {
            ++replies;
            QVERIFY2(m.captured(3).contains(status), qPrintable(line));
        }
    }
    QStringList received;
    for (const auto &frame : instrument.frames())
        received << QString::fromLatin1(FrameBytes(frame).toHex(' ').toUpper());
    QCOMPARE(sent, received);
    // The probe, then power, voltage and current for each of the two readings.
    QCOMPARE(sent.size(), 7);
    QCOMPARE(replies, instrument.repliesSent());
    QVERIFY(rules >= 1);
}

// --reply-check, on an instrument with a sum of its own (the complement)
// whose readings move: as learnt it is read and --trace says what was
// learnt; the protocol's checks only, it is not; none, it is read and the
// run says that numbers may be wrong. Also from the config file.
void TestCli::replyCheck_data()
{
    QTest::addColumn<QString>("check");
    QTest::addColumn<bool>("inFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("auto") << "auto" << false << 0 << "replies checked by own checksum: complement";
    QTest::newRow("strict") << "strict" << false << 4 << "answers, but its replies are bad: wrong checksum";
    QTest::newRow("off") << "off" << false << 0 << "--reply-check off: replies are not checked";
    QTest::newRow("off, in the config file") << "off" << true << 0 << "--reply-check off: replies are not checked";
}

void TestCli::replyCheck()
{
    QFETCH(QString, check);
    QFETCH(bool, inFile);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    Instrument &instrument = serve(5, 4);
    Fault own;
    own.kind = Fault::Own;
    own.sum = Fault::Sum::Complement;
    instrument.setFault(own);
    QStringList args{QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("4"),
                     QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--interval"), QStringLiteral("50")};
    if (check == QLatin1String("auto"))
        args << QStringLiteral("--trace");
    QTemporaryDir dir;
    if (inFile) {
        const QString conf = dir.filePath(QStringLiteral("read.conf"));
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("reply-check = " + check.toUtf8() + "\n");
        f.close();
        args << QStringLiteral("--config") << conf;
    } else {
        args << QStringLiteral("--reply-check") << check;
    }
    const Run r = RunRead(args);
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(said), r.err.constData());
    if (exitCode == 0)
        QCOMPARE(ParseCsv(r.out).size(), 4);
}

void TestCli::numbersAsSent_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QList<Held>>("held"); // in the instrument's units
    QTest::addColumn<QStringList>("cells"); // the value cells as written
    // Sent as 1374389535 * 2^-20 mA, 1932735283 * 2^-26 V and 1374389535 *
    // 2^-28 mA: 1310.7200002670, 28.7999999970 and 5.1200000010 in binary.
    QTest::newRow("KR-12 1310.72 mA") << 1 << QList<Held>{{0, 1310.72}} << QStringList{"1.31072"};
    QTest::newRow("KR-31 28.8 V and 5.12 mA") << 5 << QList<Held>{{0, 147.456}, {1, 28.8}, {2, 5.12}}
                                              << QStringList{"147.456", "28.8", "0.00512"};
    // 93.96658 as a single is 93.966583251953125.
    QTest::newRow("KR-40 93.96658") << 7 << QList<Held>{{0, 93.96658}, {1, -0.5}, {2, 0}}
                                    << QStringList{"93.96658", "-0.5", "0", "", ""};
}

// What the instrument sent is what the file says, digit for digit.
void TestCli::numbersAsSent()
{
    QFETCH(int, model);
    QFETCH(QList<Held>, held);
    QFETCH(QStringList, cells);
    Instrument &instrument = serve(model, 0);
    for (const Held &h : held)
        instrument.hold(h.quantity, h.value);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("2")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QStringList> records = ParseCsv(r.out);
    QCOMPARE(records.size(), 3);
    for (qsizetype i = 1; i < records.size(); ++i)
        QCOMPARE(records[i].mid(5), cells);
}

void TestCli::outputIsThePort_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the device itself") << "path";
    QTest::newRow("a link to it") << "link";
    QTest::newRow("standard output") << "stdout";
}

// The CSV never goes into the serial line: exit 2 and one line that says so,
// before anything is sent.
void TestCli::outputIsThePort()
{
    QFETCH(QString, how);
    Instrument &instrument = serve(1, 0);
    QStringList args{QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("1")};
    QProcess p;
    if (how == QLatin1String("path")) {
        args << QStringLiteral("--output") << port();
    } else if (how == QLatin1String("link")) {
        const QString link = dir_->filePath(QStringLiteral("out.csv"));
        QVERIFY(QFile::link(port(), link));
        args << QStringLiteral("--output") << link;
    } else {
        p.setStandardOutputFile(port());
    }
    p.start(QStringLiteral(POLVEK_READ_EXE), args);
    QVERIFY(p.waitForFinished(WaitMs));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(OneReasonLine(err), err.constData());
    QVERIFY2(err.contains("serial port"), err.constData());
    QCOMPARE(int(instrument.frames().size()), 0);
}

#ifdef Q_OS_LINUX
// A port another program holds: exit 3, and which program, as the lock file tells.
void TestCli::portBusy()
{
    serve(1, 0);
    const QString lockDir = QStringLiteral("/var/lock");
    if (!QFileInfo(lockDir).isWritable())
        QSKIP("no writable /var/lock to hold a port's lock in");
    QLockFile lock(lockDir + QStringLiteral("/LCK..") + port().mid(5).replace(u'/', u'_'));
    QVERIFY(lock.tryLock());
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    // This process serves the pseudo-terminal: it has the device open.
    const QString expected = QStringLiteral("the port is busy: another program holds it (process %1, %2; lock file %3)")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName(), lock.fileName());
    QVERIFY2(QString::fromUtf8(r.err).contains(expected), r.err.constData());
    QVERIFY2(!r.err.contains("dialout"), r.err.constData());
}

// A port another process has locked (flock) with no lock file anyone sees, as
// a second service whose /run/lock is read-only would: refused as busy, with
// the holder, rather than read beside it.
void TestCli::portLockedWithoutLockFile()
{
    serve(1, 0);
    const int fd = ::open(QFile::encodeName(port()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closeIt = qScopeGuard([fd] { ::close(fd); });
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    const QString expected =
        QStringLiteral("the port is busy: another program holds it (process %1, %2; flock on the device)")
            .arg(QCoreApplication::applicationPid())
            .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QVERIFY2(QString::fromUtf8(r.err).contains(expected), r.err.constData());
}

// The lock file another program would leave in /tmp (which any user may
// write) for the port under test.
QString TmpLockOf(const QString &port) { return QStringLiteral("/tmp/LCK..") + port.mid(5).replace(u'/', u'_'); }

// A lock file that names no process holding the port keeps nobody off it: it
// is passed over, said once on standard error (its path, what it said, why)
// and removed, and the port is read.
void TestCli::staleLockPassedOver_data()
{
    QTest::addColumn<QByteArray>("content"); // "CHILD": the pid of a live process that does not hold the port
    QTest::addColumn<QString>("why");
    QTest::newRow("pid 1") << QByteArray("1\n") << "it says \"1\"; process 1 does not have %1 open";
    QTest::newRow("garbled") << QByteArray("garbage\x01\n") << "it says \"garbage\\x01\"; it names no process";
    QTest::newRow("empty") << QByteArray() << "it is empty";
    QTest::newRow("a process gone") << QByteArray("  2147483000\n") << "it says \"2147483000\"; process 2147483000 is gone";
    QTest::newRow("a live process not holding it") << QByteArray("CHILD") << "it says \"%2\"; process %2 does not have %1 open";
}

void TestCli::staleLockPassedOver()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    serve(7, 0);
    if (content == "1\n" && ::access("/proc/1/fd", R_OK) != 0)
        QSKIP("/proc does not tell what process 1 holds open (not root)");
    QProcess sleeper;
    if (content == "CHILD") {
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        content = QByteArray::number(sleeper.processId()) + "\npolvek\nhost\n";
        why = why.arg(QStringLiteral("%1"), QString::number(sleeper.processId()));
    }
    const QString lock = TmpLockOf(port());
    const auto removeIt = qScopeGuard([&] { QFile::remove(lock); });
    {
        QFile f(lock);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(content), content.size());
    }
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out.count('\n'), 2); // the header and the reading
    const QString said = QStringLiteral("polvek-read: warning: stale lock file %1 passed over (%2); removed\n")
                             .arg(lock, why.contains(QStringLiteral("%1")) ? why.arg(port()) : why);
    QCOMPARE(QString::fromUtf8(r.err), said);
    QVERIFY(!QFile::exists(lock));
    if (sleeper.state() != QProcess::NotRunning) {
        sleeper.kill();
        sleeper.waitForFinished();
    }
}

// A lock file that names a live process which has the port open: refused,
// exit 3, the process and the lock file named; the lock file stays.
void TestCli::liveLockHolderRefused()
{
    serve(7, 0);
    QProcess holder; // holds the port open as its standard input
    holder.setStandardInputFile(port());
    holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(holder.waitForStarted());
    const auto stopIt = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    const QString lock = TmpLockOf(port());
    const auto removeIt = qScopeGuard([&] { QFile::remove(lock); });
    {
        QFile f(lock);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(holder.processId()).rightJustified(10) + '\n');
    }
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    const QString expected = QStringLiteral("the port is busy: another program holds it (process %1, sleep; lock file %2)")
                                 .arg(holder.processId())
                                 .arg(lock);
    QVERIFY2(QString::fromUtf8(r.err).contains(expected), r.err.constData());
    QVERIFY(QFile::exists(lock));
    QCOMPARE(int(instruments_.front()->frames().size()), 0);
}

// A lock folder the reader cannot write (a service's read-only /run/lock) is
// said on standard error; the run goes on. Needs a mount namespace of its own.
void TestCli::noLockFolderIsSaid()
{
    serve(1, 0);
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("a read-only /run/lock needs root and unshare");
    // /tmp stays as it is: the program under test may live there (a fresh clone's build).
    const QString script = QStringLiteral("mount --bind /run/lock /run/lock && mount -o remount,bind,ro /run/lock "
                                          "&& exec \"$0\" \"$@\"");
    QProcess p;
    p.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                                        QStringLiteral(POLVEK_READ_EXE), QStringLiteral("--port"), port(),
                                        QStringLiteral("--count"), QStringLiteral("2")});
    QVERIFY(p.waitForFinished(WaitMs));
    const QByteArray err = p.readAllStandardError();
    if (p.exitCode() != 0 && err.contains("unshare"))
        QSKIP(err.constData()); // no mount namespaces here
    QVERIFY2(p.exitCode() == 0, err.constData());
    QVERIFY2(err == "polvek-read: warning: no lock file for " + port().toUtf8()
                 + " (/run/lock: Read-only file system); other programs are not kept off the port\n",
             err.constData());
    QCOMPARE(ParseCsv(p.readAllStandardOutput()).size(), 3);
}
#else
void TestCli::portBusy() { QSKIP("lock files are a Linux matter"); }
void TestCli::portLockedWithoutLockFile() { QSKIP("a Linux matter"); }
void TestCli::noLockFolderIsSaid() { QSKIP("a Linux matter"); }
#endif


void TestCli::severalInstruments_data()
{
    QTest::addColumn<QList<Placed>>("bench");
    QTest::addColumn<QStringList>("which"); // how polvek-read is told which to read
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QString>("header");
    // Quantities: 0 main, 1 voltage, 2 current, 3 power factor, 4 frequency.
    QTest::newRow("a KR-40 and a KR-11 by address, standard output")
        << QList<Placed>{{7, 5, {{0, 1150.5}, {1, 229.75}, {2, 5.125}, {3, 0.875}, {4, 50.0}}, "KR-40",
                          {1150.5, 229.75, 5.125, 50.0, 0.875}},
                         {0, 3, {{0, 37.25}}, "KR-11", {Empty, Empty, 37.25 / 1000, Empty, Empty}}}
        << Args({"--address", "5,3"}) << false << Header("P_W,U_V,I_A,F_Hz,PF");
    QTest::newRow("three models found by --all, into a file")
        << QList<Placed>{{3, 9, {{0, 6.125}}, "KR-21", {Empty, 6.125, Empty}},
                         {1, 7, {{0, 37.25}}, "KR-12", {Empty, Empty, 37.25 / 1000}},
                         {6, 12, {{0, 612.5}, {1, 230.5}, {2, 2.625}}, "KR-32", {612.5, 230.5, 2.625}}}
        << Args({"--all", "--from", "6", "--to", "12"}) << true << Header("P_W,U_V,I_A");
}

// Several instruments of different models on one line, one stream: the union
// of their columns, and every row its own instrument's model and values.
void TestCli::severalInstruments()
{
    QFETCH(QList<Placed>, bench);
    QFETCH(QStringList, which);
    QFETCH(bool, toFile);
    QFETCH(QString, header);
    for (const Placed &placed : bench) {
        Instrument &instrument = serve(placed.model, placed.address);
        instrument.setAc(true);
        for (const Held &h : placed.held)
            instrument.hold(h.quantity, h.value);
    }
    const QString file = dir_->filePath(QStringLiteral("bench.csv"));
    QStringList arguments{QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("12"),
                          QStringLiteral("--interval"), QStringLiteral("50")};
    arguments << which;
    if (toFile)
        arguments << QStringLiteral("--output") << file;
    const Run r = RunRead(arguments);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QByteArray csv = toFile ? ReadAll(file) : r.out;
    if (toFile)
        QCOMPARE(r.out, QByteArray());

    const QList<QStringList> records = ParseCsv(csv);
    QCOMPARE(records.size(), 13); // --count counts the rows of all instruments
    QCOMPARE(records[0].join(u','), header);
    CHECK_WHOLE(records);
    QMap<int, int> rows;
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QStringList &line = records[i];
        const auto placed = std::find_if(bench.begin(), bench.end(),
                                         [&](const Placed &p) { return QString::number(p.address) == line[2]; });
        QVERIFY2(placed != bench.end(), qPrintable(line.join(u',')));
        QCOMPARE(line[3], placed->name);
        const QList<double> values = Values(line);
        QVERIFY2(SameValues(values, placed->expected),
                 qPrintable(line.join(u',') + QStringLiteral(" expected ") + Show(placed->expected)));
        ++rows[placed->address];
    }
    // Each takes its turn.
    for (const Placed &placed : bench)
        QVERIFY2(rows.value(placed.address) >= 12 / int(bench.size()) - 1, qPrintable(QString::number(placed.address)));
}

// An address where nobody answers costs no run: its rows carry the address
// alone, the others' rows go on.
void TestCli::silentAmongSeveral()
{
    Instrument &kr31 = serve(5, 4);
    kr31.hold(1, 24.5);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("4,9"),
                           QStringLiteral("--duration"), QStringLiteral("2.5"), QStringLiteral("--interval"),
                           QStringLiteral("50")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QStringList> records = ParseCsv(r.out);
    QCOMPARE(records[0].join(u','), Header("P_W,U_V,I_A"));
    CHECK_WHOLE(records);
    int silent = 0;
    int live = 0;
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QStringList &line = records[i];
        if (line[2] == QLatin1String("9")) {
            ++silent;
            QCOMPARE(line.mid(3).join(u','), QStringLiteral(",,,,"));
        } else {
            ++live;
            QCOMPARE(line[2], QStringLiteral("4"));
            QCOMPARE(line[3], QStringLiteral("KR-31"));
            QCOMPARE(line[6], QStringLiteral("24.5"));
        }
    }
    QVERIFY(silent >= 1);
    QVERIFY2(live > 4 * silent, qPrintable(QStringLiteral("%1 rows of 4, %2 of 9").arg(live).arg(silent)));
}

// --output naming a folder: a file per instrument, each as a run of that
// instrument alone would write it.
void TestCli::folderOutput()
{
    serve(7, 5).hold(1, 229.75);
    serve(3, 9).hold(0, 6.125);
    const QString folder = dir_->filePath(QStringLiteral("runs"));
    QVERIFY(QDir().mkdir(folder));
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("5,9"),
                           QStringLiteral("--count"), QStringLiteral("8"), QStringLiteral("--interval"),
                           QStringLiteral("50"), QStringLiteral("--output"), folder});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(r.out, QByteArray());
    const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 2);
    int rows = 0;
    for (const QString &name : files) {
        const bool kr40 = name.contains(QLatin1String("KR-40"));
        QVERIFY2(name.contains(kr40 ? QLatin1String("adr5") : QLatin1String("adr9")), qPrintable(name));
        const QList<QStringList> records = ParseCsv(ReadAll(QDir(folder).filePath(name)));
        QCOMPARE(records[0].join(u','), kr40 ? Header("P_W,U_V,I_A,F_Hz,PF") : Header("U_V"));
        CHECK_WHOLE(records);
        for (qsizetype i = 1; i < records.size(); ++i) {
            QCOMPARE(records[i][2], kr40 ? QStringLiteral("5") : QStringLiteral("9"));
            QCOMPARE(records[i][kr40 ? 6 : 5], kr40 ? QStringLiteral("229.75") : QStringLiteral("6.125"));
        }
        QVERIFY(records.size() > 1);
        rows += int(records.size()) - 1;
    }
    QCOMPARE(rows, 8);
}

void TestCli::noneAnswers_data()
{
    QTest::addColumn<QStringList>("which");
    QTest::addColumn<QString>("reason");
    QTest::newRow("none of the addresses") << Args({"--address", "4,6"}) << "no instrument answers at addresses 4, 6";
    QTest::newRow("nothing found by --all") << Args({"--all", "--from", "0", "--to", "3"})
                                            << "no instrument answers at addresses 0-3";
}

// Exit 4 only when no instrument answers at all.
void TestCli::noneAnswers()
{
    QFETCH(QStringList, which);
    QFETCH(QString, reason);
    serve(7, 5);
    const Run r = RunRead(QStringList{QStringLiteral("--port"), port(), QStringLiteral("--count"), QStringLiteral("3")}
                          + which);
    QCOMPARE(r.exitCode, 4);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
}

// A start that meets a line where nothing good answers asks for a while
// (two seconds) before it gives up, and says which it was: silence, or
// replies that are bad. Noise that ends within that time costs nothing.
void TestCli::noisyStart_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("replies"); // the fault spoils this many replies; 0: all
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("silent") << int(Fault::Silent) << 0 << 4 << "no instrument answers at address 9 on ";
    QTest::newRow("every sum spoilt")
        << int(Fault::BadSum) << 0 << 4 << "the instrument at 9 on %1 answers, but its replies are bad: wrong checksum";
    QTest::newRow("garbage for the first replies") << int(Fault::Garbage) << 5 << 0 << "";
}

void TestCli::noisyStart()
{
    QFETCH(int, kind);
    QFETCH(int, replies);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    Instrument &instrument = serve(5, 9);
    instrument.setFault({Fault::Kind(kind), kind == int(Fault::Garbage) ? 13 : 0, 0, 0, replies});
    QElapsedTimer clock;
    clock.start();
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("9"),
                           QStringLiteral("--count"), QStringLiteral("2")});
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    if (exitCode == 0) {
        QCOMPARE(ParseCsv(r.out).size(), 3);
        return;
    }
    // It kept asking for about two seconds: not one request, then the end.
    QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
    int asked = 0;
    for (const auto &f : instrument.frames())
        asked += f[1] == 9;
    QVERIFY2(asked >= 3, qPrintable(QString::number(asked)));
    QVERIFY2(OneReasonLine(r.err), r.err.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(said.contains(u'%') ? said.arg(port()) : said), r.err.constData());
}

// --reconnect, and the instruments switched on after the service started:
// nothing ends; it says once that it is waiting and why, and reads from the
// first good reply.
void TestCli::startBeforeSwitchedOn()
{
    Instrument &instrument = serve(3, 9);
    instrument.hold(0, 1.5);
    instrument.setFault({Fault::Silent});
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), {QStringLiteral("--port"), port(), QStringLiteral("--address"),
                                               QStringLiteral("9"), QStringLiteral("--reconnect"),
                                               QStringLiteral("--count"), QStringLiteral("3")});
    QVERIFY(p.waitForStarted());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("waiting"), WaitMs);
    QCOMPARE(p.state(), QProcess::Running);
    instrument.setFault({}); // switched on
    QVERIFY(p.waitForFinished(WaitMs));
    err += p.readAllStandardError();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, err.constData());
    const QList<QByteArray> lines = err.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QString::fromUtf8(lines[0]),
             QStringLiteral("polvek-read: waiting: no instrument answers at address 9 on %1").arg(port()));
    QCOMPARE(lines[1], QByteArray("polvek-read: address 9 answers now"));
    const QList<QStringList> records = ParseCsv(p.readAllStandardOutput());
    QVERIFY(records.size() >= 2);
    QCOMPARE(records.back()[5].toDouble(), 1.5);
}

// Forty addresses listed and one instrument switched on: --duration ends the
// run on time, however many are still to be asked, and the run names those
// that never answered.
void TestCli::durationAmongSilentAddresses()
{
    Instrument &instrument = serve(0, 0);
    instrument.hold(0, 2.5);
    QStringList addresses;
    for (int a = 0; a <= 40; ++a)
        addresses << QString::number(a);
    QElapsedTimer clock;
    clock.start();
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), addresses.join(u','),
                           QStringLiteral("--duration"), QStringLiteral("3")});
    const qint64 took = clock.elapsed();
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Wide for a loaded machine: a program's start, and a poll under way at the end.
    QVERIFY2(took < 3000 + 3000, qPrintable(QString::number(took)));
    QVERIFY2(r.err.contains("polvek-read: never answered: addresses 1-40\n"), r.err.constData());
    int read = 0;
    for (const QStringList &record : ParseCsv(r.out))
        read += record.size() > 5 && record[2] == QStringLiteral("0") && !record[5].isEmpty();
    QVERIFY2(read >= 5, qPrintable(QString::number(read)));
}

// --reconnect: the adapter goes and comes back under its name; the file goes
// on with a gap, one line says the loss and one the return, and the run ends
// well.
void TestCli::reconnect()
{
    Instrument &instrument = serve(7, 5);
    instrument.hold(1, 229.75);
    const QString link = dir_->filePath(QStringLiteral("ttyBENCH"));
    QVERIFY(server_->makeLink(link));
    const QString file = dir_->filePath(QStringLiteral("night.csv"));
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), {QStringLiteral("--port"), link, QStringLiteral("--address"),
                                               QStringLiteral("5"), QStringLiteral("--interval"), QStringLiteral("50"),
                                               QStringLiteral("--reconnect"), QStringLiteral("--output"), file});
    QVERIFY(p.waitForStarted());
    const auto rows = [&] { return ParseCsv(ReadAll(file)).size() - 1; };
    QTRY_VERIFY_WITH_TIMEOUT(rows() >= 3, WaitMs);
    server_.reset(); // pulled out
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("reconnecting"), WaitMs);
    const qsizetype before = rows();
    QTest::qWait(1500);
    QCOMPARE(p.state(), QProcess::Running);

    PtyServer again(instrument); // plugged in again
    QVERIFY(again.start());
    QVERIFY(again.makeLink(link));
    QTRY_VERIFY_WITH_TIMEOUT(rows() >= before + 3, WaitMs);
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(WaitMs));
    err += p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, err.constData());
    const QList<QByteArray> lines = err.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains(("lost the line to " + link).toUtf8()) && lines[0].endsWith("; reconnecting"),
             err.constData());
    QVERIFY2(QRegularExpression(QStringLiteral("the line to .* is back after \\d+\\.\\d s$"))
                 .match(QString::fromUtf8(lines[1]))
                 .hasMatch(),
             err.constData());

    // One header, and between the rows before and after, the outage.
    const QList<QStringList> records = ParseCsv(ReadAll(file));
    CHECK_WHOLE(records);
    double gap = 0;
    for (qsizetype i = 1; i < records.size(); ++i) {
        QCOMPARE(records[i][2], QStringLiteral("5"));
        QCOMPARE(records[i][3], QStringLiteral("KR-40"));
        if (i > 1)
            gap = std::max(gap, records[i][1].toDouble() - records[i - 1][1].toDouble());
    }
    QVERIFY2(gap >= 1.5, qPrintable(QString::number(gap)));
}

void TestCli::append_data()
{
    QTest::addColumn<QString>("first");  // the simulated port of the earlier run
    QTest::addColumn<QString>("second"); // and of the run that follows it
    QTest::addColumn<bool>("append");
    QTest::addColumn<int>("rows");     // in run.csv afterwards
    QTest::addColumn<int>("nextRows"); // in run-2.csv afterwards, -1: none there
    QTest::newRow("one instrument, --append: goes on") << "sim:KR-31:4" << "sim:KR-31:4" << true << 6 << -1;
    QTest::newRow("one instrument, no --append: replaced") << "sim:KR-31:4" << "sim:KR-31:4" << false << 3 << -1;
    QTest::newRow("another model: the next file") << "sim:KR-31:4" << "sim:KR-32:4" << true << 3 << 3;
    QTest::newRow("several, the same union: goes on")
        << "sim:KR-21:5,KR-11:3" << "sim:KR-21:5,KR-11:3" << true << 6 << -1;
    QTest::newRow("several, another union: the next file")
        << "sim:KR-21:5,KR-11:3" << "sim:KR-31:5,KR-11:3" << true << 3 << 3;
}

// A run started again (a service restarted after a failure) keeps what the
// earlier one wrote.
void TestCli::append()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, append);
    QFETCH(int, rows);
    QFETCH(int, nextRows);
    const QString file = dir_->filePath(QStringLiteral("run.csv"));
    const QStringList common{QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--interval"),
                             QStringLiteral("50"), QStringLiteral("--output"), file};
    Run r = RunRead(QStringList{QStringLiteral("--port"), first} + common);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QByteArray earlier = ReadAll(file);
    QStringList again = QStringList{QStringLiteral("--port"), second} + common;
    if (append)
        again << QStringLiteral("--append");
    r = RunRead(again);
    QVERIFY2(r.exitCode == 0, r.err.constData());

    const QByteArray now = ReadAll(file);
    const QList<QStringList> records = ParseCsv(now);
    CHECK_WHOLE(records);
    QCOMPARE(records.size(), rows + 1);
    QCOMPARE(now.count("time,"), 1); // one header
    if (rows > 3 || nextRows >= 0)
        QVERIFY(now.startsWith(earlier)); // nothing of the earlier run lost
    const QString next = dir_->filePath(QStringLiteral("run-2.csv"));
    QCOMPARE(QFileInfo::exists(next), nextRows >= 0);
    // Going elsewhere than the file named is said, once, with why.
    if (nextRows >= 0)
        QVERIFY2(OneReasonLine(r.err) && r.err.contains(("the readings go on in \"" + next + "\": ").toUtf8())
                     && r.err.contains(("\"" + file + "\"").toUtf8()),
                 r.err.constData());
    else
        QCOMPARE(r.err, QByteArray());
    if (nextRows >= 0) {
        const QList<QStringList> more = ParseCsv(ReadAll(next));
        CHECK_WHOLE(more);
        QCOMPARE(more.size(), nextRows + 1);
    }
}

void TestCli::setOnSeveral_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason"); // on standard error, when refused
    QTest::newRow("both have it: each is set") << "mode=AC" << 0 << QString();
    QTest::newRow("the voltmeter has no current ranges: none is set") << "range-i=200mA" << 2 << "address 9";
}

// --set with several instruments: checked against every one's model before
// anything goes out, then sent to each at its own address.
void TestCli::setOnSeveral()
{
    QFETCH(QString, setting);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    Instrument &kr31 = serve(5, 4);
    Instrument &kr21 = serve(3, 9);
    const Run r = RunRead({QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("4,9"),
                           QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--set"), setting});
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    QVERIFY2(r.err.contains(reason.toUtf8()), r.err.constData());
    // Every instrument on the bus hears every frame: counted by address.
    for (Instrument *instrument : {&kr31, &kr21}) {
        int commands = 0;
        for (const auto &f : instrument->frames())
            if ((f[2] == 'P' || f[2] == 'M') && f[1] == (instrument == &kr31 ? 4 : 9))
                ++commands;
        QCOMPARE(commands, exitCode == 0 ? 1 : 0);
        QCOMPARE(instrument->ac(), exitCode == 0);
    }
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
