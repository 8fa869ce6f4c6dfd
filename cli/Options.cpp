/*
 * Defines the program's options on a QCommandLineParser and turns a parsed command line into one
 * checked Options value, or into a one-line reason. AddOptions has to run on a parser before it
 * parses; ReadOptions then reads the result and stops at the first thing wrong, so the order of
 * its checks decides which reason is given. OwnOptions is the single table of names, used for the
 * parser and by NearestOption to find what a mistyped name was near to. ParseErrorText words a
 * parse that failed. The help texts are fixed strings, kept in step with the table by hand.
 */
#include "Options.h"

#include "ComPort.h"
#include "Instrument.h"
#include "MqttPublisher.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

namespace polvek::cli {

namespace {

// Long names without their dashes, the form QCommandLineParser takes and gives back. The table,
// the checks and the messages built with --%1 share them, so a rename here reaches all of those.
// It does not reach the messages and help texts that spell a name out, nor the pairs of excluding
// options in ConfigFile.cpp.
const QString PortOpt = QStringLiteral("port");
const QString AddressOpt = QStringLiteral("address");
const QString IntervalOpt = QStringLiteral("interval");
const QString CountOpt = QStringLiteral("count");
const QString DurationOpt = QStringLiteral("duration");
const QString OutputOpt = QStringLiteral("output");
const QString SearchOpt = QStringLiteral("search");
const QString FromOpt = QStringLiteral("from");
const QString ToOpt = QStringLiteral("to");
const QString ListPortsOpt = QStringLiteral("list-ports");
const QString MqttOpt = QStringLiteral("mqtt");
const QString TopicOpt = QStringLiteral("topic");
const QString QosOpt = QStringLiteral("qos");
const QString ClientIdOpt = QStringLiteral("client-id");
const QString UsernameOpt = QStringLiteral("username");
const QString PasswordFileOpt = QStringLiteral("password-file");
const QString TlsCaOpt = QStringLiteral("tls-ca");
const QString SetOpt = QStringLiteral("set");
const QString TraceOpt = QStringLiteral("trace");
const QString ReplyCheckOpt = QStringLiteral("reply-check");
const QString AllOpt = QStringLiteral("all");
const QString ReconnectOpt = QStringLiteral("reconnect");
const QString AppendOpt = QStringLiteral("append");
const QString LimitOpt = QStringLiteral("limit");
const QString StatsOpt = QStringLiteral("stats");
const QString RotateOpt = QStringLiteral("rotate");
const QString FormatOpt = QStringLiteral("format");
const QString QuietOpt = QStringLiteral("quiet");

#if defined(Q_OS_UNIX)
// One file, or one device under two names (a second node made with mknod).
bool SameFile(const struct stat &a, const struct stat &b)
{
    // Device and inode together identify a file on the system, whatever path or link led to it.
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    // st_rdev is the device a node stands for, so two nodes with different inodes can still be one
    // port. It is compared only when both are character devices, as it identifies nothing for an
    // ordinary file.
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}
#endif

// The reason when the readings would go into the serial port itself, by --output
// or by standard output, links followed: the instruments would be sent it.
std::optional<QString> OutputIsThePort(const Options &o)
{
    // portPath is set only for a real port, and output stays empty with --mqtt alone; in both
    // cases there is nothing to compare. This has to run after ReadOptions has filled in standard
    // output as the default: called sooner, a run without --output would leave here unchecked.
    if (o.portPath.isEmpty() || o.output.isEmpty())
        return std::nullopt;
#if defined(Q_OS_UNIX)
    struct stat port {};
    if (::stat(QFile::encodeName(o.portPath).constData(), &port) != 0)
        return std::nullopt; // a port that is not there fails on opening, with the system's reason
    // An --output file that does not exist yet makes the second stat fail, which counts as not
    // being the port.
    struct stat out {};
    if (o.output == StandardOutput) {
        // Standard output has no path to look up, so descriptor 1 itself is asked what the shell
        // connected it to. A run with -p /dev/ttyUSB0 > /dev/ttyUSB0 is caught here.
        if (::fstat(1, &out) == 0 && SameFile(port, out))
            return QStringLiteral("standard output is the serial port %1 itself; the readings cannot go there").arg(o.port);
    } else if (::stat(QFile::encodeName(o.output).constData(), &out) == 0 && SameFile(port, out)) {
        return QStringLiteral("--output %1 is the serial port %2 itself; the readings cannot go there").arg(o.output, o.port);
    }
#else
    // canonicalFilePath gives an empty string for a path that is not there. Without the isEmpty
    // test a missing port and an output file still to be created would both be empty and compare
    // as the same file.
    const QString port = QFileInfo(o.portPath).canonicalFilePath();
    if (o.output != StandardOutput && !port.isEmpty() && QFileInfo(o.output).canonicalFilePath() == port)
        return QStringLiteral("--output %1 is the serial port %2 itself; the readings cannot go there").arg(o.output, o.port);
#endif
    return std::nullopt;
}

// A whole decimal number within low..high.
std::optional<qint64> Whole(const QString &text, qint64 low, qint64 high)
{
    // toLongLong clears ok for an empty text, for digits with anything after them and for a number
    // beyond 64 bits, so an empty value, 5x and 99999999999999999999 all give nothing, like a
    // number outside the bounds. The base is fixed at 10: 010 is ten and 0x10 is refused. Callers
    // rely on the empty case when an option was not given.
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || v < low || v > high)
        return std::nullopt;
    return v;
}

QString Quoted(const QString &text) { return u'\'' + text + u'\''; }

// sim:MODEL[:ADDRESS], or several of them on one line: sim:KR-40:5,KR-11:3.
// The reason when it is not one.
std::optional<QString> ReadSimPort(const QString &port, Options &out)
{
    // Used for a wrong shape only; a wrong model name, a wrong address and a repeated address have
    // messages of their own.
    const QString what = QStringLiteral("a simulated port is sim:MODEL[:ADDRESS][,MODEL[:ADDRESS]...], not %1");
    out.sim.clear();
    // The caller has matched the prefix sim: in any case, so the first four characters are dropped
    // unseen. KR-40:5,KR-11:3 gives two items, each split into model and address. A comma at the
    // end leaves an empty item, whose first part is empty, and the whole port is refused.
    for (const QString &one : port.mid(4).split(u',')) {
        const QStringList parts = one.split(u':');
        if (parts.size() > 2 || parts.front().isEmpty())
            return what.arg(Quoted(port));
        sim::SimulatedPort::Placement placed;
        placed.model = sim::ModelFromName(parts[0]);
        if (placed.model < 0)
            return QStringLiteral("no simulated model %1 (KR-11, KR-12, KR-13, KR-21, KR-22, KR-31, KR-32, KR-40)")
                .arg(Quoted(parts[0]));
        if (parts.size() == 2) {
            // A colon with nothing after it, as in sim:KR-40:, gives an empty second part, which
            // Whole refuses; it does not fall back to the default address.
            const auto a = Whole(parts[1], 0, 255);
            if (!a)
                return QStringLiteral("the simulated instrument's address must be 0-255, not %1").arg(Quoted(parts[1]));
            placed.address = int(*a);
        }
        // An item without an address keeps the default one, so this also refuses sim:KR-40,KR-11,
        // where both would stand at the same address. The list is short, and comparing with each
        // one before it is enough.
        for (const auto &other : out.sim)
            if (other.address == placed.address)
                return QStringLiteral("two simulated instruments at address %1").arg(placed.address);
        out.sim.append(placed);
    }
    return std::nullopt;
}

// 3,9,17: addresses 0-255, each once. The reason when it is not such a list.
std::optional<QString> ReadAddresses(const QString &text, QList<int> &out)
{
    // The list replaces what is there, such as the default or the addresses of a sim: port, and
    // keeps the order written. When a reason is returned, the items before the bad one are already
    // in it.
    out.clear();
    for (const QString &item : text.split(u',')) {
        const auto a = Whole(item, 0, 255);
        if (!a)
            return text.contains(u',')
                ? QStringLiteral("--address must be addresses 0-255 separated by commas, not %1").arg(Quoted(text))
                : QStringLiteral("--address must be a whole number 0-255, not %1").arg(Quoted(text));
        // Compared as numbers after parsing, so 3,03 is a repeat although the texts differ.
        if (out.contains(int(*a)))
            return QStringLiteral("--address lists %1 twice").arg(*a);
        out << int(*a);
    }
    return std::nullopt;
}

// --mqtt and the options that go with it.
std::optional<QString> ReadMqttOptions(const QCommandLineParser &parser, Options &out)
{
    // Without --mqtt the options that depend on it would have no effect, so the first one found is
    // refused by name. mqttHost then stays empty, which is how ReadOptions later tells that the
    // readings need another place to go.
    if (!parser.isSet(MqttOpt)) {
        for (const QString &name : {TopicOpt, QosOpt, ClientIdOpt, UsernameOpt, PasswordFileOpt, TlsCaOpt})
            if (parser.isSet(name))
                return QStringLiteral("--%1 goes with --mqtt only").arg(name);
        return std::nullopt;
    }
    if (!ParseMqttHost(parser.value(MqttOpt), &out.mqttHost, &out.mqttPort))
        return QStringLiteral("--mqtt must be HOST or HOST:PORT (port 1-65535), not %1")
            .arg(Quoted(parser.value(MqttOpt)));
    out.mqttTopic = parser.value(TopicOpt);
    // value() is empty both for an option not given and for one given empty; isSet tells them
    // apart. No --topic is fine and leaves the prefix empty, while a --topic of blanks only is
    // refused.
    if (parser.isSet(TopicOpt) && out.mqttTopic.trimmed().isEmpty())
        return QStringLiteral("--topic needs a prefix");
    if (parser.isSet(QosOpt)) {
        const auto q = Whole(parser.value(QosOpt), 0, 1);
        if (!q)
            return QStringLiteral("--qos must be 0 or 1, not %1").arg(Quoted(parser.value(QosOpt)));
        out.mqttQos = int(*q);
    }
    out.mqttClientId = parser.value(ClientIdOpt);
    out.mqttUsername = parser.value(UsernameOpt);
    out.mqttPasswordFile = parser.value(PasswordFileOpt);
    // The value is tested, not isSet, so an empty --username counts as none and --password-file is
    // refused with it.
    if (parser.isSet(PasswordFileOpt) && out.mqttUsername.isEmpty())
        return QStringLiteral("--password-file goes with --username");
    out.mqttCaFile = parser.value(TlsCaOpt);
    return std::nullopt;
}

} // namespace

