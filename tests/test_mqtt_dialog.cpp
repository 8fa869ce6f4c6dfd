// The "Публикация MQTT" settings dialog: what it stores, in the settings file
// and in the password store, what it keeps for the session only, what happens
// when the password store fails, its checks, the CA file button, and that
// every control can be reached and named without a mouse.

#include "ScreenReader.h"
#include "UnitMqtt.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#endif

using namespace polvek;

namespace {

// Runs action inside the dialog's exec() once it is on screen.
template <class F>
void WhenShown(F action)
{
    QTimer::singleShot(0, qApp, [action] {
        auto *dialog = qobject_cast<TFormMqtt *>(QApplication::activeModalWidget());
        if (!dialog) {
            QTimer::singleShot(10, qApp, [action] { WhenShown(action); });
            return;
        }
        action(*dialog);
    });
}

void Fill(TFormMqtt &d, const QString &host, int port, const QString &topic, int qos, const QString &user,
          const QString &password, bool save, bool enabled)
{
    d.CheckBoxEnabled->setChecked(enabled);
    d.EditHost->clear();
    QTest::keyClicks(d.EditHost, host);
    d.SpinEditPort->setValue(port);
    d.EditTopic->clear();
    QTest::keyClicks(d.EditTopic, topic);
    d.ComboBoxQos->setCurrentIndex(qos);
    d.EditUser->clear();
    QTest::keyClicks(d.EditUser, user);
    d.EditPassword->clear();
    QTest::keyClicks(d.EditPassword, password);
    d.CheckBoxSavePassword->setChecked(save);
}

QByteArray Contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A password store in memory. With `failure` set every call fails with it as
// the reason, as the system's store does with no password service.
class FakeSecrets final : public SecretStore {
public:
    QHash<QString, QByteArray> entries;
    QString failure;
    int calls = 0;

    bool write(const QString &key, const QByteArray &secret, QString *error) override
    {
        if (refused(error))
            return false;
        entries.insert(key, secret);
        return true;
    }
    std::optional<QByteArray> read(const QString &key, QString *error) override
    {
        if (refused(error))
            return std::nullopt;
        return entries.value(key);
    }
    bool remove(const QString &key, QString *error) override
    {
        if (refused(error))
            return false;
        entries.remove(key);
        return true;
    }

private:
    bool refused(QString *error)
    {
        ++calls;
        if (failure.isEmpty())
            return false;
        if (error)
            *error = failure;
        return true;
    }
};

const QString NoService = QStringLiteral("Cannot autolaunch D-Bus without X11 $DISPLAY");

} // namespace

class TestMqttDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void offByDefault();
    void storesWhatWasAccepted_data();
    void storesWhatWasAccepted();
    void untickingForgetsStoredPassword_data();
    void untickingForgetsStoredPassword();
    void storeFailureKeepsPasswordForSession_data();
    void storeFailureKeepsPasswordForSession();
    void unreadableStoreLeavesPasswordOut();
    void clearPasswordOfEarlierVersion_data();
    void clearPasswordOfEarlierVersion();
    void systemStoreWithoutService();
    void cancelKeepsEverything();
    void refusesWhatCannotWork_data();
    void refusesWhatCannotWork();
    void browseForCaFile();
    void everyControlByKeyboard();
    void statusTexts();

private:
    // The dialog tells this test what it would show in a warning box.
    void listen(TFormMqtt &d)
    {
        d.warn = [this](QWidget *parent, const QString &text) {
            warnedParent_ = parent;
            warned_ << text;
        };
    }

    std::unique_ptr<QTemporaryDir> dir_;
    QString iniPath_;
    FakeSecrets secrets_;
    QStringList warned_;
    QWidget *warnedParent_ = nullptr;
};

void TestMqttDialog::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    iniPath_ = dir_->filePath(QStringLiteral("polvek.ini"));
    secrets_ = FakeSecrets();
    warned_.clear();
    warnedParent_ = nullptr;
}

void TestMqttDialog::cleanup() { dir_.reset(); }

