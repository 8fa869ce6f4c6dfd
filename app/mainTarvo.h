#pragma once

#include "ComPort.h"
#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"
#include "RunState.h"
#include "Session.h"
#include "SimulatedPort.h"
#include "UnitMqtt.h"
#include "Widgets.h"

#include <QColor>
#include <QElapsedTimer>
#include <QLocale>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QSettings;
class QGridLayout;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;

namespace polvek {

class BusMonitor;
class DropDownComboBox;
class InstrumentView;
class PlotModel;
class PlotPanel;
class Prompts;
class SerialLine;
class ValueLabel;

// The main window, one face of the session: port and instruments, Start and
// Stop, the readouts of the instrument picked in the table, its range and mode
// controls, and the launchers of the service dialogs. It holds widgets and
// their wiring; what is polled when, what is recorded and published, and what
// a lost line does are the session's.
class TFormMain : public QWidget, public MainState {
    Q_OBJECT
public:
    // The activity bar moves at most about this often.
    static constexpr int ActivityEveryMs = 200;
    // deviceList gives the system device list (NUL-separated), so tests can
    // fix what the port list shows. The line is driven from the link thread.
    TFormMain(SerialLine &line, Prompts &prompts, std::function<QString()> deviceList = SystemDeviceList,
              QWidget *parent = nullptr);
    ~TFormMain() override;

    // MainState
    Session &session() override { return *session_; }
    Prompts &prompts() override { return prompts_; }
    QWidget *window() override { return this; }
    QString SelectedPortPath() override;
    bool PortOpen() const override { return session_->portOpen(); }
    void ClosePort() override;
    void PortOpened() override;
    int Address() const override;
    void SetAddress(int address) override;
    int DeviceType() const override;
    void SetStatusText(const QString &text) override;
    void InvokeStart() override { SpeedButtonStartClick(); }
    void InvokeStop() override { SpeedButtonStopClick(); }
    void LineLost(bool report = true) override;
    void PollFound(const QList<int> &addresses) override;

    // Handlers, named after their controls.
    void FormCreate();
    void ComboBoxNumComDropDown();
    void SpeedButtonStartClick();
    void SpeedButtonStopClick();
    void ButtonSetAddrClick();
    void ButtonCalibrClick();
    void Action1Execute();
    void ButtonExitClick();
    void ComboBoxIChange();
    void ComboBoxUChange();
    void ComboBoxIDropDown() { RangeListDropDown(); }
    void ComboBoxUDropDown() { RangeListDropDown(); }
    void ComboBoxICloseUp() { RangeListCloseUp(); }
    void ComboBoxUCloseUp() { RangeListCloseUp(); }
    void ButtonAC_DCClick();
    // Поиск приборов: the whole-bus scan with polling held; polling goes on as
    // the dialog leaves it, with the instrument picked there if one was.
    void ButtonFindDevicesClick();
    // The instruments on the line: one more after the one picked, the one
    // picked gone, another picked in the table.
    void ButtonAddInstrumentClick();
    void ButtonRemoveInstrumentClick();
    void TableInstrumentsPicked(int address);
    // The user's edit of the address field is done (Enter, leaving the field,
    // or an arrow): the instrument picked is asked there from now on, unless
    // another listed instrument has that address, which is refused.
    void SpinEditAddrChange(int address);
    void CheckBoxReconnectClick();
    // Статистика: the picked instrument's statistics start over.
    void ButtonResetStatsClick();
    // Статистика as the panel shows it, as tab-separated lines for a spreadsheet.
    void ActionCopyStatsExecute();
    QString StatisticsText() const;
    // Допуски: the picked instrument's limits, for its model.
    void ButtonLimitsClick();
    // The mark of readings out of limits taken off the picked instrument, or all.
    void ButtonAckAlarmClick();
    void ButtonAckAllAlarmsClick();

