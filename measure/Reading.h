#pragma once

#include "Codec.h"
#include "ReplyJudge.h"

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace polvek {

// The quantities of a read request (byte 3 of an R frame).
enum Quantity : int {
    QuantityMain = 0,        // current (KR-11..13), voltage (KR-21/22) or power (KR-31/32/40)
    QuantityVoltage = 1,
    QuantityCurrent = 2,
    QuantityPowerFactor = 3,
    QuantityFrequency = 4,
};
inline constexpr int QuantityCount = 5;

// One quantity of one poll.
struct QuantityReading {
    enum State : std::uint8_t {
        NotAsked, // the model has no such quantity, or this poll did not ask for it
        NoReply,  // asked, and no good reply came
        NoValue,  // a good reply whose value cannot be shown (not finite)
        Value,    // decoded and si hold the value
    };
    State state = NotAsked;
    SentNumber sent;    // the bits of a good reply (Value and NoValue)
    double decoded = 0; // sent.value(): the mantissa value, or the KR-40 single widened
    double si = 0;      // the double nearest SiText's number: A, V, W, Hz; the power factor as it is

    bool hasValue() const { return state == Value; }
};

// Where a value lies against its quantity's limits. NoValue: a good reply
// whose number is not finite (NaN, infinite), which no limit passes.
enum class LimitSide : std::uint8_t { Inside, Below, Above, NoValue };

// The bound a value crossed (for NoValue, the number sent: NaN or infinite).
struct Crossing {
    LimitSide side = LimitSide::Inside;
    double bound = 0;
};

// What one poll found. The window's readouts, the recorder, the plot and the
// publisher are all built from this one value.
struct Reading {
    qint64 timeUtcMs = 0;     // when the poll began, milliseconds since the epoch, UTC
    // The same instant on the monotonic clock (DeviceLink::MonotonicMs), which
    // a step of the wall clock does not move; -1 when not known.
    qint64 steadyMs = -1;
    int address = 0;
    int model = -1;           // catalogue index, -1 when unknown
    std::uint16_t status = 0; // the status word this poll was read under
    bool statusCurrent = false; // status came with this poll (false: the last known word)
    int rangeI = 0;           // range indexes the readouts are formatted for
    int rangeU = 0;
    std::array<QuantityReading, QuantityCount> values{};
    int completeReplies = 0;  // good replies this poll brought
    bool repliedBadly = false; // a reply came and was judged bad: the instrument answers, with errors
    ReplyPolicy replyPolicy;   // what the instrument's replies were held to, after this poll
    // Set by the session where the instrument has limits: the reading was
    // checked against them, and which bound each quantity crossed.
    bool checked = false;
    std::array<Crossing, QuantityCount> crossed{};

    bool outOfLimits() const
    {
        for (const Crossing &c : crossed)
            if (c.side != LimitSide::Inside)
                return true;
        return false;
    }

    const QuantityReading &operator[](Quantity q) const { return values[std::size_t(q)]; }
    QuantityReading &operator[](Quantity q) { return values[std::size_t(q)]; }
};

// A column of a recorded reading: which quantity, under which name.
struct ReadingColumn {
    Quantity quantity;
    const char *name; // "P_W", "U_V", "I_A", "F_Hz", "PF"
};

// The columns of a model, in recording order: current meters I_A; voltmeters
// U_V; power meters P_W,U_V,I_A; KR-40 P_W,U_V,I_A,F_Hz,PF. Empty for no model.
std::span<const ReadingColumn> ModelColumns(int model);

// Where the decimal point moves to give SI units: -3 for the KR-11/12 and
// KR-31 currents, which come in mA; 0 for everything else (A, V, W, Hz).
int SiShift(int model, Quantity quantity);

// Fills a quantity from a number of a good reply: NoValue when it is not finite.
QuantityReading DecodedQuantity(int model, Quantity quantity, const SentNumber &sent);

// The quantity in SI units as files carry it: the shortest decimal that the
// instrument's own encoding reads back to the bits it sent, its point moved
// for SI units. Empty without a value. A mantissa and exponent beyond
// double's range never get here: they are NoValue, as they are on the screen.
std::string SiText(int model, Quantity quantity, const QuantityReading &q);

} // namespace polvek
