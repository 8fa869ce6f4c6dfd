#pragma once
// Instruments the program was never written for, and a line that spoils their
// replies, drawn from any source of numbers: a seeded generator in the tests,
// the fuzzer's input in the fuzz target. Each delivered reply says what the
// instrument really sent, so an oracle can tell a value taken rightly from one
// taken wrongly without knowing how replies are judged.
#include "DeviceLink.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace polvek::scenario {

enum class EchoKind : std::uint8_t { Protocol, Difference, Constant };
enum class SumKind : std::uint8_t { Protocol, Complement, Negated, Xor, FromStart, None };
enum class Readings : std::uint8_t { Steady, Slow, Noisy };

struct Kind {
    bool ownFrame = false;
    std::uint8_t start = Frame::Start, end = Frame::End;
    EchoKind echo = EchoKind::Protocol;
    std::uint8_t echoA = 0, echoC = 0; // Difference: the bits; Constant: the bytes
    SumKind sum = SumKind::Protocol;
    std::uint8_t sumByte = 0;          // None: what stands in byte 11
    Readings readings = Readings::Noisy;
    int slowEvery = 3;                 // Slow: replies between changes

    // Whether the instrument keeps every rule of the protocol.
    bool protocol() const { return !ownFrame && echo == EchoKind::Protocol && sum == SumKind::Protocol; }
    std::string name() const
    {
        static const char *echoes[] = {"echo", "echo-diff", "no-echo"};
        static const char *sums[] = {"sum", "complement", "negation", "xor", "from-0", "no-sum"};
        static const char *readings[] = {"steady", "slow", "noisy"};
        return std::string(ownFrame ? "own-frame " : "") + echoes[int(echo)] + " " + sums[int(sum)] + " "
            + readings[int(this->readings)];
    }
};

// Draws numbers: below(n) in 0..n-1.
template <class Source>
Kind DrawKind(Source &s)
{
    Kind k;
    k.ownFrame = s.below(3) == 0;
    if (k.ownFrame) {
        k.start = std::uint8_t(s.below(256));
        k.end = std::uint8_t(s.below(256));
        if (k.start == Frame::Start && k.end == Frame::End)
            k.start = 0x02;
    }
    k.echo = EchoKind(s.below(3));
    k.echoA = std::uint8_t(s.below(256));
    k.echoC = std::uint8_t(s.below(256));
    if (k.echo == EchoKind::Difference && k.echoA == 0 && k.echoC == 0)
        k.echoA = 0x80;
    k.sum = SumKind(s.below(6));
    k.sumByte = std::uint8_t(s.below(256));
    k.readings = Readings(s.below(3));
    k.slowEvery = 1 + int(s.below(4));
    return k;
}

inline std::uint8_t Sum(const ReplyBytes &r, int from, int to)
{
    std::uint8_t sum = 0;
    for (int i = from; i <= to; ++i)
        sum = std::uint8_t(sum + r[std::size_t(i)]);
    return sum;
}

// One instrument: answers every request, its readings moving as its kind says.
class Instrument {
public:
    Instrument(const Kind &kind, std::uint16_t status, std::uint32_t value) : kind_(kind), status_(status), value_(value) {}

