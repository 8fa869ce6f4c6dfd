// What writing a value as the number the instrument sent costs: the shortest
// decimal of a single, of a mantissa at an everyday exponent, and of a
// mantissa at the exponent's ends (numbers of thousands of bits), against
// std::to_chars of the double it replaced. Also one whole CSV line and one
// JSON message of a KR-40 reading.
//
//   bench_decimal [rounds]     (default 200000; the extremes run rounds / 100)
#include "CsvFormat.h"
#include "Decimal.h"
#include "ReadingJson.h"

#include <QElapsedTimer>
#include <QtGlobal>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace polvek;

namespace {

volatile std::size_t sink = 0;

template <class F>
double NsPerCall(int rounds, F f)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i)
        sink = sink + f(i);
    return double(clock.nsecsElapsed()) / rounds;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 200000;
    // Everyday values: a KR-31's power, voltage and current as its encoder makes them.
    const std::vector<MantissaExp> everyday{{1374389535, 20}, {1932735283, 26}, {1374389535, 28}, {2071259723, 24}};
    const std::vector<MantissaExp> extremes{{1073741824, 32767}, {-2147483648, -32768}};
    const std::vector<float> singles{93.96658f, 229.9f, 6.525f, 0.98f, 50.01f};

    const double toChars = NsPerCall(rounds, [&](int i) {
        char buf[32];
        const MantissaExp &v = everyday[std::size_t(i) % everyday.size()];
        return std::size_t(std::to_chars(buf, buf + sizeof buf, DecodeValue(v.m, v.e) / 1000).ptr - buf);
    });
    const double single = NsPerCall(rounds, [&](int i) {
        return DecimalText(ShortestDecimal(singles[std::size_t(i) % singles.size()])).size();
    });
    const double mantissa = NsPerCall(rounds, [&](int i) {
        const MantissaExp &v = everyday[std::size_t(i) % everyday.size()];
        return DecimalText(MovePoint(ShortestDecimal(v.m, v.e), -3)).size();
    });
    const int few = std::max(10, rounds / 100);
    const double extreme = NsPerCall(few, [&](int i) {
        const MantissaExp &v = extremes[std::size_t(i) % extremes.size()];
        return DecimalText(ShortestDecimal(v.m, v.e)).size();
    });

    Reading r;
    r.timeUtcMs = 1797332587215;
    r.model = 7;
    r.status = 0x00E0;
    for (int q = 0; q < QuantityCount; ++q)
        r.values[std::size_t(q)] = DecodedQuantity(7, Quantity(q), SentNumber::single(SingleBits(singles[std::size_t(q)])));
    const double csv = NsPerCall(rounds / 10, [&](int) { return std::size_t(CsvLine(r, 7, r.timeUtcMs).size()); });
    const double json = NsPerCall(rounds / 10, [&](int) { return std::size_t(ReadingJson(r).size()); });

    std::printf("std::to_chars of the double, for comparison  %8.0f ns\n", toChars);
    std::printf("single, shortest decimal                       %8.0f ns\n", single);
    std::printf("mantissa at an everyday exponent, mA to A      %8.0f ns\n", mantissa);
    std::printf("mantissa at exponent 32767 or -32768           %8.0f ns\n", extreme);
    std::printf("one KR-40 CSV line                             %8.0f ns\n", csv);
    std::printf("one KR-40 JSON message                         %8.0f ns\n", json);
    return 0;
}
