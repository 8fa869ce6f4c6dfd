// Arbitrary bytes as an instrument's replies: through the link's one exchange
// call, the poll's decoding, the readouts, the status word and the bus
// monitor's texts. Every property below aborts when broken, so libFuzzer
// reports it with the input that broke it.
//
// Input layout:
//   byte 0        bit 0: decimal point ',' (else '.')
//   bytes 1-11    the request frame the link starts from; byte 1 is the
//                 address polled, bytes 2 and 3 the command letter and
//                 parameter of the exchanges that are not polls
//   then chunks, one per exchange, at most MaxChunks:
//     h           bits 0-3: reply length (14 and 15: 13, with more bytes right behind)
//                 bit 4: waiting for quiet after a miss drops a copy of the reply
//                 bit 5: an exchange of its own, not a poll (where a poll would start)
//                 bit 6: the line fails during the read
//                 bit 7: the port is closed and opened again first (where a poll would start)
//     r           ranges for the readout sweep: current index bits 0-3,
//                 voltage index bits 4-7; also the monitor's view of the chunk
//     s           the readout sweep's model (bits 0-3, modulo 9, less 1) and
//                 the quantities 0-3 it leaves undecoded (bits 4-7)
//     reply       the reply's bytes
// Once the input runs out, a poll under way gets no more replies.

#include "Catalogue.h"
#include "Codec.h"
#include "ComPort.h"
#include "DeviceLink.h"
#include "FrameText.h"
#include "PollPlan.h"
#include "Reading.h"
#include "Readouts.h"
#include "SerialLine.h"
#include "StatusText.h"
#include "StatusWord.h"

#include <QString>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

using namespace polvek;

namespace {

constexpr int MaxChunks = 8;

[[noreturn]] void Violated(int line, const char *condition, const std::string &detail)
{
    std::fprintf(stderr, "\n*** property violated (fuzz_replies.cpp:%d): %s\n", line, condition);
    if (!detail.empty())
        std::fprintf(stderr, "    %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define CHECK(cond, detail)                                                                                            \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            Violated(__LINE__, #cond, (detail));                                                                       \
    } while (0)

// POLVEK_FUZZ_TRACE=1 prints every exchange, for reading what an input does.
bool Tracing()
{
    static const bool on = std::getenv("POLVEK_FUZZ_TRACE") != nullptr;
    return on;
}

std::string Utf8(const QString &s) { return s.toStdString(); }

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        s += buf;
    }
    return s;
}

// ---------------------------------------------------------------------------
// The line: replays what the input says the instrument sent.

class ScriptedLine final : public SerialLine {
public:
    bool open(const QString &) override
    {
        open_ = true;
        lost_ = false;
        return true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    void discardInput() override {}
    bool write(const std::uint8_t *data, int n) override
    {
        written.assign(data, data + n);
        return !lost_;
    }
    int read(std::uint8_t *data, int n) override
    {
        const int k = std::min(n, int(reply.size()));
        std::copy_n(reply.begin(), k, data);
        if (failOnRead)
            lost_ = true;
        trailing = behind; // they come after the reply, not before the request
        behind.clear();
        return k;
    }
    bool lost() const override { return lost_; }
    int readAvailable(std::uint8_t *data, int n) override
    {
        const int k = std::min(n, int(trailing.size()));
        std::copy_n(trailing.begin(), k, data);
        trailing.clear();
        return k;
    }
    int discardUntilQuiet(int, int, std::uint8_t *data, int n) override
    {
        std::copy_n(late.begin(), std::min(n, int(late.size())), data);
        return int(late.size());
    }

    std::vector<std::uint8_t> written; // the last frame written
    std::vector<std::uint8_t> reply;   // what the next read delivers
    std::vector<std::uint8_t> late;    // what waiting for quiet drops
    std::vector<std::uint8_t> behind;   // what comes right behind the next reply
    std::vector<std::uint8_t> trailing; // what came right behind the last reply, not read yet
    bool failOnRead = false;

private:
    bool open_ = false;
    bool lost_ = false;
};

// ---------------------------------------------------------------------------
// The judging rule, written out apart from the link. A reply is 13 bytes with
// nothing behind them whose status word names a known model ("sound"). After a
// port opens it must also keep the frame, the echo and the sum; a check that
// three sound replies in a row kept is held for good, and one that three sound
// replies in a row broke the same way (same checks, same bytes in their
// place, same model) is dropped for good, the third of them being taken. Until
// a check is held or dropped, a reply that breaks it is bad.

// The model of a status word, by the family layouts: -1 for code 0 of family
// 0x00, or for any bit the layout does not use.
int ReferenceModel(std::uint16_t s)
{
    int model = -1;
    std::uint16_t used = 0;
    switch (s & 0x60) {
    case 0x20:
        model = 7, used = 0x07FF; // current 0-3, AC and frequency 4, family 5-6, voltage 7-10
        break;
    case 0x40:
        model = 5, used = 0x027F; // current 0-1, voltage 2-4, family, AC 9
        break;
    case 0x60:
        model = 6, used = 0x027F;
        break;
    default: {
        const int code = (s >> 2) & 7;
        model = code - 1;
        used = code >= 6 ? 0x027F : 0x00FF; // codes 6 and 7 read as the power meters
        break;
    }
    }
    return model >= 0 && (s & ~used) == 0 ? model : -1;
}

// The checks a reply breaks, of frame (1), echo (2) and sum (4).
unsigned Broken(const std::vector<std::uint8_t> &sent, const ReplyBytes &r)
{
    const bool f = r[0] == 0x10 && r[12] == 0x16;
    const bool e = sent.size() == 11 && r[1] == sent[1] && r[2] == sent[2];
    unsigned total = 0;
    for (int i = 1; i <= 10; ++i)
        total += r[std::size_t(i)];
    const bool s = r[11] == (total & 0xFF);
    return (f ? 0u : 1u) | (e ? 0u : 2u) | (s ? 0u : 4u);
}

// How a sound reply breaks the checks in `among`: which, with the bytes in their place.
struct Profile {
    unsigned broken;
    int model;
    std::uint8_t b0, b12, addr, cmd;
    bool operator==(const Profile &) const = default;
};

Profile ProfileOf(const std::vector<std::uint8_t> &sent, const ReplyBytes &r, unsigned among, int model)
{
    const unsigned b = Broken(sent, r) & among;
    return {b,
            model,
            (b & 1) ? r[0] : std::uint8_t(0),
            (b & 1) ? r[12] : std::uint8_t(0),
            (b & 2) ? std::uint8_t(r[1] ^ sent[1]) : std::uint8_t(0),
            (b & 2) ? std::uint8_t(r[2] ^ sent[2]) : std::uint8_t(0)};
}

struct ReferenceJudge {
    struct Out {
        bool good = false;
        bool learning = false;
        unsigned broken = 0; // the checks the reply broke, in force or not
    };

