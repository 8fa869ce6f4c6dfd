#pragma once

#include "CsvFormat.h"
#include "ReplyJudge.h"
#include "LimitOptions.h"
#include "SetOptions.h"
#include "SimulatedPort.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

class QCommandLineParser;

namespace polvek::cli {

// What the command line asks for, checked. Numbers are in range once parsed.
struct Options {
    enum Mode { Read, Search, ListPorts };
    Mode mode = Read;

    QString port;          // as the user wrote it, for messages
    QString portPath;      // device path to open; empty for a simulated port
    QList<sim::SimulatedPort::Placement> sim; // the simulated instruments of a sim: port; empty for a real port

    // The instruments to read, in order, each once; with all, those the search finds.
    QList<int> addresses{0};
    bool all = false;      // --all: search --from..--to first and read every instrument found
    int intervalMs = 200;
    qint64 count = 0;      // readings to take; 0: no limit
    qint64 durationMs = 0; // how long to poll; 0: no limit
    // Where the CSV goes: a file name, or StandardOutput. Empty only with --mqtt
    // and no --output: the readings are published and not written anywhere.
    QString output;
    bool append = false;   // an existing file of ours goes on instead of being replaced
    Rotation rotation = Rotation::None; // --rotate: a new file each day or hour

    int from = 0;          // search range (--search, --all)
    int to = 255;

    // --mqtt: each reading is also published to this broker.
    QString mqttHost;      // empty: no publishing
    int mqttPort = 0;      // 0: 1883, or 8883 with a CA file
    QString mqttTopic;     // empty: the publisher's default prefix
    int mqttQos = 0;
    QString mqttClientId;
    QString mqttUsername;
    QString mqttPasswordFile; // empty: POLVEK_MQTT_PASSWORD, if set
    QString mqttCaFile;

    QList<Setting> settings; // --set, sent after the probe and before the first poll
    QList<LimitOption> limits; // --limit: readings outside them make the run's exit status 7
    QString stats;           // --stats: the statistics as JSON at the end (StandardOutput: there)
    bool trace = false;      // every frame on standard error
    bool quiet = false;      // -q: standard error only for warnings and errors
    // How a reading is written: CSV, or one of the line formats that go to
    // standard output or one file.
    LineFormat format = LineFormat::Csv;
    ReplyCheck replyCheck = ReplyCheck::Auto; // --reply-check, for every instrument
    bool reconnect = false;  // a lost line is opened again and the run goes on
};

inline constexpr int MinIntervalMs = 50;
// Options::output for the CSV on standard output (--output -, or no --output without --mqtt).
inline const QString StandardOutput = QStringLiteral("-");

// --config FILE: the options as key = value lines, read before the command line.
inline const QString ConfigOption = QStringLiteral("config");

// Declares the options on parser (help and version included).
void AddOptions(QCommandLineParser &parser);

// Reads the parsed options into out. Returns the reason when they are wrong.
std::optional<QString> ReadOptions(const QCommandLineParser &parser, Options &out);

// The text after Qt's option list in --help-all: ports, output, examples, exit codes.
QString HelpEpilogue();

// --help: the common options and examples, a screen's worth.
QString ShortHelp();

// The option a mistyped name most likely meant: one it begins, or one a
// slip or two away; none when nothing is near or two are as near. bare: a
// config file's key, without the dashes, and only options a file may hold.
std::optional<QString> NearestOption(const QString &name, bool bare);

// Why the parser refused the command line, one line: an unknown option with
// the nearest one named.
QString ParseErrorText(const QCommandLineParser &parser);

} // namespace polvek::cli