    template <class Source>
    ReplyBytes reply(const RequestBytes &request, Source &s)
    {
        if (kind_.readings == Readings::Noisy)
            value_ = std::uint32_t(s.below(65536)) << 16 | std::uint32_t(s.below(65536));
        else if (kind_.readings == Readings::Slow && ++replies_ % kind_.slowEvery == 0)
            value_ += 1 + std::uint32_t(s.below(3));
        ReplyBytes r{};
        r[0] = kind_.ownFrame ? kind_.start : Frame::Start;
        r[12] = kind_.ownFrame ? kind_.end : Frame::End;
        switch (kind_.echo) {
        case EchoKind::Protocol:
            r[1] = request[Frame::Addr], r[2] = request[Frame::Command];
            break;
        case EchoKind::Difference:
            r[1] = std::uint8_t(request[Frame::Addr] ^ kind_.echoA), r[2] = std::uint8_t(request[Frame::Command] ^ kind_.echoC);
            break;
        case EchoKind::Constant:
            r[1] = kind_.echoA, r[2] = kind_.echoC;
            break;
        }
        PutU16(&r[Frame::Status], status_);
        PutU32(&r[Frame::Value], value_);
        PutU16(&r[Frame::Exponent], 0x1E);
        const std::uint8_t sum = Sum(r, 1, 10);
        std::uint8_t x = 0;
        for (int i = 1; i <= 10; ++i)
            x ^= r[std::size_t(i)];
        switch (kind_.sum) {
        case SumKind::Protocol: r[11] = sum; break;
        case SumKind::Complement: r[11] = std::uint8_t(~sum); break;
        case SumKind::Negated: r[11] = std::uint8_t(-sum); break;
        case SumKind::Xor: r[11] = x; break;
        case SumKind::FromStart: r[11] = std::uint8_t(sum + r[0]); break;
        case SumKind::None: r[11] = kind_.sumByte; break;
        }
        return r;
    }
    const Kind &kind() const { return kind_; }

private:
    Kind kind_;
    std::uint16_t status_;
    std::uint32_t value_;
    int replies_ = 0;
};

// What the line does to one exchange.
enum class Fault : std::uint8_t { None, Spoil, Garbage, Truncate, Foreign, Late, Trailing };

struct Delivered {
    ReplyBytes bytes{};
    int count = 0;
    bool trailing = false;
    bool foreign = false;
    // What the instrument polled really sent, when these bytes are its reply
    // (to this request or, late, to an earlier one): the oracle.
    std::optional<ReplyBytes> sent;
    // A change the judge cannot see in principle: a value byte spoilt in a
    // reply that carries no sum.
    bool undetectable = false;
    // Spoilt into a reply that keeps every one of the protocol's rules.
    bool protocolLike = false;
    // What the instrument sent keeps every one of them.
    bool sentKeepsProtocol = false;
    // The instrument's own reply names the other listed instrument's address.
    bool namesOther = false;
    // The reply, come after the read limit (a line that times replies; see Line::staleNext).
    std::optional<ReplyBytes> late;
};

// Whether a reply keeps the protocol's framing, echo and sum.
inline bool KeepsTheProtocol(const ReplyBytes &r, const RequestBytes &request)
{
    std::uint8_t sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum = std::uint8_t(sum + r[std::size_t(i)]);
    return r[0] == 0x10 && r[12] == 0x16 && r[1] == request[1] && r[2] == request[2] && r[11] == sum;
}

// A line to one instrument with another listed instrument beside it; faults
// come in episodes of at most MostFaulty replies in a row, of one kind each
// (a spoilt byte repeats the same byte the same way throughout its episode),
// with at least one whole reply between episodes that a judge could take
// for the instrument's.
template <class Source>
class Line {
public:
    static constexpr int MostFaulty = 4;

    Line(Instrument &instrument, Instrument &other, Source &s) : instrument_(instrument), other_(other), s_(s) {}

    // A late reply comes in place of the next request's (a judge alone cannot
    // tell); else it comes after the read limit, for a link to drop.
    bool staleNext = true;

    // Starts a fault episode of kind for n replies.
    void fault(Fault kind, int n)
    {
        fault_ = kind;
        left_ = std::clamp(n, 1, MostFaulty);
        spoilAt_ = int(s_.below(13));
        spoilMask_ = std::uint8_t(1 + s_.below(255));
    }
    // A fault under way, or a late reply still to come.
    bool faulty() const { return left_ > 0 || late_.has_value(); }
    // A new episode may start: none under way, and a whole reply since the last.
    bool ready() const { return !faulty() && clean_ > 0; }

