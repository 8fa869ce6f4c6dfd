/*
 * Turns the text of --set into settings, checks them against the catalogue and sends them one at a
 * time to one instrument. Parsing needs no instrument; a range becomes a list index only once a
 * status word has told the model. SettingsRun then goes round a loop: next() sends a setting,
 * sent() judges the write, and after a pause checked() compares a fresh status word with what was
 * asked. A setting that was not sent or not taken gives a warning and the loop goes on, while a
 * lost line or a range the model lacks ends the run.
 */
#include "SetOptions.h"

#include "Catalogue.h"
#include "DeviceLink.h"
#include "ExitCode.h"
#include "LinkThread.h"
#include "Session.h"
#include "PollPlan.h"
#include "StatusText.h"
#include "StatusWord.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <span>

namespace polvek::cli {

namespace {

const QString KeyRangeU = QStringLiteral("range-u");
const QString KeyRangeI = QStringLiteral("range-i");
const QString KeyMode = QStringLiteral("mode");

QString Quoted(const QString &text) { return u'\'' + text + u'\''; }

struct RangeText {
    double value = 0;
    QString unit;
};

// "7,5 V", "7.5V", "150 v": the number with either decimal mark, then the unit.
std::optional<RangeText> ReadRange(const QString &text)
{
    // Digits, an optional fraction after a point or comma, then letters. A sign or a bare fraction
    // such as .5V does not match.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*(\d+(?:[.,]\d+)?)\s*([A-Za-z]+)\s*$)"));
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = m.captured(1).replace(u',', u'.').toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return RangeText{value, m.captured(2)};
}

// The unit as the lists write it, from the spelling there or in lower case.
std::optional<QString> ListUnit(const QString &unit, Setting::Key key)
{
    const QStringList units = key == Setting::RangeU ? QStringList{QStringLiteral("V")}
                                                     : QStringList{QStringLiteral("mA"), QStringLiteral("A")};
    // Only the list's spelling or all lower case passes: mA and ma do, MA does not. A unit of the
    // other list gives nothing, so range-u=5mA is refused.
    for (const QString &u : units)
        if (unit == u || unit == u.toLower())
            return u;
    return std::nullopt;
}

// Returns the reason for a refusal, or nothing when the item was accepted. After a refusal out may
// be partly filled and must not be used.
std::optional<QString> ParseOne(const QString &item, Setting &out)
{
    const qsizetype eq = item.indexOf(u'=');
    if (eq < 0)
        return QStringLiteral("--set takes KEY=VALUE (range-u, range-i or mode), not %1").arg(Quoted(item));
    const QString key = item.left(eq).trimmed();
    const QString value = item.mid(eq + 1).trimmed();
    out = {};
    // Rebuilt without the spaces around key and value. The messages quote this text, and
    // ParseSettings() cuts the key from it at the first equals sign.
    out.text = key + u'=' + value;
    if (key == KeyMode) {
        out.key = Setting::Mode;
        if (value == QLatin1String("AC") || value == QLatin1String("ac"))
            out.ac = true;
        else if (value != QLatin1String("DC") && value != QLatin1String("dc"))
            return QStringLiteral("--set mode must be AC or DC, not %1").arg(Quoted(value));
        return std::nullopt;
    }
    if (key != KeyRangeU && key != KeyRangeI)
        return QStringLiteral("--set knows range-u, range-i and mode, not %1").arg(Quoted(key));
    out.key = key == KeyRangeU ? Setting::RangeU : Setting::RangeI;
    const auto range = ReadRange(value);
    // Text that is no number with a unit and a unit of the wrong list both leave this empty, so
    // one check covers both, and past it range surely holds a value.
    const auto unit = range ? ListUnit(range->unit, out.key) : std::nullopt;
    if (!unit)
        return out.key == Setting::RangeU
                   ? QStringLiteral("--set range-u must be a voltage as the window's list shows it (150V, 7.5V), not %1")
                         .arg(Quoted(value))
                   : QStringLiteral("--set range-i must be a current as the window's list shows it (5mA, 2.5A), not %1")
                         .arg(Quoted(value));
    out.value = range->value;
    out.unit = *unit;
    return std::nullopt;
}

// The model indexes the catalogue unchecked, so callers must have asked IsModel() first.
std::span<const char *const> ListOf(Setting::Key key, int model)
{
    const ModelInfo &info = DeviceCatalogue[std::size_t(model)];
    return key == Setting::RangeU ? info.voltageRanges : info.currentRanges;
}

QString ListText(std::span<const char *const> list)
{
    QStringList items;
    for (std::size_t i = 0; i < list.size(); ++i)
        items << RangeCaption(list, int(i), TextLanguage::English);
    return items.join(QStringLiteral(", "));
}

// What a status word says of the setting's field, as the lists or the button show it.
QString Reported(const Setting &setting, const StatusInfo &info)
{
    if (setting.key == Setting::Mode)
        return info.ac ? QStringLiteral("AC") : QStringLiteral("DC");
    const std::optional<int> index = setting.key == Setting::RangeU ? info.rangeU : info.rangeI;
    if (!index || !IsModel(info.model))
        return QStringLiteral("no such range");
    const auto list = ListOf(setting.key, info.model);
    // An index beyond the model's list has no caption and is reported as a bare number below.
    if (*index >= 0 && std::size_t(*index) < list.size())
        return RangeCaption(list, *index, TextLanguage::English);
    return QStringLiteral("range index %1").arg(*index);
}

// Pads to four digits: 42 gives 002A.
QString Hex4(std::uint16_t value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper(); }

} // namespace

// A comma separates settings but may also be a decimal mark, so a piece without an equals sign is
// joined back to the one before it: "range-u=7,5V,mode=AC" splits into three pieces and comes out
// as "range-u=7,5V" and "mode=AC". The first piece is kept whatever it holds, so empty text gives
// one empty item, which ParseOne() refuses.
QStringList SplitAssignments(const QString &text)
{
    QStringList items;
    for (const QString &piece : text.split(u','))
        if (items.isEmpty() || piece.contains(u'='))
            items << piece;
        else
            items.back() += u',' + piece;
    return items;
}

// Appends to settings, so a key already there from an earlier call counts as given twice. On a
// refusal, the items accepted before the bad one stay in the list.
std::optional<QString> ParseSettings(const QString &text, QList<Setting> &settings)
{
    for (const QString &item : SplitAssignments(text)) {
        Setting s;
        if (auto why = ParseOne(item, s))
            return why;
        // Only the last would be sent: a mistake worth saying.
        if (std::any_of(settings.begin(), settings.end(), [&](const Setting &earlier) { return earlier.key == s.key; }))
            return QStringLiteral("--set %1 is given twice").arg(s.text.left(s.text.indexOf(u'=')));
        settings << s;
    }
    return std::nullopt;
}

// Writes index only on success; otherwise it returns the reason and leaves index as it was.
std::optional<QString> RangeIndex(const Setting &setting, int model, int &index)
{
    if (!IsModel(model))
        return QStringLiteral("the instrument reports no known model, so --set %1 cannot be checked").arg(setting.text);
    const QString name = QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name);
    const QString what = setting.key == Setting::RangeU ? QStringLiteral("voltage") : QStringLiteral("current");
    const auto list = ListOf(setting.key, model);
    if (list.empty())
        return QStringLiteral("the %1 has no %2 range list (--set %3)").arg(name, what, setting.text);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto item = ReadRange(QString::fromUtf8(list[i]));
        // The catalogue's text goes through the same ReadRange() as the user's, so equal decimals
        // give equal doubles and the exact comparison holds. Units are compared, not converted:
        // 2500mA does not find 2.5A.
        if (item && item->value == setting.value && item->unit == setting.unit) {
            index = int(i);
            return std::nullopt;
        }
    }
    return QStringLiteral("the %1 has no %2 range %3 %4 (--set %5); its ranges: %6")
        .arg(name, what, QString::number(setting.value), setting.unit, setting.text, ListText(list));
}

