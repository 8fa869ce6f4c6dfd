#pragma once

#include "CsvRecorder.h"
#include "Reading.h"
#include "TextLanguage.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace polvek {

// Where a session's readings are recorded, as a face asks for it.
struct RecordingPlan {
    enum class To {
        // path for one instrument; with several, a file each named after path
        // with its model and address (bench-KR-40-adr5.csv).
        FilePerInstrument,
        // path is a folder: a file each in it, named for the start, the model
        // and the address (polvek-20261215-140307-KR-40-adr5.csv; with a
        // rotation the period stands for the start). Another model at an
        // address goes on in a file named for it.
        Folder,
        // Every instrument into the one file path, on the union of their columns.
        SharedFile,
        // The same on standard output.
        StandardOutput,
    };
    To to = To::FilePerInstrument;
    QString path;
    CsvRecorder::Existing existing = CsvRecorder::Existing::Replace;
    Rotation rotation = Rotation::None;
    // CSV, or a line format (one JSON object or one line for a person a
    // reading): those go to one stream of all, SharedFile or StandardOutput.
    LineFormat format = LineFormat::Csv;
    // The models known at start, by address: a stream of several begins with
    // their columns, and a file each is made at once for those whose name
    // they give (the others' with their first reading).
    std::map<int, int> models;
    // Limits are set: every header has the alarm column from the start, not
    // only once a reading checked against them comes.
    bool alarm = false;
};

// Every recording target of one session, and the rules they share: a file per
// instrument or one stream of all, where the readings of a new model go (the
// next file, or a new header line on standard output), and the change of file
// at each midnight or hour. The session hands it each reading.
class Recording : public QObject {
    Q_OBJECT
public:
    explicit Recording(QObject *parent = nullptr);
    ~Recording() override;

    // The language of the texts of failed() and redirected(); Russian by default.
    void setLanguage(TextLanguage language) { language_ = language; }
    // A change of the wall clock against the monotonic one larger than this is a step.
    static constexpr qint64 ClockStepMs = 1000;
    // Now, in milliseconds since the epoch: names the first files.
    void setClock(std::function<qint64()> clock);
    // Before start(): a file that cannot be written is tried again rather
    // than ending the recording (CsvRecorder::setKeepTrying); failing() and
    // recovered() say so. Off by default: failed() ends it.
    void setKeepTrying(bool on, int retryMs = CsvRecorder::DefaultRetryMs)
    {
        keepTrying_ = on;
        retryMs_ = retryMs;
    }
    // Every file closed and opened again at its path (SIGHUP, after a log rotation).
    void reopen();
    // Readings not written while writing fails, of every file.
    qint64 unwritten() const;
    // A file cannot be written and is being tried again.
    bool isFailing() const;

    // Starts recording the instruments at addresses (in the order polled) as
    // plan says. False, with failed(), when a file cannot be made.
    bool start(const RecordingPlan &plan, const QList<int> &addresses);
    void stop();
    bool active() const { return active_; }

    // The instruments on the line changed: those gone stop, new ones are
    // recorded from their first reading with a model.
    void setAddresses(const QList<int> &addresses);
    void add(const Reading &reading);

    // Rows written by every instrument since the start (or, after it ended,
    // until then), and the files written to.
    qint64 rows() const { return rows_; }
    QStringList files() const { return files_; }
    // The file of address's own recording and its rows in it (empty, 0: none).
    QString file(int address) const;
    qint64 rows(int address) const;

    // The file an instrument's recording goes to, when path is named for the whole line.
    static QString PathFor(const QString &path, int model, int address);

signals:
    // A file started, or the recording ended.
    void changed();
    void rowWritten(int address);
    // The recording has stopped: a file cannot be made or written (the reason).
    void failed(const QString &message);
    // The readings go on in another file than the one named, and why.
    void redirected(const QString &message);
    // Kept trying: a file cannot be written since sinceUtcMs (the reason);
    // then written again (where, and how many readings were lost).
    void failing(const QString &message, qint64 sinceUtcMs);
    void recovered(const QString &message);
    // The wall clock stepped by stepMs (forward when positive) between two
    // readings, as the monotonic clock tells: the time column follows it,
    // elapsed_s does not. Once a step, whether recording or not.
    void clockStepped(qint64 stepMs, qint64 atUtcMs);

private:
    std::unique_ptr<CsvRecorder> makeRecorder(int address);
    // Starts the file of the instrument at address, of model, if its name is known.
    // False when it cannot be made.
    bool startOwn(int address, int model);
    // The file an instrument of model at address records to; empty while its model is unknown.
    QString instrumentPath(int model, int address) const;
    bool shared() const
    {
        return plan_.to == RecordingPlan::To::SharedFile || plan_.to == RecordingPlan::To::StandardOutput;
    }

    RecordingPlan plan_;
    QString folderBase_; // Folder: the name each instrument's file is made from
    bool active_ = false;
    QList<int> addresses_;
    int lastAddress_ = -1; // of the reading being written to the stream
    std::map<int, std::unique_ptr<CsvRecorder>> own_; // a file per instrument, by address
    std::map<int, int> ownModel_;                      // Folder: the model each file is named for
    std::unique_ptr<CsvRecorder> stream_;           // one stream of all
    std::function<qint64()> clock_;
    TextLanguage language_ = TextLanguage::Russian;
    bool keepTrying_ = false;
    int retryMs_ = CsvRecorder::DefaultRetryMs;
    qint64 rows_ = 0;
    QStringList files_;
    std::optional<qint64> clockOffset_; // wall less monotonic time of the last reading that had both
};

} // namespace polvek
