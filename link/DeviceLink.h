#pragma once

#include "Codec.h"
#include "ComPort.h"
#include "Wire.h"

#include <array>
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
    ReplyBytes bytes{}; // ReplyBuffer after the read
    int count = 0;      // bytes the read delivered
    int ms = 0;         // from the end of the write to the end of the read
    std::uint8_t faults = 0; // Bad: why (ReplyFault bits)
    bool learning = false;   // Bad: only for checks the instrument has not yet shown it does without
    int model = -1;          // the model the status word names, -1 for none known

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
// held to, and two faults no instrument's framing excuses.
namespace ReplyFault {
constexpr std::uint8_t Frame = 0x01;  // byte 0 is not 0x10 or byte 12 not 0x16
constexpr std::uint8_t Echo = 0x02;   // byte 1 is not the request's address or byte 2 not its command letter
constexpr std::uint8_t Sum = 0x04;    // byte 11 is not the sum of bytes 1-10 modulo 256
constexpr std::uint8_t Length = 0x08; // fewer than 13 bytes, or more bytes right behind the 13
constexpr std::uint8_t Status = 0x10; // the status word names no model the program knows
constexpr std::uint8_t Checks = Frame | Echo | Sum;
} // namespace ReplyFault

// What the link has learnt of how one instrument frames its replies. The
// protocol fixes only reply bytes 3-10; whether an instrument also frames them
// (0x10 ... 0x16), echoes the address and command, and sums bytes 1-10 is
// learnt after a port opens. Every check starts on. One that LearnCount sound
// replies in a row keep (13 bytes, nothing behind them, a status word naming a
// known model) is held from then on. One that LearnCount sound replies in a
// row break the same way (the same checks, the same bytes in their place, the
// same model named) goes off: the instrument frames its replies that way.
// Once every check is held or off, nothing more is learnt until the port is
// reopened. So a spoilt reply, or a few among good ones, never turn a check off.
struct ReplyFraming {
    // Three: replies that agree in status word, failed checks and the bytes in
    // their place do not come from noise or a stray reply three times running,
    // and an instrument with its own framing is read from its third reply on.
    static constexpr int LearnCount = 3;
    std::uint8_t required = ReplyFault::Checks; // the checks in force
    std::uint8_t held = 0;                      // checks kept LearnCount times in a row: never turned off
    std::array<std::uint8_t, 3> keptRun{};      // sound replies in a row keeping Frame, Echo, Sum
    int streak = 0;                             // sound replies in a row breaking checks the same way
    std::uint8_t streakFaults = 0;
    int streakModel = -1;
    std::array<std::uint8_t, 4> streakBytes{}; // bytes 0 and 12, byte 1 ^ address, byte 2 ^ command

    bool settled() const { return (required & ~held) == 0; }
    bool learnt() const { return settled(); }
    friend bool operator==(const ReplyFraming &, const ReplyFraming &) = default;
};

// The framing checks (ReplyFault::Checks) one reply fails.
std::uint8_t FramingFaults(const RequestBytes &request, const ReplyBytes &reply);

// The verdict on count bytes read after request.
struct Verdict {
    bool good = false;
    std::uint8_t faults = 0; // ReplyFault bits, when not good
    bool learning = false;   // bad only for checks neither held nor off yet, and agreeing with the replies before it
};

// The one place that judges replies. model is the model the reply's status
// word names (-1: none known, a bad reply whatever its framing); trailing says
// that more bytes came right behind the 13. Learns as ReplyFraming says.
Verdict JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing, int model,
                   bool trailing = false);

// The request/reply protocol over the program's one port. RequestFrame is
// persistent: a command writes only the fields it needs, and the rest keep
// their earlier values and are still sent and summed. ReplyBuffer is
// persistent too: a short read overwrites only the bytes that came.
class DeviceLink {
public:
    explicit DeviceLink(ComPort &port) : port_(port) {}

    std::array<std::uint8_t, Frame::RequestSize> RequestFrame{};
    std::array<std::uint8_t, Frame::ReplySize> ReplyBuffer{};
    int BytesRead = 0;
    // The last complete reply to any request, untouched by later short reads.
    std::array<std::uint8_t, Frame::ReplySize> LastReply{};

    // Called after every complete reply (the window's activity bar).
    std::function<void()> onCompleteReply;
    // Sees every frame written and every reply read, on the thread that
    // drives the link. Unset costs nothing.
    WireTap tap;

