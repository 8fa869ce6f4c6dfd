#pragma once

#include "Reading.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace polvek {

// Number formats of the readouts, held as N, the decimals of "%-10.Nf".

// Models 0-6, one row per block; within a block rows follow the range index
// (power blocks: one row per RangeI, columns by RangeU, entry = 6 * RangeI + RangeU).
inline constexpr std::array<int, 88> FormatTable{
    4, 4, 4, 3,         //  0- 3 KR-11 current, by RangeI
    3, 3, 3, 2,         //  4- 7 KR-12 current, by RangeI
    5, 5, 4, 4,         //  8-11 KR-13 current, by RangeI
    4, 4, 4, 3,         // 12-15 KR-21 voltage, by RangeU
    3, 3, 3, 2,         // 16-19 KR-22 voltage, by RangeU
    5, 4, 4, 4, 4, 3,   // 20-25 KR-31 power, RangeI 0
    4, 4, 4, 3, 3, 3,   // 26-31 KR-31 power, RangeI 1
    4, 4, 3, 3, 3, 3,   // 32-37 KR-31 power, RangeI 2
    4, 3, 3, 3, 3, 3,   // 38-43 KR-31 power, RangeI 3
    3, 3, 3, 3,         // 44-47 KR-31 current, by RangeI
    4, 3, 3, 3, 2, 2,   // 48-53 KR-31 voltage, by RangeU
    3, 3, 3, 2, 2, 2,   // 54-59 KR-32 power, RangeI 0
    3, 3, 2, 2, 2, 2,   // 60-65 KR-32 power, RangeI 1
    3, 2, 2, 2, 2, 1,   // 66-71 KR-32 power, RangeI 2
    2, 2, 2, 1, 1, 1,   // 72-77 KR-32 power, RangeI 3
    5, 5, 4, 4,         // 78-81 KR-32 current, by RangeI
    4, 3, 3, 3, 2, 2,   // 82-87 KR-32 voltage, by RangeU
};

// KR-40 voltage, by RangeU.
inline constexpr std::array<int, 11> FormatU7{5, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2};

// KR-40 current, by RangeI; 0-7 format a value in mA, 8-11 a value in A.
inline constexpr std::array<int, 12> FormatI7{5, 4, 4, 4, 3, 3, 3, 2, 5, 5, 5, 4};

// KR-40 power: one row per RangeU, columns by RangeI.
inline constexpr std::array<std::array<int, 12>, 11> FormatP7{{
    {4, 4, 4, 3, 3, 3, 2, 2, 5, 4, 4, 4},
    {4, 4, 3, 3, 3, 3, 2, 5, 4, 4, 4, 3},
    {4, 3, 3, 3, 2, 2, 4, 4, 4, 3, 3, 3},
    {3, 3, 3, 2, 2, 5, 4, 4, 4, 3, 3, 3},
    {3, 3, 2, 2, 5, 4, 4, 4, 3, 3, 3, 2},
    {3, 2, 2, 5, 4, 4, 4, 3, 3, 3, 2, 2},
    {2, 2, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2},
    {2, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 1},
    {2, 4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1},
    {5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1},
    {5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1},
}};

// KR-40 power scale, indexed as FormatP7; 1000 means the power is shown in mWt.
inline constexpr std::array<std::array<std::int32_t, 12>, 11> ScaleP7{{
    {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1, 1, 1, 1},
    {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1, 1, 1, 1, 1},
    {1000, 1000, 1000, 1000, 1000, 1000, 1, 1, 1, 1, 1, 1},
    {1000, 1000, 1000, 1000, 1000, 1, 1, 1, 1, 1, 1, 1},
    {1000, 1000, 1000, 1000, 1, 1, 1, 1, 1, 1, 1, 1},
    {1000, 1000, 1000, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1000, 1000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
}};

// "%-10.Nf" (fixed, N decimals, left-justified in 10 characters) with the given
// decimal separator, then the unit appended directly:
// ReadingText(1.2, 4, "mA", ",") == "1,2000    mA".
// Independent of the process locale apart from the separator passed in.
// NaN and infinities give a dash in place of the digits: "-         mA".
QString ReadingText(double value, int decimals, const QString &unit, const QString &decimalPoint);

// Power factor: "%-6.4f", no unit.
QString PowerFactorText(double value, const QString &decimalPoint);

// Frequency: "%-10.5f" followed by "Hz".
QString FrequencyText(double value, const QString &decimalPoint);

// How a readout shows a quantity in the present ranges: its unit, its
// decimals, and what an SI value is multiplied by to be in that unit (1000
// for mA and mWt). The unit is "" for the power factor; none at all (null)
// where the model has no such readout.
struct ReadoutScale {
    QString unit;
    int decimals = 0;
    double perSi = 1;
};
ReadoutScale ReadoutScaleOf(int model, Quantity quantity, int rangeI, int rangeU);

// A figure of a quantity beside its readout (statistics, table, limits,
// alarms, the plot): the SI value in the unit and decimals its readout shows
// for the present ranges, extraDecimals finer (a mean, a spread), without
// padding and without group separators, the unit after a space:
// ReadoutFigure(ReadoutScaleOf(0, QuantityMain, 0, 0), 0.00649, ",") == "6,4900 mA".
// A value that is no number gives "—"; a null scale (no readout) a null string.
QString ReadoutFigure(const ReadoutScale &scale, double si, const QString &decimalPoint, int extraDecimals = 0);
QString ReadoutFigure(int model, Quantity quantity, int rangeI, int rangeU, double si, const QString &decimalPoint,
                      int extraDecimals = 0);

// The widest figure a quantity of a model takes in any of its ranges (a
// negative value a fifth over the range's full scale, in the readout's unit
// and decimals), for sizing what shows figures so that it keeps its width as
// values and ranges change. Null without a readout.
QString WidestReadoutFigure(int model, Quantity quantity, const QString &decimalPoint, int extraDecimals = 0);

// A number a person types for a quantity shown in scale's unit: in that unit
// ("6", "6,5"), or with a unit after it ("6 mA", "0,006 A", "230 V", "1,5 kV";
// the quantity's unit with m, k or µ/u before it; "W" for "Wt"). A comma or
// a point is the decimal mark; group separators are not taken. si takes the
// value in SI units; otherwise it is left alone and the error says why:
// WrongUnit for another quantity's unit ("6 V" for a current), NotANumber for
// anything else ("22O", "1 000").
enum class FigureError { None, NotANumber, WrongUnit };
FigureError ReadFigure(const QString &text, const ReadoutScale &scale, double &si);
// The units ReadFigure takes for scale's quantity, the readout's first: "mA, A".
QStringList FigureUnits(const ReadoutScale &scale);
// The SI value as a person would type it in scale's unit: the shortest decimal
// (to 12 significant digits) with the given mark, no unit: 0.006 in mA is "6".
QString EditableFigure(const ReadoutScale &scale, double si, const QString &decimalPoint);

} // namespace polvek
