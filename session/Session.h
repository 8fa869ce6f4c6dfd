#pragma once

#include "LinkCounters.h"
#include "LinkThread.h"
#include "MqttPublisher.h"
#include "PortIdentity.h"
#include "Reading.h"
#include "Recording.h"
#include "RunState.h"
#include "Schedule.h"
#include "Statistics.h"
#include "TextLanguage.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace polvek {

class SerialLine;

// An instrument's readings out of its limits, kept until someone has seen
// them: a reading that goes back inside leaves the mark as it was.
struct AlarmLatch {
    qint64 sinceStart = 0; // readings out of limits since Start
    qint64 unseen = 0;     // of them (or of an earlier run), those not acknowledged yet
    qint64 lastUtcMs = 0;  // when the last of those was taken, milliseconds since the epoch, UTC
    bool outNow = false;   // the last reading with a status is out of limits
    bool latched() const { return unseen > 0; }
};

// One instrument on the line, as the session knows it.
struct InstrumentReport {
    enum class Health {
        Waiting, // not asked yet since Start
        Live,    // its last poll brought a reading
        NoReply, // its last poll got no good reply; asked again later
        Lost,    // the line itself is gone
    };
    int address = 0;
    int model = -1;            // from its last good status word; -1 before it answered
    std::uint16_t status = 0;  // that status word
    Health health = Health::Waiting;
    double rate = 0;           // readings per second lately
    bool hasReading = false;
    Reading last;              // its last reading
    AlarmLatch alarm;
};

