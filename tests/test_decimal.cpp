// Numbers as the instrument sent them: the shortest decimal its own encoding
// reads back to the same bits, and how it is written. Expected decimals come
// from worked examples (m * 2^-e by hand) or, for the extremes, from exact
// fractions; the random sweeps check the defining property with exact
// integer arithmetic of their own.
#include "Decimal.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

using namespace polvek;

namespace {

using Int128 = __int128;

Int128 Pow10(int n)
{
    Int128 p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

// Whether digits * 10^exp10 (exp10 >= -25), put into the encoding at exponent
// e (0..40), rounds to m, half to even: |2 digits 10^exp10 2^e - 2m| <= 1,
// scaled by 10^-exp10 when that is negative; equality (a tie) only for an even m.
bool EncodesTo(Int128 digits, int exp10, int e, std::int32_t m)
{
    const Int128 scale = exp10 < 0 ? Pow10(-exp10) : 1;
    const Int128 up = exp10 > 0 ? Pow10(exp10) : 1;
    Int128 diff = 2 * digits * up * (Int128(1) << e) - 2 * Int128(m) * scale;
    if (diff < 0)
        diff = -diff;
    return diff < scale || (diff == scale && m % 2 == 0);
}

// Significant digits: trailing zeros do not count.
int DigitCount(std::uint64_t v)
{
    int n = 1;
    for (; v >= 10; v /= 10)
        ++n;
    return n;
}

int Significant(Int128 v)
{
    if (v < 0)
        v = -v;
    while (v != 0 && v % 10 == 0)
        v /= 10;
    int n = 0;
    for (; v != 0; v /= 10)
        ++n;
    return n;
}

} // namespace

class TestDecimal : public QObject {
    Q_OBJECT

private slots:
    void mantissa_data()
    {
        QTest::addColumn<int>("m");
        QTest::addColumn<int>("e");
        QTest::addColumn<QString>("text");
        // 1374389535 * 2^-20 = 1310.7200002670; 1310.72 is 2.7e-7 from it, within 2^-21.
        QTest::newRow("1310.72") << 1374389535 << 20 << "1310.72";
        // 1932735283 * 2^-26 = 28.7999999970; within 2^-27 = 7.5e-9 of 28.8.
        QTest::newRow("28.8") << 1932735283 << 26 << "28.8";
        QTest::newRow("5.12") << 1374389535 << 28 << "5.12";
        QTest::newRow("negative 5.12") << -1374389535 << 28 << "-5.12";
        QTest::newRow("123.4567 as the encoder makes it") << 2071259723 << 24 << "123.4567";
        QTest::newRow("0.3 sent for 0.1 + 0.2") << 644245094 << 31 << "0.3";
        QTest::newRow("100") << 1677721600 << 24 << "100";
        QTest::newRow("-2") << -1073741824 << 29 << "-2";
        QTest::newRow("zero") << 0 << 0 << "0";
        QTest::newRow("zero at another exponent") << 0 << -500 << "0";
        QTest::newRow("whole mantissa at exponent 0") << 1374389535 << 0 << "1374389535";
        QTest::newRow("one bit at exponent -3: 8 alone in [4, 12]") << 1 << -3 << "8";
        // 12 * 8 = 96 in [92, 100]: 100 lies on the end, where 12.5 rounds to even 12.
        QTest::newRow("shorter decimal on a tie, even mantissa: taken") << 12 << -3 << "100";
        // 13 * 8 = 104 in (100, 108): 12.5 rounds to 12, not 13, so 100 is out.
        QTest::newRow("shorter decimal on a tie, odd mantissa: refused") << 13 << -3 << "104";
        // 5^13 = 2 * 610351562 + 1, so 10^13 = (610351562 + 1/2) * 2^14 exactly.
        QTest::newRow("1e13 on a tie, even mantissa") << 610351562 << -14 << "1e+13";
        QTest::newRow("1e13 on a tie, negative even mantissa") << -610351562 << -14 << "-1e+13";
        QTest::newRow("1e13 on a tie, odd mantissa") << 610351563 << -14 << "10000000010000";
        // The exponent's ends, far outside double's range (exact fractions).
        QTest::newRow("smallest exponent, one bit") << 1 << 32767 << "1e-9864";
        QTest::newRow("smallest exponent, 2^30") << 1073741824 << 32767 << "1.517161971e-9855";
        QTest::newRow("smallest exponent, largest mantissa") << 2147483647 << 32767 << "3.034323941e-9855";
        QTest::newRow("largest exponent, 2^30") << 1073741824 << -32768 << "1.519839709e+9873";
        QTest::newRow("largest exponent, most negative mantissa") << int(-2147483648LL) << -32768 << "-3.039679419e+9873";
    }
    void mantissa()
    {
        QFETCH(int, m);
        QFETCH(int, e);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(DecimalText(ShortestDecimal(std::int32_t(m), std::int16_t(e)))), text);
    }

