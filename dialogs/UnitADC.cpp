#include "UnitADC.h"

#include "Catalogue.h"
#include "DeviceLink.h"
#include "Error.h"
#include "Guarded.h"
#include "MainState.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QVBoxLayout>

namespace polvek {

namespace {

const QString Caption = QStringLiteral("Чтение АЦП");
// The save dialog shows the part before '|' and takes the pattern from its parentheses.
const QString SaveFilter = QStringLiteral("текстовые(*.txt)");
const QString SaveSuffix = QStringLiteral("txt");
const QString MissingText = QStringLiteral("Прибор не ответил на %1 из %2 запросов, эти отсчёты не записаны.");

QString FileError(const QString &what, const QFile &file)
{
    return what.arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
}

} // namespace

TFormADC::TFormADC(MainState &main) : QDialog(main.window()), main_(main)
{
    setObjectName(QStringLiteral("FormADC"));
    setWindowTitle(Caption);
    setWindowFlag(Qt::Tool);
    setModal(true);

    SpinEditNum = new QSpinBox(this);
    SpinEditNum->setObjectName(QStringLiteral("SpinEditNum"));
    SpinEditNum->setRange(0, 65535);
    SpinEditNum->setValue(100);

    RadioGroup1 = new QGroupBox(QStringLiteral("Канал"), this);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioButtonI = new QRadioButton(QStringLiteral("I"), RadioGroup1);
    RadioButtonI->setObjectName(QStringLiteral("RadioButtonI"));
    RadioButtonU = new QRadioButton(QStringLiteral("U"), RadioGroup1);
    RadioButtonU->setObjectName(QStringLiteral("RadioButtonU"));
    auto *channels = new QHBoxLayout(RadioGroup1);
    channels->addWidget(RadioButtonI);
    channels->addWidget(RadioButtonU);
    channels->addStretch(1);

    MemoADC = new QPlainTextEdit(this);
    MemoADC->setObjectName(QStringLiteral("MemoADC"));
    MemoADC->setReadOnly(true);
    MemoADC->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoADC->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoADC->setMinimumSize(MemoADC->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")),
                            MemoADC->fontMetrics().lineSpacing() * 12);

    ButtonRead = new QPushButton(QStringLiteral("Прочитать"), this);
    ButtonRead->setObjectName(QStringLiteral("ButtonRead"));
    ButtonRead->setDefault(true);
    ButtonCancel = new QPushButton(QStringLiteral("Закрыть"), this);
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    ButtonCancel->setAutoDefault(false);

    auto *side = new QVBoxLayout;
    side->addWidget(SpinEditNum);
    side->addWidget(RadioGroup1);
    side->addStretch(1);
    side->addWidget(ButtonRead);
    side->addWidget(ButtonCancel);
    auto *all = new QHBoxLayout(this);
    all->addWidget(MemoADC, 1);
    all->addLayout(side);
    all->setSizeConstraint(QLayout::SetFixedSize);

    connect(ButtonRead, &QPushButton::clicked, this, [this] { ButtonReadClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { FormClose(); });

    FormCreate();
}

void TFormADC::FormCreate()
{
    Guarded(main_.prompts(), this, [this] {
        const int type = main_.DeviceType();
        const auto offer = [](QRadioButton *button, bool on) {
            button->setEnabled(on);
            button->setVisible(on);
        };
        if (type >= 0 && type <= 2) {
            offer(RadioButtonI, true);
            offer(RadioButtonU, false);
            RadioButtonI->setChecked(true);
        } else if (type == 3 || type == 4) {
            offer(RadioButtonI, false);
            offer(RadioButtonU, true);
            RadioButtonU->setChecked(true);
        } else if (type >= 5 && type < ModelCount) {
            offer(RadioButtonI, true);
            offer(RadioButtonU, true);
            RadioButtonI->setChecked(true);
        }
    });
}

void TFormADC::ButtonReadClick()
{
    // The default button answers Enter, also while a capture pumps events.
    if (capturing_)
        return;
    QPointer<TFormADC> self(this);
    Guarded(main_.prompts(), this, [this] { Capture(); });
    // Closing was asked for during the capture; it ends now that the file is closed.
    if (self && closeRequested_) {
        closeRequested_ = false;
        QDialog::reject();
    }
}

void TFormADC::Capture()
{
    MemoADC->clear();
    const QString fileName = main_.prompts().saveFileName(this, QDir::currentPath(), SaveFilter, SaveSuffix);
    if (fileName.isEmpty())
        return;
    // Lines end in CR LF on every system, so the file is written as bytes.
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw Error(FileError(QStringLiteral("Не удалось создать файл \"%1\":\r\n%2"), file));
    const QString writeError = QStringLiteral("Ошибка записи в файл \"%1\":\r\n%2");

    main_.port().OpenPort();
    const int type = main_.DeviceType();
    const std::uint8_t channel = type >= 5 && type < ModelCount && RadioButtonI->isChecked() ? 1 : 0;
    const int count = SpinEditNum->value();

    QPointer<TFormADC> self(this);
    capturing_ = true;
    stop_ = false;
    ButtonRead->setEnabled(false);
    SpinEditNum->setEnabled(false);
    const auto done = qScopeGuard([self] {
        if (self) {
            self->capturing_ = false;
            self->ButtonRead->setEnabled(true);
            self->SpinEditNum->setEnabled(true);
        }
    });

    DeviceLink &link = main_.link();
    int sent = 0;
    int missing = 0;
    for (int i = 0; i < count && !stop_; ++i) {
        link.SetAddress(main_.Address());
        link.SetCommand(Cmd::Adc);
        link.SetParam(Frame::Param, channel);
        link.SendFrame();
        link.ReadReply();
        ++sent;
        // A code counts only from a whole reply; a short read would repeat the last one.
        if (link.ReplyComplete()) {
            const QString line = QString::number(link.ReplyAdcCode());
            if (file.write((line + QStringLiteral("\r\n")).toLatin1()) < 0 || !file.flush())
                throw Error(FileError(writeError, file));
            MemoADC->appendPlainText(line);
        } else {
            ++missing;
            if (link.LineLost())
                break; // nothing more can arrive
        }
        QCoreApplication::processEvents();
        if (!self)
            return;
    }
    if (!file.flush())
        throw Error(FileError(writeError, file));
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw Error(FileError(writeError, file));
    if (missing > 0)
        main_.prompts().message(this, MissingText.arg(missing).arg(sent), Caption);
}

void TFormADC::FormClose()
{
    if (capturing_) {
        stop_ = true;
        closeRequested_ = true;
        return;
    }
    QDialog::reject();
}

void ShowADC(MainState &main)
{
    QPointer<TFormADC> dialog = new TFormADC(main);
    dialog->exec();
    delete dialog; // null if its parent window took it down meanwhile
}

} // namespace polvek
