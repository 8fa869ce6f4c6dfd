// Does publishing ever hold up polling? A thread with an event loop, like the
// window's or the command-line reader's, calls MqttPublisher::publish() with a
// KR-40 reading every 200 ms, against a broker that is not there, one that
// accepts the connection and never answers, and, when mosquitto is installed,
// a real one on 127.0.0.1 that is stopped and started again mid-run. Prints the
// median and largest period between two calls and time inside publish().
// Goal: every period within 5 % of 200 ms.
//   bench_mqtt [seconds per case, default 20]

#include "MqttBroker.h"
#include "MqttPublisher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace polvek;
using Clock = std::chrono::steady_clock;

namespace {

// Sets both the timer interval and the length of a run: 20 s gives 20 * 1000 / 200 = 100 calls.
constexpr int PeriodMs = 200;

// The first value grows by 0.01 with n and the rest stay fixed, so successive readings differ in
// one quantity.
Reading Kr40(int n)
{
    Reading r;
    r.timeUtcMs = QDateTime::currentMSecsSinceEpoch();
    r.address = 0;
    r.model = 7;
    r.status = 0x00E0;
    const double si[QuantityCount] = {1500.25 + n * 0.01, 229.9, 6.525, 0.98, 50.01};
    // Each value is narrowed to single precision and decoded from its bits, so 229.9 ends up as
    // the nearest float rather than the double in the table.
    for (int q = 0; q < QuantityCount; ++q) {
        r.values[std::size_t(q)] = DecodedQuantity(7, Quantity(q), SentNumber::single(SingleBits(float(si[q]))));
    }
    return r;
}

// Filled on the polling thread and printed by the main one after that thread has ended, so it
// needs no lock. A run of 100 calls leaves 100 call times but 99 periods, since the first tick has
// nothing before it.
struct Figures {
    std::vector<double> periodsMs;
    std::vector<double> callsUs;
    qint64 published = 0;
    qint64 missed = 0;
    QStringList events;
};

// Lives on the polling thread, as a link thread's subscriber would.
class Poller : public QObject {
public:
    // No settings: the timer alone, the machine's own jitter.
    Poller(std::optional<MqttSettings> settings, int seconds, Figures &out)
        : settings_(std::move(settings)), seconds_(seconds), out_(out)
    {
    }

