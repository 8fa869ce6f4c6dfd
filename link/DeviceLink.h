#pragma once

#include "Codec.h"
#include "ComPort.h"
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

// Request and reply layout.
namespace Frame {
constexpr int RequestSize = 11;
constexpr int ReplySize = 13;
constexpr std::uint8_t Start = 0x10;
constexpr std::uint8_t End = 0x16;
// request offsets
constexpr int Addr = 1, Command = 2, Param = 3, WordA = 3, WordB = 7, Checksum = 9, Stop = 10;
// reply offsets
constexpr int Status = 3, Value = 5, Exponent = 9;
} // namespace Frame

// Sum of bytes 1..8 of a request, modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t *frame);

using ReplyBytes = std::array<std::uint8_t, Frame::ReplySize>;
using RequestBytes = std::array<std::uint8_t, Frame::RequestSize>;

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
    bool learning = false;   // Bad: only for checks the instrument has not yet shown it does without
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

// Why a reply is not taken, as bits: the three framing checks a reply may be
// held to, and faults no instrument's framing excuses.
namespace ReplyFault {
constexpr std::uint8_t Frame = 0x01;  // byte 0 is not 0x10 or byte 12 not 0x16 (nor the instrument's own)
constexpr std::uint8_t Echo = 0x02;   // byte 1 is not the request's address or byte 2 not its command letter (nor the instrument's own)
constexpr std::uint8_t Sum = 0x04;    // byte 11 is not the sum of bytes 1-10 modulo 256 (nor by the instrument's own rule)
constexpr std::uint8_t Length = 0x08; // fewer than 13 bytes, or more bytes right behind the 13
constexpr std::uint8_t Status = 0x10; // the status word names no model the program knows
constexpr std::uint8_t Foreign = 0x20; // byte 1 is the address of another instrument on the line
constexpr std::uint8_t Checks = Frame | Echo | Sum;
} // namespace ReplyFault

// What stands in byte 11 of an instrument's replies when it is not the sum of
// bytes 1-10: rules simple enough that replies can show them. Bit flags, so
// that the rules a run of replies all keep can be intersected.
namespace SumRule {
constexpr std::uint8_t Constant = 0x01;   // the same byte whatever the payload: no sum at all
constexpr std::uint8_t Complement = 0x02; // the sum of bytes 1-10, complemented
constexpr std::uint8_t Negated = 0x04;    // the sum of bytes 1-10, negated (two's complement)
constexpr std::uint8_t FromStart = 0x08;  // the sum of bytes 0-10
constexpr std::uint8_t Payload = 0x10;    // the sum of bytes 3-10
constexpr std::uint8_t Xor = 0x20;        // bytes 1-10 exclusive-or'ed
constexpr std::uint8_t All = 0x3F;
} // namespace SumRule

// The alternative sum rules (SumRule bits other than Constant) that byte 11 of
// reply keeps.
std::uint8_t SumRulesKept(const ReplyBytes &reply);

// What the link has learnt of how one instrument frames its replies. The
// protocol fixes only reply bytes 3-10; whether an instrument also frames them
// (0x10 ... 0x16), echoes the address and command, and sums bytes 1-10 is
// learnt after a port opens. Every check starts on. One that LearnCount sound
// replies in a row keep (13 bytes, nothing behind them, a status word naming a
// known model) is held from then on. In place of one that LearnCount sound
// replies in a row break, the instrument's own rule is taken, but only where
// those replies show it: the same bytes where the start and end bytes would
// be, the same difference from the address and command letter, and for the
// sum a byte that keeps one simple rule through every reply (or stays the
// same while the payloads differ). The own rule is checked from then on
// exactly as the protocol's would be. A sum that fails and follows no rule is
// a spoilt reply, however many agree. Once every check is held or replaced,
// nothing more is learnt until the port is reopened.
struct ReplyFraming {
    // Three: replies that agree in status word, failed checks and the bytes in
    // their place do not come from noise or a stray reply three times running,
    // and an instrument with its own framing is read from its third reply on.
    static constexpr int LearnCount = 3;
    std::uint8_t required = ReplyFault::Checks; // checks held to the protocol's rule
    std::uint8_t held = 0;                      // checks kept LearnCount times in a row: never replaced
    std::uint8_t own = 0;                       // checks replaced by the instrument's own rule
    std::array<std::uint8_t, 4> ownBytes{};     // Frame: bytes 0 and 12; Echo: byte 1 ^ address, byte 2 ^ command
    std::uint8_t ownSum = 0;                    // Sum: the rule byte 11 keeps (one SumRule bit)
    std::uint8_t ownSumByte = 0;                // SumRule::Constant: the byte
    std::array<std::uint8_t, 3> keptRun{};      // sound replies in a row keeping Frame, Echo, Sum
    int streak = 0;                             // sound replies in a row breaking checks the same way
    std::uint8_t streakFaults = 0;
    int streakModel = -1;
    std::array<std::uint8_t, 4> streakBytes{}; // bytes 0 and 12, byte 1 ^ address, byte 2 ^ command
    std::uint8_t streakSumRules = 0;           // the sum rules every reply of the streak keeps
    std::uint8_t streakSumByte = 0;            // byte 11 of the streak's first reply
    std::array<std::uint8_t, 8> streakPayload{}; // bytes 3-10 of the streak's first reply
    bool streakPayloadVaried = false;          // some reply of the streak had other bytes 3-10

    bool settled() const { return (required & ~held) == 0; }
    bool learnt() const { return settled(); }
    friend bool operator==(const ReplyFraming &, const ReplyFraming &) = default;
};

// The framing checks (ReplyFault::Checks) one reply fails by the protocol's rules.
std::uint8_t FramingFaults(const RequestBytes &request, const ReplyBytes &reply);

// The verdict on count bytes read after request.
struct Verdict {
    bool good = false;
    std::uint8_t faults = 0; // ReplyFault bits, when not good
    bool learning = false;   // bad only for checks neither held nor replaced yet, and agreeing with the replies before it
};

// The one place that judges replies. model is the model the reply's status
// word names (-1: none known, a bad reply whatever its framing); trailing says
// that more bytes came right behind the 13; foreign says that byte 1 is the
// address of another instrument on the line, which no framing excuses.
// Learns as ReplyFraming says.
Verdict JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing, int model,
                   bool trailing = false, bool foreign = false);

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
