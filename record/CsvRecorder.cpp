#include "CsvRecorder.h"

#include "Catalogue.h"
#include "ReadingJson.h"
#include "ReadingText.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <utility>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <sys/stat.h>
#endif

namespace polvek {

namespace {

QString OpenErrorText(TextLanguage language)
{
    return language == TextLanguage::Russian
        ? QStringLiteral("Не удалось создать файл \"%1\":\r\n%2\r\nЗапись остановлена.")
        : QStringLiteral("cannot create \"%1\": %2");
}

QString WriteErrorText(TextLanguage language)
{
    return language == TextLanguage::Russian
        ? QStringLiteral("Ошибка записи в файл \"%1\":\r\n%2\r\nЗапись остановлена.")
        : QStringLiteral("cannot write to \"%1\": %2");
}

// A stream is named as it is, not quoted as a file.
QString StreamErrorText(TextLanguage language)
{
    return language == TextLanguage::Russian ? QStringLiteral("Ошибка записи в %1:\r\n%2\r\nЗапись остановлена.")
                                             : QStringLiteral("cannot write to %1: %2");
}

QString ModelText(int model)
{
    return IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name) : QStringLiteral("?");
}

QString Native(const QString &path) { return QDir::toNativeSeparators(path); }

// Whether a file's last whole line is one a recording of format wrote: a
// file of another kind named by mistake is kept, not written on.
bool IsOurLine(LineFormat format, const QByteArray &line)
{
    if (format == LineFormat::Jsonl)
        return line.startsWith("{\"time\":") && line.endsWith('}');
    // The address, then a space.
    qsizetype digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
    return digits > 0 && digits <= 3 && line.size() > digits && line[digits] == ' ';
}

} // namespace

CsvRecorder::CsvRecorder(QObject *parent)
    : QObject(parent), clock_([] { return QDateTime::currentMSecsSinceEpoch(); }), retry_(this), watch_(this)
{
    retry_.setSingleShot(true);
    retry_.setInterval(DefaultRetryMs);
    connect(&retry_, &QTimer::timeout, this, &CsvRecorder::tryAgain);
    watch_.setInterval(WatchEveryMs);
    connect(&watch_, &QTimer::timeout, this, [this] {
        if (!failing_)
            checkUnder();
    });
}

void CsvRecorder::setKeepTrying(bool on, int retryMs)
{
    keepTrying_ = on;
    retry_.setInterval(retryMs);
}

CsvRecorder::~CsvRecorder() = default;

bool CsvRecorder::start(const QString &path, Existing existing)
{
    stop();
    sharedModels_.reset();
    return begin(path, existing);
}

bool CsvRecorder::startShared(const QString &path, const QList<int> &models, Existing existing)
{
    stop();
    sharedModels_ = models;
    return begin(path, existing);
}

bool CsvRecorder::startStream(int fd, const QString &name, std::optional<QList<int>> models)
{
    stop();
    sharedModels_ = std::move(models);
    stream_ = true;
    name_ = name;
    pending_.reset();
    createdEmpty_ = false;
    // By descriptor and unbuffered: each line is handed to the system as it
    // is written, so a pipe sees it at once.
    if (!file_.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        fail(StreamErrorText(language_).arg(name, file_.errorString()));
        return false;
    }
    writer_ = makeWriter();
    return true;
}

bool CsvRecorder::begin(const QString &path, Existing existing)
{
    // A file that cannot be made at the start is said at once, kept trying or not.
    starting_ = true;
    const auto started = qScopeGuard([this] { starting_ = false; });
    stream_ = false;
    basePath_ = path;
    existing_ = existing;
    fileNumber_ = 1;
    pending_.reset();
    carriedOrigin_.reset();
    const qint64 now = clock_();
    period_ = RotationPeriod(rotation_, now);
    periodPath_ = RotatedFileName(path, rotation_, now);
    if (!(existing == Existing::Continue && QFileInfo::exists(periodPath_) ? resume(periodPath_)
                                                                           : open(periodPath_, true)))
        return false;
    emit fileChanged(periodPath_, FileReason::Named);
    return true;
}

