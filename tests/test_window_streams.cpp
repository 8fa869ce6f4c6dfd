// What the window does with the reading and wire streams: recording to CSV,
// the bus monitor and the link counters, the status word explained.
#include "BusMonitor.h"
#include "CsvFormat.h"
#include "CsvRecorder.h"
#include "WindowBench.h"

#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace polvek;

class TestWindowStreams : public QObject {
    Q_OBJECT

private slots:
    // Recording writes what the one CSV formatter makes of the readings shown.
    void recordingWritesTheShownReadings()
    {
        QTemporaryDir dir;
        WindowBench b(5, 0, WindowBench::Memory);
        b.instrument.setRanges(1, 1);
        b.instrument.hold(0, 10.0);
        b.instrument.hold(1, 100.0);
        b.instrument.hold(2, 250.0); // mA
        TFormMain &w = b.w();
        b.startHeld();
        b.prompts.saveAnswer = dir.filePath(QStringLiteral("run.csv"));
        QList<Reading> shown;
        connect(&w, &TFormMain::readingShown, [&](const Reading &r) { shown << r; });
        w.ButtonRecord->click();
        QVERIFY(w.ButtonRecord->isChecked());
        for (int i = 0; i < 3; ++i)
            QVERIFY(b.poll());
        QTRY_VERIFY(w.StaticTextRecord->text().contains(QStringLiteral("строк: 3")));
        w.ButtonRecord->click();
        QVERIFY(!w.ButtonRecord->isChecked());

        QFile file(dir.filePath(QStringLiteral("run.csv")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 5); // header, three readings, the empty tail
        QCOMPARE(lines[0], QByteArray("time,elapsed_s,address,model,status,P_W,U_V,I_A"));
        QCOMPARE(shown.size(), 3);
        // elapsed_s is counted on the monotonic clock the readings carry.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(lines[i + 1] + '\n',
                     CsvLine(shown[i], 5, shown[i].timeUtcMs - (shown[i].steadyMs - shown[0].steadyMs)));
        // The values the instrument held, in SI units: 250 mA is 0.25 A.
        QVERIFY(lines[1].endsWith(",10,100,0.25"));
    }

    // At the window's narrowest the recording line keeps its beginning and
    // its count; the folder gives way in its middle, and the whole line is its
    // tool tip and what a reader hears as its description.
    void recordingLineAtANarrowWidth()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(
            QStringLiteral("a-rather-long-folder-name-for-the-bench/another-long-level-of-folders/recordings"));
        QVERIFY(QDir().mkpath(folder));
        WindowBench b(5, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.resize(w.minimumSize());
        b.startHeld();
        b.prompts.saveAnswer = QDir(folder).filePath(QStringLiteral("run.csv"));
        w.ButtonRecord->click();
        for (int i = 0; i < 2; ++i)
            QVERIFY(b.poll());
        const QString path = QDir::toNativeSeparators(b.prompts.saveAnswer);
        const auto check = [&](const QString &begin) {
            const QString whole = begin + path + QStringLiteral(", строк: 2");
            QTRY_COMPARE(w.StaticTextRecord->toolTip(), whole);
            QCOMPARE(QAccessible::queryAccessibleInterface(w.StaticTextRecord)->text(QAccessible::Description), whole);
            QApplication::processEvents();
            const QString shown = w.StaticTextRecord->text();
            QVERIFY2(shown.startsWith(begin) && shown.endsWith(QStringLiteral(", строк: 2")), qPrintable(shown));
            QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
            QVERIFY(w.StaticTextRecord->fontMetrics().horizontalAdvance(shown) <= w.StaticTextRecord->contentsRect().width());
            QVERIFY(w.StaticTextRecord->geometry().right() < w.StaticTextMqtt->geometry().left());
        };
        check(QStringLiteral("Запись: "));
        w.ButtonRecord->click();
        check(QStringLiteral("Запись остановлена: "));
    }

