// The window over a bench: the table of the instruments on the line, adding
// and removing them, the readouts and range lists following the row picked,
// and the list remembered.
#include "InstrumentModel.h"
#include "WindowBench.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace polvek;

namespace {

QString Cell(const InstrumentView &t, int address, int column)
{
    const int row = t.rowOf(address);
    return row < 0 ? QString() : t.model()->index(row, column).data().toString();
}

QList<int> Rows(const InstrumentView &t)
{
    QList<int> addresses;
    for (int row = 0; row < t.model()->rowCount(); ++row)
        addresses << t.model()->index(row, InstrumentModel::ColumnAddress).data().toInt();
    return addresses;
}

QStringList Captions(TFormMain &w)
{
    QStringList c;
    for (QGroupBox *g : w.GroupBox)
        c << (g->isVisibleTo(&w) ? g->title() : QString());
    return c;
}

// Every row says state, with its last reading greyed and no rate.
void RowsSay(const InstrumentView &t, const QString &state)
{
    const QAbstractItemModel &m = *t.model();
    QVERIFY(m.rowCount() > 0);
    for (int row = 0; row < m.rowCount(); ++row) {
        QCOMPARE(m.index(row, InstrumentModel::ColumnState).data().toString(), state);
        QVERIFY(!m.index(row, InstrumentModel::ColumnReading).data().toString().isEmpty());
        QVERIFY(m.index(row, InstrumentModel::ColumnReading).data(Qt::ForegroundRole).isValid());
        QCOMPARE(m.index(row, InstrumentModel::ColumnRate).data().toString(), QLocale().toString(0.0, 'f', 1));
    }
}

int FramesTo(const sim::Instrument &i, int address, char letter)
{
    int n = 0;
    for (const auto &f : i.frames())
        n += f[1] == address && f[2] == std::uint8_t(letter);
    return n;
}

} // namespace

