#pragma once

#include "CsvFormat.h"
#include "Reading.h"
#include "TextLanguage.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace polvek {

// One recording: a CSV line per reading into the file named, and the files
// that follow it. When a reading does not fit the columns written (another
// model answered) it goes on in the next file (name-2.csv, name-3.csv...);
// with a rotation, in a new file at each local midnight or hour, named for
// its period (name-2026-12-16.csv). A file already there is never replaced
// but the one named at start. A write error stops the recording and says why;
// the readings go on elsewhere, unless the recorder is to keep trying (a
// service): then it tries again every few seconds and goes on where it can.
// A file truncated, removed or renamed under the recording is noticed and
// the readings go on in a new file at the path, with its header. The same
// rules hold for a stream (standard output), where a new header line stands
// for the next file. No widgets: the recorder can live on any thread.
//
// In a line format (setFormat()) there is no header and every reading fits
// the file, so no next file for a new model; the file named, a file taken,
// gone or not ours, the periods and the keeping on trying follow the same
// rules.
class CsvRecorder : public QObject {
    Q_OBJECT
public:
    explicit CsvRecorder(QObject *parent = nullptr);
    ~CsvRecorder() override;

    // What start() does with a file that is already there.
    enum class Existing {
        Replace,  // it is emptied
        Continue, // the readings go on after its last whole line, when they fit
                  // its header; otherwise in the next numbered file
    };
    // Why the readings went to the file fileChanged() names.
    enum class FileReason {
        Named,          // the file named at start (with its period, when rotating)
        Period,         // a new day or hour began
        NewColumns,     // a reading needed other columns (another model answered)
        OtherColumns,   // the file named holds the readings of other columns
        NotOurs,        // the file named is not a recording of ours
        Taken,          // a file of that name is there already and is kept
        Gone,           // the file written to went away while it could not be written
        Reopened,       // the file was truncated, removed or renamed, or reopen() was asked
    };
    Q_ENUM(FileReason)

    // Set before start(): CSV by default. A text line's numbers and words are
    // in the recorder's language.
    void setFormat(LineFormat format) { format_ = format; }
    LineFormat format() const { return format_; }
    // Set before start(): the default is no rotation.
    void setRotation(Rotation rotation) { rotation_ = rotation; }
    Rotation rotation() const { return rotation_; }
    // Now, in milliseconds since the epoch: names the first file of a rotation.
    void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

    // Opens `path`; the header comes with the first reading. False, with
    // failed() emitted, when it cannot be opened.
    bool start(const QString &path, Existing existing = Existing::Replace);
    // The same for the readings of several instruments in one file: the
    // columns are the union of the models' (UnionCsvColumns) and the header
    // comes first. A reading with a value those columns lack goes on in the
    // next file, under the union widened by its model. A file continued must
    // have the header of that union.
    bool startShared(const QString &path, const QList<int> &models, Existing existing = Existing::Replace);
    // A stream already open as descriptor fd (standard output), named name in
    // messages: models given, the union's columns as in startShared(); none,
    // the columns of each reading's model. A new header line comes when the
    // columns change. Never rotated.
    bool startStream(int fd, const QString &name, std::optional<QList<int>> models);
    void stop();

    // Off by default: a failed write or a file that cannot be made stops the
    // recording (failed()). On: failing() says why, the file is tried again
    // every retryMs, and the readings meanwhile wait in a small buffer (the
    // rest are counted and said with recovered()). A stream stops as before:
    // there is nothing to open again. Starting still fails at once.
    void setKeepTrying(bool on, int retryMs = DefaultRetryMs);
    static constexpr int DefaultRetryMs = 5000;
    // Readings held while writing fails; those after them are only counted.
    static constexpr int HeldReadings = 64;
    // How often a file is looked at for being truncated, removed or renamed
    // under the recording (each write looks too).
    static constexpr int WatchEveryMs = 2000;

    // Closes the file and opens its path again (a logger's answer to SIGHUP):
    // a file moved away is left to whoever moved it and the readings go on in
    // a new one at the path; the file still there is gone on in. While
    // writing fails, tries again at once.
    void reopen();

