#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace polvek {

// Fields of the status word that the program writes back or tests on its own.
namespace StatusBits {
// Bits 0-1 of the low byte: the current range (current and power meters) or
// the voltage range (voltmeters).
inline constexpr std::uint8_t LowRangeField = 0x03;
// Bits 2-4 of the low byte: the voltage range of the power meters.
inline constexpr std::uint8_t PowerVoltageField = 0x1C;
inline constexpr int PowerVoltageShift = 2;
// KR-40: AC mode, and with it frequency and power factor available.
inline constexpr std::uint16_t KR40Frequency = 0x10;
} // namespace StatusBits

// What the status word says, as far as the model uses each field.
struct StatusInfo {
    int model = -1;            // 0..7, -1 for no model
    std::optional<int> rangeI; // set only where the model uses a current range
    std::optional<int> rangeU; // set only where the model uses a voltage range
    bool ac = false;           // AC/DC flag of the model's family
    bool hasFrequency = false; // KR-40 only: frequency and power factor available
};

// Model index from the family bits 5-6; family 0x00 carries a code in bits 2-4
// (0 = no model, 1-5 = models 0-4, 6 and 7 = models 5 and 6).
int ModelFromStatus(std::uint16_t s);

// Full decoding. For model -1 only `model` is meaningful. Range indexes are
// returned as reported, even past the end of the model's list.
StatusInfo DecodeStatusWord(std::uint16_t s);

// The status line text for a status word.
QString StatusLineText(std::uint16_t s);

} // namespace polvek
