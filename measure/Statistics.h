#pragma once

#include "Formats.h"
#include "Reading.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace polvek {

// Count, minimum, maximum, mean and spread of a run of values, kept with
// Welford's method: each value moves the mean by its share and adds the
// product of its deviations from the old and the new mean. A long run of
// large, nearly equal values keeps its precision, which sums of squares lose.
class RunningStats {
public:
    void add(double value);
    void reset() { *this = RunningStats{}; }

    qint64 count() const { return count_; }
    // 0 without values.
    double min() const { return min_; }
    double max() const { return max_; }
    double peakToPeak() const { return max_ - min_; }
    double mean() const { return mean_; }
    // The sample standard deviation (n - 1 in the divisor), as bench meters
    // give it; NaN with fewer than two values, where there is none.
    double stddev() const;

private:
    qint64 count_ = 0;
    double mean_ = 0;
    double m2_ = 0; // sum of squared deviations from the mean
    double min_ = 0;
    double max_ = 0;
};

// A lower and an upper bound of one quantity, in SI units; either may be open.
// A value on a bound is inside.
struct Limit {
    std::optional<double> low;
    std::optional<double> high;
    bool isSet() const { return low || high; }
    bool operator==(const Limit &) const = default;
};

LimitSide CheckLimit(const Limit &limit, double value);

// "220:240", ":0.005" or "220:" (an open side empty); "." or "," as the
// decimal mark. The reason when it is none of these, or low is above high.
std::optional<QString> ParseLimit(const QString &text, Limit &out);
// The text ParseLimit reads back: "220:240", ":0.005".
QString LimitText(const Limit &limit);

// An instrument's limits by column name (P_W, U_V, I_A, F_Hz, PF), so that
// they mean the same whichever model answers; a model checks the columns it has.
using Limits = std::map<std::string, Limit>;

// Checks reading against limits: checked is set when any limit is given, and
// each quantity with a value outside its limit says which bound it crossed;
// one whose reply held no finite number (NaN, infinite) is outside too. An
// unanswered quantity is not judged. True when one was outside.
bool CheckLimits(Reading &reading, const Limits &limits);

// The column names and bounds a reading crossed, "U_V>240", in the order of
// its model's columns; each bound written as the shortest decimal that reads
// back to it; a number that is none as "U_V:nan", "U_V:inf" or "U_V:-inf".
std::vector<std::string> AlarmTexts(const Reading &reading);
// The same joined by ";" for a CSV cell; empty when inside.
std::string AlarmCell(const Reading &reading);

// The statistics of one instrument since Start or the last reset: each
// quantity of its model in SI units, with the readings of it that did not
// come (no reply, a bad reply, a number that is none) counted beside, and
// the readings outside its limits (a number that is none among them).
struct QuantityStats {
    RunningStats values;
    qint64 missed = 0;
    qint64 outside = 0;
};
struct InstrumentStats {
    int model = -1;       // of the readings counted; another model starts over
    qint64 polls = 0;     // readings of the instrument, answered or not
    qint64 missedPolls = 0; // of them, those that brought no status word
    qint64 outOfLimits = 0; // readings with any quantity outside its limits
    std::array<QuantityStats, QuantityCount> quantities{};

    // Counts reading in (its limits already checked).
    void add(const Reading &reading);
    void reset() { *this = InstrumentStats{}; }
    const QuantityStats &operator[](Quantity q) const { return quantities[std::size_t(q)]; }
};


} // namespace polvek
