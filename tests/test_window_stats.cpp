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
#include <QCheckBox>
#include <QTableWidget>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace polvek;
using screenreader::Name;

namespace {

const QColor Alarm(0xc0, 0x00, 0x00);
const QColor Latch(0xff, 0xe0, 0xe0);

// The mark an alarm leaves, with the time of the last reading out of limits as the clock on the wall says it.
QString Mark(int times, qint64 lastUtcMs)
{
    return QStringLiteral("было вне допуска: %1 %2, последний %3")
        .arg(times)
        .arg(times == 1 ? QStringLiteral("раз") : QStringLiteral("раза"))
        .arg(QDateTime::fromMSecsSinceEpoch(lastUtcMs).toLocalTime().toString(QStringLiteral("HH:mm:ss")));
}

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
        // Ctrl+Shift+C copies the panel as a spreadsheet takes it: the shown
        // quantities across, a row per figure, the texts as shown.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        const QStringList copied = QGuiApplication::clipboard()->text().split(u'\n');
        QCOMPARE(copied.size(), 8); // the headings, six rows and the last line's end
        QCOMPARE(copied[0], QStringLiteral("\tP\tU\tI"));
        QCOMPARE(copied[1].split(u'\t').mid(2), (QStringList{"230,000 V", "40,000 mA"}));
        QCOMPARE(copied[4].split(u'\t').value(2), QStringLiteral("232,0000 V"));
        QCOMPARE(copied[6].split(u'\t').mid(0, 1) + copied[6].split(u'\t').mid(2, 1),
                 (QStringList{"показаний", "3, пропущено 1"}));
        QVERIFY(w.GroupBoxStats->actions().contains(w.ActionCopyStats));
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
            QList<qint64> times; // of the readings shown
            connect(&w, &TFormMain::readingShown, &w, [&](const Reading &r) { times << r.timeUtcMs; });
            b.startHeld();
            w.ButtonLimits->click();
            QCOMPARE(asked, 4); // address 0, KR-22
            QVERIFY(startedEmpty);
            w.ButtonRecord->click();

            QVERIFY(b.poll());
            // The bound crossed is said in the readout's own unit and decimals.
            const qint64 out = times.last();
            QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 245,500 V, выше допуска 240,000 V, ") + Mark(1, out));
            QCOMPARE(Colour(w.StaticText[0]), Alarm);
            QVERIFY(w.StaticTextStatus->text().endsWith(QStringLiteral("  вне допуска: 1")));
            // The table shows a row's news a few times a second.
            const auto state = [&] {
                return w.TableInstruments->model()->index(0, InstrumentModel::ColumnState).data().toString();
            };
            QTRY_COMPARE(state(), QStringLiteral("на связи, вне допуска"));

            b.instrument.hold(0, 230);
            QVERIFY(b.poll());
            // Back inside: no longer red, but marked until acknowledged.
            QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 230,000 V, ") + Mark(1, out));
            QVERIFY(Colour(w.StaticText[0]) != Alarm);
            QCOMPARE(w.StaticText[0]->palette().color(QPalette::Window), Latch);
            QTRY_COMPARE(state(), QStringLiteral("на связи, было вне допуска"));
            QVERIFY(w.StaticTextStatus->text().endsWith(QStringLiteral("  вне допуска: 1"))); // since Start

