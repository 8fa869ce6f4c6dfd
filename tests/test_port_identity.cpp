// Finding the adapter a session had open again after it was pulled out: under
// its old name, a new one, or not at all.
#include "PortIdentity.h"

#include <QtTest>

using namespace polvek;

using Ports = QList<PortDescription>;
Q_DECLARE_METATYPE(PortDescription)

namespace {
PortDescription Usb(const char *path, const char *serial, quint16 vid, quint16 pid, const char *usbPath)
{
    return PortDescription{QString::fromLatin1(path), QString::fromLatin1(serial), vid, pid, QString::fromLatin1(usbPath)};
}
} // namespace

// findsTheSameAdapter builds a PortIdentity from the port as it was opened, then asks find which
// of the ports listed now is that adapter; the answer is a path, or an empty string when none
// qualifies. The rows rank the evidence: a serial decides when there is one, then vid and pid with
// the USB path, then vid and pid with the old name, and for a port with no ids just whether the
// old path exists.
class TestPortIdentity : public QObject {
    Q_OBJECT
private slots:
    // The parts of a sysfs path that name where an adapter is plugged in.
    void usbChain_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<bool>("chain");
        QTest::newRow("root port") << "1-1" << true;
        QTest::newRow("behind hubs") << "3-2.4.1" << true;
        QTest::newRow("two-digit") << "10-12.3" << true;
        // The accepted form is a bus, one dash, then port numbers joined by dots: 3-2.4.1 passes,
        // while the colon in 1-1.2:1.0 marks an interface of the device, not the device.
        QTest::newRow("interface") << "1-1.2:1.0" << false;
        QTest::newRow("bus") << "usb1" << false;
        QTest::newRow("no port") << "1-" << false;
        QTest::newRow("no bus") << "-1" << false;
        QTest::newRow("dot first") << "1.2-3" << false;
        QTest::newRow("two dashes") << "1--2" << false;
        QTest::newRow("trailing dot") << "1-1." << false;
        QTest::newRow("empty") << "" << false;
        // The last character is an Arabic-Indic digit, which QChar::isDigit would accept; this row
        // holds the check to 0-9.
        QTest::newRow("other digits") << QString::fromUtf8("1-١") << false;
    }
    void usbChain()
    {
        QFETCH(QString, part);
        QFETCH(bool, chain);
        QCOMPARE(IsUsbChain(part), chain);
    }
    void findsTheSameAdapter_data()
    {
        QTest::addColumn<PortDescription>("opened");
        QTest::addColumn<Ports>("now");
        QTest::addColumn<bool>("oldPathExists");
        QTest::addColumn<QString>("expected");
        const auto ftdi = Usb("/dev/ttyUSB0", "A50285BI", 0x0403, 0x6001, "1-1.2");
        const auto ch340 = Usb("/dev/ttyUSB0", "", 0x1a86, 0x7523, "1-1.3");
        QTest::newRow("back under its name") << ftdi << Ports{ftdi} << true << "/dev/ttyUSB0";
        QTest::newRow("back under a new name")
            << ftdi << Ports{Usb("/dev/ttyUSB1", "A50285BI", 0x0403, 0x6001, "1-1.4")} << true << "/dev/ttyUSB1";
        // ttyUSB0 is there again with the same ids and the same USB port, 1-1.2, but with serial
        // OTHER123. It must be passed over for ttyUSB2, which has the serial that was opened.
        QTest::newRow("its name taken by another adapter")
            << ftdi
            << Ports{Usb("/dev/ttyUSB0", "OTHER123", 0x0403, 0x6001, "1-1.2"),
                     Usb("/dev/ttyUSB2", "A50285BI", 0x0403, 0x6001, "1-1.2")}
            << true << "/dev/ttyUSB2";
        QTest::newRow("another adapter only") << ftdi << Ports{Usb("/dev/ttyUSB0", "OTHER123", 0x0403, 0x6001, "1-1.2")}
                                              << true << "";
        QTest::newRow("gone") << ftdi << Ports{} << false << "";
        QTest::newRow("no serial: same ids, same USB port")
            << ch340 << Ports{Usb("/dev/ttyUSB1", "", 0x1a86, 0x7523, "1-1.3")} << true << "/dev/ttyUSB1";
        // Without a serial, equal ids could belong to a second adapter of the same kind, so 1-1.4
        // instead of 1-1.3 gives no match, even though the old path exists.
        QTest::newRow("no serial: same ids, another USB port")
            << ch340 << Ports{Usb("/dev/ttyUSB1", "", 0x1a86, 0x7523, "1-1.4")} << true << "";
        // Where the system tells no USB path (Windows), its name and kind are all there is.
        const auto com = Usb("COM5", "", 0x1a86, 0x7523, "");
        QTest::newRow("no serial, no USB path: back under its name") << com << Ports{com} << true << "COM5";
        QTest::newRow("no serial, no USB path: another kind under its name")
            << com << Ports{Usb("COM5", "", 0x0403, 0x6001, "")} << true << "";
        QTest::newRow("no serial, no USB path: under another name")
            << com << Ports{Usb("COM6", "", 0x1a86, 0x7523, "")} << false << "";
        // With vid and pid 0 there is nothing to match in the list, which is empty in both rows;
        // oldPathExists alone decides between the old name and an empty string.
        const PortDescription pty{QStringLiteral("/dev/ttySIM0"), {}, 0, 0, {}};
        QTest::newRow("not a USB adapter, name there") << pty << Ports{} << true << "/dev/ttySIM0";
        QTest::newRow("not a USB adapter, gone") << pty << Ports{} << false << "";
    }
    void findsTheSameAdapter()
    {
        QFETCH(PortDescription, opened);
        QFETCH(Ports, now);
        QFETCH(bool, oldPathExists);
        QFETCH(QString, expected);
        const PortIdentity id = PortIdentity::Of(opened.path, {opened});
        QCOMPARE(id.find(now, oldPathExists), expected);
    }
};

QTEST_GUILESS_MAIN(TestPortIdentity)
#include "test_port_identity.moc"
