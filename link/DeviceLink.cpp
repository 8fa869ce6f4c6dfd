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

std::uint8_t FramingFaults(const RequestBytes &request, const ReplyBytes &reply)
{
    std::uint8_t faults = 0;
    if (reply[0] != Frame::Start || reply[Frame::ReplySize - 1] != Frame::End)
        faults |= ReplyFault::Frame;
    if (reply[Frame::Addr] != request[Frame::Addr] || reply[Frame::Command] != request[Frame::Command])
        faults |= ReplyFault::Echo;
    std::uint8_t sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum = std::uint8_t(sum + reply[std::size_t(i)]);
    if (reply[11] != sum)
        faults |= ReplyFault::Sum;
    return faults;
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

} // namespace

Verdict JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing, int model,
                   bool trailing)
{
    Verdict v;
    if (count != Frame::ReplySize) {
        // Not a reply at all; it neither breaks nor adds to a run of replies.
        v.faults = ReplyFault::Length;
        return v;
    }
    const std::uint8_t broken = FramingFaults(request, reply);
    const std::uint8_t failed = broken & framing.required;
    const bool sound = model >= 0 && !trailing;
    v.faults = std::uint8_t(failed | (model < 0 ? ReplyFault::Status : 0) | (trailing ? ReplyFault::Length : 0));
    if (framing.settled()) {
        v.good = v.faults == 0;
        return v;
    }
    if (!sound) {
        // Noise or a garbled reply: it ends every run.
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
    if (failed & framing.held) {
        framing.streak = 0;
        return v;
    }
    const auto bytes = FaultBytes(request, reply, failed);
    if (framing.streak > 0 && framing.streakFaults == failed && framing.streakModel == model
        && framing.streakBytes == bytes) {
        ++framing.streak;
    } else {
        framing.streak = 1;
        framing.streakFaults = failed;
        framing.streakModel = model;
        framing.streakBytes = bytes;
    }
    if (framing.streak < ReplyFraming::LearnCount) {
        v.learning = true;
        return v;
    }
    // The instrument has shown that it frames its replies this way.
    framing.required &= std::uint8_t(~failed);
    framing.streak = 0;
    return {true, 0, false};
}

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
    if (!tap)
        return;
    WireEvent e;
    e.kind = kind;
    e.timeMs = QDateTime::currentMSecsSinceEpoch();
    e.bytes = QByteArray(reinterpret_cast<const char *>(bytes), n);
    e.replyMs = replyMs;
    e.faults = faults;
    e.learning = learning;
    tap(e);
}

void DeviceLink::TapLost(const std::uint8_t *bytes, int n)
{
    if (lostTold_)
        return;
    lostTold_ = true;
    Tap(WireEvent::Lost, bytes, n);
}

void DeviceLink::Settle(bool waitAlways)
{
    if (!port_.PortOpen() || port_.line().lost())
        return;
    std::array<std::uint8_t, 256> late{};
    SerialLine &line = port_.line();
    int n = 0;
    if (!waitAlways) {
        n = line.readAvailable(late.data(), int(late.size()));
        if (n == 0)
            return; // nothing came since the line was last let go quiet
    }
    const int more = line.discardUntilQuiet(QuietMs, QuietLimitMs, late.data() + n, int(late.size()) - n);
    n += more;
    if (n > 0)
        Tap(WireEvent::Discarded, late.data(), std::min(n, int(late.size())));
    if (line.lost())
        TapLost(nullptr, 0);
}

bool DeviceLink::LateReplyOfAnother(const RequestBytes &request, const std::uint8_t *bytes) const
{
    if (!awaitedLate || bytes[0] != Frame::Start || bytes[Frame::ReplySize - 1] != Frame::End
        || bytes[Frame::Addr] == request[Frame::Addr])
        return false;
    std::uint8_t sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum = std::uint8_t(sum + bytes[i]);
    return bytes[11] == sum && awaitedLate(bytes[Frame::Addr]);
}

bool DeviceLink::SendFrame()
{
    RequestFrame[0] = Frame::Start;
    RequestFrame[Frame::Checksum] = FrameChecksum(RequestFrame.data());
    RequestFrame[Frame::Stop] = Frame::End;
    if (!port_.PortOpen())
        return false;
    SerialLine &line = port_.line();
    if (tap) {
        // What is thrown away is shown, so a late reply is visible on the monitor.
        std::array<std::uint8_t, 256> left{};
        const int n = line.readAvailable(left.data(), int(left.size()));
        if (n > 0)
            Tap(WireEvent::Discarded, left.data(), n);
    }
    line.discardInput();
    const bool written = line.write(RequestFrame.data(), Frame::RequestSize);
    writtenAt_ = MonotonicMs();
    Tap(WireEvent::Sent, RequestFrame.data(), Frame::RequestSize);
    if (!written && line.lost())
        TapLost(nullptr, 0);
    return written;
}

