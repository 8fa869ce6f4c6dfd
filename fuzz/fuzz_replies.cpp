// Arbitrary bytes as an instrument's replies: through the link's one exchange
// call, the poll's decoding, the readouts, the status word and the bus
// monitor's texts. Then the same bytes as the numbers an instrument of rules
// of its own and the line's faults are drawn from (RunScenario), every reply
// through the real exchange, checked against what the instrument sent. Every
// property below aborts when broken, so libFuzzer reports it with the input
// that broke it.
//
// Input layout:
//   byte 0        bit 0: decimal point ',' (else '.')
//                 bits 1-2: how many of bytes 9-11 are the addresses of other
//                 instruments listed on the line
//                 bit 3: the polled address is listed as well
//                 bits 4-5: how an exchange of its own sets its payload:
//                 0 byte 3 alone, 1 bytes 3-8 one by one, 2 words A and B,
//                 3 word B alone
//                 bit 6: it also sets bytes outside the payload, which the
//                 request must ignore
//                 bit 7: replies are judged by the link's own framing (a line
//                 to one instrument), else by the instrument's, as the link
//                 thread keeps it
//   byte 1        the address polled
//   byte 2        the command letter of the exchanges that are not polls
//   bytes 3-8     their payload bytes 3-8
//   bytes 9-11    other addresses listed on the line
//   then chunks, one per exchange, at most MaxChunks:
//     h           bits 0-3: reply length (14 and 15: 13, with more bytes right behind)
//                 bit 4: a copy of the reply comes after the read limit, for
//                 the link to drop while the line goes quiet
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
#include "InstrumentState.h"
#include "PollPlan.h"
#include "Reading.h"
#include "Readouts.h"
#include "SerialLine.h"
#include "StatusText.h"
#include "StatusWord.h"
#include "ReplyScenario.h"

#include <QString>

#include <algorithm>
#include <array>
#include <bitset>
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
// The line: replays what the input says the instrument sent, and when.

class ScriptedLine final : public SerialLine {
public:
    bool open(const QString &) override
    {
        open_ = true;
        lost_ = false;
        pending.clear();
        trailing.clear();
        return true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    // Whatever the script sends pauses, so a link that listens before it
    // talks leaves nothing here to drop unseen.
    void discardInput() override
    {
        droppedUnseen += int(pending.size());
        pending.clear();
    }
    bool write(const std::uint8_t *data, int n) override
    {
        written.assign(data, data + n);
        quietAtWrite = pending.empty();
        return !lost_;
    }
    int read(std::uint8_t *data, int n) override
    {
        const int k = std::min(n, int(reply.size()));
        std::copy_n(reply.begin(), k, data);
        reply.clear();
        if (failOnRead)
            lost_ = true;
        trailing = behind; // they come after the reply, not before the request
        behind.clear();
        pending.insert(pending.end(), late.begin(), late.end()); // after the read limit
        late.clear();
        return k;
    }
    bool lost() const override { return lost_; }
    int readAvailable(std::uint8_t *data, int n) override
    {
        const int k = std::min(n, int(trailing.size()));
        std::copy_n(trailing.begin(), k, data);
        trailing.erase(trailing.begin(), trailing.begin() + k);
        return k;
    }
    int discardUntilQuiet(int, int, std::uint8_t *data, int n, int) override
    {
        const int k = int(pending.size());
        std::copy_n(pending.begin(), std::min(n, k), data);
        pending.clear();
        return k;
    }

    std::vector<std::uint8_t> written;  // the last frame written
    bool quietAtWrite = false;          // nothing had come unread when it was written
    int droppedUnseen = 0;              // bytes discardInput dropped
    std::vector<std::uint8_t> reply;    // what the next read delivers
    std::vector<std::uint8_t> behind;   // what comes right behind the next reply
    std::vector<std::uint8_t> trailing; // what came right behind the last reply, not read yet
    std::vector<std::uint8_t> late;     // what comes after the next read's limit
    std::vector<std::uint8_t> pending;  // what has come and was neither read nor dropped
    bool failOnRead = false;

private:
    bool open_ = false;
    bool lost_ = false;
};

// ---------------------------------------------------------------------------
// What the link's judging must hold to, whatever it has learnt: a reply
// taken is 13 bytes with nothing behind them, names a known model, carries
// no other listed instrument's address, and breaks the protocol's rules only
// where the instrument's own rule stands in their place. What was sent and
// what was taken are compared end to end in RunScenario below.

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

unsigned SumOf(const ReplyBytes &r, int from, int to)
{
    unsigned total = 0;
    for (int i = from; i <= to; ++i)
        total += r[std::size_t(i)];
    return total;
}

// The checks a reply breaks by the protocol's rules, of frame (1), echo (2) and sum (4).
unsigned Broken(const RequestBytes &sent, const ReplyBytes &r)
{
    const bool f = r[0] == 0x10 && r[12] == 0x16;
    const bool e = r[1] == sent[1] && r[2] == sent[2];
    const bool s = r[11] == (SumOf(r, 1, 10) & 0xFF);
    return (f ? 0u : 1u) | (e ? 0u : 2u) | (s ? 0u : 4u);
}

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
// One exchange through the link, checked against what any judging must hold to.

struct Header {
    bool comma = false;
    std::bitset<256> listed;
    int payloadMode = 0;
    bool strayOffsets = false;
    bool linkFraming = false;
    int address = 0;
    std::uint8_t command = 0;
    std::array<std::uint8_t, 6> payload{};
};

struct Rig {
    ScriptedLine line;
    ComPort port{line};
    DeviceLink link{port};
    bool linkFraming = false;
    std::bitset<256> listed;
    InstrumentState instrument; // as the link thread keeps it, since the port opened
    std::vector<WireEvent> events;
    int completeCalls = 0;
    FrameFollower follower;

