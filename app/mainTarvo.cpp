#include "mainTarvo.h"

#include "FrameText.h"

#include "BusMonitor.h"
#include "Catalogue.h"
#include "CsvFormat.h"
#include "Error.h"
#include "InstrumentModel.h"
#include "PlotModel.h"
#include "PlotPanel.h"
#include "Prompts.h"
#include "Readouts.h"
#include "StatusText.h"
#include "StatusWord.h"
#include "UnitADC.h"
#include "UnitCalibr.h"
#include "UnitFindApparat.h"
#include "UnitLimits.h"
#include "UnitSetAdr.h"
#include "Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

namespace polvek {

namespace {

// How long a range or mode frame that did not go out stays in the status line.
constexpr int CommandNoteMs = 10000;
const QString LineLostText = QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите «Старт».");
const QString LineLostCaption = QStringLiteral("Ошибка!");
const QString CalibrRefusedCaption = QStringLiteral("  Калибровка невозможна!");

} // namespace

TFormMain::TFormMain(SerialLine &line, Prompts &prompts, std::function<QString()> deviceList, QWidget *parent)
    : QWidget(parent), prompts_(prompts), deviceList_(std::move(deviceList)),
      session_(std::make_unique<Session>(line))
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
    showLimitsDialog = [this](int address, int model, Limits &limits) {
        const auto [rangeI, rangeU] = RangesOf(address, model);
        return ShowLimits(this, address, model, rangeI, rangeU, limits);
    };
    // Each instrument is checked against the limits of its address and the model it reports.
    session_->setLimitsSource([this](int address, int model) { return LimitsOf(address, model); });
    // The plot's data keep every instrument's readings from the start; its
    // window is made when first opened.
    plotData_ = new PlotModel(this);
    connect(session_.get(), &Session::reading, plotData_, &PlotModel::add);
    connect(session_.get(), &Session::instrumentsChanged, plotData_,
            [this] { plotData_->keepOnly(session_->addresses()); });
    connectSession();
    FormCreate();
    ShowMqttState();
}

// What the session reports, shown.
void TFormMain::connectSession()
{
    Session *s = session_.get();
    connect(s, &Session::stateChanged, this, [this](RunState state) {
        ShowActivity();
        ShowState();
        emit stateChanged(state);
    });
    connect(s, &Session::reading, this, [this](const Reading &r) {
        if (r.address == Address())
            ShowActivity();
        guarded([&] { ShowReading(r); });
    });
    connect(s, &Session::pollHeld, this, [this](int address) {
        if (address == Address())
            PollHeld();
    });
    connect(s, &Session::completeReplies, this, [this](int count) { AdvanceActivityBar(count); });
    connect(s, &Session::answersAs, this, [this](int address, int as) {
        // News for the status line, said once: the readings are taken all the same.
        commandNote_ = QStringLiteral("Прибор по адресу %1 отвечает с адресом %2").arg(address).arg(as);
        commandNoteAge_.start();
        ShowStatusLine(statusLine_);
    });
    connect(s, &Session::countersChanged, this, [this](const LinkCounters &c) { ShowCounters(c); });
    // The mark of readings out of limits comes and goes with readings and acknowledgements.
    connect(s, &Session::instrumentChanged, this, [this](int address) {
        if (address == shownAddress_)
            ShowAlarmLatch();
    });
    connect(s, &Session::alarmRaised, this, [this] {
        if (CheckBoxAlarmSound->isChecked())
            QApplication::beep();
    });
    connect(s, &Session::lineLost, this, [this] { guarded([&] { LineLost(); }); });
    connect(s, &Session::lineDown, this, [this](qint64 ms) { ShowOutage(ms); });
    connect(s, &Session::lineBack, this, [this] {
        ShowStatusLine(QStringLiteral("Связь восстановлена"));
        ShowState();
    });
    connect(s, &Session::statisticsChanged, this, [this](int address) {
        if (address != Address())
            return;
        ShowStatistics();
        ShowStatusLine(statusLine_);
    });
    connect(s, &Session::recordingChanged, this, [this] { ShowRecordState(); });
    connect(s, &Session::recordingFailed, this, [this](const QString &message) {
        // Recording stops; polling goes on.
        ShowRecordState();
        prompts_.message(this, message, QStringLiteral("Запись"));
    });
    connect(s, &Session::mqttChanged, this, [this] { ShowMqttState(); });
    connect(s, &Session::mqttNotice, this, [this](const QString &message) {
        // An outage and its end are news for the status bar, not a box to click away.
        mqttNote_ = message;
        ShowMqttState();
    });
    connect(s, &Session::mqttFailed, this, [this](const QString &message) {
        // The broker could not be reached at all: publishing is off until the
        // user changes the settings. Polling goes on.
        mqttNote_ = message;
        ShowMqttState();
        prompts_.message(this, message, QStringLiteral("Публикация MQTT"));
    });
}

