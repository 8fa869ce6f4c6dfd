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

    // What three agreeing replies showed is required of every later one;
    // what they all broke alike is not.
    void judging_data()
    {
        QTest::addColumn<QList<QByteArray>>("learn"); // the first three replies
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("good");
        // Request: address 5, R, quantity 0. A reply that keeps everything:
        // 10 05 52 | status 4D 02 | value 00 00 00 40 | exponent 1E 00 | sum | 16,
        // sum of bytes 1-10 = 05+52+4D+02+40+1E = 0x104 -> 0x04.
        const QByteArray full = hex("1005524d02000000401e000416");
        const QList<QByteArray> framed{full, full, full};
        QTest::newRow("framed, the same again") << framed << full << true;
        QTest::newRow("framed, another address") << framed << hex("1006524d02000000401e000516") << false;
        QTest::newRow("framed, another command") << framed << hex("1005444d02000000401e00f616") << false;
        QTest::newRow("framed, a value byte changed") << framed << hex("1005524d02000001401e000416") << false;
        QTest::newRow("framed, no end byte") << framed << hex("1005524d02000000401e000400") << false;
        QTest::newRow("framed, short") << framed << hex("1005524d02000000401e0004") << false;
        // An instrument with its own bytes around the fields (02 ... 03, the
        // address with its top bit set, the command in lower case, the sum of
        // bytes 1-10 complemented): its own framing is held to from then on.
        const QByteArray own = hex("0285724d02000000401e005b03");
        const QList<QByteArray> unframed{own, own, own};
        QTest::newRow("unframed, the same") << unframed << own << true;
        QTest::newRow("unframed, another value") << unframed << hex("0285724d02000000411e005a03") << true;
        QTest::newRow("unframed, a value byte changed") << unframed << hex("0285724d02000000411e005b03") << false;
        QTest::newRow("unframed, the protocol's framing") << unframed << full << false;
        QTest::newRow("unframed, 12 bytes") << unframed << hex("000000000000000000000000") << false;
        // Framed and echoing, but with no sum: byte 11 stays 99 while the
        // payloads differ. Another byte there is a spoilt reply.
        const QList<QByteArray> noSums{hex("1005524d02000000401e009916"), hex("1005524d02000000411e009916"),
                                       hex("1005524d02000000421e009916")};
        QTest::newRow("no sum, the same byte") << noSums << hex("1005524d02000000431e009916") << true;
        QTest::newRow("no sum, another byte") << noSums << hex("1005524d02000000401e007716") << false;
        QTest::newRow("no sum, another address") << noSums << hex("1007524d02000000401e009916") << false;
    }
    void judging()
    {
        QFETCH(QList<QByteArray>, learn);
        QFETCH(QByteArray, reply);
        QFETCH(bool, good);
        RequestBytes request{};
        const QByteArray req = hex("1005520000000000005716");
        std::copy_n(req.constData(), 11, reinterpret_cast<char *>(request.data()));
        ReplyFraming framing;
        ReplyBytes bytes{};
        // The status is not judged here: every reply names the same model.
        for (const QByteArray &r : learn) {
            std::copy_n(r.constData(), 13, reinterpret_cast<char *>(bytes.data()));
            JudgeReply(request, bytes, 13, framing, 5);
        }
        QVERIFY(framing.learnt());
        QCOMPARE(framing.held | framing.own, ReplyFault::Checks);
        bytes.fill(0);
        std::copy_n(reply.constData(), reply.size(), reinterpret_cast<char *>(bytes.data()));
        QCOMPARE(JudgeReply(request, bytes, int(reply.size()), framing, 5).good, good);
    }

    // Learning one reply after another: G good, L bad while a run of agreeing
    // replies is being watched, B bad. A step is a reply's name, @ the model
    // its status names (-1 for none known), and + when more bytes followed it.
    void learningTakesAgreement_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("verdicts");
        QTest::addColumn<int>("required"); // the checks in force at the end
        constexpr int all = ReplyFault::Checks;
        constexpr int noSum = ReplyFault::Frame | ReplyFault::Echo;
        QTest::newRow("one spoilt sum first, then good ones") << QStringList{"badsum@5", "full@5", "full@5", "full@5", "badsum@5"}
                                                              << "LGGGB" << all;
        QTest::newRow("two spoilt sums, a good one, a spoilt one") << QStringList{"badsum@5", "badsum@5", "full@5", "badsum@5"}
                                                                   << "LLGL" << all;
        // A byte 11 that stays the same shows no sum only once the payloads differ.
        QTest::newRow("the same spoilt reply three times proves nothing")
            << QStringList{"badsum@5", "badsum@5", "badsum@5", "badsum@5", "othersum@5"} << "LLLLB" << all;
        QTest::newRow("no sum: the same byte over other payloads")
            << QStringList{"nosum@5", "nosum2@5", "nosum3@5", "nosum@5", "badsum@5"} << "LLGGB" << noSum;
        QTest::newRow("a reply naming no known model breaks the run")
            << QStringList{"nosum@5", "nosum2@5", "nosum@-1", "nosum@5", "nosum2@5", "nosum3@5"} << "LLBLLG" << noSum;
        // A value byte spoilt after the sum was made: the sum changes with the
        // payload and fails every time, so it is never the instrument's own rule.
        QTest::newRow("a spoilt value byte is never learnt")
            << QStringList{"spoilt@5", "spoilt2@5", "spoilt3@5", "spoilt@5", "spoilt2@5", "full@5"} << "LBBBBG" << all;
        QTest::newRow("a sum of another rule is learnt")
            << QStringList{"negated@5", "negated2@5", "negated3@5", "negated@5", "spoilt@5"} << "LLGGB" << noSum;
        QTest::newRow("another model breaks the run") << QStringList{"badsum@5", "badsum@5", "badsum@7", "badsum@5"}
                                                      << "LLLL" << all;
        QTest::newRow("bytes following a reply break the run") << QStringList{"badsum@5", "badsum@5+", "badsum@5", "badsum@5"}
                                                               << "LBLL" << all;
        QTest::newRow("other start bytes are not alike") << QStringList{"own@5", "own2@5", "own@5", "own@5", "own@5"}
                                                         << "LLLLG" << 0;
        QTest::newRow("another foreign address is not alike") << QStringList{"foreign@5", "foreign2@5", "foreign@5"}
                                                               << "LLL" << all;
        QTest::newRow("settled on good replies, a later run changes nothing")
            << QStringList{"full@5", "full@5", "full@5", "badsum@5", "badsum@5", "badsum@5", "badsum@5"} << "GGGBBBB" << all;
        QTest::newRow("good replies naming no known model are bad") << QStringList{"full@-1", "full@5", "full@-1"} << "BGB" << all;
        QTest::newRow("a good reply followed by more bytes is bad") << QStringList{"full@5+", "full@5"} << "BG" << all;
    }
    void learningTakesAgreement()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, verdicts);
        QFETCH(int, required);
        // Request: address 5, R, quantity 0 (see judging_data for the bytes).
        const QMap<QString, QByteArray> replies{
            {"full", hex("1005524d02000000401e000416")},
            {"badsum", hex("1005524d02000000401e007716")},
            {"othersum", hex("1005524d02000000401e001216")},
            {"own", hex("0285724d02000000401e005b03")},
            {"own2", hex("0485724d02000000401e005b03")},
            {"foreign", hex("1006524d02000000401e000516")},
            {"foreign2", hex("1007524d02000000401e000616")},
            // byte 11 99 over three payloads
            {"nosum", hex("1005524d02000000401e009916")},
            {"nosum2", hex("1005524d02000000411e009916")},
            {"nosum3", hex("1005524d02000000421e009916")},
            // the true sums of 40, 41, 42 in byte 8 (04, 05, 06), with bit 6 of byte 8 flipped afterwards
            {"spoilt", hex("1005524d02000000001e000416")},
            {"spoilt2", hex("1005524d02000000011e000516")},
            {"spoilt3", hex("1005524d02000000021e000616")},
            // minus the sum of bytes 1-10: 04 -> FC, 05 -> FB, 06 -> FA
            {"negated", hex("1005524d02000000401e00fc16")},
            {"negated2", hex("1005524d02000000411e00fb16")},
            {"negated3", hex("1005524d02000000421e00fa16")},
        };
        RequestBytes request{};
        const QByteArray req = hex("1005520000000000005716");
        std::copy_n(req.constData(), 11, reinterpret_cast<char *>(request.data()));
        ReplyFraming framing;
        QString got;
        for (const QString &step : steps) {
            const bool trailing = step.endsWith(u'+');
            const QString name = step.section(u'@', 0, 0);
            const int model = step.section(u'@', 1).remove(u'+').toInt();
            QVERIFY2(replies.contains(name), qPrintable(name));
            ReplyBytes bytes{};
            std::copy_n(replies[name].constData(), 13, reinterpret_cast<char *>(bytes.data()));
            const Verdict v = JudgeReply(request, bytes, 13, framing, model, trailing);
            QCOMPARE(v.good, v.faults == 0);
            QVERIFY(!v.learning || !v.good);
            got += v.good ? u'G' : v.learning ? u'L' : u'B';
        }
        QCOMPARE(got, verdicts);
        QCOMPARE(int(framing.required), required);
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
