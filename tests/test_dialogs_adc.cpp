// The ADC capture dialog against the simulated instrument, on an in-memory
// line and, where a poll must take a while, on a pseudo-terminal. The capture
// runs on the link thread; the tests wait for it to end.
#include "DialogTest.h"
#include "UnitADC.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSemaphore>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace polvek;

namespace {
const QString Caption = QStringLiteral("Чтение АЦП");
const QString SaveFilter = QStringLiteral("текстовые(*.txt)");
const QString MissingTemplate = QStringLiteral("Прибор не ответил на N из M запросов, эти отсчёты не записаны.");
const QString LostTemplate = QStringLiteral("Связь с прибором потеряна.\r\nЗаписано отсчётов: N из M.");

QString Missing(int n, int m)
{
    return QString(MissingTemplate).replace(QStringLiteral(" N "), QStringLiteral(" %1 ").arg(n))
        .replace(QStringLiteral(" M "), QStringLiteral(" %1 ").arg(m));
}

QString Lost(int n, int m)
{
    return QString(LostTemplate).replace(QStringLiteral(" N "), QStringLiteral(" %1 ").arg(n))
        .replace(QStringLiteral(" M."), QStringLiteral(" %1.").arg(m));
}

// Waits until the capture the dialog started has ended.
bool CaptureEnded(const TFormADC &d)
{
    QElapsedTimer clock;
    clock.start();
    while (d.Capturing() && clock.elapsed() < 10000)
        QTest::qWait(5);
    return !d.Capturing();
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray Repeated(const QByteArray &line, int n)
{
    QByteArray all;
    for (int i = 0; i < n; ++i)
        all += line;
    return all;
}

// A window whose port list leads to the instrument; the save dialog answers
// with a file in a fresh folder.
struct AdcBench : WindowBench {
    explicit AdcBench(int model, int address = 0, Transport transport = Memory)
        : WindowBench(model, address, transport)
    {
        w().ComboBoxType->setCurrentIndex(model);
        w().SpinEditAddr->setValue(address);
        file = dir.filePath(QStringLiteral("adc.txt"));
        prompts.saveAnswer = file;
    }
    QTemporaryDir dir;
    QString file;
};
} // namespace

class TestADC : public QObject {
    Q_OBJECT

private slots:
    void controls()
    {
        AdcBench b(5);
        TFormADC d(b.w());
        QCOMPARE(d.windowTitle(), Caption);
        QCOMPARE(d.windowType(), Qt::Tool);
        QVERIFY(d.isModal());
        QSpinBox *num = d.findChild<QSpinBox *>("SpinEditNum");
        QVERIFY(num);
        QCOMPARE(num->minimum(), 0);
        QCOMPARE(num->maximum(), 65535);
        QCOMPARE(num->value(), 100);
        QCOMPARE(d.findChild<QGroupBox *>("RadioGroup1")->title(), QStringLiteral("Канал"));
        QCOMPARE(d.findChild<QRadioButton *>("RadioButtonI")->text(), QStringLiteral("I"));
        QCOMPARE(d.findChild<QRadioButton *>("RadioButtonU")->text(), QStringLiteral("U"));
        QPlainTextEdit *memo = d.findChild<QPlainTextEdit *>("MemoADC");
        QVERIFY(memo);
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(d.findChild<QPushButton *>("ButtonRead")->text(), QStringLiteral("Прочитать"));
        QVERIFY(d.ButtonRead->isDefault());
        QCOMPARE(d.findChild<QPushButton *>("ButtonCancel")->text(), QStringLiteral("Закрыть"));
    }

    void channels_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("offersI");
        QTest::addColumn<bool>("offersU");
        QTest::addColumn<bool>("checkedI");
        QTest::addColumn<bool>("checkedU");
        QTest::newRow("KR-11") << 0 << true << false << true << false;
        QTest::newRow("KR-13") << 2 << true << false << true << false;
        QTest::newRow("KR-21") << 3 << false << true << false << true;
        QTest::newRow("KR-22") << 4 << false << true << false << true;
        QTest::newRow("KR-31") << 5 << true << true << true << false;
        QTest::newRow("KR-40") << 7 << true << true << true << false;
        QTest::newRow("no model") << -1 << true << true << false << false;
    }
    void channels()
    {
        QFETCH(int, model);
        QFETCH(bool, offersI);
        QFETCH(bool, offersU);
        QFETCH(bool, checkedI);
        QFETCH(bool, checkedU);
        AdcBench b(0);
        b.w().ComboBoxType->setCurrentIndex(model);
        TFormADC d(b.w());
        QCOMPARE(!d.RadioButtonI->isHidden(), offersI);
        QCOMPARE(d.RadioButtonI->isEnabled(), offersI);
        QCOMPARE(!d.RadioButtonU->isHidden(), offersU);
        QCOMPARE(d.RadioButtonU->isEnabled(), offersU);
        QCOMPARE(d.RadioButtonI->isChecked(), checkedI);
        QCOMPARE(d.RadioButtonU->isChecked(), checkedU);
    }

