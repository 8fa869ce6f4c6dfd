#include "mainTarvo.h"

#include "BusMonitor.h"
#include "Catalogue.h"
#include "CsvFormat.h"
#include "CsvRecorder.h"
#include "PlotPanel.h"
#include "StatusText.h"
#include "Error.h"
#include "Guarded.h"
#include "PollPlan.h"
#include "Prompts.h"
#include "Readouts.h"
#include "StatusWord.h"
#include "UnitADC.h"
#include "UnitCalibr.h"
#include "UnitFindApparat.h"
#include "UnitSetAdr.h"
#include "ValueLabel.h"
#include "Widgets.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QSettings>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace polvek {

namespace {

const QString NoReplyText = QStringLiteral("Прибор не отвечает");
// How long a range or mode frame that did not go out stays in the status line.
constexpr int CommandNoteMs = 10000;
const QString BadRepliesText = QStringLiteral("Прибор отвечает с ошибками");
const QString LineLostText = QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите \"Старт\".");
const QString LineLostCaption = QStringLiteral("Ошибка!");
const QString CalibrRefusedCaption = QStringLiteral("  Калибровка невозможна!");

QStringList Items(std::span<const char *const> texts)
{
    QStringList list;
    for (const char *t : texts)
        list << QString::fromUtf8(t);
    return list;
}

// Refilling a list leaves nothing selected; the next status word selects the device's range.
void Refill(QComboBox *box, const QStringList &items)
{
    box->clear();
    box->addItems(items);
    box->setCurrentIndex(-1);
}

// An index past the list selects nothing.
void SelectRange(QComboBox *box, int index) { box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1); }

} // namespace

TFormMain::TFormMain(SerialLine &line, Prompts &prompts, std::function<QString()> deviceList, QWidget *parent)
    : QWidget(parent), prompts_(prompts), deviceList_(std::move(deviceList)),
      link_(std::make_unique<LinkThread>(line))
{
    buildControls();
    showSearchDialog = [this] { ShowFindApparat(*this); };
    showScanDialog = [this] { ShowFindApparat(*this, SearchMode::WholeBus); };
    showSetAddrDialog = [this] { ShowSetAdr(*this); };
    showCalibrDialog = [this] { ShowCalibr(*this); };
    showAdcDialog = [this] { ShowADC(*this); };
    // Without a settings file (tests) there is nowhere to keep what the dialog edits.
    showMqttDialog = [this](MqttOptions &options) {
        return settings_ && ShowMqtt(this, *settings_, options, Address(), secretStore);
    };
    connect(link_.get(), &LinkThread::reading, this, [this](const Reading &r) { guarded([&] { ShowReading(r); }); });
    connect(link_.get(), &LinkThread::completeReply, this, [this] { AdvanceActivityBar(); });
    // A poll cut short brings no reading; the next tick may ask again.
    connect(link_.get(), &LinkThread::pollCutShort, this, [this] { pollUnderWay_ = false; });
    connect(link_.get(), &LinkThread::pollHeld, this, [this](int) { PollHeld(); });
    connect(link_.get(), &LinkThread::countersChanged, this, [this](const LinkCounters &c) { ShowCounters(c); });
    recorder_ = std::make_unique<CsvRecorder>();
    connect(this, &TFormMain::readingShown, recorder_.get(), &CsvRecorder::add);
    connect(recorder_.get(), &CsvRecorder::lineWritten, this, [this] { ShowRecordState(); });
    connect(recorder_.get(), &CsvRecorder::fileChanged, this, [this] { ShowRecordState(); });
    connect(recorder_.get(), &CsvRecorder::failed, this, [this](const QString &message) {
        // Recording stops; polling goes on.
        ShowRecordState();
        prompts_.message(this, message, QStringLiteral("Запись"));
    });
    connect(recorder_.get(), &CsvRecorder::stopped, this, [this] { ShowRecordState(); });
    // The plot keeps the readings whether it is open or not, so it shows them all when opened.
    plot_ = new PlotPanel(prompts_, this);
    plot_->setWindowFlag(Qt::Window);
    plot_->installEventFilter(this);
    connect(this, &TFormMain::readingShown, plot_, &PlotPanel::add);
    mqtt_ = std::make_unique<MqttPublisher>();
    mqtt_->setLanguage(MqttPublisher::Language::Russian);
    connect(this, &TFormMain::readingShown, this, [this](const Reading &r) { PublishReading(r); });
    connect(mqtt_.get(), &MqttPublisher::stateChanged, this, [this] { ShowMqttState(); });
    connect(mqtt_.get(), &MqttPublisher::notice, this, [this](const QString &message) {
        // An outage and its end are news for the status bar, not a box to click away.
        mqttNote_ = message;
        ShowMqttState();
    });
    connect(mqtt_.get(), &MqttPublisher::failed, this, [this](const QString &message) {
        // The broker could not be reached at all: publishing is off until the
        // user changes the settings. Polling goes on.
        mqttNote_ = message;
        ShowMqttState();
        prompts_.message(this, message, QStringLiteral("Публикация MQTT"));
    });
    connect(link_.get(), &LinkThread::lineLost, this, [this] {
        // A loss reported by the line after Stop changes nothing.
        if (portOpen_)
            guarded([&] { LineLost(); });
    });
    FormCreate();
    ShowMqttState();
}

