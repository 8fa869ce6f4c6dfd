#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace polvek {

// A serial port as the system describes it now.
struct PortDescription {
    QString path;          // device path: /dev/ttyUSB0, COM3
    QString serialNumber;  // of a USB adapter; empty if it has none or is no USB device
    quint16 vendor = 0;    // USB vendor and product ids, 0 when unknown
    quint16 product = 0;
    QString usbPath;       // where on the USB it is plugged in (Linux: 1-1.2), empty when unknown
};

// The ports there are now, with what the system says of each.
QList<PortDescription> CurrentPorts();

// Whether a part of a Linux sysfs device path names a USB port chain: digits,
// a dash, digits, then any number of a dot and digits (1-1, 3-2.4.1).
bool IsUsbChain(QStringView part);

// The port a session opened, remembered so that the same adapter is found
// again after it was pulled out, under its old name or a new one (Linux may
// hand the next free ttyUSB name to an adapter that comes back).
class PortIdentity {
public:
    PortIdentity() = default;
    // What the system says now of the port at path.
    static PortIdentity Of(const QString &path, const QList<PortDescription> &ports = CurrentPorts());

    QString path() const { return path_.path; }

    // Where the same adapter is now: the old path while a port of that name
    // is listed and nothing says it is another adapter; else the port with the
    // same serial number; else, for an adapter without one, the port with the
    // same vendor and product on the same USB path (where the system tells no
    // USB path, the same vendor and product under its old name). A port that is no USB
    // adapter (a built-in port, a pseudo-terminal) is looked for under its old
    // name only. Empty while it cannot be found.
    QString find(const QList<PortDescription> &ports, bool pathExists) const;
    QString find() const;

private:
    PortDescription path_;
    bool usb_ = false;
};

} // namespace polvek
