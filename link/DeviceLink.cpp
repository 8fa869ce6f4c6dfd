#include "DeviceLink.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>

namespace polvek {

std::uint8_t FrameChecksum(const std::uint8_t *frame)
{
    std::uint8_t sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum = std::uint8_t(sum + frame[i]);
    return sum;
}

// ---- requests ----

Request::Request(int address, std::uint8_t command)
{
    bytes_[Frame::Addr] = std::uint8_t(address & 0xFF);
    bytes_[Frame::Command] = command;
}

Request &Request::param(int offset, std::uint8_t value)
{
    if (offset >= Frame::Param && offset < Frame::Checksum)
        bytes_[std::size_t(offset)] = value;
    return *this;
}

Request &Request::wordA(std::uint32_t value)
{
    PutU32(&bytes_[Frame::WordA], value);
    return *this;
}

Request &Request::wordB(std::int16_t value)
{
    PutU16(&bytes_[Frame::WordB], std::uint16_t(value));
    return *this;
}

Request &Request::EncodeValue(double x)
{
    const MantissaExp v = EncodeMantissa(x);
    return wordA(std::uint32_t(v.m)).wordB(v.e);
}

RequestBytes Request::frame() const
{
    RequestBytes f = bytes_;
    f[0] = Frame::Start;
    f[Frame::Checksum] = FrameChecksum(f.data());
    f[Frame::Stop] = Frame::End;
    return f;
}

// ---- judging replies ----

namespace {

std::uint8_t SumOf(const ReplyBytes &reply, int from, int to)
{
    std::uint8_t sum = 0;
    for (int i = from; i <= to; ++i)
        sum = std::uint8_t(sum + reply[std::size_t(i)]);
    return sum;
}

} // namespace

std::uint8_t FramingFaults(const RequestBytes &request, const ReplyBytes &reply)
{
    std::uint8_t faults = 0;
    if (reply[0] != Frame::Start || reply[Frame::ReplySize - 1] != Frame::End)
        faults |= ReplyFault::Frame;
    if (reply[Frame::Addr] != request[Frame::Addr] || reply[Frame::Command] != request[Frame::Command])
        faults |= ReplyFault::Echo;
    if (reply[11] != SumOf(reply, 1, 10))
        faults |= ReplyFault::Sum;
    return faults;
}

std::uint8_t SumRulesKept(const ReplyBytes &reply)
{
    const std::uint8_t sum = SumOf(reply, 1, 10);
    std::uint8_t x = 0;
    for (int i = 1; i <= 10; ++i)
        x ^= reply[std::size_t(i)];
    const std::uint8_t b = reply[11];
    std::uint8_t rules = 0;
    if (b == std::uint8_t(~sum))
        rules |= SumRule::Complement;
    if (b == std::uint8_t(-sum))
        rules |= SumRule::Negated;
    if (b == std::uint8_t(sum + reply[0]))
        rules |= SumRule::FromStart;
    if (b == SumOf(reply, 3, 10))
        rules |= SumRule::Payload;
    if (b == x)
        rules |= SumRule::Xor;
    return rules;
}

namespace {

// What stands where the failed checks look: an instrument with its own framing
// puts the same there every time, noise does not.
std::array<std::uint8_t, 4> FaultBytes(const RequestBytes &request, const ReplyBytes &reply, std::uint8_t faults)
{
    std::array<std::uint8_t, 4> b{};
    if (faults & ReplyFault::Frame) {
        b[0] = reply[0];
        b[1] = reply[Frame::ReplySize - 1];
    }
    if (faults & ReplyFault::Echo) {
        b[2] = reply[Frame::Addr] ^ request[Frame::Addr];
        b[3] = reply[Frame::Command] ^ request[Frame::Command];
    }
    return b;
}

// The checks whose own rule, taken in place of the protocol's, the reply breaks.
std::uint8_t OwnFaults(const RequestBytes &request, const ReplyBytes &reply, const ReplyFraming &framing)
{
    std::uint8_t faults = 0;
    const auto own = FaultBytes(request, reply, ReplyFault::Frame | ReplyFault::Echo);
    if ((framing.own & ReplyFault::Frame) && (own[0] != framing.ownBytes[0] || own[1] != framing.ownBytes[1]))
        faults |= ReplyFault::Frame;
    if ((framing.own & ReplyFault::Echo) && (own[2] != framing.ownBytes[2] || own[3] != framing.ownBytes[3]))
        faults |= ReplyFault::Echo;
    if (framing.own & ReplyFault::Sum) {
        const bool kept = framing.ownSum == SumRule::Constant ? reply[11] == framing.ownSumByte
                                                              : (SumRulesKept(reply) & framing.ownSum) != 0;
        if (!kept)
            faults |= ReplyFault::Sum;
    }
    return faults;
}

std::array<std::uint8_t, 8> Payload(const ReplyBytes &reply)
{
    std::array<std::uint8_t, 8> p{};
    std::copy_n(reply.begin() + Frame::Status, p.size(), p.begin());
    return p;
}

// The one rule to take of those a streak's replies all kept: any real sum
// before a constant, which counts only once the payloads have differed.
std::uint8_t RuleOf(const ReplyFraming &f)
{
    const std::uint8_t sums = f.streakSumRules & std::uint8_t(~SumRule::Constant);
    if (sums)
        return std::uint8_t(sums & -sums);
    if ((f.streakSumRules & SumRule::Constant) && f.streakPayloadVaried)
        return SumRule::Constant;
    return 0;
}

} // namespace

Verdict JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing, int model,
                   bool trailing, bool foreign)
{
    Verdict v;
    if (count != Frame::ReplySize) {
        // Not a reply at all; it neither breaks nor adds to a run of replies.
        v.faults = ReplyFault::Length;
        return v;
    }
    const std::uint8_t broken = FramingFaults(request, reply);
    const std::uint8_t failed = std::uint8_t((broken & framing.required) | OwnFaults(request, reply, framing));
    const bool sound = model >= 0 && !trailing && !foreign;
    v.faults = std::uint8_t(failed | (model < 0 ? ReplyFault::Status : 0) | (trailing ? ReplyFault::Length : 0)
                            | (foreign ? ReplyFault::Foreign : 0));
    if (framing.settled()) {
        v.good = v.faults == 0;
        return v;
    }
    if (!sound) {
        // Noise, a garbled reply, or another instrument's: it ends every run.
        framing.streak = 0;
        framing.keptRun = {};
        return v;
    }
    for (std::size_t i = 0; i < framing.keptRun.size(); ++i) {
        const auto check = std::uint8_t(1u << i);
        if (!(framing.required & check))
            continue;
        framing.keptRun[i] = (broken & check) ? 0 : std::uint8_t(std::min(framing.keptRun[i] + 1, 255));
        if (framing.keptRun[i] >= ReplyFraming::LearnCount)
            framing.held |= check;
    }
    if (failed == 0) {
        v.good = true;
        framing.streak = 0;
        return v;
    }
    if (failed & (framing.held | framing.own)) {
        // A check the instrument has shown it keeps, or its own rule, broken: spoilt.
        framing.streak = 0;
        return v;
    }
    const auto bytes = FaultBytes(request, reply, failed);
    const auto payload = Payload(reply);
    bool continues = framing.streak > 0 && framing.streakFaults == failed && framing.streakModel == model
        && framing.streakBytes == bytes;
    std::uint8_t rules = 0;
    bool varied = false;
    bool spoilt = false;
    if (continues && (failed & ReplyFault::Sum)) {
        rules = framing.streakSumRules
            & std::uint8_t(SumRulesKept(reply) | (reply[11] == framing.streakSumByte ? SumRule::Constant : 0));
        varied = framing.streakPayloadVaried || payload != framing.streakPayload;
        // A byte 11 that is neither the same as before nor any rule's, on
        // replies that agree in all else, is no sum of the instrument's own:
        // the reply is spoilt. It begins the run the next one is held to.
        if (rules == 0)
            continues = false;
        spoilt = rules == 0;
    }
    if (continues) {
        framing.streak = std::min(framing.streak + 1, ReplyFraming::LearnCount);
        framing.streakSumRules = rules;
        framing.streakPayloadVaried = varied;
    } else {
        framing.streak = 1;
        framing.streakFaults = failed;
        framing.streakModel = model;
        framing.streakBytes = bytes;
        // One reply shows no rule yet: its byte 11 may be any rule's, or a constant.
        framing.streakSumRules = std::uint8_t(SumRulesKept(reply) | SumRule::Constant);
        framing.streakSumByte = reply[11];
        framing.streakPayload = payload;
        framing.streakPayloadVaried = false;
    }
    if (spoilt)
        return v;
    const std::uint8_t sumRule = (failed & ReplyFault::Sum) ? RuleOf(framing) : 0;
    if (framing.streak < ReplyFraming::LearnCount || ((failed & ReplyFault::Sum) && sumRule == 0)) {
        v.learning = true;
        return v;
    }
    // The instrument has shown that it frames its replies this way: its own
    // rule is held from now on in place of the protocol's.
    framing.required &= std::uint8_t(~failed);
    framing.own |= failed;
    if (failed & ReplyFault::Frame) {
        framing.ownBytes[0] = bytes[0];
        framing.ownBytes[1] = bytes[1];
    }
    if (failed & ReplyFault::Echo) {
        framing.ownBytes[2] = bytes[2];
        framing.ownBytes[3] = bytes[3];
    }
    if (failed & ReplyFault::Sum) {
        framing.ownSum = sumRule;
        framing.ownSumByte = framing.streakSumByte;
    }
    framing.streak = 0;
    return {true, 0, false};
}