std::unique_ptr<CsvWriter> CsvRecorder::makeWriter()
{
    const bool sync = sync_ && !stream_;
    if (format_ == LineFormat::Jsonl)
        return std::make_unique<CsvWriter>(file_, [](const Reading &r) { return ReadingJson(r) + '\n'; }, sync);
    if (format_ == LineFormat::Text)
        return std::make_unique<CsvWriter>(
            file_, [language = language_](const Reading &r) { return ReadingTextLine(r, language).toUtf8() + '\n'; },
            sync);
    auto writer = sharedModels_ ? std::make_unique<CsvWriter>(file_, UnionCsvColumns(*sharedModels_), sync)
                                : std::make_unique<CsvWriter>(file_, sync);
    writer->setAlarmColumn(alarm_);
    return writer;
}

bool CsvRecorder::resume(const QString &path)
{
    createdEmpty_ = false;
    pending_.reset();
    file_.setFileName(path);
    // Appending: every line goes to the end, wherever the file is cut meanwhile.
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        trouble(OpenErrorText(language_).arg(Native(path), file_.errorString()));
        return false;
    }
    watch();
    noteSize(); // a file left as it is is watched from its size now
    if (format_ != LineFormat::Csv) {
        const LineTail tail = ReadLineTail(file_, [this](const QByteArray &line) { return IsOurLine(format_, line); });
        writer_ = makeWriter();
        if (!tail.ours) {
            pending_ = FileReason::NotOurs;
            writer_->resume(CsvWriter::Foreign, 0);
            return true;
        }
        // A line a crash cut short is dropped, the rest kept.
        if (!file_.resize(tail.wholeSize) || !file_.seek(tail.wholeSize)) {
            trouble(WriteErrorText(language_).arg(Native(path), file_.errorString()));
            return false;
        }
        noteSize();
        return true;
    }
    const CsvTail tail = ReadCsvTail(file_);
    writer_ = makeWriter();
    // Lines under the header are of one model in a file of one instrument,
    // of any under the same union in a shared one.
    // A shared file's header is written whole at the start, the alarm column
    // included, so it must match; a file of one instrument without that
    // column goes on until a reading checked against limits comes.
    const bool same = !tail.hasLines
        || (sharedModels_ ? tail.columns == writer_->columns() && tail.alarm == alarm_
                          : tail.model >= 0 && tail.columns == ModelCsvColumns(tail.model));
    if (!tail.ours || !same) {
        // Left as it is, and the readings go to the next file.
        pending_ = tail.ours ? FileReason::OtherColumns : FileReason::NotOurs;
        writer_->resume(CsvWriter::Foreign, 0);
        return true;
    }
    // A line a crash cut short is dropped, the rest kept; a header alone is
    // written again for the first reading.
    if (!file_.resize(tail.wholeSize) || !file_.seek(tail.wholeSize)) {
        trouble(WriteErrorText(language_).arg(Native(path), file_.errorString()));
        return false;
    }
    if (tail.hasLines)
        writer_->resume(tail.model, tail.originUtcMs, tail.alarm);
    noteSize();
    return true;
}

void CsvRecorder::stop()
{
    retry_.stop();
    watch_.stop();
    if (!writer_ && !failing_)
        return;
    writer_.reset();
    file_.close();
    failing_ = false;
    held_.clear();
    dropped_ = 0;
    emit stopped();
}

bool CsvRecorder::open(const QString &path, bool replace)
{
    pending_.reset();
    file_.setFileName(path);
    // Unbuffered: every write goes straight to the system, there is nothing
    // to lose in our buffers. Appending: a file cut short under the recording
    // (a log rotation's copy and truncate) gets the next line at its new end,
    // not after a run of zero bytes. An append ignores Truncate, so the file
    // is emptied once open.
    // A device or a FIFO named as the file (/dev/full, a pipe) has no end
    // to append at nor a size to cut: written as it comes.
    const QFileInfo info(path);
    const bool regular = !info.exists() || info.isFile();
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
        | (regular ? QIODevice::Append : QIODevice::OpenMode())
        | (replace ? QIODevice::OpenMode() : QIODevice::NewOnly);
    if (!file_.open(mode) || (replace && regular && !file_.resize(0))) {
        const QString error = file_.errorString();
        file_.close();
        trouble(OpenErrorText(language_).arg(Native(path), error));
        return false;
    }
    createdEmpty_ = true;
    writer_ = makeWriter();
    watch();
    noteSize();
    return true;
}