TFormMain::~TFormMain()
{
    // Children say things as they go (a list closing its popup): by then this
    // is no window to handle them.
    for (QObject *child : findChildren<QObject *>())
        child->disconnect(this);
    Timer1->stop();
    recorder_->stop();
    // online = false reaches the broker before the program ends.
    mqtt_->stop();
    mqtt_->waitStopped(1000);
    // The link thread ends the exchange under way, closes the port and is joined.
    link_.reset();
}

template <class F>
void TFormMain::guarded(F &&body)
{
    Guarded(prompts_, this, std::forward<F>(body));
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
        GroupBox[i] = new QGroupBox(this);
        named(GroupBox[i], QStringLiteral("GroupBox%1").arg(i + 1).toLatin1().constData());
        // Read as the frame's caption and the value: "U: 230,000 V".
        StaticText[i] = new ValueLabel(GroupBox[i]);
        StaticText[i]->setText(QStringLiteral("000"));
        named(StaticText[i], QStringLiteral("StaticText%1").arg(i + 1).toLatin1().constData());
        StaticText[i]->setFont(readoutFont);
        StaticText[i]->setMinimumWidth(QFontMetrics(readoutFont).horizontalAdvance(QString(13, u'0')));
        auto *inner = new QVBoxLayout(GroupBox[i]);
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
    ProgressBar1 = new QProgressBar(this);
    named(ProgressBar1, "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setMaximumHeight(12);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(200);
    // A coarse timer may fire up to 5 % early or late; the readings' times should not wander.
    Timer1->setTimerType(Qt::PreciseTimer);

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

    auto *readouts = new QGridLayout;
    readouts->addWidget(GroupBox[0], 0, 0, 1, 2);
    readouts->addWidget(GroupBox[1], 1, 0);
    readouts->addWidget(GroupBox[2], 1, 1);
    readouts->addWidget(GroupBox[3], 2, 0);
    readouts->addWidget(GroupBox[4], 2, 1);

    auto *status = new QVBoxLayout;
    status->addWidget(StaticTextStatus);
    status->addWidget(ProgressBar1);

    // What is done with the readings, and how the line is doing.
    ButtonRecord = new QPushButton(QStringLiteral("Запись"), this);
    named(ButtonRecord, "ButtonRecord", QStringLiteral("Записывать показания в файл CSV (Ctrl+R)"));
    ButtonRecord->setCheckable(true);
    ButtonRecord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    ButtonPlot = new QPushButton(QStringLiteral("График"), this);
    named(ButtonPlot, "ButtonPlot", QStringLiteral("Показания на графике (Ctrl+G)"));
    ButtonPlot->setCheckable(true);
    ButtonPlot->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    ButtonMonitor = new QPushButton(QStringLiteral("Монитор обмена"), this);
    named(ButtonMonitor, "ButtonMonitor", QStringLiteral("Кадры на линии и счётчики обмена (Ctrl+M)"));
    ButtonMonitor->setCheckable(true);
    ButtonMonitor->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    StaticTextRecord = new QLabel(this);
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
        {ButtonMqtt, QStringLiteral("Публикация MQTT")},
    };
    for (const auto &[widget, name] : names)
        widget->setAccessibleName(name);
    // Tab follows the layout: top row, device row, then the row below the readouts.
    const QWidget *const order[] = {ComboBoxNumCom, SpinEditAddr,  SpeedButtonStart, SpeedButtonStop, ButtonFindDevices,
                                    ButtonSetAddr,  ButtonCalibr,  ButtonExit,       ComboBoxType,    ButtonAC_DC,
                                    ComboBoxU,      ComboBoxI,     ButtonRecord,     ButtonPlot,      ButtonMonitor,
                                    ButtonMqtt};
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(const_cast<QWidget *>(order[i - 1]), const_cast<QWidget *>(order[i]));
    for (QToolButton *b : {SpeedButtonStart, SpeedButtonStop})
        b->setFocusPolicy(Qt::StrongFocus);

    auto *all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addLayout(device);
    all->addLayout(readouts, 1);
    all->addLayout(extras);
    all->addLayout(status);
    // The window can grow; below this its readouts would be cut.
    setMinimumSize(sizeHint());

    // Every handler runs under the error report: nothing escapes into the event loop.
    auto on = [this](auto handler) { return [this, handler] { guarded([&] { (this->*handler)(); }); }; };
    connect(ComboBoxNumCom, &DropDownComboBox::droppedDown, this, on(&TFormMain::ComboBoxNumComDropDown));
    connect(SpeedButtonStart, &QToolButton::clicked, this, on(&TFormMain::SpeedButtonStartClick));
    connect(SpeedButtonStop, &QToolButton::clicked, this, on(&TFormMain::SpeedButtonStopClick));
    connect(Timer1, &QTimer::timeout, this, on(&TFormMain::Timer1Timer));
    connect(ButtonFindDevices, &QPushButton::clicked, this, on(&TFormMain::ButtonFindDevicesClick));
    connect(ButtonSetAddr, &QPushButton::clicked, this, on(&TFormMain::ButtonSetAddrClick));
    connect(ButtonCalibr, &QPushButton::clicked, this, on(&TFormMain::ButtonCalibrClick));
    connect(ButtonExit, &QPushButton::clicked, this, on(&TFormMain::ButtonExitClick));
    connect(Action1, &QAction::triggered, this, on(&TFormMain::Action1Execute));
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
}

