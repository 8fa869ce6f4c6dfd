#pragma once

#include <QString>

#include <cstdint>
#include <span>

namespace polvek {

// The status word in words: model family and model, the ranges as the
// captions of the model's range lists, AC or DC, for KR-40 whether frequency
// and power factor are measured, and the set bits that mean nothing known for
// that family. One fact a line, for a tooltip.
QString StatusExplanation(std::uint16_t s);

// The same facts on one line, for the bus monitor.
QString StatusSummary(std::uint16_t s);

// A range as its caption in a model's list, or "индекс N вне списка" where
// the list has no such entry: an index the program cannot name is not guessed.
QString RangeCaption(std::span<const char *const> list, int index);

// The bits a status word's family gives a meaning to.
std::uint16_t StatusKnownBits(std::uint16_t s);

} // namespace polvek
