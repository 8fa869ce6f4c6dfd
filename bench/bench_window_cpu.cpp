// What the window costs while it polls, against the least any window showing
// the same things could cost. Each case runs in a process of its own (this
// program started again), so its CPU and memory are its own; the simulated
// instruments it reads are served from this process on a pseudo-terminal, so
// their cost is not counted:
//
//   floor  a bare Qt window with the window's widgets that show readings (five
//          value labels in group boxes, the status line, the activity bar, the
//          counters, a table row), laid out as in the window and as large,
//          their texts changed five times a second, nothing else
//   one    the window polling one KR-40 in AC (five quantities)
//   eight  the window polling eight KR-40s in AC on one line, answering at
//          once: as many readings as the window and the link thread can take
//          (about 40 a second, 200 exchanges)
//   eight-9600  the same eight sending at the pace of a real 9600-baud line,
//          which carries about eight of their readings a second
//   eight-plot  the eight answering at once with the plot open beside the
//          window, a line of each instrument's power on it (the 10 min span)
//   stop   the window after Старт and Стоп, nothing changing
//
// Each process shows its window (offscreen under QT_QPA_PLATFORM=offscreen,
// which is set when no platform is given), settles for two seconds, then
// counts its own CPU time (user and system, every thread) and the readings
// shown for the seconds given. The cases run one after another, round after
// round, and the median of the rounds is printed: CPU as a share of one core
// and per reading, the window thread's own CPU, readings a second, resident
// memory at the end, and the ratio to the floor's CPU.
//
//   bench_window_cpu [seconds per case [rounds [case...]]]   (default 20 s, 3 rounds, all cases)
//
// For a profile, one case runs in this process with its instruments served on
// a thread of its own (callgrind --separate-threads=yes keeps them apart); only
// the seconds measured are counted:
//
//   valgrind --tool=callgrind --separate-threads=yes bench/bench_window_cpu --profile one 20
#include "Instrument.h"
#include "PlotChartView.h"
#include "PlotPanel.h"
#include "Prompts.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Resident.h"
#include "Session.h"
#include "Widgets.h"
#include "mainTarvo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/resource.h>
// Under callgrind only the seconds measured are counted, not the start.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define POLVEK_PROFILE_ZERO() CALLGRIND_ZERO_STATS
#define POLVEK_PROFILE_DUMP() CALLGRIND_DUMP_STATS
#else
#define POLVEK_PROFILE_ZERO()
#define POLVEK_PROFILE_DUMP()
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

using namespace polvek;

namespace {

constexpr int SettleMs = 2000;
const QStringList AllCases = {QStringLiteral("floor"),      QStringLiteral("one"),        QStringLiteral("eight"),
                              QStringLiteral("eight-9600"), QStringLiteral("eight-plot"), QStringLiteral("stop")};

int Instruments(const QString &name)
{
    return name.startsWith(QLatin1String("eight")) ? 8 : name == QLatin1String("floor") ? 0 : 1;
}

// Instruments that send at the pace of a real 9600-baud line, not at once.
bool Paced(const QString &name) { return name.endsWith(QLatin1String("-9600")); }

// The CPU time of the calling thread alone: the window's, in a case's process.
double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double CpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1000.0
        + (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1000.0;
}

void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The floor: the window's widgets that show readings, laid out as the window
// lays them out and as large, their texts changed five times a second by a
// plain timer, with nothing behind them.
class FloorWindow : public QWidget {
public:
    explicit FloorWindow(QSize size)
    {
        QFont readoutFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        readoutFont.setPixelSize(40);
        auto *readouts = new QGridLayout;
        const char *captions[] = {"P", "U", "I", "F", "Cos()"};
        for (int i = 0; i < 5; ++i) {
            auto *box = new QGroupBox(QString::fromLatin1(captions[i]), this);
            labels_[i] = new QLabel(QStringLiteral("000"), box);
            labels_[i]->setFont(readoutFont);
            labels_[i]->setMinimumWidth(QFontMetrics(readoutFont).horizontalAdvance(QString(13, u'0')));
            (new QVBoxLayout(box))->addWidget(labels_[i]);
            readouts->addWidget(box, (i + 1) / 2, i == 0 ? 0 : (i + 1) % 2, 1, i == 0 ? 2 : 1);
        }
        table_ = new QTableWidget(1, 5, this);
        for (int c = 0; c < 5; ++c)
            table_->setItem(0, c, new QTableWidgetItem);
        table_->item(0, 0)->setText(QStringLiteral("0"));
        table_->item(0, 1)->setText(QStringLiteral("KR-40"));
        table_->item(0, 3)->setText(QStringLiteral("на связи"));
        status_ = new QLabel(this);
        bar_ = new QProgressBar(this);
        bar_->setTextVisible(false);
        bar_->setMaximumHeight(12);
        counters_ = new QLabel(this);
        counters_->setWordWrap(true);
        auto *all = new QVBoxLayout(this);
        all->addLayout(readouts, 1);
        all->addWidget(table_);
        all->addWidget(status_);
        all->addWidget(bar_);
        all->addWidget(counters_);
        resize(size);
        timer_.setInterval(200);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { change(); });
        timer_.start();
    }
    qint64 changes = 0;

private:
    void change()
    {
        ++changes;
        const QLocale locale;
        const double t = double(changes);
        const double values[5] = {22.5 + 0.01 * std::fmod(t, 97), 220 + 0.1 * std::fmod(t, 13),
                                  0.1 + 0.0001 * std::fmod(t, 7), 50 + 0.001 * std::fmod(t, 11), 0.98};
        const char *units[5] = {"   W", "   V", "   A", "   Hz", ""};
        for (int i = 0; i < 5; ++i)
            labels_[i]->setText(locale.toString(values[i], 'f', 4) + QLatin1String(units[i]));
        status_->setText(QStringLiteral("Регистр состояния  %1").arg(0x0535 + int(changes % 2), 4, 16, QLatin1Char('0')));
        bar_->setValue(int(changes * 5 % 100));
        counters_->setText(QStringLiteral("Запросов: %1   ответов: %1   нет ответа: 0   коротких: 0   негодных: 0   "
                                          "потерь связи: 0   ответ: 25 мс, в среднем 25.3 мс")
                               .arg(changes * 5));
        table_->item(0, 2)->setText(labels_[0]->text().simplified());
        table_->item(0, 4)->setText(locale.toString(5.0 - 0.1 * double(changes % 2), 'f', 1));
    }

