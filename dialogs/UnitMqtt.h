#pragma once

#include "MqttPublisher.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;

namespace polvek {

// What the window keeps for publishing: on or off, the publisher's settings, and
// whether the password is stored. A password that is not stored lives in the
// window's copy for the session only.
struct MqttOptions {
    bool enabled = false;
    MqttSettings settings;
    bool savePassword = false;
};

// From QSettings ("mqtt/..."); the password only if it was stored.
MqttOptions LoadMqttOptions(QSettings &store);
// To QSettings; the password only with savePassword, and then the settings file
// is made readable by its owner only. An earlier stored password is removed
// when savePassword is off.
void SaveMqttOptions(QSettings &store, const MqttOptions &options);

// "MQTT: подключено" and the like, for the status bar.
QString MqttStatusText(MqttPublisher::State state);

// The settings dialog "Публикация MQTT".
class TFormMqtt : public QDialog {
    Q_OBJECT
public:
    // address: the instrument's, for the default topic prefix shown.
    TFormMqtt(const MqttOptions &options, int address, QWidget *parent = nullptr);

    // The values as edited; settings.address is the one given.
    MqttOptions options() const;

    // Handlers, named after their controls.
    void ButtonBrowseCaClick();
    void ButtonOkClick();

    // Asks for the CA file (current: the path in the field); empty when cancelled.
    // A file dialog unless a test puts an answer here.
    std::function<QString(QWidget *parent, const QString &current)> chooseFile;

    // Controls; objectName = the member's name.
    QCheckBox *CheckBoxEnabled = nullptr;
    QLineEdit *EditHost = nullptr;
    QSpinBox *SpinEditPort = nullptr;
    QLineEdit *EditTopic = nullptr;
    QComboBox *ComboBoxQos = nullptr;
    QLineEdit *EditUser = nullptr;
    QLineEdit *EditPassword = nullptr;
    QCheckBox *CheckBoxSavePassword = nullptr;
    QLineEdit *EditCaFile = nullptr;
    QPushButton *ButtonBrowseCa = nullptr;
    QLabel *LabelError = nullptr;
    QPushButton *ButtonOk = nullptr;
    QPushButton *ButtonCancel = nullptr;

private:
    int address_;
    QString clientId_;
    int keepAliveS_;
};

// Shows the dialog modally. On OK the options are stored and `options` takes
// the new values (the password included, stored or not); true then.
bool ShowMqtt(QWidget *parent, QSettings &store, MqttOptions &options, int address);

} // namespace polvek
