// Does publishing hold up polling in the window? The main window polls a
// simulated KR-40 over a pseudo-terminal every 200 ms and publishes each reading
// shown, against: publishing off; no broker listening; a listener on 127.0.0.1
// that accepts the connection and never answers; a real broker; and a real
// broker stopped a fifth of the way in and started again at two fifths.
// The poll period is taken from the readings themselves (when each poll
// began), so it covers the timer, the link thread and the window's thread.
// Goal: every period within 5 % of 200 ms.
//
//   bench_poll_mqtt [seconds per case]   (default 20)

#include "MqttBroker.h"
#include "WindowBench.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QLabel>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace polvek;

namespace {

constexpr double PeriodMs = 200;

struct Figures {
    std::vector<double> periodsMs;
    qint64 readings = 0;
    qint64 published = 0;
    qint64 missed = 0;
    QString state;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Polls for `seconds` with the given options; `during(second)` runs once a second.
Figures Run(const MqttOptions &options, int seconds, const std::function<void(int)> &during = {})
{
    Figures f;
    WindowBench b(7, 0, WindowBench::Pty);
    TFormMain &w = b.w();
    w.SetMqttOptions(options);
    qint64 last = -1;
    QObject::connect(&w, &TFormMain::readingShown, [&](const Reading &r) {
        if (last >= 0)
            f.periodsMs.push_back(double(r.timeUtcMs - last));
        last = r.timeUtcMs;
        ++f.readings;
    });
    if (!b.start() || !w.Polling()) {
        std::fprintf(stderr, "polling did not start\n");
        return f;
    }
    // A plain event loop, as the program runs: QTest::qWait sleeps between its
    // rounds and would make the window's timer late.
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer each;
    int second = 0;
    QObject::connect(&each, &QTimer::timeout, [&] {
        if (during)
            during(++second);
    });
    end.start(seconds * 1000);
    each.start(1000);
    loop.exec();
    each.stop();
    w.SpeedButtonStopClick();
    f.published = w.publisher() ? w.publisher()->publishedCount() : 0;
    f.missed = w.publisher() ? w.publisher()->missedCount() : 0;
    f.state = w.StaticTextMqtt->text();
    return f;
}

void Print(const char *name, const Figures &f)
{
    std::printf("%s\n", name);
    if (f.periodsMs.empty()) {
        std::printf("  no readings\n");
        return;
    }
    const auto [low, high] = std::minmax_element(f.periodsMs.begin(), f.periodsMs.end());
    const double worst = std::max(*high - PeriodMs, PeriodMs - *low);
    const auto outside = std::count_if(f.periodsMs.begin(), f.periodsMs.end(),
                                       [](double p) { return std::abs(p - PeriodMs) > PeriodMs * 0.05; });
    std::printf("  period   median %6.1f ms  p95 %6.1f ms  min %6.1f ms  max %6.1f ms\n",
                Percentile(f.periodsMs, 0.5), Percentile(f.periodsMs, 0.95), *low, *high);
    std::printf("           worst deviation %.1f %%, %lld of %zu periods off by more than 5 %%\n",
                100.0 * worst / PeriodMs, static_cast<long long>(outside), f.periodsMs.size());
    std::printf("  readings %lld shown, %lld published, %lld not published; status row \"%s\"\n",
                static_cast<long long>(f.readings), static_cast<long long>(f.published),
                static_cast<long long>(f.missed), qUtf8Printable(f.state));
    std::fflush(stdout);
}

MqttOptions Local(int port)
{
    MqttOptions o;
    o.enabled = true;
    o.settings.host = QStringLiteral("127.0.0.1");
    o.settings.port = port;
    o.settings.topicPrefix = QStringLiteral("bench/window");
    return o;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    std::printf("Window polling a KR-40 every %.0f ms, %d s per case\n\n", PeriodMs, seconds);

    Print("publishing off", Run(MqttOptions{}, seconds));
    Print("no broker listening", Run(Local(mqtttest::FreePort()), seconds));
    {
        mqtttest::FakeBroker silent(mqtttest::FakeBroker::Mode::Silent);
        Print("a listener that never answers", Run(Local(silent.port()), seconds));
    }
    mqtttest::Broker broker;
    if (const QString error = broker.start(); !error.isEmpty()) {
        std::printf("real broker: skipped (%s)\n", qUtf8Printable(error));
        return 0;
    }
    Print("broker up", Run(Local(broker.port()), seconds));
    Print("broker stopped and started again", Run(Local(broker.port()), seconds, [&](int second) {
              // Back before the third try (1, 2, 4 s after the loss), so the
              // run also shows the publisher coming back.
              if (second == seconds / 5)
                  broker.stop();
              if (second == 2 * seconds / 5)
                  (void)broker.start();
          }));
    return 0;
}