    // The window's counters are of polling on the line in use: a new Start on
    // the same port goes on counting, one on another port starts over. The
    // instrument's log of what it heard is the truth they are held to.
    void countersStartOverOnAnotherPort()
    {
        WindowBench b(5, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        w.ComboBoxNumCom->insertItem(1, QStringLiteral("ttyMEM1"));
        const auto requests = [&](qsizetype n) {
            return w.StaticTextLink->text().startsWith(QStringLiteral("Запросов: %1 ").arg(n));
        };
        const auto run = [&] {
            b.startHeld();
            for (int i = 0; i < 3; ++i)
                QVERIFY(b.poll());
            b.drain();
            w.SpeedButtonStop->click();
        };
        run();
        QTRY_VERIFY2(requests(b.frameCount()), qPrintable(w.StaticTextLink->text()));
        run();
        QTRY_VERIFY2(requests(b.frameCount()), qPrintable(w.StaticTextLink->text()));
        const qsizetype before = b.frameCount();
        w.ComboBoxNumCom->setCurrentIndex(1);
        run();
        QVERIFY(before > 0 && b.frameCount() > before);
        QTRY_VERIFY2(requests(b.frameCount() - before), qPrintable(w.StaticTextLink->text()));
    }

    // The choice of a file a day goes with the recording: the file is named
    // for today, and a screen reader hears the choice; it is remembered.
    void recordingRotatesAsChosen()
    {
        QTemporaryDir dir;
        WindowBench b(5, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        w.ComboBoxRotate->setCurrentIndex(1);
        QAccessibleInterface *combo = QAccessible::queryAccessibleInterface(w.ComboBoxRotate);
        QCOMPARE(w.ComboBoxRotate->accessibleName(), QStringLiteral("Файлы записи"));
        QCOMPARE(combo->text(QAccessible::Value), QStringLiteral("Новый файл записи в полночь"));
        b.startHeld();
        b.prompts.saveAnswer = dir.filePath(QStringLiteral("run.csv"));
        w.ButtonRecord->click();
        QVERIFY(b.poll());
        QVERIFY(b.poll());
        w.ButtonRecord->click();
        const QString today = dir.filePath(QStringLiteral("run-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate)));
        QCOMPARE(w.session().recordedFiles(), QStringList{today});
        QFile file(today);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count('\n'), 3);
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("run.csv"))));

        QSettings settings(dir.filePath(QStringLiteral("polvek.ini")), QSettings::IniFormat);
        w.SaveSettings(settings);
        WindowBench again(5, 0, WindowBench::Memory);
        again.w().LoadSettings(settings);
        QCOMPARE(again.w().ComboBoxRotate->currentIndex(), 1);
    }

