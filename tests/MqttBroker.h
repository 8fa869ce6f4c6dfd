#pragma once

// A private Mosquitto broker on 127.0.0.1 for the MQTT tests and benchmark, a
// subscriber that records what it receives, and a fake broker whose every
// connection is in the test's hands.

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <mosquitto.h>

#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace mqtttest {

// A port nobody listens on at the moment of asking.
inline int FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

inline bool Accepting(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    const bool ok = s.waitForConnected(200);
    s.abort();
    return ok;
}

// mosquitto -c <generated config>, listening on 127.0.0.1 only, on a free port
// that stays the same across stop() and start(), so the broker can go away and
// come back.
class Broker {
public:
    struct User {
        QString name;
        QString password;
    };

    // Empty users: anyone may connect. Otherwise only they, by password.
    explicit Broker(QList<User> users = {}) : users_(std::move(users)) {}
    ~Broker() { stop(); }

    static QString Program()
    {
        return QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                               QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin")});
    }

    // Empty on success, otherwise what went wrong.
    QString start()
    {
        if (Program().isEmpty())
            return QStringLiteral("no mosquitto program (Debian package mosquitto)");
        if (!dir_.isValid())
            return QStringLiteral("no temporary folder");
        if (port_ == 0) {
            port_ = FreePort();
            if (!tls_.isEmpty())
                tlsPort_ = FreePort();
            if (const QString e = writeConfig(); !e.isEmpty())
                return e;
        }
        process_.setProgram(Program());
        process_.setArguments({QStringLiteral("-c"), dir_.filePath(QStringLiteral("mosquitto.conf"))});
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
        if (!process_.waitForStarted(5000))
            return QStringLiteral("mosquitto did not start: ") + process_.errorString();
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (process_.state() != QProcess::Running)
                return QStringLiteral("mosquitto ended: ") + QString::fromLocal8Bit(process_.readAll());
            if (Accepting(port_) && (tlsPort_ == 0 || Accepting(tlsPort_)))
                return {};
            QTest::qWait(50);
        }
        return QStringLiteral("mosquitto does not accept connections on port %1").arg(port_);
    }

    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        log_ += process_.readAll();
    }

    // A second listener, with TLS, on tlsPort(); call before start().
    void enableTls(const QString &caFile, const QString &certFile, const QString &keyFile)
    {
        tls_ = {caFile, certFile, keyFile};
    }

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    QByteArray log() { return log_ + process_.readAll(); }

private:
    QString writeConfig()
    {
        QByteArray conf;
        conf += "listener " + QByteArray::number(port_) + " 127.0.0.1\n";
        conf += "persistence false\n";
        conf += "log_dest stdout\n";
        // Run as root, the broker would switch to a user who cannot read our files.
        if (const passwd *me = ::getpwuid(::geteuid()))
            conf += QByteArray("user ") + me->pw_name + '\n';
        if (users_.isEmpty()) {
            conf += "allow_anonymous true\n";
        } else {
            // Plain "name:password" lines, hashed in place; no password on a command line.
            const QString file = dir_.filePath(QStringLiteral("passwords"));
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly))
                return f.errorString();
            for (const User &u : users_)
                f.write(u.name.toUtf8() + ':' + u.password.toUtf8() + '\n');
            f.close();
            const QString tool = QStandardPaths::findExecutable(QStringLiteral("mosquitto_passwd"));
            if (tool.isEmpty())
                return QStringLiteral("no mosquitto_passwd program");
            QProcess hash;
            hash.start(tool, {QStringLiteral("-U"), file});
            if (!hash.waitForFinished(10000) || hash.exitCode() != 0)
                return QStringLiteral("mosquitto_passwd -U failed: ") + QString::fromLocal8Bit(hash.readAllStandardError());
            conf += "allow_anonymous false\n";
            conf += "password_file " + QFile::encodeName(file) + '\n';
        }
        if (!tls_.isEmpty()) {
            conf += "listener " + QByteArray::number(tlsPort_) + " 127.0.0.1\n";
            conf += "cafile " + QFile::encodeName(tls_[0]) + '\n';
            conf += "certfile " + QFile::encodeName(tls_[1]) + '\n';
            conf += "keyfile " + QFile::encodeName(tls_[2]) + '\n';
        }
        QFile c(dir_.filePath(QStringLiteral("mosquitto.conf")));
        if (!c.open(QIODevice::WriteOnly) || c.write(conf) != conf.size())
            return c.errorString();
        return {};
    }

    QList<User> users_;
    QStringList tls_; // CA, certificate, key
    int tlsPort_ = 0;
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
    QByteArray log_;
};

