// What a silent instrument costs now that the line is let go quiet after
// every miss: one exchange, one KR-40 poll, a whole address search and an ADC
// capture of 100 samples, all against a silent simulated instrument over a
// pseudo-terminal through the link thread.
//
//   bench_silent
#include "Instrument.h"
#include "LinkThread.h"
#include "PtyServer.h"
#include "QtSerialLine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdio>

using namespace polvek;

namespace {

template <class Ask>
double Timed(Ask ask)
{
    QEventLoop loop;
    QElapsedTimer t;
    t.start();
    ask([&] { loop.quit(); });
    loop.exec();
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    sim::Instrument instrument(7, 0);
    instrument.setAc(true);
    sim::PtyServer server(instrument);
    if (!server.start())
        return 1;
    QtSerialLine line;
    LinkThread link(line);
    QObject ctx;

    // Open, learn the framing from good replies, then fall silent.
    Timed([&](auto done) { link.start(server.slavePath(), 0, &ctx, [done](const StartResult &) { done(); }); });
    for (int i = 0; i < 3; ++i) {
        QEventLoop loop;
        QObject::connect(&link, &LinkThread::reading, &loop, &QEventLoop::quit);
        link.poll(0);
        loop.exec();
    }
    instrument.setFault({sim::Fault::Silent});

    const double exchange = Timed([&](auto done) {
        link.open(QString(), &ctx, [&, done](const CommandResult &) {
            link.search(0, 0, false, &ctx, nullptr, nullptr, [done](const SearchResult &) { done(); });
        });
    });
    double poll = 0;
    for (int i = 0; i < 3; ++i) {
        QEventLoop loop;
        QElapsedTimer t;
        t.start();
        QObject::connect(&link, &LinkThread::reading, &loop, &QEventLoop::quit);
        link.poll(0);
        loop.exec();
        poll += double(t.nsecsElapsed()) / 1e6 / 3;
    }
    const double adc = Timed([&](auto done) {
        link.adc(QString(), 0, 1, 100, &ctx, nullptr, [done](const AdcResult &) { done(); });
    });
    const double search = Timed([&](auto done) {
        link.search(0, 255, false, &ctx, nullptr, nullptr, [done](const SearchResult &) { done(); });
    });
    std::printf("silent exchange, no settling (search probe): %7.1f ms\n", exchange);
    std::printf("silent KR-40 poll:                           %7.1f ms\n", poll);
    std::printf("ADC capture, 100 samples, silent:            %7.1f s\n", adc / 1000);
    std::printf("whole address search, silent:                %7.1f s\n", search / 1000);
    server.stop();
    return 0;
}
