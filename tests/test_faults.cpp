// A bad line never shows a wrong number: faults switched on and off while
// polling runs, late replies, and the address search and ADC capture against
// late instruments. Over a pseudo-terminal, through the real serial code.
#include "WindowBench.h"

#include <QLabel>
#include <QtTest>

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
    // read like any other, by length.
    void unframedFromTheStart()
    {
        WindowBench b(5);
        b.instrument.setRanges(1, 1);
        HoldAll(b.instrument);
        b.instrument.setFault({sim::Fault::Unframed});
        b.startHeld();
        QCOMPARE(b.w().State(), RunState::Polling);
        for (int i = 0; i < 4; ++i)
            QVERIFY(b.poll());
        QCOMPARE(b.w().StaticText[1]->text(), QStringLiteral("222,250   V"));
        QVERIFY(b.w().StaticText[1]->isEnabled());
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
        w.linkThread().adc(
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
        w.linkThread().adc(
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
        w.linkThread().open(w.SelectedPortPath(), &w, [&](const CommandResult &r) { opened = r.opened; });
        QTRY_VERIFY(opened);
        SearchResult result;
        bool done = false;
        w.linkThread().search(0, 4, true, &w, nullptr, nullptr, [&](const SearchResult &r) {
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