void CsvRecorder::closeFile()
{
    const bool empty = createdEmpty_ && writer_ && writer_->lines() == 0;
    const QString name = file_.fileName();
    writer_.reset();
    file_.close();
    watch_.stop();
    knownSize_ = -1;
    // A file this recording made and never wrote to (the period turned right
    // after the start, or nothing answered all day) is not left behind.
    if (empty)
        QFile::remove(name);
    createdEmpty_ = false;
}

void CsvRecorder::add(const Reading &reading)
{
    if (failing_) {
        hold(reading);
        return;
    }
    if (!place(reading) && failing_)
        hold(reading);
}

bool CsvRecorder::place(const Reading &reading)
{
    if (!writer_)
        return false;
    if (rotation_ != Rotation::None && !stream_) {
        // Forward only: a wall clock set back never sends a row into the
        // file of a period before the last one written.
        const qint64 period = RotationPeriod(rotation_, reading.timeUtcMs);
        if (period > period_) {
            rotate(reading.timeUtcMs);
            if (!writer_)
                return false;
        }
    }
    // The file written to may have been cut short, removed or renamed under
    // the recording; a reading for the next file needs no look.
    if (writer_->fits(reading) && !checkUnder())
        return false;
    if (!writer_->fits(reading)) {
        const FileReason why = pending_.value_or(FileReason::NewColumns);
        if (sharedModels_ && IsModel(reading.model) && !sharedModels_->contains(reading.model))
            sharedModels_->append(reading.model);
        if (why == FileReason::NewColumns && writer_->lines() == 0 && (createdEmpty_ || stream_)) {
            // Nothing written yet (no model was known at start): the columns
            // widen where they are, no next file.
            writer_ = makeWriter();
        } else if (!next(reading, why)) {
            return false;
        }
    }
    const qint64 before = writer_->lines();
    if (!writer_->write(reading)) {
        trouble(stream_ ? StreamErrorText(language_).arg(name_, writer_->errorString())
                        : WriteErrorText(language_).arg(Native(file_.fileName()), writer_->errorString()));
        return false;
    }
    noteSize();
    if (writer_->lines() != before) {
        createdEmpty_ = false;
        emit lineWritten(writer_->lines());
    }
    return true;
}

void CsvRecorder::rotate(qint64 utcMs)
{
    // elapsed_s goes on counting across the change of file.
    carriedOrigin_ = writer_->origin();
    closeFile();
    period_ = RotationPeriod(rotation_, utcMs);
    periodPath_ = RotatedFileName(basePath_, rotation_, utcMs);
    fileNumber_ = 1;
    if (QFileInfo::exists(periodPath_)) {
        if (existing_ == Existing::Continue) {
            // Our own file of that period (the clock was set back, or a run
            // started again): the readings go on in it when they fit.
            if (resume(periodPath_))
                emit fileChanged(periodPath_, FileReason::Period);
            return;
        }
        // Only the file named at start is ever replaced: the reading goes to
        // the next free name of the period.
        file_.setFileName(periodPath_);
        pending_ = FileReason::Taken;
        writer_ = makeWriter();
        writer_->resume(CsvWriter::Foreign, 0);
        return;
    }
    if (!open(periodPath_, false))
        return;
    if (carriedOrigin_)
        writer_->keepOrigin(*carriedOrigin_);
    emit fileChanged(periodPath_, FileReason::Period);
}

bool CsvRecorder::next(const Reading &reading, FileReason why)
{
    const int before = writer_ ? writer_->model() : -1;
    if (stream_) {
        // A new header line on the same stream.
        writer_ = makeWriter();
        return true;
    }
    const QString from = file_.fileName();
    closeFile();
    while (true) {
        const QString name = NumberedFileName(periodPath_, ++fileNumber_);
        if (!QFileInfo::exists(name)) {
            if (!open(name, false))
                return false;
            // A file that stands in for the period's first (that one was
            // taken) counts on; new columns count from their own first line.
            if (why != FileReason::NewColumns && carriedOrigin_)
                writer_->keepOrigin(*carriedOrigin_);
            break;
        }
        // Going on after an earlier run, its later files are ours to go on
        // in too, when the reading fits them.
        if (existing_ == Existing::Continue) {
            if (!resume(name))
                return false;
            if (writer_->fits(reading))
                break;
            writer_.reset();
            file_.close();
        }
    }
    pending_.reset();
    emit fileChanged(file_.fileName(), why);
    say(why, from, reading, before);
    return true;
}