int TFormMain::Address() const { return SpinEditAddr->value() & 0xFF; }

void TFormMain::SetAddress(int address) { SpinEditAddr->setValue(address & 0xFF); }

int TFormMain::DeviceType() const { return ComboBoxType->currentIndex(); }

void TFormMain::SetStatusText(const QString &text) { ShowStatusLine(text); }

QString TFormMain::SelectedPortPath()
{
    const int index = ComboBoxNumCom->currentIndex();
    if (index < 0)
        return {};
    const QString name = ComboBoxNumCom->itemText(index);
    if (index == ComboBoxNumCom->count() - 1 && name == DemoPort::name())
        return demo_.path(IsModel(DeviceType()) ? DeviceType() : ModelKR40);
    return ComPortPath(name);
}

void TFormMain::SetState(RunState state)
{
    const RunState before = state_;
    state_ = state;
    // Start shows pressed while polling runs, is on its way, or waits behind a
    // service dialog; Stop otherwise, and always after a failure.
    const bool running = state == RunState::Starting || state == RunState::Searching || state == RunState::Polling
        || (state == RunState::Service && resumeAfterDialog_);
    (running ? SpeedButtonStart : SpeedButtonStop)->setChecked(true);
    // The timer runs in Polling and nowhere else.
    if (state == RunState::Polling && before != RunState::Polling)
        Timer1->start();
    else if (state != RunState::Polling)
        Timer1->stop();
    if (state != before)
        emit stateChanged(state);
}

// ---- start-up, ports, Start and Stop ----

void TFormMain::FormCreate()
{
    ComboBoxNumComDropDown();
    ComboBoxNumCom->setCurrentIndex(0);
}

void TFormMain::ComboBoxNumComDropDown()
{
    // The real ports as the system lists them now, then the simulated instrument.
    const QString selected = ComboBoxNumCom->currentText();
    QStringList names;
    for (int i = 0; i < ComboBoxNumCom->count(); ++i)
        if (ComboBoxNumCom->itemText(i) != DemoPort::name())
            names << ComboBoxNumCom->itemText(i);
    guarded([&] { EnumComPorts(names, ComPortPrefix(), deviceList_()); });
    if (DemoPort::available())
        names << DemoPort::name();
    Refill(ComboBoxNumCom, names);
    // Each port says what the system knows of it.
    for (int i = 0; i < names.size(); ++i) {
        QString tip;
        if (names[i] == DemoPort::name()) {
            tip = QStringLiteral("Имитатор прибора внутри программы: модель из списка типов, адрес 0");
        } else {
            const QSerialPortInfo info(names[i]);
            QStringList lines;
            if (!info.description().isEmpty())
                lines << QStringLiteral("Описание: ") + info.description();
            if (!info.manufacturer().isEmpty())
                lines << QStringLiteral("Изготовитель: ") + info.manufacturer();
            if (!info.serialNumber().isEmpty())
                lines << QStringLiteral("Серийный номер: ") + info.serialNumber();
            tip = lines.join(u'\n');
        }
        if (!tip.isEmpty())
            ComboBoxNumCom->setItemData(i, tip, Qt::ToolTipRole);
    }
    // A port that is still there stays selected.
    ComboBoxNumCom->setCurrentIndex(selected.isEmpty() ? -1 : ComboBoxNumCom->findText(selected));
}

