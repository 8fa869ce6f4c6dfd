// polvek-read's output as other tools treat it and as a service lives with it:
// the signals that end or poke a run, a file rotated or removed under it, and
// a disk that fills and frees under --reconnect. The built program runs
// against simulated instruments on pseudo-terminals.

#include "Instrument.h"
#include "PtyBench.h"
#include "PtyServer.h"
#include "ReadProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using polvek::sim::Instrument;

namespace {

constexpr int WaitMs = ReadProcessWaitMs;

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QByteArray Header = "time,elapsed_s,address,model,status,I_A\n";

// The rows of a CSV: lines that are not a header.
QList<QByteArray> Rows(const QByteArray &text)
{
    QList<QByteArray> out;
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty() && !line.startsWith("time,"))
            out << line;
    return out;
}

// Whole: every line ended, no zero byte; CSV: the header first, every line of
// its six cells, elapsed_s never going back; JSON lines: every line an object
// of the meter's reading; text: every line the meter's.
bool Whole(const QByteArray &text, const QString &format, QByteArray *why)
{
    if (!text.endsWith('\n') || text.contains('\0') || (format == "csv" && !text.startsWith(Header))) {
        *why = "not a whole file: " + text.left(200);
        return false;
    }
    if (format != "csv") {
        for (const QByteArray &line : Rows(text)) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            const bool ok = format == "jsonl"
                ? error.error == QJsonParseError::NoError && o.value(QStringLiteral("address")).toInt() == 1
                    && o.value(QStringLiteral("I_A")).isDouble()
                : line.startsWith("1 KR-11  I ") && line.endsWith(" mA");
            if (!ok) {
                *why = "a broken line: " + line;
                return false;
            }
        }
        return true;
    }
    double last = -1;
    for (const QByteArray &line : Rows(text)) {
        const QList<QByteArray> cells = line.split(',');
        if (cells.size() != 6 || cells[5].isEmpty()) {
            *why = "a broken row: " + line;
            return false;
        }
        const double elapsed = cells[1].toDouble();
        if (elapsed < last) {
            *why = "elapsed_s went back at: " + line;
            return false;
        }
        last = elapsed;
    }
    return true;
}

#define VERIFY_WHOLE_AS(text, format)                                                                                  \
    do {                                                                                                               \
        QByteArray why_;                                                                                               \
        QVERIFY2(Whole(text, format, &why_), why_.constData());                                                        \
    } while (false)
#define VERIFY_WHOLE(text) VERIFY_WHOLE_AS(text, QStringLiteral("csv"))

// The headers a file of format has: one for CSV, none for the line formats.
qsizetype Headers(const QString &format) { return format == "csv" ? 1 : 0; }

// The polls the --stats file counts for the one instrument; -1 when it is not there or not JSON.
int StatsPolls(const QString &path)
{
    const QJsonDocument doc = QJsonDocument::fromJson(ReadAll(path));
    const QJsonArray list = doc.object().value(QStringLiteral("instruments")).toArray();
    return list.size() == 1 ? list.at(0).toObject().value(QStringLiteral("polls")).toInt(-1) : -1;
}

} // namespace

class TestCliWriter : public QObject, PtyBench {
    Q_OBJECT
private slots:
    void init() { resetBench(); }

    void endings_data();
    void endings();
    void pipeReaderGone();
    void changedUnderTheRun_data();
    void changedUnderTheRun();
    void fullDiskUnderReconnect_data();
    void fullDiskUnderReconnect();
    void folderGoneUnderReconnect_data();
    void folderGoneUnderReconnect();
    void folderFileFollowsTheModel();

private:
    Instrument &meter()
    {
        Instrument &i = serve(0, 1); // a KR-11 at address 1
        i.hold(0, 2.5);
        return i;
    }
    QStringList common(const QString &stats) const
    {
        return {QStringLiteral("--port"), port(), QStringLiteral("--address"), QStringLiteral("1"),
                QStringLiteral("--interval"), QStringLiteral("50"), QStringLiteral("--stats"), stats};
    }
};

