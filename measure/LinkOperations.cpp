#include "LinkOperations.h"

#include "Catalogue.h"
#include "LinkContext.h"
#include "StatusWord.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QThread>

namespace polvek {

namespace {

// The quantities the plan asks after the status, read into reading; false
// when the poll ends showing nothing (the line lost, or cancelled between two
// exchanges). After a missing or bad reply the rest is not asked: the
// instrument is left alone for a while, and its next poll starts from the
// status again.
bool ReadFollowUps(LinkContext &c, int address, int generation, bool goOn, const InstrumentStatus &instrument,
                   Reading &reading)
{
    // Named: rest() is a view into the plan, which must outlive the loop.
    const PollPlan plan = FollowUpQuantities(instrument.model, instrument.hasFrequency());
    for (Quantity q : plan.rest()) {
        if (!goOn) {
            reading[q].state = QuantityReading::NoReply;
            continue;
        }
        if (!c.alive(generation))
            return false;
        const Reply reply = c.exchangeHeld(Request::Read(address, std::uint8_t(q)));
        if (reply.outcome == Reply::Lost) {
            c.lost();
            return false;
        }
        reading[q] = instrument.quantityFrom(reply, q, reading.completeReplies);
        reading.repliedBadly = reading.repliedBadly || reply.outcome == Reply::Bad;
        goOn = reply.good();
    }
    return true;
}

// One address asked during a search: the last reply, whether it counts, and
// whether all that came from it was noise.
struct Probe {
    Reply reply;
    bool found = false;
    bool noise = false; // bytes came that made no reply, and never a reply that answers
};

// How often an address is asked at most: noise on the line spoils a reply
// now and then (bytes before it, or right behind it), and one spoilt reply
// must not cost a search the instrument that sent it.
constexpr int ProbeTries = 6;

// Almost every probe misses, so none waits for quiet after a miss; an address
// that stays silent is asked once. A hit counts only if the address answers a
// second time and both replies name the same known model, since a late reply
// from another address, or noise, looks like a hit once. A reply of an
// instrument whose framing is still being learnt counts. A spoilt reply is
// asked again, up to ProbeTries in all; noise alone ends an address after
// half of them, so that a line full of noise is still searched in a minute
// or so.
Probe ProbeAddress(LinkContext &c, int address, int generation)
{
    const auto answers = [](const Reply &x) { return x.good() || x.learning; };
    Probe p;
    std::optional<Reply> first; // an answer waiting for a second one
    bool bytes = false;
    for (int tries = 0; tries < ProbeTries; ++tries) {
        if (tries > 0 && (!c.alive(generation) || (!first && tries >= ProbeTries / 2)))
            break;
        p.reply = c.exchange(Request::Read(address, QuantityMain), DeviceLink::AfterMiss::GoOn);
        const Reply &r = p.reply;
        if (r.outcome == Reply::Lost)
            return p;
        if (answers(r)) {
            if (first && r.model == first->model && r.model >= 0 && (r.good() || r.faults == first->faults)) {
                p.found = true;
                return p;
            }
            first = r; // a first answer, or one that does not agree with the last: this one is checked next
            continue;
        }
        // Bytes that made no reply: short of one, or not framed and summed as
        // one. A whole reply refused for another reason (a status word of no
        // known model, bytes right behind it) is no noise.
        bytes = bytes || (r.count > 0 && (r.count < Frame::ReplySize || (r.faults & ReplyFault::Checks)));
        // Silence, with nothing heard before it: nobody is there.
        if (r.outcome == Reply::Missing && !first && !bytes)
            break;
    }
    p.noise = bytes && !first;
    return p;
}

// The P frame for index of the changed list; the other list's range is the
// instrument's own, as its status word says. None when a two-list model's
// status word gives no range of the other list: the frame needs it, and is
// not sent with a guess in its place.
std::optional<Request> RangeRequest(int address, const InstrumentStatus &instrument, RangeList changed, int index)
{
    const StatusInfo info = DecodeStatusWord(instrument.status);
    const ModelInfo &m = DeviceCatalogue[std::size_t(instrument.model)];
    const bool current = changed == RangeList::Current;
    const std::optional<int> other = current ? info.rangeU : info.rangeI;
    const std::size_t otherCount = current ? m.voltageRanges.size() : m.currentRanges.size();
    if (m.kind == ModelKind::Multi && (!other || std::size_t(*other) >= otherCount))
        return std::nullopt;
    const int indexI = current ? index : other.value_or(0);
    const int indexU = current ? other.value_or(0) : index;
    const RangeBytes bytes =
        RangeCommandBytes(instrument.model, changed, std::uint8_t(instrument.status & 0xFF), indexI, indexU);
    Request request(address, Cmd::Ranges);
    if (bytes.byte3)
        request.param(Frame::Param, *bytes.byte3);
    if (bytes.byte4)
        request.param(Frame::Param + 1, *bytes.byte4);
    return request;
}

// Nothing sent: the instrument at the address is not of the model whose controls were used.
CommandResult OtherModel()
{
    CommandResult r;
    r.opened = true;
    r.otherModel = true;
    return r;
}

} // namespace

StartResult StartOperation(LinkContext &c, const QString &path, int address)
{
    StartResult r;
    r.openError = c.openPort(path, &r.openFailure);
    r.opened = r.openError.isEmpty();
    if (!r.opened)
        return r;
    // A whole reply judged bad (a spoilt one, noise, or one of an instrument
    // whose framing is still being learnt) is asked again: it says something
    // answers. Asking the status again needs no hold, nothing else is asked.
    for (int tries = 0;; ++tries) {
        r.probe = c.exchangeHeld(Request::Read(address, QuantityMain));
        if (r.probe.outcome != Reply::Bad || tries >= ReplyFraming::LearnCount)
            break;
    }
    if (r.probe.good())
        c.noteStatus(address, r.probe);
    else if (r.probe.outcome == Reply::Lost)
        c.closePort();
    return r;
}

PollEnd PollOperation(LinkContext &c, int address, int generation)
{
    if (!c.portOpen())
        return PollEnd::CutShort;
    InstrumentState &state = c.at(address);
    if (state.held(DeviceLink::MonotonicMs()))
        return PollEnd::Held;
    Reading reading;
    reading.timeUtcMs = QDateTime::currentMSecsSinceEpoch();
    reading.steadyMs = DeviceLink::MonotonicMs();
    reading.address = address;

    const Reply main = c.exchangeHeld(Request::Read(address, QuantityMain));
    if (main.outcome == Reply::Lost) {
        c.lost();
        return PollEnd::CutShort;
    }
    if (main.good()) {
        c.noteStatus(address, main);
        reading.statusCurrent = true;
    }
    reading.repliedBadly = main.outcome == Reply::Bad;
    // The address's own last status word, never another instrument's.
    const InstrumentStatus &instrument = state.status;
    instrument.stamp(reading);
    reading[QuantityMain] = instrument.quantityFrom(main, QuantityMain, reading.completeReplies);

    // Stopped while it was under way, the poll shows nothing.
    if (!ReadFollowUps(c, address, generation, main.good(), instrument, reading) || !c.alive(generation))
        return PollEnd::CutShort;
    reading.replyPolicy = PolicyOf(state.framing);
    c.flushEvents(); // the frames of the reading reach the faces before the reading
    emit c.owner().reading(reading);
    return PollEnd::Read;
}

CommandResult OpenOperation(LinkContext &c, const QString &path)
{
    CommandResult r;
    r.openError = c.openPort(path, &r.openFailure);
    r.opened = r.openError.isEmpty();
    return r;
}

CommandResult CommandOperation(LinkContext &c, const QString &path, const Request &request, int waitMs)
{
    CommandResult r;
    if (!path.isEmpty())
        r.openError = c.openPort(path, &r.openFailure);
    if (!c.portOpen())
        return r;
    r = c.sendCommand(request);
    if (r.sent && waitMs > 0)
        QThread::msleep(static_cast<unsigned long>(waitMs));
    return r;
}

CommandResult RangeOperation(LinkContext &c, int address, int listModel, RangeList changed, int index)
{
    if (!c.portOpen())
        return {};
    // A range picked in another model's list means nothing to this instrument.
    const InstrumentStatus *instrument = c.instrumentOf(address, listModel);
    if (!instrument)
        return OtherModel();
    const std::optional<Request> request = RangeRequest(address, *instrument, changed, index);
    if (!request) {
        CommandResult r;
        r.opened = true;
        r.refused = true;
        return r;
    }
    return c.sendCommand(*request);
}

CommandResult ModeOperation(LinkContext &c, int address, int listModel, bool ac)
{
    if (!c.portOpen())
        return {};
    if (!c.instrumentOf(address, listModel))
        return OtherModel();
    return c.sendCommand(Request(address, Cmd::Mode).param(Frame::Param, ac ? ModeByteAC : ModeByteDC));
}

SearchResult SearchOperation(LinkContext &c, int from, int to, bool all, int generation,
                             const QPointer<QObject> &context, const LinkThread::Callback<int> &probing,
                             const LinkThread::Callback<SearchHit> &hit)
{
    SearchResult r;
    // A scan's hundreds of unanswered probes are not the line's health.
    c.countAside(&r.counters);
    const auto counted = qScopeGuard([&c] { c.countAside(nullptr); });
    for (int a = from; a <= to; ++a) {
        if (!c.alive(generation)) {
            r.stopped = true;
            break;
        }
        if (probing)
            c.deliver(context, [probing, a] { probing(a); });
        const Probe probe = ProbeAddress(c, a, generation);
        ++r.probed;
        if (probe.reply.outcome == Reply::Lost) {
            r.lost = true;
            c.lost(false);
            break;
        }
        if (probe.noise)
            r.noisy.append(a);
        if (probe.found) {
            if (probe.reply.good())
                c.noteStatus(a, probe.reply);
            const SearchHit h{a, probe.reply.status()};
            r.found.append(h);
            if (hit)
                c.deliver(context, [hit, h] { hit(h); });
            if (!all)
                break;
        }
        c.flushEvents();
    }
    return r;
}

AdcResult AdcOperation(LinkContext &c, const QString &path, int address, std::uint8_t channel, int count,
                       int generation, const QPointer<QObject> &context,
                       const LinkThread::Callback<std::optional<std::uint16_t>> &sample)
{
    AdcResult r;
    r.openError = c.openPort(path);
    r.opened = r.openError.isEmpty();
    if (!r.opened)
        return r;
    for (int i = 0; i < count; ++i) {
        if (!c.alive(generation)) {
            r.stopped = true;
            break;
        }
        const Reply reply = c.exchange(Request(address, Cmd::Adc).param(Frame::Param, channel));
        ++r.sent;
        if (reply.outcome == Reply::Lost) {
            ++r.missing;
            r.lost = true;
            c.lost(false);
            break;
        }
        std::optional<std::uint16_t> code;
        if (reply.good())
            code = reply.adcCode();
        else
            ++r.missing;
        if (sample)
            c.deliver(context, [sample, code] { sample(code); });
        c.flushEvents();
    }
    return r;
}

} // namespace polvek
