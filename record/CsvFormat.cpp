#include "CsvFormat.h"

#include "Catalogue.h"
#include "Statistics.h"

#include <QDateTime>
#include <QFileDevice>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

CsvColumns ModelCsvColumns(int model)
{
    CsvColumns out;
    for (const ReadingColumn &column : ModelColumns(model))
        out << QByteArray(column.name);
    return out;
}

CsvColumns UnionCsvColumns(const QList<int> &models)
{
    // The KR-40's columns are every column of the family, in the fixed order.
    CsvColumns out;
    for (const ReadingColumn &column : ModelColumns(ModelKR40)) {
        const bool any = std::any_of(models.begin(), models.end(), [&](int model) {
            const auto own = ModelColumns(model);
            return std::any_of(own.begin(), own.end(), [&](const ReadingColumn &c) {
                return std::strcmp(c.name, column.name) == 0;
            });
        });
        if (any)
            out << QByteArray(column.name);
    }
    return out;
}

bool CsvFits(const CsvColumns &columns, int model)
{
    for (const ReadingColumn &column : ModelColumns(model))
        if (!columns.contains(QByteArray(column.name)))
            return false;
    return true;
}

QByteArray CsvHeader(const CsvColumns &columns)
{
    QByteArray out("time,elapsed_s,address,model,status");
    for (const QByteArray &name : columns) {
        out += ',';
        out += name;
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

namespace {

// time, elapsed_s, address, model and status, without a line end. withStatus
// false leaves the status cell empty.
QByteArray CsvLineStart(const Reading &reading, qint64 firstUtcMs, bool withStatus)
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
    if (withStatus) {
        char hex[8];
        const auto r = std::to_chars(hex, hex + sizeof hex, unsigned(reading.status), 16);
        out.append(4 - int(r.ptr - hex), '0');
        out.append(QByteArray(hex, r.ptr - hex).toUpper());
    }
    return out;
}

void AppendValue(QByteArray &out, const Reading &reading, Quantity quantity)
{
    const std::string text = SiText(reading.model, quantity, reading[quantity]);
    out.append(text.data(), qsizetype(text.size()));
}

void AppendAlarm(QByteArray &out, const Reading &reading)
{
    out += ',';
    const std::string cell = AlarmCell(reading);
    out.append(cell.data(), qsizetype(cell.size()));
}

} // namespace

QByteArray CsvLine(const Reading &reading, int model, qint64 firstUtcMs, bool alarm)
{
    QByteArray out = CsvLineStart(reading, firstUtcMs, true);
    for (const ReadingColumn &column : ModelColumns(model)) {
        out += ',';
        AppendValue(out, reading, column.quantity);
    }
    if (alarm)
        AppendAlarm(out, reading);
    out += '\n';
    return out;
}

QByteArray CsvLine(const Reading &reading, const CsvColumns &columns, qint64 firstUtcMs, bool alarm)
{
    // A status word that never came is no status word: 0000 would read as one.
    const bool status = reading.model >= 0 || reading.statusCurrent;
    QByteArray out = CsvLineStart(reading, firstUtcMs, status);
    const auto own = ModelColumns(reading.model);
    for (const QByteArray &name : columns) {
        out += ',';
        const auto column = std::find_if(own.begin(), own.end(),
                                         [&](const ReadingColumn &c) { return name == c.name; });
        if (column != own.end())
            AppendValue(out, reading, column->quantity);
    }
    if (alarm)
        AppendAlarm(out, reading);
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

namespace {

// path with text put before its extension: a.csv, "-2" -> a-2.csv.
QString BeforeExtension(const QString &path, const QString &text)
{
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    const qsizetype dot = path.lastIndexOf(u'.');
    // A dot that starts the name (".csv") or sits in a folder name is no extension.
    const qsizetype at = dot > slash + 1 ? dot : path.size();
    return path.left(at) + text + path.mid(at);
}

} // namespace

QString NumberedFileName(const QString &path, int n)
{
    if (n <= 1)
        return path;
    return BeforeExtension(path, u'-' + QString::number(n));
}

qint64 RotationPeriod(Rotation rotation, qint64 utcMs)
{
    if (rotation == Rotation::None)
        return 0;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
    const qint64 day = local.date().toJulianDay();
    return rotation == Rotation::Daily ? day : day * 24 + local.time().hour();
}

QString RotatedFileName(const QString &path, Rotation rotation, qint64 utcMs)
{
    if (rotation == Rotation::None)
        return path;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
    const QString format = rotation == Rotation::Daily ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("yyyy-MM-dd'T'HH");
    return BeforeExtension(path, u'-' + local.toString(format));
}

CsvWriter::CsvWriter(QFileDevice &out, bool syncEachLine) : out_(out), sync_(syncEachLine) {}

CsvWriter::CsvWriter(QFileDevice &out, CsvColumns columns, bool syncEachLine)
    : out_(out), sync_(syncEachLine), columns_(std::move(columns))
{
}

CsvWriter::CsvWriter(QFileDevice &out, LineMaker line, bool syncEachLine)
    : out_(out), sync_(syncEachLine), line_(std::move(line))
{
}

void CsvWriter::resume(int model, qint64 originUtcMs, bool alarm)
{
    alarm_ = alarm;
    if (columns_) {
        // The header of these columns is there already (a foreign file is never written to).
        headerWritten_ = true;
        model_ = model == Foreign ? Foreign : -1;
    } else {
        model_ = model;
    }
    origin_ = ElapsedOrigin{originUtcMs};
    lines_ = 0;
}

namespace {

struct OurColumns {
    CsvColumns values;
    bool alarm = false; // the alarm column last
};

// The fixed cells, then some of the family's columns in their fixed order,
// perhaps the alarm column last.
std::optional<OurColumns> OurHeader(const QByteArray &line)
{
    const QByteArrayList header = line.split(',');
    if (header.mid(0, 5) != QByteArrayList{"time", "elapsed_s", "address", "model", "status"})
        return std::nullopt;
    OurColumns columns{header.mid(5)};
    if (!columns.values.isEmpty() && columns.values.back() == AlarmColumn) {
        columns.alarm = true;
        columns.values.removeLast();
    }
    CsvColumns ordered;
    for (const QByteArray &name : ModelCsvColumns(ModelKR40))
        if (columns.values.contains(name))
            ordered << name;
    if (ordered != columns.values)
        return std::nullopt;
    return columns;
}

// Up to n bytes of file from offset.
QByteArray ReadAt(QFileDevice &file, qint64 offset, qint64 n)
{
    if (!file.seek(offset))
        return {};
    return file.read(n);
}

// elapsed_s as written, in milliseconds: digits, a point, three digits.
std::optional<qint64> ElapsedMs(const QByteArray &cell)
{
    const qsizetype dot = cell.indexOf('.');
    if (dot <= 0 || cell.size() - dot != 4)
        return std::nullopt;
    bool wholeOk = false;
    bool fractionOk = false;
    const qint64 whole = cell.left(dot).toLongLong(&wholeOk);
    const qint64 fraction = cell.mid(dot + 1).toLongLong(&fractionOk);
    if (!wholeOk || !fractionOk || whole < 0)
        return std::nullopt;
    return whole * 1000 + fraction;
}

} // namespace

CsvTail ReadCsvTail(QFileDevice &file)
{
    CsvTail tail;
    const qint64 size = file.size();
    if (size == 0) {
        tail.ours = true;
        return tail;
    }
    const QByteArray head = ReadAt(file, 0, std::min(size, CsvTailChunk));
    const qsizetype headerEnd = head.indexOf('\n');
    if (headerEnd < 0)
        return tail; // no whole line in the first chunk: not a recording of ours
    const auto columns = OurHeader(head.left(headerEnd));
    if (!columns)
        return tail;
    const qsizetype firstEnd = head.indexOf('\n', headerEnd + 1);
    if (firstEnd < 0 && size > head.size())
        return tail; // a first line longer than any of ours
    tail.ours = true;
    tail.columns = columns->values;
    tail.alarm = columns->alarm;
    if (firstEnd < 0) {
        // A header alone (and perhaps a line cut short): written again for
        // whichever model comes first.
        tail.wholeSize = 0;
        return tail;
    }
    // The last whole line ends at the last line end; what follows it a crash cut short.
    const qint64 tailStart = std::max<qint64>(0, size - CsvTailChunk);
    const QByteArray end = ReadAt(file, tailStart, size - tailStart);
    const qsizetype lastEnd = end.lastIndexOf('\n');
    if (lastEnd < 0) {
        tail.ours = false; // a cut line longer than any of ours
        return tail;
    }
    const qsizetype lastStart = end.lastIndexOf('\n', lastEnd - 1) + 1;
    if (lastStart == 0 && tailStart > 0) {
        tail.ours = false; // a line longer than any of ours
        return tail;
    }
    tail.wholeSize = tailStart + lastEnd + 1;
    const QByteArrayList first = head.mid(headerEnd + 1, firstEnd - headerEnd - 1).split(',');
    const QByteArrayList last = end.mid(lastStart, lastEnd - lastStart).split(',');
    // Lines of ours have a cell for every column of the header.
    const qsizetype cells = 5 + columns->values.size() + (columns->alarm ? 1 : 0);
    const QDateTime firstTime = QDateTime::fromString(QString::fromLatin1(first.front()), Qt::ISODateWithMs);
    const auto elapsed = ElapsedMs(first.value(1));
    if (first.size() != cells || last.size() != cells || !firstTime.isValid() || !elapsed) {
        tail.ours = false;
        return tail;
    }
    tail.hasLines = true;
    tail.originUtcMs = firstTime.toMSecsSinceEpoch() - *elapsed;
    tail.model = -1;
    for (int m = 0; m < ModelCount; ++m)
        if (last[3] == ModelName(m))
            tail.model = m;
    return tail;
}

LineTail ReadLineTail(QFileDevice &file, const std::function<bool(const QByteArray &line)> &isOurs)
{
    LineTail tail;
    const qint64 size = file.size();
    const qint64 from = std::max<qint64>(0, size - CsvTailChunk);
    const QByteArray end = ReadAt(file, from, size - from);
    if (end.size() != size - from)
        return tail;
    const qsizetype lastEnd = end.lastIndexOf('\n');
    if (lastEnd < 0) {
        // Nothing but a line cut short is ours to drop; a longer one is no line of ours.
        tail.ours = from == 0;
        return tail;
    }
    const qsizetype lastStart = end.lastIndexOf('\n', lastEnd - 1) + 1;
    if (lastStart == 0 && from > 0)
        return tail; // a line longer than any of ours
    tail.ours = isOurs(end.mid(lastStart, lastEnd - lastStart));
    tail.wholeSize = from + lastEnd + 1;
    return tail;
}

bool CsvWriter::write(const Reading &reading)
{
    if (line_) {
        if (!put(line_(reading)))
            return false;
        ++lines_;
        return true;
    }
    if (columns_) {
        if (!headerWritten_) {
            alarm_ = alarm_ || reading.checked;
            if (!put(Header(*columns_)))
                return false;
            headerWritten_ = true;
            if (!origin_)
                origin_ = ElapsedOrigin{reading.timeUtcMs};
        }
        if (!put(CsvLine(reading, *columns_, firstFor(reading), alarm_)))
            return false;
        ++lines_;
        return true;
    }
    if (model_ < 0) {
        if (reading.model < 0)
            return true;
        alarm_ = alarm_ || reading.checked;
        if (!put(Header(ModelCsvColumns(reading.model))))
            return false;
        model_ = reading.model;
        if (!origin_)
            origin_ = ElapsedOrigin{reading.timeUtcMs};
    }
    if (!put(CsvLine(reading, model_, firstFor(reading), alarm_)))
        return false;
    ++lines_;
    return true;
}

qint64 ElapsedOrigin::take(const Reading &reading)
{
    if (steadyMs >= 0 && reading.steadyMs >= 0)
        return elapsedMs + (reading.steadyMs - steadyMs);
    const qint64 elapsed = reading.timeUtcMs - utcMs;
    if (reading.steadyMs >= 0) {
        steadyMs = reading.steadyMs;
        elapsedMs = elapsed;
    }
    return elapsed;
}

qint64 CsvWriter::firstFor(const Reading &reading)
{
    // CsvLine counts from a first line's time: the one that gives the elapsed time wanted.
    return reading.timeUtcMs - origin_->take(reading);
}

QByteArray CsvWriter::Header(const CsvColumns &columns) const
{
    QByteArray header = CsvHeader(columns);
    if (alarm_)
        header.insert(header.size() - 1, QByteArray(",") + AlarmColumn);
    return header;
}

bool CsvWriter::put(const QByteArray &bytes)
{
    const bool file = !out_.isSequential();
    // The end, not the position: a file open for appending writes there
    // whatever was done to it meanwhile.
    const qint64 start = file ? out_.size() : 0;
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
