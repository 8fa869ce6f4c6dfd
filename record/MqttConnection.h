#pragma once

#include "MqttOptions.h"
#include "TextLanguage.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace polvek {

// One connection to an MQTT broker, on a network thread of its own, shared
// by everything a session publishes. Messages are handed over and return at
// once, whatever the broker does; each is counted under a channel (an
// instrument's address, 0-255) as published or missed.
//
// Retained messages (presence) are kept: each is sent again after every
// reconnection, so the broker always has the latest; the last will is one of
// them, given at start. When the connection is lost it is tried again after
// 1 s, 2 s, 4 s ... at most 30 s apart; messages given meanwhile are counted as
// missed, not queued. The first connection is different: if it fails (unknown
// host, refused, bad credentials, no answer within the keep-alive) failed()
// says why and the connection is Off, unless the settings ask for it to be
// tried again (then notice() says so once, and it goes on as after an outage).
//
// Signals come on the thread the connection lives on, which runs an event loop.
class MqttConnection : public QObject {
    Q_OBJECT
public:
    enum class State { Off, Connecting, Connected, Reconnecting };
    Q_ENUM(State)
    static constexpr int Channels = 256;

    explicit MqttConnection(QObject *parent = nullptr);
    // Stops, and gives the network thread up to a second to say goodbye.
    ~MqttConnection() override;

    // The language of the texts of failed() and notice().
    void setLanguage(TextLanguage language) { language_ = language; }

    // Checks the settings and starts connecting (state Connecting), with the
    // retained message willTopic = "false" as last will and willTopic =
    // "true" while connected. False, with errorString() and failed(), when
    // they cannot work; a running connection is stopped first. The password
    // is wiped from the connection's copy as soon as the client library holds it.
    bool start(MqttSettings settings, const QByteArray &willTopic);
    // Sends what is queued (waiting for the acknowledgements of QoS 1), then
    // disconnects, on the network thread; returns at once. State Off.
    void stop();
    // Waits until the last stop() has reached the broker and the network
    // thread has ended, at most msecs. For a program that is about to exit.
    bool waitStopped(int msecs);

    State state() const { return state_; }
    QString errorString() const { return error_; }
    QString brokerName() const { return broker_; } // host:port as used since start()

    // A message at the settings' QoS, counted under channel. Before the first
    // connection a few are held (a program that polls at once loses none).
    void publish(const QByteArray &topic, const QByteArray &payload, int channel);
    // A retained message at QoS 1, sent now if connected and again after
    // every reconnection; an empty payload clears the topic on the broker.
    void retain(const QByteArray &topic, const QByteArray &payload);

    // Since start(): messages of channel the broker has (QoS 1: acknowledged;
    // QoS 0: sent), and those that could not be published: during an outage,
    // or given after the first connection failed (until stop() or start()).
    // channel -1: of all channels.
    qint64 publishedCount(int channel = -1) const;
    qint64 missedCount(int channel = -1) const;

signals:
    void stateChanged(polvek::MqttConnection::State state);
    // The first connection failed or the settings cannot work; the connection is Off.
    void failed(const QString &message);
    // The connection was lost (with the reason), or is back (with how long it
    // was gone and how many messages were not published meanwhile), or the
    // first connection failed and is being tried again: one of each per outage.
    void notice(const QString &message);
    // Connected, after the retained messages went out again.
    void connected();

private:
    struct Shared;
    struct Event;
    class Worker;

    void handle(Shared *session, const Event &event);
    void setState(State state);
    QString text(const char *english, const char *russian) const;
    void reap();
    void detach();

    std::shared_ptr<Shared> shared_;                // the connection since the last start()
    std::vector<std::shared_ptr<Shared>> sessions_; // that one, and earlier ones still closing
    State state_ = State::Off;
    bool countAfterFailure_ = false; // Off because the first connection failed
    TextLanguage language_ = TextLanguage::English;
    QString error_;
    QString broker_;
};

} // namespace polvek
