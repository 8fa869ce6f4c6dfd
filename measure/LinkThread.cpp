#include "LinkThread.h"

#include "Catalogue.h"
#include "ComPort.h"
#include "Error.h"
#include "InstrumentState.h"
#include "StatusText.h"
#include "StatusWord.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>

#include <bitset>
#include <map>

namespace polvek {

namespace {

// Runs f on the owner's thread, if context still exists by then. The check
// is made there, on the context's own thread, where it is safe.
template <class F>
void Deliver(LinkThread *owner, const QPointer<QObject> &context, F &&f)
{
    QMetaObject::invokeMethod(
        owner,
        [context, f = std::forward<F>(f)] {
            if (context)
                f();
        },
        Qt::QueuedConnection);
}

} // namespace

// Lives on the link thread and is touched only there.
class LinkThread::Worker : public QObject {
public:
    Worker(LinkThread &owner, SerialLine &line) : owner_(owner), port_(line), link_(port_)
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
            counters_.add(e);
            countersDirty_ = true;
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

    bool alive(int generation) const { return generation == owner_.generation_.load(); }

    // Sends the wire events gathered by the request that just ended, and the
    // counters when they changed and were not sent lately.
    void flushEvents()
    {
        flushCounters();
        if (events_.isEmpty())
            return;
        emit owner_.wire(events_);
        events_.clear();
    }

    void flushCounters()
    {
        if (!countersDirty_)
            return;
        const qint64 since = countersClock_.elapsed();
        if (since < CountersEveryMs) {
            if (!countersLater_->isActive())
                countersLater_->start(int(CountersEveryMs - since));
            return;
        }
        countersDirty_ = false;
        countersClock_.restart();
        emit owner_.countersChanged(counters_);
    }

    void resetCounters()
    {
        counters_.reset();
        countersDirty_ = false;
        emit owner_.countersChanged(counters_);
    }

    void setTapping(bool on)
    {
        tapping_ = on;
        if (!on)
            events_.clear();
    }

    // Opens path unless open; the connection error text otherwise, and in
    // failure what it was made from.
    QString openPort(const QString &path, OpenFailure *failure = nullptr)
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

    void closePort() { port_.ClosePort(); }
    void stopTimers() { countersLater_->stop(); }

    // The line failed: close the port here so nothing more goes out, and
    // tell, unless the request reports it in its own result.
    void lost(bool tell = true)
    {
        port_.ClosePort();
        if (tell)
            emit owner_.lineLost();
    }

    InstrumentState &at(int address) { return instruments_[address & 0xFF]; }

    void setListed(const QList<int> &addresses)
    {
        std::bitset<256> listed;
        for (int a : addresses)
            listed.set(std::size_t(a & 0xFF));
        link_.setListed(listed);
    }

    // One exchange, judged by what is known of the instrument at its address.
    Reply exchange(const Request &request, DeviceLink::AfterMiss afterMiss = DeviceLink::AfterMiss::Settle)
    {
        return link_.Exchange(request, at(request.address()).framing, afterMiss);
    }

    // An exchange that holds the instrument after a missing or bad reply, and
    // keeps the line quiet for a late reply of an instrument known to answer.
    Reply exchangeHeld(const Request &request)
    {
        InstrumentState &s = at(request.address());
        if (s.quietFirst) {
            // Whatever came while the instrument was left alone is dropped,
            // and the line must be quiet before it is asked again.
            link_.Settle(false);
            s.quietFirst = false;
        }
        const bool echoed = !(s.framing.own & ReplyFault::Echo);
        const Reply reply = exchange(request, s.afterMiss());
        s.noteReply(reply, link_.WrittenAt());
        // An instrument that has shown it answers with another address in its replies is said once.
        if (echoed && (s.framing.own & ReplyFault::Echo) && s.framing.ownBytes[2] != 0)
            emit owner_.answersAs(request.address(), request.address() ^ s.framing.ownBytes[2]);
        return reply;
    }

