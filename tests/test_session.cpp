// Several instruments of different models on one simulated line behind one
// session: whose readings carry what, which bytes a command gets, how a silent
// address is treated, and what is recorded for each instrument.
#include "Catalogue.h"
#include "Instrument.h"
#include "MemoryLine.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Session.h"
#include "StatusWord.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>

using namespace polvek;

namespace {

// Instruments on an in-memory line, and a session over it.
struct Bench {
    explicit Bench(QList<std::pair<int, int>> modelsAtAddresses)
    {
        for (const auto &[model, address] : modelsAtAddresses) {
            instruments.push_back(std::make_unique<sim::Instrument>(model, address));
            line.addInstrument(instruments.back().get());
        }
        session = std::make_unique<Session>(line);
    }
    sim::Instrument &at(int address)
    {
        for (auto &i : instruments)
            if (i->address() == address)
                return *i;
        qFatal("no instrument at %d", address);
    }
    // Start polling the given addresses; false if nothing answered.
    bool start(const QList<int> &addresses)
    {
        session->setAddresses(addresses);
        QSignalSpy started(session.get(), &Session::started);
        session->start(QStringLiteral("ttyMEM0"));
        if (!started.wait(10000))
            return false;
        if (started.front().at(1).toInt() < 0)
            return false;
        session->beginPolling();
        return true;
    }
    // Collects readings until every listed address has at least n of them.
    std::map<int, QList<Reading>> collect(const QList<int> &addresses, int n, int timeoutMs = 20000)
    {
        std::map<int, QList<Reading>> got;
        const auto conn = QObject::connect(session.get(), &Session::reading,
                                           [&](const Reading &r) { got[r.address].append(r); });
        const auto enough = [&] {
            for (int a : addresses)
                if (got[a].size() < n)
                    return false;
            return true;
        };
        QElapsedTimer clock;
        clock.start();
        while (!enough() && clock.elapsed() < timeoutMs)
            QTest::qWait(10);
        QObject::disconnect(conn);
        if (!enough())
            qWarning("collect: not enough readings in %d ms", timeoutMs);
        return got;
    }
    int framesTo(int address, char letter = 'R')
    {
        int n = 0;
        // Every instrument hears every frame: one log is enough.
        for (const auto &f : instruments.front()->frames())
            n += f[1] == address && f[2] == std::uint8_t(letter);
        return n;
    }

    sim::MemoryLine line;
    std::vector<std::unique_ptr<sim::Instrument>> instruments;
    std::unique_ptr<Session> session;
};

} // namespace

class TestSession : public QObject {
    Q_OBJECT
private slots:
    // Three models on one line: each reading carries its own instrument's
    // model, status and values, whatever answered just before it.
    void readingsCarryTheirOwnInstrument()
    {
        Bench b({{7, 5}, {0, 3}, {5, 9}});
        b.at(5).hold(0, 1500.25); // KR-40: W
        b.at(5).hold(1, 230.5);
        b.at(3).hold(0, 12.5);    // KR-11: mA
        b.at(9).hold(1, 100.0);   // KR-31: V
        b.at(9).hold(2, 250.0);   // mA
        QVERIFY(b.start({5, 3, 9}));
        const auto got = b.collect({5, 3, 9}, 3);
        for (const auto &[address, readings] : got) {
            const sim::Instrument &i = b.at(address);
            for (const Reading &r : readings) {
                QCOMPARE(r.model, i.model());
                QCOMPARE(r.status, i.statusWord());
            }
        }
        const Reading &kr40 = got.at(5).back();
        QCOMPARE(kr40[QuantityMain].si, double(1500.25f));
        QCOMPARE(kr40[QuantityVoltage].si, double(230.5f));
        QVERIFY(kr40[QuantityFrequency].state == QuantityReading::NotAsked); // DC
        const Reading &kr11 = got.at(3).back();
        QCOMPARE(kr11[QuantityMain].si, 0.0125); // mA to A
        QVERIFY(kr11[QuantityVoltage].state == QuantityReading::NotAsked);
        const Reading &kr31 = got.at(9).back();
        QCOMPARE(kr31[QuantityVoltage].si, 100.0);
        QCOMPARE(kr31[QuantityCurrent].si, 0.25);
        QCOMPARE(b.session->instrument(3)->model, 0);
        QCOMPARE(b.session->instrument(9)->health, InstrumentReport::Health::Live);
    }

