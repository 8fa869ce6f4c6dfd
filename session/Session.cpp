#include "Session.h"

#include "Catalogue.h"
#include "DeviceLink.h"
#include "PollPlan.h"
#include "StatusWord.h"

#include <QDir>
#include <QFileInfo>

namespace polvek {

Session::Session(SerialLine &line, QObject *parent)
    : QObject(parent), link_(std::make_unique<LinkThread>(line)), publisher_(std::make_unique<MqttPublisher>())
{
    connect(publisher_.get(), &MqttPublisher::stateChanged, this, &Session::mqttChanged);
    connect(publisher_.get(), &MqttPublisher::notice, this, &Session::mqttNotice);
    connect(publisher_.get(), &MqttPublisher::failed, this, [this](const QString &message) {
        emit mqttChanged();
        emit mqttFailed(message);
    });
    clock_.start();
    ticker_.setObjectName(QStringLiteral("Timer1"));
    ticker_.setInterval(Schedule::PeriodMs);
    // A coarse timer may fire up to 5 % early or late; the readings' times should not wander.
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, [this] {
        schedule_.tick(now());
        dispatch();
    });
    connect(link_.get(), &LinkThread::reading, this, &Session::onReading);
    connect(link_.get(), &LinkThread::pollCutShort, this, &Session::onCutShort);
    // Left alone by the link after a miss: nothing went out, the next tick
    // asks it again; whoever else is due is asked now, so the line does not idle.
    connect(link_.get(), &LinkThread::pollHeld, this, [this](int address) {
        progress_ = true;
        schedule_.done(address, Schedule::Outcome::NotAsked, now());
        if (state_ == RunState::Polling)
            emit pollHeld(address);
        dispatch();
    });
    connect(link_.get(), &LinkThread::answersAs, this, &Session::answersAs);
    // Counted where they happen: a queued signal per reply would wake this
    // thread for every exchange.
    connect(link_.get(), &LinkThread::completeReply, this, [this] { replies_.fetch_add(1); }, Qt::DirectConnection);
    repliesTimer_.setInterval(Schedule::PeriodMs);
    connect(&repliesTimer_, &QTimer::timeout, this, &Session::sayReplies);
    connect(link_.get(), &LinkThread::countersChanged, this, &Session::countersChanged);
    connect(link_.get(), &LinkThread::wire, this, &Session::wire);
    connect(link_.get(), &LinkThread::lineLost, this, &Session::onLineLost);
    connect(&recording_, &Recording::changed, this, &Session::recordingChanged);
    connect(&recording_, &Recording::rowWritten, this, &Session::rowWritten);
    connect(&recording_, &Recording::failed, this, &Session::recordingFailed);
    connect(&recording_, &Recording::redirected, this, &Session::recordingNotice);
    retry_.setInterval(ReconnectEveryMs);
    connect(&retry_, &QTimer::timeout, this, &Session::tryReopen);
}

Session::~Session()
{
    ticker_.stop();
    stopRecording();
    // online = false reaches the broker before the program ends.
    publisher_->stop();
    publisher_->waitStopped(1000);
    // The link thread ends the exchange under way, closes the port and is joined.
    link_.reset();
}

// ---- the instruments on the line ----

Session::Instrument *Session::find(int address)
{
    const auto it = instruments_.find(address);
    return it == instruments_.end() ? nullptr : &it->second;
}

const Session::Instrument *Session::find(int address) const { return const_cast<Session *>(this)->find(address); }

const InstrumentReport *Session::instrument(int address) const
{
    const Instrument *i = find(address);
    return i ? &i->state : nullptr;
}

void Session::setReplyCheck(int address, ReplyCheck check) { link_->setReplyCheck(address, check); }

void Session::setAddresses(const QList<int> &addresses)
{
    schedule_.setAddresses(addresses);
    const QList<int> kept = schedule_.addresses();
    link_->setAddresses(kept);
    held_.removeIf([&](int a) { return !kept.contains(a); });
    for (auto it = instruments_.begin(); it != instruments_.end();) {
        if (!kept.contains(it->first)) {
            it = instruments_.erase(it);
        } else {
            ++it;
        }
    }
    recording_.setAddresses(kept);
    for (int a : kept) {
        if (find(a))
            continue;
        instruments_[a].state.address = a;
    }
    // One connection for all: the topics follow the list, the connection stays.
    publisher_->setInstruments(kept);
    emit instrumentsChanged();
}

