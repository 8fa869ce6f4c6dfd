#include "ReadRun.h"

#include "Catalogue.h"
#include "ComPort.h"
#include "ExitCode.h"
#include "FrameText.h"
#include "LinkThread.h"
#include "PortHolder.h"
#include "ReadingJson.h"
#include "SerialLine.h"
#include "Session.h"
#include "StatusWord.h"
#include "StopSignals.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace polvek::cli {

namespace {

// --reply-check for every address, said on standard error when it is off.
void ApplyReplyCheck(Session &session, ReplyCheck check)
{
    if (check != ReplyCheck::Auto)
        for (int a = 0; a < 256; ++a)
            session.setReplyCheck(a, check);
    if (check == ReplyCheck::Off)
        std::fprintf(stderr, "polvek-read: warning: --reply-check off: replies are not checked (framing, echo, "
                             "checksum); numbers may be wrong\n");
}

#if defined(Q_OS_UNIX)
constexpr int HangupSignal = SIGHUP;
constexpr int PipeSignal = SIGPIPE;
#else
constexpr int HangupSignal = 1; // their numbers elsewhere, for the exit status only
constexpr int PipeSignal = 13;
#endif

// Longest single wait of the duration timer; it is armed again until the end.
constexpr qint64 DeadlineStepMs = 24 * 3600 * 1000;

bool OpenStandardOutput(QFile &out)
{
    // By descriptor and unbuffered, past stdio's buffer: each line is handed to
    // the system as it is written, so a pipe sees it at once.
#if defined(Q_OS_WIN)
    const int fd = _fileno(stdout);
#else
    const int fd = fileno(stdout);
#endif
    return out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle);
}

// How far a search has come, for a terminal: every silent address costs a
// whole read limit, so that is the most left.
QString SearchProgress(const Options &options, int address, int found)
{
    const int count = options.to - options.from + 1;
    const int left = (options.to - address + 1) * LineTimeouts::ReadTotal(Frame::ReplySize);
    return QStringLiteral("polvek-read: asking address %1 (%2 of %3), found %4, at most %5 s left")
        .arg(address)
        .arg(address - options.from + 1)
        .arg(count)
        .arg(found)
        .arg((left + 999) / 1000);
}

// Addresses from which only noise came (bytes that made no reply): the
// user should know the line is troubled there, whatever else was found.
void SayNoise(const SearchResult &r)
{
    if (r.noisy.isEmpty())
        return;
    std::fprintf(stderr, "polvek-read: only noise came from %s %s: bytes that made no reply\n",
                 r.noisy.size() == 1 ? "address" : "addresses", qUtf8Printable(AddressRanges(r.noisy)));
}

QString Hex4(std::uint16_t value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper(); }

QString ModelName(std::uint16_t status)
{
    const int model = DecodeStatusWord(status).model;
    return IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name) : QString();
}

} // namespace

// "1 reading", "2 readings".
QString Readings(qint64 n) { return n == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(n); }

QString OneLine(const QString &text)
{
    QString out;
    for (const QString &part : text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)) {
        const QString p = part.trimmed();
        if (p.isEmpty())
            continue;
        // Lines that end a sentence or lead into the next run on; others are set apart.
        if (!out.isEmpty())
            out += out.endsWith(u':') || out.endsWith(u'.') ? QStringLiteral(" ") : QStringLiteral("; ");
        out += p;
    }
    return out;
}