    // Readings out of limits leave a mark on their instrument that stays when
    // the value is back, until acknowledged, with the count since Start, and
    // one alarm per excursion; another instrument's mark is its own. The
    // oracle is the values the instruments sent.
    void alarmMarkStaysUntilAcknowledged()
    {
        Bench b({{0, 3}, {3, 4}}); // a KR-11 and a KR-21
        b.session->setLimitsSource([](int address, int) {
            return address == 3 ? Limits{{"I_A", Limit{std::nullopt, 0.010}}} : Limits{{"U_V", Limit{std::nullopt, 10.0}}};
        });
        b.at(3).hold(0, 12.0); // mA: above
        b.at(4).hold(0, 5.0);  // V: inside
        QList<Reading> of3;
        connect(b.session.get(), &Session::reading, this, [&](const Reading &r) {
            if (r.address == 3)
                of3 << r;
        });
        QSignalSpy raised(b.session.get(), &Session::alarmRaised);
        QVERIFY(b.start({3, 4}));
        b.collect({3, 4}, 3);
        b.at(3).hold(0, 5.0); // back inside
        QTRY_VERIFY_WITH_TIMEOUT(!of3.isEmpty() && of3.back()[QuantityMain].si < 0.010, 10000);
        b.collect({3}, 2);
        b.session->stop();

        qint64 out = 0;
        qint64 last = 0;
        for (const Reading &r : of3)
            if (r[QuantityMain].hasValue() && r[QuantityMain].si > 0.010) {
                ++out;
                last = r.timeUtcMs;
            }
        QVERIFY(out >= 3);
        const AlarmLatch &mark = b.session->instrument(3)->alarm;
        QCOMPARE(mark.sinceStart, out);
        QCOMPARE(mark.unseen, out);
        QCOMPARE(mark.lastUtcMs, last);
        QVERIFY(mark.latched() && !mark.outNow);
        QCOMPARE(raised.count(), 1);
        QCOMPARE(raised.front().at(0).toInt(), 3);
        QVERIFY(!b.session->instrument(4)->alarm.latched());
        QCOMPARE(b.session->instrument(4)->alarm.sinceStart, qint64(0));

        b.session->acknowledgeAlarms();
        QVERIFY(!b.session->instrument(3)->alarm.latched());
        QCOMPARE(b.session->instrument(3)->alarm.sinceStart, out); // the count since Start stays
        // A new Start counts anew.
        QVERIFY(b.start({3, 4}));
        QCOMPARE(b.session->instrument(3)->alarm.sinceStart, qint64(0));
        b.session->stop();
    }

    // A range picked for one instrument is built from its own model and
    // status word, even when another model answered last.
    void rangeCommandTakesItsInstrumentsBytes()
    {
        Bench b({{0, 3}, {5, 9}});
        b.at(3).setRanges(3, 0); // KR-11 status low byte 0x07: code 1, range 3
        b.at(9).setRanges(1, 3); // KR-31: current 1, voltage 3
        QVERIFY(b.start({3, 9}));
        b.collect({3, 9}, 2);
        // Wait until the KR-31 was the last to answer, then pick a KR-11 range.
        QTRY_VERIFY_WITH_TIMEOUT(b.instruments.front()->frames().back()[1] == 9, 10000);
        b.session->stopTicking();
        QTest::qWait(300); // the poll under way ends
        b.at(3).clearLog();
        b.session->rangeCommand(3, 0, RangeList::Current, 1);
        QTRY_COMPARE_WITH_TIMEOUT(b.framesTo(3, 'P'), 1, 10000);
        const auto p = b.at(3).frames().back();
        QCOMPARE(int(p[1]), 3);
        QCOMPARE(int(p[3]), 0x05); // 1 + (0x07 & 0xFC), not the KR-31's low byte
        QCOMPARE(b.at(3).rangeI(), 1);
    }

