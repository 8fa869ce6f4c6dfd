#include "Reading.h"

#include "Decimal.h"

#include <charconv>
#include <cmath>

namespace polvek {

namespace {
// Columns by model family, in recording order.
constexpr std::array<ReadingColumn, 1> CurrentColumns{{{QuantityMain, "I_A"}}};
constexpr std::array<ReadingColumn, 1> VoltageColumns{{{QuantityMain, "U_V"}}};
constexpr std::array<ReadingColumn, 3> PowerColumns{
    {{QuantityMain, "P_W"}, {QuantityVoltage, "U_V"}, {QuantityCurrent, "I_A"}}};
constexpr std::array<ReadingColumn, 5> KR40Columns{{{QuantityMain, "P_W"},
                                                    {QuantityVoltage, "U_V"},
                                                    {QuantityCurrent, "I_A"},
                                                    {QuantityFrequency, "F_Hz"},
                                                    {QuantityPowerFactor, "PF"}}};
} // namespace

std::span<const ReadingColumn> ModelColumns(int model)
{
    switch (model) {
    case 0: case 1: case 2:
        return CurrentColumns;
    case 3: case 4:
        return VoltageColumns;
    case 5: case 6:
        return PowerColumns;
    case 7:
        return KR40Columns;
    default:
        return {};
    }
}

int SiShift(int model, Quantity quantity)
{
    const bool milliamps = ((model == 0 || model == 1) && quantity == QuantityMain)
        || (model == 5 && quantity == QuantityCurrent);
    return milliamps ? -3 : 0;
}

namespace {
Decimal SiDecimal(int model, Quantity quantity, const SentNumber &sent)
{
    return MovePoint(ShortestDecimal(sent), SiShift(model, quantity));
}
} // namespace

QuantityReading DecodedQuantity(int model, Quantity quantity, const SentNumber &sent)
{
    QuantityReading r;
    r.sent = sent;
    r.decoded = sent.value();
    if (!std::isfinite(r.decoded)) {
        r.state = QuantityReading::NoValue;
        return r;
    }
    r.state = QuantityReading::Value;
    const std::string text = DecimalText(SiDecimal(model, quantity, sent));
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), r.si);
    // A decimal at the very edge of double's range may read as zero or infinity;
    // the plot then takes the decoded value, the file still the decimal.
    if (parsed.ec != std::errc())
        r.si = SiShift(model, quantity) != 0 ? r.decoded / 1000 : r.decoded;
    return r;
}

std::string SiText(int model, Quantity quantity, const QuantityReading &q)
{
    if (!q.hasValue() || q.sent.kind == SentNumber::None)
        return {};
    return DecimalText(SiDecimal(model, quantity, q.sent));
}

} // namespace polvek
