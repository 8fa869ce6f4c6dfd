// The simulated instrument's side of the protocol, and the in-memory line.
// Replies are decoded with link's codecs, independent of the simulator's encoder.

#include "Instrument.h"
#include "MemoryLine.h"

#include <Codec.h>
#include <ComPort.h>
#include <DeviceLink.h>
#include <LinkCounters.h>

#include <QThread>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>

using namespace polvek;
using namespace polvek::sim;

using Frame11 = std::array<std::uint8_t, 11>;

namespace {

// A request frame; params fills bytes 3..8. The checksum is summed here, not by link.
Frame11 MakeFrame(int address, char command, const QByteArray &params = {})
{
    // Value-initialised, so parameter bytes that the caller leaves out travel as zero. An R
    // request with no params therefore asks for quantity 0.
    Frame11 f{};
    f[0] = 0x10;
    f[1] = std::uint8_t(address);
    f[2] = std::uint8_t(command);
    // At most six bytes are taken: a longer params is cut without notice, a shorter one fills from
    // byte 3 up.
    for (int i = 0; i < params.size() && i < 6; ++i)
        f[std::size_t(3 + i)] = std::uint8_t(params[i]);
    // The start byte is left out of the sum and so is the end byte. An R request to address 3 with
    // no params gives 03+52 = 0x55 in byte 9; larger sums keep just their low eight bits.
    unsigned sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum += f[std::size_t(i)];
    f[9] = std::uint8_t(sum & 0xFF);
    f[10] = 0x16;
    return f;
}

QByteArray Bytes(const Frame11 &f) { return QByteArray(reinterpret_cast<const char *>(f.data()), 11); }
QByteArray Bytes(const std::vector<std::uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// Goes through the byte stream entry, so framing, resynchronising and the gap between bytes are
// exercised too. handleFrame(), which other tests call directly, takes one complete frame and
// skips all that.
std::vector<Instrument::Reply> Feed(Instrument &inst, const QByteArray &bytes)
{
    return inst.feed(reinterpret_cast<const std::uint8_t *>(bytes.constData()), int(bytes.size()));
}

// The reply of a KR-40 at address 3, ranges 1/1, DC, main value held at 1.0:
// status 0x00A1, single 0x3F800000, checksum 03+52+A1+80+3F = 0x1B5.
const QByteArray Kr40Reply = QByteArray::fromHex("10 03 52 A1 00 00 00 80 3F 00 00 B5 16");

// The fixed state behind Kr40Reply. The main value has to be held, since a drifting one would
// change the value bytes and the checksum from call to call. The status word follows from the
// rest: 0x20 for the family, 1 for the current range, 1 << 7 for the voltage range, no AC bit, so
// 0x00A1.
void SetUpKr40(Instrument &inst)
{
    inst.setRanges(1, 1);
    inst.setAc(false);
    inst.hold(0, 1.0);
}

// Both ends are included and nothing checks the size, so r must be longer than to.
unsigned SumOf(const QByteArray &r, int from, int to)
{
    unsigned s = 0;
    for (int i = from; i <= to; ++i)
        s += std::uint8_t(r[i]);
    return s & 0xFF;
}

// A correct reply worked out here: 10, address, command, the ten field bytes
// 3-10 as given, the sum of bytes 1-10, 16.
QByteArray CorrectReply(int address, char command, const QByteArray &fields)
{
    // The caller's fields must be eight bytes, so that the array is eleven long when the sum is
    // taken. The sum then lands at index 11 and the end byte at 12; with fewer fields SumOf()
    // would index past the end.
    QByteArray r;
    r.append(char(0x10)).append(char(address)).append(command).append(fields);
    r.append(char(SumOf(r, 1, 10))).append(char(0x16));
    return r;
}

// Names what a 13-byte reply is, measured against the correct one.
QString Judge(const QByteArray &r, const QByteArray &good)
{
    // The order of the tests matters. Empty and odd sizes go first, because what follows indexes
    // up to byte 12. A cut reply of 12 bytes is therefore "other", however right its bytes are.
    if (r.isEmpty())
        return QStringLiteral("silent");
    if (r.size() != 13)
        return QStringLiteral("other");
    if (r == good)
        return QStringLiteral("good");
    // Filled in ascending order, which the comparison with {1, 11} further down relies on.
    QList<int> differ;
    for (int i = 0; i < 13; ++i)
        if (r[i] != good[i])
            differ << i;
    // Summed over the reply as received, not over the good one: this tells a reply that is
    // consistent in itself from one altered after its sum was made.
    const unsigned sum = SumOf(r, 1, 10);
    // Unframed means that the eight field bytes are intact while start, address, command, checksum
    // and end are all wrong. If even one of the five is still right, the reply falls through to
    // "other".
    if (r.mid(3, 8) == good.mid(3, 8) && std::uint8_t(r[0]) != 0x10 && std::uint8_t(r[12]) != 0x16
        && r[1] != good[1] && r[2] != good[2] && std::uint8_t(r[11]) != sum)
        return QStringLiteral("unframed");
    // With one single difference in the value bytes, byte 11 still carries the sum of the
    // unaltered reply, so the checksum no longer fits. The position is put into the verdict so
    // that a test can tell which byte was hit.
    if (differ.size() == 1 && differ[0] >= 5 && differ[0] <= 8)
        return QStringLiteral("badsum %1").arg(differ[0]);
    // A reply in another instrument's name: the address differs, and the checksum was made anew to
    // match it. A changed address with the old checksum would be "other".
    if (differ == QList<int>{1, 11} && std::uint8_t(r[11]) == sum)
        return QStringLiteral("wrongaddr");
    return QStringLiteral("other");
}

// One request and one read on an open line. The result is empty both when the write is refused and
// when nobody answers, so a caller that needs to tell these apart must ask the line itself.
QByteArray Exchange(MemoryLine &line, const Frame11 &request)
{
    std::uint8_t buf[32] = {};
    // Drops what an earlier exchange may have left behind; otherwise a late or surplus reply would
    // be returned as the answer to this request.
    line.discardInput();
    if (!line.write(request.data(), 11))
        return {};
    // The read is an argument of the constructor, so buf is filled before the bytes are copied out
    // of it. A short read gives a shorter array, not one padded with zeros.
    return QByteArray(reinterpret_cast<char *>(buf), line.read(buf, 13));
}

} // namespace

// Qt Test runs the private slots as test functions; a slot whose name ends in _data fills the
// table of rows for the slot of the same name. The class has no fields and every test builds its
// own Instrument, so no state passes from one test to the next.
class TestSim : public QObject {
    Q_OBJECT

private slots:
    void modelNames();
    void modelFromName_data();
    void modelFromName();
    void statusWord_data();
    void statusWord();
    void readValue_data();
    void readValue();
    void readReplyBytes();
    void adcReply_data();
    void adcReply();
    void driftIsPlausible_data();
    void driftIsPlausible();
    void powerFollowsHeldInputs_data();
    void powerFollowsHeldInputs();
    void rangeCommand_data();
    void rangeCommand();
    void modeCommand_data();
    void modeCommand();
    void addressCommand();
    void calibrationCommands();
    void otherAddressIsIgnored();
    void frameLogKeepsNewest();
    void framing_data();
    void framing();
    void faults_data();
    void faults();
    void faultForTheNextReplies_data();
    void faultForTheNextReplies();
    void jitterDrawsEachDelay();
    void floodPutsNoiseOnTheLine();
    void lostLineIsToldOnce();
    void lateReplyDroppedBeforeNextRequest();
    void memoryLineStates();
    void spoiledReplies_data();
    void spoiledReplies();
    void ownRules_data();
    void ownRules();
    void faultSwitchedMidRun();
    void twoInstrumentsOnOneLine_data();
    void twoInstrumentsOnOneLine();
    void memoryLineFromTwoThreads();
};

void TestSim::modelNames()
{
    // The position in this list is the model number that the rest of the tests pass to Instrument,
    // for example 7 for the KR-40. Names and numbers must map both ways.
    const char *names[] = {"KR-11", "KR-12", "KR-13", "KR-21", "KR-22", "KR-31", "KR-32", "KR-40"};
    QCOMPARE(ModelCount, 8);
    for (int i = 0; i < ModelCount; ++i) {
        QCOMPARE(QByteArray(ModelName(i)), QByteArray(names[i]));
        QCOMPARE(ModelFromName(QLatin1String(names[i])), i);
    }
    // An index just outside either end must be caught. The comparison holds for a null pointer as
    // well as for an empty string, as both make an empty QByteArray.
    QCOMPARE(QByteArray(ModelName(8)), QByteArray());
    QCOMPARE(QByteArray(ModelName(-1)), QByteArray());
}

void TestSim::modelFromName_data()
{
    // The text may be an index or a model name. Spaces around it and letter case do not matter,
    // the dash does, and whatever names no model gives -1.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("model");
    QTest::newRow("index") << "7" << 7;
    QTest::newRow("index 0") << "0" << 0;
    QTest::newRow("lower case, spaces") << " kr-31 " << 5;
    QTest::newRow("index too big") << "8" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("unknown model") << "KR-99" << -1;
    QTest::newRow("no dash") << "KR40" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestSim::modelFromName()
{
    QFETCH(QString, name);
    QFETCH(int, model);
    QCOMPARE(ModelFromName(name), model);
}

void TestSim::statusWord_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<int>("rangeU");
    QTest::addColumn<bool>("ac");
    QTest::addColumn<int>("status");
    // Code (model + 1) in bits 2-4, the one range in bits 0-1, AC in bit 7; the
    // range the model does not use must not leak in.
    QTest::newRow("KR-11 DC") << 0 << 0 << 3 << false << 0x0004;
    // Code 2 << 2 is 0x08, range 3 makes it 0x0B, and AC adds 0x80: 0x8B. For models 0 to 2 the
    // one range is the current range.
    QTest::newRow("KR-12 AC") << 1 << 3 << 0 << true << 0x008B;
    QTest::newRow("KR-13 DC") << 2 << 2 << 1 << false << 0x000E;
    // Models 3 and 4 measure voltage, so here rangeU goes into bits 0-1: 4 << 2 is 0x10, plus
    // range 1, plus 0x80 for AC, gives 0x91. The current range 3 must not show.
    QTest::newRow("KR-21 AC") << 3 << 3 << 1 << true << 0x0091;
    QTest::newRow("KR-22 DC") << 4 << 0 << 3 << false << 0x0017;
    // Family 0x40/0x60, current in bits 0-1, voltage in bits 2-4, AC in bit 9.
    QTest::newRow("KR-31 AC") << 5 << 1 << 3 << true << 0x024D;
    // 0x40 for the family, 3 for the current range, 5 << 2 = 0x14 for the voltage range: 0x57.
    QTest::newRow("KR-31 DC top ranges") << 5 << 3 << 5 << false << 0x0057;
    QTest::newRow("KR-32 DC") << 6 << 2 << 5 << false << 0x0076;
    QTest::newRow("KR-32 AC") << 6 << 0 << 0 << true << 0x0260;
    // Family 0x20, current in bits 0-3, voltage in bits 7-10, AC in bit 4.
    QTest::newRow("KR-40 AC") << 7 << 5 << 10 << true << 0x0535;
    QTest::newRow("KR-40 DC") << 7 << 11 << 0 << false << 0x002B;
    // The voltage field crosses the byte boundary: 9 << 7 is 0x480, and with the family's 0x20 the
    // word is 0x04A0. A status cut to its low byte would pass the row before but fail here.
    QTest::newRow("KR-40 DC high voltage") << 7 << 0 << 9 << false << 0x04A0;
}

void TestSim::statusWord()
{
    QFETCH(int, model);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);
    QFETCH(bool, ac);
    QFETCH(int, status);

