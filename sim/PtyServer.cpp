#include "PtyServer.h"

#ifdef POLVEK_SIM_HAS_PTY

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace polvek::sim {

namespace {

using Clock = std::chrono::steady_clock;

// One byte at 9600 baud: start bit, 8 data bits, stop bit.
constexpr std::chrono::nanoseconds ByteTime(1'041'667);
// The longest the loop sleeps; stop() wakes it at once through a pipe anyway.
constexpr int MaxWaitMs = 20;

void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString SystemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

void CloseFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool SetFlags(int fd)
{
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// True when path is a symlink that points at target.
bool IsLinkTo(const QByteArray &path, const QByteArray &target)
{
    char buf[4096];
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
    return n >= 0 && QByteArray(buf, int(n)) == target;
}

} // namespace

PtyServer::PtyServer(Instrument &instrument) : bus_(&instrument) {}

void PtyServer::setHalfDuplex(bool on) { halfDuplex_ = on; }

void PtyServer::addInstrument(Instrument *instrument) { bus_.add(instrument); }

PtyServer::~PtyServer() { stop(); }

bool PtyServer::start(QString *error)
{
    if (running_)
        return true;
    stop();   // clean up after a loop that ended on its own

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        SetError(error, SystemError("posix_openpt"));
        return false;
    }
    char name[256] = {};
    bool ok = ::grantpt(master_) == 0 && ::unlockpt(master_) == 0;
#ifdef __linux__
    ok = ok && ::ptsname_r(master_, name, sizeof name) == 0;
#else
    if (ok) {
        const char *n = ::ptsname(master_);
        ok = n != nullptr;
        if (ok)
            std::strncpy(name, n, sizeof name - 1);
    }
#endif
    if (!ok) {
        SetError(error, SystemError("pseudo-terminal"));
        stop();
        return false;
    }
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio {};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        SetError(error, SystemError(name));
        stop();
        return false;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0 || !SetFlags(master_) || ::pipe(wake_) != 0
        || !SetFlags(wake_[0]) || !SetFlags(wake_[1])) {
        SetError(error, SystemError("pseudo-terminal setup"));
        stop();
        return false;
    }
    slavePath_ = QFile::decodeName(name);
    running_ = true;
    thread_ = std::thread(&PtyServer::serve, this);
    return true;
}

QString PtyServer::slavePath() const { return slavePath_; }

bool PtyServer::makeLink(const QString &path, QString *error)
{
    if (!running_) {
        SetError(error, QStringLiteral("the pseudo-terminal is not running"));
        return false;
    }
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            SetError(error, QStringLiteral("%1 exists and is not a symlink").arg(path));
            return false;
        }
        if (::unlink(p.constData()) != 0) {
            SetError(error, SystemError(p.constData()));
            return false;
        }
    }
    if (::symlink(QFile::encodeName(slavePath_).constData(), p.constData()) != 0) {
        SetError(error, SystemError(p.constData()));
        return false;
    }
    if (!linkPath_.isEmpty() && linkPath_ != path) {
        const QByteArray old = QFile::encodeName(linkPath_);
        if (IsLinkTo(old, QFile::encodeName(slavePath_)))
            ::unlink(old.constData());
    }
    linkPath_ = path;
    return true;
}

