#pragma once

#include "DeviceLink.h"
#include "PollPlan.h"

#include <QtGlobal>

namespace polvek {

// How long an instrument is left alone after a missing or bad reply, counted
// from the request that missed. A reply carries no quantity, so one that
// comes late would pass for the answer to whatever is asked next: waiting
// this long, and for the line to go quiet, lets any reply up to about a
// second late arrive and be dropped.
inline constexpr int HoldAfterMissMs = 1000;

// What the link knows of the instrument at one address, kept per address on
// the link thread so that nothing one instrument sends decides how another is
// read or commanded: how it frames its replies, what its last status word
// said, and whether it is left alone after a miss.
struct InstrumentState {
    ReplyFraming framing;
    InstrumentStatus status;
    bool known = false;       // a good status read has come since the port opened
    qint64 heldUntilMs = 0;   // on DeviceLink::MonotonicMs: nothing is asked before then
    bool quietFirst = false;  // the line must be let go quiet before the next request
    // Something has answered at this address since the port opened (a reply,
    // good or not, or a late one): after a miss its reply may still come, so
    // the line is kept quiet for it. An address never heard from costs only
    // its read limit, which keeps a long list of switched-off instruments cheap.
    bool heard = false;
    int unheardMisses = 0;    // misses in a row after which nothing came at all
    // Misses in a row with nothing come late after which an address counts as
    // not heard from again (an instrument switched off).
    static constexpr int ForgetAfterMisses = 3;

    bool held(qint64 nowMs) const { return nowMs < heldUntilMs; }
    // What the link does after a missing or bad reply of this instrument.
    DeviceLink::AfterMiss afterMiss() const
    {
        return heard ? DeviceLink::AfterMiss::AwaitLate : DeviceLink::AfterMiss::GoOn;
    }
    // After a reply: a missing, short or bad one (not one still being learnt
    // from) holds the instrument from the time its request was written.
    void noteReply(const Reply &reply, qint64 requestWrittenMs);
};

} // namespace polvek
