// The "Публикация MQTT" settings dialog: what it stores and what it keeps for the
// session only, its checks, the CA file button, and that every control can be
// reached and named without a mouse.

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

} // namespace

class TestMqttDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void offByDefault();
    void storesWhatWasAccepted_data();
    void storesWhatWasAccepted();
    void untickingForgetsStoredPassword();
    void cancelKeepsEverything();
    void refusesWhatCannotWork_data();
    void refusesWhatCannotWork();
    void browseForCaFile();
    void everyControlByKeyboard();
    void statusTexts();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString iniPath_;
};

void TestMqttDialog::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    iniPath_ = dir_->filePath(QStringLiteral("polvek.ini"));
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
        Fill(d, QStringLiteral("broker.local"), 1884, QStringLiteral("lab/bench3"), 1, QStringLiteral("bench"),
             password, save, true);
        QTest::mouseClick(d.ButtonOk, Qt::LeftButton);
    });
    QVERIFY(ShowMqtt(nullptr, store, session, 3));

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

    // What the next run finds.
    QSettings again(iniPath_, QSettings::IniFormat);
    const MqttOptions next = LoadMqttOptions(again);
    QVERIFY(next.enabled);
    QCOMPARE(next.settings.host, QStringLiteral("broker.local"));
    QCOMPARE(next.settings.port, 1884);
    QCOMPARE(next.settings.topicPrefix, QStringLiteral("lab/bench3"));
    QCOMPARE(next.settings.qos, 1);
    QCOMPARE(next.settings.username, QStringLiteral("bench"));
    QCOMPARE(next.savePassword, save);
    QCOMPARE(next.settings.password, save ? password.toUtf8() : QByteArray());
    QCOMPARE(Contents(iniPath_).contains(password.toUtf8()), save);
    if (save)
        QCOMPARE(QFile::permissions(iniPath_) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

void TestMqttDialog::untickingForgetsStoredPassword()
{
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions o;
    o.settings.host = QStringLiteral("h");
    o.settings.username = QStringLiteral("u");
    o.settings.password = "stored-before";
    o.savePassword = true;
    SaveMqttOptions(store, o);
    QVERIFY(Contents(iniPath_).contains("stored-before"));

    MqttOptions session = LoadMqttOptions(store);
    WhenShown([](TFormMqtt &d) {
        QVERIFY(d.CheckBoxSavePassword->isChecked());
        QCOMPARE(d.EditPassword->text(), QStringLiteral("stored-before"));
        d.CheckBoxSavePassword->setChecked(false);
        d.ButtonOkClick();
    });
    QVERIFY(ShowMqtt(nullptr, store, session, 0));
    QCOMPARE(session.settings.password, QByteArray("stored-before")); // still good for this session
    QVERIFY(!Contents(iniPath_).contains("stored-before"));
    QSettings again(iniPath_, QSettings::IniFormat);
    QVERIFY(LoadMqttOptions(again).settings.password.isEmpty());
}

void TestMqttDialog::cancelKeepsEverything()
{
    QSettings store(iniPath_, QSettings::IniFormat);
    MqttOptions session;
    session.settings.host = QStringLiteral("before");
    WhenShown([](TFormMqtt &d) {
        Fill(d, QStringLiteral("after"), 1, QStringLiteral("x"), 1, QStringLiteral("u"), QStringLiteral("p"), true,
             true);
        QTest::mouseClick(d.ButtonCancel, Qt::LeftButton);
    });
    QVERIFY(!ShowMqtt(nullptr, store, session, 0));
    QCOMPARE(session.settings.host, QStringLiteral("before"));
    QVERIFY(!session.enabled);
    store.sync();
    QVERIFY(store.allKeys().isEmpty());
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
                                    d.EditCaFile,      d.ButtonBrowseCa,       d.ButtonOk,     d.ButtonCancel};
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
