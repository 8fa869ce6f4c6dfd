#pragma once

#include "Codec.h"
#include "ComPort.h"
#include "ReplyJudge.h"
#include "Wire.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>

namespace polvek {

// Command letters (byte 2 of a request).
namespace Cmd {
constexpr std::uint8_t Read = 'R';       // read a measured quantity (byte 3 = quantity)
constexpr std::uint8_t Ranges = 'P';     // set measuring ranges
constexpr std::uint8_t Mode = 'M';       // AC (0xFF) / DC (0x00)
constexpr std::uint8_t Address = 'A';    // byte 3 = new address
constexpr std::uint8_t CalSpan = 'S';    // calibrate, single-quantity models
constexpr std::uint8_t CalI = 'I';
constexpr std::uint8_t CalU = 'U';
constexpr std::uint8_t CalF = 'F';
constexpr std::uint8_t CalZero = 'N';
constexpr std::uint8_t CalZeroU = 'O';
constexpr std::uint8_t Adc = 'D';        // read an ADC code (byte 3 = channel)
} // namespace Cmd

// Sum of bytes 1..8 of a request, modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t *frame);

// One request, built whole: the address, the command letter and payload bytes
// 3-8, every byte not set being zero, so nothing of an earlier request (of
// this instrument or another on the line) travels in it. frame() adds the
// start byte, the checksum and the end byte.
class Request {
public:
    Request(int address, std::uint8_t command);
    // R for quantity q (0 also brings the status word).
    static Request Read(int address, std::uint8_t quantity) { return Request(address, Cmd::Read).param(Frame::Param, quantity); }

    // A payload byte, offsets 3..8; others are ignored.
    Request &param(int offset, std::uint8_t value);
    Request &wordA(std::uint32_t value);
    Request &wordB(std::int16_t value);
    // The mantissa-exponent encoding of x in words A and B. Throws Error for
    // infinities and NaN.
    Request &EncodeValue(double x);

    int address() const { return bytes_[Frame::Addr]; }
    std::uint8_t command() const { return bytes_[Frame::Command]; }
    std::uint8_t byte(int offset) const { return bytes_[std::size_t(offset)]; }
    // The 11 bytes as they go on the wire.
    RequestBytes frame() const;

private:
    RequestBytes bytes_{};
};

// What one exchange brought back.
struct Reply {
    enum Outcome : std::uint8_t {
        Good,    // a whole reply, judged to answer this request
        Bad,     // 13 bytes that do not answer this request
        Short,   // fewer than 13 bytes within the read limit
        Missing, // nothing within the read limit
        Lost,    // the line failed, or the port is not open
    };
    Outcome outcome = Missing;
    ReplyBytes bytes{}; // the reply buffer after the read
    int count = 0;      // bytes the read delivered
    int ms = 0;         // from the end of the write to the end of the read
    std::uint8_t faults = 0; // Bad: why (ReplyFault bits)
    bool learning = false;   // Bad: only for rules still being learnt (unconfirmed, or checks not yet shown)
    int model = -1;          // the model the status word names, -1 for none known
    int lateBytes = 0;       // bytes that came after the read limit while the line was let go quiet

    bool good() const { return outcome == Good; }
    std::uint16_t status() const { return GetU16(&bytes[Frame::Status]); }
    double mantissaValue() const
    {
        return DecodeValue(std::int32_t(GetU32(&bytes[Frame::Value])), std::int16_t(GetU16(&bytes[Frame::Exponent])));
    }
    float single() const { return SingleFromBits(GetU32(&bytes[Frame::Value])); }
    std::uint16_t adcCode() const { return GetU16(&bytes[Frame::Value]); }
};

// The request/reply protocol over the program's one port: every request is
// built whole, written only once the line is quiet, and its reply read and
// judged here. What it keeps between exchanges (the last frame sent, the reply
// buffer, the last good reply, what it learnt of the line) is its own.
class DeviceLink {
public:
    explicit DeviceLink(ComPort &port) : port_(port) {}

    // Called after every complete reply (the window's activity bar).
    void setOnCompleteReply(std::function<void()> f) { onCompleteReply_ = std::move(f); }
    // Sees every frame written and every reply read, on the thread that
    // drives the link. Unset costs nothing.
    void setTap(WireTap tap) { tap_ = std::move(tap); }
    // The model a status word names, -1 for a word that names none the program
    // knows; unset, every status word is taken (the link knows no models).
    using StatusModelFn = int (*)(std::uint16_t status);
    void setStatusModel(StatusModelFn f) { statusModel_ = f; }
    // Said of an address when a whole frame of it, framed and summed, comes in
    // another instrument's exchange: true when its instrument was left alone
    // after a miss and may still send the reply it owed, so the frame is
    // dropped, not judged. Unset: none is.
    void setAwaitedLate(std::function<bool(int address)> f) { awaitedLate_ = std::move(f); }
    // The addresses of the instruments on the line: a reply that carries
    // another of them in byte 1 is never the polled instrument's. Empty: any.
    void setListed(const std::bitset<256> &listed) { listed_ = listed; }

