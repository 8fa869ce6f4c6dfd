/*
 * Simulates a measuring instrument on a serial line. Incoming bytes are cut into 11-byte requests,
 * and each valid one is logged; if it carries the instrument's address, it either yields a 13-byte
 * reply, which then passes through the configured fault, or changes ranges, mode, address or the
 * calibration log without an answer. Readings come from held values, from slow drift or from the
 * product of other readings. The mutex guards the mutable state, and methods ending in Locked
 * expect the caller to hold it. The frame observer is called only after the mutex is released.
 */
#include "Instrument.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>

namespace polvek::sim {

namespace {

constexpr std::uint8_t StartByte = 0x10;
constexpr std::uint8_t EndByte = 0x16;
// Request layout: start, address, command, six parameter bytes at 3 to 8, sum at 9, end at 10.
constexpr int RequestSize = 11;
// Reply layout: start, address, command, status at 3 and 4, data at 5 to 10, sum at 11, end at 12.
// Multi-byte fields go low byte first.
constexpr int ReplySize = 13;
// A partial request is dropped after this much silence: at 9600 baud the bytes
// of one frame follow each other about 1 ms apart.
constexpr auto FrameGap = std::chrono::milliseconds(5);

// Full scale of each range, in the unit the program shows for the model.
constexpr double CurrentKR11[] = {5, 10, 20, 50};                      // mA
constexpr double CurrentKR12[] = {50, 100, 200, 500};                  // mA
constexpr double CurrentAmps[] = {1, 2.5, 5, 10};                      // A
constexpr double VoltageKR21[] = {7.5, 15, 30, 60};
constexpr double VoltageKR22[] = {75, 150, 300, 600};
// Six entries need a three-bit index in the status word and in the P command, where the four
// current ranges of the same models need two bits.
constexpr double VoltagePower[] = {30, 75, 150, 300, 450, 600};
constexpr double CurrentKR40[] = {0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10};  // A
constexpr double VoltageKR40[] = {1, 3, 7.5, 15, 30, 75, 150, 300, 450, 700, 1000};

// The row number is the model number, and the code below also tests it directly (up to 2 current
// only, 3 and 4 voltage only, from 5 on both), so reordering rows means changing those tests too.
struct ModelRow {
    const char *name;
    std::span<const double> current;   // empty when the model has no current range
    std::span<const double> voltage;
    int quantities;                    // how many of the quantities 0..4 it has
};

// One row per model, in catalogue order.
constexpr ModelRow Models[ModelCount] = {
    {"KR-11", CurrentKR11, {}, 1},
    {"KR-12", CurrentKR12, {}, 1},
    {"KR-13", CurrentAmps, {}, 1},
    {"KR-21", {}, VoltageKR21, 1},
    {"KR-22", {}, VoltageKR22, 1},
    {"KR-31", CurrentKR12, VoltagePower, 3},
    {"KR-32", CurrentAmps, VoltagePower, 3},
    {"KR-40", CurrentKR40, VoltageKR40, 5},
};

bool IsCalibration(std::uint8_t c)
{
    return c == 'S' || c == 'I' || c == 'U' || c == 'F' || c == 'N' || c == 'O';
}

// Adds the bytes from index from through to, both included, modulo 256. A request with address
// 0x01, command R (0x52) and zero parameters has the sum 0x53; the start byte is not counted.
std::uint8_t Sum(const std::uint8_t *p, int from, int to)
{
    unsigned s = 0;
    for (int i = from; i <= to; ++i)
        s += p[i];
    return std::uint8_t(s);
}

bool ValidRequest(const std::uint8_t *f)
{
    return f[0] == StartByte && f[10] == EndByte && f[9] == Sum(f, 1, 8);
}

void Put16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

void Put32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

// x = m * 2^(-e) with |m| as large as an int32 allows, so the reading keeps
// 31 significant bits.
void EncodeMantissa(double x, std::int32_t &m, std::int16_t &e)
{
    m = 0;
    e = 0;
    // Zero has no leading bit to scale to, and infinity or NaN has no mantissa, so these are sent
    // as 0 with exponent 0.
    if (x == 0.0 || !std::isfinite(x))
        return;
    int exp = 0;
    const double f = std::frexp(x, &exp);   // 0.5 <= |f| < 1
    // For x = 1.0, f is 0.5 and exp is 1, giving m = 2^30 and e = 30.
    long long mm = std::llround(std::ldexp(f, 31));
    int ee = 31 - exp;
    // Rounding can lift an f just below 1 to exactly 2^31, one more than an int32 holds. One bit
    // less of scale then gives 2^30, with the exponent lowered to match.
    if (mm >= 2147483648LL || mm < -2147483648LL) {
        mm = std::llround(std::ldexp(f, 30));
        ee = 30 - exp;
    }
    m = std::int32_t(mm);
    e = std::int16_t(ee);
}

// An index past the end gives the last range, so a range number too large for the model still has
// a full scale. A model without such ranges gives 0, which adcLocked() tests before dividing.
double Pick(std::span<const double> ranges, int index)
{
    if (ranges.empty())
        return 0.0;
    return ranges[std::size_t(std::clamp(index, 0, int(ranges.size()) - 1))];
}

} // namespace

const char *ModelName(int model)
{
    return model >= 0 && model < ModelCount ? Models[model].name : "";
}

// Takes a model name in any letter case or its number, with blanks around it ignored: "kr-21" and
// "3" both give 3. Anything else, such as "8", gives -1.
int ModelFromName(const QString &name)
{
    const QString s = name.trimmed();
    for (int i = 0; i < ModelCount; ++i)
        if (s.compare(QLatin1String(Models[i].name), Qt::CaseInsensitive) == 0)
            return i;
    bool ok = false;
    const int i = s.toInt(&ok);
    return ok && i >= 0 && i < ModelCount ? i : -1;
}

Instrument::Instrument(int model, int address)
    : model_(model), address_(address & 0xFF)
{
    // The other methods index Models with model_ unchecked, so a bad number has to be stopped
    // here.
    if (model < 0 || model >= ModelCount)
        throw std::invalid_argument("polvek::sim::Instrument: no such model");
    levelI_ = fullScaleI();
    levelU_ = fullScaleU();
}

// Needs no lock, as model_ keeps the value the constructor gave it.
int Instrument::model() const { return model_; }

int Instrument::address() const
{
    std::lock_guard lock(mutex_);
    return address_;
}

void Instrument::setAddress(int a)
{
    std::lock_guard lock(mutex_);
    address_ = a & 0xFF;
}

int Instrument::rangeI() const
{
    std::lock_guard lock(mutex_);
    return rangeI_;
}

int Instrument::rangeU() const
{
    std::lock_guard lock(mutex_);
    return rangeU_;
}

void Instrument::setRanges(int rangeI, int rangeU)
{
    std::lock_guard lock(mutex_);
    // 15 is the widest field any status word has.
    rangeI_ = std::clamp(rangeI, 0, 15);
    rangeU_ = std::clamp(rangeU, 0, 15);
    // The simulated input follows ranges set here, so drift stays near 60 % of the new full scale.
    // The P command leaves the levels alone: the input stays the same and only its share of the
    // range changes.
    levelI_ = fullScaleI();
    levelU_ = fullScaleU();
}

bool Instrument::ac() const
{
    std::lock_guard lock(mutex_);
    return ac_;
}

void Instrument::setAc(bool ac)
{
    std::lock_guard lock(mutex_);
    ac_ = ac;
}

std::uint16_t Instrument::statusWord() const
{
    std::lock_guard lock(mutex_);
    return statusLocked();
}

// Packs model, ranges and AC flag in a layout that depends on the model group.
std::uint16_t Instrument::statusLocked() const
{
    unsigned s = 0;
    switch (model_) {
    case 0: case 1: case 2:
        // Model 1 on range 2 with AC gives 0x08 | 0x02 | 0x80 = 0x8A.
        s = unsigned(model_ + 1) << 2 | (rangeI_ & 3) | (ac_ ? 0x80 : 0);
        break;
    case 3: case 4:
        s = unsigned(model_ + 1) << 2 | (rangeU_ & 3) | (ac_ ? 0x80 : 0);
        break;
    case 5: case 6:
        // Model 5 with current range 1, voltage range 3 and AC gives 0x40 | 0x01 | 0x0C | 0x200 =
        // 0x24D.
        s = (model_ == 5 ? 0x40 : 0x60) | (rangeI_ & 3) | (rangeU_ & 7) << 2 | (ac_ ? 0x200 : 0);
        break;
    default:
        // Bit 4 is the AC flag and also says that frequency and cos are measured.
        s = 0x20 | (rangeI_ & 0xF) | (rangeU_ & 0xF) << 7 | (ac_ ? 0x10 : 0);
        break;
    }
    return std::uint16_t(s);
}

bool Instrument::hasQuantity(int quantity) const
{
    return quantity >= 0 && quantity < Models[model_].quantities;
}

double Instrument::fullScaleI() const { return Pick(Models[model_].current, rangeI_); }
double Instrument::fullScaleU() const { return Pick(Models[model_].voltage, rangeU_); }

// Pins a reading until release(). A quantity the model lacks is ignored. Held voltage and current
// also feed the computed power unless quantity 0 is held itself.
void Instrument::hold(int quantity, double value)
{
    std::lock_guard lock(mutex_);
    if (hasQuantity(quantity))
        held_[std::size_t(quantity)] = value;
}

void Instrument::holdAdc(int channel, std::uint16_t code)
{
    std::lock_guard lock(mutex_);
    // Uses the same channel mapping as adcLocked(): slot 1 only for channel 1 of models from 5 on,
    // slot 0 for everything else.
    heldAdc_[model_ >= 5 && channel == 1 ? 1 : 0] = code;
}

void Instrument::release()
{
    std::lock_guard lock(mutex_);
    held_ = {};
    heldAdc_ = {};
}

double Instrument::value(int quantity) const
{
    std::lock_guard lock(mutex_);
    return valueLocked(quantity);
}

// Current swings between 55 % and 65 % of its level and voltage between 56 % and 64 %, so a 5 mA
// level reads 2.75 to 3.25 mA. With AC off, cos is 1 and frequency is 0.
double Instrument::driftLocked(int quantity) const
{
    // Slow, incommensurate waves so the readings move but stay plausible.
    const double t = std::chrono::duration<double>(Clock::now() - epoch_).count();
    const auto wave = [t](double period, double phase) {
        return std::sin(2 * std::numbers::pi * t / period + phase);
    };
    const bool currentMeter = model_ <= 2;
    const bool voltmeter = model_ == 3 || model_ == 4;
    if (quantity == 2 || (quantity == 0 && currentMeter))
        return levelI_ * (0.6 + 0.05 * wave(11.0, 0.0));
    if (quantity == 1 || (quantity == 0 && voltmeter))
        return levelU_ * (0.6 + 0.04 * wave(13.0, 1.0));
    if (quantity == 3)
        return ac_ ? 0.85 + 0.04 * wave(17.0, 2.0) : 1.0;
    if (quantity == 4)
        return ac_ ? 50.0 + 0.05 * wave(7.0, 3.0) : 0.0;
    return 0.0;
}

double Instrument::valueLocked(int quantity) const
{
    if (!hasQuantity(quantity))
        return 0.0;
    if (held_[std::size_t(quantity)])
        return *held_[std::size_t(quantity)];
    // Power is computed from the other readings so that the three agree, whether they drift or are
    // held. The recursion ends there, since quantities 1 to 3 do not come back to this branch. For
    // model 5, 100 V and 50 mA give 5.
    if (quantity == 0 && model_ >= 5) {
        const double u = valueLocked(1);
        const double i = valueLocked(2);
        if (model_ == 5)
            return u * i / 1000.0;   // current in mA
        if (model_ == 6)
            return u * i;
        return u * i * valueLocked(3);
    }
    return driftLocked(quantity);
}

std::uint16_t Instrument::adcLocked(int channel) const
{
    const int ch = model_ >= 5 && channel == 1 ? 1 : 0;
    if (heldAdc_[std::size_t(ch)])
        return *heldAdc_[std::size_t(ch)];
    double v = 0, fs = 0;
    if (model_ <= 2 || (model_ >= 5 && ch == 1)) {
        v = valueLocked(model_ <= 2 ? 0 : 2);
        fs = fullScaleI();
    } else {
        v = valueLocked(model_ <= 4 ? 0 : 1);
        fs = fullScaleU();
    }
    if (fs <= 0)
        return 0;
    // Full scale is code 40000, so 60 % reads 24000. The sign is lost, and inputs above about 1.64
    // times full scale stop at 65535, the most the field holds.
    return std::uint16_t(std::clamp(std::lround(std::fabs(v) / fs * 40000.0), 0L, 65535L));
}

void Instrument::setFault(Fault f)
{
    std::lock_guard lock(mutex_);
    fault_ = f;
    // Lets a new flood start at once instead of waiting out the period of the one before.
    nextNoise_ = {};
}

// Each number follows from the seed alone, so one seed replays one sequence. The low 16 bits,
// which repeat soonest in this kind of generator, are dropped.
unsigned Instrument::randomLocked()
{
    garbageSeed_ = garbageSeed_ * 1103515245u + 12345u;
    return garbageSeed_ >> 16;
}

int Instrument::floodPeriodMs() const
{
    std::lock_guard lock(mutex_);
    if (fault_.kind != Fault::Flood)
        return 0;
    // The 10 ms default must match the one in noise(), or callers would ask at a different pace
    // from the one the noise comes at.
    return fault_.delayMs > 0 ? fault_.delayMs : 10;
}

std::vector<std::uint8_t> Instrument::noise()
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes;
    if (fault_.kind != Fault::Flood)
        return bytes;
    const auto now = Clock::now();
    // Asking early returns nothing and draws no random number, so extra calls do not raise the
    // noise rate.
    if (now < nextNoise_)
        return bytes;
    nextNoise_ = now + std::chrono::milliseconds(fault_.delayMs > 0 ? fault_.delayMs : 10);
    // The burst length is drawn from 1 to this limit: 8 by default, 4096 at the most.
    const int most = fault_.bytes > 0 ? std::min(fault_.bytes, 4096) : 8;
    bytes.resize(std::size_t(1 + int(randomLocked() % unsigned(most))));
    for (auto &b : bytes)
        b = std::uint8_t(randomLocked());
    return bytes;
}