void Session::addInstrument(int address)
{
    QList<int> list = addresses();
    if (!list.contains(address & 0xFF))
        setAddresses(list << (address & 0xFF));
}

void Session::removeInstrument(int address)
{
    QList<int> list = addresses();
    if (list.removeAll(address))
        setAddresses(list);
}

void Session::retarget(int from, int to)
{
    to &= 0xFF;
    if (from == to)
        return;
    QList<int> list = addresses();
    const qsizetype at = list.indexOf(from);
    if (at < 0 || list.contains(to)) {
        addInstrument(to);
        return;
    }
    list[at] = to;
    setAddresses(list);
}

// ---- the run ----

void Session::setState(RunState state)
{
    const RunState before = state_;
    state_ = state;
    // The ticker runs in Polling and nowhere else.
    if (state == RunState::Polling && before != RunState::Polling)
        ticker_.start();
    else if (state != RunState::Polling)
        ticker_.stop();
    // Recording ends with polling: a file goes on only while readings may come.
    if (state == RunState::Idle)
        stopRecording();
    // Replies come while the port is in use; in Idle nothing wakes for them.
    sayReplies();
    if (state == RunState::Idle)
        repliesTimer_.stop();
    else if (!repliesTimer_.isActive())
        repliesTimer_.start();
    if (state != before)
        emit stateChanged(state);
}

void Session::sayReplies()
{
    if (const int n = replies_.exchange(0); n > 0)
        emit completeReplies(n);
}

void Session::portOpened() { portOpen_ = true; }

void Session::start(const QString &path)
{
    if (!allowed(UserAction::Start))
        return;
    // Whatever was asked before this Start no longer counts.
    ++startSerial_;
    schedule_.reset();
    for (auto &[address, i] : instruments_) {
        i.state.health = InstrumentReport::Health::Waiting;
        // Statistics are of this run; a mark not acknowledged stays.
        i.stats.reset();
        i.state.alarm.sinceStart = 0;
        i.state.alarm.outNow = false;
    }
    // The link counters are of polling on this line: another port starts them over.
    if (path != path_)
        link_->resetCounters();
    setState(RunState::Starting);
    path_ = path;
    startClock_.start();
    startAnswers_.clear();
    startAsked_.clear();
    probeNext(path, 0, StartResult{});
}

void Session::probeNext(const QString &path, qsizetype at, StartResult last)
{
    const QList<int> list = addresses();
    if (at >= list.size()) {
        // Every instrument was asked once; on a line where nothing answered yet
        // (noise, an instrument still switching on) they are asked round again
        // for a while.
        if (list.isEmpty() || startClock_.elapsed() >= StartPatienceMs) {
            emit started(last, -1);
            return;
        }
        at = 0;
    }
    const int address = list[at];
    const int serial = startSerial_;
    link_->start(path, address, this, [this, serial, path, at, address, last](StartResult r) {
        if (serial != startSerial_ || r.cancelled || state_ != RunState::Starting)
            return;
        if (!r.opened) {
            portOpen_ = false;
            emit started(r, -1);
            if (state_ == RunState::Starting)
                setState(RunState::Idle);
            return;
        }
        portOpened();
        // The adapter behind the port, found again after a loss: taken once a
        // Start (a walk of the system's devices), not on every probe's answer.
        if (startAsked_.isEmpty())
            identity_ = PortIdentity::Of(path);
        if (!startAsked_.contains(address))
            startAsked_ << address;
        // The last bad reply is kept for the report, whoever sent it.
        if (r.probe.outcome == Reply::Bad) {
            r.bad = r.probe;
            r.badAddress = address;
        } else {
            r.bad = last.bad;
            r.badAddress = last.badAddress;
        }
        if (r.probe.good()) {
            if (Instrument *i = find(address)) {
                i->state.status = r.probe.status();
                i->state.model = DecodeStatusWord(r.probe.status()).model;
            }
            startAnswers_[address] = r.probe.status();
            startClock_.restart();
            probeRest(at + 1, r, address);
        } else if (r.probe.outcome == Reply::Lost) {
            emit started(r, -1);
        } else {
            probeNext(path, at + 1, r);
        }
    });
}

