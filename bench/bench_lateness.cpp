// How late the window's event loop runs while the program talks to the
// simulated instrument over a pseudo-terminal. A 5 ms timer on the window's
// thread records how late each of its ticks fires; a window that waits on
// the line shows it here as ticks hundreds of milliseconds late.
//
// Cases: polling a KR-40 that answers at once, at 9600-baud pace, not at all
// and 520 ms late, each with the requests it was sent and the polls that
// brought every value, per second; a whole silent address search; an ADC
// capture of 500 samples. Then the poll period and the process CPU of polling
// a KR-40 for a while.
//
// With more instruments, KR-40s at addresses 0, 1, 2 ... share the line and
// are all polled; the one at 0 is shown and takes the fault of a case (the
// search: all are silent). Requests count the whole line, polls with every
// value every instrument's; the poll period is that of the one shown.
//
//   bench_lateness [seconds per polling case] [instruments]   (default 5, 1)
#include "FakePrompts.h"
#include "Instrument.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Session.h"
#include "UnitADC.h"
#include "UnitFindApparat.h"
#include "Widgets.h"
#include "mainTarvo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QAction>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace polvek;

namespace {

// Lateness of a 5 ms timer, in ms, for as long as it runs.
class LatenessProbe {
public:
    LatenessProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double now = clock_.nsecsElapsed() / 1e6;
            if (last_ >= 0)
                late_.push_back(std::max(0.0, now - last_ - 5.0));
            last_ = now;
        });
    }
    void start()
    {
        late_.clear();
        last_ = -1;
        clock_.start();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    void print(const char *name)
    {
        std::vector<double> v = late_;
        if (v.empty()) {
            std::printf("%-28s no ticks\n", name);
            return;
        }
        std::sort(v.begin(), v.end());
        const auto at = [&](double p) { return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]; };
        std::printf("%-28s ticks %6zu   median %6.2f ms   p99 %6.2f ms   max %6.2f ms\n", name, v.size(), at(0.5),
                    at(0.99), v.back());
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = -1;
    std::vector<double> late_;
};

// Runs the event loop for ms, asleep when there is nothing to do.
void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int Instruments = 1;

struct Bench {
    explicit Bench(int model, int address = 0) : instrument(model, address), server(instrument)
    {
        QList<int> addresses{address};
        for (int a = 1; a < Instruments; ++a) {
            others.push_back(std::make_unique<sim::Instrument>(model, a));
            server.addInstrument(others.back().get());
            addresses << a;
        }
        if (!server.start())
            qFatal("pty");
        window = std::make_unique<TFormMain>(line, prompts, [] { return QString(QChar(u'\0')); });
        window->ComboBoxNumCom->insertItem(0, server.slavePath());
        window->ComboBoxNumCom->setCurrentIndex(0);
        if (Instruments > 1)
            window->session().setAddresses(addresses);
    }
    // Every instrument on the line.
    template <class F>
    void each(F &&f)
    {
        f(instrument);
        for (auto &i : others)
            f(*i);
    }
    ~Bench()
    {
        window.reset();
        server.stop();
    }
    sim::Instrument instrument;
    std::vector<std::unique_ptr<sim::Instrument>> others; // addresses 1, 2 ...
    sim::PtyServer server;
    QtSerialLine line;
    FakePrompts prompts;
    std::unique_ptr<TFormMain> window;
};

void Polling(const char *name, bool paced, sim::Fault fault, int seconds)
{
    Bench b(7);
    b.each([&](sim::Instrument &i) {
        i.setAc(true);
        i.setPaced(paced);
    });
    int whole = 0;
    QObject::connect(&b.window->session(), &Session::reading, [&](const Reading &r) {
        bool all = r.model == 7;
        for (const QuantityReading &q : r.values)
            all = all && q.state != QuantityReading::NoReply;
        whole += all ? 1 : 0;
    });
    b.window->SpeedButtonStart->click();
    Wait(500);
    b.instrument.setFault(fault);
    const std::size_t framesBefore = b.instrument.frames().size();
    whole = 0;
    LatenessProbe probe;
    probe.start();
    Wait(seconds * 1000);
    probe.stop();
    probe.print(name);
    std::printf("%-28s requests %.1f/s, polls with every value %.1f/s\n", "", double(b.instrument.frames().size() - framesBefore) / seconds,
                double(whole) / seconds);
}

