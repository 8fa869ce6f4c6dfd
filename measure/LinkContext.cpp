#include "LinkContext.h"

#include "Catalogue.h"
#include "Error.h"
#include "StatusText.h"

#include <QTimer>

#include <bitset>

namespace polvek {

LinkContext::LinkContext(LinkThread &owner, const std::atomic<int> &generation, SerialLine &line)
    : owner_(owner), generation_(generation), port_(line), link_(port_)
{
    link_.setOnCompleteReply([this] { emit owner_.completeReply(); });
    link_.setStatusModel(KnownModel);
    // An instrument left alone after a miss may still send the reply it
    // owed; one that does is known to answer, if late.
    link_.setAwaitedLate([this](int address) {
        const auto it = instruments_.find(address & 0xFF);
        if (it == instruments_.end() || !it->second.held(DeviceLink::MonotonicMs()))
            return false;
        it->second.heard = true;
        it->second.unheardMisses = 0;
        return true;
    });
    link_.setTap([this](const WireEvent &e) {
        if (aside_) {
            aside_->add(e);
        } else {
            counters_.add(e);
            countersDirty_ = true;
        }
        if (tapping_)
            events_.append(e);
    });
    countersClock_.start();
    // Counters held back by the limit still go out once it has passed, also
    // when nothing more happens on the line (the last change before a loss).
    countersLater_ = new QTimer(this);
    countersLater_->setSingleShot(true);
    connect(countersLater_, &QTimer::timeout, this, [this] { flushCounters(); });
}

QString LinkContext::openPort(const QString &path, OpenFailure *failure)
{
    if (port_.PortOpen())
        return {};
    try {
        port_.OpenPort(path);
    } catch (const PortOpenError &e) {
        if (failure)
            *failure = e.failure();
        return e.text();
    } catch (const Error &e) {
        return e.text();
    }
    // A new line: what was learnt of the last one does not hold.
    link_.LineOpened();
    instruments_.clear();
    return {};
}

void LinkContext::lost(bool tell)
{
    port_.ClosePort();
    if (tell) {
        flushEvents(); // the loss as the monitor saw it, before the loss is said
        emit owner_.lineLost();
    }
}

const InstrumentStatus *LinkContext::instrumentOf(int address, int listModel) const
{
    const auto it = instruments_.find(address & 0xFF);
    if (it == instruments_.end() || !it->second.known || !IsModel(listModel) || it->second.status.model != listModel)
        return nullptr;
    return &it->second.status;
}

void LinkContext::setListed(const QList<int> &addresses)
{
    std::bitset<256> listed;
    for (int a : addresses)
        listed.set(std::size_t(a & 0xFF));
    link_.setListed(listed);
}

void LinkContext::noteStatus(int address, const Reply &reply)
{
    InstrumentState &s = at(address);
    s.status.note(reply.status());
    s.known = true;
}

Reply LinkContext::exchange(const Request &request, DeviceLink::AfterMiss afterMiss)
{
    ReplyFraming &framing = at(request.address()).framing;
    framing.check = checks_[std::size_t(request.address() & 0xFF)];
    return link_.Exchange(request, framing, afterMiss);
}

Reply LinkContext::exchangeHeld(const Request &request)
{
    InstrumentState &s = at(request.address());
    if (s.quietFirst) {
        // Whatever came while the instrument was left alone is dropped,
        // and the line must be quiet before it is asked again.
        link_.Settle(false);
        s.quietFirst = false;
    }
    const ReplyRules before = s.framing.rules;
    const Reply reply = exchange(request, s.afterMiss());
    s.noteReply(reply, link_.WrittenAt());
    // An instrument that has shown it answers with another address in its replies is said once it is learnt.
    const ReplyRules &now = s.framing.rules;
    const auto answersAs = [&](const ReplyRules &r) {
        if (!(r.own & ReplyFault::Echo))
            return -1;
        const int as = r.echo == EchoRule::Difference ? (request.address() ^ r.echoAddr) : r.echoAddr;
        return as == (request.address() & 0xFF) ? -1 : as;
    };
    if (answersAs(now) >= 0 && answersAs(now) != answersAs(before))
        emit owner_.answersAs(request.address(), answersAs(now));
    return reply;
}

CommandResult LinkContext::sendCommand(const Request &request)
{
    CommandResult r;
    r.opened = true;
    r.sent = link_.Command(request);
    if (!r.sent && port_.line().lost()) {
        r.lost = true;
        lost();
    } else if (!r.sent) {
        // On a line that is still there: why, in the system's words, or
        // nothing when that is not known.
        r.writeError = port_.line().writeError();
    }
    return r;
}

void LinkContext::flushEvents()
{
    flushCounters();
    if (events_.isEmpty())
        return;
    emit owner_.wire(events_);
    events_.clear();
}

void LinkContext::flushCounters()
{
    if (!countersDirty_)
        return;
    const qint64 since = countersClock_.elapsed();
    if (since < LinkThread::CountersEveryMs) {
        if (!countersLater_->isActive())
            countersLater_->start(int(LinkThread::CountersEveryMs - since));
        return;
    }
    countersDirty_ = false;
    countersClock_.restart();
    emit owner_.countersChanged(counters_);
}

void LinkContext::resetCounters()
{
    counters_.reset();
    countersDirty_ = false;
    emit owner_.countersChanged(counters_);
}

void LinkContext::setTapping(bool on)
{
    tapping_ = on;
    if (!on)
        events_.clear();
}

void LinkContext::stopTimers() { countersLater_->stop(); }

} // namespace polvek
