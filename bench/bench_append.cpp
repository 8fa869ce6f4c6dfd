// What going on in a long recording costs: polvek-read --append against the
// built-in simulated KR-40, onto recordings of 10 MB, 100 MB and 1 GB written
// here (one KR-40 line per reading, as days of polling leave them), beside a
// run onto no file at all. Prints each run's wall time to its end (one
// reading), its peak resident memory, and that the file went on at its end.
//
//   build/bench/bench_append [POLVEK_READ] [FOLDER]
//   defaults: polvek-read beside this program's build, a temporary folder

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Figures {
    double seconds = 0;
    long peakKb = 0;
    int exitCode = -1;
};

// Runs the program to its end; its peak resident memory from the kernel.
Figures Run(const QString &program, const QStringList &arguments)
{
    Figures f;
    QList<QByteArray> args{QFile::encodeName(program)};
    for (const QString &a : arguments)
        args << a.toUtf8();
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.seconds = double(clock.nsecsElapsed()) / 1e9;
    f.peakKb = usage.ru_maxrss;
    f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

// A KR-40 recording of at least bytes: the header and lines 200 ms apart.
bool Write(const QString &path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write("time,elapsed_s,address,model,status,P_W,U_V,I_A,F_Hz,PF\n");
    QByteArray block;
    qint64 ms = 0;
    while (f.size() < bytes) {
        block.clear();
        for (int i = 0; i < 10000; ++i, ms += 200) {
            block += QByteArray("2026-12-15T14:03:07.215+03:00,") + QByteArray::number(ms / 1000) + '.'
                + QByteArray::number(ms % 1000).rightJustified(3, '0') + ",0,KR-40,00E0,1500.25,229.9,6.525,50.01,0.98\n";
        }
        if (f.write(block) != block.size())
            return false;
    }
    // On the disk before the run, as an earlier run's file would be: the
    // run's first fdatasync would otherwise write it all out.
    return f.flush() && ::fsync(f.handle()) == 0;
}

QByteArray LastLine(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    f.seek(std::max<qint64>(0, f.size() - 512));
    const QList<QByteArray> lines = f.readAll().split('\n');
    return lines.size() >= 2 ? lines[lines.size() - 2] : QByteArray();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                     : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../cli/polvek-read"));
    QTemporaryDir temp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/bench_append-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench_append-XXXXXX"));
    if (!QFileInfo(program).isExecutable() || !temp.isValid()) {
        std::fprintf(stderr, "bench_append: no %s, or no folder to write in\n", qPrintable(program));
        return 1;
    }
    std::printf("%-12s %10s %12s  %s\n", "file", "time (s)", "peak (MB)", "last line after the run");
    const QList<std::pair<const char *, qint64>> sizes{
        {"none", 0}, {"10 MB", 10LL << 20}, {"100 MB", 100LL << 20}, {"1 GB", 1LL << 30}};
    for (const auto &[name, bytes] : sizes) {
        const QString path = temp.filePath(QStringLiteral("run.csv"));
        QFile::remove(path);
        if (bytes > 0 && !Write(path, bytes)) {
            std::fprintf(stderr, "bench_append: cannot write %s\n", name);
            return 1;
        }
        const qint64 before = QFileInfo(path).size();
        const Figures f = Run(program, {QStringLiteral("--port"), QStringLiteral("sim:KR-40"), QStringLiteral("--count"),
                                        QStringLiteral("1"), QStringLiteral("--append"), QStringLiteral("--output"), path});
        const qint64 after = QFileInfo(path).size();
        std::printf("%-12s %10.2f %12.1f  %s (+%lld bytes)%s\n", name, f.seconds, double(f.peakKb) / 1024.0,
                    LastLine(path).left(40).constData(), static_cast<long long>(after - before),
                    f.exitCode == 0 ? "" : " FAILED");
    }
    QFile::remove(temp.filePath(QStringLiteral("run.csv")));
    return 0;
}