// ---- the link ----

qint64 DeviceLink::MonotonicMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

void DeviceLink::Tap(WireEvent::Kind kind, const std::uint8_t *bytes, int n, int replyMs, std::uint8_t faults,
                     bool learning)
{
    if (!tap_)
        return;
    WireEvent e;
    e.kind = kind;
    e.timeMs = QDateTime::currentMSecsSinceEpoch();
    e.bytes = QByteArray(reinterpret_cast<const char *>(bytes), n);
    e.replyMs = replyMs;
    e.faults = faults;
    e.learning = learning;
    tap_(e);
}

void DeviceLink::TapLost(const std::uint8_t *bytes, int n)
{
    if (lostTold_)
        return;
    lostTold_ = true;
    Tap(WireEvent::Lost, bytes, n);
}

void DeviceLink::LineOpened()
{
    lastReply_ = {};
    framing_ = {};
    lostTold_ = false;
    lastByteAt_ = -1;
}

int DeviceLink::Drain(int quietMs, int limitMs, int firstMs)
{
    if (!port_.PortOpen() || port_.line().lost())
        return 0;
    std::array<std::uint8_t, 256> dropped{};
    SerialLine &line = port_.line();
    const int n = line.discardUntilQuiet(quietMs, limitMs, dropped.data(), int(dropped.size()), firstMs);
    if (n > 0) {
        // It ended once quietMs passed without a byte (or at the limit, while bytes still came).
        lastByteAt_ = std::max<qint64>(0, MonotonicMs() - quietMs);
        Tap(WireEvent::Discarded, dropped.data(), std::min(n, int(dropped.size())));
    }
    if (line.lost())
        TapLost(nullptr, 0);
    return n;
}

