#pragma once

#include "CsvFormat.h"
#include "CsvRecorder.h"
#include "Options.h"
#include "ProgressLine.h"
#include "Reading.h"
#include "SetOptions.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <memory>

namespace polvek {
class LinkThread;
struct StartResult;
struct SearchResult;
} // namespace polvek

namespace polvek::cli {

// The read run: opens the port, probes the address, then polls every interval
// and writes each reading as CSV (unless publishing is all that was asked for)
// until the count or the duration is reached or stop() is called. Readings
// come from the link thread's one stream, as in the window; lines are made by
// the one CSV writer.
class ReadRun : public QObject {
    Q_OBJECT
public:
    // path: the device to open (a real port or the simulated instrument's).
    ReadRun(LinkThread &link, const Options &options, const QString &path, QObject *parent = nullptr);

    void start();
    // Ends the run once the poll under way has been written; a second call
    // ends it at once.
    void stop();

signals:
    // The run is over: the output is closed and the port released (or asked
    // to be). message is a one-line reason for any code but ExitDone.
    void finished(int code, const QString &message);

private:
    void started(const StartResult &r);
    void beginPolling();
    bool openOutput();
    void tick();
    void onReading(const Reading &reading);
    bool write(const Reading &reading);
    void finish(int code, const QString &message = {});

    LinkThread &link_;
    const Options options_;
    const QString path_;

    QTimer ticks_;
    QTimer deadline_;
    QElapsedTimer clock_;
    bool polling_ = false;     // the probe answered and polls are going out
    bool pollUnderWay_ = false;
    bool stopping_ = false;
    bool done_ = false;
    qint64 written_ = 0;       // readings written, or just taken when there is no output

    // A file goes through the window's recorder (next numbered file on a model
    // change); standard output through a writer of its own, restarted with a
    // new header on a model change. Neither when there is no output.
    std::unique_ptr<SettingsRun> settings_; // --set, between the probe and the first poll
    std::unique_ptr<CsvRecorder> recorder_;
    QString writeFailure_;
    QFile stdout_;
    std::unique_ptr<CsvWriter> stdoutWriter_;
};

// --search: asks every address of the range and prints address,model for each
// instrument that answers, as it answers, under a header line of the same
// names. A terminal on standard error sees how far it has come.
class BusSearch : public QObject {
    Q_OBJECT
public:
    BusSearch(LinkThread &link, const Options &options, const QString &path, QObject *parent = nullptr);

    void start();
    // Ends the search after the address being asked.
    void stop();

signals:
    void finished(int code, const QString &message);

private:
    void searched(const SearchResult &r);
    void showProgress(int address);

    LinkThread &link_;
    const Options options_;
    const QString path_;
    bool stopping_ = false;
    int found_ = 0;
    QFile stdout_;
    ProgressLine progress_{stderr};
};

// One line for a message that may span several (the link's and the recorder's
// texts do).
QString OneLine(const QString &text);

} // namespace polvek::cli