SettingsRun::SettingsRun(Session &session, int address, std::uint16_t status, QList<Setting> settings,
                         QObject *parent)
    : QObject(parent),
      session_(session),
      address_(address),
      status_(status),
      model_(DecodeStatusWord(status).model),
      settings_(std::move(settings))
{
}

void SettingsRun::start()
{
    // Every range is checked before anything is sent, so a bad second setting does not leave the
    // instrument with the first one changed. The index is thrown away here; send() looks it up
    // again.
    for (const Setting &s : settings_) {
        int index = 0;
        if (s.key != Setting::Mode)
            if (auto why = RangeIndex(s, model_, index))
                return finish(ExitUsage, *why);
    }
    next();
}

void SettingsRun::stop()
{
    // Only raises the flag. The run ends at its next step, when a reply, the pause or next() sees
    // it.
    stopping_ = true;
}

void SettingsRun::next()
{
    // With no settings this finishes within start(), so finished must be connected before that
    // call.
    if (stopping_ || next_ >= settings_.size())
        return finish(ExitDone);
    send(settings_[next_++]);
}

void SettingsRun::send(const Setting &setting)
{
    // The frames the window sends for the same choice: the M frame of its
    // AC/DC button, or the P frame of a range list, the other list's range
    // being the instrument's own.
    const auto done = [this, setting](const CommandResult &r) { sent(setting, r); };
    if (setting.key == Setting::Mode) {
        session_.sendMode(address_, model_, setting.ac, this, done);
    } else {
        int index = 0;
        // The result can be ignored: start() already found this range for the same model_.
        RangeIndex(setting, model_, index);
        const bool current = setting.key == Setting::RangeI;
        session_.sendRange(address_, model_, current ? RangeList::Current : RangeList::Voltage, index, this, done);
    }
}

