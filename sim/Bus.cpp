/*
 * Connects several instruments to one incoming byte stream. feed() cuts the bytes into frames,
 * offers each frame to the instruments in the order they were added and gathers the replies, while
 * the other queries merge the instruments' answers. The mutex guards the list and the framer;
 * instruments are called through a copy of the list.
 */
#include "Bus.h"

#include <algorithm>

namespace polvek::sim {

void Bus::set(Instrument *instrument)
{
    std::lock_guard lock(mutex_);
    instruments_.clear();
    if (instrument)
        instruments_.push_back(instrument);
}

void Bus::add(Instrument *instrument)
{
    std::lock_guard lock(mutex_);
    if (instrument && std::find(instruments_.begin(), instruments_.end(), instrument) == instruments_.end())
        instruments_.push_back(instrument);
}

std::vector<Instrument *> Bus::instruments() const
{
    std::lock_guard lock(mutex_);
    return instruments_;
}

bool Bus::paced() const
{
    const auto all = instruments();
    return std::any_of(all.begin(), all.end(), [](const Instrument *i) { return i->paced(); });
}

std::vector<std::uint8_t> Bus::noise() const
{
    std::vector<std::uint8_t> bytes;
    for (Instrument *instrument : instruments()) {
        const auto n = instrument->noise();
        bytes.insert(bytes.end(), n.begin(), n.end());
    }
    return bytes;
}

int Bus::floodPeriodMs() const
{
    // Zero stands for no flooding found yet, so it is kept out of the minimum: periods 0, 30 and
    // 10 give 10.
    int period = 0;
    for (const Instrument *instrument : instruments())
        if (const int p = instrument->floodPeriodMs(); p > 0)
            period = period > 0 ? std::min(period, p) : p;
    return period;
}

std::vector<Instrument::Reply> Bus::feed(const std::uint8_t *data, int n)
{
    std::vector<std::array<std::uint8_t, 11>> frames;
    std::vector<Instrument *> all;
    {
        std::lock_guard lock(mutex_);
        frames = framer_.push(data, n);
        all = instruments_;
    }
    std::vector<Instrument::Reply> replies;
    for (const auto &frame : frames)
        for (Instrument *instrument : all)
            if (auto r = instrument->handleFrame(frame)) {
                // The sender is noted here because replies from two instruments at one address
                // carry the same address byte.
                r->from = instrument;
                replies.push_back(std::move(*r));
            }
    return replies;
}

} // namespace polvek::sim
