// What a user gets: the tree `cmake --install` makes and the Debian package
// cpack makes from this build, each checked with the tools a distribution
// uses, and the command line of every installed program.

#include "polvek_version.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// A generous bound that only keeps a hung program from hanging the suite.
constexpr int HangMs = 120000;

Run RunProgram(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    Run r;
    if (!p.waitForStarted(HangMs)) {
        r.err = program + QStringLiteral(": ") + p.errorString();
        return r;
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(HangMs))
        p.kill();
    p.waitForFinished();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QStringList Programs()
{
    return QStringLiteral(POLVEK_PROGRAMS).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString Prefixed(const char *dir, const QString &name)
{
    return QStringLiteral("%1/%2").arg(QLatin1String(dir), name);
}

// Installed paths, relative to the install prefix.
QString BinPath(const QString &program) { return Prefixed(POLVEK_BINDIR, program); }
QString ManPath(const QString &program) { return Prefixed(POLVEK_MANDIR, QStringLiteral("man1/%1.1.gz").arg(program)); }
QString DesktopPath() { return Prefixed(POLVEK_DATADIR, QStringLiteral("applications/polvek.desktop")); }
QString IconPath() { return Prefixed(POLVEK_DATADIR, QStringLiteral("icons/hicolor/scalable/apps/polvek.svg")); }
QString UnitPath() { return Prefixed(POLVEK_UNITDIR, QStringLiteral("polvek-read@.service")); }
QString CopyrightPath() { return Prefixed(POLVEK_DATADIR, QStringLiteral("doc/polvek/copyright")); }
QString ChangelogPath() { return Prefixed(POLVEK_DATADIR, QStringLiteral("doc/polvek/changelog.gz")); }
QString MetainfoPath() { return Prefixed(POLVEK_DATADIR, QStringLiteral("metainfo/%1.metainfo.xml").arg(QStringLiteral(POLVEK_APP_ID))); }

// The options a --help text lists, e.g. "-h", "--help", "--model".
QStringList HelpOptions(const QString &help)
{
    static const QRegularExpression optionLine(QStringLiteral("^\\s+(-.*?)(\\s{2,}|$)"),
                                               QRegularExpression::MultilineOption);
    static const QRegularExpression option(QStringLiteral("--?[A-Za-z?][\\w-]*"));
    QStringList found;
    for (auto line = optionLine.globalMatch(help); line.hasNext();)
        for (auto m = option.globalMatch(line.next().captured(1)); m.hasNext();)
            found << m.next().captured();
    return found;
}

// A manual page's text with the roff escapes that help2man writes removed.
QString RoffText(QString page)
{
    page.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    page.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    return page;
}

// The lines of a text from the one that begins with `first` up to the one
// that begins with `end`, that one left out; empty when either is missing.
QStringList Block(const QString &text, const QString &first, const QString &end)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList block;
    for (const QString &line : lines) {
        if (block.isEmpty() && !line.startsWith(first))
            continue;
        if (line.startsWith(end))
            return block;
        block << line;
    }
    return {};
}

// The config file the documents give as their worked example of a service.
const QString ExampleFirstLine = QStringLiteral("# Bench 3:");

} // namespace

class TestInstall : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString destdir_;     // what cmake --install was given as DESTDIR
    QString root_;        // DESTDIR + install prefix
    QString deb_;
    QSet<QString> debFiles_;
    QString debControl_;

    QString installed(const QString &relative) const { return root_ + QLatin1Char('/') + relative; }

private slots:
    void initTestCase();
    void contents_data();
    void contents();
    void validators_data();
    void validators();
    void debFields_data();
    void debFields();
    void commandLine_data();
    void commandLine();
    void manPages_data();
    void manPages();
    void qtRussianTexts_data();
    void qtRussianTexts();
    void systemdUnit_data();
    void systemdUnit();
    void configExample();
    void serviceStoppedAfterAlarm();
    void everyProgramNamed_data();
    void everyProgramNamed();
    void lintian();
};