    bool isRecording() const { return writer_ != nullptr || failing_; }
    // Writing fails and is being tried again.
    bool isFailing() const { return failing_; }
    // Readings not written (held and counted) while writing fails; 0 otherwise.
    qint64 unwritten() const;
    QString fileName() const { return stream_ ? name_ : file_.fileName(); } // being written, or the last
    // Readings this recording wrote to that file (an earlier run's lines not counted).
    qint64 lineCount() const { return writer_ ? writer_->lines() : 0; }

    // Before start(): the header has the alarm column even before a reading
    // checked against limits comes (a shared file's header comes first).
    void setAlarmColumn(bool on) { alarm_ = on; }

    // On by default for files: every line is forced to the disk (fdatasync),
    // not only handed to the system.
    void setSyncEachLine(bool on) { sync_ = on; }

    // The language of failed()'s and redirected()'s texts; Russian, the window's, by default.
    void setLanguage(TextLanguage language) { language_ = language; }

public slots:
    void add(const polvek::Reading &reading);

signals:
    // Recording started, or went on in another file.
    void fileChanged(const QString &fileName, polvek::CsvRecorder::FileReason reason);
    // The readings go to another file than the one named, and why, in one
    // line (not for a new period, which the name says).
    void redirected(const QString &message);
    void lineWritten(qint64 lineCount);
    void failed(const QString &message); // the recording has stopped; names the file and the reason
    void stopped();                      // by stop() or after failed()
    // Keeping on trying: the file cannot be written (names it and the
    // reason), once until recovered(); sinceUtcMs is when it began.
    void failing(const QString &message, qint64 sinceUtcMs);
    // Written again: where, after how long, and how many readings were lost.
    void recovered(const QString &message);

private:
    bool begin(const QString &path, Existing existing);
    std::unique_ptr<CsvWriter> makeWriter();
    bool open(const QString &path, bool replace);
    // Opens an existing file to go on in it. False only on an error; a file
    // of other columns or not ours is left as it is, and pending_ says why
    // the first reading goes to the next file.
    bool resume(const QString &path);
    // The file after this one in the period, for reading (which did not fit).
    bool next(const Reading &reading, FileReason why);
    void rotate(qint64 utcMs);
    void closeFile();
    // Says why the readings went from the file from (of model before, if one) to another.
    void say(FileReason reason, const QString &from, const Reading &reading, int before);
    void fail(const QString &message);
    // A failure after the start: fail(), or begin failing when keeping on trying.
    void trouble(const QString &message);
    // Writes reading where it goes; false when it could not be written.
    bool place(const Reading &reading);
    void watch();
    void keepOrigin();
    void hold(const Reading &reading);
    void tryAgain();
    // The file being written was truncated, removed or renamed: goes on in a
    // new one at its path. False when that cannot be opened.
    bool checkUnder();
    bool reopenAt(const QString &path, const QString &why);
    void noteSize();

    QFile file_;
    std::unique_ptr<CsvWriter> writer_;
    QString basePath_;   // the file named at start
    QString periodPath_; // that name with the present period
    qint64 period_ = 0;
    std::optional<QList<int>> sharedModels_; // startShared(): the models in the columns
    int fileNumber_ = 1;
    Existing existing_ = Existing::Replace;
    Rotation rotation_ = Rotation::None;
    LineFormat format_ = LineFormat::Csv;
    std::function<qint64()> clock_;
    std::optional<FileReason> pending_; // why the file continued cannot take the next reading
    std::optional<ElapsedOrigin> carriedOrigin_; // elapsed_s's origin across the last change of file
    bool createdEmpty_ = false;         // the file was made by this recording and nothing is in it yet
    bool stream_ = false;
    QString name_; // a stream's name in messages
    bool sync_ = true;
    bool alarm_ = false;
    TextLanguage language_ = TextLanguage::Russian;

    bool keepTrying_ = false;
    bool failing_ = false;
    QString failedPath_;       // the file that could not be written
    bool failedWasOpen_ = false; // it was open (not one that could not be made)
    bool starting_ = false;
    qint64 failingSinceUtcMs_ = 0;
    QElapsedTimer failingFor_;
    QList<Reading> held_;      // readings waiting for the file
    qint64 dropped_ = 0;       // readings lost while writing failed
    QTimer retry_;
    QTimer watch_;
    qint64 knownSize_ = -1;    // the file's size after our last write; -1: not known
};

} // namespace polvek