    Instrument inst(model, 1);
    inst.setRanges(rangeI, rangeU);
    inst.setAc(ac);
    QCOMPARE(int(inst.statusWord()), status);

    // And on the wire, for any R and D request.
    for (char command : {'R', 'D'}) {
        // The status sits in bytes 3 and 4, low byte first, whatever the request's parameter was.
        // The same word is expected in value replies and ADC replies.
        const auto reply = inst.handleFrame(MakeFrame(1, command, QByteArray(1, '\x02')));
        QVERIFY(reply);
        QCOMPARE(int(GetU16(&reply->bytes[3])), status);
    }
}

void TestSim::readValue_data()
{
    // Quantity 0 is the main reading: the single measured value for models 0 to 4, power for the
    // others. Quantities 1 and 2 are voltage and current, and the KR-40 adds cos as 3 and
    // frequency as 4.
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<bool>("held");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expected");

    QTest::newRow("KR-11 current") << 0 << 0 << true << 12.375 << 12.375;
    QTest::newRow("KR-13 negative") << 2 << 0 << true << -0.3 << -0.3;
    QTest::newRow("KR-21 voltage") << 3 << 0 << true << 7.4999 << 7.4999;
    // 2^40 + 0.5 does not fit a 32-bit mantissa, so the exponent sent must be negative. This row
    // fails if the exponent is read or written as unsigned.
    QTest::newRow("KR-22 beyond 2^31") << 4 << 0 << true << 1099511627776.5 << 1099511627776.5;
    QTest::newRow("KR-31 power") << 5 << 0 << true << 123.4567 << 123.4567;
    QTest::newRow("KR-31 voltage") << 5 << 1 << true << 230.5 << 230.5;
    QTest::newRow("KR-31 current") << 5 << 2 << true << 49.875 << 49.875;
    QTest::newRow("KR-32 tiny current") << 6 << 2 << true << 1e-6 << 1e-6;
    QTest::newRow("KR-32 exactly 1") << 6 << 1 << true << 1.0 << 1.0;
    QTest::newRow("KR-32 zero power") << 6 << 0 << true << 0.0 << 0.0;
    QTest::newRow("KR-40 power") << 7 << 0 << true << 1.5 << 1.5;
    QTest::newRow("KR-40 voltage") << 7 << 1 << true << 229.7 << 229.7;
    QTest::newRow("KR-40 current") << 7 << 2 << true << 0.0123 << 0.0123;
    QTest::newRow("KR-40 cos") << 7 << 3 << true << 0.866 << 0.866;
    QTest::newRow("KR-40 frequency") << 7 << 4 << true << 49.98 << 49.98;
    QTest::newRow("KR-40 negative power") << 7 << 0 << true << -12.5 << -12.5;
    // Quantities a model lacks read 0, drifting or held.
    QTest::newRow("KR-11 has no voltage") << 0 << 1 << false << 0.0 << 0.0;
    // Holding a quantity that the model does not have must not make it appear: 5.0 is held and 0
    // is still read.
    QTest::newRow("KR-21 has no current") << 3 << 2 << true << 5.0 << 0.0;
    QTest::newRow("KR-31 has no frequency") << 5 << 4 << true << 50.0 << 0.0;
    QTest::newRow("KR-40 quantity 5") << 7 << 5 << false << 0.0 << 0.0;
}

void TestSim::readValue()
{
    QFETCH(int, model);
    QFETCH(int, quantity);
    QFETCH(bool, held);
    QFETCH(double, value);
    QFETCH(double, expected);

    Instrument inst(model, 7);
    if (held)
        inst.hold(quantity, value);
    // The value is checked inside the instrument first, so that a failure further down points to
    // the encoding and not to the value.
    QCOMPARE(inst.value(quantity), expected);

    const auto reply = inst.handleFrame(MakeFrame(7, 'R', QByteArray(1, char(quantity))));
    QVERIFY(reply);
    const std::vector<std::uint8_t> &r = reply->bytes;
    QCOMPARE(r.size(), std::size_t(13));
    QCOMPARE(reply->delayMs, 0);
    QCOMPARE(r[0], std::uint8_t(0x10));
    QCOMPARE(r[1], std::uint8_t(7));
    QCOMPARE(r[2], std::uint8_t('R'));
    QCOMPARE(GetU16(&r[3]), inst.statusWord());
    // Counted over bytes 1 to 10, from the address to the last field byte; start byte, checksum
    // and end byte stay out.
    unsigned sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum += r[std::size_t(i)];
    QCOMPARE(r[11], std::uint8_t(sum & 0xFF));
    QCOMPARE(r[12], std::uint8_t(0x16));

    // Two wire formats. The KR-40 sends a single-precision float in bytes 5-8 and leaves 9 and 10
    // zero, while the other models send a 32-bit mantissa there and a 16-bit exponent in 9 and 10.
    if (model == 7) {
        // Compared as float, since a value such as 229.7 is rounded when it goes into a single;
        // against the double it would differ by that rounding.
        QCOMPARE(SingleFromBits(GetU32(&r[5])), float(expected));
        QCOMPARE(GetU16(&r[9]), std::uint16_t(0));
    } else {
        // Both parts are signed, and the value is m * 2^-e. For 1.0 that is m = 0x40000000 and e =
        // 30.
        const auto m = std::int32_t(GetU32(&r[5]));
        const auto e = std::int16_t(GetU16(&r[9]));
        const double decoded = DecodeValue(m, e);
        // Zero is a case of its own: it has no mantissa with a leading bit to check, and a
        // tolerance relative to it would be zero.
        if (expected == 0.0) {
            QCOMPARE(decoded, 0.0);
        } else {
            // At least 30 significant bits travel, so the reading is good to about 1e-9.
            QVERIFY2(std::abs(double(m)) >= 536870912.0, qPrintable(QString::number(m)));
            QVERIFY2(std::abs(decoded - expected) <= 1e-9 * std::abs(expected),
                     qPrintable(QStringLiteral("%1 * 2^-%2 = %3").arg(m).arg(e).arg(decoded, 0, 'g', 17)));
        }
    }
}

