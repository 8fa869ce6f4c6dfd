/*
 * Turns the numbers of one poll into the texts of the window's readouts. ReadoutUpdates goes
 * through the quantities, finds the slot of each and decides whether it is shown, marked stale or
 * left alone; for a number it calls ReadoutText, which sends model 7 to the KR-40 rules and the
 * rest to blocks of one shared format table. A null text travels back up as the sign that the
 * model lacks the readout. Nothing is kept between calls.
 */
#include "Readouts.h"

#include "Formats.h"
#include "PollPlan.h"

#include <algorithm>

namespace polvek {

namespace {

// Index into a list of `count` ranges; out-of-list indexes take the nearest end.
int Clamp(int index, int count) { return std::clamp(index, 0, count - 1); }

// formatIndex is not checked here: the callers clamp the range first and add the start of the
// block.
QString Text(int formatIndex, double value, const char *unit, const QString &decimalPoint)
{
    return ReadingText(value, FormatTable[formatIndex], QString::fromLatin1(unit), decimalPoint);
}

// Models 0-6: one block of FormatTable per readout.
QString ReadoutTextTable(int model, int quantity, int rangeI, int rangeU, double value, const QString &dp)
{
    const int i4 = Clamp(rangeI, 4);
    const int u4 = Clamp(rangeU, 4);
    const int u6 = Clamp(rangeU, 6);
    switch (model) {
    case 0:
        return quantity == ReadoutMain ? Text(i4, value, "mA", dp) : QString();
    case 1:
        return quantity == ReadoutMain ? Text(4 + i4, value, "mA", dp) : QString();
    case 2:
        return quantity == ReadoutMain ? Text(8 + i4, value, "A", dp) : QString();
    case 3:
        return quantity == ReadoutMain ? Text(12 + u4, value, "V", dp) : QString();
    case 4:
        return quantity == ReadoutMain ? Text(16 + u4, value, "V", dp) : QString();
    case 5:
        switch (quantity) {
        case ReadoutMain:
            // Power has a row of six voltage ranges for each of four current ranges. Current range
            // 2 with voltage index 7, clamped to 5, gives 20 + 12 + 5 = 37; the last entry, 43,
            // ends just before the current block at 44.
            return Text(20 + 6 * i4 + u6, value, "Wt", dp);
        case ReadoutVoltage:
            return Text(48 + u6, value, "V", dp);
        case ReadoutCurrent:
            return Text(44 + i4, value, "mA", dp);
        }
        return {};
    case 6:
        switch (quantity) {
        case ReadoutMain:
            return Text(54 + 6 * i4 + u6, value, "Wt", dp);
        case ReadoutVoltage:
            return Text(82 + u6, value, "V", dp);
        case ReadoutCurrent:
            return Text(78 + i4, value, "A", dp);
        }
        return {};
    }
    return {};
}

// KR-40 sends IEEE singles; the scaling below follows their single-precision origin.
QString ReadoutTextKR40(int quantity, int rangeI, int rangeU, double value, const QString &dp)
{
    const int ri = Clamp(rangeI, int(FormatI7.size()));
    const int ru = Clamp(rangeU, int(FormatU7.size()));
    // The value was widened from a single, so narrowing it back loses nothing.
    const float single = float(value);
    switch (quantity) {
    case ReadoutMain: {
        // Both power tables are indexed by voltage range first, current range second.
        const int n = FormatP7[ru][ri];
        // The product is formatted as is (exact in double), not rounded back to a single.
        if (ScaleP7[ru][ri] == 1000)
            return ReadingText(double(single) * 1000.0, n, QStringLiteral("mWt"), dp);
        return ReadingText(single, n, QStringLiteral("Wt"), dp);
    }
    case ReadoutVoltage:
        return ReadingText(single, FormatU7[ru], QStringLiteral("V"), dp);
    case ReadoutCurrent:
        // The unit follows the reported index: 8 and above is a range in A, even past the list.
        if (rangeI < 8) {
            const float milli = single * 1000.0f; // the mA value is kept as a single
            return ReadingText(milli, FormatI7[ri], QStringLiteral("mA"), dp);
        }
        return ReadingText(single, FormatI7[ri], QStringLiteral("A"), dp);
    case ReadoutPowerFactor:
        return PowerFactorText(single, dp);
    case ReadoutFrequency:
        return FrequencyText(single, dp);
    }
    return {};
}

} // namespace

QString ReadoutText(int model, int quantity, int rangeI, int rangeU, double value, const QString &decimalPoint)
{
    if (model == 7)
        return ReadoutTextKR40(quantity, rangeI, rangeU, value, decimalPoint);
    return ReadoutTextTable(model, quantity, rangeI, rangeU, value, decimalPoint);
}

std::array<ReadoutUpdate, 5> ReadoutUpdates(const Reading &reading, const QString &decimalPoint)
{
    std::array<ReadoutUpdate, 5> updates{};
    for (int q = 0; q < QuantityCount; ++q) {
        const QuantityReading &value = reading.values[std::size_t(q)];
        // Slot and quantity part ways at the end: power factor is quantity 3 in slot 4, frequency
        // quantity 4 in slot 3.
        ReadoutUpdate &u = updates[std::size_t(SlotOfQuantity[std::size_t(q)])];
        switch (value.state) {
        case QuantityReading::NoReply:
            u.kind = ReadoutUpdate::Stale;
            break;
        case QuantityReading::NotAsked:
            // KR-40 without frequency and power factor blanks both readouts.
            if (reading.model == 7 && (q == ReadoutPowerFactor || q == ReadoutFrequency))
                u.kind = ReadoutUpdate::Show;
            break;
        case QuantityReading::NoValue:
        case QuantityReading::Value:
            // The formats expect the number in the units sent, so decoded is passed, not si: 12.5
            // mA on model 0 is 12.5 here and 0.0125 in si. q goes in as a quantity, not a slot.
            u.text = ReadoutText(reading.model, q, reading.rangeI, reading.rangeU, value.decoded, decimalPoint);
            // Null, unlike empty, means no such readout, and the slot stays at Keep.
            if (!u.text.isNull())
                u.kind = ReadoutUpdate::Show;
            break;
        }
    }
    return updates;
}

// The 1 is the read that opens a poll; KR-40 with frequency adds four, making 5.
int PollExchanges(int model, bool hasFrequency) { return 1 + FollowUpQuantities(model, hasFrequency).count; }

} // namespace polvek
