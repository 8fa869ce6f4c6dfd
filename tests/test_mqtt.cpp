// The publisher against a private Mosquitto broker on 127.0.0.1 (and against
// fake brokers that never answer or close every connection): what arrives, the
// presence topic and the last will, losing the broker mid-run, credentials, and
// errors at start.

#include "CsvFormat.h"
#include "MqttBroker.h"
#include "MqttPublisher.h"
#include "ReadingSamples.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <mutex>

using namespace polvek;
using namespace mqtttest;

namespace {

// Every message Qt logs while the tests run, to look for secrets in.
std::mutex logMutex;
// Filled by Capture() from initTestCase() on and read at the end of
// wrongPasswordSaysSoAndNothingMore(). Qt may call a message handler from whichever thread logs,
// so both the appending and the reading hold logMutex.
QStringList logged;
QtMessageHandler previousHandler = nullptr;

// Keeps a copy of the text and hands the message on, so that installing this handler takes nothing
// out of the normal test output. previousHandler has to be set before a message can be passed on;
// initTestCase() does that with the return value of qInstallMessageHandler().
void Capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        // The lock covers the append alone. The block ends before the previous handler is called,
        // so a handler that is slow, or that logs something itself, does not run with the mutex
        // held.
        std::lock_guard lock(logMutex);
        logged.append(text);
    }
    previousHandler(type, context, text);
}

// A reading with values that differ from one to the next.
Reading Sample(int model, int n, const QString &states)
{
    // The same n gives the same reading again, so a test can rebuild what it sent instead of
    // keeping it. The first value grows by an eighth with n: 1500.25 for n = 0 and 1501.25 for n =
    // 8, before it goes through SentAs(). brokerRestart() relies on that growth to tell late
    // readings from early ones.
    Reading r;
    // Steps of 200 ms match the 5 Hz at which the tests poll. No two values of n share a time,
    // which is what lets oneConnectionForSeveral() recognise a reading that arrived twice.
    r.timeUtcMs = 1797332587215 + n * 200;
    r.address = 3;
    r.model = model;
    // The sum is an int, hence the cast. n = 4 gives 0x00E4, whose leading zeros also test that
    // the status is padded to four digits when published.
    r.status = std::uint16_t(0x00E0 + n);
    // As the instrument sends them.
    const double si[QuantityCount] = {1500.25 + n / 8.0, 229.9 - n * 0.1, 0.0065 * (n + 1), 0.98, 50.01};
    // One letter for each quantity, in the order of the enumeration. With "vvn" the first two have
    // values, the third had no reply, and the fourth and fifth keep the state a new Reading starts
    // with. A letter other than v or n leaves that state as well.
    for (int q = 0; q < QuantityCount && q < states.size(); ++q) {
        QuantityReading &v = r.values[std::size_t(q)];
        if (states[q] == u'v') {
            // The table value takes the way through the model's own encoding and back, so what
            // ends up in the reading may differ from the table. Expected values therefore have to
            // be taken from the reading's si, as the tests here do, and not from the table.
            v = DecodedQuantity(model, Quantity(q), SentAs(model, si[q]));
        } else if (states[q] == u'n') {
            // Only the state is set; hasValue() is expected to be false for it, and
            // readingsArrive() then looks for a JSON null.
            v.state = QuantityReading::NoReply;
        }
    }
    return r;
}

// Settings for a broker on this machine, with neither credentials nor a CA file set. What is not
// assigned here keeps the default of MqttSettings, and a test changes just the fields it is about.
MqttSettings Local(int port, const QString &prefix, int qos = 0)
{
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.topicPrefix = prefix;
    s.qos = qos;
    return s;
}

// The number in "... N readings not published".
qint64 MissedIn(const QString &notice)
{
    // Static, so the pattern is compiled once. It finds the count anywhere in the text: "... 15
    // readings not published" gives 15.
    static const QRegularExpression n(QStringLiteral("(\\d+) readings not published"));
    const auto m = n.match(notice);
    // -1 stands for a notice without such a count. It fails the callers' check for at least 5
    // missed, and it cannot be taken for a real count of zero.
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// MQTT_CHILD is a macro that the build has to define as a string literal, since QStringLiteral
// accepts nothing else. The program runs as a process of its own so that a test can kill it or
// give it a different environment.
QString ChildProgram() { return QStringLiteral(MQTT_CHILD); }

// openssl with its output kept for the failure message.
bool OpenSsl(const QString &dir, const QStringList &args, QString *error)
{
    // Relative file names in the arguments, and the files openssl writes, are resolved against
    // dir, so everything stays in the caller's directory.
    QProcess p;
    p.setWorkingDirectory(dir);
    // openssl explains its errors on standard error. With the channels merged, readAll() below
    // returns that text as well.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // All three are needed: a program that cannot be started or takes more than 30 s fails the
    // first, a crash the second, and an error reported by openssl itself the third. In each of
    // these cases the arguments and the output go into *error.
    if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    *error = QStringLiteral("openssl %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(p.readAll()));
    return false;
}

// A CA (name.pem) and, with server, a certificate for 127.0.0.1 that it signed.
bool MakeCa(const QString &dir, const QString &name, bool server, QString *error)
{
    // The key is kept beside the certificate because signing the server's certificate below needs
    // both.
    const QString ca = name + QStringLiteral(".pem"), caKey = name + QStringLiteral(".key");
    // A self-signed certificate, good for two days, which outlasts a test run. -nodes leaves the
    // key unencrypted, so openssl does not stop to ask for a passphrase.
    if (!OpenSsl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "2",
                       "-subj", "/CN=" + name}, error))
        return false;
    // Enough for a CA that just has to be the wrong one: tls() makes "other-ca" this way and signs
    // nothing with it.
    if (!server)
        return true;
    // The publisher connects to an IP address, and TLS checks that against the subject's
    // alternative names in the certificate. Without this extension the right CA alone would not be
    // enough for the connection.
    QFile ext(dir + QStringLiteral("/ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=IP:127.0.0.1\n") < 0)
        return false;
    // Closing writes the buffered line out. openssl is another process and would otherwise read an
    // empty file.
    ext.close();
    // Two steps, a signing request with a new key and then the CA's signature on it; && skips the
    // second if the first failed. The names server.key, server.csr and server.pem are fixed, so a
    // directory holds one server certificate, and a second call with server set would overwrite
    // it.
    return OpenSsl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                         "-subj", "/CN=127.0.0.1"}, error)
        && OpenSsl(dir, {"x509", "-req", "-in", "server.csr", "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
                         "server.pem", "-days", "2", "-extfile", "ext.cnf"}, error);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase() first, and
