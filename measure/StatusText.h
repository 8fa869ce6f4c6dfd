#pragma once

#include "TextLanguage.h"

#include <QString>

#include <cstdint>
#include <span>

namespace polvek {

// The status word in words: model family and model, the ranges as the
// captions of the model's range lists, AC or DC, for KR-40 whether frequency
// and power factor are measured, and the set bits that mean nothing known for
// that family. One fact a line, for a tooltip.
QString StatusExplanation(std::uint16_t s);

// The same facts on one line, for the bus monitor (and --trace, in English).
QString StatusSummary(std::uint16_t s, TextLanguage language = TextLanguage::Russian);

// A range as its caption in a model's list, or "индекс N вне списка" where
// the list has no such entry: an index the program cannot name is not guessed.
// In English the caption's decimal comma is a point: "7.5 V".
QString RangeCaption(std::span<const char *const> list, int index, TextLanguage language = TextLanguage::Russian);

// The bits a status word's family gives a meaning to.
std::uint16_t StatusKnownBits(std::uint16_t s);

// The model a status word names, or -1 when it names none or sets a bit its
// model's layout does not have: such a word is line noise or a garbled reply,
// never a new instrument. Range indexes past the end of the model's list
// still count, since the program shows them (KR-40 voltage 11-15, KR-31/32
// voltage 6-7) and the layout has room for them.
int KnownModel(std::uint16_t s);

} // namespace polvek
