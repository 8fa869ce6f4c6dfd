#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace polvek {
class Session;
struct CommandResult;
struct StartResult;
} // namespace polvek

namespace polvek::cli {

// One --set KEY=VALUE: a range picked from one of the window's range lists, or
// the AC/DC mode.
struct Setting {
    enum Key { RangeU, RangeI, Mode };
    Key key = Mode;
    QString text;   // KEY=VALUE as written, for messages
    double value = 0; // a range: its number, 7.5 for 7,5V
    QString unit;   // a range: "V", "mA" or "A", as the lists write it
    bool ac = false;
};

// KEY=VALUE[,KEY=VALUE...] (a config file holds several in one value). A comma
// followed by no "=" before the next comma is a decimal mark: range-u=7,5V.
// A key that settings holds already is refused: only the last would count.
// The reason when one is wrong.
// The KEY=VALUE items of a comma-separated list; a piece with no "=" goes on
// the one before it, its comma being a decimal mark (range-u=1,5V).
QStringList SplitAssignments(const QString &text);

std::optional<QString> ParseSettings(const QString &text, QList<Setting> &settings);

// The index of the setting's range in the model's list. The reason when the
// model has no such list, or no such range in it.
std::optional<QString> RangeIndex(const Setting &setting, int model, int &index);

// Sends the settings one at a time, as the window's range lists and AC/DC
// button send them, through the same checks: each frame is built from the
// instrument's latest status word and goes only to an instrument of the model
// the setting was checked against. After each, the next status word tells
// whether the instrument took it (a warning on standard error if not). The
// model is checked first: nothing is sent when a setting does not fit it.
class SettingsRun : public QObject {
    Q_OBJECT
public:
    // status: the probe's status word. The port is open; it is never opened again
    // here, so a line lost meanwhile stays lost.
    SettingsRun(Session &session, int address, std::uint16_t status, QList<Setting> settings,
                QObject *parent = nullptr);

    // Said before its warnings and its reason for a code but ExitDone, when
    // several instruments are set: "address 9: ".
    void setLabel(const QString &label) { label_ = label; }

    void start();
    // Ends after the frame under way; finished(ExitDone) follows.
    void stop();

    // How long the instrument is given to act on a frame before its status is read.
    static constexpr int SettleMs = 100;

signals:
    // ExitDone when every setting was sent (taken or warned about).
    void finished(int code, const QString &message);

private:
    void next();
    void send(const Setting &setting);
    void sent(const Setting &setting, const CommandResult &r);
    void checked(const Setting &setting, const StartResult &r);

    void finish(int code, const QString &message = {});
    void warn(const QString &text) const;

    Session &session_;
    const int address_;
    std::uint16_t status_;
    const int model_;
    QList<Setting> settings_;
    qsizetype next_ = 0;
    QString label_;
    bool stopping_ = false;
    bool done_ = false;
};

} // namespace polvek::cli
