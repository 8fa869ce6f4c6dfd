#pragma once

#include "Statistics.h"

#include <QList>
#include <QString>

#include <optional>
#include <string>

namespace polvek::cli {

// One --limit: [ADDRESS:]COLUMN=LOW:HIGH, for every instrument or one address.
struct LimitOption {
    int address = -1;   // -1: every instrument
    std::string column; // P_W, U_V, I_A, F_Hz or PF
    Limit limit;
    QString text;       // as written, for messages
};

// [ADDRESS:]COLUMN=LOW:HIGH[,...] (a config file holds several in one value).
// A comma followed by no "=" before the next comma is a decimal mark:
// U_V=220,5:240. A limit given again for the same address and column
// replaces the earlier one, so the command line's win over a file's. The
// reason when one is wrong.
std::optional<QString> ParseLimitOptions(const QString &text, QList<LimitOption> &limits);

// The limits of the instrument at address: those for every instrument, and
// over them its own.
Limits LimitsFor(const QList<LimitOption> &limits, int address);

} // namespace polvek::cli
