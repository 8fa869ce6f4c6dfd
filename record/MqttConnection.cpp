#include "MqttConnection.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "MqttLibrary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <pthread.h>
#endif

namespace polvek {

namespace {

// The client library, loaded and initialised: start() goes no further when
// it cannot be loaded, so everything after it may call it.
const MosquittoCalls &Lib() { return *Mosquitto(); }

constexpr int FirstRetryS = 1;
constexpr int LastRetryS = 30;
// Messages waiting for the network thread; more than this means it is stuck,
// and further ones are counted as missed rather than piled up.
constexpr int MaxQueued = 256;
// Messages kept while the first connection is being made (a few seconds of
// readings), so that a program that starts polling at once loses none.
constexpr std::size_t StartBuffer = 64;
// How long a stop may take to say goodbye before the connection is dropped.
constexpr int StopGuardMs = 2000;
constexpr int DestructorWaitMs = 1000;

// A reason in both languages of the program.
struct Reason {
    QString english;
    QString russian;
};

Reason Same(const QString &text) { return {text, text}; }

Reason ErrnoReason(int error)
{
    if (error == ECONNREFUSED)
        return {QStringLiteral("connection refused"), QStringLiteral("соединение отвергнуто")};
    if (error == ETIMEDOUT)
        return {QStringLiteral("connection timed out"), QStringLiteral("время ожидания соединения истекло")};
    if (error == EHOSTUNREACH || error == ENETUNREACH)
        return {QStringLiteral("host unreachable"), QStringLiteral("узел недоступен")};
    return Same(qt_error_string(error));
}

// Why a library call or a connection failed; errno as it was right after it.
Reason LibraryReason(int rc, int error, bool connected, int keepAliveS, const QString &tlsDetail = {})
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return ErrnoReason(error);
    case MOSQ_ERR_EAI:
        return {QStringLiteral("host not found"), QStringLiteral("узел не найден")};
    case MOSQ_ERR_CONN_LOST:
        return {QStringLiteral("connection closed by the broker"), QStringLiteral("брокер закрыл соединение")};
    case MOSQ_ERR_KEEPALIVE:
        if (connected)
            return {QStringLiteral("the broker stopped answering"), QStringLiteral("брокер перестал отвечать")};
        return {QStringLiteral("no answer within %1 s").arg(keepAliveS),
                QStringLiteral("брокер не ответил за %1 с").arg(keepAliveS)};
    case MOSQ_ERR_TLS:
        if (!tlsDetail.isEmpty())
            return {QStringLiteral("TLS: ") + tlsDetail, QStringLiteral("ошибка TLS: ") + tlsDetail};
        return {QStringLiteral("TLS handshake failed"), QStringLiteral("ошибка TLS")};
    case MOSQ_ERR_PROTOCOL:
        return {QStringLiteral("not an MQTT broker, or it broke the protocol"),
                QStringLiteral("ответ не по протоколу MQTT")};
    default:
        return Same(QString::fromUtf8(Lib().strerror(rc)));
    }
}

// A CONNACK refusal (MQTT 3.1.1 return codes).
Reason RefusalReason(int code)
{
    switch (code) {
    case 4:
        return {QStringLiteral("bad user name or password"), QStringLiteral("неверное имя пользователя или пароль")};
    case 5:
        return {QStringLiteral("not authorised"), QStringLiteral("брокер не разрешил подключение")};
    default:
        return Same(QString::fromUtf8(Lib().connack_string(code)));
    }
}


void Wipe(QByteArray &secret)
{
    if (!secret.isEmpty())
        secret.fill('\0');
    secret.clear();
}

} // namespace

// What the network thread and the connection share. Counters are written on
// the network thread (and by publish() when it cannot hand a message over)
// and read anywhere; the pointers change under the mutex only.
struct MqttConnection::Shared {
    std::mutex mutex;
    MqttConnection *owner = nullptr; // null once the connection object has let go
    Worker *worker = nullptr;       // null once the connection is closed for good
    QThread *thread = nullptr;
    bool done = false;              // the connection is closed for good
    std::condition_variable doneChanged;

    std::array<std::atomic<qint64>, Channels> published{};
    std::array<std::atomic<qint64>, Channels> missed{};
    std::atomic<int> queued{0};

