// The window over a bench: the table of the instruments on the line, adding
// and removing them, the readouts and range lists following the row picked,
// and the list remembered.
#include "InstrumentTable.h"
#include "WindowBench.h"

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

QString Cell(const InstrumentTable &t, int address, int column)
{
    const int row = t.rowOf(address);
    const QTableWidgetItem *it = row < 0 ? nullptr : t.item(row, column);
    return it ? it->text() : QString();
}

QList<int> Rows(const InstrumentTable &t)
{
    QList<int> addresses;
    for (int row = 0; row < t.rowCount(); ++row)
        addresses << t.item(row, InstrumentTable::ColumnAddress)->text().toInt();
    return addresses;
}

QStringList Captions(TFormMain &w)
{
    QStringList c;
    for (QGroupBox *g : w.GroupBox)
        c << (g->isVisibleTo(&w) ? g->title() : QString());
    return c;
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
        InstrumentTable &t = *w.TableInstruments;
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

        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 3, InstrumentTable::ColumnModel), QStringLiteral("KR-11"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 5, InstrumentTable::ColumnModel), QStringLiteral("KR-40"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 3, InstrumentTable::ColumnState), QStringLiteral("на связи"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 5, InstrumentTable::ColumnState), QStringLiteral("на связи"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(t, 3, InstrumentTable::ColumnReading), QStringLiteral("12") + QLocale().decimalPoint() + QStringLiteral("5000 mA"), 10000);
        QVERIFY(!Cell(t, 5, InstrumentTable::ColumnReading).isEmpty());
        // Rates are counted once a second.
        QTRY_VERIFY_WITH_TIMEOUT(Cell(t, 3, InstrumentTable::ColumnRate).toDouble() > 0, 10000);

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
        w.Timer1->stop();
        b.drain();
        b.instrument.clearLog();
        w.Timer1->start();
        QTRY_VERIFY_WITH_TIMEOUT(FramesTo(b.instrument, 3, 'R') >= 4, 10000);
        QCOMPARE(FramesTo(b.instrument, 5, 'R'), 0);
        // The last one stays: the address field always names an instrument.
        w.ButtonRemoveInstrument->click();
        QCOMPARE(Rows(t), QList<int>{3});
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
