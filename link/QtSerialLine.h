#pragma once

#include "SerialLine.h"

#include <QSerialPort>

#include <memory>

namespace polvek {

// A serial line on a real port or a pseudo-terminal, through Qt SerialPort,
// used synchronously. The port object is made by open() on the calling thread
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

    std::unique_ptr<QSerialPort> port_;
    bool lost_ = false;
    OpenFailure openFailure_;
    QString writeError_;
};

} // namespace polvek