void CsvRecorder::say(FileReason reason, const QString &from, const Reading &reading, int before)
{
    const bool russian = language_ == TextLanguage::Russian;
    const QString was = Native(from);
    QString why;
    switch (reason) {
    case FileReason::NewColumns:
        if (IsModel(before))
            // A file of one model: another answers.
            why = (russian ? QStringLiteral("по адресу %1 теперь отвечает %2, а в \"%3\" показания %4")
                           : QStringLiteral("address %1 now answers as a %2; \"%3\" holds the %4's readings"))
                      .arg(reading.address)
                      .arg(ModelText(reading.model), was, ModelText(before));
        else
            why = (russian ? QStringLiteral("для %1 по адресу %2 в \"%3\" нет столбцов")
                           : QStringLiteral("\"%3\" has no columns for the %1 at address %2"))
                      .arg(ModelText(reading.model))
                      .arg(reading.address)
                      .arg(was);
        break;
    case FileReason::OtherColumns:
        why = (russian ? QStringLiteral("в \"%1\" показания с другими столбцами")
                       : QStringLiteral("\"%1\" holds readings of other columns"))
                  .arg(was);
        break;
    case FileReason::NotOurs:
        why = (russian ? QStringLiteral("\"%1\" не запись этой программы")
                       : QStringLiteral("\"%1\" is not a recording of this program"))
                  .arg(was);
        break;
    case FileReason::Taken:
        why = (russian ? QStringLiteral("файл \"%1\" уже есть и сохраняется") : QStringLiteral("\"%1\" is there already and is kept"))
                  .arg(was);
        break;
    case FileReason::Gone:
        why = (russian ? QStringLiteral("файл \"%1\" пропал, пока в него нельзя было записать")
                       : QStringLiteral("\"%1\" went away while it could not be written"))
                  .arg(was);
        break;
    case FileReason::Named:
    case FileReason::Period:
    case FileReason::Reopened:
        return;
    }
    const QString goesOn = russian ? QStringLiteral("Запись продолжается в файле \"%1\": ")
                                   : QStringLiteral("the readings go on in \"%1\": ");
    emit redirected(goesOn.arg(Native(file_.fileName())) + why);
}

void CsvRecorder::fail(const QString &message)
{
    writer_.reset();
    file_.close();
    createdEmpty_ = false;
    retry_.stop();
    watch_.stop();
    failing_ = false;
    held_.clear();
    emit failed(message);
    emit stopped();
}

void CsvRecorder::trouble(const QString &message)
{
    if (!keepTrying_ || stream_ || starting_)
        return fail(message);
    // What was being written, and whether it was open (then it may go away
    // meanwhile) or could not be made.
    failedPath_ = file_.fileName();
    failedWasOpen_ = file_.isOpen();
    keepOrigin();
    writer_.reset();
    file_.close();
    watch_.stop();
    knownSize_ = -1;
    if (!failing_) {
        failing_ = true;
        failingSinceUtcMs_ = clock_();
        failingFor_.start();
        dropped_ = 0;
        emit failing(message, failingSinceUtcMs_);
    }
    retry_.start();
}

void CsvRecorder::hold(const Reading &reading)
{
    // The first readings of the outage wait; after them there is only a count.
    if (held_.size() < HeldReadings)
        held_ << reading;
    else
        ++dropped_;
}

void CsvRecorder::tryAgain()
{
    if (!failing_)
        return;
    const QString path = failedPath_;
    bool ok = false;
    if (QFileInfo::exists(path)) {
        // Goes on after its last whole line when it is still ours and of the
        // same columns; otherwise the readings go to the next file.
        ok = resume(path);
    } else if (failedWasOpen_) {
        // Gone meanwhile: whoever removed it meant it, so a new name.
        file_.setFileName(path);
        writer_ = makeWriter();
        writer_->resume(CsvWriter::Foreign, 0);
        pending_ = FileReason::Gone;
        ok = true;
    } else {
        ok = open(path, false);
    }
    if (!ok)
        return; // trouble() has armed the next attempt
    if (carriedOrigin_ && writer_->model() != CsvWriter::Foreign)
        writer_->keepOrigin(*carriedOrigin_);
    const QList<Reading> held = std::exchange(held_, {});
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (!place(held[i])) {
            if (failing_) {
                // Failed again: the rest waits for the next attempt.
                held_ = held.mid(i) + held_;
                return;
            }
            return; // stopped for good (fail())
        }
    }
    failing_ = false;
    retry_.stop();
    emit fileChanged(file_.fileName(), FileReason::Reopened);
    const QString seconds = QString::number(double(failingFor_.elapsed()) / 1000.0, 'f', 1);
    const bool russian = language_ == TextLanguage::Russian;
    QString lost;
    if (dropped_ == 0)
        lost = russian ? QStringLiteral("ни одно показание не потеряно") : QStringLiteral("no reading was lost");
    else if (russian)
        lost = QStringLiteral("не записано показаний: %1").arg(dropped_);
    else
        lost = dropped_ == 1 ? QStringLiteral("1 reading was not written")
                             : QStringLiteral("%1 readings were not written").arg(dropped_);
    dropped_ = 0;
    emit recovered((russian ? QStringLiteral("Запись в файл \"%1\" снова идёт через %2 с; %3")
                            : QStringLiteral("writing to \"%1\" again after %2 s; %3"))
                       .arg(Native(file_.fileName()), seconds, lost));
}

