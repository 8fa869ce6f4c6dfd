// The address change dialog against the simulated instrument on an in-memory line.
#include "DialogTest.h"
#include "UnitSetAdr.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

using namespace polvek;

class TestSetAdr : public QObject {
    Q_OBJECT

private slots:
    void controls()
    {
        WindowBench b(3, 42, WindowBench::Memory);
        b.w().SpinEditAddr->setValue(42);
        TFormSetAdr d(b.w());
        QCOMPARE(d.windowTitle(), QStringLiteral("Установка адреса"));
        QCOMPARE(d.windowType(), Qt::Tool);
        QVERIFY(d.isModal());
        QCOMPARE(d.findChild<QLabel *>("Panel1")->text(), QStringLiteral("Текущий адрес прибора: 42"));
        QCOMPARE(d.findChild<QLabel *>("Panel2")->text(), QStringLiteral("Новый адрес прибора:"));
        QSpinBox *spin = d.findChild<QSpinBox *>("SpinEditNewAdr");
        QVERIFY(spin);
        QCOMPARE(spin->minimum(), 0);
        QCOMPARE(spin->maximum(), 255);
        QCOMPARE(spin->value(), 0);
        QCOMPARE(d.findChild<QPushButton *>("ButtonSet")->text(), QStringLiteral("Установить"));
        QVERIFY(d.ButtonSet->isDefault());
        QCOMPARE(d.findChild<QPushButton *>("ButtonNo")->text(), QStringLiteral("Отмена"));
    }

    // Through the window's button and the modal dialog: one A frame to the
    // present address, then polling goes on at the new one.
    void newAddress_data()
    {
        QTest::addColumn<int>("present");
        QTest::addColumn<int>("next");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("3 -> 17") << 3 << 17 << QByteArray::fromHex("1003411100000000005516");
        QTest::newRow("the same address is still sent") << 5 << 5 << QByteArray::fromHex("1005410500000000004b16");
        QTest::newRow("checksum wraps") << 255 << 0 << QByteArray::fromHex("10ff410000000000004016");
    }
    void newAddress()
    {
        QFETCH(int, present);
        QFETCH(int, next);
        QFETCH(QByteArray, frame);
        WindowBench b(3, present, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(present);
        w.SpeedButtonStart->click();
        QVERIFY(w.Polling());
        b.instrument.clearLog();
        w.showSetAddrDialog = [&] { ShowSetAdr(w); };
        AtNextPump([&] {
            auto *d = ModalDialog<TFormSetAdr>();
            QVERIFY(d);
            QCOMPARE(d->Panel1->text(), QStringLiteral("Текущий адрес прибора: %1").arg(present));
            d->SpinEditNewAdr->setValue(next);
            d->ButtonSet->click();
        });
        w.ButtonSetAddr->click();
        QVERIFY(w.findChildren<TFormSetAdr *>().isEmpty()); // destroyed when closed
        QCOMPARE(Frames(b.instrument), QList<QByteArray>{frame});
        QCOMPARE(w.Address(), next);
        QCOMPARE(b.instrument.address(), next);
        QVERIFY(w.Polling());
        const int replies = b.instrument.repliesSent();
        w.PollDevice();
        QCOMPARE(b.lastFrame()[1], char(next));
        QCOMPARE(b.instrument.repliesSent(), replies + 1);
        QVERIFY(b.prompts.shown.isEmpty());
    }

    void cancelSendsNothing()
    {
        WindowBench b(3, 3, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(3);
        w.port().OpenPort();
        TFormSetAdr d(w);
        d.show();
        d.SpinEditNewAdr->setValue(17);
        d.ButtonNo->click();
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(b.frameCount(), 0);
        QCOMPARE(w.Address(), 3);
    }
};

QTEST_MAIN(TestSetAdr)
#include "test_dialogs_setadr.moc"
