/*
 * Loads and saves the MQTT publishing options and lets the user edit them in a modal dialog. Plain
 * settings go to QSettings, while the password goes to a secret store, with a flag in QSettings
 * telling whether to look for it there. The dialog is filled from one set of options, checks the
 * fields on OK and builds a new set from its controls. ShowMqtt ties these together: it runs the
 * dialog, saves the result, warns if the secret store failed and only then replaces the caller's
 * options. A failed password store does not stop the other settings from being saved.
 */
#include "UnitMqtt.h"

#include "ValueLabel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <optional>

namespace polvek {

namespace {

const QString Caption = QStringLiteral("Публикация MQTT");

namespace key {
// These names are the stored format: after a change to one, the value saved under the old name is
// no longer found and the default is used.
const QString Enabled = QStringLiteral("mqtt/enabled");
const QString Host = QStringLiteral("mqtt/host");
const QString Port = QStringLiteral("mqtt/port");
const QString Topic = QStringLiteral("mqtt/topicPrefix");
const QString Qos = QStringLiteral("mqtt/qos");
const QString ClientId = QStringLiteral("mqtt/clientId");
const QString User = QStringLiteral("mqtt/username");
const QString SavePassword = QStringLiteral("mqtt/savePassword");
const QString Password = QStringLiteral("mqtt/password"); // only ever removed: earlier versions kept it here
const QString CaFile = QStringLiteral("mqtt/caFile");
const QString RetryFirst = QStringLiteral("mqtt/retryAtStart");
} // namespace key

// A control the keyboard reaches: a name for screen readers and a hint.
template <class W>
W *Named(W *w, const char *name, const QString &accessible, const QString &hint)
{
    // The control is returned with its own type, so it can be created, named and assigned to its
    // member in one statement.
    w->setObjectName(QString::fromLatin1(name));
    w->setAccessibleName(accessible);
    w->setToolTip(hint);
    return w;
}

QString StoreFailed(const QString &why)
{
    return QStringLiteral("Пароль не сохранён в хранилище паролей системы: %1.\n"
                          "Он будет действовать до выхода из программы.")
        .arg(why);
}

} // namespace

// Uses the system's secret store when secrets is null. Trouble with the password is reported
// through passwordError, and the other options are still returned. The address and the keep-alive
// time are not stored, so they keep the defaults of MqttOptions.
MqttOptions LoadMqttOptions(QSettings &store, SecretStore *secrets)
{
    SecretStore &vault = secrets ? *secrets : SystemSecrets();
    MqttOptions o;
    o.enabled = store.value(key::Enabled, false).toBool();
    o.settings.host = store.value(key::Host).toString();
    // A value edited by hand is forced into range: 70000 becomes 65535 and -5 becomes 0. Text that
    // is no number reads as 0, which the dialog shows as the default port.
    o.settings.port = std::clamp(store.value(key::Port, 0).toInt(), 0, 65535);
    o.settings.topicPrefix = store.value(key::Topic).toString();
    // Anything but 1 counts as 0, so a stored 2 gives 0.
    o.settings.qos = store.value(key::Qos, 0).toInt() == 1 ? 1 : 0;
    o.settings.retryFirstConnection = store.value(key::RetryFirst, false).toBool();
    o.settings.clientId = store.value(key::ClientId).toString();
    o.settings.username = store.value(key::User).toString();
    o.savePassword = store.value(key::SavePassword, false).toBool();
    o.settings.caFile = store.value(key::CaFile).toString();

    QString why;
    if (store.contains(key::Password)) {
        // Left in the clear by an earlier version: it leaves the file either way.
        const QByteArray clear = store.value(key::Password).toString().toUtf8();
        store.remove(key::Password);
        // The clear password is used only if saving was asked for; otherwise it is dropped. If the
        // secret store refuses it, it still serves for this run, and the flag is turned off here
        // and in the file so that the next load does not look for a password that was not stored.
        if (o.savePassword && !clear.isEmpty()) {
            o.settings.password = clear;
            if (!vault.write(MqttPasswordKey, clear, &why)) {
                o.passwordError = StoreFailed(why);
                o.savePassword = false;
                store.setValue(key::SavePassword, false);
            }
        }
        store.sync();
    } else if (o.savePassword) {
        // On a failed read the password stays empty and savePassword stays on, so the file's flag
        // still matches what the user chose.
        if (const std::optional<QByteArray> password = vault.read(MqttPasswordKey, &why))
            o.settings.password = *password;
        else
            o.passwordError = QStringLiteral("Сохранённый пароль MQTT не прочитан из хранилища паролей системы: %1.")
                                  .arg(why);
    }
    return o;
}

// Returns an empty string when all went well, otherwise the text to show the user. The options
// passed in are not changed, so after an error the caller has to turn off savePassword in its own
// copy, as ShowMqtt does.
QString SaveMqttOptions(QSettings &store, const MqttOptions &o, SecretStore *secrets)
{
    SecretStore &vault = secrets ? *secrets : SystemSecrets();
    // Has to be read before the flag is overwritten below: it tells whether an earlier save may
    // have left a password to remove.
    const bool storedBefore = store.value(key::SavePassword, false).toBool();
    // Starts as the user's wish and turns false on either failure. LoadMqttOptions reads the
    // secret store only when this flag is set, so an old password that could not be removed is
    // ignored at the next start.
    bool stored = o.savePassword;
    QString error;
    QString why;
    if (o.savePassword && !o.settings.password.isEmpty()) {
        if (!vault.write(MqttPasswordKey, o.settings.password, &why)) {
            error = StoreFailed(why);
            stored = false;
        }
    } else if (storedBefore && !vault.remove(MqttPasswordKey, &why)) {
        // What is left there must not come back at the next start.
        error = QStringLiteral("Прежний пароль не удалён из хранилища паролей системы: %1.").arg(why);
        stored = false;
    }

    // Written whatever happened to the password, so a failing secret store does not cost the user
    // the other settings.
    store.setValue(key::Enabled, o.enabled);
    store.setValue(key::Host, o.settings.host);
    store.setValue(key::Port, o.settings.port);
    store.setValue(key::Topic, o.settings.topicPrefix);
    store.setValue(key::Qos, o.settings.qos);
    store.setValue(key::RetryFirst, o.settings.retryFirstConnection);
    store.setValue(key::ClientId, o.settings.clientId);
    store.setValue(key::User, o.settings.username);
    store.setValue(key::SavePassword, stored);
    store.remove(key::Password); // an earlier version's clear copy
    store.setValue(key::CaFile, o.settings.caFile);
    // Writes the file now, so the removal of a clear password does not wait for a later automatic
    // sync.
    store.sync();
    return error;
}

QString MqttStatusText(MqttPublisher::State state)
{
    // Off leaves the switch for the final return, which also gives a text for a value without a
    // case.
    switch (state) {
    case MqttPublisher::State::Connecting:
        return QStringLiteral("MQTT: подключение");
    case MqttPublisher::State::Connected:
        return QStringLiteral("MQTT: подключено");
    case MqttPublisher::State::Reconnecting:
        return QStringLiteral("MQTT: переподключение");
    case MqttPublisher::State::Off:
        break;
    }
    return QStringLiteral("MQTT: выкл.");
}

// The client id and the keep-alive time have no control here. They are held in members, and
// options() passes them through so that OK does not lose them.
TFormMqtt::TFormMqtt(const MqttOptions &o, int address, QWidget *parent)
    : QDialog(parent), address_(address), clientId_(o.settings.clientId), keepAliveS_(o.settings.keepAliveS)
{
    setObjectName(QStringLiteral("FormMqtt"));
    setWindowTitle(Caption);
    setAccessibleName(Caption);
    setModal(true);

    CheckBoxEnabled = Named(new QCheckBox(QStringLiteral("&Публиковать показания"), this), "CheckBoxEnabled",
                            QStringLiteral("Публиковать показания"),
                            QStringLiteral("Отправлять каждое показание на брокер MQTT"));
    CheckBoxEnabled->setChecked(o.enabled);

    EditHost = Named(new QLineEdit(o.settings.host, this), "EditHost", QStringLiteral("Брокер"),
                     QStringLiteral("Имя или IP-адрес брокера MQTT"));
    EditHost->setPlaceholderText(QStringLiteral("broker.local"));

    SpinEditPort = Named(new QSpinBox(this), "SpinEditPort", QStringLiteral("Порт"),
                         QStringLiteral("Порт брокера; по умолчанию 1883, с TLS 8883"));
    // The range has to come before the value: a spin box starts with 0 to 99 and would cut 1883
    // down to 99. The special text stands for the minimum, so port 0 reads as "по умолчанию".
    SpinEditPort->setRange(0, 65535);
    SpinEditPort->setSpecialValueText(QStringLiteral("по умолчанию"));
    SpinEditPort->setValue(o.settings.port);

    EditTopic = Named(new QLineEdit(o.settings.topicPrefix, this), "EditTopic", QStringLiteral("Префикс темы"),
                      QStringLiteral("Показания идут в ПРЕФИКС/reading, присутствие в ПРЕФИКС/online"));
    // Only a hint: with the field left empty, options() returns an empty prefix, not this text.
    EditTopic->setPlaceholderText(DefaultMqttTopicPrefix(address));

    ComboBoxQos = Named(new QComboBox(this), "ComboBoxQos", QStringLiteral("Качество обслуживания"),
                        QStringLiteral("QoS показаний: 0 - без подтверждения, 1 - с подтверждением брокера"));
    ComboBoxQos->addItems({QStringLiteral("0 - без подтверждения"), QStringLiteral("1 - с подтверждением")});
    // The list position equals the QoS level, and options() relies on that when it reads the index
    // back.
    ComboBoxQos->setCurrentIndex(o.settings.qos == 1 ? 1 : 0);

    EditUser = Named(new QLineEdit(o.settings.username, this), "EditUser", QStringLiteral("Пользователь"),
                     QStringLiteral("Имя пользователя на брокере; пусто - без имени"));

    // Decoded as UTF-8 here and encoded as UTF-8 again in options(), so both ends have to change
    // together.
    EditPassword = Named(new QLineEdit(QString::fromUtf8(o.settings.password), this), "EditPassword",
                         QStringLiteral("Пароль"),
                         QStringLiteral("Пароль пользователя; хранится только до выхода из программы, "
                                        "если не отмечено «Сохранить пароль»"));
    EditPassword->setEchoMode(QLineEdit::Password);

    CheckBoxSavePassword = Named(new QCheckBox(QStringLiteral("&Сохранить пароль"), this), "CheckBoxSavePassword",
                                 QStringLiteral("Сохранить пароль"),
                                 QStringLiteral("Хранить пароль в хранилище паролей системы "
                                                "(связке ключей), а не только до выхода из программы"));
    CheckBoxSavePassword->setChecked(o.savePassword);

    CheckBoxRetry = Named(new QCheckBox(QStringLiteral("Ждать &недоступного брокера"), this), "CheckBoxRetry",
                          QStringLiteral("Ждать недоступного брокера"),
                          QStringLiteral("Если брокер не отвечает при включении, пытаться снова через 1, 2, 4… "
                                         "до 30 с, а не выключать публикацию"));
    CheckBoxRetry->setChecked(o.settings.retryFirstConnection);
    EditCaFile = Named(new QLineEdit(o.settings.caFile, this), "EditCaFile", QStringLiteral("Сертификат ЦС"),
                       QStringLiteral("Файл сертификата центра сертификации (PEM) для TLS; пусто - без TLS"));
    ButtonBrowseCa = Named(new QPushButton(QStringLiteral("&Обзор..."), this), "ButtonBrowseCa",
                           QStringLiteral("Выбрать сертификат ЦС"),
                           QStringLiteral("Выбрать файл сертификата ЦС"));
    // Push buttons in a dialog are auto-default and take over Enter when focused. Turning that off
    // keeps OK as the button Enter presses.
    ButtonBrowseCa->setAutoDefault(false);

    LabelError = new ValueLabel(this, QStringLiteral("Ошибка"));
    LabelError->setObjectName(QStringLiteral("LabelError"));
    LabelError->setStyleSheet(QStringLiteral("color: #b00000"));
    LabelError->setWordWrap(true);
    LabelError->hide();

    ButtonOk = Named(new QPushButton(QStringLiteral("OK"), this), "ButtonOk", QStringLiteral("OK"),
                     QStringLiteral("Сохранить настройки"));
    ButtonOk->setDefault(true);
    ButtonCancel = Named(new QPushButton(QStringLiteral("Отмена"), this), "ButtonCancel", QStringLiteral("Отмена"),
                         QStringLiteral("Закрыть без изменений"));
    ButtonCancel->setAutoDefault(false);

    auto *form = new QFormLayout;
    // The buddy makes the label's & letter move the focus to the field. It is set by hand because
    // a row may hold a layout, as the certificate row does, and a form layout cannot tell which
    // widget in it is meant.
    auto row = [&](const QString &label, QWidget *field, QLayout *layout = nullptr) {
        auto *l = new QLabel(label, this);
        l->setBuddy(field);
        if (layout)
            form->addRow(l, layout);
        else
            form->addRow(l, field);
    };
    form->addRow(CheckBoxEnabled);
    row(QStringLiteral("&Брокер:"), EditHost);
    row(QStringLiteral("П&орт:"), SpinEditPort);
    row(QStringLiteral("Префикс &темы:"), EditTopic);
    row(QStringLiteral("&QoS:"), ComboBoxQos);
    row(QStringLiteral("По&льзователь:"), EditUser);
    row(QStringLiteral("Па&роль:"), EditPassword);
    // The empty label puts the box in the field column, under the password; the box added without
    // a label at the top spans both columns.
    form->addRow(QString(), CheckBoxSavePassword);
    auto *ca = new QHBoxLayout;
    ca->addWidget(EditCaFile, 1);
    ca->addWidget(ButtonBrowseCa);
    row(QStringLiteral("Сертификат &ЦС:"), EditCaFile, ca);
    form->addRow(QString(), CheckBoxRetry);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonOk);
    buttons->addWidget(ButtonCancel);
    auto *all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addWidget(LabelError);
    all->addLayout(buttons);