    void recordingStopsOnAWriteErrorAndPollingGoesOn()
    {
        WindowBench b(0, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        b.startHeld();
        b.prompts.saveAnswer = QStringLiteral("/dev/full");
        w.ButtonRecord->click();
        QVERIFY(b.poll());
        QTRY_VERIFY(!w.ButtonRecord->isChecked());
        const QStringList messages = b.prompts.texts(QStringLiteral("message"));
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].contains(QStringLiteral("/dev/full")));
        QVERIFY(messages[0].contains(QString::fromLocal8Bit(strerror(ENOSPC))));
        QCOMPARE(w.State(), RunState::Polling);
        QVERIFY(b.poll());
    }

    void recordingEndsWithPolling()
    {
        QTemporaryDir dir;
        WindowBench b(3, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        b.startHeld();
        b.prompts.saveAnswer = dir.filePath(QStringLiteral("r.csv"));
        w.ButtonRecord->click();
        QVERIFY(b.poll());
        w.SpeedButtonStop->click();
        QVERIFY(!w.ButtonRecord->isChecked());
        QVERIFY(!w.session().recording());
    }

    // One KR-40 poll in the monitor: five requests and five replies, in order,
    // with the bytes that went over the line.
    void monitorShowsOnePoll()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setAc(true);
        TFormMain &w = b.w();
        b.startHeld();
        w.ButtonMonitorClick();
        QVERIFY(w.monitor() && w.monitor()->isVisible());
        b.drain(); // the tap is on before the poll
        b.instrument.clearLog();
        QVERIFY(b.poll());
        QTRY_COMPARE(w.monitor()->model()->rowCount(), 10);
        w.monitor()->refresh();
        QAbstractItemModel *m = w.monitor()->model();
        const auto frames = b.instrument.frames();
        QCOMPARE(int(frames.size()), 5);
        for (int i = 0; i < 5; ++i) {
            QString sent = m->index(2 * i, 2).data().toString();
            QCOMPARE(sent.remove(u' ').toLower(), QString::fromLatin1(FrameBytes(frames[std::size_t(i)]).toHex()));
            QCOMPARE(m->index(2 * i, 1).data().toString(), QStringLiteral("→"));
            QCOMPARE(m->index(2 * i + 1, 1).data().toString(), QStringLiteral("←"));
            // Each reply answers its request: the echo of its command and address.
            const QString reply = m->index(2 * i + 1, 2).data().toString().remove(u' ');
            QCOMPARE(reply.left(6).toLower(), QStringLiteral("100052"));
        }
        // Closed, the monitor gets nothing more.
        w.monitor()->hide();
        b.drain();
        QVERIFY(b.poll());
        w.monitor()->refresh();
        QCOMPARE(w.monitor()->model()->rowCount(), 10);
    }

    // A KR-40 at 5 and a KR-11 at 3 polled on one line: "Адрес" lists both as
    // the session does, and with 3 chosen every frame shown is to or from 3,
    // while the counters count both.
    void monitorFiltersByAddress()
    {
        sim::Instrument kr11(0, 3); // outlives the window's line
        WindowBench b(7, 5, WindowBench::Memory);
        b.memory->addInstrument(&kr11);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(5);
        w.session().setAddresses({5, 3});
        w.ButtonMonitorClick();
        BusMonitor *monitor = w.monitor();
        QVERIFY(monitor && monitor->isVisible());
        QStringList items;
        for (int i = 0; i < monitor->ComboBoxAddress->count(); ++i)
            items << monitor->ComboBoxAddress->itemText(i);
        QCOMPARE(items, (QStringList{"все", "3", "5"}));

        QVERIFY(b.start());
        auto addressed = [&](int row) { return monitor->model()->index(row, FrameTableModel::ColumnBytes).data().toString().left(5); };
        auto seen = [&](const QString &prefix) {
            monitor->refresh();
            for (int row = 0; row < monitor->model()->rowCount(); ++row)
                if (addressed(row) == prefix)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("10 03")) && seen(QStringLiteral("10 05")), 10000);
        monitor->ComboBoxAddress->setCurrentIndex(monitor->ComboBoxAddress->findData(3));
        QCOMPARE(monitor->addressShown(), 3);
        const int rows = monitor->model()->rowCount();
        QVERIFY(rows > 0);
        qint64 sent = 0;
        for (int row = 0; row < rows; ++row) {
            QCOMPARE(addressed(row), QStringLiteral("10 03"));
            sent += monitor->model()->index(row, FrameTableModel::ColumnDirection).data().toString() == QStringLiteral("→");
        }
        // The KR-40's requests are counted too.
        QVERIFY(monitor->counters().requests > sent);
        QVERIFY2(monitor->LabelCounters->text().startsWith(QStringLiteral("Запросов: %1 ").arg(monitor->counters().requests)),
                 qPrintable(monitor->LabelCounters->text()));

        // A third instrument put on the line is offered at once.
        w.session().addInstrument(9);
        QCOMPARE(monitor->ComboBoxAddress->count(), 4);
        QCOMPARE(monitor->ComboBoxAddress->itemText(3), QStringLiteral("9"));
    }

    // The counters, counted on the link thread, against what the instrument did.
    void countersMatchTheInstrument()
    {
        WindowBench b(5, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        b.startHeld();
        w.session().resetCounters();
        b.instrument.clearLog();
        for (int i = 0; i < 2; ++i)
            QVERIFY(b.poll()); // 3 requests, 3 replies each
        b.instrument.setFault({sim::Fault::Silent});
        QVERIFY(b.poll()); // the first request gets nothing, the rest wait for the next tick
        b.instrument.setFault({sim::Fault::Short, 5});
        QVERIFY(b.poll());
        b.instrument.setFault({});
        LinkCounters last;
        connect(&w.session(), &Session::countersChanged, [&](const LinkCounters &c) { last = c; });
        QTest::qWait(LinkThread::CountersEveryMs + 50);
        QVERIFY(b.poll());
        QTRY_COMPARE(last.requests, qint64(b.instrument.frames().size()));
        QCOMPARE(last.requests, qint64(6 + 1 + 1 + 3));
        QCOMPARE(last.replies, qint64(6 + 3));
        QCOMPARE(last.missing, qint64(1));
        QCOMPARE(last.shortReplies, qint64(1));
        QTRY_VERIFY(w.StaticTextLink->text().contains(QStringLiteral("Запросов: 11")));
    }

    // The window's counters agree with the bus monitor's, also when the last
    // change came right after they were sent and nothing more happens on the
    // line: polls in quick succession, then the line lost.
    void countersAgreeWithTheMonitor()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        TFormMain &w = b.w();
        w.ButtonMonitor->click();
        BusMonitor *monitor = w.monitor();
        QVERIFY(monitor && monitor->isVisible());
        b.startHeld();
        QSignalSpy sent(&w.session(), &Session::countersChanged);
        QVERIFY(b.poll());
        QVERIFY(sent.count() > 0 || sent.wait(5000));
        // Within the counters' limit of one update per CountersEveryMs.
        QVERIFY(b.poll());
        b.memory->unplug();
        w.PollDevice();
        QTRY_COMPARE_WITH_TIMEOUT(w.State(), RunState::Idle, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->counters().lost, qint64(1), 5000);
        const LinkCounters c = monitor->counters();
        QCOMPARE(c.requests, qint64(b.instrument.frames().size()) + 1); // the last one never got out
        QTRY_VERIFY2_WITH_TIMEOUT(w.StaticTextLink->text().startsWith(
                                      QStringLiteral("Запросов: %1   ответов: %2   нет ответа: %3   коротких: %4   "
                                                     "негодных: %5   потерь связи: 1")
                                          .arg(c.requests)
                                          .arg(c.replies)
                                          .arg(c.missing)
                                          .arg(c.shortReplies)
                                          .arg(c.bad)),
                                  qPrintable(w.StaticTextLink->text()), 3000);
    }

    void statusWordExplained()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setAc(true);
        b.instrument.setRanges(5, 10);
        b.startHeld();
        QVERIFY(b.poll());
        const QString tip = b.w().StaticTextStatus->toolTip();
        QVERIFY(tip.contains(QStringLiteral("KR-40")));
        QVERIFY(tip.contains(QStringLiteral("1000 V")));
        QVERIFY(tip.contains(QStringLiteral("100 mA")));
        QVERIFY(tip.contains(QStringLiteral("AC")));
    }
};

QTEST_MAIN(TestWindowStreams)
#include "test_window_streams.moc"