    void miss(int channel, qint64 n = 1)
    {
        if (channel >= 0 && channel < Channels)
            missed[std::size_t(channel)] += n;
    }
    static qint64 Sum(const std::array<std::atomic<qint64>, Channels> &counts)
    {
        qint64 sum = 0;
        for (const auto &n : counts)
            sum += n.load();
        return sum;
    }
};

namespace {
// A message on its way; channel -1 for presence, which is not counted.
struct Message {
    QByteArray topic;
    QByteArray payload;
    int channel = -1;
};
} // namespace

// News from the network thread.
struct MqttConnection::Event {
    enum Kind { Connected, Lost, Restored, Failed, Waiting, Ended } kind = Connected;
    Reason reason;
    qint64 missed = 0;   // Restored: messages not published during the outage
    qint64 outageMs = 0; // Restored
};

// Owns the libmosquitto client and drives it from its own thread's event loop:
// socket notifiers for the library's socket, a timer for its keep-alive and one
// for the reconnect back-off. The library is used from this thread only.
class MqttConnection::Worker : public QObject {
public:
    Worker(MqttSettings settings, const QByteArray &willTopic, std::shared_ptr<Shared> shared)
        : settings_(std::move(settings)), onlineTopic_(willTopic), shared_(std::move(shared))
    {
        retained_[onlineTopic_] = "true";
        // Children, so that they move to the network thread with the worker.
        tick_ = new QTimer(this);
        tick_->setInterval(1000);
        connect(tick_, &QTimer::timeout, this, [this] { misc(); });
        retry_ = new QTimer(this);
        retry_->setSingleShot(true);
        connect(retry_, &QTimer::timeout, this, [this] { attempt(); });
        guard_ = new QTimer(this);
        guard_->setSingleShot(true);
        connect(guard_, &QTimer::timeout, this, [this] { finish(); });
    }

    ~Worker() override
    {
        Wipe(settings_.password);
        if (mosq_)
            Lib().destroy(mosq_);
    }

    // First thing on the network thread.
    void run()
    {
#if defined(Q_OS_UNIX)
        // A write to a socket the broker has closed must be an error here, not a
        // signal that ends the program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
        const QByteArray id = settings_.clientId.toUtf8();
        mosq_ = Lib().create(id.isEmpty() ? nullptr : id.constData(), true, this);
        if (!mosq_) {
            fail(Same(QString::fromUtf8(Lib().strerror(errno == ENOMEM ? MOSQ_ERR_NOMEM : MOSQ_ERR_INVAL))));
            return;
        }
        Lib().connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<Worker *>(self)->onConnect(rc);
        });
        Lib().disconnect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<Worker *>(self)->onDisconnect(rc);
        });
        Lib().publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
            static_cast<Worker *>(self)->onPublish(mid);
        });
        // The library tells why a TLS handshake failed only in its log.
        Lib().log_callback_set(mosq_, [](mosquitto *, void *self, int level, const char *text) {
            static constexpr char Tls[] = "OpenSSL Error";
            if (level == MOSQ_LOG_ERR && text && std::strncmp(text, Tls, sizeof Tls - 1) == 0) {
                const QString line = QString::fromUtf8(text);
                static_cast<Worker *>(self)->tlsDetail_ = line.mid(line.lastIndexOf(u':') + 1).trimmed();
            }
        });

        static const char Offline[] = "false";
        int rc = Lib().will_set(mosq_, onlineTopic_.constData(), int(sizeof Offline - 1), Offline, 1, true);
        if (rc == MOSQ_ERR_SUCCESS && !settings_.username.isEmpty()) {
            const QByteArray user = settings_.username.toUtf8();
            // The library keeps its own copy for reconnecting; ours goes.
            rc = Lib().username_pw_set(mosq_, user.constData(),
                                           settings_.password.isNull() ? nullptr : settings_.password.constData());
            Wipe(settings_.password);
        }
        if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.isEmpty()) {
            const QByteArray ca = QFile::encodeName(settings_.caFile);
            rc = Lib().tls_set(mosq_, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            fail(LibraryReason(rc, errno, false, settings_.keepAliveS));
            return;
        }
        tick_->start();
        attempt();
    }

    // A message from the owner.
    void send(const Message &m)
    {
        --shared_->queued;
        if (connected_)
            sendNow(m);
        else if (!everConnected_ && !waiting_ && !stopping_ && pending_.size() < StartBuffer)
            pending_.push_back(m);
        else
            shared_->miss(m.channel);
    }

    void retain(const QByteArray &topic, const QByteArray &payload)
    {
        retained_[topic] = payload;
        if (connected_ && !stopping_)
            publishRetained(topic, payload);
    }

    void stop()
    {
        if (stopping_ || finished_)
            return;
        stopping_ = true;
        retry_->stop();
        guard_->start(StopGuardMs);
        // Messages the broker has not acknowledged yet are waited for, or they
        // would count as missed though they arrived.
        if (connected_ && !unconfirmed_.empty() && settings_.qos > 0)
            draining_ = true;
        else
            goodbye();
    }