ReadRun::ReadRun(Session &session, const Options &options, const QString &path, std::optional<MqttSettings> mqtt,
                 QObject *parent)
    : QObject(parent), session_(session), options_(options), path_(path), mqtt_(std::move(mqtt))
{
    session_.setRecordingLanguage(TextLanguage::English);
    session_.setReconnect(options_.reconnect);
    ApplyReplyCheck(session_, options_.replyCheck);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        const qint64 left = options_.durationMs - clock_.elapsed();
        if (left > 0) {
            deadline_.start(int(std::min(left, DeadlineStepMs)));
            return;
        }
        timeUp_ = true;
        stop();
    });
    connect(&session_, &Session::reading, this, &ReadRun::onReading);
    connect(&session_, &Session::rowWritten, this, [this] {
        if (sessionRecords_)
            ++written_;
    });
    // Said inside startRecording() when the file cannot be made, so the
    // reason is kept for beginPolling() too.
    connect(&session_, &Session::recordingFailed, this, [this](const QString &message) {
        // Standard output read by a program that has had enough (| head):
        // ended as by SIGPIPE, nothing to say.
        if (options_.output == StandardOutput && StopSignals::PipeBroken()) {
            signal_ = PipeSignal;
            failLater(ExitDone, {});
            return;
        }
        writeFailure_ = OneLine(message);
        failLater(ExitWriteError, writeFailure_);
    });
    // A service never gives up on its files: a write that fails (a full disk,
    // a folder gone) is tried again while polling and publishing go on.
    session_.recorder().setKeepTrying(options_.reconnect);
    connect(&session_.recorder(), &Recording::failing, this, [](const QString &message) {
        std::fprintf(stderr, "polvek-read: %s; trying again every %d s\n", qUtf8Printable(OneLine(message)),
                     CsvRecorder::DefaultRetryMs / 1000);
    });
    connect(&session_.recorder(), &Recording::recovered, this, [](const QString &message) {
        std::fprintf(stderr, "polvek-read: %s\n", qUtf8Printable(OneLine(message)));
    });
    connect(&session_.recorder(), &Recording::clockStepped, this, [](qint64 stepMs, qint64 atUtcMs) {
        std::fprintf(stderr,
                     "polvek-read: the system clock was set %s by %s s at %s; the time column follows it, "
                     "elapsed_s does not\n",
                     stepMs > 0 ? "forward" : "back", qUtf8Printable(QString::number(double(std::abs(stepMs)) / 1000.0, 'f', 3)),
                     CsvTime(atUtcMs).constData());
    });
    connect(&session_, &Session::recordingNotice, this, [this](const QString &message) {
        if (!options_.quiet)
            std::fprintf(stderr, "polvek-read: %s\n", qUtf8Printable(OneLine(message)));
    });
    // A poll that sent nothing (an instrument left alone after a miss) or was
    // cut short writes no line; a stop waits for nothing more.
    connect(&session_, &Session::pollHeld, this, &ReadRun::pollEnded);
    connect(&session_, &Session::pollCutShort, this, &ReadRun::pollEnded);
    connect(&session_, &Session::lineLost, this, [this] {
        finish(ExitLineLost, QStringLiteral("lost the line to %1 after %2").arg(options_.port, Readings(written_)));
    });
    connect(&session_, &Session::lineDown, this, &ReadRun::onLineDown);
    connect(&session_, &Session::answersAs, this, [](int address, int as) {
        std::fprintf(stderr, "polvek-read: the instrument at address %d answers with address %d in its replies; "
                             "it is read as the instrument at %d\n",
                     address, as, address);
    });
    connect(&session_, &Session::lineBack, this, &ReadRun::onLineBack);
}

ReadRun::~ReadRun() = default;

QString ReadRun::addressesText() const
{
    QStringList list;
    for (int a : addresses_)
        list << QString::number(a);
    return (addresses_.size() == 1 ? QStringLiteral("address ") : QStringLiteral("addresses "))
        + list.join(QStringLiteral(", "));
}

// "3, 7-12, 40": a list of addresses with runs shortened.
QString ReadRun::Ranges(const QStringList &addresses)
{
    QStringList out;
    for (qsizetype i = 0; i < addresses.size();) {
        qsizetype j = i;
        while (j + 1 < addresses.size() && addresses[j + 1].toInt() == addresses[j].toInt() + 1)
            ++j;
        out << (j - i >= 2 ? addresses[i] + u'-' + addresses[j] : addresses[i]);
        if (j - i == 1)
            out << addresses[j];
        i = j + 1;
    }
    return out.join(QStringLiteral(", "));
}

