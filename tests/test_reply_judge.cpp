// The reply judge against instruments it was never written for: named cases
// a user met, a wrong rule given up, the user's choice of checks, and a
// property test over generated instruments and line faults whose oracle knows
// what each instrument sent.
#include "ReplyScenario.h"
#include "FrameText.h"
#include "StatusText.h"

#include <QtTest>

#include <random>

using namespace polvek;
using namespace polvek::scenario;

namespace {

constexpr int Address = 5;
constexpr std::uint16_t Status = 0x024D; // a KR-31's status word

struct Seeded {
    std::mt19937 gen;
    explicit Seeded(unsigned seed) : gen(seed) {}
    unsigned below(unsigned n) { return n ? unsigned(gen() % n) : 0; }
};

RequestBytes ReadOf(int quantity) { return Request::Read(Address, std::uint8_t(quantity)).frame(); }

Verdict Judge(const Delivered &d, const RequestBytes &request, ReplyFraming &framing)
{
    const int model = d.count == Frame::ReplySize ? KnownModel(GetU16(&d.bytes[Frame::Status])) : -1;
    return JudgeReply(request, d.bytes, d.count, framing, model, d.trailing, d.foreign);
}

// Replies of instrument to R 0, each judged; spoil(i, bytes) may change the
// i-th on the way. Returns G (taken), U (held back), - (not taken), and
// fails the test where a changed reply is taken.
template <class Spoil>
QString Run(Instrument &instrument, ReplyFraming &framing, int n, Seeded &s, Spoil spoil)
{
    QString got;
    for (int i = 0; i < n; ++i) {
        const RequestBytes request = ReadOf(0);
        const ReplyBytes sent = instrument.reply(request, s);
        ReplyBytes bytes = sent;
        spoil(i, bytes);
        const Verdict v = JudgeReply(request, bytes, 13, framing, KnownModel(GetU16(&bytes[Frame::Status])));
        if (v.good && bytes != sent)
            return got + u'!';
        got += v.good ? u'G' : v.faults == ReplyFault::Unconfirmed ? u'U' : u'-';
    }
    return got;
}

const auto Whole = [](int, ReplyBytes &) {};

} // namespace

class TestReplyJudge : public QObject {
    Q_OBJECT

private slots:
    // (a) An instrument with its own sum (the complement) holds a steady
    // reading; the reading changes and the first replies of the change are
    // spoilt on the way, the same byte each time; then the new reading comes
    // whole. Nothing spoilt is taken, and the new reading is read within a
    // few replies.
    void ownSumSteadyThenSpoiltChange_data()
    {
        QTest::addColumn<int>("spoilt");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("mask");
        QTest::newRow("one spoilt, value byte") << 1 << 6 << 0x10;
        QTest::newRow("three spoilt, the same value byte") << 3 << 7 << 0x04;
        QTest::newRow("four spoilt, the exponent") << 4 << 9 << 0x01;
    }
    void ownSumSteadyThenSpoiltChange()
    {
        QFETCH(int, spoilt);
        QFETCH(int, offset);
        QFETCH(int, mask);
        Seeded s(1);
        Kind kind;
        kind.sum = SumKind::Complement;
        kind.readings = Readings::Steady;
        Instrument before(kind, Status, 0x40000000), after(kind, Status, 0x41234567);
        ReplyFraming framing;
        const QString steady = Run(before, framing, 8, s, Whole);
        QCOMPARE(steady, QString(8, u'-')); // one payload proves no sum
        const QString change = Run(after, framing, spoilt, s, [&](int, ReplyBytes &b) { b[std::size_t(offset)] ^= std::uint8_t(mask); });
        QCOMPARE(change, QString(spoilt, u'-'));
        const QString whole = Run(after, framing, 10, s, Whole);
        QVERIFY2(!whole.contains(u'!'), qPrintable(whole));
        QCOMPARE(whole.indexOf(u'G'), ReplyFraming::LearnCount - 1);
        QCOMPARE(whole.mid(ReplyFraming::LearnCount - 1), QString(10 - ReplyFraming::LearnCount + 1, u'G'));
        QCOMPARE(framing.rules.sum, SumRule::Complement);
    }