void TestMqttDialog::offByDefault()
{
    QSettings store(iniPath_, QSettings::IniFormat);
    const MqttOptions o = LoadMqttOptions(store);
    QVERIFY(!o.enabled);
    QVERIFY(o.settings.host.isEmpty());
    QCOMPARE(o.settings.port, 0);
    QCOMPARE(o.settings.qos, 0);
    QVERIFY(o.settings.password.isEmpty());
    TFormMqtt d(o, 5);
    QVERIFY(!d.CheckBoxEnabled->isChecked());
    QVERIFY(!d.CheckBoxRetry->isChecked());
    QCOMPARE(d.SpinEditPort->text(), QStringLiteral("по умолчанию"));
    // The prefix field shows what an empty one means.
    QVERIFY(d.EditTopic->placeholderText().startsWith(QStringLiteral("polvek/")));
    QVERIFY(d.EditTopic->placeholderText().endsWith(QStringLiteral("/5")));
    QCOMPARE(d.EditPassword->echoMode(), QLineEdit::Password);
}

void TestMqttDialog::storesWhatWasAccepted_data()
{
    QTest::addColumn<bool>("save");
    QTest::newRow("password for this session only") << false;
    QTest::newRow("password stored") << true;
}

void TestMqttDialog::storesWhatWasAccepted()
{
    QFETCH(bool, save);
    const QString password = QStringLiteral("Pw-7f3a-dialog");
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions session;
    WhenShown([&](TFormMqtt &d) {
        listen(d);
        Fill(d, QStringLiteral("broker.local"), 1884, QStringLiteral("lab/bench3"), 1, QStringLiteral("bench"),
             password, save, true);
        d.CheckBoxRetry->setChecked(save);
        QTest::mouseClick(d.ButtonOk, Qt::LeftButton);
    });
    QVERIFY(ShowMqtt(nullptr, store, session, 3, &secrets_));
    QCOMPARE(warned_, QStringList());
    QCOMPARE(session.settings.retryFirstConnection, save);

    // The window's copy has everything, the password included either way.
    QVERIFY(session.enabled);
    QCOMPARE(session.settings.host, QStringLiteral("broker.local"));
    QCOMPARE(session.settings.port, 1884);
    QCOMPARE(session.settings.topicPrefix, QStringLiteral("lab/bench3"));
    QCOMPARE(session.settings.qos, 1);
    QCOMPARE(session.settings.username, QStringLiteral("bench"));
    QCOMPARE(session.settings.password, password.toUtf8());
    QCOMPARE(session.settings.address, 3);
    QCOMPARE(session.savePassword, save);

    // The password is in the password store or nowhere, never in the file.
    QCOMPARE(secrets_.entries.value(MqttPasswordKey), save ? password.toUtf8() : QByteArray());
    QVERIFY(!Contents(iniPath_).contains(password.toUtf8()));

    // What the next run finds.
    QSettings again(iniPath_, QSettings::IniFormat);
    const MqttOptions next = LoadMqttOptions(again, &secrets_);
    QVERIFY(next.enabled);
    QCOMPARE(next.settings.host, QStringLiteral("broker.local"));
    QCOMPARE(next.settings.port, 1884);
    QCOMPARE(next.settings.topicPrefix, QStringLiteral("lab/bench3"));
    QCOMPARE(next.settings.qos, 1);
    QCOMPARE(next.settings.username, QStringLiteral("bench"));
    QCOMPARE(next.savePassword, save);
    QCOMPARE(next.settings.password, save ? password.toUtf8() : QByteArray());
    QCOMPARE(next.settings.retryFirstConnection, save);
    QCOMPARE(next.passwordError, QString());
    // Nobody who keeps no password is troubled by the password store.
    if (!save)
        QCOMPARE(secrets_.calls, 0);
}

void TestMqttDialog::untickingForgetsStoredPassword_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<bool>("clearField");
    QTest::newRow("box unticked") << false << false;
    QTest::newRow("box ticked, field cleared") << true << true;
}