void ReadRun::start()
{
    startedUtcMs_ = QDateTime::currentMSecsSinceEpoch();
    // --duration bounds the whole run, the start and a search included.
    clock_.start();
    if (options_.durationMs > 0)
        deadline_.start(int(std::min(options_.durationMs, DeadlineStepMs)));
    if (options_.all)
        search();
    else
        startSession(options_.addresses);
}

// ---- --all: the search, then the instruments found ----

void ReadRun::search()
{
    session_.open(path_, this, [this](const CommandResult &r) {
        if (done_)
            return;
        if (stopping_ || r.cancelled)
            return finish(ExitDone);
        if (!r.opened)
            return finish(ExitNoPort,
                          QStringLiteral("cannot open %1: %2").arg(options_.port, OpenFailureEnglish(r.openFailure)));
        sayLockMissing();
        session_.search(
            options_.from, options_.to, true, this,
            [this](int address) {
                if (!done_ && !options_.quiet)
                    progress_.show(SearchProgress(options_, address, found_));
            },
            [this](const SearchHit &hit) {
                ++found_;
                answered_[hit.address] = hit.status;
            },
            [this](const SearchResult &r) { searched(r); });
    });
}

void ReadRun::searched(const SearchResult &r)
{
    progress_.clear();
    if (done_)
        return;
    SayNoise(r);
    if (r.lost)
        return finish(ExitLineLost, QStringLiteral("lost the line to %1 during the search").arg(options_.port));
    if (r.stopped || stopping_)
        return finish(ExitDone);
    if (r.found.isEmpty())
        return finish(ExitNoInstrument, QStringLiteral("no instrument answers at addresses %1-%2 on %3")
                                            .arg(options_.from)
                                            .arg(options_.to)
                                            .arg(options_.port));
    QList<int> found;
    for (const SearchHit &hit : r.found)
        found << hit.address;
    startSession(found);
}

// ---- start: the first that answers, then the others, then --set ----

void ReadRun::startSession(const QList<int> &addresses)
{
    addresses_ = addresses;
    session_.setAddresses(addresses_);
    // Limits given for an address hold whichever model answers there.
    session_.setLimitsSource([limits = options_.limits](int address, int) { return LimitsFor(limits, address); });
    // --all: a limit of an address the search did not find checks nothing.
    for (const LimitOption &l : options_.limits)
        if (l.address >= 0 && !addresses_.contains(l.address))
            std::fprintf(stderr, "polvek-read: warning: --limit %s: no instrument at address %d is read\n",
                         qUtf8Printable(l.text), l.address);
    // After the list, so that each instrument's publisher starts once, with
    // its own prefix.
    if (mqtt_)
        session_.setMqtt(true, *mqtt_, MqttPublisher::Language::English);
    const auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(&session_, &Session::started, this, [this, once](const StartResult &r, int answered) {
        disconnect(*once);
        started(r, answered);
    });
    session_.start(path_);
}

void ReadRun::started(const StartResult &r, int answered)
{
    if (done_)
        return;
    if (stopping_ || r.cancelled)
        return finish(ExitDone);
    if (!r.opened)
        return finish(ExitNoPort, QStringLiteral("cannot open %1: %2").arg(options_.port, OpenFailureEnglish(r.openFailure)));
    sayLockMissing();
    if (r.probe.outcome == Reply::Lost)
        return finish(ExitLineLost, QStringLiteral("lost the line to %1 while asking %2").arg(options_.port, addressesText()));
    answered_ = session_.startAnswers();
    for (int a : session_.startAsked())
        if (!answered_.count(a))
            silent_ << a;
    if (answered < 0) {
        // Nobody answered for a while: silence, or replies that were all bad.
        const QString why = r.badAddress >= 0
            ? QStringLiteral("the instrument at %1 on %2 answers, but its replies are bad: %3")
                  .arg(r.badAddress)
                  .arg(options_.port, ReplyFaultsEnglish(r.bad.faults))
            : QStringLiteral("no instrument answers at %1 on %2").arg(addressesText(), options_.port);
        if (!options_.reconnect)
            return finish(ExitNoInstrument, why);
        // A service started before the bench is switched on: it reads from the first good reply.
        std::fprintf(stderr, "polvek-read: waiting: %s\n", qUtf8Printable(why));
        waiting_ = true;
        return checkSettings();
    }
    if (!several() && !IsModel(DecodeStatusWord(r.probe.status()).model))
        // Nothing could be written: the columns depend on the model.
        return finish(ExitNoInstrument, QStringLiteral("the instrument at address %1 on %2 reports no known model "
                                                       "(status %3)")
                                            .arg(answered)
                                            .arg(options_.port)
                                            .arg(Hex4(r.probe.status())));
    checkSettings();
}

