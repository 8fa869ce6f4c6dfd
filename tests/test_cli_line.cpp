// polvek-read's command line as people type it: short options, the config
// file under the command line, the line formats (JSON lines, text), the help,
// a mistyped option, --count among silent addresses, and one language for
// --trace whatever the locale. Against simulated instruments on a
// pseudo-terminal.

#include "Instrument.h"
#include "PtyBench.h"
#include "PtyServer.h"
#include "ReadProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <cmath>

using polvek::sim::Instrument;

namespace {

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The rows after the header, split at commas (no cell of polvek-read's CSV needs quotes).
QList<QStringList> Rows(const QByteArray &csv)
{
    QList<QStringList> out;
    const QList<QByteArray> lines = csv.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines[i].isEmpty())
            out << QString::fromUtf8(lines[i]).split(u',');
    return out;
}

// Rows of address that carry a status word: readings, not rows of silence.
int ReadingsOf(const QList<QStringList> &rows, int address)
{
    int n = 0;
    for (const QStringList &r : rows)
        n += r.value(2) == QString::number(address) && !r.value(4).isEmpty();
    return n;
}

QString Hex4(int status) { return QString::asprintf("%04X", unsigned(status)); }

bool HasCyrillic(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x04FF; });
}

} // namespace

class TestCliLine : public QObject, PtyBench {
    Q_OBJECT

private slots:
    void init() { resetBench(); }
    void commandLineOverFile_data();
    void commandLineOverFile();
    void shortOptions();
    void quiet();
    void jsonLines();
    void textLines_data();
    void textLines();
    void formatRefused_data();
    void formatRefused();
    void countAmongSilentAddresses();
    void mistypedOption_data();
    void mistypedOption();
    void help();
    void traceSpeaksEnglish_data();
    void traceSpeaksEnglish();

private:
    QString file(const char *name) const { return dir_->filePath(QString::fromLatin1(name)); }
    QString writeConfig(const QString &text)
    {
        const QString path = file("bench.conf");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        f.write(QString(text).replace(QStringLiteral("%PORT%"), port()).toUtf8());
        return path;
    }
};

// Each option that excludes another replaces the file's other one; before,
// the pair was refused as given together (exit 2).
void TestCliLine::commandLineOverFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("arguments"); // besides --config
    QTest::addColumn<QList<int>>("addresses");  // those read
    QTest::addColumn<int>("readings");          // of each address; -1: some, ended by the duration

    QTest::newRow("--count over the file's duration")
        << QStringLiteral("port = %PORT%\naddress = 4\nduration = 3600\ninterval = 50\n") << QStringList{"--count", "3"}
        << QList<int>{4} << 3;
    // A count the run could not reach before the test gives up: only the duration ends it.
    QTest::newRow("--duration over the file's count")
        << QStringLiteral("port = %PORT%\naddress = 4\ncount = 1000000\ninterval = 50\n")
        << QStringList{"--duration", "0.5"} << QList<int>{4} << -1;
    QTest::newRow("--all over the file's address list")
        << QStringLiteral("port = %PORT%\naddress = 4\ninterval = 50\n") << QStringList{"--all", "--to", "9", "-c", "4"}
        << QList<int>{4, 7} << 0;
    QTest::newRow("--address over the file's all and its range")
        << QStringLiteral("port = %PORT%\nall = true\nfrom = 0\nto = 9\ninterval = 50\n")
        << QStringList{"--address", "7", "--count", "2"} << QList<int>{7} << 2;
    QTest::newRow("the short options replace as the long ones do")
        << QStringLiteral("port = %PORT%\nall = true\nduration = 3600\ninterval = 50\n") << QStringList{"-a", "4", "-c", "2"}
        << QList<int>{4} << 2;
}

void TestCliLine::commandLineOverFile()
{
    QFETCH(QString, text);
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, addresses);
    QFETCH(int, readings);
    serve(3, 4).hold(0, 6.25);
    serve(3, 7).hold(0, 6.25);
    const ReadProcessRun r = RunRead(QStringList{"--config", writeConfig(text)} + arguments);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QStringList> rows = Rows(r.out);
    QSet<int> seen;
    for (const QStringList &row : rows)
        seen.insert(row.value(2).toInt());
    QCOMPARE(seen, QSet<int>(addresses.cbegin(), addresses.cend()));
    if (readings > 0)
        for (int a : addresses)
            QCOMPARE(ReadingsOf(rows, a), readings);
    if (readings < 0)
        QVERIFY(!rows.isEmpty());
    if (readings == 0) // --count over several: the readings of all together
        QCOMPARE(ReadingsOf(rows, 4) + ReadingsOf(rows, 7), 4);
}

