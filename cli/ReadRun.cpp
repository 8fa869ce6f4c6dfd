#include "ReadRun.h"

#include "Catalogue.h"
#include "ComPort.h"
#include "ExitCode.h"
#include "LinkThread.h"
#include "SerialLine.h"
#include "StatusWord.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace polvek::cli {

namespace {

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

QString Hex4(std::uint16_t value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper(); }

QString ModelName(std::uint16_t status)
{
    const int model = DecodeStatusWord(status).model;
    return IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name) : QString();
}

} // namespace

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

ReadRun::ReadRun(LinkThread &link, const Options &options, const QString &path, QObject *parent)
    : QObject(parent), link_(link), options_(options), path_(path)
{
    ticks_.setTimerType(Qt::PreciseTimer);
    ticks_.setInterval(options_.intervalMs);
    connect(&ticks_, &QTimer::timeout, this, &ReadRun::tick);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        const qint64 left = options_.durationMs - clock_.elapsed();
        if (left > 0)
            deadline_.start(int(std::min(left, DeadlineStepMs)));
        else
            stop();
    });
    connect(&link_, &LinkThread::reading, this, &ReadRun::onReading);
    // A poll that sent nothing (the instrument is left alone after a miss) writes no line.
    connect(&link_, &LinkThread::pollHeld, this, [this] {
        if (!polling_ || done_)
            return;
        pollUnderWay_ = false;
        if (stopping_)
            finish(ExitDone);
    });
    connect(&link_, &LinkThread::lineLost, this, [this] {
        finish(ExitLineLost, QStringLiteral("lost the line to %1 after %2 readings").arg(options_.port).arg(written_));
    });
}

void ReadRun::start()
{
    link_.start(path_, options_.address, this, [this](const StartResult &r) { started(r); });
}

void ReadRun::started(const StartResult &r)
{
    if (done_)
        return;
    if (stopping_ || r.cancelled)
        return finish(ExitDone);
    if (!r.opened)
        return finish(ExitNoPort, QStringLiteral("cannot open %1: %2").arg(options_.port, OpenFailureEnglish(r.openFailure)));
    if (r.probe.outcome == Reply::Lost)
        return finish(ExitLineLost, QStringLiteral("lost the line to %1 while asking address %2")
                                        .arg(options_.port)
                                        .arg(options_.address));
    if (!r.probe.good())
        return finish(ExitNoInstrument,
                      QStringLiteral("no instrument answers at address %1 on %2").arg(options_.address).arg(options_.port));
    if (!IsModel(DecodeStatusWord(r.probe.status()).model))
        // Nothing could be written: the columns depend on the model.
        return finish(ExitNoInstrument, QStringLiteral("the instrument at address %1 on %2 reports no known model "
                                                       "(status %3)")
                                            .arg(options_.address)
                                            .arg(options_.port)
                                            .arg(Hex4(r.probe.status())));
    if (!options_.settings.isEmpty()) {
        settings_ = std::make_unique<SettingsRun>(link_, options_.address, r.probe.status(), options_.settings);
        connect(settings_.get(), &SettingsRun::finished, this, [this](int code, const QString &message) {
            if (done_)
                return; // the line was lost meanwhile, and said so
            if (code != ExitDone)
                return finish(code, message);
            if (stopping_)
                return finish(ExitDone);
            beginPolling();
        });
        return settings_->start();
    }
    beginPolling();
}

void ReadRun::beginPolling()
{
    // The file is made only now, so a failed start leaves an existing file as it was.
    if (!openOutput())
        return finish(ExitWriteError, writeFailure_);
    polling_ = true;
    clock_.start();
    ticks_.start();
    if (options_.durationMs > 0)
        deadline_.start(int(std::min(options_.durationMs, DeadlineStepMs)));
    tick();
}

