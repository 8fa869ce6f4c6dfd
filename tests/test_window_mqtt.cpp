// The window publishes the readings it shows to a private broker on 127.0.0.1:
// the settings dialog's options start, restart and stop the publisher, its
// state is in the status row, and a broker that cannot be reached is said.

#include "MqttBroker.h"
#include "ReadingJson.h"
#include "SecretStore.h"
#include "WindowBench.h"

#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

using namespace polvek;
using namespace mqtttest;

namespace {

MqttOptions BrokerOptions(int port, const QString &prefix = {})
{
    MqttOptions o;
    o.enabled = true;
    o.settings.host = QStringLiteral("127.0.0.1");
    o.settings.port = port;
    o.settings.topicPrefix = prefix;
    return o;
}

QByteArray Prefix(int address) { return DefaultMqttTopicPrefix(address).toUtf8(); }

// The state of the shown instrument's publisher; Off while publishing never ran.
MqttPublisher::State PublisherState(TFormMain &w)
{
    const MqttPublisher *p = w.publisher();
    return p ? p->state() : MqttPublisher::State::Off;
}

// A password store that cannot be reached.
class AbsentSecrets final : public SecretStore {
public:
    bool write(const QString &, const QByteArray &, QString *error) override { return fail(error); }
    std::optional<QByteArray> read(const QString &, QString *error) override
    {
        fail(error);
        return std::nullopt;
    }
    bool remove(const QString &, QString *error) override { return fail(error); }

private:
    static bool fail(QString *error)
    {
        if (error)
            *error = QStringLiteral("хранилище не отвечает");
        return false;
    }
};

} // namespace

class TestWindowMqtt : public QObject {
    Q_OBJECT

    Broker broker_;

private slots:
    void initTestCase()
    {
        const QString error = broker_.start();
        if (!error.isEmpty())
            QFAIL(qPrintable(error));
    }

    // What the window shows is what goes to the broker, under the default
    // prefix of the instrument's address; online is true while the window runs
    // and false once it is gone.
    void publishesTheShownReadings()
    {
        Subscriber sub(broker_.port(), "polvek/#");
        QVERIFY(sub.waitSubscribed());
        const QByteArray prefix = Prefix(5);
        auto b = std::make_unique<WindowBench>(7, 5, WindowBench::Memory);
        TFormMain &w = b->w();
        QCOMPARE(w.StaticTextMqtt->text(), QStringLiteral("MQTT: выкл."));
        w.SetAddress(5);
        w.SetMqttOptions(BrokerOptions(broker_.port()));
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextMqtt->text(), QStringLiteral("MQTT: подключено"), 10000);
        QVERIFY(w.StaticTextMqtt->toolTip().contains(QString::fromUtf8(prefix)));

        QSignalSpy shown(&w, &TFormMain::readingShown);
        b->startHeld();
        for (int i = 0; i < 3; ++i)
            QVERIFY(b->poll());
        QCOMPARE(shown.size(), 3);
        QVERIFY(sub.waitMessages(prefix + "/reading", 3));
        const auto messages = sub.messages(prefix + "/reading");
        QCOMPARE(messages.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const auto reading = shown[i][0].value<Reading>();
            QCOMPARE(messages[i].payload, ReadingJson(reading));
            const QJsonObject o = QJsonDocument::fromJson(messages[i].payload).object();
            QCOMPARE(o.value(QStringLiteral("address")).toInt(), 5);
            QVERIFY(o.value(QStringLiteral("U_V")).isDouble());
        }
        QCOMPARE(Retained(broker_.port(), prefix + "/online"), QByteArray("true"));
        QCOMPARE(b->prompts.texts(QStringLiteral("message")), QStringList());