Fault Instrument::fault() const
{
    std::lock_guard lock(mutex_);
    return fault_;
}

void Instrument::setPaced(bool on)
{
    std::lock_guard lock(mutex_);
    paced_ = on;
}

bool Instrument::paced() const
{
    std::lock_guard lock(mutex_);
    return paced_;
}

// Builds the correct reply, which applyFault() may then spoil. For R the parameter selects a
// quantity, otherwise an ADC channel. Data bytes left unset stay 0 and are still summed.
std::vector<std::uint8_t> Instrument::replyLocked(std::uint8_t command, std::uint8_t param) const
{
    std::vector<std::uint8_t> r(ReplySize, 0);
    r[0] = StartByte;
    r[1] = std::uint8_t(address_);
    r[2] = command;
    Put16(&r[3], statusLocked());
    if (command == 'R') {
        const double v = valueLocked(param);
        // Model 7 sends the bits of a 32-bit float; the others send a 32-bit mantissa and a 16-bit
        // exponent.
        if (model_ == 7) {
            Put32(&r[5], std::bit_cast<std::uint32_t>(float(v)));
        } else {
            std::int32_t m;
            std::int16_t e;
            EncodeMantissa(v, m, e);
            Put32(&r[5], std::uint32_t(m));
            Put16(&r[9], std::uint16_t(e));
        }
    } else {
        // Code 24000 (0x5DC0) goes out as C0 5D.
        Put16(&r[5], adcLocked(param));
    }
    r[11] = Sum(r.data(), 1, 10);
    r[12] = EndByte;
    return r;
}

