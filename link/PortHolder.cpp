#include "PortHolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#endif

namespace polvek {

namespace {

// The lock file's name for a device path: its name under /dev, '/' made '_'.
QString LockName(const QString &path)
{
    QString name = path.startsWith(QStringLiteral("/dev/")) ? path.mid(5) : QFileInfo(path).fileName();
    return QStringLiteral("LCK..") + name.replace(u'/', u'_');
}

bool Alive(qint64 pid)
{
#if defined(Q_OS_UNIX)
    // EPERM: it exists, but belongs to another user.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false; // never a process group, never all processes
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#else
    Q_UNUSED(pid);
    return false;
#endif
}

// The pid a lock file names: its first line, in decimal, spaces around
// allowed (uucp writes it right-aligned in ten columns, Qt on a line of its own).
qint64 LockPid(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray first = f.readLine(64).trimmed();
    bool ok = false;
    const qint64 pid = first.toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

QStringList LockDirectories()
{
#if defined(Q_OS_UNIX)
    return {QStringLiteral("/var/lock"),       QStringLiteral("/run/lock"),       QStringLiteral("/etc/locks"),
            QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"), QStringLiteral("/var/lock/lockdev"),
            QStringLiteral("/tmp"),            QStringLiteral("/var/tmp")};
#else
    return {};
#endif
}

std::optional<PortHolder> LockFileHolder(const QString &path, const QStringList &dirs)
{
    QStringList names{LockName(path)};
    const QFileInfo info(path);
    if (const QString target = info.canonicalFilePath(); info.isSymLink() && !target.isEmpty()) {
        const QString name = LockName(target);
        if (!names.contains(name))
            names.append(name);
    }
    for (const QString &dir : dirs) {
        for (const QString &name : names) {
            const qint64 pid = LockPid(QDir(dir).filePath(name));
            if (Alive(pid))
                return PortHolder{pid, ProcessName(pid)};
        }
    }
    return std::nullopt;
}

QString ProcessName(qint64 pid)
{
#if defined(Q_OS_LINUX)
    // The program's file where we may read it (the same user, or root); its
    // short name, as ps shows it, otherwise.
    QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    exe.remove(QStringLiteral(" (deleted)")); // replaced by an update while it runs
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll().trimmed());
    return {};
#else
    Q_UNUSED(pid);
    return {};
#endif
}

} // namespace polvek
