/*
 * Lists the serial ports the system knows and tracks whether one port is open. A listing starts in
 * SystemDeviceList, which returns one string of NUL-terminated names; NextToken cuts it up and
 * EnumComPorts keeps the names with the wanted prefix. ComPort leaves the opening itself to its
 * SerialLine and turns a failure into a PortOpenError, whose text OpenFailureText builds from what
 * the line reports. The open_ flag decides whether OpenPort and ClosePort act at all.
 */
#include "ComPort.h"

#include "Error.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <algorithm>
#include <cstring>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
// Keep windows.h from defining min/max macros and from pulling in what we do not use.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace polvek {

namespace {
constexpr std::uint32_t ErrorInsufficientBuffer = 122;
}

void NextToken(const QString &text, int &pos, QString &token)
{
    if (pos < 1)
        throw RangeError(QStringLiteral("aStartPos должен быть больше 0"));
    if (pos > text.size()) {
        token.clear();
        return;
    }
    const qsizetype k = text.indexOf(QChar(u'\0'), pos - 1);
    // A tail without a closing NUL is dropped, not returned. Since pos goes back to 1 here, a
    // caller must stop at the empty token or it would read the list again from the start.
    if (k < 0) {
        token.clear();
        pos = 1;
        return;
    }
    token = text.mid(pos - 1, k - (pos - 1));
    // k is 0-based and pos 1-based, so + 2 steps over the NUL. In "COM1\0COM2\0\0" the first call
    // finds k = 4 and sets pos to 6, the C of COM2.
    pos = int(k) + 2;
}

void EnumComPorts(QStringList &list, const QString &prefix, const QString &deviceList)
{
    // Names gather in a local list, so an exception on the way leaves the caller's list untouched.
    QStringList names;
    int pos = 1;
    QString token;
    NextToken(deviceList, pos, token);
    while (!token.isEmpty()) {
        if (token.startsWith(prefix, Qt::CaseSensitive))
            names.append(token);
        NextToken(deviceList, pos, token);
    }
    list = names;
}

void EnumComPorts(QStringList &list, const QString &prefix)
{
    EnumComPorts(list, prefix, SystemDeviceList());
}

QString ComPortPrefix()
{
#ifdef Q_OS_WIN
    return QStringLiteral("COM");
#else
    return QStringLiteral("tty");
#endif
}

QString ComPortPath(const QString &name)
{
    if (name.isEmpty())
        return {};
#ifdef Q_OS_WIN
    // Without this prefix Windows opens only COM1 to COM9 by their bare names.
    return QStringLiteral("\\\\.\\") + name;
#else
    if (name.startsWith(u'/'))
        return name;
    return QStringLiteral("/dev/") + name;
#endif
}

QString ReadDosDeviceList(const DeviceQuery &query, const std::function<QString(std::uint32_t)> &systemMessage)
{
    std::uint32_t size = 5120;
    std::u16string buffer;
    std::uint32_t n = 0;
    do {
        buffer.assign(size, u'\0');
        std::uint32_t e = 0;
        n = query(buffer.data(), size, e);
        if (n != 0 && e == ErrorInsufficientBuffer) {
            // A count with "buffer too small" asks for that many characters;
            // never retry with a buffer that is not larger than the last one.
            size = std::max(n, size + 1024);
            // Zero keeps the loop going, because the count was a size request and not a result.
            // With size 5120, a count of 9000 makes the next buffer 9000 characters, while a count
            // of 100 makes it 6144.
            n = 0;
        } else if (n == 0 && e == ErrorInsufficientBuffer) {
            size += 1024;
        } else if (e != 0) {
            // Any other code ends the read, even when a count came back with it.
            throw Error(systemMessage(e));
        }
    } while (n == 0);
    // The explicit length keeps the NULs between names, and the minimum stops the conversion from
    // reading past the buffer.
    return QString::fromUtf16(buffer.data(), std::min<qsizetype>(n, qsizetype(buffer.size())));
}

QStringList PtySymlinks(const QString &directory)
{
    QStringList names;
    // Pseudo-terminals are device files, which QDir lists only when the System filter is set.
    const QFileInfoList entries = QDir(directory).entryInfoList({QStringLiteral("tty*")},
                                                                QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries)
        if (entry.isSymLink() && entry.symLinkTarget().startsWith(QStringLiteral("/dev/pts/")))
            names.append(entry.fileName());
    return names;
}