Instrument::Reply Instrument::applyFault(std::vector<std::uint8_t> reply)
{
    // Works on a copy because the countdown may clear fault_ just below, and the last counted
    // reply must still be spoiled. A count of 0 from the start leaves the fault on until
    // setFault() replaces it.
    const Fault fault = fault_;
    if (fault_.replies > 0 && --fault_.replies == 0)
        fault_ = {}; // the last reply it was to spoil
    switch (fault.kind) {
    case Fault::None:
        return {std::move(reply), 0};
    case Fault::Silent:
        // Empty bytes make handleLocked() report no reply and leave repliesSent_ unchanged; a
        // Short fault of 0 bytes ends the same way.
        return {};
    case Fault::Short:
        // At most 12 of the 13 bytes remain, so the end byte is lost at any setting.
        reply.resize(std::size_t(std::clamp(fault.bytes, 0, ReplySize - 1)));
        return {std::move(reply), 0};
    case Fault::Garbage: {
        const int n = fault.bytes > 0 ? std::min(fault.bytes, 4096) : ReplySize;
        std::vector<std::uint8_t> junk(static_cast<std::size_t>(n));
        for (auto &b : junk)
            b = std::uint8_t(randomLocked());
        if (junk[0] == StartByte)
            junk[0] ^= 0x80;   // never mistakable for the start of a reply
        return {std::move(junk), 0};
    }
    case Fault::Late: {
        int delay = std::max(fault.delayMs, 0);
        // Both ends are included: 100 to 250 ms adds a remainder of 0 to 150 to 100. A maximum not
        // above the minimum gives a fixed delay.
        if (fault.delayMaxMs > delay)
            delay += int(randomLocked() % unsigned(fault.delayMaxMs - delay + 1));
        return {std::move(reply), delay};
    }
    case Fault::Flood:
        return {std::move(reply), 0};
    case Fault::Unframed:
        // Another framing altogether: STX/ETX, no echo, a complemented sum.
        reply[0] = 0x02;
        reply[1] ^= 0x80;
        reply[2] ^= 0x20;   // R -> r, D -> d
        reply[11] = std::uint8_t(~Sum(reply.data(), 1, 10));
        reply[12] = 0x03;
        return {std::move(reply), 0};
    case Fault::BadSum: {
        // Any change to one byte breaks a sum modulo 256.
        const int at = fault.bytes >= 5 && fault.bytes <= 8 ? fault.bytes : 8;
        // Only bytes 5 to 8 can be chosen, so framing, address, command and status stay right and
        // the sum is what gives the damage away.
        reply[std::size_t(at)] ^= 0x40;
        return {std::move(reply), 0};
    }
    case Fault::WrongAddr:
        reply[1] = std::uint8_t(reply[1] + 1);
        // The sum is made to fit again, leaving the address as the only error.
        reply[11] = Sum(reply.data(), 1, 10);
        return {std::move(reply), 0};
    case Fault::NoSum:
        reply[11] = 0;
        return {std::move(reply), 0};
    case Fault::Own: {
        if (fault.ownFrame)
            reply[0] = 0x02, reply[12] = 0x03;
        if (fault.echo == Fault::Echo::Difference)
            reply[1] ^= 0x80, reply[2] ^= 0x20;
        else if (fault.echo == Fault::Echo::None)
            reply[1] = 0, reply[2] = 0;
        // Taken after the echo bytes are changed, so that the chosen sum fits the bytes really
        // sent.
        const std::uint8_t sum = Sum(reply.data(), 1, 10);
        std::uint8_t x = 0;
        for (int i = 1; i <= 10; ++i)
            x ^= reply[std::size_t(i)];
        // With a plain sum of 0xC8 and start byte 0x10, Complement gives 0x37, Negated 0x38 and
        // FromStart 0xD8.
        switch (fault.sum) {
        case Fault::Sum::Protocol: reply[11] = sum; break;
        case Fault::Sum::Complement: reply[11] = std::uint8_t(~sum); break;
        case Fault::Sum::Negated: reply[11] = std::uint8_t(-sum); break;
        case Fault::Sum::Xor: reply[11] = x; break;
        case Fault::Sum::FromStart: reply[11] = std::uint8_t(sum + reply[0]); break;
        case Fault::Sum::None: reply[11] = 0; break;
        }
        return {std::move(reply), 0};
    }
    }
    return {};
}