void DeviceLink::Settle(bool waitAlways)
{
    if (!port_.PortOpen() || port_.line().lost())
        return;
    // Without waitAlways only what has come already starts a wait.
    Drain(QuietMs, QuietLimitMs, waitAlways ? -1 : 0);
}

int DeviceLink::AwaitLate()
{
    if (!port_.PortOpen() || port_.line().lost())
        return 0;
    // The reply it owed may come until LateWindowMs after the request; once it
    // has, the frame ends when the line's interval limit passes without a byte.
    const int first = int(std::max<qint64>(0, writtenAt_ + LateWindowMs - MonotonicMs()));
    return Drain(LineTimeouts::ReadInterval, first + ArrivingLimitMs, first);
}

void DeviceLink::ListenBeforeTalk()
{
    if (!port_.PortOpen() || port_.line().lost())
        return;
    const qint64 gap = lastByteAt_ < 0 ? 0 : std::max<qint64>(0, lastByteAt_ + TalkGapMs - MonotonicMs());
    // Waits out what is left of the gap; a frame that begins meanwhile, or has
    // begun, is read to its end (ArrivingLimitMs at most, for noise that never pauses).
    Drain(LineTimeouts::ReadInterval, int(gap) + ArrivingLimitMs, int(gap));
}

bool DeviceLink::LateReplyOfAnother(const RequestBytes &request, const std::uint8_t *bytes) const
{
    if (!awaitedLate_ || bytes[0] != Frame::Start || bytes[Frame::ReplySize - 1] != Frame::End
        || bytes[Frame::Addr] == request[Frame::Addr])
        return false;
    std::uint8_t sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum = std::uint8_t(sum + bytes[i]);
    return bytes[11] == sum && awaitedLate_(bytes[Frame::Addr]);
}

