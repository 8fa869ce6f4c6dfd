// How a reply is judged.
//
// A reply is 13 bytes: bytes 3-10 (status word, value, exponent) are what the
// instrument says; bytes 0 and 12 (the framing), 1 and 2 (the echo of the
// request's address and command) and 11 (the sum) are three checks, each held
// to one rule at a time.
//
// 1. The protocol's rules are the default: 10 ... 16, the address and command
//    echoed, the sum of bytes 1-10 modulo 256. A reply that keeps them is taken
//    from the first one on.
// 2. Only sound replies are evidence: 13 bytes with nothing right behind them,
//    not carrying the address of another instrument on the line, a status word
//    that names a known model. The last HistorySize of them are kept.
// 3. Another rule for a check is adopted only on evidence a line fault is very
//    unlikely to give: the last LearnCount sound replies in a row all keep it,
//    and replies of different payloads (bytes 3-10) keep it, the newest
//    payload counting only once LearnCount replies in a row have brought it
//    (a spoilt reply, repeated as it is, never vouches for itself). A run of
//    equal payloads proves nothing, however long it is. The rules replies can show:
//    framing, two constant bytes; echo, a constant difference from the request
//    or two constant bytes (both, while replies to one request cannot tell
//    them apart); sum, the complement, the negation, the sum from
//    byte 0, the sum of bytes 3-10, the exclusive-or of bytes 1-10, else a
//    constant byte. A constant stands only while no sum rule fits: one that
//    the newest reply and a reply of another payload both keep beats a
//    constant that happens to equal it. Sum rules that all qualify are adopted
//    together, unless another sum rule that the newest payload breaks was
//    kept by every reply of the run before it: the newest payload alone would
//    choose between them (see 4).
// 4. A reply on which rules that fit disagree is held back ("unconfirmed"):
//    not taken, counted. That is a reply keeping some of several sum rules
//    adopted together (or one of the two echo rules); one keeping the
//    protocol's rule for a check (not yet shown by LearnCount replies in a
//    row) that breaks another rule either kept by the sound replies just
//    before it, of different payloads, or kept by LearnCount of the replies
//    seen or by replies of different payloads, and by more of them than the
//    protocol's; or one breaking own rules but keeping all of the protocol's.
//    A reply that breaks the protocol's rule for one check (an instrument of
//    its own rules) and keeps it for another is held while replies seen broke
//    it there, until the protocol's rule has shown itself there as an own
//    rule must: LearnCount replies in a row, of different payloads. One
//    reply never narrows the rules on its own: several rules adopted
//    together narrow only as in 3.
// 5. An own rule that LearnCount sound replies in a row break, while some one
//    rule keeps them all, is given up: the check goes back to the protocol's
//    rule, and learning starts again from the replies seen. So a wrong
//    adoption cannot lock an instrument out until the port is reopened.
// 6. The user's choice per instrument: Strict holds every reply to the
//    protocol's rules and learns nothing; Off checks none of the three
//    (length, status word and another instrument's address still count).

#include "ReplyJudge.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace polvek {

