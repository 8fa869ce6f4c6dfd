#include "QtSerialLine.h"

#include "PortHolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace polvek {

namespace {

// Qt SerialPort reports a refused permission, a port locked by another
// program (a lock file, or the exclusive use another holder asked the
// system for) and a lock it could not make all as PermissionError; the
// user needs to know which.
void BusyBy(OpenFailure &f, const PortHolder &holder)
{
    f.kind = OpenFailure::Busy;
    f.holderPid = holder.pid;
    f.holderName = holder.name;
    f.lockFile = holder.lockFile;
    f.deviceLock = holder.lockFile.isEmpty();
}

OpenFailure FailureOf(const QString &path, QSerialPort::SerialPortError error, const QString &qtReason)
{
    OpenFailure f;
    f.reason = qtReason;
    if (error != QSerialPort::PermissionError)
        return f;
    if (const auto holder = FindPortLocks(path).holder) {
        BusyBy(f, *holder);
        return f;
    }
    // Qt refused for its own lock file: one of ours, or a stale one it could
    // not replace. Which file it is, and whom it names, is what the user needs.
    if (qtReason == QSerialPort::tr("Permission error while locking the device")) {
        if (const QString file = QtLockFile(path); !file.isEmpty()) {
            PortHolder holder{0, {}, file};
            if (const auto named = LockFileHolder(path, {QFileInfo(file).path()}); named && named->lockFile == file)
                holder = *named;
            BusyBy(f, holder);
            return f;
        }
    }
#if defined(Q_OS_UNIX)
    if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0) {
        if (errno == EACCES || errno == EPERM) {
            f.kind = OpenFailure::Denied;
            f.reason = qt_error_string(errno);
        }
        return f;
    }
    // The device would let us in, so the refusal was about the lock file: none
    // could be made (Qt's words then say so), or another program's holds it.
    if (qtReason == QSerialPort::tr("Permission error while creating lock file"))
        return f;
    f.kind = OpenFailure::Busy;
#else
    // A COM port already open elsewhere answers "access denied".
    f.kind = OpenFailure::Busy;
#endif
    return f;
}

} // namespace

QtSerialLine::QtSerialLine() = default;

QtSerialLine::~QtSerialLine() { close(); }

#if defined(Q_OS_UNIX)
namespace {

// Whether the system says the device behind the descriptor has hung up or failed.
bool HungUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace
#endif

void QtSerialLine::noteError(QSerialPort::SerialPortError error)
{
    // An unplugged adapter or a vanished device comes as ResourceError; a
    // hung-up tty (the far end of a pseudo-terminal closed) reads end-of-file,
    // which Qt reports as ReadError, and refuses writes. Nothing more can be
    // done on that handle either way.
#if defined(Q_OS_UNIX)
    // Qt also reports a read that found nothing after all as ReadError, which
    // a line carrying noise does now and then; only a hang-up or an error on
    // the descriptor is a lost line.
    if (error == QSerialPort::ReadError && port_ && port_->isOpen() && !HungUp(port_->handle())) {
        port_->clearError();
        return;
    }
#endif
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
        if (port_ && port_->isOpen())
            lost_ = true;
        break;
    default:
        break;
    }
}