    // Reads the model from a status word.
    void DetectDeviceType(std::uint16_t status);
    // The model, then its ranges and AC/DC mode, from a status word.
    void DecodeStatus(std::uint16_t status);
    // Arranges readouts and range lists for the present model.
    void SetupDisplay();
    // The readouts a model shows take the room of those it hides.
    void ArrangeReadouts(int count);
    // Asks the link thread for one poll unless one is under way.
    void PollDevice();
    // Shows what a poll found.
    // again: a reading shown before, for another instrument picked in the table.
    void ShowReading(const Reading &reading, bool again = false);
    // A poll sent nothing: the instrument is left alone after a miss.
    void PollHeld();
    // The model the readouts and range lists are laid out for, -1 before any.
    int ShownModel() const { return shownModel_; }

    // Recording, the plot and the bus monitor.
    void ButtonRecordClick();
    void ButtonPlotClick();
    void ButtonMonitorClick();
    // The plot's window, made when first asked for.
    PlotPanel *plot();
    BusMonitor *monitor() const { return monitor_; }

    // Publishing the shown readings to an MQTT broker: the settings dialog, and
    // the options in force (the password for this session included).
    void ButtonMqttClick();
    // The session's publisher; null while publishing is off.
    MqttPublisher *publisher() const { return session_->publisher(); }
    const MqttOptions &mqttOptions() const { return mqttOptions_; }
    // Takes new options and starts, restarts or stops publishing to match.
    void SetMqttOptions(const MqttOptions &options);

    // What the window remembers between runs: port, address, model, its place
    // and size, the last folder, whether the plot is open. Tests leave it off.
    void LoadSettings(QSettings &settings);
    void SaveSettings(QSettings &settings) const;
    // The port to select when nothing is remembered: a USB adapter before a
    // built-in port, else the simulated instrument. -1 for none.
    static int PreferredPort(const QStringList &names, const QStringList &descriptions, bool demoLast);

    RunState State() const { return session_->state(); }
    // True while polling runs (port open, timer on).
    bool Polling() const { return State() == RunState::Polling; }
    // A poll was asked for and its reading has not come yet.
    bool PollUnderWay() const { return session_->pollUnderWay(); }

    // The limits of the instrument at address when it is of model: as the
    // dialog set them, remembered in the settings per address and model.
    Limits LimitsOf(int address, int model) const;
    void SetLimits(int address, int model, const Limits &limits);
    // The ranges the readouts of the instrument at address show its figures
    // in: its last reading's when that was of model, else the range lists'.
    std::pair<int, int> RangesOf(int address, int model) const;

    // How the dialogs are shown; tests replace these to drive them.
    // Each returns when its modal dialog has closed.
    std::function<void()> showSearchDialog;
    std::function<void()> showScanDialog; // Поиск приборов
    std::function<void()> showSetAddrDialog;
    std::function<void()> showCalibrDialog;
    std::function<void()> showAdcDialog;
    // The limits dialog for an instrument of a model: edits them, true on OK.
    std::function<bool(int address, int model, Limits &limits)> showLimitsDialog;
    // The MQTT settings dialog: edits the options, true on OK.
    std::function<bool(MqttOptions &options)> showMqttDialog;
    // Where a saved MQTT password is kept; null: the system's password store.
    SecretStore *secretStore = nullptr;

