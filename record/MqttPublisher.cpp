/*
 * Maps instruments to MQTT topics and hands readings and presence to one MqttConnection, which
 * does the sending and counting. Presence works by comparison: presence() computes what the broker
 * should hold, told_ remembers what was handed over, and updatePresence() passes on the
 * difference. Changing the instruments, an instrument's answer or the running state therefore ends
 * in updatePresence(), which does nothing unless running_ is set.
 */
#include "MqttPublisher.h"

#include "ReadingJson.h"

namespace polvek {

namespace {
const QByteArray True = "true";
const QByteArray False = "false";
} // namespace

MqttPublisher::MqttPublisher(QObject *parent) : QObject(parent)
{
    connect(&connection_, &MqttConnection::stateChanged, this, &MqttPublisher::stateChanged);
    connect(&connection_, &MqttConnection::failed, this, &MqttPublisher::failed);
    connect(&connection_, &MqttConnection::notice, this, &MqttPublisher::notice);
}

// stop() returns at once, so the wait gives the last offline messages up to a second to leave.
MqttPublisher::~MqttPublisher()
{
    stop();
    connection_.waitStopped(1000);
}

void MqttPublisher::setLanguage(Language language)
{
    language_ = language;
    connection_.setLanguage(language);
}

// With "lab" given, instrument 3 alone uses "lab", and "lab/3" once there is a second one. Without
// a given prefix the address is always part of it.
QString MqttPublisher::topicPrefix(int address) const
{
    if (!given_)
        return DefaultMqttTopicPrefix(address);
    return several() ? prefix_ + u'/' + QString::number(address) : prefix_;
}

QString MqttPublisher::onlineTopic() const
{
    return (given_ ? prefix_ : DefaultMqttTopicRoot()) + QStringLiteral("/online");
}

void MqttPublisher::setInstruments(const QList<int> &addresses)
{
    instruments_ = addresses;
    // An instrument taken off loses its answer, so presence() no longer lists it and
    // updatePresence() sends its topic offline. erase() returns the next element, hence no step in
    // the loop header.
    for (auto it = answering_.begin(); it != answering_.end();)
        it = addresses.contains(it->first) ? std::next(it) : answering_.erase(it);
    updatePresence();
}

bool MqttPublisher::start(MqttSettings settings)
{
    // Comes before the prefix changes, so the old session's topics are the ones that go offline.
    stop();
    QString prefix = settings.topicPrefix.trimmed();
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    // given_ and prefix_ must be set before onlineTopic() is called below, as the last will's
    // topic is built from them.
    given_ = !prefix.isEmpty();
    prefix_ = prefix;
    settings_ = settings;
    settings_.password.clear(); // kept by the connection alone
    // A new session has been told nothing, so its presence goes out in full. The list of
    // instruments is kept.
    told_.clear();
    answering_.clear();
    running_ = connection_.start(std::move(settings), onlineTopic().toUtf8());
    if (running_)
        updatePresence();
    return running_;
}

void MqttPublisher::stop()
{
    // running_ must still be true here, or updatePresence() would send nothing. The connection's
    // own topic needs a separate false because presence() sets it to true, and all of it has to be
    // queued before connection_.stop().
    if (running_) {
        // Nobody will say whether they answer once the program is gone.
        for (auto &[address, answers] : answering_)
            answers = false;
        updatePresence();
        connection_.retain(onlineTopic().toUtf8(), False);
    }
    running_ = false;
    connection_.stop();
}

void MqttPublisher::publish(const Reading &reading)
{
    // An empty list lets any address through.
    if (!instruments_.isEmpty() && !instruments_.contains(reading.address))
        return;
    const QByteArray topic = (topicPrefix(reading.address) + QStringLiteral("/reading")).toUtf8();
    // The address doubles as the counting channel, which is what lets summary() report on a single
    // instrument.
    connection_.publish(topic, ReadingJson(reading), reading.address);
}

void MqttPublisher::setAnswering(int address, bool answers)
{
    // The first word on an address passes even when it is false, since until then it had no entry.
    const auto it = answering_.find(address);
    if (it != answering_.end() && it->second == answers)
        return;
    answering_[address] = answers;
    updatePresence();
}

std::map<QByteArray, QByteArray> MqttPublisher::presence() const
{
    std::map<QByteArray, QByteArray> out;
    const QByteArray own = onlineTopic().toUtf8();
    // Set first so that an instrument can overwrite it: with "lab" given and one instrument, both
    // use "lab/online".
    out[own] = True;
    for (const auto &[address, answers] : answering_)
        // One topic for both: the instrument's word is the one that tells more.
        out[(topicPrefix(address) + QStringLiteral("/online")).toUtf8()] = answers ? True : False;
    return out;
}

void MqttPublisher::updatePresence()
{
    if (!running_)
        return;
    auto now = presence();
    // A topic no longer used (the prefix moved with the number of
    // instruments, or the instrument was taken off) goes offline.
    for (const auto &[topic, payload] : told_)
        if (!now.count(topic) && payload != False)
            connection_.retain(topic, False);
    // Only new or changed topics are handed over; the connection itself repeats the retained ones
    // after a reconnection.
    for (const auto &[topic, payload] : now) {
        const auto it = told_.find(topic);
        if (it == told_.end() || it->second != payload)
            connection_.retain(topic, payload);
    }
    // Retired topics stay in told_ as false, so they are not sent again on each update, and an
    // instrument that returns with true is seen as a change. Going from one instrument to two
    // under "lab" and back moves instrument 3 from "lab/online" to "lab/3/online", which is then
    // kept here as false.
    for (const auto &[topic, payload] : told_)
        if (!now.count(topic))
            now[topic] = False;
    told_ = now;
}

// With -1 the counts cover all channels and the prefix is shown without an address. The Russian
// wording fits any number, so only English has a singular.
QString MqttPublisher::summary(int address) const
{
    const bool russian = language_ == Language::Russian;
    const qint64 published = publishedCount(address);
    // At QoS 0 a reading counts once it left for the broker, which says
    // nothing back; only QoS 1 learns that the broker has it.
    const bool confirmed = settings_.qos > 0;
    const QString text = russian ? (confirmed ? QStringLiteral("MQTT %1: опубликовано показаний: %2, не опубликовано: %3")
                                              : QStringLiteral("MQTT %1: отправлено показаний: %2, не отправлено: %3"))
        : confirmed ? (published == 1 ? QStringLiteral("MQTT %1: %2 reading published, %3 not published")
                                      : QStringLiteral("MQTT %1: %2 readings published, %3 not published"))
                    : (published == 1 ? QStringLiteral("MQTT %1: %2 reading sent, %3 not sent")
                                      : QStringLiteral("MQTT %1: %2 readings sent, %3 not sent"));
    return text
        .arg(address >= 0 ? topicPrefix(address) : given_ ? prefix_ : DefaultMqttTopicRoot())
        .arg(published)
        .arg(missedCount(address));
}

} // namespace polvek
