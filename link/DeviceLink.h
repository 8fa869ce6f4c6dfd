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

    bool good() const { return outcome == Good; }
    std::uint16_t status() const { return GetU16(&bytes[Frame::Status]); }
    double mantissaValue() const
    {
        return DecodeValue(std::int32_t(GetU32(&bytes[Frame::Value])), std::int16_t(GetU16(&bytes[Frame::Exponent])));
    }
    float single() const { return SingleFromBits(GetU32(&bytes[Frame::Value])); }
    std::uint16_t adcCode() const { return GetU16(&bytes[Frame::Value]); }
};

// What the link has learnt of how the instrument frames its replies. The
// protocol fixes only reply bytes 3-10; whether an instrument also frames
// them (0x10 ... 0x16), echoes the address and command, and sums bytes 1-10
// is learnt from the first complete replies on a newly opened port, and what
// all of them kept is then held against every later reply.
struct ReplyFraming {
    static constexpr int LearnCount = 3;
    int seen = 0;      // complete replies learnt from, up to LearnCount
    bool frame = true; // byte 0 is 0x10 and byte 12 is 0x16
    bool echo = true;  // byte 1 is the request's address and byte 2 its command letter
    bool sum = true;   // byte 11 is the sum of bytes 1-10 modulo 256
    bool learnt() const { return seen >= LearnCount; }
};

// Which framing properties one reply keeps.
ReplyFraming FramingOf(const RequestBytes &request, const ReplyBytes &reply);

// Whether count bytes read after request are a good reply to it: 13 bytes
// that keep every property framing requires. While framing is still being
// learnt a complete reply is good and is learnt from. The one place that
// judges replies.
bool JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing);
// The same without learning.
bool ReplyKeepsFraming(const RequestBytes &request, const ReplyBytes &reply, int count, const ReplyFraming &framing);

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
    // other bytes keep their values), send, read, judge.
    Reply Exchange(int address, std::uint8_t command, std::uint8_t param, AfterMiss afterMiss = AfterMiss::Settle);
    // Forgets the framing learnt: a newly opened port may lead to another instrument.
    void ForgetFraming() { framing_ = {}; }
    const ReplyFraming &Framing() const { return framing_; }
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

private:
    void Tap(WireEvent::Kind kind, const std::uint8_t *bytes, int n, int replyMs = -1);

    ComPort &port_;
    qint64 writtenAt_ = 0; // monotonic ms at the end of the last write
    ReplyFraming framing_;
    bool lastGood_ = false; // the last read brought a good reply
};

} // namespace polvek
