#include "ConfigFile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace polvek::cli {

namespace {

const QString SetKey = QStringLiteral("set");

enum class KeyKind { Unknown, NotInFile, Flag, Value };

// Asks the parser itself, so the file cannot know an option --help does not.
KeyKind KindOf(const QString &key)
{
    // Single letters are short names (-h, -v), not options of their own.
    if (key.size() < 2 || key.startsWith(u'-'))
        return KeyKind::Unknown;
    if (key == ConfigOption || key == QLatin1String("help") || key == QLatin1String("help-all")
        || key == QLatin1String("version"))
        return KeyKind::NotInFile;
    QCommandLineParser parser;
    AddOptions(parser);
    if (parser.parse({QStringLiteral("polvek-read"), QStringLiteral("--") + key}))
        return KeyKind::Flag;
    return parser.unknownOptionNames().contains(key) ? KeyKind::Unknown : KeyKind::Value;
}

QString Quoted(const QString &text) { return u'\'' + text + u'\''; }

QString At(const QString &file, int line) { return line > 0 ? QStringLiteral("%1:%2").arg(file).arg(line) : file; }

// Blanks around a key or a value: spaces and tabs.
QString Trimmed(QStringView text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && (text[from] == u' ' || text[from] == u'\t'))
        ++from;
    while (to > from && (text[to - 1] == u' ' || text[to - 1] == u'\t'))
        --to;
    return text.mid(from, to - from).toString();
}

// A control character (a NUL, a tab inside a value, an escape...), which no
// option's value holds.
std::optional<QChar> ControlIn(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0))
            return c;
    return std::nullopt;
}

QString CharName(QChar c) { return QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper(); }

// The whole file, checked to be a regular file of at most ConfigMaxBytes
// first, so a device, a FIFO or a directory is refused before it is read.
std::optional<QString> ReadWhole(const QString &file, QByteArray &out)
{
    const QString cannot = QStringLiteral("cannot read the config file %1: %2");
#if defined(Q_OS_UNIX)
    // Without blocking: a FIFO with no writer would wait for ever.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return cannot.arg(file, qt_error_string(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return cannot.arg(file, qt_error_string(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        const char *what = S_ISDIR(st.st_mode)    ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a pipe"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "not a regular file";
        return QStringLiteral("the config file %1 is %2, not a text file").arg(file, QLatin1String(what));
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return cannot.arg(file, f.errorString());
    }
#else
    const QFileInfo info(file);
    if (info.exists() && !info.isFile())
        return QStringLiteral("the config file %1 is not a text file").arg(file);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return cannot.arg(file, f.errorString());
#endif
    // One byte more than allowed tells a file that is too large, whatever its size says.
    out = f.read(ConfigMaxBytes + 1);
    if (f.error() != QFileDevice::NoError)
        return cannot.arg(file, f.errorString());
    if (out.size() > ConfigMaxBytes)
        return QStringLiteral("the config file %1 is larger than %2 KiB; a config file is a few lines")
            .arg(file)
            .arg(ConfigMaxBytes / 1024);
    return std::nullopt;
}

} // namespace

std::optional<QString> ParseConfig(const QString &file, const QByteArray &bytes, QList<ConfigEntry> &entries)
{
    entries.clear();
    QByteArray text = bytes;
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    const QList<QByteArray> lines = text.split('\n');
    QHash<QString, int> seen;
    for (int n = 1; n <= lines.size(); ++n) {
        QByteArray raw = lines[n - 1];
        if (raw.endsWith('\r'))
            raw.chop(1);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = utf8(raw);
        if (utf8.hasError())
            return QStringLiteral("%1: not UTF-8 text").arg(At(file, n));
        const QString trimmed = Trimmed(line);
        if (trimmed.isEmpty() || trimmed.startsWith(u'#') || trimmed.startsWith(u';'))
            continue;
        if (trimmed.startsWith(u'['))
            return QStringLiteral("%1: %2: sections are not used; write key = value lines only")
                .arg(At(file, n), trimmed);
        const qsizetype eq = trimmed.indexOf(u'=');
        if (eq < 0)
            return QStringLiteral("%1: %2 has no value; write key = value (a flag takes true or false)")
                .arg(At(file, n), Quoted(trimmed));
        ConfigEntry e;
        e.line = n;
        e.key = Trimmed(QStringView(trimmed).left(eq));
        e.value = Trimmed(QStringView(trimmed).mid(eq + 1));
        if (e.key.isEmpty())
            return QStringLiteral("%1: a value with no key").arg(At(file, n));
        if (const auto c = ControlIn(e.key))
            return QStringLiteral("%1: a key with the control character %2 in it").arg(At(file, n), CharName(*c));
        // Double quotes around the whole value are taken off; one alone is a
        // mistake that would otherwise run into the value.
        const bool opens = e.value.startsWith(u'"');
        const bool closes = e.value.size() >= 2 && e.value.endsWith(u'"');
        if (opens && closes)
            e.value = e.value.mid(1, e.value.size() - 2);
        else if (opens || e.value.endsWith(u'"'))
            return QStringLiteral("%1: %2: the value has a double quote at one end only").arg(At(file, n), e.key);
        if (const auto c = ControlIn(e.value))
            return QStringLiteral("%1: %2: the value holds the control character %3").arg(At(file, n), e.key, CharName(*c));
        if (const auto earlier = seen.constFind(e.key); earlier != seen.cend())
            return QStringLiteral("%1: %2 is given twice (first on line %3)").arg(At(file, n), e.key).arg(*earlier);
        seen.insert(e.key, n);
        entries << e;
    }
    return std::nullopt;
}

