/*
 * Turns a status word into Russian or English text and tells which of its bits have a known
 * meaning. Both text functions start from Collect, which decodes the word once into a Facts
 * record, so the tooltip and the one-line summary cannot disagree on the facts and differ only in
 * wording and layout. StatusKnownBits supplies the mask behind both the unknown-bits text and the
 * yes-or-no test in KnownModel. Nothing is kept between calls.
 */
#include "StatusText.h"

#include "Catalogue.h"
#include "StatusWord.h"

#include <QStringList>

namespace polvek {

namespace {

// Upper case is applied to the digits alone, before the prefix is joined, so the "x" stays small.
// Short values are padded with zeros: 0x100 with four digits gives 0x0100.
QString Hex(unsigned value, int digits)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

bool InList(std::span<const char *const> list, int index) { return index >= 0 && std::size_t(index) < list.size(); }

struct Facts {
    int model = -1;
    QString origin;               // where the model came from: family bits and, for family 0x00, the code
    QString rangeI, rangeU;       // the caption, or the index said to be outside the list
    int indexI = -1, indexU = -1; // -1 where the model has no such range
    bool inListI = false, inListU = false;
    bool ac = false;
    bool kr40 = false;
    bool hasFrequency = false;
    std::uint16_t unknown = 0;
};

// For example, 0x0630 has family 0x20, hence model 7: current index 0, voltage index (0x0630 >> 7)
// & 15 = 12, and bit 4 set, so AC with frequency. No bit is left unknown.
Facts Collect(std::uint16_t s, TextLanguage l = TextLanguage::Russian)
{
    Facts f;
    const StatusInfo info = DecodeStatusWord(s);
    f.model = info.model;
    const unsigned family = s & 0x60;
    f.origin = InLanguage(l, "семейство ", "family ") + Hex(family, 2);
    if (family == 0)
        f.origin += InLanguage(l, ", код ", ", code ") + QString::number((s >> 2) & 7);
    // Taken before the early return, so a word that names no model still reports its stray bits:
    // 0x0100 gives model -1 and unknown 0x0100.
    f.unknown = std::uint16_t(s & ~StatusKnownBits(s));
    if (f.model < 0)
        return f;
    const ModelInfo &m = DeviceCatalogue[std::size_t(f.model)];
    // Tests whether the field is present, not its value: index 0 is a valid range.
    if (info.rangeI) {
        f.indexI = *info.rangeI;
        f.rangeI = RangeCaption(m.currentRanges, f.indexI, l);
        f.inListI = InList(m.currentRanges, f.indexI);
    }
    if (info.rangeU) {
        f.indexU = *info.rangeU;
        f.rangeU = RangeCaption(m.voltageRanges, f.indexU, l);
        f.inListU = InList(m.voltageRanges, f.indexU);
    }
    f.ac = info.ac;
    f.kr40 = f.model == 7;
    f.hasFrequency = info.hasFrequency;
    return f;
}

// The model must already be known to be non-negative, as the index is not checked here.
QString ModelName(int model) { return QString::fromUtf8(DeviceCatalogue[std::size_t(model)].name); }

} // namespace

QString RangeCaption(std::span<const char *const> list, int index, TextLanguage language)
{
    if (!InList(list, index))
        return InLanguage(language, "индекс %1 вне списка", "index %1 outside the list").arg(index);
    QString caption = QString::fromUtf8(list[std::size_t(index)]);
    // The lists' captions are written with the window's decimal comma.
    if (language == TextLanguage::English)
        caption.replace(u',', u'.');
    return caption;
}

std::uint16_t StatusKnownBits(std::uint16_t s)
{
    // Family bits 5-6 always; the rest as the family lays out its fields.
    switch (ModelFromStatus(s)) {
    case -1:
        return 0x007C;           // family and a model code of 0
    case 0: case 1: case 2: case 3: case 4:
        return 0x00FF;           // range 0-1, code 2-4, AC 7
    case 5: case 6:
        return 0x027F;           // current 0-1, voltage 2-4, AC 9
    // Only model 7 gets here, since ModelFromStatus returns nothing outside -1 to 7.
    default:
        return 0x07FF;           // current 0-3, AC and frequency 4, voltage 7-10
    }
}

int KnownModel(std::uint16_t s)
{
    const int model = ModelFromStatus(s);
    // 0x0104 has code 1, so model 0, but bit 8 lies outside the mask 0x00FF and the result is -1.
    return IsModel(model) && (s & ~StatusKnownBits(s)) == 0 ? model : -1;
}

QString StatusExplanation(std::uint16_t s)
{
    const Facts f = Collect(s);
    QStringList lines;
    if (f.model < 0) {
        lines << QStringLiteral("Прибор не определён (%1)").arg(f.origin);
    } else {
        const QString name = ModelName(f.model);
        lines << QStringLiteral("Прибор: %1 (%2)").arg(name, f.origin);
        // An index of -1 adds no line. Outside the list, the text already holds the index, so the
        // model's name follows instead.
        auto range = [&](const QString &label, const QString &text, int index, bool inList) {
            if (index >= 0)
                lines << (inList ? QStringLiteral("%1: %2 (индекс %3)").arg(label, text).arg(index)
                                 : QStringLiteral("%1: %2 %3").arg(label, text, name));
        };
        range(QStringLiteral("Предел I"), f.rangeI, f.indexI, f.inListI);
        range(QStringLiteral("Предел U"), f.rangeU, f.indexU, f.inListU);
        lines << QStringLiteral("Режим: ") + (f.ac ? QStringLiteral("AC") : QStringLiteral("DC"));
        // Both this answer and the AC mode come from bit 4, so they always agree.
        if (f.kr40)
            lines << QStringLiteral("Частота и коэффициент мощности: ") + (f.hasFrequency ? QStringLiteral("есть") : QStringLiteral("нет"));
    }
    if (f.unknown)
        lines << QStringLiteral("Неизвестные биты: ") + Hex(f.unknown, 4);
    return lines.join(QLatin1Char('\n'));
}

QString StatusSummary(std::uint16_t s, TextLanguage l)
{
    const Facts f = Collect(s, l);
    QStringList parts;
    if (f.model < 0) {
        parts << InLanguage(l, "прибор не определён", "no known instrument");
    } else {
        parts << ModelName(f.model);
        if (f.indexI >= 0)
            parts << QStringLiteral("I ") + f.rangeI;
        if (f.indexU >= 0)
            parts << QStringLiteral("U ") + f.rangeU;
        parts << (f.ac ? QStringLiteral("AC") : QStringLiteral("DC"));
        if (f.kr40)
            parts << (f.hasFrequency ? InLanguage(l, "F и Cos есть", "F and Cos measured")
                                     : InLanguage(l, "F и Cos нет", "F and Cos not measured"));
    }
    // Outside the branch above, so it is added with or without a model.
    if (f.unknown)
        parts << InLanguage(l, "неизвестные биты ", "unknown bits ") + Hex(f.unknown, 4);
    return parts.join(QStringLiteral(", "));
}

} // namespace polvek
