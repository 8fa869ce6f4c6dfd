#include "PortHolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <cstdio>
#include <limits>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <dirent.h>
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

// The pid a lock file's first line names: decimal, spaces around allowed
// (uucp writes it right-aligned in ten columns, Qt on a line of its own).
qint64 PidOf(const QByteArray &first)
{
    bool ok = false;
    const qint64 pid = first.trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

// A lock file's first line as a person may read it on a terminal.
QString Said(const QByteArray &first)
{
    static constexpr int Most = 40;
    QString text;
    for (char c : first.trimmed().left(Most)) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F)
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    return first.trimmed().size() > Most ? text + QStringLiteral("...") : text;
}

// The names a lock file of the device at path may have.
QStringList LockNames(const QString &path)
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
    return names;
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

PortLocks FindPortLocks(const QString &path, const QStringList &dirs)
{
    PortLocks locks;
    const QStringList names = LockNames(path);
    const qint64 self = QCoreApplication::applicationPid();
    QSet<QString> seen; // /var/lock and /run/lock are often one folder
    for (const QString &dir : dirs) {
        for (const QString &name : names) {
            const QString file = QDir(dir).filePath(name);
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QString real = QFileInfo(file).canonicalFilePath();
            if (seen.contains(real))
                continue;
            seen.insert(real);
            const QByteArray first = f.readLine(256);
            const qint64 pid = PidOf(first);
            const QString said = Said(first);
            if (pid == self) {
                if (!locks.own)
                    locks.own = PortHolder{pid, ProcessName(pid), file};
                continue;
            }
            if (pid <= 0) {
                locks.stale.append({file, said,
                                    said.isEmpty() ? QStringLiteral("it is empty") : QStringLiteral("it names no process")});
                continue;
            }
            if (!Alive(pid)) {
                locks.stale.append({file, said, QStringLiteral("process %1 is gone").arg(pid)});
                continue;
            }
            if (HoldsDevice(pid, path) == false) {
                locks.stale.append({file, said, QStringLiteral("process %1 does not have %2 open").arg(pid).arg(path)});
                continue;
            }
            if (!locks.holder)
                locks.holder = PortHolder{pid, ProcessName(pid), file};
        }
    }
    return locks;
}

std::optional<PortHolder> LockFileHolder(const QString &path, const QStringList &dirs)
{
    const PortLocks locks = FindPortLocks(path, dirs);
    return locks.holder ? locks.holder : locks.own;
}

std::optional<bool> HoldsDevice(qint64 pid, const QString &path)
{
#if defined(Q_OS_LINUX)
    struct stat device {};
    if (::stat(QFile::encodeName(path).constData(), &device) != 0 || !S_ISCHR(device.st_mode))
        return std::nullopt;
    const QByteArray fds = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *dir = ::opendir(fds.constData());
    if (!dir)
        return std::nullopt; // another user's process, without root's rights; or no /proc
    bool holds = false;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat st {};
        // The descriptor's own file, whatever name it was opened by.
        if (::stat((fds + '/' + entry->d_name).constData(), &st) == 0 && S_ISCHR(st.st_mode)
            && st.st_rdev == device.st_rdev) {
            holds = true;
            break;
        }
    }
    ::closedir(dir);
    return holds;
#else
    Q_UNUSED(pid);
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

void PassOverStaleLocks(const QList<StaleLock> &stale)
{
    static QMutex mutex;
    static QSet<QString> told; // file and what it said: each is said once
    for (const StaleLock &lock : stale) {
        QFile file(lock.file);
        const bool removed = file.remove();
        const QString outcome =
            removed ? QStringLiteral("removed") : QStringLiteral("it could not be removed: ") + file.errorString();
        const QString key = lock.file + u'\n' + lock.said;
        {
            const QMutexLocker locker(&mutex);
            if (told.contains(key))
                continue;
            told.insert(key);
        }
        const QString said = lock.said.isEmpty() ? QString() : QStringLiteral("it says \"%1\"; ").arg(lock.said);
        std::fprintf(stderr, "%s: warning: stale lock file %s passed over (%s%s); %s\n",
                     qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(lock.file),
                     qUtf8Printable(said), qUtf8Printable(lock.why), qUtf8Printable(outcome));
    }
}

QString QtLockFile(const QString &path)
{
#if defined(Q_OS_UNIX)
    QString name = path.startsWith(QStringLiteral("/dev/")) ? path.mid(5) : path;
    name = QStringLiteral("LCK..") + name.replace(u'/', u'_');
    // Qt's own folders, in its order.
    for (const QString &dir : {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
                               QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                               QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock")}) {
        const QFileInfo folder(dir);
        const QString file = QDir(dir).filePath(name);
        if (folder.isReadable() && (QFile::exists(file) || folder.isWritable()))
            return file;
    }
#else
    Q_UNUSED(path);
#endif
    return {};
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
