#pragma once

#include "SerialLine.h"

#include <QSerialPort>

#include <memory>

namespace polvek {

// A serial line on a real port or a pseudo-terminal, opened and set up through
// Qt SerialPort and used synchronously; on Unix the exchanges themselves go on
// its descriptor. The port object is made by open() on the calling thread
// and destroyed by close(), so the line belongs to whichever thread opened it.
class QtSerialLine final : public SerialLine {
public:
    QtSerialLine();
    ~QtSerialLine() override;

    bool open(const QString &path) override;
    void close() override;
    bool isOpen() const override;
    void discardInput() override;
    bool write(const std::uint8_t *data, int n) override;
    QString writeError() const override { return writeError_; }
    int read(std::uint8_t *data, int n) override;
    bool lost() const override { return lost_; }
    int readAvailable(std::uint8_t *data, int n) override;
    int discardUntilQuiet(int quietMs, int limitMs, std::uint8_t *data, int n, int firstMs = -1) override;
    OpenFailure openFailure() const override { return openFailure_; }

private:
    void noteError(QSerialPort::SerialPortError error);
#if defined(Q_OS_UNIX)
    enum class Ready : std::uint8_t { Input, Quiet, HungUp };
    // Bytes Qt's own read notifier took in while the thread's event loop ran.
    int takeBuffered(std::uint8_t *data, int n);
    // Waits up to ms for input on the descriptor.
    Ready waitForInput(int ms);
    // One read of what the system holds; notes a lost line.
    int takeFromSystem(std::uint8_t *data, int n);
#endif

    std::unique_ptr<QSerialPort> port_;
    bool lost_ = false;
    OpenFailure openFailure_;
    QString writeError_;
};

} // namespace polvek
