// The whole-bus scan of the address search: two simulated instruments on one
// pseudo-terminal, both listed, the one picked is polled.
#include "UnitFindApparat.h"
#include "WindowBench.h"

#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

using namespace polvek;

// Works the search dialog from inside its modal event loop, then checks the main window. The
// replaced showSearchDialog queues the clicks and opens the dialog; the queued code saves the
// listed texts and picks a row. The test body then compares those texts, and the address and model
// the window ended up with.
class TestScan : public QObject {
    Q_OBJECT

private slots:
    void scanListsEveryInstrument_data()
    {
        QTest::addColumn<int>("pick");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("model");
        // pick is a row of ListFound: row 1 must leave the window at address 9 with model 5.
        QTest::newRow("the first") << 0 << 3 << 3;
        QTest::newRow("the second") << 1 << 9 << 5;
    }
    void scanListsEveryInstrument()
    {
        QFETCH(int, pick);
        QFETCH(int, address);
        QFETCH(int, model);
        sim::Instrument second(5, 9); // KR-31 at 9, on the same line; outlives the window's line
        WindowBench b(3, 3); // KR-21 at 3
        b.server->addInstrument(&second);
        TFormMain &w = b.w();
        QStringList listed;
        bool checked = false;
        w.showSearchDialog = [&] {
            // Queued before the dialog opens, so that the lambda runs once the dialog is up;
            // called directly, it would find no search dialog to work on.
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    auto *d = qobject_cast<TFormFindApparat *>(QApplication::activeModalWidget());
                    QVERIFY(d);
                    d->CheckBoxWholeBus->setChecked(true);
                    d->ButtonFind->click();
                    QTRY_VERIFY_WITH_TIMEOUT(d->ButtonPick->isEnabled(), 120000);
                    for (int i = 0; i < d->ListFound->count(); ++i)
                        listed << d->ListFound->item(i)->text();
                    // A failed check above leaves only the lambda, so the flag stays false and the
                    // wait on it fails too.
                    checked = true;
                    d->ListFound->setCurrentRow(pick);
                    d->ButtonPick->click();
                },
                Qt::QueuedConnection);
            ShowFindApparat(w);
        };
        QVERIFY(b.start());
        QTRY_VERIFY_WITH_TIMEOUT(checked, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(w.State(), RunState::Polling, 10000);
        QCOMPARE(listed, (QStringList{QStringLiteral("Адрес 3: KR-21"), QStringLiteral("Адрес 9: KR-31")}));
        QCOMPARE(w.Address(), address);
        QCOMPARE(w.DeviceType(), model);
        QVERIFY(w.DeviceFound);
        QVERIFY(b.poll());
        b.server->stop();
    }
};

QTEST_MAIN(TestScan)
#include "test_scan.moc"