void ReadRun::checkLimits() const
{
    // A limit that no instrument's model can check would pass whatever was read.
    // Waiting for a line where nothing answered yet, no model is known to check.
    if (answered_.empty())
        return;
    for (const LimitOption &l : options_.limits) {
        bool checked = false;
        for (const auto &[address, status] : answered_) {
            if (l.address >= 0 && l.address != address)
                continue;
            for (const ReadingColumn &c : ModelColumns(DecodeStatusWord(status).model))
                checked = checked || l.column == c.name;
        }
        if (!checked && (l.address < 0 || answered_.count(l.address))) {
            const QString who = l.address >= 0 ? QStringLiteral("the instrument at address %1 has no").arg(l.address)
                                               : QStringLiteral("no instrument that answered has");
            std::fprintf(stderr, "polvek-read: warning: --limit %s is not checked: %s %s\n", qUtf8Printable(l.text),
                         qUtf8Printable(who), l.column.c_str());
        }
    }
}

void ReadRun::checkSettings()
{
    checkLimits();
    if (options_.settings.isEmpty())
        return beginPolling();
    // Every instrument is checked before anything is sent to any.
    QList<int> toSet;
    for (int address : addresses_) {
        const auto it = answered_.find(address);
        if (it == answered_.end())
            continue;
        const int model = DecodeStatusWord(it->second).model;
        for (const Setting &s : options_.settings) {
            int index = 0;
            if (s.key == Setting::Mode)
                continue;
            if (auto why = RangeIndex(s, model, index))
                return finish(ExitUsage, several() ? QStringLiteral("address %1: %2").arg(address).arg(*why) : *why);
        }
        toSet << address;
    }
    for (int address : addresses_)
        if (!answered_.count(address))
            std::fprintf(stderr,
                         "polvek-read: warning: address %d did not answer at start; --set was not sent to it\n",
                         address);
    applySettings(toSet);
}

void ReadRun::applySettings(QList<int> left)
{
    if (left.isEmpty())
        return beginPolling();
    const int address = left.takeFirst();
    settings_.push_back(
        std::make_unique<SettingsRun>(session_, address, answered_.at(address), options_.settings));
    SettingsRun *run = settings_.back().get();
    if (several())
        run->setLabel(QStringLiteral("address %1: ").arg(address));
    connect(run, &SettingsRun::finished, this, [this, left](int code, const QString &message) {
        if (done_)
            return; // the line was lost meanwhile, and said so
        if (code != ExitDone)
            return finish(code, message);
        if (stopping_)
            return finish(ExitDone);
        applySettings(left);
    });
    run->start();
}

void ReadRun::sayLockMissing()
{
    // A port no lock file shows as ours may be opened by another program
    // beside us; the one who set the service up should know.
    if (lockSaid_ || options_.portPath.isEmpty())
        return;
    lockSaid_ = true;
    if (const auto why = MissingLockFile(path_))
        std::fprintf(stderr,
                     "polvek-read: warning: no lock file for %s (%s); other programs are not kept off the port\n",
                     qUtf8Printable(options_.port), qUtf8Printable(*why));
}

// ---- polling ----

void ReadRun::beginPolling()
{
    if (stopping_)
        return finish(ExitDone);
    // The output is made only now, so a failed start leaves an existing file as it was.
    if (!openOutput())
        return finish(ExitWriteError, writeFailure_);
    polling_ = true;
    session_.setPollInterval(options_.intervalMs);
    session_.beginPolling();
    // The first poll goes out at once, then one every interval.
    session_.pollNow();
}

