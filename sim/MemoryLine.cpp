#include "MemoryLine.h"

#include <algorithm>

namespace polvek::sim {

MemoryLine::MemoryLine(Instrument *instrument) : instrument_(instrument) {}

void MemoryLine::attach(Instrument *instrument)
{
    instrument_ = instrument;
    unplugged_ = false;
}

bool MemoryLine::open(const QString &path)
{
    ++openCount_;
    if (openFails_ || unplugged_)
        return false;
    open_ = true;
    openedPath_ = path;
    input_.clear();
    inFlight_.clear();
    return true;
}

void MemoryLine::close()
{
    ++closeCount_;
    open_ = false;
    input_.clear();
    inFlight_.clear();
}

bool MemoryLine::isOpen() const { return open_; }

void MemoryLine::discardInput() { input_.clear(); }

bool MemoryLine::write(const std::uint8_t *data, int n)
{
    ++writeCount_;
    if (!open_ || unplugged_)
        return false;
    if (!instrument_ || n <= 0)
        return true;
    for (Instrument::Reply &r : instrument_->feed(data, n)) {
        // Replies leave the device one after another, so nothing overtakes a late one.
        if (r.delayMs > 0 || !inFlight_.empty())
            inFlight_.push_back(std::move(r));
        else
            input_.insert(input_.end(), r.bytes.begin(), r.bytes.end());
    }
    return true;
}

int MemoryLine::read(std::uint8_t *data, int n)
{
    if (!open_ || unplugged_ || n <= 0)
        return 0;
    // Late replies due within this read's time limit arrive during it.
    const int limit = LineTimeouts::ReadTotal(n);
    auto due = inFlight_.begin();
    while (due != inFlight_.end() && due->delayMs < limit) {
        input_.insert(input_.end(), due->bytes.begin(), due->bytes.end());
        ++due;
    }
    inFlight_.erase(inFlight_.begin(), due);

    const int got = int(std::min<std::size_t>(std::size_t(n), input_.size()));
    std::copy_n(input_.begin(), got, data);
    input_.erase(input_.begin(), input_.begin() + got);

    // The rest arrives after the read gave up.
    for (const Instrument::Reply &r : inFlight_)
        input_.insert(input_.end(), r.bytes.begin(), r.bytes.end());
    inFlight_.clear();
    return got;
}

bool MemoryLine::lost() const { return unplugged_; }

void MemoryLine::setOpenFails(bool fails) { openFails_ = fails; }

void MemoryLine::unplug() { unplugged_ = true; }

QString MemoryLine::openedPath() const { return openedPath_; }
int MemoryLine::openCount() const { return openCount_; }
int MemoryLine::closeCount() const { return closeCount_; }
int MemoryLine::writeCount() const { return writeCount_; }

} // namespace polvek::sim
