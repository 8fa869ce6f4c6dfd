// Memory across outages: a session with reconnecting on reads a simulated
// KR-40 (polvek-sim, a program of its own, so its memory is not counted) on a
// pseudo-terminal reached through a link, as polvek-read --reconnect does,
// recording to a file, while the instrument is taken away and brought back N
// times (100 by default). Prints the heap in use and the resident memory
// after the first ten outages and after the last, and what each outage added.
//
//   build/bench/bench_reconnect [OUTAGES] [POLVEK_SIM]

#include "QtSerialLine.h"
#include "Resident.h"
#include "Session.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <malloc.h>
#include <memory>

using namespace polvek;

namespace {

qint64 HeapBytes() { return qint64(mallinfo2().uordblks); }

// Runs the event loop until done() or ms pass; false on the time.
bool Wait(const std::function<bool()> &done, int ms)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    limit.start(ms);
    if (!done())
        loop.exec();
    return !timedOut || done();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int outages = argc > 1 ? std::max(11, std::atoi(argv[1])) : 100;
    const QString simProgram = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                        : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../sim/polvek-sim"));
    QTemporaryDir dir;
    const QString link = QDir(dir.path()).filePath(QStringLiteral("ttyBENCH"));
    QProcess sim;
    const auto serve = [&] {
        sim.start(simProgram, {QStringLiteral("--model"), QStringLiteral("KR-40"), QStringLiteral("--link"), link});
        return sim.waitForStarted(5000) && Wait([&] { return QFileInfo::exists(link); }, 5000);
    };
    if (!serve()) {
        std::fprintf(stderr, "bench_reconnect: cannot start %s\n", qPrintable(simProgram));
        return 1;
    }
    QtSerialLine line;
    Session session(line);
    session.setReconnect(true);
    session.setRecordingLanguage(TextLanguage::English);
    qint64 readings = 0;
    QObject::connect(&session, &Session::reading, [&] { ++readings; });
    session.setAddresses({0});
    bool started = false;
    QObject::connect(&session, &Session::started, [&](const StartResult &, int answered) {
        started = answered >= 0;
        if (started)
            session.beginPolling();
    });
    session.start(link);
    if (!Wait([&] { return started; }, 10000)) {
        std::fprintf(stderr, "bench_reconnect: the instrument did not answer\n");
        return 1;
    }
    // Recording as a service would, so its files are in the figures.
    session.startRecording(QDir(dir.path()).filePath(QStringLiteral("run.csv")));

    qint64 heapAt10 = 0, rssAt10 = 0;
    for (int i = 1; i <= outages; ++i) {
        const qint64 before = readings;
        if (!Wait([&] { return readings >= before + 5; }, 10000)) {
            std::fprintf(stderr, "bench_reconnect: no readings after outage %d\n", i - 1);
            return 1;
        }
        sim.terminate(); // taken away
        sim.waitForFinished(5000);
        if (!Wait([&] { return session.state() == RunState::Reconnecting; }, 10000)) {
            std::fprintf(stderr, "bench_reconnect: outage %d not seen\n", i);
            return 1;
        }
        QFile::remove(link);
        if (!serve()) // brought back, on a new pseudo-terminal
            return 1;
        if (!Wait([&] { return session.state() == RunState::Polling; }, 10000)) {
            std::fprintf(stderr, "bench_reconnect: no return after outage %d\n", i);
            return 1;
        }
        if (i == 10) {
            malloc_trim(0);
            heapAt10 = HeapBytes();
            rssAt10 = ResidentKb();
        }
    }
    malloc_trim(0);
    const qint64 heap = HeapBytes();
    const qint64 rss = ResidentKb();
    std::printf("outages: %d, readings: %lld, rows recorded: %lld\n", outages, static_cast<long long>(readings),
                static_cast<long long>(session.recordedRows()));
    std::printf("heap in use after outage 10: %lld kB, after outage %d: %lld kB; %.2f kB per outage\n",
                static_cast<long long>(heapAt10 / 1024), outages, static_cast<long long>(heap / 1024),
                double(heap - heapAt10) / 1024.0 / (outages - 10));
    std::printf("resident after outage 10: %lld kB, after outage %d: %lld kB; %.2f kB per outage\n",
                static_cast<long long>(rssAt10), outages, static_cast<long long>(rss),
                double(rss - rssAt10) / (outages - 10));
    session.stop();
    sim.terminate();
    sim.waitForFinished(5000);
    return 0;
}
