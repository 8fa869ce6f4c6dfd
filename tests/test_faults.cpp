// A bad line never shows a wrong number: faults switched on and off while
// polling runs, late replies, and the address search and ADC capture against
// late instruments. Over a pseudo-terminal, through the real serial code.
#include "WindowBench.h"

#include "CsvRecorder.h"
#include "InstrumentState.h"
#include "StatusWord.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>
#include <vector>

using namespace polvek;

namespace {

// Values every model can hold exactly (KR-40 sends singles).
const double Held[QuantityCount] = {11.5, 222.25, 0.03125, 0.75, 50.0};

void HoldAll(sim::Instrument &instrument)
{
    for (int q = 0; q < QuantityCount; ++q)
        instrument.hold(q, Held[q]);
}

QStringList Texts(TFormMain &w)
{
    QStringList t;
    for (QLabel *l : w.StaticText)
        t << l->text();
    return t;
}

// Every value a reading holds is the one its own quantity was held at.
bool AllHeld(const Reading &r, int model, QString &why)
{
    if (r.model != model) {
        why = QStringLiteral("model %1").arg(r.model);
        return false;
    }
    for (int q = 0; q < QuantityCount; ++q) {
        if (r.values[q].state == QuantityReading::Value && r.values[q].decoded != Held[q]) {
            why = QStringLiteral("quantity %1 is %2").arg(q).arg(r.values[q].decoded, 0, 'g', 17);
            return false;
        }
    }
    return true;
}

bool AllLive(const Reading &r)
{
    for (int q = 0; q < QuantityCount; ++q)
        if (r.values[q].state == QuantityReading::NoReply)
            return false;
    return true;
}

// The CSV lines of a KR-40 recording: each value cell empty or the value held,
// in SI units (the KR-40 sends them so). Columns P_W,U_V,I_A,F_Hz,PF.
void CheckKr40Csv(const QString &path)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QVERIFY(lines.size() > 2);
    QCOMPARE(lines[0], QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF"));
    const int quantityOfColumn[] = {0, 1, 2, 4, 3};
    int values = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QList<QByteArray> cells = lines[i].split(',');
        QCOMPARE(cells.size(), 10);
        QCOMPARE(cells[3], QByteArray("KR-40"));
        for (int c = 0; c < 5; ++c) {
            if (cells[5 + c].isEmpty())
                continue;
            ++values;
            QCOMPARE(cells[5 + c].toDouble(), Held[quantityOfColumn[c]]);
        }
    }
    QVERIFY(values > 0);
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