namespace {

std::uint8_t SumOf(const ReplyBytes &reply, int from, int to)
{
    std::uint8_t sum = 0;
    for (int i = from; i <= to; ++i)
        sum = std::uint8_t(sum + reply[std::size_t(i)]);
    return sum;
}

using Payload = std::array<std::uint8_t, 8>;

Payload PayloadOf(const ReplyBytes &reply)
{
    Payload p{};
    std::copy_n(reply.begin() + Frame::Status, p.size(), p.begin());
    return p;
}

enum Check { FrameCheck, EchoCheck, SumCheck };
constexpr std::uint8_t BitOf(int check) { return std::uint8_t(1u << check); }

// One rule for one check, with its bytes. kind: for the framing 0 (the
// protocol's) or 1 (constant bytes a, b); for the echo an EchoRule; for the
// sum SumRule bits (a: the constant byte).
struct Rule {
    std::uint8_t kind = 0;
    std::uint8_t a = 0, b = 0;
    std::uint8_t c = 0, d = 0; // the echo's Either: the difference
    friend bool operator==(const Rule &, const Rule &) = default;
};

using Seen = ReplyFraming::Seen;

// The sum rules, Constant with byte c included, that reply keeps.
std::uint8_t SumKept(const ReplyBytes &r, std::uint8_t c)
{
    return std::uint8_t(SumRulesKept(r) | (r[11] == c ? SumRule::Constant : 0));
}

// Whether s keeps rule (for the sum: any of its rules).
bool Keeps(int check, const Rule &rule, const Seen &s)
{
    const ReplyBytes &r = s.reply;
    switch (check) {
    case FrameCheck:
        return rule.kind == 0 ? r[0] == Frame::Start && r[12] == Frame::End : r[0] == rule.a && r[12] == rule.b;
    case EchoCheck:
        switch (EchoRule(rule.kind)) {
        case EchoRule::Protocol:
            return r[Frame::Addr] == s.addr && r[Frame::Command] == s.cmd;
        case EchoRule::Difference:
            return std::uint8_t(r[Frame::Addr] ^ s.addr) == rule.a && std::uint8_t(r[Frame::Command] ^ s.cmd) == rule.b;
        case EchoRule::Constant:
            return r[Frame::Addr] == rule.a && r[Frame::Command] == rule.b;
        case EchoRule::Either:
            return (r[Frame::Addr] == rule.a && r[Frame::Command] == rule.b)
                || (std::uint8_t(r[Frame::Addr] ^ s.addr) == rule.c && std::uint8_t(r[Frame::Command] ^ s.cmd) == rule.d);
        }
        return false;
    default:
        return (SumKept(r, rule.a) & rule.kind) != 0;
    }
}

Rule RuleInForce(const ReplyRules &rules, int check)
{
    const bool own = rules.own & BitOf(check);
    switch (check) {
    case FrameCheck:
        return own ? Rule{1, rules.frameStart, rules.frameEnd} : Rule{};
    case EchoCheck:
        return own ? Rule{std::uint8_t(rules.echo), rules.echoAddr, rules.echoCmd, rules.echoDiffAddr, rules.echoDiffCmd}
                   : Rule{std::uint8_t(EchoRule::Protocol)};
    default:
        return own ? Rule{rules.sum, rules.sumByte, 0} : Rule{SumRule::Protocol};
    }
}

void SetRule(ReplyRules &rules, int check, const Rule &rule)
{
    const std::uint8_t bit = BitOf(check);
    bool own = true;
    switch (check) {
    case FrameCheck:
        own = rule.kind != 0 && !(rule.a == Frame::Start && rule.b == Frame::End);
        rules.frameStart = own ? rule.a : 0;
        rules.frameEnd = own ? rule.b : 0;
        break;
    case EchoCheck:
        own = EchoRule(rule.kind) != EchoRule::Protocol
            && !(EchoRule(rule.kind) == EchoRule::Difference && rule.a == 0 && rule.b == 0);
        rules.echo = own ? EchoRule(rule.kind) : EchoRule::Protocol;
        rules.echoAddr = own ? rule.a : 0;
        rules.echoCmd = own ? rule.b : 0;
        rules.echoDiffAddr = own ? rule.c : 0;
        rules.echoDiffCmd = own ? rule.d : 0;
        break;
    default:
        own = rule.kind != SumRule::Protocol;
        rules.sum = rule.kind;
        rules.sumByte = (rule.kind & SumRule::Constant) ? rule.a : 0;
        break;
    }
    rules.own = own ? std::uint8_t(rules.own | bit) : std::uint8_t(rules.own & ~bit);
}

// The history, newest last.
struct History {
    const ReplyFraming &f;
    int size() const { return f.seenCount; }
    const Seen &at(int i) const { return f.seen[std::size_t(i)]; }
    const Seen &newest() const { return at(size() - 1); }