    void noteStatus(int address, const Reply &reply)
    {
        InstrumentState &s = at(address);
        s.status.note(reply.status());
        s.known = true;
    }

    StartResult start(const QString &path, int address)
    {
        StartResult r;
        r.openError = openPort(path, &r.openFailure);
        r.opened = r.openError.isEmpty();
        if (!r.opened)
            return r;
        // A whole reply judged bad (a spoilt one, noise, or one of an instrument
        // whose framing is still being learnt) is asked again: it says something
        // answers. Asking the status again needs no hold, nothing else is asked.
        for (int tries = 0;; ++tries) {
            r.probe = exchangeHeld(Request::Read(address, QuantityMain));
            if (r.probe.outcome != Reply::Bad || tries >= ReplyFraming::LearnCount)
                break;
        }
        if (r.probe.good())
            noteStatus(address, r.probe);
        else if (r.probe.outcome == Reply::Lost)
            port_.ClosePort();
        return r;
    }

    enum class PollEnd { Read, CutShort, Held };

    PollEnd poll(int address, int generation)
    {
        if (!port_.PortOpen())
            return PollEnd::CutShort;
        InstrumentState &state = at(address);
        if (state.held(DeviceLink::MonotonicMs()))
            return PollEnd::Held;
        Reading reading;
        reading.timeUtcMs = QDateTime::currentMSecsSinceEpoch();
        reading.address = address;

        const Reply main = exchangeHeld(Request::Read(address, QuantityMain));
        if (main.outcome == Reply::Lost) {
            lost();
            return PollEnd::CutShort;
        }
        if (main.good()) {
            noteStatus(address, main);
            reading.statusCurrent = true;
        }
        reading.repliedBadly = main.outcome == Reply::Bad;
        // The address's own last status word, never another instrument's.
        const InstrumentStatus &instrument = state.status;
        instrument.stamp(reading);
        reading[QuantityMain] = instrument.quantityFrom(main, QuantityMain, reading.completeReplies);

        // After a missing or bad reply the rest is not asked: the instrument is
        // left alone for a while, and its next poll starts from the status again.
        bool goOn = main.good();
        // Named: rest() is a view into the plan, which must outlive the loop.
        const PollPlan plan = FollowUpQuantities(instrument.model, instrument.hasFrequency());
        for (Quantity q : plan.rest()) {
            if (!goOn) {
                reading[q].state = QuantityReading::NoReply;
                continue;
            }
            if (!alive(generation))
                return PollEnd::CutShort; // stopped between two exchanges: this poll shows nothing
            const Reply reply = exchangeHeld(Request::Read(address, std::uint8_t(q)));
            if (reply.outcome == Reply::Lost) {
                lost();
                return PollEnd::CutShort;
            }
            reading[q] = instrument.quantityFrom(reply, q, reading.completeReplies);
            reading.repliedBadly = reading.repliedBadly || reply.outcome == Reply::Bad;
            goOn = reply.good();
        }
        if (!alive(generation))
            return PollEnd::CutShort;
        emit owner_.reading(reading);
        return PollEnd::Read;
    }

    CommandResult command(const QString &path, int address, std::uint8_t letter, const QList<FrameField> &fields,
                          int waitMs)
    {
        CommandResult r;
        if (!path.isEmpty())
            r.openError = openPort(path, &r.openFailure);
        r.opened = port_.PortOpen();
        if (!r.opened)
            return r;
        Request request(address, letter);
        for (const FrameField &f : fields)
            request.param(f.offset, f.value);
        r.sent = link_.Command(request);
        if (!r.sent && port_.line().lost()) {
            r.lost = true;
            lost();
            return r;
        }
        if (!r.sent)
            return noteWriteFailure(r);
        if (waitMs > 0)
            QThread::msleep(static_cast<unsigned long>(waitMs));
        return r;
    }

