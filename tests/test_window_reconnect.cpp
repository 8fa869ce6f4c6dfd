// The window across a line that goes away and comes back: with Восстанавливать
// связь the session carries on by itself, recording in the same file; without
// it, the loss is said once and polling stops.
#include "FakePrompts.h"
#include "Instrument.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Widgets.h"
#include "mainTarvo.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace polvek;

namespace {

// A simulated KR-40 behind a symlink, which stays when the instrument is
// pulled out and points at the new terminal when it is plugged in again.
struct Unpluggable {
    Unpluggable() : instrument(7, 0) { plugIn(); }
    void plugIn()
    {
        server = std::make_unique<sim::PtyServer>(instrument);
        QVERIFY(server->start());
        QVERIFY(server->makeLink(link));
    }
    void pullOut() { server.reset(); }

    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttySIM0"));
    sim::Instrument instrument;
    std::unique_ptr<sim::PtyServer> server;
};

} // namespace

class TestWindowReconnect : public QObject {
    Q_OBJECT
private slots:
    void carriesOnAcrossAnOutage()
    {
        Unpluggable bench;
        QtSerialLine line;
        FakePrompts prompts;
        TFormMain w(line, prompts, [] { return QString(QChar(u'\0')); });
        w.ComboBoxNumCom->insertItem(0, bench.link);
        w.ComboBoxNumCom->setCurrentIndex(0);
        w.CheckBoxReconnect->click();
        QVERIFY(w.session().reconnects());
        w.SpeedButtonStart->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.State(), RunState::Polling, 10000);
        const QString csv = bench.dir.filePath(QStringLiteral("night.csv"));
        QVERIFY(w.session().startRecording(csv));
        QTRY_VERIFY_WITH_TIMEOUT(w.session().recordRows(0) >= 3, 10000);

        bench.pullOut();
        QTRY_COMPARE_WITH_TIMEOUT(w.State(), RunState::Reconnecting, 10000);
        QVERIFY(w.SpeedButtonStart->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(w.StaticTextStatus->text().startsWith(QStringLiteral("Связь потеряна")), 5000);
        QTest::qWait(1500);
        const qint64 rows = w.session().recordRows(0);
        QVERIFY(w.session().recording());

        bench.plugIn();
        QElapsedTimer back;
        back.start();
        // The port is tried every second: readings come again within about two.
        QTRY_VERIFY_WITH_TIMEOUT(w.session().recordRows(0) > rows, 5000);
        qInfo("readings again %lld ms after the instrument came back", back.elapsed());
        QCOMPARE(w.State(), RunState::Polling);
        QCOMPARE(w.session().recordFile(0), csv);
        QCOMPARE(prompts.shown.size(), 0);
        w.SpeedButtonStop->click();
        QCOMPARE(w.StaticTextRecord->text().left(19), QStringLiteral("Запись остановлена:"));
    }

    void withoutItTheLossStops()
    {
        Unpluggable bench;
        QtSerialLine line;
        FakePrompts prompts;
        TFormMain w(line, prompts, [] { return QString(QChar(u'\0')); });
        w.ComboBoxNumCom->insertItem(0, bench.link);
        w.ComboBoxNumCom->setCurrentIndex(0);
        QVERIFY(!w.CheckBoxReconnect->isChecked());
        w.SpeedButtonStart->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.State(), RunState::Polling, 10000);
        bench.pullOut();
        QTRY_COMPARE_WITH_TIMEOUT(w.State(), RunState::Idle, 10000);
        QVERIFY(w.SpeedButtonStop->isChecked());
        QCOMPARE(prompts.texts(QStringLiteral("message")),
                 QStringList{QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите «Старт».")});
        bench.plugIn();
        QTest::qWait(1500);
        QCOMPARE(w.State(), RunState::Idle); // nothing carries on by itself
    }

    // A Start that meets an instrument not switched on yet, or one whose
    // replies are all bad: with Восстанавливать связь nothing ends and it is
    // read from its first good reply; without it, bad replies are said with
    // their reason, and the port closes (silence opens the search, as always).
    void startBeforeTheInstrumentIsOn_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("silent, reconnecting") << int(sim::Fault::Silent) << true;
        QTest::newRow("bad sums, reconnecting") << int(sim::Fault::BadSum) << true;
        QTest::newRow("bad sums, not reconnecting") << int(sim::Fault::BadSum) << false;
    }
    void startBeforeTheInstrumentIsOn()
    {
        QFETCH(int, fault);
        QFETCH(bool, reconnect);
        Unpluggable bench;
        bench.instrument.hold(1, 230.5);
        bench.instrument.setFault({sim::Fault::Kind(fault)});
        QtSerialLine line;
        FakePrompts prompts;
        TFormMain w(line, prompts, [] { return QString(QChar(u'\0')); });
        w.ComboBoxNumCom->insertItem(0, bench.link);
        w.ComboBoxNumCom->setCurrentIndex(0);
        if (reconnect)
            w.CheckBoxReconnect->click();
        bool searched = false;
        w.showSearchDialog = [&] { searched = true; };
        w.SpeedButtonStart->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.State() != RunState::Starting, 10000);
        QVERIFY(!searched);
        if (!reconnect) {
            QCOMPARE(w.State(), RunState::Idle);
            QVERIFY(!w.PortOpen());
            QCOMPARE(prompts.shown.size(), 1);
            QCOMPARE(prompts.shown[0].text,
                     QStringLiteral("Прибор по адресу 0 отвечает, но его ответы негодны: не сходится сумма"));
            return;
        }
        QCOMPARE(w.State(), RunState::Polling);
        QVERIFY(prompts.shown.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(w.StaticTextStatus->text() == QStringLiteral("Прибор не отвечает")
                                     || w.StaticTextStatus->text() == QStringLiteral("Прибор отвечает с ошибками"),
                                 10000);
        bench.instrument.setFault({}); // switched on, or the line is clean now
        QTRY_COMPARE_WITH_TIMEOUT(w.DeviceType(), 7, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(w.StaticText[1]->isEnabled() && w.StaticText[1]->text().startsWith(QStringLiteral("230")),
                                 10000);
        w.SpeedButtonStop->click();
    }
};

QTEST_MAIN(TestWindowReconnect)
#include "test_window_reconnect.moc"