void TestInstall::initTestCase()
{
    QVERIFY(temp_.isValid());
    QVERIFY2(!Programs().isEmpty(), "no program to check");

    auto env = QProcessEnvironment::systemEnvironment();
    destdir_ = temp_.filePath(QStringLiteral("root"));
    env.insert(QStringLiteral("DESTDIR"), destdir_);
    const Run install = RunProgram(QStringLiteral(POLVEK_CMAKE), {QStringLiteral("--install"), QStringLiteral(POLVEK_BUILD_DIR)}, env);
    QVERIFY2(install.exitCode == 0, qPrintable(install.out + install.err));
    root_ = destdir_ + QStringLiteral(POLVEK_PREFIX);

    // -B keeps cpack's work and its package out of the build folder.
    const QString packages = temp_.filePath(QStringLiteral("deb"));
    const Run cpack = RunProgram(QStringLiteral(POLVEK_CPACK),
                                 {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), packages,
                                  QStringLiteral("--config"), QStringLiteral(POLVEK_BUILD_DIR "/CPackConfig.cmake")});
    QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.out + cpack.err));
    const QStringList debs = QDir(packages).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    deb_ = QDir(packages).filePath(debs.first());

    const Run list = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb_});
    QVERIFY2(list.exitCode == 0, qPrintable(list.err));
    // "-rwxr-xr-x root/root 12345 2024-01-01 00:00 ./usr/bin/polvek"
    for (const QString &line : list.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        debFiles_.insert(line.section(QLatin1Char(' '), 5, 5, QString::SectionSkipEmpty));
    const Run control = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb_});
    QVERIFY2(control.exitCode == 0, qPrintable(control.err));
    debControl_ = control.out;
}

void TestInstall::contents_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    for (const QString &p : Programs()) {
        QTest::addRow("%s", qPrintable(p)) << BinPath(p) << true;
        QTest::addRow("%s(1)", qPrintable(p)) << ManPath(p) << false;
    }
    QTest::newRow("desktop entry") << DesktopPath() << false;
    QTest::newRow("icon") << IconPath() << false;
    QTest::newRow("metainfo") << MetainfoPath() << false;
    if (Programs().contains(QLatin1String("polvek-read")))
        QTest::newRow("systemd unit") << UnitPath() << false;
    QTest::newRow("copyright") << CopyrightPath() << false;
    QTest::newRow("changelog") << ChangelogPath() << false;
}

// Each file is in the installed tree and in the package, under /usr there.
void TestInstall::contents()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(installed(path));
    QVERIFY2(file.isFile(), qPrintable(file.filePath()));
    QCOMPARE(file.isExecutable(), executable);
    QVERIFY2(file.size() > 0, qPrintable(file.filePath()));
    QVERIFY2(debFiles_.contains(QStringLiteral("./usr/") + path), qPrintable(path + QStringLiteral(" not in ") + deb_));
}

void TestInstall::validators_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("path");
    QTest::newRow("desktop entry") << "desktop-file-validate" << QStringList() << DesktopPath();
    QTest::newRow("metainfo") << "appstreamcli" << QStringList{"validate", "--no-net"} << MetainfoPath();
}

// Passing means no error and no warning: desktop-file-validate exits 0 on
// warnings, so it must also say nothing.
void TestInstall::validators()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    const Run r = RunProgram(tool, arguments << installed(path));
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    if (tool == QLatin1String("desktop-file-validate"))
        QVERIFY2(r.out.isEmpty() && r.err.isEmpty(), qPrintable(r.out + r.err));
}

void TestInstall::debFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("name") << "Package" << "^polvek$";
    QTest::newRow("version") << "Version" << QStringLiteral("^%1$").arg(QRegularExpression::escape(QStringLiteral(POLVEK_VERSION)));
    QTest::newRow("maintainer") << "Maintainer" << "^\\S.* <[^@ ]+@[^@ ]+>$";
    QTest::newRow("description, long too") << "Description" << "^\\S.*\\n .*\\S";
    // Versioned library dependencies are what dpkg-shlibdeps writes.
    QTest::newRow("shlibdeps: Qt Widgets") << "Depends" << "(^|, )libqt6widgets6 \\(>= 6[^)]*\\)";
    QTest::newRow("shlibdeps: Qt SerialPort") << "Depends" << "(^|, )libqt6serialport6 \\(>= 6[^)]*\\)";
    QTest::newRow("shlibdeps: libc") << "Depends" << "(^|, )libc6 \\(>= [^)]+\\)";
    QTest::newRow("window system plugins") << "Depends" << "(^|, )qt6-qpa-plugins(,|$)";
    QTest::newRow("Qt's Russian texts") << "Recommends" << "(^|, )qt6-translations-l10n(,|$)";
}

