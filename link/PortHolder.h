#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace polvek {

// A process that holds a serial port, and the lock that says so.
struct PortHolder {
    qint64 pid = 0;
    QString name;     // its program's name where /proc tells; empty otherwise
    QString lockFile; // the lock file that names it; empty for a lock (flock) on the device itself
};

// A lock file that names no process holding the device: an empty or garbled
// one, or one whose process is gone or (where /proc tells) does not have the
// device open. It is passed over.
struct StaleLock {
    QString file;
    QString said; // its first line, cut short, unprintable bytes as \xNN; empty when the file is
    QString why;  // in English: "it names no process", "process 1 does not have /dev/ttyUSB0 open"
};

// The lock files of the device at path, judged.
struct PortLocks {
    std::optional<PortHolder> holder; // the first lock of another process that is honoured
    std::optional<PortHolder> own;    // a lock file that names this process
    QList<StaleLock> stale;
};

// The folders where programs leave lock files for serial ports (LCK..ttyUSB0),
// the ones Qt SerialPort, minicom and the uucp tradition use. Empty where
// there are none (Windows).
QStringList LockDirectories();

// The lock files of the device at path: LCK..NAME in each of dirs, where NAME
// is the device's name under /dev with '/' made '_' (ttyUSB0, pts_3), for the
// path as given (outside /dev also its whole path, as Qt names it) and for the
// device a symlink leads to. A lock file names its process by the pid on its
// first line. It is honoured while that process exists and, where /proc tells
// (as root, or for a process of the same user), has the device open: any
// local user can write a lock file in /tmp, and a number left behind comes
// to belong to another process in time. Every other lock file is stale.
PortLocks FindPortLocks(const QString &path, const QStringList &dirs = LockDirectories());

// The process a lock file that is honoured names for the device at path
// (another's first, else this process's own); none when there is none.
std::optional<PortHolder> LockFileHolder(const QString &path, const QStringList &dirs = LockDirectories());

// Whether process pid has the device at path open; none where /proc does not
// tell (another user's process without root's rights, no /proc, no device).
std::optional<bool> HoldsDevice(qint64 pid, const QString &path);

// Removes each stale lock where this process may, and says it once (per file
// and what it said) on standard error: its path, what it said and why it was
// passed over, and whether it was removed.
void PassOverStaleLocks(const QList<StaleLock> &stale);

// The lock file Qt SerialPort makes, or finds and refuses the port for, for
// the device at path: LCK..NAME in the first of its folders that can be read
// and holds that file or can be written. Empty where it would make none.
QString QtLockFile(const QString &path);

// The program name of a running process, from /proc; empty if it cannot be told.
QString ProcessName(qint64 pid);

// The process that holds an flock() lock on the file of descriptor fd, from
// /proc/locks; pid 0 when none tells. Its lockFile is empty: the lock is on the device.
PortHolder FlockHolder(int fd);

// Why this process has no lock file for the device at path in the folder
// other programs look in first (/run/lock, /var/lock), so that they could
// open the port beside it: "/run/lock: Read-only file system". None where a
// lock file names this process, or where lock files are not used.
std::optional<QString> MissingLockFile(const QString &path);

} // namespace polvek