    Delivered exchange(const RequestBytes &request, const RequestBytes &otherRequest)
    {
        Delivered d;
        if (late_) {
            // The reply owed comes now, in place of this request's; this one's is lost.
            d.bytes = *late_;
            d.count = Frame::ReplySize;
            d.sent = *late_;
            late_.reset();
            clean_ = 0;
            instrument_.reply(request, s_);
            return d;
        }
        const ReplyBytes sent = instrument_.reply(request, s_);
        d.bytes = sent;
        d.count = Frame::ReplySize;
        d.sent = sent;
        d.sentKeepsProtocol = KeepsTheProtocol(sent, request);
        const Fault f = left_ > 0 ? fault_ : Fault::None;
        // A whole reply that names the other instrument is that one's to any
        // judge: it parts no episodes.
        const bool namesOther = sent[Frame::Addr] == otherRequest[Frame::Addr];
        clean_ = f != Fault::None ? 0 : namesOther ? clean_ : clean_ + 1;
        if (left_ > 0)
            --left_;
        switch (f) {
        case Fault::None:
            break;
        case Fault::Spoil:
            d.bytes[std::size_t(spoilAt_)] ^= spoilMask_;
            d.protocolLike = KeepsTheProtocol(d.bytes, request);
            d.undetectable = instrument_.kind().sum == SumKind::None && spoilAt_ >= Frame::Status && spoilAt_ <= 10;
            break;
        case Fault::Garbage:
            d.count = 1 + int(s_.below(13));
            for (auto &b : d.bytes)
                b = std::uint8_t(s_.below(256));
            d.sent.reset();
            break;
        case Fault::Truncate:
            d.count = 1 + int(s_.below(12));
            break;
        case Fault::Foreign:
            d.bytes = other_.reply(otherRequest, s_);
            d.foreign = true;
            d.sent.reset();
            break;
        case Fault::Late:
            if (staleNext)
                late_ = sent;
            else
                d.late = sent;
            d.count = 0;
            break;
        case Fault::Trailing:
            d.trailing = true;
            break;
        }
        // An instrument of its own echo whose address byte comes out as the
        // other listed instrument's: no judge can tell its reply from that one's.
        d.namesOther = d.sent && sent[Frame::Addr] == otherRequest[Frame::Addr];
        return d;
    }

private:
    Instrument &instrument_;
    Instrument &other_;
    Source &s_;
    Fault fault_ = Fault::None;
    int left_ = 0;
    int clean_ = 1; // whole replies since the last fault
    int spoilAt_ = 0;
    std::uint8_t spoilMask_ = 1;
    std::optional<ReplyBytes> late_;
};

// The properties, told every verdict. Where a reply was taken, its bytes are
// what the instrument sent (unless the change could not be seen at all); and
// once the line is clean, an instrument whose payloads have varied (or that
// keeps the protocol's rules) is read within MostUnread whole replies and
// never left unread that long again. Until an instrument has shown rules of
// its own (LearnCount whole replies in a row, of different payloads, that
// break the protocol's), it is held to the protocol's, so a reply spoilt into
// one that keeps all of them cannot be told from a whole one (a reply that names the other listed
// instrument's address is that instrument's as far as any judge can tell, and
// counts for nothing). A whole reply that repeats the payload
// before it proves nothing of a rule of the instrument's own, so it counts
// only for one that keeps the protocol's. An instrument of no sum (a
// constant byte in its place) has shown it once LearnCount whole replies in
// a row, of different payloads, keep no sum rule at all: until then a reply
// whose payload happens to make some sum equal that byte (value bytes that
// change in pairs, under the exclusive-or) leaves it open whether the others
// were spoilt, which no judge can tell, so the bound counts from then on.
// Likewise a reply spoilt in its payload or sum into one that keeps a sum
// rule which every whole reply of late keeps too (a rule that happens to fit
// them as well as the instrument's own) is as good as a whole reply of an
// instrument of that rule.
struct Oracle {
    static constexpr int MostUnread = 3 * ReplyFraming::LearnCount;
    static constexpr const char *Stalled = "whole replies left unread: ";

    bool protocol = false; // the instrument keeps the protocol's rules: readable from the first reply
    bool sumless = false;  // the instrument sends a constant byte in the sum's place
    int unread = 0;        // whole replies not taken in a row since the line became clean
    int worstUnread = 0;
    std::string failure;