    // The instrument at address as its last status word says, if it is listModel.
    const InstrumentStatus *instrumentOf(int address, int listModel) const
    {
        const auto it = instruments_.find(address & 0xFF);
        if (it == instruments_.end() || !it->second.known || !IsModel(listModel) || it->second.status.model != listModel)
            return nullptr;
        return &it->second.status;
    }

    // Sends a frame that has no reply; the outcome, with the system's reason
    // when it did not get out.
    CommandResult sendCommand(const Request &request)
    {
        CommandResult r;
        r.opened = true;
        r.sent = link_.Command(request);
        if (!r.sent && port_.line().lost()) {
            r.lost = true;
            lost();
        } else if (!r.sent) {
            noteWriteFailure(r);
        }
        return r;
    }

    // A frame that did not get out on a line that is still there: why, in the
    // system's words, or that it is not known.
    CommandResult &noteWriteFailure(CommandResult &r)
    {
        r.writeError = port_.line().writeError();
        return r;
    }

    // Nothing is sent (opened false) when the port is not open or the
    // instrument at address is not of listModel.
    CommandResult rangeCommand(int address, int listModel, RangeList changed, int index)
    {
        if (!port_.PortOpen())
            return {};
        // A range picked in another model's list means nothing to this instrument.
        const InstrumentStatus *instrument = instrumentOf(address, listModel);
        if (!instrument)
            return otherModel();
        // The other list's range is the instrument's own, as its status word
        // says; a frame that needs it is not sent with a guess in its place.
        const StatusInfo info = DecodeStatusWord(instrument->status);
        const ModelInfo &m = DeviceCatalogue[std::size_t(instrument->model)];
        const bool current = changed == RangeList::Current;
        const std::optional<int> other = current ? info.rangeU : info.rangeI;
        const std::size_t otherCount = current ? m.voltageRanges.size() : m.currentRanges.size();
        if (m.kind == ModelKind::Multi && (!other || std::size_t(*other) >= otherCount)) {
            CommandResult r;
            r.opened = true;
            r.refused = true;
            return r;
        }
        const int indexI = current ? index : other.value_or(0);
        const int indexU = current ? other.value_or(0) : index;
        const RangeBytes bytes =
            RangeCommandBytes(instrument->model, changed, std::uint8_t(instrument->status & 0xFF), indexI, indexU);
        Request request(address, Cmd::Ranges);
        if (bytes.byte3)
            request.param(Frame::Param, *bytes.byte3);
        if (bytes.byte4)
            request.param(Frame::Param + 1, *bytes.byte4);
        return sendCommand(request);
    }

    static CommandResult otherModel()
    {
        CommandResult r;
        r.opened = true;
        r.otherModel = true;
        return r;
    }

    CommandResult modeCommand(int address, int listModel, bool ac)
    {
        if (!port_.PortOpen())
            return {};
        if (!instrumentOf(address, listModel))
            return otherModel();
        return sendCommand(Request(address, Cmd::Mode).param(Frame::Param, ac ? ModeByteAC : ModeByteDC));
    }

    SearchResult search(int from, int to, bool all, int generation, const QPointer<QObject> &context,
                        const Callback<int> &probing, const Callback<SearchHit> &hit)
    {
        SearchResult r;
        for (int a = from; a <= to; ++a) {
            if (!alive(generation)) {
                r.stopped = true;
                break;
            }
            if (probing)
                Deliver(&owner_, context, [probing, a] { probing(a); });
            // Almost every probe misses, so none waits for quiet after a miss;
            // instead a hit counts only if the address answers a second time
            // and both replies name the same known model, since a late reply
            // from another address, or noise, looks like a hit once. A reply of
            // an instrument whose framing is still being learnt counts.
            const auto answers = [](const Reply &x) { return x.good() || x.learning; };
            const Reply first = exchange(Request::Read(a, QuantityMain), DeviceLink::AfterMiss::GoOn);
            Reply reply = first;
            bool found = false;
            if (answers(first) && alive(generation)) {
                reply = exchange(Request::Read(a, QuantityMain), DeviceLink::AfterMiss::GoOn);
                found = answers(reply) && reply.model == first.model && reply.model >= 0
                    && (reply.good() || reply.faults == first.faults);
            }
            ++r.probed;
            if (reply.outcome == Reply::Lost) {
                r.lost = true;
                lost(false);
                break;
            }
            if (found) {
                if (reply.good())
                    noteStatus(a, reply);
                const SearchHit h{a, reply.status()};
                r.found.append(h);
                if (hit)
                    Deliver(&owner_, context, [hit, h] { hit(h); });
                if (!all)
                    break;
            }
            flushEvents();
        }
        return r;
    }

