#include "UnitCalibr.h"

#include "Catalogue.h"
#include "Error.h"
#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"
#include "ServiceRequests.h"
#include "Session.h"

#include <QAction>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace polvek {

namespace {

const QString SpanWarning = QStringLiteral("      Внимание!\r\nПрибор будет перекалиброван");
const QString ZeroWarning = QStringLiteral("      Внимание!\r\nБудет перекалиброван \"0\"");
const QString KeyHelpText = QStringLiteral("Допустимые форматы ввода:\r\n     +123,4567\r\n     -1,234567e2");
const QString KeyHelpCaption = QStringLiteral("Неизвестный символ!");

// Time for the instrument to store the calibration before it is polled again.
constexpr int CommandWaitMs = 100;

bool IsKR40(int type) { return type == ModelKR40; }

} // namespace

TFormCalibr::TFormCalibr(MainState &main) : QDialog(main.window()), main_(main)
{
    setObjectName(QStringLiteral("FormCalibr"));
    setWindowTitle(QStringLiteral("Калибровка"));
    setWindowFlag(Qt::Tool);
    setModal(true);

    Label1 = new QLabel(QStringLiteral("Установленное значение"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label2 = new QLabel(QStringLiteral("Параметр"), this);
    Label2->setObjectName(QStringLiteral("Label2"));

    EditValue = new QLineEdit(this);
    EditValue->setObjectName(QStringLiteral("EditValue"));
    EditValue->setToolTip(QStringLiteral("Установленное значение"));
    QFont valueFont = EditValue->font();
    valueFont.setPixelSize(16);
    EditValue->setFont(valueFont);
    EditValue->installEventFilter(this);
    Label1->setBuddy(EditValue);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setMinimumContentsLength(4);
    Label2->setBuddy(ComboBox1);

    ButtonOK = new QPushButton(QStringLiteral("Калибровать"), this);
    ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
    ButtonOK->setDefault(true);
    ButtonNO = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonNO->setObjectName(QStringLiteral("ButtonNO"));
    ButtonNO->setAutoDefault(false);

    Action1 = new QAction(this);
    Action1->setObjectName(QStringLiteral("Action1"));
    Action1->setShortcut(QKeySequence(Qt::ALT | Qt::Key_K));
    Action1->setShortcutContext(Qt::WindowShortcut);
    addAction(Action1);

    auto *fields = new QGridLayout;
    fields->addWidget(Label1, 0, 0);
    fields->addWidget(Label2, 0, 1);
    fields->addWidget(EditValue, 1, 0);
    fields->addWidget(ComboBox1, 1, 1);
    fields->setColumnStretch(0, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonOK);
    buttons->addWidget(ButtonNO);
    auto *all = new QVBoxLayout(this);
    all->addLayout(fields);
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize);

    FormCreate();
    EditValue->setFocus();

    // Only the user's choice is remembered, not the list being filled.
    connect(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(); });
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonNO, &QPushButton::clicked, this, [this] { ButtonNOClick(); });
    connect(Action1, &QAction::triggered, this, [this] { Action1Execute(); });
}

void TFormCalibr::FormCreate()
{
    Guarded(main_.prompts(), this, [this] {
        const QList<CalibQuantity> quantities = CalibrationQuantities(main_.DeviceType(), main_.StatusReg);
        if (quantities.isEmpty())
            return; // no model known: nothing to calibrate, the list stays empty
        quantities_ = quantities;
        QStringList items;
        for (CalibQuantity q : quantities)
            items << CalibQuantityName(q);
        ComboBox1->clear();
        ComboBox1->addItems(items);
        // The last choice stands where the list still holds it.
        if (main_.CalibParam < 0 || main_.CalibParam >= items.size())
            main_.CalibParam = 0;
        ComboBox1->setCurrentIndex(main_.CalibParam);
    });
}

void TFormCalibr::ComboBox1Change()
{
    Guarded(main_.prompts(), this, [this] { main_.CalibParam = ComboBox1->currentIndex(); });
}

