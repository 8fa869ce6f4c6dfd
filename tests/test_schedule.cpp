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
    qint64 busyMs = 0;            // time the line carried polls
};

// Drives a schedule through totalMs of line time: ticks every period, a poll
// whenever the line is free and someone is due, each poll ending after its
// device's time.
Run Simulate(Schedule &s, const std::map<int, Device> &devices, qint64 totalMs)
{
    Run run;
    qint64 now = 0;
    qint64 nextTick = 0;
    std::optional<int> current;
    qint64 endsAt = 0;
    while (now < totalMs) {
        if (!current) {
            if ((current = s.next(now))) {
                ++run.polls[*current];
                endsAt = now + devices.at(*current).pollMs;
                run.busyMs += devices.at(*current).pollMs;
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
