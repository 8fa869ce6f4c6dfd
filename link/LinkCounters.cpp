#include "LinkCounters.h"

namespace polvek {

void LinkCounters::add(const WireEvent &e) noexcept
{
    switch (e.kind) {
    case WireEvent::Sent:
        ++requests;
        break;
    case WireEvent::Received:
        ++replies;
        // Only a whole reply has a reply time worth averaging; the others end at the read limit.
        if (e.replyMs >= 0) {
            lastReplyMs = e.replyMs;
            replyMsTotal += e.replyMs;
            ++timedReplies;
        }
        break;
    case WireEvent::Bad:
        ++bad;
        break;
    case WireEvent::Short:
        ++shortReplies;
        break;
    case WireEvent::Missing:
        ++missing;
        break;
    case WireEvent::Discarded:
        ++discarded;
        break;
    case WireEvent::Lost:
        ++lost;
        break;
    }
}

} // namespace polvek
