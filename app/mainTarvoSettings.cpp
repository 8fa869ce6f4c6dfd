// What the main window lists as ports and remembers between runs.
#include "mainTarvo.h"

#include "Catalogue.h"
#include "InstrumentModel.h"
#include "PlotPanel.h"
#include "Widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSpinBox>

#include <algorithm>

namespace polvek {

void TFormMain::ComboBoxNumComDropDown()
{
    // The real ports as the system lists them now, then the simulated instrument.
    const QString selected = ComboBoxNumCom->currentText();
    QStringList names;
    for (int i = 0; i < ComboBoxNumCom->count(); ++i)
        if (ComboBoxNumCom->itemText(i) != sim::SimulatedPort::name())
            names << ComboBoxNumCom->itemText(i);
    guarded([&] { EnumComPorts(names, ComPortPrefix(), deviceList_()); });
    if (sim::SimulatedPort::available())
        names << sim::SimulatedPort::name();
    Refill(ComboBoxNumCom, names);
    // Each port says what the system knows of it.
    for (int i = 0; i < names.size(); ++i) {
        QString tip;
        if (names[i] == sim::SimulatedPort::name()) {
            tip = QStringLiteral("Имитатор линии внутри программы: по адресу 0 прибор из списка типов (KR-40, если "
                                 "не выбран), по адресу 3 KR-11, по адресу 9 KR-21");
        } else {
            const QSerialPortInfo info(names[i]);
            QStringList lines;
            if (!info.description().isEmpty())
                lines << QStringLiteral("Описание: ") + info.description();
            if (!info.manufacturer().isEmpty())
                lines << QStringLiteral("Изготовитель: ") + info.manufacturer();
            if (!info.serialNumber().isEmpty())
                lines << QStringLiteral("Серийный номер: ") + info.serialNumber();
            // A link to a pseudo-terminal (a simulated bus, a network bridge) says where it leads.
            if (lines.isEmpty())
                if (const QFileInfo link(ComPortPath(names[i])); link.isSymLink())
                    lines << QStringLiteral("Псевдотерминал: ") + link.symLinkTarget();
            tip = lines.join(u'\n');
        }
        if (!tip.isEmpty())
            ComboBoxNumCom->setItemData(i, tip, Qt::ToolTipRole);
    }
    // A port that is still there stays selected.
    ComboBoxNumCom->setCurrentIndex(selected.isEmpty() ? -1 : ComboBoxNumCom->findText(selected));
}

int TFormMain::PreferredPort(const QStringList &names, const QStringList &descriptions, bool demoLast)
{
    for (int i = 0; i < names.size(); ++i) {
        const QString &n = names[i];
        const QString d = i < descriptions.size() ? descriptions[i] : QString();
        if (n.startsWith(QLatin1String("ttyUSB")) || n.startsWith(QLatin1String("ttyACM"))
            || d.contains(QLatin1String("USB"), Qt::CaseInsensitive))
            return i;
    }
    // A built-in port with nothing on it costs a long search; the simulated instrument answers.
    if (demoLast && !names.isEmpty())
        return int(names.size()) - 1;
    return names.isEmpty() ? -1 : 0;
}

void TFormMain::LoadSettings(QSettings &settings)
{
    settings_ = &settings;
    limits_.clear(); // read again from the settings as each instrument answers
    const QString port = settings.value(QStringLiteral("port")).toString();
    int index = port.isEmpty() ? -1 : ComboBoxNumCom->findText(port);
    if (index < 0) {
        QStringList names, descriptions;
        for (int i = 0; i < ComboBoxNumCom->count(); ++i) {
            names << ComboBoxNumCom->itemText(i);
            descriptions << ComboBoxNumCom->itemData(i, Qt::ToolTipRole).toString();
        }
        index = PreferredPort(names, descriptions, sim::SimulatedPort::available() && names.contains(sim::SimulatedPort::name()));
    }
    ComboBoxNumCom->setCurrentIndex(index);
    SpinEditAddr->setValue(settings.value(QStringLiteral("address"), 0).toInt() & 0xFF);
    // The instruments on the line; the one at the address field among them.
    QList<int> instruments;
    for (const QVariant &v : settings.value(QStringLiteral("instruments")).toList())
        if (bool ok = false; (v.toInt(&ok) & ~0xFF) == 0 && ok)
            instruments << v.toInt();
    if (!instruments.isEmpty()) {
        if (!instruments.contains(Address()))
            instruments.prepend(Address());
        session_->setAddresses(instruments);
        TableInstruments->select(Address());
    }
    shownAddress_ = Address();
    if (plot_)
        plot_->showInstrument(shownAddress_);
    CheckBoxReconnect->setChecked(settings.value(QStringLiteral("reconnect"), false).toBool());
    session_->setReconnect(CheckBoxReconnect->isChecked());
    const int model = settings.value(QStringLiteral("model"), -1).toInt();
    if (IsModel(model))
        ComboBoxType->setCurrentIndex(model);
    restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
    lastFolder_ = settings.value(QStringLiteral("lastFolder")).toString();
    ComboBoxRotate->setCurrentIndex(std::clamp(settings.value(QStringLiteral("recordRotate"), 0).toInt(), 0, 2));
    CheckBoxAlarmSound->setChecked(settings.value(QStringLiteral("alarmSound"), false).toBool());
    if (settings.value(QStringLiteral("plotOpen"), false).toBool())
        ButtonPlotClick();
    MqttOptions mqtt = LoadMqttOptions(settings, secretStore);
    if (mqtt.enabled && !mqtt.passwordError.isEmpty()) {
        // Without its password the broker would only refuse the connection:
        // publishing waits until the user gives it in the dialog.
        mqttOptions_ = mqtt;
        mqttNote_ = mqtt.passwordError;
        ShowMqttState();
        const QString text = mqtt.passwordError
            + QStringLiteral("\r\nПубликация MQTT не начата: введите пароль в окне «Публикация MQTT» (Ctrl+P).");
        // Said once the window is up, not before it.
        QMetaObject::invokeMethod(
            this, [this, text] { prompts_.message(this, text, QStringLiteral("Публикация MQTT")); },
            Qt::QueuedConnection);
    } else {
        SetMqttOptions(mqtt);
    }
}

void TFormMain::SaveSettings(QSettings &settings) const
{
    settings.setValue(QStringLiteral("port"), ComboBoxNumCom->currentText());
    settings.setValue(QStringLiteral("address"), SpinEditAddr->value());
    QVariantList instruments;
    for (int a : session_->addresses())
        instruments << a;
    settings.setValue(QStringLiteral("instruments"), instruments);
    settings.setValue(QStringLiteral("reconnect"), CheckBoxReconnect->isChecked());
    settings.setValue(QStringLiteral("model"), DeviceType());
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("lastFolder"), lastFolder_);
    settings.setValue(QStringLiteral("recordRotate"), ComboBoxRotate->currentIndex());
    settings.setValue(QStringLiteral("alarmSound"), CheckBoxAlarmSound->isChecked());
    settings.setValue(QStringLiteral("plotOpen"), plot_ && plot_->isVisible());
}

} // namespace polvek