    std::array<QLabel *, 5> labels_{};
    QLabel *status_;
    QLabel *counters_;
    QProgressBar *bar_;
    QTableWidget *table_;
    QTimer timer_;
};

// One case in this process, reading the instruments on path (none for the
// floor, which takes the window's size instead); prints "cpu_ms readings
// resident_kb seconds".
int RunCase(const QString &name, const QString &path, int seconds)
{
    // The line outlives the window, whose link thread uses it.
    QtPrompts prompts;
    QtSerialLine line;
    std::unique_ptr<QWidget> shown;
    qint64 readings = 0;
    std::function<qint64()> count;
    if (name == QLatin1String("floor")) {
        const QList<QString> size = path.split(u'x');
        auto *floor = new FloorWindow(QSize(size.value(0).toInt(), size.value(1).toInt()));
        shown.reset(floor);
        count = [floor] { return floor->changes; };
    } else {
        auto *w = new TFormMain(line, prompts, [] { return QString(QChar(u'\0')); });
        shown.reset(w);
        w->ComboBoxNumCom->insertItem(0, path);
        w->ComboBoxNumCom->setCurrentIndex(0);
        QList<int> addresses;
        for (int a = 0; a < Instruments(name); ++a)
            addresses << a;
        w->session().setAddresses(addresses);
        QObject::connect(&w->session(), &Session::reading, [&readings] { ++readings; });
        count = [&readings] { return readings; };
        w->show();
        w->SpeedButtonStart->click();
        QElapsedTimer clock;
        clock.start();
        while (!w->Polling() && clock.elapsed() < 10000)
            Wait(20);
        if (!w->Polling()) {
            std::fprintf(stderr, "bench_window_cpu: %s did not start polling\n", qUtf8Printable(name));
            return 1;
        }
        if (name == QLatin1String("stop"))
            w->SpeedButtonStop->click();
        if (name == QLatin1String("eight-plot")) {
            PlotPanel *plot = w->plot();
            w->ButtonPlot->click();
            clock.restart();
            const auto known = [&] {
                return std::count_if(addresses.begin(), addresses.end(),
                                     [&](int a) { return !plot->data().seriesOf(a).isEmpty(); });
            };
            while (known() < addresses.size() && clock.elapsed() < 10000)
                Wait(20);
            QList<PlotModel::Series> power;
            for (int a : addresses)
                power.append({a, 0});
            plot->data().choose(power);
            if (plot->series().size() != addresses.size()) {
                std::fprintf(stderr, "bench_window_cpu: the plot shows %d lines\n", int(plot->series().size()));
                return 1;
            }
        }
    }
    shown->show();
    Wait(SettleMs);
    POLVEK_PROFILE_ZERO();
    const double cpu0 = CpuMs();
    const double window0 = ThreadCpuMs();
    const qint64 readings0 = count();
    QElapsedTimer clock;
    clock.start();
    Wait(seconds * 1000);
    const double cpu = CpuMs() - cpu0;
    const double window = ThreadCpuMs() - window0;
    POLVEK_PROFILE_DUMP();
    const double wall = double(clock.elapsed()) / 1000.0;
    std::printf("%.1f %lld %lld %.3f %.1f\n", cpu, static_cast<long long>(count() - readings0),
                static_cast<long long>(ResidentKb()), wall, window);
    std::fflush(stdout);
    return 0;
}

struct Figures {
    double cpuMs = 0;
    double readings = 0;
    double residentKb = 0;
    double seconds = 1;
    double windowMs = 0; // of the window's thread alone
};