    AdcResult adc(const QString &path, int address, std::uint8_t channel, int count, int generation,
                  const QPointer<QObject> &context, const Callback<std::optional<std::uint16_t>> &sample)
    {
        AdcResult r;
        r.openError = openPort(path);
        r.opened = r.openError.isEmpty();
        if (!r.opened)
            return r;
        for (int i = 0; i < count; ++i) {
            if (!alive(generation)) {
                r.stopped = true;
                break;
            }
            const Reply reply = exchange(Request(address, Cmd::Adc).param(Frame::Param, channel));
            ++r.sent;
            if (reply.outcome == Reply::Lost) {
                ++r.missing;
                r.lost = true;
                lost(false);
                break;
            }
            std::optional<std::uint16_t> code;
            if (reply.good())
                code = reply.adcCode();
            else
                ++r.missing;
            if (sample)
                Deliver(&owner_, context, [sample, code] { sample(code); });
            flushEvents();
        }
        return r;
    }

private:
    LinkThread &owner_;
    ComPort port_;
    DeviceLink link_;
    bool tapping_ = false;
    QList<WireEvent> events_;
    LinkCounters counters_;
    bool countersDirty_ = false;
    QElapsedTimer countersClock_;
    QTimer *countersLater_ = nullptr;

    // What is known of each instrument on the line, by address; forgotten when the port opens.
    std::map<int, InstrumentState> instruments_;
};

QString FrameNotSentText(const QString &what, const QString &writeError)
{
    QString text = what + QStringLiteral(": кадр не передан прибору");
    if (!writeError.isEmpty())
        text += QStringLiteral(" (") + writeError + u')';
    return text;
}

LinkThread::LinkThread(SerialLine &line, QObject *parent) : QObject(parent)
{
    static const bool registered = [] {
        qRegisterMetaType<Reading>();
        qRegisterMetaType<WireEvent>();
        qRegisterMetaType<QList<WireEvent>>();
        qRegisterMetaType<LinkCounters>();
        return true;
    }();
    (void)registered;
    thread_.setObjectName(QStringLiteral("polvek-link"));
    worker_ = new Worker(*this, line);
    worker_->moveToThread(&thread_);
    thread_.start();
}

LinkThread::~LinkThread()
{
    cancel();
    // Waits for the exchange under way; work queued after it is dropped.
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            worker_->closePort();
            worker_->stopTimers(); // on their own thread
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete worker_;
}

void LinkThread::post(std::function<void(Worker &, int)> job, std::function<void()> dropped)
{
    const int generation = generation_.load();
    QMetaObject::invokeMethod(
        worker_,
        [this, generation, job = std::move(job), dropped = std::move(dropped)] {
            if (worker_->alive(generation))
                job(*worker_, generation);
            else if (dropped)
                dropped();
            worker_->flushEvents();
        },
        Qt::QueuedConnection);
}

void LinkThread::cancel() { ++generation_; }

void LinkThread::start(const QString &path, int address, QObject *context, Callback<StartResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](Worker &w, int) {
            const StartResult r = w.start(path, address);
            Deliver(this, ctx, [done, r] { done(r); });
        },
        [=, this] {
            StartResult r;
            r.cancelled = true;
            Deliver(this, ctx, [done, r] { done(r); });
        });
}

