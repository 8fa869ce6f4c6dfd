// Whose turn it is on a shared line: period, fairness, back-off of silent
// instruments, and one instrument behaving as a lone instrument always did.
#include "Schedule.h"

#include <QTest>

#include <map>

using polvek::Schedule;
using Outcome = Schedule::Outcome;

namespace {

// An instrument on the simulated line: how long a poll of it holds the line,
// and whether it answers.
struct Device {
    int pollMs = 25;
    bool answers = true;
};

struct Run {
    std::map<int, int> polls;     // polls started per address
    std::map<int, int> readings;  // polls answered per address
    std::map<int, qint64> firstPoll; // when each address was first asked
    std::map<int, qint64> longestGap; // the longest time between two polls of an address, from the first on
    std::map<int, int> readingsFrom;  // polls answered from `from` on
    qint64 busyMs = 0;            // time the line carried polls
    qint64 silentMs = 0;          // of it, polls that got no reading
};

// Drives a schedule through totalMs of line time: ticks every period, a poll
// whenever the line is free and someone is due, each poll ending after its
// device's time.
Run Simulate(Schedule &s, const std::map<int, Device> &devices, qint64 totalMs, qint64 from = 0)
{
    Run run;
    qint64 now = 0;
    qint64 nextTick = 0;
    std::optional<int> current;
    qint64 endsAt = 0;
    std::map<int, qint64> lastPoll;
    while (now < totalMs) {
        if (!current) {
            if ((current = s.next(now))) {
                const Device &d = devices.at(*current);
                ++run.polls[*current];
                if (!run.firstPoll.count(*current))
                    run.firstPoll[*current] = now;
                if (lastPoll.count(*current))
                    run.longestGap[*current] = std::max(run.longestGap[*current], now - lastPoll[*current]);
                lastPoll[*current] = now;
                endsAt = now + d.pollMs;
                run.busyMs += d.pollMs;
                if (!d.answers)
                    run.silentMs += d.pollMs;
                else if (now >= from)
                    ++run.readingsFrom[*current];
                continue;
            }
        }
        now = current ? std::min(endsAt, nextTick) : nextTick;
        if (current && endsAt == now) {
            const Device &d = devices.at(*current);
            s.done(*current, d.answers ? Outcome::Answered : Outcome::Missed, now);
            if (d.answers)
                ++run.readings[*current];
            current.reset();
        }
        if (nextTick == now) {
            s.tick(now);
            nextTick += Schedule::PeriodMs;
        }
    }
    return run;
}

QList<int> Keys(const std::map<int, Device> &devices)
{
    QList<int> keys;
    for (const auto &[a, d] : devices)
        keys << a;
    return keys;
}

} // namespace

class TestSchedule : public QObject {
    Q_OBJECT
private slots:
    void aloneTickWhilePolledIsSkipped()
    {
        Schedule s;
        s.setAddresses({5});
        s.tick(0);
        QCOMPARE(s.next(0), std::optional<int>(5));
        QVERIFY(s.busy());
        s.tick(200); // the poll is still under way: this tick is lost, as with a lone timer
        s.done(5, Outcome::Answered, 250);
        QCOMPARE(s.next(250), std::nullopt);
        s.tick(400);
        QCOMPARE(s.next(400), std::optional<int>(5));
    }

    // Alone, a miss is the link's to hold: the schedule asks at the next tick.
    void aloneMissIsNotBackedOff()
    {
        Schedule s;
        s.setAddresses({0});
        s.tick(0);
        QCOMPARE(s.next(0), std::optional<int>(0));
        s.done(0, Outcome::Missed, 265);
        QCOMPARE(s.misses(0), 1);
        QCOMPARE(s.retryAt(0), 0);
        s.tick(400);
        QCOMPARE(s.next(400), std::optional<int>(0));
        s.done(0, Outcome::Answered, 430);
        QCOMPARE(s.misses(0), 0);
    }