    unsigned dropped = 0;
    unsigned held = 0;
    int kept[3] = {0, 0, 0};
    std::vector<Profile> run; // sound replies in a row breaking checks in force alike

    bool settled() const { return ((7u & ~dropped) & ~held) == 0; }

    Out judge(const std::vector<std::uint8_t> &sent, const ReplyBytes &r, int n, bool trailing)
    {
        Out out;
        if (n != 13)
            return out;
        out.broken = Broken(sent, r);
        const unsigned inForce = 7u & ~dropped;
        const unsigned failed = out.broken & inForce;
        const int model = ReferenceModel(std::uint16_t(r[3] | r[4] << 8));
        const bool sound = model >= 0 && !trailing;
        if (settled()) {
            out.good = sound && failed == 0;
            return out;
        }
        if (!sound) {
            run.clear();
            kept[0] = kept[1] = kept[2] = 0;
            return out;
        }
        for (int i = 0; i < 3; ++i) {
            if (!(inForce & (1u << i)))
                continue;
            kept[i] = (out.broken & (1u << i)) ? 0 : kept[i] + 1;
            if (kept[i] >= 3)
                held |= 1u << i;
        }
        if (failed == 0) {
            run.clear();
            out.good = true;
            return out;
        }
        if (failed & held) {
            run.clear();
            return out;
        }
        const Profile p = ProfileOf(sent, r, inForce, model);
        if (!run.empty() && !(run.back() == p))
            run.clear();
        run.push_back(p);
        if (run.size() < 3) {
            out.learning = true;
            return out;
        }
        dropped |= failed;
        run.clear();
        out.good = true;
        return out;
    }
};

// What agreeing replies showed since the port opened, followed apart from
// both judges: the checks three sound replies in a row kept (Held), and those
// three sound replies in a row broke alike (Excused); whichever a check showed
// first stands. A reply judged good may break no held check and only excused ones.
struct Agreement {
    unsigned held = 0;
    unsigned excused = 0;
    int kept[3] = {0, 0, 0};
    std::vector<Profile> last; // the sound replies in a row, newest last

