#pragma once

#include "Reading.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace polvek {

// The quantities one poll asks for after the status and main value
// (quantity 0), in the order they are asked: voltage and current on the power
// meters; on KR-40 also power factor and frequency while the status word says
// they are available. Current and voltage meters, and no model, ask nothing more.
struct PollPlan {
    std::array<Quantity, 4> quantities{};
    int count = 0;
    std::span<const Quantity> rest() const & { return {quantities.data(), std::size_t(count)}; }
    // A view into a plan about to go away would dangle.
    std::span<const Quantity> rest() const && = delete;
};
PollPlan FollowUpQuantities(int model, bool hasFrequency);

struct Reply;

// What the last good status word said of the instrument; a poll whose status
// read fails goes on with it.
struct InstrumentStatus {
    std::uint16_t status = 0;
    int model = -1;
    int rangeI = 0;
    int rangeU = 0;

    // Takes a status word; a range the model does not report keeps its last value.
    void note(std::uint16_t word);
    // The model, status and ranges a reading is formatted for.
    void stamp(Reading &reading) const;
    // KR-40 with frequency and power factor available.
    bool hasFrequency() const;
    // A quantity from its reply: the value of a good reply (counted in good),
    // otherwise no reply.
    QuantityReading quantityFrom(const Reply &reply, Quantity q, int &good) const;
};

// Which range list the user changed.
enum class RangeList { Current, Voltage };

// Bytes 3 and 4 of a P command; a byte left empty keeps its last value in
// the request frame.
struct RangeBytes {
    std::optional<std::uint8_t> byte3;
    std::optional<std::uint8_t> byte4;
    friend bool operator==(const RangeBytes &, const RangeBytes &) = default;
};

// The P command for a range picked in a list. The single-byte models get
// their own status low byte (from the last complete reply) with the changed
// range field replaced; KR-40 gets both list indexes as they are, whichever
// list changed. A list the model does not have changes no byte.
RangeBytes RangeCommandBytes(int model, RangeList changed, std::uint8_t statusLow, int indexI, int indexU);

// Byte 3 of an M command.
inline constexpr std::uint8_t ModeByteAC = 0xFF;
inline constexpr std::uint8_t ModeByteDC = 0x00;

} // namespace polvek