void LinkThread::open(const QString &path, QObject *context, Callback<CommandResult> done)
{
    command(path, 0, 0, {}, -1, context, std::move(done));
}

void LinkThread::close()
{
    // Not subject to cancel(): a close asked for always happens.
    QMetaObject::invokeMethod(
        worker_, [this] { worker_->closePort(); }, Qt::QueuedConnection);
}

void LinkThread::poll(int address)
{
    post(
        [this, address](Worker &w, int generation) {
            switch (w.poll(address, generation)) {
            case Worker::PollEnd::Read:
                break;
            case Worker::PollEnd::CutShort:
                emit pollCutShort(address);
                break;
            case Worker::PollEnd::Held:
                emit pollHeld(address);
                break;
            }
        },
        [this, address] { emit pollCutShort(address); });
}

void LinkThread::command(const QString &path, int address, std::uint8_t letter, QList<FrameField> fields, int waitMs,
                         QObject *context, Callback<CommandResult> done)
{
    QPointer<QObject> ctx(context);
    // waitMs < 0: only open, send nothing.
    post([=, this](Worker &w, int) {
            CommandResult r;
            if (waitMs < 0) {
                r.openError = w.openPort(path, &r.openFailure);
                r.opened = r.openError.isEmpty();
            } else {
                r = w.command(path, address, letter, fields, waitMs);
            }
            if (done)
                Deliver(this, ctx, [done, r] { done(r); });
        },
        [=, this] {
            CommandResult r;
            r.cancelled = true;
            if (done)
                Deliver(this, ctx, [done, r] { done(r); });
        });
}

void LinkThread::rangeCommand(int address, int listModel, RangeList changed, int index, QObject *context,
                              Callback<CommandResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](Worker &w, int) {
        const CommandResult r = w.rangeCommand(address, listModel, changed, index);
        if (done)
            Deliver(this, ctx, [done, r] { done(r); });
    });
}

void LinkThread::modeCommand(int address, int listModel, bool ac, QObject *context, Callback<CommandResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](Worker &w, int) {
        const CommandResult r = w.modeCommand(address, listModel, ac);
        if (done)
            Deliver(this, ctx, [done, r] { done(r); });
    });
}

void LinkThread::search(int from, int to, bool all, QObject *context, Callback<int> probing, Callback<SearchHit> hit,
                        Callback<SearchResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](Worker &w, int generation) {
            const SearchResult r = w.search(from, to, all, generation, ctx, probing, hit);
            Deliver(this, ctx, [done, r] { done(r); });
        },
        [=, this] {
            SearchResult r;
            r.stopped = true;
            Deliver(this, ctx, [done, r] { done(r); });
        });
}

void LinkThread::adc(const QString &path, int address, std::uint8_t channel, int count, QObject *context,
                     Callback<std::optional<std::uint16_t>> sample, Callback<AdcResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](Worker &w, int generation) {
            const AdcResult r = w.adc(path, address, channel, count, generation, ctx, sample);
            Deliver(this, ctx, [done, r] { done(r); });
        },
        [=, this] {
            AdcResult r;
            r.stopped = true;
            Deliver(this, ctx, [done, r] { done(r); });
        });
}

void LinkThread::setAddresses(const QList<int> &addresses)
{
    QMetaObject::invokeMethod(
        worker_, [this, addresses] { worker_->setListed(addresses); }, Qt::QueuedConnection);
}

void LinkThread::resetCounters()
{
    QMetaObject::invokeMethod(
        worker_, [this] { worker_->resetCounters(); }, Qt::QueuedConnection);
}

void LinkThread::setTapping(bool on)
{
    QMetaObject::invokeMethod(
        worker_, [this, on] { worker_->setTapping(on); }, Qt::QueuedConnection);
}

} // namespace polvek