std::optional<Instrument::Reply> Instrument::handleLocked(const std::array<std::uint8_t, 11> &f)
{
    if (!ValidRequest(f.data()))
        return std::nullopt;
    // The log keeps the newest FrameLogLimit frames. Logging comes before the address test, so
    // requests to other instruments are recorded too.
    if (frames_.size() >= FrameLogLimit)
        frames_.pop_front();
    frames_.push_back(f);
    if (f[1] != address_)
        return std::nullopt;

    const std::uint8_t command = f[2];
    switch (command) {
    case 'R':
    case 'D': {
        Reply r = applyFault(replyLocked(command, f[3]));
        if (r.bytes.empty())
            return std::nullopt;
        ++repliesSent_;
        return r;
    }
    // An index beyond the model's list leaves that range as it was, while the other may still
    // change. On model 6, parameter 0x1D asks for current range 1 and voltage range 7; the current
    // changes, but the voltage list ends at 5.
    case 'P': {
        const ModelRow &row = Models[model_];
        const auto accept = [](int &range, int index, std::span<const double> list) {
            if (index < int(list.size()))
                range = index;
        };
        if (model_ <= 2) {
            accept(rangeI_, f[3] & 3, row.current);
        } else if (model_ <= 4) {
            accept(rangeU_, f[3] & 3, row.voltage);
        } else if (model_ <= 6) {
            accept(rangeI_, f[3] & 3, row.current);
            accept(rangeU_, (f[3] >> 2) & 7, row.voltage);
        } else {
            accept(rangeI_, f[3], row.current);
            accept(rangeU_, f[4], row.voltage);
        }
        break;
    }
    case 'M':
        // Any other parameter leaves the mode unchanged.
        if (f[3] == 0xFF)
            ac_ = true;
        else if (f[3] == 0x00)
            ac_ = false;
        break;
    case 'A':
        // Takes effect from the next frame, even within the same feed() call, and is not
        // acknowledged.
        address_ = f[3];
        break;
    default:
        if (IsCalibration(command)) {
            const std::uint32_t a = std::uint32_t(f[3]) | std::uint32_t(f[4]) << 8
                | std::uint32_t(f[5]) << 16 | std::uint32_t(f[6]) << 24;
            // Goes through 16 unsigned bits so that the sign comes out right: bytes FE FF give -2.
            const auto b = std::int16_t(std::uint16_t(f[7] | f[8] << 8));
            calibrations_.push_back({command, a, b});
        }
        break;
    }
    return std::nullopt;
}