    // Every request answered: one D frame per sample on the chosen channel,
    // one line per code in the list and in the file. The instrument holds
    // different codes on its two channels, so each line also shows which one
    // was asked.
    void capture_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("address");
        QTest::addColumn<bool>("chooseU");
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("line");
        // held codes: current channel 34 12, voltage channel FF FF
        QTest::newRow("KR-31 I, 100 samples") << 5 << 0 << false << 100 << 1 << "4660";
        QTest::newRow("KR-31 U") << 5 << 0 << true << 3 << 0 << "65535";
        QTest::newRow("KR-40 at address 7, I") << 7 << 7 << false << 2 << 1 << "4660";
        QTest::newRow("KR-21 always channel 0") << 3 << 0 << false << 4 << 0 << "65535";
        QTest::newRow("KR-11 channel 0") << 0 << 0 << false << 2 << 0 << "65535";
        QTest::newRow("no samples") << 5 << 0 << false << 0 << 1 << "";
    }
    void capture()
    {
        QFETCH(int, model);
        QFETCH(int, address);
        QFETCH(bool, chooseU);
        QFETCH(int, samples);
        QFETCH(int, channel);
        QFETCH(QString, line);
        AdcBench b(model, address);
        b.instrument.holdAdc(1, 0x1234);
        b.instrument.holdAdc(0, 0xFFFF); // single-channel models take this one for any channel
        TFormADC d(b.w());
        d.SpinEditNum->setValue(samples);
        if (chooseU)
            d.RadioButtonU->setChecked(true);
        d.ButtonReadClick();
        QVERIFY(CaptureEnded(d));

        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].kind, QStringLiteral("save"));
        QCOMPARE(b.prompts.shown[0].text, SaveFilter);
        QCOMPARE(b.prompts.shown[0].caption, QStringLiteral("txt"));
        QCOMPARE(b.prompts.lastDirectory, QDir::currentPath());

        QCOMPARE(Frames(b.instrument), QList<QByteArray>(samples, WireRequest(address, 'D', {channel})));
        QCOMPARE(ReadAll(b.file), Repeated(line.toLatin1() + "\r\n", samples));
        const QStringList lines = samples ? d.MemoADC->toPlainText().split(u'\n') : QStringList{};
        QCOMPARE(lines, QStringList(samples, line));
        if (!samples)
            QVERIFY(d.MemoADC->toPlainText().isEmpty());
        QVERIFY(b.w().PortOpen());
        QVERIFY(LineOpen(b));
    }

    // Unanswered requests write nothing and are counted at the end.
    void missingReplies_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QList<int>>("unanswered"); // request numbers, from 0
        QTest::addColumn<int>("samples");
        QTest::newRow("silent instrument") << int(sim::Fault::Silent) << 0 << QList<int>{0, 1, 2, 3, 4, 5, 6} << 7;
        QTest::newRow("three of ten silent") << int(sim::Fault::Silent) << 0 << QList<int>{0, 5, 9} << 10;
        QTest::newRow("12-byte replies") << int(sim::Fault::Short) << 12 << QList<int>{2, 3} << 6;
        QTest::newRow("noise") << int(sim::Fault::Garbage) << 13 << QList<int>{1} << 3;
    }
    void missingReplies()
    {
        QFETCH(int, fault);
        QFETCH(int, bytes);
        QFETCH(QList<int>, unanswered);
        QFETCH(int, samples);
        AdcBench b(3);
        b.instrument.holdAdc(0, 0x0102);
        // The link knows how this instrument frames its replies.
        QVERIFY(OpenPort(b));
        TeachFraming(b, 0);
        b.instrument.clearLog();
        // Each request's fault is set by the one before it.
        const sim::Fault bad{sim::Fault::Kind(fault), bytes, 0};
        int seen = 0;
        b.instrument.setFault(unanswered.contains(0) ? bad : sim::Fault{});
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            ++seen;
            b.instrument.setFault(unanswered.contains(seen) ? bad : sim::Fault{});
        });
        TFormADC d(b.w());
        d.SpinEditNum->setValue(samples);
        d.ButtonReadClick();
        QVERIFY(CaptureEnded(d));
        const int answered = samples - int(unanswered.size());
        QCOMPARE(b.frameCount(), samples);
        QCOMPARE(ReadAll(b.file), Repeated("258\r\n", answered));
        QCOMPARE(answered ? d.MemoADC->toPlainText().split(u'\n') : QStringList{}, QStringList(answered, "258"));
        QCOMPARE(b.prompts.texts("message"), QStringList{Missing(int(unanswered.size()), samples)});
        QCOMPARE(b.prompts.shown.last().caption, Caption);
    }

    // Закрыть during a long capture: the exchange in progress completes, the
    // file keeps what came, and then the dialog closes. The request numbered
    // after waits on the line until the click has been handled.
    void closeStopsCapture_data()
    {
        QTest::addColumn<bool>("viaButton");
        QTest::addColumn<int>("after");
        QTest::newRow("Закрыть after the first request") << true << 1;
        QTest::newRow("Закрыть after 50") << true << 50;
        QTest::newRow("Escape after 20") << false << 20;
    }
    void closeStopsCapture()
    {
        QFETCH(bool, viaButton);
        QFETCH(int, after);
        AdcBench b(5);
        b.instrument.holdAdc(1, 7);
        TFormADC d(b.w());
        d.show();
        d.SpinEditNum->setValue(65535);
        int seen = 0;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            if (++seen != after)
                return;
            WhileExchangeWaits([&] {
                if (viaButton)
                    d.ButtonCancel->click();
                else
                    QTest::keyClick(&d, Qt::Key_Escape);
                QVERIFY(d.isVisible()); // not while the capture still runs
            });
        });
        d.ButtonReadClick();
        QVERIFY(CaptureEnded(d));
        b.drain();
        QCOMPARE(b.frameCount(), after);
        QCOMPARE(ReadAll(b.file), Repeated("7\r\n", after));
        QCOMPARE(d.MemoADC->blockCount(), after);
        QVERIFY(b.prompts.texts("message").isEmpty());
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(b.w().PortOpen());
        QVERIFY(LineOpen(b));
    }

    // Прочитать again, by Enter or a click, while a capture runs starts no
    // second one: no second file is asked for and no request more is sent.
    void readTwiceCapturesOnce()
    {
        AdcBench b(5);
        b.instrument.holdAdc(1, 9);
        TFormADC d(b.w());
        d.show();
        d.SpinEditNum->setValue(30);
        int seen = 0;
        bool pressed = false;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            if (++seen != 10)
                return;
            WhileExchangeWaits([&] {
                QTest::keyClick(&d, Qt::Key_Return);
                d.ButtonRead->click();
                d.ButtonReadClick();
                pressed = true;
            });
        });
        d.ButtonReadClick();
        d.ButtonReadClick();
        QVERIFY(CaptureEnded(d));
        b.drain();
        QVERIFY(pressed);
        QCOMPARE(b.prompts.texts("save").size(), 1);
        QCOMPARE(b.frameCount(), 30);
        QCOMPARE(ReadAll(b.file), Repeated("9\r\n", 30));
        QCOMPARE(d.MemoADC->blockCount(), 30);
        QVERIFY(d.isVisible());
    }

    void cancelledSaveSendsNothing()
    {
        AdcBench b(5);
        b.prompts.saveAnswer.clear();
        TFormADC d(b.w());
        d.MemoADC->setPlainText(QStringLiteral("1\n2"));
        d.ButtonReadClick();
        QVERIFY(!d.Capturing());
        QVERIFY(d.MemoADC->toPlainText().isEmpty());
        b.drain();
        QCOMPARE(b.frameCount(), 0);
        QVERIFY(!b.w().PortOpen());
        QVERIFY(!LineOpen(b));
        QVERIFY(!QFile::exists(b.file));
    }

    // A file that cannot be created or written: the error report names the
    // file and the system's reason, and the capture ends. Each request waits
    // on the line until the window has handled what came before it, so the
    // failed write is known while the second request is under way, and that
    // request is the last.
    void fileErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<int>("requests");
        QTest::newRow("no such folder") << "/nonexistent-polvek-dir/adc.txt" << ENOENT << 0;
        QTest::newRow("device full") << "/dev/full" << ENOSPC << 2;
    }
    void fileErrors()
    {
        QFETCH(QString, path);
        QFETCH(int, errorNumber);
        QFETCH(int, requests);
        if (path == "/dev/full" && !QFile::exists(path))
            QSKIP("no /dev/full here");
        AdcBench b(5);
        b.prompts.saveAnswer = path;
        b.instrument.setFrameObserver([](const std::array<std::uint8_t, 11> &) { WhileExchangeWaits([] {}); });
        TFormADC d(b.w());
        d.ButtonReadClick();
        QVERIFY(CaptureEnded(d));
        b.drain();
        const QStringList errors = b.prompts.texts("error");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(QDir::toNativeSeparators(path)), qPrintable(errors[0]));
        QVERIFY2(errors[0].contains(QString::fromLocal8Bit(std::strerror(errorNumber))), qPrintable(errors[0]));
        QCOMPARE(b.frameCount(), requests);
        QVERIFY(d.MemoADC->toPlainText().isEmpty());
        QVERIFY(!d.Capturing());
        QVERIFY(d.ButtonRead->isEnabled());
    }

    // Through Alt+F with polling stopped: the dialog opens, captures and is
    // destroyed when closed; the timer stays off, and the port the capture
    // opened is closed with the dialog, Stop showing.
    void altFWhileStopped()
    {
        AdcBench b(5);
        TFormMain &w = b.w();
        b.instrument.holdAdc(1, 0x1234);
        w.showAdcDialog = [&] { ShowADC(w); };
        AtNextPump([&] {
            auto *d = ModalDialog<TFormADC>();
            QVERIFY(d);
            d->SpinEditNum->setValue(5);
            d->ButtonRead->click();
            QTRY_COMPARE_WITH_TIMEOUT(d->MemoADC->blockCount(), 5, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!d->Capturing(), 10000);
            QVERIFY(w.PortOpen());
            d->ButtonCancel->click();
        });
        w.Action1->trigger();
        QVERIFY(w.findChildren<TFormADC *>().isEmpty());
        QCOMPARE(ReadAll(b.file), Repeated("4660\r\n", 5));
        QVERIFY(!w.session().ticking());
        QVERIFY(!w.PortOpen());
        QVERIFY(!LineOpen(b));
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(w.SpeedButtonStop->isChecked());
    }

    // The line fails during a capture, started with polling running or
    // stopped: the dialog says so with the count written, once; the window
    // stops, its status line cleared, and the port stays closed.
    void lineLostDuringCapture_data()
    {
        QTest::addColumn<bool>("polling");
        QTest::addColumn<int>("lostAt"); // the request the line fails under, from 1
        QTest::newRow("polling stopped, at the first request") << false << 1;
        QTest::newRow("polling stopped, at 12") << false << 12;
        QTest::newRow("polling running, at 12") << true << 12;
    }
    void lineLostDuringCapture()
    {
        QFETCH(bool, polling);
        QFETCH(int, lostAt);
        AdcBench b(5);
        TFormMain &w = b.w();
        b.instrument.holdAdc(1, 0x1234);
        if (polling) {
            b.startHeld();
            QVERIFY(b.poll());
        }
        w.SetStatusText(QStringLiteral("Регистр состояния  0045"));
        b.instrument.clearLog();
        int seen = 0;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            if (++seen == lostAt)
                b.memory->unplug(); // on the link thread, inside the write
        });
        bool ended = false;
        w.showAdcDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormADC>();
                QVERIFY(d);
                d->SpinEditNum->setValue(40);
                d->ButtonRead->click();
                QTRY_VERIFY_WITH_TIMEOUT(!d->Capturing(), 10000);
                QCOMPARE(d->MemoADC->blockCount(), lostAt == 1 ? 1 : lostAt - 1); // an empty list has one block
                ended = true;
                d->ButtonCancel->click();
            });
            ShowADC(w);
        };
        w.Action1->trigger();
        QVERIFY(ended);
        QCOMPARE(b.frameCount(), lostAt);
        QCOMPARE(ReadAll(b.file), Repeated("4660\r\n", lostAt - 1));
        QVERIFY(b.prompts.texts("error").isEmpty());
        QVERIFY(w.StaticTextStatus->text().isEmpty());
        QVERIFY(!w.PortOpen());
        QVERIFY(!LineOpen(b));
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(w.SpeedButtonStop->isChecked());
        QVERIFY(!w.session().ticking());
        const QStringList messages = b.prompts.texts("message");
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0], Lost(lostAt - 1, 40));
        QCOMPARE(b.prompts.shown.last().caption, Caption);
    }

    // A code that cannot be written, then the line fails while the next
    // request is under way: the write error and the loss are both told, and
    // the window, polling when the dialog opened, stops and does not resume.
    void writeErrorThenLineLost()
    {
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full here");
        AdcBench b(5);
        TFormMain &w = b.w();
        b.prompts.saveAnswer = QStringLiteral("/dev/full");
        b.startHeld();
        QVERIFY(b.poll());
        b.instrument.clearLog();
        // The window handles the first code only once the second request has gone out.
        QSemaphore secondSent;
        int seen = 0;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            if (++seen != 2)
                return;
            b.memory->unplug();
            secondSent.release();
        });
        bool ended = false;
        w.showAdcDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormADC>();
                QVERIFY(d);
                d->SpinEditNum->setValue(10);
                d->ButtonRead->click();
                QVERIFY(secondSent.tryAcquire(1, 10000));
                QTRY_VERIFY_WITH_TIMEOUT(!d->Capturing(), 10000);
                ended = true;
                d->ButtonCancel->click();
            });
            ShowADC(w);
        };
        w.Action1->trigger();
        QVERIFY(ended);
        QCOMPARE(b.frameCount(), 2);
        const QStringList errors = b.prompts.texts("error");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(errors[0]));
        QCOMPARE(b.prompts.texts("message"), QStringList{Lost(0, 10)});
        QVERIFY(w.StaticTextStatus->text().isEmpty());
        QVERIFY(!w.PortOpen());
        QVERIFY(!LineOpen(b));
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(w.SpeedButtonStop->isChecked());
        QVERIFY(!w.session().ticking());
    }

    // Opened with Alt+F while a poll is under way (replies come 100 ms late):
    // the D frames go out after the poll's last frame, and polling goes on
    // after the dialog.
    void waitsForThePollUnderWay()
    {
        AdcBench b(5, 0, WindowBench::Pty);
        TFormMain &w = b.w();
        b.instrument.holdAdc(1, 0x1234);
        b.startHeld();
        QVERIFY(b.poll());
        b.instrument.clearLog();
        b.instrument.setFault({sim::Fault::Late, 0, 100});
        bool underWay = false;
        bool ended = false;
        w.showAdcDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormADC>();
                QVERIFY(d);
                underWay = w.PollUnderWay();
                d->SpinEditNum->setValue(3);
                d->ButtonRead->click();
                QTRY_VERIFY_WITH_TIMEOUT(!d->Capturing(), 10000);
                ended = true;
                d->ButtonCancel->click();
            });
            ShowADC(w);
        };
        w.PollDevice();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 1, 5000);
        w.Action1->trigger();
        QVERIFY(underWay);
        QVERIFY(ended);
        QVERIFY(w.findChildren<TFormADC *>().isEmpty());
        QVERIFY(b.prompts.texts("message").isEmpty());
        QCOMPARE(Frames(b.instrument),
                 (QList<QByteArray>{WireRequest(0, 'R', {0}), WireRequest(0, 'R', {1}), WireRequest(0, 'R', {2}),
                                    WireRequest(0, 'D', {1}), WireRequest(0, 'D', {1}), WireRequest(0, 'D', {1})}));
        QCOMPARE(ReadAll(b.file), Repeated("4660\r\n", 3));
        QVERIFY(w.Polling());
        w.session().stopTicking();
        QVERIFY(b.poll());
    }

    // Закрыть while the capture still waits behind a poll under way: the
    // capture never begins, which is no error, the dialog closes, and polling
    // goes on after it.
    void closeBeforeTheCaptureBegins()
    {
        AdcBench b(5, 0, WindowBench::Pty);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        b.instrument.clearLog();
        b.instrument.setFault({sim::Fault::Late, 0, 100});
        bool underWay = false;
        bool closed = false;
        w.showAdcDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormADC>();
                QVERIFY(d);
                underWay = w.PollUnderWay();
                d->ButtonRead->click();
                d->ButtonCancel->click();
                closed = true;
            });
            ShowADC(w);
        };
        w.PollDevice();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 1, 5000);
        w.Action1->trigger();
        QVERIFY(underWay);
        QVERIFY(closed);
        QVERIFY(w.findChildren<TFormADC *>().isEmpty());
        QCOMPARE(b.prompts.texts("error"), QStringList{});
        QVERIFY(b.prompts.texts("message").isEmpty());
        QVERIFY(!Letters(b.instrument).contains('D'));
        QCOMPARE(ReadAll(b.file), QByteArray());
        QVERIFY(w.Polling());
        QVERIFY(w.PortOpen());
        b.instrument.setFault({});
        const qsizetype before = b.frameCount();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() > before, 5000);
    }
};

QTEST_MAIN(TestADC)
#include "test_dialogs_adc.moc"