bool ReadRun::openOutput()
{
    const QString &output = options_.output;
    if (output.isEmpty())
        return true; // --mqtt alone: the publishers have the readings, nothing is written
    RecordingPlan plan;
    plan.path = output;
    // A run started again (a service after a failure) goes on in its file.
    plan.existing = options_.append ? CsvRecorder::Existing::Continue : CsvRecorder::Existing::Replace;
    plan.rotation = options_.rotation;
    plan.alarm = !options_.limits.isEmpty();
    plan.format = options_.format;
    for (const auto &[address, status] : answered_)
        plan.models[address] = DecodeStatusWord(status).model;
    if (output == StandardOutput)
        plan.to = RecordingPlan::To::StandardOutput;
    else if (QFileInfo(output).isDir())
        plan.to = RecordingPlan::To::Folder;
    else if (several() || plan.format != LineFormat::Csv)
        plan.to = RecordingPlan::To::SharedFile;
    else
        plan.to = RecordingPlan::To::FilePerInstrument;
    sessionRecords_ = true;
    return session_.startRecording(std::move(plan)); // a failure comes through recordingFailed()
}

void ReadRun::onReading(const Reading &reading)
{
    if (!polling_ || done_)
        return;
    readAnything_ = readAnything_ || reading.statusCurrent;
    // Counted here, not from the statistics: those start over when a model changes.
    ++readings_;
    if (reading.outOfLimits())
        ++outOfLimits_;
    // What the instrument's replies are held to, with --trace, each time it changes.
    if (options_.trace) {
        ReplyPolicy shown = reading.replyPolicy;
        shown.unconfirmed = shown.givenUp = 0;
        const auto it = policies_.find(reading.address);
        if (it == policies_.end() || !(it->second == shown)) {
            policies_[reading.address] = shown;
            std::fprintf(stderr, "polvek-read: address %d: replies checked by %s\n", reading.address,
                         qUtf8Printable(ReplyPolicyText(reading.replyPolicy, TextLanguage::English)));
        }
    }
    if (reading.statusCurrent && !everAnswered_.contains(reading.address)) {
        everAnswered_ << reading.address;
        if (waiting_) {
            if (!options_.quiet)
                std::fprintf(stderr, "polvek-read: address %d answers now\n", reading.address);
            waiting_ = answered_.empty() && everAnswered_.isEmpty();
        }
    }
    // Rows are written and counted by the session's recording; a failure
    // comes through recordingFailed().
    if (!sessionRecords_)
        ++written_;
    // A silent address's row is no reading: six addresses, five silent, and
    // --count 10 are ten readings of the one that answers.
    if (reading.statusCurrent)
        ++answeredReadings_;
    if ((options_.count > 0 && answeredReadings_ >= options_.count) || stopping_)
        finish(ExitDone);
}

void ReadRun::pollEnded()
{
    if (polling_ && stopping_ && !session_.pollUnderWay())
        finish(ExitDone);
}

// ---- a lost line, with --reconnect ----

void ReadRun::onLineDown()
{
    if (done_)
        return;
    if (stopping_)
        return finish(ExitDone);
    // Said once per outage; the session reports it again at every attempt.
    if (lineDown_)
        return;
    lineDown_ = true;
    std::fprintf(stderr, "polvek-read: lost the line to %s after %s; reconnecting\n", qUtf8Printable(options_.port),
                 qUtf8Printable(Readings(written_)));
}

void ReadRun::onLineBack(qint64 ms, const QString &path)
{
    if (done_)
        return;
    lineDown_ = false;
    // A USB adapter may come back under another name.
    const QString as = path == path_ ? QString() : QStringLiteral(" as %1").arg(path);
    std::fprintf(stderr, "polvek-read: the line to %s is back%s after %s s\n", qUtf8Printable(options_.port),
                 qUtf8Printable(as), qUtf8Printable(QString::number(double(ms) / 1000.0, 'f', 1)));
}

// ---- the end ----