QString SystemDeviceList()
{
#ifdef Q_OS_WIN
    return ReadDosDeviceList(
        [](char16_t *buf, std::uint32_t size, std::uint32_t &error) -> std::uint32_t {
            // A successful call need not reset the last error, and ReadDosDeviceList would take a
            // stale code for a failure.
            SetLastError(0);
            const DWORD n = QueryDosDeviceW(nullptr, reinterpret_cast<wchar_t *>(buf), size);
            error = GetLastError();
            return n;
        },
        [](std::uint32_t e) { return qt_error_string(int(e)); });
#else
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        if (!names.contains(info.portName()))
            names.append(info.portName());
    // Virtual serial ports (socat, polvek-sim --link) are symlinks to ptys.
    if (!QDir(QStringLiteral("/dev")).exists())
        throw Error(QString::fromLocal8Bit(std::strerror(ENOENT)));
    // A link that Qt has already reported is skipped, so a port appears once.
    for (const QString &name : PtySymlinks(QStringLiteral("/dev")))
        if (!names.contains(name))
            names.append(name);
    QString list;
    for (const QString &name : names)
        list += name + QChar(u'\0');
    // This NUL adds the empty name at which EnumComPorts stops. With no ports the string is a
    // single NUL, and the first token is already empty.
    list += QChar(u'\0');
    return list;
#endif
}

bool ComPort::OpenPort()
{
    if (open_)
        return true;
    // A missing callback counts as no selection: the empty path then leads to a PortOpenError with
    // only the fixed message.
    return OpenPort(selectedPath ? selectedPath() : QString());
}

bool ComPort::OpenPort(const QString &path)
{
    if (open_)
        return true;
    if (path.isEmpty())
        throw PortOpenError(path, {});
    if (!line_.open(path))
        throw PortOpenError(path, line_.openFailure());
    // Set only after the line has opened, so a failed attempt can simply be repeated.
    open_ = true;
    return true;
}

namespace {

// Who holds the port, and by which lock: " (process 1234, minicom; lock
// file /run/lock/LCK..ttyUSB0)". Words: the process, a lock file, a lock on the device.
QString HolderText(const OpenFailure &f, const QString &process, const QString &lockFile, const QString &deviceLock)
{
    QStringList parts;
    // Without a positive process id the holder's name is left out too.
    if (f.holderPid > 0) {
        QString who = process + u' ' + QString::number(f.holderPid);
        if (!f.holderName.isEmpty())
            who += QStringLiteral(", ") + f.holderName;
        parts << who;
    }
    // A lock file takes precedence; the device lock is mentioned only when no lock file is known.
    if (!f.lockFile.isEmpty())
        parts << lockFile + u' ' + QDir::toNativeSeparators(f.lockFile);
    else if (f.deviceLock)
        parts << deviceLock;
    return parts.isEmpty() ? QString() : QStringLiteral(" (") + parts.join(QStringLiteral("; ")) + u')';
}

// Root is refused for other reasons, which a group would not mend.
bool DialoutHint(const OpenFailure &f, bool root)
{
#if defined(Q_OS_LINUX)
    return f.kind == OpenFailure::Denied && !root;
#else
    Q_UNUSED(f);
    Q_UNUSED(root);
    return false;
#endif
}

} // namespace

bool RunsAsRoot()
{
#if defined(Q_OS_UNIX)
    return ::geteuid() == 0;
#else
    return false;
#endif
}

QString OpenFailureText(const QString &path, const OpenFailure &failure, bool root)
{
    QString text = QStringLiteral("Ошибка подключения к СОМ-порту");
    if (path.isEmpty())
        return text;
    QString why = failure.reason;
    if (failure.kind == OpenFailure::Busy)
        why = QStringLiteral("порт занят другой программой")
            + HolderText(failure, QStringLiteral("процесс"), QStringLiteral("файл блокировки"),
                         QStringLiteral("блокировка flock на устройстве"));
    if (why.isEmpty())
        return text;
    text += QStringLiteral("\r\n") + QDir::toNativeSeparators(path) + QStringLiteral(": ") + why;
    if (DialoutHint(failure, root))
        text += QStringLiteral("\r\nДобавьте пользователя в группу dialout "
                               "(sudo usermod -aG dialout $USER) и войдите в систему заново.");
    return text;
}

QString OpenFailureEnglish(const OpenFailure &failure, bool root)
{
    if (failure.kind == OpenFailure::Busy)
        return QStringLiteral("the port is busy: another program holds it")
            + HolderText(failure, QStringLiteral("process"), QStringLiteral("lock file"),
                         QStringLiteral("flock on the device"));
    QString text = failure.reason.isEmpty() ? QStringLiteral("the system gave no reason") : failure.reason;
    if (DialoutHint(failure, root))
        text += QStringLiteral("; add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again");
    return text;
}

void ComPort::ClosePort()
{
    if (!open_)
        return;
    // Cleared before the callback runs, so onClosed sees the port as closed and a nested ClosePort
    // returns at once.
    open_ = false;
    line_.close();
    if (onClosed)
        onClosed();
}

} // namespace polvek