// A stored password that the user no longer wants stored leaves the store, or
// the next start would bring it back.
void TestMqttDialog::untickingForgetsStoredPassword()
{
    QFETCH(bool, save);
    QFETCH(bool, clearField);
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions o;
    o.settings.host = QStringLiteral("h");
    o.settings.username = QStringLiteral("u");
    o.settings.password = "stored-before";
    o.savePassword = true;
    QCOMPARE(SaveMqttOptions(store, o, &secrets_), QString());
    QCOMPARE(secrets_.entries.value(MqttPasswordKey), QByteArray("stored-before"));
    QVERIFY(!Contents(iniPath_).contains("stored-before"));

    MqttOptions session = LoadMqttOptions(store, &secrets_);
    WhenShown([&](TFormMqtt &d) {
        listen(d);
        QVERIFY(d.CheckBoxSavePassword->isChecked());
        QCOMPARE(d.EditPassword->text(), QStringLiteral("stored-before"));
        d.CheckBoxSavePassword->setChecked(save);
        if (clearField)
            d.EditPassword->clear();
        d.ButtonOkClick();
    });
    QVERIFY(ShowMqtt(nullptr, store, session, 0, &secrets_));
    QCOMPARE(warned_, QStringList());
    // Still good for this session unless the field was cleared.
    QCOMPARE(session.settings.password, clearField ? QByteArray() : QByteArray("stored-before"));
    QVERIFY(secrets_.entries.isEmpty());
    QSettings again(iniPath_, QSettings::IniFormat);
    const MqttOptions next = LoadMqttOptions(again, &secrets_);
    QVERIFY(next.settings.password.isEmpty());
    QCOMPARE(next.passwordError, QString());
}

void TestMqttDialog::storeFailureKeepsPasswordForSession_data()
{
    QTest::addColumn<bool>("storedBefore");
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message"); // how the warning begins
    const QString notStored = QStringLiteral("Пароль не сохранён в хранилище паролей системы: ");
    const QString notRemoved = QStringLiteral("Прежний пароль не удалён из хранилища паролей системы: ");
    QTest::newRow("storing a first one") << false << true << "Pw-new" << notStored;
    QTest::newRow("replacing a stored one") << true << true << "Pw-new" << notStored;
    QTest::newRow("forgetting on unticking") << true << false << "Pw-new" << notRemoved;
    QTest::newRow("forgetting on clearing the field") << true << true << "" << notRemoved;
}

// The user is told, with the store's reason; the options hold for the session;
// the file no longer says a password is stored, so the next start looks for none.
void TestMqttDialog::storeFailureKeepsPasswordForSession()
{
    QFETCH(bool, storedBefore);
    QFETCH(bool, save);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions session;
    if (storedBefore) {
        session.settings.username = QStringLiteral("bench");
        session.settings.password = "Pw-old";
        session.savePassword = true;
        QCOMPARE(SaveMqttOptions(store, session, &secrets_), QString());
    }
    secrets_.failure = NoService;

    QWidget window;
    WhenShown([&](TFormMqtt &d) {
        listen(d);
        Fill(d, QStringLiteral("broker.local"), 0, QString(), 0, QStringLiteral("bench"), password, save, true);
        QTest::mouseClick(d.ButtonOk, Qt::LeftButton);
    });
    QVERIFY(ShowMqtt(&window, store, session, 0, &secrets_));

    QCOMPARE(warned_.size(), 1);
    QVERIFY2(warned_[0].startsWith(message + NoService + u'.'), qPrintable(warned_[0]));
    QCOMPARE(warnedParent_, &window);
    QVERIFY(session.enabled);
    QCOMPARE(session.settings.host, QStringLiteral("broker.local"));
    QCOMPARE(session.settings.password, password.toUtf8());
    QVERIFY(!session.savePassword);

    const QByteArray file = Contents(iniPath_);
    QVERIFY(!file.contains("Pw-old"));
    QVERIFY(password.isEmpty() || !file.contains(password.toUtf8()));
    QSettings again(iniPath_, QSettings::IniFormat);
    QCOMPARE(again.value(QStringLiteral("mqtt/savePassword")).toBool(), false);
    const int calls = secrets_.calls;
    const MqttOptions next = LoadMqttOptions(again, &secrets_);
    QCOMPARE(secrets_.calls, calls);
    QCOMPARE(next.settings.host, QStringLiteral("broker.local"));
    QVERIFY(next.settings.password.isEmpty());
    QCOMPARE(next.passwordError, QString());
}