// A libmosquitto client on its own thread, subscribed to one filter (again
// after every reconnect), keeping every message it gets.
class Subscriber {
public:
    struct Message {
        QByteArray topic;
        QByteArray payload;
        bool retained = false;
    };

    Subscriber(int port, const QByteArray &filter, const QByteArray &user = {}, const QByteArray &password = {})
        : filter_(filter)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        if (!user.isEmpty())
            mosquitto_username_pw_set(mosq_, user.constData(), password.constData());
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
            auto *s = static_cast<Subscriber *>(self);
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, s->filter_.constData(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard lock(s->mutex_);
            ++s->subscriptions_;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard lock(s->mutex_);
            s->messages_.append({QByteArray(m->topic), QByteArray(static_cast<const char *>(m->payload), m->payloadlen),
                                 m->retain});
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }

    ~Subscriber()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    // Waits (running the event loop) until the subscription stands, at most ms.
    bool waitSubscribed(int ms = 5000, int count = 1)
    {
        return QTest::qWaitFor([&] { return subscriptions() >= count; }, ms);
    }

    int subscriptions()
    {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }

    QList<Message> messages(const QByteArray &topic = {})
    {
        std::lock_guard lock(mutex_);
        QList<Message> list;
        for (const Message &m : messages_)
            if (topic.isEmpty() || m.topic == topic)
                list.append(m);
        return list;
    }

    bool waitMessages(const QByteArray &topic, int count, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return messages(topic).size() >= count; }, ms);
    }

private:
    QByteArray filter_;
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    int subscriptions_ = 0;
    QList<Message> messages_;
};

// What a fresh subscriber finds retained on a topic: the payload, or "<none>"
// when nothing is retained there.
inline QByteArray Retained(int port, const QByteArray &topic, const QByteArray &user = {},
                           const QByteArray &password = {})
{
    Subscriber s(port, topic, user, password);
    if (!s.waitSubscribed())
        return "<no subscription>";
    // A retained message comes right after the subscription is granted; the
    // short wait covers messages on their way.
    QTest::qWait(200);
    for (const auto &m : s.messages(topic))
        if (m.retained)
            return m.payload;
    return "<none>";
}

// A listener on 127.0.0.1 that takes connections and does with them what the
// test says: nothing at all (a broker that never answers), or answer CONNECT
// with a CONNACK, or close them at once.
class FakeBroker : public QObject {
public:
    enum class Mode { Silent, Accept, Close };

    explicit FakeBroker(Mode mode, int port = 0) : mode_(mode)
    {
        server_.listen(QHostAddress::LocalHost, quint16(port));
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server_.nextPendingConnection()) {
                attempts_.append(QDateTime::currentMSecsSinceEpoch());
                clients_.append(s);
                if (mode_ == Mode::Close) {
                    s->abort();
                } else if (mode_ == Mode::Accept) {
                    connect(s, &QTcpSocket::readyRead, s, [s] {
                        s->readAll();
                        // CONNECT is the first packet; it gets "accepted", and
                        // nothing after it gets any answer.
                        if (s->property("answered").toBool())
                            return;
                        s->setProperty("answered", true);
                        s->write(QByteArray("\x20\x02\x00\x00", 4));
                        s->flush();
                    });
                }
            }
        });
    }

    int port() const { return server_.serverPort(); }
    void setMode(Mode mode) { mode_ = mode; }
    QList<qint64> attempts() const { return attempts_; } // when each connection came, ms since the epoch
    void dropAll()
    {
        for (QTcpSocket *s : clients_)
            if (s)
                s->abort();
    }

private:
    QTcpServer server_;
    Mode mode_;
    QList<qint64> attempts_;
    QList<QPointer<QTcpSocket>> clients_;
};

} // namespace mqtttest
