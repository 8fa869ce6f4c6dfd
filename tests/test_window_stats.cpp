// The window's statistics and limits as a user and a screen reader meet them:
// the Статистика panel of the instrument picked, Сброс, the Допуски dialog
// and the limits it remembers per address and model, and a reading out of
// limits on the readout, in the status line, in the table and in the
// recording. Everything is read through QAccessible, as a reader would.

#include "InstrumentModel.h"
#include "PlotPanel.h"
#include "ScreenReader.h"
#include "UnitLimits.h"
#include "ValueLabel.h"
#include "WindowBench.h"

#include <QAction>
#include <QTableWidget>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace polvek;
using screenreader::Name;

namespace {

const QColor Alarm(0xc0, 0x00, 0x00);

// The figures a reader hears for the column of the panel: "U, мин: 230,000 V".
QStringList Column(TFormMain &w, int column)
{
    QStringList out;
    for (int r = 0; r < TFormMain::StatsRowCount; ++r)
        out << Name(w.LabelStat[std::size_t(r)][std::size_t(column)]);
    return out;
}

QColor Colour(QLabel *label) { return label->palette().color(QPalette::Active, QPalette::WindowText); }

} // namespace

class TestWindowStats : public QObject {
    Q_OBJECT

private slots:
    // A KR-31 on its 300 V and 50 mA ranges reads 230, 232 and 234 V at 40 mA,
    // then misses a reply: the figures are in the readouts' units and
    // decimals (the mean and σ one finer), worked out by hand: mean 232,
    // sample σ 2. Сброс (F9) starts them over; so does Start.
    void panelReadsTheFigures()
    {
        WindowBench b(5, 0, WindowBench::Memory);
        b.instrument.setRanges(0, 3);
        b.instrument.hold(0, 9.25);
        b.instrument.hold(2, 40);
        TFormMain &w = b.w();
        w.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        b.startHeld();
        for (double u : {230.0, 232.0, 234.0}) {
            b.instrument.hold(1, u);
            QVERIFY(b.poll());
        }
        b.instrument.setFault({sim::Fault::Silent, 0, 0, 0, 1});
        QVERIFY(b.poll());

        // P, U and I: the KR-31's quantities; the two other columns are hidden.
        for (int c = 0; c < 5; ++c)
            QCOMPARE(w.LabelStatsQuantity[std::size_t(c)]->isVisibleTo(&w), c < 3);
        QCOMPARE(w.LabelStatsQuantity[1]->text(), QStringLiteral("U"));
        // The figures change at most once a second, slow enough to be read.
        QTRY_COMPARE(Column(w, 1), (QStringList{"U, мин: 230,000 V", "U, макс: 234,000 V", "U, размах: 4,000 V",
                                            "U, среднее: 232,0000 V", "U, σ: 2,0000 V",
                                            "U, показаний: 3, пропущено 1"}));
        QCOMPARE(Name(w.LabelStat[TFormMain::StatsMin][2]), QStringLiteral("I, мин: 40,000 mA"));
        // The headings are for the eye; every figure already says its own.
        QVERIFY(QAccessible::queryAccessibleInterface(w.LabelStatsRow[0])->state().invisible);
        QVERIFY(QAccessible::queryAccessibleInterface(w.LabelStatsQuantity[1])->state().invisible);
        QCOMPARE(screenreader::TextsNotRead(w.GroupBoxStats).join(u'\n'), QString());

        QCOMPARE(w.ButtonResetStats->shortcut(), QKeySequence(Qt::Key_F9));
        // A button's shortcut clicks it a moment later, as animateClick() does.
        QTest::keyClick(&w, Qt::Key_F9);
        QTRY_COMPARE(Column(w, 1), (QStringList{"U, мин: —", "U, макс: —", "U, размах: —", "U, среднее: —", "U, σ: —",
                                            "U, показаний: 0"}));
        QVERIFY(b.poll());
        QTRY_COMPARE(Name(w.LabelStat[TFormMain::StatsCount][1]), QStringLiteral("U, показаний: 1"));
        QCOMPARE(Name(w.LabelStat[TFormMain::StatsSigma][1]), QStringLiteral("U, σ: —")); // one reading has none
        // The plot shows the same figures.
        w.ButtonPlot->click();
        w.plot()->refresh();
        QCOMPARE(w.plot()->TableLines->item(1, 2)->text(), QStringLiteral("234") + QLocale().decimalPoint() + QStringLiteral("000 V"));

        w.SpeedButtonStop->click();
        b.startHeld();
        QVERIFY(b.poll());
        QVERIFY(b.poll());
        QTRY_COMPARE(Name(w.LabelStat[TFormMain::StatsCount][1]), QStringLiteral("U, показаний: 2"));
    }