// A store that cannot be read (locked, gone): everything else as stored, no
// password, and the reason for the caller to show.
void TestMqttDialog::unreadableStoreLeavesPasswordOut()
{
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions o;
    o.enabled = true;
    o.settings.host = QStringLiteral("broker.local");
    o.settings.port = 8883;
    o.settings.username = QStringLiteral("bench");
    o.settings.password = "Pw-kept";
    o.savePassword = true;
    QCOMPARE(SaveMqttOptions(store, o, &secrets_), QString());
    secrets_.failure = NoService;

    const MqttOptions next = LoadMqttOptions(store, &secrets_);
    QVERIFY(next.enabled);
    QCOMPARE(next.settings.host, QStringLiteral("broker.local"));
    QCOMPARE(next.settings.port, 8883);
    QCOMPARE(next.settings.username, QStringLiteral("bench"));
    QVERIFY(next.settings.password.isEmpty());
    QVERIFY(next.savePassword); // the store may answer next time
    QVERIFY2(next.passwordError.contains(NoService), qPrintable(next.passwordError));
}

void TestMqttDialog::clearPasswordOfEarlierVersion_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("failure");
    QTest::newRow("moved to the store") << true << "";
    QTest::newRow("store refuses it") << true << NoService;
    QTest::newRow("not meant to be kept") << false << "";
}

// Earlier versions kept the password in the settings file in the clear. It
// leaves the file at the first load, for the store if it was meant to be kept.
void TestMqttDialog::clearPasswordOfEarlierVersion()
{
    QFETCH(bool, save);
    QFETCH(QString, failure);
    const QByteArray password = "Pw-clear-7c1e";
    {
        QSettings earlier(iniPath_, QSettings::IniFormat);
        earlier.setValue(QStringLiteral("mqtt/host"), QStringLiteral("broker.local"));
        earlier.setValue(QStringLiteral("mqtt/username"), QStringLiteral("bench"));
        earlier.setValue(QStringLiteral("mqtt/savePassword"), save);
        earlier.setValue(QStringLiteral("mqtt/password"), QString::fromUtf8(password));
    }
    QVERIFY(Contents(iniPath_).contains(password));
    secrets_.failure = failure;
    const bool moved = save && failure.isEmpty();

    QSettings store(iniPath_, QSettings::IniFormat);
    const MqttOptions o = LoadMqttOptions(store, &secrets_);
    QVERIFY(!Contents(iniPath_).contains(password));
    QCOMPARE(o.settings.host, QStringLiteral("broker.local"));
    QCOMPARE(o.settings.password, save ? password : QByteArray());
    QCOMPARE(secrets_.entries.value(MqttPasswordKey), moved ? password : QByteArray());
    QCOMPARE(o.savePassword, moved);
    QCOMPARE(QSettings(iniPath_, QSettings::IniFormat).value(QStringLiteral("mqtt/savePassword")).toBool(), moved);
    if (failure.isEmpty())
        QCOMPARE(o.passwordError, QString());
    else
        QVERIFY2(o.passwordError.contains(failure), qPrintable(o.passwordError));
    if (!save)
        QCOMPARE(secrets_.calls, 0);

    // Saving drops such a copy too.
    store.setValue(QStringLiteral("mqtt/password"), QString::fromUtf8(password));
    store.sync();
    QVERIFY(Contents(iniPath_).contains(password));
    secrets_.failure.clear();
    QCOMPARE(SaveMqttOptions(store, o, &secrets_), QString());
    QVERIFY(!Contents(iniPath_).contains(password));
}