namespace {

// One key of the file as the arguments it stands for.
struct Entry {
    QString key;
    int line = 0;
    QStringList arguments; // --key=value, --key, or nothing for a flag set to false
};

// Options that say the same thing two ways and exclude each other: one given
// on the command line takes the place of the other in the file, as it takes
// the place of its own key there. The search range goes with the file's
// --all when the command line's --address replaces it.
QStringList Overridden(const QList<ConfigEntry> &entries, const QCommandLineParser &given)
{
    static const std::pair<QLatin1String, QLatin1String> excluding[] = {
        {QLatin1String("count"), QLatin1String("duration")},
        {QLatin1String("duration"), QLatin1String("count")},
        {QLatin1String("all"), QLatin1String("address")},
        {QLatin1String("address"), QLatin1String("all")},
    };
    QStringList out;
    bool searches = given.isSet(QStringLiteral("search"));
    for (const ConfigEntry &c : entries)
        searches = searches || (c.key == QLatin1String("search") && c.value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
    for (const ConfigEntry &c : entries)
        for (const auto &[mine, other] : excluding)
            if (c.key == mine && given.isSet(other)) {
                out << c.key;
                if (c.key == QLatin1String("all") && !searches && !given.isSet(QStringLiteral("all")))
                    out << QStringLiteral("from") << QStringLiteral("to");
            }
    return out;
}

// The file's entries as arguments. A setting the command line's --set gives
// too is left out: the command line wins, key by key; so is an entry the
// command line replaces with the option that excludes it.
std::optional<QString> ReadEntries(const QString &file, const QStringList &arguments, QList<Entry> &entries)
{
    QByteArray bytes;
    if (auto why = ReadWhole(file, bytes))
        return why;
    QList<ConfigEntry> parsed;
    if (auto why = ParseConfig(file, bytes, parsed))
        return why;
    QCommandLineParser given;
    AddOptions(given);
    const bool commandLineRead = given.parse(arguments); // a wrong one is said when the options are read
    const QStringList overridden = commandLineRead ? Overridden(parsed, given) : QStringList();
    for (const ConfigEntry &c : parsed) {
        Entry e{c.key, c.line, {}};
        const KeyKind kind = KindOf(c.key);
        if (kind != KeyKind::Unknown && kind != KeyKind::NotInFile && overridden.contains(c.key))
            continue;
        switch (kind) {
        case KeyKind::Unknown:
            if (const auto near = NearestOption(c.key, true))
                return QStringLiteral("%1: unknown key %2; did you mean %3?").arg(At(file, c.line), Quoted(c.key), *near);
            return QStringLiteral("%1: unknown key %2").arg(At(file, c.line), Quoted(c.key));
        case KeyKind::NotInFile:
            return QStringLiteral("%1: %2 cannot be set in a config file").arg(At(file, c.line), c.key);
        case KeyKind::Flag:
            if (c.value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                e.arguments << QStringLiteral("--") + c.key;
            else if (c.value.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0)
                return QStringLiteral("%1: %2 takes true or false, not %3").arg(At(file, c.line), c.key, Quoted(c.value));
            break;
        case KeyKind::Value: {
            QString value = c.value;
            if (c.key == SetKey) {
                QList<Setting> own;
                if (auto why = ParseSettings(value, own))
                    return QStringLiteral("%1: %2: %3").arg(At(file, c.line), c.key, *why);
                QList<Setting> onCommandLine;
                if (commandLineRead)
                    for (const QString &v : given.values(SetKey))
                        ParseSettings(v, onCommandLine); // a wrong one is said when the options are read
                QStringList kept;
                for (const Setting &s : own)
                    if (std::none_of(onCommandLine.begin(), onCommandLine.end(),
                                     [&](const Setting &g) { return g.key == s.key; }))
                        kept << s.text;
                if (kept.isEmpty())
                    continue;
                value = kept.join(QStringLiteral(", "));
            }
            e.arguments << QStringLiteral("--%1=%2").arg(c.key, value);
            break;
        }
        }
        entries << e;
    }
    return std::nullopt;
}

// The program name, the file's options but the one at skip, then the command line's.
QStringList Merged(const QStringList &arguments, const QList<Entry> &entries, qsizetype skip = -1)
{
    QStringList out{arguments.value(0)};
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (i != skip)
            out += entries[i].arguments;
    out += arguments.mid(1);
    return out;
}

std::optional<QString> Read(const QStringList &arguments, Options &out)
{
    QCommandLineParser parser;
    AddOptions(parser);
    if (!parser.parse(arguments))
        return ParseErrorText(parser);
    return ReadOptions(parser, out);
}

} // namespace

std::optional<QString> ReadOptionsWithConfig(const QStringList &arguments, const QString &file, Options &out)
{
    QList<Entry> entries;
    if (auto why = ReadEntries(file, arguments, entries))
        return why;
    const auto why = Read(Merged(arguments, entries), out);
    if (!why)
        return std::nullopt;
    // The file's keys that the reason is about: those without which it would
    // not be given. Of these, one the reason names comes first.
    qsizetype blamed = -1;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        Options scratch;
        if (Read(Merged(arguments, entries, i), scratch) == why)
            continue;
        const QRegularExpression named(QStringLiteral("--%1(?![\\w-])").arg(QRegularExpression::escape(entries[i].key)));
        if (why->contains(named)) {
            blamed = i;
            break;
        }
        if (blamed < 0)
            blamed = i;
    }
    if (blamed < 0)
        return why; // the command line alone
    return QStringLiteral("%1: %2: %3").arg(At(file, entries[blamed].line), entries[blamed].key, *why);
}

} // namespace polvek::cli
