#include "Formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace polvek {

namespace {

// printf's "%-W.Nf" in the C locale, then '.' replaced by the caller's separator.
// std::to_chars never looks at the locale, unlike snprintf after setlocale().
QString FixedText(double value, int decimals, int width, const QString &decimalPoint)
{
    // A value that is not a number is never shown as one: a dash takes the digits' place.
    if (!std::isfinite(value))
        return QStringLiteral("-").leftJustified(width, QLatin1Char(' '));
    decimals = std::clamp(decimals, 0, 20);
    char buf[400]; // the largest double in fixed notation with 20 decimals fits
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    QString text = QString::fromLatin1(buf, res.ptr - buf);
    if (text.size() < width)
        text.append(QString(width - text.size(), QLatin1Char(' ')));
    text.replace(QLatin1Char('.'), decimalPoint);
    return text;
}

} // namespace

QString ReadingText(double value, int decimals, const QString &unit, const QString &decimalPoint)
{
    return FixedText(value, decimals, 10, decimalPoint) + unit;
}

QString PowerFactorText(double value, const QString &decimalPoint) { return FixedText(value, 4, 6, decimalPoint); }

QString FrequencyText(double value, const QString &decimalPoint)
{
    return ReadingText(value, 5, QStringLiteral("Hz"), decimalPoint);
}

} // namespace polvek
