#include "Decimal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace polvek {

namespace {

// A non-negative integer of any size, with only what the exact decision needs.
// Exponents reach +-32768, so the numbers compared run to some 56,000 bits.
class Natural {
public:
    explicit Natural(std::uint64_t v)
    {
        for (; v != 0; v >>= 32)
            limbs_.push_back(std::uint32_t(v));
    }

    void multiply(std::uint32_t f)
    {
        if (f == 0) {
            limbs_.clear();
            return;
        }
        std::uint64_t carry = 0;
        for (std::uint32_t &limb : limbs_) {
            const std::uint64_t p = std::uint64_t(limb) * f + carry;
            limb = std::uint32_t(p);
            carry = p >> 32;
        }
        if (carry != 0)
            limbs_.push_back(std::uint32_t(carry));
    }

    void multiplyPow5(int n)
    {
        constexpr std::uint32_t Pow5_13 = 1220703125; // the largest power of 5 in 32 bits
        for (; n >= 13; n -= 13)
            multiply(Pow5_13);
        std::uint32_t rest = 1;
        for (; n > 0; --n)
            rest *= 5;
        multiply(rest);
    }

    void shiftLeft(int bits)
    {
        if (limbs_.empty() || bits == 0)
            return;
        const int whole = bits / 32;
        const int part = bits % 32;
        if (part != 0) {
            std::uint32_t carry = 0;
            for (std::uint32_t &limb : limbs_) {
                const std::uint32_t next = limb >> (32 - part);
                limb = (limb << part) | carry;
                carry = next;
            }
            if (carry != 0)
                limbs_.push_back(carry);
        }
        limbs_.insert(limbs_.begin(), std::size_t(whole), 0u);
    }

    void add(const Natural &b)
    {
        if (limbs_.size() < b.limbs_.size())
            limbs_.resize(b.limbs_.size(), 0);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t sum = std::uint64_t(limbs_[i]) + (i < b.limbs_.size() ? b.limbs_[i] : 0) + carry;
            limbs_[i] = std::uint32_t(sum);
            carry = sum >> 32;
        }
        if (carry != 0)
            limbs_.push_back(std::uint32_t(carry));
    }

    // *this -= b, where b <= *this.
    void subtract(const Natural &b)
    {
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            std::int64_t d = std::int64_t(limbs_[i]) - borrow - (i < b.limbs_.size() ? std::int64_t(b.limbs_[i]) : 0);
            borrow = d < 0 ? 1 : 0;
            limbs_[i] = std::uint32_t(d + (borrow << 32));
        }
        while (!limbs_.empty() && limbs_.back() == 0)
            limbs_.pop_back();
    }

    bool isZero() const { return limbs_.empty(); }

    int bitLength() const
    {
        return limbs_.empty() ? 0 : int(limbs_.size() - 1) * 32 + std::bit_width(limbs_.back());
    }

    friend int compare(const Natural &a, const Natural &b)
    {
        if (a.limbs_.size() != b.limbs_.size())
            return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
        for (std::size_t i = a.limbs_.size(); i-- > 0;)
            if (a.limbs_[i] != b.limbs_[i])
                return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
        return 0;
    }

private:
    std::vector<std::uint32_t> limbs_; // least significant first, no leading zero limbs
};

// The whole part of a scaled number, and whether it is all of it.
struct Scaled {
    std::uint64_t floor = 0;
    bool exact = false;
};

// Numbers t * 2^twos * 5^fives for a few t at one scale: the whole part and
// whether it is all of it. The quotients must fit 63 bits, which the caller's
// choice of scale ensures.
class Scale {
public:
    Scale(int twos, int fives) : twos_(twos), fives_(fives)
    {
        // Everyday exponents fit 128 bits with t < 2^36 (a factor 5 takes under 7/3 bits).
        const auto width = [](int f, int t) { return (7 * std::max(f, 0) + 2) / 3 + std::max(t, 0); };
        small_ = 36 + width(fives, twos) <= 127 && width(-fives, -twos) <= 127;
        if (small_)
            return;
        // The powers are made once for the few numbers asked at this scale.
        (fives >= 0 ? up_ : down_).multiplyPow5(std::abs(fives));
        (twos >= 0 ? up_ : down_).shiftLeft(std::abs(twos));
    }

