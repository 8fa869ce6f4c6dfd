// polvek-read --mqtt as a script would run it, against its built-in simulated
// instrument and a private Mosquitto broker on 127.0.0.1: the JSON equals the
// CSV (in a file or on standard output), publishing alone writes no CSV,
// presence and the last will, the broker going away mid-run, a broker that
// cannot be reached at start, and a password from a file.

#include "MqttBroker.h"

#include <QFile>
#include <QMap>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace mqtttest;

namespace {

struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run PolvekRead(const QStringList &args, int timeoutMs = 20000, const QProcessEnvironment &env = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(QStringLiteral(POLVEK_READ_EXE), args);
    Run r;
    if (!p.waitForStarted() || !p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "did not finish: " + p.readAllStandardError();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The sim's lines have no quoted cells, so a plain split will do.
QList<QByteArrayList> CsvRows(const QByteArray &text)
{
    QList<QByteArrayList> rows;
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty())
            rows.append(line.split(','));
    return rows;
}

QList<QByteArrayList> CsvRows(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? CsvRows(f.readAll()) : QList<QByteArrayList>();
}

// "... P readings published, M not published" from polvek-read's summary;
// "sent" for "published" where the broker confirmed nothing (QoS 0).
bool Summary(const QByteArray &err, qint64 *published, qint64 *missed, QString *word = nullptr)
{
    static const QRegularExpression re(QStringLiteral("(\\d+) readings? (published|sent), (\\d+) not \\2"));
    const auto m = re.match(QString::fromUtf8(err));
    if (!m.hasMatch())
        return false;
    *published = m.captured(1).toLongLong();
    *missed = m.captured(3).toLongLong();
    if (word)
        *word = m.captured(2);
    return true;
}

} // namespace

class TestMqttCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void jsonEqualsCsv_data();
    void jsonEqualsCsv();
    void publishOnly();
    void killedReaderLeavesWill();
    void brokerGoneMidRunLosesNoPoll();
    void brokerUnreachableAtStart_data();
    void brokerUnreachableAtStart();
    void passwordFromFile();
    void severalUnderTheirOwnPrefixes();
    void caFileNotACertificate_data();
    void caFileNotACertificate();
};

void TestMqttCli::initTestCase()
{
    if (Broker::Program().isEmpty())
        QFAIL("no mosquitto broker installed (Debian package mosquitto); tools/polvek.sh installs it");
}

void TestMqttCli::jsonEqualsCsv_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("topic"); // empty: the default
    QTest::addColumn<QString>("qos");
    QTest::addColumn<bool>("toStdout"); // --output - rather than a file
    QTest::newRow("KR-40, QoS 0, file") << "sim:KR-40" << "test/cli/kr40" << "0" << false;
    QTest::newRow("KR-31 at 4, default topic, QoS 1, standard output") << "sim:KR-31:4" << "" << "1" << true;
    QTest::newRow("KR-12 at 7, QoS 1, file") << "sim:KR-12:7" << "test/cli/kr12" << "1" << false;
    QTest::newRow("KR-40, QoS 0, standard output") << "sim:KR-40" << "test/cli/kr40" << "0" << true;
}