void TestCliWriter::endings_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM, file") << "csv" << int(SIGTERM) << true << 0;
    QTest::newRow("SIGINT, standard output") << "csv" << int(SIGINT) << false << 0;
    QTest::newRow("SIGQUIT, file") << "csv" << int(SIGQUIT) << true << 128 + SIGQUIT;
    QTest::newRow("SIGQUIT, standard output") << "csv" << int(SIGQUIT) << false << 128 + SIGQUIT;
    QTest::newRow("SIGHUP, standard output: nothing to open again") << "csv" << int(SIGHUP) << false << 128 + SIGHUP;
    QTest::newRow("SIGHUP, file: opened again, the run goes on") << "csv" << int(SIGHUP) << true << 0;
    QTest::newRow("JSON lines, SIGQUIT, standard output") << "jsonl" << int(SIGQUIT) << false << 128 + SIGQUIT;
    QTest::newRow("JSON lines, SIGHUP, file") << "jsonl" << int(SIGHUP) << true << 0;
    QTest::newRow("text, SIGHUP, file") << "text" << int(SIGHUP) << true << 0;
}

// Each way of ending leaves whole lines and the statistics, with an exit
// status that says which; SIGHUP with a file only opens it again.
void TestCliWriter::endings()
{
    QFETCH(QString, format);
    QFETCH(int, signal);
    QFETCH(bool, toFile);
    QFETCH(int, exitCode);
    meter();
    const QString file = dir_->filePath(QStringLiteral("run.") + format);
    const QString stats = dir_->filePath(QStringLiteral("run.json"));
    QStringList args = common(stats) << QStringLiteral("--format") << format;
    if (toFile)
        args << QStringLiteral("--output") << file;
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), args);
    QVERIFY(p.waitForStarted());
    QByteArray out;
    const auto rows = [&] {
        out += p.readAllStandardOutput();
        return Rows(toFile ? ReadAll(file) : out).size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(rows() >= 3, WaitMs);
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    if (signal == SIGHUP && toFile) {
        // Still running and writing to the same file, under its one header.
        const qsizetype before = rows();
        QTRY_VERIFY_WITH_TIMEOUT(rows() >= before + 3, WaitMs);
        QCOMPARE(p.state(), QProcess::Running);
        QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
    }
    QVERIFY(p.waitForFinished(WaitMs));
    out += p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == exitCode, err.constData());
    QCOMPARE(err, QByteArray());
    const QByteArray text = toFile ? ReadAll(file) : out;
    VERIFY_WHOLE_AS(text, format);
    QCOMPARE(text.count("time,"), Headers(format));
    // The statistics count every poll, the last written included.
    const int polls = StatsPolls(stats);
    QVERIFY2(polls >= Rows(text).size(), ReadAll(stats).constData());
}

// polvek-read | head: the reader of standard output goes away; the run ends
// as by SIGPIPE, quietly, with its statistics.
void TestCliWriter::pipeReaderGone()
{
    meter();
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty())
        QSKIP("needs bash for the pipeline's statuses");
    const QString stats = dir_->filePath(QStringLiteral("run.json"));
    QStringList args{QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" | head -n 4; exit ${PIPESTATUS[0]}"),
                     QStringLiteral(POLVEK_READ_EXE)};
    args += common(stats);
    const ReadProcessRun r = [&] {
        QProcess p;
        p.start(bash, args);
        ReadProcessRun out;
        if (!p.waitForFinished(WaitMs)) {
            p.kill();
            p.waitForFinished();
            return out;
        }
        out.exitCode = p.exitCode();
        out.out = p.readAllStandardOutput();
        out.err = p.readAllStandardError();
        return out;
    }();
    QVERIFY2(r.exitCode == 128 + SIGPIPE, r.err.constData());
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.out.count('\n'), 4);
    VERIFY_WHOLE(r.out);
    QVERIFY2(StatsPolls(stats) >= 3, ReadAll(stats).constData());
}

void TestCliWriter::changedUnderTheRun_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArray>("said"); // on standard error
    QTest::newRow("logrotate copytruncate") << "csv" << "copytruncate" << QByteArray("was cut short");
    QTest::newRow("removed") << "csv" << "remove" << QByteArray("was removed or renamed");
    QTest::newRow("renamed") << "csv" << "rename" << QByteArray("was removed or renamed");
    QTest::newRow("JSON lines, logrotate copytruncate") << "jsonl" << "copytruncate" << QByteArray("was cut short");
    QTest::newRow("JSON lines, removed") << "jsonl" << "remove" << QByteArray("was removed or renamed");
    QTest::newRow("text, renamed") << "text" << "rename" << QByteArray("was removed or renamed");
    // SIGHUP right after the move: a poll may still notice it first and say so.
    QTest::newRow("JSON lines, renamed, then SIGHUP") << "jsonl" << "rename+hup" << QByteArray("was removed or renamed");
}

