// What a reading costs the window's thread when the plot panel holds five
// full series (KR-40, 18,000 readings each: an hour at five a second), for
// each span:
//   add     taking the reading: kept, the oldest dropped, a redraw asked for;
//   redraw  an add and a forced refresh(): lines, axes and statistics;
//   paint   the repaint of the chart that follows a redraw;
//   live    five readings a second through the event loop: the thread's time
//           per reading, the timer's redraws and the repaints included.
// The timer redraws once per bucket of the span: every 240 ms (1 min), 2.4 s
// (10 min) or 2.5 s (60 min); the statistics change once a second. Thread time
// is what the panel itself costs; wall time also counts other programs on a busy
// machine. Goal: 1 ms per add.
//
// Then four KR-40s on one line, an hour kept of each (10 min span), one shown:
//   other   a reading of an instrument not shown: kept only;
//   pick    another instrument picked: its lines made and drawn from its history;
//   + paint the pick and the repaint that shows it;
// and the memory the three more histories take.
//
//   QT_QPA_PLATFORM=offscreen bench_plot [adds] [live seconds]   (3000, 20)
#include "PlotChartView.h"
#include "PlotPanel.h"
#include "Prompts.h"

#include <QApplication>
#include <QChartView>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineSeries>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace polvek;

namespace {

class NoPrompts final : public Prompts {
public:
    void message(QWidget *, const QString &, const QString &) override {}
    bool confirm(QWidget *, const QString &) override { return false; }
    void error(QWidget *, const QString &) override {}
    QString saveFileName(QWidget *, const QString &, const QString &, const QString &) override { return {}; }
};

qint64 now = 1797332587215;

Reading Next()
{
    static int i = 0;
    Reading r;
    r.timeUtcMs = now;
    now += 200;
    r.model = 7;
    r.status = 0x30; // KR-40 in AC: all five quantities, so five lines
    const double t = i++ * 0.2;
    const double values[] = {1500 + 40 * std::sin(t / 30), 230 + 3 * std::sin(t / 7), 6.5 + 0.2 * std::sin(t / 11),
                             0.95 + 0.02 * std::sin(t / 13), 50 + 0.05 * std::sin(t / 5)};
    for (int q = 0; q < QuantityCount; ++q) {
        r.values[std::size_t(q)].state = i % 97 == 0 ? QuantityReading::NoReply : QuantityReading::Value;
        r.values[std::size_t(q)].si = values[q];
    }
    return r;
}

// Wall time, and the thread's own processor time, which other programs on a
// busy machine do not inflate.
double ThreadMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Figures {
    double median, max, cpuMedian, cpuMax;
};

template <class F>
Figures Time(int rounds, F &&body)
{
    std::vector<double> wall, cpu;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        const double cpu0 = ThreadMs();
        body();
        cpu.push_back(ThreadMs() - cpu0);
        wall.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], cpu.back()};
}

// Bytes the heap has handed out and not taken back.
double HeapBytes() { return double(mallinfo2().uordblks); }

void Print(int span, const char *step, const Figures &f, const char *note)
{
    std::printf("%2d min  %-7s %7.3f %7.3f   %7.3f %7.3f   %s\n", span, step, f.median, f.max, f.cpuMedian, f.cpuMax, note);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int adds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;
    const int liveSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    NoPrompts prompts;
    PlotPanel panel(prompts);
    panel.resize(1000, 650);
    panel.show();
    QApplication::processEvents();
    for (qsizetype i = 0; i < PlotPanel::MaxPoints; ++i)
        panel.add(Next());
    std::printf("bench_plot: KR-40, %d series of %lld readings, panel %dx%d\n", int(panel.series().size()),
                static_cast<long long>(panel.pointCount(0)), panel.width(), panel.height());
    std::printf("ms per step     wall: median   max    thread: median   max\n");

    for (int span : {1, 10, 60}) {
        panel.setSpanMinutes(span);
        panel.refresh();
        QApplication::processEvents();
        const Figures add = Time(adds, [&] { panel.add(Next()); });
        const Figures redraw = Time(std::max(10, adds / 10), [&] {
            panel.add(Next());
            panel.refresh();
        });
        const Figures paint = Time(30, [&] { panel.ChartViewPlot->grab(); });
        char note[64];
        std::snprintf(note, sizeof note, "%d adds", adds);
        Print(span, "add", add, note);
        qsizetype drawn = 0;
        for (const QLineSeries *line : panel.series())
            drawn += line->count();
        std::snprintf(note, sizeof note, "add + refresh, %d rounds, %lld points drawn", std::max(10, adds / 10),
                      static_cast<long long>(drawn));
        Print(span, "redraw", redraw, note);
        Print(span, "paint", paint, "whole chart, 30 rounds");
        // Five readings a second for a while, through the event loop: everything
        // the window's thread then does for the panel, timer, redraws and repaints.
        QTimer feed;
        int fed = 0;
        QObject::connect(&feed, &QTimer::timeout, [&] {
            panel.add(Next());
            ++fed;
        });
        QEventLoop loop;
        QTimer::singleShot(liveSeconds * 1000, &loop, &QEventLoop::quit);
        const double cpu0 = ThreadMs();
        feed.start(200);
        loop.exec();
        feed.stop();
        std::printf("%2d min  live    %.3f ms of thread time per reading   (%d readings in %d s)\n", span,
                    (ThreadMs() - cpu0) / fed, fed, liveSeconds);
        if (panel.pointCount(0) != PlotPanel::MaxPoints)
            std::printf("kept %lld readings, not %lld\n", static_cast<long long>(panel.pointCount(0)),
                        static_cast<long long>(PlotPanel::MaxPoints));
    }

    // Four instruments: the one above at address 0 and three more.
    panel.setSpanMinutes(10);
    const double before = HeapBytes();
    for (int address = 1; address <= 3; ++address)
        for (qsizetype i = 0; i < PlotPanel::MaxPoints; ++i) {
            Reading r = Next();
            r.address = address;
            panel.add(r);
        }
    const double after = HeapBytes();
    std::printf("\nfour KR-40s, %lld readings kept of each; shown: address %d\n",
                static_cast<long long>(panel.pointCount(3)), panel.address());
    std::printf("memory: %.1f MB of heap for three more histories, %.0f bytes per reading\n",
                (after - before) / (1024 * 1024), (after - before) / double(3 * PlotPanel::MaxPoints));
    int k = 0;
    const Figures other = Time(adds, [&] {
        Reading r = Next();
        r.address = 1 + k++ % 3;
        panel.add(r);
    });
    const Figures pick = Time(40, [&] { panel.showInstrument(k++ % 4); });
    const Figures shown = Time(40, [&] {
        panel.showInstrument(k++ % 4);
        panel.ChartViewPlot->grab();
    });
    char note[64];
    std::snprintf(note, sizeof note, "%d adds, to the three not shown", adds);
    Print(10, "other", other, note);
    Print(10, "pick", pick, "showInstrument(), 40 rounds");
    Print(10, "+ paint", shown, "pick and repaint, 40 rounds");
    return 0;
}