    // Tab goes down the form in reading order.
    QWidget *order[] = {CheckBoxEnabled, EditHost,   SpinEditPort,   EditTopic, ComboBoxQos, EditUser, EditPassword,
                        CheckBoxSavePassword, EditCaFile, ButtonBrowseCa, CheckBoxRetry, ButtonOk,  ButtonCancel};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Both this and warn are replaceable functions, so the dialog can run without real message
    // boxes or file choosers. Their callers test them first, and an empty one means no file is
    // chosen or no warning is shown.
    chooseFile = [](QWidget *parent, const QString &current) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Сертификат ЦС"), current,
                                            QStringLiteral("Сертификаты (*.pem *.crt *.cer);;Все файлы (*)"));
    };
    warn = [](QWidget *parent, const QString &text) { QMessageBox::warning(parent, Caption, text); };
    connect(ButtonBrowseCa, &QPushButton::clicked, this, [this] { ButtonBrowseCaClick(); });
    connect(ButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);

    CheckBoxEnabled->setFocus();
}

// Builds a fresh set from the controls at each call, without checking it. Spaces around the host,
// prefix, user name and file path are cut, but the password is taken exactly as typed, since a
// space may belong to it.
MqttOptions TFormMqtt::options() const
{
    MqttOptions o;
    o.enabled = CheckBoxEnabled->isChecked();
    o.settings.host = EditHost->text().trimmed();
    o.settings.port = SpinEditPort->value();
    o.settings.topicPrefix = EditTopic->text().trimmed();
    o.settings.address = address_;
    o.settings.qos = ComboBoxQos->currentIndex() == 1 ? 1 : 0;
    o.settings.clientId = clientId_;
    o.settings.username = EditUser->text().trimmed();
    o.settings.password = EditPassword->text().toUtf8();
    o.settings.caFile = EditCaFile->text().trimmed();
    o.settings.keepAliveS = keepAliveS_;
    o.settings.retryFirstConnection = CheckBoxRetry->isChecked();
    o.savePassword = CheckBoxSavePassword->isChecked();
    return o;
}

