// A recording that outlives what happens to its files and its clock: a wall
// clock stepped under it, a file cut short, removed or renamed, a write that
// fails and later succeeds, a model change in a folder. Readings are fed
// directly, their wall and monotonic times chosen by the test.
#include "CsvRecorder.h"
#include "ReadingSamples.h"
#include "Recording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/resource.h>

using namespace polvek;

namespace {

constexpr qint64 T0 = 1797332587215; // 2026-12-15T11:03:07.215Z, 14:03:07 in MSK-3
constexpr qint64 Day = 24 * 3600 * 1000;
constexpr int RetryMs = 50; // the recorder's retry made short, so the tests wait little

QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A KR-11 reading (one column, I_A) at wall time utcMs and monotonic time steadyMs.
Reading At(qint64 utcMs, qint64 steadyMs, double mA)
{
    Reading r = MakeReading(utcMs, 3, 0, 0x0007, "v", {mA});
    r.steadyMs = steadyMs;
    return r;
}

// One line of a recording as a test reads it back: the reading it holds (the
// mA it was made with; -1 for a line that does not read back), its time, and
// elapsed_s (CSV only).
struct Line {
    int value = -1;
    qint64 timeUtcMs = 0;
    QString elapsed;
};

// The lines under the header(s) of a CSV file, or the lines of a JSON lines
// file, each object parsed back.
QList<Line> Lines(const QByteArray &text)
{
    QList<Line> out;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty() || line.startsWith("time,"))
            continue;
        Line l;
        if (line.startsWith('{')) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            if (error.error == QJsonParseError::NoError && o.value(QLatin1String("I_A")).isDouble()) {
                l.value = qRound(o.value(QLatin1String("I_A")).toDouble() * 1000);
                l.timeUtcMs = QDateTime::fromString(o.value(QLatin1String("time")).toString(), Qt::ISODateWithMs)
                                  .toMSecsSinceEpoch();
            }
        } else {
            const QStringList cells = QString::fromLatin1(line).split(u',');
            if (cells.size() == 6) {
                l.value = qRound(cells.last().toDouble() * 1000);
                l.timeUtcMs = QDateTime::fromString(cells[0], Qt::ISODateWithMs).toMSecsSinceEpoch();
                l.elapsed = cells[1];
            }
        }
        out << l;
    }
    return out;
}

// The readings a file holds, as the mA they were made with.
QList<int> Values(const QByteArray &text)
{
    QList<int> out;
    for (const Line &l : Lines(text))
        out << l.value;
    return out;
}

const QByteArray Header = "time,elapsed_s,address,model,status,I_A\n";

// Begins as a file of format does: CSV with its one header, JSON lines with
// none, and nothing but whole lines, no zero byte.
bool Headed(const QByteArray &text, LineFormat format)
{
    if (text.contains('\0') || (!text.isEmpty() && !text.endsWith('\n')))
        return false;
    if (format == LineFormat::Csv)
        return text.startsWith(Header) && text.count("time,") == 1;
    return !text.contains("time,");
}

// name (run.csv, run-2.csv...) as a recording of format names it.
QString Named(QString name, LineFormat format)
{
    return format == LineFormat::Jsonl ? name.replace(QLatin1String(".csv"), QLatin1String(".jsonl")) : name;
}

QList<int> Range(int from, int to)
{
    QList<int> out;
    for (int i = from; i <= to; ++i)
        out << i;
    return out;
}

} // namespace

class TestWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("TZ", "MSK-3");
        ::tzset();
    }

    // The wall clock set forward or back under a run: elapsed_s follows the
    // monotonic clock the readings carry (the oracle: 200 ms apart, always),
    // time follows the wall clock, and no row lands in the file of a day
    // before the last one written.
    void clockSteps_data()
    {
        QTest::addColumn<LineFormat>("format");
        QTest::addColumn<qint64>("step");
        QTest::addColumn<QStringList>("files"); // with the readings (1-based) each holds
        QTest::addColumn<QList<QList<int>>>("held");
        QTest::newRow("3 days forward") << LineFormat::Csv << 3 * Day
                                        << QStringList{"run-2026-12-15.csv", "run-2026-12-18.csv"}
                                        << QList<QList<int>>{Range(1, 5), Range(6, 10)};
        QTest::newRow("3 days back") << LineFormat::Csv << -3 * Day << QStringList{"run-2026-12-15.csv"}
                                     << QList<QList<int>>{Range(1, 10)};
        QTest::newRow("forward, then back") << LineFormat::Csv << 0LL
                                            << QStringList{"run-2026-12-15.csv", "run-2026-12-18.csv"}
                                            << QList<QList<int>>{Range(1, 3), Range(4, 10)};
        QTest::newRow("JSON lines, forward, then back") << LineFormat::Jsonl << 0LL
                                                        << QStringList{"run-2026-12-15.csv", "run-2026-12-18.csv"}
                                                        << QList<QList<int>>{Range(1, 3), Range(4, 10)};
    }

    void clockSteps()
    {
        QFETCH(LineFormat, format);
        QFETCH(qint64, step);
        QFETCH(QStringList, files);
        QFETCH(QList<QList<int>>, held);
        for (QString &f : files)
            f = Named(f, format);
        QTemporaryDir dir;
        CsvRecorder recorder;
        recorder.setFormat(format);
        recorder.setRotation(Rotation::Daily);
        recorder.setClock([] { return T0; });
        QVERIFY(recorder.start(dir.filePath(Named("run.csv", format))));
        // Ten readings 200 ms apart on the monotonic clock; the wall clock steps as the row says.
        QList<qint64> wall;
        for (int i = 0; i < 10; ++i) {
            qint64 offset = 0;
            if (step != 0)
                offset = i >= 5 ? step : 0;
            else
                offset = i >= 3 && i < 6 ? 3 * Day : i >= 6 ? -Day : 0; // forward 3 days, then back to a day before
            wall << T0 + 200 * i + offset;
            recorder.add(At(wall.back(), 5000 + 200 * i, i + 1));
        }
        recorder.stop();

        QStringList present = QDir(dir.path()).entryList(QDir::Files);
        QCOMPARE(present, files);
        QList<Line> all;
        for (qsizetype f = 0; f < files.size(); ++f) {
            const QByteArray text = Read(dir.filePath(files[f]));
            QVERIFY2(Headed(text, format), text.constData());
            QCOMPARE(Values(text), held[f]);
            all += Lines(text);
        }
        QCOMPARE(all.size(), 10);
        for (const Line &l : all) {
            const int i = l.value - 1;
            // The time column keeps the wall clock; elapsed_s the monotonic one.
            QCOMPARE(l.timeUtcMs, wall[i]);
            if (format == LineFormat::Csv)
                QCOMPARE(l.elapsed, QString::number(0.2 * i, 'f', 3));
        }
    }

    // The step is said once, with its size and sign, whether recording or not.
    void clockStepIsSaidOnce()
    {
        Recording recording;
        QSignalSpy steps(&recording, &Recording::clockStepped);
        const qint64 offsets[] = {0, 0, 3 * Day, 3 * Day, 3 * Day, 0, 0, 400, 800};
        for (int i = 0; i < int(std::size(offsets)); ++i)
            recording.add(At(T0 + 200 * i + offsets[i], 200 * i, 1));
        // Slews below a second (400 ms, then 400 more) are no step.
        QCOMPARE(steps.count(), 2);
        QCOMPARE(steps.at(0).at(0).toLongLong(), 3 * Day);
        QCOMPARE(steps.at(1).at(0).toLongLong(), -3 * Day);
        QCOMPARE(steps.at(1).at(1).toLongLong(), T0 + 200 * 5);
    }

    // Done to the file under the recording: the next reading goes to a new
    // file at the path with its header; what was there before is not touched
    // (the copy, the renamed file), and nothing is written past the cut.
    void changedUnder_data()
    {
        QTest::addColumn<LineFormat>("format");
        QTest::addColumn<QString>("what");
        QTest::newRow("copied and truncated (logrotate copytruncate)") << LineFormat::Csv << "copytruncate";
        QTest::newRow("removed") << LineFormat::Csv << "remove";
        QTest::newRow("renamed") << LineFormat::Csv << "rename";
        QTest::newRow("renamed, then SIGHUP's reopen") << LineFormat::Csv << "rename+reopen";
        QTest::newRow("reopen with nothing done to it") << LineFormat::Csv << "reopen";
        QTest::newRow("JSON lines, copied and truncated") << LineFormat::Jsonl << "copytruncate";
        QTest::newRow("JSON lines, renamed, then SIGHUP's reopen") << LineFormat::Jsonl << "rename+reopen";
        QTest::newRow("JSON lines, reopen with nothing done to it") << LineFormat::Jsonl << "reopen";
    }

    void changedUnder()
    {
        QFETCH(LineFormat, format);
        QFETCH(QString, what);
        QTemporaryDir dir;
        const QString path = dir.filePath(Named("run.csv", format));
        const QString moved = path + ".1";
        CsvRecorder recorder;
        recorder.setFormat(format);
        recorder.setLanguage(TextLanguage::English);
        QSignalSpy said(&recorder, &CsvRecorder::redirected);
        QVERIFY(recorder.start(path));
        for (int i = 1; i <= 3; ++i)
            recorder.add(At(T0 + 200 * i, 200 * i, i));
        const QByteArray before = Read(path);
        if (what == "copytruncate") {
            QVERIFY(QFile::copy(path, moved));
            QVERIFY(QFile::resize(path, 0));
        } else if (what == "remove") {
            QVERIFY(QFile::remove(path));
        } else if (what.startsWith("rename")) {
            QVERIFY(QFile::rename(path, moved));
        }
        if (what.endsWith("reopen"))
            recorder.reopen();
        for (int i = 4; i <= 6; ++i)
            recorder.add(At(T0 + 200 * i, 200 * i, i));
        recorder.stop();

        const QByteArray now = Read(path);
        QVERIFY2(Headed(now, format), now.constData());
        if (what == "reopen") {
            QCOMPARE(Values(now), Range(1, 6));
            QVERIFY(now.startsWith(before));
            QCOMPARE(said.count(), 0);
            return;
        }
        QCOMPARE(Values(now), Range(4, 6));
        // elapsed_s counts on across the new file, as across a rotation.
        if (format == LineFormat::Csv)
            QCOMPARE(Lines(now).first().elapsed, QStringLiteral("0.600"));
        if (what != "remove")
            QCOMPARE(Read(moved), before);
        // Said once, naming the file; a reopen asked for is not news.
        if (what == "rename+reopen") {
            QCOMPARE(said.count(), 0);
        } else {
            QCOMPARE(said.count(), 1);
            const QString message = said.at(0).at(0).toString();
            QVERIFY2(message.contains(QDir::toNativeSeparators(path)), qPrintable(message));
        }
    }

    // Noticed without a reading to write, within a few seconds.
    void changeNoticedByItself()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("run.csv");
        CsvRecorder recorder;
        recorder.setLanguage(TextLanguage::English);
        QSignalSpy said(&recorder, &CsvRecorder::redirected);
        QVERIFY(recorder.start(path));
        recorder.add(At(T0, 0, 1));
        QVERIFY(QFile::resize(path, 0));
        QTRY_COMPARE_WITH_TIMEOUT(said.count(), 1, 3 * CsvRecorder::WatchEveryMs);
        QVERIFY2(said.at(0).at(0).toString().contains(QLatin1String("was cut short")),
                 qPrintable(said.at(0).at(0).toString()));
        recorder.add(At(T0 + 200, 200, 2));
        recorder.stop();
        QCOMPARE(Read(path), Header + "2026-12-15T14:03:07.415+03:00,0.200,3,KR-11,0007,0.002\n");
    }

    // A write that fails, kept trying: the readings before stay, the first of
    // the outage wait and are written once it can be, the rest are counted,
    // and it is said once each way.
    void keepsTrying_data()
    {
        QTest::addColumn<LineFormat>("format");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("during");  // readings while it fails
        QTest::addColumn<QString>("where"); // the file the readings go on in
        const LineFormat csv = LineFormat::Csv;
        const LineFormat jsonl = LineFormat::Jsonl;
        QTest::newRow("file size limit, a few readings") << csv << "limit" << 5 << "run.csv";
        QTest::newRow("file size limit, more than are held")
            << csv << "limit" << CsvRecorder::HeldReadings + 7 << "run.csv";
        QTest::newRow("folder removed and made again") << csv << "folder" << 5 << "run-2.csv";
        QTest::newRow("file replaced by one not ours") << csv << "foreign" << 5 << "run-2.csv";
        QTest::newRow("JSON lines, file size limit") << jsonl << "limit" << 5 << "run.csv";
        QTest::newRow("JSON lines, folder removed and made again") << jsonl << "folder" << 5 << "run-2.csv";
        QTest::newRow("JSON lines, file replaced by one not ours") << jsonl << "foreign" << 5 << "run-2.csv";
    }

    void keepsTrying()
    {
        QFETCH(LineFormat, format);
        QFETCH(QString, fault);
        QFETCH(int, during);
        QFETCH(QString, where);
        where = Named(where, format);
        QTemporaryDir top;
        const QString dir = top.filePath("sub");
        QVERIFY(QDir().mkpath(dir));
        const QString path = QDir(dir).filePath(Named("run.csv", format));
        CsvRecorder recorder;
        recorder.setFormat(format);
        recorder.setLanguage(TextLanguage::English);
        recorder.setKeepTrying(true, RetryMs);
        QSignalSpy failing(&recorder, &CsvRecorder::failing);
        QSignalSpy recovered(&recorder, &CsvRecorder::recovered);
        QSignalSpy failed(&recorder, &CsvRecorder::failed);
        QVERIFY(recorder.start(path));
        int n = 0;
        const auto add = [&] {
            ++n;
            recorder.add(At(T0 + 200 * n, 200 * n, n));
        };
        for (int i = 0; i < 3; ++i)
            add();
        const QByteArray before = Read(path);

        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &saved); });
        int error = 0;
        if (fault == "limit") {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            small.rlim_cur = rlim_t(before.size() + 10); // not room for another whole line
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            error = EFBIG;
        } else {
            QVERIFY(QDir(dir).removeRecursively());
            error = ENOENT;
        }
        for (int i = 0; i < during; ++i)
            add();
        QVERIFY(recorder.isRecording());
        QCOMPARE(failed.count(), 0);
        QCOMPARE(failing.count(), 1);
        const QString message = failing.at(0).at(0).toString();
        QVERIFY2(message.contains(QDir::toNativeSeparators(path)) && message.contains(QString::fromLocal8Bit(std::strerror(error))),
                 qPrintable(message));
        // Still failing after a few attempts: said only once.
        QTest::qWait(4 * RetryMs);
        QCOMPARE(failing.count(), 1);
        QCOMPARE(recovered.count(), 0);

        // Room again.
        if (fault == "limit") {
            ::setrlimit(RLIMIT_FSIZE, &saved);
        } else {
            QVERIFY(QDir().mkpath(dir));
            if (fault == "foreign") {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("somebody else's notes\n");
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(recovered.count(), 1, 20 * RetryMs + 5000);
        for (int i = 0; i < 2; ++i)
            add();
        recorder.stop();

        const int lost = std::max(0, during - CsvRecorder::HeldReadings);
        const QString said = recovered.at(0).at(0).toString();
        QVERIFY2(said.contains(QDir::toNativeSeparators(QDir(dir).filePath(where))), qPrintable(said));
        QVERIFY2(lost == 0 ? said.endsWith(QLatin1String("no reading was lost"))
                           : said.endsWith(QStringLiteral("%1 readings were not written").arg(lost)),
                 qPrintable(said));
        // Every reading written once, in order, but those counted as lost.
        QList<int> expected = Range(1, 3 + std::min(during, int(CsvRecorder::HeldReadings)));
        expected += Range(3 + during + 1, n);
        const QByteArray text = Read(QDir(dir).filePath(where));
        QVERIFY2(Headed(text, format), text.constData());
        if (where == Named("run.csv", format)) {
            QVERIFY(text.startsWith(before)); // never replaced, never cut
            QCOMPARE(Values(text), expected);
        } else {
            QCOMPARE(Values(text), expected.mid(3));
            if (fault == "foreign")
                QCOMPARE(Read(path), QByteArray("somebody else's notes\n"));
        }
        QVERIFY(text.endsWith('\n'));
        // elapsed_s counts on from the run's first line, outage included.
        if (format == LineFormat::Csv)
            QCOMPARE(Lines(text).last().elapsed, QString::number(0.2 * (n - 1), 'f', 3));
    }

    // Not kept trying (the window, a run without --reconnect): the first
    // failure stops the recording, as before.
    void stopsWhenNotKeptTrying()
    {
        QTemporaryDir top;
        const QString dir = top.filePath("sub");
        QVERIFY(QDir().mkpath(dir));
        CsvRecorder recorder;
        QSignalSpy failed(&recorder, &CsvRecorder::failed);
        QSignalSpy failing(&recorder, &CsvRecorder::failing);
        QVERIFY(recorder.start(QDir(dir).filePath("run.csv")));
        recorder.add(At(T0, 0, 1));
        QVERIFY(QDir(dir).removeRecursively());
        recorder.add(At(T0 + 200, 200, 2));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failing.count(), 0);
        QVERIFY(!recorder.isRecording());
    }

    // A folder of files named for their model: another model at an address
    // starts a file named for it; the first model back goes on in its own.
    void folderFollowsTheModel()
    {
        QTemporaryDir dir;
        Recording recording;
        recording.setLanguage(TextLanguage::English);
        recording.setClock([] { return T0; });
        QSignalSpy said(&recording, &Recording::redirected);
        RecordingPlan plan;
        plan.to = RecordingPlan::To::Folder;
        plan.path = dir.path();
        plan.models[5] = 7; // a KR-40 at address 5
        QVERIFY(recording.start(plan, {5}));
        const auto kr40 = [](qint64 t, double p) { return MakeReading(t, 5, 7, 0x00E0, "vvvvv", {p, 230, 5, 0.9, 50}); };
        const auto kr11 = [](qint64 t, double mA) { return MakeReading(t, 5, 0, 0x0007, "v", {mA}); };
        recording.add(kr40(T0, 1));
        recording.add(kr40(T0 + 200, 2));
        recording.add(kr11(T0 + 400, 3));
        recording.add(kr11(T0 + 600, 4));
        recording.add(kr40(T0 + 800, 5));
        recording.stop();

        const QString first = QStringLiteral("polvek-20261215-140307-KR-40-adr5.csv");
        const QString second = QStringLiteral("polvek-20261215-140307-KR-11-adr5.csv");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList({second, first}));
        const QByteArray a = Read(dir.filePath(first));
        const QByteArray b = Read(dir.filePath(second));
        QCOMPARE(a.count("time,"), 1);
        QCOMPARE(b.count("time,"), 1);
        QCOMPARE(a.count(",KR-40,"), 3);
        QCOMPARE(a.count(",KR-11,"), 0);
        QCOMPARE(b.count(",KR-11,"), 2);
        QCOMPARE(Values(b), QList<int>({3, 4}));
        QCOMPARE(said.count(), 2);
        QVERIFY2(said.at(0).at(0).toString().contains(QLatin1String("address 5 now answers as a KR-11")),
                 qPrintable(said.at(0).at(0).toString()));
    }
};

QTEST_GUILESS_MAIN(TestWriter)
#include "test_writer.moc"
