#pragma once

#include "MqttPublisher.h"
#include "SecretStore.h"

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
// whether the password is stored. A stored password lives in the system's
// password store (SecretStore), never in the settings file; one that is not
// stored lives in the window's copy for the session only.
struct MqttOptions {
    bool enabled = false;
    MqttSettings settings;
    bool savePassword = false;
    // Set by LoadMqttOptions when the password store failed it (the password
    // could not be read, or not moved there): what the user should be told,
    // the store's reason included. Empty otherwise.
    QString passwordError;
};

// The entry the password is stored under in the SecretStore. There is one
// broker to publish to, so one entry: a new password replaces the last.
inline const QString MqttPasswordKey = QStringLiteral("mqtt");

// From QSettings ("mqtt/..."), and with savePassword the password from
// secrets (null: the system's store). A password the store cannot give leaves
// the options without one, with the reason in passwordError. A password that
// an earlier version kept in the settings file is taken out of it and moved
// to the store; if the store refuses it, it is good for this session only and
// savePassword is switched off.
MqttOptions LoadMqttOptions(QSettings &store, SecretStore *secrets = nullptr);
// To QSettings, and the password to secrets (null: the system's store) with
// savePassword; a password stored before is removed when savePassword is off
// or the password is empty. The store is not asked at all while no password
// is or was stored. Returns what the user should be told when the store
// failed, the store's reason included, and savePassword is then left off in
// the file; empty when all went well.
QString SaveMqttOptions(QSettings &store, const MqttOptions &options, SecretStore *secrets = nullptr);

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
    // Tells the user what went wrong after OK (ShowMqtt: the password store
    // failed). A warning box unless a test puts its own here.
    std::function<void(QWidget *parent, const QString &text)> warn;

    // Controls; objectName = the member's name.
    QCheckBox *CheckBoxEnabled = nullptr;
    QLineEdit *EditHost = nullptr;
    QSpinBox *SpinEditPort = nullptr;
    QLineEdit *EditTopic = nullptr;
    QComboBox *ComboBoxQos = nullptr;
    QLineEdit *EditUser = nullptr;
    QLineEdit *EditPassword = nullptr;
    QCheckBox *CheckBoxSavePassword = nullptr;
    QCheckBox *CheckBoxRetry = nullptr; // a broker down when publishing starts is waited for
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

// Shows the dialog modally. On OK the options are stored (SaveMqttOptions with
// secrets) and `options` takes the new values, the password included, stored
// or not; true then. When the password store fails, the dialog's warn tells
// the user with parent, and the options still hold for the session with
// savePassword off.
bool ShowMqtt(QWidget *parent, QSettings &store, MqttOptions &options, int address, SecretStore *secrets = nullptr);

} // namespace polvek