    // Sound replies in a row, ending end entries before the newest, that keep rule.
    int run(int check, const Rule &rule, int end = 0) const
    {
        int n = 0;
        for (int i = size() - 1 - end; i >= 0 && Keeps(check, rule, at(i)); --i)
            ++n;
        return n;
    }
    // Whether replies of two different payloads keep rule, looking at the
    // last `last` entries (all by default).
    bool varied(int check, const Rule &rule, int last = ReplyFraming::HistorySize, int end = 0) const
    {
        const Payload *first = nullptr;
        Payload p0{};
        for (int i = size() - 1 - end, k = 0; i >= 0 && k < last; --i, ++k) {
            if (!Keeps(check, rule, at(i)))
                continue;
            const Payload p = PayloadOf(at(i).reply);
            if (!first) {
                p0 = p;
                first = &p0;
            } else if (p != p0) {
                return true;
            }
        }
        return false;
    }
    // varied(), where the newest run of one payload counts only once it is
    // LearnCount long: a spoilt reply repeated as it is never vouches for
    // itself, and so cannot carry a rule in by breaking a steady reading.
    bool variedBefore(int check, const Rule &rule, int last = ReplyFraming::HistorySize) const
    {
        const int same = sameAsNewest();
        if (same >= ReplyFraming::LearnCount)
            return varied(check, rule, last);
        return last > same && varied(check, rule, last - same, same);
    }
    // The newest replies in a row of the newest payload.
    int sameAsNewest() const
    {
        const Payload p = PayloadOf(newest().reply);
        int same = 0;
        for (int i = size() - 1; i >= 0 && PayloadOf(at(i).reply) == p; --i)
            ++same;
        return same;
    }
};

// The rules other than the protocol's that s shows for check, in order of
// preference: for the sum each rule alone, Constant last.
int Candidates(int check, const Seen &s, std::array<Rule, 8> &out)
{
    const ReplyBytes &r = s.reply;
    int n = 0;
    switch (check) {
    case FrameCheck:
        out[std::size_t(n++)] = Rule{1, r[0], r[12]};
        break;
    case EchoCheck:
        out[std::size_t(n++)] = Rule{std::uint8_t(EchoRule::Difference), std::uint8_t(r[Frame::Addr] ^ s.addr),
                                     std::uint8_t(r[Frame::Command] ^ s.cmd)};
        out[std::size_t(n++)] = Rule{std::uint8_t(EchoRule::Constant), r[Frame::Addr], r[Frame::Command]};
        break;
    default: {
        const std::uint8_t kept = SumRulesKept(r);
        for (std::uint8_t bit = SumRule::Complement; bit <= SumRule::Protocol; bit = std::uint8_t(bit << 1))
            if (kept & bit)
                out[std::size_t(n++)] = Rule{bit, 0, 0};
        out[std::size_t(n++)] = Rule{SumRule::Constant, r[11], 0};
        break;
    }
    }
    return n;
}

// The rule the history shows for check in place of the one in force, if it
// shows one as the policy asks (3 above).
std::optional<Rule> Shown(const History &h, int check, const Rule &inForce)
{
    std::array<Rule, 8> c{};
    const int n = Candidates(check, h.newest(), c);
    const auto qualifies = [&](const Rule &rule) {
        return !(rule == inForce) && h.run(check, rule) >= ReplyFraming::LearnCount && h.variedBefore(check, rule);
    };
    if (check == SumCheck) {
        std::uint8_t sums = 0;
        for (int i = 0; i < n; ++i)
            if (c[std::size_t(i)].kind != SumRule::Constant && qualifies(c[std::size_t(i)]))
                sums |= c[std::size_t(i)].kind;
        if (sums) {
            // A sum rule that the newest payload breaks and every reply of
            // the run before it kept fits them as well: the newest payload,
            // not yet LearnCount replies long, would choose on its own.
            const int run = h.run(check, Rule{sums, 0, 0});
            const int same = h.sameAsNewest();
            if (same < ReplyFraming::LearnCount && run > same) {
                std::uint8_t rivals = std::uint8_t(SumRule::Computed & ~SumRulesKept(h.newest().reply));
                for (int i = h.size() - run; i < h.size() - same; ++i)
                    rivals &= SumRulesKept(h.at(i).reply);
                if (rivals)
                    return std::nullopt;
            }
            return Rule{sums, 0, 0};
        }
        // A constant only while no sum rule fits: none that the newest reply
        // keeps is kept by a reply of another payload too, and none is kept
        // by any of the replies the constant would be learnt from. A steady
        // reading under a real sum, with a value byte spoilt in some replies,
        // shows a constant byte 11 over differing payloads too; its whole
        // replies keep the sum.
        const Rule constant = c[std::size_t(n - 1)];
        for (int i = 0; i < n - 1; ++i)
            if (h.varied(check, c[std::size_t(i)]))
                return std::nullopt;
        for (int i = std::max(0, h.size() - ReplyFraming::LearnCount); i < h.size(); ++i)
            if (SumRulesKept(h.at(i).reply))
                return std::nullopt;
        if (qualifies(constant))
            return constant;
        return std::nullopt;
    }
    if (check == EchoCheck && qualifies(c[0]) && qualifies(c[1])) {
        // Replies to the same request cannot tell a constant difference from
        // constant bytes: both stand until replies to other requests do.
        return Rule{std::uint8_t(EchoRule::Either), c[1].a, c[1].b, c[0].a, c[0].b};
    }
    for (int i = 0; i < n; ++i)
        if (qualifies(c[std::size_t(i)]))
            return c[std::size_t(i)];
    return std::nullopt;
}

// Whether the last LearnCount replies all break the rule in force and agree
// among themselves: some one rule keeps them all.
bool BrokenAlike(const History &h, int check, const Rule &inForce)
{
    if (h.size() < ReplyFraming::LearnCount)
        return false;
    for (int i = h.size() - ReplyFraming::LearnCount; i < h.size(); ++i)
        if (Keeps(check, inForce, h.at(i)))
            return false;
    std::array<Rule, 8> c{};
    const int n = Candidates(check, h.newest(), c);
    for (int i = 0; i < n; ++i)
        if (h.run(check, c[std::size_t(i)]) >= ReplyFraming::LearnCount)
            return true;
    // The protocol's rule kept by them all is agreement too.
    return h.run(check, RuleInForce(ReplyRules{}, check)) >= ReplyFraming::LearnCount;
}

// Whether another rule than the protocol's, which the newest reply breaks,
// fits the replies before it (4 above): kept by the sound replies just before
// it, of different payloads; or kept by LearnCount of the replies seen (two
// where the newest breaks the protocol's rule for another check), or by
// replies of different payloads, and by more of them than the protocol's rule.
bool OtherRuleBacked(const History &h, int check)
{
    const Rule protocol = RuleInForce(ReplyRules{}, check);
    // A reply that breaks the protocol's rule for another check is from an
    // instrument of its own rules: that it keeps the protocol's here is no
    // more likely than a fault, and two replies are enough to doubt it.
    bool ownElsewhere = false;
    for (int other : {FrameCheck, EchoCheck, SumCheck})
        if (other != check && !Keeps(other, RuleInForce(ReplyRules{}, other), h.newest()))
            ownElsewhere = true;
    // For such an instrument the protocol's rule has to show itself as any
    // rule of its own would: LearnCount replies in a row, of different payloads.
    const int protocolRun = h.run(check, protocol);
    const bool protocolShown = protocolRun >= ReplyFraming::LearnCount && h.variedBefore(check, protocol, protocolRun);
    const int enough = ownElsewhere ? 2 : ReplyFraming::LearnCount;
    if (ownElsewhere && !protocolShown)
        for (int k = 0; k + 1 < h.size(); ++k)
            if (!Keeps(check, protocol, h.at(k)))
                return true;
    const auto backed = [&](const Seen &from, bool inRow) {
        std::array<Rule, 8> c{};
        const int n = Candidates(check, from, c);
        for (int i = 0; i < n; ++i) {
            const Rule &rule = c[std::size_t(i)];
            if (Keeps(check, rule, h.newest()))
                continue;
            if (inRow) {
                const int run = h.run(check, rule, 1);
                if (run >= 2 && h.varied(check, rule, run, 1))
                    return true;
                continue;
            }
            int kept = 0, keptProtocol = 0;
            for (int k = 0; k + 1 < h.size(); ++k) {
                kept += Keeps(check, rule, h.at(k)) ? 1 : 0;
                keptProtocol += Keeps(check, protocol, h.at(k)) ? 1 : 0;
            }
            // LearnCount replies, or two of different payloads (already more
            // than a repeated fault gives): the protocol's rule must outnumber them.
            if (ownElsewhere && kept >= 2 && !protocolShown)
                return true;
            if (kept > keptProtocol
                && (kept >= enough || (kept >= 2 && h.varied(check, rule, ReplyFraming::HistorySize, 1))))
                return true;
        }
        return false;
    };
    if (h.size() >= 3 && !Keeps(check, protocol, h.at(h.size() - 2)) && backed(h.at(h.size() - 2), true))
        return true;
    // The latest reply before the newest that broke the protocol's rule.
    for (int k = h.size() - 2; k >= 0; --k)
        if (!Keeps(check, protocol, h.at(k)))
            return backed(h.at(k), false);
    return false;
}

void Remember(ReplyFraming &f, const RequestBytes &request, const ReplyBytes &reply)
{
    if (f.seenCount == ReplyFraming::HistorySize) {
        std::move(f.seen.begin() + 1, f.seen.end(), f.seen.begin());
        --f.seenCount;
    }
    f.seen[std::size_t(f.seenCount++)] = Seen{request[Frame::Addr], request[Frame::Command], reply};
}

std::uint8_t Failed(const ReplyFraming &f, const Seen &s)
{
    std::uint8_t failed = 0;
    for (int check = FrameCheck; check <= SumCheck; ++check)
        if (!Keeps(check, RuleInForce(f.rules, check), s))
            failed |= BitOf(check);
    return failed;
}

} // namespace