void TFormCalibr::EditValueKeyPress(QChar &key)
{
    Guarded(main_.prompts(), this, [&] {
        const QLocale locale;
        const bool passes = key == QChar(u'\b') || key == u'+' || key == u'-' || (key >= u'0' && key <= u'9')
            || key == u'E' || key == u'e' || QString(key) == locale.decimalPoint();
        if (passes)
            return;
        key = QChar();
        // The examples show the separator the user is to type.
        main_.prompts().message(this, QString(KeyHelpText).replace(u',', locale.decimalPoint()), KeyHelpCaption);
    });
}

bool TFormCalibr::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != EditValue || event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    // Only keys that type a character are checked; editing and navigation
    // keys, Enter, Tab and shortcuts go on untouched.
    const auto *keyEvent = static_cast<QKeyEvent *>(event);
    if (keyEvent->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    const QString text = keyEvent->text();
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isPrint())
            return false;
    for (QChar c : text) {
        QChar key = c;
        EditValueKeyPress(key);
        if (key.isNull())
            return true;
    }
    return false;
}

void TFormCalibr::ButtonOKClick() { Calibrate(false); }

void TFormCalibr::Action1Execute() { Calibrate(true); }

void TFormCalibr::ButtonNOClick()
{
    Guarded(main_.prompts(), this, [this] { reject(); });
}

double TFormCalibr::ParseValue(const QString &text) const
{
    QLocale locale;
    // "1,5" must never be read as 15 where the comma groups thousands.
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = locale.toDouble(text, &ok);
    if (!ok || !std::isfinite(value))
        throw Error(QStringLiteral("'%1' не является правильным числом").arg(text));
    return value;
}

void TFormCalibr::Calibrate(bool zero)
{
    // Enter or Alt+K while a calibration is on its way must not begin a second one.
    if (busy_)
        return;
    Guarded(main_.prompts(), this, [&] {
        const QString text = EditValue->text();
        if (text.isEmpty())
            return;
        if (!main_.prompts().confirm(this, zero ? ZeroWarning : SpanWarning))
            return;
        main_.InvokeStop();
        SetBusy(true);
        main_.session().open(main_.SelectedPortPath(), this, [this, zero, text](const CommandResult &r) {
            Guarded(main_.prompts(), this, [&] { Opened(r, zero, text); });
        });
    });
}

void TFormCalibr::SetBusy(bool busy)
{
    busy_ = busy;
    ButtonOK->setEnabled(!busy);
    ButtonNO->setEnabled(!busy);
}

void TFormCalibr::Opened(const CommandResult &r, bool zero, const QString &text)
{
    SetBusy(false);
    if (r.cancelled)
        return;
    if (!r.opened)
        throw Error(r.openError.isEmpty() ? QStringLiteral("Ошибка подключения к СОМ-порту") : r.openError);
    main_.PortOpened();
    const double value = ParseValue(text);

    const int index = ComboBox1->currentIndex();
    if (index < 0 || index >= quantities_.size())
        return; // no quantity picked: nothing to calibrate
    const Calibration calibration{zero, quantities_[index], value};
    const int type = main_.DeviceType();
    const std::optional<CalibrationCommand> command =
        CalibrationRequest(main_.Address(), type, main_.RangeI, calibration);
    if (!command)
        return; // nothing of the kind to calibrate (the KR-40 has no frequency zero)
    if (IsKR40(type))
        CalibValue = float(command->sent);
    SetBusy(true);
    main_.session().command(QString(), command->request, CommandWaitMs, this, [this](const CommandResult &r) {
        Guarded(main_.prompts(), this, [&] { Sent(r); });
    });
}

void TFormCalibr::Sent(const CommandResult &r)
{
    SetBusy(false);
    if (r.cancelled)
        return;
    if (r.lost) {
        reject(); // the window has said the line was lost
        return;
    }
    // Nothing was calibrated; the dialog stays for another try, polling stays stopped.
    if (!r.sent)
        throw Error(FrameNotSentText(QStringLiteral("Калибровка не выполнена"), r.writeError));
    // The instrument is probed again and polling resumes if it answers.
    main_.InvokeStart();
    accept();
}

void ShowCalibr(MainState &main)
{
    QPointer<TFormCalibr> dialog = new TFormCalibr(main);
    dialog->exec();
    delete dialog; // null if its parent window took it down meanwhile
}

} // namespace polvek