// calls a slot once for each row of the _data function of the same name. Tests that need a broker
// start their own, so retained messages do not carry over from one to the next. The last slot also
// searches what was logged by those before it, so it should stay last.
class TestMqtt : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void readingsArrive_data();
    void readingsArrive();
    void presence();
    void lastWillWhenKilled();
    void brokerRestart_data();
    void brokerRestart();
    void backOffDoubles();
    void brokerLateAtStart();
    void oneConnectionForSeveral();
    void topicsFollowTheInstruments();

    void startErrors_data();
    void startErrors();
    void badSettings_data();
    void badSettings();

    void tls_data();
    void tls();

    void passwordFromFile_data();
    void passwordFromFile();
    void wrongPasswordSaysSoAndNothingMore();
};

void TestMqtt::initTestCase()
{
    // A failure in initTestCase() keeps Qt Test from running the other slots, so a machine without
    // the broker gives this one message and not a failure for each test.
    if (Broker::Program().isEmpty())
        QFAIL("no mosquitto broker installed (Debian package mosquitto); tools/polvek.sh installs it");
    // The handler returned here is the one Capture() passes messages on to. Messages logged before
    // this line are not in logged.
    previousHandler = qInstallMessageHandler(Capture);
}

void TestMqtt::readingsArrive_data()
{
    // The rows vary three things: the QoS, how many quantities the model has and whether they have
    // values, and whether the readings are given before the connection stands.
    QTest::addColumn<int>("qos");
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("states");
    QTest::addColumn<bool>("beforeConnected");
    QTest::newRow("KR-40, QoS 0") << 0 << 7 << "vvvvv" << false;
    QTest::newRow("KR-40, QoS 1") << 1 << 7 << "vvvvv" << false;
    QTest::newRow("KR-31 without current, QoS 1") << 1 << 5 << "vvn" << false;
    QTest::newRow("KR-12, given while connecting") << 0 << 1 << "v" << true;
}

void TestMqtt::readingsArrive()
{
    QFETCH(int, qos);
    QFETCH(int, model);
    QFETCH(QString, states);
    QFETCH(bool, beforeConnected);

    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // The row's name becomes part of the topic, with spaces and commas replaced: "KR-40, QoS 0"
    // gives test/arrive/KR-40__QoS_0.
    const QByteArray prefix = "test/arrive/" + QByteArray(QTest::currentDataTag()).replace(' ', '_').replace(',', '_');
    Subscriber sub(broker.port(), prefix + "/reading");
    // The subscription has to stand before anything is published. The broker does not keep
    // ordinary messages for a subscriber that comes later, and the count of 5 below would not be
    // reached.
    QVERIFY(sub.waitSubscribed());

    MqttPublisher publisher;
    QVERIFY(publisher.start(Local(broker.port(), QString::fromUtf8(prefix), qos)));
    // In the row "given while connecting" this wait is left out and the readings are handed over
    // straight after start(). They have to arrive all the same, and the counts at the end allow no
    // miss for that row either.
    if (!beforeConnected)
        QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    QList<Reading> sent;
    for (int i = 0; i < 5; ++i) {
        sent.append(Sample(model, i, states));
        publisher.publish(sent.last());
    }
    QVERIFY(sub.waitMessages(prefix + "/reading", 5));
    publisher.stop();
    // stop() returns before everything is finished. The counts are compared after this wait, when
    // they no longer change.
    QVERIFY(publisher.waitStopped(5000));

    const auto got = sub.messages(prefix + "/reading");
    QCOMPARE(got.size(), 5);
    // The messages are compared with the readings by position, so this also checks that they
    // arrive in the order in which they were given.
    for (int i = 0; i < 5; ++i) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(got[i].payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const Reading &r = sent[i];
        QCOMPARE(o.value("time").toString().toUtf8(), CsvTime(r.timeUtcMs));
        QCOMPARE(o.value("address").toInt(), r.address);
        // Four hexadecimal digits in capitals: the status 0x00E3 of the fourth reading has to
        // arrive as "00E3".
        QCOMPARE(o.value("status").toString(), QStringLiteral("%1").arg(r.status, 4, 16, QChar(u'0')).toUpper());
        const auto columns = ModelColumns(model);
        // Four members come on top of the model's columns, among them the time, address and status
        // checked above. Comparing the size finds a member too many, which looking them up by name
        // would not.
        QCOMPARE(o.size(), 4 + int(columns.size()));
        for (const ReadingColumn &c : columns) {
            // value() gives Undefined for a name that is not in the object, and that is neither a
            // double nor null. A column left out of the JSON therefore fails in both branches: a
            // quantity without a value has to be there as null.
            const QJsonValue v = o.value(QLatin1String(c.name));
            if (r[c.quantity].hasValue()) {
                QVERIFY2(v.isDouble(), c.name);
                QCOMPARE(v.toDouble(), r[c.quantity].si); // exactly the double measured
            } else {
                QVERIFY2(v.isNull(), c.name);
            }
        }
        QVERIFY(!got[i].retained);
    }
    QCOMPARE(publisher.publishedCount(), 5);
    QCOMPARE(publisher.missedCount(), 0);
}

