// Request frames, reply buffer handling and the two number encodings.
#include "DeviceLink.h"
#include "Error.h"
#include "FakeLine.h"

#include <QtTest>
#include <cmath>

using namespace polvek;

namespace {
QByteArray hex(const char *s) { return QByteArray::fromHex(s); }
QByteArray bytes(const std::array<std::uint8_t, 11> &a) { return QByteArray(reinterpret_cast<const char *>(a.data()), 11); }

// R 0 to address 5.
RequestBytes ReadFrame() { return Request::Read(5, 0).frame(); }

// A reply to ReadFrame() named kind:v: status 024D, v (hex) in byte 8, the
// value's top byte, exponent 1E, and bytes 0-2, 11 and 12 as kind says.
ReplyBytes Made(const QString &name)
{
    const QString kind = name.section(u':', 0, 0);
    const int v = name.section(u':', 1).toInt(nullptr, 16);
    ReplyBytes r{0x10, 0x05, 0x52, 0x4D, 0x02, 0x00, 0x00, 0x00, std::uint8_t(v), 0x1E, 0x00, 0x00, 0x16};
    if (kind == "foreign" || kind == "nosumforeign")
        r[1] = 0x06;
    if (kind == "foreign7")
        r[1] = 0x07;
    if (kind.startsWith("own"))
        r[0] = 0x02, r[1] = 0x85, r[2] = 0x72, r[12] = 0x03;
    if (kind == "bare")
        r[0] = 0xAA, r[1] = 0x00, r[2] = 0x00, r[12] = 0x55;
    std::uint8_t sum = 0, x = 0;
    for (int i = 1; i <= 10; ++i)
        sum = std::uint8_t(sum + r[std::size_t(i)]), x ^= r[std::size_t(i)];
    r[11] = sum;
    if (kind == "badsum")
        r[11] = 0x77;
    else if (kind.startsWith("nosum"))
        r[11] = 0x99;
    else if (kind == "bare")
        r[11] = 0x00;
    else if (kind.startsWith("negated") || kind == "spoiltn")
        r[11] = std::uint8_t(-sum);
    else if (kind.startsWith("own") || kind == "complement" || kind == "spoiltc")
        r[11] = std::uint8_t(~sum);
    else if (kind == "xor")
        r[11] = x;
    else if (kind == "xorconst") // the exclusive-or of the reply with 40 in byte 8
        r[11] = std::uint8_t(x ^ v ^ 0x40);
    else if (kind == "noend")
        r[12] = 0x00;
    // Bit 6 of byte 8 flipped after the sum was made.
    if (kind.startsWith("spoilt") || kind == "ownspoilt")
        r[8] ^= 0x40;
    return r;
}
} // namespace

class TestCodec : public QObject {
    Q_OBJECT

    FakeLine line;
    ComPort port{line};
    DeviceLink link{port};

private slots:
    void init()
    {
        line = FakeLine();
        port.selectedPath = [] { return QStringLiteral("/dev/ttyTEST"); };
        port.ClosePort();
        port.OpenPort();
        link.LineOpened();
        link.setOnCompleteReply(nullptr);
    }

    // Sends the request for bytes 1..8 as given; the replies are queued after it.
    bool send(const QByteArray &fields)
    {
        Request request{std::uint8_t(fields[0]), std::uint8_t(fields[1])};
        for (int i = 2; i < 8; ++i)
            request.param(1 + i, std::uint8_t(fields[i]));
        return link.SendFrame(request);
    }

