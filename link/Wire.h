#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

namespace polvek {

// One thing that happened on the wire, as the link thread saw it. Every byte
// written or read passes the one place that makes these, so a bus monitor or
// a counter sees exactly what the program did.
struct WireEvent {
    enum Kind : quint8 {
        Sent,      // a request went out; bytes = the frame
        Received,  // a whole reply that was taken; bytes = the 13 bytes
        Bad,       // 13 bytes that were judged not to be a reply to this request; bytes = them
        Short,     // fewer than 13 bytes before the read limit; bytes = what came
        Missing,   // nothing came within the read limit; bytes empty
        Discarded, // left-over input dropped before a write or while waiting for quiet; bytes = them
        Lost,      // the line failed (adapter unplugged, device gone); bytes empty
    };
    Kind kind = Sent;
    qint64 timeMs = 0;  // when it happened, milliseconds since the epoch, UTC
    QByteArray bytes;
    int replyMs = -1;   // Received, Bad, Short, Missing: from the end of the write to the end of the read
    quint8 faults = 0;  // Bad: why it was not taken (ReplyFault bits of DeviceLink.h)
    bool learning = false; // Bad: only for checks the instrument has not yet shown it does without
};

// Receives wire events on the link thread. Must be quick and must not block.
using WireTap = std::function<void(const WireEvent &)>;

} // namespace polvek
