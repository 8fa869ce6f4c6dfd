// polvek-read: the instrument's readings as CSV on standard output or in a file
// and/or published to an MQTT broker, a search of the bus, or the list of serial
// ports, for scripts and headless benches.

#include "ComPort.h"
#include "ConfigFile.h"
#include "Error.h"
#include "ExitCode.h"
#include "FrameText.h"
#include "LinkThread.h"
#include "MqttPublisher.h"
#include "Options.h"
#include "QtSerialLine.h"
#include "ReadRun.h"
#include "ServiceNotifier.h"
#include "Session.h"
#include "SimulatedPort.h"
#include "StopSignals.h"
#include "polvek_version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace polvek;
using namespace polvek::cli;

namespace {

int Fail(int code, const QString &text)
{
    std::fprintf(stderr, "polvek-read: %s\n", qUtf8Printable(text));
    return code;
}

// Each port as --port takes it, a tab and what the system says of it.
int ListPorts()
{
    QStringList names;
    try {
        EnumComPorts(names, ComPortPrefix());
    } catch (const Error &e) {
        return Fail(ExitNoPort, QStringLiteral("cannot list the serial ports: %1").arg(OneLine(e.text())));
    }
    QHash<QString, QSerialPortInfo> known;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        known.insert(info.portName(), info);
    for (const QString &name : names) {
#if defined(Q_OS_WIN)
        const QString port = name;
#else
        const QString port = ComPortPath(name);
#endif
        QStringList about;
        if (const auto it = known.constFind(name); it != known.cend()) {
            if (!it->description().isEmpty())
                about << it->description();
            if (!it->manufacturer().isEmpty() && it->manufacturer() != it->description())
                about << it->manufacturer();
        } else if (const QFileInfo link(ComPortPath(name)); link.isSymLink()) {
            about << QStringLiteral("pseudo-terminal %1").arg(link.symLinkTarget());
        }
        const QString line = about.isEmpty() ? port : port + u'\t' + about.join(QStringLiteral(", "));
        std::printf("%s\n", qUtf8Printable(line));
    }
    std::fflush(stdout);
    return ExitDone;
}

// The settings for --mqtt, the password read from its file or the environment.
// The reason when they cannot be had.
std::optional<QString> MqttSettingsFor(const Options &options, MqttSettings &out)
{
    out.host = options.mqttHost;
    out.port = options.mqttPort;
    out.topicPrefix = options.mqttTopic;
    out.qos = options.mqttQos;
    out.clientId = options.mqttClientId;
    out.username = options.mqttUsername;
    out.caFile = options.mqttCaFile;
    if (!options.mqttPasswordFile.isEmpty()) {
        PasswordFile file = ReadMqttPasswordFile(options.mqttPasswordFile);
        if (!file.warning.isEmpty())
            std::fprintf(stderr, "polvek-read: warning: %s\n", qUtf8Printable(file.warning));
        if (!file.error.isEmpty())
            return file.error;
        out.password = std::move(file.password);
    } else if (!options.mqttUsername.isEmpty()) {
        if (auto password = MqttPasswordFromEnvironment())
            out.password = std::move(*password);
    }
    // A bench PC often boots before its broker: whenever the readings also go
    // somewhere else, or the run is to outlive a lost line, a broker that
    // cannot be reached at start is tried again rather than never.
    out.retryFirstConnection = options.reconnect || !options.output.isEmpty();
    return MqttSettingsError(out, TextLanguage::English);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("polvek-read"));
    QCoreApplication::setApplicationVersion(QStringLiteral(POLVEK_VERSION));