void TestSim::readReplyBytes()
{
    Instrument inst(7, 3);
    SetUpKr40(inst);
    // No parameter is given, so this reads quantity 0. All 13 bytes are compared at once, which
    // also pins the byte order and the unused bytes that the decoding tests could miss.
    const auto reply = inst.handleFrame(MakeFrame(3, 'R'));
    QVERIFY(reply);
    QCOMPARE(Bytes(reply->bytes), Kr40Reply);
    QCOMPARE(inst.repliesSent(), 1);
}

void TestSim::adcReply_data()
{
    // Parameter 1 asks for the current channel and any row with 0 for the voltage channel. The
    // voltage code is 0xFFFF so that a signed conversion or a dropped high bit would show.
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("expected");
    // Voltage channel held at 0xFFFF, current channel at 0x1234.
    QTest::newRow("KR-31 current channel") << 5 << 1 << 0x1234;
    QTest::newRow("KR-31 voltage channel") << 5 << 0 << 0xFFFF;
    QTest::newRow("KR-40 current channel") << 7 << 1 << 0x1234;
    QTest::newRow("KR-40 voltage channel") << 7 << 0 << 0xFFFF;
}

void TestSim::adcReply()
{
    QFETCH(int, model);
    QFETCH(int, requested);
    QFETCH(int, expected);

    Instrument inst(model, 9);
    inst.holdAdc(0, 0xFFFF);
    inst.holdAdc(1, 0x1234);
    inst.hold(0, 1.0);   // must not leak into an ADC reply
    const auto reply = inst.handleFrame(MakeFrame(9, 'D', QByteArray(1, char(requested))));
    QVERIFY(reply);
    const auto &r = reply->bytes;
    QCOMPARE(r.size(), std::size_t(13));
    QCOMPARE(r[2], std::uint8_t('D'));
    QCOMPARE(int(GetU16(&r[3])), int(inst.statusWord()));
    QCOMPARE(int(GetU16(&r[5])), expected);
    // The code takes just two of the value bytes. Bytes 7 to 10 must be zero, which also shows
    // that nothing of the held reading is left in them.
    QCOMPARE(GetU32(&r[7]), 0u);
    unsigned sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum += r[std::size_t(i)];
    QCOMPARE(r[11], std::uint8_t(sum & 0xFF));

    // Released, the code drifts with the reading again.
    inst.release();
    // The check asks no more than that the code has left the held number. A drifting code that
    // happened to equal the held one would fail it too.
    const auto drifting = inst.handleFrame(MakeFrame(9, 'D', QByteArray(1, char(requested))));
    QVERIFY(drifting);
    QVERIFY(GetU16(&drifting->bytes[5]) != expected);
}

void TestSim::driftIsPlausible_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<int>("rangeU");
    QTest::addColumn<bool>("ac");
    QTest::addColumn<double>("fullI");   // in the unit shown for the model, 0: none
    QTest::addColumn<double>("fullU");

    // Each row gives the full scale that its range index should stand for. A wrong entry in the
    // simulator's range table then puts the reading outside the window tested below.
    QTest::newRow("KR-11 20 mA") << 0 << 2 << 0 << false << 20.0 << 0.0;
    QTest::newRow("KR-12 500 mA") << 1 << 3 << 0 << true << 500.0 << 0.0;
    QTest::newRow("KR-13 2,5 A") << 2 << 1 << 0 << false << 2.5 << 0.0;
    QTest::newRow("KR-21 7,5 V") << 3 << 0 << 0 << false << 0.0 << 7.5;
    QTest::newRow("KR-22 600 V") << 4 << 0 << 3 << true << 0.0 << 600.0;
    QTest::newRow("KR-31 450 V 50 mA") << 5 << 0 << 4 << false << 50.0 << 450.0;
    QTest::newRow("KR-32 30 V 10 A") << 6 << 3 << 0 << true << 10.0 << 30.0;
    QTest::newRow("KR-40 AC 2 mA 1 V") << 7 << 0 << 0 << true << 0.002 << 1.0;
    QTest::newRow("KR-40 AC 10 A 1000 V") << 7 << 11 << 10 << true << 10.0 << 1000.0;
    QTest::newRow("KR-40 DC 500 mA 15 V") << 7 << 7 << 3 << false << 0.5 << 15.0;
}

void TestSim::driftIsPlausible()
{
    QFETCH(int, model);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);
    QFETCH(bool, ac);
    QFETCH(double, fullI);
    QFETCH(double, fullU);

    Instrument inst(model);
    inst.setRanges(rangeI, rangeU);
    inst.setAc(ac);
    // Within the range, and not near either end of it.
    const auto inRange = [](double v, double full) { return v > 0.3 * full && v < 0.9 * full; };
    // Models 0 to 4 have one quantity, the first three current and the next two voltage. On the 20
    // mA range a reading must lie between 6 and 18 mA.
    if (model <= 4) {
        const double v = inst.value(0);
        QVERIFY2(inRange(v, model <= 2 ? fullI : fullU), qPrintable(QString::number(v)));
        return;
    }
    const double u = inst.value(1), i = inst.value(2);
    QVERIFY2(inRange(u, fullU), qPrintable(QString::number(u)));
    QVERIFY2(inRange(i, fullI), qPrintable(QString::number(i)));
    double p = u * i;
    // Volts times milliamperes are milliwatts. The KR-32 and the KR-40 report amperes and need no
    // scaling.
    if (model == 5)
        p /= 1000;   // current in mA, power in Wt
    if (model == 7) {
        const double cos = inst.value(3), f = inst.value(4);
        // For DC a phase angle has no meaning, so cos is exactly 1 and the frequency exactly 0,
        // and the product below stays plain u * i.
        if (ac) {
            QVERIFY2(cos >= 0.75 && cos <= 0.95, qPrintable(QString::number(cos)));
            QVERIFY2(f > 49 && f < 51, qPrintable(QString::number(f)));
        } else {
            QCOMPARE(cos, 1.0);
            QCOMPARE(f, 0.0);
        }
        // The expected power uses voltage, current and cos read moments earlier than value(0),
        // hence a relative tolerance of one in a thousand and not equality.
        p *= cos;
    }
    // The readings drift over seconds; a few calls apart they still agree closely.
    QVERIFY2(std::abs(inst.value(0) - p) <= 1e-3 * p, qPrintable(QStringLiteral("%1 vs %2").arg(inst.value(0)).arg(p)));
}

void TestSim::powerFollowsHeldInputs_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<double>("u");
    QTest::addColumn<double>("i");
    QTest::addColumn<double>("cos");
    QTest::addColumn<double>("power");
    // The cos column is not used for models 5 and 6. 200 V * 100 mA / 1000 = 20, while the KR-32
    // row has amperes, 200 * 2.5 = 500, and the KR-40 row gives 230 * 5 * 0.8 = 920.
    QTest::newRow("KR-31 200 V 100 mA") << 5 << 200.0 << 100.0 << 0.0 << 20.0;
    QTest::newRow("KR-32 200 V 2,5 A") << 6 << 200.0 << 2.5 << 0.0 << 500.0;
    QTest::newRow("KR-40 230 V 5 A 0,8") << 7 << 230.0 << 5.0 << 0.8 << 920.0;
}