void TestMqtt::presence()
{
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QByteArray online = "test/presence/online";

    MqttPublisher publisher;
    // Connected before the first start(), so that the first Connecting is recorded too. The list
    // is compared as a whole at the end.
    QSignalSpy states(&publisher, &MqttPublisher::stateChanged);
    QCOMPARE(Retained(broker.port(), online), QByteArray("<none>"));
    // Given with a slash at the end here and without one at the second start below. Both have to
    // lead to the same topic, test/presence/online, without an empty level in between.
    QVERIFY(publisher.start(Local(broker.port(), QStringLiteral("test/presence/"))));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    QCOMPARE(Retained(broker.port(), online), QByteArray("true"));

    publisher.stop();
    // The state is Off as soon as stop() returns, while the goodbye may still be on its way to the
    // broker. That is why the retained "false" is looked at after waitStopped().
    QCOMPARE(publisher.state(), MqttPublisher::State::Off);
    QVERIFY(publisher.waitStopped(5000));
    QCOMPARE(Retained(broker.port(), online), QByteArray("false"));
    publisher.publish(Sample(7, 0, QStringLiteral("vvvvv"))); // switched off: not a miss
    QCOMPARE(publisher.missedCount(), 0);

    // The same publisher starts again.
    QVERIFY(publisher.start(Local(broker.port(), QStringLiteral("test/presence"))));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    QCOMPARE(Retained(broker.port(), online), QByteArray("true"));
    publisher.stop();
    QVERIFY(publisher.waitStopped(5000));
    QCOMPARE(Retained(broker.port(), online), QByteArray("false"));

    // Two full rounds, with each state reported once and in order. A repeated Off, or a
    // Reconnecting after a stop that was asked for, would make the lists differ.
    QList<MqttPublisher::State> seen;
    for (const auto &s : states)
        seen << s.at(0).value<MqttPublisher::State>();
    using S = MqttPublisher::State;
    QCOMPARE(seen, (QList<S>{S::Connecting, S::Connected, S::Off, S::Connecting, S::Connected, S::Off}));
}

void TestMqtt::lastWillWhenKilled()
{
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QByteArray online = "test/will/online";

    QProcess child;
    child.setProgram(ChildProgram());
    child.setArguments({QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--topic"),
                        QStringLiteral("test/will")});
    child.start();
    QVERIFY(child.waitForStarted());
    QByteArray out;
    // Output can arrive in pieces, and reading it takes it out of the process's buffer. It is
    // collected in out, so that "state Connected" is found even if it was split between two reads.
    QVERIFY(QTest::qWaitFor([&] {
        out += child.readAllStandardOutput();
        return out.contains("state Connected");
    }, 5000));
    QCOMPARE(Retained(broker.port(), online), QByteArray("true"));

    child.kill(); // no goodbye: only the broker can say it is gone
    QVERIFY(child.waitForFinished(5000));
    QByteArray now;
    // The broker needs a moment to see that the connection is gone and to publish the will, so the
    // topic is asked for repeatedly. The last answer stays in now and is shown if "false" does not
    // come within 5 s.
    QVERIFY2(QTest::qWaitFor([&] { return (now = Retained(broker.port(), online)) == "false"; }, 5000), now.constData());
}

void TestMqtt::brokerRestart_data()
{
    QTest::addColumn<int>("qos");
    QTest::newRow("QoS 0") << 0;
    QTest::newRow("QoS 1") << 1;
}

void TestMqtt::brokerRestart()
{
    QFETCH(int, qos);
    Broker broker;
    QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QByteArray prefix = "test/restart/" + QByteArray::number(qos);

    MqttPublisher publisher;
    QStringList notices;
    // Collects the notices in order. The test expects exactly two, one for the loss and one for
    // the return, however many attempts lie between them.
    connect(&publisher, &MqttPublisher::notice, this, [&](const QString &t) { notices << t; });
    QVERIFY(publisher.start(Local(broker.port(), QString::fromUtf8(prefix), qos)));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    auto sub = std::make_unique<Subscriber>(broker.port(), prefix + "/reading");
    QVERIFY(sub->waitSubscribed());

    // Polling at 5 Hz the whole time, as the link thread does.
    int fed = 0;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    // fed counts what was handed over and is also the n of the next reading, so each reading
    // differs from the one before and the total can be compared with the publisher's counts.
    connect(&poll, &QTimer::timeout, this, [&] { publisher.publish(Sample(7, fed++, QStringLiteral("vvvvv"))); });
    poll.start(200);

    QVERIFY(sub->waitMessages(prefix + "/reading", 3));
    broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Reconnecting, 3000);
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices[0].contains(QStringLiteral("lost")), qPrintable(notices[0]));
    // Long enough for the first retry, 1 s after the loss, to find nobody, and short enough for
    // the broker to be back before the second.
    QTest::qWait(2000);
    // The n of the next reading to be given. The readings with a smaller n were handed over before
    // the broker came back.
    const int fedBeforeRestart = fed;
    started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // Retries at 1 s and 3 s after the loss; the second one finds the broker.
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 10000);
    QCOMPARE(notices.size(), 2);
    QVERIFY2(notices[1].contains(QStringLiteral("again")), qPrintable(notices[1]));

    // Publishing resumes: readings given after the restart arrive.
    QVERIFY(QTest::qWaitFor([&] {
        // Counting messages would not do, since those from before the stop are still in the list.
        // The power tells them apart: with fedBeforeRestart at 15 the limit is built from 1500.25
        // + 15/8 = 1502.125, and just readings with n of 16 and up lie above it.
        for (const auto &m : sub->messages(prefix + "/reading")) {
            const double p = QJsonDocument::fromJson(m.payload).object().value("P_W").toDouble();
            if (p > Sample(7, fedBeforeRestart, QStringLiteral("v"))[QuantityMain].si)
                return true;
        }
        return false;
    }, 10000));
    // The timer stops before the publisher does. A reading given after stop() is counted neither
    // as published nor as missed, but it would still raise fed, and the sum below would no longer
    // match.
    poll.stop();
    publisher.stop();
    QVERIFY(publisher.waitStopped(5000));

    // Every reading is accounted for, and the missed ones are the outage's.
    const qint64 missed = MissedIn(notices[1]);
    QVERIFY2(missed >= 5, qPrintable(notices[1])); // two seconds and more at 5 Hz
    QCOMPARE(publisher.publishedCount() + publisher.missedCount(), qint64(fed));
    // The notice was written when the connection came back. An equal total at the end means that
    // nothing more was missed afterwards, not even while stopping.
    QCOMPARE(publisher.missedCount(), missed);
    // Only the broker's acknowledgement (QoS 1) makes a reading published.
    QVERIFY(publisher.summary().contains(QString::fromLatin1(qos > 0 ? "%1 not published" : "%1 not sent").arg(missed)));
}