    // good: the verdict; clean: no fault in this exchange nor still coming.
    void see(const Delivered &d, bool good, bool clean)
    {
        if (good && failure.empty()) {
            if (!d.sent)
                failure = "taken: bytes the instrument never sent";
            else if (*d.sent != d.bytes && !d.undetectable && !(d.protocolLike && !own_.shown) && !FitsAsWell(d))
                failure = "taken: a reply spoilt on the way";
        }
        if (d.sent && d.count == Frame::ReplySize && d.bytes == *d.sent) {
            if (lateWhole_.size() == std::size_t(ReplyFraming::HistorySize))
                lateWhole_.pop_front();
            lateWhole_.push_back(d.bytes);
        }
        // An instrument of its own rules has shown them once LearnCount whole
        // replies in a row, of different payloads, broke the protocol's; one
        // of no sum, once as many kept no sum rule at all. A reply not whole
        // breaks either run, for the judge too.
        const bool whole = d.sent && clean && d.count == Frame::ReplySize && d.bytes == *d.sent;
        own_.see(whole && !d.sentKeepsProtocol, whole ? Payload(*d.sent) : std::array<std::uint8_t, 8>{});
        if (sumless)
            sumless_.see(whole && SumRulesKept(*d.sent) == 0, whole ? Payload(*d.sent) : std::array<std::uint8_t, 8>{});
        // Readable once payloads that came whole have varied.
        bool repeated = false;
        if (d.sent && clean) {
            const auto payload = Payload(*d.sent);
            if (!firstPayload_)
                firstPayload_ = payload;
            else if (payload != *firstPayload_)
                varied_ = true;
            repeated = lastPayload_ && payload == *lastPayload_;
            lastPayload_ = payload;
        }
        if (!clean || !(protocol || varied_) || (sumless && !sumless_.shown)) {
            unread = 0;
            return;
        }
        if (d.namesOther)
            return; // refused as the other instrument's, rightly: counts neither way
        if (good)
            unread = 0;
        else if (protocol || !repeated)
            ++unread;
        worstUnread = std::max(worstUnread, unread);
        if (unread > MostUnread && failure.empty())
            failure = std::string(Stalled) + std::to_string(unread);
    }
    bool readable() const { return (protocol || varied_) && !(sumless && !sumless_.shown); }

private:
    // Spoilt between the echo and the end, into a reply that keeps a sum rule
    // every whole reply of late keeps.
    bool FitsAsWell(const Delivered &d) const
    {
        for (int i : {0, 1, 2, 12})
            if (d.bytes[std::size_t(i)] != (*d.sent)[std::size_t(i)])
                return false;
        std::uint8_t fits = SumRulesKept(d.bytes);
        for (const ReplyBytes &w : lateWhole_)
            fits &= SumRulesKept(w);
        return fits != 0 && !lateWhole_.empty();
    }
    static std::array<std::uint8_t, 8> Payload(const ReplyBytes &r)
    {
        std::array<std::uint8_t, 8> p{};
        std::copy_n(r.begin() + Frame::Status, p.size(), p.begin());
        return p;
    }
    std::optional<std::array<std::uint8_t, 8>> firstPayload_;
    std::optional<std::array<std::uint8_t, 8>> lastPayload_;
    // Whole replies in a row that show something, of different payloads:
    // shown for good once LearnCount of them have come.
    struct Shown {
        int run = 0;
        bool varied = false;
        std::array<std::uint8_t, 8> first{};
        bool shown = false;
        void see(bool showing, const std::array<std::uint8_t, 8> &payload)
        {
            if (!showing) {
                run = 0;
                return;
            }
            varied = run > 0 && (varied || payload != first);
            if (run == 0)
                first = payload;
            if (++run >= ReplyFraming::LearnCount && varied)
                shown = true;
        }
    };
    Shown own_;     // rules of its own
    Shown sumless_; // no sum
    std::deque<ReplyBytes> lateWhole_; // the last HistorySize whole replies, newest last
    bool varied_ = false;
};

} // namespace polvek::scenario
