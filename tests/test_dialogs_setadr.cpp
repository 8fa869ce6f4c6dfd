// The address change dialog against the simulated instrument, on an in-memory
// line and, where a poll must take a while, on a pseudo-terminal.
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
        b.startHeld();
        QVERIFY(w.Polling());
        b.drain();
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
        b.drain();
        QCOMPARE(Frames(b.instrument), QList<QByteArray>{frame});
        QCOMPARE(w.Address(), next);
        QCOMPARE(b.instrument.address(), next);
        QVERIFY(w.Polling());
        // The test decides when the next poll runs.
        w.session().stopTicking();
        const int replies = b.instrument.repliesSent();
        QVERIFY(b.poll());
        QCOMPARE(b.lastFrame()[1], char(next));
        QCOMPARE(b.instrument.repliesSent(), replies + 1);
        QVERIFY(b.prompts.shown.isEmpty());
    }

    // An A frame that cannot be written on a line that is not lost: the error
    // says so with the system's reason, the dialog stays for another try, and
    // the window keeps the address the instrument still has.
    void frameNotWritten()
    {
        WindowBench b(3, 3, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(3);
        b.startHeld();
        b.drain();
        b.instrument.clearLog();
        b.memory->failWrites("A", QStringLiteral("Input/output error"));
        bool stayed = false;
        w.showSetAddrDialog = [&] { ShowSetAdr(w); };
        AtNextPump([&] {
            auto *d = ModalDialog<TFormSetAdr>();
            if (!d)
                return;
            d->SpinEditNewAdr->setValue(17);
            d->ButtonSet->click();
            QElapsedTimer clock;
            clock.start();
            while (b.prompts.texts("error").isEmpty() && clock.elapsed() < 10000)
                QTest::qWait(5);
            stayed = d->isVisible() && d->ButtonSet->isEnabled();
            d->ButtonNo->click();
        });
        w.ButtonSetAddr->click();
        QCOMPARE(b.prompts.texts("error"),
                 QStringList{QStringLiteral("Адрес не изменён: кадр не передан прибору (Input/output error)")});
        QVERIFY(stayed);
        QCOMPARE(w.Address(), 3);
        QCOMPARE(b.instrument.address(), 3);
        QCOMPARE(b.frameCount(), 0);
        QVERIFY(w.Polling());
    }

    void cancelSendsNothing()
    {
        WindowBench b(3, 3, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(3);
        QVERIFY(OpenPort(b));
        TFormSetAdr d(w);
        d.show();
        d.SpinEditNewAdr->setValue(17);
        d.ButtonNo->click();
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        b.drain();
        QCOMPARE(b.frameCount(), 0);
        QCOMPARE(w.Address(), 3);
    }

    // Opened while a poll is under way (replies come 100 ms late): the A frame
    // goes out after the poll's last frame. Escape and a second Установить
    // while it is on its way change nothing: the window still learns the new
    // address and only one frame is sent.
    void waitsForThePollUnderWay()
    {
        WindowBench b(5, 4);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(4);
        b.startHeld();
        QVERIFY(b.poll());
        b.instrument.clearLog();
        b.instrument.setFault({sim::Fault::Late, 0, 100});
        bool underWay = false;
        bool stayed = false;
        w.showSetAddrDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormSetAdr>();
                QVERIFY(d);
                d->SpinEditNewAdr->setValue(21);
                underWay = w.PollUnderWay();
                d->ButtonSet->click();
                QTest::keyClick(d, Qt::Key_Escape);
                d->ButtonSetClick();
                stayed = d->isVisible();
            });
            ShowSetAdr(w);
        };
        w.PollDevice();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 1, 5000);
        w.ButtonSetAddr->click();
        QVERIFY(underWay);
        QVERIFY(stayed);
        QVERIFY(w.findChildren<TFormSetAdr *>().isEmpty());
        QCOMPARE(w.Address(), 21);
        QCOMPARE(b.instrument.address(), 21);
        QVERIFY(w.Polling());
        w.session().stopTicking();
        b.drain();
        const QList<QByteArray> frames = Frames(b.instrument);
        QCOMPARE(frames.size(), 4);
        for (int q = 0; q < 3; ++q)
            QCOMPARE(frames[q], WireRequest(4, 'R', {q}));
        QCOMPARE(frames[3], WireRequest(4, 'A', {21}));
        QVERIFY(b.prompts.shown.isEmpty());
    }

    // Should the port not be open, Установить opens the selected one, and the
    // window learns it is open so that it closes it in its own time.
    void setOpensAClosedPort()
    {
        WindowBench b(3, 3, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(3);
        TFormSetAdr d(w);
        d.show();
        d.SpinEditNewAdr->setValue(17);
        d.ButtonSetClick();
        QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 5000);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(Frames(b.instrument), QList<QByteArray>{QByteArray::fromHex("1003411100000000005516")});
        QCOMPARE(w.Address(), 17);
        QVERIFY(LineOpen(b));
        QVERIFY(w.PortOpen());
    }
};

QTEST_MAIN(TestSetAdr)
#include "test_dialogs_setadr.moc"
