// Time from Start to the first reading, by kind of instrument: one that keeps
// the protocol's framing, echo and sum; one with a sum of its own (the
// complement); one with no sum (00); one with no echo (00 00); one with all
// three of its own; and a steady one (every value held) of each framing. A
// simulated KR-31 at address 3 on a pseudo-terminal paced at 9600 baud,
// polled every 100 ms. An instrument of rules of its own is read once its
// replies have shown them over payloads that differ, so a steady one of its
// own framing is never read by itself: the table says so.
//
//   bench_first_reading [runs per kind, default 5]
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
#include <vector>

using namespace polvek;

namespace {

constexpr int GiveUpMs = 5000;

struct Kind {
    const char *name;
    sim::Fault fault;
    bool steady;
};

sim::Fault Own(sim::Fault::Sum sum, sim::Fault::Echo echo, bool frame)
{
    sim::Fault f;
    f.kind = sim::Fault::Own;
    f.sum = sum;
    f.echo = echo;
    f.ownFrame = frame;
    return f;
}

// Milliseconds from start() to the first reading with a current status word; -1: none within GiveUpMs.
qint64 FirstReading(const Kind &kind)
{
    sim::Instrument instrument(5, 3);
    instrument.setPaced(true);
    instrument.setFault(kind.fault);
    if (kind.steady)
        for (int q = 0; q < 3; ++q)
            instrument.hold(q, 10.0 + q);
    sim::PtyServer server;
    server.addInstrument(&instrument);
    if (!server.start())
        qFatal("no pseudo-terminal");
    QtSerialLine line;
    Session session(line);
    session.setAddresses({3});
    session.setPollInterval(100);
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 first = -1;
    QObject::connect(&session, &Session::started, &loop, [&](const StartResult &, int) { session.beginPolling(); });
    QObject::connect(&session, &Session::reading, &loop, [&](const Reading &r) {
        if (r.statusCurrent && first < 0) {
            first = clock.elapsed();
            loop.quit();
        }
    });
    QTimer::singleShot(GiveUpMs, &loop, &QEventLoop::quit);
    clock.start();
    session.start(server.slavePath());
    loop.exec();
    session.stop();
    return first;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    using S = sim::Fault::Sum;
    using E = sim::Fault::Echo;
    const Kind kinds[] = {
        {"protocol framing", {}, false},
        {"own sum (complement)", Own(S::Complement, E::Protocol, false), false},
        {"no sum", Own(S::None, E::Protocol, false), false},
        {"no echo", Own(S::Protocol, E::None, false), false},
        {"own frame, no echo, complement", Own(S::Complement, E::None, true), false},
        {"protocol framing, steady", {}, true},
        {"own sum, steady", Own(S::Complement, E::Protocol, false), true},
    };
    std::printf("%-34s %10s %10s %10s\n", "instrument", "min ms", "median ms", "max ms");
    for (const Kind &k : kinds) {
        std::vector<qint64> ms;
        for (int i = 0; i < runs; ++i)
            ms.push_back(FirstReading(k));
        std::sort(ms.begin(), ms.end());
        if (ms.front() < 0) {
            std::printf("%-34s %32s\n", k.name, "not read within 5 s (waits for a change)");
            continue;
        }
        std::printf("%-34s %10lld %10lld %10lld\n", k.name, static_cast<long long>(ms.front()),
                    static_cast<long long>(ms[ms.size() / 2]), static_cast<long long>(ms.back()));
    }
    return 0;
}
