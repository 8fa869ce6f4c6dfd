#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace polvek {

// A process that holds a serial port.
struct PortHolder {
    qint64 pid = 0;
    QString name; // its program's name where /proc tells; empty otherwise
};

// The folders where programs leave lock files for serial ports (LCK..ttyUSB0),
// the ones Qt SerialPort, minicom and the uucp tradition use. Empty where
// there are none (Windows).
QStringList LockDirectories();

// The live process that a lock file names for the device at path: the first
// line of LCK..NAME in one of dirs, where NAME is the device's name under /dev
// with '/' made '_' (ttyUSB0, pts_3), for the path as given (outside /dev
// also its whole path, as Qt names it) and for the device a symlink leads
// to. A lock of a process that has gone is no holder.
std::optional<PortHolder> LockFileHolder(const QString &path, const QStringList &dirs = LockDirectories());

// The program name of a running process, from /proc; empty if it cannot be told.
QString ProcessName(qint64 pid);

// The process that holds an flock() lock on the file of descriptor fd, from
// /proc/locks; pid 0 when none tells.
PortHolder FlockHolder(int fd);

// Why this process has no lock file for the device at path in the folder
// other programs look in first (/run/lock, /var/lock), so that they could
// open the port beside it: "/run/lock: Read-only file system". None where a
// lock file names this process, or where lock files are not used.
std::optional<QString> MissingLockFile(const QString &path);

} // namespace polvek
