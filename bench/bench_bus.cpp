// Bus throughput: KR-40s in AC mode (five exchanges a poll) on one simulated
// line paced at 9600 baud, polled by one session; then two of them sharing the
// line with an address where nothing answers. Prints exchanges per second
// against the wire's limit (24 bytes of 10 bits at 9600 baud: 25 ms, 40 a
// second) and each instrument's readings per second.
//
// Then a bench that lists every address, most switched off, on a half-duplex
// line: 1 KR-40 among 255 silent addresses and 8 among 248. For each: the
// live ones' readings a second from the tenth second on, their exchanges
// against the wire's limit, the share of the line's time the silent
// addresses took, when every address had been asked once, and how many
// requests went out over a reply.
//
//   bench_bus [seconds per set-up, default 10] [--no-bench | --bench-only]
#include "Instrument.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Session.h"
#include "LinkThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace polvek;

namespace {

// Starts the session on path and waits until it polls; the bench ends if nothing answers.
void StartPolling(Session &session, const QString &path)
{
    QEventLoop loop;
    QObject::connect(&session, &Session::started, &loop, [&](const StartResult &, int answered) {
        if (answered < 0)
            qFatal("nothing answered");
        session.beginPolling();
        loop.quit();
    });
    session.start(path);
    loop.exec();
}

constexpr double WireLimit = 9600.0 / (24 * 10); // exchanges a second

struct Result {
    double exchanges = 0;             // a second
    std::map<int, double> perSecond;  // readings a second, by address
};

Result Run(int instruments, bool silentToo, int seconds)
{
    std::vector<std::unique_ptr<sim::Instrument>> list;
    sim::PtyServer server;
    QList<int> addresses;
    for (int i = 0; i < instruments; ++i) {
        list.push_back(std::make_unique<sim::Instrument>(7, 10 + i));
        list.back()->setAc(true);
        list.back()->setPaced(true);
        server.addInstrument(list.back().get());
        addresses << 10 + i;
    }
    if (silentToo)
        addresses << 99;
    if (!server.start())
        qFatal("no pseudo-terminal");

    QtSerialLine line;
    Session session(line);
    session.setAddresses(addresses);
    StartPolling(session, server.slavePath());
    // A second to settle: the silent address has been asked and backed off.
    {
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    std::map<int, int> readings;
    QObject::connect(&session, &Session::reading, [&](const Reading &r) {
        // A silent address counts its polls; the others their readings.
        if (r.statusCurrent || r.address == 99)
            ++readings[r.address];
    });
    const std::size_t framesBefore = list.front()->frames().size();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double elapsed = double(clock.elapsed()) / 1000.0;
    Result r;
    r.exchanges = double(list.front()->frames().size() - framesBefore) / elapsed;
    for (int a : addresses)
        r.perSecond[a] = readings[a] / elapsed;
    session.stop();
    return r;
}

void Print(const char *name, int instruments, const Result &r)
{
    double low = 1e9, high = 0;
    for (const auto &[address, rate] : r.perSecond) {
        if (address == 99)
            continue;
        low = std::min(low, rate);
        high = std::max(high, rate);
    }
    const double spread = high > 0 ? (high - low) / high * 100.0 : 0;
    std::printf("%-22s %3d   %6.1f/s  %5.1f %%   %5.2f-%5.2f/s  %5.1f %%", name, instruments, r.exchanges,
                r.exchanges / WireLimit * 100.0, low, high, spread);
    if (r.perSecond.count(99))
        std::printf("   silent address asked %.2f/s", r.perSecond.at(99));
    std::printf("\n");
    std::fflush(stdout);
}

// A whole bus listed, `live` KR-40s at 0.. and the rest silent, on a
// half-duplex line; runs until every address was asked once (and at least a
// minute), at most maxSeconds.
void RunBench(int live, int listed, int maxSeconds)
{
    std::vector<std::unique_ptr<sim::Instrument>> list;
    sim::PtyServer server;
    for (int i = 0; i < live; ++i) {
        list.push_back(std::make_unique<sim::Instrument>(7, i));
        list.back()->setAc(true);
        list.back()->setPaced(true);
        server.addInstrument(list.back().get());
    }
    server.setHalfDuplex(true);
    if (!server.start())
        qFatal("no pseudo-terminal");
    QList<int> addresses;
    for (int a = 0; a < listed; ++a)
        addresses << a;

    QtSerialLine line;
    Session session(line);
    session.setAddresses(addresses);
    QElapsedTimer clock;
    clock.start();
    // When each address was first asked, and the line time taken by requests
    // to silent addresses: from such a request to the next one.
    std::map<int, qint64> firstAsked;
    qint64 silentMs = 0;
    qint64 lastSentAt = -1;
    int lastSentTo = -1;
    session.setTapping(true);
    QObject::connect(&session, &Session::wire, &session, [&](const QList<WireEvent> &events) {
        for (const WireEvent &e : events) {
            if (e.kind != WireEvent::Sent || e.bytes.size() < 2)
                continue;
            const int to = std::uint8_t(e.bytes[1]);
            if (lastSentTo >= live && lastSentAt >= 0)
                silentMs += e.timeMs - lastSentAt;
            lastSentAt = e.timeMs;
            lastSentTo = to;
            if (!firstAsked.count(to))
                firstAsked[to] = clock.elapsed();
        }
    });
    std::map<int, int> readings;
    qint64 measuredFrom = 10000;
    QObject::connect(&session, &Session::reading, [&](const Reading &r) {
        if (r.statusCurrent && r.address < live && clock.elapsed() >= measuredFrom)
            ++readings[r.address];
    });
    StartPolling(session, server.slavePath());
    const std::size_t framesBefore = list.front()->frames().size();
    const qint64 silentBefore = silentMs;
    const qint64 startedAt = clock.elapsed();
    QEventLoop loop;
    QTimer check;
    check.setInterval(1000);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        const qint64 t = clock.elapsed();
        if (t >= qint64(maxSeconds) * 1000 || (t >= 60000 && int(firstAsked.size()) >= listed))
            loop.quit();
    });
    check.start();
    loop.exec();
    const double elapsed = double(clock.elapsed() - startedAt) / 1000.0;
    const double measured = double(clock.elapsed() - measuredFrom) / 1000.0;
    session.stop();

