// polvek-read as a test station runs it: readings checked against --limit,
// the alarm column, the exit status that gives the verdict (and the codes
// that win over it), and the statistics --stats writes at the end of a run,
// also one stopped by a signal. Against simulated instruments on a
// pseudo-terminal, values held where the test wants them.

#include "Instrument.h"
#include "PtyBench.h"
#include "PtyServer.h"
#include "ReadProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <limits>
#include <sys/stat.h>
#include <memory>
#include <vector>

using polvek::sim::Fault;
using polvek::sim::Instrument;
using polvek::sim::PtyServer;

namespace {

// The cells of each line after the header, split at commas (no cell of
// polvek-read's CSV needs quotes).
QList<QStringList> Lines(const QByteArray &csv)
{
    QList<QStringList> out;
    for (const QByteArray &line : csv.split('\n'))
        if (!line.isEmpty())
            out << QString::fromUtf8(line).split(u',');
    return out;
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject ReadJson(const QString &path) { return QJsonDocument::fromJson(ReadFile(path)).object(); }

// The instrument at address in a --stats file.
QJsonObject StatsOf(const QJsonObject &root, int address)
{
    for (const QJsonValue &v : root.value(QStringLiteral("instruments")).toArray())
        if (v.toObject().value(QStringLiteral("address")).toInt() == address)
            return v.toObject();
    return {};
}

} // namespace

class TestCliLimits : public QObject, PtyBench {
    Q_OBJECT

private slots:
    void init();
    void verdict_data();
    void verdict();
    void instrumentsWithTheirOwnLimits();
    void worseWinsOverTheVerdict_data();
    void worseWinsOverTheVerdict();
    void statsOnSignal();
    void statsToAPipe();
    void noFiniteValue_data();
    void noFiniteValue();
    void limitsInAConfigFile();
    void badLimits_data();
    void badLimits();

private:
    QString file(const char *name) const { return dir_->filePath(QString::fromLatin1(name)); }
};

void TestCliLimits::init() { resetBench(); }

// A KR-31 held at 12.5 W, 230.5 V and 50 mA, read three times against the
// limits given: the alarm column says which bound each reading crossed, and
// the exit status whether any did.
void TestCliLimits::verdict_data()
{
    QTest::addColumn<QStringList>("limits");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("alarm"); // of every line
    QTest::addColumn<QString>("err");
    QTest::newRow("inside") << QStringList{"U_V=220:240"} << 0 << "" << "";
    QTest::newRow("above") << QStringList{"U_V=220:230"} << 7 << "U_V>230"
                           << "polvek-read: 3 of 3 readings were outside their limits\n";
    QTest::newRow("below, upper side open") << QStringList{"U_V=231:"} << 7 << "U_V<231"
                                            << "polvek-read: 3 of 3 readings were outside their limits\n";
    QTest::newRow("lower side open, inside") << QStringList{"I_A=:0.05"} << 0 << "" << "";
    // The current comes in mA and is checked in A, as the CSV writes it.
    QTest::newRow("mA checked in A, with another column")
        << QStringList{"i_a=:0.0499", "P_W=12.5:12.5"} << 7 << "I_A>0.0499"
        << "polvek-read: 3 of 3 readings were outside their limits\n";
    QTest::newRow("several in one value, decimal comma")
        << QStringList{"U_V=230,6:,P_W=:12"} << 7 << "P_W>12;U_V<230.6"
        << "polvek-read: 3 of 3 readings were outside their limits\n";
    // A column the model does not have checks nothing: said, and not a failure.
    QTest::newRow("no such column on the model")
        << QStringList{"F_Hz=49:51"} << 0 << ""
        << "polvek-read: warning: --limit F_Hz=49:51 is not checked: no instrument that answered has F_Hz\n";
}

void TestCliLimits::verdict()
{
    QFETCH(QStringList, limits);
    QFETCH(int, code);
    QFETCH(QString, alarm);
    QFETCH(QString, err);
    Instrument &kr31 = serve(5, 3);
    kr31.hold(0, 12.5);
    kr31.hold(1, 230.5);
    kr31.hold(2, 50);
    QStringList args{"--port", port(), "--address", "3", "--count", "3", "--interval", "50"};
    for (const QString &l : limits)
        args << QStringLiteral("--limit") << l;
    const ReadProcessRun r = RunRead(args);
    QCOMPARE(r.exitCode, code);
    QCOMPARE(QString::fromUtf8(r.err), err);
    const QList<QStringList> lines = Lines(r.out);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0].join(u','), QStringLiteral("time,elapsed_s,address,model,status,P_W,U_V,I_A,alarm"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QCOMPARE(lines[i].size(), 9);
        QCOMPARE(lines[i][6], QStringLiteral("230.5"));
        QCOMPARE(lines[i][8], alarm);
    }
}