private:
    void goodbye()
    {
        draining_ = false;
        if (connected_)
            publishRetained(onlineTopic_, "false");
        if (mosq_ && Lib().socket(mosq_) >= 0) {
            // The DISCONNECT goes after everything queued; once written, the
            // library closes the socket and onDisconnect() finishes.
            Lib().disconnect(mosq_);
            syncNotifiers();
        } else {
            finishLater();
        }
    }

    void attempt()
    {
        if (stopping_ || finished_)
            return;
        refusal_.reset();
        tlsDetail_.clear();
        errno = 0;
        const int rc = attempted_ ? Lib().reconnect_async(mosq_)
                                  : Lib().connect_async(mosq_, settings_.host.toUtf8().constData(),
                                                            settings_.effectivePort(), settings_.keepAliveS);
        const int error = errno;
        attempted_ = true;
        syncNotifiers();
        if (rc != MOSQ_ERR_SUCCESS)
            attemptFailed(LibraryReason(rc, error, false, settings_.keepAliveS));
    }

    void attemptFailed(const Reason &why)
    {
        if (everConnected_ || waiting_) {
            scheduleRetry();
        } else if (settings_.retryFirstConnection) {
            // From now on this is an outage like any other: what was held for
            // the first connection counts as not published.
            waiting_ = true;
            for (const Message &m : pending_)
                shared_->miss(m.channel);
            pending_.clear();
            missedAtOutage_ = 0;
            outage_.start();
            post({Event::Waiting, why, 0, 0});
            scheduleRetry();
        } else {
            fail(why);
        }
    }

    void scheduleRetry()
    {
        retry_->start(delayS_ * 1000);
        delayS_ = std::min(delayS_ * 2, LastRetryS);
    }

    // The first connection failed: say why and close for good.
    void fail(const Reason &why)
    {
        stopping_ = true;
        post({Event::Failed, why, 0, 0});
        finishLater();
    }

    void sendNow(const Message &m)
    {
        // The library may write a QoS 0 message and report it written before
        // it returns: the id it gives out is known to onPublish() by then.
        sendingMid_ = 0;
        sendingChannel_ = m.channel;
        sentInline_ = false;
        const int rc = Lib().publish(mosq_, &sendingMid_, m.topic.constData(), int(m.payload.size()),
                                         m.payload.constData(), settings_.qos, false);
        sendingChannel_ = NotSending;
        if (rc != MOSQ_ERR_SUCCESS)
            shared_->miss(m.channel);
        else if (!sentInline_)
            unconfirmed_[sendingMid_] = m.channel;
        syncNotifiers();
    }

    void publishRetained(const QByteArray &topic, const QByteArray &payload)
    {
        int mid = 0;
        if (Lib().publish(mosq_, &mid, topic.constData(), int(payload.size()), payload.constData(), 1, true)
            == MOSQ_ERR_SUCCESS)
            presenceMids_.insert(mid);
        syncNotifiers();
    }

    // Library callbacks: they run inside a library call on this thread.
    void onConnect(int rc)
    {
        if (rc != 0) {
            refusal_ = RefusalReason(rc); // the library disconnects next
            return;
        }
        // Accepted just as stop() asked for the DISCONNECT that follows: no
        // presence, or a retained true would outlive us.
        if (stopping_)
            return;
        connected_ = true;
        delayS_ = FirstRetryS;
        // The broker gets the latest presence again, ours first.
        publishRetained(onlineTopic_, retained_[onlineTopic_]);
        for (const auto &[topic, payload] : retained_)
            if (topic != onlineTopic_)
                publishRetained(topic, payload);
        for (const Message &m : pending_)
            sendNow(m);
        pending_.clear();
        if (!everConnected_ && !waiting_) {
            everConnected_ = true;
            post({Event::Connected, {}, 0, 0});
        } else {
            everConnected_ = true;
            waiting_ = false;
            post({Event::Restored, {}, Shared::Sum(shared_->missed) - missedAtOutage_, outage_.elapsed()});
        }
    }

    void onDisconnect(int rc)
    {
        const int error = errno;
        ++disconnects_;
        const bool wasConnected = connected_;
        connected_ = false;
        draining_ = false;
        // With QoS 0 the library drops what it has not written yet; with QoS 1 it
        // sends again after reconnecting what the broker has not acknowledged.
        if (wasConnected)
            missedAtOutage_ = Shared::Sum(shared_->missed);
        if (settings_.qos == 0) {
            for (const auto &[mid, channel] : unconfirmed_)
                shared_->miss(channel);
            unconfirmed_.clear();
        }
        if (stopping_) {
            finishLater();
            return;
        }
        const Reason why =
            refusal_ ? *refusal_ : LibraryReason(rc, error, wasConnected, settings_.keepAliveS, tlsDetail_);
        if (wasConnected) {
            outage_.start();
            post({Event::Lost, why, 0, 0});
            scheduleRetry();
        } else {
            attemptFailed(why);
        }
    }

    void onPublish(int mid)
    {
        if (presenceMids_.erase(mid))
            return;
        if (sendingChannel_ != NotSending && mid == sendingMid_) {
            sentInline_ = true;
            if (sendingChannel_ >= 0 && sendingChannel_ < Channels)
                ++shared_->published[std::size_t(sendingChannel_)];
            return;
        }
        const auto it = unconfirmed_.find(mid);
        if (it == unconfirmed_.end())
            return;
        if (it->second >= 0 && it->second < Channels)
            ++shared_->published[std::size_t(it->second)];
        unconfirmed_.erase(it);
        if (draining_ && unconfirmed_.empty())
            goodbye();
    }

    void misc()
    {
        if (mosq_ && Lib().socket(mosq_) >= 0) {
            const int before = disconnects_;
            closedQuietly(Lib().loop_misc(mosq_), before);
            syncNotifiers();
        }
    }

    // Some failures (a TLS handshake the broker's certificate fails) close the
    // socket without a disconnect callback; they are the same thing to us.
    void closedQuietly(int rc, int disconnectsBefore)
    {
        if (rc != MOSQ_ERR_SUCCESS && disconnects_ == disconnectsBefore && fd_ >= 0 && Lib().socket(mosq_) < 0)
            onDisconnect(rc);
    }

    // Keeps the notifiers on the library's socket, which changes with every
    // connection attempt, and asks for writability only while it has output.
    void syncNotifiers()
    {
        const int fd = mosq_ ? Lib().socket(mosq_) : -1;
        if (fd != fd_) {
            dropNotifiers();
            fd_ = fd;
            if (fd >= 0) {
                read_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
                connect(read_, &QSocketNotifier::activated, this, [this] {
                    const int before = disconnects_;
                    closedQuietly(Lib().loop_read(mosq_, 1), before);
                    syncNotifiers();
                });
                write_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
                connect(write_, &QSocketNotifier::activated, this, [this] {
                    const int before = disconnects_;
                    closedQuietly(Lib().loop_write(mosq_, 1), before);
                    syncNotifiers();
                });
            }
        }
        if (write_)
            write_->setEnabled(Lib().want_write(mosq_));
    }

    void dropNotifiers()
    {
        // Possibly called from one of their own signals: deleted later.
        for (QSocketNotifier *n : {read_, write_}) {
            if (n) {
                n->setEnabled(false);
                n->deleteLater();
            }
        }
        read_ = write_ = nullptr;
    }

    void finishLater()
    {
        QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
    }

    // Closes for good; the thread ends.
    void finish()
    {
        if (finished_)
            return;
        finished_ = true;
        connected_ = false;
        tick_->stop();
        retry_->stop();
        guard_->stop();
        // Whatever the broker never had is not published.
        for (const auto &[mid, channel] : unconfirmed_)
            shared_->miss(channel);
        unconfirmed_.clear();
        for (const Message &m : pending_)
            shared_->miss(m.channel);
        pending_.clear();
        dropNotifiers();
        if (mosq_) {
            Lib().destroy(mosq_);
            mosq_ = nullptr;
        }
        {
            std::lock_guard lock(shared_->mutex);
            shared_->worker = nullptr;
            shared_->done = true;
            postLocked({Event::Ended, {}, 0, 0});
        }
        shared_->doneChanged.notify_all();
        thread()->quit();
    }

    void post(const Event &event)
    {
        std::lock_guard lock(shared_->mutex);
        postLocked(event);
    }

    void postLocked(const Event &event)
    {
        MqttConnection *owner = shared_->owner;
        if (!owner)
            return;
        QMetaObject::invokeMethod(
            owner, [owner, session = shared_.get(), event] { owner->handle(session, event); }, Qt::QueuedConnection);
    }

    MqttSettings settings_;
    const QByteArray onlineTopic_; // the last will's
    std::map<QByteArray, QByteArray> retained_;
    std::shared_ptr<Shared> shared_;

    mosquitto *mosq_ = nullptr;
    int fd_ = -1;
    QSocketNotifier *read_ = nullptr;
    QSocketNotifier *write_ = nullptr;
    QTimer *tick_ = nullptr;
    QTimer *retry_ = nullptr;
    QTimer *guard_ = nullptr;

    bool attempted_ = false;
    bool connected_ = false;
    bool everConnected_ = false;
    bool stopping_ = false;
    bool draining_ = false; // stopping, waiting for the broker's acknowledgements
    bool finished_ = false;
    int delayS_ = FirstRetryS;
    std::optional<Reason> refusal_; // the broker's answer to the last attempt
    QString tlsDetail_;             // OpenSSL's reason for the last failed handshake
    int disconnects_ = 0;
    QElapsedTimer outage_;
    qint64 missedAtOutage_ = 0;
    bool waiting_ = false; // the first connection failed and is being tried again
    std::deque<Message> pending_; // before the first connection
    // Messages the library took on this connection and has not written (QoS
    // 0) or had acknowledged (QoS 1) yet: their channels by message id.
    std::unordered_map<int, int> unconfirmed_;
    std::unordered_set<int> presenceMids_;
    static constexpr int NotSending = -2;
    int sendingMid_ = 0; // of the message mosquitto_publish() is handed now
    int sendingChannel_ = NotSending;
    bool sentInline_ = false;
};