    Rig()
    {
        link.setTap([this](const WireEvent &e) { events.push_back(e); });
        link.setOnCompleteReply([this] { ++completeCalls; });
        link.setStatusModel(KnownModel);
    }
    const ReplyFraming &framing() const { return linkFraming ? link.Framing() : instrument.framing; }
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
    Header header()
    {
        Header h;
        const std::uint8_t flags = byte();
        h.comma = flags & 1;
        h.payloadMode = flags >> 4 & 3;
        h.strayOffsets = flags & 0x40;
        h.linkFraming = flags & 0x80;
        h.address = byte();
        h.command = byte();
        for (std::uint8_t &b : h.payload)
            b = byte();
        const int others = flags >> 1 & 3;
        for (int i = 0; i < 3; ++i) {
            const std::uint8_t a = byte();
            if (i < others)
                h.listed.set(a);
        }
        if (flags & 0x08)
            h.listed.set(std::size_t(h.address));
        return h;
    }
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

// The frame a request must go out as: start byte, address, command letter,
// the payload, the sum of bytes 1-8 and the end byte.
RequestBytes ExpectedFrame(int address, std::uint8_t command, const std::array<std::uint8_t, 6> &payload)
{
    RequestBytes f{};
    f[0] = 0x10;
    f[1] = std::uint8_t(address);
    f[2] = command;
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    unsigned total = 0;
    for (int i = 1; i <= 8; ++i)
        total += f[std::size_t(i)];
    f[9] = std::uint8_t(total);
    f[10] = 0x16;
    return f;
}

// An exchange of its own, built as the header says; every payload byte it
// does not set must go out as zero.
Request OwnRequest(const Header &h)
{
    Request r(h.address, h.command);
    const auto &p = h.payload;
    const std::uint32_t wordA = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
    const auto wordB = std::int16_t(std::uint16_t(p[4] | p[5] << 8));
    switch (h.payloadMode) {
    case 0:
        r.param(Frame::Param, p[0]);
        break;
    case 1:
        for (int i = 0; i < 6; ++i)
            r.param(Frame::Param + i, p[std::size_t(i)]);
        break;
    case 2:
        r.wordA(wordA).wordB(wordB);
        break;
    default:
        r.wordB(wordB);
        break;
    }
    if (h.strayOffsets) {
        for (int offset : {-1, 0, 1, 2, 9, 10, 11, 4096})
            r.param(offset, std::uint8_t(0xA5 + offset));
    }
    return r;
}

RequestBytes OwnFrame(const Header &h)
{
    std::array<std::uint8_t, 6> p{};
    if (h.payloadMode == 0)
        p[0] = h.payload[0];
    else if (h.payloadMode == 3)
        p[4] = h.payload[4], p[5] = h.payload[5];
    else
        p = h.payload;
    return ExpectedFrame(h.address, h.command, p);
}

struct Exchanged {
    Reply reply;
    bool good = false; // taken by the link
};

QByteArray Bytes(std::span<const std::uint8_t> b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
}

Exchanged Exchange(Rig &rig, const Chunk &c, const Request &request, const RequestBytes &want,
                   DeviceLink::AfterMiss afterMiss)
{
    DeviceLink &link = rig.link;
    const ReplyBytes bufferBefore = link.ReplyBuffer();
    const ReplyBytes lastBefore = link.LastReply();
    const ReplyFraming framingBefore = rig.framing();
    const std::vector<std::uint8_t> waiting = rig.line.pending; // come before the request, unread
    rig.line.written.clear();
    rig.line.droppedUnseen = 0;
    rig.line.reply = c.reply;
    rig.line.trailing.clear();
    rig.line.behind = c.trailing ? std::vector<std::uint8_t>{0x5A} : std::vector<std::uint8_t>{};
    rig.line.failOnRead = c.fail;
    rig.line.late = c.late ? c.reply : std::vector<std::uint8_t>{};
    rig.events.clear();
    rig.completeCalls = 0;

    const Reply reply = rig.linkFraming ? link.Exchange(request, afterMiss)
                                        : link.Exchange(request, rig.instrument.framing, afterMiss);
    const ReplyFraming &f = rig.framing();

    // The request went out built whole, and only once nothing was coming in.
    const std::vector<std::uint8_t> &sent = rig.line.written;
    CHECK(sent.size() == 11 && std::equal(sent.begin(), sent.end(), want.begin()),
          "request " + Hex(sent) + ", expected " + Hex(want));
    CHECK(link.RequestFrame() == want, "RequestFrame() " + Hex(link.RequestFrame()));
    CHECK(rig.line.quietAtWrite && rig.line.droppedUnseen == 0,
          "a request written with " + std::to_string(waiting.size()) + " bytes still coming in");

    // A short read overwrites only the bytes that came.
    const int n = int(c.reply.size());
    ReplyBytes expected = bufferBefore;
    std::copy_n(c.reply.begin(), n, expected.begin());
    CHECK(reply.count == n, "count " + std::to_string(reply.count) + " for " + std::to_string(n) + " bytes read");
    CHECK(reply.bytes == expected && link.ReplyBuffer() == expected, "reply bytes " + Hex(reply.bytes));

    // The monitor's line for each event; a poll's requests are always the
    // same few and are left out for speed.
    for (const WireEvent &e : rig.events) {
        if (e.kind != WireEvent::Sent || want[2] != Cmd::Read || want[3] > 4) {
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

    // The wire events, in order: what was still coming in before the request
    // (dropped), the request, the reply, bytes right behind it, and what came
    // late after a reply not taken, unless the link asks on at once.
    struct Event {
        WireEvent::Kind kind;
        QByteArray bytes;
    };
    std::vector<Event> events;
    if (!waiting.empty())
        events.push_back({WireEvent::Discarded, Bytes(waiting)});
    events.push_back({WireEvent::Sent, Bytes(want)});
    const auto checkEvents = [&] {
        const auto seen = [&] {
            std::string text = "wire events ";
            for (const WireEvent &e : rig.events)
                text += std::to_string(e.kind) + "[" + e.bytes.toHex(' ').toStdString() + "] ";
            return text;
        };
        CHECK(rig.events.size() == events.size(), seen());
        for (std::size_t i = 0; i < events.size(); ++i) {
            // What a lost line is told with is not the reply's to say.
            CHECK(rig.events[i].kind == events[i].kind
                      && (events[i].kind == WireEvent::Lost || rig.events[i].bytes == events[i].bytes),
                  seen());
        }
    };

    if (c.fail) {
        // A reply on a failed line is not judged, learnt from or kept.
        CHECK(reply.outcome == Reply::Lost, "outcome " + std::to_string(reply.outcome) + " on a failed line");
        CHECK(!link.ReplyComplete() && rig.completeCalls == 0 && link.LastReply() == lastBefore,
              "a reply on a failed line was taken");
        CHECK(f == framingBefore, "learnt from a reply on a failed line");
        events.push_back({WireEvent::Lost, {}});
        checkEvents();
        return {reply, false};
    }

    const bool foreign = n == 13 && expected[1] != want[1] && rig.listed.test(expected[1]);
    const bool good = reply.outcome == Reply::Good;
    if (Tracing())
        std::fprintf(stderr, "exchange %c %u: %d bytes %s%s%s-> outcome %d, faults %02X, own %u, held %u\n", want[2], want[3], n,
                     Hex(std::span(expected).first(std::size_t(n))).c_str(), c.trailing ? "+ " : "", foreign ? "(foreign) " : "",
                     int(reply.outcome), reply.faults, f.rules.own, f.held);
    const Reply::Outcome outcome = n == 0 ? Reply::Missing : n < 13 ? Reply::Short : good ? Reply::Good : Reply::Bad;
    CHECK(reply.outcome == outcome,
          "outcome " + std::to_string(reply.outcome) + " for reply " + Hex(std::span(expected).first(std::size_t(n))));
    CHECK(!reply.learning || outcome == Reply::Bad, "learning " + std::to_string(reply.learning));
    CHECK(outcome != Reply::Bad || reply.faults != 0, "a bad reply with no fault");
    CHECK(outcome == Reply::Bad || reply.faults == 0, "faults " + std::to_string(reply.faults) + " on a reply not bad");
    CHECK(link.ReplyComplete() == good, "ReplyComplete() disagrees with the outcome");
    CHECK(rig.completeCalls == (good ? 1 : 0), "complete-reply calls " + std::to_string(rig.completeCalls));
    CHECK(link.LastReply() == (good ? expected : lastBefore), "LastReply() after a reply judged " + std::to_string(good));
    const bool owed = n < 13;
    const bool drained = !good && afterMiss != DeviceLink::AfterMiss::GoOn;
    CHECK(reply.lateBytes == (owed && afterMiss == DeviceLink::AfterMiss::AwaitLate ? int(c.late ? c.reply.size() : 0) : 0),
          "late bytes " + std::to_string(reply.lateBytes));

    static constexpr WireEvent::Kind KindOf[] = {WireEvent::Received, WireEvent::Bad, WireEvent::Short,
                                                 WireEvent::Missing};
    const std::size_t judged = events.size();
    events.push_back({KindOf[outcome], Bytes(std::span(expected).first(std::size_t(n)))});
    if (c.trailing)
        events.push_back({WireEvent::Discarded, QByteArray(1, '\x5A')});
    if (drained && c.late && n > 0)
        events.push_back({WireEvent::Discarded, Bytes(c.reply)});
    checkEvents();
    const WireEvent &e = rig.events[judged];
    CHECK(e.faults == reply.faults && e.learning == reply.learning && e.replyMs >= 0,
          "the monitor's reply event says other than the reply");

    // A reply judged good names a known model, has nothing behind it, is not
    // another instrument's, and breaks the protocol's rules only where an own
    // rule replaced them.
    if (good) {
        CHECK((Broken(want, expected) & ~unsigned(f.rules.own)) == 0, "a reply judged good breaks a check held to the protocol's rule");
        CHECK(ReferenceModel(reply.status()) >= 0 && reply.model == KnownModel(reply.status()), "a good reply of no known model");
        CHECK(!c.trailing, "a reply with bytes behind it judged good");
        CHECK(!foreign, "another instrument's reply judged good");
    }

    // Fewer than 13 bytes are never a reply, whatever they are and whatever
    // was learnt, and teach nothing; nor does a reply of another instrument
    // on the line, which is never good.
    for (const ReplyFraming &start : {framingBefore, f}) {
        for (int count = 0; count < 13; ++count) {
            ReplyFraming copy = start;
            CHECK(!JudgeReply(want, expected, count, copy, 0).good, "a reply of " + std::to_string(count) + " bytes judged good");
            CHECK(copy == start, "learnt from a reply of " + std::to_string(count) + " bytes");
        }
        ReplyFraming copy = start;
        const Verdict v = JudgeReply(want, expected, 13, copy, KnownModel(GetU16(&expected[3])), false, true);
        CHECK(!v.good && !v.learning && (v.faults & ReplyFault::Foreign), "a foreign reply judged good or learnt from");
        CHECK(copy == start, "learnt from a foreign reply");
    }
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


// Reads numbers from the input, round and round.
struct InputSource {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;
    unsigned salt = 0;
    unsigned below(unsigned n)
    {
        unsigned v = 0;
        for (int i = 0; i < 2; ++i) {
            v = v << 8 | unsigned(data[pos] ^ salt);
            if (++pos == size)
                pos = 0, salt = (salt + 0x9D) & 0xFF;
        }
        return n ? v % n : 0;
    }
};

// The input as the numbers an instrument the program was never written for,
// and the line's faults, are drawn from; every reply goes through the real
// exchange and the properties of the reply judge are checked on what the
// link took: every value taken is what the instrument sent, and once the line
// is clean an instrument that can be read is read within a bounded number of
// replies.
void RunScenario(const std::uint8_t *data, std::size_t size)
{
    using namespace scenario;
    InputSource src{data, size};
    const Kind kind = DrawKind(src);
    scenario::Instrument instrument(kind, 0x024D, std::uint32_t(src.below(65536)) << 16);
    Kind otherKind = DrawKind(src);
    otherKind.readings = Readings::Noisy;
    scenario::Instrument other(otherKind, 0x0102, 0);
    Line<InputSource> line(instrument, other, src);
    line.staleNext = false;
    Rig rig;
    rig.listed.set(6);
    rig.link.setListed(rig.listed);
    rig.port.OpenPort(QStringLiteral("scripted"));
    rig.link.LineOpened();
    Oracle oracle;
    oracle.protocol = kind.protocol();
    oracle.sumless = kind.sum == SumKind::None;
    const int faulty = int(src.below(40));
    std::string trace;
    for (int i = 0; i < faulty + 40; ++i) {
        if (i < faulty && line.ready() && src.below(3) == 0)
            line.fault(Fault(1 + src.below(6)), 1 + int(src.below(Line<InputSource>::MostFaulty)));
        const bool clean = !line.faulty();
        const Request request = Request::Read(5, std::uint8_t(src.below(5)));
        const Delivered d = line.exchange(request.frame(), Request::Read(6, 0).frame());
        rig.line.reply.assign(d.bytes.begin(), d.bytes.begin() + d.count);
        rig.line.behind = d.trailing ? std::vector<std::uint8_t>{0x5A} : std::vector<std::uint8_t>{};
        rig.line.late = d.late ? std::vector<std::uint8_t>(d.late->begin(), d.late->end()) : std::vector<std::uint8_t>{};
        const Reply r = rig.link.Exchange(request, rig.instrument.framing, DeviceLink::AfterMiss::AwaitLate);
        trace += r.good() ? 'G' : (r.faults & ReplyFault::Unconfirmed) ? 'U' : r.outcome == Reply::Bad ? '-' : '.';
        if (Tracing())
            std::fprintf(stderr, "scenario %c f%02X own %X sum %02X:%02X %d bytes %s%s%s sent %s\n", trace.back(),
                         unsigned(r.faults), unsigned(rig.instrument.framing.rules.own),
                         unsigned(rig.instrument.framing.rules.sum), unsigned(rig.instrument.framing.rules.sumByte), d.count,
                         Hex(std::span(d.bytes).first(std::size_t(d.count))).c_str(), d.trailing ? "+ " : "",
                         d.foreign ? "(foreign)" : "", d.sent ? Hex(*d.sent).c_str() : "-");
        oracle.see(d, r.good(), clean && !line.faulty());
        CHECK(oracle.failure.empty(), kind.name() + ": " + oracle.failure + "; verdicts " + trace);
    }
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
    const Header header = in.header();
    const QString dp = header.comma ? QStringLiteral(",") : QStringLiteral(".");

    Rig rig;
    rig.linkFraming = header.linkFraming;
    rig.listed = header.listed;
    rig.link.setListed(header.listed);
    const int address = header.address;
    const Request ownRequest = OwnRequest(header);
    const RequestBytes ownFrame = OwnFrame(header);
    const auto pollFrame = [&](Quantity q) {
        return ExpectedFrame(address, Cmd::Read, {std::uint8_t(q), 0, 0, 0, 0, 0});
    };

    auto openPort = [&] {
        rig.port.OpenPort(QStringLiteral("scripted"));
        rig.link.LineOpened();
        CHECK(rig.link.LastReply() == ReplyBytes{} && rig.link.Framing() == ReplyFraming{},
              "the last port's reply or framing kept after a new one opened");
        rig.instrument = {};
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
        InstrumentStatus &instrument = rig.instrument.status;

        if (first->own) {
            // An exchange outside a poll: a start's probe when it is a status
            // read, otherwise taken as an ADC code is.
            const Exchanged x = Exchange(rig, *first, ownRequest, ownFrame, DeviceLink::AfterMiss::Settle);
            if (x.reply.outcome == Reply::Lost) {
                rig.port.ClosePort();
            } else if (ownFrame[2] == Cmd::Read && ownFrame[3] == 0) {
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

        // A poll: the status read, then what the model asks for; after a miss
        // the link waits as the link thread has it wait for this instrument.
        Reading reading;
        reading.address = address;
        std::array<std::optional<ReplyBytes>, QuantityCount> goodReply;
        const Exchanged main = Exchange(rig, *first, Request::Read(address, QuantityMain), pollFrame(QuantityMain),
                                        rig.instrument.afterMiss());
        rig.instrument.noteReply(main.reply, rig.link.WrittenAt());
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
            const Exchanged x = Exchange(rig, c, Request::Read(address, std::uint8_t(q)), pollFrame(q),
                                         rig.instrument.afterMiss());
            rig.instrument.noteReply(x.reply, rig.link.WrittenAt());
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
    RunScenario(data, size);
    return 0;
}