    void sendFrame_data()
    {
        QTest::addColumn<QByteArray>("fields"); // bytes 1..8 as the command leaves them
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("R to address 5") << hex("0552000000000000") << hex("1005520000000000005716");
        QTest::newRow("checksum wraps") << hex("ffff000000000000") << hex("10ffff000000000000fe16");
        QTest::newRow("address change 3 -> 17") << hex("0341110000000000") << hex("1003411100000000005516");
        QTest::newRow("all bytes counted") << hex("0150010203040506") << hex("1001500102030405066616");
    }
    void sendFrame()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QByteArray, wire);
        QVERIFY(send(fields));
        QCOMPARE(line.writes.size(), 1);
        QCOMPARE(line.writes.first().toHex(' '), wire.toHex(' '));
        QCOMPARE(bytes(link.RequestFrame()), wire);
    }

    void requestFrameBuiltWhole()
    {
        // A calibration's words A and B go with it alone: a later range
        // command carries only its own byte, and zeros.
        QVERIFY(link.SendFrame(Request(0, Cmd::CalSpan).EncodeValue(60)));
        // 60 = 2013265920 * 2^-25: word A 00 00 00 78, word B 19 00
        QCOMPARE(line.writes.last().toHex(' '), hex("100053000000781900e416").toHex(' '));
        QVERIFY(link.SendFrame(Request(0, Cmd::Ranges).param(Frame::Param, 0x05)));
        QCOMPARE(line.writes.last().toHex(' '), hex("1000500500000000005516").toHex(' '));
        // Offsets outside the payload are not the request's to set.
        QCOMPARE(Request(7, Cmd::Read).param(Frame::Checksum, 0xEE).param(2, 0x41).frame(), Request::Read(7, 0).frame());
    }

    void sendDiscardsInputFirst()
    {
        line.replies.append(hex("ff"));
        link.SendFrame(Request::Read(0, 0));
        QCOMPARE(line.discards, 1);
        QVERIFY(line.replies.isEmpty());
    }

    void closedPortSendsNothing()
    {
        line.nextReply = hex("10005200000000000000520016");
        link.SendFrame(Request::Read(0, 0));
        link.ReadReply();
        QCOMPARE(link.BytesRead(), 13);
        const qsizetype written = line.writes.size();
        port.ClosePort();
        QVERIFY(!link.SendFrame(Request::Read(0, 0)));
        QCOMPARE(line.writes.size(), written);
        link.ReadReply();
        QCOMPARE(link.BytesRead(), 0);
    }

    void readReply_data()
    {
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("bytesRead");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QByteArray>("buffer");
        // The request is R 0 to address 0x11 with byte 2 = 0x22; the first read
        // always brings 10 11 22 ... 16, echoing it, with the sum of bytes 1-10 (0xA7).
        QTest::newRow("two complete")
            << hex("101122040506070809 0a0b6f16") << 13 << true << hex("101122040506070809 0a0b6f16");
        QTest::newRow("12 bytes keep the old byte 12")
            << hex("101122040506070809 0a0b6f") << 12 << false << hex("101122040506070809 0a0b6f16");
        QTest::newRow("nothing keeps everything")
            << QByteArray() << 0 << false << hex("10112233445566778899aaa716");
        QTest::newRow("13 bytes of noise are no reply")
            << hex("ff02030405060708090a0b0c16") << 13 << false << hex("ff02030405060708090a0b0c16");
        QTest::newRow("a reply shifted by a stray byte")
            << hex("001002030405060708090a0b0c") << 13 << false << hex("001002030405060708090a0b0c");
    }
    void readReply()
    {
        QFETCH(QByteArray, second);
        QFETCH(int, bytesRead);
        QFETCH(bool, complete);
        QFETCH(QByteArray, buffer);
        const QByteArray first = hex("10112233445566778899aaa716");
        link.SendFrame(Request(0x11, 0x22));
        auto asBytes = [](const std::array<std::uint8_t, 13> &a) { return QByteArray(reinterpret_cast<const char *>(a.data()), 13); };
        int ticked = 0;
        link.setOnCompleteReply([&] { ++ticked; });
        // Three framed replies teach the link that this instrument frames its replies.
        for (int i = 0; i < ReplyFraming::LearnCount; ++i) {
            line.replies = {first};
            link.ReadReply();
            QVERIFY(link.ReplyComplete());
        }
        if (!second.isEmpty())
            line.replies = {second};
        link.ReadReply();
        QCOMPARE(link.BytesRead(), bytesRead);
        QCOMPARE(link.ReplyComplete(), complete);
        QCOMPARE(asBytes(link.ReplyBuffer()).toHex(' '), buffer.toHex(' '));
        // The activity bar moves and the last complete reply changes only with a whole reply.
        QCOMPARE(ticked, ReplyFraming::LearnCount + (complete ? 1 : 0));
        QCOMPARE(asBytes(link.LastReply()).toHex(' '), (complete ? second : first).toHex(' '));
    }

    // What the replies showed is required of every later one: rows of a
    // learning run, then one reply judged by what was learnt. A reply is
    // kind:v, v its value's top byte (hex; payloads differ with it).
    void judging_data()
    {
        QTest::addColumn<QStringList>("learn");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("good");
        const QStringList framed{"full:40", "full:41", "full:42", "full:43", "full:44"};
        QTest::newRow("framed, the same again") << framed << "full:40" << true;
        QTest::newRow("framed, another address") << framed << "foreign:40" << false;
        QTest::newRow("framed, a value byte changed") << framed << "spoilt:40" << false;
        QTest::newRow("framed, no end byte") << framed << "noend:40" << false;
        // An instrument with its own bytes around the fields (02 ... 03, the
        // address with its top bit set, the command in lower case, the sum of
        // bytes 1-10 complemented): its own framing is held to from then on.
        const QStringList own{"own:40", "own:41", "own:42", "own:43", "own:44"};
        QTest::newRow("own framing, the same") << own << "own:40" << true;
        QTest::newRow("own framing, another value") << own << "own:50" << true;
        QTest::newRow("own framing, a value byte changed") << own << "ownspoilt:45" << false;
        QTest::newRow("own framing, the protocol's framing") << own << "full:45" << false;
        // Framed and echoing, but with no sum: byte 11 stays 99 while the
        // payloads differ. Another byte there is a spoilt reply.
        const QStringList noSums{"nosum:40", "nosum:41", "nosum:42", "nosum:43", "nosum:44"};
        QTest::newRow("no sum, the same byte") << noSums << "nosum:45" << true;
        QTest::newRow("no sum, another byte") << noSums << "badsum:45" << false;
        QTest::newRow("no sum, another address") << noSums << "nosumforeign:45" << false;
        // No echo and no sum: AA 00 00 ... 00 55 over changing readings.
        const QStringList bare{"bare:40", "bare:41", "bare:42", "bare:43", "bare:44"};
        QTest::newRow("no echo, no sum, another value") << bare << "bare:60" << true;
        QTest::newRow("no echo, no sum, the protocol's framing") << bare << "full:60" << false;
    }
    void judging()
    {
        QFETCH(QStringList, learn);
        QFETCH(QString, reply);
        QFETCH(bool, good);
        ReplyFraming framing;
        for (const QString &r : learn)
            JudgeReply(ReadFrame(), Made(r), 13, framing, 5);
        QCOMPARE(PolicyOf(framing).held, ReplyFault::Checks);
        QCOMPARE(JudgeReply(ReadFrame(), Made(reply), 13, framing, 5).good, good);
    }

    // Learning one reply after another: G good, L bad while rules are still
    // being learnt, U held back as unconfirmed, B bad. A step is kind:v as
    // above, @ the model its status names (-1 for none known), and + when
    // more bytes followed it; *n repeats it.
    void learningTakesEvidence_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("verdicts");
        QTest::addColumn<int>("own"); // the checks held to the instrument's own rules at the end
        constexpr int sum = ReplyFault::Sum;
        QTest::newRow("one spoilt sum first, then good ones")
            << QStringList{"badsum:40", "full:40*5", "badsum:40"} << "LGGGGGB" << 0;
        // Eight alike are more than a fault lasts: whole replies after them
        // are held back as unconfirmed until five in a row have shown the sum.
        QTest::newRow("the same spoilt reply many times proves nothing")
            << QStringList{"badsum:40*8", "full:40*6"} << "LLLLLLLLUUUUUG" << 0;
        QTest::newRow("no sum: the same byte over other payloads")
            << QStringList{"nosum:40", "nosum:41", "nosum:42", "nosum:43", "nosum:44", "nosum:45", "badsum:46"}
            << "LLLLGGB" << sum;
        QTest::newRow("a reply naming no known model is no evidence")
            << QStringList{"nosum:40", "nosum:41@-1", "nosum:42", "nosum:43", "nosum:44", "nosum:45"} << "LBLLLG" << sum;
        QTest::newRow("bytes following a reply are no evidence")
            << QStringList{"nosum:40", "nosum:41+", "nosum:42", "nosum:43", "nosum:44", "nosum:45"} << "LBLLLG" << sum;
        // A value byte spoilt after the sum was made: the sum changes with the
        // payload and fails every time, so it is never the instrument's own rule.
        QTest::newRow("a spoilt value byte is never learnt")
            << QStringList{"spoilt:40", "spoilt:41", "spoilt:42", "spoilt:40", "spoilt:41", "spoilt:42", "full:43"}
            << "LLLLLLG" << 0;
        QTest::newRow("a sum of another rule is learnt")
            << QStringList{"negated:40", "negated:41", "negated:42", "negated:43", "negated:44", "negated:45", "spoiltn:46"}
            << "LLLLGGB" << sum;
        QTest::newRow("one payload shows no sum rule, however long")
            << QStringList{"negated:40*8"} << "LLLLLLLL" << 0;
        // A steady reading under a sum rule, then a byte 11 that stays the
        // same while the payload changes: a spoilt reply as likely as a
        // constant, so nothing is taken until the replies tell.
        QTest::newRow("one payload: neither a sum rule nor a constant equal to it")
            << QStringList{"xor:40*3", "xorconst:41", "xorconst:42", "xor:43", "xor:44"} << "LLLLLLL" << 0;
        QTest::newRow("another address is no constant difference once it changes")
            << QStringList{"foreign:40", "foreign7:41", "foreign:42", "foreign7:43", "foreign:44", "foreign:45"}
            << "LLLLLL" << 0;
        QTest::newRow("settled on good replies, a short run of spoilt ones changes nothing")
            << QStringList{"full:40*5", "badsum:40", "badsum:41", "badsum:42", "badsum:43", "full:44"} << "GGGGGBBBBG" << 0;
        QTest::newRow("good replies naming no known model are bad")
            << QStringList{"full:40@-1", "full:40", "full:40@-1"} << "BGB" << 0;
        QTest::newRow("a good reply followed by more bytes is bad") << QStringList{"full:40+", "full:40"} << "BG" << 0;
    }
    void learningTakesEvidence()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, verdicts);
        QFETCH(int, own);
        ReplyFraming framing;
        QString got;
        for (const QString &step : steps) {
            const QString one = step.section(u'*', 0, 0);
            const int times = step.contains(u'*') ? step.section(u'*', 1).toInt() : 1;
            const bool trailing = one.endsWith(u'+');
            const int model = one.contains(u'@') ? one.section(u'@', 1).remove(u'+').toInt() : 5;
            const ReplyBytes bytes = Made(one.section(u'@', 0, 0).remove(u'+'));
            for (int i = 0; i < times; ++i) {
                const Verdict v = JudgeReply(ReadFrame(), bytes, 13, framing, model, trailing);
                QCOMPARE(v.good, v.faults == 0);
                QVERIFY(!v.learning || !v.good);
                got += v.good ? u'G' : v.faults == ReplyFault::Unconfirmed ? u'U' : v.learning ? u'L' : u'B';
            }
        }
        QCOMPARE(got, verdicts);
        QCOMPARE(int(framing.rules.own), own);
    }

    void replyFields()
    {
        // status 024D, mantissa 1288490189 (0x4CCCCCCD), exponent 30
        line.nextReply = hex("1000524d02cdcccc4c1e000016");
        const Reply r = link.Exchange(Request::Read(0, 0), DeviceLink::AfterMiss::GoOn);
        QCOMPARE(r.status(), std::uint16_t(0x024D));
        QCOMPARE(QString::number(r.mantissaValue(), 'f', 9), QStringLiteral("1.200000000"));
        QCOMPARE(r.adcCode(), std::uint16_t(0xCCCD));
        // 0x3CA3D70A is the single nearest 0.02
        line.nextReply = hex("00000000000ad7a33c00000000");
        QCOMPARE(link.Exchange(Request::Read(0, 0), DeviceLink::AfterMiss::GoOn).single(), 0.02f);
    }

    void encodeValue_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<qint64>("m");
        QTest::addColumn<int>("e");
        QTest::newRow("0") << 0.0 << qint64(0) << 0;
        QTest::newRow("1") << 1.0 << qint64(1073741824) << 30;
        QTest::newRow("-2") << -2.0 << qint64(-1073741824) << 29;
        QTest::newRow("100") << 100.0 << qint64(1677721600) << 24;
        QTest::newRow("0.3") << 0.3 << qint64(644245094) << 31;
        QTest::newRow("123.4567") << 123.4567 << qint64(2071259723) << 24;
        QTest::newRow("60") << 60.0 << qint64(2013265920) << 25;
        QTest::newRow("0.75 truncates toward zero") << 0.75 << qint64(805306368) << 30;
        QTest::newRow("8 is an exact power") << 8.0 << qint64(1073741824) << 27;
        QTest::newRow("0.5") << 0.5 << qint64(1073741824) << 31;
        // m = 2.5 * 2^-30 * 2^30 ... ties go to the even neighbour
        QTest::newRow("tie rounds to even") << (1.0 + 2.5 / 1073741824.0) << qint64(1073741826) << 30;
        QTest::newRow("tie rounds to even, odd base") << (1.0 + 3.5 / 1073741824.0) << qint64(1073741828) << 30;
        // Just below 2: rounding reaches 2^31, which does not fit; one bit less instead.
        QTest::newRow("upper end") << (2.0 - 1e-12) << qint64(1073741824) << 29;
        QTest::newRow("-1 upper end") << -(2.0 - 1e-12) << qint64(-1073741824) << 29;
    }
    void encodeValue()
    {
        QFETCH(double, x);
        QFETCH(qint64, m);
        QFETCH(int, e);
        const RequestBytes frame = Request(3, Cmd::CalSpan).EncodeValue(x).frame();
        QCOMPARE(qint64(std::int32_t(GetU32(&frame[Frame::WordA]))), m);
        QCOMPARE(int(std::int16_t(GetU16(&frame[Frame::WordB]))), e);
        // Only words A and B are written.
        QCOMPARE(frame[Frame::Addr], std::uint8_t(3));
        QCOMPARE(frame[Frame::Command], Cmd::CalSpan);
        if (x != 0)
            QVERIFY(std::fabs(DecodeValue(std::int32_t(m), std::int16_t(e)) - x) <= std::fabs(x) * 1e-9);
    }

    void encodeRejectsNonNumbers()
    {
        QVERIFY_THROWS_EXCEPTION(Error, EncodeMantissa(std::numeric_limits<double>::infinity()));
        QVERIFY_THROWS_EXCEPTION(Error, EncodeMantissa(std::nan("")));
    }

    void decodeValue_data()
    {
        QTest::addColumn<int>("m");
        QTest::addColumn<int>("e");
        QTest::addColumn<double>("x");
        QTest::newRow("1") << 1073741824 << 30 << 1.0;
        QTest::newRow("-2") << -1073741824 << 29 << -2.0;
        QTest::newRow("negative exponent") << 3 << -4 << 48.0;
        QTest::newRow("0") << 0 << 17 << 0.0;
        QTest::newRow("extremes") << int(0x80000000) << 31 << -1.0;
    }
    void decodeValue()
    {
        QFETCH(int, m);
        QFETCH(int, e);
        QFETCH(double, x);
        QCOMPARE(DecodeValue(m, std::int16_t(e)), x);
    }
};

QTEST_GUILESS_MAIN(TestCodec)
#include "test_codec.moc"
