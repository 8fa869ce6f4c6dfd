// The main window's controls and their layout.
#include "mainTarvo.h"

#include "Catalogue.h"
#include "Guarded.h"
#include "InstrumentModel.h"
#include "SteadyLayout.h"
#include "ValueLabel.h"
#include "Widgets.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace polvek {

void TFormMain::MatchReadoutBackground()
{
    // The frame's inside as the style draws it (a tint in some styles), read
    // off the frame drawn alone, in the middle of its contents.
    QGroupBox *box = GroupBox[0];
    const QRect inside = box->contentsRect();
    if (inside.isEmpty())
        return;
    QImage image(box->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(palette().color(QPalette::Window));
    box->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    readoutBackground_ = image.pixelColor(inside.center());
    for (int slot = 0; slot < 5; ++slot) {
        StaticText[std::size_t(slot)]->setAutoFillBackground(true);
        PaintReadout(slot);
    }
}

void TFormMain::buildControls()
{
    setWindowTitle(QStringLiteral("Polvek vers 2.0"));
    setObjectName(QStringLiteral("FormMain"));

    auto named = [](QWidget *w, const char *name, const QString &hint = QString()) {
        w->setObjectName(QString::fromLatin1(name));
        if (!hint.isEmpty())
            w->setToolTip(hint);
    };

    ComboBoxNumCom = new DropDownComboBox(this);
    named(ComboBoxNumCom, "ComboBoxNumCom", QStringLiteral("Номер COM - порта"));
    ComboBoxNumCom->setMinimumContentsLength(10);

    SpinEditAddr = new QSpinBox(this);
    named(SpinEditAddr, "SpinEditAddr", QStringLiteral("Адрес"));
    SpinEditAddr->setRange(0, 255);
    SpinEditAddr->setValue(0);
    // An address typed digit by digit takes effect once it is whole: on Enter,
    // on leaving the field, or at an arrow.
    SpinEditAddr->setKeyboardTracking(false);

    SpeedButtonStart = new QToolButton(this);
    named(SpeedButtonStart, "SpeedButtonStart", QStringLiteral("Старт обмена"));
    SpeedButtonStart->setText(QStringLiteral("Старт"));
    SpeedButtonStop = new QToolButton(this);
    named(SpeedButtonStop, "SpeedButtonStop", QStringLiteral("Стоп обмена"));
    SpeedButtonStop->setText(QStringLiteral("Стоп"));
    auto *group1 = new QButtonGroup(this);
    group1->setExclusive(true);
    for (QToolButton *b : {SpeedButtonStart, SpeedButtonStop}) {
        b->setCheckable(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setMinimumWidth(64);
        group1->addButton(b);
    }
    SpeedButtonStop->setChecked(true);

    ButtonFindDevices = new QPushButton(QStringLiteral("Поиск приборов"), this);
    named(ButtonFindDevices, "ButtonFindDevices",
          QStringLiteral("Найти все приборы на линии: опросить адреса 0–255 и выбрать прибор (Ctrl+F)"));
    ButtonFindDevices->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    CheckBoxReconnect = new QCheckBox(QStringLiteral("Восстанавливать связь"), this);
    named(CheckBoxReconnect, "CheckBoxReconnect",
          QStringLiteral("Если связь потеряна, открывать порт снова каждую секунду и продолжать опрос, запись и публикацию"));
    ButtonSetAddr = new QPushButton(QStringLiteral("Уст. адреса"), this);
    named(ButtonSetAddr, "ButtonSetAddr");
    ButtonCalibr = new QPushButton(QStringLiteral("Калибровка"), this);
    named(ButtonCalibr, "ButtonCalibr");
    ButtonExit = new QPushButton(QStringLiteral("Выход"), this);
    named(ButtonExit, "ButtonExit");

    ComboBoxType = new DropDownComboBox(this);
    named(ComboBoxType, "ComboBoxType", QStringLiteral("Тип прибора"));
    for (const ModelInfo &model : DeviceCatalogue)
        ComboBoxType->addItem(QString::fromUtf8(model.name));
    ComboBoxType->setPlaceholderText(QString::fromUtf8(DeviceCatalogue[0].name));
    ComboBoxType->setCurrentIndex(-1);

    ButtonAC_DC = new QPushButton(QStringLiteral("DC"), this);
    named(ButtonAC_DC, "ButtonAC_DC", QStringLiteral("Режим"));

    ComboBoxU = new DropDownComboBox(this);
    named(ComboBoxU, "ComboBoxU", QStringLiteral("Предел U"));
    ComboBoxU->addItems(Items(StartupVoltageRanges));
    ComboBoxU->setCurrentIndex(StartupVoltageIndex);
    ComboBoxU->setMinimumContentsLength(7);

    ComboBoxI = new DropDownComboBox(this);
    named(ComboBoxI, "ComboBoxI", QStringLiteral("Предел I"));
    ComboBoxI->addItems(Items(StartupCurrentRanges));
    ComboBoxI->setCurrentIndex(StartupCurrentIndex);
    ComboBoxI->setMinimumContentsLength(7);

    // Readouts: a fixed-pitch face keeps the unit in place as digits change.
    QFont readoutFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    readoutFont.setPixelSize(40);
    for (int i = 0; i < 5; ++i) {
        // Read once, as the frame's caption and the value without its padding:
        // "U: 230,000 V"; the frame itself has no name of its own.
        GroupBox[i] = new ValueFrame(this);
        named(GroupBox[i], QStringLiteral("GroupBox%1").arg(i + 1).toLatin1().constData());
        auto *readout = new ValueLabel(GroupBox[i]);
        readout->setReadSimplified(true);
        readout->setEmptyText(QStringLiteral("нет показаний"));
        StaticText[i] = readout;
        StaticText[i]->setText(QStringLiteral("000"));
        named(StaticText[i], QStringLiteral("StaticText%1").arg(i + 1).toLatin1().constData());
        StaticText[i]->setFont(readoutFont);
        StaticText[i]->setMinimumWidth(QFontMetrics(readoutFont).horizontalAdvance(QString(13, u'0')));
        auto *inner = new Steady<QVBoxLayout>(GroupBox[i]);
        inner->addWidget(StaticText[i]);
        // Hidden frames keep their place, so the window never changes size.
        QSizePolicy policy = GroupBox[i]->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        GroupBox[i]->setSizePolicy(policy);
        GroupBox[i]->hide();
    }

    StaticTextStatus = new QLabel(QStringLiteral("000"), this);
    named(StaticTextStatus, "StaticTextStatus");
    StaticTextStatus->setTextFormat(Qt::PlainText);
    ProgressBar1 = new ActivityBar(this);
    named(ProgressBar1, "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setMaximumHeight(12);
    activityTimer_ = new QTimer(this);
    activityTimer_->setSingleShot(true);
    connect(activityTimer_, &QTimer::timeout, this, &TFormMain::ShowActivity);

    Action1 = new QAction(this);
    Action1->setObjectName(QStringLiteral("Action1"));
    Action1->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F));
    Action1->setShortcutContext(Qt::WindowShortcut);
    addAction(Action1);

    // Each list and the address field has its caption on screen before it. A
    // list is read by the entry it shows and labelled by its caption (its own
    // name is what other systems read instead), so a reader says both.
    auto caption = [this, &named](QLabel *&label, const char *name, const QString &text, QWidget *buddy) {
        label = new QLabel(text, this);
        named(label, name);
        label->setBuddy(buddy);
    };
    caption(LabelNumCom, "LabelNumCom", QStringLiteral("Порт"), ComboBoxNumCom);
    caption(LabelAddr, "LabelAddr", QStringLiteral("Адрес"), SpinEditAddr);
    caption(LabelType, "LabelType", QStringLiteral("Прибор"), ComboBoxType);
    caption(LabelU, "LabelU", QStringLiteral("Предел U"), ComboBoxU);
    caption(LabelI, "LabelI", QStringLiteral("Предел I"), ComboBoxI);
    // A range list the model lacks is hidden, and its caption with it.
    ComboBoxU->installEventFilter(this);
    ComboBoxI->installEventFilter(this);

    auto *top = new QHBoxLayout;
    top->addWidget(LabelNumCom);
    top->addWidget(ComboBoxNumCom);
    top->addSpacing(8);
    top->addWidget(LabelAddr);
    top->addWidget(SpinEditAddr);
    top->addWidget(SpeedButtonStart);
    top->addWidget(SpeedButtonStop);
    top->addWidget(ButtonFindDevices);
    top->addWidget(CheckBoxReconnect);
    top->addStretch(1);
    top->addWidget(ButtonSetAddr);
    top->addWidget(ButtonCalibr);
    top->addWidget(ButtonExit);

    auto *device = new QHBoxLayout;
    device->addWidget(LabelType);
    device->addWidget(ComboBoxType);
    device->addWidget(ButtonAC_DC);
    device->addStretch(1);
    device->addWidget(LabelU);
    device->addWidget(ComboBoxU);
    device->addSpacing(8);
    device->addWidget(LabelI);
    device->addWidget(ComboBoxI);

    auto *readouts = readoutsGrid_ = new QGridLayout;
    readouts->addWidget(GroupBox[0], 0, 0, 1, 2);
    readouts->addWidget(GroupBox[1], 1, 0);
    readouts->addWidget(GroupBox[2], 1, 1);
    readouts->addWidget(GroupBox[3], 2, 0);
    readouts->addWidget(GroupBox[4], 2, 1);

    // Статистика of the instrument picked, since Start or Сброс: a column per
    // quantity of its model, a row per figure. Each figure is read with its
    // quantity and row ("U, мин: 229,900 V"), so the headings are not read again.
    GroupBoxStats = new QGroupBox(QStringLiteral("Статистика"), this);
    GroupBoxStats->setObjectName(QStringLiteral("GroupBoxStats"));
    // The figures change every second: their own widget, laid out again only
    // when one needs another size.
    auto *statsCells = new ValuePane(GroupBoxStats);
    statsCells->setObjectName(QStringLiteral("StatsCells"));
    auto *statsGrid = new Steady<QGridLayout>(statsCells);
    statsGrid->setContentsMargins(0, 0, 0, 0);
    const char *rowNames[] = {"Min", "Max", "Range", "Mean", "Sigma", "Count"};
    const char *rowTexts[] = {"мин", "макс", "размах", "среднее", "σ", "показаний"};
    for (int r = 0; r < StatsRowCount; ++r) {
        LabelStatsRow[r] = new HeadingLabel(QString::fromUtf8(rowTexts[r]), statsCells);
        named(LabelStatsRow[r], (QStringLiteral("LabelStats") + QLatin1String(rowNames[r])).toLatin1().constData());
        statsGrid->addWidget(LabelStatsRow[r], r + 1, 0);
    }
    for (int c = 0; c < 5; ++c) {
        LabelStatsQuantity[c] = new HeadingLabel(QString(), statsCells);
        named(LabelStatsQuantity[c], QStringLiteral("LabelStatsQuantity%1").arg(c + 1).toLatin1().constData());
        statsGrid->addWidget(LabelStatsQuantity[c], 0, c + 1, Qt::AlignRight);
        for (int r = 0; r < StatsRowCount; ++r) {
            auto *cell = new ValueLabel(statsCells);
            named(cell, (QStringLiteral("LabelStat") + QLatin1String(rowNames[r]) + QString::number(c + 1)).toLatin1().constData());
            // Not selectable: a text that changes every second loses its
            // selection as it changes, and costs a text document to lay out;
            // the whole panel is copied instead (ActionCopyStats).
            cell->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            LabelStat[r][c] = cell;
            statsGrid->addWidget(cell, r + 1, c + 1);
        }
    }
    statsGrid->setColumnStretch(6, 1);
    ButtonResetStats = new QPushButton(QStringLiteral("Сброс"), GroupBoxStats);
    named(ButtonResetStats, "ButtonResetStats",
          QStringLiteral("Начать статистику выбранного прибора заново (F9)"));
    ButtonResetStats->setShortcut(QKeySequence(Qt::Key_F9));
    ButtonLimits = new QPushButton(QStringLiteral("Допуски..."), GroupBoxStats);
    named(ButtonLimits, "ButtonLimits",
          QStringLiteral("Нижняя и верхняя граница каждой величины выбранного прибора (Ctrl+L)"));
    ButtonLimits->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    ActionCopyStats = new QAction(QStringLiteral("Копировать статистику"), this);
    ActionCopyStats->setObjectName(QStringLiteral("ActionCopyStats"));
    ActionCopyStats->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    ActionCopyStats->setShortcutContext(Qt::WindowShortcut);
    addAction(ActionCopyStats);
    GroupBoxStats->addAction(ActionCopyStats);
    GroupBoxStats->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto *statsButtons = new QVBoxLayout;
    statsButtons->addWidget(ButtonResetStats);
    statsButtons->addWidget(ButtonLimits);
    statsButtons->addStretch(1);
    auto *statsRow = new QHBoxLayout;
    statsRow->addWidget(statsCells, 1);
    statsRow->addLayout(statsButtons);

    // The mark an alarm leaves on the picked instrument until acknowledged; its
    // line is there when empty too, so that nothing moves when it comes.
    LabelAlarm = new ValueLabel(GroupBoxStats, QStringLiteral("Отметка тревоги"));
    named(LabelAlarm, "LabelAlarm");
    LabelAlarm->setEmptyText(QStringLiteral("нет"));
    LabelAlarm->setStyleSheet(QStringLiteral("color: #c00000"));
    LabelAlarm->setMinimumHeight(LabelAlarm->fontMetrics().height());
    ButtonAckAlarm = new QPushButton(QStringLiteral("Квитировать"), GroupBoxStats);
    named(ButtonAckAlarm, "ButtonAckAlarm",
          QStringLiteral("Снять отметку «было вне допуска» с выбранного прибора (F11)"));
    // Not Ctrl+K: a text field under the focus takes that for itself.
    ButtonAckAlarm->setShortcut(QKeySequence(Qt::Key_F11));
    ButtonAckAllAlarms = new QPushButton(QStringLiteral("Квитировать все"), GroupBoxStats);
    named(ButtonAckAllAlarms, "ButtonAckAllAlarms",
          QStringLiteral("Снять отметку «было вне допуска» со всех приборов (Shift+F11)"));
    ButtonAckAllAlarms->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F11));
    CheckBoxAlarmSound = new QCheckBox(QStringLiteral("Звук при тревоге"), GroupBoxStats);
    named(CheckBoxAlarmSound, "CheckBoxAlarmSound",
          QStringLiteral("Звуковой сигнал, когда показание прибора выходит за допуск"));
    auto *alarmRow = new QHBoxLayout;
    alarmRow->addWidget(LabelAlarm, 1);
    alarmRow->addWidget(ButtonAckAlarm);
    alarmRow->addWidget(ButtonAckAllAlarms);
    alarmRow->addWidget(CheckBoxAlarmSound);
    auto *statsAll = new QVBoxLayout(GroupBoxStats);
    statsAll->addLayout(statsRow);
    statsAll->addLayout(alarmRow);

    // The instruments on the line; the one picked is what the readouts show.
    auto *instruments = new QGroupBox(QStringLiteral("Приборы на линии"), this);
    instruments->setObjectName(QStringLiteral("GroupBoxInstruments"));
    TableInstruments = new InstrumentView(new InstrumentModel(*session_, this), instruments);
    TableInstruments->setMinimumHeight(TableInstruments->verticalHeader()->defaultSectionSize() * 3
                                       + TableInstruments->horizontalHeader()->sizeHint().height() + 4);
    ButtonAddInstrument = new QPushButton(QStringLiteral("Добавить"), instruments);
    named(ButtonAddInstrument, "ButtonAddInstrument",
          QStringLiteral("Опрашивать ещё один прибор: следующий свободный адрес, его можно изменить в поле «Адрес» (Ctrl+Ins)"));
    ButtonAddInstrument->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Insert));
    ButtonRemoveInstrument = new QPushButton(QStringLiteral("Удалить"), instruments);
    named(ButtonRemoveInstrument, "ButtonRemoveInstrument",
          QStringLiteral("Больше не опрашивать выбранный прибор (Ctrl+Del)"));
    ButtonRemoveInstrument->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    // How the picked instrument's replies are checked; in the order of ReplyCheck.
    ComboBoxReplyCheck = new QComboBox(instruments);
    named(ComboBoxReplyCheck, "ComboBoxReplyCheck",
          QStringLiteral("Как проверять ответы выбранного прибора: по протоколу или по своим правилам, которые "
                         "прибор показал (по умолчанию); только по протоколу; никак (числа могут быть неверны)"));
    ComboBoxReplyCheck->addItems({QStringLiteral("Проверки: как выучено"), QStringLiteral("Проверки: только протокола"),
                                  QStringLiteral("Проверки: нет")});
    connect(ComboBoxReplyCheck, &QComboBox::activated, this, [this](int index) {
        replyChecks_[Address()] = ReplyCheck(index);
        session_->setReplyCheck(Address(), ReplyCheck(index));
        ShowStatusLine(statusLine_);
    });
    auto *instrumentButtons = new QHBoxLayout;
    instrumentButtons->addWidget(ButtonAddInstrument);
    instrumentButtons->addWidget(ButtonRemoveInstrument);
    instrumentButtons->addStretch(1);
    instrumentButtons->addWidget(ComboBoxReplyCheck);
    auto *instrumentRow = new QVBoxLayout(instruments);
    instrumentRow->addWidget(TableInstruments, 1);
    instrumentRow->addLayout(instrumentButtons);
    // The table's menu acts on the row picked, as the buttons beside the statistics do.
    TableInstruments->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (QPushButton *b : {ButtonLimits, ButtonResetStats}) {
        auto *action = new QAction(b->text(), TableInstruments);
        action->setObjectName(QStringLiteral("Action") + b->objectName().mid(6));
        connect(action, &QAction::triggered, b, &QPushButton::click);
        TableInstruments->addAction(action);
    }
    TableInstruments->addAction(ActionCopyStats);

    // The status line, the activity bar and the counters change with every
    // reading: laid out by themselves (see Steady).
    auto *statusPane = new ValuePane(this);
    statusPane->setObjectName(QStringLiteral("StatusPane"));
    auto *status = new Steady<QVBoxLayout>(statusPane);
    status->setContentsMargins(0, 0, 0, 0);
    status->addWidget(StaticTextStatus);
    status->addWidget(ProgressBar1);

    // What is done with the readings, and how the line is doing.
    ButtonRecord = new QPushButton(QStringLiteral("Запись"), this);
    named(ButtonRecord, "ButtonRecord", QStringLiteral("Записывать показания в файл CSV (Ctrl+R)"));
    ButtonRecord->setCheckable(true);
    ButtonRecord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    ComboBoxRotate = new QComboBox(this);
    named(ComboBoxRotate, "ComboBoxRotate",
          QStringLiteral("Когда запись начинает новый файл, названный по дате (с новой записи)"));
    // In the order of Rotation: none, daily, hourly. Each item says what it is
    // about, as a screen reader reads the list by its item alone.
    ComboBoxRotate->addItems({QStringLiteral("Запись в один файл"), QStringLiteral("Новый файл записи в полночь"),
                              QStringLiteral("Новый файл записи каждый час")});
    ButtonPlot = new QPushButton(QStringLiteral("График"), this);
    named(ButtonPlot, "ButtonPlot", QStringLiteral("Показания на графике (Ctrl+G)"));
    ButtonPlot->setCheckable(true);
    ButtonPlot->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    ButtonMonitor = new QPushButton(QStringLiteral("Монитор обмена"), this);
    named(ButtonMonitor, "ButtonMonitor", QStringLiteral("Кадры на линии и счётчики обмена (Ctrl+M)"));
    ButtonMonitor->setCheckable(true);
    ButtonMonitor->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    StaticTextRecord = new ElidedPathLabel(this);
    named(StaticTextRecord, "StaticTextRecord");
    StaticTextRecord->setTextFormat(Qt::PlainText);
    StaticTextRecord->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ButtonMqtt = new QPushButton(QStringLiteral("MQTT..."), this);
    named(ButtonMqtt, "ButtonMqtt", QStringLiteral("Публикация показаний на брокер MQTT (Ctrl+P)"));
    ButtonMqtt->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    StaticTextMqtt = new QLabel(this);
    named(StaticTextMqtt, "StaticTextMqtt");
    StaticTextMqtt->setTextFormat(Qt::PlainText);
    StaticTextLink = new QLabel(this);
    named(StaticTextLink, "StaticTextLink", QStringLiteral("Счётчики обмена с прибором"));
    StaticTextLink->setTextFormat(Qt::PlainText);
    StaticTextLink->setWordWrap(true); // the window's width decides, not the counters
    auto *extras = new QHBoxLayout;
    extras->addWidget(ButtonRecord);
    extras->addWidget(ComboBoxRotate);
    extras->addWidget(ButtonPlot);
    extras->addWidget(ButtonMonitor);
    extras->addWidget(ButtonMqtt);
    extras->addWidget(StaticTextRecord, 1);
    extras->addWidget(StaticTextMqtt);
    status->addWidget(StaticTextLink);

    // Shortcuts of the controls the design names no hint for are in their tooltips;
    // Start and Stop keep their hints and say their keys to screen readers.
    SpeedButtonStart->setShortcut(QKeySequence(Qt::Key_F5));
    SpeedButtonStop->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5));
    SpeedButtonStart->setAccessibleDescription(QStringLiteral("F5"));
    SpeedButtonStop->setAccessibleDescription(QStringLiteral("Shift+F5"));
    ButtonSetAddr->setShortcut(QKeySequence(Qt::Key_F7));
    ButtonSetAddr->setToolTip(QStringLiteral("Установить прибору новый адрес (F7)"));
    ButtonCalibr->setShortcut(QKeySequence(Qt::Key_F8));
    ButtonCalibr->setToolTip(QStringLiteral("Калибровка прибора (F8)"));
    ButtonExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    ButtonExit->setToolTip(QStringLiteral("Выход из программы (Ctrl+Q)"));
    // Screen readers announce the controls without a text of their own by
    // their hints. Buttons are read by their captions, AC/DC as the mode it
    // shows; the status line, counters and states by what they show: a fixed
    // name would hide it.
    const std::pair<QWidget *, QString> names[] = {
        {ComboBoxNumCom, QStringLiteral("Номер COM - порта")}, {SpinEditAddr, QStringLiteral("Адрес")},
        {ComboBoxType, QStringLiteral("Тип прибора")},          {ComboBoxU, QStringLiteral("Предел U")},
        {ComboBoxI, QStringLiteral("Предел I")},                {ProgressBar1, QStringLiteral("Обмен")},
        {ButtonMqtt, QStringLiteral("Публикация MQTT")},   {ButtonLimits, QStringLiteral("Допуски")},
        {ComboBoxRotate, QStringLiteral("Файлы записи")},
        {ComboBoxReplyCheck, QStringLiteral("Проверка ответов")},
    };
    for (const auto &[widget, name] : names)
        widget->setAccessibleName(name);
    // Tab follows the layout: top row, device row, then the row below the readouts.
    const QWidget *const order[] = {ComboBoxNumCom, SpinEditAddr,  SpeedButtonStart, SpeedButtonStop, ButtonFindDevices,
                                    CheckBoxReconnect, ButtonSetAddr,  ButtonCalibr,  ButtonExit,       ComboBoxType,    ButtonAC_DC,
                                    ComboBoxU,      ComboBoxI,     ButtonResetStats, ButtonLimits,
                                    ButtonAckAlarm, ButtonAckAllAlarms, CheckBoxAlarmSound,
                                    TableInstruments, ButtonAddInstrument,
                                    ButtonRemoveInstrument, ComboBoxReplyCheck, ButtonRecord,     ComboBoxRotate,  ButtonPlot,
                                    ButtonMonitor,
                                    ButtonMqtt};
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(const_cast<QWidget *>(order[i - 1]), const_cast<QWidget *>(order[i]));
    for (QToolButton *b : {SpeedButtonStart, SpeedButtonStop})
        b->setFocusPolicy(Qt::StrongFocus);

    auto *all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addLayout(device);
    all->addLayout(readouts, 1);
    all->addWidget(GroupBoxStats);
    all->addWidget(instruments);
    all->addLayout(extras);
    all->addWidget(statusPane);
    // The window can grow; below this its readouts would be cut, or the
    // statistics of the model with most quantities.
    SizeStatistics(ModelKR40);
    setMinimumSize(sizeHint());

    // Every handler runs under the error report: nothing escapes into the event loop.
    auto on = [this](auto handler) { return [this, handler] { guarded([&] { (this->*handler)(); }); }; };
    connect(ComboBoxNumCom, &DropDownComboBox::droppedDown, this, on(&TFormMain::ComboBoxNumComDropDown));
    connect(SpeedButtonStart, &QToolButton::clicked, this, on(&TFormMain::SpeedButtonStartClick));
    connect(SpeedButtonStop, &QToolButton::clicked, this, on(&TFormMain::SpeedButtonStopClick));
    connect(ButtonFindDevices, &QPushButton::clicked, this, on(&TFormMain::ButtonFindDevicesClick));
    connect(ButtonSetAddr, &QPushButton::clicked, this, on(&TFormMain::ButtonSetAddrClick));
    connect(ButtonCalibr, &QPushButton::clicked, this, on(&TFormMain::ButtonCalibrClick));
    connect(ButtonExit, &QPushButton::clicked, this, on(&TFormMain::ButtonExitClick));
    connect(Action1, &QAction::triggered, this, on(&TFormMain::Action1Execute));
    connect(ActionCopyStats, &QAction::triggered, this, on(&TFormMain::ActionCopyStatsExecute));
    connect(ComboBoxI, &QComboBox::activated, this, on(&TFormMain::ComboBoxIChange));
    connect(ComboBoxU, &QComboBox::activated, this, on(&TFormMain::ComboBoxUChange));
    connect(ComboBoxI, &DropDownComboBox::droppedDown, this, on(&TFormMain::ComboBoxIDropDown));
    connect(ComboBoxU, &DropDownComboBox::droppedDown, this, on(&TFormMain::ComboBoxUDropDown));
    connect(ComboBoxI, &DropDownComboBox::closedUp, this, on(&TFormMain::ComboBoxICloseUp));
    connect(ComboBoxU, &DropDownComboBox::closedUp, this, on(&TFormMain::ComboBoxUCloseUp));
    connect(ButtonAC_DC, &QPushButton::clicked, this, on(&TFormMain::ButtonAC_DCClick));
    connect(ButtonRecord, &QPushButton::clicked, this, on(&TFormMain::ButtonRecordClick));
    connect(ButtonPlot, &QPushButton::clicked, this, on(&TFormMain::ButtonPlotClick));
    connect(ButtonMonitor, &QPushButton::clicked, this, on(&TFormMain::ButtonMonitorClick));
    connect(ButtonMqtt, &QPushButton::clicked, this, on(&TFormMain::ButtonMqttClick));
    connect(ButtonAddInstrument, &QPushButton::clicked, this, on(&TFormMain::ButtonAddInstrumentClick));
    connect(ButtonRemoveInstrument, &QPushButton::clicked, this, on(&TFormMain::ButtonRemoveInstrumentClick));
    connect(ButtonResetStats, &QPushButton::clicked, this, on(&TFormMain::ButtonResetStatsClick));
    connect(ButtonLimits, &QPushButton::clicked, this, on(&TFormMain::ButtonLimitsClick));
    connect(ButtonAckAlarm, &QPushButton::clicked, this, on(&TFormMain::ButtonAckAlarmClick));
    connect(ButtonAckAllAlarms, &QPushButton::clicked, this, on(&TFormMain::ButtonAckAllAlarmsClick));
    connect(CheckBoxReconnect, &QCheckBox::clicked, this, on(&TFormMain::CheckBoxReconnectClick));
    connect(TableInstruments, &InstrumentView::picked, this,
            [this](int address) { guarded([&] { TableInstrumentsPicked(address); }); });
    connect(SpinEditAddr, &QSpinBox::valueChanged, this,
            [this](int address) { guarded([&] { SpinEditAddrChange(address); }); });
}

} // namespace polvek