    void sharedMissBacksOffAndComesBack()
    {
        Schedule s;
        s.setAddresses({1, 2});
        // Address 2 misses again and again: 1, 2, 4, 8, then 10 s at most.
        const int expected[] = {1000, 2000, 4000, 8000, 10000, 10000};
        qint64 t = 0;
        for (int wait : expected) {
            s.done(2, Outcome::Missed, t); // no poll under way: counted from now
            QCOMPARE(s.retryAt(2) - t, qint64(wait));
            t = s.retryAt(2);
        }
        s.done(2, Outcome::Answered, t);
        QCOMPARE(s.retryAt(2), 0);
        s.tick(t);
        QVERIFY(s.next(t).has_value());
    }

    void share_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("pollMs");
        QTest::addColumn<double>("eachPerSecond");
        // A KR-40 poll at 9600 baud is five exchanges, about 125 ms; a KR-11's one, 25 ms.
        QTest::newRow("one KR-40") << 1 << 125 << 5.0;
        QTest::newRow("eight KR-11, line not full") << 8 << 25 << 5.0;
        QTest::newRow("two KR-40, line full") << 2 << 125 << 4.0;
        QTest::newRow("four KR-40") << 4 << 125 << 2.0;
        QTest::newRow("eight KR-40") << 8 << 125 << 1.0;
    }
    void share()
    {
        QFETCH(int, count);
        QFETCH(int, pollMs);
        QFETCH(double, eachPerSecond);
        std::map<int, Device> devices;
        for (int i = 0; i < count; ++i)
            devices[10 + i] = Device{pollMs, true};
        Schedule s;
        s.setAddresses(Keys(devices));
        const qint64 total = 60000;
        const Run run = Simulate(s, devices, total);
        for (const auto &[a, n] : run.readings) {
            const double perSecond = n * 1000.0 / double(total);
            QVERIFY2(qAbs(perSecond - eachPerSecond) <= eachPerSecond * 0.05,
                     qPrintable(QStringLiteral("address %1: %2/s, expected %3/s").arg(a).arg(perSecond).arg(eachPerSecond)));
        }
        // Where the line is the limit it is never left idle.
        if (count * pollMs > Schedule::PeriodMs)
            QVERIFY(run.busyMs >= total - pollMs);
    }

    void silentAddressCostsTheOthersLittle()
    {
        std::map<int, Device> live{{1, {125, true}}, {2, {125, true}}};
        Schedule alone;
        alone.setAddresses(Keys(live));
        const Run without = Simulate(alone, live, 120000);

        // A silent address holds the line for a read limit and the quiet after it.
        std::map<int, Device> withSilent = live;
        withSilent[3] = Device{265, false};
        Schedule shared;
        shared.setAddresses(Keys(withSilent));
        const Run with = Simulate(shared, withSilent, 120000);
        for (int a : {1, 2}) {
            const double lost = 1.0 - double(with.readings.at(a)) / double(without.readings.at(a));
            QVERIFY2(lost <= 0.10, qPrintable(QStringLiteral("address %1 lost %2 %").arg(a).arg(lost * 100)));
        }
        QVERIFY(with.polls.at(3) <= 20); // 1, 2, 4, 8, then every 10 s
    }

    // A bench that lists every address, most of them switched off. At 9600
    // baud a KR-40 poll is five exchanges with the quiet before each (about
    // 143 ms); a silent address costs its read limit and its request (165 ms).
    void silentAddressesShareTheLine_data()
    {
        QTest::addColumn<int>("live");
        QTest::addColumn<int>("silent");
        QTest::addColumn<double>("minLiveFraction"); // of what the live ones get alone, from the tenth second
        QTest::addColumn<int>("allAskedWithinS");
        QTest::addColumn<int>("askedAgainWithinS");
        // One KR-40 alone needs 72 % of the line: the silent ones fit in what it leaves.
        QTest::newRow("1 KR-40, 255 silent") << 1 << 255 << 0.9 << 180 << 240;
        // Eight want more than the line carries: the silent ones get their share and no more.
        QTest::newRow("8 KR-40, 248 silent") << 8 << 248 << 0.85 << 360 << 420;
        QTest::newRow("2 KR-40, 30 silent") << 2 << 30 << 0.85 << 60 << 90;
    }
    void silentAddressesShareTheLine()
    {
        QFETCH(int, live);
        QFETCH(int, silent);
        QFETCH(double, minLiveFraction);
        QFETCH(int, allAskedWithinS);
        QFETCH(int, askedAgainWithinS);
        std::map<int, Device> alone;
        for (int a = 0; a < live; ++a)
            alone[a] = Device{143, true};
        std::map<int, Device> bench = alone;
        for (int a = live; a < live + silent; ++a)
            bench[a] = Device{165, false};
        const qint64 total = 600000, from = 10000;
        Schedule lone;
        lone.setAddresses(Keys(alone));
        const Run without = Simulate(lone, alone, total, from);
        Schedule shared;
        shared.setAddresses(Keys(bench));
        const Run with = Simulate(shared, bench, total, from);

        qint64 liveWith = 0, liveWithout = 0;
        for (const auto &[a, n] : without.readingsFrom) {
            liveWithout += n;
            liveWith += with.readingsFrom.count(a) ? with.readingsFrom.at(a) : 0;
            if (live == 1) // a lone KR-40 keeps at least 4.5 of its 5 readings a second
                QVERIFY2(liveWith * 1000.0 / double(total - from) >= 4.5, qPrintable(QString::number(liveWith)));
        }
        const double fraction = double(liveWith) / double(liveWithout);
        QVERIFY2(fraction >= minLiveFraction, qPrintable(QStringLiteral("live ones got %1 of their rate").arg(fraction)));
        // While live ones want the whole line, the silent ones keep to their share.
        if (live > 1)
            QVERIFY2(double(with.silentMs) / double(total) <= Schedule::SilentShare + 0.01,
                     qPrintable(QStringLiteral("silent share %1").arg(double(with.silentMs) / double(total))));
        for (int a = live; a < live + silent; ++a) {
            QVERIFY2(with.firstPoll.count(a) && with.firstPoll.at(a) <= allAskedWithinS * 1000,
                     qPrintable(QStringLiteral("address %1 first asked at %2 ms").arg(a).arg(with.firstPoll.count(a) ? with.firstPoll.at(a) : -1)));
            const qint64 gap = with.longestGap.count(a) ? with.longestGap.at(a) : total - with.firstPoll.at(a);
            QVERIFY2(gap <= askedAgainWithinS * 1000, qPrintable(QStringLiteral("address %1 waited %2 ms").arg(a).arg(gap)));
        }
    }

    void keepsStateOfInstrumentsThatStay()
    {
        Schedule s;
        s.setAddresses({1, 2});
        s.done(2, Outcome::Missed, 0);
        s.setAddresses({2, 3, 2});
        QCOMPARE(s.addresses(), QList<int>({2, 3}));
        QCOMPARE(s.misses(2), 1);
        s.tick(0);
        QCOMPARE(s.next(0), std::optional<int>(3));
        s.setAddresses({2}); // the one under way went: the line is free again
        QVERIFY(!s.busy());
    }

    void rateCountsRecentReadings()
    {
        Schedule s;
        s.setAddresses({4});
        for (int i = 0; i <= 50; ++i)
            s.done(4, Outcome::Answered, i * 200);
        QCOMPARE(s.rate(4, 10000), 5.0);
        // Silent since: the rate falls to nothing once the window has passed.
        QVERIFY(s.rate(4, 13000) < 5.0);
        QCOMPARE(s.rate(4, 16000), 0.0);
        QCOMPARE(s.rate(99, 0), 0.0);
    }
};

QTEST_GUILESS_MAIN(TestSchedule)
#include "test_schedule.moc"