    sim::SimulatedPort &demoPort() { return demo_; }
    // The instruments of "Имитатор", with model at address 0 (-1: a KR-40).
    static QList<sim::SimulatedPort::Placement> DemoBench(int model);

signals:
    // The window's state changed (tests and the status bar follow it).
    void stateChanged(polvek::RunState state);
    // A poll's reading has been shown.
    void readingShown(const polvek::Reading &reading);

protected:
    void closeEvent(QCloseEvent *event) override; // FormClose
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void connectSession();
    void FormClose();
    // The one place the state changes (in the session); the Start/Stop buttons follow it.
    void SetState(RunState state);
    void ShowState();
    // The probes of Start came back; answered: the first address that did, -1 for none.
    void StartDone(const StartResult &result, int answered);
    // No answer at the configured address: the search dialog, then polling or not.
    void SearchForDevice();
    // Polling begins with the model of the last status word.
    void BeginPolling();
    // Runs a modal dialog with polling held, and afterwards leaves polling as
    // it found it; a port the dialog opened with polling stopped is closed.
    void RunModal(std::function<void()> show);
    void RangeCommand(RangeList changed);
    // A range or mode frame that could not be written: said in the status line.
    void CommandDone(const QString &what, const CommandResult &result);
    // The status line: text, and after it a command's failure while that is news.
    void ShowStatusLine(const QString &text);
    // The reply checks of the instrument at Address(), as the user chose them.
    ReplyCheck ReplyCheckOf(int address) const
    {
        const auto it = replyChecks_.find(address);
        return it == replyChecks_.end() ? ReplyCheck::Auto : it->second;
    }
    void RangeListDropDown();
    void RangeListCloseUp();
    void AdvanceActivityBar(int steps);
    void ShowActivity();
    void ShowRecordState();
    void ShowCounters(const LinkCounters &counters);
    void ShowMqttState();
    void ShowReadout(int slot, const QString &text);
    // A readout in the alarm colour, read with which bound it crossed (bound:
    // its figure); Inside: as usual.
    void ShowReadoutAlarm(int slot, LimitSide side, const QString &bound = QString());
    // A readout's note, colour and background, from its alarm and the instrument's mark.
    void PaintReadout(int slot);
    // The mark of the shown instrument's readings out of limits, until acknowledged.
    void ShowAlarmLatch();
    // The Статистика panel for the instrument at the address field.
    void ShowStatistics();
    // Its columns' widths, for the model's widest figures.
    void SizeStatistics(int model);
    // The same after a reading: at most once a second, slow enough to be
    // read (and for a screen reader not to hear every figure five times a second).
    void ShowStatisticsSoon();
    void MarkReadoutsStale(bool allVisible, int slot = -1);
    // The readouts paint their own background in the colour of the frame
    // around them, so that a new value repaints the readout alone.
    void MatchReadoutBackground();
    // The readouts laid out for the instrument at the address field, with its
    // last reading if it has one.
    void ShowInstrument();
    // The plot of the instrument at from goes to to, open or not.
    void movePlot(int from, int to);
    // The instrument shown is asked at address from now on (or, listed
    // already, that one is shown instead).
    void MoveShownInstrument(int address);
    // The line is lost and the session tries to open it again: for how long.
    void ShowOutage(qint64 ms);
    // Runs body under the error report: nothing escapes into the event loop.
    template <class F>
    void guarded(F &&body)
    {
        Guarded(prompts_, this, std::forward<F>(body));
    }