void Session::probeRest(qsizetype at, const StartResult &first, int answered)
{
    const QList<int> list = addresses();
    while (at < list.size() && startAsked_.contains(list[at]))
        ++at;
    if (at >= list.size() || startClock_.elapsed() >= StartRestMs) {
        emit started(first, answered);
        return;
    }
    const int address = list[at];
    const int serial = startSerial_;
    // No path: a port closed by a lost line is not opened again here.
    link_->start(QString(), address, this, [this, serial, at, first, answered, address](const StartResult &r) {
        if (serial != startSerial_ || r.cancelled || state_ != RunState::Starting)
            return;
        if (!r.opened || r.probe.outcome == Reply::Lost) {
            StartResult lost = r;
            lost.probe.outcome = Reply::Lost;
            emit started(lost, -1);
            return;
        }
        startAsked_ << address;
        if (r.probe.good()) {
            startAnswers_[address] = r.probe.status();
            if (Instrument *i = find(address)) {
                i->state.status = r.probe.status();
                i->state.model = DecodeStatusWord(r.probe.status()).model;
            }
        }
        probeRest(at + 1, first, answered);
    });
}

void Session::beginPolling()
{
    schedule_.reset();
    setState(RunState::Polling);
}

void Session::stop()
{
    // The exchange under way ends, nothing queued goes out, then the port closes.
    ++startSerial_;
    link_->cancel();
    link_->close();
    portOpen_ = false;
    resumeAfterService_ = false;
    schedule_.reset();
    retry_.stop();
    // A service dialog that stops polling (a calibration) only pauses the
    // recordings: they go on in the same files when polling resumes.
    setState(state_ == RunState::Service ? RunState::Service : RunState::Idle);
}

void Session::pollNow()
{
    if (!allowed(UserAction::Tick))
        return;
    schedule_.tick(now());
    dispatch(true);
}

void Session::dispatch(bool forced)
{
    // A stopped ticker (a range list is open, a test drives the polls) holds the line.
    if (state_ != RunState::Polling || (!forced && !ticker_.isActive()))
        return;
    while (const auto address = schedule_.next(now())) {
        if (!held(*address)) {
            link_->poll(*address);
            return;
        }
        // Held: its turn passes to the next one due; the next tick makes it due again.
        schedule_.done(*address, Schedule::Outcome::NotAsked, now());
    }
}

void Session::holdInstrument(int address, bool on)
{
    if (on == held(address))
        return;
    if (on)
        held_ << address;
    else
        held_.removeAll(address);
    emit instrumentChanged(address);
    if (!on)
        dispatch();
}

void Session::beginService()
{
    resumeAfterService_ = state_ == RunState::Polling;
    setState(RunState::Service);
}

bool Session::endService()
{
    if (state_ != RunState::Service)
        return state_ == RunState::Polling;
    if (resumeAfterService_ && portOpen_) {
        setState(RunState::Polling);
        return true;
    }
    // Nothing polls, and no port stays open, behind a pressed Stop.
    if (portOpen_)
        stop();
    resumeAfterService_ = false;
    setState(RunState::Idle);
    return false;
}

