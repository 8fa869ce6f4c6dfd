#include "PortHolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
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
    // Qt names the lock of a device outside /dev by its whole path: LCK.._tmp_ttyBENCH.
    if (!path.startsWith(QStringLiteral("/dev/")) && path.startsWith(u'/')) {
        const QString whole = QStringLiteral("LCK..") + QString(path).replace(u'/', u'_');
        if (!names.contains(whole))
            names.append(whole);
    }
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

PortHolder FlockHolder(int fd)
{
    PortHolder holder;
#if defined(Q_OS_LINUX)
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return holder;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": the pid, then the device and inode.
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return holder;
    const QByteArray file = QByteArray::number(::major(st.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(::minor(st.st_dev), 16).rightJustified(2, '0') + ':' + QByteArray::number(st.st_ino);
    const qint64 self = QCoreApplication::applicationPid();
    // Its size says 0, so it is read whole rather than up to its end.
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> cells = line.simplified().split(' ');
        if (cells.size() < 6 || cells[1] != "FLOCK" || cells[5] != file)
            continue;
        const qint64 pid = cells[4].toLongLong();
        if (pid > 0 && pid != self) {
            holder.pid = pid;
            holder.name = ProcessName(pid);
            break;
        }
    }
#else
    Q_UNUSED(fd);
#endif
    return holder;
}

std::optional<QString> MissingLockFile(const QString &path)
{
#if defined(Q_OS_LINUX)
    // The folder other programs look in first; /var/lock leads there on most systems.
    QString dir;
    for (const QString &d : {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")})
        if (QFileInfo(d).isDir()) {
            dir = d;
            break;
        }
    if (dir.isEmpty())
        return std::nullopt;
    const auto holder = LockFileHolder(path, {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")});
    if (holder && holder->pid == QCoreApplication::applicationPid())
        return std::nullopt;
    const QByteArray name = QFile::encodeName(dir);
    if (::access(name.constData(), W_OK) != 0)
        return QStringLiteral("%1: %2").arg(dir, qt_error_string(errno));
    return QStringLiteral("%1: no lock file was made there").arg(dir);
#else
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

} // namespace polvek