    // (b) The same single-bit error (bit 4 of a payload byte cleared) in the
    // first replies of a steady instrument that keeps the protocol's sum:
    // nothing taken, read as soon as the replies are whole (after a fault
    // of LearnCount replies or more, once LearnCount whole ones have come).
    void repeatedBitErrorAtStart_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("count");
        // Bytes 5-9 of its replies all have bit 4 set.
        for (int offset = Frame::Value; offset <= Frame::Exponent; ++offset)
            for (int count : {1, 3, 8})
                QTest::addRow("byte %d, %d replies", offset, count) << offset << count;
    }
    void repeatedBitErrorAtStart()
    {
        QFETCH(int, offset);
        QFETCH(int, count);
        Seeded s(2);
        Kind kind;
        kind.readings = Readings::Steady;
        Instrument instrument(kind, Status, 0x5A5A5A5A | 0x10101010);
        ReplyFraming framing;
        const QString spoilt = Run(instrument, framing, count, s, [&](int, ReplyBytes &b) { b[std::size_t(offset)] &= 0xEF; });
        QCOMPARE(spoilt, QString(count, u'-'));
        // Spoilt more often than a fault lasts (LearnCount replies or more),
        // the spoilt replies are as likely the instrument's own: whole ones
        // are held back until LearnCount of them in a row have shown the
        // protocol's sum.
        const QString whole = Run(instrument, framing, ReplyFraming::LearnCount + 1, s, Whole);
        if (count < ReplyFraming::LearnCount)
            QCOMPARE(whole, QString(ReplyFraming::LearnCount + 1, u'G'));
        else
            QCOMPARE(whole, QString(ReplyFraming::LearnCount, u'U') + u'G');
    }

    // (c) No echo and no sum (AA 00 00 ... 00 55) with readings that vary:
    // read, from the LearnCount-th reply. (d) One of its own framing whose
    // reading never changes waits; one keeping the protocol's framing is read
    // from its first reply.
    void framingsOfTheirOwn_data()
    {
        QTest::addColumn<bool>("ownFrame");
        QTest::addColumn<int>("echo");
        QTest::addColumn<int>("sum");
        QTest::addColumn<int>("readings");
        QTest::addColumn<QString>("verdicts");
        QTest::addColumn<QString>("shown"); // what the status tooltip says
        const QString fifth = QStringLiteral("----GGGGGG");
        QTest::newRow("no echo, no sum, varying") << true << int(EchoKind::Constant) << int(SumKind::None)
                                                  << int(Readings::Noisy) << fifth << "no echo;no checksum";
        QTest::newRow("no echo, no sum, slowly varying") << true << int(EchoKind::Constant) << int(SumKind::None)
                                                         << int(Readings::Slow) << fifth << "no echo;no checksum";
        QTest::newRow("complement, echo with a difference") << false << int(EchoKind::Difference) << int(SumKind::Complement)
                                                            << int(Readings::Noisy) << fifth << "bytes 1-2 always;complement";
        QTest::newRow("own framing, steady: waits") << true << int(EchoKind::Protocol) << int(SumKind::Protocol)
                                                    << int(Readings::Steady) << "----------" << "";
        QTest::newRow("protocol, steady: from the first") << false << int(EchoKind::Protocol) << int(SumKind::Protocol)
                                                          << int(Readings::Steady) << "GGGGGGGGGG" << "protocol";
        QTest::newRow("protocol, varying: from the first") << false << int(EchoKind::Protocol) << int(SumKind::Protocol)
                                                           << int(Readings::Noisy) << "GGGGGGGGGG" << "protocol";
    }
    void framingsOfTheirOwn()
    {
        QFETCH(bool, ownFrame);
        QFETCH(int, echo);
        QFETCH(int, sum);
        QFETCH(int, readings);
        QFETCH(QString, verdicts);
        QFETCH(QString, shown);
        Seeded s(3);
        Kind kind;
        kind.ownFrame = ownFrame;
        if (ownFrame)
            kind.start = 0xAA, kind.end = 0x55;
        kind.echo = EchoKind(echo);
        kind.echoA = 0x80, kind.echoC = 0x20;
        kind.sum = SumKind(sum);
        kind.readings = Readings(readings);
        kind.slowEvery = 2;
        Instrument instrument(kind, Status, 0x40000000);
        ReplyFraming framing;
        QCOMPARE(Run(instrument, framing, 10, s, Whole), verdicts);
        const QString text = ReplyPolicyText(PolicyOf(framing), TextLanguage::English);
        for (const QString &part : shown.split(u';', Qt::SkipEmptyParts))
            QVERIFY2(text.contains(part), qPrintable(text));
    }

    // A rule adopted wrongly (here forced: a constant byte 11 for an
    // instrument that sums by the complement, or the protocol's) is given up
    // once several replies in a row break it while agreeing among themselves,
    // and learning starts again: no lock-out until the port is reopened.
    void wrongRuleGivenUp_data()
    {
        QTest::addColumn<int>("sum");
        QTest::addColumn<int>("readings");
        QTest::addColumn<QString>("verdicts");
        QTest::addColumn<int>("rule");
        // Replies that keep the protocol's rules where the constant is broken are held back, not refused.
        QTest::newRow("protocol, varying") << int(SumKind::Protocol) << int(Readings::Noisy) << "UUUUGGG" << int(SumRule::Protocol);
        QTest::newRow("protocol, steady") << int(SumKind::Protocol) << int(Readings::Steady) << "UUUUGGG" << int(SumRule::Protocol);
        QTest::newRow("complement, varying") << int(SumKind::Complement) << int(Readings::Noisy) << "----GGG" << int(SumRule::Complement);
        // Steady: the constant is given up, the complement not yet shown: it waits for a change.
        QTest::newRow("complement, steady") << int(SumKind::Complement) << int(Readings::Steady) << "-------" << int(SumRule::Protocol);
    }
    void wrongRuleGivenUp()
    {
        QFETCH(int, sum);
        QFETCH(int, readings);
        QFETCH(QString, verdicts);
        QFETCH(int, rule);
        Seeded s(4);
        Kind kind;
        kind.sum = SumKind(sum);
        kind.readings = Readings(readings);
        Instrument instrument(kind, Status, 0x40000000);
        ReplyFraming framing;
        framing.rules.own = ReplyFault::Sum;
        framing.rules.sum = SumRule::Constant;
        framing.rules.sumByte = 0x5A;
        QCOMPARE(Run(instrument, framing, 7, s, Whole), verdicts);
        QCOMPARE(int(framing.rules.sum), rule);
        QCOMPARE(framing.givenUp, 1);
    }

    // The user's say: the protocol's checks only, or none.
    void userChoice_data()
    {
        QTest::addColumn<int>("check");
        QTest::addColumn<int>("sum");
        QTest::addColumn<bool>("spoilt");
        QTest::addColumn<QString>("verdicts");
        QTest::newRow("strict, protocol") << int(ReplyCheck::Strict) << int(SumKind::Protocol) << false << "GGGGGGGG";
        QTest::newRow("strict, spoilt") << int(ReplyCheck::Strict) << int(SumKind::Protocol) << true << "--------";
        QTest::newRow("strict, own sum never learnt") << int(ReplyCheck::Strict) << int(SumKind::Xor) << false << "--------";
        QTest::newRow("auto, own sum learnt") << int(ReplyCheck::Auto) << int(SumKind::Xor) << false << "----GGGG";
        QTest::newRow("off, own sum") << int(ReplyCheck::Off) << int(SumKind::Xor) << false << "GGGGGGGG";
    }
    void userChoice()
    {
        QFETCH(int, check);
        QFETCH(int, sum);
        QFETCH(bool, spoilt);
        QFETCH(QString, verdicts);
        Seeded s(5);
        Kind kind;
        kind.sum = SumKind(sum);
        Instrument instrument(kind, Status, 0);
        ReplyFraming framing;
        framing.check = ReplyCheck(check);
        QString got;
        for (int i = 0; i < verdicts.size(); ++i) {
            const RequestBytes request = ReadOf(0);
            ReplyBytes bytes = instrument.reply(request, s);
            if (spoilt)
                bytes[7] ^= 0x01;
            got += JudgeReply(request, bytes, 13, framing, 5).good ? u'G' : u'-';
        }
        QCOMPARE(got, verdicts);
        // Off still refuses what is no reply of a known instrument.
        ReplyBytes bytes = instrument.reply(ReadOf(0), s);
        QVERIFY(!JudgeReply(ReadOf(0), bytes, 12, framing, 5).good);
        QVERIFY(!JudgeReply(ReadOf(0), bytes, 13, framing, -1).good);
        QVERIFY(!JudgeReply(ReadOf(0), bytes, 13, framing, 5, true).good);
        QVERIFY(!JudgeReply(ReadOf(0), bytes, 13, framing, 5, false, true).good);
    }

    // Generated instruments (framing: the protocol's, constant bytes, echo
    // with a constant difference, no echo; sum: the protocol's, complement,
    // negation, exclusive-or, from byte 0, none; readings steady, slow or
    // noisy) on a line that spoils bytes (once or the same byte up to
    // MostFaulty times), sends garbage, cuts replies short, brings another
    // instrument's replies or this one's late. Every value taken is what the
    // instrument sent; once the line is clean, one whose payloads vary (or
    // that keeps the protocol's rules) is read within MostUnread replies.
    void properties()
    {
        constexpr int Cases = 3000;
        Seeded s(20261218);
        int worst = 0, readableCases = 0;
        for (int n = 0; n < Cases; ++n) {
            const Kind kind = DrawKind(s);
            Instrument instrument(kind, Status, std::uint32_t(s.below(65536)) << 16);
            Kind otherKind = DrawKind(s);
            otherKind.readings = Readings::Noisy;
            Instrument other(otherKind, 0x0102, 0); // a KR-21 at address 6
            Line<Seeded> line(instrument, other, s);
            ReplyFraming framing;
            Oracle oracle;
            oracle.protocol = kind.protocol();
            oracle.sumless = kind.sum == SumKind::None;
            const int faulty = int(s.below(40));
            QString trace;
            for (int i = 0; i < faulty + 60; ++i) {
                if (i < faulty && line.ready() && s.below(3) == 0)
                    line.fault(Fault(1 + s.below(6)), 1 + int(s.below(Line<Seeded>::MostFaulty)));
                const bool clean = !line.faulty();
                const RequestBytes request = ReadOf(int(s.below(5)));
                const Delivered d = line.exchange(request, Request::Read(6, 0).frame());
                const Verdict v = Judge(d, request, framing);
                trace += v.good ? u'G' : v.faults == ReplyFault::Unconfirmed ? u'U' : d.count == 13 ? u'-' : u'.';
                if (qEnvironmentVariableIsSet("POLVEK_JUDGE_TRACE"))
                    qInfo("%d %c %s sent %s", n, char(trace.back().toLatin1()),
                          QByteArray(reinterpret_cast<const char *>(d.bytes.data()), d.count).toHex(' ').constData(),
                          d.sent ? QByteArray(reinterpret_cast<const char *>(d.sent->data()), 13).toHex(' ').constData() : "-");
                oracle.see(d, v.good, clean && !line.faulty());
                if (!oracle.failure.empty())
                    QFAIL(qPrintable(QStringLiteral("case %1 (%2): %3; verdicts %4")
                                         .arg(n)
                                         .arg(QString::fromStdString(kind.name()), QString::fromStdString(oracle.failure), trace)));
            }
            worst = std::max(worst, oracle.worstUnread);
            readableCases += oracle.readable();
        }
        qInfo("%d cases, %d readable; most whole replies left unread on a clean line: %d", Cases, readableCases, worst);
    }
};

QTEST_GUILESS_MAIN(TestReplyJudge)
#include "test_reply_judge.moc"
