#include "ConfigFile.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace polvek::cli {

namespace {

// One key of the file as the arguments it stands for.
struct Entry {
    QString key;
    int line = 0;
    QStringList arguments; // --key=value, --key, or nothing for a flag set to false
};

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

// The line of each key, found in the text, since QSettings does not tell; and
// what QSettings would pass over in silence: sections, lines with no "=", a key
// given twice (only the last would count).
std::optional<QString> KeyLines(const QString &file, QHash<QString, int> &lines)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("cannot read the config file %1: %2").arg(file, f.errorString());
    const QStringList text = QString::fromUtf8(f.readAll()).split(u'\n');
    for (int n = 1; n <= text.size(); ++n) {
        const QString line = text[n - 1].trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'['))
            return QStringLiteral("%1: %2: sections are not used; write key = value lines only")
                .arg(At(file, n), line);
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            return QStringLiteral("%1: %2 has no value; write key = value (a flag takes true or false)")
                .arg(At(file, n), Quoted(line));
        const QString key = line.left(eq).trimmed();
        if (key.isEmpty())
            return QStringLiteral("%1: a value with no key").arg(At(file, n));
        if (const auto earlier = lines.constFind(key); earlier != lines.cend())
            return QStringLiteral("%1: %2 is given twice (first on line %3)").arg(At(file, n), key).arg(*earlier);
        lines.insert(key, n);
    }
    return std::nullopt;
}

std::optional<QString> ReadEntries(const QString &file, QList<Entry> &entries)
{
    QHash<QString, int> lines;
    if (auto why = KeyLines(file, lines))
        return why;
    QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("%1 is not a file of key = value lines").arg(file);
    for (const QString &key : settings.allKeys()) {
        Entry e{key, lines.value(key), {}};
        switch (KindOf(key)) {
        case KeyKind::Unknown:
            return QStringLiteral("%1: unknown key %2").arg(At(file, e.line), Quoted(key));
        case KeyKind::NotInFile:
            return QStringLiteral("%1: %2 cannot be set in a config file").arg(At(file, e.line), key);
        case KeyKind::Flag: {
            const QString value = settings.value(key).toString().trimmed();
            if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                e.arguments << QStringLiteral("--") + key;
            else if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0)
                return QStringLiteral("%1: %2 takes true or false, not %3").arg(At(file, e.line), key, Quoted(value));
            break;
        }
        case KeyKind::Value: {
            // An unquoted value with commas comes back as a list; the commas were the user's.
            const QVariant v = settings.value(key);
            const QString value = v.typeId() == QMetaType::QStringList ? v.toStringList().join(u',') : v.toString();
            e.arguments << QStringLiteral("--%1=%2").arg(key, value);
            break;
        }
        }
        entries << e;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.line < b.line; });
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
        return parser.errorText();
    return ReadOptions(parser, out);
}

} // namespace

std::optional<QString> ReadOptionsWithConfig(const QStringList &arguments, const QString &file, Options &out)
{
    QList<Entry> entries;
    if (auto why = ReadEntries(file, entries))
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