void ReadRun::stop()
{
    if (done_)
        return;
    if (stopping_)
        return finish(ExitDone); // asked twice: do not wait for the poll under way
    stopping_ = true;
    deadline_.stop();
    for (const auto &run : settings_)
        run->stop();
    // Before polling, whatever is under way (the search, a probe, a setting)
    // is cancelled as the session stops.
    if (!polling_ || session_.state() != RunState::Polling || !session_.pollUnderWay())
        return finish(ExitDone);
    // The poll under way is written; nothing more goes out.
    session_.stopTicking();
}

void ReadRun::endBySignal(int signal)
{
    if (!signal_)
        signal_ = signal;
    stop();
}

void ReadRun::hangup()
{
    // Files are opened again at their paths. Standard output or nothing
    // written has none to open, and a hangup ends the run as it would any
    // program's.
    if (options_.output.isEmpty() || options_.output == StandardOutput)
        return endBySignal(HangupSignal);
    // Before polling no file is open yet; it is made at its path anyway.
    if (session_.recording())
        session_.recorder().reopen();
}

void ReadRun::failLater(int code, const QString &message)
{
    // Said from inside a recorder's write: the recorder is let finish first.
    QMetaObject::invokeMethod(this, [this, code, message] { finish(code, message); }, Qt::QueuedConnection);
}

void ReadRun::finish(int code, const QString &message)
{
    if (done_)
        return;
    done_ = true;
    progress_.clear();
    deadline_.stop();
    for (const auto &run : settings_)
        run->stop();
    QString why = message;
    // The run's time ran out before any instrument answered.
    if (code == ExitDone && timeUp_ && answered_.empty() && everAnswered_.isEmpty() && !addresses_.isEmpty()) {
        code = ExitNoInstrument;
        why = QStringLiteral("no instrument answered at %1 on %2 within the run's %3 s")
                  .arg(addressesText(), options_.port, QString::number(double(options_.durationMs) / 1000.0));
    }
    // Those that never answered are named, unless the reason says it already.
    QStringList silent;
    for (int a : addresses_)
        if (!answered_.count(a) && !everAnswered_.contains(a))
            silent << QString::number(a);
    if (!silent.isEmpty() && code != ExitNoPort && code != ExitNoInstrument) {
        std::fprintf(stderr, "polvek-read: never answered: %s %s\n", silent.size() == 1 ? "address" : "addresses",
                     qUtf8Printable(Ranges(silent)));
    }
    if (lineDown_) {
        std::fprintf(stderr, "polvek-read: the line to %s was still lost after %s s when the run ended\n",
                     qUtf8Printable(options_.port),
                     qUtf8Printable(QString::number(double(session_.outageMs()) / 1000.0, 'f', 1)));
        if (code == ExitDone && !readAnything_) {
            code = ExitLineLost;
            why = QStringLiteral("nothing was read from %1 before the line was lost").arg(options_.port);
        }
    }
    polling_ = false;
    // A file that still could not be written when the run ended: what it
    // never got is the reason, not a success.
    QString stillFailing;
    if (session_.recorder().isFailing())
        stillFailing = QStringLiteral("writing still failed when the run ended; %1 not written")
                           .arg(Readings(session_.recorder().unwritten()));
    // Closes the port and ends the session's recordings.
    session_.stop();
    // A verdict on the unit measured; anything that went wrong with the run wins.
    if (code == ExitDone && outOfLimits_ > 0) {
        code = ExitOutOfLimits;
        why = QStringLiteral("%1 of %2 readings were outside their limits").arg(outOfLimits_).arg(readings_);
    }
    // A write that failed is the run's reason over its verdict, which is
    // still said; after another fault it is said beside it.
    const auto writeFailed = [&](const QString &failure) {
        if (code == ExitDone || code == ExitOutOfLimits) {
            if (code == ExitOutOfLimits)
                std::fprintf(stderr, "polvek-read: %s\n", qUtf8Printable(why));
            code = ExitWriteError;
            why = failure;
        } else {
            std::fprintf(stderr, "polvek-read: %s\n", qUtf8Printable(failure));
        }
    };
    if (!stillFailing.isEmpty())
        writeFailed(stillFailing);
    // A write that failed as the run ended (its last reading, with the count
    // reached in the same turn) has not been said yet.
    if (!writeFailure_.isEmpty() && code != ExitWriteError)
        writeFailed(writeFailure_);
    // Ended by a signal: its status, as a shell shows it, over a verdict the
    // run could not finish.
    if (signal_ && (code == ExitDone || code == ExitOutOfLimits)) {
        code = ExitSignal + signal_;
        why.clear();
    }
    if (!options_.stats.isEmpty()) {
        if (const QString failure = writeStatistics(); !failure.isEmpty())
            writeFailed(failure);
    }
    emit finished(code, why);
}