void TestMqttCli::jsonEqualsCsv()
{
    QFETCH(QString, port);
    QFETCH(QString, topic);
    QFETCH(QString, qos);
    QFETCH(bool, toStdout);
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const int address = port.count(u':') == 2 ? port.section(u':', 2).toInt() : 0;
    const QByteArray prefix = topic.isEmpty()
        ? "polvek/" + QSysInfo::machineHostName().toUtf8() + '/' + QByteArray::number(address)
        : topic.toUtf8();
    Subscriber sub(broker.port(), prefix + "/reading");
    QVERIFY(sub.waitSubscribed());

    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("run.csv"));
    QStringList args{"--port", port, "--count", "5", "--output", toStdout ? QStringLiteral("-") : csv, "--qos", qos,
                     "--mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port())};
    if (!topic.isEmpty())
        args << "--topic" << topic;
    const Run run = PolvekRead(args);
    QVERIFY2(run.code == 0, run.err.constData());
    QVERIFY(sub.waitMessages(prefix + "/reading", 5));

    // The CSV goes where --output says, and only there.
    if (toStdout)
        QVERIFY(!QFile::exists(csv));
    else
        QCOMPARE(run.out, QByteArray());
    const auto rows = toStdout ? CsvRows(run.out) : CsvRows(csv);
    QCOMPARE(rows.size(), 6);
    const QByteArrayList header = rows[0];
    const auto got = sub.messages(prefix + "/reading");
    QCOMPARE(got.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const QByteArrayList &cells = rows[i + 1];
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(got[i].payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(o.size(), header.size() - 1); // all but elapsed_s
        for (int c = 0; c < header.size(); ++c) {
            const QString name = QString::fromUtf8(header[c]);
            if (name == QLatin1String("elapsed_s"))
                continue;
            const QJsonValue v = o.value(name);
            if (name == QLatin1String("time") || name == QLatin1String("model") || name == QLatin1String("status")) {
                QCOMPARE(v.toString().toUtf8(), cells[c]);
            } else if (name == QLatin1String("address")) {
                QCOMPARE(QByteArray::number(v.toInt()), cells[c]);
            } else if (cells[c].isEmpty()) {
                QVERIFY2(v.isNull(), qPrintable(name));
            } else {
                bool ok = false;
                QCOMPARE(v.toDouble(), cells[c].toDouble(&ok)); // the very same double
                QVERIFY(ok);
            }
        }
    }
    qint64 published = 0, missed = 0;
    QString word;
    QVERIFY2(Summary(run.err, &published, &missed, &word), run.err.constData());
    QCOMPARE(published, 5);
    QCOMPARE(missed, 0);
    // Only the broker's acknowledgement (QoS 1) makes a reading published.
    QCOMPARE(word, qos == QLatin1String("1") ? QStringLiteral("published") : QStringLiteral("sent"));
    QCOMPARE(Retained(broker.port(), prefix + "/online"), QByteArray("false"));
}

// --mqtt with no --output: the readings reach the broker, standard output stays
// empty, and --count still ends the run.
void TestMqttCli::publishOnly()
{
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Subscriber sub(broker.port(), "test/cli/only/reading");
    QVERIFY(sub.waitSubscribed());
    const Run run = PolvekRead({"--port", "sim:KR-31:6", "--count", "4", "--interval", "50", "--qos", "1", "--mqtt",
                                QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--topic", "test/cli/only"});
    QVERIFY2(run.code == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray());
    QVERIFY(sub.waitMessages("test/cli/only/reading", 4));
    const auto got = sub.messages("test/cli/only/reading");
    QCOMPARE(got.size(), 4);
    for (const auto &m : got) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(m.payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(o.value(QStringLiteral("model")).toString(), QStringLiteral("KR-31"));
        QCOMPARE(o.value(QStringLiteral("address")).toInt(-1), 6);
        for (const char *name : {"P_W", "U_V", "I_A"})
            QVERIFY2(o.value(QLatin1String(name)).isDouble(), m.payload.constData());
    }
    qint64 published = 0, missed = 0;
    QVERIFY2(Summary(run.err, &published, &missed), run.err.constData());
    QCOMPARE(published, 4);
    QCOMPARE(missed, 0);

    // A broker that takes the connection and never answers: the run is over
    // before the connection could fail, and nothing was published.
    FakeBroker silent(FakeBroker::Mode::Silent);
    const Run unanswered = PolvekRead({"--port", "sim:KR-31", "--count", "2", "--interval", "50", "--mqtt",
                                       QStringLiteral("127.0.0.1:%1").arg(silent.port())});
    QCOMPARE(unanswered.code, 3);
    QCOMPARE(unanswered.out, QByteArray());
    QVERIFY2(unanswered.err.contains("nothing was published"), unanswered.err.constData());
}

void TestMqttCli::killedReaderLeavesWill()
{
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QProcess reader;
    reader.start(QStringLiteral(POLVEK_READ_EXE),
                 {"--port", "sim:KR-40", "--output", "/dev/null", "--mqtt",
                  QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--topic", "test/cli/will"});
    QVERIFY(reader.waitForStarted());
    QByteArray now;
    QVERIFY2(QTest::qWaitFor([&] { return (now = Retained(broker.port(), "test/cli/will/online")) == "true"; }, 5000),
             now.constData());
    reader.kill();
    QVERIFY(reader.waitForFinished(5000));
    QVERIFY2(QTest::qWaitFor([&] { return (now = Retained(broker.port(), "test/cli/will/online")) == "false"; }, 5000),
             now.constData());
}

void TestMqttCli::brokerGoneMidRunLosesNoPoll()
{
    Broker broker;
    QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("run.csv"));
    QProcess reader;
    reader.start(QStringLiteral(POLVEK_READ_EXE),
                 {"--port", "sim:KR-40", "--duration", "9", "--output", csv, "--qos", "1", "--mqtt",
                  QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--topic", "test/cli/restart"});
    QVERIFY(reader.waitForStarted());
    QTest::qWait(2000);
    broker.stop();
    QTest::qWait(2000);
    started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(reader.waitForFinished(20000));
    const QByteArray err = reader.readAllStandardError();
    QVERIFY2(reader.exitCode() == 0, err.constData());

    // Polling went on throughout: no gap between two lines is much over a period.
    const auto rows = CsvRows(csv);
    QVERIFY2(rows.size() > 40, qPrintable(QString::number(rows.size())));
    for (int i = 2; i < rows.size(); ++i) {
        const double gap = rows[i][1].toDouble() - rows[i - 1][1].toDouble();
        QVERIFY2(gap < 0.35, qPrintable(QStringLiteral("%1 s between lines %2 and %3").arg(gap).arg(i - 1).arg(i)));
    }
    // One report when lost, one when back with the outage's count, totals at exit.
    const QList<QByteArray> lines = err.split('\n');
    int lost = 0, back = 0;
    qint64 outageMissed = -1;
    for (const QByteArray &l : lines) {
        if (l.contains("lost"))
            ++lost;
        static const QRegularExpression again(QStringLiteral("again after .*; (\\d+) readings not published"));
        if (const auto m = again.match(QString::fromUtf8(l)); m.hasMatch()) {
            ++back;
            outageMissed = m.captured(1).toLongLong();
        }
    }
    QVERIFY2(lost == 1 && back == 1, err.constData());
    QVERIFY2(outageMissed >= 5, err.constData()); // two seconds and more at 5 Hz
    qint64 published = 0, missed = 0;
    QVERIFY2(Summary(err, &published, &missed), err.constData());
    QCOMPARE(published + missed, qint64(rows.size() - 1));
    QCOMPARE(missed, outageMissed);
}

void TestMqttCli::brokerUnreachableAtStart_data()
{
    QTest::addColumn<QString>("fault");  // refused, unknown host, bad password
    QTest::addColumn<QString>("output"); // empty: no --output; "file": a file; "-": standard output
    QTest::newRow("refused, publishing only: exit 3") << "refused" << "";
    QTest::newRow("refused, with a file: polling goes on") << "refused" << "file";
    QTest::newRow("refused, with standard output: polling goes on") << "refused" << "-";
    QTest::newRow("unknown host, publishing only: exit 3") << "unknown host" << "";
    QTest::newRow("bad password, publishing only: exit 3") << "bad password" << "";
    QTest::newRow("bad password, with standard output: polling goes on") << "bad password" << "-";
}

void TestMqttCli::brokerUnreachableAtStart()
{
    QFETCH(QString, fault);
    QFETCH(QString, output);
    Broker broker({{QStringLiteral("bench"), QStringLiteral("right-password")}});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("POLVEK_MQTT_PASSWORD"));
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("run.csv"));
    QString host;
    QByteArray reason;
    QStringList args{"--port", "sim:KR-40"};
    if (fault == QLatin1String("refused")) {
        host = QStringLiteral("127.0.0.1:%1").arg(FreePort());
        reason = "connection refused";
    } else if (fault == QLatin1String("unknown host")) {
        host = QStringLiteral("no-such-host.invalid"); // a name that never resolves
        reason = "host not found";
    } else {
        const QString started = broker.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        host = QStringLiteral("127.0.0.1:%1").arg(broker.port());
        reason = "not authorised";
        args << "--username" << "bench";
        env.insert(QStringLiteral("POLVEK_MQTT_PASSWORD"), QStringLiteral("wrong-password"));
    }
    args << "--mqtt" << host;
    // Publishing only: no --count, so only the failed connection can end the run.
    if (!output.isEmpty())
        args << "--count" << "3" << "--output" << (output == QLatin1String("file") ? csv : output);
    // Wide: looking a name up may wait on the system's resolver.
    const Run run = PolvekRead(args, 60000, env);

    const QString named = host.contains(u':') ? host : host + QStringLiteral(":1883");
    QVERIFY2(run.err.contains(QStringLiteral("cannot connect to %1: ").arg(named).toUtf8() + reason),
             run.err.constData());
    if (output.isEmpty()) {
        QVERIFY2(run.code == 3, run.err.constData());
        QCOMPARE(run.out, QByteArray());
        return;
    }
    QVERIFY2(run.code == 0, run.err.constData());
    if (output == QLatin1String("file")) {
        QCOMPARE(CsvRows(csv).size(), 4);
        QCOMPARE(run.out, QByteArray());
    } else {
        const auto rows = CsvRows(run.out);
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0].value(0), QByteArray("time"));
    }
    qint64 published = 0, missed = 0;
    QVERIFY2(Summary(run.err, &published, &missed), run.err.constData());
    QCOMPARE(published, 0);
    QCOMPARE(missed, 3);
}

void TestMqttCli::passwordFromFile()
{
    const QByteArray password = "Cli-Pw-9d2e-in-a-file";
    Broker broker({{QStringLiteral("bench"), QString::fromUtf8(password)}});
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Subscriber sub(broker.port(), "test/cli/auth/reading", "bench", password);
    QVERIFY(sub.waitSubscribed());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("pw"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(password + '\n');
    f.close();
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
    const QStringList args{"--port", "sim:KR-40", "--count", "3", "--output", dir.filePath(QStringLiteral("r.csv")),
                           "--mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--topic", "test/cli/auth",
                           "--username", "bench", "--password-file", file};
    const Run run = PolvekRead(args);
    QVERIFY2(run.code == 0, run.err.constData());
    QVERIFY(sub.waitMessages("test/cli/auth/reading", 3));
    QVERIFY(!run.err.contains("warning"));
    QVERIFY(!run.out.contains(password) && !run.err.contains(password));

    // Readable by others: said, and still used.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const Run warned = PolvekRead(args);
    QVERIFY2(warned.code == 0, warned.err.constData());
    QVERIFY2(warned.err.contains("warning") && warned.err.contains(QFile::encodeName(file)), warned.err.constData());
    QVERIFY(!warned.out.contains(password) && !warned.err.contains(password));

    // A wrong one is refused, and not repeated either.
    f.open(QIODevice::WriteOnly);
    f.write("not-" + password + '\n');
    f.close();
    const Run wrong = PolvekRead(QStringList(args).replaceInStrings(QStringLiteral("r.csv"), QStringLiteral("w.csv")));
    QVERIFY2(wrong.err.contains("not authorised"), wrong.err.constData());
    QVERIFY(!wrong.out.contains(password) && !wrong.err.contains(password));
}

void TestMqttCli::caFileNotACertificate_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text") << QByteArray("lab broker at 10.0.0.5\n");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a key, not a certificate")
        << QByteArray("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                      "-----END PRIVATE KEY-----\n");
    QTest::newRow("binary") << QByteArray("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9);
}

// A CA file that holds no certificate is a bad argument, said as such before
// anything connects: exit 2, one line naming the file.
void TestMqttCli::caFileNotACertificate()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString ca = dir.filePath(QStringLiteral("ca.pem"));
    {
        QFile f(ca);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const Run run = PolvekRead({"--port", "sim:KR-40", "--mqtt", "127.0.0.1", "--tls-ca", ca, "--count", "1"});
    QVERIFY2(run.code == 2, run.err.constData());
    QCOMPARE(run.out, QByteArray());
    QVERIFY2(run.err.startsWith("polvek-read: ") && run.err.count('\n') == 1, run.err.constData());
    QVERIFY2(run.err.contains(ca.toUtf8() + " is not a certificate"), run.err.constData());
}

// Several instruments: each is published under the prefix given with its
// address added, every message its own instrument's, and each one's totals
// are a line of their own.
void TestMqttCli::severalUnderTheirOwnPrefixes()
{
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Subscriber sub(broker.port(), "test/cli/bench/#");
    QVERIFY(sub.waitSubscribed());
    const Run run = PolvekRead({"--port", "sim:KR-31:6,KR-21:2", "--count", "6", "--interval", "50", "--qos", "1",
                                "--mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--topic",
                                "test/cli/bench", "--output", "-"});
    QVERIFY2(run.code == 0, run.err.constData());
    QMap<QByteArray, int> rows; // per address, in the CSV
    for (const QByteArrayList &row : CsvRows(run.out).mid(1))
        ++rows[row.value(2)];
    QCOMPARE(rows.value("6") + rows.value("2"), 6);
    for (const auto &[address, model] : {std::pair<QByteArray, QString>{"6", "KR-31"}, {"2", "KR-21"}}) {
        const QByteArray topic = "test/cli/bench/" + address + "/reading";
        QVERIFY(sub.waitMessages(topic, rows.value(address)));
        const auto got = sub.messages(topic);
        QCOMPARE(got.size(), rows.value(address));
        for (const auto &m : got) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            QCOMPARE(o.value(QStringLiteral("model")).toString(), model);
            QCOMPARE(o.value(QStringLiteral("address")).toInt(-1), address.toInt());
        }
        QVERIFY2(run.err.contains("MQTT test/cli/bench/" + address + ": "
                                  + QByteArray::number(rows.value(address))
                                  + (rows.value(address) == 1 ? " reading published" : " readings published")),
                 run.err.constData());
    }
}

QTEST_GUILESS_MAIN(TestMqttCli)
#include "test_mqtt_cli.moc"