// The real store on a machine without a password service (no D-Bus session
// here): each call comes back with the system's reason, and the dialog's save
// reports it and writes no password anywhere.
void TestMqttDialog::systemStoreWithoutService()
{
#ifdef Q_OS_LINUX
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        const QStringList services{QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                   QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd")};
        const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
        for (const QString &name : services)
            if (bus.interface()->isServiceRegistered(name) || activatable.value().contains(name))
                QSKIP("a password service is reachable on this session bus");
    }
#else
    QSKIP("the password store is part of this system");
#endif
    SystemSecretStore system(QStringLiteral("Polvek test"), std::chrono::seconds(20));
    const QString key = QStringLiteral("probe");
    QString error;
    QVERIFY(!system.write(key, "Pw-never", &error));
    QVERIFY(!error.isEmpty());
    error.clear();
    QCOMPARE(system.read(key, &error), std::nullopt);
    QVERIFY(!error.isEmpty());
    error.clear();
    QVERIFY(!system.remove(key, &error));
    QVERIFY(!error.isEmpty());

    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions o;
    o.settings.username = QStringLiteral("bench");
    o.settings.password = "Pw-never";
    o.savePassword = true;
    const QString message = SaveMqttOptions(store, o); // the system's store
    QVERIFY2(message.startsWith(QStringLiteral("Пароль не сохранён в хранилище паролей системы: ") + error),
             qPrintable(message));
    QVERIFY(!Contents(iniPath_).contains("Pw-never"));
    QCOMPARE(store.value(QStringLiteral("mqtt/savePassword")).toBool(), false);
}

void TestMqttDialog::cancelKeepsEverything()
{
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions session;
    session.settings.host = QStringLiteral("before");
    WhenShown([this](TFormMqtt &d) {
        listen(d);
        Fill(d, QStringLiteral("after"), 1, QStringLiteral("x"), 1, QStringLiteral("u"), QStringLiteral("p"), true,
             true);
        QTest::mouseClick(d.ButtonCancel, Qt::LeftButton);
    });
    QVERIFY(!ShowMqtt(nullptr, store, session, 0, &secrets_));
    QCOMPARE(session.settings.host, QStringLiteral("before"));
    QVERIFY(!session.enabled);
    store.sync();
    QVERIFY(store.allKeys().isEmpty());
    QCOMPARE(secrets_.calls, 0);
    QCOMPARE(warned_, QStringList());
}

void TestMqttDialog::refusesWhatCannotWork_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("field"); // where the focus goes; empty: accepted
    QTest::newRow("on without a broker") << true << "" << "" << "" << "" << "" << "EditHost";
    QTest::newRow("off without a broker") << false << "" << "" << "" << "" << "" << "";
    QTest::newRow("# in prefix") << true << "h" << "lab/#" << "" << "" << "" << "EditTopic";
    QTest::newRow("+ in prefix") << false << "h" << "lab/+" << "" << "" << "" << "EditTopic";
    QTest::newRow("password without user") << true << "h" << "" << "" << "p" << "" << "EditUser";
    QTest::newRow("unreadable CA file") << true << "h" << "" << "" << "" << "/nonexistent/ca.pem" << "EditCaFile";
    // Readable, and no certificate in it.
    QTest::newRow("CA file not a certificate") << true << "h" << "" << "" << "" << QCoreApplication::applicationFilePath()
                                               << "EditCaFile";
    QTest::newRow("all fine") << true << "h" << "a/b" << "u" << "p" << "" << "";
}