void Session::onReading(const Reading &r)
{
    progress_ = true;
    Reading reading = r;
    sayReplies();
    schedule_.done(reading.address, reading.statusCurrent ? Schedule::Outcome::Answered : Schedule::Outcome::Missed,
                   now());
    Instrument *i = find(reading.address);
    // A poll that ends after Stop, a new Start or a dialog opening counts for nothing.
    if (state_ != RunState::Polling || !i) {
        dispatch();
        return;
    }
    if (reading.statusCurrent) {
        InstrumentReport &s = i->state;
        const int before = s.model;
        s.status = reading.status;
        s.model = reading.model;
        if (before != reading.model)
            emit modelChanged(reading.address, reading.model, before);
        // A face may have taken it off the line meanwhile.
        i = find(reading.address);
        if (!i)
            return dispatch();
    }
    // Checked against the limits of the model it reports, whatever was before.
    if (limitsSource_)
        CheckLimits(reading, limitsSource_(reading.address, reading.model));
    i->stats.add(reading);
    InstrumentReport &s = i->state;
    bool raised = false;
    if (reading.outOfLimits()) {
        raised = !s.alarm.outNow;
        ++s.alarm.sinceStart;
        ++s.alarm.unseen;
        s.alarm.lastUtcMs = reading.timeUtcMs;
        s.alarm.outNow = true;
    } else if (reading.statusCurrent) {
        s.alarm.outNow = false;
    }
    s.health = reading.statusCurrent ? InstrumentReport::Health::Live : InstrumentReport::Health::NoReply;
    s.rate = schedule_.rate(reading.address, now());
    s.hasReading = true;
    s.last = reading;
    recording_.add(reading);
    if (mqttEnabled_) {
        publisher_->setAnswering(reading.address, reading.statusCurrent);
        publisher_->publish(reading);
    }
    emit this->reading(reading);
    emit instrumentChanged(reading.address);
    if (raised)
        emit alarmRaised(reading.address);
    dispatch();
}

void Session::onCutShort(int address)
{
    progress_ = true;
    schedule_.done(address, Schedule::Outcome::NotAsked, now());
    emit pollCutShort(address);
    // Whoever else is due is asked now rather than at the next tick.
    dispatch();
}

bool Session::progressed()
{
    const bool forward = progress_;
    progress_ = false;
    switch (state_) {
    case RunState::Polling:
        return forward;
    case RunState::Reconnecting:
        return forward || !reopening_;
    default:
        return true;
    }
}

// ---- a lost line ----

void Session::setReconnect(bool on) { reconnect_ = on; }

void Session::onLineLost()
{
    // A loss the line reports after Stop changes nothing.
    if (!portOpen_)
        return;
    for (auto &[address, i] : instruments_) {
        i.state.health = InstrumentReport::Health::Lost;
        if (mqttEnabled_)
            publisher_->setAnswering(address, false);
    }
    if (!reconnect_ || state_ != RunState::Polling) {
        stop();
        emit lineLost();
        return;
    }
    // The session goes on without the line: recordings and publishing stay,
    // and the gap shows in them as readings that did not come.
    ++startSerial_;
    link_->cancel();
    link_->close();
    portOpen_ = false;
    schedule_.reset();
    reopening_ = false;
    outage_.start();
    setState(RunState::Reconnecting);
    retry_.start();
    for (auto &[address, i] : instruments_)
        emit instrumentChanged(address);
    emit lineDown(0);
}

void Session::tryReopen()
{
    if (state_ != RunState::Reconnecting) {
        retry_.stop();
        return;
    }
    emit lineDown(outage_.elapsed());
    if (reopening_)
        return;
    const QString path = identity_.path().isEmpty() ? path_ : identity_.find();
    if (path.isEmpty())
        return; // not back yet
    reopening_ = true;
    const int serial = startSerial_;
    link_->open(path, this, [this, serial, path](const CommandResult &r) {
        reopening_ = false;
        progress_ = true;
        if (serial != startSerial_ || state_ != RunState::Reconnecting || !r.opened)
            return;
        retry_.stop();
        portOpened();
        path_ = path;
        const qint64 ms = outage_.elapsed();
        for (auto &[address, i] : instruments_)
            i.state.health = InstrumentReport::Health::Waiting;
        setState(RunState::Polling);
        emit lineBack(ms, path);
        schedule_.tick(now());
        dispatch();
    });
}

// ---- service work ----

void Session::open(const QString &path, QObject *context, LinkThread::Callback<CommandResult> done)
{
    link_->open(path, context, std::move(done));
}

void Session::close()
{
    link_->close();
    portOpen_ = false;
}

void Session::command(const QString &path, const Request &request, int waitMs, QObject *context,
                      LinkThread::Callback<CommandResult> done)
{
    link_->command(path, request, waitMs, context, std::move(done));
}

