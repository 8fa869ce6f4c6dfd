#include "Recording.h"

#include "Catalogue.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace polvek {

Recording::Recording(QObject *parent)
    : QObject(parent), clock_([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

Recording::~Recording() { stop(); }

void Recording::setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

QString Recording::PathFor(const QString &path, int model, int address)
{
    const QFileInfo info(path);
    QString name = info.completeBaseName();
    if (IsModel(model))
        name += u'-' + QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name);
    name += QStringLiteral("-adr%1").arg(address);
    const QString suffix = info.suffix().isEmpty() ? QStringLiteral("csv") : info.suffix();
    return info.dir().filePath(name + u'.' + suffix);
}

std::unique_ptr<CsvRecorder> Recording::makeRecorder(int address)
{
    auto recorder = std::make_unique<CsvRecorder>();
    CsvRecorder *r = recorder.get();
    r->setLanguage(language_);
    r->setRotation(plan_.rotation);
    r->setFormat(plan_.format);
    r->setClock(clock_);
    r->setAlarmColumn(plan_.alarm);
    r->setKeepTrying(keepTrying_, retryMs_);
    connect(r, &CsvRecorder::failing, this, &Recording::failing);
    connect(r, &CsvRecorder::recovered, this, &Recording::recovered);
    connect(r, &CsvRecorder::lineWritten, this, [this, address] {
        ++rows_;
        // A stream of all: the row is of the reading being written.
        emit rowWritten(address >= 0 ? address : lastAddress_);
        emit changed();
    });
    connect(r, &CsvRecorder::fileChanged, this, [this](const QString &file) {
        if (!files_.contains(file))
            files_ << file;
        emit changed();
    });
    connect(r, &CsvRecorder::redirected, this, &Recording::redirected);
    connect(r, &CsvRecorder::failed, this, [this](const QString &message) {
        // A file that cannot be written ends the recording of the whole line:
        // it is said once. Stopped after the recorder has finished its call.
        QMetaObject::invokeMethod(this, [this] { stop(); }, Qt::QueuedConnection);
        emit failed(message);
    });
    return recorder;
}

QString Recording::instrumentPath(int model, int address) const
{
    if (plan_.to == RecordingPlan::To::Folder)
        return IsModel(model) ? PathFor(folderBase_, model, address) : QString();
    if (addresses_.size() <= 1)
        return plan_.path;
    // Each instrument's file is named for it, so its model must be known first.
    return IsModel(model) ? PathFor(plan_.path, model, address) : QString();
}

bool Recording::start(const RecordingPlan &plan, const QList<int> &addresses)
{
    stop();
    plan_ = plan;
    addresses_ = addresses;
    rows_ = 0;
    files_.clear();
    active_ = true;
    if (plan.to == RecordingPlan::To::Folder) {
        // Named for when the run began, so a run started again never replaces
        // an earlier one; a rotation's period in the name does the same.
        const QString stamp = plan.rotation == Rotation::None
            ? QStringLiteral("polvek-%1.csv")
                  .arg(QDateTime::fromMSecsSinceEpoch(clock_(), Qt::LocalTime).toString(QStringLiteral("yyyyMMdd-HHmmss")))
            : QStringLiteral("polvek.csv");
        folderBase_ = QDir(plan.path).filePath(stamp);
    }
    if (shared()) {
        QList<int> models;
        for (int address : addresses)
            if (const auto it = plan.models.find(address); it != plan.models.end() && IsModel(it->second))
                models << it->second;
        stream_ = makeRecorder(-1);
        const bool several = addresses.size() > 1;
        bool ok = false;
        if (plan.to == RecordingPlan::To::StandardOutput) {
#if defined(Q_OS_WIN)
            const int fd = _fileno(stdout);
#else
            const int fd = fileno(stdout);
#endif
            const QString name = language_ == TextLanguage::Russian ? QStringLiteral("стандартный вывод")
                                                                    : QStringLiteral("standard output");
            ok = stream_->startStream(fd, name, several ? std::optional<QList<int>>(models) : std::nullopt);
        } else {
            ok = several ? stream_->startShared(plan.path, models, plan.existing)
                         : stream_->start(plan.path, plan.existing);
        }
        if (!ok) {
            stop();
            return false; // said through failed()
        }
        emit changed();
        return true;
    }
    // A file each: those of known name now, so a file that cannot be made is
    // said at once; the others with their first reading.
    for (int address : addresses) {
        const auto it = plan.models.find(address);
        if (!startOwn(address, it == plan.models.end() ? -1 : it->second)) {
            stop();
            return false;
        }
    }
    emit changed();
    return true;
}

bool Recording::startOwn(int address, int model)
{
    const QString path = instrumentPath(model, address);
    if (path.isEmpty())
        return true;
    auto recorder = makeRecorder(address);
    // A file this run wrote already (the model came back to the address) is
    // gone on in, never replaced.
    const auto existing = files_.contains(path) ? CsvRecorder::Existing::Continue : plan_.existing;
    if (!recorder->start(path, existing))
        return false; // said through failed()
    own_[address] = std::move(recorder);
    ownModel_[address] = model;
    return true;
}

void Recording::reopen()
{
    for (auto &[address, recorder] : own_)
        recorder->reopen();
    if (stream_)
        stream_->reopen();
}

bool Recording::isFailing() const
{
    if (stream_ && stream_->isFailing())
        return true;
    for (const auto &[address, recorder] : own_)
        if (recorder->isFailing())
            return true;
    return false;
}

qint64 Recording::unwritten() const
{
    qint64 n = stream_ ? stream_->unwritten() : 0;
    for (const auto &[address, recorder] : own_)
        n += recorder->unwritten();
    return n;
}

void Recording::stop()
{
    const bool was = active_;
    active_ = false;
    // Taken out first: a recorder's stopped() must not find itself half gone.
    auto own = std::move(own_);
    own_.clear();
    ownModel_.clear();
    auto stream = std::move(stream_);
    for (auto &[address, recorder] : own)
        recorder->stop();
    if (stream)
        stream->stop();
    if (was)
        emit changed();
}

void Recording::setAddresses(const QList<int> &addresses)
{
    addresses_ = addresses;
    for (auto it = own_.begin(); it != own_.end();) {
        if (!addresses.contains(it->first)) {
            it->second->stop();
            ownModel_.erase(it->first);
            it = own_.erase(it);
        } else {
            ++it;
        }
    }
}

void Recording::add(const Reading &reading)
{
    if (reading.steadyMs >= 0) {
        const qint64 offset = reading.timeUtcMs - reading.steadyMs;
        if (clockOffset_ && std::abs(offset - *clockOffset_) > ClockStepMs)
            emit clockStepped(offset - *clockOffset_, reading.timeUtcMs);
        clockOffset_ = offset;
    }
    if (!active_)
        return;
    lastAddress_ = reading.address;
    if (stream_) {
        stream_->add(reading);
        return;
    }
    auto it = own_.find(reading.address);
    if (it != own_.end() && plan_.to == RecordingPlan::To::Folder && IsModel(reading.model)
        && ownModel_[reading.address] != reading.model) {
        // Each file of a folder is named for the model it holds: another
        // model at the address starts a file named for it.
        const QString from = it->second->fileName();
        const int before = ownModel_[reading.address];
        it->second->stop();
        own_.erase(it);
        ownModel_.erase(reading.address);
        if (!startOwn(reading.address, reading.model))
            return; // said through failed(); the whole recording stops
        it = own_.find(reading.address);
        const bool russian = language_ == TextLanguage::Russian;
        const auto name = [](int model) {
            return IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name) : QStringLiteral("?");
        };
        emit redirected((russian ? QStringLiteral("Запись продолжается в файле \"%1\": по адресу %2 теперь отвечает "
                                                  "%3, а в \"%4\" показания %5")
                                 : QStringLiteral("the readings go on in \"%1\": address %2 now answers as a %3; "
                                                  "\"%4\" holds the %5's readings"))
                            .arg(QDir::toNativeSeparators(it->second->fileName()))
                            .arg(reading.address)
                            .arg(name(reading.model), QDir::toNativeSeparators(from), name(before)));
    }
    if (it == own_.end()) {
        if (!addresses_.contains(reading.address))
            return;
        if (!startOwn(reading.address, reading.model))
            return; // said through failed(); the whole recording stops
        it = own_.find(reading.address);
        if (it == own_.end())
            return; // no name for it yet
    }
    it->second->add(reading);
}

QString Recording::file(int address) const
{
    const auto it = own_.find(address);
    return it != own_.end() && it->second->isRecording() ? it->second->fileName() : QString();
}

qint64 Recording::rows(int address) const
{
    const auto it = own_.find(address);
    return it != own_.end() ? it->second->lineCount() : 0;
}

} // namespace polvek