void Search()
{
    // Nothing answers at any address: 256 read limits.
    Bench b(7, 0);
    b.each([](sim::Instrument &i) { i.setFault({sim::Fault::Silent}); });
    LatenessProbe probe;
    b.window->showSearchDialog = [&] {
        QTimer::singleShot(0, [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<TFormFindApparat *>(w))
                    d->ButtonFind->click();
        });
        ShowFindApparat(*b.window);
    };
    probe.start();
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QObject::connect(b.window.get(), &TFormMain::stateChanged, &loop, [&](RunState s) {
        if (s == RunState::Idle)
            loop.quit();
    });
    b.window->SpeedButtonStart->click();
    loop.exec();
    probe.stop();
    std::printf("(silent search took %.1f s)\n", t.elapsed() / 1000.0);
    probe.print("silent search, 256 addresses");
}

void Adc()
{
    Bench b(7);
    QTemporaryDir dir;
    b.prompts.saveAnswer = dir.filePath(QStringLiteral("adc.txt"));
    b.window->ComboBoxType->setCurrentIndex(7);
    LatenessProbe probe;
    b.window->showAdcDialog = [&] {
        QTimer::singleShot(0, [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<TFormADC *>(w)) {
                    d->SpinEditNum->setValue(500);
                    d->ButtonRead->click();
                }
        });
        QTimer::singleShot(50, [&] {
            // Closes the dialog once the capture is over.
            auto *poll = new QTimer;
            QObject::connect(poll, &QTimer::timeout, [poll] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *d = qobject_cast<TFormADC *>(w); d && !d->Capturing()) {
                        poll->deleteLater();
                        d->ButtonCancel->click();
                    }
            });
            poll->start(20);
        });
        ShowADC(*b.window);
    };
    probe.start();
    b.window->Action1->trigger();
    probe.stop();
    probe.print("ADC capture, 500 samples");
}

void PollPeriodAndCpu(int seconds)
{
    Bench b(7);
    b.each([](sim::Instrument &i) { i.setAc(true); });
    std::vector<double> at;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(b.window.get(), &TFormMain::readingShown, [&] { at.push_back(clock.nsecsElapsed() / 1e6); });
    b.window->SpeedButtonStart->click();
    Wait(1000);
    at.clear();
    const double cpu0 = CpuSeconds();
    const qint64 wall0 = clock.elapsed();
    Wait(seconds * 1000);
    const double cpu = CpuSeconds() - cpu0;
    const double wall = double(clock.elapsed() - wall0) / 1000.0;
    double period = 0;
    if (at.size() > 1)
        period = (at.back() - at.front()) / double(at.size() - 1);
    std::printf("KR-40 poll period %.1f ms over %zu polls; CPU %.2f %% of one core (whole process)\n", period,
                at.size(), 100.0 * cpu / wall);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Instruments = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 255) : 1;
    std::printf("Event-loop lateness of a 5 ms timer on the window's thread; %d instrument%s on the line\n", Instruments,
                Instruments == 1 ? "" : "s");
    Polling("KR-40 polled, prompt", false, {}, seconds);
    Polling("KR-40 polled, 9600 baud", true, {}, seconds);
    Polling("KR-40 polled, silent", false, {sim::Fault::Silent}, seconds);
    Polling("KR-40 polled, 520 ms late", false, {sim::Fault::Late, 0, 520}, seconds);
    Search();
    Adc();
    PollPeriodAndCpu(std::max(seconds, 10));
    return 0;
}