        b.reset();
        QCOMPARE(Retained(broker_.port(), prefix + "/online"), QByteArray("false"));
    }

    // Readings of another address go under that address's default prefix and
    // the old one goes offline; an explicit prefix stays put.
    void followsTheInstrumentAddress_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::newRow("default prefix") << QString();
        QTest::newRow("explicit prefix") << QStringLiteral("lab/window-follow");
    }
    void followsTheInstrumentAddress()
    {
        QFETCH(QString, prefix);
        const QByteArray before = prefix.isEmpty() ? Prefix(0) : prefix.toUtf8();
        const QByteArray after = prefix.isEmpty() ? Prefix(3) : prefix.toUtf8();
        Subscriber sub(broker_.port(), after + "/reading");
        QVERIFY(sub.waitSubscribed());
        sim::Instrument kr11(0, 3); // outlives the window's line
        WindowBench b(7, 0, WindowBench::Memory);
        b.memory->addInstrument(&kr11);
        TFormMain &w = b.w();
        w.SetMqttOptions(BrokerOptions(broker_.port(), prefix));
        QTRY_COMPARE_WITH_TIMEOUT(PublisherState(w), MqttPublisher::State::Connected, 10000);
        b.startHeld();
        QVERIFY(b.poll());

        // The instrument shown is now the one at address 3.
        QSignalSpy shown(&w, &TFormMain::readingShown);
        w.SetAddress(3);
        QVERIFY(b.poll());
        const Reading r = shown.constLast().constFirst().value<Reading>();
        QCOMPARE(r.address, 3);
        const auto arrived = [&] {
            for (const auto &m : sub.messages(after + "/reading"))
                if (m.payload == ReadingJson(r))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(arrived(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(PublisherState(w), MqttPublisher::State::Connected, 10000);
        QCOMPARE(Retained(broker_.port(), after + "/online"), QByteArray("true"));
        if (before != after)
            QCOMPARE(Retained(broker_.port(), before + "/online"), QByteArray("false"));
    }

    // Adding and removing instruments changes topics, not the connection: the
    // state shown stays connected throughout.
    void staysConnectedAsInstrumentsComeAndGo()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SetMqttOptions(BrokerOptions(broker_.port(), QStringLiteral("lab/window-list")));
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextMqtt->text(), QStringLiteral("MQTT: подключено"), 10000);
        QSignalSpy states(w.publisher(), &MqttPublisher::stateChanged);
        QStringList shown;
        // Let go before shown does: the window's end says the state once more.
        const auto seen = connect(&w.session(), &Session::mqttChanged, this, [&] { shown << w.StaticTextMqtt->text(); });
        const auto letGo = qScopeGuard([seen] { disconnect(seen); });
        w.ButtonAddInstrument->click();
        QCOMPARE(w.session().addresses().size(), 2);
        QCOMPARE(w.publisher()->topicPrefix(0), QStringLiteral("lab/window-list/0"));
        w.ButtonRemoveInstrument->click();
        QCOMPARE(w.session().addresses().size(), 1);
        QTest::qWait(300); // a restart would say so by now
        QCOMPARE(states.size(), 0);
        QCOMPARE(w.StaticTextMqtt->text(), QStringLiteral("MQTT: подключено"));
        for (const QString &text : shown)
            QCOMPARE(text, QStringLiteral("MQTT: подключено"));
    }

    // The dialog's OK applies its options, Cancel changes nothing; a broker
    // that cannot be reached is said once, in a box and in the status row,
    // and the readings go on being shown.
    void dialogStartsAndStops()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        MqttOptions next;
        bool accept = false;
        int asked = 0;
        MqttOptions given;
        w.showMqttDialog = [&](MqttOptions &o) -> bool {
            ++asked;
            given = o;
            if (accept)
                o = next;
            return accept;
        };

        next = BrokerOptions(broker_.port());
        w.ButtonMqtt->click();
        QCOMPARE(asked, 1);
        QVERIFY(!given.enabled);
        QVERIFY(!w.mqttOptions().enabled);
        QCOMPARE(PublisherState(w), MqttPublisher::State::Off);

        accept = true;
        w.ButtonMqtt->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextMqtt->text(), QStringLiteral("MQTT: подключено"), 10000);

        // Nothing listens on this port: the first connection fails.
        next = BrokerOptions(FreePort(), QStringLiteral("lab/unreachable"));
        w.ButtonMqtt->click();
        QCOMPARE(given.settings.port, broker_.port()); // the dialog opens on the options in force
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextMqtt->text(), QStringLiteral("MQTT: ошибка"), 20000);
        const QStringList said = b.prompts.texts(QStringLiteral("message"));
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains(QStringLiteral("не удалось подключиться")), qPrintable(said[0]));
        QCOMPARE(b.prompts.shown.constLast().caption, QStringLiteral("Публикация MQTT"));
        QCOMPARE(w.StaticTextMqtt->toolTip(), said[0]);
        b.startHeld();
        QVERIFY(b.poll());
        QVERIFY(b.poll());
        // What could not be published is counted where the state is shown.
        QCOMPARE(w.StaticTextMqtt->text(), QStringLiteral("MQTT: ошибка, не опубликовано: 2"));

        next.enabled = false;
        w.ButtonMqtt->click();
        QCOMPARE(w.StaticTextMqtt->text(), QStringLiteral("MQTT: выкл."));
        QCOMPARE(PublisherState(w), MqttPublisher::State::Off);
        QCOMPARE(b.prompts.texts(QStringLiteral("message")).size(), 1);
    }

    // A saved password the store cannot give back: publishing does not start
    // (the broker would refuse it), the user is told why once the window is
    // up, and a password given in the dialog starts it.
    void savedPasswordNotRead()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("polvek.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("mqtt/enabled"), true);
        settings.setValue(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("mqtt/port"), broker_.port());
        settings.setValue(QStringLiteral("mqtt/username"), QStringLiteral("bench"));
        settings.setValue(QStringLiteral("mqtt/savePassword"), true);
        WindowBench b(7, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        AbsentSecrets secrets;
        w.secretStore = &secrets;
        w.LoadSettings(settings);
        QVERIFY(b.prompts.texts(QStringLiteral("message")).isEmpty()); // not before the window is up
        QTRY_COMPARE(b.prompts.texts(QStringLiteral("message")).size(), 1);
        const QString said = b.prompts.texts(QStringLiteral("message")).constFirst();
        QVERIFY2(said.contains(QStringLiteral("хранилище не отвечает")) && said.contains(QStringLiteral("не начата")),
                 qPrintable(said));
        QCOMPARE(w.StaticTextMqtt->text(), QStringLiteral("MQTT: ошибка"));
        QVERIFY(w.StaticTextMqtt->toolTip().contains(QStringLiteral("хранилище не отвечает")));
        QTest::qWait(300);
        QCOMPARE(PublisherState(w), MqttPublisher::State::Off);

        w.showMqttDialog = [](MqttOptions &o) {
            o.settings.password = "typed";
            return true;
        };
        w.ButtonMqtt->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextMqtt->text(), QStringLiteral("MQTT: подключено"), 10000);
        QCOMPARE(w.mqttOptions().settings.password, QByteArray("typed"));
    }
};

QTEST_MAIN(TestWindowMqtt)
#include "test_window_mqtt.moc"
