#pragma once

#include <QList>
#include <QString>
#include <cstdint>

class QWidget;

namespace polvek {

class Prompts;
class Session;

// What the main window shares with the service dialogs: the state that
// lives for the whole run and the few window operations they need. Every
// exchange is a request to the session, run on its link thread; nothing here
// blocks.
class MainState {
public:
    virtual ~MainState() = default;

    virtual Session &session() = 0;
    virtual Prompts &prompts() = 0;
    virtual QWidget *window() = 0;

    // The device path of the port selected in the window (empty: none).
    virtual QString SelectedPortPath() = 0;
    // Whether the port is open as far as the window knows: opened, and not
    // closed or lost since.
    virtual bool PortOpen() const = 0;
    // Closes the port; the window shows Stop pressed.
    virtual void ClosePort() = 0;
    // A dialog had the link thread open the port.
    virtual void PortOpened() = 0;

    // The device address, the main window's address field (0-255).
    virtual int Address() const = 0;
    virtual void SetAddress(int address) = 0;
    // The selected model, -1 for none.
    virtual int DeviceType() const = 0;
    virtual void SetStatusText(const QString &text) = 0;

    // Run the Start or Stop handler as a click would, without changing
    // which button is shown pressed.
    virtual void InvokeStart() = 0;
    virtual void InvokeStop() = 0;
    // The line failed: stop, and say so unless it was said since the port
    // was opened (report false: the caller says it in its own words).
    virtual void LineLost(bool report = true) = 0;
    // The whole-bus scan found these: poll every one of them.
    virtual void PollFound(const QList<int> &addresses) = 0;

    bool DeviceFound = false;
    std::uint16_t StatusReg = 0; // status word of the last complete reply
    int RangeI = 0;
    int RangeU = 0;
    int CalibParam = 0; // last quantity chosen for calibration
};

} // namespace polvek
