#pragma once

#include "Reading.h"

#include <QString>

#include <array>

namespace polvek {

// Readouts of the main window, as passed in `quantity`.
enum Readout : int {
    ReadoutMain = 0,        // StaticText1: current, voltage or power
    ReadoutVoltage = 1,     // StaticText2
    ReadoutCurrent = 2,     // StaticText3
    ReadoutPowerFactor = 3, // StaticText5
    ReadoutFrequency = 4,   // StaticText4
};

// The text of one readout for a model and its present ranges.
// quantity: 0 = main value (StaticText1), 1 = voltage (StaticText2), 2 = current (StaticText3),
// 3 = power factor (StaticText5), 4 = frequency (StaticText4).
// value: the decoded number as the instrument sent it (mantissa value for models 0-6,
// the IEEE single for KR-40, widened to double).
// Returns the readout text, or a null QString when the model has no such readout.
//
// A range index past either end of its model's list (the status word has room
// for KR-31/32 voltage indexes 6-7 and KR-40 indexes up to 15) takes the format
// of the nearest valid range; KR-40 power takes its scale from that range too,
// while KR-40 current keeps its unit rule on the reported index (8 and above is A).
QString ReadoutText(int model, int quantity, int rangeI, int rangeU, double value, const QString &decimalPoint);

// The readout (StaticText1..5, from 0) that shows each quantity.
inline constexpr std::array<int, QuantityCount> SlotOfQuantity = {0, 1, 2, 4, 3};

// What one poll does to a readout.
struct ReadoutUpdate {
    enum Kind {
        Keep,  // the model has no such readout: leave it as it is
        Show,  // a live value (or a blank where KR-40 has no frequency)
        Stale, // no reply: keep the old text, marked as not current
    };
    Kind kind = Keep;
    QString text;
};

// The readouts of a poll, indexed by slot, formatted exactly as ReadoutText.
std::array<ReadoutUpdate, 5> ReadoutUpdates(const Reading &reading, const QString &decimalPoint);

// Exchanges one poll makes: 1 for models 0-4 (and for no model, whose poll
// ends after the status read), 3 for models 5-6, 3 or 5 for KR-40.
int PollExchanges(int model, bool hasFrequency);

} // namespace polvek
