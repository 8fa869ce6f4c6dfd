#pragma once

#include "SerialLine.h"

#include <QSerialPort>

namespace polvek {

// A serial line on a real port or a pseudo-terminal, through Qt SerialPort,
// used synchronously from the thread that owns it.
class QtSerialLine final : public SerialLine {
public:
    QtSerialLine();
    ~QtSerialLine() override;

    bool open(const QString &path) override;
    void close() override;
    bool isOpen() const override;
    void discardInput() override;
    bool write(const std::uint8_t *data, int n) override;
    int read(std::uint8_t *data, int n) override;
    bool lost() const override { return lost_; }

    // The last error Qt reported, for diagnostics.
    QString errorString() const { return port_.errorString(); }

private:
    void noteError(QSerialPort::SerialPortError error);

    QSerialPort port_;
    bool lost_ = false;
};

} // namespace polvek
