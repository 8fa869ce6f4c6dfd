#pragma once

#include "Codec.h"

#include <cstdint>
#include <string>

namespace polvek {

// A decimal number: digits * 10^exponent, with its sign kept apart so that a
// negative zero stays one.
struct Decimal {
    bool negative = false;
    std::uint64_t digits = 0; // no trailing zeros; 0 for zero
    int exponent = 0;

    friend bool operator==(const Decimal &, const Decimal &) = default;
};

// The shortest decimal that reads back as the same single: what std::to_chars
// writes for it. x must be finite.
Decimal ShortestDecimal(float x);

// The shortest decimal d that the instrument's encoding takes back to m at
// exponent e: round(d * 2^e) == m, a tie going to the even mantissa. Among
// equally short ones, the nearest to m * 2^-e (the even one on a tie). Decided
// exactly for every m and e, including values far outside double's range.
Decimal ShortestDecimal(std::int32_t m, std::int16_t e);

// The shortest decimal of a number as its own encoding reads it back: one of
// the two above. A single must be finite; None gives zero.
Decimal ShortestDecimal(const SentNumber &n);

// d * 10^shift: the point moves, the digits stay.
Decimal MovePoint(Decimal d, int shift);

// As std::to_chars writes a number: plain or scientific ("1e-05", "1.5e+300"),
// whichever is shorter, plain when both are as long.
std::string DecimalText(const Decimal &d);

} // namespace polvek
