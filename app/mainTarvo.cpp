#include "mainTarvo.h"

#include "Catalogue.h"
#include "Guarded.h"
#include "Prompts.h"
#include "Readouts.h"
#include "StatusWord.h"
#include "UnitADC.h"
#include "UnitCalibr.h"
#include "UnitFindApparat.h"
#include "UnitSetAdr.h"
#include "Widgets.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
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
const QString LineLostText = QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите \"Старт\".");
const QString LineLostCaption = QStringLiteral("Ошибка!");
const QString CalibrRefusedCaption = QStringLiteral("  Калибровка невозможна!");

// Readout slot (StaticText1..5) of each quantity of a read request.
constexpr std::array<int, 5> SlotOfQuantity = {0, 1, 2, 4, 3};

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
    : QWidget(parent), prompts_(prompts), deviceList_(std::move(deviceList)), port_(line), link_(port_)
{
    buildControls();
    showSearchDialog = [this] { ShowFindApparat(*this); };
    showSetAddrDialog = [this] { ShowSetAdr(*this); };
    showCalibrDialog = [this] { ShowCalibr(*this); };
    showAdcDialog = [this] { ShowADC(*this); };
    port_.selectedPath = [this] { return SelectedPortPath(); };
    port_.onClosed = [this] {
        SpeedButtonStop->setChecked(true);
        MarkReadoutsStale(true);
    };
    link_.onCompleteReply = [this] {
        int position = ProgressBar1->value() + 1;
        if (position >= ProgressBar1->maximum())
            position = 0;
        ProgressBar1->setValue(position);
    };
    FormCreate();
}

TFormMain::~TFormMain()
{
    Timer1->stop();
    port_.onClosed = nullptr;
    port_.ClosePort();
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
        StaticText[i] = new QLabel(QStringLiteral("000"), GroupBox[i]);
        named(StaticText[i], QStringLiteral("StaticText%1").arg(i + 1).toLatin1().constData());
        StaticText[i]->setFont(readoutFont);
        StaticText[i]->setMinimumWidth(QFontMetrics(readoutFont).horizontalAdvance(QString(13, u'0')));
        StaticText[i]->setTextFormat(Qt::PlainText);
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

    Action1 = new QAction(this);
    Action1->setObjectName(QStringLiteral("Action1"));
    Action1->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F));
    Action1->setShortcutContext(Qt::WindowShortcut);
    addAction(Action1);

    auto *top = new QHBoxLayout;
    top->addWidget(ComboBoxNumCom);
    top->addWidget(SpinEditAddr);
    top->addWidget(SpeedButtonStart);
    top->addWidget(SpeedButtonStop);
    top->addStretch(1);
    top->addWidget(ButtonSetAddr);
    top->addWidget(ButtonCalibr);
    top->addWidget(ButtonExit);

    auto *device = new QHBoxLayout;
    device->addWidget(ComboBoxType);
    device->addWidget(ButtonAC_DC);
    device->addStretch(1);
    device->addWidget(ComboBoxU);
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

    auto *all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addLayout(device);
    all->addLayout(readouts, 1);
    all->addLayout(status);
    setFixedSize(sizeHint());

    // Every handler runs under the error report: nothing escapes into the event loop.
    auto on = [this](auto handler) { return [this, handler] { guarded([&] { (this->*handler)(); }); }; };
    connect(ComboBoxNumCom, &DropDownComboBox::droppedDown, this, on(&TFormMain::ComboBoxNumComDropDown));
    connect(SpeedButtonStart, &QToolButton::clicked, this, on(&TFormMain::SpeedButtonStartClick));
    connect(SpeedButtonStop, &QToolButton::clicked, this, on(&TFormMain::SpeedButtonStopClick));
    connect(Timer1, &QTimer::timeout, this, on(&TFormMain::Timer1Timer));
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
}

int TFormMain::Address() const { return SpinEditAddr->value() & 0xFF; }

void TFormMain::SetAddress(int address) { SpinEditAddr->setValue(address & 0xFF); }

int TFormMain::DeviceType() const { return ComboBoxType->currentIndex(); }

void TFormMain::SetStatusText(const QString &text) { StaticTextStatus->setText(text); }

bool TFormMain::Polling() const { return port_.PortOpen() && Timer1->isActive() && SpeedButtonStart->isChecked(); }

QString TFormMain::SelectedPortPath()
{
    const int index = ComboBoxNumCom->currentIndex();
    if (index < 0)
        return {};
    const QString name = ComboBoxNumCom->itemText(index);
    if (index == ComboBoxNumCom->count() - 1 && name == DemoPort::name())
        return demo_.path(DeviceType() >= 0 ? DeviceType() : ModelCount - 1);
    return ComPortPath(name);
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
    QStringList names;
    for (int i = 0; i < ComboBoxNumCom->count(); ++i)
        if (ComboBoxNumCom->itemText(i) != DemoPort::name())
            names << ComboBoxNumCom->itemText(i);
    guarded([&] { EnumComPorts(names, ComPortPrefix(), deviceList_()); });
    if (DemoPort::available())
        names << DemoPort::name();
    Refill(ComboBoxNumCom, names);
}

