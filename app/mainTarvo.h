#pragma once

#include "ComPort.h"
#include "DemoPort.h"
#include "DeviceLink.h"
#include "MainState.h"

#include <QWidget>
#include <array>
#include <functional>

class QAction;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;

namespace polvek {

class DropDownComboBox;
class Prompts;
class SerialLine;

// The main window: port and address, Start/Stop, the readouts, range and
// mode controls, and the launchers of the service dialogs.
class TFormMain : public QWidget, public MainState {
    Q_OBJECT
public:
    // deviceList gives the system device list (NUL-separated), so tests can
    // fix what the port list shows.
    TFormMain(SerialLine &line, Prompts &prompts, std::function<QString()> deviceList = SystemDeviceList,
              QWidget *parent = nullptr);
    ~TFormMain() override;

    // MainState
    ComPort &port() override { return port_; }
    DeviceLink &link() override { return link_; }
    Prompts &prompts() override { return prompts_; }
    QWidget *window() override { return this; }
    int Address() const override;
    void SetAddress(int address) override;
    int DeviceType() const override;
    void SetStatusText(const QString &text) override;
    void InvokeStart() override { SpeedButtonStartClick(); }
    void InvokeStop() override { SpeedButtonStopClick(); }

    // Handlers, named after their controls.
    void FormCreate();
    void ComboBoxNumComDropDown();
    void SpeedButtonStartClick();
    void SpeedButtonStopClick();
    void Timer1Timer();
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

    // True when a device answers at the configured address, at once or
    // after the address search.
    bool CheckDevice();
    // These three end by processing pending events; they return false when
    // polling ended meanwhile or the window is gone, and the caller stops.
    // Reads the model from the last reply's status word.
    bool DetectDeviceType();
    // The model, then its ranges and AC/DC mode, from the status word.
    bool DecodeStatus();
    // Arranges readouts and range lists for the present model.
    bool SetupDisplay();
    // One poll: status and every reading of the model.
    void PollDevice();

    // True while polling runs (port open, timer on).
    bool Polling() const;

    // How the dialogs are shown; tests replace these to drive them.
    // Each returns when its modal dialog has closed.
    std::function<void()> showSearchDialog;
    std::function<void()> showSetAddrDialog;
    std::function<void()> showCalibrDialog;
    std::function<void()> showAdcDialog;

    DemoPort &demoPort() { return demo_; }

protected:
    void closeEvent(QCloseEvent *event) override; // FormClose

private:
    void buildControls();
    void FormClose();
    QString SelectedPortPath();
    // One read request for quantity q; true for a complete reply.
    bool Exchange(int quantity);
    // Ends polling after the line failed, and says so once.
    void LineLost();
    // Runs a modal dialog with the poll timer off, and starts it again
    // afterwards only if polling ran before.
    void RunModal(const std::function<void()> &show);
    // Sends one command frame (no reply) with the poll timer held off.
    void SendCommand(std::uint8_t letter, const std::function<void()> &fill);
    void SetBothRangeIndexes();
    void RangeListDropDown();
    void RangeListCloseUp();
    void ShowReadout(int slot, const QString &text);
    void MarkReadoutsStale(bool allVisible, int slot = -1);
    // Processes pending events; false when the window is gone or polling
    // ended meanwhile, so the caller must stop where it is.
    bool PumpEvents();
    template <class F>
    void guarded(F &&body);

    Prompts &prompts_;
    std::function<QString()> deviceList_;
    ComPort port_;
    DeviceLink link_;
    DemoPort demo_;
    bool polling_ = false;       // a poll is in progress
    bool timerBeforeList_ = false;
    bool lostReported_ = false;

public:
    // Controls; objectName = the member's name.
    DropDownComboBox *ComboBoxNumCom = nullptr;
    QSpinBox *SpinEditAddr = nullptr;
    QToolButton *SpeedButtonStart = nullptr;
    QToolButton *SpeedButtonStop = nullptr;
    QPushButton *ButtonSetAddr = nullptr;
    QPushButton *ButtonCalibr = nullptr;
    QPushButton *ButtonExit = nullptr;
    DropDownComboBox *ComboBoxType = nullptr;
    QPushButton *ButtonAC_DC = nullptr;
    DropDownComboBox *ComboBoxU = nullptr;
    DropDownComboBox *ComboBoxI = nullptr;
    std::array<QGroupBox *, 5> GroupBox{};   // GroupBox1 .. GroupBox5
    std::array<QLabel *, 5> StaticText{};    // StaticText1 .. StaticText5
    QLabel *StaticTextStatus = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QTimer *Timer1 = nullptr;
    QAction *Action1 = nullptr;
};

} // namespace polvek