void PtyServer::stop()
{
    if (thread_.joinable()) {
        const char c = 1;
        [[maybe_unused]] const ssize_t w = ::write(wake_[1], &c, 1);
        thread_.join();
    }
    running_ = false;
    if (!linkPath_.isEmpty()) {
        // Leave alone a link that someone else has pointed elsewhere meanwhile.
        const QByteArray p = QFile::encodeName(linkPath_);
        if (IsLinkTo(p, QFile::encodeName(slavePath_)))
            ::unlink(p.constData());
        linkPath_.clear();
    }
    CloseFd(master_);
    CloseFd(slave_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    slavePath_.clear();
}

bool PtyServer::running() const { return running_; }

void PtyServer::serve()
{
    struct Outgoing {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
        const Instrument *from = nullptr;
        bool garbled = false; // the rest of it went over another party's bytes
    };
    // Half-duplex: a request is heard by the instruments only once it has
    // come down the wire whole, unless something garbled it meanwhile.
    struct Incoming {
        std::vector<std::uint8_t> bytes;
        Clock::time_point until;
        bool garbled = false;
    };
    std::deque<Incoming> in;
    // Each instrument's replies leave in the order it made them, each no
    // earlier than its due time; one instrument's late reply holds back no
    // other's, as separate instruments answer on their own. A reply under way
    // keeps the line until it is out.
    std::deque<Outgoing> out;
    const auto next = [&out] {
        auto best = out.end();
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it->sent > 0)
                return it;
            const bool first = std::none_of(out.begin(), it, [&](const Outgoing &o) { return o.from == it->from; });
            if (first && (best == out.end() || it->due < best->due))
                best = it;
        }
        return best;
    };
    Clock::time_point lineFreeIn{};    // paced: when the last request byte has arrived
    Clock::time_point lineFreeOut{};   // paced: when the next reply byte may go
    std::uint8_t buf[512];
    bool masterTrouble = false;

    // A reply's remaining bytes as they arrive after a collision.
    const auto garble = [](Outgoing &o) {
        if (o.garbled)
            return;
        o.garbled = true;
        for (std::size_t i = o.sent; i < o.bytes.size(); ++i)
            o.bytes[i] ^= 0x5A;
    };
    const auto feed = [&](const std::uint8_t *data, int n, Clock::time_point base) {
        for (Instrument::Reply &reply : bus_.feed(data, n))
            out.push_back({base + std::chrono::milliseconds(reply.delayMs), std::move(reply.bytes), 0, reply.from});
    };

    for (;;) {
        const bool paced = bus_.paced();
        const bool halfDuplex = paced && halfDuplex_;
        Clock::time_point now = Clock::now();
        // Requests that have come down the wire reach the instruments now.
        while (!in.empty() && in.front().until <= now) {
            if (!in.front().garbled)
                feed(in.front().bytes.data(), int(in.front().bytes.size()), in.front().until);
            bytesHeard_ += static_cast<long long>(in.front().bytes.size());
            in.pop_front();
        }
        while (!out.empty()) {
            const auto it = next();
            Outgoing &o = *it;
            const Clock::time_point at = paced ? std::max(o.due, lineFreeOut) : o.due;
            if (now < at)
                break;
            if (halfDuplex && o.sent == 0 && at < lineFreeIn) {
                // An instrument starts its reply while a request is on the wire.
                ++repliesOverRequests_;
                garble(o);
                for (Incoming &i : in)
                    i.garbled = true;
            }
            const std::size_t count = paced ? 1 : o.bytes.size() - o.sent;
            const ssize_t w = ::write(master_, o.bytes.data() + o.sent, count);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // Nobody is draining the terminal; like a line with no listener, the reply is lost.
                out.erase(it);
                continue;
            }
            o.sent += std::size_t(w);
            if (paced)
                lineFreeOut = at + ByteTime;
            if (o.sent == o.bytes.size())
                out.erase(it);
        }

        int timeout = MaxWaitMs;
        if (const int floodMs = bus_.floodPeriodMs(); floodMs > 0) {
            // Noise goes on the line whenever it is due, between replies.
            const std::vector<std::uint8_t> noise = bus_.noise();
            if (!noise.empty())
                [[maybe_unused]] const ssize_t w = ::write(master_, noise.data(), noise.size());
            timeout = std::min(timeout, floodMs);
        }
        if (!out.empty()) {
            const Clock::time_point due = next()->due;
            const Clock::time_point at = paced ? std::max(due, lineFreeOut) : due;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
            timeout = int(std::clamp<long long>(wait, 0, MaxWaitMs));
        }
        if (!in.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(in.front().until - now).count();
            timeout = std::min(timeout, int(std::clamp<long long>(wait, 0, MaxWaitMs)));
        }
        // A negative descriptor is skipped by poll, which then just waits.
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {masterTrouble ? -1 : master_, POLLIN, 0}};
        masterTrouble = false;
        const int r = ::poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                now = Clock::now();
                Clock::time_point base = now;
                if (paced) {
                    // The request takes its own time to come down the wire.
                    lineFreeIn = std::max(lineFreeIn, now) + ByteTime * n;
                    base = lineFreeIn;
                }
                if (halfDuplex) {
                    // Written while a reply is on the wire: both are spoilt.
                    bool over = now < lineFreeOut;
                    for (Outgoing &o : out) {
                        if (o.sent > 0) {
                            over = true;
                            garble(o);
                        }
                    }
                    if (over)
                        ++requestsOverReplies_;
                    in.push_back({std::vector<std::uint8_t>(buf, buf + n), lineFreeIn, over});
                } else {
                    feed(buf, int(n), base);
                    bytesHeard_ += n;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                masterTrouble = true;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            // Should not happen while the slave is held open; avoid spinning if it does.
            masterTrouble = true;
        }
    }
    running_ = false;
}

} // namespace polvek::sim

#endif // POLVEK_SIM_HAS_PTY
