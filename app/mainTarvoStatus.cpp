// The main window's status row: recording, the plot, the bus monitor, the
// link counters and publishing.
#include "mainTarvo.h"

#include "BusMonitor.h"
#include "Catalogue.h"
#include "CsvFormat.h"
#include "PlotPanel.h"
#include "Plural.h"
#include "Prompts.h"
#include "Session.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace polvek {

// ---- recording, plot, monitor ----

void TFormMain::ButtonRecordClick()
{
    if (session_->recording()) {
        session_->stopRecording();
        return;
    }
    // The click has already toggled this checkable button, so it goes back up first; a cancelled
    // file dialog then leaves it unpressed.
    ButtonRecord->setChecked(false);
    // One instrument: its file; several: a name each instrument's file is made from.
    const bool one = session_->addresses().size() <= 1;
    // An empty address list counts as one instrument, because Address() fills it below. One
    // instrument of an unrecognised type falls back to ModelKR40; two addresses give -1 whatever
    // DeviceType() says.
    const int model = one && IsModel(DeviceType()) ? DeviceType() : one ? ModelKR40 : -1;
    const QString folder = lastFolder_.isEmpty() ? QDir::homePath() : lastFolder_;
    const QString path = prompts_.saveFileName(this, QDir(folder).filePath(DefaultRecordName(model, QDateTime::currentDateTime())),
                                               QStringLiteral("CSV (*.csv)"), QStringLiteral("csv"));
    if (path.isEmpty())
        return;
    // Kept only once a path was picked, but before the start, so the folder is remembered even if
    // recording then fails.
    lastFolder_ = QFileInfo(path).absolutePath();
    if (session_->addresses().isEmpty())
        session_->setAddresses({Address()});
    // A file that cannot be made is said through recordingFailed().
    session_->startRecording(path, CsvRecorder::Existing::Replace, Rotation(ComboBoxRotate->currentIndex()));
    ShowRecordState();
}

// Draws the button and the row from the session alone, so it holds whether a start worked or not.
// Files still listed after a stop keep their path and row count on show.
void TFormMain::ShowRecordState()
{
    const bool on = session_->recording();
    ButtonRecord->setChecked(on);
    const QStringList files = session_->recordedFiles();
    if (files.isEmpty()) {
        StaticTextRecord->clearParts();
        return;
    }
    // The path is what gives way when the line is short; the count never does.
    const QString begin = on ? QStringLiteral("Запись: ") : QStringLiteral("Запись остановлена: ");
    const QString rows = QStringLiteral(", строк: %1").arg(session_->recordedRows());
    if (files.size() == 1) {
        StaticTextRecord->setParts(begin, QDir::toNativeSeparators(files.front()), rows);
        return;
    }
    // Three files in /data/run show the count 3, then /data/run, then the rows. The folder is
    // taken from the first file, so this relies on them all sharing one.
    StaticTextRecord->setParts(begin
                                   + QStringLiteral("%1 %2 в ").arg(files.size()).arg(Plural(files.size(), QStringLiteral("файл"),
                                                                                           QStringLiteral("файла"),
                                                                                           QStringLiteral("файлов"))),
                               QDir::toNativeSeparators(QFileInfo(files.front()).absolutePath()), rows);
}

// Also keeps the counters in lastCounters_, from which ButtonMonitorClick() fills the monitor
// before showing it.
void TFormMain::ShowCounters(const LinkCounters &c)
{
    // In the window's decimal mark, as the monitor says them.
    const QLocale locale = this->locale();
    // A negative time means there is no figure and shows as a dash; zero is still a time. With a
    // decimal comma 12.34 reads "12,3".
    const auto ms = [&locale](double v) { return v < 0 ? QStringLiteral("-") : locale.toString(v, 'f', 1); };
    // Each arg() fills the lowest-numbered place left, so the calls must keep the order of the
    // numbers in the text.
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
    PlotPanel *panel = plot();
    panel->setVisible(!panel->isVisible());
    // Read back, not assumed: Qt reports a child widget as not visible while its parent is hidden.
    ButtonPlot->setChecked(panel->isVisible());
}

void TFormMain::ButtonMonitorClick()
{
    // Made once, then only hidden and shown. Connecting on each click would make one reset call
    // resetCounters() several times.
    if (!monitor_) {
        monitor_ = new BusMonitor(prompts_, this);
        // A widget with a parent is drawn inside it unless flagged as a window; the parent still
        // owns it.
        monitor_->setWindowFlag(Qt::Window);
        monitor_->installEventFilter(this);
        connect(monitor_, &BusMonitor::countersReset, session_.get(), &Session::resetCounters);
        // The signal connected next brings only later changes, so the present list is handed over
        // here.
        monitor_->setAddresses(session_->addresses());
        connect(session_.get(), &Session::instrumentsChanged, monitor_,
                [this] { monitor_->setAddresses(session_->addresses()); });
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
    // An old note would otherwise stay as the tooltip and, with publishing enabled but off, still
    // count as a failure.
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
    // A note takes precedence over the state's text. Without a publisher the state is Off, so mqtt
    // is dereferenced only when it exists.
    QString detail = mqttNote_;
    if (detail.isEmpty())
        detail = state == MqttPublisher::State::Off || !mqtt
            ? QStringLiteral("Публикация показаний в MQTT выключена")
            : QStringLiteral("Брокер %1, темы %2/reading и %2/online").arg(mqtt->brokerName(), mqtt->topicPrefix(Address()));
    StaticTextMqtt->setToolTip(detail);
    StaticTextMqtt->setAccessibleDescription(detail);
}

} // namespace polvek