// Entry point for frames already cut elsewhere, as Bus does; feed() does its own framing.
std::optional<Instrument::Reply> Instrument::handleFrame(const std::array<std::uint8_t, 11> &frame)
{
    FrameObserver observer;
    std::optional<Reply> reply;
    {
        std::lock_guard lock(mutex_);
        reply = handleLocked(frame);
        // Handling does not tell a bad frame from one for another address, as both give no reply,
        // so validity is tested again: the observer hears the second but not the first.
        if (ValidRequest(frame.data()))
            observer = observer_;
    }
    if (observer)
        observer(frame);
    return reply;
}

std::vector<std::array<std::uint8_t, 11>> RequestFramer::push(const std::uint8_t *data, int n)
{
    std::vector<std::array<std::uint8_t, 11>> frames;
    const auto now = std::chrono::steady_clock::now();
    // Tested before the empty-input return, so a call without bytes can also drop a stale partial
    // request, yet does not renew lastByte_ and prolong its life.
    if (!pending_.empty() && now - lastByte_ > FrameGap)
        pending_.clear();
    if (n <= 0)
        return frames;
    lastByte_ = now;
    pending_.insert(pending_.end(), data, data + n);

    std::size_t pos = 0;
    while (pos < pending_.size()) {
        if (pending_[pos] != StartByte) {
            ++pos;
            continue;
        }
        // The rest may still be on its way, so the tail from this start byte is kept for the next
        // call.
        if (pending_.size() - pos < RequestSize)
            break;
        std::array<std::uint8_t, 11> frame;
        std::copy_n(pending_.begin() + std::ptrdiff_t(pos), RequestSize, frame.begin());
        if (!ValidRequest(frame.data())) {
            // Skips only the start byte, because a real request may begin inside the 11 bytes just
            // rejected.
            ++pos;   // resynchronise one byte further on
            continue;
        }
        pos += RequestSize;
        frames.push_back(frame);
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pos));
    return frames;
}

