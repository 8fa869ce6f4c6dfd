#include "CsvRecorder.h"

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
} // namespace

CsvRecorder::CsvRecorder(QObject *parent) : QObject(parent) {}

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

bool CsvRecorder::begin(const QString &path, Existing existing)
{
    basePath_ = path;
    fileNumber_ = 1;
    if (!(existing == Existing::Continue && QFileInfo::exists(path) ? resume(path) : open(path, true)))
        return false;
    emit fileChanged(path);
    return true;
}

std::unique_ptr<CsvWriter> CsvRecorder::makeWriter()
{
    auto writer = sharedModels_ ? std::make_unique<CsvWriter>(file_, UnionCsvColumns(*sharedModels_), sync_)
                                : std::make_unique<CsvWriter>(file_, sync_);
    writer->setAlarmColumn(alarm_);
    return writer;
}

bool CsvRecorder::resume(const QString &path)
{
    file_.setFileName(path);
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        fail(OpenErrorText(language_).arg(QDir::toNativeSeparators(path), file_.errorString()));
        return false;
    }
    const CsvTail tail = ReadCsvTail(file_.readAll());
    writer_ = makeWriter();
    // Lines under the header are of one model in a file of one instrument,
    // of any under the same union in a shared one.
    // A shared file's header is written whole at the start, the alarm column
    // included, so it must match; a file of one instrument without that
    // column goes on until a reading checked against limits comes.
    const bool same = tail.lines == 0
        || (sharedModels_ ? tail.columns == writer_->columns() && tail.alarm == alarm_
                          : tail.model >= 0 && tail.columns == ModelCsvColumns(tail.model));
    if (!tail.ours || !same) {
        // Not a recording of ours, or of other columns: left as it is, and the
        // readings go to the next file.
        writer_->resume(CsvWriter::Foreign, 0, 0);
        return true;
    }
    // A line a crash cut short is dropped, the rest kept.
    if (!file_.resize(tail.wholeSize) || !file_.seek(tail.wholeSize)) {
        fail(WriteErrorText(language_).arg(QDir::toNativeSeparators(path), file_.errorString()));
        return false;
    }
    if (tail.lines > 0)
        writer_->resume(tail.model, tail.firstUtcMs, tail.lines, tail.alarm);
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
    file_.setFileName(path);
    // Unbuffered: every write goes straight to the system, there is nothing to lose in our buffers.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
        | (replace ? QIODevice::Truncate : QIODevice::NewOnly);
    if (!file_.open(mode)) {
        fail(OpenErrorText(language_).arg(QDir::toNativeSeparators(path), file_.errorString()));
        return false;
    }
    writer_ = makeWriter();
    return true;
}

void CsvRecorder::add(const Reading &reading)
{
    if (!writer_)
        return;
    if (!writer_->fits(reading)) {
        if (sharedModels_)
            sharedModels_->append(reading.model);
        writer_.reset();
        file_.close();
        // Later files never replace one already there, say from an earlier recording.
        QString next;
        do
            next = NumberedFileName(basePath_, ++fileNumber_);
        while (QFileInfo::exists(next));
        if (!open(next, false))
            return;
        emit fileChanged(next);
    }
    const qint64 before = writer_->lines();
    if (!writer_->write(reading)) {
        fail(WriteErrorText(language_).arg(QDir::toNativeSeparators(file_.fileName()), writer_->errorString()));
        return;
    }
    if (writer_->lines() != before)
        emit lineWritten(writer_->lines());
}

void CsvRecorder::fail(const QString &message)
{
    writer_.reset();
    file_.close();
    emit failed(message);
    emit stopped();
}

} // namespace polvek
