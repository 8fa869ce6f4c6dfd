/*
 * Hands work from the calling thread to a LinkContext living on its own thread and brings the
 * outcome back. Requests go through post(), which ties each to the generation current when it was
 * asked for; the link thread's event loop then takes them one at a time in that order. cancel()
 * only raises the generation, so outdated work takes its dropped path. Settings and close() are
 * queued directly on the context, outside that check. Results return through deliver() or as
 * signals emitted on the link thread.
 */
#include "LinkThread.h"

#include "LinkContext.h"
#include "LinkOperations.h"

#include <QMetaObject>

namespace polvek {

QString FrameNotSentText(const QString &what, const QString &writeError)
{
    QString text = what + QStringLiteral(": кадр не передан прибору");
    if (!writeError.isEmpty())
        text += QStringLiteral(" (") + writeError + u')';
    return text;
}

// Each pass of the outer loop takes the longest run of consecutive numbers, from i to j: 3, 4, 7,
// 8, 9 gives "3, 4, 7-9", and an empty list an empty string. The list must already be ascending; a
// number out of order or repeated just starts a new run.
QString AddressRanges(const QList<int> &addresses, const QString &dash)
{
    QStringList parts;
    for (qsizetype i = 0; i < addresses.size();) {
        qsizetype j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1)
            ++j;
        // Two in a row read better as a pair than as a range.
        if (j == i)
            parts << QString::number(addresses[i]);
        else if (j == i + 1)
            parts << QString::number(addresses[i]) << QString::number(addresses[j]);
        else
            parts << QString::number(addresses[i]) + dash + QString::number(addresses[j]);
        i = j + 1;
    }
    return parts.join(QStringLiteral(", "));
}

LinkThread::LinkThread(SerialLine &line, QObject *parent) : QObject(parent)
{
    // Signals emitted on the link thread carry these types through queued connections, which copy
    // arguments by their metatype. The static limits the registration to once per process, however
    // many LinkThread objects are built.
    static const bool registered = [] {
        qRegisterMetaType<Reading>();
        qRegisterMetaType<WireEvent>();
        qRegisterMetaType<QList<WireEvent>>();
        qRegisterMetaType<LinkCounters>();
        return true;
    }();
    (void)registered;
    thread_.setObjectName(QStringLiteral("polvek-link"));
    context_ = new LinkContext(*this, generation_, line);
    context_->moveToThread(&thread_);
    thread_.start();
}

LinkThread::~LinkThread()
{
    // Comes first so that jobs queued ahead of the blocking call below take their dropped path.
    // The destructor must not run on the link thread itself, where that call would wait for its
    // own thread.
    cancel();
    // Waits for the exchange under way; work queued after it is dropped.
    QMetaObject::invokeMethod(
        context_,
        [this] {
            context_->closePort();
            context_->stopTimers(); // on their own thread
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    // Only after wait() has returned can no queued functor touch context_ any more.
    delete context_;
}

void LinkThread::post(std::function<void(LinkContext &, int)> job, std::function<void()> dropped)
{
    // Read on the calling thread, at the moment of asking. A job asked for under generation 4
    // finds 5 after one cancel() and is dropped; a job posted after that cancel() carries 5 and
    // runs.
    const int generation = generation_.load();
    QMetaObject::invokeMethod(
        context_,
        [this, generation, job = std::move(job), dropped = std::move(dropped)] {
            if (context_->alive(generation))
                job(*context_, generation);
            else if (dropped)
                dropped();
            context_->flushEvents();
        },
        Qt::QueuedConnection);
}

void LinkThread::cancel() { ++generation_; }

void LinkThread::start(const QString &path, int address, QObject *context, Callback<StartResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](LinkContext &c, int) {
            const StartResult r = StartOperation(c, path, address);
            context_->deliver(ctx, [done, r] { done(r); });
        },
        [=, this] {
            StartResult r;
            r.cancelled = true;
            context_->deliver(ctx, [done, r] { done(r); });
        });
}

// operation runs later, on the link thread, so it must own what it captures; open() and command()
// capture by value for this. done may be empty, in which case the outcome is discarded.
void LinkThread::postCommand(std::function<CommandResult(LinkContext &)> operation, QObject *context,
                             Callback<CommandResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](LinkContext &c, int) {
            const CommandResult r = operation(c);
            if (done)
                context_->deliver(ctx, [done, r] { done(r); });
        },
        [=, this] {
            CommandResult r;
            r.cancelled = true;
            if (done)
                context_->deliver(ctx, [done, r] { done(r); });
        });
}

