#pragma once

#include <cstdint>

namespace polvek {

// Mantissa-exponent numbers: m and e stand for m * 2^(-e).
struct MantissaExp {
    std::int32_t m = 0;
    std::int16_t e = 0;
    friend bool operator==(const MantissaExp &, const MantissaExp &) = default;
};

// m * 2^(-e), exact in double precision.
double DecodeValue(std::int32_t m, std::int16_t e);

// A number as it travelled in a reply: the KR-40's single, or a mantissa and
// exponent. Files print it from these bits, not from a double made of them.
struct SentNumber {
    enum Kind : std::uint8_t { None, Single, Mantissa };
    Kind kind = None;
    std::uint32_t singleBits = 0; // Single: the four bytes as sent
    MantissaExp mantissa;         // Mantissa

    static SentNumber single(std::uint32_t bits) { return {Single, bits, {}}; }
    static SentNumber fromMantissa(std::int32_t m, std::int16_t e) { return {Mantissa, 0, {m, e}}; }

    // The value it stands for, widened to double; 0 for None.
    double value() const;
    friend bool operator==(const SentNumber &, const SentNumber &) = default;
};

// The instrument's encoding of x: c = log2|x| truncated toward zero,
// e = 30 - c, m = x * 2^e rounded half to even. A value whose mantissa would
// round up to 2^31 is encoded with one bit less, since 2^31 does not fit m.
// Throws Error for infinities and NaN.
MantissaExp EncodeMantissa(double x);

// IEEE-754 binary32 and its four little-endian bytes.
std::uint32_t SingleBits(float x);
float SingleFromBits(std::uint32_t bits);

// Little-endian field access.
inline std::uint16_t GetU16(const std::uint8_t *p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t GetU32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline void PutU16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void PutU32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

} // namespace polvek