// Two voltmeters, one limit for all and a tighter one for address 9: each is
// checked against its own, in the one stream and in the statistics.
void TestCliLimits::instrumentsWithTheirOwnLimits()
{
    serve(3, 3).hold(0, 6.25);
    serve(3, 9).hold(0, 6.25);
    const QString stats = file("run.json");
    const ReadProcessRun r = RunRead({"--port", port(), "--address", "3,9", "--count", "6", "--interval", "50",
                                      "--limit", "U_V=6:7", "--limit", "9:U_V=:6.2", "--stats", stats});
    QCOMPARE(r.exitCode, 7);
    const QList<QStringList> lines = Lines(r.out);
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines[0].join(u','), QStringLiteral("time,elapsed_s,address,model,status,U_V,alarm"));
    int nine = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const bool at9 = lines[i][2] == QLatin1String("9");
        nine += at9;
        QCOMPARE(lines[i][6], at9 ? QStringLiteral("U_V>6.2") : QString());
    }
    QCOMPARE(r.err, QByteArray("polvek-read: " + QByteArray::number(nine) + " of 6 readings were outside their limits\n"));

    const QJsonObject root = ReadJson(stats);
    QCOMPARE(root.value("instruments").toArray().size(), 2);
    for (int address : {3, 9}) {
        const QJsonObject o = StatsOf(root, address);
        QCOMPARE(o.value("model").toString(), QStringLiteral("KR-21"));
        const int polls = o.value("polls").toInt();
        QCOMPARE(polls, address == 9 ? nine : 6 - nine);
        QCOMPARE(o.value("missed").toInt(), 0);
        QCOMPARE(o.value("out_of_limits").toInt(), address == 9 ? nine : 0);
        const QJsonObject u = o.value("quantities").toObject().value("U_V").toObject();
        QCOMPARE(u.value("count").toInt(), polls);
        QCOMPARE(u.value("missed").toInt(), 0);
        QCOMPARE(u.value("min").toDouble(), 6.25);
        QCOMPARE(u.value("max").toDouble(), 6.25);
        QCOMPARE(u.value("mean").toDouble(), 6.25);
        if (polls > 1)
            QCOMPARE(u.value("std").toDouble(), 0.0);
        else
            QVERIFY(u.value("std").isNull());
        QCOMPARE(u.value("low").isNull(), address == 9);
        QCOMPARE(u.value("high").toDouble(), address == 9 ? 6.2 : 7.0);
        QCOMPARE(u.value("outside").toInt(), address == 9 ? nine : 0);
    }
}

// A unit out of limits on a line that then fails, or an instrument that never
// answers: the run's failure is what the exit status says, not the verdict.
void TestCliLimits::worseWinsOverTheVerdict_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("code");
    QTest::newRow("line lost: 5") << false << 5;
    QTest::newRow("nothing answers: 4") << true << 4;
}

void TestCliLimits::worseWinsOverTheVerdict()
{
    QFETCH(bool, silent);
    QFETCH(int, code);
    Instrument &kr21 = serve(3, 0);
    kr21.hold(0, 9.5);
    if (silent)
        kr21.setFault({Fault::Silent});
    const QString stats = file("run.json");
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), {"--port", port(), "--interval", "50", "--limit", "U_V=:9", "--stats", stats});
    QVERIFY(p.waitForStarted());
    if (!silent) {
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).count('\n') >= 3, ReadProcessWaitMs);
        QVERIFY(out.contains(",U_V>9\n"));
        server_->stop();
    }
    QVERIFY(p.waitForFinished(ReadProcessWaitMs));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), code);
    // The statistics are written all the same, with what was read.
    const QJsonObject o = StatsOf(ReadJson(stats), 0);
    QCOMPARE(o.value("address").toInt(), 0);
    QCOMPARE(o.value("out_of_limits").toInt() > 0, !silent);
}