    // A silent address is asked again only now and then, and the others keep
    // being read meanwhile.
    void silentAddressIsBackedOff()
    {
        Bench b({{7, 5}, {0, 3}});
        QVERIFY(b.start({5, 3, 7}));
        const auto got = b.collect({5, 3}, 10);
        QCOMPARE(b.session->instrument(7)->health, InstrumentReport::Health::NoReply);
        // Two seconds of polling at five a second: the silent one is asked at
        // most at 0, 1 and 3 s (and the probes of Start).
        QVERIFY2(b.framesTo(7) <= 4, qPrintable(QString::number(b.framesTo(7))));
        QVERIFY(b.session->instrument(5)->rate > 0);
    }

    // Four KR-40s on one line, the one at 0 answering 520 ms late: each late
    // reply of it lands in another's exchange and is dropped there, so the
    // others read every value as held, reply badly never, and keep their pace.
    void aLateInstrumentSpoilsNoOtherExchange()
    {
        const double held[QuantityCount] = {11.5, 222.25, 0.03125, 0.75, 50.0}; // exact as singles
        std::vector<std::unique_ptr<sim::Instrument>> kr40;
        for (int a = 0; a < 4; ++a) {
            kr40.push_back(std::make_unique<sim::Instrument>(7, a));
            kr40.back()->setAc(true); // frequency and power factor asked too
            // At 9600-baud pace the line is busy all the time, so a late
            // reply comes during another's exchange, not between polls.
            kr40.back()->setPaced(true);
            for (int q = 0; q < QuantityCount; ++q)
                kr40.back()->hold(q, held[q]);
        }
        sim::PtyServer server(*kr40[0]);
        for (int a = 1; a < 4; ++a)
            server.addInstrument(kr40[std::size_t(a)].get());
        QVERIFY(server.start());
        QtSerialLine line;
        Session session(line);
        session.setAddresses({0, 1, 2, 3});
        QSignalSpy started(&session, &Session::started);
        session.start(server.slavePath());
        QVERIFY(started.wait(10000));
        session.beginPolling();
        session.setTapping(true);
        QList<WireEvent> events;
        connect(&session, &Session::wire, &session, [&](const QList<WireEvent> &e) { events += e; });
        std::map<int, int> whole; // readings of 1-3 with every value
        QList<Reading> others;
        connect(&session, &Session::reading, &session, [&](const Reading &r) {
            if (r.address == 0)
                return;
            others << r;
            bool all = true;
            for (const QuantityReading &q : r.values)
                all = all && q.state == QuantityReading::Value;
            whole[r.address] += all;
        });
        constexpr int Ms = 5000;
        QTest::qWait(Ms);
        const std::map<int, int> healthy = whole;
        whole.clear();
        others.clear();
        events.clear();
        kr40[0]->setFault({sim::Fault::Late, 0, 520});
        QTest::qWait(Ms);
        session.stop();

        for (int a = 1; a < 4; ++a) {
            const int before = healthy.count(a) ? healthy.at(a) : 0;
            const int after = whole.count(a) ? whole.at(a) : 0;
            // Half is a wide bound for a loaded machine; without the drop it is none.
            QVERIFY2(before > 0 && after * 2 >= before,
                     qPrintable(QStringLiteral("address %1: %2 whole readings, %3 without the fault")
                                    .arg(a).arg(after).arg(before)));
        }
        // Never a wrong value. A late frame that had only half arrived when the
        // line was cleared for a request can still spoil one reply on a slow
        // machine; that stays rare, where without the drop nearly every
        // exchange of the others was spoilt.
        std::map<int, int> spoilt;
        for (const Reading &r : std::as_const(others)) {
            spoilt[r.address] += r.repliedBadly;
            // A value missed on a slow machine is counted by the rate above.
            for (int q = 0; q < QuantityCount; ++q)
                if (r.values[q].state == QuantityReading::Value)
                    QCOMPARE(r.values[q].decoded, held[q]);
        }
        for (int a = 1; a < 4; ++a)
            QVERIFY2(spoilt[a] * 4 <= std::max(whole[a], 1),
                     qPrintable(QStringLiteral("address %1: %2 spoilt, %3 whole").arg(a).arg(spoilt[a]).arg(whole[a])));
        // The late replies did come, and were shown dropped.
        int lateDropped = 0;
        int bad = 0;
        for (const WireEvent &e : std::as_const(events)) {
            bad += e.kind == WireEvent::Bad;
            lateDropped += e.kind == WireEvent::Discarded && e.bytes.size() == 13 && e.bytes[1] == 0;
        }
        int wholeReadings = 0;
        for (int a = 1; a < 4; ++a)
            wholeReadings += whole[a];
        QVERIFY2(bad * 4 <= wholeReadings, qPrintable(QStringLiteral("%1 bad replies, %2 whole readings").arg(bad).arg(wholeReadings)));
        QVERIFY(lateDropped > 0);
    }

