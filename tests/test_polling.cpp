// The poll cycle and the range and mode commands, against the simulated
// instrument: what the window shows, what goes out on the line, and what
// happens when replies go missing.
#include "ServiceRequests.h"
#include "WindowBench.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using namespace polvek;

namespace {

QStringList ReadoutTexts(TFormMain &w)
{
    QStringList texts;
    for (QLabel *label : w.StaticText)
        texts << label->text();
    return texts;
}

QStringList Captions(TFormMain &w)
{
    QStringList captions;
    for (QGroupBox *box : w.GroupBox)
        captions << (box->isVisibleTo(&w) ? box->title() : QStringLiteral("-"));
    return captions;
}

QList<QByteArray> SentFrames(const sim::Instrument &instrument)
{
    QList<QByteArray> list;
    for (const auto &f : instrument.frames())
        list << FrameBytes(f);
    return list;
}

QStringList Items(QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

} // namespace

class TestPolling : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

    // One poll of every model, over a pty, with values held in the instrument
    // and the texts worked out by hand from the format tables.
    void everyModel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("rangeI");
        QTest::addColumn<int>("rangeU");
        QTest::addColumn<bool>("ac");
        QTest::addColumn<QList<double>>("held"); // quantities 0..4
        QTest::addColumn<QStringList>("texts");  // StaticText1..5
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("exchanges");
        const QString same = QStringLiteral("000"); // a readout the model leaves alone
        const QString hidden = QStringLiteral("-");
        QTest::newRow("KR-11") << 0 << 1 << 0 << false << QList<double>{1.2}
                               << QStringList{"1,2000    mA", same, same, same, same}
                               << QStringList{"I", hidden, hidden, hidden, hidden} << "0005" << 1;
        QTest::newRow("KR-12") << 1 << 3 << 0 << true << QList<double>{123.456}
                               << QStringList{"123,46    mA", same, same, same, same}
                               << QStringList{"I", hidden, hidden, hidden, hidden} << "008B" << 1;
        QTest::newRow("KR-13") << 2 << 0 << 0 << false << QList<double>{0.5}
                               << QStringList{"0,50000   A", same, same, same, same}
                               << QStringList{"I", hidden, hidden, hidden, hidden} << "000C" << 1;
        QTest::newRow("KR-21") << 3 << 0 << 2 << false << QList<double>{25.5}
                               << QStringList{"25,5000   V", same, same, same, same}
                               << QStringList{"U", hidden, hidden, hidden, hidden} << "0012" << 1;
        QTest::newRow("KR-22") << 4 << 0 << 3 << false << QList<double>{512.25}
                               << QStringList{"512,25    V", same, same, same, same}
                               << QStringList{"U", hidden, hidden, hidden, hidden} << "0017" << 1;
        QTest::newRow("KR-31") << 5 << 2 << 4 << true << QList<double>{45.5, 300.25, 150.5}
                               << QStringList{"45,500    Wt", "300,25    V", "150,500   mA", same, same}
                               << QStringList{"P", "U", "I", hidden, hidden} << "0252" << 3;
        QTest::newRow("KR-32") << 6 << 1 << 0 << false << QList<double>{12.125, 28.5, 2.25}
                               << QStringList{"12,125    Wt", "28,5000   V", "2,25000   A", same, same}
                               << QStringList{"P", "U", "I", hidden, hidden} << "0061" << 3;
        QTest::newRow("KR-40 AC") << 7 << 3 << 4 << true << QList<double>{0.298828125, 25.5, 0.015625, 0.75, 50.0}
                                  << QStringList{"298,83    mWt", "25,500    V", "15,6250   mA", "50,00000  Hz", "0,7500"}
                                  << QStringList{"P", "U", "I", "F", "Cos()"} << "0233" << 5;
        // Without frequency and power factor: three exchanges, F and Cos() blank.
        QTest::newRow("KR-40 DC") << 7 << 8 << 10 << false << QList<double>{2.5, 250.0, 1.25}
                                  << QStringList{"2,50      Wt", "250,00    V", "1,25000   A", "", ""}
                                  << QStringList{"P", "U", "I", "F", "Cos()"} << "0528" << 3;
    }
    void everyModel()
    {
        QFETCH(int, model);
        QFETCH(int, rangeI);
        QFETCH(int, rangeU);
        QFETCH(bool, ac);
        QFETCH(QList<double>, held);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, captions);
        QFETCH(QString, status);
        QFETCH(int, exchanges);

        WindowBench b(model);
        b.instrument.setRanges(rangeI, rangeU);
        b.instrument.setAc(ac);
        for (int q = 0; q < held.size(); ++q)
            b.instrument.hold(q, held[q]);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(w.PortOpen());
        b.instrument.clearLog();
        QVERIFY(b.poll());

        QCOMPARE(w.DeviceType(), model);
        QCOMPARE(w.ComboBoxType->currentText(), QString::fromLatin1(sim::ModelName(model)));
        QCOMPARE(ReadoutTexts(w), texts);
        QCOMPARE(Captions(w), captions);
        QCOMPARE(w.StaticTextStatus->text(), QStringLiteral("Регистр состояния  ") + status);
        QCOMPARE(w.ButtonAC_DC->text(), ac ? QStringLiteral("AC") : QStringLiteral("DC"));
        // Exactly the model's exchanges, each an R frame for the next quantity.
        const auto frames = b.instrument.frames();
        QCOMPARE(int(frames.size()), exchanges);
        for (int q = 0; q < exchanges; ++q) {
            QCOMPARE(frames[std::size_t(q)][2], std::uint8_t('R'));
            QCOMPARE(int(frames[std::size_t(q)][3]), q);
        }
        // The range lists show the model's ranges with the device's ones selected.
        const bool hasI = model <= 2 || model >= 5;
        const bool hasU = model >= 3;
        QCOMPARE(w.ComboBoxI->isVisibleTo(&w), hasI);
        QCOMPARE(w.ComboBoxU->isVisibleTo(&w), hasU);
        if (hasI)
            QCOMPARE(w.ComboBoxI->currentIndex(), rangeI);
        if (hasU)
            QCOMPARE(w.ComboBoxU->currentIndex(), rangeU);
        QCOMPARE(w.RangeI, hasI ? rangeI : 0);
        QCOMPARE(w.RangeU, hasU ? rangeU : 0);
        for (QLabel *label : w.StaticText)
            QVERIFY(label->isEnabled());
    }

    void rangeListsOfTheModel()
    {
        WindowBench b(5, 0, WindowBench::Memory);
        b.startHeld();
        QCOMPARE(Items(b.w().ComboBoxU), (QStringList{"30 V", "75 V", "150 V", "300 V", "450 V", "600 V"}));
        QCOMPARE(Items(b.w().ComboBoxI), (QStringList{"50 mA", "100 mA", "200 mA", "500 mA"}));
    }

    void englishLocale()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        WindowBench b(0, 0, WindowBench::Memory);
        b.instrument.setRanges(1, 0);
        b.instrument.hold(0, 1.2);
        b.startHeld();
        QVERIFY(b.poll());
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        QCOMPARE(b.w().StaticText[0]->text(), QStringLiteral("1.2000    mA"));
    }

    void outOfListRangeSelectsNothing()
    {
        // KR-40 voltage index 13: the status word has room for it, the list does not.
        WindowBench b(7, 0, WindowBench::Memory);
        b.startHeld();
        b.instrument.setRanges(2, 13);
        QVERIFY(b.poll());
        QCOMPARE(b.w().RangeU, 13);
        QCOMPARE(b.w().ComboBoxU->currentIndex(), -1);
        QCOMPARE(b.w().ComboBoxI->currentIndex(), 2);
        QVERIFY(!b.w().StaticText[1]->text().isEmpty());
    }

    void activityBarMovesWithCompleteReplies()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setAc(true);
        b.startHeld();
        const int before = b.w().ProgressBar1->value();
        QVERIFY(b.poll());
        // With the reading, or a moment later: the bar moves a few times a second at most.
        QTRY_COMPARE(b.w().ProgressBar1->value(), (before + 5) % 100);
        b.instrument.setFault({sim::Fault::Short, 12});
        QVERIFY(b.poll());
        QTest::qWait(2 * TFormMain::ActivityEveryMs);
        QCOMPARE(b.w().ProgressBar1->value(), (before + 5) % 100);
        // At the end of its range the bar starts again: 98, 99, then 0, 1, 2, 3.
        b.instrument.setFault({});
        b.w().ProgressBar1->setValue(98);
        QVERIFY(b.poll());
        QTRY_COMPARE(b.w().ProgressBar1->value(), 3);
    }

    // ---- the range and mode commands ----

    void rangeCommand_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("rangeI");
        QTest::addColumn<int>("rangeU");
        QTest::addColumn<QString>("list"); // which list the user changes
        QTest::addColumn<int>("pick");
        QTest::addColumn<QByteArray>("frame");
        // Status 0x0007: current meter code 1, range 3; range 1 keeps the upper bits.
        QTest::newRow("KR-11 range 1") << 0 << 3 << 0 << "I" << 1 << Hex("1000500500000000005516");
        // Status 0x004D: voltage range 3 becomes 5, bits 0-1 and 5-7 stay.
        QTest::newRow("KR-31 voltage 5") << 5 << 1 << 3 << "U" << 5 << Hex("100050550000000000a516");
        QTest::newRow("KR-31 current 2") << 5 << 1 << 3 << "I" << 2 << Hex("1000504e00000000009e16");
        QTest::newRow("KR-21 voltage 0") << 3 << 0 << 2 << "U" << 0 << Hex("1000501000000000006016");
        // KR-40 sends both indexes whichever list changed.
        QTest::newRow("KR-40 current 9") << 7 << 3 << 2 << "I" << 9 << Hex("1000500902000000005b16");
        QTest::newRow("KR-40 voltage 2") << 7 << 9 << 4 << "U" << 2 << Hex("1000500902000000005b16");
    }
    void rangeCommand()
    {
        QFETCH(int, model);
        QFETCH(int, rangeI);
        QFETCH(int, rangeU);
        QFETCH(QString, list);
        QFETCH(int, pick);
        QFETCH(QByteArray, frame);
        WindowBench b(model, 0, WindowBench::Memory);
        b.instrument.setRanges(rangeI, rangeU);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        w.session().startTicking();
        QComboBox *box = list == "I" ? w.ComboBoxI : w.ComboBoxU;
        box->setCurrentIndex(pick);
        emit box->activated(pick);
        w.session().stopTicking();
        b.drain();
        // The P frame is the last one unless a poll ran after it; find it.
        QByteArray sent;
        for (const QByteArray &f : SentFrames(b.instrument))
            if (f[2] == 'P')
                sent = f;
        QCOMPARE(sent.toHex(' '), frame.toHex(' '));
        // The next poll shows what the instrument now reports.
        QVERIFY(b.poll());
        QCOMPARE(box->currentIndex(), pick);
        QCOMPARE(list == "I" ? b.instrument.rangeI() : b.instrument.rangeU(), pick);
    }

    void rangeCommandUsesTheLastCompleteReply()
    {
        // A short reply after the last good one must not leak into the range byte.
        WindowBench b(0, 0, WindowBench::Memory);
        b.instrument.setRanges(3, 0);
        TFormMain &w = b.w();
        b.startHeld();
        // Three replies teach the link how this instrument frames them.
        QVERIFY(b.poll());
        QVERIFY(b.poll()); // status 0x0007
        b.instrument.setFault({sim::Fault::Garbage, 13});
        QVERIFY(b.poll());
        b.instrument.setFault({});
        w.ComboBoxI->setCurrentIndex(1);
        emit w.ComboBoxI->activated(1);
        b.drain();
        QCOMPARE(b.lastFrame().toHex(' '), Hex("1000500500000000005516").toHex(' '));
    }

    void acDcButton()
    {
        WindowBench b(5, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("DC"));
        w.ButtonAC_DC->click();
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("AC"));
        b.drain();
        QCOMPARE(b.lastFrame().mid(2, 2).toHex(' '), Hex("4dff").toHex(' '));
        QVERIFY(b.instrument.ac());
        w.ButtonAC_DC->click();
        b.drain();
        QCOMPARE(b.lastFrame().mid(2, 2).toHex(' '), Hex("4d00").toHex(' '));
        QVERIFY(!b.instrument.ac());
        // The caption follows the instrument, not the button.
        b.instrument.setAc(true);
        QVERIFY(b.poll());
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("AC"));
    }

    // A range or mode frame that cannot be written on a line that is not lost:
    // the status line says so, with the system's reason, next to the status
    // word the next polls bring; the instrument keeps its setting, and the
    // mode button goes back to what the instrument has. A frame that goes
    // out again clears it.
    void commandNotWritten_data()
    {
        QTest::addColumn<char>("command");
        QTest::addColumn<QString>("said");
        QTest::newRow("range") << 'P' << QStringLiteral("Предел не изменён: кадр не передан прибору (Input/output error)");
        QTest::newRow("mode") << 'M' << QStringLiteral("Режим не переключён: кадр не передан прибору (Input/output error)");
    }
    void commandNotWritten()
    {
        QFETCH(char, command);
        QFETCH(QString, said);
        WindowBench b(5, 0, WindowBench::Memory);
        b.instrument.setRanges(1, 1);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        const QString status = w.StaticTextStatus->text();
        const auto act = [&] {
            if (command == 'P') {
                w.ComboBoxI->setCurrentIndex(2);
                emit w.ComboBoxI->activated(2);
            } else {
                w.ButtonAC_DC->click();
            }
            b.drain();
        };
        b.memory->failWrites(std::string(1, command), QStringLiteral("Input/output error"));
        act();
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextStatus->text(), status + QStringLiteral("  ") + said, 10000);
        QCOMPARE(b.instrument.rangeI(), 1);
        QVERIFY(!b.instrument.ac());
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("DC"));
        QVERIFY(w.Polling());
        QVERIFY(b.prompts.shown.isEmpty()); // no box for these
        // Polls go on, and the note stays with the status word they bring.
        QVERIFY(b.poll());
        QCOMPARE(w.StaticTextStatus->text(), status + QStringLiteral("  ") + said);
        QCOMPARE(w.ComboBoxI->currentIndex(), 1);

        b.memory->failWrites({});
        act();
        QVERIFY(b.poll());
        QVERIFY2(!w.StaticTextStatus->text().contains(QStringLiteral("не передан")), qPrintable(w.StaticTextStatus->text()));
        QVERIFY(command == 'P' ? b.instrument.rangeI() == 2 : b.instrument.ac());
    }

    // The KR-40's P frame carries both range indexes. When its status word
    // gives an index past the end of the list not changed, no frame goes out
    // (a guess would switch that list's range): the status line says why, and
    // the instrument keeps both ranges.
    void rangeCommandWithoutTheOtherRange_data()
    {
        QTest::addColumn<int>("rangeI");
        QTest::addColumn<int>("rangeU");
        QTest::addColumn<QString>("list"); // which list the user changes
        QTest::newRow("current, voltage range 12 of 11") << 3 << 12 << "I";
        QTest::newRow("voltage, current range 13 of 12") << 13 << 2 << "U";
    }
    void rangeCommandWithoutTheOtherRange()
    {
        QFETCH(int, rangeI);
        QFETCH(int, rangeU);
        QFETCH(QString, list);
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setRanges(rangeI, rangeU);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        const QString status = w.StaticTextStatus->text();
        QComboBox *box = list == "I" ? w.ComboBoxI : w.ComboBoxU;
        box->setCurrentIndex(1);
        emit box->activated(1);
        b.drain();
        QTRY_COMPARE_WITH_TIMEOUT(w.StaticTextStatus->text(),
                                  status + QStringLiteral("  Предел не изменён: прибор не сообщил второй предел"),
                                  10000);
        for (const QByteArray &f : SentFrames(b.instrument))
            QVERIFY2(f[2] != 'P', f.toHex(' ').constData());
        QCOMPARE(b.instrument.rangeI(), rangeI);
        QCOMPARE(b.instrument.rangeU(), rangeU);
    }

    void commandsNeedAnOpenPort()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        emit w.ComboBoxI->activated(1);
        emit w.ComboBoxU->activated(1);
        w.ButtonAC_DC->click();
        b.drain();
        QCOMPARE(b.frameCount(), 0);
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("DC"));
    }

    // An open range list holds the polls of its instrument only, so no poll
    // changes the list under the user's hand; the others go on. Closed, it
    // is polled again; stopped, a list holds nothing.
    void rangeListHoldsItsInstrumentOnly()
    {
        sim::Instrument kr11(0, 3); // outlives the window's line
        WindowBench b(7, 0, WindowBench::Memory);
        b.memory->addInstrument(&kr11);
        TFormMain &w = b.w();
        w.ComboBoxIDropDown();
        w.ComboBoxICloseUp();
        QVERIFY(!w.session().ticking());
        QVERIFY(!w.session().held(0));
        w.session().setAddresses({0, 3});
        QVERIFY(b.start());
        QVERIFY(w.session().ticking());
        const auto asked = [&](int address) {
            int n = 0;
            for (const auto &f : b.instrument.frames())
                n += f[1] == address && f[2] == 'R';
            return n;
        };
        w.ComboBoxUDropDown();
        QVERIFY(w.session().held(0));
        QVERIFY(w.session().ticking());
        b.drain();
        b.instrument.clearLog();
        QTRY_VERIFY_WITH_TIMEOUT(asked(3) >= 8, 10000);
        QCOMPARE(asked(0), 0);
        // A range picked in the open list still goes to it.
        w.ComboBoxU->setCurrentIndex(2);
        emit w.ComboBoxU->activated(2);
        QTRY_COMPARE_WITH_TIMEOUT(b.instrument.rangeU(), 2, 10000);
        w.ComboBoxUCloseUp();
        QVERIFY(!w.session().held(0));
        QTRY_VERIFY_WITH_TIMEOUT(asked(0) >= 4, 10000);
    }

    // ---- missing replies and a failed line ----

    void missingRepliesAreNeverShownAsLive_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("status"); // the status line meanwhile
        const QString silent = QStringLiteral("Прибор не отвечает");
        QTest::newRow("silence") << int(sim::Fault::Silent) << 0 << silent;
        QTest::newRow("short reply") << int(sim::Fault::Short) << 9 << silent;
        // Replies come, but none is one: not silence.
        QTest::newRow("garbage") << int(sim::Fault::Garbage) << 13 << QStringLiteral("Прибор отвечает с ошибками");
    }
    void missingRepliesAreNeverShownAsLive()
    {
        QFETCH(int, kind);
        QFETCH(int, bytes);
        QFETCH(QString, status);
        WindowBench b(5);
        b.instrument.setRanges(1, 1);
        b.instrument.hold(0, 10.0);
        b.instrument.hold(1, 100.0);
        b.instrument.hold(2, 100.0);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        const QStringList good = ReadoutTexts(w);
        QCOMPARE(good.mid(0, 3), (QStringList{"10,0000   Wt", "100,000   V", "100,000   mA"}));

        b.instrument.setFault({sim::Fault::Kind(kind), bytes});
        b.instrument.hold(0, 20.0);
        b.instrument.hold(1, 200.0);
        b.instrument.hold(2, 200.0);
        QVERIFY(b.poll());
        QCOMPARE(ReadoutTexts(w), good);
        for (int i = 0; i < 3; ++i)
            QVERIFY(!w.StaticText[i]->isEnabled());
        QCOMPARE(w.StaticTextStatus->text(), status);
        QVERIFY(w.PortOpen());

        b.instrument.setFault({});
        QVERIFY(b.poll());
        QCOMPARE(ReadoutTexts(w).mid(0, 3), (QStringList{"20,0000   Wt", "200,000   V", "200,000   mA"}));
        for (int i = 0; i < 3; ++i)
            QVERIFY(w.StaticText[i]->isEnabled());
        QCOMPARE(w.StaticTextStatus->text(), QStringLiteral("Регистр состояния  0045"));
    }

    void unplugStopsPollingOnce()
    {
        WindowBench b(7);
        TFormMain &w = b.w();
        w.SpeedButtonStart->click();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 4, 5000);
        b.server->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w.PortOpen(), 5000);
        QVERIFY(!w.session().ticking());
        QVERIFY(w.SpeedButtonStop->isChecked());
        QTest::qWait(600);
        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].text,
                 QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите «Старт»."));
        QCOMPARE(b.prompts.shown[0].caption, QStringLiteral("Ошибка!"));
    }

    void stopBetweenExchangesEndsThePoll()
    {
        // Replies come 60 ms late, so the Stop lands while the poll's first exchange runs.
        WindowBench b(5);
        TFormMain &w = b.w();
        b.startHeld();
        b.instrument.clearLog();
        b.instrument.setFault({sim::Fault::Late, 0, 60});
        w.PollDevice();
        QTRY_COMPARE_WITH_TIMEOUT(b.frameCount(), 1, 5000);
        w.SpeedButtonStop->click();
        QVERIFY(!w.PortOpen());
        QVERIFY(!w.session().ticking());
        QVERIFY(w.SpeedButtonStop->isChecked());
        // The port is released once that exchange is over; nothing more goes out.
        QTRY_VERIFY_WITH_TIMEOUT(!b.line->isOpen(), 5000);
        QTest::qWait(300);
        QCOMPARE(b.frameCount(), 1);
        QCOMPARE(w.State(), RunState::Idle);
    }

    void windowGoneBetweenExchanges()
    {
        // A silent KR-40 would take five read limits for one poll; closing
        // the window waits for the exchange under way only.
        auto b = std::make_unique<WindowBench>(7);
        b->instrument.setAc(true);
        b->startHeld();
        b->instrument.clearLog();
        b->instrument.setFault({sim::Fault::Silent});
        b->window->PollDevice();
        QTRY_COMPARE_WITH_TIMEOUT(b->frameCount(), 1, 5000);
        b->window.reset();
        QVERIFY(!b->line->isOpen());
        QCOMPARE(b->frameCount(), 1);
    }

    // Start, a range change or a dialog asked for while a poll runs waits for
    // the poll to end: no frame of theirs comes between the poll's exchanges.
    void nothingCutsIntoAPoll_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<char>("letter"); // the first frame the action sends
        QTest::newRow("Start") << "start" << 'R';
        QTest::newRow("range") << "range" << 'P';
        QTest::newRow("AC/DC") << "mode" << 'M';
        QTest::newRow("address dialog") << "setaddr" << 'A';
    }
    void nothingCutsIntoAPoll()
    {
        QFETCH(QString, action);
        QFETCH(char, letter);
        WindowBench b(5);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        b.instrument.clearLog();
        b.instrument.setFault({sim::Fault::Late, 0, 40});
        w.showSetAddrDialog = [&] {
            // What the address dialog sends, as it would send it.
            bool done = false;
            w.session().command(QString(), AddressRequest(w.Address(), 9), 0, &w,
                                [&](const CommandResult &) { done = true; });
            QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        };
        w.PollDevice();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 1, 5000);
        if (action == "start")
            w.SpeedButtonStart->click();
        else if (action == "range")
            emit w.ComboBoxI->activated(2);
        else if (action == "mode")
            w.ButtonAC_DC->click();
        else
            w.ButtonSetAddr->click();
        b.drain();
        const QList<QByteArray> frames = SentFrames(b.instrument);
        QVERIFY(frames.size() >= 4);
        for (int q = 0; q < 3; ++q) {
            QCOMPARE(frames[q][2], 'R');
            QCOMPARE(int(frames[q][3]), q);
        }
        QCOMPARE(frames[3][2], letter);
        if (action == "start")
            QCOMPARE(int(frames[3][3]), 0);
    }

    void pollWhileStoppedDoesNothing()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        b.w().PollDevice();
        b.drain();
        QCOMPARE(b.frameCount(), 0);
        QCOMPARE(b.w().StaticTextStatus->text(), QStringLiteral("000"));
    }
};

QTEST_MAIN(TestPolling)
#include "test_polling.moc"