MqttConnection::MqttConnection(QObject *parent) : QObject(parent) {}

MqttConnection::~MqttConnection()
{
    stop();
    waitStopped(DestructorWaitMs);
    detach();
}

bool MqttConnection::start(MqttSettings settings, const QByteArray &willTopic)
{
    stop();
    reap();
    error_.clear();
    settings.host = settings.host.trimmed();

    const QString error = MqttSettingsError(settings, language_).value_or(QString());
    if (!error.isEmpty()) {
        Wipe(settings.password);
        shared_.reset(); // nothing runs; nothing is counted
        error_ = error;
        emit failed(error_);
        return false;
    }

    broker_ = (settings.host.contains(u':') ? u'[' + settings.host + u']' : settings.host) + u':'
        + QString::number(settings.effectivePort());

    auto shared = std::make_shared<Shared>();
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("mqtt"));
    auto *worker = new Worker(std::move(settings), willTopic, shared);
    Wipe(settings.password);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, [worker] { worker->run(); });
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    shared->owner = this;
    shared->worker = worker;
    shared->thread = thread;
    shared_ = shared;
    sessions_.push_back(shared);
    thread->start();
    setState(State::Connecting);
    return true;
}

void MqttConnection::stop()
{
    countAfterFailure_ = false;
    if (!shared_ || state_ == State::Off)
        return;
    {
        std::lock_guard lock(shared_->mutex);
        if (Worker *worker = shared_->worker)
            QMetaObject::invokeMethod(worker, [worker] { worker->stop(); }, Qt::QueuedConnection);
    }
    setState(State::Off);
}

