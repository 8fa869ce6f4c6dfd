// polvek-sim: one simulated instrument served on a pseudo-terminal, for trying
// the program without hardware. Built on Unix only.

#include "Instrument.h"
#include "PtyServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using polvek::sim::Fault;

namespace {

int SignalPipe[2] = {-1, -1};

extern "C" void OnSignal(int)
{
    // Only async-signal-safe work here: wake the main loop.
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t w = ::write(SignalPipe[1], &c, 1);
    errno = saved;
}

bool ParseCount(const QString &text, int low, int high, int &out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    out = v;
    return true;
}

// silent | short:K | garbage[:K] | late:MS
bool ParseFault(const QString &text, Fault &fault)
{
    const QString kind = text.section(QLatin1Char(':'), 0, 0).toLower();
    const bool hasArg = text.contains(QLatin1Char(':'));
    const QString arg = text.section(QLatin1Char(':'), 1);
    fault = {};
    if (kind == QLatin1String("none") && !hasArg)
        return true;
    if (kind == QLatin1String("silent") && !hasArg) {
        fault.kind = Fault::Silent;
        return true;
    }
    if (kind == QLatin1String("short") && hasArg) {
        fault.kind = Fault::Short;
        return ParseCount(arg, 0, 12, fault.bytes);
    }
    if (kind == QLatin1String("garbage")) {
        fault.kind = Fault::Garbage;
        fault.bytes = 13;
        return !hasArg || ParseCount(arg, 1, 4096, fault.bytes);
    }
    if (kind == QLatin1String("late") && hasArg) {
        fault.kind = Fault::Late;
        return ParseCount(arg, 0, 60000, fault.delayMs);
    }
    return false;
}

int Fail(const QString &text)
{
    std::fprintf(stderr, "polvek-sim: %s\n", qUtf8Printable(text));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("polvek-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a simulated KR instrument on a pseudo-terminal until Ctrl+C."));
    parser.addHelpOption();
    const QCommandLineOption modelOpt(QStringLiteral("model"),
        QStringLiteral("Model name (KR-11 ... KR-40) or index 0-7. Default KR-40."),
        QStringLiteral("model"), QStringLiteral("KR-40"));
    const QCommandLineOption addressOpt(QStringLiteral("address"),
        QStringLiteral("Device address 0-255. Default 0."), QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption faultOpt(QStringLiteral("fault"),
        QStringLiteral("Misbehave on every reply: silent, short:K (only the first K of 13 bytes, "
                       "K 0-12), garbage[:K] (K junk bytes, default 13), late:MS (reply MS ms late), none."),
        QStringLiteral("fault"));
    const QCommandLineOption pacedOpt(QStringLiteral("paced"), QStringLiteral("Keep to 9600-baud timing."));
    const QCommandLineOption linkOpt(QStringLiteral("link"),
        QStringLiteral("Also make a symlink at path to the pseudo-terminal."), QStringLiteral("path"));
    const QCommandLineOption verboseOpt(QStringLiteral("verbose"), QStringLiteral("Print every frame received."));
    parser.addOptions({modelOpt, addressOpt, faultOpt, pacedOpt, linkOpt, verboseOpt});
    parser.process(app);   // --help and unknown options end the program here

    if (!parser.positionalArguments().isEmpty())
        return Fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    const int model = polvek::sim::ModelFromName(parser.value(modelOpt));
    if (model < 0)
        return Fail(QStringLiteral("unknown model %1").arg(parser.value(modelOpt)));
    int address = 0;
    if (!ParseCount(parser.value(addressOpt), 0, 255, address))
        return Fail(QStringLiteral("address must be 0-255, not %1").arg(parser.value(addressOpt)));
    Fault fault;
    if (parser.isSet(faultOpt) && !ParseFault(parser.value(faultOpt), fault))
        return Fail(QStringLiteral("bad fault %1 (silent, short:K, garbage[:K], late:MS)").arg(parser.value(faultOpt)));

    polvek::sim::Instrument instrument(model, address);
    instrument.setFault(fault);
    instrument.setPaced(parser.isSet(pacedOpt));
    if (parser.isSet(verboseOpt)) {
        instrument.setFrameObserver([](const std::array<std::uint8_t, 11> &f) {
            char line[64];
            int len = 0;
            for (std::uint8_t b : f)
                len += std::snprintf(line + len, sizeof line - std::size_t(len), " %02X", b);
            std::printf("<-%s\n", line);
            std::fflush(stdout);
        });
    }

    if (::pipe(SignalPipe) != 0)
        return Fail(QStringLiteral("cannot create a pipe"));
    ::fcntl(SignalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    polvek::sim::PtyServer server(instrument);
    QString error;
    if (!server.start(&error))
        return Fail(error);
    QString where = server.slavePath();
    if (parser.isSet(linkOpt)) {
        if (!server.makeLink(parser.value(linkOpt), &error)) {
            server.stop();
            return Fail(error);
        }
        where += QStringLiteral(" (link %1)").arg(parser.value(linkOpt));
    }
    std::printf("polvek-sim: %s at address %d on %s\n", polvek::sim::ModelName(model), address,
                qUtf8Printable(where));
    std::fflush(stdout);

    bool signalled = false;
    while (!signalled && server.running()) {
        pollfd pfd {SignalPipe[0], POLLIN, 0};
        signalled = ::poll(&pfd, 1, 200) > 0;
    }
    const bool failed = !signalled;
    server.stop();   // also removes the link
    return failed ? Fail(QStringLiteral("the pseudo-terminal failed")) : 0;
}
