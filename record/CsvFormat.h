#pragma once

#include "Reading.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QDateTime;
class QFileDevice;

namespace polvek {

// A recording is CSV as spreadsheets read it: UTF-8 without BOM, "\n" line ends,
// "," between cells and "." in numbers whatever the locale. No cell needs quoting:
// every cell is a number, a timestamp or a model name.

// "time,elapsed_s,address,model,status," and the model's columns, with "\n".
QByteArray CsvHeader(int model);

// The value columns of a stream by name: P_W, U_V, I_A, F_Hz, PF.
using CsvColumns = QByteArrayList;

// The value columns of a model, in recording order.
CsvColumns ModelCsvColumns(int model);
// The columns of several models in one stream: every column any of them has,
// in the fixed order P_W, U_V, I_A, F_Hz, PF. Unknown models add none.
CsvColumns UnionCsvColumns(const QList<int> &models);
// Whether a reading of model has a cell for every value it carries under
// these columns. A reading of no known model fits any.
bool CsvFits(const CsvColumns &columns, int model);
// "time,elapsed_s,address,model,status," and the columns, with "\n".
QByteArray CsvHeader(const CsvColumns &columns);
// One reading under named columns, with "\n": each cell is its model's
// quantity of that name, empty where its model has none. For an instrument
// whose model is unknown and whose poll brought no status word (it never
// answered), the model and status cells are empty too. With alarm, a last
// cell says which bounds the reading crossed (AlarmCell), empty when none.
QByteArray CsvLine(const Reading &reading, const CsvColumns &columns, qint64 firstUtcMs, bool alarm = false);

// The name of the last column of a recording checked against limits.
inline constexpr char AlarmColumn[] = "alarm";

// One reading under the columns of `model`, with "\n". elapsed_s counts from
// `firstUtcMs`, the time of the first line of the same file. A value is written
// as SiText() gives it, the number the instrument sent; a quantity without a
// value (no reply, not finite, not asked) is an empty cell.
QByteArray CsvLine(const Reading &reading, int model, qint64 firstUtcMs, bool alarm = false);

// Local time with milliseconds and UTC offset: 2026-12-15T14:03:07.215+03:00.
QByteArray CsvTime(qint64 utcMs);

// polvek-KR-40-20261215-140307.csv for a recording started at `when` (local time).
QString DefaultRecordName(int model, const QDateTime &when);

// What an earlier recording left in a file, read so a new run can go on in it.
struct CsvTail {
    // Empty, or a header of ours (the fixed cells, then some of the family's
    // columns in their fixed order) with whole lines under it.
    bool ours = false;
    CsvColumns columns;     // the header's value columns
    bool alarm = false;     // the header ends in the alarm column
    int model = -1;         // of the last line (-1: none yet, or no known model)
    qint64 originUtcMs = 0; // the instant elapsed_s counts from: the first line's time less its elapsed_s
    bool hasLines = false;  // a reading under the header
    qint64 wholeSize = 0;   // bytes up to the end of the last whole line
};
// Reads only the file's two ends: the header and first line at its start, the
// last whole line and what is after it at its end. Going on in a file costs
// the same whatever its size. file is open for reading; its position moves.
CsvTail ReadCsvTail(QFileDevice &file);
// Bytes read at either end at most; a line of ours is a few hundred.
inline constexpr qint64 CsvTailChunk = 64 * 1024;

// The n-th file of one recording: a.csv, a-2.csv, a-3.csv...
QString NumberedFileName(const QString &path, int n);

// A recording's files: one for the whole run, or a new one at each local
// midnight or at each local hour.
enum class Rotation { None, Daily, Hourly };
// The period utcMs falls in, as a number that changes at each local midnight
// (Daily) or hour (Hourly); 0 without rotation.
qint64 RotationPeriod(Rotation rotation, qint64 utcMs);
// path with the local period of utcMs before its extension:
// bench3-2026-12-16.csv (Daily), bench3-2026-12-16T14.csv (Hourly).
QString RotatedFileName(const QString &path, Rotation rotation, qint64 utcMs);

// Where elapsed_s counts from. utcMs is the wall-clock instant of its zero
// (the first line's time, or what a file continued from an earlier run
// tells). Once a reading with a monotonic time is written, that time and its
// elapsed time are kept and later readings count on from them on the
// monotonic clock: a step of the wall clock shows in the time column, never
// in elapsed_s.
struct ElapsedOrigin {
    qint64 utcMs = 0;
    qint64 steadyMs = -1; // the monotonic time of the reading counted from; -1: none yet
    qint64 elapsedMs = 0; // that reading's elapsed time