// Done to the output under the run: noticed, and the readings go on in a new
// file at the path with its header; what was moved away stays as it was.
void TestCliWriter::changedUnderTheRun()
{
    QFETCH(QString, format);
    QFETCH(QString, what);
    QFETCH(QByteArray, said);
    meter();
    // (A rename followed by SIGHUP, as logrotate's postrotate does, is the
    // same at the next write; the recorder's own test tells the two apart.)
    const QString file = dir_->filePath(QStringLiteral("run.") + format);
    const QString moved = file + QStringLiteral(".1");
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), common(dir_->filePath(QStringLiteral("run.json")))
                                                 << QStringLiteral("--format") << format << QStringLiteral("--output")
                                                 << file);
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(file)).size() >= 3, WaitMs);
    if (what == "copytruncate") {
        QVERIFY(QFile::copy(file, moved));
        QVERIFY(QFile::resize(file, 0));
    } else if (what == "remove") {
        QVERIFY(QFile::remove(file));
    } else {
        QVERIFY(QFile::rename(file, moved));
        if (what == "rename+hup")
            QCOMPARE(::kill(pid_t(p.processId()), SIGHUP), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(file)).size() >= 3, WaitMs);
    QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
    QVERIFY(p.waitForFinished(WaitMs));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    if (!(what == "rename+hup" && err.isEmpty())) {
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.contains(said) && err.contains(file.toUtf8()), err.constData());
    }
    const QByteArray now = ReadAll(file);
    VERIFY_WHOLE_AS(now, format);
    QCOMPARE(now.count("time,"), Headers(format));
    if (what != "remove")
        VERIFY_WHOLE_AS(ReadAll(moved), format);
}

// A disk that fills under a service and frees again: a tmpfs of its own in a
// mount namespace of its own. The rows before are kept, the rows after are
// written after them, the process lives on and ends with 0 on SIGTERM.
void TestCliWriter::fullDiskUnderReconnect_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("CSV") << "csv";
    QTest::newRow("JSON lines") << "jsonl";
}

void TestCliWriter::fullDiskUnderReconnect()
{
    QFETCH(QString, format);
    meter();
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("a tmpfs of its own needs root and unshare");
    const QString mountPoint = dir_->filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(mountPoint));
    const QString script = QStringLiteral("mount -t tmpfs -o size=256k polvek-test \"$0\" && exec \"$@\"");
    const QString inside = QDir(mountPoint).filePath(QStringLiteral("run.") + format);
    QProcess p;
    p.start(QStringLiteral("unshare"),
            QStringList{QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                        QStringLiteral("sh"), QStringLiteral("-c"), script, mountPoint, QStringLiteral(POLVEK_READ_EXE)}
                + common(dir_->filePath(QStringLiteral("run.json")))
                << QStringLiteral("--format") << format << QStringLiteral("--reconnect") << QStringLiteral("--output")
                << inside);
    QVERIFY(p.waitForStarted());
    // The files as the program sees them, through its own root.
    const QString root = QStringLiteral("/proc/%1/root").arg(p.processId());
    const QString file = root + inside;
    const QString filler = root + QDir(mountPoint).filePath(QStringLiteral("filler"));
    QElapsedTimer clock;
    clock.start();
    while (Rows(ReadAll(file)).size() < 3) {
        if (p.state() == QProcess::NotRunning || clock.elapsed() > WaitMs) {
            const QByteArray err = p.readAllStandardError();
            if (err.contains("unshare") || err.contains("mount"))
                QSKIP(err.constData()); // no mount namespaces or tmpfs here
            QFAIL(err.constData());
        }
        QTest::qWait(50);
    }
    const QByteArray before = ReadAll(file);

    // Fill the disk.
    {
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
    }
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("trying again every"), WaitMs);
    QVERIFY2(err.contains("No space left on device") && err.contains(inside.toUtf8()), err.constData());
    QTest::qWait(1500);
    QCOMPARE(p.state(), QProcess::Running);
    const QByteArray during = ReadAll(file);

    // Space back.
    QVERIFY(QFile::remove(filler));
    QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("again after"), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(file)).size() >= Rows(during).size() + 5, WaitMs);
    QCOMPARE(p.state(), QProcess::Running);
    const QByteArray after = ReadAll(file); // read while the namespace is still there
    QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
    QVERIFY(p.waitForFinished(WaitMs));
    err += p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, err.constData());
    QVERIFY2(err.count('\n') == 2, err.constData()); // failing once, written again once
    QVERIFY(after.startsWith(before));
    QVERIFY(after.startsWith(during));
    VERIFY_WHOLE_AS(after, format);
    QCOMPARE(after.count("time,"), Headers(format));
}