namespace {

// The program's own options, as --help-all lists them (Qt adds help and version).
QList<QCommandLineOption> OwnOptions()
{
    // Each entry holds the names, the description and, where the option takes a value, the name of
    // that value. An entry without the last part is a flag, and this decides more than the help:
    // KindOf in ConfigFile.cpp asks a parser filled from this table, so it also settles whether a
    // config file key takes true or false or a value. ConfigOption is here so that the parser
    // accepts it; ReadOptions does not look at it.
    return {
        {{QStringLiteral("p"), PortOpt}, QStringLiteral("Serial port: a device path, a name from --list-ports, or sim:MODEL[:ADDRESS] "
                                 "for the built-in simulated instrument (several: sim:KR-40:5,KR-11:3)."),
         QStringLiteral("port")},
        {{QStringLiteral("a"), AddressOpt}, QStringLiteral("The instrument's bus address, 0-255, or several separated by commas "
                                    "(3,9,17), read in turns on the one line. Default 0 (for a sim: port, its "
                                    "instruments' addresses)."),
         QStringLiteral("n[,n...]")},
        {AllOpt, QStringLiteral("Search the bus first (--from..--to) and read every instrument found. Not with "
                                "--address.")},
        {IntervalOpt, QStringLiteral("Time between polls in milliseconds, 50 or more. Default 200."),
         QStringLiteral("ms")},
        {{QStringLiteral("c"), CountOpt},
         QStringLiteral("Stop after this many readings, of all instruments together. A reading is a poll an "
                        "instrument answered: the empty rows of a silent address do not count. Default: until "
                        "stopped."),
         QStringLiteral("n")},
        {{QStringLiteral("d"), DurationOpt}, QStringLiteral("Stop after this many seconds of wall time (decimals allowed). Not with --count."),
         QStringLiteral("s")},
        {{QStringLiteral("o"), OutputOpt}, QStringLiteral("Write the readings to this file, replacing it (see --append); -: standard "
                                   "output; an existing folder: one CSV file per instrument in it. Without it the "
                                   "readings go to standard output, or nowhere with --mqtt."),
         QStringLiteral("file")},
        {AppendOpt, QStringLiteral("With --output FILE: an existing file this program wrote goes on after its "
                                   "last whole line instead of being replaced, if it is of the format (and for "
                                   "CSV the columns) this run writes; otherwise the readings go to the next "
                                   "numbered file.")},
        {RotateOpt, QStringLiteral("daily: a new file at each local midnight; hourly: at each hour. Each is "
                                   "named with its date: FILE-2026-12-16.csv, FILE-2026-12-16T14.csv. With "
                                   "--output FILE or a folder."),
         QStringLiteral("period")},
        {SearchOpt, QStringLiteral("Ask every address in --from..--to and print address,model for each "
                                   "instrument that answers, under the header line address,model. On a "
                                   "terminal, standard error shows the address being asked, how many were "
                                   "found and the time left, on one line cleared at the end.")},
        {FromOpt, QStringLiteral("First address --search or --all asks. Default 0."), QStringLiteral("a")},
        {ToOpt, QStringLiteral("Last address --search or --all asks. Default 255."), QStringLiteral("b")},
        {ListPortsOpt, QStringLiteral("Print the serial ports this system has, one per line, with their "
                                      "description, and the /dev/tty* links to pseudo-terminals.")},
        {MqttOpt, QStringLiteral("Publish each reading as JSON to this MQTT broker, port 1883 (8883 with "
                                 "--tls-ca) unless given. Alone it only publishes; with --output the readings "
                                 "are written as well."),
         QStringLiteral("host[:port]")},
        {TopicOpt, QStringLiteral("MQTT topic prefix: readings go to PREFIX/reading, presence to PREFIX/online. "
                                  "Default polvek/<hostname>/<address>."),
         QStringLiteral("prefix")},
        {QosOpt, QStringLiteral("MQTT QoS of the readings: 0 (default) or 1 (acknowledged by the broker)."),
         QStringLiteral("0|1")},
        {ClientIdOpt, QStringLiteral("MQTT client id. Default: a random one."), QStringLiteral("id")},
        {UsernameOpt, QStringLiteral("MQTT user name; the password comes from --password-file or the "
                                     "environment variable POLVEK_MQTT_PASSWORD, never the command line."),
         QStringLiteral("name")},
        {PasswordFileOpt, QStringLiteral("File whose first line is the MQTT password; keep it readable by you "
                                         "only (one others may read draws a warning)."),
         QStringLiteral("file")},
        {TlsCaOpt, QStringLiteral("Connect to the broker with TLS, verifying it against this CA certificate "
                                  "(PEM)."),
         QStringLiteral("file")},
        {SetOpt, QStringLiteral("Before the first reading, set the instrument as the window's lists and AC/DC "
                                "button would: range-u=150V, range-i=5mA, mode=AC. Repeatable, or several "
                                "separated by commas."),
         QStringLiteral("key=value")},
        {LimitOpt, QStringLiteral("A lower and an upper bound of a column, in SI units; either may be left "
                                  "empty: U_V=220:240, I_A=:0.005. 3:U_V=220:240 is for address 3 alone. "
                                  "Repeatable, or several separated by commas. Readings outside them are "
                                  "marked in the alarm column and end the run with exit status 7."),
         QStringLiteral("[a:]column=low:high")},
        {StatsOpt, QStringLiteral("At the end of the run (also when stopped by a signal) write the statistics "
                                  "of each instrument and column to this file as JSON: count, min, max, mean, "
                                  "std and the readings missed. -: standard output, when the readings are not there."),
         QStringLiteral("file")},
        {FormatOpt, QStringLiteral("How each reading is written: csv (default), jsonl (one JSON object a line, "
                                   "the MQTT message's fields) or text (a line a reading for a person, the "
                                   "values as the window shows them). The line formats go to standard output "
                                   "or to one file (rotated with --rotate), not to a folder."),
         QStringLiteral("csv|jsonl|text")},
        {{QStringLiteral("q"), QuietOpt}, QStringLiteral("Say less on standard error: no progress line, no notice "
                                                          "of the file the readings go to, no MQTT totals unless "
                                                          "readings were lost. Warnings, errors and outages stay.")},
        {TraceOpt, QStringLiteral("Write every frame sent and received to standard error, one line each, as the "
                                  "window's bus monitor shows it.")},
        {ReplyCheckOpt, QStringLiteral("How replies are checked: auto (default): by the protocol's framing, echo "
                                       "and checksum, or by rules of its own an instrument has shown over replies "
                                       "of different readings; strict: the protocol's only; off: none of the three, "
                                       "which may show wrong numbers (said on standard error)."),
         QStringLiteral("auto|strict|off")},
        {ReconnectOpt, QStringLiteral("When the line is lost (adapter unplugged), go on: close the port, open it "
                                      "again every second (a USB adapter also under a new name), then poll on into "
                                      "the same output. Each outage and each return is one line on standard "
                                      "error. A broker that cannot be reached at start is tried again too.")},
        {ConfigOption, QStringLiteral("Read options from this file first: one key = value line per long option "
                                      "(port = /dev/ttyUSB0, search = true). The command line overrides it."),
         QStringLiteral("file")},
    };
}

} // namespace

