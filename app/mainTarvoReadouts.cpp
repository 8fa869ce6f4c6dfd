// The main window's readouts: the instrument picked in the table, its model,
// status word and readings.
#include "mainTarvo.h"

#include "BusMonitor.h"
#include "Catalogue.h"
#include "FrameText.h"
#include "Formats.h"
#include "InstrumentModel.h"
#include "PlotModel.h"
#include "PlotPanel.h"
#include "Readouts.h"
#include "StatusText.h"
#include "StatusWord.h"
#include "Widgets.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

namespace polvek {

namespace {

const QString NoReplyText = QStringLiteral("Прибор не отвечает");
const QString BadRepliesText = QStringLiteral("Прибор отвечает с ошибками");

// An index past the list selects nothing.
void SelectRange(QComboBox *box, int index) { box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1); }

} // namespace

// ---- the instruments on the line ----

void TFormMain::SpinEditAddrChange(int address)
{
    if (settingAddress_)
        return;
    address &= 0xFF;
    if (address != shownAddress_ && session_->addresses().contains(address)) {
        // Another instrument of the line is asked there: moving this one onto
        // it would leave two answering at one address.
        const InstrumentReport *other = session_->instrument(address);
        const QString model = other && IsModel(other->model)
            ? QStringLiteral(" (%1)").arg(QString::fromLatin1(DeviceCatalogue[std::size_t(other->model)].name))
            : QString();
        SetAddress(shownAddress_);
        prompts_.message(this,
                         QStringLiteral("Адрес %1 уже есть в списке «Приборы на линии»%2.\r\n"
                                        "Выберите этот прибор в списке или введите свободный адрес.")
                             .arg(address)
                             .arg(model),
                         QStringLiteral("Адрес не изменён"));
        return;
    }
    MoveShownInstrument(address);
}

void TFormMain::SetAddress(int address)
{
    settingAddress_ = true;
    SpinEditAddr->setValue(address & 0xFF);
    settingAddress_ = false;
    // A dialog found the instrument there, or gave it that address.
    if ((address & 0xFF) != shownAddress_)
        MoveShownInstrument(address & 0xFF);
}

void TFormMain::MoveShownInstrument(int address)
{
    // The instrument shown is now asked at the new address (the user, a dialog
    // or the search moved it there); nothing is known of it yet. An address
    // listed already (a dialog found that instrument) picks that one instead.
    const QList<int> listed = session_->addresses();
    if (listed.contains(shownAddress_) && !listed.contains(address)) {
        movePlot(shownAddress_, address); // its plot goes with it
        session_->retarget(shownAddress_, address);
    }
    shownAddress_ = address;
    if (plot_)
        plot_->showInstrument(address);
    TableInstruments->select(address);
}

void TFormMain::movePlot(int from, int to)
{
    if (plot_)
        plot_->moveInstrument(from, to);
    else
        plotData_->moveInstrument(from, to);
}

void TFormMain::TableInstrumentsPicked(int address)
{
    if (address == shownAddress_)
        return;
    settingAddress_ = true;
    SpinEditAddr->setValue(address);
    settingAddress_ = false;
    shownAddress_ = address;
    if (plot_)
        plot_->showInstrument(address);
    ShowInstrument();
}