void TFormMain::SpeedButtonStartClick()
{
    if (!Allowed(state_, UserAction::Start))
        return;
    const QString path = SelectedPortPath();
    // Whatever was asked before this Start no longer counts.
    const int serial = ++startSerial_;
    pollUnderWay_ = false;
    SetState(RunState::Starting);
    link_->start(path, Address(), this, [this, serial](const StartResult &r) {
        if (serial == startSerial_)
            guarded([&] { StartDone(r); });
    });
}

void TFormMain::StartDone(const StartResult &r)
{
    if (r.cancelled || state_ != RunState::Starting)
        return;
    if (!r.opened) {
        portOpen_ = false;
        SetState(RunState::Idle);
        throw Error(r.openError);
    }
    PortOpened(); // a line opened anew may be reported lost again
    if (r.probe.good()) {
        DetectDeviceType(r.probe.status());
        BeginPolling();
    } else if (r.probe.outcome == Reply::Lost) {
        LineLost();
    } else {
        SearchForDevice();
    }
}

void TFormMain::SearchForDevice()
{
    // Only this search can make the device count as found.
    DeviceFound = false;
    SetState(RunState::Searching);
    QPointer<TFormMain> self(this);
    if (showSearchDialog)
        showSearchDialog();
    if (!self || state_ != RunState::Searching)
        return; // stopped, lost or closed meanwhile
    if (DeviceFound && portOpen_) {
        DetectDeviceType(StatusReg);
        BeginPolling();
        return;
    }
    ClosePort();
}

void TFormMain::BeginPolling()
{
    SetupDisplay();
    SetState(RunState::Polling);
}

void TFormMain::SpeedButtonStopClick()
{
    DeviceFound = false;
    ClosePort();
}

void TFormMain::ClosePort()
{
    // The exchange under way ends, nothing queued goes out, then the port closes.
    ++startSerial_;
    link_->cancel();
    link_->close();
    portOpen_ = false;
    pollUnderWay_ = false;
    resumeAfterDialog_ = false;
    commandNote_.clear();
    SetState(state_ == RunState::Service ? RunState::Service : RunState::Idle);
    MarkReadoutsStale(true);
    // Recording ends with polling: a file goes on only while readings come.
    recorder_->stop();
}

void TFormMain::PortOpened()
{
    portOpen_ = true;
    lostReported_ = false;
}

void TFormMain::LineLost(bool report)
{
    const bool say = report && !lostReported_;
    lostReported_ = true;
    SpeedButtonStopClick();
    SetStatusText(QString());
    if (say)
        prompts_.message(this, LineLostText, LineLostCaption);
}

// ---- model, status and readouts ----

void TFormMain::DetectDeviceType(std::uint16_t status)
{
    StatusReg = status;
    ComboBoxType->setCurrentIndex(ModelFromStatus(status));
}

void TFormMain::DecodeStatus(std::uint16_t status)
{
    DetectDeviceType(status);
    const StatusInfo info = DecodeStatusWord(status);
    if (!IsModel(DeviceType()) || DeviceType() != info.model)
        return;
    if (info.rangeI) {
        RangeI = *info.rangeI;
        SelectRange(ComboBoxI, RangeI);
    }
    if (info.rangeU) {
        RangeU = *info.rangeU;
        SelectRange(ComboBoxU, RangeU);
    }
    ButtonAC_DC->setText(info.ac ? QStringLiteral("AC") : QStringLiteral("DC"));
}