void TestSim::powerFollowsHeldInputs()
{
    QFETCH(int, model);
    QFETCH(double, u);
    QFETCH(double, i);
    QFETCH(double, cos);
    QFETCH(double, power);
    Instrument inst(model);
    // Set to AC before cos is held, since in DC the KR-40 reports a cos of 1 by itself.
    inst.setAc(true);
    inst.hold(1, u);
    inst.hold(2, i);
    if (model == 7)
        inst.hold(3, cos);
    QVERIFY(std::abs(inst.value(0) - power) < 1e-9 * power);
    inst.hold(0, 7.0);   // a held power wins over the product
    QCOMPARE(inst.value(0), 7.0);
}

void TestSim::rangeCommand_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("startI");
    QTest::addColumn<int>("startU");
    QTest::addColumn<int>("byte3");
    QTest::addColumn<int>("byte4");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<int>("rangeU");
    // Models 0-6 get their own status low byte with the range field replaced.
    QTest::newRow("KR-11 status byte 0x07") << 0 << 0 << 2 << 0x07 << 0 << 3 << 2;
    QTest::newRow("KR-13 status byte 0x0D") << 2 << 3 << 0 << 0x0D << 0 << 1 << 0;
    // 0x12 has 2 in bits 0-1. For a voltage model that is the new voltage range, and the current
    // range must stay at its start value 1.
    QTest::newRow("KR-21 voltage range") << 3 << 1 << 1 << 0x12 << 0 << 1 << 2;
    QTest::newRow("KR-31 0x55") << 5 << 0 << 0 << 0x55 << 0 << 1 << 5;
    // 0x5B holds 3 in bits 0-1 and 6 in bits 2-4. Six is beyond the top voltage range 5, so the
    // voltage stays at 2, yet the current range of the same command is taken.
    QTest::newRow("KR-31 voltage 6 ignored") << 5 << 0 << 2 << 0x5B << 0 << 3 << 2;
    QTest::newRow("KR-32 voltage 7 ignored") << 6 << 1 << 1 << 0x7C << 0 << 0 << 1;
    // KR-40 takes the two indexes in bytes 3 and 4.
    QTest::newRow("KR-40 both") << 7 << 1 << 1 << 9 << 2 << 9 << 2;
    QTest::newRow("KR-40 top ranges") << 7 << 1 << 1 << 11 << 10 << 11 << 10;
    // Each index is judged alone: 12 is above the top current range 11 and dropped, and 10 is
    // still accepted for the voltage.
    QTest::newRow("KR-40 current 12 ignored") << 7 << 1 << 1 << 12 << 10 << 1 << 10;
    QTest::newRow("KR-40 voltage 11 ignored") << 7 << 1 << 1 << 3 << 11 << 3 << 1;
    QTest::newRow("KR-40 nothing selected") << 7 << 4 << 4 << 0xFF << 0xFF << 4 << 4;
}

void TestSim::rangeCommand()
{
    QFETCH(int, model);
    QFETCH(int, startI);
    QFETCH(int, startU);
    QFETCH(int, byte3);
    QFETCH(int, byte4);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);

    Instrument inst(model, 2);
    inst.setRanges(startI, startU);
    // Taken after setRanges(), which places the drifting signal inside the ranges it is given, as
    // driftIsPlausible() relies on. A P command must not do that: it switches the range of the
    // instrument, not the signal at its input.
    const double measured = inst.value(0);
    QByteArray params;
    params.append(char(byte3)).append(char(byte4));
    QVERIFY(Feed(inst, Bytes(MakeFrame(2, 'P', params))).empty());
    QCOMPARE(inst.rangeI(), rangeI);
    QCOMPARE(inst.rangeU(), rangeU);
    // What is measured stays as it was (it drifts over seconds, not milliseconds).
    QVERIFY2(std::abs(inst.value(0) - measured) <= 1e-3 * std::abs(measured),
             qPrintable(QStringLiteral("%1 then %2").arg(measured).arg(inst.value(0))));
    // P is obeyed in silence, but the frame is still logged. A program that waited for a reply
    // here would run into its timeout.
    QCOMPARE(inst.repliesSent(), 0);
    QCOMPARE(inst.frames().size(), std::size_t(1));
}

void TestSim::modeCommand_data()
{
    QTest::addColumn<bool>("startAc");
    QTest::addColumn<int>("byte3");
    QTest::addColumn<bool>("ac");
    QTest::newRow("DC to AC") << false << 0xFF << true;
    QTest::newRow("AC to DC") << true << 0x00 << false;
    QTest::newRow("AC stays AC") << true << 0xFF << true;
    // Only 0xFF and 0x00 carry a meaning; with 0x7F or 0x01 the mode stays what it was, which the
    // two rows check from DC and from AC.
    QTest::newRow("other byte keeps DC") << false << 0x7F << false;
    QTest::newRow("other byte keeps AC") << true << 0x01 << true;
}

void TestSim::modeCommand()
{
    QFETCH(bool, startAc);
    QFETCH(int, byte3);
    QFETCH(bool, ac);
    Instrument inst(7, 0);
    inst.setAc(startAc);
    QVERIFY(!inst.handleFrame(MakeFrame(0, 'M', QByteArray(1, char(byte3)))));
    QCOMPARE(inst.ac(), ac);
    // Bit 4 is the AC flag of the KR-40 alone. For other models this test would have to look at
    // bit 7 or bit 9.
    QCOMPARE(bool(inst.statusWord() & 0x10), ac);
}

void TestSim::addressCommand()
{
    // The new address applies from the very next frame: the R to 5 goes unanswered and the R to 9
    // is answered with 9 in byte 1. The A command itself gets no reply under either address.
    Instrument inst(1, 5);
    QVERIFY(Feed(inst, Bytes(MakeFrame(5, 'A', QByteArray(1, '\x09')))).empty());
    QCOMPARE(inst.address(), 9);
    QVERIFY(Feed(inst, Bytes(MakeFrame(5, 'R'))).empty());
    const auto replies = Feed(inst, Bytes(MakeFrame(9, 'R')));
    QCOMPARE(replies.size(), std::size_t(1));
    QCOMPARE(replies[0].bytes[1], std::uint8_t(9));

    // The log takes each valid frame on the line, addressed to this instrument or not. That is why
    // the unanswered R to 5 is in it.
    const auto frames = inst.frames();
    QCOMPARE(frames.size(), std::size_t(3));
    QCOMPARE(frames[0], MakeFrame(5, 'A', QByteArray(1, '\x09')));
    QCOMPARE(frames[1], MakeFrame(5, 'R'));
    QCOMPARE(frames[2], MakeFrame(9, 'R'));
}

void TestSim::calibrationCommands()
{
    Instrument inst(7, 0);
    // Each string is a command letter and its six parameter bytes. The first four are word A and
    // the last two word B, both low byte first: 53 00 00 00 40 1E 00 is S with 0x40000000 and 30.
    const QByteArray sent[] = {
        QByteArray::fromHex("53 00 00 00 40 1E 00"),   // S: m 2^30, e 30
        QByteArray::fromHex("49 0A D7 A3 3C 34 12"),   // I: single 0.02, word B untouched
        QByteArray::fromHex("55 00 00 00 C0 1D 00"),   // U: m -2^30, e 29
        QByteArray::fromHex("46 00 00 48 42 00 00"),   // F: single 50
        QByteArray::fromHex("4E 00 00 00 00 00 00"),   // N: zero
        QByteArray::fromHex("4F EF BE AD DE FE FF"),   // O: e -2
    };
    QByteArray stream;
    for (const QByteArray &s : sent)
        stream += Bytes(MakeFrame(0, s[0], s.mid(1)));
    // Reaches the log but not the calibrations, so the counts below differ: seven frames, six
    // calibrations.
    stream += Bytes(MakeFrame(1, 'S', QByteArray::fromHex("01 02 03 04 05 06")));   // not ours
    QVERIFY(Feed(inst, stream).empty());

    // Word A is kept as raw bits, whether the sender meant a mantissa or a single. Word B is
    // signed: FE FF must come back as -2, not 65534.
    const std::vector<Calibration> expected = {
        {'S', 0x40000000u, 30}, {'I', 0x3CA3D70Au, 0x1234}, {'U', 0xC0000000u, 29},
        {'F', 0x42480000u, 0},  {'N', 0u, 0},               {'O', 0xDEADBEEFu, -2},
    };
    const auto got = inst.calibrations();
    QCOMPARE(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        QCOMPARE(got[k].command, expected[k].command);
        QCOMPARE(got[k].wordA, expected[k].wordA);
        QCOMPARE(got[k].wordB, expected[k].wordB);
    }
    QCOMPARE(inst.frames().size(), std::size_t(7));
    QCOMPARE(inst.repliesSent(), 0);

    // Empties both lists, the calibrations as well as the frames.
    inst.clearLog();
    QVERIFY(inst.calibrations().empty());
    QVERIFY(inst.frames().empty());
}