    // What a missing or bad reply is followed by.
    enum class AfterMiss {
        Settle,  // wait until the line is quiet, so a late reply is not taken for the next
        GoOn,    // ask on at once (the address search, which confirms every hit instead)
    };
    // How long the line must be silent to count as quiet, and the most a wait for it may take.
    static constexpr int QuietMs = 100;
    static constexpr int QuietLimitMs = 1000;

    // One exchange: address, command letter and byte 3 into RequestFrame (the
    // other bytes keep their values), send, read, judge by what framing holds
    // of the instrument at address (and learn into it).
    Reply Exchange(int address, std::uint8_t command, std::uint8_t param, ReplyFraming &framing,
                   AfterMiss afterMiss = AfterMiss::Settle);
    // The same, judged by the link's own framing: for a line that leads to one instrument.
    Reply Exchange(int address, std::uint8_t command, std::uint8_t param, AfterMiss afterMiss = AfterMiss::Settle)
    {
        return Exchange(address, command, param, framing_, afterMiss);
    }
    // Forgets the framing learnt: a newly opened port may lead to another instrument.
    void ForgetFraming() { framing_ = {}; }
    const ReplyFraming &Framing() const { return framing_; }
    // The model a status word names, -1 for a word that names none the program
    // knows; unset, every status word is taken (the link knows no models).
    using StatusModelFn = int (*)(std::uint16_t status);
    StatusModelFn statusModel = nullptr;
    // True for an address whose instrument is being left alone after a miss
    // and may still send the reply it owed: a whole frame of it read in
    // another instrument's exchange is dropped, not judged. Unset: none is.
    std::function<bool(int address)> awaitedLate;
    // A port opened anew: its loss is told again.
    void LineOpened() { lostTold_ = false; }
    // Lets the line go quiet: reads and drops input until none has come for
    // QuietMs (QuietLimitMs at most). With waitAlways false it returns at once
    // when nothing is waiting. Taps what it drops.
    void Settle(bool waitAlways = true);
    // A command that has no reply: address and, when given, the command letter
    // into RequestFrame, then send. False when the write failed.
    bool Command(int address, std::optional<std::uint8_t> command);

    // Completes RequestFrame (start byte, checksum, end byte) and writes it
    // after discarding unread input. False when the write failed.
    bool SendFrame();
    // One read of up to 13 bytes into ReplyBuffer; sets BytesRead.
    bool ReadReply();
    // Writes the mantissa-exponent encoding of x into words A and B.
    void EncodeValue(double x);

    // True when the last read brought a whole reply: 13 bytes that begin and
    // end like a frame. Line noise or a reply shifted by a stray byte is not one.
    bool ReplyComplete() const { return lastGood_; }
    bool LineLost() const { return port_.PortOpen() && port_.line().lost(); }

    // Field helpers for building requests.
    void SetAddress(int address) { RequestFrame[Frame::Addr] = std::uint8_t(address & 0xFF); }
    void SetCommand(std::uint8_t letter) { RequestFrame[Frame::Command] = letter; }
    void SetParam(int offset, std::uint8_t value) { RequestFrame[std::size_t(offset)] = value; }
    void SetWordA(std::uint32_t v) { PutU32(&RequestFrame[Frame::WordA], v); }
    void SetWordB(std::int16_t v) { PutU16(&RequestFrame[Frame::WordB], std::uint16_t(v)); }

    // Reply fields, read from ReplyBuffer as it stands.
    std::uint16_t ReplyStatus() const { return GetU16(&ReplyBuffer[Frame::Status]); }
    std::int32_t ReplyMantissa() const { return std::int32_t(GetU32(&ReplyBuffer[Frame::Value])); }
    std::int16_t ReplyExponent() const { return std::int16_t(GetU16(&ReplyBuffer[Frame::Exponent])); }
    double ReplyMantissaValue() const { return DecodeValue(ReplyMantissa(), ReplyExponent()); }
    float ReplySingle() const { return SingleFromBits(GetU32(&ReplyBuffer[Frame::Value])); }
    std::uint16_t ReplyAdcCode() const { return GetU16(&ReplyBuffer[Frame::Value]); }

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

    ComPort &port_;
    qint64 writtenAt_ = 0; // monotonic ms at the end of the last write
    ReplyFraming framing_;
    bool lastGood_ = false; // the last read brought a good reply
    bool lostTold_ = false;
};

} // namespace polvek