    // A half-duplex line (RS-485) with three paced KR-40s, the one at 0
    // answering anywhere between 160 and 700 ms late: no request goes out
    // while a reply is on the wire. Once the link has heard the late one, it
    // keeps the line quiet for its reply, so no reply starts over a request either.
    void halfDuplexNobodyTalksOverAReply_data()
    {
        QTest::addColumn<bool>("lateFromTheStart");
        QTest::newRow("late after answering") << false;
        QTest::newRow("late from the start") << true;
    }
    void halfDuplexNobodyTalksOverAReply()
    {
        QFETCH(bool, lateFromTheStart);
        const double held[QuantityCount] = {11.5, 222.25, 0.03125, 0.75, 50.0}; // exact as singles
        std::vector<std::unique_ptr<sim::Instrument>> kr40;
        for (int a = 0; a < 3; ++a) {
            kr40.push_back(std::make_unique<sim::Instrument>(7, a));
            kr40.back()->setPaced(true);
            for (int q = 0; q < QuantityCount; ++q)
                kr40.back()->hold(q, held[q]);
        }
        const sim::Fault late{sim::Fault::Late, 0, 160, 700};
        if (lateFromTheStart)
            kr40[0]->setFault(late);
        sim::PtyServer server(*kr40[0]);
        for (int a = 1; a < 3; ++a)
            server.addInstrument(kr40[std::size_t(a)].get());
        server.setHalfDuplex(true);
        QVERIFY(server.start());
        QtSerialLine line;
        Session session(line);
        session.setAddresses({0, 1, 2});
        QSignalSpy started(&session, &Session::started);
        session.start(server.slavePath());
        QVERIFY(started.wait(10000));
        session.beginPolling();
        QList<Reading> readings;
        connect(&session, &Session::reading, &session, [&](const Reading &r) { readings << r; });
        if (!lateFromTheStart) {
            QTest::qWait(1000);
            kr40[0]->setFault(late);
        }
        QTest::qWait(8000);
        session.stop();
        QCOMPARE(server.requestsOverReplies(), 0);
        if (!lateFromTheStart)
            QCOMPARE(server.repliesOverRequests(), 0);
        int whole = 0;
        for (const Reading &r : std::as_const(readings)) {
            for (int q = 0; q < QuantityCount; ++q)
                if (r.values[q].state == QuantityReading::Value)
                    QCOMPARE(r.values[q].decoded, held[q]);
            whole += r.address != 0 && r.statusCurrent;
        }
        QVERIFY2(whole >= 20, qPrintable(QString::number(whole))); // the prompt ones kept being read
    }

