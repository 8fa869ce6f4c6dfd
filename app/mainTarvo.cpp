#include "mainTarvo.h"

#include "BusMonitor.h"
#include "Catalogue.h"
#include "CsvFormat.h"
#include "Error.h"
#include "InstrumentTable.h"
#include "PlotPanel.h"
#include "Prompts.h"
#include "Readouts.h"
#include "StatusText.h"
#include "StatusWord.h"
#include "UnitADC.h"
#include "UnitCalibr.h"
#include "UnitFindApparat.h"
#include "UnitSetAdr.h"
#include "Widgets.h"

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

const QString NoReplyText = QStringLiteral("Прибор не отвечает");
const QString BadRepliesText = QStringLiteral("Прибор отвечает с ошибками");
// How long a range or mode frame that did not go out stays in the status line.
constexpr int CommandNoteMs = 10000;
const QString LineLostText = QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите \"Старт\".");
const QString LineLostCaption = QStringLiteral("Ошибка!");
const QString CalibrRefusedCaption = QStringLiteral("  Калибровка невозможна!");

// An index past the list selects nothing.
void SelectRange(QComboBox *box, int index) { box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1); }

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
    // The plot keeps the readings whether it is open or not, so it shows them all when opened.
    plot_ = new PlotPanel(prompts_, this);
    plot_->setWindowFlag(Qt::Window);
    plot_->installEventFilter(this);
    connect(this, &TFormMain::readingShown, plot_, &PlotPanel::add);
    connectSession();
    FormCreate();
    ShowMqttState();
}