void TestInstall::debFields()
{
    QFETCH(QString, field);
    QFETCH(QString, pattern);
    // "Field: value" lines; continuation lines of a long field begin with a space.
    const QRegularExpression entry(QStringLiteral("^%1: (.*(?:\\n .*)*)").arg(field), QRegularExpression::MultilineOption);
    const QString value = entry.match(debControl_).captured(1);
    QVERIFY2(!value.isEmpty(), qPrintable(field + QStringLiteral(" missing in\n") + debControl_));
    QVERIFY2(QRegularExpression(pattern).match(value).hasMatch(), qPrintable(field + QStringLiteral(": ") + value));
}

void TestInstall::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");   // pattern for standard output
    QTest::addColumn<QString>("err");   // pattern for standard error
    const QString version = QRegularExpression::escape(QStringLiteral(POLVEK_VERSION));
    for (const QString &p : Programs()) {
        const QString name = QRegularExpression::escape(p);
        QTest::addRow("%s --version", qPrintable(p)) << p << QStringList{"--version"} << 0
            << QStringLiteral("^%1 %2\\n$").arg(name, version) << "^$";
        QTest::addRow("%s --help", qPrintable(p)) << p << QStringList{"--help"} << 0
            << "^Usage: [^\\n]*\\n[\\s\\S]*--version" << "^$";
        QTest::addRow("%s unknown option", qPrintable(p)) << p << QStringList{"--no-such-option"} << 2
            << "^$" << "^[^\\n]*no-such-option[^\\n]*\\n$";
        QTest::addRow("%s unknown option beside --help", qPrintable(p)) << p << QStringList{"--help", "--no-such-option"} << 2
            << "^$" << "^[^\\n]*no-such-option[^\\n]*\\n$";
    }
    // The window's own Qt options are taken by QApplication, not refused; what
    // is left after them is judged as usual. Qt may warn on standard error.
    if (Programs().contains(QLatin1String("polvek"))) {
        QTest::newRow("polvek, Qt's -platform") << "polvek" << QStringList{"-platform", "offscreen", "--version"} << 0
            << QStringLiteral("^polvek %1\\n$").arg(version) << QString();
        QTest::newRow("polvek, Qt's -style and a stray argument") << "polvek" << QStringList{"-style", "fusion", "stray"} << 2
            << "^$" << "stray";
    }
}

// Run as installed: no build tree, no library path of the build.
void TestInstall::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Run r = RunProgram(installed(BinPath(program)), arguments);
    const QByteArray both = (r.out + QStringLiteral("\n--- stderr:\n") + r.err).toUtf8();
    QVERIFY2(QRegularExpression(out).match(r.out).hasMatch(), both.constData());
    QVERIFY2(QRegularExpression(err).match(r.err).hasMatch(), both.constData());
    QCOMPARE(r.exitCode, exitCode);
}

void TestInstall::manPages_data()
{
    QTest::addColumn<QString>("program");
    for (const QString &p : Programs())
        QTest::newRow(qPrintable(p)) << p;
}