    // Replies are judged by what they show. A value byte spoilt after the sum
    // was made, from the very first reply on, is never read, for a model that
    // sends singles and one that sends mantissas; an instrument that sends no
    // sum at all (the same byte 11 whatever the payload) is read.
    void judgedByWhatRepliesShow_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("read");
        QTest::newRow("KR-31, a spoilt value byte") << 5 << int(sim::Fault::BadSum) << false;
        QTest::newRow("KR-40, a spoilt value byte") << 7 << int(sim::Fault::BadSum) << false;
        QTest::newRow("KR-31 without a sum") << 5 << int(sim::Fault::NoSum) << true;
        QTest::newRow("KR-40 without a sum") << 7 << int(sim::Fault::NoSum) << true;
    }
    void judgedByWhatRepliesShow()
    {
        QFETCH(int, model);
        QFETCH(int, fault);
        QFETCH(bool, read);
        Bench b({{model, 2}});
        b.at(2).hold(1, 230.5); // voltage, held exactly
        b.at(2).setFault({sim::Fault::Kind(fault), 6});
        b.session->setAddresses({2});
        QSignalSpy started(b.session.get(), &Session::started);
        b.session->start(QStringLiteral("ttyMEM0"));
        QVERIFY(started.wait(10000));
        b.session->beginPolling();
        int values = 0;
        connect(b.session.get(), &Session::reading, b.session.get(), [&](const Reading &r) {
            if (r.values[QuantityVoltage].state != QuantityReading::Value)
                return;
            ++values;
            QCOMPARE(r.values[QuantityVoltage].decoded, 230.5);
        });
        QTest::qWait(2500);
        b.session->stop();
        if (read)
            QVERIFY2(values >= 3, qPrintable(QString::number(values)));
        else
            QCOMPARE(values, 0);
    }

    // A reply that carries the address of another instrument on the list is
    // never filed under the address polled; an instrument alone on the list
    // that always answers with another address is read, and said once.
    void anotherListedAddressIsNeverTheOnePolled()
    {
        Bench b({{0, 3}, {3, 4}});
        b.at(3).setFault({sim::Fault::WrongAddr}); // the KR-11 at 3 answers as 4
        b.at(3).hold(0, 12.5);
        b.at(4).hold(0, 7.25);
        QSignalSpy answersAs(b.session.get(), &Session::answersAs);
        QVERIFY(b.start({3, 4}));
        std::map<int, int> values;
        connect(b.session.get(), &Session::reading, b.session.get(), [&](const Reading &r) {
            if (r.values[QuantityMain].state != QuantityReading::Value)
                return;
            ++values[r.address];
            QCOMPARE(r.model, r.address == 4 ? 3 : 0);
            const double v = r.values[QuantityMain].decoded;
            QVERIFY2(r.address == 4 ? v == 7.25 : (v == 12.5 || v == 12.75), qPrintable(QString::number(v)));
        });
        QTest::qWait(2000);
        QCOMPARE(values[3], 0);
        QVERIFY(values[4] >= 3);
        QCOMPARE(answersAs.size(), 0);
        b.session->stop();

        // Alone on the list, the KR-11 is read as the instrument at 3, once
        // its replies have shown the other address over readings that change.
        b.session->setAddresses({3});
        values.clear();
        bool up = false;
        QTimer moving;
        connect(&moving, &QTimer::timeout, &moving, [&] { b.at(3).hold(0, (up = !up) ? 12.75 : 12.5); });
        moving.start(30);
        QVERIFY(b.start({3}));
        QTest::qWait(2000);
        b.session->stop();
        QVERIFY2(values[3] >= 3, qPrintable(QString::number(values[3])));
        QCOMPARE(values[4], 0);
        QCOMPARE(answersAs.size(), 1);
        QCOMPARE(answersAs[0], (QVariantList{3, 4}));
    }

    // Moving an instrument to an address where another model answers, and
    // another instrument put in one's place, are seen as model changes.
    void modelChangesAreReported()
    {
        Bench b({{7, 5}, {0, 3}});
        QVERIFY(b.start({5}));
        b.collect({5}, 1);
        QSignalSpy changed(b.session.get(), &Session::modelChanged);
        b.session->retarget(5, 3);
        QCOMPARE(b.session->addresses(), QList<int>({3}));
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
        QCOMPARE(changed.front(), QVariantList({3, 0, -1}));

        // Another instrument, another model, at the same address.
        sim::Instrument other(4, 3);
        b.line.attach(&other);
        QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2, 10000);
        QCOMPARE(changed.back(), QVariantList({3, 4, 0}));
        b.line.attach(nullptr);
        b.session->stop();
    }

    // One CSV per instrument, today's format, named for its model and address.
    void recordingPerInstrument()
    {
        QTemporaryDir dir;
        Bench b({{7, 5}, {0, 3}});
        QVERIFY(b.start({5, 3}));
        QVERIFY(b.session->startRecording(dir.filePath(QStringLiteral("bench.csv"))));
        b.collect({5, 3}, 3);
        b.session->stopRecording();
        QFile kr40(dir.filePath(QStringLiteral("bench-KR-40-adr5.csv")));
        QFile kr11(dir.filePath(QStringLiteral("bench-KR-11-adr3.csv")));
        QVERIFY(kr40.open(QIODevice::ReadOnly));
        QVERIFY(kr11.open(QIODevice::ReadOnly));
        const QList<QByteArray> a = kr40.readAll().split('\n');
        const QList<QByteArray> c = kr11.readAll().split('\n');
        QCOMPARE(a.front(), QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF"));
        QCOMPARE(c.front(), QByteArray("time,elapsed_s,address,model,status,I_A"));
        QVERIFY(a.size() >= 4 && c.size() >= 4);
        for (qsizetype i = 1; i + 1 < a.size(); ++i)
            QCOMPARE(a[i].split(',').at(2), QByteArray("5"));
        for (qsizetype i = 1; i + 1 < c.size(); ++i)
            QCOMPARE(c[i].split(',').at(3), QByteArray("KR-11"));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("bench.csv"))));
    }

    // With one instrument the recording goes to the name the user chose.
    void recordingOneInstrumentKeepsTheName()
    {
        QTemporaryDir dir;
        Bench b({{3, 0}});
        QVERIFY(b.start({0}));
        const QString path = dir.filePath(QStringLiteral("mine.csv"));
        QVERIFY(b.session->startRecording(path));
        b.collect({0}, 2);
        QCOMPARE(b.session->recordFile(0), path);
        QVERIFY(b.session->recordRows(0) >= 2);
    }

    // A poll that sends nothing (its instrument is left alone after a miss)
    // or is cut short (the work was cancelled) hands the line on at once to
    // whoever else is due: the other instrument is asked within a second or
    // so, though the next tick is a minute away.
    void pollThatEndsEarlyHandsTheLineOn_data()
    {
        QTest::addColumn<bool>("cutShort");
        QTest::newRow("held after a miss") << false;
        QTest::newRow("cut short") << true;
    }
    void pollThatEndsEarlyHandsTheLineOn()
    {
        QFETCH(bool, cutShort);
        Bench b({{5, 3}, {0, 9}}); // a KR-31 (three exchanges a poll) first, then a KR-11
        b.session->setPollInterval(60000);
        QVERIFY(b.start({3, 9}));
        QVERIFY(b.session->ticking());
        // Round one: the KR-31's follow-up goes unanswered (so the link leaves
        // it alone for a second), or nothing happens to it.
        sim::Instrument &kr31 = b.at(3);
        std::atomic<int> round{1};
        kr31.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] != 3 || f[2] != 'R' || f[3] != 0)
                return;
            if (round == 1 && !cutShort)
                kr31.setFault({sim::Fault::Silent, 0, 0, 0, 1}); // the next reply, a follow-up
            if (round == 2 && cutShort)
                b.session->cancel(); // the poll ends after this exchange
        });
        QSignalSpy held(b.session.get(), &Session::pollHeld);
        QSignalSpy cut(b.session.get(), &Session::pollCutShort);
        b.session->pollNow();
        b.collect({3, 9}, 1, 10000);
        const int kr11Before = b.framesTo(9);
        QVERIFY(kr11Before >= 1);
        // Round two: the KR-31, asked longest ago, goes first and ends early.
        round = 2;
        b.session->pollNow();
        QTRY_VERIFY_WITH_TIMEOUT(held.size() + cut.size() >= 1, 5000);
        if (cutShort)
            QCOMPARE(cut.front().at(0).toInt(), 3);
        else
            QCOMPARE(held.front().at(0).toInt(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(b.framesTo(9) > kr11Before, 5000);
        kr31.setFrameObserver({});
    }

    // A search over a line where replies get spoilt: an instrument is found
    // as long as two of its replies come whole among the few it is asked
    // for; an address that sent only bytes that made no reply is named.
    void searchOverSpoiltReplies_data()
    {
        QTest::addColumn<int>("fault");   // of the KR-40 at 3
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("replies"); // spoilt, 0: all
        QTest::addColumn<bool>("between"); // spoilt only after its first answer
        QTest::addColumn<QList<int>>("found");
        QTest::addColumn<QList<int>>("noisy");
        using L = QList<int>;
        QTest::newRow("first reply junk") << int(sim::Fault::Garbage) << 13 << 1 << false << L{3} << L{9};
        QTest::newRow("two replies junk") << int(sim::Fault::Garbage) << 13 << 2 << false << L{3} << L{9};
        QTest::newRow("first reply short") << int(sim::Fault::Short) << 7 << 1 << false << L{3} << L{9};
        QTest::newRow("junk between two answers") << int(sim::Fault::Garbage) << 5 << 2 << true << L{3} << L{9};
        QTest::newRow("always junk") << int(sim::Fault::Garbage) << 13 << 0 << false << L{} << L{3, 9};
    }
    void searchOverSpoiltReplies()
    {
        QFETCH(int, fault);
        QFETCH(int, bytes);
        QFETCH(int, replies);
        QFETCH(bool, between);
        QFETCH(QList<int>, found);
        QFETCH(QList<int>, noisy);
        Bench b({{7, 3}, {0, 9}});
        b.at(9).setFault({sim::Fault::Garbage, 13, 0}); // nothing but junk from 9
        const sim::Fault spoil{sim::Fault::Kind(fault), bytes, 0, 0, replies};
        std::atomic<bool> armed{between};
        if (between) {
            b.at(3).setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
                if (f[1] == 3 && armed.exchange(false))
                    b.at(3).setFault(spoil); // its first reply has gone out whole
            });
        } else {
            b.at(3).setFault(spoil);
        }
        b.session->setAddresses({3, 9});
        bool open = false;
        b.session->open(QStringLiteral("ttyMEM0"), b.session.get(), [&](const CommandResult &r) { open = r.opened; });
        QTRY_VERIFY_WITH_TIMEOUT(open, 5000);
        std::optional<SearchResult> result;
        b.session->search(0, 15, true, b.session.get(), {}, {}, [&](const SearchResult &r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        b.at(3).setFrameObserver({});
        QList<int> got;
        for (const SearchHit &h : result->found)
            got << h.address;
        QCOMPARE(got, found);
        QCOMPARE(result->noisy, noisy);
    }

    // How a search names the addresses that gave only noise.
    void addressRanges()
    {
        QCOMPARE(AddressRanges({}), QString());
        QCOMPARE(AddressRanges({7}), QStringLiteral("7"));
        QCOMPARE(AddressRanges({0, 1, 2, 5, 7, 8, 12, 254, 255}), QStringLiteral("0-2, 5, 7, 8, 12, 254, 255"));
        QCOMPARE(AddressRanges({0, 1, 2, 3, 250, 251, 252}, QStringLiteral("–")), QStringLiteral("0–3, 250–252"));
    }

    void lineLossStopsOnce()
    {
        Bench b({{7, 5}});
        QVERIFY(b.start({5}));
        b.collect({5}, 1);
        QSignalSpy lost(b.session.get(), &Session::lineLost);
        b.line.unplug();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
        QCOMPARE(b.session->state(), RunState::Idle);
        QVERIFY(!b.session->portOpen());
        QCOMPARE(b.session->instrument(5)->health, InstrumentReport::Health::Lost);
        QTest::qWait(300);
        QCOMPARE(lost.size(), 1);
    }

    // Reconnecting: a pseudo-terminal that goes away and comes back under the
    // same name. Polling and the recording go on in the same file.
    void reconnectsToTheSamePort()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttySIM0"));
        sim::Instrument kr40(7, 5);
        auto server = std::make_unique<sim::PtyServer>(kr40);
        QVERIFY(server->start());
        QVERIFY(server->makeLink(link));
        QtSerialLine line;
        Session session(line);
        session.setReconnect(true);
        session.setAddresses({5});
        QSignalSpy started(&session, &Session::started);
        session.start(link);
        QVERIFY(started.wait(10000));
        QCOMPARE(started.front().at(1).toInt(), 5);
        session.beginPolling();
        const QString csv = dir.filePath(QStringLiteral("night.csv"));
        QVERIFY(session.startRecording(csv));
        QTRY_VERIFY_WITH_TIMEOUT(session.recordRows(5) >= 3, 10000);

        QSignalSpy down(&session, &Session::lineDown);
        QSignalSpy back(&session, &Session::lineBack);
        QSignalSpy lost(&session, &Session::lineLost);
        server.reset(); // pulled out
        QTRY_COMPARE_WITH_TIMEOUT(session.state(), RunState::Reconnecting, 10000);
        QVERIFY(!down.isEmpty());
        const qint64 rowsBefore = session.recordRows(5);
        QVERIFY(session.recording());
        QTest::qWait(1500);
        QCOMPARE(session.state(), RunState::Reconnecting);

        server = std::make_unique<sim::PtyServer>(kr40); // plugged in again
        QVERIFY(server->start());
        QVERIFY(server->makeLink(link));
        QVERIFY(back.wait(5000));
        QCOMPARE(back.front().at(1).toString(), link);
        QTRY_VERIFY_WITH_TIMEOUT(session.recordRows(5) >= rowsBefore + 3, 5000);
        QCOMPARE(session.recordFile(5), csv);
        QVERIFY(lost.isEmpty());
        session.stop();
        server->stop();
    }

    void withoutReconnectingALostLineStops()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttySIM0"));
        sim::Instrument kr11(0, 0);
        auto server = std::make_unique<sim::PtyServer>(kr11);
        QVERIFY(server->start());
        QVERIFY(server->makeLink(link));
        QtSerialLine line;
        Session session(line);
        session.setAddresses({0});
        QSignalSpy started(&session, &Session::started);
        session.start(link);
        QVERIFY(started.wait(10000));
        session.beginPolling();
        QVERIFY(session.startRecording(dir.filePath(QStringLiteral("a.csv"))));
        QSignalSpy lost(&session, &Session::lineLost);
        server.reset();
        QVERIFY(lost.wait(10000));
        QCOMPARE(session.state(), RunState::Idle);
        QVERIFY(!session.recording());
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