bool QtSerialLine::open(const QString &path)
{
    close();
    lost_ = false;
    openFailure_ = {};
    port_ = std::make_unique<QSerialPort>();
    QObject::connect(port_.get(), &QSerialPort::errorOccurred, port_.get(),
                     [this](QSerialPort::SerialPortError e) { noteError(e); });
    port_->setPortName(path);
    // Another program's lock file counts wherever it is: Qt looks for one
    // only in the folder where it can make its own, which for a service with
    // a read-only /run/lock is a private /tmp no other program sees. Only a
    // lock of a process that has the device open counts; stale ones are
    // passed over, and removed where we may so that ours can take their place.
    const PortLocks locks = FindPortLocks(path);
    if (locks.holder) {
        BusyBy(openFailure_, *locks.holder);
        port_.reset();
        return false;
    }
    PassOverStaleLocks(locks.stale);
    if (!port_->open(QIODevice::ReadWrite)) {
        openFailure_ = FailureOf(path, port_->error(), port_->errorString());
        port_.reset();
        return false;
    }
#if defined(Q_OS_UNIX)
    // The device itself is locked too, so that two readers never share a port
    // even where neither could leave a lock file others see. Only a lock that
    // is held counts; a device that cannot be locked is read as before.
    if (::flock(port_->handle(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        BusyBy(openFailure_, FlockHolder(port_->handle()));
        port_->close();
        port_.reset();
        return false;
    }
#endif
    const bool configured = port_->setBaudRate(QSerialPort::Baud9600)
        && port_->setDataBits(QSerialPort::Data8)
        && port_->setParity(QSerialPort::NoParity)
        && port_->setStopBits(QSerialPort::OneStop)
        && port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        openFailure_.reason = port_->errorString();
        port_->close();
        port_.reset();
        return false;
    }
    port_->clear(QSerialPort::AllDirections);
    return true;
}

void QtSerialLine::close()
{
    if (!port_)
        return;
    if (port_->isOpen())
        port_->close();
    port_.reset();
}

bool QtSerialLine::isOpen() const { return port_ && port_->isOpen(); }

#if defined(Q_OS_UNIX)
// On Unix the exchange runs on the descriptor itself: Qt's waits cost several
// system calls each, and on a line asked two hundred times a second they are
// most of the link thread's work. Qt's read notifier may still have taken
// bytes into Qt's buffer while the thread's event loop ran; those come first.

int QtSerialLine::takeBuffered(std::uint8_t *data, int n)
{
    const qint64 buffered = port_->bytesAvailable();
    if (buffered <= 0 || n <= 0)
        return 0;
    const qint64 r = port_->read(reinterpret_cast<char *>(data), std::min<qint64>(buffered, n));
    return r > 0 ? int(r) : 0;
}

QtSerialLine::Ready QtSerialLine::waitForInput(int ms)
{
    pollfd p{port_->handle(), POLLIN, 0};
    const int r = ::poll(&p, 1, std::max(ms, 0));
    if (r == 0)
        return Ready::Quiet;
    if (r < 0)
        return errno == EINTR ? Ready::Input : Ready::HungUp; // a signal: the read finds out
    if (p.revents & POLLIN)
        return Ready::Input; // bytes before a hang-up are still taken
    return Ready::HungUp;
}

int QtSerialLine::takeFromSystem(std::uint8_t *data, int n)
{
    const int fd = port_->handle();
    const ssize_t r = ::read(fd, data, std::size_t(n));
    if (r > 0)
        return int(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // A tty that has nothing reads 0, as a hung-up one does; a line that
    // carries noise also reads nothing now and then after being woken. Only
    // a failed descriptor or a hang-up is a lost line.
    if ((r < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF)) || HungUp(fd))
        lost_ = true;
    return 0;
}

void QtSerialLine::discardInput()
{
    if (isOpen() && !lost_)
        port_->clear(QSerialPort::Input); // Qt's buffer and the system's
}

int QtSerialLine::readAvailable(std::uint8_t *data, int n)
{
    if (!isOpen() || lost_ || n <= 0)
        return 0;
    int got = takeBuffered(data, n);
    if (got < n) {
        switch (waitForInput(0)) {
        case Ready::Input:
            got += takeFromSystem(data + got, n - got);
            break;
        case Ready::HungUp:
            lost_ = true;
            break;
        case Ready::Quiet:
            break;
        }
    }
    return got;
}

int QtSerialLine::discardUntilQuiet(int quietMs, int limitMs, std::uint8_t *data, int n, int firstMs)
{
    if (!isOpen() || lost_)
        return 0;
    QElapsedTimer clock;
    clock.start();
    // Before the first byte the wait is firstMs; after each byte, quietMs.
    qint64 lastByteAt = firstMs < 0 ? 0 : qint64(firstMs) - quietMs;
    std::uint8_t chunk[256];
    int dropped = 0;
    const auto keep = [&](const std::uint8_t *bytes, int count) {
        if (dropped < n)
            std::copy_n(bytes, std::min(count, n - dropped), data + dropped);
        dropped += count;
    };
    if (const int buffered = takeBuffered(chunk, int(sizeof chunk)); buffered > 0) {
        keep(chunk, buffered);
        lastByteAt = clock.elapsed();
    }
    for (;;) {
        const qint64 now = clock.elapsed();
        // Even with no time left, what the system holds already is taken.
        const qint64 left = std::max<qint64>(0, std::min<qint64>(lastByteAt + quietMs - now, limitMs - now));
        const Ready ready = waitForInput(int(left));
        if (ready == Ready::HungUp) {
            lost_ = true;
            break;
        }
        if (ready == Ready::Quiet)
            break; // quiet for all the time there was
        const int got = takeFromSystem(chunk, int(sizeof chunk));
        if (lost_)
            break;
        if (got > 0) {
            keep(chunk, got);
            lastByteAt = clock.elapsed();
        }
        // Input that never pauses is dropped until the limit, no longer.
        if (clock.elapsed() >= limitMs || (got == 0 && left == 0))
            break;
    }
    return dropped;
}

bool QtSerialLine::write(const std::uint8_t *data, int n)
{
    writeError_.clear();
    if (!isOpen() || lost_) {
        writeError_ = port_ ? port_->errorString() : QString();
        return false;
    }
    const int fd = port_->handle();
    QElapsedTimer clock;
    clock.start();
    const int limit = LineTimeouts::WriteTotal(n);
    int done = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, data + done, std::size_t(n - done));
        if (r > 0) {
            done += int(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The device refused it: unplugged, or the far end hung up.
            writeError_ = qt_error_string(errno);
            lost_ = true;
            return false;
        }
        const int left = limit - int(clock.elapsed());
        if (left <= 0)
            break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, left); // a hang-up shows in the next write
    }
    if (done == n)
        return true;
    writeError_ = QSerialPort::tr("Operation timed out");
    // A frame reported as not sent must not go out later after all: the
    // instrument would act on it behind the user's back.
    ::tcflush(fd, TCOFLUSH);
    return false;
}