void TestSim::otherAddressIsIgnored()
{
    // The same six commands for any address. A comes last on purpose of order: once it has moved
    // the instrument to 9, the frames before it would no longer be addressed to it.
    const auto commands = [](int address) {
        return QList<Frame11>{
            MakeFrame(address, 'R'),
            MakeFrame(address, 'D', QByteArray(1, '\x01')),
            MakeFrame(address, 'P', QByteArray(1, '\x4E')),   // current 2, voltage 3
            MakeFrame(address, 'M', QByteArray(1, '\xFF')),
            MakeFrame(address, 'S', QByteArray::fromHex("01 02 03 04 05 06")),
            MakeFrame(address, 'A', QByteArray(1, '\x09')),
        };
    };
    Instrument inst(5, 5);
    QByteArray stream;
    for (const Frame11 &f : commands(6))
        stream += Bytes(f);
    QVERIFY(Feed(inst, stream).empty());
    QCOMPARE(inst.frames().size(), std::size_t(6));
    QCOMPARE(inst.frames()[2], commands(6)[2]);
    QCOMPARE(inst.address(), 5);
    // Range 1 for both and DC are the state a new Instrument starts in, so these lines also pin
    // the defaults.
    QCOMPARE(inst.rangeI(), 1);
    QCOMPARE(inst.rangeU(), 1);
    QVERIFY(!inst.ac());
    QVERIFY(inst.calibrations().empty());
    QCOMPARE(inst.repliesSent(), 0);

    // The same frames at its own address do all of that.
    stream.clear();
    for (const Frame11 &f : commands(5))
        stream += Bytes(f);
    // Two replies for six frames: R and D are the commands that answer.
    QCOMPARE(Feed(inst, stream).size(), std::size_t(2));
    QCOMPARE(inst.address(), 9);
    QCOMPARE(inst.rangeI(), 2);
    QCOMPARE(inst.rangeU(), 3);
    QVERIFY(inst.ac());
    QCOMPARE(inst.calibrations().size(), std::size_t(1));
}

void TestSim::frameLogKeepsNewest()
{
    Instrument inst(0, 0);
    const std::size_t n = Instrument::FrameLogLimit + 3;
    // The parameter k % 5 makes neighbouring frames differ, so a log that is off by one is
    // noticed. With three frames more than the limit, k = 0, 1 and 2 must be gone and the oldest
    // left is k = 3. The address is a foreign one, as logging does not depend on it.
    for (std::size_t k = 0; k < n; ++k)
        inst.handleFrame(MakeFrame(1, 'R', QByteArray(1, char(k % 5))));
    const auto frames = inst.frames();
    QCOMPARE(frames.size(), Instrument::FrameLogLimit);
    QCOMPARE(frames.front(), MakeFrame(1, 'R', QByteArray(1, char(3 % 5))));
    QCOMPARE(frames.back(), MakeFrame(1, 'R', QByteArray(1, char((n - 1) % 5))));
}

void TestSim::framing_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("pauseMs");   // silence before every chunk after the first
    QTest::addColumn<int>("replies");

    // R to address 0, so the checksum equals the command byte: 00 + 52 = 0x52.
    const QByteArray f = QByteArray::fromHex("10 00 52 00 00 00 00 00 00 52 16");
    QByteArray badSum = f;
    badSum[9] = char(0x53);
    QByteArray badEnd = f;
    badEnd[10] = char(0x17);
    QList<QByteArray> oneByOne;
    for (char c : f)
        oneByOne << QByteArray(1, c);

    QTest::newRow("whole") << QList<QByteArray>{f} << 0 << 1;
    QTest::newRow("junk byte first") << QList<QByteArray>{QByteArray(1, '\x16') + f} << 0 << 1;
    // Taken from the first 0x10, the eleventh byte would be 0x52 and not the end byte 0x16. The
    // receiver must then try again from the next start byte and not throw away all it holds.
    QTest::newRow("stray start byte first") << QList<QByteArray>{QByteArray(1, '\x10') + f} << 0 << 1;
    QTest::newRow("stale head of a frame first") << QList<QByteArray>{f.left(4) + f} << 0 << 1;
    QTest::newRow("split 5 + 6") << QList<QByteArray>{f.left(5), f.mid(5)} << 0 << 1;
    QTest::newRow("byte by byte") << oneByOne << 0 << 1;
    QTest::newRow("two in one chunk") << QList<QByteArray>{f + f} << 0 << 2;
    // The second frame is split: its first four bytes must be kept after the first frame is
    // handled, until the next chunk completes it.
    QTest::newRow("one and a half, then the rest") << QList<QByteArray>{f + f.left(4), f.mid(4)} << 0 << 2;
    QTest::newRow("bad checksum") << QList<QByteArray>{badSum} << 0 << 0;
    QTest::newRow("bad end byte") << QList<QByteArray>{badEnd} << 0 << 0;
    QTest::newRow("bad checksum, then good") << QList<QByteArray>{badSum + f} << 0 << 1;
    // Far more than the gap between bytes of one frame: the head is dropped.
    QTest::newRow("head, silence, tail") << QList<QByteArray>{f.left(5), f.mid(5)} << 50 << 0;
    QTest::newRow("head, silence, whole") << QList<QByteArray>{f.left(5), f} << 50 << 1;
}

void TestSim::framing()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, pauseMs);
    QFETCH(int, replies);

    Instrument inst(0, 0);
    std::vector<Instrument::Reply> got;
    for (int k = 0; k < chunks.size(); ++k) {
        if (k > 0 && pauseMs > 0)
            QThread::msleep(ulong(pauseMs));
        // The replies of all chunks are gathered, since a frame is answered in the call that
        // brings its last byte.
        for (auto &r : Feed(inst, chunks[k]))
            got.push_back(std::move(r));
    }
    QCOMPARE(int(got.size()), replies);
    QCOMPARE(int(inst.frames().size()), replies);   // every valid frame here asks for a reply
    for (const auto &r : got) {
        QCOMPARE(r.bytes.size(), std::size_t(13));
        QCOMPARE(Bytes(r.bytes).left(3), QByteArray::fromHex("10 00 52"));
    }
}

void TestSim::faults_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QByteArray>("first");    // what the read after the request gets
    QTest::addColumn<QByteArray>("second");   // and a further read, with no request between

    QTest::newRow("none") << int(Fault::None) << 0 << 0 << Kr40Reply << QByteArray();
    QTest::newRow("silent") << int(Fault::Silent) << 0 << 0 << QByteArray() << QByteArray();
    // For Short the second number is how many bytes of the right reply still arrive; 0 makes it
    // the same as silence on the line.
    QTest::newRow("short 5") << int(Fault::Short) << 5 << 0 << Kr40Reply.left(5) << QByteArray();
    QTest::newRow("short 12") << int(Fault::Short) << 12 << 0 << Kr40Reply.left(12) << QByteArray();
    QTest::newRow("short 0") << int(Fault::Short) << 0 << 0 << QByteArray() << QByteArray();
    // Longer than the 153 ms a 13-byte read waits: it comes after the read gave up.
    QTest::newRow("late 250") << int(Fault::Late) << 0 << 250 << QByteArray() << Kr40Reply;
    QTest::newRow("late 100, still in time") << int(Fault::Late) << 0 << 100 << Kr40Reply << QByteArray();
}

void TestSim::faults()
{
    QFETCH(int, kind);
    QFETCH(int, bytes);
    QFETCH(int, delayMs);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);

    Instrument inst(7, 3);
    SetUpKr40(inst);
    inst.setFault({Fault::Kind(kind), bytes, delayMs});
    MemoryLine line(&inst);
    QVERIFY(line.open(QStringLiteral("sim")));
    const Frame11 request = MakeFrame(3, 'R');
    QVERIFY(line.write(request.data(), 11));

    // The first read gives up after 153 ms. With a delay of 250 ms the second read, waiting up to
    // about 306 ms after the request, picks the reply up; with 100 ms the first read already has
    // it.
    std::uint8_t buf[32] = {};
    int n = line.read(buf, 13);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), n), first);
    n = line.read(buf, 13);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), n), second);
    // One frame heard shows that the second read sent nothing, so a late reply really belongs to
    // the first request.
    QCOMPARE(inst.frames().size(), std::size_t(1));
}

