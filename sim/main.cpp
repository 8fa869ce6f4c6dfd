// polvek-sim: simulated instruments served on a pseudo-terminal, for trying
// the program without hardware. Built on Unix only.

#include "Instrument.h"
#include "PtyServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

using polvek::sim::Fault;

namespace {

// main() polls the read end [0] and OnSignal() writes to [1]. Both ends must exist before the
// handlers are installed, or a signal would write to descriptor -1.
int SignalPipe[2] = {-1, -1};

extern "C" void OnSignal(int)
{
    // Only async-signal-safe work here: wake the main loop.
    const int saved = errno;
    const char c = 1;
    // The write end is non-blocking, so a full pipe makes this fail at once instead of hanging the
    // handler. Nothing is lost then: the bytes already waiting wake the loop.
    [[maybe_unused]] const ssize_t w = ::write(SignalPipe[1], &c, 1);
    // The handler may run between a failed call and its errno check in the interrupted code, so
    // whatever write() did to errno is undone.
    errno = saved;
}

// Both bounds are included. out is written only on success, so a default put there beforehand
// stays when the text is refused.
bool ParseCount(const QString &text, int low, int high, int &out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    out = v;
    return true;
}

// silent | short:K | garbage[:K] | late:MS[-MAX] | unframed | badsum[:B] | wrongaddr | nosum | flood[:MS]
// | own:SUM[,frame][,echodiff|,noecho] | none
bool ParseKind(const QString &text, Fault &fault)
{
    // Only the first colon separates: "own:xor,frame" gives the kind "own" and the argument
    // "xor,frame". The kind is matched in lower case.
    const QString kind = text.section(QLatin1Char(':'), 0, 0).toLower();
    const bool hasArg = text.contains(QLatin1Char(':'));
    const QString arg = text.section(QLatin1Char(':'), 1);
    // For kinds without an argument. A colon is refused even with nothing after it, so "silent:"
    // is an error.
    const auto plain = [&](Fault::Kind k) {
        fault.kind = k;
        return !hasArg;
    };
    if (kind == QLatin1String("none"))
        return plain(Fault::None);
    if (kind == QLatin1String("silent"))
        return plain(Fault::Silent);
    if (kind == QLatin1String("unframed"))
        return plain(Fault::Unframed);
    if (kind == QLatin1String("wrongaddr"))
        return plain(Fault::WrongAddr);
    if (kind == QLatin1String("nosum"))
        return plain(Fault::NoSum);
    if (kind == QLatin1String("badsum")) {
        fault.kind = Fault::BadSum;
        // The default goes in first and ParseCount() replaces it only when a number is given:
        // badsum keeps 8, badsum:5 stores 5, badsum:9 is refused.
        fault.bytes = 8;
        return !hasArg || ParseCount(arg, 5, 8, fault.bytes);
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
        if (!arg.contains(QLatin1Char('-')))
            return ParseCount(arg, 0, 60000, fault.delayMs);
        // The lower limit must be parsed first because it is the floor for the upper one:
        // late:100-600 stores 100 and 600, while late:600-100 fails as 100 is below 600.
        return ParseCount(arg.section(QLatin1Char('-'), 0, 0), 0, 60000, fault.delayMs)
            && ParseCount(arg.section(QLatin1Char('-'), 1), fault.delayMs, 60000, fault.delayMaxMs);
    }
    if (kind == QLatin1String("own") && hasArg) {
        // own:SUM[,frame][,echodiff|,noecho]
        fault.kind = Fault::Own;
        // A name's position here is cast to Fault::Sum below ("xor" becomes 3), so the order has
        // to match that enumeration.
        static const char *sums[] = {"sum", "complement", "negated", "xor", "from0", "nosum"};
        const QStringList parts = arg.toLower().split(QLatin1Char(','));
        // parts has at least one element even for an empty argument, so parts[0] exists; "own:"
        // then gives an empty name, which matches no sum and is refused.
        const auto sum = std::find_if(std::begin(sums), std::end(sums), [&](const char *s) { return parts[0] == QLatin1String(s); });
        if (sum == std::end(sums))
            return false;
        fault.sum = Fault::Sum(sum - std::begin(sums));
        // The words after the sum may come in any order, and of two echo words the later one
        // holds. One unknown word refuses the whole fault.
        for (const QString &p : parts.mid(1)) {
            if (p == QLatin1String("frame"))
                fault.ownFrame = true;
            else if (p == QLatin1String("echodiff"))
                fault.echo = Fault::Echo::Difference;
            else if (p == QLatin1String("noecho"))
                fault.echo = Fault::Echo::None;
            else
                return false;
        }
        return true;
    }
    if (kind == QLatin1String("flood")) {
        fault.kind = Fault::Flood;
        // delayMs is the reply delay for late, but here it holds the time between noise bursts.
        fault.delayMs = 10;
        return !hasArg || ParseCount(arg, 1, 60000, fault.delayMs);
    }
    return false;
}

// A fault kind as above, each but none with /N for the next N replies only.
bool ParseFault(const QString &given, Fault &fault)
{
    // Nothing of the caller's earlier fault carries over. After a false return the fault may be
    // half filled in and must not be used.
    fault = {};
    QString text = given;
    int replies = 0;
    if (const qsizetype slash = text.indexOf(QLatin1Char('/')); slash >= 0) {
        // The count comes off before the kind is parsed: "garbage:20/3" leaves "garbage:20" and 3
        // replies. It starts at 1, so "/0" is refused and 0 is left to mean that no count was
        // given.
        if (!ParseCount(text.mid(slash + 1), 1, 1000000, replies))
            return false;
        text.truncate(slash);
    }
    // The kind is looked at only after ParseKind() has succeeded. "none/3" is refused, as there is
    // no fault to count down.
    if (!ParseKind(text, fault) || (replies > 0 && fault.kind == Fault::None))
        return false;
    fault.replies = replies;
    return true;
}

// Shown in the error messages for --also, --fault and the standard input command, so a kind added
// to ParseKind() has to be added here too.
const char FaultKinds[] =
    "silent, short:K, garbage[:K], late:MS[-MAX], unframed, badsum[:B], wrongaddr, nosum, flood[:MS], "
    "own:SUM[,frame][,echodiff|,noecho], none; /N for N replies";

// A bad option or value: one line on standard error, exit code 2.
int Usage(const QString &text)
{
    std::fprintf(stderr, "polvek-sim: %s\n", qUtf8Printable(text));
    return 2;
}

// The pseudo-terminal could not be served.
int Fail(const QString &text)
{
    std::fprintf(stderr, "polvek-sim: %s\n", qUtf8Printable(text));
    return 1;
}

// One instrument as the command line describes it, collected and checked before any Instrument is
// created.
struct Served {
    int model;
    int address;
    // Kept optional so that "none" can be told from no fault given: with --fault badsum,
    // KR-11:7:none still replies correctly, whereas KR-11:7 takes badsum.
    std::optional<Fault> fault; // its own, in place of --fault
};

// MODEL:ADDRESS[:FAULT], e.g. KR-40:9, 7:9 or KR-11:5:flood:20.
bool ParseAlso(const QString &text, Served &out)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < 2)
        return false;
    out.model = polvek::sim::ModelFromName(parts[0]);
    // A negative model means the name was not recognised.
    if (out.model < 0 || !ParseCount(parts[1], 0, 255, out.address))
        return false;
    if (parts.size() == 2)
        return true;
    Fault fault;
    // The split also cut the colons inside the fault, so the pieces from the third on are joined
    // again: KR-11:5:flood:20 yields "flood:20".
    if (!ParseFault(parts.mid(2).join(QLatin1Char(':')), fault))
        return false;
    out.fault = fault;
    return true;
}