void TestCliWriter::folderGoneUnderReconnect_data()
{
    QTest::addColumn<bool>("back"); // the folder is made again before the run ends
    QTest::newRow("made again: the readings go on in the next file") << true;
    QTest::newRow("still gone when the run ends: exit 6") << false;
}

// The output's folder taken away under a service: the run goes on; once the
// folder is back the readings go on in the next numbered file (the one
// written is gone); a run that ends before says what was not written.
void TestCliWriter::folderGoneUnderReconnect()
{
    QFETCH(bool, back);
    meter();
    const QString folder = dir_->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(folder));
    const QString file = QDir(folder).filePath(QStringLiteral("run.csv"));
    const QString next = QDir(folder).filePath(QStringLiteral("run-2.csv"));
    const QString stats = dir_->filePath(QStringLiteral("run.json"));
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), common(stats) << QStringLiteral("--reconnect") << QStringLiteral("--output")
                                                           << file);
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(file)).size() >= 3, WaitMs);
    // Gone at once, file and all (a removal could leave the folder for a moment without its file).
    QVERIFY(QDir().rename(folder, folder + QStringLiteral(".gone")));
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("trying again every"), WaitMs);
    QVERIFY2(err.contains(file.toUtf8()), err.constData());
    if (back) {
        QVERIFY(QDir().mkpath(folder));
        QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(next)).size() >= 3, WaitMs);
    } else {
        QTest::qWait(500);
    }
    QCOMPARE(p.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
    QVERIFY(p.waitForFinished(WaitMs));
    err += p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    if (back) {
        QVERIFY2(p.exitCode() == 0, err.constData());
        const QByteArray text = ReadAll(next);
        VERIFY_WHOLE(text);
        // Said: failing, where the readings went and why, written again.
        QVERIFY2(err.count('\n') == 3 && err.contains("went away while it could not be written")
                     && err.contains("again after"),
                 err.constData());
        QVERIFY(!QFileInfo::exists(file));
    } else {
        QVERIFY2(p.exitCode() == 6, err.constData());
        QVERIFY2(err.endsWith("not written\n") && err.contains("writing still failed when the run ended; "),
                 err.constData());
    }
    QVERIFY2(StatsPolls(stats) >= 3, ReadAll(stats).constData());
}

// A folder of files each named for its model: another model at the address
// starts a file named for it, not a numbered one under the old model's name.
void TestCliWriter::folderFileFollowsTheModel()
{
    Instrument &voltmeter = serve(3, 4); // a KR-21
    voltmeter.hold(0, 6.125);
    const QString folder = dir_->filePath(QStringLiteral("runs"));
    QVERIFY(QDir().mkpath(folder));
    const auto fileOf = [&](const char *model) {
        const QStringList names = QDir(folder).entryList({QStringLiteral("polvek-*-%1-adr4.csv").arg(QLatin1String(model))});
        return names.size() == 1 ? QDir(folder).filePath(names.front()) : QString();
    };
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), {QStringLiteral("--port"), port(), QStringLiteral("--address"),
                                               QStringLiteral("4"), QStringLiteral("--interval"), QStringLiteral("50"),
                                               QStringLiteral("--output"), folder});
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(fileOf("KR-21"))).size() >= 3, WaitMs);
    // The voltmeter leaves the address before a current meter takes it.
    voltmeter.setAddress(99);
    Instrument &meter = serve(2, 4); // a KR-13
    meter.hold(0, 2.75);
    QTRY_VERIFY_WITH_TIMEOUT(Rows(ReadAll(fileOf("KR-13"))).size() >= 3, WaitMs);
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY(p.waitForFinished(WaitMs));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    const QByteArray first = ReadAll(fileOf("KR-21"));
    const QByteArray second = ReadAll(fileOf("KR-13"));
    QVERIFY(first.startsWith("time,elapsed_s,address,model,status,U_V\n"));
    QVERIFY(second.startsWith(Header)); // I_A
    QCOMPARE(first.count("time,"), 1);
    QCOMPARE(second.count("time,"), 1);
    QCOMPARE(first.count(",KR-13,"), 0);
    QCOMPARE(second.count(",KR-21,"), 0);
    QCOMPARE(second.count(",KR-13,"), Rows(second).size());
    QVERIFY2(err.count('\n') == 1 && err.contains("address 4 now answers as a KR-13")
                 && err.contains(fileOf("KR-13").toUtf8()),
             err.constData());
}

QTEST_GUILESS_MAIN(TestCliWriter)
#include "test_cli_writer.moc"