// A fault for N replies spoils exactly those and then ends by itself.
void TestSim::faultForTheNextReplies_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("replies");
    QTest::addColumn<QByteArray>("spoilt"); // what each of the first N requests gets
    QByteArray badSum = Kr40Reply;
    badSum[8] = char(badSum[8] ^ 0x40); // value byte 8, changed after the sum
    // Address 4 in place of 3, and the checksum one higher, B6 for B5, so the reply is valid in
    // itself. Only a comparison of the address can tell that it is not the one asked for.
    QByteArray foreign = Kr40Reply;
    foreign[1] = 4;
    foreign[11] = char(std::uint8_t(foreign[11]) + 1);
    QTest::newRow("one spoilt sum") << int(Fault::BadSum) << 1 << badSum;
    QTest::newRow("two foreign replies") << int(Fault::WrongAddr) << 2 << foreign;
    QTest::newRow("three silent") << int(Fault::Silent) << 3 << QByteArray();
}

void TestSim::faultForTheNextReplies()
{
    QFETCH(int, kind);
    QFETCH(int, replies);
    QFETCH(QByteArray, spoilt);
    Instrument inst(7, 3);
    SetUpKr40(inst);
    // The fifth number limits the fault to that many replies. Where other tests leave it out, as
    // jitterDrawsEachDelay() does, the fault lasts until setFault() is called again.
    inst.setFault({Fault::Kind(kind), 0, 0, 0, replies});
    const auto ask = [&] {
        const auto r = inst.handleFrame(MakeFrame(3, 'R'));
        return r ? QByteArray(reinterpret_cast<const char *>(r->bytes.data()), qsizetype(r->bytes.size())) : QByteArray();
    };
    // The kind is read before each request, so it must stay set through the last spoilt reply and
    // be None right after it.
    for (int i = 0; i < replies; ++i) {
        QCOMPARE(inst.fault().kind, Fault::Kind(kind));
        QCOMPARE(ask().toHex(' '), spoilt.toHex(' '));
    }
    QCOMPARE(inst.fault().kind, Fault::None);
    QCOMPARE(ask().toHex(' '), Kr40Reply.toHex(' '));
    QCOMPARE(ask().toHex(' '), Kr40Reply.toHex(' '));
}

// Jitter: every reply late by a delay of its own within the range given.
void TestSim::jitterDrawsEachDelay()
{
    Instrument inst(7, 3);
    SetUpKr40(inst);
    // The third and fourth numbers are the two ends of the delay range, 100 to 600 ms. The delay
    // is merely reported in delayMs; nothing here waits for it.
    inst.setFault({Fault::Late, 0, 100, 600});
    int least = 100000, most = -1;
    QSet<int> seen;
    for (int i = 0; i < 200; ++i) {
        const auto r = inst.handleFrame(MakeFrame(3, 'R'));
        QVERIFY(r);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(r->bytes.data()), 13).toHex(' '), Kr40Reply.toHex(' '));
        least = std::min(least, r->delayMs);
        most = std::max(most, r->delayMs);
        seen.insert(r->delayMs);
    }
    // The windows are wide enough for a random draw: if 200 delays are spread evenly over the 501
    // values, the chance that none falls in 100 to 159 is about 1 in 10^11. The same holds for the
    // upper end.
    QVERIFY2(least >= 100 && least < 160, qPrintable(QString::number(least)));
    QVERIFY2(most <= 600 && most > 540, qPrintable(QString::number(most)));
    // About 165 different delays are to be expected from such a draw, so 50 leaves ample room and
    // still rules out one delay repeated for every reply.
    QVERIFY(seen.size() > 50);
}

// A flood puts noise on the line whenever it is due, asked for or not, and
// leaves the replies right.
void TestSim::floodPutsNoiseOnTheLine()
{
    Instrument inst(7, 3);
    SetUpKr40(inst);
    QCOMPARE(inst.floodPeriodMs(), 0);
    QVERIFY(inst.noise().empty());
    // For Flood the second number is the largest burst in bytes and the third the period in
    // milliseconds. The first burst is due at once.
    inst.setFault({Fault::Flood, 4, 20});
    QCOMPARE(inst.floodPeriodMs(), 20);
    const std::vector<std::uint8_t> first = inst.noise();
    QVERIFY(first.size() >= 1 && first.size() <= 4);
    QVERIFY(inst.noise().empty()); // the next burst is not due yet
    std::vector<std::uint8_t> later;
    // QTRY_VERIFY may evaluate its expression many times, and noise() hands a burst out once. The
    // bytes are therefore kept in later, and the result stays true when it is asked again.
    const auto collect = [&] {
        const std::vector<std::uint8_t> n = inst.noise();
        later.insert(later.end(), n.begin(), n.end());
        return !later.empty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(collect(), 5000);
    QVERIFY(later.size() <= 4);
    const auto r = inst.handleFrame(MakeFrame(3, 'R'));
    QVERIFY(r);
    // The 20 given to the fault is the flood's period and must not be taken for a delay of the
    // reply.
    QCOMPARE(r->delayMs, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(r->bytes.data()), 13).toHex(' '), Kr40Reply.toHex(' '));
    inst.setFault({});
    QVERIFY(inst.noise().empty());
}

// An unplugged adapter: the write and the read of the same exchange both see
// the loss, and it is one event, one count, until the port is opened again.
void TestSim::lostLineIsToldOnce()
{
    Instrument inst(7, 3);
    SetUpKr40(inst);
    MemoryLine line(&inst);
    ComPort port(line);
    // OpenPort() needs the path from this callback, so it is set before the port is opened. Any
    // name will do for the line in memory.
    port.selectedPath = [] { return QStringLiteral("sim"); };
    QVERIFY(port.OpenPort());
    DeviceLink link(port);
    LinkCounters counters;
    int lostEvents = 0;
    // The tap sees each event of the link. lostEvents counts the Lost events themselves and
    // counters what LinkCounters makes of them, so a double count can be traced to one or the
    // other.
    link.setTap([&](const WireEvent &e) {
        counters.add(e);
        lostEvents += e.kind == WireEvent::Lost;
    });
    QVERIFY(link.Exchange(polvek::Request::Read(3, 0)).good());
    line.unplug();
    QCOMPARE(link.Exchange(polvek::Request::Read(3, 0)).outcome, Reply::Lost);
    // This exchange fails like the one before and reports Lost to its caller, but it must not
    // raise a second event.
    QCOMPARE(link.Exchange(polvek::Request::Read(3, 1)).outcome, Reply::Lost);
    QCOMPARE(lostEvents, 1);
    QCOMPARE(counters.lost, 1);
    // The order follows a real replugging: the adapter comes back, the port is closed and opened,
    // and the link is told. After that the next loss is a new event, and the count goes to 2.
    line.attach(&inst);
    port.ClosePort();
    QVERIFY(port.OpenPort());
    link.LineOpened();
    QVERIFY(link.Exchange(polvek::Request::Read(3, 0)).good());
    line.unplug();
    QCOMPARE(link.Exchange(polvek::Request::Read(3, 0)).outcome, Reply::Lost);
    QCOMPARE(counters.lost, 2);
}