// Standard input, read line by line while it lasts: "fault KIND" switches the
// fault of every instrument. Ignored from end of file or a read error on.
class Commands {
public:
    explicit Commands(std::vector<std::unique_ptr<polvek::sim::Instrument>> &instruments)
        : instruments_(instruments)
    {
        // Reading a terminal from the background must not stop the program: the
        // read then fails and standard input is simply no longer watched.
        std::signal(SIGTTIN, SIG_IGN);
        // Asks only whether descriptor 0 is open at this moment. If it is closed, a descriptor
        // made later may be given the number 0, and would then be read as if it were commands.
        open_ = ::fcntl(STDIN_FILENO, F_GETFL) >= 0;
    }

    // poll() skips an entry whose descriptor is negative and reports no events for it, so main()
    // can pass -1 without a special case.
    int fd() const { return open_ ? STDIN_FILENO : -1; }

    // Called when poll() reports standard input.
    void onReadable(short revents)
    {
        // The descriptor is not open. If it stayed in the poll set, poll() would return at once
        // every time and the loop would spin.
        if (revents & POLLNVAL) {
            open_ = false;
            return;
        }
        char buf[512];
        // One read for each report from poll(): a second one could block and keep main() from
        // noticing a signal.
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            open_ = false;
            // The last line may end without a newline, and it is still carried out.
            if (!line_.isEmpty())
                run(line_);
            line_.clear();
            return;
        }
        line_.append(buf, qsizetype(n));
        qsizetype nl;
        // One read may bring several commands or only part of one: "fault none\nfau" runs the
        // first and keeps "fau" for the next read.
        while ((nl = line_.indexOf('\n')) >= 0) {
            run(line_.left(nl));
            line_.remove(0, nl + 1);
        }
        // Complete lines are already gone by now, so this measures only the unfinished rest and
        // keeps input without newlines from growing the buffer forever.
        if (line_.size() > 4096)
            line_.clear();   // no command is that long
    }