void TFormMain::SetupDisplay()
{
    const int type = DeviceType();
    if (!IsModel(type))
        return;
    shownModel_ = type;
    const ModelInfo &model = DeviceCatalogue[std::size_t(type)];
    for (int i = 0; i < 5; ++i) {
        const char *caption = model.captions[std::size_t(i)];
        GroupBox[i]->setTitle(caption ? QString::fromUtf8(caption) : QString());
        GroupBox[i]->setVisible(caption != nullptr);
    }
    ComboBoxU->setVisible(!model.voltageRanges.empty());
    if (!model.voltageRanges.empty())
        Refill(ComboBoxU, Items(model.voltageRanges));
    ComboBoxI->setVisible(!model.currentRanges.empty());
    if (!model.currentRanges.empty())
        Refill(ComboBoxI, Items(model.currentRanges));
}

void TFormMain::ShowReadout(int slot, const QString &text)
{
    StaticText[std::size_t(slot)]->setText(text);
    StaticText[std::size_t(slot)]->setEnabled(true);
}

void TFormMain::MarkReadoutsStale(bool all, int slot)
{
    for (int i = 0; i < 5; ++i)
        if (all || i == slot)
            StaticText[std::size_t(i)]->setEnabled(false);
}

void TFormMain::AdvanceActivityBar()
{
    int position = ProgressBar1->value() + 1;
    if (position >= ProgressBar1->maximum())
        position = 0;
    ProgressBar1->setValue(position);
}

void TFormMain::Timer1Timer() { PollDevice(); }

void TFormMain::PollDevice()
{
    if (!Allowed(state_, UserAction::Tick))
        return;
    // A tick that comes while a poll is still under way is skipped.
    if (pollUnderWay_)
        return;
    pollUnderWay_ = true;
    link_->poll(Address());
}

void TFormMain::ShowReading(const Reading &reading)
{
    pollUnderWay_ = false;
    // A poll that ends after Stop, a new Start or a dialog opening shows nothing.
    if (state_ != RunState::Polling)
        return;
    if (reading.statusCurrent) {
        ShowStatusLine(StatusLineText(reading.status));
        StaticTextStatus->setToolTip(StatusExplanation(reading.status));
        if (IsModel(reading.model) && reading.model != shownModel_) {
            // Another instrument answers at this address: lay the window out
            // for it as Start does, with nothing of the last one left on it.
            DetectDeviceType(reading.status);
            SetupDisplay();
            for (QLabel *readout : StaticText) {
                readout->clear();
                readout->setEnabled(false);
            }
        }
        DecodeStatus(reading.status);
    }
    bool missing = false;
    const auto updates = ReadoutUpdates(reading, QLocale().decimalPoint());
    for (int slot = 0; slot < 5; ++slot) {
        const ReadoutUpdate &u = updates[std::size_t(slot)];
        if (u.kind == ReadoutUpdate::Show) {
            ShowReadout(slot, u.text);
        } else if (u.kind == ReadoutUpdate::Stale) {
            missing = true;
            MarkReadoutsStale(false, slot);
        }
    }
    if (missing) {
        troubleText_ = reading.repliedBadly ? BadRepliesText : NoReplyText;
        ShowStatusLine(troubleText_);
    }
    emit readingShown(reading);
}

void TFormMain::PollHeld()
{
    pollUnderWay_ = false;
    if (state_ != RunState::Polling)
        return;
    // Nothing went out: the instrument is left alone after a miss, so what is
    // shown is no longer current.
    MarkReadoutsStale(true);
    ShowStatusLine(troubleText_.isEmpty() ? NoReplyText : troubleText_);
}

// ---- range and mode commands ----

void TFormMain::RangeCommand(RangeList changed)
{
    // The frame queues behind the poll under way, so it goes out between two polls.
    if (!Allowed(state_, UserAction::RangeOrMode))
        return;
    link_->rangeCommand(Address(), shownModel_, changed, ComboBoxI->currentIndex(), ComboBoxU->currentIndex(), this,
                        [this](const CommandResult &r) { CommandDone(QStringLiteral("Предел не изменён"), r); });
}

void TFormMain::CommandDone(const QString &what, const CommandResult &r)
{
    if (r.cancelled || r.lost || !r.opened)
        return; // the line's loss is said on its own
    if (r.sent) {
        commandNote_.clear();
    } else {
        // The instrument keeps its setting; the next status word shows which.
        commandNote_ = FrameNotSentText(what, r.writeError);
        commandNoteAge_.start();
    }
    ShowStatusLine(statusLine_);
}

void TFormMain::ShowStatusLine(const QString &text)
{
    statusLine_ = text;
    if (!commandNote_.isEmpty() && commandNoteAge_.elapsed() > CommandNoteMs)
        commandNote_.clear();
    StaticTextStatus->setText(commandNote_.isEmpty() ? text : text + QStringLiteral("  ") + commandNote_);
}