    // Runs on the polling thread, unlike the constructor. The timer and the publisher are made
    // here so that they belong to that thread and its event loop.
    void run()
    {
        timer_ = new QTimer(this);
        // Qt's default coarse timer may be off by 5 % of its interval, which is the whole
        // tolerance being measured.
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(PeriodMs);
        connect(timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_->start();
        if (!settings_)
            return;
        publisher_ = new MqttPublisher(this);
        const auto t0 = Clock::now();
        auto stamp = [t0] {
            return QString::number(std::chrono::duration<double>(Clock::now() - t0).count(), 'f', 1) + " s ";
        };
        connect(publisher_, &MqttPublisher::stateChanged, this, [this, stamp](MqttPublisher::State s) {
            // Indexed by the numeric value of the state, so the order here must follow that of the
            // enum.
            static const char *names[] = {"off", "connecting", "connected", "reconnecting"};
            out_.events << stamp() + QString::fromLatin1(names[int(s)]);
        });
        connect(publisher_, &MqttPublisher::failed, this, [this, stamp](const QString &t) { out_.events << stamp() + t; });
        connect(publisher_, &MqttPublisher::notice, this, [this, stamp](const QString &t) { out_.events << stamp() + t; });
        // Started after the connections above, so that a signal sent from within start() is
        // recorded too.
        publisher_->start(*settings_);
    }

    // Must be set before the thread starts: tick() calls it without a check, on the polling
    // thread.
    std::function<void()> done;

private:
    void tick()
    {
        // Taken on entry, so a period runs from tick to tick and a slow publish() shows up only if
        // it delays the next tick.
        const auto now = Clock::now();
        if (n_ > 0)
            out_.periodsMs.push_back(std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
        const Reading r = Kr40(n_++);
        // The reading is built before this point, so its cost stays out of the call time. In the
        // baseline the figure is just the cost of reading the clock.
        const auto a = Clock::now();
        if (publisher_)
            publisher_->publish(r);
        out_.callsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        // n_ already counts this tick, so a 20 s run ends on its hundredth.
        if (n_ >= seconds_ * 1000 / PeriodMs) {
            timer_->stop();
            if (publisher_) {
                // The counts are read after the stop has been waited for. The wait may block this
                // thread, since the timer is stopped and no more periods are taken.
                publisher_->stop();
                publisher_->waitStopped(3000);
                out_.published = publisher_->publishedCount();
                out_.missed = publisher_->missedCount();
            }
            done();
        }
    }

    std::optional<MqttSettings> settings_;
    int seconds_;
    // Belongs to Run(), which joins the thread before it returns.
    Figures &out_;
    MqttPublisher *publisher_ = nullptr;
    QTimer *timer_ = nullptr;
    Clock::time_point last_;
    int n_ = 0;
};

// Sorts its own copy, leaving the caller's order alone. For an even count it takes the upper of
// the two middle values: index 50 of 100.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Max(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Runs one case; `during` is called on this thread at each second, for a broker
// that should come and go.
Figures Run(const std::optional<MqttSettings> &settings, int seconds, const std::function<void(int second)> &during = {})
{
    Figures f;
    QThread thread;
    auto *poller = new Poller(settings, seconds, f);
    poller->moveToThread(&thread);
    QEventLoop wait;
    // Called on the polling thread, so the quit is queued to the thread that owns the loop.
    poller->done = [&] { QMetaObject::invokeMethod(&wait, [&] { wait.quit(); }, Qt::QueuedConnection); };
    QObject::connect(&thread, &QThread::started, poller, [poller] { poller->run(); });
    // The deferred delete is carried out as the thread finishes, so the poller and its child timer
    // and publisher are gone once wait() returns.
    QObject::connect(&thread, &QThread::finished, poller, &QObject::deleteLater);
    thread.start();
    QTimer clock;
    int second = 0;
    // Counts timeouts on the calling thread. A slow callback can make the count lag, but it does
    // not hold up the poller.
    QObject::connect(&clock, &QTimer::timeout, [&] {
        if (during)
            during(++second);
    });
    clock.start(1000);
    wait.exec();
    clock.stop();
    thread.quit();
    thread.wait();
    return f;
}

// With 99 periods and p = 0.95 the index is 94, the 95th smallest. The clamp keeps p = 1 within
// the array.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Needs at least one period, because the extremes are dereferenced; the 3 s minimum in main()
// gives 14.
void Print(const char *name, const Figures &f)
{
    const auto [low, high] = std::minmax_element(f.periodsMs.begin(), f.periodsMs.end());
    // The larger of the overshoot and the undershoot: extremes of 195 and 212 ms give 12 ms,
    // printed as 6.0 %.
    const double worst = std::max(*high - PeriodMs, PeriodMs - *low);
    const auto outside = std::count_if(f.periodsMs.begin(), f.periodsMs.end(),
                                       [](double p) { return std::abs(p - PeriodMs) > PeriodMs * 0.05; });
    std::printf("%s\n", name);
    std::printf("  period     median %7.2f ms  p95 %7.2f ms  min %7.2f ms  max %7.2f ms\n", Median(f.periodsMs),
                Percentile(f.periodsMs, 0.95), *low, *high);
    std::printf("             worst deviation %.1f %%, %lld of %zu periods off by more than 5 %%\n",
                100.0 * worst / PeriodMs, static_cast<long long>(outside), f.periodsMs.size());
    std::printf("  publish()  median %7.1f us  p95 %7.1f us  max %7.1f us\n", Median(f.callsUs),
                Percentile(f.callsUs, 0.95), Max(f.callsUs));
    std::printf("  readings   %lld published, %lld not published\n", static_cast<long long>(f.published),
                static_cast<long long>(f.missed));
    for (const QString &e : f.events)
        std::printf("  %s\n", qUtf8Printable(e));
    // A case takes many seconds, so each result is pushed out at once even when the output is
    // piped.
    std::fflush(stdout);
}

MqttSettings Local(int port)
{
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.topicPrefix = QStringLiteral("bench/mqtt");
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    std::printf("bench_mqtt: publish() every %d ms for %d s per case, KR-40 readings, broker on 127.0.0.1\n\n",
                PeriodMs, seconds);

    // Shows the jitter of the machine itself, against which the later cases are to be read.
    Print("baseline: the timer alone, no publisher", Run(std::nullopt, seconds));
    Print("no broker listening", Run(Local(mqtttest::FreePort()), seconds));

    // Takes the connection and never says a word: the publisher gives up after
    // the keep-alive (10 s) and publish() goes on being called.
    QTcpServer silent;
    // No port is given, so the system picks a free one, read back with serverPort(). Connections
    // are accepted while Run() spins its loop on this thread.
    silent.listen(QHostAddress::LocalHost);
    QList<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = silent.nextPendingConnection())
            held << s;
    });
    Print("listener that accepts and never answers", Run(Local(silent.serverPort()), seconds));

    if (mqtttest::Broker::Program().isEmpty()) {
        std::printf("broker stopped and started again: skipped, no mosquitto installed\n");
        return 0;
    }
    mqtttest::Broker broker;
    if (const QString e = broker.start(); !e.isEmpty()) {
        std::printf("broker stopped and started again: skipped, %s\n", qUtf8Printable(e));
        return 0;
    }
    Print("broker up the whole time", Run(Local(broker.port()), seconds));
    // For 20 s this is 6: the broker stops at second 6 and starts at 12. The shortest run, 3 s,
    // gives 1 and 2.
    const int third = std::max(1, seconds / 3);
    Print("broker stopped after a third of the run, started again after two thirds",
          Run(Local(broker.port()), seconds, [&](int second) {
              if (second == third)
                  broker.stop();
              else if (second == 2 * third)
                  broker.start();
          }));
    return 0;
}
