#include "Formats.h"

#include "Catalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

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

namespace {
int Clamp(int index, std::size_t count) { return std::clamp(index, 0, int(count) - 1); }
} // namespace

ReadoutScale ReadoutScaleOf(int model, Quantity quantity, int rangeI, int rangeU)
{
    const int i4 = Clamp(rangeI, 4);
    const int u4 = Clamp(rangeU, 4);
    const int u6 = Clamp(rangeU, 6);
    const auto table = [](int entry, const char *unit, double perSi = 1) {
        return ReadoutScale{QString::fromLatin1(unit), FormatTable[std::size_t(entry)], perSi};
    };
    switch (model) {
    case 0:
        return quantity == QuantityMain ? table(i4, "mA", 1000) : ReadoutScale{};
    case 1:
        return quantity == QuantityMain ? table(4 + i4, "mA", 1000) : ReadoutScale{};
    case 2:
        return quantity == QuantityMain ? table(8 + i4, "A") : ReadoutScale{};
    case 3:
        return quantity == QuantityMain ? table(12 + u4, "V") : ReadoutScale{};
    case 4:
        return quantity == QuantityMain ? table(16 + u4, "V") : ReadoutScale{};
    case 5:
        switch (quantity) {
        case QuantityMain: return table(20 + 6 * i4 + u6, "Wt");
        case QuantityVoltage: return table(48 + u6, "V");
        case QuantityCurrent: return table(44 + i4, "mA", 1000);
        default: return {};
        }
    case 6:
        switch (quantity) {
        case QuantityMain: return table(54 + 6 * i4 + u6, "Wt");
        case QuantityVoltage: return table(82 + u6, "V");
        case QuantityCurrent: return table(78 + i4, "A");
        default: return {};
        }
    case ModelKR40: {
        const int ri = Clamp(rangeI, FormatI7.size());
        const int ru = Clamp(rangeU, FormatU7.size());
        switch (quantity) {
        case QuantityMain:
            return ScaleP7[std::size_t(ru)][std::size_t(ri)] == 1000
                ? ReadoutScale{QStringLiteral("mWt"), FormatP7[std::size_t(ru)][std::size_t(ri)], 1000}
                : ReadoutScale{QStringLiteral("Wt"), FormatP7[std::size_t(ru)][std::size_t(ri)], 1};
        case QuantityVoltage:
            return {QStringLiteral("V"), FormatU7[std::size_t(ru)], 1};
        case QuantityCurrent:
            // The unit follows the reported index, as the readout's does.
            return rangeI < 8 ? ReadoutScale{QStringLiteral("mA"), FormatI7[std::size_t(ri)], 1000}
                              : ReadoutScale{QStringLiteral("A"), FormatI7[std::size_t(ri)], 1};
        case QuantityPowerFactor:
            return {QStringLiteral(""), 4, 1};
        case QuantityFrequency:
            return {QStringLiteral("Hz"), 5, 1};
        }
        return {};
    }
    }
    return {};
}


QString ReadoutFigure(const ReadoutScale &scale, double si, const QString &decimalPoint, int extraDecimals)
{
    if (scale.unit.isNull())
        return {};
    const double shown = si * scale.perSi;
    if (!std::isfinite(shown))
        return QStringLiteral("—");
    const QString number = FixedText(shown, scale.decimals + extraDecimals, 0, decimalPoint);
    return scale.unit.isEmpty() ? number : number + u' ' + scale.unit;
}

QString ReadoutFigure(int model, Quantity quantity, int rangeI, int rangeU, double si, const QString &decimalPoint,
                      int extraDecimals)
{
    return ReadoutFigure(ReadoutScaleOf(model, quantity, rangeI, rangeU), si, decimalPoint, extraDecimals);
}

namespace {

// The full scale of a range as its list names it, in SI units: "7,5 V" is 7.5, "5 mA" 0.005.
double FullScale(const char *name)
{
    QString text = QString::fromLatin1(name);
    const bool milli = text.contains(QLatin1String("mA"));
    text = text.section(u' ', 0, 0).replace(u',', u'.');
    return text.toDouble() * (milli ? 1e-3 : 1.0);
}

} // namespace

