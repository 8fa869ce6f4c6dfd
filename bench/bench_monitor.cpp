// CPU cost of the bus monitor while it is open and a KR-40 is polled at 5 Hz:
// 5 requests and 5 replies a poll, 50 wire events a second. A minute of that
// traffic is fed as fast as it goes, the way the link thread delivers it
// (queued calls on the window's thread, one event or one poll each), with the
// list refreshed every 250 ms of traffic time and painted offscreen. Reported
// as CPU milliseconds per second of traffic; the goal is under 10 (1 % of a
// core). Also with the 10,000-frame ring already full, so every frame drops
// the oldest, and hidden (frames kept, nothing shown).
//
//   bench_monitor [minutes [case]]   (default 3 minutes a case; case 1-5 runs that case alone)
#include "BusMonitor.h"
#include "Prompts.h"

#include <QApplication>
#include <QDateTime>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace polvek;

namespace {

constexpr int PollsPerMinute = 5 * 60;
constexpr int PollMs = 200;

double CpuMs() { return 1000.0 * double(std::clock()) / CLOCKS_PER_SEC; }

QByteArray Request(int q)
{
    QByteArray f(11, '\0');
    f[0] = 0x10;
    f[1] = 0x01;
    f[2] = 'R';
    f[3] = char(q);
    int sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum += std::uint8_t(f[i]);
    f[9] = char(sum);
    f[10] = 0x16;
    return f;
}

QByteArray Reply(int q, float value)
{
    QByteArray r(13, '\0');
    r[0] = 0x10;
    r[1] = 0x01;
    r[2] = 'R';
    r[3] = 0x35; // status 0x0535: KR-40, 100 mA, 1000 V, AC, frequency and power factor
    r[4] = 0x05;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        r[5 + i] = char(bits >> (8 * i));
    int sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum += std::uint8_t(r[i]);
    r[11] = char(sum);
    r[12] = 0x16;
    Q_UNUSED(q);
    return r;
}

// One poll's events, with readings that drift a little as real ones do.
QList<WireEvent> Poll(qint64 t0, int n)
{
    const float values[5] = {22.5f + 0.01f * float(n % 97), 220.0f + 0.1f * float(n % 13), 0.1f + 0.0001f * float(n % 7),
                             0.98f, 50.0f + 0.001f * float(n % 11)};
    QList<WireEvent> events;
    for (int q = 0; q < 5; ++q) {
        const qint64 t = t0 + 30 * q;
        events.append(WireEvent{WireEvent::Sent, t, Request(q), -1});
        const int replyMs = 25 + (n + q) % 5;
        events.append(WireEvent{WireEvent::Received, t + replyMs, Reply(q, values[q]), replyMs});
    }
    return events;
}

struct Case {
    const char *name;
    bool shown;
    bool prefill; // start with the ring full
    bool perPoll; // one queued call per poll rather than per event
};

// CPU ms per second of traffic for one simulated minute.
double RunMinute(BusMonitor &monitor, const Case &c, qint64 &clock, int &pollNumber)
{
    const double start = CpuMs();
    qint64 nextRefresh = clock + BusMonitor::RefreshMs;
    for (int p = 0; p < PollsPerMinute; ++p, ++pollNumber, clock += PollMs) {
        const QList<WireEvent> events = Poll(clock, pollNumber);
        if (c.perPoll) {
            QMetaObject::invokeMethod(&monitor, [&monitor, events] { monitor.addBatch(events); }, Qt::QueuedConnection);
        } else {
            for (const WireEvent &e : events)
                QMetaObject::invokeMethod(&monitor, [&monitor, e] { monitor.add(e); }, Qt::QueuedConnection);
        }
        QCoreApplication::processEvents();
        while (clock + PollMs >= nextRefresh) {
            monitor.refresh();
            QCoreApplication::processEvents(); // the repaint
            nextRefresh += BusMonitor::RefreshMs;
        }
    }
    return (CpuMs() - start) / 60.0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int minutes = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int only = argc > 2 ? atoi(argv[2]) : 0;

    const Case cases[] = {
        {"shown, one call per event", true, false, false},
        {"shown, one call per poll", true, false, true},
        {"shown, ring full, per event", true, true, false},
        {"shown, ring full, per poll", true, true, true},
        {"hidden, per poll", false, false, true},
    };
    std::printf("KR-40 at 5 Hz: %d events per simulated second, %d simulated minute(s) per case\n", 50, minutes);
    std::printf("%-30s %10s %10s %12s\n", "case", "mean ms/s", "max ms/s", "us/event");
    int number = 0;
    for (const Case &c : cases) {
        if (++number != only && only > 0)
            continue;
        QtPrompts prompts;
        BusMonitor monitor(prompts);
        qint64 clock = QDateTime::currentMSecsSinceEpoch();
        int pollNumber = 0;
        if (c.prefill) {
            for (int p = 0; p < FrameTableModel::Capacity / 10; ++p, ++pollNumber, clock += PollMs)
                monitor.addBatch(Poll(clock, pollNumber));
        }
        if (c.shown) {
            monitor.resize(900, 500);
            monitor.show();
            // Refreshes come from the simulated clock here, not from real time.
            monitor.findChild<QTimer *>(QStringLiteral("TimerRefresh"))->stop();
            QCoreApplication::processEvents();
            monitor.TableFrames->scrollToBottom();
            QCoreApplication::processEvents();
        }
        std::vector<double> perSecond;
        for (int m = 0; m < minutes; ++m)
            perSecond.push_back(RunMinute(monitor, c, clock, pollNumber));
        double sum = 0;
        for (double v : perSecond)
            sum += v;
        const double mean = sum / double(perSecond.size());
        const double max = *std::max_element(perSecond.begin(), perSecond.end());
        std::printf("%-30s %10.3f %10.3f %12.2f\n", c.name, mean, max, 1000.0 * mean / 50.0);
        if (monitor.model()->kept() != std::min<qint64>(FrameTableModel::Capacity, qint64(pollNumber) * 10)) {
            std::fprintf(stderr, "bench_monitor: the ring holds %lld frames, expected %d\n", monitor.model()->kept(),
                         std::min(FrameTableModel::Capacity, pollNumber * 10));
            return 1;
        }
    }
    std::printf("goal: under 10 ms of CPU per second of traffic (1 %% of a core)\n");
    return 0;
}
