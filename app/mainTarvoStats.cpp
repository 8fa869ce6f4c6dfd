// The main window's statistics and limits: the Статистика panel of the
// instrument picked, its limits (Допуски) and the alarm on its readouts.
#include "mainTarvo.h"

#include "Catalogue.h"
#include "Prompts.h"
#include "Readouts.h"
#include "UnitLimits.h"
#include "ValueLabel.h"

#include <QGroupBox>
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

void TFormMain::ButtonLimitsClick()
{
    // Limits belong to a model: the one the instrument reported, else the one picked in the list.
    const InstrumentReport *s = session_->instrument(Address());
    const int model = s && IsModel(s->model) ? s->model : DeviceType();
    if (!IsModel(model)) {
        prompts_.message(this,
                         QStringLiteral("Допуски задаются для модели прибора.\r\nВыберите её в списке "
                                        "\"Тип прибора\" или нажмите кнопку \"Старт\"."),
                         QStringLiteral("Допуски"));
        return;
    }
    const int address = Address();
    Limits limits = LimitsOf(address, model);
    if (showLimitsDialog && showLimitsDialog(address, model, limits))
        SetLimits(address, model, limits);
}

void TFormMain::ButtonResetStatsClick() { session_->resetStatistics(Address()); }

void TFormMain::ShowReadoutAlarm(int slot, LimitSide side)
{
    auto *readout = static_cast<ValueLabel *>(StaticText[std::size_t(slot)]);
    const QString note = side == LimitSide::Above ? QStringLiteral("выше допуска")
                         : side == LimitSide::Below ? QStringLiteral("ниже допуска")
                         : side == LimitSide::NoValue ? QStringLiteral("нет числа")
                                                      : QString();
    if (readout->note() == note)
        return;
    readout->setNote(note);
    QPalette palette = GroupBox[std::size_t(slot)]->palette();
    if (!note.isEmpty()) {
        palette.setColor(QPalette::Active, QPalette::WindowText, AlarmColour);
        palette.setColor(QPalette::Inactive, QPalette::WindowText, AlarmColour);
    }
    readout->setPalette(palette);
}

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

void TFormMain::ShowStatistics()
{
    statsShown_.start();
    if (statsTimer_)
        statsTimer_->stop();
    const InstrumentReport *report = session_->instrument(Address());
    const InstrumentStats *stats = session_->statistics(Address());
    const int model = shownModel_;
    const auto columns = ModelColumns(model);
    const QLocale locale = this->locale();
    const int rangeI = report && report->hasReading ? report->last.rangeI : RangeI;
    const int rangeU = report && report->hasReading ? report->last.rangeU : RangeU;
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
            if (count == 0 || !std::isfinite(si))
                return NoFigure;
            const QString number = locale.toString(si * scale.perSi, 'f', scale.decimals + extra);
            return scale.unit.isEmpty() ? number : number + u' ' + scale.unit;
        };
        const auto set = [&](StatsRow row, const QString &text) {
            LabelStat[std::size_t(row)][std::size_t(c)]->setText(text);
        };
        set(StatsMin, figure(qs ? qs->values.min() : 0, 0));
        set(StatsMax, figure(qs ? qs->values.max() : 0, 0));
        set(StatsRange, figure(qs ? qs->values.peakToPeak() : 0, 0));
        set(StatsMean, figure(qs ? qs->values.mean() : 0, 1));
        set(StatsSigma, figure(qs ? qs->values.stddev() : 0, 1));
        QString counted = locale.toString(count);
        if (qs && qs->missed > 0)
            counted += QStringLiteral(", пропущено %1").arg(locale.toString(qs->missed));
        set(StatsCount, counted);
    }
}

} // namespace polvek
