#include "Prompts.h"
#include "QtSerialLine.h"
#include "mainTarvo.h"
#include "polvek_version.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QSet>
#include <QTranslator>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int ExitUsage = 2;

// Qt's own options, which QApplication takes out of the arguments (the lists in
// the QGuiApplication and QApplication documentation, X11's included).
bool AreQtOptions(const QStringList &names)
{
    static const QSet<QString> qt = {
        QStringLiteral("platform"), QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"), QStringLiteral("qmljsdebugger"), QStringLiteral("qwindowgeometry"),
        QStringLiteral("qwindowtitle"), QStringLiteral("qwindowicon"), QStringLiteral("reverse"),
        QStringLiteral("session"), QStringLiteral("style"), QStringLiteral("stylesheet"),
        QStringLiteral("widgetcount"), QStringLiteral("display"), QStringLiteral("geometry"),
        QStringLiteral("title"), QStringLiteral("icon"), QStringLiteral("name"), QStringLiteral("visual"),
        QStringLiteral("ncols"), QStringLiteral("cmap"), QStringLiteral("nograb"), QStringLiteral("dograb"),
        QStringLiteral("testability")};
    return std::all_of(names.begin(), names.end(), [](const QString &n) { return qt.contains(n); });
}

// Answers --help, --version and a bad command line; -1 when the window should run.
int AnswerCommandLine(QCommandLineParser &parser, const QStringList &arguments)
{
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "polvek: %s\n", qUtf8Printable(parser.errorText()));
        return ExitUsage;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("polvek %s\n", POLVEK_VERSION);
        return 0;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "polvek: Unexpected argument '%s'.\n",
                     qUtf8Printable(parser.positionalArguments().constFirst()));
        return ExitUsage;
    }
    parser.process(arguments);   // --help-all: Qt's own options are known only here
    return -1;
}

// Qt's own texts (file dialog, standard buttons, system errors) in the language
// of the window; the program's texts are written in Russian and not translated.
void LoadQtTranslations(QApplication &app)
{
    auto *qtbase = new QTranslator(&app);
    if (qtbase->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qtbase);
    // The password store's own messages (where its library installs them).
    const QString keychain = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                    QStringLiteral("qt6keychain/translations/qtkeychain_ru.qm"));
    auto *store = new QTranslator(&app);
    if (!keychain.isEmpty() && store->load(keychain))
        QApplication::installTranslator(store);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("Polvek"));
    QApplication::setApplicationVersion(QStringLiteral(POLVEK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reads the measuring instruments of the KR family on a serial line, one or\n"
        "several at their own addresses, and shows their readings in a window (in\n"
        "Russian): the table of instruments on the line, a whole-bus scan, reconnecting\n"
        "an adapter that drops out, ranges and AC/DC, recording to CSV, a plot,\n"
        "statistics and limits, the bus monitor and MQTT publishing. The port and the\n"
        "addresses are chosen in the window, which remembers them; on Linux the last\n"
        "port in its list, Имитатор, is a simulated bench of three instruments.\n"
        "polvek-read reads the same instruments without a window, also as a system\n"
        "service."));
    parser.addHelpOption();
    parser.addVersionOption();
    // "-platform" is one option, as Qt reads it, not eight letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    // Everything but the window is answered before QApplication, which needs a
    // display, so --help and --version also work over ssh and for help2man.
    // Only Qt's own options (-platform, -style...) wait for QApplication to take
    // them out of the arguments.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const bool windowMayRun = parser.parse(arguments)
        ? !parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("version"))
              && parser.positionalArguments().isEmpty()
        : AreQtOptions(parser.unknownOptionNames());
    if (!windowMayRun) {
        const QCoreApplication core(argc, argv);   // names the executable in the usage line
        return AnswerCommandLine(parser, QCoreApplication::arguments());
    }

    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("polvek"));
    if (const int code = AnswerCommandLine(parser, QCoreApplication::arguments()); code >= 0)
        return code;
    LoadQtTranslations(app);

    polvek::QtSerialLine line;
    polvek::QtPrompts prompts;
    polvek::TFormMain window(line, prompts);
    // The platform's usual place: ~/.config/Polvek/Polvek.conf, the registry on Windows.
    QSettings settings(QStringLiteral("Polvek"), QStringLiteral("Polvek"));
    window.LoadSettings(settings);
    window.show();
    return app.exec();
}