void TestSim::lateReplyDroppedBeforeNextRequest()
{
    // Through link's own request/reply code: a reply that comes too late must not
    // be taken for the answer to the next request, nor may garbage look like one.
    Instrument inst(7, 3);
    SetUpKr40(inst);
    MemoryLine line(&inst);
    ComPort port(line);
    port.selectedPath = [] { return QStringLiteral("sim"); };
    QVERIFY(port.OpenPort());
    DeviceLink link(port);
    const polvek::Request read = polvek::Request::Read(3, 0);

    // ReadReply() gives up before the 250 ms are over, so this reply is still on its way when the
    // next request goes out.
    inst.setFault({Fault::Late, 0, 250});
    QVERIFY(link.SendFrame(read));
    link.ReadReply();
    QCOMPARE(link.BytesRead(), 0);

    inst.setFault({Fault::Garbage, 0, 0});
    QVERIFY(link.SendFrame(read));
    link.ReadReply();
    QCOMPARE(link.BytesRead(), 13);
    // Garbage never starts with 0x10 here. Had the late reply slipped through, it would fill the
    // buffer with 13 bytes too, but with the start byte in front.
    QVERIFY(link.ReplyBuffer()[0] != 0x10);

    inst.setFault({});
    // A new value, so that a stale reply would show itself by carrying 1.0.
    inst.hold(0, 2.0);
    QVERIFY(link.SendFrame(read));
    link.ReadReply();
    QCOMPARE(link.BytesRead(), 13);
    QCOMPARE(SingleFromBits(GetU32(&link.ReplyBuffer()[Frame::Value])), 2.0f);

    // With a byte count Garbage is cut to that length; with 0, as above, it is as long as a full
    // reply.
    inst.setFault({Fault::Garbage, 4, 0});
    QVERIFY(link.SendFrame(read));
    link.ReadReply();
    QCOMPARE(link.BytesRead(), 4);
    // Late and garbage replies count as sent: the number tells how often the instrument answered,
    // not how often the answer was usable.
    QCOMPARE(inst.repliesSent(), 4);
}

void TestSim::memoryLineStates()
{
    Instrument inst(0, 0);
    MemoryLine line;
    const Frame11 request = MakeFrame(0, 'R');
    std::uint8_t buf[16];

    line.setOpenFails(true);
    QVERIFY(!line.open(QStringLiteral("/dev/ttyS9")));
    QVERIFY(!line.isOpen());
    QVERIFY(!line.write(request.data(), 11));
    line.setOpenFails(false);
    QVERIFY(line.open(QStringLiteral("/dev/ttyS9")));
    QCOMPARE(line.openedPath(), QStringLiteral("/dev/ttyS9"));

    // Nothing attached: the request goes out and nothing answers.
    QVERIFY(line.write(request.data(), 11));
    QCOMPARE(line.read(buf, 13), 0);
    QVERIFY(inst.frames().empty());

    line.attach(&inst);
    QVERIFY(line.write(request.data(), 11));
    // The rest of the reply stays pending for the next read: 4 + 9 makes the 13 bytes, and the
    // third read finds nothing.
    QCOMPARE(line.read(buf, 4), 4);   // a read takes no more than asked
    QCOMPARE(line.read(buf, 13), 9);
    QCOMPARE(line.read(buf, 13), 0);

    // Pending input goes with discardInput() and with close().
    QVERIFY(line.write(request.data(), 11));
    line.discardInput();
    QCOMPARE(line.read(buf, 13), 0);
    QVERIFY(line.write(request.data(), 11));
    line.close();
    QVERIFY(!line.isOpen());
    QCOMPARE(line.read(buf, 13), 0);
    QVERIFY(line.open(QStringLiteral("/dev/ttyS9")));
    QCOMPARE(line.read(buf, 13), 0);

    // Unplugging is stronger than a failing open: the line stays lost across close(), and open()
    // is refused until an instrument is attached again.
    line.unplug();
    QVERIFY(line.lost());
    QVERIFY(!line.write(request.data(), 11));
    QCOMPARE(line.read(buf, 13), 0);
    line.close();
    QVERIFY(!line.open(QStringLiteral("/dev/ttyS9")));   // the adapter is gone
    line.attach(&inst);                                    // plugged in again
    QVERIFY(!line.lost());
    QVERIFY(line.open(QStringLiteral("/dev/ttyS9")));

    // Attempts are counted, not successes. The five opens include the one made to fail and the one
    // after the unplugging.
    QCOMPARE(line.openCount(), 5);
    QCOMPARE(line.closeCount(), 2);
    // Likewise six writes, with those refused on the closed and on the lost line.
    QCOMPARE(line.writeCount(), 6);
    // Just the three writes made while the line was open and the instrument attached reached it.
    QCOMPARE(inst.frames().size(), std::size_t(3));
}

void TestSim::spoiledReplies_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("address");
    QTest::addColumn<char>("command");
    QTest::addColumn<QByteArray>("good");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("judged");

    // Each instrument's value held at 1.0 (ADC code 0x1234), ranges 1/1, DC.
    const struct {
        const char *name;
        int model, address;
        char command;
        QByteArray good;
    } setups[] = {
        // status 00A1, single 1.0 = 3F800000
        {"KR-40 R at 3", 7, 3, 'R', CorrectReply(3, 'R', QByteArray::fromHex("A1 00 00 00 80 3F 00 00"))},
        // status 0045, 1.0 = 2^30 * 2^-30
        {"KR-31 R at 0", 5, 0, 'R', CorrectReply(0, 'R', QByteArray::fromHex("45 00 00 00 00 40 1E 00"))},
        // status 0005, code 1234
        {"KR-11 D at 255", 0, 255, 'D', CorrectReply(255, 'D', QByteArray::fromHex("05 00 34 12 00 00 00 00"))},
        // address 0x80: the unframed address byte must still differ
        {"KR-22 R at 128", 4, 128, 'R', CorrectReply(128, 'R', QByteArray::fromHex("15 00 00 00 00 40 1E 00"))},
    };
    const struct {
        const char *name;
        Fault::Kind kind;
        int bytes;
        const char *judged;
    } faults[] = {
        {"none", Fault::None, 0, "good"},
        {"unframed", Fault::Unframed, 0, "unframed"},
        {"badsum", Fault::BadSum, 0, "badsum 8"},
        {"badsum byte 5", Fault::BadSum, 5, "badsum 5"},
        {"badsum byte 7", Fault::BadSum, 7, "badsum 7"},
        {"wrongaddr", Fault::WrongAddr, 0, "wrongaddr"},
    };
    // Every setup meets every fault, 4 * 6 = 24 rows. A byte number of 0 leaves the choice to the
    // fault, which for BadSum is byte 8.
    for (const auto &s : setups)
        for (const auto &f : faults)
            QTest::addRow("%s, %s", s.name, f.name) << s.model << s.address << s.command << s.good << int(f.kind)
                                                    << f.bytes << QString::fromLatin1(f.judged);
}

void TestSim::spoiledReplies()
{
    QFETCH(int, model);
    QFETCH(int, address);
    QFETCH(char, command);
    QFETCH(QByteArray, good);
    QFETCH(int, kind);
    QFETCH(int, bytes);
    QFETCH(QString, judged);

    Instrument inst(model, address);
    inst.setRanges(1, 1);
    // Models 5 to 7 are asked for quantity 1 below, the others for quantity 0. Both are held at
    // 1.0, so the expected value bytes do not depend on which one is asked for, and the power is
    // fixed as well.
    inst.hold(model >= 5 ? 1 : 0, 1.0);
    inst.hold(0, 1.0);
    inst.holdAdc(0, 0x1234);
    inst.setFault({Fault::Kind(kind), bytes, 0});
    MemoryLine line(&inst);
    QVERIFY(line.open(QStringLiteral("sim")));
    const QByteArray reply = Exchange(line, MakeFrame(address, command, QByteArray(1, model >= 5 ? '\x01' : '\x00')));
    QCOMPARE(Judge(reply, good), judged);
    // A spoilt reply is still a reply sent, so the count is 1 in every row.
    QCOMPARE(inst.repliesSent(), 1);
}

// An instrument of rules of its own: the values stay right, bytes 0-2, 11
// and 12 are its own, worked out here from the correct reply.
void TestSim::ownRules_data()
{
    QTest::addColumn<int>("sum");
    QTest::addColumn<int>("echo");
    QTest::addColumn<bool>("frame");
    using S = Fault::Sum;
    using E = Fault::Echo;
    QTest::newRow("complement") << int(S::Complement) << int(E::Protocol) << false;
    QTest::newRow("negation, no echo") << int(S::Negated) << int(E::None) << false;
    QTest::newRow("xor, own echo, own frame") << int(S::Xor) << int(E::Difference) << true;
    QTest::newRow("from byte 0, own frame") << int(S::FromStart) << int(E::Protocol) << true;
    QTest::newRow("no sum, no echo, own frame") << int(S::None) << int(E::None) << true;
    QTest::newRow("the protocol's") << int(S::Protocol) << int(E::Protocol) << false;
}