// Meant for a fresh parser, once, before its parse: Qt refuses a name that is already there.
// ConfigFile.cpp does this with several parsers, one of them for each key it looks up, so the call
// must have no effect beyond the parser it is given.
void AddOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Reads KR-family measuring instruments on a serial line, one or several at their\n"
        "own addresses, and writes their readings as CSV (or JSON lines, or text for a\n"
        "person), one line per instrument and poll, or publishes them to an MQTT broker,\n"
        "or both; it can check them against limits and write their statistics. With\n"
        "--search it lists the instruments on the bus; with --list-ports, the serial\n"
        "ports."));
    // Help of its own: the short one is a screenful, the full one everything.
    parser.addOptions({
        {{QStringLiteral("h"), QStringLiteral("help")},
         QStringLiteral("The common options and examples, one screen.")},
        {QStringLiteral("help-all"), QStringLiteral("Every option, the output, the exit status and examples: this text.")},
    });
    // Adds -v and --version. QCommandLineParser::parse only records that it was given, as it does
    // for the two help flags above; ReadOptions looks at none of the three.
    parser.addVersionOption();
    // The two lists must not share a name, long or short: Qt would refuse the second option that
    // has it. h and v are therefore taken before the table's own letters p, a, c, d, o and q are
    // added.
    parser.addOptions(OwnOptions());
}