void TFormMain::SpeedButtonStartClick()
{
    guarded([&] {
        QPointer<TFormMain> self(this);
        port_.OpenPort();
        if (!CheckDevice() || !self || !port_.PortOpen())
            return;
        lostReported_ = false;
        if (SetupDisplay()) {
            Timer1->start();
            // Polling runs, whoever started it: the calibration restarts it itself.
            SpeedButtonStart->setChecked(true);
        }
    });
}

void TFormMain::SpeedButtonStopClick()
{
    Timer1->stop();
    DeviceFound = false;
    port_.ClosePort();
}

bool TFormMain::CheckDevice()
{
    port_.OpenPort();
    if (Exchange(0)) {
        DetectDeviceType();
        return true;
    }
    if (link_.LineLost()) {
        LineLost();
        return false;
    }
    // No answer at the configured address: search for it. Nothing polls meanwhile,
    // and only this search can make the device count as found.
    Timer1->stop();
    DeviceFound = false;
    QPointer<TFormMain> self(this);
    if (showSearchDialog)
        showSearchDialog();
    if (!self)
        return false;
    if (DeviceFound && port_.PortOpen()) {
        DetectDeviceType();
        return true;
    }
    port_.ClosePort();
    return false;
}

bool TFormMain::Exchange(int quantity)
{
    link_.SetAddress(Address());
    link_.SetCommand(Cmd::Read);
    link_.SetParam(Frame::Param, std::uint8_t(quantity));
    link_.SendFrame();
    link_.ReadReply();
    return link_.ReplyComplete();
}

void TFormMain::LineLost()
{
    const bool report = !lostReported_;
    lostReported_ = true;
    SpeedButtonStopClick();
    if (report)
        prompts_.message(this, LineLostText, LineLostCaption);
}

bool TFormMain::PumpEvents()
{
    QPointer<TFormMain> self(this);
    QCoreApplication::processEvents();
    return self && port_.PortOpen();
}

// ---- model, status and readouts ----

bool TFormMain::DetectDeviceType()
{
    StatusReg = link_.ReplyStatus();
    ComboBoxType->setCurrentIndex(ModelFromStatus(StatusReg));
    return PumpEvents();
}

bool TFormMain::DecodeStatus()
{
    if (!DetectDeviceType())
        return false;
    const StatusInfo status = DecodeStatusWord(StatusReg);
    if (DeviceType() >= 0 && DeviceType() == status.model) {
        if (status.rangeI) {
            RangeI = *status.rangeI;
            SelectRange(ComboBoxI, RangeI);
        }
        if (status.rangeU) {
            RangeU = *status.rangeU;
            SelectRange(ComboBoxU, RangeU);
        }
        ButtonAC_DC->setText(status.ac ? QStringLiteral("AC") : QStringLiteral("DC"));
    }
    return PumpEvents();
}