    QCommandLineParser parser;
    AddOptions(parser);
    if (!parser.parse(QCoreApplication::arguments()))
        return Fail(ExitUsage, ParseErrorText(parser));
    // --help fits a screen; --help-all (and the manual page made from it) has everything.
    if (parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qUtf8Printable(parser.helpText() + HelpEpilogue()), stdout);
        return ExitDone;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(ShortHelp()), stdout);
        return ExitDone;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("polvek-read %s\n", POLVEK_VERSION);
        return ExitDone;
    }
    Options options;
    const auto why = parser.isSet(ConfigOption)
                         ? ReadOptionsWithConfig(QCoreApplication::arguments(), parser.value(ConfigOption), options)
                         : ReadOptions(parser, options);
    if (why)
        return Fail(ExitUsage, *why);
    if (options.mode == Options::ListPorts)
        return ListPorts();

    // Before the simulated instrument's and the link's threads start, so that
    // only this thread takes the signals that stop or poke the run; one that
    // comes meanwhile waits for listen().
    StopSignals::blockInThisThread();
    // Declared first so it outlives the line and the link thread that use it.
    sim::SimulatedPort sim;
    QString path = options.portPath;
    if (!options.sim.isEmpty()) {
        QString error;
        path = sim.path(options.sim, &error);
        if (path.isEmpty())
            return Fail(ExitNoPort, QStringLiteral("cannot start the simulated instrument: %1").arg(error));
    }

    QtSerialLine line;
    Session session(line);
    StopSignals stopSignals;
    if (options.trace) {
        // Asked for before any exchange, so the first frame is traced too.
        session.setTapping(true);
        QObject::connect(&session, &Session::wire, &session,
                         [follower = FrameFollower()](const QList<WireEvent> &events) mutable {
                             for (const WireEvent &e : events) {
                                 const QString line = FrameLine(e, follower.context(), TextLanguage::English);
                                 std::fprintf(stderr, "%s\n", qUtf8Printable(line));
                                 follower.advance(e);
                             }
                         });
    }
    // A service manager hears when the instruments are being read, how the
    // run goes, and that it still goes.
    std::unique_ptr<ServiceNotifier> notifier;
    if (options.mode == Options::Read)
        notifier = std::make_unique<ServiceNotifier>(session);
    const auto done = [&notifier](int code, const QString &message) {
        if (notifier)
            notifier->stopping();
        if (!message.isEmpty())
            Fail(code, message);
        QCoreApplication::exit(code);
    };

    // Publishing: one connection for every instrument, in the session.
    std::optional<MqttSettings> mqtt;
    bool brokerUnreachable = false;
    bool brokerReached = false;
    std::function<void()> stopRun;
    if (!options.mqttHost.isEmpty()) {
        MqttSettings settings;
        if (const auto why = MqttSettingsFor(options, settings))
            return Fail(ExitUsage, *why);
        mqtt = std::move(settings);
        QObject::connect(&session, &Session::mqttNotice, [](const QString &text) { Fail(0, text); });
        QObject::connect(&session, &Session::mqttChanged, [&] {
            if (const MqttPublisher *p = session.publisher())
                brokerReached = brokerReached || p->state() == MqttPublisher::State::Connected;
        });
        QObject::connect(&session, &Session::mqttFailed, [&](const QString &text) {
            Fail(ExitNoPort, text);
            // With no --output at all the broker was the point of the run; any
            // output given, a file or - for standard output, is polled on.
            if (options.output.isEmpty() && stopRun) {
                brokerUnreachable = true;
                stopRun();
            }
        });
    }

    std::unique_ptr<QObject> run;
    if (options.mode == Options::Search) {
        auto *search = new BusSearch(session, options, path);
        run.reset(search);
        QObject::connect(search, &BusSearch::finished, &app, done);
        QObject::connect(&stopSignals, &StopSignals::stopRequested, search, &BusSearch::stop);
        QObject::connect(&stopSignals, &StopSignals::hangup, search, &BusSearch::stop);
        QObject::connect(&stopSignals, &StopSignals::endRequested, search, &BusSearch::stop);
        QTimer::singleShot(0, search, &BusSearch::start);
    } else {
        auto *reader = new ReadRun(session, options, path, std::move(mqtt));
        run.reset(reader);
        stopRun = [reader] { reader->stop(); };
        QObject::connect(reader, &ReadRun::finished, &app, done);
        QObject::connect(&stopSignals, &StopSignals::stopRequested, reader, &ReadRun::stop);
        QObject::connect(&stopSignals, &StopSignals::hangup, reader, &ReadRun::hangup);
        QObject::connect(&stopSignals, &StopSignals::endRequested, reader, &ReadRun::endBySignal);
        QTimer::singleShot(0, reader, &ReadRun::start);
    }
    stopSignals.listen();
    int code = QCoreApplication::exec();
    if (MqttPublisher *p = options.mqttHost.isEmpty() ? nullptr : session.publisher()) {
        // online = false reaches the broker.
        p->stop();
        p->waitStopped(3000);
        // A run that only publishes and ended before the broker ever answered
        // (a short --count, a broker that takes the connection and says nothing)
        // did not do its job, though no failure came in time to say so.
        if (options.output.isEmpty() && !brokerReached && !brokerUnreachable
            && (code == ExitDone || code == ExitOutOfLimits)) {
            Fail(ExitNoPort, QStringLiteral("MQTT: no connection to %1 before the run ended; nothing was published")
                                 .arg(p->brokerName()));
            brokerUnreachable = true;
        }
        // Totals per instrument, each under its own prefix; quiet, only those
        // with readings lost.
        for (int a : session.addresses())
            if (!options.quiet || p->missedCount(a) > 0)
                Fail(0, p->summary(a));
        // Nothing published is worse than a verdict on the readings.
        if (brokerUnreachable && (code == ExitDone || code == ExitOutOfLimits))
            code = ExitNoPort;
    }
    return code;
    // The session's link thread is joined and the port closed as the objects above go.
}
