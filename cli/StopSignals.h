#pragma once

#include <QObject>

namespace polvek::cli {

// Turns SIGINT and SIGTERM into a queued stopRequested() on the thread that
// made this object. The handler itself only writes a byte to a pipe; the rest
// happens in the event loop, between two lines of output.
class StopSignals : public QObject {
    Q_OBJECT
public:
    // Call before any other thread starts: the signals are blocked in the
    // calling thread until listen(), so threads started meanwhile inherit the
    // mask and only this thread ever runs the handler.
    static void blockInThisThread();

    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // Installs the handlers and lets the signals through to this thread.
    void listen();

signals:
    void stopRequested();
};

} // namespace polvek::cli