    int liveExchanges = 0;
    const auto frames = list.front()->frames();
    for (std::size_t i = framesBefore; i < frames.size(); ++i)
        liveExchanges += frames[i][1] < live && frames[i][2] == 'R';
    double low = 1e9, high = 0;
    for (int a = 0; a < live; ++a) {
        const double rate = (readings.count(a) ? readings.at(a) : 0) / measured;
        low = std::min(low, rate);
        high = std::max(high, rate);
    }
    qint64 allAsked = -1;
    if (int(firstAsked.size()) >= listed) {
        allAsked = 0;
        for (const auto &[a, t] : firstAsked)
            allAsked = std::max(allAsked, t);
    }
    std::printf("%3d live + %3d silent   %5.2f-%5.2f/s   %5.1f %%   %5.1f %%   %s   %d/%d\n", live, listed - live, low,
                high, double(liveExchanges) / elapsed / WireLimit * 100.0,
                double(silentMs - silentBefore) / 1000.0 / elapsed * 100.0,
                allAsked < 0 ? qPrintable(QStringLiteral("%1 of %2 in %3 s").arg(firstAsked.size()).arg(listed).arg(int(elapsed)))
                             : qPrintable(QStringLiteral("%1 s").arg(double(allAsked) / 1000.0, 0, 'f', 0)),
                server.requestsOverReplies(), server.repliesOverRequests());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int seconds = argc > 1 && args[1].at(0).isDigit() ? std::max(1, atoi(argv[1])) : 10;
    if (!args.contains(QStringLiteral("--no-bench"))) {
        std::printf("A listed bus on a half-duplex line at 9600 baud (KR-40s, AC)\n");
        std::printf("%-23s %13s  %7s  %7s  %s  %s\n", "set-up", "readings each", "of wire", "silent",
                    "all asked once", "over a reply/request");
        RunBench(1, 256, 420);
        RunBench(8, 256, 480);
        if (args.contains(QStringLiteral("--bench-only")))
            return 0;
    }
    std::printf("KR-40 (AC, 5 exchanges a poll) at 9600 baud, %d s each; wire limit %.0f exchanges/s\n", seconds,
                WireLimit);
    std::printf("%-22s %3s   %8s  %7s   %13s  %7s\n", "set-up", "n", "exch.", "of wire", "readings each",
                "spread");
    for (int n : {1, 2, 4, 8})
        Print("KR-40s", n, Run(n, false, seconds));
    Print("KR-40s + silent addr", 2, Run(2, true, seconds));
    Print("KR-40s + silent addr", 4, Run(4, true, seconds));
    return 0;
}
