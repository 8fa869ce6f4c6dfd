#include "Reading.h"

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

double ToSi(int model, Quantity quantity, double decoded)
{
    const bool milliamps = ((model == 0 || model == 1) && quantity == QuantityMain)
        || (model == 5 && quantity == QuantityCurrent);
    // Division keeps 1.2 mA as the double nearest 0.0012 A.
    return milliamps ? decoded / 1000.0 : decoded;
}

QuantityReading DecodedQuantity(int model, Quantity quantity, double decoded)
{
    QuantityReading r;
    r.decoded = decoded;
    if (!std::isfinite(decoded)) {
        r.state = QuantityReading::NoValue;
        return r;
    }
    r.state = QuantityReading::Value;
    r.si = ToSi(model, quantity, decoded);
    return r;
}

} // namespace polvek
