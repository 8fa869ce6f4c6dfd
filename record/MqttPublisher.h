#pragma once

#include "MqttConnection.h"
#include "MqttOptions.h"
#include "Reading.h"
#include "TextLanguage.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <map>

namespace polvek {

// Publishes the readings of a session's instruments over one broker
// connection: each instrument under its own prefix, one JSON object per
// reading on PREFIX/reading (see ReadingJson.h) and a retained PREFIX/online
// that says whether it answers; and the connection's own retained `online`,
// true while connected, false after stop() and false by the broker's last
// will when the connection dies.
//
// Prefixes: a prefix given is the instrument's own while there is one, and
// gets /ADDRESS added for each while there are several; the default prefix
// is polvek/<hostname>/<address> for each. The connection's `online` is under
// the prefix given, or under polvek/<hostname>. With one instrument under a
// prefix given the two `online` topics are one: it says whether the instrument
// answers, and false when the program is gone. The topics follow the list of
// instruments both ways; the online of a topic no longer used goes false.
class MqttPublisher : public QObject {
    Q_OBJECT
public:
    using State = MqttConnection::State;
    // The language of the texts of failed(), notice() and summary().
    using Language = TextLanguage;

    explicit MqttPublisher(QObject *parent = nullptr);
    ~MqttPublisher() override;

    void setLanguage(Language language);

    // The instruments published, by address; the topics follow them. Until
    // set, readings of any address are published as if it were the one.
    void setInstruments(const QList<int> &addresses);
    QList<int> instruments() const { return instruments_; }

    // Checks the settings and connects (state Connecting). False, with
    // errorString() and failed(), when they cannot work; a running
    // connection is stopped first.
    bool start(MqttSettings settings);
    // Every instrument's online and the connection's go false, then it
    // disconnects, on the network thread; returns at once. State Off.
    void stop();
    bool waitStopped(int msecs) { return connection_.waitStopped(msecs); }

    State state() const { return connection_.state(); }
    QString errorString() const { return connection_.errorString(); }
    QString brokerName() const { return connection_.brokerName(); }
    // The prefix address's readings go under, as the list of instruments stands.
    QString topicPrefix(int address) const;
    // The connection's presence topic.
    QString onlineTopic() const;

    // Since start(): readings of address the broker has, and those that could
    // not be published (address -1: of every instrument).
    qint64 publishedCount(int address = -1) const { return connection_.publishedCount(address); }
    qint64 missedCount(int address = -1) const { return connection_.missedCount(address); }
    // One line, e.g. "MQTT lab/bench3: 1500 readings published, 12 not published",
    // of address's readings (-1: of all, under the prefix given or the default one);
    // "sent" in place of "published" at QoS 0, where the broker confirms nothing.
    QString summary(int address = -1) const;

public slots:
    void publish(const polvek::Reading &reading);
    // Whether the instrument at address answers; its online is published when it changes.
    void setAnswering(int address, bool answers);

signals:
    void stateChanged(polvek::MqttConnection::State state);
    // The first connection failed or the settings cannot work; publishing is Off.
    void failed(const QString &message);
    // The connection was lost, or is back, or is being tried again.
    void notice(const QString &message);

private:
    // The retained presence the broker should have now, by topic.
    std::map<QByteArray, QByteArray> presence() const;
    // Hands the connection what changed in presence() since it was last told.
    void updatePresence();
    bool several() const { return instruments_.size() > 1; }

    MqttConnection connection_;
    MqttSettings settings_;
    bool running_ = false;
    bool given_ = false; // a prefix was given
    QString prefix_;     // the prefix given, without trailing slashes
    QList<int> instruments_;
    std::map<int, bool> answering_; // by address, once known
    std::map<QByteArray, QByteArray> told_;
    Language language_ = Language::English;
};

} // namespace polvek