// The short names do what the long ones do.
void TestCliLine::shortOptions()
{
    serve(3, 4).hold(0, 6.25);
    const QString out = file("out.csv");
    const ReadProcessRun r = RunRead({"-p", port(), "-a", "4", "-c", "3", "-o", out, "--interval", "50"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(r.out, QByteArray());
    const QList<QStringList> rows = Rows(ReadFile(out));
    QCOMPARE(rows.size(), 3);
    QCOMPARE(ReadingsOf(rows, 4), 3);
    QCOMPARE(rows[0].value(5), QStringLiteral("6.25"));

    // -d: a duration ends the run; -o - is standard output.
    const ReadProcessRun d = RunRead({"-p", port(), "-a", "4", "-d", "0.3", "-o", "-", "--interval", "50"});
    QVERIFY2(d.exitCode == 0, d.err.constData());
    QVERIFY(ReadingsOf(Rows(d.out), 4) >= 1);
}

// -q keeps notices off standard error; warnings and errors stay.
void TestCliLine::quiet()
{
    serve(3, 4);
    // A file not ours: with --append the readings go to out-2.csv, which is said.
    const QString out = file("out.csv");
    {
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a recording\n");
    }
    const QStringList args{"-p", port(), "-a", "4", "-c", "1", "-o", out, "--append"};
    const ReadProcessRun loud = RunRead(args);
    QVERIFY2(loud.exitCode == 0, loud.err.constData());
    QVERIFY2(loud.err.contains("out-2.csv"), loud.err.constData());
    const ReadProcessRun quiet = RunRead(args + QStringList{"-q"});
    QVERIFY2(quiet.exitCode == 0, quiet.err.constData());
    QCOMPARE(quiet.err, QByteArray());
    QCOMPARE(Rows(ReadFile(file("out-2.csv"))).size(), 2); // both runs wrote
    // An error is still said.
    const ReadProcessRun failed = RunRead({"-q", "-p", file("no-such-port")});
    QCOMPARE(failed.exitCode, 3);
    QVERIFY(!failed.err.isEmpty());
}

// Each line parses back as a JSON object holding what the simulated
// instrument sent; a silent address's lines say only that it was asked.
void TestCliLine::jsonLines()
{
    Instrument &kr40 = serve(7, 1);
    kr40.setAc(true);
    // Exact in binary: the single the instrument sends is the same double.
    const std::pair<const char *, double> held[] = {{"P_W", 1150.5}, {"U_V", 229.75}, {"I_A", 5.125},
                                                    {"PF", 0.875},   {"F_Hz", 50.0}};
    for (const auto &[q, v] : {std::pair{0, 1150.5}, {1, 229.75}, {2, 5.125}, {3, 0.875}, {4, 50.0}})
        kr40.hold(q, v);
    const ReadProcessRun r =
        RunRead({"-p", port(), "-a", "1,5", "-c", "3", "--format", "jsonl", "--interval", "50", "--limit", "U_V=220:240"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(r.out.endsWith('\n'));
    static const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"));
    int readings = 0;
    for (const QByteArray &line : r.out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        QVERIFY2(time.match(o.value("time").toString()).hasMatch(), line.constData());
        const int address = o.value("address").toInt(-1);
        QVERIFY2(address == 1 || address == 5, line.constData());
        if (address == 5) {
            QVERIFY2(o.value("model").isNull(), line.constData());
            QVERIFY(!o.contains("U_V"));
            continue;
        }
        ++readings;
        QCOMPARE(o.value("model").toString(), QStringLiteral("KR-40"));
        QCOMPARE(o.value("status").toString(), Hex4(kr40.statusWord()));
        for (const auto &[name, value] : held)
            QCOMPARE(o.value(QLatin1String(name)).toDouble(), value);
        QCOMPARE(o.value("alarm").toArray(), QJsonArray());
    }
    QCOMPARE(readings, 3);
}

// A line a reading for a person: the window's readouts, formatted for the
// range (KR-31 at current range 0, voltage range 2: power 4 decimals, voltage
// and current 3), in one language with a decimal point whatever the locale.
void TestCliLine::textLines_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("English") << "en_US.UTF-8";
    QTest::newRow("C") << "C.UTF-8";
    QTest::newRow("Russian") << "ru_RU.UTF-8";
}

void TestCliLine::textLines()
{
    QFETCH(QString, locale);
    Instrument &kr31 = serve(5, 3);
    kr31.setRanges(0, 2);
    kr31.hold(0, 12.5);
    kr31.hold(1, 230.5);
    kr31.hold(2, 50);
    const QString out = file("run.txt");
    const ReadProcessRun r = RunRead({"-p", port(), "-a", "3", "-c", "2", "--format", "text", "-o", out, "--limit",
                                      "U_V=:230"},
                                     {{"LC_ALL", locale}, {"LANG", locale}});
    QCOMPARE(r.exitCode, 7);
    const QString expected = QStringLiteral("3 KR-31  P 12.5000 Wt  U 230.500 V  I 50.000 mA  alarm U_V>230\n");
    QCOMPARE(QString::fromUtf8(ReadFile(out)), expected + expected);
    QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("polvek-read: 2 of 2 readings were outside their limits\n"));

    // --append goes on after the last whole line: one cut short is dropped.
    {
        QFile f(out);
        QVERIFY(f.open(QIODevice::Append));
        f.write("3 KR-31  P 12.50");
    }
    const ReadProcessRun again =
        RunRead({"-p", port(), "-a", "3", "-c", "1", "--format", "text", "-o", out, "--append"}, {{"LC_ALL", locale}});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QCOMPARE(QString::fromUtf8(ReadFile(out)),
             expected + expected + QStringLiteral("3 KR-31  P 12.5000 Wt  U 230.500 V  I 50.000 mA\n"));
}

// The line formats go to standard output or one file (rotated or not); a
// folder's files are CSV recordings.
void TestCliLine::formatRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("err");
    QTest::newRow("unknown") << QStringList{"--format", "xml"} << "--format must be csv, jsonl or text, not 'xml'";
    QTest::newRow("with --search") << QStringList{"--search", "--format", "text"} << "--format does not go with --search";
}

void TestCliLine::formatRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    const ReadProcessRun r = RunRead(QStringList{"-p", "sim:KR-21"} + arguments);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("polvek-read: ") + err + u'\n');
    QCOMPARE(r.out, QByteArray());
    // A folder, made here so it is one.
    const ReadProcessRun folder = RunRead({"-p", "sim:KR-21", "--format", "text", "-o", dir_->path()});
    QCOMPARE(folder.exitCode, 2);
    QVERIFY2(folder.err.contains("is a folder, which takes CSV only"), folder.err.constData());
}

