#pragma once

#include <array>
#include <cstdint>

namespace polvek {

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

using ReplyBytes = std::array<std::uint8_t, Frame::ReplySize>;
using RequestBytes = std::array<std::uint8_t, Frame::RequestSize>;

// Why a reply is not taken, as bits: the three checks a reply is held to
// (framing, echo, sum), faults no instrument's rules excuse, and a reply held
// back because the rules that fit the instrument disagree on it.
namespace ReplyFault {
constexpr std::uint8_t Frame = 0x01;  // bytes 0 and 12 are not those the instrument's framing puts there
constexpr std::uint8_t Echo = 0x02;   // bytes 1 and 2 do not answer the request's address and command as the instrument does
constexpr std::uint8_t Sum = 0x04;    // byte 11 keeps no sum rule the instrument is held to
constexpr std::uint8_t Length = 0x08; // fewer than 13 bytes, or more bytes right behind the 13
constexpr std::uint8_t Status = 0x10; // the status word names no model the program knows
constexpr std::uint8_t Foreign = 0x20; // byte 1 is the address of another instrument on the line
constexpr std::uint8_t Unconfirmed = 0x40; // rules that fit the instrument's replies disagree on this one
constexpr std::uint8_t Checks = Frame | Echo | Sum;
} // namespace ReplyFault

// What stands in byte 11: the protocol's sum and the other rules simple
// enough that replies can show them. Bit flags, so that the rules a run of
// replies all keep can be intersected.
namespace SumRule {
constexpr std::uint8_t Constant = 0x01;   // the same byte whatever the payload: no sum at all
constexpr std::uint8_t Complement = 0x02; // the sum of bytes 1-10, complemented
constexpr std::uint8_t Negated = 0x04;    // the sum of bytes 1-10, negated (two's complement)
constexpr std::uint8_t FromStart = 0x08;  // the sum of bytes 0-10
constexpr std::uint8_t Payload = 0x10;    // the sum of bytes 3-10
constexpr std::uint8_t Xor = 0x20;        // bytes 1-10 exclusive-or'ed
constexpr std::uint8_t Protocol = 0x40;   // the sum of bytes 1-10: the protocol's own
constexpr std::uint8_t Computed = 0x7E;   // every rule but Constant
} // namespace SumRule

// What stands in bytes 1 and 2.
enum class EchoRule : std::uint8_t {
    Protocol,   // the request's address and command letter
    Difference, // each differs from the request's by the same bits every time
    Constant,   // the same two bytes whatever was asked: no echo
    Either,     // Difference or Constant: the requests so far could not tell them apart
};

// The user's say over the checks, per instrument.
enum class ReplyCheck : std::uint8_t {
    Auto,   // the protocol's rules, or those the instrument has shown (the default)
    Strict, // the protocol's rules only: nothing is learnt
    Off,    // none of the three checks: a reply of 13 bytes naming a known model is taken (may show wrong numbers)
};

// The rules one instrument's replies are held to, check by check: the
// protocol's unless `own` has the check's bit.
struct ReplyRules {
    std::uint8_t own = 0;                  // ReplyFault::Checks bits held to the instrument's own rule
    std::uint8_t frameStart = 0, frameEnd = 0; // own Frame: bytes 0 and 12
    EchoRule echo = EchoRule::Protocol;    // own Echo
    std::uint8_t echoAddr = 0, echoCmd = 0; // Constant, Either: the bytes; Difference: the bits
    std::uint8_t echoDiffAddr = 0, echoDiffCmd = 0; // Either: the bits of the difference
    std::uint8_t sum = SumRule::Protocol;  // own Sum: the rules that fit (more than one may, until replies tell them apart)
    std::uint8_t sumByte = 0;              // SumRule::Constant: the byte
    friend bool operator==(const ReplyRules &, const ReplyRules &) = default;
};

// What the judge has learnt of one instrument since its port opened.
struct ReplyFraming {
    // Sound replies in a row that must keep a rule before it is adopted in
    // place of the one in force (the protocol's, or an own rule given up).
    // More than a line fault repeats: the same spoilt byte four times running
    // is still no rule.
    static constexpr int LearnCount = 5;
    // Sound replies kept, newest last: the evidence rules are judged on.
    static constexpr int HistorySize = 16;

    struct Seen {
        std::uint8_t addr = 0, cmd = 0; // of the request it answered
        ReplyBytes reply{};
        friend bool operator==(const Seen &, const Seen &) = default;
    };

    ReplyCheck check = ReplyCheck::Auto;
    ReplyRules rules;
    std::uint8_t held = 0;     // checks whose rule in force LearnCount sound replies in a row kept
    std::array<Seen, HistorySize> seen{};
    int seenCount = 0;         // entries of seen in use, oldest first
    int unconfirmed = 0;       // replies held back since the port opened
    int givenUp = 0;           // own rules given up since the port opened

    // Every check has a rule that replies have kept: nothing is being learnt.
    bool settled() const { return check != ReplyCheck::Auto || held == ReplyFault::Checks; }
    bool learnt() const { return settled(); }
    friend bool operator==(const ReplyFraming &, const ReplyFraming &) = default;
};

// What one instrument's replies are held to, as the monitor, the status
// word's tooltip and --trace show it.
struct ReplyPolicy {
    ReplyCheck check = ReplyCheck::Auto;
    ReplyRules rules;
    std::uint8_t held = 0; // checks whose rule in force recent replies kept
    int unconfirmed = 0;   // replies held back since the port opened
    int givenUp = 0;       // own rules given up since the port opened
    friend bool operator==(const ReplyPolicy &, const ReplyPolicy &) = default;
};
inline ReplyPolicy PolicyOf(const ReplyFraming &f) { return {f.check, f.rules, f.held, f.unconfirmed, f.givenUp}; }

// The verdict on count bytes read after a request.
struct Verdict {
    bool good = false;
    std::uint8_t faults = 0; // ReplyFault bits, when not good
    // Not good, but only because rules are still being learnt (checks not yet
    // shown, or rules that disagree): the instrument answers.
    bool learning = false;
};

// The three checks (ReplyFault::Checks) one reply fails by the protocol's rules.
std::uint8_t FramingFaults(const RequestBytes &request, const ReplyBytes &reply);
// The sum rules (SumRule bits, Constant left out) byte 11 of reply keeps.
std::uint8_t SumRulesKept(const ReplyBytes &reply);

// The one place that judges replies. model is the model the reply's status
// word names (-1: none known, a bad reply whatever else); trailing says that
// more bytes came right behind the 13; foreign that byte 1 is the address of
// another instrument on the line. Learns into framing as ReplyJudge.cpp says.
Verdict JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing, int model,
                   bool trailing = false, bool foreign = false);

} // namespace polvek
