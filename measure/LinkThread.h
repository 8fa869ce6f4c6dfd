#pragma once

#include "DeviceLink.h"
#include "LinkCounters.h"
#include "PollPlan.h"
#include "Reading.h"
#include "Wire.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace polvek {

class LinkContext;
class SerialLine;

// Outcome of opening the port (unless open) and probing the address.
struct StartResult {
    bool opened = false;
    QString openError;       // the connection error text when not opened
    OpenFailure openFailure; // and what it was made from
    Reply probe;       // the probe's reply; outcome Lost when the line failed
    bool cancelled = false;
    // A start that found nobody: the last whole reply that was bad, with its
    // address (-1: none came, only silence or bytes that made no reply).
    Reply bad;
    int badAddress = -1;
};

// Outcome of a command frame that has no reply.
struct CommandResult {
    bool opened = false;
    QString openError;
    OpenFailure openFailure;
    bool sent = false;  // the frame went out (and the wait after it passed)
    QString writeError; // why it did not, on a line that is not lost (the system's words)
    bool refused = false; // nothing was sent: what the instrument's status word says leaves the frame unknown
    bool otherModel = false; // nothing was sent: the instrument at the address is not of the model the command was for
    bool lost = false;
    bool cancelled = false;
};

// What the window says of a frame that did not go out: what did not happen,
// then why in the system's words where the line knows them:
// "Адрес не изменён: кадр не передан прибору (Input/output error)".
QString FrameNotSentText(const QString &what, const QString &writeError);

// An instrument that answered during a search.
struct SearchHit {
    int address = 0;
    std::uint16_t status = 0;
};

struct SearchResult {
    QList<SearchHit> found;
    QList<int> noisy;      // addresses that gave only bytes that made no reply (noise), in order
    int probed = 0;        // addresses asked
    bool stopped = false;  // ended early on request
    bool lost = false;     // the line failed
    LinkCounters counters; // the scan's own exchanges; the line's counters leave them out
};

// Addresses in ascending order as a reader takes them in: "0, 5, 9-12"
// (dash: the one between the ends of a run).
QString AddressRanges(const QList<int> &addresses, const QString &dash = QStringLiteral("-"));

struct AdcResult {
    bool opened = false;
    QString openError;
    int sent = 0;
    int missing = 0;
    bool lost = false;
    bool stopped = false;
};

// The one thread that owns the serial line. Every exchange with the
// instrument runs there, one request at a time in the order they were asked
// for; nothing here ever blocks the caller. Results come back as queued calls
// on a context object (dropped if it is gone by then) or as signals.
//
// cancel() ends the work under way once its exchange is over and drops the
// work still queued; no frame goes out after that until new work is asked for.
class LinkThread : public QObject {
    Q_OBJECT
public:
    explicit LinkThread(SerialLine &line, QObject *parent = nullptr);
    // Cancels, closes the port on the link thread and waits for it: at most
    // the exchange under way.
    ~LinkThread() override;

    template <class T>
    using Callback = std::function<void(const T &)>;

    // Opens path unless the port is open, then asks address for its status.
    void start(const QString &path, int address, QObject *context, Callback<StartResult> done);
    // Opens path unless the port is open.
    void open(const QString &path, QObject *context, Callback<CommandResult> done);
    void close();
    void cancel();

    // One poll of the instrument at address; the result comes as reading(),
    // or as pollHeld() when the instrument is being left alone after a miss.
    void poll(int address);

    // A request that has no reply (a new address, a calibration: see
    // ServiceRequests.h), sent, then waitMs for the instrument to act on it.
    // Opens path first unless the port is open (empty path: the port must be open).
    void command(const QString &path, const Request &request, int waitMs, QObject *context,
                 Callback<CommandResult> done);
    // The P command for range index of the changed list of listModel. Its
    // bytes are built from the model and last status word of the instrument
    // at address (the other list's range too); nothing is sent unless that
    // instrument is of listModel, and nothing (refused) when its status word
    // gives no range of the other list that the frame needs. done, when
    // given, comes on context with the outcome of a frame that was sent,
    // failed or was refused.
    void rangeCommand(int address, int listModel, RangeList changed, int index, QObject *context = nullptr,
                      Callback<CommandResult> done = {});
    // The M command for AC or DC, sent only if the instrument at address is of
    // listModel, the model whose controls were used; done as above. done
    // comes whatever happened (opened false: the port was not open).
    void modeCommand(int address, int listModel, bool ac, QObject *context = nullptr,
                     Callback<CommandResult> done = {});

    // Asks each address from..to for its status; stops at the first that
    // answers unless all is set.
    void search(int from, int to, bool all, QObject *context, Callback<int> probing, Callback<SearchHit> hit,
                Callback<SearchResult> done);

    // count ADC read requests on channel; each good code comes to sample
    // (nullopt for a request that got no good reply). Opens path first unless open.
    void adc(const QString &path, int address, std::uint8_t channel, int count, QObject *context,
             Callback<std::optional<std::uint16_t>> sample, Callback<AdcResult> done);

    // The addresses of the instruments on the line: a reply carrying another
    // of them is never the polled instrument's.
    void setAddresses(const QList<int> &addresses);
    // How replies from address are checked: as learnt, the protocol's checks
    // only, or none; kept until changed, across port openings.
    void setReplyCheck(int address, ReplyCheck check);

    // Wire events go to wire() only while this is on.
    void setTapping(bool on);
    // Starts the link counters over.
    void resetCounters();

    // How often countersChanged() comes at most, while anything happens on the line.
    static constexpr int CountersEveryMs = 250;

signals:
    void reading(const polvek::Reading &reading);
    // One per good reply of any request (the activity bar).
    void completeReply();
    // The line failed: the port has been closed on the link thread.
    void lineLost();
    // A poll asked for ended without a reading: cancelled, dropped, or no port.
    void pollCutShort(int address);
    // A poll asked for sent nothing: after a missing or bad reply the
    // instrument at address is left alone for a while (HoldAfterMissMs).
    void pollHeld(int address);
    // The instrument at address has shown that its replies carry another
    // address (as) in byte 1; it is read all the same. Said once per port opening.
    void answersAs(int address, int as);
    // Wire events in the order they happened, a batch per request.
    void wire(const QList<polvek::WireEvent> &events);
    // The link counters, counted on the link thread.
    void countersChanged(const polvek::LinkCounters &counters);

private:
    // Runs job on the link thread unless cancel() was called after it was
    // asked for; then dropped runs instead (on the link thread too).
    void post(std::function<void(LinkContext &, int generation)> job, std::function<void()> dropped = {});
    // A command's operation posted with its result, or a cancelled one,
    // delivered to done in context's thread.
    void postCommand(std::function<CommandResult(LinkContext &)> operation, QObject *context,
                     Callback<CommandResult> done);

    QThread thread_;
    LinkContext *context_ = nullptr; // lives on the link thread
    std::atomic<int> generation_{0};
};

} // namespace polvek

Q_DECLARE_METATYPE(polvek::Reading)
Q_DECLARE_METATYPE(polvek::WireEvent)
Q_DECLARE_METATYPE(polvek::LinkCounters)