// The parser must have been through AddOptions and a successful parse. A returned reason is about
// the first rule broken, and out is then filled only up to that point, so it is of use only when
// nothing is returned.
std::optional<QString> ReadOptions(const QCommandLineParser &parser, Options &out)
{
    // Everything starts from the defaults in Options, so nothing of an earlier call stays. Below,
    // a field is mostly set only when its option was given, and otherwise depends on this line.
    out = {};
    // The program takes no bare words. A stray one, such as the 20 in -c 10 20, is named here and
    // not dropped.
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument %1").arg(Quoted(parser.positionalArguments().constFirst()));

    const bool search = parser.isSet(SearchOpt);
    const bool list = parser.isSet(ListPortsOpt);
    if (search && list)
        return QStringLiteral("--search and --list-ports cannot be used together");
    // Both at once was refused above, so the order of the two tests decides nothing; with neither,
    // the run reads.
    out.mode = list ? Options::ListPorts : search ? Options::Search : Options::Read;

    // An option that has no effect in this mode is a mistake worth saying.
    const QStringList readOnly{AddressOpt, IntervalOpt, CountOpt,    DurationOpt, OutputOpt,       MqttOpt,
                               TopicOpt,   QosOpt,      ClientIdOpt, UsernameOpt, PasswordFileOpt, TlsCaOpt,
                               SetOpt,     AllOpt,      ReconnectOpt, AppendOpt,   LimitOpt,        StatsOpt,
                               RotateOpt,  FormatOpt};
    const QStringList searchOnly{FromOpt, ToOpt};
    const QString modeName = list ? QStringLiteral("--list-ports") : QStringLiteral("--search");
    // An option that matters only while reading has to be in readOnly, or --search and
    // --list-ports would take it and do nothing with it. modeName holds a true name only outside
    // Read, which is the only case that uses it.
    for (const QString &name : readOnly)
        if (out.mode != Options::Read && parser.isSet(name))
            return QStringLiteral("--%1 does not go with %2").arg(name, modeName);
    // --all searches before it reads, so it is the one reading option that gives the range a
    // meaning: --from 3 alone is refused, --all --from 3 is taken. In search mode --all itself was
    // refused by the loop above.
    for (const QString &name : searchOnly)
        if (out.mode != Options::Search && !parser.isSet(AllOpt) && parser.isSet(name))
            return QStringLiteral("--%1 goes with --search only, or with --all").arg(name);

    // Taken before the branches for the modes, because --list-ports and --search both return early
    // and would otherwise leave these at their defaults.
    out.trace = parser.isSet(TraceOpt);
    out.quiet = parser.isSet(QuietOpt);
    if (list) {
        if (out.trace)
            return QStringLiteral("--trace does not go with --list-ports");
        if (parser.isSet(PortOpt))
            return QStringLiteral("--port does not go with --list-ports");
        // The port, the addresses and all that follows keep their defaults in this mode.
        return std::nullopt;
    }

    out.port = parser.value(PortOpt);
    // Blanks are taken off for the test only; the port is kept as typed. A value given but blank
    // gets the same reason as no --port at all.
    if (!parser.isSet(PortOpt) || out.port.trimmed().isEmpty())
        return QStringLiteral("--port is required (see --list-ports, or try --port sim:KR-40)");
    // The prefix is matched in any case, so SIM:KR-40 is simulated too. This branch leaves
    // portPath empty and fills sim; the other one does the opposite.
    if (out.port.startsWith(QLatin1String("sim:"), Qt::CaseInsensitive)) {
        if (auto why = ReadSimPort(out.port, out))
            return why;
        // Every simulated instrument is read unless --address picks.
        out.addresses.clear();
        // For sim:KR-40:5,KR-11:3 the addresses become 5 and 3, in that order. This has to come
        // before --all and --address are handled below, since the first empties the list and the
        // second replaces it.
        for (const auto &placed : out.sim)
            out.addresses << placed.address;
    } else {
        out.portPath = ComPortPath(out.port);
    }

    if (parser.isSet(ReplyCheckOpt)) {
        // Compared as written apart from the blanks around it, so Strict is refused, while
        // --format further down lowers its value first. Without the option the default in Options
        // stands.
        const QString check = parser.value(ReplyCheckOpt).trimmed();
        if (check == QLatin1String("auto"))
            out.replyCheck = ReplyCheck::Auto;
        else if (check == QLatin1String("strict"))
            out.replyCheck = ReplyCheck::Strict;
        else if (check == QLatin1String("off"))
            out.replyCheck = ReplyCheck::Off;
        else
            return QStringLiteral("--reply-check must be auto, strict or off, not %1").arg(Quoted(check));
    }

    if (search || parser.isSet(AllOpt)) {
        // When --from is not given, value() is empty and Whole gives nothing, so nothing alone
        // does not mean a mistake. Only together with isSet is it one; otherwise the default bound
        // stays. --to works the same way.
        const auto from = Whole(parser.value(FromOpt), 0, 255);
        if (parser.isSet(FromOpt) && !from)
            return QStringLiteral("--from must be an address 0-255, not %1").arg(Quoted(parser.value(FromOpt)));
        const auto to = Whole(parser.value(ToOpt), 0, 255);
        if (parser.isSet(ToOpt) && !to)
            return QStringLiteral("--to must be an address 0-255, not %1").arg(Quoted(parser.value(ToOpt)));
        if (from)
            out.from = int(*from);
        if (to)
            out.to = int(*to);
        // Tested after the given bounds are in, so a lone --from or --to is compared with the
        // other's default. Equal bounds pass and ask one address.
        if (out.from > out.to)
            return QStringLiteral("--from %1 is above --to %2").arg(out.from).arg(out.to);
        // What follows belongs to reading, and its options were refused for --search already. With
        // --all the function goes on.
        if (search)
            return std::nullopt;
    }

    if (parser.isSet(AllOpt)) {
        if (parser.isSet(AddressOpt))
            return QStringLiteral("--all and --address cannot be used together");
        // The addresses are not known until the search has run, so whatever the default or a sim:
        // port put in the list is dropped. The flag also turns off the later check that a --limit
        // address is among those read, which an empty list would always fail.
        out.all = true;
        out.addresses.clear();
    }
    // This replaces the addresses a sim: port brought. One at which no simulated instrument stands
    // is accepted here.
    if (parser.isSet(AddressOpt))
        if (auto why = ReadAddresses(parser.value(AddressOpt), out.addresses))
            return why;
    out.reconnect = parser.isSet(ReconnectOpt);
    if (parser.isSet(IntervalOpt)) {
        // The upper bound is the largest int, so the cast below cannot lose anything.
        const auto ms = Whole(parser.value(IntervalOpt), MinIntervalMs, std::numeric_limits<int>::max());
        if (!ms)
            return QStringLiteral("--interval must be a whole number of milliseconds, %1 or more, not %2")
                .arg(MinIntervalMs)
                .arg(Quoted(parser.value(IntervalOpt)));
        out.intervalMs = int(*ms);
    }
    // Also reached when one or both come from a config file. Overridden drops the file's duration
    // when the command line has --count, and the reverse, so the clash remains only when both
    // stand in the same place.
    if (parser.isSet(CountOpt) && parser.isSet(DurationOpt))
        return QStringLiteral("--count and --duration cannot be used together");
    if (parser.isSet(CountOpt)) {
        // Zero is refused; a run without a count is asked for by leaving the option out.
        const auto n = Whole(parser.value(CountOpt), 1, std::numeric_limits<qint64>::max());
        if (!n)
            return QStringLiteral("--count must be a whole number of readings, 1 or more, not %1")
                .arg(Quoted(parser.value(CountOpt)));
        out.count = *n;
    }
    if (parser.isSet(DurationOpt)) {
        bool ok = false;
        const double s = parser.value(DurationOpt).trimmed().toDouble(&ok);
        // A thousand years is more than any run; the bound keeps milliseconds in range.
        if (!ok || !std::isfinite(s) || s <= 0 || s > 3.2e10)
            return QStringLiteral("--duration must be a number of seconds above 0, not %1")
                .arg(Quoted(parser.value(DurationOpt)));
        // Rounded up to whole milliseconds: 1.5 gives 1500, and 0.0004, which is 0.4 ms, gives 1
        // where cutting off would give 0. The largest value let through, 3.2e10 seconds, is 3.2e13
        // milliseconds and fits qint64 with room to spare.
        out.durationMs = std::max<qint64>(1, qint64(std::ceil(s * 1000)));
    }
    if (parser.isSet(OutputOpt)) {
        // An empty output means not given in all the checks below, so an --output with an empty
        // value has to be refused here, or it would quietly turn into the default.
        out.output = parser.value(OutputOpt);
        if (out.output.isEmpty())
            return QStringLiteral("--output needs a file name, or - for standard output");
    }
    out.append = parser.isSet(AppendOpt);
    // output is still empty here when --output was not given, because the default comes further
    // down. Both that and an explicit - are refused: neither has earlier lines to go on after.
    if (out.append && (out.output.isEmpty() || out.output == StandardOutput))
        return QStringLiteral("--append goes with --output FILE only");
    if (parser.isSet(RotateOpt)) {
        // The period is matched in lower case only. A wrong one is reported before a missing
        // --output, since the value is read first.
        const QString rotate = parser.value(RotateOpt).trimmed();
        if (rotate == QLatin1String("daily"))
            out.rotation = Rotation::Daily;
        else if (rotate == QLatin1String("hourly"))
            out.rotation = Rotation::Hourly;
        else
            return QStringLiteral("--rotate must be daily or hourly, not %1").arg(Quoted(rotate));
        // A file and a folder both pass, as either gives a name to put the date in; only standard
        // output, named or by default, does not.
        if (out.output.isEmpty() || out.output == StandardOutput)
            return QStringLiteral("--rotate goes with --output FILE or a folder only");
    }
    if (parser.isSet(FormatOpt)) {
        // Lowered first, so JSONL is taken as jsonl. The reason for a wrong format quotes the
        // value as it was typed, not the lowered one.
        const QString format = parser.value(FormatOpt).trimmed().toLower();
        if (format == QLatin1String("csv"))
            out.format = LineFormat::Csv;
        else if (format == QLatin1String("jsonl"))
            out.format = LineFormat::Jsonl;
        else if (format == QLatin1String("text"))
            out.format = LineFormat::Text;
        else
            return QStringLiteral("--format must be csv, jsonl or text, not %1").arg(Quoted(parser.value(FormatOpt)));
        // A folder's file per instrument is named and continued as a CSV recording.
        if (out.format != LineFormat::Csv && !out.output.isEmpty() && out.output != StandardOutput
            && QFileInfo(out.output).isDir())
            return QStringLiteral("--output %1 is a folder, which takes CSV only; --format %2 goes to standard "
                                  "output or one file")
                .arg(out.output, format);
    }
    // Has to come before the default output is chosen below, which depends on whether mqttHost was
    // filled.
    if (auto why = ReadMqttOptions(parser, out))
        return why;
    // values() gives each --set in the order written, where value() gives only the last one. That
    // last-one rule is what makes the command line win for options with a single value: Merged in
    // ConfigFile.cpp puts the file's options first.
    for (const QString &value : parser.values(SetOpt))
        if (auto why = ParseSettings(value, out.settings))
            return why;
    // Each call adds to the same list, and the file's values come first. A file with U_V=220:240
    // and a command line with U_V=210:250 therefore leave only the second, because
    // ParseLimitOptions takes out the earlier limit of the same address and column.
    for (const QString &value : parser.values(LimitOpt))
        if (auto why = ParseLimitOptions(value, out.limits))
            return why;
    // A limit of an address that is not read would check nothing; with --all
    // the addresses are known only after the search.
    if (!out.all)
        for (const LimitOption &l : out.limits)
            if (l.address >= 0 && !out.addresses.contains(l.address))
                return QStringLiteral("--limit %1 is for address %2, which is not read (--address)").arg(l.text).arg(l.address);
    // With --mqtt alone the readings are only published; otherwise the CSV has
    // to go somewhere, standard output by default.
    if (out.output.isEmpty() && out.mqttHost.isEmpty())
        out.output = StandardOutput;
    // Placed after the default output is set, so that --stats - without --output meets the
    // readings on standard output and is refused. With --mqtt alone output is still empty, and
    // --stats - is allowed.
    if (parser.isSet(StatsOpt)) {
        out.stats = parser.value(StatsOpt);
        if (out.stats.isEmpty())
            return QStringLiteral("--stats needs a file name, or - for standard output");
        if (out.stats == StandardOutput && out.output == StandardOutput)
            return QStringLiteral("--stats - and the readings cannot both go to standard output; give --output FILE");
        // The files may not exist yet, so their names are compared and nothing on the disk. Making
        // both absolute lets u.json and the full path to it in the current folder count as one.
        if (out.stats != StandardOutput && out.output != StandardOutput
            && QFileInfo(out.stats).absoluteFilePath() == QFileInfo(out.output).absoluteFilePath())
            return QStringLiteral("--stats %1 is the --output file itself").arg(out.stats);
    }
    // The last check, as it needs both the port's path and the final output. Its answer is the
    // answer of the whole function: nothing when all is well.
    return OutputIsThePort(out);
}