void TFormMqtt::ButtonBrowseCaClick()
{
    const QString file = chooseFile ? chooseFile(this, EditCaFile->text()) : QString();
    // A cancelled file dialog returns an empty name, which leaves the present path in place.
    if (!file.isEmpty())
        EditCaFile->setText(file);
}

void TFormMqtt::ButtonOkClick()
{
    const MqttOptions o = options();
    QWidget *wrong = nullptr;
    QString error;
    // The checks run in order and the first failure is the one reported. A broker is demanded only
    // when publishing is on, so the other settings can be prepared beforehand; the checks below
    // apply either way.
    if (o.enabled && o.settings.host.isEmpty()) {
        wrong = EditHost;
        error = QStringLiteral("Укажите брокер.");
    } else if (o.settings.topicPrefix.contains(u'+') || o.settings.topicPrefix.contains(u'#')) {
        // Both characters are wildcards for MQTT subscriptions and are not allowed in a topic that
        // is published to, so a prefix such as "lab/#" is refused.
        wrong = EditTopic;
        error = QStringLiteral("Префикс темы не может содержать + и #.");
    } else if (!o.settings.password.isEmpty() && o.settings.username.isEmpty()) {
        wrong = EditUser;
        error = QStringLiteral("Для пароля нужно имя пользователя.");
    } else if (!o.settings.caFile.isEmpty() && !QFileInfo(o.settings.caFile).isReadable()) {
        // Readability is tested before the contents, so a missing file gets this message and not
        // the one about a missing certificate. An empty path skips both tests.
        wrong = EditCaFile;
        error = QStringLiteral("Файл сертификата ЦС не читается.");
    } else if (!o.settings.caFile.isEmpty() && !HoldsCertificate(o.settings.caFile)) {
        wrong = EditCaFile;
        error = QStringLiteral("В файле сертификата ЦС нет сертификата PEM.");
    }
    // The field in the wrong also says why when it takes the focus: that is
    // what a screen reader reads out then.
    for (QWidget *field : {static_cast<QWidget *>(EditHost), static_cast<QWidget *>(EditTopic),
                           static_cast<QWidget *>(EditUser), static_cast<QWidget *>(EditCaFile)})
        field->setAccessibleDescription(field == wrong ? error : QString());
    // By now each of the four checked fields has had its description set or emptied, so a field
    // corrected since the last attempt no longer carries its old error.
    if (wrong) {
        LabelError->setText(error);
        LabelError->show();
        wrong->setFocus();
        return;
    }
    accept();
}

