// A publisher in a process of its own, for the tests that kill it or read
// everything it prints. One line on standard output per event:
//   state Connecting|Connected|Reconnecting|Off
//   failed TEXT / notice TEXT / warning TEXT / summary TEXT
// It publishes a KR-40 reading every 200 ms while connected; with --count N it
// stops cleanly after N of them and exits 0. Exit 3 when it cannot connect,
// 2 on a bad command line.
//   mqtt_child --port N --topic PREFIX [--qos Q] [--username U [--password-file F]] [--count N]
// Without --password-file the password comes from POLVEK_MQTT_PASSWORD, if set.

#include "MqttPublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QMetaEnum>
#include <QTimer>

#include <cstdio>

using namespace polvek;

namespace {

void Say(const char *what, const QString &text)
{
    std::printf("%s %s\n", what, qUtf8Printable(text));
    std::fflush(stdout);
}

Reading Kr40(int n)
{
    Reading r;
    r.timeUtcMs = QDateTime::currentMSecsSinceEpoch();
    r.address = 3;
    r.model = 7;
    r.status = 0x00E0;
    const double si[QuantityCount] = {1500.25 + n, 229.9, 6.525, 0.98, 50.01};
    for (int q = 0; q < QuantityCount; ++q) {
        r.values[std::size_t(q)] = DecodedQuantity(7, Quantity(q), SentNumber::single(SingleBits(float(si[q]))));
    }
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("n"));
    const QCommandLineOption topic(QStringLiteral("topic"), QString(), QStringLiteral("prefix"));
    const QCommandLineOption qos(QStringLiteral("qos"), QString(), QStringLiteral("q"), QStringLiteral("0"));
    const QCommandLineOption user(QStringLiteral("username"), QString(), QStringLiteral("name"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(), QStringLiteral("file"));
    const QCommandLineOption count(QStringLiteral("count"), QString(), QStringLiteral("n"), QStringLiteral("0"));
    parser.addOptions({port, topic, qos, user, passwordFile, count});
    if (!parser.parse(app.arguments()) || !parser.isSet(port))
        return 2;

    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = parser.value(port).toInt();
    settings.topicPrefix = parser.value(topic);
    settings.qos = parser.value(qos).toInt();
    settings.username = parser.value(user);
    if (parser.isSet(passwordFile)) {
        PasswordFile file = ReadMqttPasswordFile(parser.value(passwordFile));
        if (!file.warning.isEmpty())
            Say("warning", file.warning);
        if (!file.error.isEmpty()) {
            Say("failed", file.error);
            return 3;
        }
        settings.password = file.password;
    } else if (const auto env = MqttPasswordFromEnvironment()) {
        settings.password = *env;
    }

    MqttPublisher publisher;
    const int limit = parser.value(count).toInt();
    int sent = 0;
    QTimer poll;
    poll.setInterval(200);
    auto finish = [&](int code) {
        poll.stop();
        publisher.stop();
        publisher.waitStopped(3000);
        Say("summary", publisher.summary());
        app.exit(code);
    };
    QObject::connect(&publisher, &MqttPublisher::stateChanged, [&](MqttPublisher::State s) {
        Say("state", QString::fromLatin1(QMetaEnum::fromType<MqttPublisher::State>().valueToKey(int(s))));
        if (s == MqttPublisher::State::Connected && !poll.isActive())
            poll.start();
    });
    QObject::connect(&publisher, &MqttPublisher::failed, [&](const QString &text) {
        Say("failed", text);
        finish(3);
    });
    QObject::connect(&publisher, &MqttPublisher::notice, [](const QString &text) { Say("notice", text); });
    QObject::connect(&poll, &QTimer::timeout, [&] {
        publisher.publish(Kr40(sent++));
        if (limit > 0 && sent >= limit)
            finish(0);
    });
    if (!publisher.start(settings))
        return 3;
    return app.exec();
}