class TestWindowBench : public QObject {
    Q_OBJECT
private slots:
    // A KR-40 at 5 and a KR-11 at 3 on one line: both are listed and read,
    // the readouts and range lists are the picked row's, a range goes to the
    // picked instrument only, and removing one stops asking it.
    void tableOfTwoModels()
    {
        sim::Instrument kr11(0, 3); // outlives the window's line
        kr11.hold(0, 12.5);
        WindowBench b(7, 5, WindowBench::Memory);
        b.memory->addInstrument(&kr11);
        TFormMain &w = b.w();
        InstrumentView &t = *w.TableInstruments;
        w.SpinEditAddr->setValue(5);
        QVERIFY(b.start());
        QCOMPARE(Rows(t), QList<int>{5});

        // Added after the one shown, then moved to 3 in the address field.
        w.ButtonAddInstrument->click();
        QCOMPARE(Rows(t), (QList<int>{5, 6}));
        QCOMPARE(t.selected(), 6);
        QCOMPARE(w.Address(), 6);
        w.SpinEditAddr->setValue(3);
        QCOMPARE(Rows(t), (QList<int>{5, 3}));
        QCOMPARE(t.selected(), 3);

        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 3, InstrumentModel::ColumnModel), QStringLiteral("KR-11"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 5, InstrumentModel::ColumnModel), QStringLiteral("KR-40"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 3, InstrumentModel::ColumnState), QStringLiteral("на связи"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 5, InstrumentModel::ColumnState), QStringLiteral("на связи"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 3, InstrumentModel::ColumnReading), QStringLiteral("12") + QLocale().decimalPoint() + QStringLiteral("5000 mA"), 10000);
        QVERIFY(!Cell(t, 5, InstrumentModel::ColumnReading).isEmpty());
        // Rates are counted once a second.
        QTRY_VERIFY_WITH_TIMEOUT(Cell(t, 3, InstrumentModel::ColumnRate).toDouble() > 0, 10000);

        // The KR-11 picked: its one readout and its current ranges.
        QTRY_COMPARE_WITH_TIMEOUT(w.ShownModel(), 0, 10000);
        QCOMPARE(Captions(w), (QStringList{"I", "", "", "", ""}));
        QCOMPARE(w.ComboBoxI->itemText(0), QStringLiteral("5 mA"));

        // The KR-40 picked in the table: its readouts at once, from its last reading.
        t.selectRow(t.rowOf(5));
        QCOMPARE(w.Address(), 5);
        QCOMPARE(w.ShownModel(), 7);
        QCOMPARE(Captions(w), (QStringList{"P", "U", "I", "F", "Cos()"}));
        QVERIFY(!w.StaticText[1]->text().isEmpty());
        QCOMPARE(w.ComboBoxU->count(), 11);

        // A voltage range goes to the KR-40 and to no one else.
        b.instrument.clearLog();
        w.ComboBoxU->setCurrentIndex(2);
        emit w.ComboBoxU->activated(2);
        QTRY_COMPARE_WITH_TIMEOUT(FramesTo(b.instrument, 5, 'P'), 1, 10000);
        QCOMPARE(FramesTo(b.instrument, 3, 'P'), 0);
        QCOMPARE(b.instrument.rangeU(), 2);

        // Removed: the KR-11 is picked and the only one asked.
        w.ButtonRemoveInstrument->click();
        QCOMPARE(Rows(t), QList<int>{3});
        QCOMPARE(t.selected(), 3);
        QCOMPARE(w.Address(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(w.ShownModel(), 0, 10000);
        w.session().stopTicking();
        b.drain();
        b.instrument.clearLog();
        w.session().startTicking();
        QTRY_VERIFY_WITH_TIMEOUT(FramesTo(b.instrument, 3, 'R') >= 4, 10000);
        QCOMPARE(FramesTo(b.instrument, 5, 'R'), 0);
        // The last one stays: the address field always names an instrument.
        w.ButtonRemoveInstrument->click();
        QCOMPARE(Rows(t), QList<int>{3});
    }

    // An address typed digit by digit moves the picked instrument once the
    // edit is done, and no other: with 3 and 5 listed and 5 picked, "39" is
    // not first 3. An address listed already is refused, said, and nothing moves.
    void addressTypedDigitByDigit_data()
    {
        QTest::addColumn<QString>("typed");  // "up"/"down": arrows instead
        QTest::addColumn<QString>("done");   // how the edit ends: "enter", "leave", or "" for the arrows
        QTest::addColumn<QList<int>>("listed");
        QTest::addColumn<bool>("refused");
        QTest::newRow("39, Enter") << "39" << "enter" << QList<int>{3, 39} << false;
        QTest::newRow("39, leaving the field") << "39" << "leave" << QList<int>{3, 39} << false;
        QTest::newRow("3 is listed") << "3" << "enter" << QList<int>{3, 5} << true;
        QTest::newRow("arrow up") << "up" << "" << QList<int>{3, 6} << false;
        QTest::newRow("arrow down twice, onto 3") << "down down" << "" << QList<int>{3, 4} << true;
    }
    void addressTypedDigitByDigit()
    {
        QFETCH(QString, typed);
        QFETCH(QString, done);
        QFETCH(QList<int>, listed);
        QFETCH(bool, refused);
        WindowBench b(7, 5, WindowBench::Memory);
        TFormMain &w = b.w();
        w.session().setAddresses({3, 5});
        w.TableInstruments->selectRow(w.TableInstruments->rowOf(5));
        QCOMPARE(w.Address(), 5);
        QSpinBox *field = w.SpinEditAddr;
        if (typed == QLatin1String("up") || typed.startsWith(QLatin1String("down"))) {
            for (const QString &key : typed.split(u' '))
                QTest::keyClick(field, key == QLatin1String("up") ? Qt::Key_Up : Qt::Key_Down);
        } else {
            field->selectAll();
            for (const QChar digit : typed) {
                QTest::keyClicks(field, QString(digit));
                // Nothing moves while the address is being typed.
                QCOMPARE(w.session().addresses(), (QList<int>{3, 5}));
                QCOMPARE(w.Address(), 5);
                QCOMPARE(w.TableInstruments->selected(), 5);
            }
            if (done == QLatin1String("enter")) {
                QTest::keyClick(field, Qt::Key_Return);
            } else {
                QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
                QApplication::sendEvent(field, &out);
            }
        }
        QCOMPARE(w.session().addresses(), listed);
        const int picked = listed.back();
        QCOMPARE(w.Address(), picked);
        QCOMPARE(field->value(), picked);
        QCOMPARE(w.TableInstruments->selected(), picked);
        QCOMPARE(b.prompts.texts("message").size(), refused ? 1 : 0);
        if (refused)
            QVERIFY2(b.prompts.texts("message").front().startsWith(QStringLiteral("Адрес 3 уже есть в списке")),
                     qPrintable(b.prompts.texts("message").front()));
    }

    // The table never shows a stale state: after Стоп, during a scan, and
    // during an outage every row says so, its reading greyed, its rate 0.
    void tableSaysWhatTheRunDoes_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("state");
        QTest::newRow("Стоп") << "stop" << QStringLiteral("остановлен");
        QTest::newRow("Поиск приборов") << "scan" << QStringLiteral("опрос приостановлен");
        QTest::newRow("a service dialog") << "setaddr" << QStringLiteral("опрос приостановлен");
        QTest::newRow("an outage, reconnecting") << "outage" << QStringLiteral("связь потеряна");
        QTest::newRow("a loss that stops") << "lost" << QStringLiteral("связь потеряна");
    }
    void tableSaysWhatTheRunDoes()
    {
        QFETCH(QString, what);
        QFETCH(QString, state);
        sim::Instrument kr11(0, 3); // outlives the window's line
        WindowBench b(7, 5, WindowBench::Memory);
        b.memory->addInstrument(&kr11);
        TFormMain &w = b.w();
        InstrumentView &t = *w.TableInstruments;
        w.SpinEditAddr->setValue(5);
        w.session().setAddresses({5, 3});
        w.CheckBoxReconnect->setChecked(what == QLatin1String("outage"));
        w.CheckBoxReconnectClick();
        QVERIFY(b.start());
        const QString rate0 = QLocale().toString(0.0, 'f', 1);
        for (int a : {3, 5}) {
            QTRY_COMPARE_WITH_TIMEOUT(Cell(t, a, InstrumentModel::ColumnState), QStringLiteral("на связи"), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(Cell(t, a, InstrumentModel::ColumnRate) != rate0, 10000);
        }
        if (what == QLatin1String("stop")) {
            w.SpeedButtonStop->click();
        } else if (what == QLatin1String("scan") || what == QLatin1String("setaddr")) {
            bool inside = false;
            const auto check = [&] {
                inside = true;
                RowsSay(t, state);
            };
            w.showScanDialog = check;
            w.showSetAddrDialog = check;
            (what == QLatin1String("scan") ? w.ButtonFindDevices : w.ButtonSetAddr)->click();
            QVERIFY(inside);
            // Polling goes on as it was, and the rows say so again.
            for (int a : {3, 5})
                QTRY_COMPARE_WITH_TIMEOUT(Cell(t, a, InstrumentModel::ColumnState), QStringLiteral("на связи"), 10000);
            return;
        } else {
            b.memory->unplug();
            QTRY_VERIFY_WITH_TIMEOUT(w.State() == (what == QLatin1String("outage") ? RunState::Reconnecting : RunState::Idle),
                                     10000);
        }
        RowsSay(t, state);
    }

    // The list of instruments and the one shown are there after a restart.
    void listIsRemembered()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("polvek.conf")), QSettings::IniFormat);
        WindowBench b(7, 5, WindowBench::Memory);
        {
            TFormMain w(*b.line, b.prompts, [] { return QString(QChar(u'\0')); });
            w.LoadSettings(settings);
            w.SpinEditAddr->setValue(9);
            w.ButtonAddInstrument->click();
            w.SpinEditAddr->setValue(17);
            QCOMPARE(Rows(*w.TableInstruments), (QList<int>{9, 17}));
            w.close();
        }
        TFormMain w(*b.line, b.prompts, [] { return QString(QChar(u'\0')); });
        w.LoadSettings(settings);
        QCOMPARE(Rows(*w.TableInstruments), (QList<int>{9, 17}));
        QCOMPARE(w.session().addresses(), (QList<int>{9, 17}));
        QCOMPARE(w.Address(), 17);
        QCOMPARE(w.TableInstruments->selected(), 17);
    }
};

QTEST_MAIN(TestWindowBench)
#include "test_window_bench.moc"
