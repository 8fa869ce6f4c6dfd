#pragma once

#include "Options.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace polvek::cli {

// --config FILE: the long options as `key = value` lines (INI, read by
// QSettings; no [sections]; # or ; starts a comment). A flag takes true or
// false. The keys allowed, and which take a value, are asked of the command
// line parser, so the file knows exactly the options --help lists. The file's
// options go before the command line's, so an option given on both counts as
// given on the command line; --set settings of the file are kept unless the
// command line sets the same key.
//
// Reads the options of arguments (the program's, with --config FILE among
// them) together with the file's into out. Returns the one-line reason when
// either is wrong; one about the file names it, the line and the key.
std::optional<QString> ReadOptionsWithConfig(const QStringList &arguments, const QString &file, Options &out);

} // namespace polvek::cli
