// The calibration dialog against the simulated instrument, on an in-memory
// line and, where a poll must take a while, on a pseudo-terminal.
#include "DialogTest.h"
#include "UnitCalibr.h"

#include <QAction>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace polvek;

namespace {
// The prompts tell the two calibrations apart: ButtonOKClick asks with SpanWarning, Action1Execute
// with ZeroWarning. The tests compare the whole text, so the spaces and the \r\n count.
const QString SpanWarning = QStringLiteral("      Внимание!\r\nПрибор будет перекалиброван");
const QString ZeroWarning = QStringLiteral("      Внимание!\r\nБудет перекалиброван \"0\"");
// Written with the comma of the Russian locale. keyFilter turns both commas into full stops for
// en_US, so a further comma added to this text as plain punctuation would be replaced there too.
const QString KeyHelpText = QStringLiteral("Допустимые форматы ввода:\r\n     +123,4567\r\n     -1,234567e2");
const QString KeyHelpCaption = QStringLiteral("Неизвестный символ!");

// Takes the texts in list order, so one comparison checks both the content and the order. An empty
// box gives an empty list, which is what the "no model" row of lists_data expects.
QStringList Items(QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// The %1 takes the text exactly as it was typed, sign and exponent included.
const QString NotANumber = QStringLiteral("'%1' не является правильным числом");

// A KR model polling at address 0 with the ranges decoded from its status
// word. The timer is held, so no poll goes out unless a test asks for it.
struct CalibrBench : WindowBench {
    // rangeI and ac shape the status word the instrument reports, so both are set before the first
    // poll reads it. Set later, they would leave the window with the ranges of the earlier state
    // until another poll.
    CalibrBench(int model, int rangeI = 1, bool ac = false) : WindowBench(model, 0, Memory)
    {
        instrument.setRanges(rangeI, 1);
        instrument.setAc(ac);
        startHeld();
        polled = poll();
    }
    // A failed QVERIFY only returns from the function it stands in, so one in the constructor
    // would let the test run on. The outcome is kept here, and the tests that rely on the poll
    // check it first.
    bool polled = false;
};

// Sends one key press as the keyboard would, through the event filters.
void Press(QWidget *target, int key, const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // sendEvent delivers before it returns, so the events can live on the stack, and the caller
    // can look at the field and the prompts right after Press.
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}
} // namespace

// Each test builds its own bench and dialog, so the default locale is the one setting that passes
// from test to test, and init resets it. Tests that need the whole course put a function in
// w.showCalibrDialog and click ButtonCalibr; the function either runs ShowCalibr, with the user's
// part queued by AtNextPump, or drives a local TFormCalibr itself. The others build the dialog
// directly on the window and look at what its handlers leave behind.
class TestCalibr : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row. Typed values such as 123,4567 need the decimal
    // comma, and keyFilter leaves another locale behind after its en_US rows.
    void init() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void cleanupTestCase() { QLocale::setDefault(QLocale::c()); }

    void controls()
    {
        // The widgets are looked up by object name, so a renamed widget fails here even if its
        // text is unchanged.
        CalibrBench b(3);
        TFormCalibr d(b.w());
        QCOMPARE(d.windowTitle(), QStringLiteral("Калибровка"));
        QCOMPARE(d.windowType(), Qt::Tool);
        QVERIFY(d.isModal());
        QCOMPARE(d.findChild<QLabel *>("Label1")->text(), QStringLiteral("Установленное значение"));
        QCOMPARE(d.findChild<QLabel *>("Label2")->text(), QStringLiteral("Параметр"));
        QLineEdit *edit = d.findChild<QLineEdit *>("EditValue");
        QVERIFY(edit);
        QCOMPARE(edit->toolTip(), QStringLiteral("Установленное значение"));
        // pixelSize() gives -1 for a font sized in points, so this holds only while the size is
        // set in pixels.
        QCOMPARE(edit->font().pixelSize(), 16);
        QVERIFY(edit->text().isEmpty());
        QVERIFY(d.findChild<QComboBox *>("ComboBox1"));
        QCOMPARE(d.findChild<QPushButton *>("ButtonOK")->text(), QStringLiteral("Калибровать"));
        QVERIFY(d.ButtonOK->isDefault());
        QCOMPARE(d.findChild<QPushButton *>("ButtonNO")->text(), QStringLiteral("Отмена"));
        QCOMPARE(d.findChild<QAction *>("Action1")->shortcut(), QKeySequence(QStringLiteral("Alt+K")));
    }

