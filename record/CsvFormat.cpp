#include "CsvFormat.h"

#include "Catalogue.h"

#include <QDateTime>
#include <QFileDevice>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#endif

namespace polvek {

namespace {

template <typename T>
void AppendNumber(QByteArray &out, T value)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr - buf);
}

void AppendPadded(QByteArray &out, int value, int width)
{
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(width - int(r.ptr - buf), '0');
    out.append(buf, r.ptr - buf);
}

const char *ModelName(int model)
{
    return model >= 0 && model < ModelCount ? DeviceCatalogue[std::size_t(model)].name : "";
}

// Forces written data to the disk. Streams that cannot be synced (pipes,
// terminals, devices) count as synced: their data has already left the program.
bool SyncToDisk(QFileDevice &out, QString &error)
{
    const int fd = out.handle();
    if (fd < 0)
        return true;
#if defined(Q_OS_UNIX)
#if defined(Q_OS_LINUX)
    const int rc = ::fdatasync(fd);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP)
        return true;
    error = qt_error_string(errno);
    return false;
#elif defined(Q_OS_WIN)
    if (::_commit(fd) == 0)
        return true;
    error = qt_error_string(errno);
    return false;
#else
    Q_UNUSED(error);
    return true;
#endif
}

} // namespace

QByteArray CsvHeader(int model)
{
    QByteArray out("time,elapsed_s,address,model,status");
    for (const ReadingColumn &column : ModelColumns(model)) {
        out += ',';
        out += column.name;
    }
    out += '\n';
    return out;
}

QByteArray CsvTime(qint64 utcMs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
    QByteArray out = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toLatin1();
    const int offsetMinutes = local.offsetFromUtc() / 60;
    out += offsetMinutes < 0 ? '-' : '+';
    AppendPadded(out, std::abs(offsetMinutes) / 60, 2);
    out += ':';
    AppendPadded(out, std::abs(offsetMinutes) % 60, 2);
    return out;
}

QByteArray CsvLine(const Reading &reading, int model, qint64 firstUtcMs)
{
    QByteArray out = CsvTime(reading.timeUtcMs);
    out += ',';
    // Whole milliseconds, so 3 decimals are exact and never rounded.
    const qint64 elapsedMs = reading.timeUtcMs - firstUtcMs;
    if (elapsedMs < 0)
        out += '-';
    AppendNumber(out, std::abs(elapsedMs) / 1000);
    out += '.';
    AppendPadded(out, int(std::abs(elapsedMs) % 1000), 3);
    out += ',';
    AppendNumber(out, reading.address);
    out += ',';
    out += ModelName(reading.model);
    out += ',';
    char hex[8];
    const auto r = std::to_chars(hex, hex + sizeof hex, unsigned(reading.status), 16);
    out.append(4 - int(r.ptr - hex), '0');
    out.append(QByteArray(hex, r.ptr - hex).toUpper());
    for (const ReadingColumn &column : ModelColumns(model)) {
        out += ',';
        const QuantityReading &q = reading[column.quantity];
        const std::string text = SiText(reading.model, column.quantity, q);
        out.append(text.data(), qsizetype(text.size()));
    }
    out += '\n';
    return out;
}

QString DefaultRecordName(int model, const QDateTime &when)
{
    QString name = QStringLiteral("polvek-");
    if (model >= 0 && model < ModelCount)
        name += QString::fromLatin1(ModelName(model)) + u'-';
    return name + when.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".csv");
}

QString NumberedFileName(const QString &path, int n)
{
    if (n <= 1)
        return path;
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    const qsizetype dot = path.lastIndexOf(u'.');
    // A dot that starts the name (".csv") or sits in a folder name is no extension.
    const qsizetype at = dot > slash + 1 ? dot : path.size();
    return path.left(at) + u'-' + QString::number(n) + path.mid(at);
}

CsvWriter::CsvWriter(QFileDevice &out, bool syncEachLine) : out_(out), sync_(syncEachLine) {}

void CsvWriter::resume(int model, qint64 firstUtcMs, qint64 lines)
{
    model_ = model;
    firstUtcMs_ = firstUtcMs;
    lines_ = lines;
}

CsvTail ReadCsvTail(const QByteArray &contents)
{
    CsvTail tail;
    if (contents.isEmpty()) {
        tail.ours = true;
        return tail;
    }
    // A line cut short by a crash is dropped; what is before it is whole.
    const qsizetype end = contents.lastIndexOf('\n') + 1;
    if (end <= 0)
        return tail;
    tail.wholeSize = end;
    const QList<QByteArray> lines = contents.left(end - 1).split('\n');
    const QByteArray header = lines.front() + '\n';
    int headerModel = -1;
    for (int m = 0; m < ModelCount && headerModel < 0; ++m)
        if (CsvHeader(m) == header)
            headerModel = m;
    if (headerModel < 0)
        return tail;
    tail.ours = true;
    tail.lines = lines.size() - 1;
    if (tail.lines == 0) {
        // A header alone: written again for whichever model comes first.
        tail.wholeSize = 0;
        return tail;
    }
    const QList<QByteArray> first = lines[1].split(',');
    const QList<QByteArray> last = lines.back().split(',');
    const QDateTime firstTime = QDateTime::fromString(QString::fromLatin1(first.front()), Qt::ISODateWithMs);
    if (last.size() < 4 || !firstTime.isValid()) {
        tail.ours = false;
        return tail;
    }
    tail.firstUtcMs = firstTime.toMSecsSinceEpoch();
    tail.model = -1;
    for (int m = 0; m < ModelCount; ++m)
        if (last[3] == ModelName(m))
            tail.model = m;
    // Its columns must be the last line's model's.
    if (tail.model < 0 || CsvHeader(tail.model) != header)
        tail.ours = false;
    return tail;
}

bool CsvWriter::write(const Reading &reading)
{
    if (model_ < 0) {
        if (reading.model < 0)
            return true;
        if (!put(CsvHeader(reading.model)))
            return false;
        model_ = reading.model;
        firstUtcMs_ = reading.timeUtcMs;
    }
    if (!put(CsvLine(reading, model_, firstUtcMs_)))
        return false;
    ++lines_;
    return true;
}

bool CsvWriter::put(const QByteArray &bytes)
{
    const bool file = !out_.isSequential();
    const qint64 start = file ? out_.pos() : 0;
    // A short write is retried so that the one that fails leaves the system's reason.
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = out_.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    bool ok = done == bytes.size() && out_.flush();
    if (ok && sync_)
        ok = SyncToDisk(out_, error_);
    else if (!ok)
        error_ = out_.errorString();
    if (!ok && file && done > 0)
        out_.resize(start);
    return ok;
}

} // namespace polvek
