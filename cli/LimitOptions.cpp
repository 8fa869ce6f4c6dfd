/*
 * Turns --limit texts into a list of bounds, and that list into the set for one instrument.
 * ParseLimitOptions splits a text and gives each item to ParseOne, which takes off the address,
 * checks the column and leaves the bounds to ParseLimit. Repeated calls add to the same list, a
 * later item replacing an earlier one of the same address and column. LimitsFor then lays an
 * address's own limits over the general ones.
 */
#include "LimitOptions.h"

#include "Catalogue.h"
#include "SetOptions.h"

#include <QStringList>

namespace polvek::cli {

namespace {

QString Quoted(const QString &text) { return u'\'' + text + u'\''; }

// The family's column names as the CSV header writes them; any case is taken.
std::optional<std::string> ColumnName(const QString &text)
{
    for (const ReadingColumn &column : ModelColumns(ModelKR40))
        if (text.compare(QLatin1String(column.name), Qt::CaseInsensitive) == 0)
            return std::string(column.name);
    return std::nullopt;
}

std::optional<QString> ParseOne(const QString &item, LimitOption &out)
{
    const QString text = item.trimmed();
    const qsizetype eq = text.indexOf(u'=');
    if (eq < 0)
        return QStringLiteral("--limit takes [ADDRESS:]COLUMN=LOW:HIGH (U_V=220:240, 3:I_A=:0.005), not %1")
            .arg(Quoted(text));
    QString name = text.left(eq).trimmed();
    out = {};
    out.text = text;
    // Only the part before the = is searched: in 3:I_A=:0.005 the first colon ends the address 3,
    // the second is left to ParseLimit.
    if (const qsizetype colon = name.indexOf(u':'); colon >= 0) {
        bool ok = false;
        const int address = name.left(colon).trimmed().toInt(&ok, 10);
        if (!ok || address < 0 || address > 255)
            return QStringLiteral("--limit %1: the address must be 0-255, not %2")
                .arg(Quoted(text), Quoted(name.left(colon).trimmed()));
        out.address = address;
        name = name.mid(colon + 1).trimmed();
    }
    const auto column = ColumnName(name);
    if (!column)
        return QStringLiteral("--limit %1: no column %2 (P_W, U_V, I_A, F_Hz, PF)").arg(Quoted(text), Quoted(name));
    out.column = *column;
    if (auto why = ParseLimit(text.mid(eq + 1), out.limit))
        return QStringLiteral("--limit %1: %2").arg(Quoted(text), *why);
    return std::nullopt;
}

} // namespace

std::optional<QString> ParseLimitOptions(const QString &text, QList<LimitOption> &limits)
{
    for (const QString &item : SplitAssignments(text)) {
        LimitOption l;
        if (auto why = ParseOne(item, l))
            return why;
        limits.removeIf([&](const LimitOption &earlier) {
            return earlier.address == l.address && earlier.column == l.column;
        });
        limits << l;
    }
    return std::nullopt;
}

Limits LimitsFor(const QList<LimitOption> &limits, int address)
{
    // Two passes, so an instrument's own limit wins wherever it stands: 3:U_V=0:10,U_V=220:240
    // gives address 3 the bounds 0:10.
    Limits out;
    for (const LimitOption &l : limits)
        if (l.address < 0)
            out[l.column] = l.limit;
    for (const LimitOption &l : limits)
        if (l.address == address)
            out[l.column] = l.limit;
    return out;
}

} // namespace polvek::cli