// Stopped by SIGTERM: the statistics count exactly the lines written.
void TestCliLimits::statsOnSignal()
{
    Instrument &kr40 = serve(7, 1);
    kr40.setAc(true);
    for (const auto &[q, v] : {std::pair{0, 1150.5}, {1, 229.75}, {2, 5.125}, {3, 0.875}, {4, 50.0}})
        kr40.hold(q, v);
    const QString csv = file("run.csv");
    const QString stats = file("run.json");
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE),
            {"--port", port(), "--address", "1", "--interval", "50", "--output", csv, "--stats", stats});
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Lines(ReadFile(csv)).size() >= 4, ReadProcessWaitMs);
    QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
    QVERIFY(p.waitForFinished(ReadProcessWaitMs));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardError(), QByteArray());
    const qsizetype rows = Lines(ReadFile(csv)).size() - 1;
    const QJsonObject root = ReadJson(stats);
    QVERIFY(!root.value("from").toString().isEmpty());
    QVERIFY(root.value("to").toString() >= root.value("from").toString());
    const QJsonObject o = StatsOf(root, 1);
    QCOMPARE(o.value("model").toString(), QStringLiteral("KR-40"));
    QCOMPARE(o.value("polls").toInt(), rows);
    QVERIFY(!o.contains("out_of_limits")); // no limits given
    const QJsonObject q = o.value("quantities").toObject();
    QCOMPARE(q.keys(), (QStringList{"F_Hz", "I_A", "PF", "P_W", "U_V"}));
    QCOMPARE(q.value("F_Hz").toObject().value("count").toInt(), rows);
    QCOMPARE(q.value("PF").toObject().value("mean").toDouble(), 0.875);
    QCOMPARE(q.value("I_A").toObject().value("max").toDouble(), 5.125);
    QVERIFY(!q.value("U_V").toObject().contains("low"));
}

// --stats naming a FIFO (as a device or /dev/stdout is): the statistics go
// into it, and it stays what it was, not replaced by a file of them.
void TestCliLimits::statsToAPipe()
{
    serve(0, 2);
    const QString fifo = file("stats.pipe");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess reader;
    reader.start(QStringLiteral("cat"), {fifo});
    QVERIFY(reader.waitForStarted());
    const ReadProcessRun r =
        RunRead({"--port", port(), "--address", "2", "--count", "2", "--output", file("run.csv"), "--stats", fifo});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(reader.waitForFinished(ReadProcessWaitMs));
    const QJsonObject root = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    QCOMPARE(StatsOf(root, 2).value("polls").toInt(), 2);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(fifo).constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
}

// A meter that sends a number that is none (NaN, infinite) fails a limit on
// that quantity: marked in the alarm column, counted outside in --stats, and
// the verdict is exit 7. Without a limit on it, it is only a reading missed.
void TestCliLimits::noFiniteValue_data()
{
    QTest::addColumn<double>("voltage"); // what the KR-40 sends, as a single
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("alarm");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << "U_V=220:240" << "U_V:nan";
    QTest::newRow("infinite") << inf << "U_V=220:240" << "U_V:inf";
    QTest::newRow("minus infinite, one side open") << -inf << "U_V=:240" << "U_V:-inf";
    QTest::newRow("no limit on it") << std::numeric_limits<double>::quiet_NaN() << "I_A=:10" << "";
}

