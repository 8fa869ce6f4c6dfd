#pragma once

#include "CsvFormat.h"
#include "Reading.h"
#include "TextLanguage.h"

#include <QFile>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace polvek {

// The window's recording: one CSV line per reading into a file the user chose.
// A model change opens the next file (name-2.csv, name-3.csv...) because the
// columns change. A write error stops the recording and says why; the readings
// go on elsewhere. No widgets: the recorder can live on any thread.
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
    // Opens `path`; the header comes with the first reading. False, with
    // failed() emitted, when it cannot be opened.
    bool start(const QString &path, Existing existing = Existing::Replace);
    // The same for the readings of several instruments in one file: the
    // columns are the union of the models' (UnionCsvColumns) and the header
    // comes first. A reading with a value those columns lack goes on in the
    // next file, under the union widened by its model. A file continued must
    // have the header of that union.
    bool startShared(const QString &path, const QList<int> &models, Existing existing = Existing::Replace);
    void stop();

    bool isRecording() const { return writer_ != nullptr; }
    QString fileName() const { return file_.fileName(); } // the file being written, or the last one
    qint64 lineCount() const { return writer_ ? writer_->lines() : 0; } // readings in that file

    // Before start(): the header has the alarm column even before a reading
    // checked against limits comes (a shared file's header comes first).
    void setAlarmColumn(bool on) { alarm_ = on; }

    // On by default: every line is forced to the disk (fdatasync), not only
    // handed to the system.
    void setSyncEachLine(bool on) { sync_ = on; }

    // The language of failed()'s texts; Russian, the window's, by default.
    void setLanguage(TextLanguage language) { language_ = language; }

public slots:
    void add(const polvek::Reading &reading);

signals:
    void fileChanged(const QString &fileName); // recording started, or went on in the next file
    void lineWritten(qint64 lineCount);
    void failed(const QString &message); // the recording has stopped; names the file and the reason
    void stopped();                      // by stop() or after failed()

private:
    bool begin(const QString &path, Existing existing);
    std::unique_ptr<CsvWriter> makeWriter();
    bool open(const QString &path, bool replace);
    bool resume(const QString &path);
    void fail(const QString &message);

    QFile file_;
    std::unique_ptr<CsvWriter> writer_;
    QString basePath_;
    std::optional<QList<int>> sharedModels_; // startShared(): the models in the columns
    int fileNumber_ = 1;
    bool sync_ = true;
    bool alarm_ = false;
    TextLanguage language_ = TextLanguage::Russian;
};

} // namespace polvek