// A bench that boots before its broker: asked to, the publisher keeps trying
// from the start, says so once, and counts what it could not publish.
void TestMqtt::brokerLateAtStart()
{
    Broker broker;
    QString started = broker.start(); // only to have its port; nothing listens until the restart below
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // The same Broker object is started again later and is expected on the same port, which the
    // publisher's settings already name.
    broker.stop();
    const QByteArray prefix = "test/late";

    MqttPublisher publisher;
    QStringList notices, failures;
    connect(&publisher, &MqttPublisher::notice, this, [&](const QString &t) { notices << t; });
    connect(&publisher, &MqttPublisher::failed, this, [&](const QString &t) { failures << t; });
    MqttSettings settings = Local(broker.port(), QString::fromUtf8(prefix));
    // Without this a first connection that fails ends the matter with failed() and the state Off,
    // as startErrors() shows. With it the publisher goes to Reconnecting, and failed() must not be
    // emitted at all.
    settings.retryFirstConnection = true;
    QVERIFY(publisher.start(settings));
    int fed = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] { publisher.publish(Sample(7, fed++, QStringLiteral("vvvvv"))); });
    poll.start(200);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Reconnecting, 5000);
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices[0].contains(QStringLiteral("trying again")), qPrintable(notices[0]));
    // Seven polls or so pass in this time with nobody listening, which by itself covers the 5
    // missed readings asked for below.
    QTest::qWait(1500);
    started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    auto sub = std::make_unique<Subscriber>(broker.port(), prefix + "/reading");
    QVERIFY(sub->waitSubscribed());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 10000);
    // Readings must flow again before the polling stops; otherwise the test could end with the
    // connection restored but nothing published over it.
    QVERIFY(sub->waitMessages(prefix + "/reading", 2));
    poll.stop();
    publisher.stop();
    QVERIFY(publisher.waitStopped(5000));
    QVERIFY(failures.isEmpty());
    QCOMPARE(notices.size(), 2);
    const qint64 missed = MissedIn(notices[1]);
    QVERIFY2(missed >= 5, qPrintable(notices[1]));
    QCOMPARE(publisher.publishedCount() + publisher.missedCount(), qint64(fed));
}

