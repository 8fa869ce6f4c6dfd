#pragma once

#include "MqttPublisher.h"
#include "Options.h"
#include "ProgressLine.h"
#include "Reading.h"
#include "SetOptions.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace polvek {
class LinkThread;
class Session;
struct StartResult;
struct SearchResult;
} // namespace polvek

namespace polvek::cli {

// The read run, a face of the session: it hands the session the instruments
// (those of --address, or those a search of the bus finds with --all), starts
// it, sets the instruments (--set), then lets it poll and writes the stream of
// readings until the count or the duration is reached or stop() is called,
// and says how it ended as an exit code. The session polls, records (a file,
// a folder of files, one stream of all, standard output), publishes and
// reconnects; the run tells it where the rows go.
class ReadRun : public QObject {
    Q_OBJECT
public:
    // path: the device to open (a real port or the simulated instruments').
    // mqtt: publishing, when asked for.
    ReadRun(Session &session, const Options &options, const QString &path, std::optional<MqttSettings> mqtt,
            QObject *parent = nullptr);
    ~ReadRun() override;

    void start();
    // Ends the run once the poll under way has been written; a second call
    // ends it at once.
    void stop();
    // The same for a signal that ends the run (SIGQUIT, SIGPIPE, SIGHUP with
    // nothing to open again): the exit status is 128 + signal.
    void endBySignal(int signal);
    // SIGHUP: the output files are closed and opened again at their paths, as
    // loggers do after a rotation; with no file to open again the run ends.
    void hangup();

signals:
    // The run is over: the output is closed and the port released (or asked
    // to be). message is a one-line reason for any code but ExitDone.
    void finished(int code, const QString &message);

private:
    void search();
    void searched(const SearchResult &r);
    void startSession(const QList<int> &addresses);
    void started(const StartResult &r, int answered);
    void checkLimits() const;
    void checkSettings();
    // Said once, after the port opened: no lock file shows it as ours.
    void sayLockMissing();
    void applySettings(QList<int> left);
    void beginPolling();
    bool openOutput();
    void onReading(const Reading &reading);
    void pollEnded();
    void onLineDown();
    void onLineBack(qint64 ms, const QString &path);
    void failLater(int code, const QString &message);
    void finish(int code, const QString &message = {});
    // --stats: the session's statistics of every instrument; the reason when
    // the file cannot be written, empty when it was.
    QString writeStatistics() const;
    bool several() const { return addresses_.size() > 1; }
    // "address 9" or "addresses 3, 9, 17".
    QString addressesText() const;
    static QString Ranges(const QStringList &addresses);

    Session &session_;
    const Options options_;
    const QString path_;
    std::optional<MqttSettings> mqtt_;

    QList<int> addresses_;                  // the instruments polled, in order
    std::map<int, std::uint16_t> answered_; // status words of those that answered at start (or in the search)
    QList<int> silent_;                     // those that did not
    std::map<int, ReplyPolicy> policies_;    // --trace: what each instrument's replies were last said to be held to
    QList<int> everAnswered_;               // those a reading came from
    bool waiting_ = false;                  // --reconnect and nobody answered at start yet
    bool timeUp_ = false;                   // --duration ended the run

    QTimer deadline_;
    QElapsedTimer clock_;
    bool polling_ = false;     // the instruments answered and were set; the session polls
    bool stopping_ = false;
    bool done_ = false;
    bool readAnything_ = false; // a poll brought a status word
    bool lineDown_ = false;     // the line is lost and being opened again
    bool lockSaid_ = false;
    qint64 written_ = 0;        // rows written, or readings taken when there is no output
    qint64 readings_ = 0;       // readings polled
    qint64 answeredReadings_ = 0; // of them, those an instrument answered: what --count counts
    qint64 outOfLimits_ = 0;    // of them, those outside their limits
    qint64 startedUtcMs_ = 0;
    int found_ = 0;             // --all: instruments found so far
    ProgressLine progress_{stderr};

    std::vector<std::unique_ptr<SettingsRun>> settings_; // --set, one run per instrument in turn
    QString writeFailure_;
    int signal_ = 0; // the signal that ended the run

    bool sessionRecords_ = false; // the rows go somewhere (not with --mqtt alone)
};

// --search: asks every address of the range and prints address,model for each
// instrument that answers, as it answers, under a header line of the same
// names. A terminal on standard error sees how far it has come.
class BusSearch : public QObject {
    Q_OBJECT
public:
    BusSearch(Session &session, const Options &options, const QString &path, QObject *parent = nullptr);

    void start();
    // Ends the search after the address being asked.
    void stop();

signals:
    void finished(int code, const QString &message);

private:
    void searched(const SearchResult &r);

    Session &session_;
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