    Scaled floor(std::uint64_t t) const
    {
        assert(std::bit_width(t) <= 36);
        if (small_) {
            using U128 = unsigned __int128;
            U128 num = t;
            U128 den = 1;
            for (int i = 0; i < std::abs(fives_); ++i)
                (fives_ >= 0 ? num : den) *= 5;
            (twos_ >= 0 ? num : den) <<= std::abs(twos_);
            return {std::uint64_t(num / den), num % den == 0};
        }
        Natural num = up_;
        num.multiply(std::uint32_t(t));
        if (t >> 32 != 0) {
            Natural high = up_;
            high.multiply(std::uint32_t(t >> 32));
            high.shiftLeft(32);
            num.add(high);
        }
        Scaled r;
        const int bits = num.bitLength() - down_.bitLength() + 1; // the quotient has at most this many bits
        assert(bits <= 63);
        for (int b = bits; b-- > 0;) {
            Natural part = down_;
            part.shiftLeft(b);
            if (compare(num, part) >= 0) {
                num.subtract(part);
                r.floor |= std::uint64_t(1) << b;
            }
        }
        r.exact = num.isZero();
        return r;
    }

private:
    int twos_, fives_;
    bool small_ = false;
    Natural up_{1}, down_{1};
};

constexpr std::array<std::uint64_t, 20> Pow10 = [] {
    std::array<std::uint64_t, 20> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i)
        p[i] = p[i - 1] * 10;
    return p;
}();

} // namespace

Decimal ShortestDecimal(float x)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char *p = buf;
    Decimal d;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    int count = 0;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p == '.')
            continue;
        d.digits = d.digits * 10 + std::uint64_t(*p - '0');
        ++count;
    }
    int exp10 = 0;
    if (p < r.ptr) {
        ++p;
        if (*p == '+')
            ++p;
        std::from_chars(p, r.ptr, exp10);
    }
    if (d.digits == 0)
        return d;
    d.exponent = exp10 - (count - 1);
    for (; d.digits % 10 == 0; d.digits /= 10)
        ++d.exponent;
    return d;
}

namespace {

// The decimals that encode back to one mantissa, counted in units of 10^qLow.
struct Candidates {
    Scaled lo, hi, mid, twiceMid; // the interval's ends, m * 2^-e, and twice that
    bool closed = false;          // the ends belong to it (an even mantissa takes the ties)

    // The multiples of p inside, as multiples: [first, last]; empty when first > last.
    std::uint64_t first(std::uint64_t p) const
    {
        return closed ? (lo.floor + (lo.exact ? 0 : 1) + p - 1) / p : lo.floor / p + 1;
    }
    std::uint64_t last(std::uint64_t p) const
    {
        return closed ? hi.floor / p : (hi.floor + (hi.exact ? 0 : 1) + p - 1) / p - 1;
    }
    // The multiple of p nearest the value, the even one on a tie; p is even.
    std::uint64_t nearest(std::uint64_t p) const
    {
        const std::uint64_t whole = mid.floor / p;
        const std::uint64_t rest = mid.floor % p;
        // The fraction is exactly one half only when nothing below mid.floor was cut.
        if (2 * rest > p || (2 * rest == p && (!mid.exact || whole % 2 != 0)))
            return whole + 1;
        return whole;
    }
    // Whether a is nearer the value than b (both in units), or as near and even.
    bool nearer(std::uint64_t a, std::uint64_t b, bool aEven) const
    {
        // |a - x| < |b - x| exactly when x lies on a's side of (a + b) / 2.
        const std::uint64_t sum = a + b; // against 2x, which is in [twiceMid.floor, twiceMid.floor + 1)
        if (sum == twiceMid.floor && twiceMid.exact)
            return aEven;
        return a < b ? sum > twiceMid.floor : sum <= twiceMid.floor;
    }
};

int DigitCount(std::uint64_t v)
{
    int n = 1;
    for (; v >= 10; v /= 10)
        ++n;
    return n;
}

} // namespace