// The readings of three instruments at 5 Hz each, over one connection that
// outlives a broker restart: one client at the broker each time, each
// instrument's readings under its own prefix, none twice, and each one's
// published and missed add up to what it was given.
void TestMqtt::oneConnectionForSeveral()
{
    Broker broker;
    QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QByteArray prefix = "test/three";
    const QList<int> addresses{3, 9, 17};
    MqttPublisher publisher;
    // Given before start(), so that the topics carry the addresses from the first connection on:
    // test/three/3, test/three/9 and test/three/17.
    publisher.setInstruments(addresses);
    MqttSettings settings = Local(broker.port(), QString::fromUtf8(prefix));
    // A fixed client id makes the connection easy to find in the broker's log, where it is counted
    // at the end.
    settings.clientId = QStringLiteral("polvek-test-three");
    QVERIFY(publisher.start(settings));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    auto sub = std::make_unique<Subscriber>(broker.port(), prefix + "/#");
    QVERIFY(sub->waitSubscribed());

    std::map<int, int> fed;
    int n = 0;
    QTimer poll;
    // One poll gives all three instruments a reading with the same n and so the same time. Times
    // are therefore compared within one topic and not across the three.
    connect(&poll, &QTimer::timeout, this, [&] {
        ++n;
        for (int a : addresses) {
            Reading r = Sample(7, n, QStringLiteral("vvvvv"));
            r.address = a;
            publisher.setAnswering(a, true);
            publisher.publish(r);
            ++fed[a];
        }
    });
    poll.start(200);
    // 17 is the last address in the loop, so when its third reading has arrived, those of 3 and 9
    // from the same poll had been handed over before it.
    QVERIFY(sub->waitMessages(prefix + "/17/reading", 3));
    broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Reconnecting, 3000);
    QTest::qWait(1200);
    started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // A new subscriber starts with an empty list. The waits below and the copy in afterRestart
    // thus deal with messages from the second broker run alone.
    sub = std::make_unique<Subscriber>(broker.port(), prefix + "/#");
    QVERIFY(sub->waitSubscribed());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 10000);
    // Presence is the broker's again after the restart.
    QVERIFY(sub->waitMessages(prefix + "/9/online", 1));
    QVERIFY(sub->waitMessages(prefix + "/17/reading", 3));
    poll.stop();
    const auto afterRestart = sub->messages();
    publisher.stop();
    QVERIFY(publisher.waitStopped(5000));
    sub.reset();
    broker.stop(); // the broker's log is whole once it has ended

    // One connection for all three, once per broker run.
    QCOMPARE(broker.log().count("as polvek-test-three"), 2);
    qint64 total = 0;
    for (int a : addresses) {
        QCOMPARE(publisher.publishedCount(a) + publisher.missedCount(a), qint64(fed[a]));
        // The 1200 ms without a broker are about six polls. Asking for three leaves room for a
        // slow machine.
        QVERIFY(publisher.missedCount(a) >= 3); // over a second at 5 Hz with no broker
        total += fed[a];
        const QByteArray topic = prefix + '/' + QByteArray::number(a) + "/reading";
        QSet<QByteArray> seen;
        for (const auto &m : afterRestart) {
            if (m.topic != topic)
                continue;
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            QCOMPARE(o.value("address").toInt(), a);
            QVERIFY2(!seen.contains(o.value("time").toString().toUtf8()), m.payload.constData());
            seen.insert(o.value("time").toString().toUtf8());
        }
        // Without this the loop above would pass for an instrument of which nothing at all came
        // through after the restart.
        QVERIFY(!seen.isEmpty());
    }
    QCOMPARE(publisher.publishedCount() + publisher.missedCount(), total);
    QVERIFY(publisher.summary(9).startsWith("MQTT test/three/9: "));
}

// Two instruments to one and back, on one connection: the prefix given is
// the lone instrument's own, and ends in each address while there are two;
// the online of a prefix no longer used goes false, the connection's stays.
void TestMqtt::topicsFollowTheInstruments()
{
    Broker broker;
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QByteArray p = "test/follow";
    Subscriber sub(broker.port(), p + "/#");
    QVERIFY(sub.waitSubscribed());
    MqttPublisher publisher;
    QSignalSpy states(&publisher, &MqttPublisher::stateChanged);
    // Two instruments at the start, so topics with an address in them are used first and the plain
    // prefix comes into use later.
    publisher.setInstruments({3, 9});
    MqttSettings settings = Local(broker.port(), QString::fromUtf8(p));
    settings.clientId = QStringLiteral("polvek-test-follow");
    QVERIFY(publisher.start(settings));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    // Instrument 3 is reported as answering and 9 as not, although both are given readings. This
    // shows that the online topic follows setAnswering() and not the arrival of readings.
    const auto feed = [&](int address, int n) {
        Reading r = Sample(7, n, QStringLiteral("vvvvv"));
        r.address = address;
        publisher.setAnswering(address, address == 3);
        publisher.publish(r);
    };
    feed(3, 1);
    feed(9, 1);
    // Waits for the last thing that was fed, which gives the presence set before it time to reach
    // the broker before the retained topics are read.
    QVERIFY(sub.waitMessages(p + "/9/reading", 1));
    QCOMPARE(Retained(broker.port(), p + "/online"), QByteArray("true"));
    QCOMPARE(Retained(broker.port(), p + "/3/online"), QByteArray("true"));
    QCOMPARE(Retained(broker.port(), p + "/9/online"), QByteArray("false")); // it does not answer

    // Called while connected. From here on the readings of 3 go to test/follow/reading, without
    // stop() and start() in between.
    publisher.setInstruments({3});
    feed(3, 2);
    QVERIFY(sub.waitMessages(p + "/reading", 1));
    QCOMPARE(publisher.topicPrefix(3), QString::fromUtf8(p));
    // One instrument under a prefix given: its online is the connection's.
    QCOMPARE(Retained(broker.port(), p + "/online"), QByteArray("true"));
    QCOMPARE(Retained(broker.port(), p + "/3/online"), QByteArray("false"));

    publisher.setInstruments({3, 9});
    feed(3, 3);
    // Two in total on this topic: the reading with n = 1 from the first phase and the one with n =
    // 3 now. The one with n = 2 went to the plain prefix, where the check below finds it as the
    // only message.
    QVERIFY(sub.waitMessages(p + "/3/reading", 2));
    QCOMPARE(Retained(broker.port(), p + "/3/online"), QByteArray("true"));
    QCOMPARE(sub.messages(p + "/reading").size(), 1);

    // Not once did the connection drop or start again.
    QCOMPARE(states.size(), 2); // Connecting, Connected
    publisher.stop();
    QVERIFY(publisher.waitStopped(5000));
    // After the stop both topics have to say false, the connection's own and that of the
    // instrument that was answering until then.
    QCOMPARE(Retained(broker.port(), p + "/online"), QByteArray("false"));
    QCOMPARE(Retained(broker.port(), p + "/3/online"), QByteArray("false"));
    broker.stop(); // the broker's log is whole once it has ended
    QCOMPARE(broker.log().count("as polvek-test-follow"), 1);
}