    void matrix_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("answers"); // replies come, but are bad
        const std::pair<const char *, int> models[] = {{"KR-11", 0}, {"KR-31", 5}, {"KR-40", 7}};
        struct F {
            const char *name;
            sim::Fault::Kind kind;
            int bytes, delay;
            bool answers;
        };
        const F faults[] = {{"silent", sim::Fault::Silent, 0, 0, false},
                            {"short", sim::Fault::Short, 5, 0, false},
                            {"garbage", sim::Fault::Garbage, 13, 0, true},
                            {"late 160 ms", sim::Fault::Late, 0, 160, false},
                            {"badsum", sim::Fault::BadSum, 0, 0, true},
                            {"wrongaddr", sim::Fault::WrongAddr, 0, 0, true},
                            {"unframed mid-run", sim::Fault::Unframed, 0, 0, true}};
        for (const auto &[mname, m] : models)
            for (const F &f : faults)
                QTest::addRow("%s %s", mname, f.name) << m << int(f.kind) << f.bytes << f.delay << f.answers;
    }
    // Throughout, a readout shows the value its own quantity was sent as, or
    // is marked not current; within two polls after the fault ends, live values are back.
    void matrix()
    {
        QFETCH(int, model);
        QFETCH(int, kind);
        QFETCH(int, bytes);
        QFETCH(int, delayMs);
        QFETCH(bool, answers);
        const QString trouble = answers ? QStringLiteral("Прибор отвечает с ошибками") : QStringLiteral("Прибор не отвечает");
        WindowBench b(model);
        b.instrument.setAc(true);
        b.instrument.setRanges(1, 1);
        HoldAll(b.instrument);
        TFormMain &w = b.w();
        QList<Reading> readings;
        connect(&w, &TFormMain::readingShown, [&](const Reading &r) { readings << r; });
        b.startHeld();
        for (int i = 0; i < 3; ++i) // three good replies teach the link the framing
            QVERIFY(b.poll());
        const QStringList good = Texts(w);
        const QString goodStatus = w.StaticTextStatus->text();

        auto check = [&] {
            for (int slot = 0; slot < 5; ++slot)
                if (w.StaticText[slot]->isEnabled())
                    QCOMPARE(w.StaticText[slot]->text(), good[slot]);
            const QString status = w.StaticTextStatus->text();
            QVERIFY2(status == goodStatus || status == trouble, qPrintable(status));
            const Reading &r = readings.back();
            for (int q = 0; q < QuantityCount; ++q)
                if (r.values[q].state == QuantityReading::Value)
                    QCOMPARE(r.values[q].decoded, Held[q]);
            QCOMPARE(r.model, model);
        };

        b.instrument.setFault({sim::Fault::Kind(kind), bytes, delayMs});
        for (int i = 0; i < 3; ++i) {
            QVERIFY(b.poll());
            check();
            if (QTest::currentTestFailed())
                return;
        }
        b.instrument.setFault({});
        QVERIFY(b.poll());
        check();
        QVERIFY(b.poll());
        QCOMPARE(Texts(w), good);
        for (QLabel *l : w.StaticText)
            if (l->isVisibleTo(&w))
                QVERIFY(l->isEnabled());
        QCOMPARE(w.StaticTextStatus->text(), goodStatus);
    }

    // An instrument that frames its replies its own way from the start is
    // read like any other once its replies have shown it over readings that
    // change (its current moves, so its power does).
    void unframedFromTheStart()
    {
        WindowBench b(5);
        b.instrument.setRanges(1, 1);
        b.instrument.hold(QuantityVoltage, Held[QuantityVoltage]);
        b.instrument.setFault({sim::Fault::Unframed});
        b.startHeld();
        QCOMPARE(b.w().State(), RunState::Polling);
        for (int i = 0; i < 4; ++i)
            QVERIFY(b.poll());
        QCOMPARE(b.w().StaticText[1]->text(), QStringLiteral("222,250   V"));
        QVERIFY(b.w().StaticText[1]->isEnabled());
    }

    // An instrument with a sum of its own whose readings never change shows
    // no rule to learn; with the picked instrument's checks set to none from
    // the keyboard it is read, and the status line says checks are off.
    void replyChecksChosenInTheWindow()
    {
        WindowBench b(5);
        b.instrument.setRanges(1, 1);
        HoldAll(b.instrument);
        sim::Fault own;
        own.kind = sim::Fault::Own;
        own.sum = sim::Fault::Sum::Complement;
        b.instrument.setFault(own);
        QComboBox *checks = b.w().ComboBoxReplyCheck;
        QVERIFY(checks->focusPolicy() & Qt::TabFocus);
        QCOMPARE(checks->accessibleName(), QStringLiteral("Проверка ответов"));
        QCOMPARE(checks->currentText(), QStringLiteral("Проверки: как выучено"));
        checks->setFocus();
        QTest::keyClick(checks, Qt::Key_End);
        QCOMPARE(checks->currentText(), QStringLiteral("Проверки: нет"));
        b.startHeld();
        QCOMPARE(b.w().State(), RunState::Polling);
        QVERIFY(b.poll());
        QVERIFY(b.poll());
        QCOMPARE(b.w().StaticText[1]->text(), QStringLiteral("222,250   V"));
        QVERIFY(b.w().StaticText[1]->isEnabled());
        QVERIFY2(b.w().StaticTextStatus->text().contains(QStringLiteral("проверки ответов отключены")),
                 qPrintable(b.w().StaticTextStatus->text()));
        QVERIFY2(b.w().StaticTextStatus->toolTip().contains(QStringLiteral("проверки ответов отключены")),
                 qPrintable(b.w().StaticTextStatus->toolTip()));
    }

    // A KR-40 whose replies come 160 ms, then 240 ms, after the request never
    // shows one quantity's value in another's readout.
    void lateRepliesStayWithTheirRequest_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("160 ms") << 160;
        QTest::newRow("240 ms") << 240;
    }
    void lateRepliesStayWithTheirRequest()
    {
        QFETCH(int, delayMs);
        WindowBench b(7);
        b.instrument.setAc(true);
        HoldAll(b.instrument);
        TFormMain &w = b.w();
        QList<Reading> readings;
        connect(&w, &TFormMain::readingShown, [&](const Reading &r) { readings << r; });
        b.startHeld();
        for (int i = 0; i < 3; ++i)
            QVERIFY(b.poll());
        b.instrument.setFault({sim::Fault::Late, 0, delayMs});
        for (int i = 0; i < 5; ++i)
            QVERIFY(b.poll());
        for (const Reading &r : readings)
            for (int q = 0; q < QuantityCount; ++q)
                if (r.values[q].state == QuantityReading::Value)
                    QCOMPARE(r.values[q].decoded, Held[q]);
        // Each late reply was let through and dropped, never taken for the next request.
        QCOMPARE(readings.back()[QuantityMain].state, QuantityReading::NoReply);
    }

    // Started under a fault, then the fault on, off and on again: no value is
    // ever another than the instrument held, no other model is recorded, the
    // recording stays one file, and values come back within two polls of each
    // end of the fault.
    void startedUnderAFault_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("replies"); // the start fault spoils this many replies; 0: until switched off
        QTest::newRow("one spoilt sum") << int(sim::Fault::BadSum) << 0 << 1;
        QTest::newRow("one foreign reply") << int(sim::Fault::WrongAddr) << 0 << 1;
        QTest::newRow("garbage") << int(sim::Fault::Garbage) << 13 << 2;
        QTest::newRow("a flood of noise") << int(sim::Fault::Flood) << 0 << 0;
    }
    void startedUnderAFault()
    {
        QFETCH(int, kind);
        QFETCH(int, bytes);
        QFETCH(int, replies);
        const sim::Fault fault{sim::Fault::Kind(kind), bytes, 0, 0, 0};
        WindowBench b(7);
        b.instrument.setAc(true);
        b.instrument.setRanges(1, 1);
        HoldAll(b.instrument);
        TFormMain &w = b.w();
        QList<Reading> readings;
        connect(&w, &TFormMain::readingShown, [&](const Reading &r) { readings << r; });
        QTemporaryDir dir;
        sim::Fault start = fault;
        start.replies = replies;
        b.instrument.setFault(start);
        b.startHeld();
        QCOMPARE(w.State(), RunState::Polling);
        QCOMPARE(w.ShownModel(), 7);
        QVERIFY(w.session().startRecording(dir.filePath(QStringLiteral("run.csv"))));

        auto polls = [&](int n) {
            for (int i = 0; i < n; ++i) {
                QVERIFY(b.poll(20000));
                QString why;
                QVERIFY2(AllHeld(readings.back(), 7, why), qPrintable(why));
            }
        };
        polls(4);
        if (QTest::currentTestFailed())
            return;
        for (int round = 0; round < 2; ++round) {
            b.instrument.setFault({});
            polls(2);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(AllLive(readings.back()));
            QCOMPARE(w.StaticText[1]->text(), QStringLiteral("222,2500  V"));
            b.instrument.setFault(fault);
            polls(3);
            if (QTest::currentTestFailed())
                return;
        }
        b.instrument.setFault({});
        polls(2);
        QVERIFY(AllLive(readings.back()));
        w.session().stopRecording();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("run.csv")});
        CheckKr40Csv(dir.filePath(QStringLiteral("run.csv")));
    }

    // Replies far later than the read limit, or jittering around it, while the
    // window polls on its own timer: never a value of another quantity, values
    // again within two polls after the fault, and while replies are late the
    // instrument is asked at most once a second.
    void veryLateReplies_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("delayMaxMs");
        QTest::newRow("520 ms") << 520 << 0;
        QTest::newRow("900 ms") << 900 << 0;
        QTest::newRow("jitter 100-600 ms") << 100 << 600;
    }
    void veryLateReplies()
    {
        QFETCH(int, delayMs);
        QFETCH(int, delayMaxMs);
        WindowBench b(7);
        b.instrument.setAc(true);
        HoldAll(b.instrument);
        TFormMain &w = b.w();
        QList<Reading> readings;
        connect(&w, &TFormMain::readingShown, [&](const Reading &r) { readings << r; });
        b.startHeld();
        QVERIFY(b.poll());
        QVERIFY(AllLive(readings.back()));
        b.instrument.setFault({sim::Fault::Late, 0, delayMs, delayMaxMs});
        const qsizetype before = b.frameCount();
        QElapsedTimer clock;
        clock.start();
        w.session().startTicking();
        QTest::qWait(6000);
        w.session().stopTicking();
        QTRY_VERIFY_WITH_TIMEOUT(!w.PollUnderWay(), 10000);
        const double seconds = double(clock.elapsed()) / 1000.0;
        QVERIFY(readings.size() > 2);
        for (const Reading &r : readings) {
            QString why;
            QVERIFY2(AllHeld(r, 7, why), qPrintable(why));
        }
        if (delayMaxMs == 0) {
            // Every first request of a poll misses: one request a second at most.
            const qsizetype requests = b.frameCount() - before;
            QVERIFY2(requests <= qsizetype(seconds) + 1, qPrintable(QStringLiteral("%1 in %2 s").arg(requests).arg(seconds)));
            // A tick right after a miss sends nothing and leaves the window
            // saying so. On a machine so loaded that the tick comes more than
            // the hold after the missed request, it may go out, but never sooner.
            QElapsedTimer sinceStart;
            sinceStart.start();
            std::mutex lock;
            std::vector<qint64> frameTimes;
            b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
                const std::lock_guard<std::mutex> g(lock);
                frameTimes.push_back(sinceStart.elapsed());
            });
            const auto unhook = qScopeGuard([&] { b.instrument.setFrameObserver(nullptr); });
            const auto framesSeen = [&] {
                const std::lock_guard<std::mutex> g(lock);
                return frameTimes;
            };
            QVERIFY(b.poll(20000));
            const std::vector<qint64> missed = framesSeen();
            QVERIFY(!missed.empty());
            QSignalSpy held(&w.session(), &Session::pollHeld);
            w.PollDevice();
            QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty() || framesSeen().size() > missed.size(), 5000);
            if (held.isEmpty()) {
                const qint64 gap = framesSeen()[missed.size()] - missed.back();
                QVERIFY2(gap >= HoldAfterMissMs - 20, qPrintable(QStringLiteral("asked again %1 ms after a miss").arg(gap)));
            } else {
                QCOMPARE(framesSeen().size(), missed.size());
                for (QLabel *l : w.StaticText)
                    QVERIFY(!l->isEnabled());
                QCOMPARE(w.StaticTextStatus->text(), QStringLiteral("Прибор не отвечает"));
                // The spy hears the link thread at once; the window when the event reaches it.
                QTRY_VERIFY_WITH_TIMEOUT(!w.PollUnderWay(), 5000);
            }
        }
        b.instrument.setFault({});
        QVERIFY(b.poll(20000));
        QVERIFY(b.poll(20000));
        QVERIFY(AllLive(readings.back()));
        QString why;
        QVERIFY2(AllHeld(readings.back(), 7, why), qPrintable(why));
        QCOMPARE(w.StaticText[1]->text(), QStringLiteral("222,2500  V"));
    }

    // A KR-40 at 5 and a KR-11 at 3 on one line, the address changed while
    // polling: the window lays itself out for whichever answers, and a range
    // frame carries the addressed instrument's own bytes, or is not sent when
    // the list picked in belongs to another model.
    void twoModelsOnOneLine()
    {
        sim::Instrument kr11(0, 3); // outlives the window's line
        kr11.setRanges(2, 0);
        kr11.hold(0, 12.5);
        WindowBench b(7, 5);
        b.instrument.setRanges(3, 4);
        b.instrument.setAc(true);
        HoldAll(b.instrument);
        b.server->addInstrument(&kr11);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(5);
        b.startHeld();
        QVERIFY(b.poll());
        auto captions = [&] {
            QStringList c;
            for (QGroupBox *g : w.GroupBox)
                c << (g->isVisibleTo(&w) ? g->title() : QString());
            return c;
        };
        auto items = [](QComboBox *box) {
            QStringList list;
            for (int i = 0; i < box->count(); ++i)
                list << box->itemText(i);
            return list;
        };
        auto rangeFrames = [](const sim::Instrument &i, int address) {
            QList<QByteArray> frames;
            for (const auto &f : i.frames())
                if (f[2] == 'P' && f[1] == address)
                    frames << FrameBytes(f);
            return frames;
        };
        const QStringList kr40Captions{"P", "U", "I", "F", "Cos()"};
        QCOMPARE(captions(), kr40Captions);
        QCOMPARE(w.ComboBoxU->count(), 11);

        // To the KR-11.
        w.SpinEditAddr->setValue(3);
        QVERIFY(b.poll());
        QCOMPARE(w.ShownModel(), 0);
        QCOMPARE(w.DeviceType(), 0);
        QCOMPARE(captions(), (QStringList{"I", "", "", "", ""}));
        QCOMPARE(items(w.ComboBoxI), (QStringList{"5 mA", "10 mA", "20 mA", "50 mA"}));
        QVERIFY(!w.ComboBoxU->isVisibleTo(&w));
        QCOMPARE(w.ComboBoxI->currentIndex(), 2);
        QCOMPARE(w.StaticText[0]->text(), QStringLiteral("12,5000   mA"));
        for (int slot = 1; slot < 5; ++slot)
            QVERIFY2(w.StaticText[slot]->text().isEmpty(), qPrintable(w.StaticText[slot]->text()));
        // "5 mA": the KR-11's status low byte 0x06 (code 1, range 2) with range 0.
        w.ComboBoxI->setCurrentIndex(0);
        emit w.ComboBoxI->activated(0);
        b.drain();
        QCOMPARE(rangeFrames(kr11, 3).size(), 1);
        QCOMPARE(rangeFrames(kr11, 3).last().mid(1, 3).toHex(' '), Hex("035004").toHex(' '));
        QCOMPARE(kr11.rangeI(), 0);
        QCOMPARE(b.instrument.rangeI(), 3);

        // Back to the KR-40: a pick in the KR-11's list, made before the next
        // poll re-lays the window, means nothing to it and is not sent.
        w.SpinEditAddr->setValue(5);
        w.ComboBoxI->setCurrentIndex(1);
        emit w.ComboBoxI->activated(1);
        b.drain();
        QVERIFY(rangeFrames(b.instrument, 5).isEmpty());
        QCOMPARE(b.instrument.rangeI(), 3);
        QVERIFY(b.poll());
        QCOMPARE(w.ShownModel(), 7);
        QCOMPARE(captions(), kr40Captions);
        QCOMPARE(w.ComboBoxU->count(), 11);
        QCOMPARE(w.ComboBoxI->count(), 12);
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("AC"));
        // "1000 V": both KR-40 indexes, current 3 as the instrument has it.
        w.ComboBoxU->setCurrentIndex(10);
        emit w.ComboBoxU->activated(10);
        b.drain();
        QCOMPARE(rangeFrames(b.instrument, 5).size(), 1);
        QCOMPARE(rangeFrames(b.instrument, 5).last().mid(1, 4).toHex(' '), Hex("0550030a").toHex(' '));
        QCOMPARE(b.instrument.rangeU(), 10);
        QCOMPARE(kr11.rangeI(), 0);
        QCOMPARE(kr11.rangeU(), 0);
        // And the KR-11's readings never carried the KR-40's model, nor the other way round.
        QVERIFY(b.poll());
        QCOMPARE(w.StaticText[1]->text(), QStringLiteral("222,25    V"));
    }

    // The search on a line full of noise invents no instrument: whatever it
    // lists is the one instrument there, under its own model.
    void searchUnderNoise()
    {
        WindowBench b(1, 3);
        b.instrument.setFault({sim::Fault::Flood, 13, 5});
        TFormMain &w = b.w();
        bool opened = false;
        w.session().open(w.SelectedPortPath(), &w, [&](const CommandResult &r) { opened = r.opened; });
        QTRY_VERIFY(opened);
        auto search = [&](QStringList &found) {
            SearchResult result;
            bool done = false;
            w.session().search(0, 12, true, &w, nullptr, nullptr, [&](const SearchResult &r) {
                result = r;
                done = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
            QCOMPARE(result.probed, 13);
            for (const SearchHit &h : result.found)
                found << QStringLiteral("%1 %2").arg(h.address).arg(ModelFromStatus(h.status));
        };
        QStringList noisy;
        search(noisy);
        QVERIFY2(noisy.isEmpty() || noisy == QStringList{QStringLiteral("3 1")}, qPrintable(noisy.join(u';')));
        b.instrument.setFault({});
        QStringList quiet;
        search(quiet);
        QCOMPARE(quiet, QStringList{QStringLiteral("3 1")});
    }

    // An ADC capture from an instrument answering 160 ms late records no code
    // at all: each reply comes after its read limit and is dropped.
    void adcFromALateInstrument()
    {
        WindowBench b(7);
        b.instrument.holdAdc(1, 4660);
        b.instrument.setFault({sim::Fault::Late, 0, 160});
        TFormMain &w = b.w();
        QList<std::uint16_t> codes;
        AdcResult result;
        bool done = false;
        w.session().adc(
            w.SelectedPortPath(), 0, 1, 6, &w,
            [&](const std::optional<std::uint16_t> &c) {
                if (c)
                    codes << *c;
            },
            [&](const AdcResult &r) {
                result = r;
                done = true;
            });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QCOMPARE(result.sent, 6);
        QCOMPARE(result.missing, 6);
        QVERIFY(codes.isEmpty());
        // The same instrument answering in time gives its code every time.
        b.instrument.setFault({});
        done = false;
        w.session().adc(
            QString(), 0, 1, 6, &w,
            [&](const std::optional<std::uint16_t> &c) {
                if (c)
                    codes << *c;
            },
            [&](const AdcResult &r) {
                result = r;
                done = true;
            });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QCOMPARE(codes, QList<std::uint16_t>(6, 4660));
    }

    // The search: an instrument at 0 that answers 160 ms late is not reported
    // at address 1; one that answers in time is found at 0.
    void searchAndALateInstrument_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QList<int>>("found");
        QTest::newRow("in time") << 0 << QList<int>{0};
        QTest::newRow("160 ms late") << 160 << QList<int>{};
    }
    void searchAndALateInstrument()
    {
        QFETCH(int, delayMs);
        QFETCH(QList<int>, found);
        WindowBench b(3);
        if (delayMs > 0)
            b.instrument.setFault({sim::Fault::Late, 0, delayMs});
        TFormMain &w = b.w();
        bool opened = false;
        w.session().open(w.SelectedPortPath(), &w, [&](const CommandResult &r) { opened = r.opened; });
        QTRY_VERIFY(opened);
        SearchResult result;
        bool done = false;
        w.session().search(0, 4, true, &w, nullptr, nullptr, [&](const SearchResult &r) {
            result = r;
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QList<int> addresses;
        for (const SearchHit &h : result.found)
            addresses << h.address;
        QCOMPARE(addresses, found);
        QCOMPARE(result.probed, 5);
    }
};

QTEST_MAIN(TestFaults)
#include "test_faults.moc"