TFormMain::~TFormMain()
{
    // Children say things as they go (a list closing its popup): by then this
    // is no window to handle them.
    for (QObject *child : findChildren<QObject *>())
        child->disconnect(this);
    // The session stops recording and publishing, then its link thread closes
    // the port; what it says meanwhile is no longer shown.
    session_->disconnect(this);
    // The plot's window goes before the data it shows.
    delete plot_;
    plot_ = nullptr;
    session_->disconnect(TableInstruments->instruments());
    session_.reset();
}

int TFormMain::Address() const { return SpinEditAddr->value() & 0xFF; }

int TFormMain::DeviceType() const { return ComboBoxType->currentIndex(); }

void TFormMain::SetStatusText(const QString &text) { ShowStatusLine(text); }

QList<sim::SimulatedPort::Placement> TFormMain::DemoBench(int model)
{
    // The model picked at 0, so any model can be tried; a current meter and a
    // voltmeter beside it, for a scan to find and the table to show.
    constexpr int KR11 = 0, KR21 = 3; // catalogue order
    return {{IsModel(model) ? model : ModelKR40, 0}, {KR11, 3}, {KR21, 9}};
}

QString TFormMain::SelectedPortPath()
{
    const int index = ComboBoxNumCom->currentIndex();
    if (index < 0)
        return {};
    const QString name = ComboBoxNumCom->itemText(index);
    if (index == ComboBoxNumCom->count() - 1 && name == sim::SimulatedPort::name())
        return demo_.path(DemoBench(DeviceType()));
    return ComPortPath(name);
}

void TFormMain::SetState(RunState state)
{
    session_->setState(state);
    ShowState();
}

void TFormMain::ShowState()
{
    const RunState state = State();
    // Start shows pressed while polling runs, is on its way, waits behind a
    // service dialog or for the line to come back; Stop otherwise, and always
    // after a failure.
    const bool running = state == RunState::Starting || state == RunState::Searching || state == RunState::Polling
        || state == RunState::Reconnecting || (state == RunState::Service && session_->resumesAfterService());
    (running ? SpeedButtonStart : SpeedButtonStop)->setChecked(true);
}

// ---- start-up, ports, Start and Stop ----

void TFormMain::FormCreate()
{
    ComboBoxNumComDropDown();
    ComboBoxNumCom->setCurrentIndex(0);
}

void TFormMain::SpeedButtonStartClick()
{
    if (!session_->allowed(UserAction::Start))
        return;
    const QString path = SelectedPortPath();
    // With nothing listed, the instrument at the address field is the line's one.
    if (session_->addresses().isEmpty())
        session_->setAddresses({Address()});
    const auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(session_.get(), &Session::started, this, [this, connection](const StartResult &r, int a) {
        disconnect(*connection);
        guarded([&] { StartDone(r, a); });
    });
    session_->start(path);
    ShowState();
}

