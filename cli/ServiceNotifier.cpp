/*
 * Turns the session's signals into the messages a systemd service manager reads. The constructor
 * makes its connections and arms its timers only where a manager listens, so elsewhere nothing is
 * sent. The first reading brings READY=1 and starts the status timer; timer ticks and line, broker
 * and recorder events go through sendStatus(), which drops a text equal to the last one sent. The
 * watchdog has its own timer, running from construction on, and depends only on the session's
 * progress.
 */
#include "ServiceNotifier.h"

#include "MqttPublisher.h"
#include "Reading.h"
#include "Session.h"

#include <algorithm>

#if defined(POLVEK_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace polvek::cli {

namespace {

// STATUS= shows in systemctl status; every few seconds is current enough.
constexpr int StatusEveryMs = 2000;

QString Seconds(double s) { return QString::number(s, 'f', 1); }

// The publisher must not be null; statusText() calls this only when the session has one.
QString MqttText(const MqttPublisher *publisher)
{
    switch (publisher->state()) {
    case MqttPublisher::State::Connected:
        return QStringLiteral("MQTT connected");
    case MqttPublisher::State::Connecting:
        return QStringLiteral("MQTT connecting");
    case MqttPublisher::State::Reconnecting:
        return QStringLiteral("MQTT reconnecting");
    case MqttPublisher::State::Off:
        break;
    }
    return QStringLiteral("MQTT off");
}

} // namespace

bool ServiceNotifier::Available()
{
#if defined(POLVEK_HAVE_SYSTEMD)
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
#else
    return false;
#endif
}

void ServiceNotifier::Send(const QByteArray &message)
{
#if defined(POLVEK_HAVE_SYSTEMD)
    // The 0 leaves NOTIFY_SOCKET in the environment, so later calls and Available() still find it.
    sd_notify(0, message.constData());
#else
    Q_UNUSED(message);
#endif
}

ServiceNotifier::ServiceNotifier(Session &session, QObject *parent) : QObject(parent), session_(session)
{
    if (!Available())
        return;
    connect(&session_, &Session::reading, this, &ServiceNotifier::onReading);
    connect(&session_, &Session::lineDown, this, [this](qint64 ms) {
        // Said at once when the line goes, then with the status timer.
        if (ms == 0)
            sendStatus();
    });
    connect(&session_, &Session::lineBack, this, [this] { sendStatus(); });
    // A broker change before the first reading needs no message of its own, since READY=1 carries
    // the full status text.
    connect(&session_, &Session::mqttChanged, this, [this] {
        if (ready_)
            sendStatus();
    });
    connect(&session_.recorder(), &Recording::failing, this, [this](const QString &message, qint64 sinceUtcMs) {
        // simplified() folds line breaks into spaces: the notify protocol separates its
        // assignments by newlines, so a break would cut STATUS= short.
        writeTrouble_ = QStringLiteral("writing fails since %1: %2")
                            .arg(QString::fromLatin1(CsvTime(sinceUtcMs)), message.simplified());
        sendStatus();
    });
    connect(&session_.recorder(), &Recording::recovered, this, [this] {
        writeTrouble_.clear();
        sendStatus();
    });
    status_.setInterval(StatusEveryMs);
    connect(&status_, &QTimer::timeout, this, &ServiceNotifier::sendStatus);
#if defined(POLVEK_HAVE_SYSTEMD)
    // The time comes in microseconds, so usec / 2000 is half of it in milliseconds: 30000000 gives
    // 15000. The floor of 1 keeps a tiny value from becoming an interval of 0, which would fire on
    // every pass of the event loop.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Twice within the watchdog's time, as systemd asks.
        watchdog_.setInterval(int(std::max<uint64_t>(1, usec / 2000)));
        connect(&watchdog_, &QTimer::timeout, this, &ServiceNotifier::watchdog);
        watchdog_.start();
    }
#endif
}

void ServiceNotifier::onReading(const Reading &reading)
{
    // A poll without a current status leaves the age of the last reply running, yet still counts
    // for READY=1 below.
    if (reading.statusCurrent)
        sinceReading_.start();
    if (ready_)
        return;
    // The instruments are being read: the first poll came back.
    ready_ = true;
    status_.start();
    const QString status = statusText();
    // Remembered here too, so that sendStatus() does not repeat a text READY=1 has just carried.
    lastStatus_ = status;
    Send("READY=1\nSTATUS=" + status.toUtf8());
}

void ServiceNotifier::watchdog()
{
    // Only while the session goes forward: a link thread stuck in an
    // exchange stops it, and systemd restarts the service.
    if (session_.progressed())
        Send("WATCHDOG=1");
}

void ServiceNotifier::sendStatus()
{
    const QString status = statusText();
    if (status == lastStatus_)
        return;
    lastStatus_ = status;
    Send("STATUS=" + status.toUtf8());
}

void ServiceNotifier::stopping()
{
    if (!Available())
        return;
    // Stopped first, so that no timer tick follows STOPPING=1.
    status_.stop();
    watchdog_.stop();
    Send("STOPPING=1");
}

QString ServiceNotifier::statusText() const
{
    QStringList parts;
    const QList<int> addresses = session_.addresses();
    parts << (addresses.size() == 1 ? QStringLiteral("1 instrument")
                                    : QStringLiteral("%1 instruments").arg(addresses.size()));
    if (session_.state() == RunState::Reconnecting) {
        parts << QStringLiteral("line lost %1 s ago, reconnecting").arg(Seconds(double(session_.outageMs()) / 1000.0));
    } else {
        // The rates add up over the instruments: two at 4.9 a second show as 9.8 readings/s.
        double rate = 0;
        for (int a : addresses)
            rate += session_.rate(a);
        parts << QStringLiteral("%1 readings/s").arg(Seconds(rate));
        parts << (sinceReading_.isValid()
                      ? QStringLiteral("last %1 s ago").arg(Seconds(double(sinceReading_.elapsed()) / 1000.0))
                      : QStringLiteral("no reply yet"));
    }
    if (const MqttPublisher *p = session_.publisher())
        parts << MqttText(p);
    if (!writeTrouble_.isEmpty())
        parts << writeTrouble_;
    return parts.join(QStringLiteral(", "));
}

} // namespace polvek::cli
