#include "PortIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace polvek {

namespace {

} // namespace

// Checked by hand: a regular expression here would bring its engine and
// compiler into every window's memory for one path read at Start.
bool IsUsbChain(QStringView part)
{
    const qsizetype dash = part.indexOf(u'-');
    if (dash <= 0)
        return false;
    bool digit = false; // the last character was a digit
    for (qsizetype i = 0; i < part.size(); ++i) {
        const QChar c = part[i];
        if (c.isDigit() && c.unicode() < 128) {
            digit = true;
        } else if ((i == dash || (c == u'.' && i > dash)) && digit) {
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

namespace {

// The USB port chain (1-1.2) in the sysfs path of a tty's device.
QString UsbPathOf(const QString &portName)
{
#if defined(Q_OS_LINUX)
    const QString device = QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(portName)).canonicalFilePath();
    QString found;
    for (const QString &part : device.split(u'/', Qt::SkipEmptyParts))
        if (IsUsbChain(part))
            found = part; // the last one is nearest the adapter
    return found;
#else
    Q_UNUSED(portName);
    return {};
#endif
}

bool SamePath(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    // A symlink and what it points at are one port.
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

} // namespace

QList<PortDescription> CurrentPorts()
{
    QList<PortDescription> list;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        PortDescription d;
        d.path = info.systemLocation();
        d.serialNumber = info.serialNumber();
        if (info.hasVendorIdentifier())
            d.vendor = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            d.product = info.productIdentifier();
        d.usbPath = UsbPathOf(info.portName());
        list << d;
    }
    return list;
}

PortIdentity PortIdentity::Of(const QString &path, const QList<PortDescription> &ports)
{
    PortIdentity id;
    id.path_.path = path;
    for (const PortDescription &d : ports) {
        if (!SamePath(d.path, path))
            continue;
        id.path_ = d;
        id.path_.path = path; // as the user named it: a symlink stays one
        id.usb_ = d.vendor != 0 || !d.serialNumber.isEmpty();
        break;
    }
    return id;
}

QString PortIdentity::find(const QList<PortDescription> &ports, bool pathExists) const
{
    if (!usb_)
        return pathExists ? path_.path : QString();
    const auto sameKind = [&](const PortDescription &d) {
        return d.vendor == path_.vendor && d.product == path_.product;
    };
    const auto sameAdapter = [&](const PortDescription &d) {
        if (!path_.serialNumber.isEmpty())
            return d.serialNumber == path_.serialNumber;
        return sameKind(d) && !path_.usbPath.isEmpty() && d.usbPath == path_.usbPath;
    };
    // Under its old name, unless another adapter has taken that name. An
    // adapter with no serial number, where the system tells no USB path
    // either (Windows), is known by its kind under its own name.
    for (const PortDescription &d : ports)
        if (SamePath(d.path, path_.path) || d.path == path_.path)
            if (sameAdapter(d) || (d.serialNumber.isEmpty() && d.vendor == 0)
                || (path_.serialNumber.isEmpty() && d.serialNumber.isEmpty() && sameKind(d)
                    && (path_.usbPath.isEmpty() || d.usbPath.isEmpty())))
                return path_.path;
    for (const PortDescription &d : ports)
        if (sameAdapter(d))
            return d.path;
    return {};
}

QString PortIdentity::find() const { return find(CurrentPorts(), QFileInfo::exists(path_.path)); }

} // namespace polvek