// The instruments of a case, served on a pseudo-terminal of this process.
struct Served {
    std::vector<std::unique_ptr<sim::Instrument>> instruments;
    sim::PtyServer server;

    bool start(int count, bool paced)
    {
        for (int a = 0; a < count; ++a) {
            instruments.push_back(std::make_unique<sim::Instrument>(7, a));
            instruments.back()->setAc(true);
            instruments.back()->setPaced(paced);
            server.addInstrument(instruments.back().get());
        }
        QString error;
        if (!server.start(&error)) {
            std::fprintf(stderr, "bench_window_cpu: %s\n", qUtf8Printable(error));
            return false;
        }
        return true;
    }
};

// The size the window takes when shown, as "WxH": the floor's size.
QString WindowSize()
{
    QtPrompts prompts;
    QtSerialLine line;
    TFormMain w(line, prompts, [] { return QString(QChar(u'\0')); });
    w.show();
    Wait(100);
    return QStringLiteral("%1x%2").arg(w.width()).arg(w.height());
}

std::optional<Figures> RunChild(const QString &name, int seconds, const QString &windowSize)
{
    Served served;
    if (!served.start(Instruments(name), Paced(name)))
        return std::nullopt;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), name,
                 name == QLatin1String("floor") ? windowSize : served.server.slavePath(), QString::number(seconds)});
    if (!child.waitForFinished((seconds + 30) * 1000) || child.exitCode() != 0) {
        child.kill();
        child.waitForFinished();
        std::fprintf(stderr, "bench_window_cpu: the %s case failed\n", qUtf8Printable(name));
        return std::nullopt;
    }
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    if (f.size() < 5)
        return std::nullopt;
    return Figures{f[0].toDouble(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble()};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);

    if (args.value(0) == QLatin1String("--child"))
        return RunCase(args.value(1), args.value(2), args.value(3).toInt());
    if (args.value(0) == QLatin1String("--profile")) {
        const QString name = args.value(1, QStringLiteral("one"));
        Served served;
        if (!served.start(Instruments(name), Paced(name)))
            return 1;
        return RunCase(name, name == QLatin1String("floor") ? WindowSize() : served.server.slavePath(),
                       args.value(2, QStringLiteral("20")).toInt());
    }

    const int seconds = args.value(0, QStringLiteral("20")).toInt();
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_window_cpu [seconds [rounds [floor|one|eight|eight-9600|eight-plot|stop...]]]\n"
                             "       bench_window_cpu --profile floor|one|eight|eight-9600|eight-plot|stop [seconds]\n");
        return 2;
    }
    const int rounds = args.value(1, QStringLiteral("3")).toInt();
    QStringList cases = args.mid(2);
    if (cases.isEmpty())
        cases = AllCases;
    for (const QString &name : cases)
        if (!AllCases.contains(name)) {
            std::fprintf(stderr, "usage: bench_window_cpu [seconds [rounds [floor|one|eight|eight-9600|eight-plot|stop...]]]\n");
            return 2;
        }

    const QString windowSize = WindowSize();
    std::map<QString, std::vector<Figures>> runs;
    for (int round = 0; round < rounds; ++round)
        for (const QString &name : cases) {
            const auto f = RunChild(name, seconds, windowSize);
            if (!f)
                return 1;
            runs[name].push_back(*f);
            std::fprintf(stderr, "round %d %-10s cpu %.1f ms (window thread %.1f) in %.1f s, %g readings, %.1f MB\n",
                         round + 1, qUtf8Printable(name), f->cpuMs, f->windowMs, f->seconds, f->readings,
                         f->residentKb / 1024);
        }

    std::printf("%d s a case, median of %d rounds; CPU of every thread of the window's process, and of its window\n"
                "thread alone (the rest is the link thread's, most of it waiting on the line in the system); window %s\n",
                seconds, rounds, qUtf8Printable(windowSize));
    std::printf("%-10s %10s %12s %12s %12s %14s %12s %10s\n", "case", "CPU %", "CPU ms/s", "window ms/s", "readings/s",
                "CPU us/reading", "resident MB", "x floor");
    double floorCpu = 0;
    for (const QString &name : AllCases) {
        if (!runs.count(name))
            continue;
        std::vector<double> cpu, window, rate, perReading, resident;
        for (const Figures &f : runs[name]) {
            cpu.push_back(f.cpuMs / f.seconds);
            window.push_back(f.windowMs / f.seconds);
            rate.push_back(f.readings / f.seconds);
            perReading.push_back(f.readings > 0 ? f.cpuMs * 1000 / f.readings : 0);
            resident.push_back(f.residentKb / 1024);
        }
        const double c = Median(cpu);
        if (name == QLatin1String("floor"))
            floorCpu = c;
        std::printf("%-10s %10.2f %12.2f %12.2f %12.1f %14.0f %12.1f %10s\n", qUtf8Printable(name), c / 10, c,
                    Median(window), Median(rate),
                    Median(perReading), Median(resident),
                    floorCpu > 0 ? qUtf8Printable(QString::number(c / floorCpu, 'f', 2)) : "-");
    }
    return 0;
}