bool MqttConnection::waitStopped(int msecs)
{
    QDeadlineTimer deadline(msecs);
    for (const auto &session : sessions_) {
        std::unique_lock lock(session->mutex);
        if (!session->doneChanged.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                                           [&] { return session->done; }))
            return false;
    }
    reap();
    return true;
}

void MqttConnection::reap()
{
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto &session = *it;
        bool done = false;
        {
            std::lock_guard lock(session->mutex);
            done = session->done;
        }
        if (done && session->thread) {
            // Done is the thread's last act but quitting: this wait is short.
            session->thread->wait();
            delete session->thread;
            session->thread = nullptr;
        }
        if (done && session != shared_)
            it = sessions_.erase(it);
        else
            ++it;
    }
}

void MqttConnection::detach()
{
    reap();
    for (const auto &session : sessions_) {
        QThread *thread = nullptr;
        {
            std::lock_guard lock(session->mutex);
            session->owner = nullptr;
            thread = session->thread;
            session->thread = nullptr;
        }
        // A network thread still stuck in a name lookup or a connect cleans up
        // after itself whenever that ends.
        if (thread) {
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            if (thread->isFinished())
                delete thread;
        }
    }
    sessions_.clear();
}

qint64 MqttConnection::publishedCount(int channel) const
{
    if (!shared_)
        return 0;
    if (channel < 0)
        return Shared::Sum(shared_->published);
    return channel < Channels ? shared_->published[std::size_t(channel)].load() : 0;
}

