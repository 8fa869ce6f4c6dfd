// Time of one request/reply exchange over a pseudo-terminal through the real
// serial code, for a prompt reply, a reply paced at 9600 baud, a short reply
// and a silent line. A prompt reply must cost no timeout at all; a silent
// line must cost one read limit (11 x 13 + 10 = 153 ms), never a multiple.
//
//   bench_exchange [rounds]     (default 50; silent rounds are capped at 10)
#include "DeviceLink.h"
#include "Instrument.h"
#include "PtyServer.h"
#include "QtSerialLine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace polvek;

namespace {

struct Result {
    double median, p95, max;
    int complete;
};

Result Measure(DeviceLink &link, int rounds)
{
    std::vector<double> ms;
    int complete = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        link.SendFrame(Request::Read(0, 0));
        link.ReadReply();
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        complete += link.ReplyComplete() ? 1 : 0;
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back(), complete};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;

    sim::Instrument instrument(7, 0);
    sim::PtyServer server(instrument);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_exchange: %s\n", qPrintable(error));
        return 1;
    }
    QtSerialLine line;
    ComPort port(line);
    port.selectedPath = [&] { return server.slavePath(); };
    DeviceLink link(port);
    port.OpenPort();

    struct Case {
        const char *name;
        sim::Fault fault;
        bool paced;
        int rounds;
    };
    const Case cases[] = {
        {"prompt reply", {}, false, rounds},
        {"paced at 9600 baud", {}, true, rounds},
        {"short reply (5 bytes)", {sim::Fault::Short, 5}, false, rounds},
        {"silent line", {sim::Fault::Silent}, false, std::min(rounds, 10)},
    };
    std::printf("%-24s %8s %10s %8s %8s %9s\n", "case", "rounds", "median ms", "p95 ms", "max ms", "complete");
    for (const Case &c : cases) {
        instrument.setFault(c.fault);
        instrument.setPaced(c.paced);
        const Result r = Measure(link, c.rounds);
        std::printf("%-24s %8d %10.2f %8.2f %8.2f %9d\n", c.name, c.rounds, r.median, r.p95, r.max, r.complete);
    }
    port.ClosePort();
    server.stop();
    return 0;
}