    Prompts &prompts_;
    std::function<QString()> deviceList_;
    sim::SimulatedPort demo_;
    std::unique_ptr<Session> session_;
    int listHeld_ = -1; // the instrument whose polls an open range list holds
    int activitySteps_ = 0;           // complete replies not shown on the activity bar yet
    QTimer *activityTimer_ = nullptr; // shows them when no reading does
    QElapsedTimer activityMoved_;     // since the bar last moved
    int ActivityWaitMs() const;       // until the bar may move again
    bool lostReported_ = false;
    bool settingAddress_ = false; // the address field follows the table, not the other way
    int shownAddress_ = 0;        // the instrument the readouts show
    int shownModel_ = -1;         // set by SetupDisplay
    QString troubleText_; // what the status line said of the last missing or bad reply
    PlotModel *plotData_ = nullptr;   // keeps every reading shown, the plot open or not
    PlotPanel *plot_ = nullptr;       // made when first opened
    BusMonitor *monitor_ = nullptr;   // made when first opened
    QString lastFolder_;
    LinkCounters lastCounters_;
    QSettings *settings_ = nullptr;   // set by LoadSettings
    MqttOptions mqttOptions_;
    QString mqttNote_;                // its last error or notice
    QString statusLine_;              // the status line without the note after it
    std::map<int, ReplyCheck> replyChecks_; // by address: how the user has its replies checked (absent: as learnt)
    QString commandNote_;             // why the last range or mode frame did not go out
    QElapsedTimer commandNoteAge_;
    QTimer *statsTimer_ = nullptr;
    QElapsedTimer statsShown_;
    std::array<LimitSide, 5> readoutSide_{}; // of each readout's last value
    std::array<QString, 5> readoutBound_;    // the bound it crossed, as a figure
    QColor readoutBackground_;               // the readouts' own, as MatchReadoutBackground found it
    QString latchText_;                      // the shown instrument's mark, empty for none
    QGridLayout *readoutsGrid_ = nullptr;
    int statsSizedFor_ = -2;      // the model the Статистика columns are sized for
    QLocale statsSizedLocale_;
    // Limits by address and model, as loaded from the settings or set in the dialog.
    mutable std::map<std::pair<int, int>, Limits> limits_;

public:
    // Controls; objectName = the member's name.
    DropDownComboBox *ComboBoxNumCom = nullptr;
    QSpinBox *SpinEditAddr = nullptr;
    QToolButton *SpeedButtonStart = nullptr;
    QToolButton *SpeedButtonStop = nullptr;
    QPushButton *ButtonFindDevices = nullptr;
    QPushButton *ButtonSetAddr = nullptr;
    QPushButton *ButtonCalibr = nullptr;
    QPushButton *ButtonExit = nullptr;
    DropDownComboBox *ComboBoxType = nullptr;
    QPushButton *ButtonAC_DC = nullptr;
    DropDownComboBox *ComboBoxU = nullptr;
    DropDownComboBox *ComboBoxI = nullptr;
    // Captions of the lists and the address field, their buddies; on Linux a
    // screen reader takes a list's name from its caption.
    QLabel *LabelNumCom = nullptr;
    QLabel *LabelAddr = nullptr;
    QLabel *LabelType = nullptr;
    QLabel *LabelU = nullptr;
    QLabel *LabelI = nullptr;
    std::array<QGroupBox *, 5> GroupBox{};   // GroupBox1 .. GroupBox5
    std::array<QLabel *, 5> StaticText{};    // StaticText1 .. StaticText5
    QLabel *StaticTextStatus = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QAction *Action1 = nullptr;
    QPushButton *ButtonRecord = nullptr;
    // When the recording starts a new file: never, at each hour, at each midnight.
    QComboBox *ComboBoxRotate = nullptr;
    QPushButton *ButtonPlot = nullptr;
    QPushButton *ButtonMonitor = nullptr;
    // The recording's line: its folder shortened in the middle when the room is short.
    ElidedPathLabel *StaticTextRecord = nullptr;
    QLabel *StaticTextLink = nullptr;
    QPushButton *ButtonMqtt = nullptr;
    QLabel *StaticTextMqtt = nullptr;
    InstrumentView *TableInstruments = nullptr;
    QPushButton *ButtonAddInstrument = nullptr;
    QPushButton *ButtonRemoveInstrument = nullptr;
    QComboBox *ComboBoxReplyCheck = nullptr;
    QCheckBox *CheckBoxReconnect = nullptr;
    // Статистика: a column per quantity of the model (P, U, I, F, Cos()), a
    // row per figure (StatsRow).
    enum StatsRow { StatsMin, StatsMax, StatsRange, StatsMean, StatsSigma, StatsCount, StatsRowCount };
    QGroupBox *GroupBoxStats = nullptr;
    std::array<QLabel *, 5> LabelStatsQuantity{};          // LabelStatsQuantity1..5
    std::array<QLabel *, StatsRowCount> LabelStatsRow{};   // LabelStatsMin, ...
    std::array<std::array<ValueLabel *, 5>, StatsRowCount> LabelStat{}; // LabelStatMin1, ...
    QPushButton *ButtonResetStats = nullptr;
    QPushButton *ButtonLimits = nullptr;
    QAction *ActionCopyStats = nullptr; // Ctrl+Shift+C, in the panel's menu and the table's
    // The mark of the picked instrument's readings out of limits ("было вне
    // допуска: 3 раза, последний 02:14:07"), its acknowledgement for it and
    // for all, and a sound at each new alarm.
    ValueLabel *LabelAlarm = nullptr;
    QPushButton *ButtonAckAlarm = nullptr;
    QPushButton *ButtonAckAllAlarms = nullptr;
    QCheckBox *CheckBoxAlarmSound = nullptr;
};

} // namespace polvek