// The installed page is the one of this version, names every option that the
// installed program's --help lists, reads the help's prose as prose, and has
// the help's examples.
void TestInstall::manPages()
{
    QFETCH(QString, program);
    const Run help = RunProgram(installed(BinPath(program)), {QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QStringList options = HelpOptions(help.out);
    QVERIFY2(options.contains(QLatin1String("--help")), qPrintable(help.out));
    // polvek-read's --help is a screenful; its page is made from --help-all.
    QList<Run> helps{help};
    if (program == QLatin1String("polvek-read")) {
        helps << RunProgram(installed(BinPath(program)), {QStringLiteral("--help-all")});
        QCOMPARE(helps.back().exitCode, 0);
        options += HelpOptions(helps.back().out);
    }

    const Run page = RunProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), installed(ManPath(program))});
    QVERIFY2(page.exitCode == 0, qPrintable(page.err));
    const QString text = RoffText(page.out);
    QVERIFY2(text.contains(QStringLiteral("%1 %2").arg(program, QStringLiteral(POLVEK_VERSION))), qPrintable(text.left(300)));
    for (const QString &option : options)
        QVERIFY2(QRegularExpression(QStringLiteral("(^|[^\\w-])%1([^\\w-]|$)").arg(QRegularExpression::escape(option)))
                     .match(text).hasMatch(),
                 qPrintable(option + QStringLiteral(" missing in ") + ManPath(program)));
    // help2man takes a line of the help's prose that begins with an option for
    // an option's entry: every entry that begins with one is names and a value.
    static const QRegularExpression entry(QStringLiteral("^\\.(?:TP|HP)\\n(-.*)$"), QRegularExpression::MultilineOption);
    static const QRegularExpression optionTag(QStringLiteral("^-[\\w-]+(?: <[^>]+>)?(?:, -[\\w-]+(?: <[^>]+>)?)*$"));
    for (auto m = entry.globalMatch(text); m.hasNext();) {
        const QString tag = m.next().captured(1);
        QVERIFY2(optionTag.match(tag).hasMatch(), qPrintable(tag + QStringLiteral(" is an entry of ") + ManPath(program)));
    }
    // The page's examples are written by hand; those the help gives are among them.
    for (const Run &h : helps) {
        const QString examples = h.out.section(QStringLiteral("\nExamples:\n"), 1);
        for (const QString &line : examples.split(QLatin1Char('\n')))
            if (line.startsWith(QStringLiteral("  %1 ").arg(program)))
                QVERIFY2(text.contains(QLatin1Char('\n') + line.trimmed() + QLatin1Char('\n')),
                         qPrintable(line.trimmed() + QStringLiteral(" missing in ") + ManPath(program)));
    }
}

void TestInstall::qtRussianTexts_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("russian");
    QTest::newRow("Yes") << "QPlatformTheme" << "&Yes" << "&Да";
    QTest::newRow("No") << "QPlatformTheme" << "&No" << "&Нет";
    QTest::newRow("save dialog title") << "QFileDialog" << "Save As" << "Сохранить как";
    QTest::newRow("file name label") << "QFileDialog" << "File &name:" << "&Имя файла:";
    QTest::newRow("file error") << "QIODevice" << "Permission denied" << "Доступ запрещён";
}

// The program shows Qt's message boxes, save dialog and file errors; their
// Russian texts come from the catalogue it loads from Qt's translation folder.
void TestInstall::qtRussianTexts()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, russian);
    QTranslator qtbase;
    QVERIFY2(qtbase.load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)),
             "qtbase_ru.qm not found: Debian package qt6-translations-l10n");
    QCOMPARE(qtbase.translate(qPrintable(context), qPrintable(source)), russian);
}

void TestInstall::systemdUnit_data()
{
    QTest::addColumn<QString>("root");   // the tree the unit was installed into
    QTest::addColumn<QString>("prefix"); // the install prefix in that tree
    if (!Programs().contains(QLatin1String("polvek-read")))
        QSKIP("polvek-read is not built here");
    QTest::newRow("cmake --install") << destdir_ << QStringLiteral(POLVEK_PREFIX);
    QTest::newRow("package") << temp_.filePath(QStringLiteral("deb-root")) << QStringLiteral("/usr");
}

// systemd-analyze verify passes on the installed unit with no word of
// warning, with no systemd running: --root loads every unit from the tree, so
// the tree gets the system's own units (sysinit.target and the rest) beside
// the installed one, which is left as installed. verify also finds the
// program the unit starts in the tree, at the prefix the unit was made for,
// and its manual page.
void TestInstall::systemdUnit()
{
    QFETCH(QString, root);
    QFETCH(QString, prefix);
    if (prefix == QLatin1String("/usr") && !QFileInfo::exists(root)) {
        const Run extract = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb_, root});
        QVERIFY2(extract.exitCode == 0, qPrintable(extract.err));
    }
    const QString systemUnits = QStringLiteral("/usr/lib/systemd/system");
    QVERIFY2(QFileInfo(systemUnits + QStringLiteral("/sysinit.target")).isFile(),
             "the system's units are missing: Debian package systemd");
    QVERIFY(QDir().mkpath(root + systemUnits));
    const Run copy = RunProgram(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("-n"),
                                                       systemUnits + QStringLiteral("/."), root + systemUnits});
    QVERIFY2(copy.exitCode == 0, qPrintable(copy.err));

    // Its Documentation= is looked up with man, among the pages installed with it.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANPATH"), root + prefix + QLatin1Char('/') + QLatin1String(POLVEK_MANDIR));
    const Run verify = RunProgram(QStringLiteral("systemd-analyze"),
                                  {QStringLiteral("verify"), QStringLiteral("--root=") + root,
                                   QStringLiteral("polvek-read@bench3.service")},
                                  env);
    QVERIFY2(verify.exitCode == 0 && verify.out.isEmpty() && verify.err.isEmpty(),
             qPrintable(QStringLiteral("exit %1\n").arg(verify.exitCode) + verify.out + verify.err));

    QFile unit(root + prefix + QLatin1Char('/') + UnitPath());
    QVERIFY2(unit.open(QIODevice::ReadOnly), qPrintable(unit.fileName()));
    const QString text = QString::fromUtf8(unit.readAll());
    const QString exec = QStringLiteral("\nExecStart=%1/%2/polvek-read --config /etc/polvek/%i.conf --reconnect\n")
                             .arg(prefix, QLatin1String(POLVEK_BINDIR));
    QVERIFY2(text.contains(exec), qPrintable(text));
}

