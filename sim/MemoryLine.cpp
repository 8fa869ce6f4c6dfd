/*
 * Stands in for a serial port by keeping the traffic in memory. write() hands bytes to the bus,
 * and replies land in input_, or in inFlight_ when they are delayed or queued behind a delayed
 * one. read() moves the replies that are due into input_ and drains it from the front; delays are
 * compared with the read's time limit, not waited for. write() lets go of mutex_ while the bus is
 * fed, then uses session_ to tell whether the line was closed or reopened meanwhile.
 */
#include "MemoryLine.h"

#include <algorithm>

namespace polvek::sim {

MemoryLine::MemoryLine(Instrument *instrument) : bus_(instrument) {}

void MemoryLine::attach(Instrument *instrument)
{
    std::lock_guard lock(mutex_);
    bus_.set(instrument);
    unplugged_ = false;
}

void MemoryLine::addInstrument(Instrument *instrument)
{
    bus_.add(instrument);
}

bool MemoryLine::open(const QString &path)
{
    std::lock_guard lock(mutex_);
    ++openCount_;
    // A refused open is still counted, but leaves the session, the path and any pending input as
    // they were.
    if (openFails_ || unplugged_)
        return false;
    open_ = true;
    ++session_;
    openedPath_ = path;
    input_.clear();
    inFlight_.clear();
    return true;
}

void MemoryLine::close()
{
    std::lock_guard lock(mutex_);
    ++closeCount_;
    open_ = false;
    ++session_;
    input_.clear();
    inFlight_.clear();
}

bool MemoryLine::isOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

void MemoryLine::discardInput()
{
    std::lock_guard lock(mutex_);
    input_.clear();
}

bool MemoryLine::write(const std::uint8_t *data, int n)
{
    std::uint64_t session = 0;
    {
        std::lock_guard lock(mutex_);
        ++writeCount_;
        if (!open_ || unplugged_)
            return false;
        if (n <= 0)
            return true;
        // The frame's command letter, byte 2, picks the writes that fail.
        if (n > 2 && failingCommands_.find(char(data[2])) != std::string::npos)
            return false;
        // Noted before the lock is released: if this is 1 and a close() during the feed makes
        // session_ 2, the replies are dropped below.
        session = session_;
    }
    // The instruments may call back into this line from their observers.
    std::vector<Instrument::Reply> replies = bus_.feed(data, n);

    std::lock_guard lock(mutex_);
    if (session != session_ || unplugged_)
        return true;   // closed or pulled out meanwhile: the replies have nowhere to go
    for (Instrument::Reply &r : replies) {
        // Replies leave the devices one after another, so nothing overtakes a late one.
        if (r.delayMs > 0 || !inFlight_.empty())
            inFlight_.push_back(std::move(r));
        else
            input_.insert(input_.end(), r.bytes.begin(), r.bytes.end());
    }
    return true;
}

void MemoryLine::failWrites(const std::string &commands, const QString &reason)
{
    std::lock_guard lock(mutex_);
    failingCommands_ = commands;
    writeFailure_ = reason;
}

QString MemoryLine::writeError() const
{
    std::lock_guard lock(mutex_);
    return writeFailure_;
}

int MemoryLine::read(std::uint8_t *data, int n)
{
    std::lock_guard lock(mutex_);
    if (!open_ || unplugged_ || n <= 0)
        return 0;
    // Late replies due within this read's time limit arrive during it.
    const int limit = LineTimeouts::ReadTotal(n);
    auto due = inFlight_.begin();
    // Stops at the first reply that is too late, so order is kept. With a limit of 100 and delays
    // 20, 300, 20, only the first arrives; the third waits behind the second.
    while (due != inFlight_.end() && due->delayMs < limit) {
        input_.insert(input_.end(), due->bytes.begin(), due->bytes.end());
        ++due;
    }
    inFlight_.erase(inFlight_.begin(), due);

    // May be less than n, or 0 when nothing is pending.
    const int got = int(std::min<std::size_t>(std::size_t(n), input_.size()));
    std::copy_n(input_.begin(), got, data);
    input_.erase(input_.begin(), input_.begin() + got);

    // The rest arrives after the read gave up.
    for (const Instrument::Reply &r : inFlight_)
        input_.insert(input_.end(), r.bytes.begin(), r.bytes.end());
    inFlight_.clear();
    return got;
}

bool MemoryLine::lost() const
{
    std::lock_guard lock(mutex_);
    return unplugged_;
}

void MemoryLine::setOpenFails(bool fails)
{
    std::lock_guard lock(mutex_);
    openFails_ = fails;
}

void MemoryLine::unplug()
{
    std::lock_guard lock(mutex_);
    // open_ is left alone, so isOpen() can still be true while reads and writes fail.
    unplugged_ = true;
}

QString MemoryLine::openedPath() const
{
    std::lock_guard lock(mutex_);
    return openedPath_;
}

int MemoryLine::openCount() const
{
    std::lock_guard lock(mutex_);
    return openCount_;
}

int MemoryLine::closeCount() const
{
    std::lock_guard lock(mutex_);
    return closeCount_;
}

int MemoryLine::writeCount() const
{
    std::lock_guard lock(mutex_);
    return writeCount_;
}

} // namespace polvek::sim