// Six addresses, five of them silent: --count 10 is ten readings of the one
// that answers, whatever rows of silence come between.
void TestCliLine::countAmongSilentAddresses()
{
    serve(3, 4).hold(0, 6.25);
    const ReadProcessRun r = RunRead({"-p", port(), "-a", "4,10,11,12,13,14", "-c", "10", "--interval", "50"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QStringList> rows = Rows(r.out);
    QCOMPARE(ReadingsOf(rows, 4), 10);
    // The silent ones were asked, and their rows hold no reading.
    for (int a : {10, 11, 12, 13, 14})
        QCOMPARE(ReadingsOf(rows, a), 0);
    QVERIFY(rows.size() > 10);
}

void TestCliLine::mistypedOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("config"); // a file's text, when the mistake is there
    QTest::addColumn<QString>("err");
    QTest::newRow("a letter left out") << QStringList{"--cont", "3"} << QString()
                                       << "unknown option --cont; did you mean --count?";
    QTest::newRow("a letter doubled") << QStringList{"--addresss", "3"} << QString()
                                      << "unknown option --addresss; did you mean --address?";
    QTest::newRow("two letters swapped") << QStringList{"--outptu", "x"} << QString()
                                         << "unknown option --outptu; did you mean --output?";
    QTest::newRow("a name shortened") << QStringList{"--dur", "5"} << QString()
                                      << "unknown option --dur; did you mean --duration?";
    QTest::newRow("nothing near") << QStringList{"--baudrate", "9600"} << QString()
                                  << "unknown option --baudrate (see --help)";
    QTest::newRow("an unknown short option") << QStringList{"-x"} << QString() << "unknown option -x (see --help)";
    QTest::newRow("a key of the config file") << QStringList() << QStringLiteral("port = sim:KR-21\ncont = 3\n")
                                              << "%FILE%:2: unknown key 'cont'; did you mean count?";
}

void TestCliLine::mistypedOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, config);
    QFETCH(QString, err);
    QStringList args = QStringList{"-p", "sim:KR-21"} + arguments;
    if (!config.isEmpty()) {
        const QString path = writeConfig(config);
        args = QStringList{"--config", path};
        err.replace(QStringLiteral("%FILE%"), path);
    }
    const ReadProcessRun r = RunRead(args);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("polvek-read: ") + err + u'\n');
    QCOMPARE(r.out, QByteArray());
}