    // For any mantissa: the decimal encodes back to it, and no decimal with
    // fewer significant digits does. Those could only lie next to the value at
    // the decimal's own precision or one or two powers of ten coarser.
    void mantissaIsShortestThatEncodesBack()
    {
        QRandomGenerator random(20261215);
        for (int i = 0; i < 20000; ++i) {
            const int e = int(random.bounded(41));
            std::int32_t m = std::int32_t(random.generate());
            if (i % 4 == 0)
                m = std::int32_t(random.bounded(1000)) - 500; // short mantissas, wide intervals
            if (m == 0)
                continue;
            const Decimal d = ShortestDecimal(m, std::int16_t(e));
            QVERIFY(d.digits != 0 && d.digits % 10 != 0);
            QCOMPARE(d.negative, m < 0);
            QVERIFY2(d.exponent >= -25 && d.exponent <= 10, qPrintable(QString::number(d.exponent)));
            const Int128 sd = d.negative ? -Int128(d.digits) : Int128(d.digits);
            QVERIFY2(EncodesTo(sd, d.exponent, e, m), qPrintable(QStringLiteral("%1 at %2").arg(m).arg(e)));
            const int n = Significant(sd);
            for (int exp10 = d.exponent; exp10 <= d.exponent + 2; ++exp10) {
                // m * 2^-e / 10^exp10, truncated toward zero, and the next one out.
                const Int128 num = Int128(m) * (exp10 < 0 ? Pow10(-exp10) : 1);
                const Int128 den = (Int128(1) << e) * (exp10 > 0 ? Pow10(exp10) : 1);
                const Int128 down = num / den;
                for (const Int128 other : {down, down + (m > 0 ? 1 : -1)})
                    QVERIFY2(other == 0 || Significant(other) >= n || !EncodesTo(other, exp10, e, m),
                             qPrintable(QStringLiteral("%1 at %2: %3 digits is not the shortest").arg(m).arg(e).arg(n)));
            }
        }
    }

    void single_data()
    {
        QTest::addColumn<quint32>("bits");
        QTest::addColumn<QString>("text");
        // 93.96658 is 0x42BBEEE4 = 93.966583251953125 as a single.
        QTest::newRow("93.96658") << 0x42BBEEE4u << "93.96658";
        QTest::newRow("0.98") << 0x3F7AE148u << "0.98";
        QTest::newRow("one") << 0x3F800000u << "1";
        QTest::newRow("-1310.72") << 0xC4A3D70Au << "-1310.72";
        QTest::newRow("zero") << 0x00000000u << "0";
        QTest::newRow("negative zero keeps its sign") << 0x80000000u << "-0";
        QTest::newRow("smallest denormal") << 0x00000001u << "1e-45";
        QTest::newRow("largest") << 0x7F7FFFFFu << "3.4028235e+38";
    }
    void single()
    {
        QFETCH(quint32, bits);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(DecimalText(ShortestDecimal(SentNumber::single(bits)))), text);
    }

    // For every single swept: the text reads back as the same single, with as
    // many significant digits as std::to_chars's shortest scientific form.
    void singleReadsBack()
    {
        QRandomGenerator random(93966);
        for (int i = 0; i < 20000; ++i) {
            const float x = std::bit_cast<float>(random.generate());
            if (!std::isfinite(x))
                continue;
            const std::string text = DecimalText(ShortestDecimal(x));
            float back = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
            QVERIFY2(parsed.ec == std::errc() && parsed.ptr == text.data() + text.size(), text.c_str());
            QCOMPARE(SingleBits(back), SingleBits(x));
            char sci[32];
            const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
            const std::string_view mantissa(sci, std::size_t(std::find(sci, r.ptr, 'e') - sci));
            const auto digits = std::count_if(mantissa.begin(), mantissa.end(), [](char c) { return c >= '0' && c <= '9'; });
            QCOMPARE(DigitCount(ShortestDecimal(x).digits), int(digits));
        }
    }

    void movePoint_data()
    {
        QTest::addColumn<quint32>("bits"); // a single, for its shortest decimal
        QTest::addColumn<int>("shift");
        QTest::addColumn<QString>("text");
        QTest::newRow("1310.72 mA") << 0x44A3D70Au << -3 << "1.31072";
        QTest::newRow("5.12 mA") << 0x40A3D70Au << -3 << "0.00512";
        QTest::newRow("-12.5 mA") << 0xC1480000u << -3 << "-0.0125";
        QTest::newRow("2500 mA") << 0x451C4000u << -3 << "2.5";
        QTest::newRow("0.01 mA, scientific is shorter") << 0x3C23D70Au << -3 << "1e-05";
        QTest::newRow("zero stays zero") << 0x00000000u << -3 << "0";
        QTest::newRow("no shift") << 0x40A3D70Au << 0 << "5.12";
    }
    void movePoint()
    {
        QFETCH(quint32, bits);
        QFETCH(int, shift);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(DecimalText(MovePoint(ShortestDecimal(SentNumber::single(bits)), shift))), text);
    }

    // Plain or scientific as std::to_chars chooses for a double with the same
    // digits. Beyond 2^53 std::to_chars writes a whole number's every binary
    // digit in the plain form (67629670400 for the single 6.762967e10), where
    // the shortest decimal is padded with zeros (67629670000): not compared.
    void textAsToChars()
    {
        QRandomGenerator random(1310);
        for (int i = 0; i < 20000; ++i) {
            const double x = std::bit_cast<double>(random.generate64());
            if (!std::isfinite(x) || std::fabs(x) >= 9007199254740992.0)
                continue;
            char sci[40];
            const auto s = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
            // digits and exponent of to_chars's own shortest form
            Decimal d;
            const char *p = sci;
            if (*p == '-') {
                d.negative = true;
                ++p;
            }
            int count = 0;
            for (; *p != 'e'; ++p)
                if (*p != '.') {
                    d.digits = d.digits * 10 + std::uint64_t(*p - '0');
                    ++count;
                }
            int exp10 = 0;
            std::from_chars(p + (p[1] == '+' ? 2 : 1), s.ptr, exp10);
            d.exponent = exp10 - (count - 1);
            for (; d.digits != 0 && d.digits % 10 == 0; d.digits /= 10)
                ++d.exponent;
            char plain[40];
            const auto r = std::to_chars(plain, plain + sizeof plain, x);
            QCOMPARE(QString::fromStdString(DecimalText(d)), QString::fromLatin1(plain, r.ptr - plain));
        }
    }
};

QTEST_APPLESS_MAIN(TestDecimal)
#include "test_decimal.moc"