    void see(const std::vector<std::uint8_t> &sent, const ReplyBytes &r, int n, bool trailing)
    {
        if (n != 13)
            return;
        const int model = ReferenceModel(std::uint16_t(r[3] | r[4] << 8));
        if (model < 0 || trailing) {
            last.clear();
            kept[0] = kept[1] = kept[2] = 0;
            return;
        }
        const unsigned broken = Broken(sent, r);
        for (int i = 0; i < 3; ++i) {
            kept[i] = (broken & (1u << i)) ? 0 : kept[i] + 1;
            if (kept[i] >= 3 && !(excused & (1u << i)))
                held |= 1u << i;
        }
        // Alike in the checks not yet excused; what was excused may come and go.
        const Profile p = ProfileOf(sent, r, 7u & ~excused, model);
        if (!last.empty() && !(last.back() == p))
            last.clear();
        last.push_back(p);
        if (last.size() >= 3 && !(p.broken & held))
            excused |= p.broken;
    }
};

// The value field decoded apart from the codec: m * 2^-e, or the IEEE single.
double ReferenceMantissa(const ReplyBytes &r)
{
    const std::uint32_t bits = std::uint32_t(r[5]) | std::uint32_t(r[6]) << 8 | std::uint32_t(r[7]) << 16
        | std::uint32_t(r[8]) << 24;
    std::int32_t m;
    std::memcpy(&m, &bits, 4);
    const std::uint16_t eb = std::uint16_t(r[9] | r[10] << 8);
    std::int16_t e;
    std::memcpy(&e, &eb, 2);
    return std::scalbn(double(m), -int(e));
}

float ReferenceSingle(const ReplyBytes &r)
{
    const std::uint32_t bits = std::uint32_t(r[5]) | std::uint32_t(r[6]) << 8 | std::uint32_t(r[7]) << 16
        | std::uint32_t(r[8]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

bool SameNumber(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// Readout texts.

bool HasReadout(int model, int quantity)
{
    if (model >= 0 && model <= 4)
        return quantity == 0;
    if (model == 5 || model == 6)
        return quantity >= 0 && quantity <= 2;
    if (model == 7)
        return quantity >= 0 && quantity <= 4;
    return false;
}

void CheckNoNanInf(const QString &text)
{
    // Without allocating: this runs on every readout of every input.
    auto has = [&](const char *word) {
        for (qsizetype i = 0; i + 3 <= text.size(); ++i) {
            int k = 0;
            while (k < 3 && text[i + k].toLower() == QLatin1Char(word[k]))
                ++k;
            if (k == 3)
                return true;
        }
        return false;
    };
    CHECK(!has("nan") && !has("inf"), "readout \"" + Utf8(text) + "\"");
}

// What a readout must show for a value as decoded: the number in the unit the
// text carries, left-justified in its field, the unit whole after it, and a
// dash where the number is not finite.
void CheckReadout(const QString &text, int model, int quantity, int rangeI, double value, const QString &dp)
{
    CheckNoNanInf(text);
    // The readout in ASCII, '.' for the caller's separator; the longest
    // (a double in fixed notation, 20 decimals, a unit) is far below this.
    char shown[512];
    const int size = int(text.size());
    CHECK(size < int(sizeof shown), "readout of " + std::to_string(size) + " characters");
    const QChar point = dp.isEmpty() ? QLatin1Char('.') : dp[0];
    for (int i = 0; i < size; ++i) {
        const QChar ch = text[i];
        CHECK(ch.unicode() < 128, "readout \"" + Utf8(text) + "\" outside ASCII");
        CHECK(point == QLatin1Char('.') || ch != QLatin1Char('.'),
              "readout \"" + Utf8(text) + "\" with the wrong decimal point");
        shown[i] = ch == point ? '.' : char(ch.unicode());
    }
    shown[size] = '\0';

    struct Unit {
        const char *name;
        double number; // what the digits must say
    };
    Unit units[2] = {};
    int unitCount = 1;
    int width = 10;
    if (model >= 0 && model <= 6) {
        static constexpr const char *Main[] = {"mA", "mA", "A", "V", "V", "Wt", "Wt"};
        const char *name = quantity == 0 ? Main[model] : quantity == 1 ? "V" : model == 5 ? "mA" : "A";
        units[0] = {name, value};
    } else {
        const float s = float(value);
        switch (quantity) {
        case 0:
            units[0] = {"mWt", double(s) * 1000.0};
            units[1] = {"Wt", s};
            unitCount = 2;
            break;
        case 1:
            units[0] = {"V", s};
            break;
        case 2:
            units[0] = rangeI < 8 ? Unit{"mA", s * 1000.0f} : Unit{"A", s};
            break;
        case 3:
            units[0] = {"", s};
            width = 6;
            break;
        default:
            units[0] = {"Hz", s};
            break;
        }
    }
    const Unit *unit = nullptr;
    for (int i = 0; i < unitCount && !unit; ++i) {
        const int len = int(std::strlen(units[i].name));
        if (size >= len && std::memcmp(shown + size - len, units[i].name, std::size_t(len)) == 0)
            unit = &units[i];
    }
    CHECK(unit != nullptr, "readout \"" + Utf8(text) + "\" does not end with its unit");
    const int field = size - int(std::strlen(unit->name));
    CHECK(field >= width, "readout \"" + Utf8(text) + "\" narrower than its field");
    int digits = field;
    while (digits > 0 && shown[digits - 1] == ' ')
        --digits;
    CHECK(digits > 0 && std::memchr(shown, ' ', std::size_t(digits)) == nullptr, "readout \"" + Utf8(text) + "\"");
    const bool dash = digits == 1 && shown[0] == '-';
    if (!std::isfinite(unit->number)) {
        CHECK(dash, "readout \"" + Utf8(text) + "\" for a value that is not finite");
        return;
    }
    CHECK(!dash, "readout \"" + Utf8(text) + "\" has a dash for a finite value");
    double parsed = 0;
    const auto res = std::from_chars(shown, shown + digits, parsed, std::chars_format::fixed);
    CHECK(res.ec == std::errc() && res.ptr == shown + digits, "readout \"" + Utf8(text) + "\" is not a number and its unit");
    const char *dot = static_cast<const char *>(std::memchr(shown, '.', std::size_t(digits)));
    const int decimals = dot ? int(shown + digits - dot - 1) : 0;
    const double tolerance = 0.5 * std::pow(10.0, -decimals) + std::fabs(unit->number) * 0x1p-50;
    if (!(std::fabs(parsed - unit->number) <= tolerance)) {
        char want[64];
        std::snprintf(want, sizeof want, "%.17g", unit->number);
        Violated(__LINE__, "|shown - value| <= tolerance",
                 "readout \"" + Utf8(text) + "\" does not show " + want + " " + unit->name);
    }
}

// ---------------------------------------------------------------------------
// One exchange through the link, checked against the reference judge.

struct Rig {
    ScriptedLine line;
    ComPort port{line};
    DeviceLink link{port};
    ReferenceJudge judge;
    std::vector<WireEvent> events;
    int completeCalls = 0;
    FrameFollower follower;

    Rig()
    {
        link.tap = [this](const WireEvent &e) { events.push_back(e); };
        link.onCompleteReply = [this] { ++completeCalls; };
        link.statusModel = KnownModel;
    }
};

struct Chunk {
    bool trailing = false;
    bool late = false;
    bool own = false;
    bool fail = false;
    bool reopen = false;
    std::uint8_t h = 0, r = 0, s = 0;
    std::vector<std::uint8_t> reply;
};

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::optional<Chunk> chunk()
    {
        if (!more() || chunks_ >= MaxChunks)
            return std::nullopt;
        ++chunks_;
        Chunk c;
        c.h = byte();
        c.r = byte();
        c.s = byte();
        const int n = std::min(c.h & 0x0F, 13);
        for (int i = 0; i < n && more(); ++i)
            c.reply.push_back(byte());
        c.trailing = (c.h & 0x0F) > 13 && c.reply.size() == 13;
        c.late = c.h & 0x10;
        c.own = c.h & 0x20;
        c.fail = c.h & 0x40;
        c.reopen = c.h & 0x80;
        return c;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int chunks_ = 0;
};

RequestBytes AsRequest(const std::vector<std::uint8_t> &sent)
{
    RequestBytes r{};
    std::copy_n(sent.begin(), std::min(sent.size(), r.size()), r.begin());
    return r;
}

struct Exchanged {
    Reply reply;
    bool good = false; // the reference judge's verdict
};

Agreement Agreed; // since the port opened

Exchanged Exchange(Rig &rig, const Chunk &c, int address, std::uint8_t command, std::uint8_t param,
                   DeviceLink::AfterMiss afterMiss)
{
    DeviceLink &link = rig.link;
    const ReplyBytes bufferBefore = link.ReplyBuffer;
    const auto lastBefore = link.LastReply;
    const ReplyFraming framingBefore = link.Framing();
    rig.line.reply = c.reply;
    rig.line.trailing.clear();
    rig.line.behind = c.trailing ? std::vector<std::uint8_t>{0x5A} : std::vector<std::uint8_t>{};
    rig.line.failOnRead = c.fail;
    rig.line.late = c.late ? c.reply : std::vector<std::uint8_t>{};
    rig.events.clear();
    rig.completeCalls = 0;

    const Reply reply = link.Exchange(address, command, param, afterMiss);

    // The frame that went out says what was asked.
    const std::vector<std::uint8_t> &sent = rig.line.written;
    CHECK(sent.size() == 11, "request of " + std::to_string(sent.size()) + " bytes");
    unsigned total = 0;
    for (int i = 1; i <= 8; ++i)
        total += sent[std::size_t(i)];
    CHECK(sent[0] == 0x10 && sent[10] == 0x16 && sent[9] == (total & 0xFF) && sent[1] == std::uint8_t(address)
              && sent[2] == command && sent[3] == param,
          "request " + Hex(sent));

    // A short read overwrites only the bytes that came.
    const int n = int(c.reply.size());
    ReplyBytes expected = bufferBefore;
    std::copy_n(c.reply.begin(), n, expected.begin());
    CHECK(reply.count == n, "count " + std::to_string(reply.count) + " for " + std::to_string(n) + " bytes read");
    CHECK(reply.bytes == expected && link.ReplyBuffer == expected, "reply bytes " + Hex(reply.bytes));

    // The monitor's line for each event; a poll's requests are always the
    // same few and are left out for speed.
    for (const WireEvent &e : rig.events) {
        if (e.kind != WireEvent::Sent || command != Cmd::Read || param > 4) {
            // The time a reply took comes from the clock; read here as 0 ms so
            // that a run from a fixed seed goes the same way every time.
            WireEvent timeless = e;
            if (e.kind == WireEvent::Received || e.kind == WireEvent::Bad || e.kind == WireEvent::Short
                || e.kind == WireEvent::Missing)
                timeless.replyMs = 0;
            const QString text = FrameText(timeless, rig.follower.context());
            CHECK(!text.isEmpty(), "no text for a wire event of kind " + std::to_string(e.kind));
        }
        rig.follower.advance(e);
    }
    CHECK(!rig.events.empty() && rig.events[0].kind == WireEvent::Sent
              && rig.events[0].bytes == QByteArray(reinterpret_cast<const char *>(sent.data()), 11),
          "the request is not the first wire event");

    if (c.fail) {
        // A reply on a failed line is not judged, learnt from or kept.
        CHECK(reply.outcome == Reply::Lost, "outcome " + std::to_string(reply.outcome) + " on a failed line");
        CHECK(!link.ReplyComplete() && rig.completeCalls == 0 && link.LastReply == lastBefore,
              "a reply on a failed line was taken");
        for (const WireEvent &e : rig.events)
            CHECK(e.kind != WireEvent::Received, "a reply on a failed line shown as received");
        return {reply, false};
    }

    const unsigned dropped = rig.judge.dropped; // before this reply
    const ReferenceJudge::Out verdict = rig.judge.judge(sent, expected, n, c.trailing);
    const bool good = verdict.good;
    if (Tracing())
        std::fprintf(stderr, "exchange %c %u: %d bytes %s%s-> outcome %d, judged %s, settled %d, dropped %u\n", command,
                     param, n, Hex(std::span(expected).first(std::size_t(n))).c_str(), c.trailing ? "+ " : "",
                     int(reply.outcome), good ? "good" : verdict.learning ? "learning" : "bad", rig.judge.settled(),
                     rig.judge.dropped);
    const Reply::Outcome want = n == 0 ? Reply::Missing : n < 13 ? Reply::Short : good ? Reply::Good : Reply::Bad;
    CHECK(reply.outcome == want,
          "outcome " + std::to_string(reply.outcome) + ", expected " + std::to_string(want) + " for reply "
              + Hex(std::span(expected).first(std::size_t(n))) + "after request " + Hex(sent));
    CHECK(reply.learning == verdict.learning, "learning " + std::to_string(reply.learning));
    CHECK(link.ReplyComplete() == good, "ReplyComplete() disagrees with the verdict");
    CHECK(rig.completeCalls == (good ? 1 : 0), "complete-reply calls " + std::to_string(rig.completeCalls));
    CHECK(link.LastReply == (good ? expected : lastBefore), "LastReply after a reply judged " + std::to_string(good));

    const ReplyFraming &f = link.Framing();
    CHECK(f.settled() == rig.judge.settled() && f.required == (ReplyFault::Checks & ~rig.judge.dropped)
              && f.held == rig.judge.held,
          "framing: required " + std::to_string(f.required) + " held " + std::to_string(f.held));

    // No reply judged good breaks a check that agreeing replies kept, or one
    // that agreeing replies did not all break alike, nor names no known model;
    // a bad one says why.
    const RequestBytes request = AsRequest(sent);
    const unsigned heldBefore = Agreed.held;
    Agreed.see(sent, expected, n, c.trailing);
    if (good) {
        const unsigned broken = FramingFaults(request, expected);
        CHECK((broken & heldBefore) == 0, "a reply judged good breaks a check agreeing replies kept");
        CHECK((broken & ~Agreed.excused) == 0, "a reply judged good breaks a check no agreeing replies broke");
        CHECK(KnownModel(reply.status()) >= 0 && reply.model == KnownModel(reply.status()), "a good reply of no known model");
        CHECK(!c.trailing, "a reply with bytes behind it judged good");
    } else if (reply.outcome == Reply::Bad) {
        CHECK(reply.faults != 0, "a bad reply with no reason");
        CHECK(((reply.faults & ReplyFault::Status) != 0) == (KnownModel(reply.status()) < 0), "status reason");
        CHECK(((reply.faults & ReplyFault::Length) != 0) == c.trailing, "length reason");
        CHECK((reply.faults & ReplyFault::Checks) == (verdict.broken & ~dropped), "framing reasons");
    }
    // Fewer than 13 bytes are never a reply, whatever they are and whatever was
    // learnt, and teach nothing.
    for (const ReplyFraming &start : {framingBefore, f}) {
        for (int count = 0; count < 13; ++count) {
            ReplyFraming copy = start;
            CHECK(!JudgeReply(request, expected, count, copy, 0).good, "a reply of " + std::to_string(count) + " bytes judged good");
            CHECK(copy == start, "learnt from a reply of " + std::to_string(count) + " bytes");
        }
    }
    // Once settled, judging learns nothing more.
    if (framingBefore.settled()) {
        ReplyFraming copy = framingBefore;
        JudgeReply(request, expected, 13, copy, KnownModel(GetU16(&expected[3])));
        CHECK(copy == framingBefore, "judging learnt after the framing was settled");
    }

    // The monitor sees a reply as received only when it was taken.
    bool received = false;
    for (const WireEvent &e : rig.events) {
        if (e.kind == WireEvent::Received) {
            received = true;
            CHECK(e.bytes == QByteArray(reinterpret_cast<const char *>(expected.data()), 13), "received bytes");
        }
    }
    CHECK(received == good, "a reply judged " + std::to_string(good) + " shown as received " + std::to_string(received));
    return {reply, good};
}

// ---------------------------------------------------------------------------
// The link thread's side, as it does it: the status from a good status read
// (InstrumentStatus), a value from a good reply only, the rest of a poll left
// after a miss.

// A poll's readouts: a quantity whose reply was not good is marked not
// current and keeps its old text; a good one shows exactly its own value.
void CheckPollReadouts(const Reading &reading, const std::array<std::optional<ReplyBytes>, QuantityCount> &goodReply,
                       const QString &dp)
{
    const auto updates = ReadoutUpdates(reading, dp);
    for (int q = 0; q < QuantityCount; ++q) {
        const ReadoutUpdate &u = updates[std::size_t(SlotOfQuantity[std::size_t(q)])];
        const QuantityReading &v = reading.values[std::size_t(q)];
        CheckNoNanInf(u.text);
        if (!goodReply[std::size_t(q)]) {
            CHECK(v.state == QuantityReading::NoReply || v.state == QuantityReading::NotAsked,
                  "quantity " + std::to_string(q) + " decoded without a good reply");
            if (v.state == QuantityReading::NoReply)
                CHECK(u.kind == ReadoutUpdate::Stale && u.text.isNull(),
                      "quantity " + std::to_string(q) + " without a good reply shown as \"" + Utf8(u.text) + "\"");
            else if (reading.model == 7 && (q == 3 || q == 4))
                CHECK(u.kind == ReadoutUpdate::Show && u.text.isEmpty(), "KR-40 blank");
            else
                CHECK(u.kind == ReadoutUpdate::Keep, "a quantity not asked changed its readout");
            continue;
        }
        const ReplyBytes &bytes = *goodReply[std::size_t(q)];
        const double decoded = reading.model == 7 ? double(ReferenceSingle(bytes)) : ReferenceMantissa(bytes);
        CHECK(SameNumber(v.decoded, decoded), "decoded value of quantity " + std::to_string(q));
        CHECK(v.state == (std::isfinite(decoded) ? QuantityReading::Value : QuantityReading::NoValue),
              "state of quantity " + std::to_string(q));
        if (!HasReadout(reading.model, q)) {
            CHECK(u.kind == ReadoutUpdate::Keep, "a readout the model lacks was changed");
            continue;
        }
        CHECK(u.kind == ReadoutUpdate::Show, "a good value not shown");
        CheckReadout(u.text, reading.model, q, reading.rangeI, decoded, dp);
    }
}

// ---------------------------------------------------------------------------
// What a reply's bytes give, whatever they were judged: the status word read
// by each family's rules, the value in the readouts of a model the input picks,
// the bus monitor's line for them.

// What the status word says, by each family's layout.
void CheckStatusWord(std::uint16_t s)
{
    const StatusInfo info = DecodeStatusWord(s);
    CHECK(info.model >= -1 && info.model <= 7 && info.model == ModelFromStatus(s), "model " + std::to_string(info.model));
    const bool wantI = info.model >= 0 && info.model != 3 && info.model != 4;
    const bool wantU = info.model >= 3;
    CHECK(bool(info.rangeI) == wantI && bool(info.rangeU) == wantU, "ranges of model " + std::to_string(info.model));
    CHECK((!info.rangeI || (*info.rangeI >= 0 && *info.rangeI <= 15)) && (!info.rangeU || (*info.rangeU >= 0 && *info.rangeU <= 15)),
          "range index outside its field");
    CHECK(!info.hasFrequency || info.model == 7, "frequency on a model other than KR-40");
    CHECK((StatusKnownBits(s) & 0x60) == 0x60, "family bits unknown");
}

// The status word in words: the line, the tooltip and the monitor's summary;
// an index outside the model's list is said to be one, never given a caption.
void CheckStatusTexts(std::uint16_t s)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", unsigned(s));
    CHECK(StatusLineText(s).endsWith(QLatin1String(hex)), "status line \"" + Utf8(StatusLineText(s)) + "\"");
    const QString explanation = StatusExplanation(s);
    CHECK(!explanation.isEmpty() && !StatusSummary(s).isEmpty(), "empty status text");
    const StatusInfo info = DecodeStatusWord(s);
    bool outside = false;
    if (info.model >= 0) {
        const ModelInfo &m = DeviceCatalogue[std::size_t(info.model)];
        outside = (info.rangeI && std::size_t(*info.rangeI) >= m.currentRanges.size())
            || (info.rangeU && std::size_t(*info.rangeU) >= m.voltageRanges.size());
    }
    CHECK(explanation.contains(QStringLiteral("вне списка")) == outside,
          "status " + std::string(hex) + " explained as \"" + Utf8(explanation) + "\"");
}

void CheckRangeCaptions()
{
    for (const ModelInfo &m : DeviceCatalogue) {
        for (const auto &list : {m.currentRanges, m.voltageRanges}) {
            for (int index = -2; index <= 17; ++index) {
                const QString caption = RangeCaption(list, index);
                if (index >= 0 && std::size_t(index) < list.size())
                    CHECK(caption == QString::fromUtf8(list[std::size_t(index)]), "range caption");
                else
                    CHECK(caption.contains(QString::number(index)), "caption of a range outside the list");
            }
        }
    }
}

void SweepReadouts(const ReplyBytes &bytes, const Chunk &c, const QString &dp)
{
    const int rangeI = c.r & 0x0F;
    const int rangeU = c.r >> 4;
    const double mantissa = ReferenceMantissa(bytes);
    const double single = double(ReferenceSingle(bytes));
    CHECK(SameNumber(DecodeValue(std::int32_t(GetU32(&bytes[5])), std::int16_t(GetU16(&bytes[9]))), mantissa),
          "DecodeValue");
    CHECK(SameNumber(double(SingleFromBits(GetU32(&bytes[5]))), single), "SingleFromBits");

    // One model a chunk, picked by the input: every model is swept over a run
    // at a fraction of the cost of all of them on every chunk.
    const int model = (c.s & 0x0F) % 9 - 1;
    const double value = model == 7 ? single : mantissa;
    const SentNumber sent = model == 7 ? SentNumber::single(GetU32(&bytes[5]))
                                       : SentNumber::fromMantissa(std::int32_t(GetU32(&bytes[5])), std::int16_t(GetU16(&bytes[9])));
    Reading reading;
    reading.model = model;
    reading.rangeI = rangeI;
    reading.rangeU = rangeU;
    std::array<std::optional<ReplyBytes>, QuantityCount> goodReply;
    for (int q = 0; q < QuantityCount; ++q) {
        // Decoded unless the input says this one had no reply (even q) or was not asked (odd q).
        if (q < 4 && (c.s >> (4 + q) & 1)) {
            reading.values[std::size_t(q)].state = q % 2 ? QuantityReading::NotAsked : QuantityReading::NoReply;
        } else {
            reading.values[std::size_t(q)] = DecodedQuantity(model, Quantity(q), sent);
            goodReply[std::size_t(q)] = bytes;
        }
    }
    CheckPollReadouts(reading, goodReply, dp);
    // A KR-40's value in a file reads back as the very single it sent.
    if (model == 7 && std::isfinite(single)) {
        const std::string text = SiText(model, QuantityMain, DecodedQuantity(model, QuantityMain, sent));
        float back = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
        CHECK(parsed.ec == std::errc() && parsed.ptr == text.data() + text.size()
                  && SingleBits(back) == GetU32(&bytes[5]),
              "a single written as " + text);
    }
    for (int q : {-1, 5})
        CHECK(ReadoutText(model, q, rangeI, rangeU, value, dp).isNull(), "a readout for quantity " + std::to_string(q));
    if (model < 0)
        CHECK(ReadoutText(model, 0, rangeI, rangeU, single, dp).isNull(), "a readout without a model");
}

void SweepFrameText(const Chunk &c, const Rig &rig)
{
    // Any bytes as any wire event, read in the context the monitor had or in another.
    WireEvent e;
    e.kind = WireEvent::Kind(c.r % 7);
    e.bytes = QByteArray(reinterpret_cast<const char *>(c.reply.data()), qsizetype(c.reply.size()));
    e.replyMs = int(c.h) - 128;
    FrameContext context = rig.follower.context();
    if (c.r & 0x80)
        context.request = e.bytes;
    context.model = int(c.r >> 3 & 0x0F) % 9 - 1;
    CHECK(!FrameText(e, context).isEmpty(), "no text for a wire event");
    FrameFollower follower;
    follower.advance(e);
    CHECK(follower.context().model >= -1 && follower.context().model <= 7, "model followed");
}

} // namespace

// The status word has only 65536 values: every one is checked once, before
// fuzzing starts, rather than a few of them on every input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (unsigned s = 0; s <= 0xFFFF; ++s) {
        CheckStatusWord(std::uint16_t(s));
        CheckStatusTexts(std::uint16_t(s));
    }
    CheckRangeCaptions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 12)
        return 0;
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    const QString dp = (flags & 1) ? QStringLiteral(",") : QStringLiteral(".");