void TestMqtt::backOffDoubles()
{
    FakeBroker fake(FakeBroker::Mode::Accept);
    MqttPublisher publisher;
    QVERIFY(publisher.start(Local(fake.port(), QStringLiteral("test/backoff"))));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
    QCOMPARE(fake.attempts().size(), 1);

    // Lost; the next two attempts are turned away, the third is let in.
    fake.setMode(FakeBroker::Mode::Close);
    // Taken just before the connections are dropped, so the first gap runs from the loss and not
    // from the moment the publisher noticed it.
    const qint64 lost = QDateTime::currentMSecsSinceEpoch();
    fake.dropAll();
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Reconnecting, 3000);
    // The first attempt is the one from the start, so 3 means that two retries have been turned
    // away, at about 1 s and 3 s after the loss. The mode is changed right after that, well before
    // the next retry 4 s later.
    QTRY_COMPARE_WITH_TIMEOUT(fake.attempts().size(), 3, 6000);
    fake.setMode(FakeBroker::Mode::Accept);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 8000);
    QCOMPARE(fake.attempts().size(), 4);

    // Lost again: the delay starts over at 1 s.
    fake.setMode(FakeBroker::Mode::Close);
    const qint64 lostAgain = QDateTime::currentMSecsSinceEpoch();
    fake.dropAll();
    QTRY_COMPARE_WITH_TIMEOUT(fake.attempts().size(), 5, 4000);
    publisher.stop();
    QVERIFY(publisher.waitStopped(3000));

    const auto a = fake.attempts();
    // With the loss at 0 the attempts come at about 1000, 3000 and 7000 ms, which gives gaps of
    // 1000, 2000 and 4000. The last gap is measured from the second loss and has to be 1000 again,
    // because the connection in between succeeded.
    const QList<qint64> gaps{a[1] - lost, a[2] - a[1], a[3] - a[2], a[4] - lostAgain};
    const QList<qint64> expected{1000, 2000, 4000, 1000};
    // The limits of neighbouring delays do not overlap: 850 to 1800 ms for the first and 1850 to
    // 2800 for the second. A delay that stayed the same and did not double would fall outside.
    for (int i = 0; i < gaps.size(); ++i) {
        // Timers may run late on a busy machine, never much early.
        QVERIFY2(gaps[i] > expected[i] - 150 && gaps[i] < expected[i] + 800,
                 qPrintable(QStringLiteral("gap %1: %2 ms, expected about %3").arg(i).arg(gaps[i]).arg(expected[i])));
    }
}

void TestMqtt::startErrors_data()
{
    // kind selects what the publisher meets in startErrors(). An empty reason means that the
    // wording is not checked beyond the address.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // in the text of failed()
    QTest::newRow("nobody listening") << "refused" << "connection refused";
    QTest::newRow("never answers") << "silent" << "no answer within 5 s";
    QTest::newRow("closes at once") << "close" << "";
    QTest::newRow("wrong password") << "wrong password" << "";
    QTest::newRow("no user name") << "anonymous" << "";
}

void TestMqtt::startErrors()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    std::unique_ptr<FakeBroker> fake;
    std::unique_ptr<Broker> broker;
    // Port 0 is a placeholder; each branch below puts a real port in its place.
    MqttSettings settings = Local(0, QStringLiteral("test/errors"));
    settings.keepAliveS = 5;
    if (kind == QLatin1String("refused")) {
        settings.port = FreePort();
    } else if (kind == QLatin1String("silent") || kind == QLatin1String("close")) {
        fake = std::make_unique<FakeBroker>(kind == QLatin1String("silent") ? FakeBroker::Mode::Silent
                                                                            : FakeBroker::Mode::Close);
        settings.port = fake->port();
    } else {
        // A broker with a user list. "wrong password" gives the right name with another password,
        // and "anonymous" leaves both empty by setting nothing here.
        broker = std::make_unique<Broker>(QList<Broker::User>{{QStringLiteral("bench"), QStringLiteral("right-one")}});
        const QString started = broker->start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        settings.port = broker->port();
        if (kind == QLatin1String("wrong password")) {
            settings.username = QStringLiteral("bench");
            settings.password = "wrong-one";
        }
    }

    MqttPublisher publisher;
    QSignalSpy failed(&publisher, &MqttPublisher::failed);
    QSignalSpy states(&publisher, &MqttPublisher::stateChanged);
    QVERIFY(publisher.start(settings));
    QCOMPARE(publisher.state(), MqttPublisher::State::Connecting);
    // Given before the outcome is known. It is not yet a miss at this point, but becomes one when
    // the start fails.
    publisher.publish(Sample(7, 0, QStringLiteral("vvvvv")));
    // Ten seconds leave room for the broker that never answers, where the message itself speaks of
    // 5 s.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
    const QString text = failed.at(0).at(0).toString();
    QVERIFY2(text.contains(QStringLiteral("127.0.0.1:%1").arg(settings.port)), qPrintable(text));
    if (!reason.isEmpty())
        QVERIFY2(text.contains(reason), qPrintable(text));
    QCOMPARE(publisher.state(), MqttPublisher::State::Off);
    QCOMPARE(publisher.errorString(), text);
    QVERIFY(publisher.waitStopped(3000));
    // The reading given while connecting never went anywhere, nor do those after.
    QCOMPARE(publisher.missedCount(), 1);
    // The user still has publishing switched on, so after a failed start readings keep counting as
    // missed until stop() is called.
    publisher.publish(Sample(7, 1, QStringLiteral("vvvvv")));
    QCOMPARE(publisher.missedCount(), 2);
    QCOMPARE(publisher.publishedCount(), 0);
    publisher.stop(); // switched off by the user now: no longer counted
    publisher.publish(Sample(7, 2, QStringLiteral("vvvvv")));
    QCOMPARE(publisher.missedCount(), 2);
    // Nothing more: no retrying after a failed start.
    QTest::qWait(1500);
    QCOMPARE(failed.size(), 1);
    // Connecting and Off. The stop() above found the state already Off and must not report it
    // again.
    QCOMPARE(states.size(), 2);
    if (fake)
        QCOMPARE(fake->attempts().size(), 1);
}

