#include "CsvRecorder.h"

#include "Catalogue.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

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

} // namespace

CsvRecorder::CsvRecorder(QObject *parent)
    : QObject(parent), clock_([] { return QDateTime::currentMSecsSinceEpoch(); })
{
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
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        fail(OpenErrorText(language_).arg(Native(path), file_.errorString()));
        return false;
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
        fail(WriteErrorText(language_).arg(Native(path), file_.errorString()));
        return false;
    }
    if (tail.hasLines)
        writer_->resume(tail.model, tail.originUtcMs, tail.alarm);
    return true;
}

void CsvRecorder::stop()
{
    if (!writer_)
        return;
    writer_.reset();
    file_.close();
    emit stopped();
}

bool CsvRecorder::open(const QString &path, bool replace)
{
    pending_.reset();
    file_.setFileName(path);
    // Unbuffered: every write goes straight to the system, there is nothing to lose in our buffers.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
        | (replace ? QIODevice::Truncate : QIODevice::NewOnly);
    if (!file_.open(mode)) {
        fail(OpenErrorText(language_).arg(Native(path), file_.errorString()));
        return false;
    }
    createdEmpty_ = true;
    writer_ = makeWriter();
    return true;
}

void CsvRecorder::closeFile()
{
    const bool empty = createdEmpty_ && writer_ && writer_->lines() == 0;
    const QString name = file_.fileName();
    writer_.reset();
    file_.close();
    // A file this recording made and never wrote to (the period turned right
    // after the start, or nothing answered all day) is not left behind.
    if (empty)
        QFile::remove(name);
    createdEmpty_ = false;
}

void CsvRecorder::add(const Reading &reading)
{
    if (!writer_)
        return;
    if (rotation_ != Rotation::None && !stream_) {
        const qint64 period = RotationPeriod(rotation_, reading.timeUtcMs);
        if (period != period_) {
            rotate(reading.timeUtcMs);
            if (!writer_)
                return;
        }
    }
    if (!writer_->fits(reading)) {
        const FileReason why = pending_.value_or(FileReason::NewColumns);
        if (sharedModels_ && IsModel(reading.model) && !sharedModels_->contains(reading.model))
            sharedModels_->append(reading.model);
        if (why == FileReason::NewColumns && writer_->lines() == 0 && (createdEmpty_ || stream_)) {
            // Nothing written yet (no model was known at start): the columns
            // widen where they are, no next file.
            writer_ = makeWriter();
        } else if (!next(reading, why)) {
            return;
        }
    }
    const qint64 before = writer_->lines();
    if (!writer_->write(reading)) {
        fail(stream_ ? StreamErrorText(language_).arg(name_, writer_->errorString())
                     : WriteErrorText(language_).arg(Native(file_.fileName()), writer_->errorString()));
        return;
    }
    if (writer_->lines() != before) {
        createdEmpty_ = false;
        emit lineWritten(writer_->lines());
    }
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
    case FileReason::Named:
    case FileReason::Period:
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
    emit failed(message);
    emit stopped();
}

} // namespace polvek