void TFormMain::ComboBoxIChange() { RangeCommand(RangeList::Current); }

void TFormMain::ComboBoxUChange() { RangeCommand(RangeList::Voltage); }

void TFormMain::RangeListDropDown()
{
    // No poll may change the list while it is open.
    timerBeforeList_ = Timer1->isActive();
    Timer1->stop();
}

void TFormMain::RangeListCloseUp()
{
    if (timerBeforeList_ && state_ == RunState::Polling)
        Timer1->start();
    timerBeforeList_ = false;
}

void TFormMain::ButtonAC_DCClick()
{
    if (!Allowed(state_, UserAction::RangeOrMode))
        return;
    const QString before = ButtonAC_DC->text();
    const bool dc = before != QStringLiteral("DC");
    ButtonAC_DC->setText(dc ? QStringLiteral("DC") : QStringLiteral("AC"));
    link_->modeCommand(Address(), shownModel_, !dc, this, [this, before](const CommandResult &r) {
        if (!r.sent && !r.lost && !r.cancelled && r.opened)
            ButtonAC_DC->setText(before);
        CommandDone(QStringLiteral("Режим не переключён"), r);
    });
}

// ---- service dialogs ----

void TFormMain::RunModal(std::function<void()> show)
{
    // A copy: the dialog may replace the window's hook while it runs.
    resumeAfterDialog_ = state_ == RunState::Polling;
    SetState(RunState::Service);
    QPointer<TFormMain> self(this);
    if (show)
        show();
    if (!self || state_ != RunState::Service)
        return; // the dialog started polling again itself (calibration)
    if (resumeAfterDialog_ && portOpen_) {
        SetState(RunState::Polling);
        return;
    }
    // Nothing polls, and no port stays open, behind a pressed Stop.
    if (portOpen_)
        ClosePort();
    resumeAfterDialog_ = false;
    SetState(RunState::Idle);
}

void TFormMain::ButtonFindDevicesClick()
{
    if (!Allowed(state_, UserAction::FindDevices))
        return;
    RunModal([this] {
        // Only a pick in this scan makes an instrument count as found.
        DeviceFound = false;
        QPointer<TFormMain> self(this);
        if (showScanDialog)
            showScanDialog(); // opens the port itself when polling was stopped
        if (!self || state_ != RunState::Service || !DeviceFound || !portOpen_)
            return;
        // The instrument picked there is polled, whatever was polled before.
        DetectDeviceType(StatusReg);
        BeginPolling();
    });
}

void TFormMain::ButtonSetAddrClick()
{
    if (!portOpen_ || !Allowed(state_, UserAction::SetAddress))
        return;
    RunModal(showSetAddrDialog);
}

void TFormMain::ButtonCalibrClick()
{
    if (!portOpen_ || !Allowed(state_, UserAction::Calibrate)) {
        prompts_.message(this, QStringLiteral("Вначале установите связь с прибором,\r\nнажмите кнопку \"Старт\""),
                         CalibrRefusedCaption);
        return;
    }
    if (Address() != 0) {
        prompts_.message(this,
                         QStringLiteral("Текущий адрес прибора = ") + QString::number(Address()) + QStringLiteral("\r\n")
                             + QStringLiteral("должен быть установлен адрес = 0"),
                         CalibrRefusedCaption);
        return;
    }
    RunModal(showCalibrDialog);
}

void TFormMain::Action1Execute()
{
    if (!Allowed(state_, UserAction::CaptureAdc))
        return;
    RunModal(showAdcDialog);
}

// ---- recording, plot, monitor ----

void TFormMain::ButtonRecordClick()
{
    if (recorder_->isRecording()) {
        recorder_->stop();
        return;
    }
    ButtonRecord->setChecked(false);
    const int model = IsModel(DeviceType()) ? DeviceType() : ModelKR40;
    const QString folder = lastFolder_.isEmpty() ? QDir::homePath() : lastFolder_;
    const QString path = prompts_.saveFileName(this, QDir(folder).filePath(DefaultRecordName(model, QDateTime::currentDateTime())),
                                               QStringLiteral("CSV (*.csv)"), QStringLiteral("csv"));
    if (path.isEmpty())
        return;
    lastFolder_ = QFileInfo(path).absolutePath();
    recorder_->start(path); // a file that cannot be made is reported through failed()
    ShowRecordState();
}