namespace {

// Edits that turn a into b: insertions, deletions, substitutions and
// swaps of two neighbours, each one.
qsizetype EditDistance(const QString &a, const QString &b)
{
    // The names are a dozen or so letters at most, so a full table for each pair costs little.
    const qsizetype n = a.size(), m = b.size();
    // d[i][j] is the least number of edits that turn the first i letters of a into the first j
    // letters of b. The extra row and column stand for an empty beginning, so letter i of the
    // table is a[i - 1].
    std::vector<std::vector<qsizetype>> d(std::size_t(n + 1), std::vector<qsizetype>(std::size_t(m + 1)));
    // Against an empty text the only way is to delete all i letters; the next loop is the same for
    // inserting j letters.
    for (qsizetype i = 0; i <= n; ++i)
        d[std::size_t(i)][0] = i;
    for (qsizetype j = 0; j <= m; ++j)
        d[0][std::size_t(j)] = j;
    // Row by row and left to right, so the cells above, to the left and diagonally before each one
    // are already final when it is worked out.
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            const auto I = std::size_t(i), J = std::size_t(j);
            const qsizetype cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // In this order: a letter of a deleted, a letter of b inserted, or the two last
            // letters paired, which costs nothing when they are equal.
            d[I][J] = std::min({d[I - 1][J] + 1, d[I][J - 1] + 1, d[I - 1][J - 1] + cost});
            // The last two letters of each side are the same pair in reverse, so both are settled
            // for one edit from the cell two back. For prot and port this happens at i = 3, j = 3:
            // d[1][1] is 0, which gives 1, and the equal t keeps it at 1, where substitutions
            // alone would give 2. The tests i > 1 and j > 1 keep the indexes inside the table and
            // the texts.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[I][J] = std::min(d[I][J], d[I - 2][J - 2] + 1);
        }
    return d[std::size_t(n)][std::size_t(m)];
}

} // namespace