    // What a missing or bad reply is followed by.
    enum class AfterMiss {
        Settle,    // wait until the line is quiet, so a late reply is not taken for the next
        AwaitLate, // a missing or short reply: wait for the late rest of it (LateWindowMs at most), then quiet
        GoOn,      // ask on at once (an address nothing has been heard from, the address search)
    };
    // How long the line must be silent to count as quiet after a miss, and the
    // most a wait for it may take.
    static constexpr int QuietMs = 100;
    static constexpr int QuietLimitMs = 1000;
    // How late a reply may come and still be waited for, from its request.
    static constexpr int LateWindowMs = 1000;
    // Before a request the line must have been quiet for 3.5 character times
    // (10 bits each at 9600 baud: 3.6 ms), so that on a half-duplex line no
    // request goes out over a reply that is still arriving.
    static constexpr int TalkGapMs = 4;
    // A frame that has begun is read to its end: it ends once the line's own
    // interval limit passes without a byte. Input that never pauses (noise)
    // holds a request back this long at most.
    static constexpr int ArrivingLimitMs = 100;

    // One exchange: the request built whole, sent once the line is quiet, its
    // reply read and judged by what framing holds of the instrument at its
    // address (and learnt into it).
    Reply Exchange(const Request &request, ReplyFraming &framing, AfterMiss afterMiss = AfterMiss::Settle);
    // The same, judged by the link's own framing: for a line that leads to one instrument.
    Reply Exchange(const Request &request, AfterMiss afterMiss = AfterMiss::Settle)
    {
        return Exchange(request, framing_, afterMiss);
    }
    const ReplyFraming &Framing() const { return framing_; }
    // A port opened anew: what was learnt of the last one (its framing, its
    // last reply) does not hold, and its loss is told again.
    void LineOpened();
    // Lets the line go quiet: reads and drops input until none has come for
    // QuietMs (QuietLimitMs at most). With waitAlways false it returns at once
    // when nothing is waiting. Taps what it drops.
    void Settle(bool waitAlways = true);
    // A command that has no reply: sent as SendFrame does. False when the write failed.
    bool Command(const Request &request) { return SendFrame(request); }

    // Completes the request (start byte, checksum, end byte) and writes it
    // once the line is quiet; what was still arriving is dropped and tapped.
    // False when the write failed.
    bool SendFrame(const Request &request);
    // One read of up to 13 bytes into the reply buffer; sets BytesRead().
    bool ReadReply();

    // The last frame written, the reply buffer (a short read overwrites only
    // the bytes that came), how many bytes the last read delivered, and the
    // last complete reply to any request (untouched by later short reads).
    const RequestBytes &RequestFrame() const { return requestFrame_; }
    const ReplyBytes &ReplyBuffer() const { return replyBuffer_; }
    int BytesRead() const { return bytesRead_; }
    const ReplyBytes &LastReply() const { return lastReply_; }

    // True when the last read brought a good reply.
    bool ReplyComplete() const { return lastGood_; }
    bool LineLost() const { return port_.PortOpen() && port_.line().lost(); }

    ComPort &port() { return port_; }
    // Monotonic milliseconds; when the last frame was written, on that clock.
    static qint64 MonotonicMs();
    qint64 WrittenAt() const { return writtenAt_; }

private:
    void Tap(WireEvent::Kind kind, const std::uint8_t *bytes, int n, int replyMs = -1, std::uint8_t faults = 0,
             bool learning = false);
    // A lost line is told once until the port is opened again.
    void TapLost(const std::uint8_t *bytes, int n);
    // 13 bytes framed and summed as a reply, from an address other than the
    // request's whose instrument awaitedLate says may still answer late.
    bool LateReplyOfAnother(const RequestBytes &request, const std::uint8_t *bytes) const;
    // Waits until the line has been quiet for TalkGapMs since the last byte
    // that came; a frame still arriving is read to its end and dropped.
    void ListenBeforeTalk();
    // After a missing or short reply of an instrument known to answer: waits
    // for the rest of it, as late as LateWindowMs after the request, then for
    // the line to be quiet; returns the bytes dropped.
    int AwaitLate();
    // Drops input as SerialLine::discardUntilQuiet does, tapping it; notes when the last byte came.
    int Drain(int quietMs, int limitMs, int firstMs);
    int Model(std::uint16_t status) const { return statusModel_ ? statusModel_(status) : 0; }
    bool Foreign(const RequestBytes &request, const ReplyBytes &reply) const;

    ComPort &port_;
    std::function<void()> onCompleteReply_;
    WireTap tap_;
    StatusModelFn statusModel_ = nullptr;
    std::function<bool(int address)> awaitedLate_;
    std::bitset<256> listed_;

    RequestBytes requestFrame_{};
    ReplyBytes replyBuffer_{};
    int bytesRead_ = 0;
    ReplyBytes lastReply_{};
    qint64 writtenAt_ = 0;  // monotonic ms at the end of the last write
    qint64 lastByteAt_ = -1; // monotonic ms when the last byte came in; -1 for none since the port opened
    ReplyFraming framing_;
    bool lastGood_ = false; // the last read brought a good reply
    bool lostTold_ = false;
};

} // namespace polvek