private:
    void run(const QByteArray &raw)
    {
        // Trimming also drops the carriage return of a CRLF line end. Blank lines and lines
        // starting with # are passed over silently.
        const QString text = QString::fromUtf8(raw).trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            return;
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Fault fault;
        if (words.size() != 2 || words[0] != QLatin1String("fault")) {
            std::fprintf(stderr, "polvek-sim: unknown command \"%s\" (fault KIND)\n", qUtf8Printable(text));
            return;
        }
        // The fault is parsed in full before any instrument is touched, so a bad command leaves
        // all of them as they were.
        if (!ParseFault(words[1], fault)) {
            std::fprintf(stderr, "polvek-sim: bad fault %s (%s)\n", qUtf8Printable(words[1]), FaultKinds);
            return;
        }
        // This also replaces a fault that an instrument got of its own through --also.
        for (auto &instrument : instruments_)
            instrument->setFault(fault);
        // Printed only after the last instrument has been switched, so whoever waits for this line
        // can rely on the new fault being set everywhere.
        std::printf("polvek-sim: fault %s\n", qUtf8Printable(words[1].toLower()));
        std::fflush(stdout);
    }

    // Refers to the vector in main(), which is declared before the Commands object and so outlives
    // it.
    std::vector<std::unique_ptr<polvek::sim::Instrument>> &instruments_;
    bool open_ = false;
    // Bytes since the last newline. They are decoded only as a whole line, so a UTF-8 character
    // split between two reads stays intact.
    QByteArray line_;
};

} // namespace