// Looks first for the one name that the typed text begins, then for the one name nearest by edits;
// nothing when either way leaves a doubt. bare is for config file keys: the answer has no dashes,
// and names a file may not set are not offered.
std::optional<QString> NearestOption(const QString &name, bool bare)
{
    QStringList names;
    // These three are added in AddOptions and are missing from the OwnOptions table, so they are
    // listed again here. A config file cannot hold them, so bare leaves them out.
    if (!bare)
        names << QStringLiteral("help") << QStringLiteral("help-all") << QStringLiteral("version");
    // Each option gives its long names only: a one-letter name is within an edit or two of any
    // short word. For a config file the config option itself is left out as well.
    for (const QCommandLineOption &o : OwnOptions())
        for (const QString &n : o.names())
            if (n.size() > 1 && (!bare || n != ConfigOption))
                names << n;
    // Lowered to match the table, whose names are in lower case, so --PORT leads to port.
    const QString typed = name.toLower();
    // A single letter is a short name, not a shortened long one. Without this an unknown -u would
    // suggest --username, the only name that begins with u.
    if (typed.size() < 2)
        return std::nullopt;
    // The beginning of one option only: a shortened name.
    QStringList starting;
    // dur begins duration alone and is settled here. re begins both reply-check and reconnect, so
    // it goes on to the comparison by edits, where nothing is close enough.
    for (const QString &n : names)
        if (n.startsWith(typed))
            starting << n;
    QString best = starting.size() == 1 ? starting.front() : QString();
    if (best.isEmpty()) {
        // Else the nearest by a few typing slips, if it is one of a kind.
        qsizetype bestDistance = std::min<qsizetype>(2, typed.size() / 2);
        // Set while more than one name stands at the best distance found so far.
        bool tie = false;
        // bestDistance starts as the largest distance allowed, half the letters typed and at most
        // 2, so the first name exactly at that limit gets in through best.isEmpty(). A nearer name
        // takes over and clears the tie, another at the same distance sets it. For prot, port at 1
        // wins over from at 2. For lost, port and qos are both at 2, so no suggestion is made.
        for (const QString &n : names) {
            const qsizetype d = EditDistance(typed, n);
            if (d < bestDistance || (d == bestDistance && best.isEmpty())) {
                bestDistance = d;
                best = n;
                tie = false;
            } else if (d == bestDistance && n != best) {
                tie = true;
            }
        }
        if (tie)
            return std::nullopt;
    }
    // Nothing began with the text and nothing was within the limit.
    if (best.isEmpty())
        return std::nullopt;
    return bare ? best : QStringLiteral("--") + best;
}

// For a parser whose parse has just failed. An unknown name gets wording of its own with a
// suggestion; other failures, such as a value left out, keep the text Qt gives. Read in
// ConfigFile.cpp returns this in the same way as a reason from ReadOptions.
QString ParseErrorText(const QCommandLineParser &parser)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty())
        return parser.errorText();
    // Only the first unknown name is reported, even when there are several.
    const QString &name = unknown.front();
    // Qt gives unknown names without their dashes, so they are put back by length: x becomes -x
    // and prot becomes --prot. A one-letter name gets no suggestion from NearestOption and ends at
    // the pointer to --help.
    const QString written = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    if (const auto near = NearestOption(name, false))
        return QStringLiteral("unknown option %1; did you mean %2?").arg(written, *near);
    return QStringLiteral("unknown option %1 (see --help)").arg(written);
}

