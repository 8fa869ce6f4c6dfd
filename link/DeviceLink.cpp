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
