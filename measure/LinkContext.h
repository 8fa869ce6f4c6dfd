#pragma once

#include "ComPort.h"
#include "DeviceLink.h"
#include "InstrumentState.h"
#include "LinkCounters.h"
#include "LinkThread.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <map>
#include <utility>

class QTimer;

namespace polvek {

// Runs f on owner's thread, if context still exists by then. The check is
// made there, on the context's own thread, where it is safe.
template <class F>
void Deliver(QObject *owner, const QPointer<QObject> &context, F &&f)
{
    QMetaObject::invokeMethod(
        owner,
        [context, f = std::forward<F>(f)] {
            if (context)
                f();
        },
        Qt::QueuedConnection);
}

// The state every operation on the link thread works with, and the steps
// they share: the port, the protocol over it, what is known of each
// instrument by address, and the wire events and counters with their
// flushing. Lives on the link thread and is touched only there; what it has
// to say goes out as the owner's signals.
class LinkContext : public QObject {
public:
    // generation is the owner's: work asked for under an older one is cancelled.
    LinkContext(LinkThread &owner, const std::atomic<int> &generation, SerialLine &line);

    // Whose signals say what happens here.
    LinkThread &owner() { return owner_; }
    bool portOpen() const { return port_.PortOpen(); }

    // Whether work asked for under generation still stands (no cancel() since).
    bool alive(int generation) const { return generation == generation_.load(); }
    // Runs f on the owner's thread, if context still exists by then. The
    // wire events so far go first, so a face that ends on a result (a run
    // that has its last reading) has shown every frame that led to it.
    template <class F>
    void deliver(const QPointer<QObject> &context, F &&f)
    {
        flushEvents();
        Deliver(&owner_, context, std::forward<F>(f));
    }

    // Opens path unless open; the connection error text otherwise, and in
    // failure what it was made from.
    QString openPort(const QString &path, OpenFailure *failure = nullptr);
    void closePort() { port_.ClosePort(); }
    // The line failed: close the port here so nothing more goes out, and
    // tell, unless the operation reports it in its own result.
    void lost(bool tell = true);

    InstrumentState &at(int address) { return instruments_[address & 0xFF]; }
    // The instrument at address as its last status word says, if it is listModel.
    const InstrumentStatus *instrumentOf(int address, int listModel) const;
    // The addresses of the instruments on the line.
    void setListed(const QList<int> &addresses);
    // The user's say over the checks of replies from address; kept across port openings.
    void setReplyCheck(int address, ReplyCheck check) { checks_[std::size_t(address & 0xFF)] = check; }
    // A good reply's status word, kept as the instrument's own.
    void noteStatus(int address, const Reply &reply);

    // One exchange, judged by what is known of the instrument at its address.
    Reply exchange(const Request &request, DeviceLink::AfterMiss afterMiss = DeviceLink::AfterMiss::Settle);
    // An exchange that holds the instrument after a missing or bad reply, and
    // keeps the line quiet for a late reply of an instrument known to answer.
    Reply exchangeHeld(const Request &request);
    // Sends a frame that has no reply; the outcome, with the system's reason
    // when it did not get out.
    CommandResult sendCommand(const Request &request);

    // Sends the wire events gathered by the request that just ended, and the
    // counters when they changed and were not sent lately.
    void flushEvents();
    void resetCounters();
    // While set, wire events are counted there instead of in the line's
    // counters (a bus scan keeps its own); null: the line's again.
    void countAside(LinkCounters *counters) { aside_ = counters; }
    void setTapping(bool on);
    // Stops the timer of held-back counters; on this thread, before it ends.
    void stopTimers();

private:
    void flushCounters();

    LinkThread &owner_;
    const std::atomic<int> &generation_;
    ComPort port_;
    DeviceLink link_;
    bool tapping_ = false;
    QList<WireEvent> events_;
    LinkCounters counters_;
    LinkCounters *aside_ = nullptr;
    bool countersDirty_ = false;
    QElapsedTimer countersClock_;
    QTimer *countersLater_ = nullptr;

    // What is known of each instrument on the line, by address; forgotten when the port opens.
    std::map<int, InstrumentState> instruments_;
    std::array<ReplyCheck, 256> checks_{};
};

} // namespace polvek