void TestMqtt::badSettings_data()
{
    QTest::addColumn<MqttSettings>("settings");
    QTest::addColumn<QString>("reason");

    // Settings without a fault. Each row begins with a copy of them and spoils one thing, so the
    // error can come from that alone; a new row needs the same s = ok first.
    MqttSettings ok = Local(1883, QStringLiteral("lab/bench3"));
    MqttSettings s = ok;
    // Spaces alone have to count as no host.
    s.host = QStringLiteral("  ");
    QTest::newRow("no host") << s << "no broker host";
    s = ok;
    s.qos = 2;
    QTest::newRow("QoS 2") << s << "QoS";
    s = ok;
    s.password = "pass-without-user";
    QTest::newRow("password without user") << s << "needs a user name";
    s = ok;
    // # and + are MQTT's wildcards for subscribing and may not appear in a topic that is published
    // to.
    s.topicPrefix = QStringLiteral("lab/#");
    QTest::newRow("# in prefix") << s << "lab/#";
    s = ok;
    s.topicPrefix = QStringLiteral("lab/+/x");
    QTest::newRow("+ in prefix") << s << "lab/+/x";
    s = ok;
    s.caFile = QStringLiteral("/nonexistent/ca.pem");
    QTest::newRow("CA file missing") << s << "/nonexistent/ca.pem";
    s = ok;
    // The test program itself serves as a file that is sure to exist and can be read, so the
    // message has to be about the content. The path is available because QTEST_GUILESS_MAIN has
    // created the application object.
    s.caFile = QCoreApplication::applicationFilePath(); // readable, and no certificate
    QTest::newRow("CA file not a certificate") << s << "is not a certificate";
    s = ok;
    // A TCP port has 16 bits, so 65535 is the highest.
    s.port = 70000;
    QTest::newRow("port too big") << s << "70000";
    s = ok;
    s.keepAliveS = 2;
    QTest::newRow("keep-alive too short") << s << "keep-alive";
}

void TestMqtt::badSettings()
{
    QFETCH(MqttSettings, settings);
    QFETCH(QString, reason);
    MqttPublisher publisher;
    QSignalSpy failed(&publisher, &MqttPublisher::failed);
    QSignalSpy states(&publisher, &MqttPublisher::stateChanged);
    // Bad settings are refused within the call: start() returns false and failed() has been
    // emitted by then, so no waiting is needed. The state does not leave Off, not even for a
    // moment, which the empty list of state changes shows.
    QVERIFY(!publisher.start(settings));
    QCOMPARE(failed.size(), 1);
    QVERIFY2(publisher.errorString().contains(reason), qPrintable(publisher.errorString()));
    QVERIFY(!publisher.errorString().contains(QStringLiteral("pass-without-user")));
    QCOMPARE(states.size(), 0);
    QCOMPARE(publisher.state(), MqttPublisher::State::Off);
    // Unlike after a connection that failed, nothing was ever switched on here, so the reading is
    // not a miss.
    publisher.publish(Sample(7, 0, QStringLiteral("vvvvv"))); // ignored, not counted
    QCOMPARE(publisher.missedCount(), 0);
}

void TestMqtt::tls_data()
{
    // Both rows use the same broker certificate and differ in the CA the publisher is told to
    // trust.
    QTest::addColumn<bool>("rightCa");
    QTest::newRow("broker's CA") << true;
    QTest::newRow("some other CA") << false;
}

void TestMqtt::tls()
{
    QFETCH(bool, rightCa);
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("no openssl program to make certificates with");
    QTemporaryDir dir;
    QString error;
    QVERIFY2(MakeCa(dir.path(), QStringLiteral("lab-ca"), true, &error), qPrintable(error));
    // A proper certificate that signed nothing the broker uses. It passes the check of the file in
    // start(), so the refusal has to come from the TLS handshake.
    QVERIFY2(MakeCa(dir.path(), QStringLiteral("other-ca"), false, &error), qPrintable(error));
    Broker broker;
    // Called before start(), so the broker begins with the TLS listener beside its plain one.
    broker.enableTls(dir.filePath(QStringLiteral("lab-ca.pem")), dir.filePath(QStringLiteral("server.pem")),
                     dir.filePath(QStringLiteral("server.key")));
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Subscriber sub(broker.port(), "test/tls/reading"); // plain listener, same broker

    MqttPublisher publisher;
    QSignalSpy failed(&publisher, &MqttPublisher::failed);
    MqttSettings s = Local(broker.tlsPort(), QStringLiteral("test/tls"));
    s.caFile = dir.filePath(rightCa ? QStringLiteral("lab-ca.pem") : QStringLiteral("other-ca.pem"));
    QVERIFY(publisher.start(s));
    if (rightCa) {
        QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MqttPublisher::State::Connected, 5000);
        QVERIFY(sub.waitSubscribed());
        publisher.publish(Sample(7, 1, QStringLiteral("vvvvv")));
        QVERIFY(sub.waitMessages("test/tls/reading", 1));
        // The expected value comes from a Sample() with the same n. Its states stop after the
        // first quantity, which does not change that one.
        QCOMPARE(QJsonDocument::fromJson(sub.messages("test/tls/reading").at(0).payload).object().value("P_W").toDouble(),
                 Sample(7, 1, QStringLiteral("v"))[QuantityMain].si);
    } else {
        // The broker's certificate is not signed by the CA given: no connection.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
        QVERIFY2(failed.at(0).at(0).toString().contains(QStringLiteral("TLS")), qPrintable(failed.at(0).at(0).toString()));
    }
    publisher.stop();
    QVERIFY(publisher.waitStopped(3000));
    // Counted once more after the stop: with the right CA there must be no failure at all, and
    // with the wrong one no second.
    QCOMPARE(failed.size(), rightCa ? 0 : 1);
}