// The instruments on one line, their polls, and what is done with their
// readings. The window and polvek-read are two faces of it: they ask it for
// things and show what it reports. It owns the link thread (every exchange
// runs there), the run state and its action table, the poll schedule, the
// recording of each instrument and its publishing to MQTT. Qt Core only.
class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(SerialLine &line, QObject *parent = nullptr);
    // Stops recording and publishing, then the link thread closes the port.
    ~Session() override;

    // ---- polling's pace ----
    // Polls come every ms while polling (the schedule's period by default).
    void setPollInterval(int ms) { ticker_.setInterval(ms); }
    // Whether polls come by themselves; stopping them lets the poll under way end as usual.
    bool ticking() const { return ticker_.isActive(); }
    void stopTicking() { ticker_.stop(); }
    // Polls come by themselves again, while polling.
    void startTicking()
    {
        if (state_ == RunState::Polling)
            ticker_.start();
    }
    int pollInterval() const { return ticker_.interval(); }

    // ---- the instruments on the line ----
    QList<int> addresses() const { return schedule_.addresses(); }
    // Instruments that stay keep what is known of them.
    void setAddresses(const QList<int> &addresses);
    // How replies from address are checked (see LinkThread::setReplyCheck).
    void setReplyCheck(int address, ReplyCheck check);
    void addInstrument(int address);
    void removeInstrument(int address);
    // The instrument at from is now asked at to (the address field changed,
    // or the instrument took a new address); what is known of it is forgotten.
    void retarget(int from, int to);
    const InstrumentReport *instrument(int address) const;
    // Readings per second of address lately (falls while it is silent).
    double rate(int address) const { return schedule_.rate(address, now()); }

    // ---- the run ----
    RunState state() const { return state_; }
    bool allowed(UserAction action) const { return Allowed(state_, action); }
    // The one place the run state changes; the ticker runs in Polling only.
    void setState(RunState state);
    // Whether the port is open as far as the session knows.
    bool portOpen() const { return portOpen_; }
    // Someone (a dialog) had the link thread open the port.
    void portOpened();

    // Opens path unless the port is open and asks the instruments for their
    // status, in list order, until one answers; started() says how it went.
    // State Starting until then. A line where nothing answers is asked round
    // again until StartPatienceMs have passed (and every instrument was asked
    // once), so noise or an instrument still switching on does not end a
    // Start at once. Those not asked yet are asked once polling runs, in the
    // line time the others leave over.
    void start(const QString &path);
    static constexpr int StartPatienceMs = 2000;
    // Once one has answered, the others are asked once each for as long as
    // this, so that their models are known when polling begins (a face lays
    // out its columns, or sets them up); the rest are asked while polling.
    static constexpr int StartRestMs = 1000;
    // What the last Start learnt: the status word of each instrument that
    // answered, and the addresses it asked.
    const std::map<int, std::uint16_t> &startAnswers() const { return startAnswers_; }
    const QList<int> &startAsked() const { return startAsked_; }
    // Polling begins (state Polling, the ticker on).
    void beginPolling();
    // The exchange under way ends, nothing queued goes out, the port closes;
    // state Idle, where recordings end (Service stays Service, and its
    // recordings are only paused until polling resumes or the dialog ends).
    void stop();
    // One poll of whoever is due now, as a tick would (a tick that comes while
    // a lone instrument's poll is under way is skipped).
    void pollNow();
    bool pollUnderWay() const { return schedule_.busy(); }

    // A service dialog holds the line: polling pauses and afterwards resumes
    // as it was, or the port closes if nothing polled before.
    void beginService();
    // True when polling runs again.
    bool endService();
    bool resumesAfterService() const { return resumeAfterService_; }

    // For a watchdog: whether the session went forward since the last call.
    // While polling, that polls came back from the link thread; while
    // reconnecting, that no attempt to open the port is stuck there; before
    // and after polling, always.
    bool progressed();

    // ---- a lost line ----
    // On: a lost line does not end the session. The port is closed and the
    // same adapter looked for and opened again every second (under a new
    // name if it comes back with one); then polling goes on, and so do the
    // recordings and the publishing. Off: a lost line stops the session.
    void setReconnect(bool on);
    bool reconnects() const { return reconnect_; }
    // How long the line has been lost, while Reconnecting.
    qint64 outageMs() const { return state_ == RunState::Reconnecting ? outage_.elapsed() : 0; }
    static constexpr int ReconnectEveryMs = 1000;

    // One instrument's polls held, the others' going on (a range list of it
    // is open, so no poll changes the list under the user's hand).
    void holdInstrument(int address, bool held);
    bool held(int address) const { return held_.contains(address); }

    // ---- service work: the dialogs' requests, run on the link thread in order ----
    // Opens path unless the port is open.
    void open(const QString &path, QObject *context, LinkThread::Callback<CommandResult> done);
    // A request that has no reply (a new address, a calibration); see LinkThread::command.
    void command(const QString &path, const Request &request, int waitMs, QObject *context,
                 LinkThread::Callback<CommandResult> done);
    // Asks each address from..to for its status; see LinkThread::search.
    void search(int from, int to, bool all, QObject *context, LinkThread::Callback<int> probing,
                LinkThread::Callback<SearchHit> hit, LinkThread::Callback<SearchResult> done);
    // count ADC read requests; see LinkThread::adc.
    void adc(const QString &path, int address, std::uint8_t channel, int count, QObject *context,
             LinkThread::Callback<std::optional<std::uint16_t>> sample, LinkThread::Callback<AdcResult> done);
    // The work under way ends after its exchange and nothing queued goes out;
    // the port stays open.
    void cancel() { link_->cancel(); }
    // The port closes once the work under way has ended.
    void close();

    // ---- the wire, for the bus monitor ----
    // Wire events come as wire() only while this is on.
    void setTapping(bool on) { link_->setTapping(on); }
    // The link counters start over.
    void resetCounters() { link_->resetCounters(); }

    // ---- commands, between two polls ----
    // A range picked in a list of listModel (index in the changed list), or
    // AC/DC pressed while listModel was shown: sent only if the instrument at
    // address is of that model, its bytes built from its own status word. done, when given, comes on
    // context with the outcome of a frame that went out or failed.
    void rangeCommand(int address, int listModel, RangeList changed, int index, QObject *context = nullptr,
                      LinkThread::Callback<CommandResult> done = {});
    void modeCommand(int address, int listModel, bool ac, QObject *context = nullptr,
                     LinkThread::Callback<CommandResult> done = {});
    // The same frames for a face that sets instruments up before polling
    // begins (polvek-read --set), in any state with the port open.
    void sendRange(int address, int listModel, RangeList changed, int index, QObject *context,
                   LinkThread::Callback<CommandResult> done);
    void sendMode(int address, int listModel, bool ac, QObject *context, LinkThread::Callback<CommandResult> done);
    // Asks the instrument at address for its status word once more (the port
    // is not opened again).
    void askStatus(int address, QObject *context, LinkThread::Callback<StartResult> done);

    // ---- statistics and limits ----
    // Each instrument's readings are checked against its limits (a reading
    // then carries which bound each quantity crossed) and counted into its
    // statistics before anything else sees them; Start begins the statistics
    // anew. The limits of an instrument come from source, asked with its
    // address and the model of the reading (the window keeps them per address
    // and model, polvek-read per address).
    using LimitsSource = std::function<Limits(int address, int model)>;
    void setLimitsSource(LimitsSource source);
    // The source has new limits for address: the next reading is checked against them.
    void limitsChanged(int address);
    // Of the instrument at address, for the model it last reported.
    Limits limits(int address) const;
    // Since Start or the last reset; null for an address not on the line.
    const InstrumentStats *statistics(int address) const;
    void resetStatistics(int address);
    // The mark of readings out of limits is taken off (the count since Start stays).
    void acknowledgeAlarm(int address);
    void acknowledgeAlarms();

    // ---- recording ----
    // With one instrument its readings go to path; with several, each to a
    // file of its own named after path with its model and address. False
    // (with recordingFailed()) when a file cannot be made. existing: what is
    // done with a file already there (Continue: go on after an earlier run).
    bool startRecording(const QString &path, CsvRecorder::Existing existing = CsvRecorder::Existing::Replace,
                        Rotation rotation = Rotation::None);
    // Recording as plan says (a folder, one stream of all, standard output...).
    bool startRecording(RecordingPlan plan);
    void stopRecording();
    // The language of recordingFailed()'s and recordingNotice()'s texts; Russian, the window's, by default.
    void setRecordingLanguage(TextLanguage language) { recording_.setLanguage(language); }
    bool recording() const { return recording_.active(); }
    // The recording itself, for a face that sets how it meets failures
    // (setKeepTrying) or has its files opened again (reopen).
    Recording &recorder() { return recording_; }
    // Rows written by every instrument since the recording started (or, after
    // it ended, until then), and the files it wrote to.
    qint64 recordedRows() const { return recording_.rows(); }
    QStringList recordedFiles() const { return recording_.files(); }
    // The file of address's recording and its rows so far (empty: none).
    QString recordFile(int address) const { return recording_.file(address); }
    qint64 recordRows(int address) const { return recording_.rows(address); }

    // ---- publishing ----
    // Publishing as settings say, for every instrument over one connection
    // (enabled false: off). With the default prefix each instrument goes under
    // its own address; a prefix given is one instrument's, or ends in each
    // address while there are several.
    void setMqtt(bool enabled, const MqttSettings &settings, MqttPublisher::Language language);
    bool mqttEnabled() const { return mqttEnabled_; }
    // The publisher of every instrument (null when publishing is off).
    MqttPublisher *publisher() const { return mqttEnabled_ ? publisher_.get() : nullptr; }

    // The file an instrument's recording goes to, when the user named path
    // for the whole line.
    static QString RecordPathFor(const QString &path, int model, int address)
    {
        return Recording::PathFor(path, model, address);
    }