bool DeviceLink::ReadReply()
{
    BytesRead = port_.PortOpen() ? port_.line().read(ReplyBuffer.data(), Frame::ReplySize) : 0;
    const int model = statusModel ? statusModel(GetU16(&ReplyBuffer[Frame::Status])) : 0;
    lastGood_ = JudgeReply(RequestFrame, ReplyBuffer, BytesRead, framing_, model).good;
    if (lastGood_) {
        LastReply = ReplyBuffer;
        if (onCompleteReply)
            onCompleteReply();
    }
    return port_.PortOpen() && !port_.line().lost();
}

Reply DeviceLink::Exchange(int address, std::uint8_t command, std::uint8_t param, ReplyFraming &framing,
                          AfterMiss afterMiss)
{
    SetAddress(address);
    SetCommand(command);
    SetParam(Frame::Param, param);
    const RequestBytes request = [&] {
        SendFrame();
        return RequestFrame;
    }();
    BytesRead = port_.PortOpen() ? port_.line().read(ReplyBuffer.data(), Frame::ReplySize) : 0;
    // Another instrument's late reply, come while this one was asked: shown as
    // dropped, and this instrument's own reply read for anew. A few at most,
    // so a line that keeps sending such frames cannot hold the exchange.
    static constexpr int MostLateReplies = 4;
    for (int late = 0; late < MostLateReplies && BytesRead == Frame::ReplySize && port_.PortOpen()
         && LateReplyOfAnother(request, ReplyBuffer.data());
         ++late) {
        Tap(WireEvent::Discarded, ReplyBuffer.data(), BytesRead);
        BytesRead = port_.line().read(ReplyBuffer.data(), Frame::ReplySize);
    }

    Reply reply;
    reply.bytes = ReplyBuffer;
    reply.count = BytesRead;
    reply.ms = int(MonotonicMs() - writtenAt_);
    if (!port_.PortOpen() || port_.line().lost()) {
        lastGood_ = false;
        reply.outcome = Reply::Lost;
        if (port_.PortOpen())
            TapLost(ReplyBuffer.data(), BytesRead);
        return reply;
    }
    // Bytes right behind a whole reply: it was longer than a reply, or noise
    // ran into it. They are shown after the reply, as dropped.
    std::array<std::uint8_t, 256> trailing{};
    int trailingCount =
        BytesRead == Frame::ReplySize ? port_.line().readAvailable(trailing.data(), int(trailing.size())) : 0;
    // They may be the start of another instrument's late reply: let the rest
    // of it come. Bytes behind a reply spoil it otherwise, so waiting for
    // them costs no reply that would have been taken.
    if (awaitedLate && trailingCount > 0 && trailingCount < Frame::ReplySize && trailing[0] == Frame::Start
        && (trailingCount <= Frame::Addr
            || (trailing[Frame::Addr] != request[Frame::Addr] && awaitedLate(trailing[Frame::Addr]))))
        trailingCount += port_.line().read(trailing.data() + trailingCount, Frame::ReplySize - trailingCount);
    if (BytesRead == Frame::ReplySize)
        reply.model = statusModel ? statusModel(reply.status()) : 0;
    // Another instrument's late reply right behind this one does not spoil it.
    const bool spoilt = trailingCount > 0
        && !(trailingCount == Frame::ReplySize && LateReplyOfAnother(request, trailing.data()));
    const Verdict verdict = JudgeReply(request, ReplyBuffer, BytesRead, framing, reply.model, spoilt);
    lastGood_ = verdict.good;
    if (BytesRead == 0)
        reply.outcome = Reply::Missing;
    else if (BytesRead < Frame::ReplySize)
        reply.outcome = Reply::Short;
    else
        reply.outcome = lastGood_ ? Reply::Good : Reply::Bad;
    if (reply.outcome == Reply::Bad) {
        reply.faults = verdict.faults;
        reply.learning = verdict.learning;
    }
    static constexpr WireEvent::Kind KindOf[] = {WireEvent::Received, WireEvent::Bad, WireEvent::Short,
                                                 WireEvent::Missing};
    Tap(KindOf[reply.outcome], ReplyBuffer.data(), BytesRead, reply.ms, reply.faults, reply.learning);
    if (trailingCount > 0)
        Tap(WireEvent::Discarded, trailing.data(), trailingCount);
    if (reply.good()) {
        LastReply = ReplyBuffer;
        if (onCompleteReply)
            onCompleteReply();
    } else if (afterMiss == AfterMiss::Settle) {
        // A reply that comes after its read limit must not be taken for the
        // answer to the next request: let it arrive and drop it.
        Settle();
        if (port_.line().lost())
            reply.outcome = Reply::Lost;
    }
    return reply;
}

bool DeviceLink::Command(int address, std::optional<std::uint8_t> command)
{
    SetAddress(address);
    if (command)
        SetCommand(*command);
    return SendFrame();
}

void DeviceLink::EncodeValue(double x)
{
    const MantissaExp v = EncodeMantissa(x);
    SetWordA(std::uint32_t(v.m));
    SetWordB(v.e);
}

} // namespace polvek