std::uint8_t FramingFaults(const RequestBytes &request, const ReplyBytes &reply)
{
    const Seen s{request[Frame::Addr], request[Frame::Command], reply};
    return Failed(ReplyFraming{}, s);
}

std::uint8_t SumRulesKept(const ReplyBytes &reply)
{
    const std::uint8_t sum = SumOf(reply, 1, 10);
    std::uint8_t x = 0;
    for (int i = 1; i <= 10; ++i)
        x ^= reply[std::size_t(i)];
    const std::uint8_t b = reply[11];
    std::uint8_t rules = 0;
    if (b == sum)
        rules |= SumRule::Protocol;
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

Verdict JudgeReply(const RequestBytes &request, const ReplyBytes &reply, int count, ReplyFraming &framing, int model,
                   bool trailing, bool foreign)
{
    Verdict v;
    if (count != Frame::ReplySize) {
        // Not a reply at all; it neither breaks nor adds to a run of replies.
        v.faults = ReplyFault::Length;
        return v;
    }
    const std::uint8_t unsound = std::uint8_t((model < 0 ? ReplyFault::Status : 0) | (trailing ? ReplyFault::Length : 0)
                                              | (foreign ? ReplyFault::Foreign : 0));
    if (framing.check == ReplyCheck::Off) {
        v.faults = unsound;
        v.good = v.faults == 0;
        return v;
    }
    const Seen s{request[Frame::Addr], request[Frame::Command], reply};
    if (framing.check == ReplyCheck::Strict) {
        v.faults = std::uint8_t(Failed(ReplyFraming{}, s) | unsound);
        v.good = v.faults == 0;
        return v;
    }
    if (unsound) {
        // Noise, a garbled reply or another instrument's: no evidence of anything.
        v.faults = std::uint8_t(Failed(framing, s) | unsound);
        return v;
    }

    Remember(framing, request, reply);
    const History h{framing};
    std::uint8_t failed = Failed(framing, s);
    const std::uint8_t heldBefore = framing.held;
    const ReplyRules rulesBefore = framing.rules;
    for (int check = FrameCheck; check <= SumCheck; ++check) {
        if (!(failed & BitOf(check)))
            continue;
        const Rule inForce = RuleInForce(framing.rules, check);
        const bool own = framing.rules.own & BitOf(check);
        if (const auto shown = Shown(h, check, inForce)) {
            SetRule(framing.rules, check, *shown);
            framing.givenUp += own ? 1 : 0;
        } else if (own && BrokenAlike(h, check, inForce)) {
            SetRule(framing.rules, check, RuleInForce(ReplyRules{}, check));
            ++framing.givenUp;
            if (const auto again = Shown(h, check, RuleInForce(ReplyRules{}, check)))
                SetRule(framing.rules, check, *again);
        }
    }
    failed = Failed(framing, s);

    // A check whose rule changed with this reply is not held any longer.
    std::uint8_t held = heldBefore;
    for (int check = FrameCheck; check <= SumCheck; ++check)
        if (!(RuleInForce(framing.rules, check) == RuleInForce(rulesBefore, check)))
            held &= std::uint8_t(~BitOf(check));

    bool unconfirmed = false;
    if (failed == 0) {
        // Several sum rules adopted together: a reply keeping only some of
        // them is held, unless the last LearnCount replies all kept those.
        const std::uint8_t sums = std::uint8_t(framing.rules.sum & SumRule::Computed);
        if ((framing.rules.own & ReplyFault::Sum) && std::popcount(sums) > 1) {
            const std::uint8_t kept = std::uint8_t(SumRulesKept(reply) & sums);
            if (kept != sums) {
                std::uint8_t narrowed = 0;
                for (std::uint8_t bit = SumRule::Complement; bit <= SumRule::Protocol; bit = std::uint8_t(bit << 1))
                    if ((kept & bit) && h.run(SumCheck, Rule{bit, 0, 0}) >= ReplyFraming::LearnCount)
                        narrowed |= bit;
                if (narrowed)
                    SetRule(framing.rules, SumCheck, Rule{narrowed, 0, 0});
                else
                    unconfirmed = true;
            }
        }
        // An echo either rule fits: one reply keeping only one of them is held,
        // unless the last LearnCount replies all kept that one.
        if (!unconfirmed && (framing.rules.own & ReplyFault::Echo) && framing.rules.echo == EchoRule::Either) {
            const ReplyRules &r = framing.rules;
            const Rule difference{std::uint8_t(EchoRule::Difference), r.echoDiffAddr, r.echoDiffCmd};
            const Rule constant{std::uint8_t(EchoRule::Constant), r.echoAddr, r.echoCmd};
            const bool keepsDifference = Keeps(EchoCheck, difference, s), keepsConstant = Keeps(EchoCheck, constant, s);
            if (keepsDifference != keepsConstant) {
                const Rule &kept = keepsDifference ? difference : constant;
                if (h.run(EchoCheck, kept) >= ReplyFraming::LearnCount)
                    SetRule(framing.rules, EchoCheck, kept);
                else
                    unconfirmed = true;
            }
        }
        for (int check = FrameCheck; check <= SumCheck && !unconfirmed; ++check)
            if (!(framing.rules.own & BitOf(check)) && !(held & BitOf(check)) && OtherRuleBacked(h, check))
                unconfirmed = true;
    } else if ((failed & ~framing.rules.own) == 0 && Failed(ReplyFraming{}, s) == 0) {
        // It breaks own rules but keeps every rule of the protocol, which no
        // line fault makes of a reply: the protocol's rules fit too.
        unconfirmed = true;
    }

    // A check is held once LearnCount replies in a row have kept its rule,
    // either all of one payload or of different ones before the newest
    // payload (so a spoilt reply repeated never completes the run), until
    // the rule changes.
    for (int check = FrameCheck; check <= SumCheck; ++check) {
        if (!(RuleInForce(framing.rules, check) == RuleInForce(rulesBefore, check)))
            framing.held &= std::uint8_t(~BitOf(check));
        const Rule rule = RuleInForce(framing.rules, check);
        const int run = h.run(check, rule);
        if (run >= ReplyFraming::LearnCount
            && (h.sameAsNewest() >= ReplyFraming::LearnCount || h.variedBefore(check, rule, run)))
            framing.held |= BitOf(check);
    }

    if (unconfirmed) {
        ++framing.unconfirmed;
        v.faults = ReplyFault::Unconfirmed;
        v.learning = true;
        return v;
    }
    v.faults = failed;
    v.good = failed == 0;
    // Bad only for checks still being learnt: neither an own rule nor one replies have kept.
    v.learning = !v.good && (failed & (framing.rules.own | held)) == 0;
    return v;
}

} // namespace polvek
