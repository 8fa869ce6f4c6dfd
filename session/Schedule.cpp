#include "Schedule.h"

#include <algorithm>

namespace polvek {

void Schedule::setAddresses(const QList<int> &addresses)
{
    std::vector<Entry> next;
    for (int a : addresses) {
        if (std::any_of(next.begin(), next.end(), [a](const Entry &e) { return e.address == a; }))
            continue;
        if (const Entry *old = find(a))
            next.push_back(*old);
        else
            {
            Entry e;
            e.address = a;
            next.push_back(std::move(e));
        }
    }
    entries_ = std::move(next);
    if (underWay_ && !find(*underWay_))
        underWay_.reset();
}

QList<int> Schedule::addresses() const
{
    QList<int> list;
    for (const Entry &e : entries_)
        list << e.address;
    return list;
}

Schedule::Entry *Schedule::find(int address)
{
    for (Entry &e : entries_)
        if (e.address == address)
            return &e;
    return nullptr;
}

const Schedule::Entry *Schedule::find(int address) const { return const_cast<Schedule *>(this)->find(address); }

void Schedule::makeDue(Entry &e, qint64 now)
{
    if (e.due)
        return; // keeps its place in the queue
    e.due = true;
    e.dueSince = now;
}

void Schedule::tick(qint64 now)
{
    const bool alone = entries_.size() == 1;
    for (Entry &e : entries_) {
        if (e.retryAt > now)
            continue;
        if (alone && underWay_ == e.address)
            continue;
        makeDue(e, now);
    }
}

std::optional<int> Schedule::next(qint64 now)
{
    if (underWay_)
        return std::nullopt;
    // Due longest first; among those due at one tick, the one polled longest ago.
    const auto before = [](const Entry &a, const Entry &b) {
        return a.dueSince < b.dueSince || (a.dueSince == b.dueSince && a.lastStart < b.lastStart);
    };
    Entry *live = nullptr;
    Entry *silent = nullptr;
    for (Entry &e : entries_) {
        if (!e.due || e.retryAt > now)
            continue;
        Entry *&best = e.answering ? live : silent;
        if (!best || before(e, *best))
            best = &e;
    }
    // A silent instrument takes what those that answer leave over, and while
    // they wait, no more than its share.
    Entry *pick = live;
    if (silent && (!live || silentShare(now) < SilentShare))
        pick = silent;
    if (!pick)
        return std::nullopt;
    pick->due = false;
    pick->lastStart = now;
    pick->startedSilent = !pick->answering;
    if (since_ < 0)
        since_ = now;
    underWay_ = pick->address;
    return pick->address;
}

void Schedule::forget(qint64 now)
{
    while (!spent_.empty() && spent_.front().end <= now - ShareWindowMs)
        spent_.pop_front();
}

double Schedule::silentShare(qint64 now) const
{
    if (since_ < 0)
        return 0;
    const qint64 window = std::min<qint64>(ShareWindowMs, now - since_);
    if (window <= 0)
        return 0;
    qint64 silent = 0;
    for (const Spent &p : spent_)
        if (p.silent && p.end > now - ShareWindowMs)
            silent += p.ms;
    // A poll of a silent instrument under way counts for the time it has had.
    if (underWay_)
        if (const Entry *e = find(*underWay_); e && e->startedSilent && e->lastStart >= 0)
            silent += now - e->lastStart;
    return double(silent) / double(window);
}

void Schedule::done(int address, Outcome outcome, qint64 now)
{
    Entry *e = find(address);
    if (underWay_ == address) {
        underWay_.reset();
        // A first poll that is answered is an instrument's, not a silent address's, time.
        if (e && e->lastStart >= 0 && now >= e->lastStart) {
            spent_.push_back({now, now - e->lastStart, e->startedSilent && outcome != Outcome::Answered});
            forget(now);
        }
    }
    if (!e)
        return;
    switch (outcome) {
    case Outcome::Answered:
        e->misses = 0;
        e->retryAt = 0;
        e->answering = true;
        e->answers.push_back(now);
        break;
    case Outcome::Missed: {
        ++e->misses;
        e->answering = false;
        // Alone on the line an instrument is asked at every tick: the link
        // leaves it alone for a second after a miss, sending nothing meanwhile.
        if (entries_.size() == 1)
            break;
        int wait = FirstBackoffMs;
        for (int i = 1; i < e->misses && wait < MaxBackoffMs; ++i)
            wait = std::min(wait * 2, MaxBackoffMs);
        // Counted from when the missed poll began, as a late reply would be.
        e->retryAt = (e->lastStart >= 0 ? e->lastStart : now) + wait;
        e->due = false;
        break;
    }
    case Outcome::NotAsked:
        break;
    }
    while (!e->answers.empty() && e->answers.front() <= now - RateWindowMs)
        e->answers.pop_front();
}

void Schedule::reset()
{
    underWay_.reset();
    spent_.clear();
    since_ = -1;
    for (Entry &e : entries_) {
        e.due = false;
        e.misses = 0;
        e.retryAt = 0;
        e.answering = false;
    }
}

double Schedule::rate(int address, qint64 now) const
{
    const Entry *e = find(address);
    if (!e)
        return 0;
    // The answers within the window, as intervals from the first of them to now.
    auto first = std::find_if(e->answers.begin(), e->answers.end(), [&](qint64 t) { return t > now - RateWindowMs; });
    const auto n = std::distance(first, e->answers.end());
    if (n < 2 || now <= *first)
        return 0;
    return double(n - 1) * 1000.0 / double(now - *first);
}

bool Schedule::answering(int address) const
{
    const Entry *e = find(address);
    return e && e->answering;
}

int Schedule::misses(int address) const
{
    const Entry *e = find(address);
    return e ? e->misses : 0;
}

qint64 Schedule::retryAt(int address) const
{
    const Entry *e = find(address);
    return e ? e->retryAt : 0;
}

} // namespace polvek