void TFormMain::ShowRecordState()
{
    const bool on = recorder_->isRecording();
    ButtonRecord->setChecked(on);
    StaticTextRecord->setText(on ? QStringLiteral("Запись: %1, строк: %2")
                                       .arg(QDir::toNativeSeparators(recorder_->fileName()))
                                       .arg(recorder_->lineCount())
                                 : QString());
}

void TFormMain::ShowCounters(const LinkCounters &c)
{
    const auto ms = [](double v) { return v < 0 ? QStringLiteral("-") : QString::number(v, 'f', 1); };
    StaticTextLink->setText(QStringLiteral("Запросов: %1   ответов: %2   нет ответа: %3   коротких: %4   "
                                           "негодных: %5   потерь связи: %6   ответ: %7 мс, в среднем %8 мс")
                                .arg(c.requests)
                                .arg(c.replies)
                                .arg(c.missing)
                                .arg(c.shortReplies)
                                .arg(c.bad)
                                .arg(c.lost)
                                .arg(c.lastReplyMs < 0 ? QStringLiteral("-") : QString::number(c.lastReplyMs))
                                .arg(ms(c.meanReplyMs())));
    lastCounters_ = c;
}

void TFormMain::ButtonPlotClick()
{
    plot_->setVisible(!plot_->isVisible());
    ButtonPlot->setChecked(plot_->isVisible());
}

void TFormMain::ButtonMonitorClick()
{
    if (!monitor_) {
        monitor_ = new BusMonitor(prompts_, this);
        monitor_->setWindowFlag(Qt::Window);
        monitor_->installEventFilter(this);
        connect(monitor_, &BusMonitor::countersReset, link_.get(), &LinkThread::resetCounters);
    }
    if (monitor_->isVisible()) {
        monitor_->hide();
        return;
    }
    monitor_->setCounters(lastCounters_);
    monitor_->show();
}

// ---- publishing ----

void TFormMain::ButtonMqttClick()
{
    // Polling goes on while the dialog is open: it does not use the line.
    MqttOptions edited = mqttOptions_;
    if (showMqttDialog && showMqttDialog(edited))
        SetMqttOptions(edited);
}

void TFormMain::SetMqttOptions(const MqttOptions &options)
{
    mqttOptions_ = options;
    ApplyMqtt(Address());
}

void TFormMain::ApplyMqtt(int address)
{
    mqttNote_.clear();
    if (!mqttOptions_.enabled) {
        mqtt_->stop();
        mqttAddress_ = -1;
        ShowMqttState();
        return;
    }
    MqttSettings settings = mqttOptions_.settings;
    settings.address = address;
    mqttAddress_ = address;
    mqtt_->start(std::move(settings)); // settings that cannot work are reported through failed()
    ShowMqttState();
}

void TFormMain::PublishReading(const Reading &reading)
{
    if (!mqttOptions_.enabled)
        return;
    // The default topic names the instrument's address: readings of another
    // address go under their own prefix, and the old one is said to be offline.
    if (mqttOptions_.settings.topicPrefix.isEmpty() && reading.address != mqttAddress_
        && mqtt_->state() != MqttPublisher::State::Off)
        ApplyMqtt(reading.address);
    mqtt_->publish(reading);
    if (mqtt_->state() != MqttPublisher::State::Connected)
        ShowMqttState(); // the count of readings not published grows
}

void TFormMain::ShowMqttState()
{
    const MqttPublisher::State state = mqtt_->state();
    // Switched on yet off: the broker could not be reached, or the password not read.
    const bool failed = state == MqttPublisher::State::Off && mqttOptions_.enabled
        && (!mqtt_->errorString().isEmpty() || !mqttNote_.isEmpty());
    QString text = failed ? QStringLiteral("MQTT: ошибка") : MqttStatusText(state);
    if (const qint64 missed = mqtt_->missedCount(); missed > 0 && mqttOptions_.enabled)
        text += QStringLiteral(", не опубликовано: %1").arg(missed);
    StaticTextMqtt->setText(text);
    QString detail = mqttNote_;
    if (detail.isEmpty())
        detail = state == MqttPublisher::State::Off
            ? QStringLiteral("Публикация показаний в MQTT выключена")
            : QStringLiteral("Брокер %1, темы %2/reading и %2/online").arg(mqtt_->brokerName(), mqtt_->topicPrefix());
    StaticTextMqtt->setToolTip(detail);
    StaticTextMqtt->setAccessibleDescription(detail);
}

