// The session's recording targets fed readings directly: which file each
// instrument's rows go to, by plan, across a change of day.
#include "ReadingSamples.h"
#include "Recording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace polvek;

namespace {

QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The lines under the header of every file in dir, by file name.
QMap<QString, QStringList> Rows(const QString &dir)
{
    QMap<QString, QStringList> out;
    for (const QString &name : QDir(dir).entryList(QDir::Files)) {
        QStringList lines = QString::fromLatin1(Read(QDir(dir).filePath(name))).split(u'\n', Qt::SkipEmptyParts);
        if (!lines.isEmpty() && lines.front().startsWith(QLatin1String("time,")))
            lines.removeFirst();
        out[name] = lines;
    }
    return out;
}

} // namespace

class TestRecording : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("TZ", "MSK-3");
        ::tzset();
    }

    void filesByPlan_data()
    {
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QStringList>("files"); // each with the rows it gets
        QTest::addColumn<QList<int>>("rows");
        using To = RecordingPlan::To;
        QTest::newRow("a file each, named after the one chosen")
            << int(To::FilePerInstrument) << int(Rotation::None)
            << QStringList{"bench-KR-11-adr3.csv", "bench-KR-31-adr9.csv"} << QList<int>{6, 6};
        QTest::newRow("a folder: named for the start")
            << int(To::Folder) << int(Rotation::None)
            << QStringList{"polvek-20261215-235959-KR-11-adr3.csv", "polvek-20261215-235959-KR-31-adr9.csv"}
            << QList<int>{6, 6};
        QTest::newRow("a folder, daily: each instrument's files change alike")
            << int(To::Folder) << int(Rotation::Daily)
            << QStringList{"polvek-KR-11-adr3-2026-12-15.csv", "polvek-KR-11-adr3-2026-12-16.csv",
                           "polvek-KR-31-adr9-2026-12-15.csv", "polvek-KR-31-adr9-2026-12-16.csv"}
            << QList<int>{3, 3, 3, 3};
        QTest::newRow("one stream, daily") << int(To::SharedFile) << int(Rotation::Daily)
                                           << QStringList{"bench-2026-12-15.csv", "bench-2026-12-16.csv"}
                                           << QList<int>{6, 6};
    }

    // Two instruments read every 200 ms from 23:59:59.4 to 00:00:00.4: every
    // reading is written once, in its own instrument's file of its own day.
    void filesByPlan()
    {
        QFETCH(int, to);
        QFETCH(int, rotation);
        QFETCH(QStringList, files);
        QFETCH(QList<int>, rows);
        QTemporaryDir dir;
        const qint64 midnight = QDateTime(QDate(2026, 12, 16), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
        Recording recording;
        recording.setClock([&] { return midnight - 1000; });
        QSignalSpy written(&recording, &Recording::rowWritten);
        RecordingPlan plan;
        plan.to = RecordingPlan::To(to);
        plan.rotation = Rotation(rotation);
        plan.path = plan.to == RecordingPlan::To::Folder ? dir.path() : dir.filePath("bench.csv");
        plan.models = {{3, 0}, {9, 5}};
        QVERIFY(recording.start(plan, {3, 9}));
        int n = 0;
        for (qint64 t = midnight - 600; t <= midnight + 400; t += 200) {
            recording.add(MakeReading(t, 3, 0, 0x0007, "v", {double(++n)}));
            recording.add(MakeReading(t + 50, 9, 5, 0x0060, "vvv", {1.5, double(n), 40}));
        }
        recording.stop();
        QCOMPARE(written.count(), 12);
        QCOMPARE(recording.rows(), 12);
        const auto got = Rows(dir.path());
        QCOMPARE(got.keys(), files);
        for (qsizetype i = 0; i < files.size(); ++i)
            QCOMPARE(got[files[i]].size(), rows[i]);
        // Each file's rows are of one day, in order, and no time comes twice.
        QSet<QString> seen;
        for (const auto &[name, lines] : got.asKeyValueRange()) {
            for (const QString &line : lines) {
                const QStringList cells = line.split(u',');
                QVERIFY2(!seen.contains(cells[0] + cells[2]), qPrintable(line));
                seen << cells[0] + cells[2];
                if (rotation != int(Rotation::None))
                    QVERIFY2(name.contains(cells[0].left(10)), qPrintable(name + u' ' + line));
            }
        }
        QCOMPARE(seen.size(), 12);
    }

    // Instruments come and go: one taken off stops, one put on starts with
    // its first reading of a known model; with one the file is the one named.
    void instrumentsComeAndGo()
    {
        QTemporaryDir dir;
        Recording recording;
        RecordingPlan plan;
        plan.path = dir.filePath("bench.csv");
        QVERIFY(recording.start(plan, {3}));
        recording.add(MakeReading(1000, 3, 0, 0x0007, "v", {1}));
        QCOMPARE(recording.file(3), dir.filePath("bench.csv"));
        recording.setAddresses({3, 9});
        recording.add(MakeReading(1200, 9, -1, 0x0000)); // no model yet: no name for its file
        QCOMPARE(recording.file(9), QString());
        recording.add(MakeReading(1400, 9, 3, 0x0008, "v", {5}));
        QCOMPARE(recording.file(9), dir.filePath("bench-KR-21-adr9.csv"));
        recording.setAddresses({9});
        QCOMPARE(recording.file(3), QString());
        recording.add(MakeReading(1600, 3, 0, 0x0007, "v", {2}));
        recording.add(MakeReading(1800, 9, 3, 0x0008, "v", {6}));
        QCOMPARE(recording.rows(9), 2);
        QCOMPARE(recording.files(), (QStringList{dir.filePath("bench.csv"), dir.filePath("bench-KR-21-adr9.csv")}));
        QCOMPARE(Read(dir.filePath("bench.csv")).count('\n'), 2); // header and one row
    }
};

QTEST_GUILESS_MAIN(TestRecording)
#include "test_recording.moc"