void SettingsRun::sent(const Setting &setting, const CommandResult &r)
{
    if (done_)
        return;
    // Asked before the loss of the line, so a run that was told to stop ends as done even if the
    // line went as well.
    if (r.cancelled || stopping_)
        return finish(ExitDone);
    if (r.lost || !r.opened)
        return finish(ExitLineLost, QStringLiteral("lost the line while sending --set %1").arg(setting.text));
    if (r.otherModel) {
        warn(QStringLiteral("--set %1 was not sent: the instrument no longer reports the model it was checked against")
                 .arg(setting.text));
        return next();
    }
    if (r.refused) {
        warn(QStringLiteral("--set %1 was not sent: the instrument's status word (%2) gives no range of its other "
                            "list to send with it")
                 .arg(setting.text, Hex4(status_)));
        return next();
    }
    if (!r.sent) {
        warn(QStringLiteral("--set %1 was not sent: %2")
                 .arg(setting.text, r.writeError.isEmpty() ? QStringLiteral("the write failed") : r.writeError));
        return next();
    }
    // The pause comes before the question, so the status word read back is not the one from before
    // the change. Having this as context, the timer drops the call if the run is destroyed
    // meanwhile.
    QTimer::singleShot(SettleMs, this, [this, setting] {
        if (stopping_)
            return finish(ExitDone);
        // The port is not opened again: a line lost meanwhile stays lost.
        session_.askStatus(address_, this, [this, setting](const StartResult &r) { checked(setting, r); });
    });
}

void SettingsRun::checked(const Setting &setting, const StartResult &r)
{
    if (done_)
        return;
    if (r.cancelled || stopping_)
        return finish(ExitDone);
    if (!r.opened || r.probe.outcome == Reply::Lost)
        return finish(ExitLineLost, QStringLiteral("lost the line after --set %1").arg(setting.text));
    // The line is there but no usable status word came, so the outcome is unknown: status_ keeps
    // its old value and the remaining settings are still tried.
    if (!r.probe.good()) {
        warn(QStringLiteral("no status word came after --set %1 to show whether the instrument took it")
                 .arg(setting.text));
        return next();
    }
    status_ = r.probe.status();
    const StatusInfo info = DecodeStatusWord(status_);
    // The same index can mean another range on another model, so a changed model counts as not
    // taken whatever the field says.
    bool took = info.model == model_;
    if (took && setting.key == Setting::Mode) {
        took = info.ac == setting.ac;
    } else if (took) {
        int index = 0;
        RangeIndex(setting, model_, index);
        // The reported range is optional, and an empty one equals no index, so a status word
        // without a range also counts as not taken.
        took = (setting.key == Setting::RangeU ? info.rangeU : info.rangeI) == index;
    }
    if (!took)
        warn(QStringLiteral("the instrument did not take --set %1: it reports %2 (status %3)")
                 .arg(setting.text, Reported(setting, info), Hex4(status_)));
    next();
}

void SettingsRun::warn(const QString &text) const
{
    std::fprintf(stderr, "polvek-read: warning: %s\n", qUtf8Printable(label_ + text));
}

void SettingsRun::finish(int code, const QString &message)
{
    if (done_)
        return;
    // Set before the signal goes out, so a handler that leads back here cannot make it go out
    // twice.
    done_ = true;
    emit finished(code, code == ExitDone ? message : label_ + message);
}

} // namespace polvek::cli
