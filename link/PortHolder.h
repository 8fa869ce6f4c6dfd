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
// with '/' made '_' (ttyUSB0, pts_3), for the path as given and for the
// device a symlink leads to. A lock of a process that has gone is no holder.
std::optional<PortHolder> LockFileHolder(const QString &path, const QStringList &dirs = LockDirectories());

// The program name of a running process, from /proc; empty if it cannot be told.
QString ProcessName(qint64 pid);

} // namespace polvek