// Checks all options, sets up the instruments, then serves until a signal comes or the server
// stops. Returns 0 after a signal, 2 for a bad option, and 1 when the pipe, the terminal or the
// link cannot be made or serving ends by itself.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("polvek-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(POLVEK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves simulated KR instruments on a pseudo-terminal until Ctrl+C.\n\n"
        "Standard input: while it runs, each line \"fault KIND\" (KIND as for --fault, e.g.\n"
        "\"fault badsum\", \"fault late:100-600\", \"fault flood\", \"fault none\") switches the\n"
        "fault of every instrument and is confirmed on standard output. Standard input is\n"
        "ignored from end of file on, or when it cannot be read."));
    const QCommandLineOption helpOpt = parser.addHelpOption();
    const QCommandLineOption versionOpt = parser.addVersionOption();
    const QCommandLineOption modelOpt(QStringLiteral("model"),
        QStringLiteral("Model name (KR-11 ... KR-40) or index 0-7. Default KR-40."),
        QStringLiteral("model"), QStringLiteral("KR-40"));
    const QCommandLineOption addressOpt(QStringLiteral("address"),
        QStringLiteral("Device address 0-255. Default 0."), QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption alsoOpt(QStringLiteral("also"),
        QStringLiteral("Serve one more instrument on the same line, e.g. KR-11:7; repeatable. "
                       "Each answers only at its own address. A fault after the address is that "
                       "instrument's own, in place of --fault: KR-11:7:flood, KR-12:9:garbage/3."),
        QStringLiteral("model:address[:fault]"));
    const QCommandLineOption faultOpt(QStringLiteral("fault"),
        QStringLiteral("Misbehave on every reply: silent, short:K (only the first K of 13 bytes, "
                       "K 0-12), garbage[:K] (K junk bytes, default 13), late:MS (reply MS ms after "
                       "the request; late:MS-MAX: each reply MS to MAX ms late, drawn anew), unframed "
                       "(own bytes in 0-2, 11, 12; values right), badsum[:B] (value byte B, 5-8, "
                       "default 8, changed after the sum), wrongaddr (address + 1 in byte 1), nosum (byte 11 always 00), "
                       "own:SUM[,frame][,echodiff|,noecho] (rules of its own, values right: SUM is sum, complement, "
                       "negated, xor, from0 (the sum of bytes 0-10) or nosum (00); frame: 02 ... 03 around the "
                       "fields; echodiff: address ^ 80, letter in lower case; noecho: 00 00 in bytes 1-2), "
                       "flood[:MS] (replies right, but a burst of 1-8 noise bytes on the line every "
                       "MS ms, default 10, asked for or not), none. A fault followed by /N spoils "
                       "only the next N replies, then ends by itself: badsum/1, garbage/3."),
        QStringLiteral("fault"));
    const QCommandLineOption pacedOpt(QStringLiteral("paced"), QStringLiteral("Keep to 9600-baud timing."));
    const QCommandLineOption halfDuplexOpt(QStringLiteral("half-duplex"),
        QStringLiteral("With --paced: a half-duplex line, as RS-485 is. Bytes written while a reply is on "
                       "the wire garble both; the count of such collisions is printed at the end."));
    const QCommandLineOption linkOpt(QStringLiteral("link"),
        QStringLiteral("Also make a symlink at path to the pseudo-terminal."), QStringLiteral("path"));
    const QCommandLineOption verboseOpt(QStringLiteral("verbose"), QStringLiteral("Print every frame received."));
    parser.addOptions({modelOpt, addressOpt, alsoOpt, faultOpt, pacedOpt, halfDuplexOpt, linkOpt, verboseOpt});

    // parse() only reports errors, while process() would print them and exit itself. That lets
    // Usage() choose the wording and the exit code, but leaves help and version to be handled
    // here.
    if (!parser.parse(app.arguments()))
        return Usage(parser.errorText());
    // addHelpOption() registers --help-all as a separate option, hence the second test. showHelp()
    // and showVersion() end the process.
    if (parser.isSet(helpOpt) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(versionOpt))
        parser.showVersion();

    if (!parser.positionalArguments().isEmpty())
        return Usage(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    Served first{polvek::sim::ModelFromName(parser.value(modelOpt)), 0};
    if (first.model < 0)
        return Usage(QStringLiteral("unknown model %1").arg(parser.value(modelOpt)));
    if (!ParseCount(parser.value(addressOpt), 0, 255, first.address))
        return Usage(QStringLiteral("address must be 0-255, not %1").arg(parser.value(addressOpt)));
    std::vector<Served> served{first};
    for (const QString &also : parser.values(alsoOpt)) {
        Served s{};
        if (!ParseAlso(also, s))
            return Usage(QStringLiteral("--also wants MODEL:ADDRESS[:FAULT] (KR-11 ... KR-40, 0-255, %1), not %2")
                             .arg(QLatin1String(FaultKinds), also));
        // Two instruments at one address would both answer the same request. The first instrument
        // is in the list too, so without --address, --also KR-11:0 is refused because 0 is already
        // taken.
        for (const Served &other : served)
            if (other.address == s.address)
                return Usage(QStringLiteral("two instruments at address %1").arg(s.address));
        served.push_back(s);
    }
    Fault fault;
    if (parser.isSet(faultOpt) && !ParseFault(parser.value(faultOpt), fault))
        return Usage(QStringLiteral("bad fault %1 (%2)").arg(parser.value(faultOpt), QLatin1String(FaultKinds)));

    // Declared before the server and therefore destroyed after it, also on the early returns
    // below: the server holds plain pointers to these instruments.
    std::vector<std::unique_ptr<polvek::sim::Instrument>> instruments;
    polvek::sim::PtyServer server;
    QStringList names;
    for (const Served &s : served) {
        auto instrument = std::make_unique<polvek::sim::Instrument>(s.model, s.address);
        instrument->setFault(s.fault.value_or(fault));
        instrument->setPaced(parser.isSet(pacedOpt));
        // The pointer stays valid when the unique_ptr moves into the vector below, since the
        // instrument itself does not move.
        server.addInstrument(instrument.get());
        names << QStringLiteral("%1 at address %2").arg(QLatin1String(polvek::sim::ModelName(s.model))).arg(s.address);
        instruments.push_back(std::move(instrument));
    }
    if (parser.isSet(verboseOpt)) {
        // Every instrument hears every frame; one of them reports it.
        instruments.front()->setFrameObserver([](const std::array<std::uint8_t, 11> &f) {
            // Each byte takes three characters, so a frame needs 11 * 3 = 33 and a terminating
            // zero, well within 64.
            char line[64];
            int len = 0;
            for (std::uint8_t b : f)
                len += std::snprintf(line + len, sizeof line - std::size_t(len), " %02X", b);
            std::printf("<-%s\n", line);
            std::fflush(stdout);
        });
    }

    // Before any descriptor is made, so that a closed standard input stays unwatched.
    Commands commands(instruments);
    if (::pipe(SignalPipe) != 0)
        return Fail(QStringLiteral("cannot create a pipe"));
    ::fcntl(SignalPipe[1], F_SETFL, O_NONBLOCK);
    // Installed only once the pipe is ready. From here on SIGINT and SIGTERM no longer kill the
    // process but wake the loop below, which gives main() the chance to stop the server and remove
    // the link.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    server.setHalfDuplex(parser.isSet(halfDuplexOpt));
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
    std::printf("polvek-sim: %s on %s\n", qUtf8Printable(names.join(QStringLiteral(", "))), qUtf8Printable(where));
    // Output to a pipe or file is buffered in blocks, so without the flush a script that started
    // the program would not see the path while it runs.
    std::fflush(stdout);

    bool signalled = false;
    while (!signalled && server.running()) {
        pollfd fds[2] = {{SignalPipe[0], POLLIN, 0}, {commands.fd(), POLLIN, 0}};
        // A server that stops by itself does not wake poll(), so the 200 ms limit is what gets
        // running() checked again. A signal may interrupt poll() with -1; its byte is in the pipe
        // by then, and the next round finds it.
        if (::poll(fds, 2, 200) <= 0)
            continue;
        signalled = fds[0].revents != 0;
        // A signal takes precedence: input that arrives together with it is left unread.
        if (!signalled && fds[1].revents)
            commands.onReadable(fds[1].revents);
    }
    // Without a signal the loop can only have ended because the server was no longer running.
    const bool failed = !signalled;
    // Serving has to end before the collision counts are printed, so that they are final.
    server.stop();   // also removes the link
    if (parser.isSet(halfDuplexOpt))
        std::printf("polvek-sim: %d requests began over a reply, %d replies over a request\n",
                    server.requestsOverReplies(), server.repliesOverRequests());
    return failed ? Fail(QStringLiteral("the pseudo-terminal failed")) : 0;
}