bool DeviceLink::Foreign(const RequestBytes &request, const ReplyBytes &reply) const
{
    return reply[Frame::Addr] != request[Frame::Addr] && listed_.test(reply[Frame::Addr]);
}

bool DeviceLink::SendFrame(const Request &request)
{
    requestFrame_ = request.frame();
    if (!port_.PortOpen())
        return false;
    SerialLine &line = port_.line();
    ListenBeforeTalk();
    // Noise that never paused may still be coming in: none of it is a reply to this request.
    line.discardInput();
    const bool written = line.write(requestFrame_.data(), Frame::RequestSize);
    writtenAt_ = MonotonicMs();
    Tap(WireEvent::Sent, requestFrame_.data(), Frame::RequestSize);
    if (!written && line.lost())
        TapLost(nullptr, 0);
    return written;
}

bool DeviceLink::ReadReply()
{
    bytesRead_ = port_.PortOpen() ? port_.line().read(replyBuffer_.data(), Frame::ReplySize) : 0;
    if (bytesRead_ > 0)
        lastByteAt_ = MonotonicMs();
    const int model = Model(GetU16(&replyBuffer_[Frame::Status]));
    lastGood_ = JudgeReply(requestFrame_, replyBuffer_, bytesRead_, framing_, model, false,
                           bytesRead_ == Frame::ReplySize && Foreign(requestFrame_, replyBuffer_))
                    .good;
    if (lastGood_) {
        lastReply_ = replyBuffer_;
        if (onCompleteReply_)
            onCompleteReply_();
    }
    return port_.PortOpen() && !port_.line().lost();
}

