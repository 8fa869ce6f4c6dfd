#pragma once

#include "Reading.h"
#include "TextLanguage.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace polvek {

// Where and how readings are published.
struct MqttSettings {
    QString host;
    int port = 0;          // 0: 1883, or 8883 with a CA file
    QString topicPrefix;   // empty: DefaultMqttTopicPrefix(address)
    int address = 0;       // the instrument's address, for the default prefix only
    int qos = 0;           // 0 or 1, for readings; presence always goes with 1
    QString clientId;      // empty: the library makes a random one
    QString username;
    QByteArray password;   // needs a username; never printed, never logged
    QString caFile;        // TLS, verifying the broker against this CA
    int keepAliveS = 10;   // also how long a broker that never answers gets to answer
    // A broker that cannot be reached at start is tried again with the usual
    // back-off, as after an outage, instead of failing (a bench PC often boots
    // before its broker).
    bool retryFirstConnection = false;

    int effectivePort() const { return port > 0 ? port : caFile.isEmpty() ? 1883 : 8883; }
};

// polvek/<hostname>/<address>, with characters a topic level cannot hold replaced.
QString DefaultMqttTopicPrefix(int address);

// The prefix settings give: topicPrefix without trailing slashes, or the
// default one of settings.address.
QString MqttTopicPrefix(const MqttSettings &settings);

// Why settings cannot work (no host, a port out of range, a prefix with + or
// #, a CA file that is no certificate...), before anything connects.
std::optional<QString> MqttSettingsError(const MqttSettings &settings, TextLanguage language);

// "host", "host:port", "[v6]" or "[v6]:port". False when the port is not 1..65535
// or the host is empty; port is 0 when none is given.
bool ParseMqttHost(const QString &text, QString *host, int *port);

// A password file: its first line, without the line end.
struct PasswordFile {
    QByteArray password;
    QString error;   // empty when read
    QString warning; // set when users other than the owner may read the file
};
PasswordFile ReadMqttPasswordFile(const QString &path);

// Whether a CA file holds at least one certificate (PEM), as the client
// library needs; it would read the file only when connecting, and then say
// no more than that the TLS handshake failed.
bool HoldsCertificate(const QString &path);

// POLVEK_MQTT_PASSWORD, when set.
std::optional<QByteArray> MqttPasswordFromEnvironment();

// Publishes readings to an MQTT broker, one JSON object per reading on
// PREFIX/reading (see ReadingJson.h), with a retained PREFIX/online that is
// true while connected, false after stop() and false by the broker's last will
// when the connection dies. With MqttSettings::retryFirstConnection a failed
// first connection is retried in the same way and said once as a notice.
//
// The connection lives on a network thread of its own; publish() only hands the
// reading over (it is formatted there) and returns, whatever the broker does.
// When the connection is lost the publisher reconnects after 1 s, 2 s, 4 s ...
// at most 30 s apart; readings given meanwhile are counted, not queued. The first
// connection is different: if it fails (unknown host, refused, bad credentials,
// no answer within the keep-alive) failed() says why and the publisher is Off.
//
// Signals come on the thread the publisher lives on, which runs an event loop.
class MqttPublisher : public QObject {
    Q_OBJECT
public:
    enum class State { Off, Connecting, Connected, Reconnecting };
    Q_ENUM(State)
    // The language of the texts of failed(), notice() and summary().
    using Language = TextLanguage;

    explicit MqttPublisher(QObject *parent = nullptr);
    // Stops, and gives the network thread up to a second to say goodbye.
    ~MqttPublisher() override;

    void setLanguage(Language language) { language_ = language; }

    // Checks the settings and starts connecting (state Connecting). False, with
    // errorString() and failed(), when they cannot work; a running publisher is
    // stopped first. The password is wiped from the publisher's copy as soon as
    // the client library holds it.
    bool start(MqttSettings settings);
    // Publishes online = false and disconnects, on the network thread; returns
    // at once. State Off.
    void stop();
    // Waits until the last stop() has reached the broker and the network thread
    // has ended, at most msecs. For a program that is about to exit.
    bool waitStopped(int msecs);

    State state() const { return state_; }
    QString errorString() const { return error_; }
    QString topicPrefix() const { return prefix_; } // as used since start()
    QString brokerName() const;                      // host:port as used since start()

    // Since start(): readings the broker has (QoS 1: acknowledged; QoS 0: sent),
    // and readings that could not be published: during an outage, or given
    // after the first connection failed (until stop() or start()).
    qint64 publishedCount() const;
    qint64 missedCount() const;
    // One line, e.g. "MQTT lab/bench3: 1500 readings published, 12 not published".
    QString summary() const;

public slots:
    // On the publisher's thread, e.g. connected to LinkThread::reading.
    void publish(const polvek::Reading &reading);

signals:
    void stateChanged(polvek::MqttPublisher::State state);
    // The first connection failed or the settings cannot work; the publisher is Off.
    void failed(const QString &message);
    // The connection was lost (with the reason), or is back (with how long it was
    // gone and how many readings were not published meanwhile): one of each per outage.
    void notice(const QString &message);

private:
    struct Shared;
    struct Event;
    class Worker;

    void handle(Shared *session, const Event &event);
    void setState(State state);
    QString text(const char *english, const char *russian) const;
    void reap();
    void detach();

    std::shared_ptr<Shared> shared_;                 // the connection since the last start()
    std::vector<std::shared_ptr<Shared>> sessions_;  // that one, and earlier ones still closing
    State state_ = State::Off;
    bool countAfterFailure_ = false; // Off because the first connection failed
    Language language_ = Language::English;
    QString error_;
    QString prefix_;
    QString broker_;
};

} // namespace polvek