qint64 MqttConnection::missedCount(int channel) const
{
    if (!shared_)
        return 0;
    if (channel < 0)
        return Shared::Sum(shared_->missed);
    return channel < Channels ? shared_->missed[std::size_t(channel)].load() : 0;
}

void MqttConnection::publish(const QByteArray &topic, const QByteArray &payload, int channel)
{
    if (!shared_)
        return;
    if (state_ == State::Off) {
        // After a failed start the readings go on and are not published; after
        // stop() publishing is simply off.
        if (countAfterFailure_)
            shared_->miss(channel);
        return;
    }
    if (shared_->queued.load() >= MaxQueued) {
        shared_->miss(channel);
        return;
    }
    std::lock_guard lock(shared_->mutex);
    Worker *worker = shared_->worker;
    if (!worker) {
        shared_->miss(channel);
        return;
    }
    ++shared_->queued;
    QMetaObject::invokeMethod(
        worker, [worker, m = Message{topic, payload, channel}] { worker->send(m); }, Qt::QueuedConnection);
}

void MqttConnection::retain(const QByteArray &topic, const QByteArray &payload)
{
    if (!shared_ || state_ == State::Off)
        return;
    std::lock_guard lock(shared_->mutex);
    if (Worker *worker = shared_->worker)
        QMetaObject::invokeMethod(
            worker, [worker, topic, payload] { worker->retain(topic, payload); }, Qt::QueuedConnection);
}

void MqttConnection::handle(Shared *session, const Event &event)
{
    if (event.kind == Event::Ended) {
        reap();
        return;
    }
    // News from a connection stopped since is of no interest.
    if (session != shared_.get() || state_ == State::Off)
        return;
    const QString reason = language_ == TextLanguage::Russian ? event.reason.russian : event.reason.english;
    switch (event.kind) {
    case Event::Connected:
        setState(State::Connected);
        emit connected();
        break;
    case Event::Lost:
        setState(State::Reconnecting);
        emit notice(text("MQTT: connection to %1 lost (%2); reconnecting",
                         "MQTT: связь с %1 потеряна (%2), переподключение")
                        .arg(broker_, reason));
        break;
    case Event::Restored:
        setState(State::Connected);
        emit connected();
        emit notice(text("MQTT: connected to %1 again after %2 s; %3 readings not published",
                         "MQTT: связь с %1 восстановлена через %2 с, не опубликовано показаний: %3")
                        .arg(broker_)
                        .arg(QString::number(double(event.outageMs) / 1000.0, 'f', 1))
                        .arg(event.missed));
        break;
    case Event::Waiting:
        setState(State::Reconnecting);
        emit notice(text("MQTT: cannot connect to %1: %2; trying again",
                         "MQTT: не удалось подключиться к %1: %2; повторные попытки")
                        .arg(broker_, reason));
        break;
    case Event::Failed:
        error_ = text("MQTT: cannot connect to %1: %2", "MQTT: не удалось подключиться к %1: %2").arg(broker_, reason);
        countAfterFailure_ = true;
        setState(State::Off);
        emit failed(error_);
        break;
    case Event::Ended:
        break;
    }
}

void MqttConnection::setState(State state)
{
    if (state == state_)
        return;
    state_ = state;
    emit stateChanged(state);
}

QString MqttConnection::text(const char *english, const char *russian) const
{
    return QString::fromUtf8(language_ == TextLanguage::Russian ? russian : english);
}

} // namespace polvek
