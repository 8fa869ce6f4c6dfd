/*
 * Converts doubles to mantissa-exponent pairs and turns such pairs, or the raw bits of a single,
 * back into doubles. SentNumber::value picks the decoding by kind, and DecodeValue reverses the
 * scaling that EncodeMantissa applies.
 */
#include "Codec.h"

#include "Error.h"

#include <bit>
#include <cmath>

namespace polvek {

double DecodeValue(std::int32_t m, std::int16_t e) { return std::ldexp(double(m), -int(e)); }

double SentNumber::value() const
{
    switch (kind) {
    case Single:
        return double(SingleFromBits(singleBits));
    case Mantissa:
        return DecodeValue(mantissa.m, mantissa.e);
    case None:
        break;
    }
    return 0;
}

MantissaExp EncodeMantissa(double x)
{
    if (!std::isfinite(x))
        throw Error(QStringLiteral("Значение вне допустимого диапазона"));
    if (x == 0.0)
        return {};
    // log2 is exact at powers of two, so 2^k lands in [2^30, 2^31) as intended.
    const int c = int(std::trunc(std::log2(std::fabs(x))));
    // For 0.75, log2 is about -0.415 and truncates to 0, so e = 30 and m = 805306368, which is
    // below 2^30.
    int e = 30 - c;
    double m = std::nearbyint(std::ldexp(x, e)); // default rounding: half to even
    if (std::fabs(m) >= 2147483648.0) {
        --e;
        m = std::nearbyint(std::ldexp(x, e));
    }
    return {std::int32_t(m), std::int16_t(e)};
}

std::uint32_t SingleBits(float x) { return std::bit_cast<std::uint32_t>(x); }
float SingleFromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

} // namespace polvek