std::vector<Instrument::Reply> Instrument::feed(const std::uint8_t *data, int n)
{
    std::vector<Reply> replies;
    std::vector<std::array<std::uint8_t, 11>> seen;
    FrameObserver observer;
    {
        std::lock_guard lock(mutex_);
        seen = framer_.push(data, n);
        for (const auto &frame : seen)
            if (auto r = handleLocked(frame))
                replies.push_back(std::move(*r));
        observer = observer_;
    }
    // The observer runs once all frames of this call have been handled, so on the first frame it
    // already sees the state left by the last. Without the mutex held, it may call back into the
    // instrument.
    if (observer)
        for (const auto &f : seen)
            observer(f);
    return replies;
}

std::vector<std::array<std::uint8_t, 11>> Instrument::frames() const
{
    std::lock_guard lock(mutex_);
    return {frames_.begin(), frames_.end()};
}

std::vector<Calibration> Instrument::calibrations() const
{
    std::lock_guard lock(mutex_);
    return calibrations_;
}

int Instrument::repliesSent() const
{
    std::lock_guard lock(mutex_);
    return repliesSent_;
}

// Clears the records only; ranges, address, held values and fault stay as they are.
void Instrument::clearLog()
{
    std::lock_guard lock(mutex_);
    frames_.clear();
    calibrations_.clear();
    repliesSent_ = 0;
}

void Instrument::setFrameObserver(FrameObserver observer)
{
    std::lock_guard lock(mutex_);
    // A call in progress may have copied the old observer already and can still invoke it after
    // this returns.
    observer_ = std::move(observer);
}

} // namespace polvek::sim