int QtSerialLine::read(std::uint8_t *data, int n)
{
    if (!isOpen() || lost_ || n <= 0)
        return 0;
    QElapsedTimer clock;
    clock.start();
    const qint64 total = LineTimeouts::ReadTotal(n);
    qint64 lastByteAt = -1; // the interval limit runs only once a byte has come
    int got = takeBuffered(data, n);
    if (got > 0)
        lastByteAt = 0;
    while (got < n && !lost_) {
        const qint64 now = clock.elapsed();
        qint64 left = total - now;
        if (lastByteAt >= 0)
            left = std::min(left, lastByteAt + LineTimeouts::ReadInterval - now);
        if (left <= 0)
            break;
        const Ready ready = waitForInput(int(left));
        if (ready == Ready::Quiet)
            break; // the limit passed without a byte
        if (ready == Ready::HungUp) {
            lost_ = true;
            break;
        }
        if (const int r = takeFromSystem(data + got, n - got); r > 0) {
            got += r;
            lastByteAt = clock.elapsed();
        }
    }
    return got;
}

#else
void QtSerialLine::discardInput()
{
    if (isOpen() && !lost_)
        port_->clear(QSerialPort::Input);
}

int QtSerialLine::readAvailable(std::uint8_t *data, int n)
{
    if (!isOpen() || lost_ || n <= 0)
        return 0;
    port_->waitForReadyRead(0); // takes in what the system holds, without waiting
    const qint64 r = port_->read(reinterpret_cast<char *>(data), n);
    return r > 0 ? int(r) : 0;
}

int QtSerialLine::discardUntilQuiet(int quietMs, int limitMs, std::uint8_t *data, int n, int firstMs)
{
    if (!isOpen() || lost_)
        return 0;
    QElapsedTimer clock;
    clock.start();
    // Before the first byte the wait is firstMs; after each byte, quietMs.
    qint64 lastByteAt = firstMs < 0 ? 0 : qint64(firstMs) - quietMs;
    int dropped = 0;
    port_->waitForReadyRead(0); // takes in what the system holds already
    for (;;) {
        const QByteArray got = port_->readAll();
        if (!got.isEmpty()) {
            for (char c : got) {
                if (dropped < n)
                    data[dropped] = std::uint8_t(c);
                ++dropped;
            }
            lastByteAt = clock.elapsed();
        }
        if (lost_)
            break;
        const qint64 now = clock.elapsed();
        const qint64 left = std::min<qint64>(lastByteAt + quietMs - now, limitMs - now);
        if (left <= 0)
            break;
        port_->waitForReadyRead(int(left));
    }
    return dropped;
}

bool QtSerialLine::write(const std::uint8_t *data, int n)
{
    writeError_.clear();
    if (!isOpen() || lost_) {
        writeError_ = port_ ? port_->errorString() : QString();
        return false;
    }
    port_->clearError();
    QElapsedTimer clock;
    clock.start();
    const qint64 queued = port_->write(reinterpret_cast<const char *>(data), n);
    if (queued != n) {
        writeError_ = port_->errorString();
        return false;
    }
    const int limit = LineTimeouts::WriteTotal(n);
    while (port_->bytesToWrite() > 0 && !lost_) {
        const int left = limit - int(clock.elapsed());
        if (left <= 0 || !port_->waitForBytesWritten(left))
            break;
    }
    if (port_->bytesToWrite() == 0 && !lost_)
        return true;
    writeError_ = port_->error() != QSerialPort::NoError ? port_->errorString() : QSerialPort::tr("Operation timed out");
    // A frame reported as not sent must not go out later after all: the
    // instrument would act on it behind the user's back.
    if (!lost_)
        port_->clear(QSerialPort::Output);
    return false;
}

int QtSerialLine::read(std::uint8_t *data, int n)
{
    if (!isOpen() || lost_ || n <= 0)
        return 0;
    QElapsedTimer clock;
    clock.start();
    const qint64 total = LineTimeouts::ReadTotal(n);
    qint64 lastByteAt = -1; // the interval limit runs only once a byte has come
    int got = 0;
    for (;;) {
        if (port_->bytesAvailable() > 0) {
            const qint64 r = port_->read(reinterpret_cast<char *>(data) + got, n - got);
            if (r > 0) {
                got += int(r);
                lastByteAt = clock.elapsed();
            }
        }
        if (got == n || lost_)
            break;
        const qint64 now = clock.elapsed();
        qint64 left = total - now;
        if (lastByteAt >= 0)
            left = std::min(left, lastByteAt + LineTimeouts::ReadInterval - now);
        if (left <= 0)
            break;
        if (!port_->waitForReadyRead(int(left)) && port_->bytesAvailable() == 0) {
            // Either time ran out (the loop sees it next) or the line failed.
            if (lost_)
                break;
        }
    }
    return got;
}

#endif

} // namespace polvek