// The worked example of a service's config file is one text in the manual
// page and in the README, so what a reader copies from either is the same.
void TestInstall::configExample()
{
    if (!Programs().contains(QLatin1String("polvek-read")))
        QSKIP("polvek-read is not built here");
    const Run page = RunProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), installed(ManPath(QStringLiteral("polvek-read")))});
    QVERIFY2(page.exitCode == 0, qPrintable(page.err));
    const QStringList manExample = Block(RoffText(page.out), ExampleFirstLine, QStringLiteral(".RE"));
    QVERIFY2(manExample.size() > 3, "no config example in polvek-read(1)");

    QFile readme(QStringLiteral(POLVEK_SOURCE_DIR "/README.md"));
    QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.fileName()));
    const QStringList readmeExample = Block(QString::fromUtf8(readme.readAll()), ExampleFirstLine, QStringLiteral("EOF"));
    QCOMPARE(readmeExample, manExample);
}

// A service whose config sets limits is stopped with systemctl stop after a
// reading went outside them: the unit's own command, given that config, ends
// with a status the unit counts as clean, so the service is not marked failed.
// The config is the documents' example, with a simulated instrument for the
// adapter, a broker that refuses for the lab's, and a limit it is sure to cross.
void TestInstall::serviceStoppedAfterAlarm()
{
    if (!Programs().contains(QLatin1String("polvek-read")))
        QSKIP("polvek-read is not built here");
    QFile unit(installed(UnitPath()));
    QVERIFY2(unit.open(QIODevice::ReadOnly), qPrintable(unit.fileName()));
    const QString unitText = QString::fromUtf8(unit.readAll());
    const QRegularExpressionMatch exec =
        QRegularExpression(QStringLiteral("^ExecStart=(\\S+) (.*)$"), QRegularExpression::MultilineOption).match(unitText);
    QVERIFY2(exec.hasMatch(), qPrintable(unitText));
    QList<int> clean{0};
    for (auto m = QRegularExpression(QStringLiteral("^SuccessExitStatus=(.*)$"), QRegularExpression::MultilineOption)
                      .globalMatch(unitText);
         m.hasNext();)
        for (const QString &status : m.next().captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            clean << status.toInt();

    const Run page = RunProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), installed(ManPath(QStringLiteral("polvek-read")))});
    QVERIFY2(page.exitCode == 0, qPrintable(page.err));
    const QStringList example = Block(RoffText(page.out), ExampleFirstLine, QStringLiteral(".RE"));
    QVERIFY2(example.join(QLatin1Char('\n')).contains(QLatin1String("\nlimit = ")), "the example sets no limit");
    const QString state = temp_.filePath(QStringLiteral("state-bench3"));
    QVERIFY(QDir().mkpath(state));
    QFile config(temp_.filePath(QStringLiteral("bench3.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write((example.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    config.close();

    QStringList arguments = exec.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const qsizetype file = arguments.indexOf(QStringLiteral("/etc/polvek/%i.conf"));
    QVERIFY2(file >= 0, qPrintable(exec.captured(0)));
    arguments[file] = config.fileName();
    arguments << QStringLiteral("--port") << QStringLiteral("sim:KR-40:3") << QStringLiteral("--mqtt")
              << QStringLiteral("127.0.0.1:1") << QStringLiteral("--limit") << QStringLiteral("U_V=1000000:");
    QProcess p;
    p.setWorkingDirectory(state); // as the unit's WorkingDirectory: where a relative output lands
    p.start(installed(BinPath(QStringLiteral("polvek-read"))), arguments);
    QVERIFY2(p.waitForStarted(HangMs), qPrintable(p.errorString()));

    // Stopped once the CSV holds a reading outside its limits: a header that
    // ends in the alarm column, then a row whose alarm cell is not empty.
    auto alarmed = [&state] {
        for (const QString &name : QDir(state).entryList({QStringLiteral("*.csv")}, QDir::Files)) {
            QFile csv(QDir(state).filePath(name));
            if (!csv.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = QString::fromUtf8(csv.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (lines.isEmpty() || !lines.first().endsWith(QLatin1String(",alarm")))
                continue;
            for (const QString &row : lines.mid(1))
                if (!row.endsWith(QLatin1Char(',')))
                    return true;
        }
        return false;
    };
    QDeadlineTimer deadline(HangMs);
    while (!alarmed() && p.state() == QProcess::Running && !deadline.hasExpired())
        QTest::qWait(100);
    const bool sawAlarm = alarmed();
    p.terminate(); // what systemctl stop sends
    if (!p.waitForFinished(HangMs))
        p.kill();
    p.waitForFinished();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(sawAlarm, qPrintable(QStringLiteral("no reading outside its limits in ") + state + QLatin1Char('\n') + err));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(clean.contains(p.exitCode()),
             qPrintable(QStringLiteral("exit %1 fails the service\n").arg(p.exitCode()) + err));
}

void TestInstall::everyProgramNamed_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("where");
    for (const QString &p : Programs()) {
        QTest::addRow("%s in the package description", qPrintable(p)) << p << "description";
        QTest::addRow("%s in the metainfo", qPrintable(p)) << p << "metainfo";
        for (const QString &other : Programs())
            if (other != p)
                QTest::addRow("%s under SEE ALSO of %s(1)", qPrintable(p), qPrintable(other)) << p << other;
    }
}

// Whoever reads one of the package's texts learns of every program in it.
void TestInstall::everyProgramNamed()
{
    QFETCH(QString, program);
    QFETCH(QString, where);
    // The window's program is also named as the application, Polvek.
    const QRegularExpression named(QStringLiteral("(^|[^\\w-])%1([^\\w-]|$)").arg(QRegularExpression::escape(program)),
                                   QRegularExpression::CaseInsensitiveOption);
    QString text;
    if (where == QLatin1String("description")) {
        text = QRegularExpression(QStringLiteral("^Description: (.*(?:\\n .*)*)"), QRegularExpression::MultilineOption)
                   .match(debControl_)
                   .captured(1);
    } else if (where == QLatin1String("metainfo")) {
        QFile f(installed(MetainfoPath()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        text = QString::fromUtf8(f.readAll());
        QVERIFY2(text.contains(QStringLiteral("<binary>%1</binary>").arg(program)), qPrintable(program));
        text = text.section(QStringLiteral("<description>"), 1).section(QStringLiteral("</description>"), 0, 0);
    } else {
        const Run page = RunProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), installed(ManPath(where))});
        QVERIFY2(page.exitCode == 0, qPrintable(page.err));
        text = RoffText(page.out).section(QStringLiteral(".SH \"SEE ALSO\""), 1);
        QVERIFY2(!text.isEmpty(), qPrintable(where + QStringLiteral("(1) has no SEE ALSO")));
    }
    QVERIFY2(named.match(text).hasMatch(), qPrintable(program + QStringLiteral(" not named in ") + text));
}

// Debian's own checker finds no error in the package (a copyright file in the
// machine-readable format, a changelog, and the rest of its rules).
void TestInstall::lintian()
{
    const Run r = RunProgram(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), deb_});
    QVERIFY2(r.exitCode != -1, qPrintable(QStringLiteral("lintian did not run (Debian package lintian): ") + r.err));
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    QVERIFY2(!QRegularExpression(QStringLiteral("^E: "), QRegularExpression::MultilineOption).match(r.out).hasMatch(),
             qPrintable(r.out));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
