#pragma once

#include "Options.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace polvek::cli {

// --config FILE: the long options as `key = value` lines. The value is
// everything after the first `=`, the blanks around it taken off and nothing
// else: a `;`, `#`, backslash or `@` in it stays as written. Double quotes
// around the whole value are taken off. A line whose first character is `#`
// or `;` is a comment; there are no comments after a value and no
// [sections]. UTF-8, with or without a byte-order mark, LF or CRLF line ends.
// A flag takes true or false. The keys allowed, and which take a value, are
// asked of the command line parser, so the file knows exactly the options
// --help lists. The file's options go before the command line's, so an option
// given on both counts as given on the command line; --set settings of the
// file are kept unless the command line sets the same key. An option of the
// command line also replaces the file's that it cannot go with: --count the
// file's duration and --duration its count, --all its address and --address
// its all (with the file's search range).
//
// Reads the options of arguments (the program's, with --config FILE among
// them) together with the file's into out. Returns the one-line reason when
// either is wrong; one about the file names it, the line and the key.
std::optional<QString> ReadOptionsWithConfig(const QStringList &arguments, const QString &file, Options &out);

// A config file is a few lines; a larger one is a mistake (a log, a device).
inline constexpr qint64 ConfigMaxBytes = 64 * 1024;

// One key = value line of a config file.
struct ConfigEntry {
    QString key;
    QString value; // without the quotes around it
    int line = 0;
};
// The lines of file's bytes, as above, without judging the keys. The reason,
// with the file, the line and the key, when a line is not right: no `=`, a
// section, a key given twice, a quote at one end only, a control character,
// bytes that are not UTF-8.
std::optional<QString> ParseConfig(const QString &file, const QByteArray &bytes, QList<ConfigEntry> &entries);

} // namespace polvek::cli