void Session::search(int from, int to, bool all, QObject *context, LinkThread::Callback<int> probing,
                     LinkThread::Callback<SearchHit> hit, LinkThread::Callback<SearchResult> done)
{
    link_->search(from, to, all, context, std::move(probing), std::move(hit), std::move(done));
}

void Session::adc(const QString &path, int address, std::uint8_t channel, int count, QObject *context,
                  LinkThread::Callback<std::optional<std::uint16_t>> sample, LinkThread::Callback<AdcResult> done)
{
    link_->adc(path, address, channel, count, context, std::move(sample), std::move(done));
}

// ---- commands ----

void Session::rangeCommand(int address, int listModel, RangeList changed, int index, QObject *context,
                           LinkThread::Callback<CommandResult> done)
{
    // The frame queues behind the poll under way, so it goes out between two polls.
    if (!allowed(UserAction::RangeOrMode))
        return;
    link_->rangeCommand(address, listModel, changed, index, context, std::move(done));
}

void Session::modeCommand(int address, int listModel, bool ac, QObject *context, LinkThread::Callback<CommandResult> done)
{
    if (!allowed(UserAction::RangeOrMode))
        return;
    link_->modeCommand(address, listModel, ac, context, std::move(done));
}

void Session::sendRange(int address, int listModel, RangeList changed, int index, QObject *context,
                        LinkThread::Callback<CommandResult> done)
{
    link_->rangeCommand(address, listModel, changed, index, context, std::move(done));
}

void Session::sendMode(int address, int listModel, bool ac, QObject *context, LinkThread::Callback<CommandResult> done)
{
    link_->modeCommand(address, listModel, ac, context, std::move(done));
}

void Session::askStatus(int address, QObject *context, LinkThread::Callback<StartResult> done)
{
    link_->start(QString(), address, context, std::move(done));
}

// ---- statistics and limits ----

void Session::setLimitsSource(LimitsSource source)
{
    limitsSource_ = std::move(source);
    for (const auto &[address, i] : instruments_)
        emit statisticsChanged(address);
}

void Session::limitsChanged(int address)
{
    if (find(address))
        emit statisticsChanged(address);
}

Limits Session::limits(int address) const
{
    const Instrument *i = find(address);
    if (!i || !limitsSource_)
        return {};
    Limits out = limitsSource_(address, i->state.model);
    std::erase_if(out, [](const auto &l) { return !l.second.isSet(); });
    return out;
}

const InstrumentStats *Session::statistics(int address) const
{
    const Instrument *i = find(address);
    return i ? &i->stats : nullptr;
}

void Session::resetStatistics(int address)
{
    if (Instrument *i = find(address)) {
        i->stats.reset();
        emit statisticsChanged(address);
    }
}

void Session::acknowledgeAlarm(int address)
{
    Instrument *i = find(address);
    if (!i || !i->state.alarm.latched())
        return;
    i->state.alarm.unseen = 0;
    emit instrumentChanged(address);
}

void Session::acknowledgeAlarms()
{
    for (int a : addresses())
        acknowledgeAlarm(a);
}

// ---- recording ----

bool Session::startRecording(const QString &path, CsvRecorder::Existing existing, Rotation rotation)
{
    RecordingPlan plan;
    plan.path = path;
    plan.existing = existing;
    plan.rotation = rotation;
    return startRecording(std::move(plan));
}

bool Session::startRecording(RecordingPlan plan)
{
    // Instruments whose model is known get their files at once.
    for (const auto &[address, i] : instruments_)
        if (IsModel(i.state.model) && !plan.models.count(address))
            plan.models[address] = i.state.model;
    return recording_.start(plan, addresses());
}

void Session::stopRecording() { recording_.stop(); }

// ---- publishing ----

void Session::setMqtt(bool enabled, const MqttSettings &settings, MqttPublisher::Language language)
{
    mqttEnabled_ = enabled;
    mqttSettings_ = settings;
    publisher_->setLanguage(language);
    applyMqtt();
}

void Session::applyMqtt()
{
    if (!mqttEnabled_) {
        publisher_->stop();
    } else {
        publisher_->setInstruments(addresses());
        publisher_->start(mqttSettings_); // settings that cannot work are said through failed()
    }
    emit mqttChanged();
}

} // namespace polvek
