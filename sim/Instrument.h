#pragma once

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace polvek::sim {

// Models in catalogue order: 0 KR-11, 1 KR-12, 2 KR-13 (current), 3 KR-21, 4 KR-22 (voltage),
// 5 KR-31, 6 KR-32 (power, voltage, current), 7 KR-40 (also frequency and power factor).
inline constexpr int ModelCount = 8;
const char *ModelName(int model);           // "" outside 0..7
int ModelFromName(const QString &name);     // "KR-40", "kr-40" or "7" -> 7; -1 if unknown

// Misbehaviour applied to every reply until changed (setFault works while a
// transport runs). A reply is framed 10 ADDR CMD, status, value, exponent,
// sum of bytes 1-10, 16; the faults below spoil that on purpose:
// - Unframed: the instrument's own bytes in 0-2, 11 and 12 (02, address ^ 0x80,
//   the command letter in lower case, the complement of the sum, 03); bytes 3-10
//   stay right, so reading by length alone still gets true values.
// - BadSum: a correct reply whose value byte `bytes` (5..8; 0 means 8) has bit 6
//   flipped after the sum was made.
// - WrongAddr: address + 1 (mod 256) in byte 1, summed as sent.
// - NoSum: framed and echoing, but byte 11 always 00: an instrument that sends no sum.
// - Flood: replies stay right, but the line carries bursts of noise bytes all
//   the time, asked for or not: one burst of 1..`bytes` bytes (0 means 8)
//   every `delayMs` (0 means 10) milliseconds.
// - Own: an instrument of rules of its own, values right: byte 11 by `sum`,
//   bytes 0 and 12 02 ... 03 with `ownFrame`, bytes 1-2 by `echo`.
// With `replies` set, the fault spoils only the next that many replies (a
// Silent one: requests left unanswered; a Flood: replies sent meanwhile) and
// then ends by itself.
struct Fault {
    enum Kind { None, Silent, Short, Garbage, Late, Unframed, BadSum, WrongAddr, Flood, NoSum, Own };
    // Own: what stands in byte 11 (None: 00 whatever the payload).
    enum class Sum { Protocol, Complement, Negated, Xor, FromStart, None };
    // Own: bytes 1-2: the request's, its address ^ 80 and letter in lower case, or 00 00.
    enum class Echo { Protocol, Difference, None };
    Kind kind = None;
    int bytes = 0;      // Short: reply bytes sent (0..12); Garbage: junk bytes (0 means 13); BadSum: byte changed;
                        // Flood: most bytes in a burst
    int delayMs = 0;    // Late: how long after the request the reply goes out; Flood: time between bursts
    int delayMaxMs = 0; // Late: above delayMs, each reply's delay is drawn anew from delayMs..delayMaxMs
    int replies = 0;    // 0: every reply until changed; N: the next N replies only
    Sum sum = Sum::Protocol; // Own
    Echo echo = Echo::Protocol; // Own
    bool ownFrame = false;   // Own: 02 ... 03 around the fields
};

// Cuts request frames out of bytes as they arrive on the line, in any chunking:
// skips bytes until a valid frame (10 .. sum 16) starts, and drops a partial
// frame after a silence longer than the gap between bytes of one frame. Not
// thread-safe; its owner locks.
class RequestFramer {
public:
    std::vector<std::array<std::uint8_t, 11>> push(const std::uint8_t *data, int n);

private:
    std::vector<std::uint8_t> pending_;   // a request frame still being received
    std::chrono::steady_clock::time_point lastByte_{};
};

struct Calibration {
    std::uint8_t command;
    std::uint32_t wordA;
    std::int16_t wordB;
};

// The device side of the protocol for one instrument of any model. Every public
// member locks an internal mutex, so a transport thread and a test may share one.
class Instrument {
public:
    explicit Instrument(int model, int address = 0);

    int model() const;
    int address() const;
    void setAddress(int a);

    // Range indexes as they appear in the status word. Not checked against the
    // range lists, so a test can produce words the program has to cope with;
    // the P command only accepts indexes that exist.
    int rangeI() const;
    int rangeU() const;
    void setRanges(int rangeI, int rangeU);
    bool ac() const;
    void setAc(bool ac);

    std::uint16_t statusWord() const;

    // Quantities: 0 main value (current on 0-2, voltage on 3-4, power on 5-7),
    // 1 voltage, 2 current, 3 power factor, 4 frequency, in the units the program
    // shows: KR-11/12 mA, KR-13 A, KR-21/22 V; KR-31 Wt, V, mA; KR-32 Wt, V, A;
    // KR-40 W, V, A, cos, Hz. Unheld values drift slowly around 60 % of the
    // range set by setRanges() (or at construction): a range switched by a P
    // command changes how the value is sent, not what is measured. Power
    // follows from voltage, current (and cos on KR-40), held or not. KR-40 in DC mode reports cos 1 and 0 Hz. A quantity the model lacks
    // reads 0 and cannot be held.
    void hold(int quantity, double value);
    // ADC channel 1 = current, 0 = voltage or the only channel. Single-channel
    // models (0-4) have channel 0 only and map any channel number onto it.
    void holdAdc(int channel, std::uint16_t code);
    void release();
    double value(int quantity) const;

    void setFault(Fault f);
    // The fault in force: None once a fault for N replies has spoilt them all.
    Fault fault() const;
    // Noise bytes a Flood puts on the line by now (empty when none are due or
    // there is no flood). Meant to be called often by a transport that runs in
    // real time; floodPeriodMs() says how often, 0 when there is no flood.
    std::vector<std::uint8_t> noise();
    int floodPeriodMs() const;
    // 9600-baud timing on the wire; only transports that run in real time honour it.
    void setPaced(bool on);
    bool paced() const;

    struct Reply {
        std::vector<std::uint8_t> bytes;
        int delayMs = 0;
        const Instrument *from = nullptr; // set by the bus
    };
    // Bytes as they arrive on the line, in any chunking. Returns the replies to
    // send, faults applied (Silent and a Short of 0 bytes give none).
    std::vector<Reply> feed(const std::uint8_t *data, int n);
    // One frame with no framing around it; an invalid frame is ignored.
    std::optional<Reply> handleFrame(const std::array<std::uint8_t, 11> &frame);

    // Logs for tests. frames() keeps the most recent FrameLogLimit valid frames
    // for any address, oldest first, so a long-running demo does not grow without end.
    static constexpr std::size_t FrameLogLimit = 100000;
    std::vector<std::array<std::uint8_t, 11>> frames() const;
    std::vector<Calibration> calibrations() const;   // S/I/U/F/N/O at this address
    int repliesSent() const;
    void clearLog();

    // Called for every valid frame received, after it was applied, on the thread
    // that fed it, with no lock held.
    using FrameObserver = std::function<void(const std::array<std::uint8_t, 11> &frame)>;
    void setFrameObserver(FrameObserver observer);

private:
    using Clock = std::chrono::steady_clock;

    std::optional<Reply> handleLocked(const std::array<std::uint8_t, 11> &frame);
    std::vector<std::uint8_t> replyLocked(std::uint8_t command, std::uint8_t param) const;
    unsigned randomLocked();
    Reply applyFault(std::vector<std::uint8_t> reply);
    std::uint16_t statusLocked() const;
    double valueLocked(int quantity) const;
    double driftLocked(int quantity) const;
    std::uint16_t adcLocked(int channel) const;
    bool hasQuantity(int quantity) const;
    double fullScaleI() const;
    double fullScaleU() const;

    mutable std::mutex mutex_;
    const int model_;
    int address_;
    int rangeI_ = 1;
    int rangeU_ = 1;
    double levelI_ = 0; // full scale of the range the measured signal was set up for
    double levelU_ = 0;
    bool ac_ = false;
    std::array<std::optional<double>, 5> held_{};
    std::array<std::optional<std::uint16_t>, 2> heldAdc_{};
    Fault fault_;
    bool paced_ = false;
    unsigned garbageSeed_ = 0x5EED;
    Clock::time_point nextNoise_{};

    RequestFramer framer_;
    const Clock::time_point epoch_ = Clock::now();

    std::deque<std::array<std::uint8_t, 11>> frames_;
    std::vector<Calibration> calibrations_;
    int repliesSent_ = 0;
    FrameObserver observer_;
};

} // namespace polvek::sim