void TestSim::ownRules()
{
    QFETCH(int, sum);
    QFETCH(int, echo);
    QFETCH(bool, frame);
    Instrument inst(7, 3);
    SetUpKr40(inst);
    Fault f;
    f.kind = Fault::Own;
    f.sum = Fault::Sum(sum);
    f.echo = Fault::Echo(echo);
    f.ownFrame = frame;
    inst.setFault(f);
    MemoryLine line(&inst);
    QVERIFY(line.open(QStringLiteral("sim")));
    const QByteArray r = Exchange(line, MakeFrame(3, 'R'));
    QCOMPARE(r.size(), 13);
    // The expected reply is built in the order that the rule needs: first the bytes of the frame
    // and the echo, then the checksum over the altered bytes.
    QByteArray want = Kr40Reply;
    if (frame)
        want[0] = 0x02, want[12] = 0x03;
    // The address has its top bit flipped, 0x03 to 0x83, and the command comes back in lower case.
    // For None both bytes are zero.
    if (Fault::Echo(echo) == Fault::Echo::Difference)
        want[1] = char(3 ^ 0x80), want[2] = 'r';
    else if (Fault::Echo(echo) == Fault::Echo::None)
        want[1] = 0, want[2] = 0;
    const unsigned s = SumOf(want, 1, 10);
    unsigned x = 0;
    for (int i = 1; i <= 10; ++i)
        x ^= std::uint8_t(want[i]);
    // The index is the numeric value of Fault::Sum, so the entries must stay in the order of its
    // enumerators. With no echo the sum is A1+80+3F = 0x160, so s = 0x60 and the negated sum 0xA0.
    // The mask also turns 0x100 - 0 into 0.
    const unsigned byRule[] = {s, ~s, 0x100 - s, x, s + std::uint8_t(want[0]), 0};
    want[11] = char(byRule[sum] & 0xFF);
    QCOMPARE(r.toHex(' '), want.toHex(' '));
}

void TestSim::faultSwitchedMidRun()
{
    Instrument inst(7, 3);
    SetUpKr40(inst);
    MemoryLine line(&inst);
    QVERIFY(line.open(QStringLiteral("sim")));
    const struct {
        Fault fault;
        const char *judged;
    } steps[] = {
        {{}, "good"},
        {{Fault::Unframed}, "unframed"},
        {{Fault::Unframed}, "unframed"},
        {{}, "good"},
        {{Fault::BadSum}, "badsum 8"},
        {{Fault::WrongAddr}, "wrongaddr"},
        {{}, "good"},
        {{Fault::Silent}, "silent"},
        {{Fault::Short, 12}, "other"},
        {{}, "good"},
    };
    // One instrument and one open line serve all steps, so a fault that leaks into the next step
    // is caught. Every setFault() replaces the fault before it, and an empty one restores the
    // right replies.
    for (const auto &step : steps) {
        inst.setFault(step.fault);
        QCOMPARE(Judge(Exchange(line, MakeFrame(3, 'R')), Kr40Reply), QString::fromLatin1(step.judged));
    }
}

void TestSim::twoInstrumentsOnOneLine_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("answers");   // index of the instrument that answers, -1: none
    QTest::newRow("KR-11 at 1") << 1 << 0;
    QTest::newRow("KR-40 at 9") << 9 << 1;
    QTest::newRow("nobody at 0") << 0 << -1;
    QTest::newRow("nobody at 255") << 255 << -1;
}

void TestSim::twoInstrumentsOnOneLine()
{
    QFETCH(int, address);
    QFETCH(int, answers);

    // The KR-11 is left with its default ranges and DC, which is where status 0x0005 in its
    // expected reply comes from.
    Instrument kr11(0, 1), kr40(7, 9);
    kr11.hold(0, 1.0);
    SetUpKr40(kr40);
    Instrument *both[] = {&kr11, &kr40};
    const QByteArray good[] = {CorrectReply(1, 'R', QByteArray::fromHex("05 00 00 00 00 40 1E 00")),
                               CorrectReply(9, 'R', QByteArray::fromHex("A1 00 00 00 80 3F 00 00"))};
    MemoryLine line(&kr11);
    line.addInstrument(&kr40);
    QVERIFY(line.open(QStringLiteral("sim")));

    const QByteArray reply = Exchange(line, MakeFrame(address, 'R'));
    QCOMPARE(reply, answers < 0 ? QByteArray() : good[answers]);
    for (int k = 0; k < 2; ++k) {
        QCOMPARE(both[k]->repliesSent(), k == answers ? 1 : 0);
        QCOMPARE(both[k]->frames().size(), std::size_t(1));   // every instrument hears every frame
    }
    // A command changes only the instrument at its address.
    QVERIFY(Exchange(line, MakeFrame(address, 'M', QByteArray(1, '\xFF'))).isEmpty());
    // With nobody at the address both comparisons expect false, so a command to a free address
    // must change neither instrument.
    QCOMPARE(kr11.ac(), answers == 0);
    QCOMPARE(kr40.ac(), answers == 1);

    // attach() leaves one instrument on the line.
    line.attach(&kr40);
    QCOMPARE(Exchange(line, MakeFrame(1, 'R')), QByteArray());
    QCOMPARE(Exchange(line, MakeFrame(9, 'R')).size(), 13);
    // Two at one address both answer, one after the other.
    line.addInstrument(&kr11);
    // Moved to 9 after it was added: the line has to go by the instrument's present address, not
    // the one it had when it was put on the line. Two full replies make 2 * 13 = 26 bytes.
    kr11.setAddress(9);
    std::uint8_t buf[32];
    QVERIFY(line.write(MakeFrame(9, 'R').data(), 11));
    QCOMPARE(line.read(buf, 32), 26);
}

void TestSim::memoryLineFromTwoThreads()
{
    // The program's link thread drives the line while the test thread pulls it
    // out, plugs it in and reads the counters. Safe means: no crash, no sanitizer
    // report, every call counted, and a reply never comes half.
    Instrument inst(7, 3);
    SetUpKr40(inst);
    MemoryLine line(&inst);
    constexpr int Rounds = 3000;
    // Holds the link thread back until this one is ready, so that the two loops overlap.
    std::atomic<bool> go{false};
    // Plain integers are enough: the link thread alone changes them, and they are read after
    // join().
    int replies = 0, partial = 0;
    std::thread link([&] {
        const Frame11 request = MakeFrame(3, 'R');
        std::uint8_t buf[13];
        while (!go)
            std::this_thread::yield();
        for (int k = 0; k < Rounds; ++k) {
            // The open may fail while setOpenFails() is on or the line is unplugged. The round
            // goes on regardless and still calls write() once, which is what makes the final write
            // count exactly Rounds.
            if (!line.isOpen())
                line.open(QStringLiteral("sim"));
            line.discardInput();
            line.write(request.data(), 11);
            const int n = line.read(buf, 13);
            replies += n == 13;
            partial += n != 0 && n != 13;
            // Closing a lost line lets the next round try to open it again, and the close in every
            // seventh round adds changes of state that do not come from the other thread.
            if (line.lost() || k % 7 == 0)
                line.close();
        }
    });
    go = true;
    for (int turn = 0; turn < Rounds; ++turn) {
        switch (turn % 4) {
        case 0: line.unplug(); break;
        case 1: line.attach(&inst); break;
        case 2: line.setOpenFails(true); break;
        default: line.setOpenFails(false); break;
        }
        // Just the link thread writes and closes, at most once a round, so these bounds hold at
        // whatever moment the counters are read.
        QVERIFY(line.writeCount() <= Rounds);
        QVERIFY(line.closeCount() <= line.openCount() + Rounds);
        QVERIFY(!line.openedPath().isEmpty() || line.openCount() >= 0);
    }
    link.join();
    QCOMPARE(line.writeCount(), Rounds);
    QCOMPARE(partial, 0);
    // Not equality: a reply may be sent and then dropped by an unplugging or a close before it is
    // read.
    QVERIFY(replies <= inst.repliesSent());
    // Brings the line to a known state whatever the last turns left, then shows that it still
    // gives a correct reply after all the switching.
    line.attach(&inst);
    line.setOpenFails(false);
    line.close();
    QVERIFY(line.open(QStringLiteral("sim")));
    QCOMPARE(Exchange(line, MakeFrame(3, 'R')), Kr40Reply);
}

// The tests need no window, so a QCoreApplication is enough. The .moc file after it is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSim)
#include "test_sim.moc"
