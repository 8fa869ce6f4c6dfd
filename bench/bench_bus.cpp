// Bus throughput: KR-40s in AC mode (five exchanges a poll) on one simulated
// line paced at 9600 baud, polled by one session; then two of them sharing the
// line with an address where nothing answers. Prints exchanges per second
// against the wire's limit (24 bytes of 10 bits at 9600 baud: 25 ms, 40 a
// second) and each instrument's readings per second.
//
//   bench_bus [seconds per set-up, default 10]
#include "Instrument.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Session.h"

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
    {
        QEventLoop loop;
        QObject::connect(&session, &Session::started, &loop, [&](const StartResult &, int answered) {
            if (answered < 0)
                qFatal("nothing answered");
            session.beginPolling();
            loop.quit();
        });
        session.start(server.slavePath());
        loop.exec();
    }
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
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