QString WidestReadoutFigure(int model, Quantity quantity, const QString &decimalPoint, int extraDecimals)
{
    if (!IsModel(model))
        return {};
    const ModelInfo &info = DeviceCatalogue[std::size_t(model)];
    const int ri = int(std::max<std::size_t>(1, info.currentRanges.size()));
    const int ru = int(std::max<std::size_t>(1, info.voltageRanges.size()));
    QString widest;
    for (int i = 0; i < ri; ++i)
        for (int u = 0; u < ru; ++u) {
            const ReadoutScale scale = ReadoutScaleOf(model, quantity, i, u);
            if (scale.unit.isNull())
                return {};
            // The range's full scale, and a fifth over it, in the readout's unit.
            const double amps = info.currentRanges.empty() ? 0 : FullScale(info.currentRanges[std::size_t(i)]);
            const double volts = info.voltageRanges.empty() ? 0 : FullScale(info.voltageRanges[std::size_t(u)]);
            double full = 1;
            switch (quantity) {
            case QuantityMain:
                full = info.kind == ModelKind::Current ? amps : info.kind == ModelKind::Voltage ? volts : volts * amps;
                break;
            case QuantityVoltage: full = volts; break;
            case QuantityCurrent: full = amps; break;
            case QuantityFrequency: full = 999; break; // the mains and what a bench feeds
            case QuantityPowerFactor: full = 1; break;
            }
            const double largest = full * 1.2 * scale.perSi;
            const int whole = largest < 10 ? 1 : int(std::floor(std::log10(largest))) + 1;
            const QString number = u'-' + QString(whole, u'8') + decimalPoint
                + QString(scale.decimals + extraDecimals, u'8');
            const QString text = scale.unit.isEmpty() ? number : number + u' ' + scale.unit;
            if (text.size() > widest.size())
                widest = text;
        }
    return widest;
}

namespace {

// The unit of SI values of the quantity scale shows: "A" for a readout in mA.
QString BaseUnit(const ReadoutScale &scale)
{
    if (scale.perSi == 1000 && scale.unit.startsWith(u'm'))
        return scale.unit.mid(1);
    return scale.unit;
}

// A prefix and its power of ten; a value is divided by the power for a
// negative one, so that "6 mA" is 0.006 exactly as "0,006 A" is.
struct UnitPrefix {
    const char16_t *text;
    int power;
};
constexpr UnitPrefix Prefixes[] = {{u"", 0}, {u"m", -3}, {u"k", 3}, {u"µ", -6}, {u"u", -6}};

} // namespace

QStringList FigureUnits(const ReadoutScale &scale)
{
    const QString base = BaseUnit(scale);
    if (base.isEmpty())
        return {};
    QStringList units{scale.unit};
    for (const char16_t *p : {u"", u"m", u"k"}) {
        const QString unit = QString::fromUtf16(p) + base;
        if (!units.contains(unit))
            units << unit;
    }
    return units;
}

FigureError ReadFigure(const QString &text, const ReadoutScale &scale, double &si)
{
    const QString t = text.trimmed();
    // The number ends where the unit's letters begin (an exponent's e belongs to the number).
    qsizetype end = 0;
    while (end < t.size()) {
        const QChar c = t[end];
        const bool exponent = (c == u'e' || c == u'E') && end > 0 && end + 1 < t.size()
            && (t[end + 1].isDigit() || ((t[end + 1] == u'-' || t[end + 1] == u'+') && end + 2 < t.size() && t[end + 2].isDigit()));
        if (c.isDigit() || c == u'.' || c == u',' || c == u'-' || c == u'+' || c == u'−')
            ++end;
        else if (exponent)
            end += 2;
        else
            break;
    }
    QString number = t.left(end);
    number.replace(u',', u'.');
    number.replace(u'−', u'-');
    bool ok = false;
    const double value = number.toDouble(&ok); // the C locale: a point, no group separators
    if (!ok || !std::isfinite(value))
        return FigureError::NotANumber;
    const QString unit = t.mid(end).trimmed();
    if (unit.isEmpty() || unit == scale.unit) {
        si = value / scale.perSi;
        return FigureError::None;
    }
    const QString base = BaseUnit(scale);
    if (!base.isEmpty()) {
        // Power is written "Wt" on the readouts, "W" anywhere else; both are taken.
        const QStringList bases = base == QStringLiteral("Wt") ? QStringList{base, QStringLiteral("W")} : QStringList{base};
        for (const UnitPrefix &p : Prefixes)
            for (const QString &b : bases)
                if (unit == QString::fromUtf16(p.text) + b) {
                    si = p.power >= 0 ? value * std::pow(10.0, p.power) : value / std::pow(10.0, -p.power);
                    if (!std::isfinite(si))
                        return FigureError::NotANumber;
                    return FigureError::None;
                }
    }
    // Letters that are no unit at all were meant as a number ("22O").
    for (const char16_t *any : {u"A", u"V", u"W", u"Wt", u"Hz"})
        for (const UnitPrefix &p : Prefixes)
            if (unit == QString::fromUtf16(p.text) + QString::fromUtf16(any))
                return FigureError::WrongUnit;
    return FigureError::NotANumber;
}

QString EditableFigure(const ReadoutScale &scale, double si, const QString &decimalPoint)
{
    const double shown = si * scale.perSi;
    if (!std::isfinite(shown))
        return {};
    // 12 significant digits take out what the scaling adds in the last place.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, shown, std::chars_format::general, 12);
    QString text = QString::fromLatin1(buf, res.ptr - buf);
    text.replace(QLatin1Char('.'), decimalPoint);
    return text;
}

} // namespace polvek