void TFormMain::ShowInstrument()
{
    const InstrumentReport *s = session_->instrument(shownAddress_);
    troubleText_.clear();
    if (!s || !s->hasReading) {
        // Nothing of the instrument shown before may stay on the readouts.
        for (int slot = 0; slot < 5; ++slot) {
            StaticText[std::size_t(slot)]->clear();
            StaticText[std::size_t(slot)]->setEnabled(false);
            ShowReadoutAlarm(slot, LimitSide::Inside);
        }
        if (s && IsModel(s->model)) {
            DetectDeviceType(s->status);
            SetupDisplay();
        }
        ShowStatusLine(QString());
        ShowStatistics();
        ShowAlarmLatch();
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
    ArrangeReadouts(int(std::count_if(model.captions.begin(), model.captions.end(), [](const char *c) { return c; })));
    ShowStatistics();
    ComboBoxU->setVisible(!model.voltageRanges.empty());
    if (!model.voltageRanges.empty())
        Refill(ComboBoxU, Items(model.voltageRanges));
    ComboBoxI->setVisible(!model.currentRanges.empty());
    if (!model.currentRanges.empty())
        Refill(ComboBoxI, Items(model.currentRanges));
}

void TFormMain::ArrangeReadouts(int count)
{
    // Hidden frames keep their cells, so the window keeps its size; the shown
    // ones span them: a lone readout takes all three rows, the second row of a
    // power meter the third.
    const auto place = [this](int slot, int row, int column, int rows, int columns) {
        int r = 0, c = 0, rs = 0, cs = 0;
        const int at = readoutsGrid_->indexOf(GroupBox[std::size_t(slot)]);
        readoutsGrid_->getItemPosition(at, &r, &c, &rs, &cs);
        if (r == row && c == column && rs == rows && cs == columns)
            return;
        readoutsGrid_->removeWidget(GroupBox[std::size_t(slot)]);
        readoutsGrid_->addWidget(GroupBox[std::size_t(slot)], row, column, rows, columns);
    };
    place(0, 0, 0, count == 1 ? 3 : 1, 2);
    place(1, 1, 0, count == 3 ? 2 : 1, 1);
    place(2, 1, 1, count == 3 ? 2 : 1, 1);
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

void TFormMain::AdvanceActivityBar(int steps)
{
    // Counted here, and shown with the reading of the instrument shown or a
    // change of state, or a little later: the bar moves a few times a second
    // however many instruments answer, and in a search or an ADC capture.
    activitySteps_ += steps;
    if (!activityTimer_->isActive())
        activityTimer_->start(ActivityWaitMs());
}

int TFormMain::ActivityWaitMs() const
{
    return activityMoved_.isValid() ? int(std::clamp<qint64>(ActivityEveryMs - activityMoved_.elapsed(), 0, ActivityEveryMs))
                                    : 0;
}

void TFormMain::ShowActivity()
{
    if (activitySteps_ == 0) {
        activityTimer_->stop();
        return;
    }
    // Not again within most of a period: a reading that comes just after the
    // timer moved the bar leaves its steps to the next move, so the bar (a
    // costly widget to paint) moves about five times a second with any
    // number of instruments.
    if (activityMoved_.isValid() && !activityMoved_.hasExpired(ActivityEveryMs * 3 / 4)) {
        if (!activityTimer_->isActive())
            activityTimer_->start(ActivityWaitMs());
        return;
    }
    activityTimer_->stop();
    activityMoved_.start();
    const int position = (ProgressBar1->value() + activitySteps_) % ProgressBar1->maximum();
    activitySteps_ = 0;
    // A progress bar paints itself at once on every visible step, and with it
    // everything else that waits to be painted: with its updates held it is
    // painted with the rest of the window instead.
    ProgressBar1->setUpdatesEnabled(false);
    ProgressBar1->setValue(position);
    ProgressBar1->setUpdatesEnabled(true);
}

void TFormMain::PollDevice() { session_->pollNow(); }

void TFormMain::ShowReading(const Reading &reading, bool again)
{
    // Readings of the other instruments are the table's.
    if (reading.address != Address())
        return;
    ComboBoxReplyCheck->setCurrentIndex(int(ReplyCheckOf(reading.address)));
    if (monitor_)
        monitor_->showReplyPolicy(reading.address, reading.replyPolicy);
    if (reading.statusCurrent) {
        ShowStatusLine(StatusLineText(reading.status));
        StaticTextStatus->setToolTip(StatusExplanation(reading.status) + QStringLiteral("\nОтветы: ")
                                     + ReplyPolicyText(reading.replyPolicy, TextLanguage::Russian));
        if (IsModel(reading.model) && reading.model != shownModel_) {
            // Another instrument answers at this address: lay the window out
            // for it as Start does, with nothing of the last one left on it.
            DetectDeviceType(reading.status);
            SetupDisplay();
            for (int slot = 0; slot < 5; ++slot) {
                StaticText[std::size_t(slot)]->clear();
                StaticText[std::size_t(slot)]->setEnabled(false);
                ShowReadoutAlarm(slot, LimitSide::Inside);
            }
        }
        DecodeStatus(reading.status);
    }
    bool missing = false;
    // In the window's locale: a reader says the readout as it stands.
    const auto updates = ReadoutUpdates(reading, locale().decimalPoint());
    for (int slot = 0; slot < 5; ++slot) {
        const ReadoutUpdate &u = updates[std::size_t(slot)];
        if (u.kind == ReadoutUpdate::Show) {
            ShowReadout(slot, u.text);
            // The slots and quantities map onto each other both ways.
            const auto q = Quantity(SlotOfQuantity[std::size_t(slot)]);
            const Crossing &crossing = reading.crossed[std::size_t(q)];
            ShowReadoutAlarm(slot, crossing.side,
                             crossing.side == LimitSide::Inside
                                 ? QString()
                                 : ReadoutFigure(reading.model, q, reading.rangeI, reading.rangeU, crossing.bound,
                                                 locale().decimalPoint()));
        } else if (u.kind == ReadoutUpdate::Stale) {
            missing = true;
            MarkReadoutsStale(false, slot);
        }
    }
    if (missing) {
        troubleText_ = reading.repliedBadly ? BadRepliesText : NoReplyText;
        ShowStatusLine(troubleText_);
    } else {
        ShowStatusLine(statusLine_); // the count of readings out of limits
    }
    ShowAlarmLatch();
    if (again)
        ShowStatistics(); // another instrument picked: its figures at once
    else
        ShowStatisticsSoon();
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

} // namespace polvek
