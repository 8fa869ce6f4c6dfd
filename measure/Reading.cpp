#include "Reading.h"

#include "Decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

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
    // Below double's normal range the plot's double is as good as zero, and the
    // decimal of such an exponent takes numbers of thousands of bits: the file
    // alone pays for it. So does a decimal that reads as zero or infinity.
    r.si = SiShift(model, quantity) != 0 ? r.decoded / 1000 : r.decoded;
    if (std::fabs(r.decoded) >= std::numeric_limits<double>::min()) {
        const std::string text = DecimalText(SiDecimal(model, quantity, sent));
        double parsed = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), parsed).ec == std::errc())
            r.si = parsed;
    }
    return r;
}

std::string SiText(int model, Quantity quantity, const QuantityReading &q)
{
    if (!q.hasValue() || q.sent.kind == SentNumber::None)
        return {};
    return DecimalText(SiDecimal(model, quantity, q.sent));
}

} // namespace polvek
