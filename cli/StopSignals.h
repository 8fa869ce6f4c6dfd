#pragma once

#include <QObject>

namespace polvek::cli {

// Turns the signals that end or poke a run into queued Qt signals on the
// thread that made this object: SIGINT and SIGTERM ask it to stop, SIGHUP to
// open its files again, SIGQUIT and SIGPIPE to end with a status that says
// which. The handler itself only writes a byte to a pipe; the rest happens in
// the event loop, between two lines of output.
class StopSignals : public QObject {
    Q_OBJECT
public:
    // Call before any other thread starts: the signals are blocked in the
    // calling thread until listen(), so threads started meanwhile inherit the
    // mask and only this thread ever runs the handler.
    static void blockInThisThread();

    // A write of this thread found its reader gone (SIGPIPE came): set before
    // the write returns its error, so the one who sees that error can tell.
    static bool PipeBroken();

    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // Installs the handlers and lets the signals through to this thread.
    void listen();

signals:
    void stopRequested();              // SIGINT, SIGTERM
    void hangup();                     // SIGHUP
    void endRequested(int signal);     // SIGQUIT, SIGPIPE
};

} // namespace polvek::cli