signals:
    void stateChanged(polvek::RunState state);
    // The probes of Start are over: the result of the first that answered,
    // or of the last asked; answered = that address, -1 for none.
    void started(const polvek::StartResult &result, int answered);
    // A reading of any instrument, while polling.
    void reading(const polvek::Reading &reading);
    // The model an instrument reports is not the one it reported before
    // (before: -1 when it is the first).
    void modelChanged(int address, int model, int before);
    // Its health, rate or last reading changed.
    void instrumentChanged(int address);
    // Its statistics were reset or its limits changed (a reading says itself
    // through reading()).
    void statisticsChanged(int address);
    // The list of instruments changed.
    void instrumentsChanged();
    // A reading of address is out of its limits where the one before was not.
    void alarmRaised(int address);
    // The line failed: the session has stopped (or, reconnecting, lineDown()).
    void lineLost();
    // Reconnecting: the line is lost since ms ago; said when it is lost and
    // at every attempt to open it again.
    void lineDown(qint64 ms);
    // The port is open again after an outage of ms; polling goes on.
    void lineBack(qint64 ms, const QString &path);
    // Complete replies of any request since the last time this was said (the
    // activity bar): said with each reading, and a few times a second while
    // the port is in use, not once per reply.
    void completeReplies(int count);
    // A poll of address sent nothing: the link leaves it alone after a miss.
    void pollHeld(int address);
    // A poll of address ended before its reply: the line was lost or the work cancelled.
    void pollCutShort(int address);
    // The instrument at address answers with another address (as) in its
    // replies; it is read all the same.
    void answersAs(int address, int as);
    void countersChanged(const polvek::LinkCounters &counters);
    // Wire events in the order they happened, a batch per request, while tapping.
    void wire(const QList<polvek::WireEvent> &events);
    // Recording: a file started, a row written, a failure (with the reason),
    // or it ended.
    void recordingChanged();
    // A row of address's recording was written.
    void rowWritten(int address);
    void recordingFailed(const QString &message);
    // The readings go on in another file than the one named, and why.
    void recordingNotice(const QString &message);
    // Publishing: a state changed, an outage began or ended, or the first
    // connection failed.
    void mqttChanged();
    void mqttNotice(const QString &message);
    void mqttFailed(const QString &message);

