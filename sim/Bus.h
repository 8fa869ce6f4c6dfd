#pragma once

#include "Instrument.h"

#include <mutex>
#include <vector>

namespace polvek::sim {

// The instruments sharing one line, as a transport sees them. Every instrument
// hears every frame (and logs it); each answers only at its own address, so a
// frame for an address nobody has goes unanswered. Two instruments at one
// address both answer, one reply after the other, as they would collide on a
// real line. The protocol has no broadcast address. Thread-safe.
class Bus {
public:
    Bus() = default;
    explicit Bus(Instrument *instrument) { set(instrument); }

    void set(Instrument *instrument);   // the line now holds this one only; nullptr: none
    void add(Instrument *instrument);   // nullptr or one already there: no change
    std::vector<Instrument *> instruments() const;
    // 9600-baud timing applies to the whole line once any instrument asks for it.
    bool paced() const;

    // Noise bytes due from instruments that flood the line, and how often to
    // ask for them (0: none floods).
    std::vector<std::uint8_t> noise() const;
    int floodPeriodMs() const;

    // Bytes as they arrive on the line; the replies in the order of the frames
    // that asked for them. Instruments are called with no lock of the bus held.
    std::vector<Instrument::Reply> feed(const std::uint8_t *data, int n);

private:
    mutable std::mutex mutex_;
    std::vector<Instrument *> instruments_;
    RequestFramer framer_;
};

} // namespace polvek::sim