// Nothing here is made from OwnOptions: a new common option or a changed default has to be written
// in by hand. The figures repeated from the code are the addresses 0-255, the shortest interval of
// 50 ms, and the exit codes of ExitCode.h.
QString ShortHelp()
{
    // A raw string: line breaks and the columns of blanks are printed as they stand, and the text
    // starts right after the opening bracket so that no empty line comes first. The closing
    // bracket followed by a double quote ends it, so that pair cannot appear in the text.
    return QStringLiteral(R"(Usage: polvek-read [options]
Reads KR-family measuring instruments on a serial line; writes their readings
as CSV, JSON lines or text, publishes them to an MQTT broker, or both.

Common options:
  -p, --port PORT         serial port: /dev/ttyUSB0, a name from --list-ports,
                          or sim:KR-40 for the built-in simulated instrument
  -a, --address N[,N...]  bus addresses 0-255 of the instruments (default 0)
      --all               search the bus and read every instrument found
  -c, --count N           stop after N readings; a silent address's empty
                          rows are not readings and do not count
  -d, --duration S        stop after S seconds
  -o, --output FILE       write to FILE; -: standard output (the default);
                          a folder: a CSV file per instrument in it
      --format FORMAT     csv (default), jsonl (a JSON object a line) or
                          text (a line a reading, as the window shows it)
      --interval MS       time between polls, 50 or more (default 200)
      --limit COL=LO:HI   bounds of a column (U_V=220:240); exit status 7
                          when a reading is outside them or no number
      --stats FILE        the statistics as JSON at the end
      --mqtt HOST[:PORT]  also publish each reading to an MQTT broker
      --reconnect         a lost line is opened again and the run goes on
      --config FILE       options from FILE; the command line's win
      --trace             every frame sent and received on standard error
  -q, --quiet             less on standard error: warnings, errors, outages
      --search            list the instruments on the bus
      --list-ports        list the serial ports
  -h, --help              this help
      --help-all          every option, the output formats and exit status
  -v, --version           the version

Examples:
  polvek-read -p /dev/ttyUSB0 -c 10
  polvek-read -p /dev/ttyUSB0 -a 3,9,17 -d 3600 -o bench.csv
  polvek-read -p /dev/ttyUSB0 -a 3 --format jsonl | jq -c '{time, U_V}'
  polvek-read -p sim:KR-40 --format text -c 5
  polvek-read -p /dev/ttyUSB0 -c 50 --limit U_V=220:240 --stats u.json
  polvek-read --config /etc/polvek/bench3.conf -c 5 --trace

Exit status: 0 done, 2 bad arguments, 3 port busy or missing, 4 no
instrument answers, 5 line lost, 6 output not written, 7 a reading outside
its limits. More: polvek-read --help-all, or man polvek-read.
)");
}