private:
    struct Instrument {
        InstrumentReport state;
        InstrumentStats stats;
    };

    void onReading(const Reading &reading);
    void onLineLost();
    void tryReopen();
    void onCutShort(int address);
    // Polls whoever is due, unless a poll is under way; only on the ticker's
    // watch unless forced.
    void dispatch(bool forced = false);
    void probeNext(const QString &path, qsizetype at, StartResult last);
    void probeRest(qsizetype at, const StartResult &first, int answered);
    void applyMqtt();
    Instrument *find(int address);
    const Instrument *find(int address) const;
    qint64 now() const { return clock_.elapsed(); }

    std::unique_ptr<LinkThread> link_;
    QTimer ticker_;
    QElapsedTimer clock_;
    Schedule schedule_;
    std::map<int, Instrument> instruments_;
    RunState state_ = RunState::Idle;
    bool portOpen_ = false;
    bool resumeAfterService_ = false;
    int startSerial_ = 0;
    QElapsedTimer startClock_;
    std::map<int, std::uint16_t> startAnswers_;
    QList<int> startAsked_;
    QList<int> held_; // instruments whose polls are held

    bool reconnect_ = false;
    QString path_;          // the port as last opened by Start or a reconnection
    PortIdentity identity_; // the adapter behind it
    QTimer retry_;
    std::atomic<int> replies_{0}; // complete replies not said yet, counted on the link thread
    QTimer repliesTimer_;
    void sayReplies();
    QElapsedTimer outage_;
    bool reopening_ = false; // an open asked of the link thread has not come back
    bool progress_ = false;  // something came back from the link thread since progressed()

    Recording recording_;

    bool mqttEnabled_ = false;
    MqttSettings mqttSettings_;
    std::unique_ptr<MqttPublisher> publisher_;

    LimitsSource limitsSource_;
};

} // namespace polvek