void TestMqtt::passwordFromFile_data()
{
    QTest::addColumn<bool>("fromEnvironment");
    // File permissions in octal. The environment row writes no file, so its 0 is not used as a
    // mode, but it also makes the check for warnings expect none.
    QTest::addColumn<int>("mode");
    QTest::newRow("file, owner only") << false << 0600;
    QTest::newRow("file others may read: warned") << false << 0644;
    QTest::newRow("environment") << true << 0;
}

void TestMqtt::passwordFromFile()
{
    QFETCH(bool, fromEnvironment);
    QFETCH(int, mode);
    const QString password = QStringLiteral("Zq7-only-in-the-file");
    Broker broker({{QStringLiteral("bench"), password}});
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Subscriber sub(broker.port(), "test/auth/reading", "bench", password.toUtf8());
    QVERIFY(sub.waitSubscribed());

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("mqtt-password"));
    QStringList args{QStringLiteral("--port"), QString::number(broker.port()), QStringLiteral("--topic"),
                     QStringLiteral("test/auth"), QStringLiteral("--username"), QStringLiteral("bench"),
                     QStringLiteral("--count"), QStringLiteral("5")};
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A password set in the environment of whoever runs the tests would otherwise reach the child
    // and could make the file rows pass without the file being read.
    env.remove(QStringLiteral("POLVEK_MQTT_PASSWORD"));
    if (fromEnvironment) {
        env.insert(QStringLiteral("POLVEK_MQTT_PASSWORD"), password);
    } else {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A line end follows, as an editor would leave it. The broker accepts just the password
        // itself, so the child can log in only if the line end was dropped.
        f.write(password.toUtf8() + '\n');
        f.close();
        // 0644 adds reading for the group and for others to what the owner may do. Set explicitly
        // in both cases, so the result does not depend on the umask.
        QVERIFY(QFile::setPermissions(file, mode == 0600 ? QFile::ReadOwner | QFile::WriteOwner
                                                         : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                               | QFile::ReadOther));
        args << QStringLiteral("--password-file") << file;
    }
    child.setProcessEnvironment(env);
    // The arguments name the user and, in the file rows, the path of the file. The password itself
    // is not among them, since other users can often see a process's command line.
    child.start(ChildProgram(), args);
    QVERIFY(child.waitForFinished(15000));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    QVERIFY2(child.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("state Connected"), out.constData());
    QVERIFY2(out.contains("5 readings sent, 0 not sent"), out.constData()); // QoS 0: nothing confirmed
    // Holds in both directions: a warning has to appear for 0644 and must be absent in the other
    // two rows.
    QCOMPARE(out.contains("warning "), mode == 0644);
    if (mode == 0644)
        QVERIFY2(out.contains(QFile::encodeName(file)), out.constData());
    QVERIFY(sub.waitMessages("test/auth/reading", 5));
    // Neither of the child's outputs may contain the password, whether it came from the file or
    // from the environment.
    QVERIFY2(!out.contains(password.toUtf8()), out.constData());
    QVERIFY2(!err.contains(password.toUtf8()), err.constData());
}

void TestMqtt::wrongPasswordSaysSoAndNothingMore()
{
    Broker broker({{QStringLiteral("bench"), QStringLiteral("right-one")}});
    const QString started = broker.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QByteArray secret = "Wrong-But-Still-Secret-42";

    // A new publisher for each language, so that no text from the first round is left over in the
    // second. The secret has to stay out of the messages in both.
    for (auto language : {MqttPublisher::Language::English, MqttPublisher::Language::Russian}) {
        MqttPublisher publisher;
        publisher.setLanguage(language);
        QSignalSpy failed(&publisher, &MqttPublisher::failed);
        QSignalSpy notices(&publisher, &MqttPublisher::notice);
        MqttSettings s = Local(broker.port(), QStringLiteral("test/wrong"));
        s.username = QStringLiteral("bench");
        s.password = secret;
        QVERIFY(publisher.start(s));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
        const QString text = failed.at(0).at(0).toString();
        // Mosquitto answers a wrong password with "not authorised" (code 5).
        QVERIFY2(text.contains(language == MqttPublisher::Language::English ? QStringLiteral("not authorised")
                                                                            : QStringLiteral("не разрешил")),
                 qPrintable(text));
        QVERIFY(publisher.waitStopped(3000));
        // Gathers the texts a user could see: the failure, the stored error, the summary and the
        // notices. The secret is distinctive enough not to turn up in them by chance.
        QStringList said{text, publisher.errorString(), publisher.summary()};
        for (const auto &n : notices)
            said << n.at(0).toString();
        for (const QString &t : said)
            QVERIFY2(!t.toUtf8().contains(secret), qPrintable(t));
    }
    // What was logged goes through the same search, from initTestCase() up to here. The lock is
    // needed because another thread might still add a message while the list is read.
    std::lock_guard lock(logMutex);
    for (const QString &t : logged)
        QVERIFY2(!t.toUtf8().contains(secret), qPrintable(t));
}

// Makes a main() with a QCoreApplication and no GUI, so the tests run without a display, and the
// timers and queued signals they wait for have an event loop. The moc file is included below
// because a class with Q_OBJECT is defined in this source file itself.
QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