// Returns true when the user pressed OK, even if the password could not be stored. On Cancel
// neither the store nor options changes. Both are references that have to outlive the call, even
// if the parent window does not.
bool ShowMqtt(QWidget *parent, QSettings &store, MqttOptions &options, int address, SecretStore *secrets)
{
    // The warning may come after the parent is gone; this pointer is then null, and the box opens
    // without a parent instead of using a dead one.
    QPointer<QWidget> owner = parent;
    QPointer<TFormMqtt> dialog = new TFormMqtt(options, address, parent);
    const bool ok = dialog->exec() == QDialog::Accepted && dialog;
    if (ok) {
        MqttOptions edited = dialog->options();
        edited.settings.keepAliveS = options.settings.keepAliveS;
        // The password store may run an event loop of its own while it works.
        const auto warn = dialog->warn;
        // The edited options and warn were copied out beforehand, so nothing in this block touches
        // the dialog after this call, during which it may be destroyed.
        const QString error = SaveMqttOptions(store, edited, secrets);
        if (!error.isEmpty()) {
            // Both failures in SaveMqttOptions store the flag as false. The password itself stays
            // in edited, so it still serves until the program ends.
            edited.savePassword = false; // as the file now says
            if (warn)
                warn(owner, error);
        }
        options = edited;
    }
    delete dialog; // null if its parent window took it down meanwhile
    return ok;
}

} // namespace polvek