bool TFormMain::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == ComboBoxU || watched == ComboBoxI)
        && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        (watched == ComboBoxU ? LabelU : LabelI)->setVisible(event->type() == QEvent::ShowToParent);
    // The monitor costs nothing while it is closed: the link thread keeps no frames for it.
    if (monitor_ && watched == monitor_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        const bool shown = event->type() == QEvent::Show;
        if (shown)
            connect(link_.get(), &LinkThread::wire, monitor_, &BusMonitor::addBatch, Qt::UniqueConnection);
        else
            disconnect(link_.get(), &LinkThread::wire, monitor_, &BusMonitor::addBatch);
        link_->setTapping(shown);
        ButtonMonitor->setChecked(shown);
    }
    if (watched == plot_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        ButtonPlot->setChecked(event->type() == QEvent::Show);
    return QWidget::eventFilter(watched, event);
}

// ---- settings ----

int TFormMain::PreferredPort(const QStringList &names, const QStringList &descriptions, bool demoLast)
{
    for (int i = 0; i < names.size(); ++i) {
        const QString &n = names[i];
        const QString d = i < descriptions.size() ? descriptions[i] : QString();
        if (n.startsWith(QLatin1String("ttyUSB")) || n.startsWith(QLatin1String("ttyACM"))
            || d.contains(QLatin1String("USB"), Qt::CaseInsensitive))
            return i;
    }
    // A built-in port with nothing on it costs a long search; the simulated instrument answers.
    if (demoLast && !names.isEmpty())
        return int(names.size()) - 1;
    return names.isEmpty() ? -1 : 0;
}

void TFormMain::LoadSettings(QSettings &settings)
{
    settings_ = &settings;
    const QString port = settings.value(QStringLiteral("port")).toString();
    int index = port.isEmpty() ? -1 : ComboBoxNumCom->findText(port);
    if (index < 0) {
        QStringList names, descriptions;
        for (int i = 0; i < ComboBoxNumCom->count(); ++i) {
            names << ComboBoxNumCom->itemText(i);
            descriptions << ComboBoxNumCom->itemData(i, Qt::ToolTipRole).toString();
        }
        index = PreferredPort(names, descriptions, DemoPort::available() && names.contains(DemoPort::name()));
    }
    ComboBoxNumCom->setCurrentIndex(index);
    SpinEditAddr->setValue(settings.value(QStringLiteral("address"), 0).toInt() & 0xFF);
    const int model = settings.value(QStringLiteral("model"), -1).toInt();
    if (IsModel(model))
        ComboBoxType->setCurrentIndex(model);
    restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
    lastFolder_ = settings.value(QStringLiteral("lastFolder")).toString();
    if (settings.value(QStringLiteral("plotOpen"), false).toBool())
        ButtonPlotClick();
    MqttOptions mqtt = LoadMqttOptions(settings, secretStore);
    if (mqtt.enabled && !mqtt.passwordError.isEmpty()) {
        // Without its password the broker would only refuse the connection:
        // publishing waits until the user gives it in the dialog.
        mqttOptions_ = mqtt;
        mqttNote_ = mqtt.passwordError;
        ShowMqttState();
        const QString text = mqtt.passwordError
            + QStringLiteral("\r\nПубликация MQTT не начата: введите пароль в окне «Публикация MQTT» (Ctrl+P).");
        // Said once the window is up, not before it.
        QMetaObject::invokeMethod(
            this, [this, text] { prompts_.message(this, text, QStringLiteral("Публикация MQTT")); },
            Qt::QueuedConnection);
    } else {
        SetMqttOptions(mqtt);
    }
}

void TFormMain::SaveSettings(QSettings &settings) const
{
    settings.setValue(QStringLiteral("port"), ComboBoxNumCom->currentText());
    settings.setValue(QStringLiteral("address"), SpinEditAddr->value());
    settings.setValue(QStringLiteral("model"), DeviceType());
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("lastFolder"), lastFolder_);
    settings.setValue(QStringLiteral("plotOpen"), plot_->isVisible());
}

// ---- leaving ----

void TFormMain::ButtonExitClick()
{
    InvokeStop();
    close();
}

void TFormMain::FormClose() { InvokeStop(); }

void TFormMain::closeEvent(QCloseEvent *event)
{
    if (settings_)
        SaveSettings(*settings_);
    FormClose();
    plot_->close();
    if (monitor_)
        monitor_->close();
    event->accept();
}

} // namespace polvek