void LinkThread::open(const QString &path, QObject *context, Callback<CommandResult> done)
{
    postCommand([=](LinkContext &c) { return OpenOperation(c, path); }, context, std::move(done));
}

// Takes its place in the queue behind work already posted, so the port closes only after that work
// has run or been dropped.
void LinkThread::close()
{
    // Not subject to cancel(): a close asked for always happens.
    QMetaObject::invokeMethod(
        context_, [this] { context_->closePort(); }, Qt::QueuedConnection);
}

void LinkThread::poll(int address)
{
    post(
        [this, address](LinkContext &c, int generation) {
            const PollEnd end = PollOperation(c, address, generation);
            c.flushEvents(); // what the poll's frames were, before what came of them
            // Read needs no signal here, since the operation has already sent reading(). The other
            // ends are signalled, and so is a dropped poll below, so that whoever asked learns
            // that no reading will come.
            switch (end) {
            case PollEnd::Read:
                break;
            case PollEnd::CutShort:
                emit pollCutShort(address);
                break;
            case PollEnd::Held:
                emit pollHeld(address);
                break;
            }
        },
        [this, address] { emit pollCutShort(address); });
}

void LinkThread::command(const QString &path, const Request &request, int waitMs, QObject *context,
                         Callback<CommandResult> done)
{
    postCommand([=](LinkContext &c) { return CommandOperation(c, path, request, waitMs); }, context,
                std::move(done));
}

void LinkThread::rangeCommand(int address, int listModel, RangeList changed, int index, QObject *context,
                              Callback<CommandResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](LinkContext &c, int) {
        const CommandResult r = RangeOperation(c, address, listModel, changed, index);
        if (done)
            context_->deliver(ctx, [done, r] { done(r); });
    });
}

void LinkThread::modeCommand(int address, int listModel, bool ac, QObject *context, Callback<CommandResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](LinkContext &c, int) {
        const CommandResult r = ModeOperation(c, address, listModel, ac);
        if (done)
            context_->deliver(ctx, [done, r] { done(r); });
    });
}

void LinkThread::search(int from, int to, bool all, QObject *context, Callback<int> probing, Callback<SearchHit> hit,
                        Callback<SearchResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](LinkContext &c, int generation) {
            const SearchResult r = SearchOperation(c, from, to, all, generation, ctx, probing, hit);
            context_->deliver(ctx, [done, r] { done(r); });
        },
        [=, this] {
            SearchResult r;
            r.stopped = true;
            context_->deliver(ctx, [done, r] { done(r); });
        });
}

void LinkThread::adc(const QString &path, int address, std::uint8_t channel, int count, QObject *context,
                     Callback<std::optional<std::uint16_t>> sample, Callback<AdcResult> done)
{
    QPointer<QObject> ctx(context);
    post([=, this](LinkContext &c, int generation) {
            const AdcResult r = AdcOperation(c, path, address, channel, count, generation, ctx, sample);
            context_->deliver(ctx, [done, r] { done(r); });
        },
        [=, this] {
            // opened is still false in this result, just as after a failed open; stopped is what
            // tells the two apart.
            AdcResult r;
            r.stopped = true;
            context_->deliver(ctx, [done, r] { done(r); });
        });
}

// Like the setters below, this bypasses post(), so a later cancel() cannot lose the setting. It
// still keeps its place in the queue: requests asked for earlier run with the old check, later
// ones with the new.
void LinkThread::setReplyCheck(int address, ReplyCheck check)
{
    QMetaObject::invokeMethod(
        context_, [this, address, check] { context_->setReplyCheck(address, check); }, Qt::QueuedConnection);
}

void LinkThread::setAddresses(const QList<int> &addresses)
{
    QMetaObject::invokeMethod(
        context_, [this, addresses] { context_->setListed(addresses); }, Qt::QueuedConnection);
}

// Exchanges of work queued before this call are wiped too, because the reset runs after them.
void LinkThread::resetCounters()
{
    QMetaObject::invokeMethod(
        context_, [this] { context_->resetCounters(); }, Qt::QueuedConnection);
}

void LinkThread::setTapping(bool on)
{
    QMetaObject::invokeMethod(
        context_, [this, on] { context_->setTapping(on); }, Qt::QueuedConnection);
}

} // namespace polvek
