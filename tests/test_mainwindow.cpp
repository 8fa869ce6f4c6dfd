// The main window against the simulated instrument on a pseudo-terminal,
// through the real serial code: Start, Stop, Exit, the device check and the
// dialog launchers.
#include "DialogTest.h"
#include "InstrumentModel.h"
#include "PlotPanel.h"
#include "ScreenReader.h"
#include "UnitCalibr.h"
#include "UnitFindApparat.h"
#include "WindowBench.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QLineSeries>
#include <QTableWidget>
#include <QLineEdit>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QAbstractButton>
#include <QLineSeries>
#include <QRegularExpression>
#include <QtTest>

using namespace polvek;

namespace {
using Bench = WindowBench;
QByteArray hex(const char *s) { return Hex(s); }
QByteArray bytes(const std::array<std::uint8_t, 11> &a) { return FrameBytes(a); }
} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void startUpState()
    {
        Bench b;
        TFormMain &w = *b.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Polvek vers 2.0"));
        QVERIFY(w.SpeedButtonStop->isChecked());
        QVERIFY(!w.SpeedButtonStart->isChecked());
        QVERIFY(!w.session().ticking());
        QCOMPARE(w.session().pollInterval(), 200);
        QVERIFY(!w.PortOpen());
        QCOMPARE(w.DeviceType(), -1);
        QCOMPARE(w.ComboBoxType->placeholderText(), QStringLiteral("KR-11"));
        QCOMPARE(w.ComboBoxU->currentText(), QStringLiteral("60 В"));
        QCOMPARE(w.ComboBoxI->currentText(), QStringLiteral("50 мА"));
        QCOMPARE(w.ButtonAC_DC->text(), QStringLiteral("DC"));
        QCOMPARE(w.SpinEditAddr->maximum(), 255);
        QCOMPARE(w.Action1->shortcut(), QKeySequence(QStringLiteral("Alt+F")));
        // The port list ends with the simulated instrument.
        QCOMPARE(w.ComboBoxNumCom->itemText(w.ComboBoxNumCom->count() - 1), QStringLiteral("Имитатор"));
        for (const char *name : {"ComboBoxNumCom", "SpinEditAddr", "SpeedButtonStart", "SpeedButtonStop", "ButtonSetAddr",
                                 "ButtonCalibr", "ButtonExit", "ComboBoxType", "ButtonAC_DC", "ComboBoxU", "ComboBoxI",
                                 "GroupBox1", "GroupBox5", "StaticText1", "StaticText5", "StaticTextStatus", "ProgressBar1"})
            QVERIFY2(w.findChild<QWidget *>(QString::fromLatin1(name)), name);
        QVERIFY(w.findChild<QLabel *>(QStringLiteral("StaticText3"))->text() == QStringLiteral("000"));
    }

    void portListFollowsTheSystem()
    {
        Bench b;
        QString devices = QString::fromLatin1("ttyS0\0ttyUSB0\0lp0\0\0", 19);
        TFormMain w(*b.line, b.prompts, [&] { return devices; });
        QCOMPARE(w.ComboBoxNumCom->currentText(), QStringLiteral("ttyS0"));
        devices = QString::fromLatin1("ttyACM0\0\0", 9);
        w.ComboBoxNumComDropDown();
        QCOMPARE(w.ComboBoxNumCom->count(), 2);
        QCOMPARE(w.ComboBoxNumCom->itemText(0), QStringLiteral("ttyACM0"));
        // The selected port went away: the user picks again.
        QCOMPARE(w.ComboBoxNumCom->currentIndex(), -1);
        // One that is still there stays selected when the list is renewed.
        w.ComboBoxNumCom->setCurrentIndex(0);
        devices = QString::fromLatin1("ttyS1\0ttyACM0\0\0", 15);
        w.ComboBoxNumComDropDown();
        QCOMPARE(w.ComboBoxNumCom->currentText(), QStringLiteral("ttyACM0"));
    }

    // With nothing remembered: a USB adapter before a built-in port, else the
    // simulated instrument; a remembered port that still exists wins.
    void preferredPort_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("descriptions");
        QTest::addColumn<bool>("demo");
        QTest::addColumn<int>("expected");
        QTest::newRow("USB after built-in") << QStringList{"ttyS0", "ttyS1", "ttyUSB0", "Имитатор"} << QStringList{}
                                            << true << 2;
        QTest::newRow("ACM") << QStringList{"ttyS0", "ttyACM0", "Имитатор"} << QStringList{} << true << 1;
        QTest::newRow("described as USB") << QStringList{"ttyS0", "ttyXR0", "Имитатор"}
                                          << QStringList{"", "Описание: USB-RS485 converter", ""} << true << 1;
        QTest::newRow("built-in only: the simulated instrument")
            << QStringList{"ttyS0", "ttyS1", "Имитатор"} << QStringList{} << true << 2;
        QTest::newRow("built-in only, no simulated instrument") << QStringList{"COM1", "COM2"} << QStringList{}
                                                                << false << 0;
        QTest::newRow("nothing") << QStringList{} << QStringList{} << false << -1;
    }
    void preferredPort()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, descriptions);
        QFETCH(bool, demo);
        QFETCH(int, expected);
        QCOMPARE(TFormMain::PreferredPort(names, descriptions, demo), expected);
    }

    void settingsAreRemembered()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("polvek.conf")), QSettings::IniFormat);
        Bench b(5, 5);
        {
            TFormMain w(*b.line, b.prompts, [] { return QString::fromLatin1("ttyS0\0ttyUSB3\0\0", 15); });
            w.LoadSettings(settings);
            QCOMPARE(w.ComboBoxNumCom->currentText(), QStringLiteral("ttyUSB3")); // nothing remembered yet
            w.ComboBoxNumCom->setCurrentIndex(0);
            w.SpinEditAddr->setValue(17);
            w.ComboBoxType->setCurrentIndex(4);
            w.resize(w.minimumSize() + QSize(120, 80));
            w.close();
        }
        TFormMain w(*b.line, b.prompts, [] { return QString::fromLatin1("ttyS0\0ttyUSB3\0\0", 15); });
        w.LoadSettings(settings);
        QCOMPARE(w.ComboBoxNumCom->currentText(), QStringLiteral("ttyS0"));
        QCOMPARE(w.Address(), 17);
        QCOMPARE(w.DeviceType(), 4);
        QCOMPARE(w.size(), w.minimumSize() + QSize(120, 80));
    }

    // Every control can be reached from the keyboard and is named for a screen
    // reader: by its caption, or where it has none by its hint.
    void keyboardAndNames()
    {
        Bench b;
        TFormMain &w = *b.window;
        for (QWidget *c : w.findChildren<QWidget *>()) {
            if (!c->isVisibleTo(&w) || c->focusPolicy() == Qt::NoFocus)
                continue;
            if (qobject_cast<QAbstractButton *>(c) || qobject_cast<QComboBox *>(c) || qobject_cast<QSpinBox *>(c))
                QVERIFY2(!screenreader::Name(c).isEmpty(), qPrintable(c->objectName()));
        }
        for (QAbstractButton *button : {static_cast<QAbstractButton *>(w.SpeedButtonStart),
                                        static_cast<QAbstractButton *>(w.SpeedButtonStop),
                                        static_cast<QAbstractButton *>(w.ButtonFindDevices),
                                        static_cast<QAbstractButton *>(w.ButtonSetAddr),
                                        static_cast<QAbstractButton *>(w.ButtonCalibr),
                                        static_cast<QAbstractButton *>(w.ButtonRecord),
                                        static_cast<QAbstractButton *>(w.ButtonMqtt)}) {
            QVERIFY2(!button->shortcut().isEmpty(), qPrintable(button->objectName()));
            QVERIFY(button->focusPolicy() & Qt::TabFocus);
        }
        // Shortcuts the design gave no hint for are in the tooltips.
        QVERIFY(w.ButtonSetAddr->toolTip().contains(QStringLiteral("F7")));
        QCOMPARE(w.ButtonFindDevices->shortcut(), QKeySequence(QStringLiteral("Ctrl+F")));
        QVERIFY(w.ButtonFindDevices->toolTip().contains(QStringLiteral("Ctrl+F")));
        QCOMPARE(screenreader::Name(w.ButtonFindDevices), QStringLiteral("Поиск приборов"));
        // Tab reaches it after Stop.
        QCOMPARE(w.SpeedButtonStop->nextInFocusChain(), w.ButtonFindDevices);
        // A list is read by the entry it shows, and labelled by its caption on screen.
        const std::pair<QWidget *, QString> captions[] = {
            {w.ComboBoxNumCom, "Порт"}, {w.SpinEditAddr, "Адрес"}, {w.ComboBoxType, "Прибор"},
            {w.ComboBoxU, "Предел U"},  {w.ComboBoxI, "Предел I"}};
        for (const auto &[control, caption] : captions)
            QCOMPARE(screenreader::LabelledBy(control), QStringList{caption});
        QVERIFY(w.ButtonRecord->toolTip().contains(QStringLiteral("Ctrl+R")));
        // The hints the design fixed stay as they are.
        QCOMPARE(w.SpeedButtonStart->toolTip(), QStringLiteral("Старт обмена"));
    }

    // After a poll of the KR-40 a screen reader reads what the window shows:
    // each readout as its frame's caption and its value without the padding,
    // in the window's locale, the status word, the mode, the counters and the
    // recording and MQTT states. The values are held on the instrument; the
    // power is U × I (× cos in AC) worked out by hand.
    void screenReaderReadsTheReadings_data()
    {
        QTest::addColumn<bool>("ac");
        QTest::addColumn<QString>("power"); // the power readout's name: 230 V × 0.5 A (× 0.95)
        QTest::addColumn<QString>("frequency");
        QTest::addColumn<QString>("cos");
        // In DC the KR-40 sends neither: there is no reading, and a reader says so.
        QTest::newRow("AC") << true << "P: 109,25 Wt" << "F: 50,00000 Hz" << "Cos(): 0,9500";
        QTest::newRow("DC") << false << "P: 115,00 Wt" << "F: нет показаний" << "Cos(): нет показаний";
    }
    void screenReaderReadsTheReadings()
    {
        QFETCH(bool, ac);
        QFETCH(QString, power);
        QFETCH(QString, frequency);
        QFETCH(QString, cos);
        using screenreader::Name;
        QTemporaryDir dir;
        Bench b(7, 0, Bench::Memory);
        b.instrument.setRanges(8, 7); // 1 A, 300 V
        b.instrument.setAc(ac);
        b.instrument.hold(1, 230);
        b.instrument.hold(2, 0.5);
        if (ac) { // in DC the KR-40 sends cos 1 and no frequency
            b.instrument.hold(3, 0.95);
            b.instrument.hold(4, 50);
        }
        TFormMain &w = b.w();
        // The program's own locale is C here; the window's is Russian.
        w.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
        b.prompts.saveAnswer = dir.filePath(QStringLiteral("readings.csv"));
        b.startHeld();
        w.ButtonRecord->click();
        // The link thread sends its counters at most every CountersEveryMs, at
        // the end of a request: after that long, the poll's own are sent.
        QTest::qWait(LinkThread::CountersEveryMs + 50);
        QVERIFY(b.poll());

        QCOMPARE(Name(w.StaticText[0]), power);
        QCOMPARE(Name(w.StaticText[1]), QStringLiteral("U: 230,000 V"));
        QCOMPARE(Name(w.StaticText[2]), QStringLiteral("I: 0,50000 A"));
        QCOMPARE(Name(w.StaticText[3]), frequency);
        QCOMPARE(Name(w.StaticText[4]), cos);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(w.GroupBox[i]->isVisibleTo(&w));
            // What the screen shows, padding aside; the caption is said once, by the readout.
            const QString shown = w.StaticText[i]->text().simplified();
            QCOMPARE(Name(w.StaticText[i]), w.GroupBox[i]->title() + QStringLiteral(": ")
                                                + (shown.isEmpty() ? QStringLiteral("нет показаний") : shown));
            QCOMPARE(Name(w.GroupBox[i]), QString());
        }
        QCOMPARE(Name(w.ButtonAC_DC), ac ? QStringLiteral("AC") : QStringLiteral("DC"));
        QCOMPARE(Name(w.StaticTextStatus),
                 QStringLiteral("Регистр состояния  ") + QString::asprintf("%04X", b.instrument.statusWord()));
        // Every frame the instrument got was a request: the Start probe and the
        // poll's. The counters come after the reading.
        QTRY_VERIFY2(Name(w.StaticTextLink).startsWith(QStringLiteral("Запросов: %1 ").arg(b.frameCount())),
                     qPrintable(Name(w.StaticTextLink)));
        QVERIFY(Name(w.StaticTextRecord).endsWith(QStringLiteral("строк: 1")));
        QCOMPARE(Name(w.StaticTextMqtt), QStringLiteral("MQTT: выкл."));
        // And nothing else on the window says other than it shows (the
        // readouts say theirs without the padding).
        QStringList notRead = screenreader::TextsNotRead(&w);
        notRead.removeIf([](const QString &l) { return l.startsWith(QStringLiteral("StaticText")); });
        QCOMPARE(notRead.join(u'\n'), QString());
    }

    // The window as a screen reader goes through it, top to bottom: rows in
    // the order of the layout, each control once, the readouts inside their frames.
    void readingOrder()
    {
        Bench b(7, 0, Bench::Memory);
        b.instrument.setAc(true);
        TFormMain &w = b.w();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        b.startHeld();
        QTest::qWait(LinkThread::CountersEveryMs + 50); // then the poll brings the counters too
        QVERIFY(b.poll());
        QTRY_VERIFY(!w.StaticTextLink->text().isEmpty()); // they come after the reading
        QStringList lines = screenreader::ReadAloud(&w);
        qInfo().noquote() << "\n" + lines.join(u'\n');
        const QStringList expected{
            "label \"Порт\"", "combo box \"ttyMEM0\" labelled \"Порт\" = ttyMEM0",
            "label \"Адрес\"", "spin box \"Адрес\" = 0",
            "check box \"Старт\" [checked]", "check box \"Стоп\"", "button \"Поиск приборов\"",
            "check box \"Восстанавливать связь\"", "button \"Уст. адреса\"", "button \"Калибровка\"", "button \"Выход\"",
            "label \"Прибор\"", "combo box \"KR-40\" labelled \"Прибор\" = KR-40", "button \"AC\"",
            "label \"Предел U\"", "combo box \"", "label \"Предел I\"", "combo box \"",
            "label \"P: ", "label \"U: ", "label \"I: ", "label \"F: ", "label \"Cos(): ",
            "group \"Статистика\"",
            "group \"Приборы на линии\"", "  table \"Приборы на линии\"", "  button \"Добавить\"",
            "  button \"Удалить\"", "  combo box \"Проверки: как выучено\"",
            "check box \"Запись\"", "combo box \"Запись в один файл\" = Запись в один файл", "check box \"График\"", "check box \"Монитор обмена\"",
            "button \"Публикация MQTT\"", "label \"MQTT: выкл.\"",
            "label \"Регистр состояния  ", "progress bar \"Обмен\" = ", "label \"Запросов: "};
        // The statistics are read cell by cell, each with its quantity and
        // row and no heading in between; their order is the grid's.
        const qsizetype from = lines.indexOf(QStringLiteral("group \"Статистика\""));
        QVERIFY(from > 0);
        QStringList panel;
        while (from + 1 < lines.size() && lines[from + 1].startsWith(u' '))
            panel << lines.takeAt(from + 1).trimmed();
        QStringList cells;
        for (const char *q : {"P", "U", "I", "F", "Cos()"})
            for (const char *row : {"мин", "макс", "размах", "среднее", "σ", "показаний"})
                cells << QStringLiteral("label \"%1, %2: ").arg(QLatin1String(q), QString::fromUtf8(row));
        cells << QStringLiteral("button \"Сброс\"") << QStringLiteral("button \"Допуски\"")
              << QStringLiteral("label \"Отметка тревоги: нет\"") << QStringLiteral("button \"Квитировать\"")
              << QStringLiteral("button \"Квитировать все\"") << QStringLiteral("check box \"Звук при тревоге\"");
        QCOMPARE(panel.size(), cells.size());
        for (const QString &cell : cells)
            QVERIFY2(panel.filter(cell).size() == 1, qPrintable(cell));
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(lines[i].startsWith(expected[i]), qPrintable(lines[i]));
    }

    // The plot keeps the readings since Start though it was never open, and
    // shows them when it is opened.
    void plotKeepsReadingsWhileClosed()
    {
        Bench b(5, 0, Bench::Memory);
        TFormMain &w = b.w();
        b.startHeld();
        for (int i = 0; i < 3; ++i)
            QVERIFY(b.poll());
        QVERIFY(!w.plot()->isVisible());
        QCOMPARE(w.plot()->pointCount(0), qsizetype(3));
        w.ButtonPlot->click();
        QVERIFY(w.plot()->isVisible());
        QVERIFY(w.ButtonPlot->isChecked());
        QCOMPARE(w.plot()->series().size(), 3);
        QVERIFY(w.plot()->series().value(0)->count() > 0);
        QCOMPARE(w.plot()->visibleStats({0, 1}).count, qsizetype(3));
    }

    // A KR-40 at 5 and a KR-11 at 3: the plot keeps both while polling and
    // shows the lines of the one picked in the table until lines are chosen in
    // it; its cursor reads, at each time, what each instrument sent then.
    void plotShowsTheInstrumentPicked()
    {
        sim::Instrument kr11(0, 3); // outlives the window's line
        kr11.setRanges(2, 0);
        kr11.hold(0, 12.5); // mA
        Bench b(7, 5, Bench::Memory);
        b.instrument.setRanges(8, 4); // power in Wt
        b.instrument.hold(0, 40);
        b.memory->addInstrument(&kr11);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(5);
        w.session().setAddresses({5, 3});
        QVERIFY(b.start());
        PlotPanel *plot = w.plot();
        QTRY_VERIFY_WITH_TIMEOUT(plot->pointCount(5) >= 2 && plot->pointCount(3) >= 2, 10000);
        QCOMPARE(plot->address(), 5);
        QCOMPARE(plot->series().value(0)->name(), QStringLiteral("адрес 5 KR-40: P"));

        w.TableInstruments->selectRow(w.TableInstruments->rowOf(3));
        QCOMPARE(w.Address(), 3);
        QCOMPARE(plot->address(), 3);
        QCOMPARE(plot->series().size(), 1);
        QCOMPARE(plot->series().value(0)->name(), QStringLiteral("адрес 3 KR-11: I"));
        QCOMPARE(plot->visibleStats({3, 0}).max, 0.0125);

        // Both on the plot; the cursor at a reading of each reads what was sent
        // then, as the readout shows it, before and after the values change.
        plot->checkBox({5, 0})->click();
        QCOMPARE(plot->series().size(), 2);
        const auto latest = [&](int address) {
            return plot->data().latestMs({{address, 0}});
        };
        QTRY_VERIFY_WITH_TIMEOUT(latest(3) > 0 && latest(5) > 0, 10000);
        const qint64 before = std::max(latest(3), latest(5));
        kr11.hold(0, 7.25);
        b.instrument.hold(0, 52.5);
        // Polls begun after the change.
        const qint64 changed = QDateTime::currentMSecsSinceEpoch();
        QTRY_VERIFY_WITH_TIMEOUT(latest(3) > changed && latest(5) > changed, 10000);
        // As the window's readouts show them, in its locale.
        const auto Decimal = [](QString text) { return text.replace(u',', QLocale().decimalPoint()); };
        plot->setCursorMs(before);
        QCOMPARE(plot->cursorText({3, 0}), Decimal(QStringLiteral("12,5000 mA")));
        QCOMPARE(plot->cursorText({5, 0}), Decimal(QStringLiteral("40,000 Wt")));
        plot->setCursorMs(latest(5));
        QCOMPARE(plot->cursorText({5, 0}), Decimal(QStringLiteral("52,500 Wt")));
        plot->setCursorMs(latest(3));
        QCOMPARE(plot->cursorText({3, 0}), Decimal(QStringLiteral("7,2500 mA")));
        QCOMPARE(plot->TableLines->item(0, 1)->text(), Decimal(QStringLiteral("7,2500 mA")));

        // Chosen by hand, the lines stay when another is picked.
        w.TableInstruments->selectRow(w.TableInstruments->rowOf(5));
        QCOMPARE(plot->series().size(), 2);
        // Taken off the line, the KR-11 is forgotten.
        w.session().removeInstrument(3);
        QCOMPARE(plot->addresses(), QList<int>{5});
    }

    void startSendsOneReadAndStartsPolling()
    {
        Bench b(5, 5);
        TFormMain &w = *b.window;
        w.SpinEditAddr->setValue(5);
        int searches = 0;
        w.showSearchDialog = [&] { ++searches; };
        QVERIFY(b.start());
        QVERIFY(w.PortOpen());
        QVERIFY(w.session().ticking());
        QVERIFY(w.SpeedButtonStart->isChecked());
        QCOMPARE(searches, 0);
        QVERIFY(!w.DeviceFound);
        QVERIFY(b.prompts.shown.isEmpty());
        const auto frames = b.instrument.frames();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(bytes(frames[0]).toHex(' '), hex("1005520000000000005716").toHex(' '));
        QCOMPARE(w.DeviceType(), 5);
    }

    void startWithNothingSelected()
    {
        Bench b;
        TFormMain &w = *b.window;
        w.ComboBoxNumCom->setCurrentIndex(-1);
        QVERIFY(b.start());
        QCOMPARE(b.prompts.texts("error"), QStringList{QStringLiteral("Ошибка подключения к СОМ-порту")});
        // Nothing runs, so Stop shows pressed.
        QVERIFY(w.SpeedButtonStop->isChecked());
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(!w.PortOpen());
        QVERIFY(!w.session().ticking());
        QCOMPARE(b.frameCount(), 0);
    }

    void noAnswerSearchesAndClosesThePort()
    {
        Bench b(0, 9);
        TFormMain &w = *b.window;
        int searches = 0;
        w.showSearchDialog = [&] {
            ++searches;
            QVERIFY(!w.session().ticking());
        };
        QVERIFY(b.start());
        QCOMPARE(searches, 1);
        QVERIFY(!w.PortOpen());
        QVERIFY(!w.session().ticking());
        QVERIFY(w.SpeedButtonStop->isChecked());
        // Only the status of the address was asked, for a while before the search.
        QVERIFY(b.frameCount() >= 1);
        QCOMPARE(b.statusRequestsFirst(w.Address()), b.frameCount());
    }

    void calibrationRefusals_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("address");
        QTest::addColumn<QString>("text");
        QTest::newRow("not connected") << false << 0
                                       << QStringLiteral("Вначале установите связь с прибором,\r\nнажмите кнопку \"Старт\"");
        QTest::newRow("address 7") << true << 7
                                   << QStringLiteral("Текущий адрес прибора = 7\r\nдолжен быть установлен адрес = 0");
    }
    void calibrationRefusals()
    {
        QFETCH(bool, running);
        QFETCH(int, address);
        QFETCH(QString, text);
        Bench b(3, address);
        TFormMain &w = *b.window;
        w.SpinEditAddr->setValue(address);
        int dialogs = 0;
        w.showCalibrDialog = [&] { ++dialogs; };
        if (running)
            QVERIFY(b.start());
        QCOMPARE(w.PortOpen(), running);
        w.ButtonCalibr->click();
        QCOMPARE(dialogs, 0);
        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].text, text);
        QCOMPARE(b.prompts.shown[0].caption, QStringLiteral("  Калибровка невозможна!"));
        QCOMPARE(w.session().ticking(), running);
    }

    void launchersSuspendPolling()
    {
        Bench b;
        TFormMain &w = *b.window;
        QStringList opened;
        w.showSetAddrDialog = [&] {
            opened << "setaddr";
            QVERIFY(!w.session().ticking());
        };
        w.showCalibrDialog = [&] {
            opened << "calibr";
            QVERIFY(!w.session().ticking());
        };
        w.showAdcDialog = [&] {
            opened << "adc";
            QVERIFY(!w.session().ticking());
        };
        // Stopped: the address button does nothing; Alt+F opens its dialog and leaves the timer off.
        w.ButtonSetAddr->click();
        w.Action1->trigger();
        QVERIFY(!w.session().ticking());
        QVERIFY(b.start());
        w.ButtonSetAddr->click();
        w.ButtonCalibr->click();
        w.Action1->trigger();
        QCOMPARE(opened, (QStringList{"adc", "setaddr", "calibr", "adc"}));
        QVERIFY(w.session().ticking());
        QVERIFY(b.prompts.shown.isEmpty());
    }

    void stopEndsPolling()
    {
        Bench b;
        TFormMain &w = *b.window;
        QVERIFY(b.start());
        w.DeviceFound = true;
        w.SpeedButtonStop->click();
        QVERIFY(!w.PortOpen());
        QVERIFY(!w.session().ticking());
        QVERIFY(!w.DeviceFound);
        QVERIFY(w.SpeedButtonStop->isChecked());
    }

    void leavingClosesThePort_data()
    {
        QTest::addColumn<bool>("viaExit");
        QTest::newRow("Выход") << true;
        QTest::newRow("window closed") << false;
    }
    void leavingClosesThePort()
    {
        QFETCH(bool, viaExit);
        Bench b;
        TFormMain &w = *b.window;
        w.show();
        w.SpeedButtonStart->click();
        QTRY_VERIFY_WITH_TIMEOUT(b.frameCount() >= 4, 5000); // a few polls went out
        if (viaExit)
            w.ButtonExit->click();
        else
            w.close();
        QVERIFY(!w.isVisible());
        QVERIFY(!w.PortOpen());
        QVERIFY(!w.session().ticking());
        QTRY_VERIFY_WITH_TIMEOUT(!b.line->isOpen(), 5000);
        const qsizetype sent = b.frameCount();
        QTest::qWait(600);
        QCOMPARE(b.frameCount(), sent);
    }

    void searchClosedWithoutSearchingStartsNothing()
    {
        // A found flag left from earlier must not count: only this search decides.
        WindowBench b(0, 9, WindowBench::Memory);
        TFormMain &w = b.w();
        w.DeviceFound = true;
        w.showSearchDialog = [&] {
            AtNextPump([] {
                if (auto *d = ModalDialog<TFormFindApparat>())
                    d->ButtonStop->click();
            });
            ShowFindApparat(w);
        };
        QVERIFY(b.start());
        QVERIFY(!w.DeviceFound);
        QVERIFY(!w.PortOpen());
        QVERIFY(!w.session().ticking());
        QVERIFY(w.SpeedButtonStop->isChecked());
        QVERIFY(b.frameCount() >= 1);
        QCOMPARE(b.statusRequestsFirst(w.Address()), b.frameCount());
    }

    void calibrationThatEndsEarlyLeavesPollingStopped()
    {
        // KR-40 zero calibration of F stops polling and sends nothing; closing
        // the dialog then must not bring back a poll timer behind a pressed Stop.
        WindowBench b(7, 0, WindowBench::Memory);
        b.instrument.setAc(true);
        TFormMain &w = b.w();
        b.startHeld();
        QVERIFY(b.poll());
        AtNextPump([] {
            auto *d = ModalDialog<TFormCalibr>();
            QVERIFY(d);
            d->ComboBox1->setCurrentIndex(2);
            d->EditValue->setText(QStringLiteral("50"));
            d->Action1Execute();
            QTRY_VERIFY_WITH_TIMEOUT(d->ButtonNO->isEnabled(), 5000);
            d->ButtonNO->click();
        });
        w.ButtonCalibr->click();
        QVERIFY(w.findChildren<TFormCalibr *>().isEmpty());
        QVERIFY(!w.session().ticking());
        QVERIFY(w.SpeedButtonStop->isChecked());
        QVERIFY(!w.Polling());
        // Nor does a port stay open behind it.
        QVERIFY(!w.PortOpen());
        b.drain();
        QVERIFY(!b.line->isOpen());
    }

    // Every state against every action the window guards: an action has its
    // effect exactly where the table allows it.
    void actionTable_data()
    {
        QTest::addColumn<int>("state");
        for (RunState st : {RunState::Idle, RunState::Starting, RunState::Searching, RunState::Polling,
                            RunState::Service})
            QTest::newRow(QByteArray::number(int(st)).constData()) << int(st);
    }
    void actionTable()
    {
        QFETCH(int, state);
        const RunState want = RunState(state);
        WindowBench b(5, want == RunState::Searching ? 9 : 0);
        TFormMain &w = b.w();
        QStringList dialogs;
        QStringList checked; // actions tried in the wanted state: "name=had effect"
        w.showSetAddrDialog = [&] { dialogs << "setaddr"; };
        w.showCalibrDialog = [&] { dialogs << "calibr"; };
        w.showAdcDialog = [&] { dialogs << "adc"; };
        w.showScanDialog = [&] { dialogs << "scan"; };

        // Tries each action once while the window is in the wanted state.
        auto tryAll = [&] {
            QCOMPARE(w.State(), want);
            const auto effect = [&](const char *name, bool had) {
                checked << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(had);
            };
            dialogs.clear();
            w.ButtonSetAddr->click();
            effect("setaddr", dialogs.contains("setaddr"));
            w.ButtonCalibr->click();
            effect("calibr", dialogs.contains("calibr"));
            w.Action1->trigger();
            effect("adc", dialogs.contains("adc"));
            const QString caption = w.ButtonAC_DC->text();
            w.ButtonAC_DC->click();
            effect("mode", w.ButtonAC_DC->text() != caption);
            const bool pollBefore = w.PollUnderWay();
            w.PollDevice();
            effect("tick", !pollBefore && w.PollUnderWay());
            // Last: from polling it comes back to polling, and the timer may tick.
            w.ButtonFindDevices->click();
            effect("scan", dialogs.contains("scan"));
            QCOMPARE(w.State(), want);
        };
        auto expected = [&] {
            QStringList list;
            const std::pair<const char *, UserAction> actions[] = {
                {"setaddr", UserAction::SetAddress}, {"calibr", UserAction::Calibrate},
                {"adc", UserAction::CaptureAdc},     {"mode", UserAction::RangeOrMode},
                {"tick", UserAction::Tick},          {"scan", UserAction::FindDevices}};
            for (const auto &[name, action] : actions)
                list << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(Allowed(want, action));
            return list;
        };

        switch (want) {
        case RunState::Idle:
            tryAll();
            break;
        case RunState::Starting:
            // Replies come late, so the probe is under way for a while.
            b.instrument.setFault({sim::Fault::Late, 0, 120});
            w.SpeedButtonStart->click();
            tryAll();
            QVERIFY(b.settled());
            break;
        case RunState::Searching:
            w.showSearchDialog = [&] { tryAll(); };
            QVERIFY(b.start());
            break;
        case RunState::Polling:
            b.startHeld();
            tryAll();
            break;
        case RunState::Service:
            b.startHeld();
            // Inside the dialog, a second press of the button must open nothing.
            w.showSetAddrDialog = [&, inside = false]() mutable {
                if (inside) {
                    dialogs << "setaddr";
                    return;
                }
                inside = true;
                tryAll();
            };
            w.ButtonSetAddr->click();
            break;
        case RunState::Reconnecting:
            QFAIL("an outage is tried in test_window_reconnect, not among these rows");
        }
        QCOMPARE(checked, expected());
    }

    void startOnTheDemoPort()
    {
        FakePrompts prompts;
        QtSerialLine line;
        TFormMain w(line, prompts, [] { return QString(QChar(u'\0')); });
        QCOMPARE(w.ComboBoxNumCom->currentText(), QStringLiteral("Имитатор"));
        w.ComboBoxType->setCurrentIndex(3);
        w.SpeedButtonStart->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.State() != RunState::Starting, 10000);
        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(w.PortOpen());
        QVERIFY(w.session().ticking());
        QCOMPARE(w.DeviceType(), 3);
        QVERIFY(w.demoPort().instrument());
        QCOMPARE(w.demoPort().instrument()->model(), 3);
        w.SpeedButtonStop->click();
        // With no model chosen the simulated instrument is a KR-40.
        w.ComboBoxType->setCurrentIndex(-1);
        w.SpeedButtonStart->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.State() != RunState::Starting, 10000);
        QCOMPARE(w.DeviceType(), 7);
        w.SpeedButtonStop->click();
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