    Rig rig;
    for (std::size_t i = 0; i < rig.link.RequestFrame.size(); ++i)
        rig.link.RequestFrame[i] = in.byte();
    const int address = rig.link.RequestFrame[1];
    const std::uint8_t ownCommand = rig.link.RequestFrame[2];
    const std::uint8_t ownParam = rig.link.RequestFrame[3];

    InstrumentStatus instrument;
    auto openPort = [&] {
        rig.port.OpenPort(QStringLiteral("scripted"));
        rig.link.LastReply = {};
        rig.link.ForgetFraming();
        rig.link.LineOpened();
        rig.judge = {};
        Agreed = {};
    };
    openPort();

    const auto afterExchange = [&](const Chunk &c, const Exchanged &x) {
        CheckStatusWord(x.reply.status());
        SweepReadouts(x.reply.bytes, c, dp);
        SweepFrameText(c, rig);
    };

    while (in.more()) {
        std::optional<Chunk> first = in.chunk();
        if (!first)
            break;
        if (first->reopen || !rig.port.PortOpen()) {
            rig.port.ClosePort();
            openPort();
        }

        if (first->own) {
            // An exchange outside a poll: a start's probe when it is a status
            // read, otherwise taken as an ADC code is.
            const Exchanged x = Exchange(rig, *first, address, ownCommand, ownParam, DeviceLink::AfterMiss::GoOn);
            if (x.reply.outcome == Reply::Lost) {
                rig.port.ClosePort();
            } else if (ownCommand == Cmd::Read && ownParam == 0) {
                if (x.reply.good())
                    instrument.note(x.reply.status());
            } else {
                const std::optional<std::uint16_t> code =
                    x.reply.good() ? std::optional<std::uint16_t>(x.reply.adcCode()) : std::nullopt;
                CHECK(bool(code) == x.good, "an ADC code from a reply judged bad");
            }
            afterExchange(*first, x);
            continue;
        }

        // A poll: the status read, then what the model asks for.
        Reading reading;
        reading.address = address;
        std::array<std::optional<ReplyBytes>, QuantityCount> goodReply;
        const Exchanged main = Exchange(rig, *first, address, Cmd::Read, QuantityMain, DeviceLink::AfterMiss::Settle);
        afterExchange(*first, main);
        if (main.reply.outcome == Reply::Lost) {
            rig.port.ClosePort();
            continue;
        }
        if (main.reply.good())
            instrument.note(main.reply.status());
        if (main.good)
            goodReply[QuantityMain] = main.reply.bytes;
        instrument.stamp(reading);
        reading[QuantityMain] = instrument.quantityFrom(main.reply, QuantityMain, reading.completeReplies);

        bool goOn = main.reply.good();
        bool lost = false;
        // The plan is held here: rest() points into it.
        const PollPlan plan = FollowUpQuantities(instrument.model, instrument.hasFrequency());
        for (Quantity q : plan.rest()) {
            if (!goOn) {
                reading[q].state = QuantityReading::NoReply;
                continue;
            }
            const Chunk c = in.chunk().value_or(Chunk{});
            const Exchanged x = Exchange(rig, c, address, Cmd::Read, std::uint8_t(q), DeviceLink::AfterMiss::Settle);
            afterExchange(c, x);
            if (x.reply.outcome == Reply::Lost) {
                lost = true;
                break;
            }
            if (x.good)
                goodReply[std::size_t(q)] = x.reply.bytes;
            reading[q] = instrument.quantityFrom(x.reply, q, reading.completeReplies);
            goOn = x.reply.good();
        }
        if (lost) {
            rig.port.ClosePort();
            continue;
        }
        int goodCount = 0;
        for (const auto &g : goodReply)
            goodCount += g ? 1 : 0;
        CHECK(reading.completeReplies == goodCount, "good replies counted " + std::to_string(reading.completeReplies));
        CheckPollReadouts(reading, goodReply, dp);
        if (Tracing()) {
            for (const ReadoutUpdate &u : ReadoutUpdates(reading, dp))
                std::fprintf(stderr, "  readout %d \"%s\"\n", int(u.kind), Utf8(u.text).c_str());
        }
    }
    return 0;
}