Reply DeviceLink::Exchange(const Request &request, ReplyFraming &framing, AfterMiss afterMiss)
{
    SendFrame(request);
    const RequestBytes sent = requestFrame_;
    SerialLine &line = port_.line();
    const auto readReply = [&] {
        bytesRead_ = port_.PortOpen() ? line.read(replyBuffer_.data(), Frame::ReplySize) : 0;
        if (bytesRead_ > 0)
            lastByteAt_ = MonotonicMs();
    };
    readReply();
    // Another instrument's late reply, come while this one was asked: shown as
    // dropped, and this instrument's own reply read for anew. A few at most,
    // so a line that keeps sending such frames cannot hold the exchange.
    static constexpr int MostLateReplies = 4;
    for (int late = 0; late < MostLateReplies && bytesRead_ == Frame::ReplySize && port_.PortOpen()
         && LateReplyOfAnother(sent, replyBuffer_.data());
         ++late) {
        Tap(WireEvent::Discarded, replyBuffer_.data(), bytesRead_);
        readReply();
    }

    Reply reply;
    reply.bytes = replyBuffer_;
    reply.count = bytesRead_;
    reply.ms = int(MonotonicMs() - writtenAt_);
    if (!port_.PortOpen() || line.lost()) {
        lastGood_ = false;
        reply.outcome = Reply::Lost;
        if (port_.PortOpen())
            TapLost(replyBuffer_.data(), bytesRead_);
        return reply;
    }
    // Bytes right behind a whole reply: it was longer than a reply, or noise
    // ran into it. They are shown after the reply, as dropped.
    std::array<std::uint8_t, 256> trailing{};
    int trailingCount = bytesRead_ == Frame::ReplySize ? line.readAvailable(trailing.data(), int(trailing.size())) : 0;
    // They may be the start of another instrument's late reply: let the rest
    // of it come. Bytes behind a reply spoil it otherwise, so waiting for
    // them costs no reply that would have been taken.
    if (awaitedLate_ && trailingCount > 0 && trailingCount < Frame::ReplySize && trailing[0] == Frame::Start
        && (trailingCount <= Frame::Addr
            || (trailing[Frame::Addr] != sent[Frame::Addr] && awaitedLate_(trailing[Frame::Addr]))))
        trailingCount += line.read(trailing.data() + trailingCount, Frame::ReplySize - trailingCount);
    if (trailingCount > 0)
        lastByteAt_ = MonotonicMs();
    if (bytesRead_ == Frame::ReplySize)
        reply.model = Model(reply.status());
    // Another instrument's late reply right behind this one does not spoil it.
    const bool spoilt = trailingCount > 0
        && !(trailingCount == Frame::ReplySize && LateReplyOfAnother(sent, trailing.data()));
    const bool foreign = bytesRead_ == Frame::ReplySize && Foreign(sent, replyBuffer_);
    const Verdict verdict = JudgeReply(sent, replyBuffer_, bytesRead_, framing, reply.model, spoilt, foreign);
    lastGood_ = verdict.good;
    if (bytesRead_ == 0)
        reply.outcome = Reply::Missing;
    else if (bytesRead_ < Frame::ReplySize)
        reply.outcome = Reply::Short;
    else
        reply.outcome = lastGood_ ? Reply::Good : Reply::Bad;
    if (reply.outcome == Reply::Bad) {
        reply.faults = verdict.faults;
        reply.learning = verdict.learning;
    }
    static constexpr WireEvent::Kind KindOf[] = {WireEvent::Received, WireEvent::Bad, WireEvent::Short,
                                                 WireEvent::Missing};
    Tap(KindOf[reply.outcome], replyBuffer_.data(), bytesRead_, reply.ms, reply.faults, reply.learning);
    if (trailingCount > 0)
        Tap(WireEvent::Discarded, trailing.data(), std::min(trailingCount, int(trailing.size())));
    if (reply.good()) {
        lastReply_ = replyBuffer_;
        if (onCompleteReply_)
            onCompleteReply_();
        return reply;
    }
    // A reply that comes after its read limit must not be taken for the
    // answer to the next request, nor be talked over on a half-duplex line:
    // let it arrive and drop it.
    const bool owed = reply.outcome == Reply::Missing || reply.outcome == Reply::Short;
    switch (afterMiss) {
    case AfterMiss::Settle:
        Settle();
        break;
    case AfterMiss::AwaitLate:
        if (owed)
            reply.lateBytes = AwaitLate();
        else
            Settle();
        break;
    case AfterMiss::GoOn:
        break;
    }
    if (line.lost())
        reply.outcome = Reply::Lost;
    return reply;
}

} // namespace polvek