Decimal ShortestDecimal(std::int32_t m, std::int16_t e)
{
    Decimal d;
    if (m == 0)
        return d;
    d.negative = m < 0;
    const std::uint64_t M = d.negative ? std::uint64_t(-std::int64_t(m)) : std::uint64_t(m);
    const int E = e;
    // The decimals that encode back to M are those in [M - 1/2, M + 1/2] * 2^-E,
    // the ends included when M is even (a tie rounds to the even mantissa).
    // They are counted in units of 10^qLow, a scale fine enough that a multiple
    // of 10^(qLow + 2) always falls inside, yet coarse enough that the bounds
    // stay below 2^45 units: 10^qLow is between 2^-E / 10^4 and 2^-E / 10^3.
    const int qLow = int(std::floor(-E * 0.30102999566398120)) - 3;
    // t * 2^-(E+1) / 10^qLow = t * 2^(-(E+1)-qLow) * 5^(-qLow)
    const int twos = -(E + 1) - qLow;
    const int fives = -qLow;
    const Scale scale(twos, fives);
    Candidates c;
    c.lo = scale.floor(2 * M - 1);
    c.hi = scale.floor(2 * M + 1);
    c.mid = scale.floor(2 * M);
    c.twiceMid = scale.floor(4 * M);
    c.closed = M % 2 == 0;
    // The coarsest power of ten with a multiple inside gives the fewest digits,
    // unless the interval crosses a power of ten: then the next finer one may
    // hold as short a decimal below it, and the nearer of the two is taken.
    // The interval spans less than a factor of ten, so no finer one can.
    for (int k = int(Pow10.size()) - 1; k >= 2; --k) {
        const std::uint64_t p = Pow10[std::size_t(k)];
        if (c.first(p) > c.last(p))
            continue;
        std::uint64_t digits = std::clamp(c.nearest(p), c.first(p), c.last(p));
        int exponent = k;
        const std::uint64_t finer = Pow10[std::size_t(k - 1)];
        const std::uint64_t below = std::min(c.last(finer), Pow10[std::size_t(DigitCount(digits))] - 1);
        if (c.first(finer) <= below) {
            // None of these is a multiple of ten: it would have been a shorter one a power up.
            const std::uint64_t other = std::clamp(c.nearest(finer), c.first(finer), below);
            if (c.nearer(other * finer, digits * p, other % 2 == 0)) {
                digits = other;
                exponent = k - 1;
            }
        }
        d.digits = digits;
        d.exponent = qLow + exponent;
        // A trailing zero would have been found a power up.
        assert(d.digits % 10 != 0);
        return d;
    }
    assert(false); // 10^(qLow + 2) is narrower than the interval
    return d;
}

Decimal ShortestDecimal(const SentNumber &n)
{
    switch (n.kind) {
    case SentNumber::Single:
        return ShortestDecimal(SingleFromBits(n.singleBits));
    case SentNumber::Mantissa:
        return ShortestDecimal(n.mantissa.m, n.mantissa.e);
    case SentNumber::None:
        break;
    }
    return {};
}

Decimal MovePoint(Decimal d, int shift)
{
    if (d.digits != 0)
        d.exponent += shift;
    return d;
}

std::string DecimalText(const Decimal &d)
{
    std::string out = d.negative ? "-" : "";
    if (d.digits == 0)
        return out + '0';
    const std::string s = std::to_string(d.digits);
    const int n = int(s.size());
    const int sciExp = d.exponent + n - 1;
    std::string sci = s.substr(0, 1);
    if (n > 1)
        sci += '.' + s.substr(1);
    sci += sciExp < 0 ? "e-" : "e+";
    const std::string expDigits = std::to_string(std::abs(sciExp));
    sci += std::string(expDigits.size() < 2 ? 2 - expDigits.size() : 0, '0') + expDigits;
    // Lengths first: a plain form may run to thousands of zeros.
    const std::size_t plainSize = d.exponent >= 0 ? std::size_t(n + d.exponent)
        : -d.exponent < n                         ? std::size_t(n + 1)
                                                  : std::size_t(2 - d.exponent);
    if (plainSize > sci.size())
        return out + sci;
    if (d.exponent >= 0)
        return out + s + std::string(std::size_t(d.exponent), '0');
    if (-d.exponent < n)
        return out + s.substr(0, std::size_t(n + d.exponent)) + '.' + s.substr(std::size_t(n + d.exponent));
    return out + "0." + std::string(std::size_t(-d.exponent - n), '0') + s;
}

} // namespace polvek