qint64 CsvRecorder::unwritten() const { return failing_ ? held_.size() + dropped_ : 0; }

void CsvRecorder::watch()
{
    if (!stream_)
        watch_.start();
}

void CsvRecorder::noteSize() { knownSize_ = !stream_ && file_.isOpen() ? file_.size() : -1; }

bool CsvRecorder::checkUnder()
{
#if defined(Q_OS_UNIX)
    if (stream_ || !writer_ || !file_.isOpen())
        return true;
    struct stat byFd {};
    struct stat byPath {};
    if (::fstat(file_.handle(), &byFd) != 0)
        return true;
    const QString path = file_.fileName();
    const bool russian = language_ == TextLanguage::Russian;
    QString why;
    if (::stat(QFile::encodeName(path).constData(), &byPath) != 0) {
        // Only a name no longer there: any other trouble shows in the next write.
        if (errno != ENOENT)
            return true;
        why = russian ? QStringLiteral("Файл \"%1\" удалён или переименован; запись продолжается в новом файле с этим именем")
                      : QStringLiteral("\"%1\" was removed or renamed; the readings go on in a new file of that name");
    } else if (byPath.st_ino != byFd.st_ino || byPath.st_dev != byFd.st_dev) {
        why = russian ? QStringLiteral("Файл \"%1\" заменён другим; запись продолжается в новом файле с этим именем")
                      : QStringLiteral("\"%1\" was replaced; the readings go on in a new file of that name");
    } else if (knownSize_ >= 0 && qint64(byFd.st_size) < knownSize_) {
        if (format_ != LineFormat::Csv)
            why = russian ? QStringLiteral("Файл \"%1\" укорочен; запись продолжается в нём")
                          : QStringLiteral("\"%1\" was cut short; the readings go on in it");
        else
            why = russian ? QStringLiteral("Файл \"%1\" укорочен; запись продолжается в нём с заголовка")
                          : QStringLiteral("\"%1\" was cut short; the readings go on in it under a new header");
    } else {
        return true;
    }
    return reopenAt(path, why.arg(Native(path)));
#else
    return true;
#endif
}

void CsvRecorder::reopen()
{
    if (failing_) {
        retry_.stop();
        tryAgain();
        return;
    }
    if (stream_ || !writer_ || !file_.isOpen())
        return;
    reopenAt(file_.fileName(), {});
}

void CsvRecorder::keepOrigin()
{
    // The readings go on in another file of the same recording: elapsed_s counts on.
    if (writer_ && writer_->model() != CsvWriter::Foreign && writer_->origin())
        carriedOrigin_ = writer_->origin();
}

bool CsvRecorder::reopenAt(const QString &path, const QString &why)
{
    keepOrigin();
    closeFile();
    // A file there with something in it (still ours, or one put in its place)
    // is gone on in as at a start with --append; an empty one or none gets a
    // header first.
    const QFileInfo info(path);
    if (!(info.exists() && info.size() > 0 ? resume(path) : open(path, true))) {
        // The file was there and written to: when the folder comes back, it
        // is one that went away.
        failedWasOpen_ = true;
        return false;
    }
    if (carriedOrigin_ && writer_->model() != CsvWriter::Foreign)
        writer_->keepOrigin(*carriedOrigin_);
    emit fileChanged(path, FileReason::Reopened);
    if (!why.isEmpty())
        emit redirected(why);
    return true;
}

} // namespace polvek
