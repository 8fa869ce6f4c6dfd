#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

namespace polvek {
class Session;
struct Reading;
} // namespace polvek

namespace polvek::cli {

// Tells the service manager how the run goes, where it asks (NOTIFY_SOCKET,
// as systemd sets it for a Type=notify service): READY=1 once the first poll
// has come back, a STATUS= line kept current ("2 instruments, 9.8 readings/s,
// last 0.2 s ago, MQTT connected", and what cannot be written since when), WATCHDOG=1 at half the watchdog's time
// while the session goes forward (polls come back), and STOPPING=1 at the
// end. Built without libsystemd, or run without a service manager, it does
// nothing.
class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    explicit ServiceNotifier(Session &session, QObject *parent = nullptr);

    // Whether a service manager listens; false where the program was built without libsystemd.
    static bool Available();

    // The run is ending.
    void stopping();
    // The STATUS= text as it stands.
    QString statusText() const;

private:
    void onReading(const Reading &reading);
    void watchdog();
    void sendStatus();
    static void Send(const QByteArray &message);

    Session &session_;
    QTimer watchdog_;
    QTimer status_;
    QElapsedTimer sinceReading_; // since the last reading with a reply
    bool ready_ = false;
    QString lastStatus_;
    QString writeTrouble_; // what cannot be written, and since when; empty while writing goes
};

} // namespace polvek::cli
