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

ReplyFraming FramingOf(const RequestBytes &request, const ReplyBytes &reply)
{
    ReplyFraming f;
    f.frame = reply[0] == Frame::Start && reply[Frame::ReplySize - 1] == Frame::End;
    f.echo = reply[Frame::Addr] == request[Frame::Addr] && reply[Frame::Command] == request[Frame::Command];
    std::uint8_t sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum = std::uint8_t(sum + reply[std::size_t(i)]);
    f.sum = reply[11] == sum;
    return f;
}

bool ReplyKeepsFraming(const RequestBytes &request, const ReplyBytes &reply, int count, const ReplyFraming &framing)
{
    if (count != Frame::ReplySize)
        return false;
    if (!framing.learnt())
        return true;
    const ReplyFraming f = FramingOf(request, reply);
    return (!framing.frame || f.frame) && (!framing.echo || f.echo) && (!framing.sum || f.sum);
}

bool JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing)
{
    if (count != Frame::ReplySize)
        return false;
    if (framing.learnt())
        return ReplyKeepsFraming(request, reply, count, framing);
    const ReplyFraming f = FramingOf(request, reply);
    framing.frame = framing.frame && f.frame;
    framing.echo = framing.echo && f.echo;
    framing.sum = framing.sum && f.sum;
    ++framing.seen;
    return true;
}

namespace {
qint64 MonotonicMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}
} // namespace

void DeviceLink::Tap(WireEvent::Kind kind, const std::uint8_t *bytes, int n, int replyMs)
{
    if (!tap)
        return;
    WireEvent e;
    e.kind = kind;
    e.timeMs = QDateTime::currentMSecsSinceEpoch();
    e.bytes = QByteArray(reinterpret_cast<const char *>(bytes), n);
    e.replyMs = replyMs;
    tap(e);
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
        Tap(WireEvent::Lost, nullptr, 0);
    return written;
}

bool DeviceLink::ReadReply()
{
    BytesRead = port_.PortOpen() ? port_.line().read(ReplyBuffer.data(), Frame::ReplySize) : 0;
    lastGood_ = JudgeReply(RequestFrame, ReplyBuffer, BytesRead, framing_);
    if (lastGood_) {
        LastReply = ReplyBuffer;
        if (onCompleteReply)
            onCompleteReply();
    }
    return port_.PortOpen() && !port_.line().lost();
}

Reply DeviceLink::Exchange(int address, std::uint8_t command, std::uint8_t param, AfterMiss afterMiss)
{
    SetAddress(address);
    SetCommand(command);
    SetParam(Frame::Param, param);
    const RequestBytes request = [&] {
        SendFrame();
        return RequestFrame;
    }();
    BytesRead = port_.PortOpen() ? port_.line().read(ReplyBuffer.data(), Frame::ReplySize) : 0;

    Reply reply;
    reply.bytes = ReplyBuffer;
    reply.count = BytesRead;
    reply.ms = int(MonotonicMs() - writtenAt_);
    if (!port_.PortOpen() || port_.line().lost()) {
        lastGood_ = false;
        reply.outcome = Reply::Lost;
        if (port_.PortOpen())
            Tap(WireEvent::Lost, ReplyBuffer.data(), BytesRead);
        return reply;
    }
    lastGood_ = JudgeReply(request, ReplyBuffer, BytesRead, framing_);
    if (BytesRead == 0)
        reply.outcome = Reply::Missing;
    else if (BytesRead < Frame::ReplySize)
        reply.outcome = Reply::Short;
    else
        reply.outcome = lastGood_ ? Reply::Good : Reply::Bad;
    static constexpr WireEvent::Kind KindOf[] = {WireEvent::Received, WireEvent::Bad, WireEvent::Short,
                                                 WireEvent::Missing};
    Tap(KindOf[reply.outcome], ReplyBuffer.data(), BytesRead, reply.ms);
    if (reply.good()) {
        LastReply = ReplyBuffer;
        if (onCompleteReply)
            onCompleteReply();
    } else if (afterMiss == AfterMiss::Settle) {
        // A reply that comes after its read limit must not be taken for the
        // answer to the next request: let it arrive and drop it.
        std::array<std::uint8_t, 256> late{};
        const int n = port_.line().discardUntilQuiet(QuietMs, QuietLimitMs, late.data(), int(late.size()));
        if (n > 0)
            Tap(WireEvent::Discarded, late.data(), std::min(n, int(late.size())));
        if (port_.line().lost()) {
            reply.outcome = Reply::Lost;
            Tap(WireEvent::Lost, nullptr, 0);
        }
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