            b.instrument.hold(0, 210.25);
            QVERIFY(b.poll());
            QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 210,250 V, ниже допуска 220,000 V, ") + Mark(2, times.last()));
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
            w.CheckBoxAlarmSound->setChecked(true); // remembered with the rest
            w.SaveSettings(settings);
        }
        QSettings settings(ini, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("limits/adr0-KR-22/U_V")).toString(), QStringLiteral("220:240"));
        WindowBench again(4, 0, WindowBench::Memory);
        again.w().LoadSettings(settings);
        QVERIFY(again.w().LimitsOf(0, 4).at("U_V") == (Limit{220.0, 240.0}));
        QVERIFY(again.w().CheckBoxAlarmSound->isChecked());
        QVERIFY(again.w().LimitsOf(0, 3).empty()); // a KR-21 at the same address
        QVERIFY(again.w().LimitsOf(1, 4).empty()); // a KR-22 at another
    }

    // An excursion leaves its mark on the readout, the row and the line under
    // the statistics after the value is back: how many readings were out and
    // when the last was, until F11 (the instrument) or Shift+F11 (all)
    // acknowledges it. The count since Start in the table's column stays.
    // A new alarm is one reading out after one inside, not every reading out.
    void alarmMarkStaysUntilAcknowledged()
    {
        WindowBench b(4, 0, WindowBench::Memory); // a KR-22 on its 300 V range
        b.instrument.setRanges(0, 2);
        TFormMain &w = b.w();
        w.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        w.showLimitsDialog = [](int, int, Limits &limits) {
            limits["U_V"] = Limit{220.0, 240.0};
            return true;
        };
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QList<qint64> times;
        connect(&w, &TFormMain::readingShown, &w, [&](const Reading &r) { times << r.timeUtcMs; });
        QSignalSpy raised(&w.session(), &Session::alarmRaised);
        b.startHeld();
        w.ButtonLimits->click();
        QAbstractItemModel *table = w.TableInstruments->model();
        const auto cell = [&](int column, int role = Qt::DisplayRole) { return table->index(0, column).data(role); };
        const auto colour = [&](int column, int role) { return cell(column, role).value<QBrush>().color(); };

        for (double u : {245.5, 250.0, 230.0}) {
            b.instrument.hold(0, u);
            QVERIFY(b.poll());
        }
        QCOMPARE(raised.count(), 1);
        const QString mark = Mark(2, times[times.size() - 2]);
        QTRY_COMPARE(cell(InstrumentModel::ColumnState).toString(), QStringLiteral("на связи, было вне допуска"));
        QCOMPARE(cell(InstrumentModel::ColumnState, Qt::AccessibleTextRole).toString(), QStringLiteral("на связи, ") + mark);
        QCOMPARE(cell(InstrumentModel::ColumnState, Qt::ToolTipRole).toString(), mark);
        QCOMPARE(cell(InstrumentModel::ColumnAlarms).toString(), QStringLiteral("2"));
        QCOMPARE(colour(InstrumentModel::ColumnReading, Qt::BackgroundRole), Latch);
        QVERIFY(colour(InstrumentModel::ColumnReading, Qt::ForegroundRole) != Alarm);
        QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 230,000 V, ") + mark);
        QCOMPARE(Name(w.LabelAlarm), QStringLiteral("Отметка тревоги: ") + mark);

        // Out again: a new alarm, the reading in the table red as well as its state.
        b.instrument.hold(0, 210);
        QVERIFY(b.poll());
        QCOMPARE(raised.count(), 2);
        QTRY_COMPARE(cell(InstrumentModel::ColumnState).toString(), QStringLiteral("на связи, вне допуска"));
        QCOMPARE(colour(InstrumentModel::ColumnReading, Qt::ForegroundRole), Alarm);
        QCOMPARE(colour(InstrumentModel::ColumnState, Qt::ForegroundRole), Alarm);

        QTest::keyClick(&w, Qt::Key_F11); // the button is clicked a moment later
        QTRY_COMPARE(Name(w.LabelAlarm), QStringLiteral("Отметка тревоги: нет"));
        QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 210,000 V, ниже допуска 220,000 V"));
        QVERIFY(w.StaticText[0]->palette().color(QPalette::Window) != Latch);
        QTRY_VERIFY(!cell(InstrumentModel::ColumnReading, Qt::BackgroundRole).isValid());
        QCOMPARE(cell(InstrumentModel::ColumnAlarms).toString(), QStringLiteral("3"));
        b.instrument.hold(0, 230);
        QVERIFY(b.poll());
        QTRY_COMPARE(cell(InstrumentModel::ColumnState).toString(), QStringLiteral("на связи"));
        QCOMPARE(Name(w.StaticText[0]), QStringLiteral("U: 230,000 V"));

        // Every instrument's mark at once.
        b.instrument.hold(0, 241);
        QVERIFY(b.poll());
        QCOMPARE(Name(w.LabelAlarm), QStringLiteral("Отметка тревоги: ") + Mark(1, times.last()));
        QTest::keyClick(&w, Qt::Key_F11, Qt::ShiftModifier);
        QTRY_COMPARE(Name(w.LabelAlarm), QStringLiteral("Отметка тревоги: нет"));
        QVERIFY(!w.session().instrument(0)->alarm.latched());
        QCOMPARE(w.session().instrument(0)->alarm.sinceStart, qint64(4));
    }

    // Допуски asks for bounds in the unit the readout shows (a KR-40's current
    // in mA on its 50 mA range) or with a unit typed after them, and keeps them
    // in SI units: on the 1 A range the same limit reads 0,006 A, and a current
    // of 7 mA is still above it.
    void limitsInTheShownUnit()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setRanges(4, 7); // 50 mA, 300 V
        b.instrument.hold(2, 0.005);
        TFormMain &w = b.w();
        w.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        const auto cleanup = qScopeGuard([] { QLocale::setDefault(QLocale::c()); });
        QStringList captions; // of the current's row, each time the dialog opens
        QStringList shown;    // its upper bound as the dialog shows it
        QString typed;        // what is typed there, if anything
        w.showLimitsDialog = [&](int address, int model, Limits &limits) {
            const auto [rangeI, rangeU] = w.RangesOf(address, model);
            TFormLimits d(address, model, rangeI, rangeU, limits, &w);
            captions << d.LabelQuantity[2]->text();
            shown << d.EditHigh[2]->text();
            if (!typed.isEmpty())
                d.EditHigh[2]->setText(typed);
            d.ButtonOkClick();
            if (d.result() != QDialog::Accepted)
                return false;
            limits = d.limits();
            return true;
        };
        b.startHeld();
        QVERIFY(b.poll());
        typed = QStringLiteral("6");
        w.ButtonLimits->click();
        QVERIFY(w.LimitsOf(0, 7).at("I_A") == (Limit{std::nullopt, 0.006}));
        typed = QStringLiteral("0,0065 A");
        w.ButtonLimits->click();
        QVERIFY(w.LimitsOf(0, 7).at("I_A") == (Limit{std::nullopt, 0.0065}));
        typed = QStringLiteral("6 mA");
        w.ButtonLimits->click();
        QVERIFY(w.LimitsOf(0, 7).at("I_A") == (Limit{std::nullopt, 0.006}));

        b.instrument.setRanges(8, 7); // 1 A
        b.instrument.hold(2, 0.007);
        QVERIFY(b.poll());
        typed.clear();
        w.ButtonLimits->click();
        QCOMPARE(captions, (QStringList{"I, mA", "I, mA", "I, mA", "I, A"}));
        QCOMPARE(shown, (QStringList{"", "6", "6,5", "0,006"}));
        QVERIFY(w.LimitsOf(0, 7).at("I_A") == (Limit{std::nullopt, 0.006}));
        QCOMPARE(Name(w.StaticText[2]).section(QStringLiteral(", "), 1, 1), QStringLiteral("выше допуска 0,00600 A"));
        // A bound left as the dialog showed it keeps its every digit, more than the field shows.
        const double fine = 0.0061234567890123456;
        w.SetLimits(0, 7, Limits{{"I_A", Limit{std::nullopt, fine}}});
        w.ButtonLimits->click();
        QCOMPARE(shown.last(), QStringLiteral("0,00612345678901"));
        QVERIFY(w.LimitsOf(0, 7).at("I_A").high == fine);
    }

    // Nothing moves as figures come and go: the Статистика columns keep their
    // widths through a range change and a Сброс (which shows the same grid,
    // empty), and a model with one quantity leaves no blank band under its
    // readout, in a window of the same size.
    void layoutHoldsStill()
    {
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setRanges(4, 7);
        TFormMain &w = b.w();
        w.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        b.startHeld();
        QVERIFY(b.poll());
        const auto widths = [&] {
            QApplication::processEvents();
            w.layout()->activate();
            QList<int> out;
            for (int c = 0; c < 5; ++c)
                out << w.LabelStat[TFormMain::StatsMin][std::size_t(c)]->width();
            return out;
        };
        QVERIFY(b.poll());
        QTRY_VERIFY(Column(w, 2).front().endsWith(QStringLiteral(" mA")));
        const QList<int> first = widths();
        b.instrument.setRanges(9, 10); // 2 A, 1000 V: other units and decimals
        QVERIFY(b.poll());
        QVERIFY(b.poll());
        QTRY_VERIFY(Column(w, 2).front().endsWith(QStringLiteral(" A")));
        QCOMPARE(widths(), first);
        w.ButtonResetStats->click();
        QCOMPARE(widths(), first);
        QCOMPARE(Column(w, 1).front(), QStringLiteral("U, мин: —"));
        const QSize size = w.size();
        const int below = w.GroupBoxStats->geometry().top();
        const auto readoutsBottom = [&] {
            int bottom = 0;
            for (QGroupBox *g : w.GroupBox)
                if (g->isVisible())
                    bottom = std::max(bottom, g->geometry().bottom());
            return bottom;
        };
        const int kr40Gap = below - readoutsBottom();
        w.SpeedButtonStop->click();

        // A KR-11 in the same window: its one readout takes the room of five.
        WindowBench one(0, 0, WindowBench::Memory);
        one.w().resize(size);
        one.w().show();
        QVERIFY(QTest::qWaitForWindowExposed(&one.w()));
        one.startHeld();
        QVERIFY(one.poll());
        one.w().layout()->activate();
        QCOMPARE(one.w().size(), size);
        QVERIFY(one.w().GroupBox[0]->isVisible() && !one.w().GroupBox[1]->isVisible());
        const int oneGap = one.w().GroupBoxStats->geometry().top() - one.w().GroupBox[0]->geometry().bottom();
        QVERIFY2(oneGap <= kr40Gap, qPrintable(QStringLiteral("%1 px under a KR-11's readout, %2 under a KR-40's").arg(oneGap).arg(kr40Gap)));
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
        QTest::newRow("both, comma and point") << QStringList{"220", "240,5", "", "5"} << "" << "220:240.5 :0.005";
        QTest::newRow("with units") << QStringList{"0,22 kV", "240 V", "", "0.005 A"} << "" << "220:240 :0.005";
        QTest::newRow("none") << QStringList{"", "", "", ""} << "" << "- -";
        QTest::newRow("not a number") << QStringList{"22O", "", "", ""} << "Нижняя граница U, V — не число." << "";
        QTest::newRow("another quantity's unit")
            << QStringList{"", "", "", "5 V"} << "Верхняя граница I, mA: не та единица; для I — mA, A, kA или число без единицы."
            << "";
        QTest::newRow("low above high") << QStringList{"", "", "0,5", "0,1"} << "Нижняя граница I, mA выше верхней." << "";
    }
    void limitsDialog()
    {
        QFETCH(QStringList, fields);
        QFETCH(QString, error);
        QFETCH(QString, limits);
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        Limits before;
        before["P_W"] = Limit{std::nullopt, 1000.0};
        TFormLimits d(5, 5, 0, 0, before); // a KR-31 on its 30 V and 50 mA ranges: P in Wt, U in V, I in mA
        QCOMPARE(d.EditHigh[0]->text(), QStringLiteral("1000"));
        QCOMPARE(d.LabelQuantity[2]->text(), QStringLiteral("I, mA"));
        const int width = d.EditLow[1]->width();
        QVERIFY(!d.EditLow[3]->isVisibleTo(&d));
        QCOMPARE(Name(d.EditHigh[1]), QStringLiteral("U, V: верхняя граница"));
        d.EditLow[1]->setText(fields[0]);
        d.EditHigh[1]->setText(fields[1]);
        d.EditLow[2]->setText(fields[2]);
        d.EditHigh[2]->setText(fields[3]);
        d.EditHigh[0]->clear();
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.EditLow[1]->setText(fields[0] + QString(20, u'8')); // a long text does not widen its field
        QTest::qWait(10);
        QCOMPARE(d.EditLow[1]->width(), width);
        d.EditLow[1]->setText(fields[0]);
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