    // reading's elapsed time in milliseconds; the first with a monotonic time becomes the anchor.
    qint64 take(const Reading &reading);
};

// How a recording writes each reading: CSV under a header, or one line of
// its own a reading (a JSON object, or a line for a person) with no header,
// where every model fits.
enum class LineFormat { Csv, Jsonl, Text };

// What a recording in a line format left at a file's end, read so a new run
// can go on in it: only the last chunk is read.
struct LineTail {
    // Empty, or its last whole line is one the check passes (or nothing but a
    // line cut short is in it).
    bool ours = false;
    qint64 wholeSize = 0; // bytes up to the end of the last whole line
};
LineTail ReadLineTail(QFileDevice &file, const std::function<bool(const QByteArray &line)> &isOurs);

// Writes readings to one file or stream, a line per reading, each line handed to
// the system as it is written. The header takes the model of the first reading with
// a known model; readings before it have no columns and are skipped. A reading of
// another model is written under the columns already in the header, so a caller
// that wants a file per model checks fits() first.
//
// Given its columns (several instruments in one stream), the writer writes
// its header before the first reading, whatever its model, and every reading
// under those columns; fits() says whether they hold all of a reading's values.
//
// Readings checked against limits get the alarm column after the values: the
// header has it when setAlarmColumn() asked for it or the first reading
// written was checked; a checked reading does not fit a header without it.
class CsvWriter {
public:
    // `out` is open for writing: a QFile on a path, or on descriptor 1 for standard
    // output. With `syncEachLine` every line is also forced to the disk, so a power
    // cut loses at most the line being written.
    explicit CsvWriter(QFileDevice &out, bool syncEachLine = false);
    CsvWriter(QFileDevice &out, CsvColumns columns, bool syncEachLine = false);
    // Lines of another format: line gives each reading's, line end included;
    // no header, and every reading fits.
    using LineMaker = std::function<QByteArray(const Reading &)>;
    CsvWriter(QFileDevice &out, LineMaker line, bool syncEachLine = false);

    // False on a write error; errorString() then says why. A file is cut back to
    // its last whole line.
    bool write(const Reading &reading);

    bool fits(const Reading &reading) const
    {
        if (model_ == Foreign)
            return false;
        if (line_)
            return true;
        if (reading.checked && !alarm_ && (columns_ ? headerWritten_ : model_ >= 0))
            return false;
        if (columns_)
            return CsvFits(*columns_, reading.model);
        return model_ == -1 || reading.model < 0 || reading.model == model_;
    }
    // Goes on after what an earlier run wrote to the same file: its header was
    // for model (Foreign: not one of ours, nothing fits) and its elapsed_s
    // counts from originUtcMs. A writer given its columns takes the header
    // there for that of its columns. lines() counts from 0 again.
    // alarm: that header ends in the alarm column.
    void resume(int model, qint64 originUtcMs, bool alarm = false);
    // Before the header is written: it has the alarm column whatever comes first.
    void setAlarmColumn(bool on) { alarm_ = on; }
    bool alarmColumn() const { return alarm_; }
    // A new file of the same recording (the next day's): the header comes
    // again, but elapsed_s goes on counting from origin.
    void keepOrigin(const ElapsedOrigin &origin) { origin_ = origin; }
    // Where elapsed_s counts from, once the first line is written (or given).
    std::optional<ElapsedOrigin> origin() const { return origin_; }
    static constexpr int Foreign = -2;
    // -1 until the header is written, and with columns given (Foreign after resume(Foreign...)).
    int model() const { return model_; }
    // The columns given, or the header model's once it is written.
    CsvColumns columns() const { return columns_ ? *columns_ : ModelCsvColumns(model_); }
    qint64 lines() const { return lines_; } // readings written by this writer, header not counted
    QString errorString() const { return error_; }

private:
    bool put(const QByteArray &bytes);
    qint64 firstFor(const Reading &reading);
    QByteArray Header(const CsvColumns &columns) const;

    QFileDevice &out_;
    bool sync_;
    std::optional<CsvColumns> columns_;
    LineMaker line_;
    bool headerWritten_ = false;
    int model_ = -1;
    bool alarm_ = false;
    std::optional<ElapsedOrigin> origin_;
    qint64 lines_ = 0;
    QString error_;
};

} // namespace polvek