// What the session reports, shown.
void TFormMain::connectSession()
{
    Session *s = session_.get();
    connect(s, &Session::stateChanged, this, [this](RunState state) {
        ShowState();
        emit stateChanged(state);
    });
    connect(s, &Session::reading, this, [this](const Reading &r) { guarded([&] { ShowReading(r); }); });
    connect(s, &Session::pollHeld, this, [this](int address) {
        if (address == Address())
            PollHeld();
    });
    connect(s, &Session::completeReply, this, [this] { AdvanceActivityBar(); });
    connect(s, &Session::countersChanged, this, [this](const LinkCounters &c) { ShowCounters(c); });
    connect(s, &Session::lineLost, this, [this] { guarded([&] { LineLost(); }); });
    connect(s, &Session::lineDown, this, [this](qint64 ms) { ShowOutage(ms); });
    connect(s, &Session::lineBack, this, [this] {
        ShowStatusLine(QStringLiteral("Связь восстановлена"));
        ShowState();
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
    // The session stops recording and publishing, then its link thread closes
    // the port; what it says meanwhile is no longer shown.
    session_->disconnect(this);
    session_.reset();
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
    if (index == ComboBoxNumCom->count() - 1 && name == sim::SimulatedPort::name())
        return demo_.path(IsModel(DeviceType()) ? DeviceType() : ModelKR40, 0);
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

// ---- the instruments on the line ----

void TFormMain::SpinEditAddrChange(int address)
{
    if (settingAddress_)
        return;
    // The instrument shown is now asked at the new address (a dialog, the
    // search or the user moved it there); nothing is known of it yet.
    if (session_->addresses().contains(shownAddress_))
        session_->retarget(shownAddress_, address);
    shownAddress_ = address;
    TableInstruments->select(address);
}

void TFormMain::TableInstrumentsPicked(int address)
{
    if (address == shownAddress_)
        return;
    settingAddress_ = true;
    SetAddress(address);
    settingAddress_ = false;
    shownAddress_ = address;
    ShowInstrument();
}

void TFormMain::ShowInstrument()
{
    const InstrumentReport *s = session_->instrument(shownAddress_);
    troubleText_.clear();
    if (!s || !s->hasReading) {
        // Nothing of the instrument shown before may stay on the readouts.
        for (QLabel *readout : StaticText) {
            readout->clear();
            readout->setEnabled(false);
        }
        if (s && IsModel(s->model)) {
            DetectDeviceType(s->status);
            SetupDisplay();
        }
        ShowStatusLine(QString());
        return;
    }
    DetectDeviceType(s->status);
    SetupDisplay();
    // Shown as its last poll showed it, stale where that was.
    ShowReading(s->last, true);
}

void TFormMain::ButtonAddInstrumentClick()
{
    const QList<int> listed = session_->addresses();
    if (listed.isEmpty()) {
        session_->setAddresses({Address()});
        TableInstruments->select(Address());
        return;
    }
    // The next free address after the one shown; the user moves it in the address field.
    int next = Address();
    do
        next = (next + 1) & 0xFF;
    while (listed.contains(next) && next != Address());
    if (listed.contains(next))
        return; // all 256 are listed
    session_->addInstrument(next);
    TableInstruments->select(next);
    TableInstrumentsPicked(next);
}

void TFormMain::ButtonRemoveInstrumentClick()
{
    QList<int> listed = session_->addresses();
    // The last one stays: the address field always names an instrument of the line.
    if (listed.size() <= 1 || !listed.contains(Address()))
        return;
    const qsizetype at = listed.indexOf(Address());
    session_->removeInstrument(Address());
    listed = session_->addresses();
    const int next = listed[std::min<qsizetype>(at, listed.size() - 1)];
    TableInstruments->select(next);
    TableInstrumentsPicked(next);
}

void TFormMain::PollFound(const QList<int> &addresses)
{
    if (addresses.isEmpty())
        return;
    session_->setAddresses(addresses);
    TableInstruments->select(addresses.front());
    TableInstrumentsPicked(addresses.front());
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

void TFormMain::PollDevice() { session_->pollNow(); }

void TFormMain::ShowReading(const Reading &reading, bool again)
{
    // Readings of the other instruments are the table's.
    if (reading.address != Address())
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
    // The count of readings not published grows while the broker is away.
    if (const MqttPublisher *mqtt = publisher(); mqtt && mqtt->state() != MqttPublisher::State::Connected)
        ShowMqttState();
    if (!again)
        emit readingShown(reading);
}

void TFormMain::PollHeld()
{
    if (State() != RunState::Polling)
        return;
    // Nothing went out: the instrument is left alone after a miss, so what is
    // shown is no longer current.
    MarkReadoutsStale(true);
    ShowStatusLine(troubleText_.isEmpty() ? NoReplyText : troubleText_);
}

// ---- range and mode commands ----

void TFormMain::RangeCommand(RangeList changed)
{
    session_->rangeCommand(Address(), shownModel_, changed, ComboBoxI->currentIndex(), ComboBoxU->currentIndex(), this,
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
    if (timerBeforeList_ && State() == RunState::Polling)
        Timer1->start();
    timerBeforeList_ = false;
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

// ---- recording, plot, monitor ----

void TFormMain::ButtonRecordClick()
{
    if (session_->recording()) {
        session_->stopRecording();
        return;
    }
    ButtonRecord->setChecked(false);
    // One instrument: its file; several: a name each instrument's file is made from.
    const bool one = session_->addresses().size() <= 1;
    const int model = one && IsModel(DeviceType()) ? DeviceType() : one ? ModelKR40 : -1;
    const QString folder = lastFolder_.isEmpty() ? QDir::homePath() : lastFolder_;
    const QString path = prompts_.saveFileName(this, QDir(folder).filePath(DefaultRecordName(model, QDateTime::currentDateTime())),
                                               QStringLiteral("CSV (*.csv)"), QStringLiteral("csv"));
    if (path.isEmpty())
        return;
    lastFolder_ = QFileInfo(path).absolutePath();
    if (session_->addresses().isEmpty())
        session_->setAddresses({Address()});
    session_->startRecording(path); // a file that cannot be made is said through recordingFailed()
    ShowRecordState();
}

void TFormMain::ShowRecordState()
{
    const bool on = session_->recording();
    ButtonRecord->setChecked(on);
    const QStringList files = session_->recordedFiles();
    if (files.isEmpty()) {
        StaticTextRecord->clear();
        return;
    }
    const QString where = files.size() == 1 ? QDir::toNativeSeparators(files.front())
                                            : QStringLiteral("%1 файлов в %2")
                                                  .arg(files.size())
                                                  .arg(QDir::toNativeSeparators(QFileInfo(files.front()).absolutePath()));
    // A recording that ended says so, with what it wrote.
    StaticTextRecord->setText((on ? QStringLiteral("Запись: %1, строк: %2") : QStringLiteral("Запись остановлена: %1, строк: %2"))
                                  .arg(where)
                                  .arg(session_->recordedRows()));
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
        connect(monitor_, &BusMonitor::countersReset, &linkThread(), &LinkThread::resetCounters);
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
    mqttNote_.clear();
    if (session_->addresses().isEmpty())
        session_->setAddresses({Address()});
    session_->setMqtt(options.enabled, options.settings, MqttPublisher::Language::Russian);
    ShowMqttState();
}

void TFormMain::ShowMqttState()
{
    const MqttPublisher *mqtt = publisher();
    const MqttPublisher::State state = mqtt ? mqtt->state() : MqttPublisher::State::Off;
    // Switched on yet off: the broker could not be reached, or the password not read.
    const bool failed = state == MqttPublisher::State::Off && mqttOptions_.enabled
        && ((mqtt && !mqtt->errorString().isEmpty()) || !mqttNote_.isEmpty());
    QString text = failed ? QStringLiteral("MQTT: ошибка") : MqttStatusText(state);
    if (const qint64 missed = mqtt ? mqtt->missedCount() : 0; missed > 0 && mqttOptions_.enabled)
        text += QStringLiteral(", не опубликовано: %1").arg(missed);
    StaticTextMqtt->setText(text);
    QString detail = mqttNote_;
    if (detail.isEmpty())
        detail = state == MqttPublisher::State::Off || !mqtt
            ? QStringLiteral("Публикация показаний в MQTT выключена")
            : QStringLiteral("Брокер %1, темы %2/reading и %2/online").arg(mqtt->brokerName(), mqtt->topicPrefix());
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
            connect(&linkThread(), &LinkThread::wire, monitor_, &BusMonitor::addBatch, Qt::UniqueConnection);
        else
            disconnect(&linkThread(), &LinkThread::wire, monitor_, &BusMonitor::addBatch);
        linkThread().setTapping(shown);
        ButtonMonitor->setChecked(shown);
    }
    if (watched == plot_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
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