// The long explanations that the option table has no room for, again written by hand. They restate
// rules kept elsewhere, so a change there has to be made here too: the excluding pairs in
// Overridden, the 64 KiB of ConfigMaxBytes, the line rules of ParseConfig and the codes in
// ExitCode.h. Signal codes are ExitSignal plus the signal's number: 128 + 1 for SIGHUP is 129, 128
// + 3 for SIGQUIT is 131, 128 + 13 for SIGPIPE is 141.
QString HelpEpilogue()
{
    // Unlike ShortHelp this text begins with a line break, which leaves an empty line between it
    // and whatever is printed before it.
    return QStringLiteral(R"(
Ports:
  PORT is a device path (/dev/ttyUSB0) or a port name as --list-ports prints
  it. sim:MODEL or sim:MODEL:ADDRESS is a simulated instrument built into the
  program (MODEL KR-11, KR-12, KR-13, KR-21, KR-22, KR-31, KR-32 or KR-40;
  ADDRESS 0-255, default 0), for trying it without hardware;
  sim:KR-40:5,KR-11:3 puts several on one line, each at its own address.

Output:
  CSV (RFC 4180, UTF-8, "," between cells, "." in numbers), header first:
  time,elapsed_s,address,model,status, then the model's columns: I_A for the
  current meters, U_V for the voltmeters, P_W,U_V,I_A for the power meters,
  P_W,U_V,I_A,F_Hz,PF for the KR-40; with limits, alarm last. Values are in SI
  units (A, V, W, Hz); a cell is empty where the instrument did not answer or
  does not send that quantity. Each line is flushed as it is written. If the
  instrument's model changes during the run, a file output goes on in
  FILE-2.csv, FILE-3.csv... under the new header; on standard output a new
  header line comes before the first line of the new model. elapsed_s counts
  from the first line under each header.

  With --format jsonl each reading is one JSON object a line, the MQTT message
  below; with --format text a line for a person, the values as the window's
  readouts show them: "3 KR-31  P 12.5000 Wt  U 230.500 V  I 50.000 mA", "9 no
  reply". Both go to standard output or one file, kept as a CSV file is
  (below) but with no header and no next file for a new model; a folder takes
  CSV only.

  Several instruments (--address 3,9,17, --all, or a sim: port with several)
  make one stream: the value columns are those any of their models has, in the
  order P_W,U_V,I_A,F_Hz,PF, one row per instrument per poll, a cell empty
  where that row's model has no such quantity. An instrument that never
  answers gets a row, with only its time and address, each time it is asked
  again (after 1, 2, 4, 8 s, then every 10 s). --output naming an existing
  folder writes one file per instrument there, named for the start, the model
  and the address, each as a run of that instrument alone writes it; another
  model at an address starts a file named for it. --set
  goes to every instrument that answered, each checked against its own model
  first.

  With --append an existing FILE this program wrote goes on after its last
  whole line, when it is of this run's format (and for CSV its columns);
  otherwise the readings go to FILE-2.csv (FILE-2.jsonl...). Only the file's
  first and last lines are read, so going on in a file of any size takes no
  more time or memory than a new one. Without it FILE is replaced. Whenever
  the readings go to another file than the one named, standard error says
  which and why.

  With --rotate daily or hourly a new file starts at each local midnight or
  hour, named with its date: FILE-2026-12-16.csv or FILE-2026-12-16T14.csv
  (with a folder, each instrument's file alike). Each file has its header;
  elapsed_s counts on from the run's first line. A file of a new period that
  is there already is kept (with --append, continued) and the readings go to
  the next numbered name. A system clock set back never sends a row to the
  file of an earlier period than the last one written; elapsed_s counts on
  the monotonic clock, so a clock set either way does not move it.

  Files are opened for appending. One cut short (logrotate's copytruncate),
  removed or renamed under the run is noticed within a few seconds, and the
  readings go on in a new file at the path (a CSV file header first).

  With --reconnect a lost line is opened again every second and polling goes
  on into the same output, the outage a gap in time and elapsed_s; standard
  error gets one line when the line is lost and one when it is back, with how
  long it was gone. A write that fails (a full disk, a folder gone) ends
  nothing either: it is said on standard error, tried again every 5 s, and
  the readings go on after the file's last whole line (or in the next
  numbered file if it is gone); up to 64 readings wait meanwhile, and how
  many were not written is said once.

  The first poll goes out at once, then one every --interval; a tick that
  comes while a poll is still under way is skipped. Ctrl+C (SIGINT) or SIGTERM
  stops the run once the poll under way has been written. SIGHUP opens the
  output files again at their paths (after a log rotation); SIGQUIT, SIGPIPE,
  and SIGHUP with no file to open again, end it the same way with the exit
  status 128 + the signal's number.

MQTT:
  With --mqtt each reading is published as one JSON object on PREFIX/reading:
  time, address, model, status and the CSV's value columns, null where the
  instrument did not answer. --mqtt alone writes no file and nothing on
  standard output; with --output FILE the readings go to the file as well, and
  with --output - to standard output. One connection carries every instrument.
  Its own retained TOPIC/online (polvek/<hostname>/online by default) is true
  while connected, false at exit, and false from the broker (last will) if
  polvek-read dies; each instrument's retained PREFIX/online is true while it
  answers. With one instrument under a --topic given the two are one topic. A
  broker that cannot be reached at start (unknown host, connection refused,
  bad user name or password) is said on standard error: with --output or
  --reconnect the run polls on, tries the broker again as below and counts the
  readings as not published; without either the run ends with exit status 3.
  Several instruments are published each under its own PREFIX (a --topic given
  gets /ADDRESS added), and each one's totals are a line on standard error at
  exit. If the broker goes away later, polling goes on; polvek-read reconnects
  after 1, 2, 4 ... at most 30 s, counts the readings it could not publish,
  and says so on standard error once per outage and at exit. The totals say
  "published" only for readings the broker acknowledged (--qos 1); at QoS 0
  they say "sent".
  Watch with: mosquitto_sub -h HOST -t 'polvek/#' -v

Statistics and limits:
  A limit, --limit [ADDRESS:]COLUMN=LOW:HIGH, gives a column (P_W, U_V, I_A,
  F_Hz, PF) a lower and an upper bound in SI units, either side left empty for
  none (I_A=:0.005); a value on a bound is inside. Without an address it is
  for every instrument, with one (3:U_V=220:240) for that instrument, over the
  general one. With any limit the CSV gains a last column, alarm: empty when
  the reading is inside its limits, otherwise the bounds crossed, separated by
  ";" (U_V>240;I_A<0.001); an MQTT reading gains the list "alarm". A quantity
  with a limit whose reply held no number (NaN, infinite) is outside as well:
  U_V:nan, U_V:inf, U_V:-inf. If any reading was outside its limits the exit
  status is 7. The statistics file,
  --stats FILE, is written when the run ends (also when a signal ends it): one
  JSON object with each instrument's address and model, its polls and those
  that got no reply, and for each column of its model the count of values, the
  readings of it missed, min, max, mean and std (the sample standard
  deviation), in SI units, with the limit and the readings outside it where
  one is set.

Settings:
  Each --set KEY=VALUE is sent once, after the instrument has answered and
  before the first reading, as the same frame the window sends for the same
  choice: range-u and range-i take a range as the window's lists show it
  (150V, 7,5V, 7.5 V, 5mA, 2,5A; unit letters as there or in lower case), mode
  takes AC or DC. A range the model that answered does not have, or a list it
  does not have, is exit status 2 and nothing is sent. Each is checked with
  the next status word; one the instrument did not take draws a warning. A
  range error names the ranges with a point (7.5 V), as all of polvek-read
  speaks English with a point in numbers, whatever the locale.

Config file:
  With --config FILE each line of FILE holds one long option as key = value,
  the key without its dashes: port = /dev/ttyUSB0. The value is everything
  after the first =, the blanks around it taken off: a ; # \ or @ in it stays
  as written. Double quotes around the whole value are taken off. A line that
  begins with # or ; is a comment; there are no comments after a value and no
  [sections]. A flag takes true or false. Several settings go in one line: set
  = range-u=150V, mode=AC. An option on the command line wins over the file's
  (--set key by key), and over the one of the file it cannot go with: --count
  over the file's duration, --duration over its count, --all over its
  address, --address over its all (and its from and to). So with a file of
  duration = 3600, "--config FILE -c 5" takes five readings. An unknown key, a key given twice, a line without =, a
  quote at one end of a value only, a control character, a bad value, or a
  file that is not a regular text file of at most 64 KiB is exit status 2,
  with the file's line named. The manual page shows a whole file under
  CONFIGURATION FILE.

Exit status:
  0  done: the count or the duration reached, stopped by Ctrl+C or SIGTERM,
     or --search found at least one instrument
  2  bad arguments or config file, among them an output (--output, or
     standard output) that is the serial port itself, a --tls-ca file
     that holds no certificate, and a --set that the model that
     answered cannot take
  3  the port cannot be opened: the system's reason, or that another
     program holds it, and which where its lock file says (with
     --list-ports: the list of ports cannot be read), or with --mqtt
     and no --output (not even -) the broker cannot be reached at start
     or did not answer before the run ended
  4  no instrument answers at the address, nor at any of the addresses
     (with --search or --all: in the range)
  5  the line was lost during the run (port closed, adapter unplugged) and
     there is no --reconnect; the lines written before it are whole. With
     --reconnect a run that read anything ends with 0
  6  the output file cannot be created or written (or the --stats file);
     with --reconnect at the start, or when the run ends while a write
     still fails: until then a write that fails is tried again every 5 s
     and the run goes on
  7  a reading was outside its --limit, and nothing above went wrong (codes
     2 to 6 win over 7: a test station tells a bad line from a bad unit)
  129, 131, 141  ended by SIGHUP (with no file to open again), SIGQUIT or
     SIGPIPE; the lines written are whole and --stats is written

Examples:
  polvek-read --port /dev/ttyUSB0 --count 10
      Ten readings of the instrument at address 0, on standard output.
  polvek-read --port /dev/ttyUSB0 --address 3 --duration 3600 --output soak.csv
      An hour of readings into soak.csv.
  polvek-read --port /dev/ttyUSB0 --address 3,9,17 --output bench.csv
      The three instruments in turns, one stream of rows into bench.csv.
  polvek-read --port /dev/ttyUSB0 --all --to 31 --output /var/tmp/runs
      Every instrument at addresses 0-31, a file each in /var/tmp/runs.
  polvek-read --port /dev/ttyUSB0 --search --from 0 --to 31
      The address and model of every instrument at addresses 0-31.
  polvek-read --port sim:KR-40 --duration 5
      Five seconds of the built-in simulated KR-40, no hardware needed.
  polvek-read --port /dev/ttyUSB0 --mqtt broker.local --topic lab/bench3
      Every reading to the broker, under lab/bench3/reading; no CSV.
  polvek-read --port /dev/ttyUSB0 --mqtt broker.local --output - | tee run.csv
      Every reading to the broker and as CSV on standard output.
  polvek-read --port /dev/ttyUSB0 --set range-u=150V --set mode=AC --count 10
      The 150 V range in AC, then ten readings.
  polvek-read --port /dev/ttyUSB0 --count 50 --limit U_V=220:240 --stats u.json
      Fifty readings checked against 220-240 V, their statistics in u.json;
      exit status 7 if any was outside.
  polvek-read --config /etc/polvek/bench3.conf --count 5 --trace
      Five readings with the options of a service's file, every frame shown.
)");
}

} // namespace polvek::cli