    // The quantity list and the remembered choice, by model and status word.
    void lists_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("status");
        // paramBefore is the choice remembered from an earlier dialog, and paramAfter what the
        // window holds once the new list is filled. A choice the list still offers is kept; one it
        // does not offer falls back to 0.
        QTest::addColumn<int>("paramBefore");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("paramAfter");
        const QString I = QStringLiteral("I"), U = QStringLiteral("U"), F = QStringLiteral("F");
        QTest::newRow("KR-11") << 0 << 0 << 1 << QStringList{I} << 0 << 0;
        QTest::newRow("KR-13") << 2 << 0 << 0 << QStringList{I} << 0 << 0;
        // A remembered 1 meant the second entry. This model's list has one entry, U, at index 0,
        // so the choice becomes 0 although the quantity is still U.
        QTest::newRow("KR-22") << 4 << 0 << 1 << QStringList{U} << 0 << 0;
        QTest::newRow("KR-31 keeps U") << 5 << 0 << 1 << QStringList{I, U} << 1 << 1;
        QTest::newRow("KR-32 drops F") << 6 << 0 << 2 << QStringList{I, U} << 0 << 0;
        // F is offered for this model with bit 0x10 of the status word set. The next row sets the
        // four bits below it instead, 0x0F, and F is gone, so the remembered 2 becomes 0.
        QTest::newRow("KR-40 AC keeps F") << 7 << 0x10 << 2 << QStringList{I, U, F} << 2 << 2;
        QTest::newRow("KR-40 DC drops F") << 7 << 0x0F << 2 << QStringList{I, U} << 0 << 0;
        QTest::newRow("KR-40 DC keeps U") << 7 << 0 << 1 << QStringList{I, U} << 1 << 1;
        // With no model the list is empty and the current index is -1, yet the remembered choice
        // stays 1: an empty list must not overwrite it.
        QTest::newRow("no model") << -1 << 0 << 1 << QStringList{} << -1 << 1;
    }
    void lists()
    {
        QFETCH(int, model);
        QFETCH(int, status);
        QFETCH(int, paramBefore);
        QFETCH(QStringList, items);
        QFETCH(int, selected);
        QFETCH(int, paramAfter);
        // A plain WindowBench without a poll: the status word is written straight into the window,
        // so no reply from the instrument can replace the value under test.
        WindowBench b(0, 0, WindowBench::Memory);
        b.w().ComboBoxType->setCurrentIndex(model);
        b.w().StatusReg = std::uint16_t(status);
        b.w().CalibParam = paramBefore;
        // The constructor fills the list and settles the choice, so model, status word and
        // CalibParam must all be in place before this line. The checks follow without showing the
        // dialog.
        TFormCalibr d(b.w());
        QCOMPARE(Items(d.ComboBox1), items);
        QCOMPARE(d.ComboBox1->currentIndex(), selected);
        QCOMPARE(b.w().CalibParam, paramAfter);
    }

    // The user's choice survives the dialog; filling the list is no choice.
    void reopenedDialogRemembersU()
    {
        CalibrBench b(5);
        QVERIFY(b.polled);
        TFormMain &w = b.w();
        w.showCalibrDialog = [&] { ShowCalibr(w); };
        QString seen;
        // Queued before the click below, because ShowCalibr holds that click until the dialog
        // closes; the queued function acts as the user meanwhile.
        AtNextPump([&] {
            auto *d = ModalDialog<TFormCalibr>();
            QVERIFY(d);
            QCOMPARE(d->ComboBox1->currentText(), QStringLiteral("I"));
            QTest::keyClick(d->ComboBox1, Qt::Key_Down);
            d->ButtonNO->click();
        });
        w.ButtonCalibr->click();
        QVERIFY(w.findChildren<TFormCalibr *>().isEmpty()); // destroyed when closed
        AtNextPump([&] {
            auto *d = ModalDialog<TFormCalibr>();
            QVERIFY(d);
            seen = d->ComboBox1->currentText();
            d->ButtonNO->click();
        });
        w.ButtonCalibr->click();
        QCOMPARE(seen, QStringLiteral("U"));
        QCOMPARE(b.instrument.calibrations().size(), 0u);
        // Opening the dialog and leaving it without a calibration does not stop the polling.
        QVERIFY(w.Polling());
    }

    // What goes out, read back from the instrument: one calibration frame at
    // address 0, sent while polling is stopped, then polling runs again.
    // Expected words: 60 = 2013265920 * 2^-25 and the other mantissa-exponent
    // pairs are worked out by hand; singles are the IEEE bits of the value.
    void calibration_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("rangeI");
        QTest::addColumn<bool>("ac");
        QTest::addColumn<int>("quantity");
        QTest::addColumn<bool>("zero");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<char>("command");
        QTest::addColumn<quint32>("wordA");
        QTest::addColumn<int>("wordB");
        QTest::newRow("KR-21 60") << 3 << 1 << false << 0 << false << "60" << 'S' << 2013265920u << 25;
        QTest::newRow("KR-21 zero 60") << 3 << 1 << false << 0 << true << "60" << 'N' << 2013265920u << 25;
        // wordA carries a signed mantissa in two's complement: 0xC0000000 is -1073741824, which is
        // -2 * 2^29.
        QTest::newRow("KR-11 -2") << 0 << 1 << false << 0 << false << "-2" << 'S' << 0xC0000000u << 29;
        // 123.4567 * 2^24 is 2071259722.55, so the mantissa is rounded to the nearest integer, not
        // cut off.
        QTest::newRow("KR-31 U 123,4567") << 5 << 1 << false << 1 << false << "123,4567" << 'U' << 2071259723u << 24;
        // The exponent stops at 31: 0.3 * 2^31 = 644245094.4 gives 644245094, although one more
        // doubling would still fit into 31 bits.
        QTest::newRow("KR-31 zero U 0,3") << 5 << 1 << false << 1 << true << "0,3" << 'O' << 644245094u << 31;
        QTest::newRow("KR-32 I 1E2") << 6 << 1 << false << 0 << false << "1E2" << 'I' << 1677721600u << 24;
        QTest::newRow("KR-32 zero I 1") << 6 << 1 << false << 0 << true << "1" << 'N' << 1073741824u << 30;
        // On the mA ranges the typed current is sent in amperes: 20 / 1000 = 0.02, whose single is
        // 0x3CA3D70A. wordB is 0 in the rows that carry a single.
        QTest::newRow("KR-40 20 mA range, I 20") << 7 << 3 << false << 0 << false << "20" << 'I' << 0x3CA3D70Au << 0;
        QTest::newRow("KR-40 20 mA range, zero I 5") << 7 << 3 << false << 0 << true << "5" << 'N' << 0x3BA3D70Au << 0;
        QTest::newRow("KR-40 500 mA range, I 1,5e2") << 7 << 7 << false << 0 << false << "1,5e2" << 'I' << 0x3E19999Au << 0;
        // On the 1 A range the number goes out undivided, so 2 is sent as 2.0. The rows for U and
        // F below keep range 3 and are not divided either: the division belongs to the current
        // alone.
        QTest::newRow("KR-40 1 A range, I 2") << 7 << 8 << false << 0 << false << "2" << 'I' << 0x40000000u << 0;
        QTest::newRow("KR-40 U +230") << 7 << 3 << false << 1 << false << "+230" << 'U' << 0x43660000u << 0;
        QTest::newRow("KR-40 zero U 12,5") << 7 << 3 << false << 1 << true << "12,5" << 'O' << 0x41480000u << 0;
        QTest::newRow("KR-40 AC, F 50") << 7 << 3 << true << 2 << false << "50" << 'F' << 0x42480000u << 0;
    }
    void calibration()
    {
        QFETCH(int, model);
        QFETCH(int, rangeI);
        QFETCH(bool, ac);
        QFETCH(int, quantity);
        QFETCH(bool, zero);
        QFETCH(QString, typed);
        QFETCH(char, command);
        QFETCH(quint32, wordA);
        QFETCH(int, wordB);
        CalibrBench b(model, rangeI, ac);
        TFormMain &w = b.w();
        QVERIFY(b.polled);
        QVERIFY(w.Polling());
        if (model == 7)
            QCOMPARE(w.RangeI, rangeI); // decides the division by 1000
        // Drops the frames of the first poll, so that frames[0] below is the first one sent after
        // ButtonCalibr.
        b.instrument.clearLog();
        // -1 is neither Accepted (1) nor Rejected (0), so a hook that never ran cannot pass for a
        // result.
        int result = -1;
        w.showCalibrDialog = [&] {
            TFormCalibr d(w);
            d.show();
            d.ComboBox1->setCurrentIndex(quantity);
            d.EditValue->setText(typed);
            if (zero)
                d.Action1Execute();
            else
                d.ButtonOKClick();
            // The frame goes out on the link thread; the dialog closes when it has.
            QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 10000);
            // Copied out here because the dialog is destroyed when the hook returns, before the
            // checks are made.
            result = d.result();
        };
        w.ButtonCalibr->click();
        QVERIFY(b.settled());
        QCOMPARE(result, int(QDialog::Accepted));
        QCOMPARE(b.prompts.texts("confirm"), QStringList{zero ? ZeroWarning : SpanWarning});
        QCOMPARE(b.prompts.texts("error"), QStringList{});
        const auto calibrations = b.instrument.calibrations();
        QCOMPARE(calibrations.size(), 1u);
        QCOMPARE(char(calibrations[0].command), command);
        QCOMPARE(calibrations[0].wordA, wordA);
        QCOMPARE(int(calibrations[0].wordB), wordB);
        // The calibration frame is the first thing sent; the restart's probe
        // follows it (bytes 4..8 still hold the calibration's payload).
        w.session().stopTicking();
        b.drain();
        const auto frames = Frames(b.instrument);
        // Guards the indexing below: frames[0] must be the calibration and frames[1] the probe,
        // and a missing restart should fail here rather than read past the list.
        QVERIFY(frames.size() >= 2);
        QCOMPARE(frames[0][1], '\0');
        QCOMPARE(frames[0][2], command);
        QCOMPARE(frames[1].left(4), WireRequest(0, 'R').left(4));
        QVERIFY(w.Polling());
    }

    // A calibration stops polling and starts it again: the recording only
    // pauses, and goes on in the same file; a calibration that ends with
    // polling stopped ends the recording, which says so.
    void calibrationPausesTheRecording_data()
    {
        QTest::addColumn<bool>("written");
        QTest::newRow("done") << true;
        QTest::newRow("frame not written") << false;
    }
    void calibrationPausesTheRecording()
    {
        QFETCH(bool, written);
        CalibrBench b(3);
        QVERIFY(b.polled);
        TFormMain &w = b.w();
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("bench.csv"));
        QVERIFY(w.session().startRecording(csv));
        // The timer is held, so these two polls supply the rows that the count below requires, and
        // no stray poll changes it before the calibration.
        QVERIFY(b.poll());
        QVERIFY(b.poll());
        const qint64 before = w.session().recordRows(0);
        QVERIFY(before >= 2);
        // S is the letter of the span frame on this model, so only the calibration is made to
        // fail; frames with other letters still go out.
        if (!written)
            b.memory->failWrites("S", QStringLiteral("Input/output error"));
        w.showCalibrDialog = [&] {
            TFormCalibr d(w);
            d.show();
            d.EditValue->setText(QStringLiteral("60"));
            d.ButtonOKClick();
            // The two rows end differently: a written frame closes the dialog, a failed one
            // reports an error and leaves it open. Waiting for either keeps the failing row from
            // running into the timeout.
            QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible() || !b.prompts.texts("error").isEmpty(), 10000);
            if (d.isVisible())
                d.ButtonNOClick();
        };
        w.ButtonCalibr->click();
        QVERIFY(b.settled());
        if (!written) {
            // The failed calibration leaves the polling stopped, and that ends the recording. The
            // message must give the row count taken before the calibration: no row is added or
            // lost on the way.
            QCOMPARE(w.State(), RunState::Idle);
            QVERIFY(!w.session().recording());
            QCOMPARE(w.StaticTextRecord->text(),
                     QStringLiteral("Запись остановлена: %1, строк: %2").arg(QDir::toNativeSeparators(csv)).arg(before));
            return;
        }
        QVERIFY(w.Polling());
        QVERIFY(w.session().recording());
        // One more poll after the restart must add rows to the same recording. The file name is
        // unchanged, and the folder listing below shows that no second file was started.
        QVERIFY(b.poll());
        QCOMPARE(w.session().recordFile(0), csv);
        QVERIFY(w.session().recordRows(0) > before);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("bench.csv")});
    }

    // A calibration frame that cannot be written on a line that is not lost:
    // never reported as done; the error gives the system's reason and the
    // dialog stays for another try.
    void frameNotWritten()
    {
        CalibrBench b(3);
        QVERIFY(b.polled);
        TFormMain &w = b.w();
        b.instrument.clearLog();
        // The reason given here must come back word for word in the brackets of the error text
        // checked below.
        b.memory->failWrites("S", QStringLiteral("Input/output error"));
        bool stayed = false;
        int result = -1;
        w.showCalibrDialog = [&] {
            TFormCalibr d(w);
            d.show();
            d.EditValue->setText(QStringLiteral("60"));
            d.ButtonOKClick();
            QTRY_VERIFY_WITH_TIMEOUT(!b.prompts.texts("error").isEmpty(), 10000);
            // Recorded while the dialog is still up. ButtonOK must be enabled again, or the user
            // could not make another try.
            stayed = d.isVisible() && d.ButtonOK->isEnabled();
            // Read before ButtonNOClick, so Rejected here shows that the failed frame did not
            // accept the dialog; read after the cancel, it would prove nothing.
            result = d.result();
            d.ButtonNOClick();
        };
        w.ButtonCalibr->click();
        QVERIFY(b.settled());
        QCOMPARE(b.prompts.texts("error"),
                 QStringList{QStringLiteral("Калибровка не выполнена: кадр не передан прибору (Input/output error)")});
        QVERIFY(stayed);
        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(b.instrument.calibrations().size(), 0u);
        QCOMPARE(w.State(), RunState::Idle);
    }

    // A KR-40 has no frequency zero: polling stops, the port is reopened and
    // nothing is sent; the dialog stays open.
    void zeroOfFrequencySendsNothing()
    {
        // The instrument must report AC, or the list would have no F at index 2 and the choice
        // below would select nothing.
        CalibrBench b(7, 3, true);
        QVERIFY(b.polled);
        TFormMain &w = b.w();
        b.instrument.clearLog();
        TFormCalibr d(w);
        d.show();
        d.ComboBox1->setCurrentIndex(2);
        d.EditValue->setText(QStringLiteral("50"));
        d.Action1Execute();
        // Stopped at once, then reopened by the link thread.
        QCOMPARE(w.State(), RunState::Idle);
        QTRY_VERIFY_WITH_TIMEOUT(w.PortOpen(), 10000);
        b.drain();
        QCOMPARE(b.prompts.texts("confirm"), QStringList{ZeroWarning});
        // The confirmation is the single prompt: the missing frequency zero is reported neither as
        // an error nor as a message.
        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.frameCount(), 0);
        QVERIFY(d.isVisible());
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(LineOpen(b));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("confirms");
        // A null QString stands for "no error expected"; refusals() tests it with isNull().
        QTest::addColumn<QString>("error");
        // The rows follow the order of the checks: an empty field ends before the confirmation,
        // the answer No ends after it, and a bad number is found only once the user has agreed,
        // hence 0 or 1 confirmations.
        QTest::newRow("empty field") << "" << true << 0 << QString();
        QTest::newRow("answered No") << "60" << false << 1 << QString();
        QTest::newRow("letters") << "abc" << true << 1 << NotANumber.arg("abc");
        QTest::newRow("full stop in a Russian locale") << "1.5" << true << 1 << NotANumber.arg("1.5");
        // The text has the form of a number, but its value is beyond the range of a double, so it
        // is refused like letters.
        QTest::newRow("infinity") << "1e999" << true << 1 << NotANumber.arg("1e999");
        QTest::newRow("only a sign") << "-" << true << 1 << NotANumber.arg("-");
    }
    void refusals()
    {
        QFETCH(QString, typed);
        QFETCH(bool, answer);
        QFETCH(int, confirms);
        QFETCH(QString, error);
        CalibrBench b(3);
        QVERIFY(b.polled);
        TFormMain &w = b.w();
        b.instrument.clearLog();
        b.prompts.confirmAnswer = answer;
        TFormCalibr d(w);
        d.show();
        // setText sends no key events and so passes by the key filter; this is how letters reach
        // the conversion.
        d.EditValue->setText(typed);
        d.ButtonOKClick();
        // A bad number is reported some time after ButtonOKClick returns, so the test waits for
        // it. The other rows have nothing to wait for.
        if (!error.isNull())
            QTRY_VERIFY_WITH_TIMEOUT(!b.prompts.texts("error").isEmpty(), 10000);
        b.drain();
        QCOMPARE(b.prompts.texts("confirm").size(), confirms);
        QCOMPARE(b.prompts.texts("error"), error.isNull() ? QStringList{} : QStringList{error});
        // The log was cleared after the first poll and the timer is held, so a single frame here
        // would have come from the refused calibration.
        QCOMPARE(b.frameCount(), 0);
        QVERIFY(d.isVisible());
        QVERIFY(w.PortOpen());
        QVERIFY(LineOpen(b));
        // Only a bad number gets as far as stopping the polling.
        QCOMPARE(w.Polling(), error.isNull());
    }

    // A value that could not be read, then Отмена: polling was stopped for
    // the calibration, so the port the dialog reopened is closed with it.
    void badValueThenCancelLeavesPortClosed()
    {
        CalibrBench b(3);
        QVERIFY(b.polled);
        TFormMain &w = b.w();
        // Set as the last step of the queued function. If that function never runs, or a check in
        // it returns early, the flag stays false and the test fails after the click.
        bool cancelled = false;
        w.showCalibrDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormCalibr>();
                QVERIFY(d);
                d->EditValue->setText(QStringLiteral("abc"));
                d->ButtonOK->click();
                QTRY_VERIFY_WITH_TIMEOUT(!b.prompts.texts("error").isEmpty(), 10000);
                // The port is open although polling is stopped, so the checks after the dialog
                // show that closing it is what closes the port.
                QVERIFY(w.PortOpen());
                d->ButtonNO->click();
                cancelled = true;
            });
            ShowCalibr(w);
        };
        w.ButtonCalibr->click();
        QVERIFY(cancelled);
        QVERIFY(w.findChildren<TFormCalibr *>().isEmpty());
        QCOMPARE(b.prompts.texts("error"), QStringList{NotANumber.arg("abc")});
        QVERIFY(!w.PortOpen());
        QVERIFY(!LineOpen(b));
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(w.SpeedButtonStop->isChecked());
        QVERIFY(!w.session().ticking());
        QCOMPARE(b.instrument.calibrations().size(), 0u);
    }

    // Opened while a poll is under way (replies come 100 ms late): Калибровать
    // stops it after the exchange under way, and the calibration frame comes
    // after the poll's last frame. Enter, Калибровать and Alt+K again, and
    // Escape, while the calibration is on its way start nothing more and do
    // not close the dialog before polling resumes.
    void waitsForThePollUnderWay()
    {
        WindowBench b(5, 0);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        b.instrument.clearLog();
        // Set after the first poll, which is thus answered without delay. From here each exchange
        // lasts long enough for the dialog to open in the middle of a poll.
        b.instrument.setFault({sim::Fault::Late, 0, 100});
        bool underWay = false;
        bool stayed = false;
        w.showCalibrDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormCalibr>();
                QVERIFY(d);
                // Confirms the premise: if the poll had ended before the dialog came up, the test
                // would pass without having tried the wait.
                underWay = w.PollUnderWay();
                d->EditValue->setText(QStringLiteral("60"));
                // This click starts the calibration. The four attempts after it arrive before it
                // has finished and must leave no trace: one confirmation and one calibration are
                // counted below.
                d->ButtonOK->click();
                QTest::keyClick(d, Qt::Key_Return);
                d->ButtonOKClick();
                d->Action1Execute();
                QTest::keyClick(d, Qt::Key_Escape);
                stayed = d->isVisible();
            });
            ShowCalibr(w);
        };
        w.PollDevice();
        // Waits until the poll's first frame has reached the instrument, so that at least one R
        // stands before the calibration frame.
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 1, 5000);
        w.ButtonCalibr->click();
        QVERIFY(b.settled());
        QVERIFY(underWay);
        QVERIFY(stayed);
        QVERIFY(w.findChildren<TFormCalibr *>().isEmpty());
        QVERIFY(w.Polling());
        w.session().stopTicking();
        b.drain();
        QCOMPARE(b.prompts.texts("confirm"), QStringList{SpanWarning});
        QCOMPARE(b.instrument.calibrations().size(), 1u);
        // R for quantities 0.. in order, then I, then the restart's probe.
        const QList<QByteArray> frames = Frames(b.instrument);
        const QByteArray letters = Letters(b.instrument);
        const qsizetype cal = letters.indexOf('I');
        QVERIFY2(cal >= 1 && cal <= 3, letters.constData());
        for (int q = 0; q < cal; ++q)
            QCOMPARE(frames[q], WireRequest(0, 'R', {q}));
        QCOMPARE(letters.count('I'), 1);
        QVERIFY(frames.size() > cal + 1);
        QCOMPARE(frames[cal + 1].left(4), WireRequest(0, 'R').left(4));
    }

    // Keys that type a character; the decimal separator is the user's.
    void keyFilter_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("text");
        // The field holds 12 with the cursor at its end, so an accepted character is appended and
        // a refused one leaves 12.
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("refused");
        QTest::newRow("ru comma") << "ru_RU" << int(Qt::Key_Comma) << "," << "12," << false;
        QTest::newRow("ru full stop") << "ru_RU" << int(Qt::Key_Period) << "." << "12" << true;
        QTest::newRow("en full stop") << "en_US" << int(Qt::Key_Period) << "." << "12." << false;
        QTest::newRow("en comma") << "en_US" << int(Qt::Key_Comma) << "," << "12" << true;
        QTest::newRow("digit") << "ru_RU" << int(Qt::Key_7) << "7" << "127" << false;
        // A sign after digits is let through: the filter judges the character alone, not the
        // number it makes. A badly formed number is left to the conversion that refusals() tests.
        QTest::newRow("plus") << "ru_RU" << int(Qt::Key_Plus) << "+" << "12+" << false;
        QTest::newRow("minus") << "en_US" << int(Qt::Key_Minus) << "-" << "12-" << false;
        QTest::newRow("E") << "ru_RU" << int(Qt::Key_E) << "E" << "12E" << false;
        QTest::newRow("e") << "en_US" << int(Qt::Key_E) << "e" << "12e" << false;
        QTest::newRow("x") << "ru_RU" << int(Qt::Key_X) << "x" << "12" << true;
        // U+0435 looks like the Latin e but is another character, which the number conversion
        // would not take as an exponent.
        QTest::newRow("Cyrillic e") << "ru_RU" << int(Qt::Key_unknown) << QString(QChar(0x0435)) << "12" << true;
        QTest::newRow("space") << "ru_RU" << int(Qt::Key_Space) << " " << "12" << true;
        // Editing keys must pass the filter: backspace arrives with the text \b and removes the 2,
        // while Home arrives with no text at all.
        QTest::newRow("backspace") << "ru_RU" << int(Qt::Key_Backspace) << "\b" << "1" << false;
        QTest::newRow("Home") << "ru_RU" << int(Qt::Key_Home) << "" << "12" << false;
    }
    void keyFilter()
    {
        QFETCH(QString, locale);
        QFETCH(int, key);
        QFETCH(QString, text);
        QFETCH(QString, after);
        QFETCH(bool, refused);
        // Set before the window and the dialog exist, so both see the row's locale whenever they
        // ask for the separator. init() puts Russian back for the next row.
        QLocale::setDefault(QLocale(locale));
        CalibrBench b(3);
        TFormCalibr d(b.w());
        d.EditValue->setText(QStringLiteral("12"));
        Press(d.EditValue, key, text);
        QCOMPARE(d.EditValue->text(), after);
        if (!refused) {
            // An accepted key must be silent as well: no help message and no other prompt.
            QVERIFY(b.prompts.shown.isEmpty());
            return;
        }
        // The examples are written with the separator the user is to type.
        const QString help = locale == "ru_RU" ? KeyHelpText : QString(KeyHelpText).replace(u',', u'.');
        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].kind, QStringLiteral("message"));
        QCOMPARE(b.prompts.shown[0].text, help);
        QCOMPARE(b.prompts.shown[0].caption, KeyHelpCaption);
    }

    // Alt+K in the value field runs the zero calibration, not the key filter.
    void altKStartsZeroCalibration()
    {
        CalibrBench b(3);
        // The answer No ends the action at its prompt. The prompt alone shows that the zero
        // calibration was started, and nothing is sent.
        b.prompts.confirmAnswer = false;
        TFormCalibr d(b.w());
        d.show();
        // Qt hands shortcuts to the active window, so without this wait Alt+K might not trigger
        // Action1.
        QVERIFY(QTest::qWaitForWindowActive(&d));
        d.EditValue->setFocus();
        d.EditValue->setText(QStringLiteral("60"));
        QTest::keyClick(d.EditValue, Qt::Key_K, Qt::AltModifier);
        QCOMPARE(b.prompts.texts("confirm"), QStringList{ZeroWarning});
        // No help message and an unchanged field show that the key reached neither the filter's
        // refusal nor the text.
        QCOMPARE(b.prompts.texts("message"), QStringList{});
        QCOMPARE(d.EditValue->text(), QStringLiteral("60"));
    }
};

// Supplies main() with the application object that widgets need. The .moc include below is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestCalibr)
#include "test_dialogs_calibr.moc"