bool TFormMain::SetupDisplay()
{
    const int type = DeviceType();
    if (type >= 0 && type < ModelCount) {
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
    return PumpEvents();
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

void TFormMain::Timer1Timer()
{
    PollDevice();
}

void TFormMain::PollDevice()
{
    // A tick that comes while a poll pumps events waits for the next one.
    if (polling_)
        return;
    if (!port_.PortOpen()) {
        Timer1->stop();
        return;
    }
    QPointer<TFormMain> self(this);
    polling_ = true;
    const auto done = qScopeGuard([self] {
        if (self)
            self->polling_ = false;
    });
    const QString decimalPoint = QLocale().decimalPoint();
    bool missing = false;

    // Reads quantity q and shows it in its readout; a missing reply leaves the
    // old text in place, greyed out. False when polling must end here.
    auto readInto = [&](int q) -> bool {
        if (!Exchange(q)) {
            if (link_.LineLost()) {
                LineLost();
                return false;
            }
            missing = true;
            MarkReadoutsStale(false, SlotOfQuantity[std::size_t(q)]);
            return true;
        }
        const double value = DeviceType() == ModelCount - 1 ? double(link_.ReplySingle()) : link_.ReplyMantissaValue();
        const QString text = ReadoutText(DeviceType(), q, RangeI, RangeU, value, decimalPoint);
        if (!text.isNull())
            ShowReadout(SlotOfQuantity[std::size_t(q)], text);
        return true;
    };

    if (Exchange(0)) {
        // Take the main value now: pumping events may run other exchanges.
        const double mantissaValue = link_.ReplyMantissaValue();
        const float singleValue = link_.ReplySingle();
        StatusReg = link_.ReplyStatus();
        StaticTextStatus->setText(StatusLineText(StatusReg));
        if (!DecodeStatus())
            return;
        const double value = DeviceType() == ModelCount - 1 ? double(singleValue) : mantissaValue;
        const QString text = ReadoutText(DeviceType(), 0, RangeI, RangeU, value, decimalPoint);
        if (!text.isNull())
            ShowReadout(0, text);
    } else if (link_.LineLost()) {
        LineLost();
        return;
    } else {
        missing = true;
        MarkReadoutsStale(false, 0);
    }

    const int type = DeviceType();
    if (type >= 5 && type < ModelCount) {
        if (!readInto(1) || !readInto(2))
            return;
        if (type == ModelCount - 1) {
            if (StatusReg & 0x10) {
                if (!readInto(3) || !readInto(4))
                    return;
            } else {
                ShowReadout(3, QString());
                ShowReadout(4, QString());
            }
        }
    }
    if (missing)
        StaticTextStatus->setText(NoReplyText);
    PumpEvents();
}

// ---- range and mode commands ----

void TFormMain::SendCommand(std::uint8_t letter, const std::function<void()> &fill)
{
    // No poll frame may slip in while the command is built and sent.
    const bool wasActive = Timer1->isActive();
    Timer1->stop();
    fill();
    link_.SetCommand(letter);
    link_.SetAddress(Address());
    link_.SendFrame();
    if (wasActive)
        Timer1->start();
}

// KR-40 takes both range indexes as they are, whichever list changed.
void TFormMain::SetBothRangeIndexes()
{
    link_.SetParam(Frame::Param, std::uint8_t(ComboBoxI->currentIndex()));
    link_.SetParam(Frame::Param + 1, std::uint8_t(ComboBoxU->currentIndex()));
}

void TFormMain::ComboBoxIChange()
{
    if (!port_.PortOpen())
        return;
    SendCommand(Cmd::Ranges, [this] {
        // The range byte keeps the device's own status bits from the last complete reply.
        const std::uint8_t low = link_.LastReply[Frame::Status];
        switch (DeviceType()) {
        case 0: case 1: case 2: case 3: case 5: case 6:
            link_.SetParam(Frame::Param, std::uint8_t(ComboBoxI->currentIndex() + (low & 0xFC)));
            break;
        case 7:
            SetBothRangeIndexes();
            break;
        default:
            break;
        }
    });
}

void TFormMain::ComboBoxUChange()
{
    if (!port_.PortOpen())
        return;
    SendCommand(Cmd::Ranges, [this] {
        const std::uint8_t low = link_.LastReply[Frame::Status];
        switch (DeviceType()) {
        case 3: case 4:
            link_.SetParam(Frame::Param, std::uint8_t(ComboBoxU->currentIndex() + (low & 0xFC)));
            break;
        case 5: case 6:
            link_.SetParam(Frame::Param, std::uint8_t((low & 0xE3) + 4 * ComboBoxU->currentIndex()));
            break;
        case 7:
            SetBothRangeIndexes();
            break;
        default:
            break;
        }
    });
}

void TFormMain::RangeListDropDown()
{
    // No poll may change the list while it is open.
    timerBeforeList_ = Timer1->isActive();
    Timer1->stop();
}

void TFormMain::RangeListCloseUp()
{
    if (timerBeforeList_ && port_.PortOpen())
        Timer1->start();
    timerBeforeList_ = false;
}

void TFormMain::ButtonAC_DCClick()
{
    if (!port_.PortOpen())
        return;
    const bool dc = ButtonAC_DC->text() != QStringLiteral("DC");
    ButtonAC_DC->setText(dc ? QStringLiteral("DC") : QStringLiteral("AC"));
    SendCommand(Cmd::Mode, [&] { link_.SetParam(Frame::Param, dc ? 0x00 : 0xFF); });
}

// ---- service dialogs ----

void TFormMain::RunModal(const std::function<void()> &show)
{
    const bool wasPolling = Polling();
    Timer1->stop();
    QPointer<TFormMain> self(this);
    if (show)
        show();
    // A dialog that stopped polling (a calibration that ended early) leaves it stopped.
    if (self && wasPolling && port_.PortOpen() && SpeedButtonStart->isChecked())
        Timer1->start();
}

void TFormMain::ButtonSetAddrClick()
{
    if (!port_.PortOpen())
        return;
    RunModal(showSetAddrDialog);
}

void TFormMain::ButtonCalibrClick()
{
    if (!port_.PortOpen()) {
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
    RunModal(showAdcDialog);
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
    FormClose();
    event->accept();
}

} // namespace polvek