QString ReadRun::writeStatistics() const
{
    QList<InstrumentStatistics> list;
    for (int a : addresses_)
        if (const InstrumentStats *s = session_.statistics(a))
            list << InstrumentStatistics{a, *s, session_.limits(a)};
    const QByteArray json = StatisticsJson(list, startedUtcMs_, QDateTime::currentMSecsSinceEpoch());
    if (options_.stats == StandardOutput) {
        QFile out;
        if (!OpenStandardOutput(out) || out.write(json) != json.size())
            return QStringLiteral("cannot write the statistics to standard output: %1").arg(out.errorString());
        return {};
    }
    // A device or a FIFO (/dev/stdout, a pipe to a script) is written as it
    // comes: saved by a rename it would be replaced by a regular file.
    if (const QFileInfo info(options_.stats); info.exists() && !info.isFile()) {
        QFile out(options_.stats);
        if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size() || !out.flush())
            return QStringLiteral("cannot write the statistics to %1: %2").arg(options_.stats, out.errorString());
        return {};
    }
    // Whole or not at all: a script never reads half of it, nor an old one as new.
    QSaveFile file(options_.stats);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit())
        return QStringLiteral("cannot write the statistics to %1: %2").arg(options_.stats, file.errorString());
    return {};
}

BusSearch::BusSearch(Session &session, const Options &options, const QString &path, QObject *parent)
    : QObject(parent), session_(session), options_(options), path_(path)
{
    ApplyReplyCheck(session_, options_.replyCheck);
}

void BusSearch::start()
{
    if (!OpenStandardOutput(stdout_)) {
        emit finished(ExitWriteError, QStringLiteral("cannot write to standard output: %1").arg(stdout_.errorString()));
        return;
    }
    session_.open(path_, this, [this](const CommandResult &r) {
        if (stopping_ || r.cancelled) {
            session_.close();
            emit finished(ExitDone, {});
            return;
        }
        if (!r.opened) {
            emit finished(ExitNoPort,
                          QStringLiteral("cannot open %1: %2").arg(options_.port, OpenFailureEnglish(r.openFailure)));
            return;
        }
        // One header line, as in the CSV of readings: a script skips or reads it.
        stdout_.write("address,model\n");
        session_.search(
            options_.from, options_.to, true, this,
            [this](int address) {
                if (!options_.quiet)
                    progress_.show(SearchProgress(options_, address, found_));
            },
            [this](const SearchHit &hit) {
                ++found_;
                // A terminal that shows both streams gets the line whole, not
                // after the progress.
                progress_.clear();
                const QByteArray line = QStringLiteral("%1,%2\n").arg(hit.address).arg(ModelName(hit.status)).toUtf8();
                stdout_.write(line);
            },
            [this](const SearchResult &r) { searched(r); });
    });
}

void BusSearch::searched(const SearchResult &r)
{
    progress_.clear();
    session_.close();
    stdout_.close();
    SayNoise(r);
    if (r.lost)
        emit finished(ExitLineLost, QStringLiteral("lost the line to %1 during the search").arg(options_.port));
    else if (r.stopped || stopping_ || !r.found.isEmpty())
        emit finished(ExitDone, {});
    else
        emit finished(ExitNoInstrument, QStringLiteral("no instrument answers at addresses %1-%2 on %3")
                                            .arg(options_.from)
                                            .arg(options_.to)
                                            .arg(options_.port));
}

void BusSearch::stop()
{
    // The address being asked is finished, then the search reports as stopped.
    stopping_ = true;
    session_.cancel();
}

} // namespace polvek::cli