// --help fits a screen and names only options there are; --help-all has
// every option and the rest.
void TestCliLine::help()
{
    const ReadProcessRun brief = RunRead({"--help"});
    QCOMPARE(brief.exitCode, 0);
    const QString text = QString::fromUtf8(brief.out);
    QVERIFY2(text.count(u'\n') <= 60, qPrintable(text));
    for (const char *shortName : {"-p, --port", "-a, --address", "-c, --count", "-d, --duration", "-o, --output",
                                  "-q, --quiet", "--format", "--help-all"})
        QVERIFY2(text.contains(QLatin1String(shortName)), shortName);

    const ReadProcessRun all = RunRead({"--help-all"});
    QCOMPARE(all.exitCode, 0);
    const QString full = QString::fromUtf8(all.out);
    QVERIFY(full.count(u'\n') > 100);
    for (const QString &section : {QStringLiteral("Exit status:"), QStringLiteral("Config file:")})
        QVERIFY(full.contains(section));
    // Every option the short help names is one --help-all lists.
    static const QRegularExpression option(QStringLiteral(R"((?<![\w-])--([a-z][a-z-]+))"));
    for (auto it = option.globalMatch(text); it.hasNext();) {
        const QString name = it.next().captured(1);
        QVERIFY2(full.contains(QStringLiteral("--%1 ").arg(name)) || full.contains(QStringLiteral("--%1\n").arg(name))
                     || full.contains(QStringLiteral("--%1,").arg(name)) || full.contains(QStringLiteral("--%1 <").arg(name)),
                 qPrintable(name));
    }
}

// --trace in the same language as every other message: English under an
// English or C locale, and under a Russian one too, numbers with a point.
void TestCliLine::traceSpeaksEnglish_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("C.UTF-8") << "C.UTF-8";
    QTest::newRow("Russian") << "ru_RU.UTF-8";
}

void TestCliLine::traceSpeaksEnglish()
{
    QFETCH(QString, locale);
    Instrument &kr21 = serve(3, 2);
    kr21.setRanges(0, 1);
    const ReadProcessRun r = RunRead({"-p", port(), "-a", "2", "-c", "2", "--trace", "--set", "range-u=7,5V"},
                                     {{"LC_ALL", locale}, {"LANG", locale}});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(kr21.rangeU(), 0); // the range was set, and its frame traced
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(!HasCyrillic(err), qPrintable(err));
    // The range frame names the range as the lists do, with a point.
    QVERIFY2(err.contains(QStringLiteral("P ranges: U 7.5 V")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("R read: status and main quantity, address 2")), qPrintable(err));
    static const QRegularExpression reply(QStringLiteral(R"(\treply( in \d+ ms)?: status [0-9A-F]{4}, voltage )"));
    QVERIFY2(reply.match(err).hasMatch(), qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("7,5")), qPrintable(err));

    // A range the model does not have lists its ranges with a point too.
    const ReadProcessRun refused = RunRead({"-p", port(), "-a", "2", "-c", "1", "--set", "range-u=150V"},
                                           {{"LC_ALL", locale}, {"LANG", locale}});
    QCOMPARE(refused.exitCode, 2);
    QVERIFY2(refused.err.contains("its ranges: 7.5 V, 15 V, 30 V, 60 V"), refused.err.constData());
}

QTEST_GUILESS_MAIN(TestCliLine)
#include "test_cli_line.moc"