void TestCliLimits::noFiniteValue()
{
    QFETCH(double, voltage);
    QFETCH(QString, limit);
    QFETCH(QString, alarm);
    Instrument &kr40 = serve(7, 1);
    kr40.hold(1, voltage);
    kr40.hold(2, 5.125);
    const QString stats = file("run.json");
    const ReadProcessRun r =
        RunRead({"--port", port(), "--address", "1", "--count", "3", "--interval", "50", "--limit", limit, "--stats", stats});
    const bool judged = !alarm.isEmpty();
    QCOMPARE(r.exitCode, judged ? 7 : 0);
    QCOMPARE(QString::fromUtf8(r.err),
             judged ? QStringLiteral("polvek-read: 3 of 3 readings were outside their limits\n") : QString());
    const QList<QStringList> lines = Lines(r.out);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0].join(u','), QStringLiteral("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF,alarm"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QCOMPARE(lines[i][6], QString()); // no number to write
        QCOMPARE(lines[i][7], QStringLiteral("5.125"));
        QCOMPARE(lines[i][10], alarm);
    }
    const QJsonObject o = StatsOf(ReadJson(stats), 1);
    QCOMPARE(o.value("out_of_limits").toInt(), judged ? 3 : 0);
    const QJsonObject u = o.value("quantities").toObject().value("U_V").toObject();
    QCOMPARE(u.value("count").toInt(), 0);
    QCOMPARE(u.value("missed").toInt(), 3);
    if (judged)
        QCOMPARE(u.value("outside").toInt(), 3);
}

// A service's config file holds the limits and the statistics file; a limit
// on the command line wins over the file's for the same column, and only it.
void TestCliLimits::limitsInAConfigFile()
{
    Instrument &kr31 = serve(5, 3);
    kr31.hold(0, 12.5);
    kr31.hold(1, 230.5);
    kr31.hold(2, 50);
    const QString config = file("bench.conf");
    const QString stats = file("bench.json");
    {
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("port = %1\naddress = 3\nlimit = U_V=220:230, P_W=:12\nstats = %2\n")
                    .arg(port(), stats)
                    .toUtf8());
    }
    const ReadProcessRun r = RunRead({"--config", config, "--count", "2", "--interval", "50", "--limit", "U_V=220:240"});
    QCOMPARE(r.exitCode, 7);
    const QList<QStringList> lines = Lines(r.out);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[1].back(), QStringLiteral("P_W>12"));
    const QJsonObject u = StatsOf(ReadJson(stats), 3).value("quantities").toObject().value("U_V").toObject();
    QCOMPARE(u.value("high").toDouble(), 240.0);
}

void TestCliLimits::badLimits_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("err");
    QTest::newRow("no bounds") << QStringList{"--limit", "U_V"}
                               << "--limit takes [ADDRESS:]COLUMN=LOW:HIGH (U_V=220:240, 3:I_A=:0.005), not 'U_V'";
    QTest::newRow("unknown column") << QStringList{"--limit", "V=1:2"} << "--limit 'V=1:2': no column 'V' (P_W, U_V, I_A, F_Hz, PF)";
    QTest::newRow("low above high") << QStringList{"--limit", "U_V=240:220"}
                                    << "--limit 'U_V=240:220': the lower bound 240 is above the upper bound 220";
    QTest::newRow("no bound at all") << QStringList{"--limit", "U_V=:"}
                                     << "--limit 'U_V=:': a limit needs a lower or an upper bound, not ':'";
    QTest::newRow("bad address") << QStringList{"--limit", "300:U_V=1:2"}
                                 << "--limit '300:U_V=1:2': the address must be 0-255, not '300'";
    QTest::newRow("address not read") << QStringList{"--address", "3", "--limit", "9:U_V=1:2"}
                                      << "--limit 9:U_V=1:2 is for address 9, which is not read (--address)";
    QTest::newRow("stats and CSV both on standard output")
        << QStringList{"--stats", "-"} << "--stats - and the readings cannot both go to standard output; give --output FILE";
}

void TestCliLimits::badLimits()
{
    QFETCH(QStringList, args);
    QFETCH(QString, err);
    const ReadProcessRun r = RunRead(QStringList{"--port", "sim:KR-21"} + args);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("polvek-read: ") + err + u'\n');
    QCOMPARE(r.out, QByteArray());
}

QTEST_GUILESS_MAIN(TestCliLimits)
#include "test_cli_limits.moc"
