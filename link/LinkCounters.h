#pragma once

#include "Wire.h"

#include <QtGlobal>

namespace polvek {

// How the line has been doing: a plain value the link thread updates for every
// wire event and hands out as a copy. add() allocates nothing and never blocks.
struct LinkCounters {
    qint64 requests = 0;  // frames sent
    qint64 replies = 0;   // whole replies taken
    qint64 missing = 0;   // nothing came within the read limit
    qint64 shortReplies = 0;
    qint64 bad = 0;       // 13 bytes that were not a reply to the request
    qint64 discarded = 0; // left-over input dropped, counted once per drop
    qint64 lost = 0;      // line failures
    int lastReplyMs = -1; // of the last whole reply, -1 before the first
    qint64 replyMsTotal = 0;
    qint64 timedReplies = 0; // whole replies that came with a reply time

    void add(const WireEvent &e) noexcept;
    void reset() noexcept { *this = LinkCounters(); }
    // Mean reply time of the whole replies, -1 before the first.
    double meanReplyMs() const noexcept { return timedReplies > 0 ? double(replyMsTotal) / double(timedReplies) : -1.0; }

    friend bool operator==(const LinkCounters &, const LinkCounters &) = default;
};

} // namespace polvek