void TFormMain::StartDone(const StartResult &r, int answered)
{
    if (r.cancelled || State() != RunState::Starting)
        return;
    if (!r.opened) {
        SetState(RunState::Idle);
        throw Error(r.openError);
    }
    PortOpened(); // a line opened anew may be reported lost again
    if (answered >= 0) {
        if (answered == Address())
            DetectDeviceType(r.probe.status());
        BeginPolling();
    } else if (r.probe.outcome == Reply::Lost) {
        LineLost();
    } else if (session_->reconnects()) {
        // Nothing ends because an instrument does not answer yet: it is read
        // from its first good reply, and the status line says meanwhile that it does not answer.
        BeginPolling();
    } else if (r.badAddress >= 0) {
        // Something answers, but nothing it sends can be taken: a search
        // would find nothing either. The port closes; the reason stays said.
        ClosePort();
        prompts_.message(this,
                         QStringLiteral("Прибор по адресу %1 отвечает, но его ответы негодны: %2")
                             .arg(r.badAddress)
                             .arg(ReplyFaultsRussian(r.bad.faults)),
                         QStringLiteral("Старт"));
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
    if (!self || State() != RunState::Searching)
        return; // stopped, lost or closed meanwhile
    if (DeviceFound && PortOpen()) {
        DetectDeviceType(StatusReg);
        BeginPolling();
        return;
    }
    ClosePort();
}

void TFormMain::BeginPolling()
{
    // The instrument at the address field is on the line's list (a search may have found it).
    if (!session_->addresses().contains(Address()))
        session_->addInstrument(Address());
    SetupDisplay();
    session_->beginPolling();
    ShowState();
}

void TFormMain::SpeedButtonStopClick()
{
    DeviceFound = false;
    ClosePort();
}

void TFormMain::ClosePort()
{
    // The exchange under way ends, nothing queued goes out, the port closes
    // and the recordings end.
    commandNote_.clear();
    session_->stop();
    ShowState();
    MarkReadoutsStale(true);
}

void TFormMain::PortOpened()
{
    session_->portOpened();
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

void TFormMain::ShowOutage(qint64 ms)
{
    MarkReadoutsStale(true);
    ShowStatusLine(QStringLiteral("Связь потеряна %1 с назад, порт открывается снова каждую секунду").arg(ms / 1000));
    ShowState();
}

void TFormMain::CheckBoxReconnectClick() { session_->setReconnect(CheckBoxReconnect->isChecked()); }

// ---- range and mode commands ----

void TFormMain::RangeCommand(RangeList changed)
{
    const int index = (changed == RangeList::Current ? ComboBoxI : ComboBoxU)->currentIndex();
    session_->rangeCommand(Address(), shownModel_, changed, index, this,
                           [this](const CommandResult &r) { CommandDone(QStringLiteral("Предел не изменён"), r); });
}

void TFormMain::CommandDone(const QString &what, const CommandResult &r)
{
    if (r.cancelled || r.lost || !r.opened)
        return; // the line's loss is said on its own
    if (r.otherModel)
        return; // another model answers there: the window lays itself out for it
    if (r.sent) {
        commandNote_.clear();
    } else if (r.refused) {
        commandNote_ = what + QStringLiteral(": прибор не сообщил второй предел");
        commandNoteAge_.start();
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
    QString line = text;
    // Unchecked replies may show wrong numbers: said while they are read so.
    if (ReplyCheckOf(Address()) == ReplyCheck::Off) {
        const QString off = QStringLiteral("проверки ответов отключены");
        line = line.isEmpty() ? off : line + QStringLiteral("  ") + off;
    }
    // With limits set, how many readings since Start or Сброс were outside them.
    if (!session_->limits(Address()).empty()) {
        const InstrumentStats *stats = session_->statistics(Address());
        const QString count = QStringLiteral("вне допуска: %1").arg(stats ? stats->outOfLimits : 0);
        line = line.isEmpty() ? count : line + QStringLiteral("  ") + count;
    }
    StaticTextStatus->setText(commandNote_.isEmpty() ? line : line + QStringLiteral("  ") + commandNote_);
}

void TFormMain::ComboBoxIChange() { RangeCommand(RangeList::Current); }

void TFormMain::ComboBoxUChange() { RangeCommand(RangeList::Voltage); }

void TFormMain::RangeListDropDown()
{
    // No poll may change the list while it is open; the other instruments go on.
    RangeListCloseUp();
    if (State() != RunState::Polling)
        return;
    listHeld_ = shownAddress_;
    session_->holdInstrument(listHeld_, true);
}

void TFormMain::RangeListCloseUp()
{
    if (listHeld_ >= 0)
        session_->holdInstrument(listHeld_, false);
    listHeld_ = -1;
}

void TFormMain::ButtonAC_DCClick()
{
    if (!session_->allowed(UserAction::RangeOrMode))
        return;
    const QString before = ButtonAC_DC->text();
    const bool dc = before != QStringLiteral("DC");
    ButtonAC_DC->setText(dc ? QStringLiteral("DC") : QStringLiteral("AC"));
    session_->modeCommand(Address(), shownModel_, !dc, this, [this, before](const CommandResult &r) {
        if (!r.sent && !r.lost && !r.cancelled && r.opened)
            ButtonAC_DC->setText(before);
        CommandDone(QStringLiteral("Режим не переключён"), r);
    });
}

// ---- service dialogs ----

void TFormMain::RunModal(std::function<void()> show)
{
    // A copy: the dialog may replace the window's hook while it runs.
    session_->beginService();
    ShowState();
    QPointer<TFormMain> self(this);
    if (show)
        show();
    if (!self || State() != RunState::Service)
        return; // the dialog started polling again itself (calibration)
    if (!session_->endService())
        MarkReadoutsStale(true);
    ShowState();
}

void TFormMain::ButtonFindDevicesClick()
{
    if (!session_->allowed(UserAction::FindDevices))
        return;
    RunModal([this] {
        // Only a pick in this scan makes an instrument count as found.
        DeviceFound = false;
        QPointer<TFormMain> self(this);
        if (showScanDialog)
            showScanDialog(); // opens the port itself when polling was stopped
        if (!self || State() != RunState::Service || !DeviceFound || !PortOpen())
            return;
        // The instrument picked there is polled, whatever was polled before.
        DetectDeviceType(StatusReg);
        BeginPolling();
    });
}

void TFormMain::ButtonSetAddrClick()
{
    if (!PortOpen() || !session_->allowed(UserAction::SetAddress))
        return;
    RunModal(showSetAddrDialog);
}

void TFormMain::ButtonCalibrClick()
{
    if (!PortOpen() || !session_->allowed(UserAction::Calibrate)) {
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
    if (!session_->allowed(UserAction::CaptureAdc))
        return;
    RunModal(showAdcDialog);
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
            connect(session_.get(), &Session::wire, monitor_, &BusMonitor::addBatch, Qt::UniqueConnection);
        else
            disconnect(session_.get(), &Session::wire, monitor_, &BusMonitor::addBatch);
        session_->setTapping(shown);
        ButtonMonitor->setChecked(shown);
    }
    if (plot_ && watched == plot_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        ButtonPlot->setChecked(event->type() == QEvent::Show);
    return QWidget::eventFilter(watched, event);
}

// ---- leaving ----

void TFormMain::ButtonExitClick()
{
    InvokeStop();
    close();
}

void TFormMain::FormClose() { InvokeStop(); }

void TFormMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    MatchReadoutBackground();
}

void TFormMain::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) && isVisible())
        MatchReadoutBackground();
}

void TFormMain::closeEvent(QCloseEvent *event)
{
    if (settings_)
        SaveSettings(*settings_);
    FormClose();
    if (plot_)
        plot_->close();
    if (monitor_)
        monitor_->close();
    event->accept();
}

PlotPanel *TFormMain::plot()
{
    if (!plot_) {
        plot_ = new PlotPanel(prompts_, *plotData_, this);
        plot_->setWindowFlag(Qt::Window);
        plot_->installEventFilter(this);
        // Until lines are chosen in it, it shows those of the instrument picked.
        plot_->showInstrument(shownAddress_);
        // Its statistics are the session's, as the Статистика panel shows them.
        plot_->setStatisticsSource([this](int address) { return session_->statistics(address); });
        connect(session_.get(), &Session::statisticsChanged, plot_, [this] { plot_->refreshStatistics(); });
    }
    return plot_;
}

} // namespace polvek
