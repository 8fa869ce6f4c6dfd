#pragma once

#include "Error.h"
#include "SerialLine.h"

#include <QStringList>
#include <cstdint>
#include <functional>

namespace polvek {

// Splits a list of names separated by NUL characters. pos is 1-based and is
// advanced past the name taken; at the end of the list token is empty.
// Throws RangeError when pos < 1.
void NextToken(const QString &text, int &pos, QString &token);

// Replaces list with the names from deviceList (NUL-separated, ended by an
// empty name) that start with prefix, in the order given.
void EnumComPorts(QStringList &list, const QString &prefix, const QString &deviceList);

// Same, with the system's own device list. Throws Error with the system's
// message when the list cannot be read; list is then left as it was.
void EnumComPorts(QStringList &list, const QString &prefix);

// The prefix of serial port names on this platform ("COM" or "tty").
QString ComPortPrefix();

// The device path of a port name as listed ("\\.\COM3", "/dev/ttyUSB0").
// An absolute path is taken as it is.
QString ComPortPath(const QString &name);

// Names of the tty* symlinks in directory that point at pseudo-terminals.
QStringList PtySymlinks(const QString &directory);

// The system device list, NUL-separated and ended by an empty name: serial
// ports Qt finds, plus the /dev/tty* symlinks that point at pseudo-terminals.
QString SystemDeviceList();

// The loop that reads the Windows device list. query fills buf (size
// characters) and returns the count stored, setting error to the system's
// code (122 for a buffer that is too small). Kept apart from the system call
// so that the retry rules can be exercised anywhere.
using DeviceQuery = std::function<std::uint32_t(char16_t *buf, std::uint32_t size, std::uint32_t &error)>;
QString ReadDosDeviceList(const DeviceQuery &query, const std::function<QString(std::uint32_t)> &systemMessage);

// Whether the program runs with root's rights (never on Windows).
bool RunsAsRoot();

// The connection error for a port that would not open, as the window says
// it: the fixed message, then the path and why where that is known: the
// system's reason, or that another program holds the port (and which, where a
// lock file tells); a refused permission on Linux adds the way to get it.
// `root`: whether the program runs as root, who gets no group advice.
QString OpenFailureText(const QString &path, const OpenFailure &failure, bool root = RunsAsRoot());

// Why a port would not open, in English, for polvek-read: the reason alone,
// without the path ("the port is busy: ...", "Permission denied; ...").
QString OpenFailureEnglish(const OpenFailure &failure, bool root = RunsAsRoot());


// The error ComPort throws for a port that would not open: the window's text,
// and what it was made from.
class PortOpenError : public Error {
public:
    PortOpenError(const QString &path, const OpenFailure &failure)
        : Error(OpenFailureText(path, failure)), failure_(failure)
    {
    }
    const OpenFailure &failure() const { return failure_; }

private:
    OpenFailure failure_;
};

// The one serial port the program talks through, and whether it is open.
class ComPort {
public:
    explicit ComPort(SerialLine &line) : line_(line) {}

    // Device path of the port selected in the window; empty when none is.
    std::function<QString()> selectedPath;
    // Called after every close, so the window can show Stop pressed.
    std::function<void()> onClosed;

    // Opens the selected port unless it is open already; true when open
    // afterwards. Throws PortOpenError ("Ошибка подключения к СОМ-порту"...) on failure.
    bool OpenPort();
    // The same for a given device path.
    bool OpenPort(const QString &path);
    // Closes the port if it is open.
    void ClosePort();
    bool PortOpen() const { return open_; }

    SerialLine &line() { return line_; }

private:
    SerialLine &line_;
    bool open_ = false;
};

} // namespace polvek
