// The main window's statistics and limits: the Статистика panel of the
// instrument picked, its limits (Допуски) and the alarm on its readouts.
#include "mainTarvo.h"

#include "Catalogue.h"
#include "InstrumentModel.h"
#include "Prompts.h"
#include "Readouts.h"
#include "UnitLimits.h"
#include "ValueLabel.h"

#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <cmath>

namespace polvek {

namespace {

// Drawn over the readout's own colour; greyed (stale) readouts stay grey.
const QColor AlarmColour(0xc0, 0x00, 0x00);
// Behind the readouts of an instrument that was out of limits and is not acknowledged.
const QColor LatchColour(0xff, 0xe0, 0xe0);
const QString NoFigure = QStringLiteral("—");
constexpr int StatsEveryMs = 1000;

} // namespace

Limits TFormMain::LimitsOf(int address, int model) const
{
    if (!IsModel(model))
        return {};
    const auto key = std::make_pair(address & 0xFF, model);
    auto it = limits_.find(key);
    if (it == limits_.end())
        it = limits_.emplace(key, settings_ ? LoadLimits(*settings_, address, model) : Limits{}).first;
    return it->second;
}

void TFormMain::SetLimits(int address, int model, const Limits &limits)
{
    if (!IsModel(model))
        return;
    limits_[std::make_pair(address & 0xFF, model)] = limits;
    if (settings_)
        SaveLimits(*settings_, address, model, limits);
    session_->limitsChanged(address & 0xFF);
}

std::pair<int, int> TFormMain::RangesOf(int address, int model) const
{
    const InstrumentReport *s = session_->instrument(address);
    if (s && s->hasReading && s->last.model == model)
        return {s->last.rangeI, s->last.rangeU};
    return {RangeI, RangeU};
}

void TFormMain::ButtonLimitsClick()
{
    // Limits belong to a model: the one the instrument reported, else the one picked in the list.
    const InstrumentReport *s = session_->instrument(Address());
    const int model = s && IsModel(s->model) ? s->model : DeviceType();
    if (!IsModel(model)) {
        prompts_.message(this,
                         QStringLiteral("Допуски задаются для модели прибора.\r\nВыберите её в списке "
                                        "«Тип прибора» или нажмите кнопку «Старт»."),
                         QStringLiteral("Допуски"));
        return;
    }
    const int address = Address();
    Limits limits = LimitsOf(address, model);
    if (showLimitsDialog && showLimitsDialog(address, model, limits))
        SetLimits(address, model, limits);
}

void TFormMain::ButtonResetStatsClick() { session_->resetStatistics(Address()); }

void TFormMain::ShowReadoutAlarm(int slot, LimitSide side, const QString &bound)
{
    readoutSide_[std::size_t(slot)] = side;
    readoutBound_[std::size_t(slot)] = side == LimitSide::Inside ? QString() : bound;
    PaintReadout(slot);
}

void TFormMain::PaintReadout(int slot)
{
    auto *readout = static_cast<ValueLabel *>(StaticText[std::size_t(slot)]);
    const LimitSide side = readoutSide_[std::size_t(slot)];
    QString note = side == LimitSide::Above ? QStringLiteral("выше допуска")
                   : side == LimitSide::Below ? QStringLiteral("ниже допуска")
                   : side == LimitSide::NoValue ? QStringLiteral("нет числа")
                                                : QString();
    if (!note.isEmpty() && !readoutBound_[std::size_t(slot)].isEmpty())
        note += u' ' + readoutBound_[std::size_t(slot)];
    // The mark that stays is the instrument's: its main readout says it.
    if (slot == 0 && !latchText_.isEmpty())
        note = note.isEmpty() ? latchText_ : note + QStringLiteral(", ") + latchText_;
    readout->setNote(note);
    QPalette palette = GroupBox[std::size_t(slot)]->palette();
    if (side != LimitSide::Inside) {
        palette.setColor(QPalette::Active, QPalette::WindowText, AlarmColour);
        palette.setColor(QPalette::Inactive, QPalette::WindowText, AlarmColour);
    }
    const QColor background = latchText_.isEmpty() ? readoutBackground_ : LatchColour;
    if (background.isValid())
        palette.setColor(QPalette::Window, background);
    if (palette != readout->palette())
        readout->setPalette(palette);
}

void TFormMain::ShowAlarmLatch()
{
    const InstrumentReport *s = session_->instrument(shownAddress_);
    const QString text = s && s->alarm.latched() ? InstrumentModel::LatchText(s->alarm) : QString();
    LabelAlarm->setText(text);
    if (text == latchText_)
        return;
    latchText_ = text;
    for (int slot = 0; slot < 5; ++slot)
        PaintReadout(slot);
}

void TFormMain::ButtonAckAlarmClick() { session_->acknowledgeAlarm(Address()); }

void TFormMain::ButtonAckAllAlarmsClick() { session_->acknowledgeAlarms(); }

void TFormMain::ShowStatisticsSoon()
{
    if (!statsTimer_) {
        statsTimer_ = new QTimer(this);
        statsTimer_->setObjectName(QStringLiteral("TimerStats"));
        statsTimer_->setSingleShot(true);
        connect(statsTimer_, &QTimer::timeout, this, &TFormMain::ShowStatistics);
    }
    if (statsTimer_->isActive())
        return;
    if (!statsShown_.isValid() || statsShown_.hasExpired(StatsEveryMs))
        ShowStatistics();
    else
        statsTimer_->start(int(StatsEveryMs - statsShown_.elapsed()));
}

void TFormMain::SizeStatistics(int model)
{
    if (model == statsSizedFor_ && locale() == statsSizedLocale_)
        return;
    statsSizedFor_ = model;
    statsSizedLocale_ = locale();
    // Each column as wide as the widest figure its quantity takes in any range,
    // and the count beside them: figures that change, a range that changes or
    // a Сброс that empties the grid leave every column where it was.
    const auto columns = ModelColumns(model);
    const QFontMetrics metrics = LabelStat[0][0]->fontMetrics();
    const int countWidth = metrics.horizontalAdvance(QStringLiteral("999999, пропущено 9999"));
    for (std::size_t c = 0; c < 5; ++c) {
        int width = 0;
        if (c < columns.size())
            width = std::max(metrics.horizontalAdvance(WidestReadoutFigure(model, columns[c].quantity,
                                                                           locale().decimalPoint(), 1)),
                             countWidth);
        for (int r = 0; r < StatsRowCount; ++r)
            LabelStat[std::size_t(r)][c]->setMinimumWidth(width);
    }
}

void TFormMain::ShowStatistics()
{
    statsShown_.start();
    if (statsTimer_)
        statsTimer_->stop();
    const InstrumentStats *stats = session_->statistics(Address());
    const int model = shownModel_;
    const auto columns = ModelColumns(model);
    const QString decimalPoint = locale().decimalPoint();
    const auto [rangeI, rangeU] = RangesOf(Address(), model);
    SizeStatistics(model);
    for (int c = 0; c < 5; ++c) {
        const bool used = std::size_t(c) < columns.size();
        LabelStatsQuantity[std::size_t(c)]->setVisible(used);
        for (int r = 0; r < StatsRowCount; ++r)
            LabelStat[std::size_t(r)][std::size_t(c)]->setVisible(used);
        if (!used)
            continue;
        const Quantity q = columns[std::size_t(c)].quantity;
        const char *caption = DeviceCatalogue[std::size_t(model)].captions[std::size_t(SlotOfQuantity[std::size_t(q)])];
        LabelStatsQuantity[std::size_t(c)]->setText(QString::fromUtf8(caption));
        for (int r = 0; r < StatsRowCount; ++r)
            LabelStat[std::size_t(r)][std::size_t(c)]->setCaption(QString::fromUtf8(caption) + QStringLiteral(", ")
                                                                  + LabelStatsRow[std::size_t(r)]->text());
        // The figures of another model (before it answered here) are none of this one's.
        const QuantityStats *qs = stats && stats->model == model ? &(*stats)[q] : nullptr;
        const qint64 count = qs ? qs->values.count() : 0;
        const ReadoutScale scale = ReadoutScaleOf(model, q, rangeI, rangeU);
        // In the readout's own unit and decimals; the mean and σ one decimal finer.
        const auto figure = [&](double si, int extra) {
            return count == 0 ? NoFigure : ReadoutFigure(scale, si, decimalPoint, extra);
        };
        const auto set = [&](StatsRow row, const QString &text) {
            LabelStat[std::size_t(row)][std::size_t(c)]->setText(text);
        };
        set(StatsMin, figure(qs ? qs->values.min() : 0, 0));
        set(StatsMax, figure(qs ? qs->values.max() : 0, 0));
        set(StatsRange, figure(qs ? qs->values.peakToPeak() : 0, 0));
        set(StatsMean, figure(qs ? qs->values.mean() : 0, 1));
        set(StatsSigma, figure(qs ? qs->values.stddev() : 0, 1));
        // Counts without group separators, as the figures beside them.
        QString counted = QString::number(count);
        if (qs && qs->missed > 0)
            counted += QStringLiteral(", пропущено %1").arg(qs->missed);
        set(StatsCount, counted);
    }
}

QString TFormMain::StatisticsText() const
{
    // A heading row of the quantities shown, then a row per figure, with the
    // panel's own texts: units and decimals as the readouts have them.
    QStringList lines;
    QStringList heading{QString()};
    for (QLabel *q : LabelStatsQuantity)
        if (!q->isHidden())
            heading << q->text();
    lines << heading.join(u'\t');
    for (int r = 0; r < StatsRowCount; ++r) {
        QStringList row{LabelStatsRow[std::size_t(r)]->text()};
        for (int c = 0; c < 5; ++c)
            if (!LabelStatsQuantity[std::size_t(c)]->isHidden())
                row << LabelStat[std::size_t(r)][std::size_t(c)]->text();
        lines << row.join(u'\t');
    }
    return lines.join(u'\n') + u'\n';
}

void TFormMain::ActionCopyStatsExecute()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(StatisticsText());
}

} // namespace polvek