bool ReadRun::openOutput()
{
    if (options_.output.isEmpty())
        return true; // --mqtt alone: the publisher has the readings, nothing is written
    if (options_.output == StandardOutput) {
        if (!OpenStandardOutput(stdout_)) {
            writeFailure_ = QStringLiteral("cannot write to standard output: %1").arg(stdout_.errorString());
            return false;
        }
        stdoutWriter_ = std::make_unique<CsvWriter>(stdout_);
        return true;
    }
    recorder_ = std::make_unique<CsvRecorder>();
    recorder_->setLanguage(TextLanguage::English);
    connect(recorder_.get(), &CsvRecorder::failed, this, [this](const QString &message) { writeFailure_ = OneLine(message); });
    connect(recorder_.get(), &CsvRecorder::lineWritten, this, [this] { ++written_; });
    return recorder_->start(options_.output);
}

void ReadRun::tick()
{
    if (!polling_ || stopping_)
        return;
    if (options_.durationMs > 0 && clock_.elapsed() >= options_.durationMs)
        return stop();
    // As in the window: a tick that comes while a poll is under way is skipped.
    if (pollUnderWay_)
        return;
    pollUnderWay_ = true;
    link_.poll(options_.address);
}

void ReadRun::onReading(const Reading &reading)
{
    if (!polling_ || done_)
        return;
    pollUnderWay_ = false;
    if (!write(reading))
        return finish(ExitWriteError, writeFailure_);
    if ((options_.count > 0 && written_ >= options_.count) || stopping_)
        finish(ExitDone);
}

bool ReadRun::write(const Reading &reading)
{
    if (recorder_) {
        recorder_->add(reading); // goes on in the next numbered file when the model changes
        return recorder_->isRecording();
    }
    if (!stdoutWriter_) {
        ++written_; // nothing to write, but the reading counts towards --count
        return true;
    }
    if (!stdoutWriter_->fits(reading))
        stdoutWriter_ = std::make_unique<CsvWriter>(stdout_); // its first line is the new header
    const qint64 before = stdoutWriter_->lines();
    if (!stdoutWriter_->write(reading)) {
        writeFailure_ = QStringLiteral("cannot write to standard output: %1").arg(stdoutWriter_->errorString());
        return false;
    }
    written_ += stdoutWriter_->lines() - before;
    return true;
}

void ReadRun::stop()
{
    if (done_)
        return;
    if (stopping_)
        return finish(ExitDone); // asked twice: do not wait for the poll under way
    stopping_ = true;
    ticks_.stop();
    deadline_.stop();
    if (settings_)
        settings_->stop();
    if (!polling_)
        link_.cancel(); // the probe or setting under way ends, then started() finishes
    else if (!pollUnderWay_)
        finish(ExitDone);
}

void ReadRun::finish(int code, const QString &message)
{
    if (done_)
        return;
    done_ = true;
    polling_ = false;
    ticks_.stop();
    deadline_.stop();
    if (settings_)
        settings_->stop();
    link_.cancel();
    link_.close();
    if (recorder_)
        recorder_->stop();
    stdoutWriter_.reset();
    stdout_.close();
    emit finished(code, message);
}

BusSearch::BusSearch(LinkThread &link, const Options &options, const QString &path, QObject *parent)
    : QObject(parent), link_(link), options_(options), path_(path)
{
}

void BusSearch::start()
{
    if (!OpenStandardOutput(stdout_)) {
        emit finished(ExitWriteError, QStringLiteral("cannot write to standard output: %1").arg(stdout_.errorString()));
        return;
    }
    link_.open(path_, this, [this](const CommandResult &r) {
        if (stopping_ || r.cancelled) {
            link_.close();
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
        link_.search(
            options_.from, options_.to, true, this, [this](int address) { showProgress(address); },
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

void BusSearch::showProgress(int address)
{
    // Every silent address costs a whole read limit; that is the most left.
    const int count = options_.to - options_.from + 1;
    const int left = (options_.to - address + 1) * LineTimeouts::ReadTotal(Frame::ReplySize);
    progress_.show(QStringLiteral("polvek-read: asking address %1 (%2 of %3), found %4, at most %5 s left")
                       .arg(address)
                       .arg(address - options_.from + 1)
                       .arg(count)
                       .arg(found_)
                       .arg((left + 999) / 1000));
}

void BusSearch::searched(const SearchResult &r)
{
    progress_.clear();
    link_.close();
    stdout_.close();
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
    link_.cancel();
}

} // namespace polvek::cli
