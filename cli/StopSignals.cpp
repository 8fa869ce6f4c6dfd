/*
 * Carries signals out of handler context into the Qt event loop: on Unix through a pipe watched by
 * a socket notifier, elsewhere through an atomic flag polled by a timer. The pipe and the flags
 * belong to the whole process, not to one object. Block the signals first, then call listen(),
 * which sets up the pipe, the notifier and the handlers before it unblocks them.
 */
#include "StopSignals.h"

#include <csignal>

#if defined(Q_OS_UNIX)
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#else
#include <QTimer>

#include <atomic>
#endif

namespace polvek::cli {

namespace {

#if defined(Q_OS_UNIX)
// Read end, then write end; -1 means listen() has made no pipe, so the destructor has nothing to
// undo.
int StopPipe[2] = {-1, -1};
// Not cleared again: once a SIGPIPE was handled, PipeBroken() stays true.
volatile std::sig_atomic_t Broken = 0;

constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void OnStopSignal(int signal)
{
    // Async-signal-safe only: the signal's number into the pipe wakes the event loop.
    const int saved = errno;
    if (signal == SIGPIPE)
        Broken = 1;
    const char c = char(signal);
    // The write end is non-blocking, so a full pipe drops this byte instead of hanging the
    // handler; the bytes already queued still wake the loop.
    [[maybe_unused]] const ssize_t n = ::write(StopPipe[1], &c, 1);
    errno = saved;
}

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : Handled)
        sigaddset(&set, s);
    return set;
}
#else
std::atomic<bool> Stop{false};

extern "C" void OnStopSignal(int signal)
{
    Stop = true;
    std::signal(signal, OnStopSignal); // the handler is reset to the default before it runs
}
#endif

} // namespace

void StopSignals::blockInThisThread()
{
#if defined(Q_OS_UNIX)
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

bool StopSignals::PipeBroken()
{
#if defined(Q_OS_UNIX)
    return Broken != 0;
#else
    return false;
#endif
}

StopSignals::StopSignals(QObject *parent) : QObject(parent) {}

StopSignals::~StopSignals()
{
#if defined(Q_OS_UNIX)
    // The handlers are replaced before the pipe closes, so none can write to a closed descriptor.
    if (StopPipe[0] >= 0) {
        // A second signal during shutdown ends the program the usual way;
        // a write to a reader gone fails with its error.
        for (int s : Handled)
            std::signal(s, s == SIGPIPE ? SIG_IGN : SIG_DFL);
        ::close(StopPipe[0]);
        ::close(StopPipe[1]);
        StopPipe[0] = StopPipe[1] = -1;
    }
#endif
}

void StopSignals::listen()
{
#if defined(Q_OS_UNIX)
    if (StopPipe[0] < 0 && ::pipe(StopPipe) == 0) {
        for (int fd : StopPipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        auto *notifier = new QSocketNotifier(StopPipe[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            char buf[64];
            ssize_t n = 0;
            bool stop = false, hup = false;
            int end = 0;
            // Reads until the pipe is empty, merging repeats: two SIGINTs and a SIGHUP read
            // together give one hangup() and then one stopRequested().
            while ((n = ::read(StopPipe[0], buf, sizeof buf)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    const int s = buf[i];
                    if (s == SIGHUP)
                        hup = true;
                    else if (s == SIGQUIT || s == SIGPIPE)
                        end = end ? end : s; // the first says why
                    else
                        stop = true;
                }
            }
            if (hup)
                emit hangup();
            if (end)
                emit endRequested(end);
            if (stop)
                emit stopRequested();
        });
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        // System calls that can be restarted resume after the handler instead of failing with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        for (int s : Handled)
            ::sigaction(s, &sa, nullptr);
    }
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#else
    // No self-pipe here: the handler sets a flag that a short timer looks at.
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
        // The exchange clears the flag as it reads it, so signals between two ticks give one
        // stopRequested().
        if (Stop.exchange(false))
            emit stopRequested();
    });
    timer->start(100);
#endif
}

} // namespace polvek::cli