    // Limits from Допуски for the KR-22 at address 0: a reading above them is
    // drawn in the alarm colour and read as such, counted in the status line,
    // marked in the table and in the recording's alarm column; the limits are
    // remembered for that address and model and no other.
    void readingOutOfLimits()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("polvek.ini"));
        {
            WindowBench b(4, 0, WindowBench::Memory);
            b.instrument.setRanges(0, 2); // 300 V: three decimals
            b.instrument.hold(0, 245.5);
            TFormMain &w = b.w();
            w.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue(QStringLiteral("port"), w.ComboBoxNumCom->itemText(0));
            w.LoadSettings(settings);
            int asked = -1;
            bool startedEmpty = false;
            w.showLimitsDialog = [&](int address, int model, Limits &limits) {
                asked = address * 256 + model;
                startedEmpty = limits.empty(); // nothing remembered yet
                limits["U_V"] = Limit{220.0, 240.0};
                return true;
            };
            b.prompts.saveAnswer = dir.filePath(QStringLiteral("bench.csv"));
            b.startHeld();
            w.ButtonLimits->click();
            QCOMPARE(asked, 4); // address 0, KR-22
            QVERIFY(startedEmpty);
            w.ButtonRecord->click();

            QVERIFY(b.poll());
            QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 245,500 V, выше допуска"));
            QCOMPARE(Colour(w.StaticText[0]), Alarm);
            QVERIFY(w.StaticTextStatus->text().endsWith(QStringLiteral("  вне допуска: 1")));
            // The table shows a row's news a few times a second.
            const auto state = [&] {
                return w.TableInstruments->model()->index(0, InstrumentModel::ColumnState).data().toString();
            };
            QTRY_COMPARE(state(), QStringLiteral("на связи, вне допуска"));

            b.instrument.hold(0, 230);
            QVERIFY(b.poll());
            QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 230,000 V"));
            QVERIFY(Colour(w.StaticText[0]) != Alarm);
            QTRY_COMPARE(state(), QStringLiteral("на связи"));
            QVERIFY(w.StaticTextStatus->text().endsWith(QStringLiteral("  вне допуска: 1"))); // since Start

            b.instrument.hold(0, 210.25);
            QVERIFY(b.poll());
            QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 210,250 V, ниже допуска"));
            QVERIFY(w.StaticTextStatus->text().endsWith(QStringLiteral("  вне допуска: 2")));
            QCOMPARE(Name(w.StaticTextStatus), w.StaticTextStatus->text());

            w.ButtonRecord->click();
            QFile csv(b.prompts.saveAnswer);
            QVERIFY(csv.open(QIODevice::ReadOnly));
            QStringList alarms;
            for (const QByteArray &line : csv.readAll().split('\n'))
                if (!line.isEmpty())
                    alarms << QString::fromUtf8(line.split(',').back());
            QCOMPARE(alarms, (QStringList{"alarm", "U_V>240", "", "U_V<220"}));
            w.SpeedButtonStop->click();
        }
        QSettings settings(ini, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("limits/adr0-KR-22/U_V")).toString(), QStringLiteral("220:240"));
        WindowBench again(4, 0, WindowBench::Memory);
        again.w().LoadSettings(settings);
        QVERIFY(again.w().LimitsOf(0, 4).at("U_V") == (Limit{220.0, 240.0}));
        QVERIFY(again.w().LimitsOf(0, 3).empty()); // a KR-21 at the same address
        QVERIFY(again.w().LimitsOf(1, 4).empty()); // a KR-22 at another
    }

    // Before any model is known there is nothing to set limits for: said, no dialog.
    void limitsNeedAModel()
    {
        WindowBench b(4, 0, WindowBench::Memory);
        bool shown = false;
        b.w().showLimitsDialog = [&](int, int, Limits &) { return shown = true; };
        b.w().ButtonLimits->click();
        QVERIFY(!shown);
        QCOMPARE(b.prompts.texts("message").size(), 1);
        // The menu of Приборы на линии does the same for the row picked.
        auto *action = b.w().TableInstruments->findChild<QAction *>(QStringLiteral("ActionLimits"));
        QVERIFY(action && b.w().TableInstruments->actions().contains(action));
        QCOMPARE(b.w().TableInstruments->contextMenuPolicy(), Qt::ActionsContextMenu);
        action->trigger();
        QCOMPARE(b.prompts.texts("message").size(), 2);
    }

    // The dialog itself: a row per quantity of the model, numbers in the
    // window's decimal mark or a point, an empty side open; a wrong field keeps
    // the dialog open and says why, to the eye and to the field's reader.
    void limitsDialog_data()
    {
        QTest::addColumn<QStringList>("fields"); // low, high of U then of I
        QTest::addColumn<QString>("error");       // empty: accepted
        QTest::addColumn<QString>("limits");      // U_V and I_A as LimitText, "-" for none
        QTest::newRow("both, comma and point") << QStringList{"220", "240,5", "", "0.005"} << "" << "220:240.5 :0.005";
        QTest::newRow("none") << QStringList{"", "", "", ""} << "" << "- -";
        QTest::newRow("not a number") << QStringList{"22O", "", "", ""} << "Нижняя граница U, V — не число." << "";
        QTest::newRow("low above high") << QStringList{"", "", "0,5", "0,1"} << "Нижняя граница I, A выше верхней." << "";
    }
    void limitsDialog()
    {
        QFETCH(QStringList, fields);
        QFETCH(QString, error);
        QFETCH(QString, limits);
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        Limits before;
        before["P_W"] = Limit{std::nullopt, 1000.0};
        TFormLimits d(5, 5, before); // a KR-31: P, U, I
        QCOMPARE(d.EditHigh[0]->text(), QStringLiteral("1000"));
        QVERIFY(!d.EditLow[3]->isVisibleTo(&d));
        QCOMPARE(Name(d.EditHigh[1]), QStringLiteral("U, V: верхняя граница"));
        d.EditLow[1]->setText(fields[0]);
        d.EditHigh[1]->setText(fields[1]);
        d.EditLow[2]->setText(fields[2]);
        d.EditHigh[2]->setText(fields[3]);
        d.EditHigh[0]->clear();
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.ButtonOk->click();
        QLocale::setDefault(QLocale::c());
        if (!error.isEmpty()) {
            QVERIFY(d.isVisible());
            QCOMPARE(d.LabelError->text(), error);
            QCOMPARE(d.focusWidget()->accessibleDescription(), error);
            return;
        }
        QCOMPARE(d.result(), int(QDialog::Accepted));
        const Limits got = d.limits();
        const auto text = [&](const char *column) {
            const auto it = got.find(column);
            return it == got.end() ? QStringLiteral("-") : LimitText(it->second);
        };
        QCOMPARE(text("U_V") + u' ' + text("I_A"), limits);
        QVERIFY(!got.count("P_W")); // cleared
    }
};

QTEST_MAIN(TestWindowStats)
#include "test_window_stats.moc"