void TestMqttDialog::refusesWhatCannotWork()
{
    QFETCH(bool, enabled);
    QFETCH(QString, host);
    QFETCH(QString, topic);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, ca);
    QFETCH(QString, field);

    TFormMqtt d(MqttOptions{}, 0);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    Fill(d, host, 0, topic, 0, user, password, false, enabled);
    d.EditCaFile->setText(ca);
    d.ButtonOkClick();
    if (field.isEmpty()) {
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QVERIFY(d.LabelError->isHidden());
    } else {
        QVERIFY(d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!d.LabelError->isHidden());
        QVERIFY(!d.LabelError->text().isEmpty());
        QCOMPARE(d.focusWidget()->objectName(), field);
        // A screen reader reads the error, and hears it again with the field the focus goes to.
        QCOMPARE(screenreader::Name(d.LabelError), QStringLiteral("Ошибка: ") + d.LabelError->text());
        QCOMPARE(d.focusWidget()->accessibleDescription(), d.LabelError->text());
    }
}

void TestMqttDialog::browseForCaFile()
{
    MqttOptions o;
    o.settings.caFile = QStringLiteral("/etc/old.pem");
    TFormMqtt d(o, 0);
    QString asked;
    QWidget *askedParent = nullptr;
    d.chooseFile = [&](QWidget *parent, const QString &current) {
        asked = current;
        askedParent = parent;
        return QStringLiteral("/etc/ssl/lab-ca.pem");
    };
    QTest::mouseClick(d.ButtonBrowseCa, Qt::LeftButton);
    QCOMPARE(asked, QStringLiteral("/etc/old.pem"));
    QCOMPARE(askedParent, &d);
    QCOMPARE(d.EditCaFile->text(), QStringLiteral("/etc/ssl/lab-ca.pem"));
    QCOMPARE(d.options().settings.caFile, QStringLiteral("/etc/ssl/lab-ca.pem"));

    d.chooseFile = [](QWidget *, const QString &) { return QString(); }; // cancelled
    QTest::mouseClick(d.ButtonBrowseCa, Qt::LeftButton);
    QCOMPARE(d.EditCaFile->text(), QStringLiteral("/etc/ssl/lab-ca.pem"));
}

void TestMqttDialog::everyControlByKeyboard()
{
    TFormMqtt d(MqttOptions{}, 0);
    d.show();
    QApplication::setActiveWindow(&d);
    QVERIFY(QTest::qWaitForWindowActive(&d));
    const QList<QWidget *> controls{d.CheckBoxEnabled, d.EditHost,             d.SpinEditPort, d.EditTopic,
                                    d.ComboBoxQos,     d.EditUser,             d.EditPassword, d.CheckBoxSavePassword,
                                    d.EditCaFile,      d.ButtonBrowseCa,       d.CheckBoxRetry, d.ButtonOk,    d.ButtonCancel};
    for (QWidget *w : controls) {
        QVERIFY(!w->objectName().isEmpty());
        QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
        QVERIFY2(!w->toolTip().isEmpty(), qPrintable(w->objectName()));
    }
    // Tab walks through all of them in reading order and comes back round.
    QCOMPARE(QApplication::focusWidget(), d.CheckBoxEnabled);
    QStringList walked;
    for (int i = 0; i < controls.size(); ++i) {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        walked << focus->objectName();
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QStringList expected;
    for (QWidget *w : controls)
        expected << w->objectName();
    QCOMPARE(walked, expected);
    QCOMPARE(QApplication::focusWidget(), d.CheckBoxEnabled);

    // Space on the focused check box turns publishing on.
    QTest::keyClick(d.CheckBoxEnabled, Qt::Key_Space);
    QVERIFY(d.CheckBoxEnabled->isChecked());
    // Escape is Cancel.
    QTest::keyClick(&d, Qt::Key_Escape);
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QVERIFY(!d.isVisible());
}

void TestMqttDialog::statusTexts()
{
    using S = MqttPublisher::State;
    const QStringList texts{MqttStatusText(S::Off), MqttStatusText(S::Connecting), MqttStatusText(S::Connected),
                            MqttStatusText(S::Reconnecting)};
    QCOMPARE(texts, (QStringList{QStringLiteral("MQTT: выкл."), QStringLiteral("MQTT: подключение"),
                                 QStringLiteral("MQTT: подключено"), QStringLiteral("MQTT: переподключение")}));
}

QTEST_MAIN(TestMqttDialog)
#include "test_mqtt_dialog.moc"
