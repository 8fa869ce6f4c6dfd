#include "UnitSetAdr.h"

#include "Error.h"
#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"
#include "ServiceRequests.h"
#include "Session.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace polvek {

namespace {
// Time for the instrument to take the new address before the next request.
constexpr int CommandWaitMs = 100;
} // namespace

TFormSetAdr::TFormSetAdr(MainState &main) : QDialog(main.window()), main_(main)
{
    setObjectName(QStringLiteral("FormSetAdr"));
    setWindowTitle(QStringLiteral("Установка адреса"));
    setWindowFlag(Qt::Tool);
    setModal(true);

    Panel1 = new QLabel(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setAlignment(Qt::AlignCenter);
    Panel1->setMinimumHeight(Panel1->fontMetrics().height() * 2);

    Panel2 = new QLabel(QStringLiteral("Новый адрес прибора:"), this);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel2->setAlignment(Qt::AlignCenter);
    Panel2->setMinimumHeight(Panel2->fontMetrics().height() * 2);

    SpinEditNewAdr = new QSpinBox(this);
    SpinEditNewAdr->setObjectName(QStringLiteral("SpinEditNewAdr"));
    SpinEditNewAdr->setRange(0, 255);
    SpinEditNewAdr->setValue(0);

    ButtonSet = new QPushButton(QStringLiteral("Установить"), this);
    ButtonSet->setObjectName(QStringLiteral("ButtonSet"));
    ButtonSet->setDefault(true);
    ButtonNo = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonNo->setObjectName(QStringLiteral("ButtonNo"));
    ButtonNo->setAutoDefault(false);

    auto *fields = new QGridLayout;
    fields->addWidget(Panel1, 0, 0, 1, 2);
    fields->addWidget(Panel2, 1, 0);
    fields->addWidget(SpinEditNewAdr, 1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonSet);
    buttons->addWidget(ButtonNo);
    auto *all = new QVBoxLayout(this);
    all->addLayout(fields);
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize);

    connect(ButtonSet, &QPushButton::clicked, this, [this] { ButtonSetClick(); });
    connect(ButtonNo, &QPushButton::clicked, this, [this] { ButtonNoClick(); });

    FormCreate();
    SpinEditNewAdr->setFocus();
}

void TFormSetAdr::FormCreate()
{
    Guarded(main_.prompts(), this, [this] {
        Panel1->setText(QStringLiteral("Текущий адрес прибора: ") + QString::number(main_.Address()));
    });
}

void TFormSetAdr::ButtonSetClick()
{
    if (busy_)
        return;
    Guarded(main_.prompts(), this, [this] {
        const int newAddress = SpinEditNewAdr->value();
        busy_ = true;
        ButtonSet->setEnabled(false);
        // The port is open in practice; should it not be, the selected one is opened.
        const QString path = main_.PortOpen() ? QString() : main_.SelectedPortPath();
        main_.session().command(path, AddressRequest(main_.Address(), newAddress), CommandWaitMs, this,
                                [this, newAddress](const CommandResult &r) {
                                    Guarded(main_.prompts(), this, [&] { SetDone(r, newAddress); });
                                });
    });
}

void TFormSetAdr::SetDone(const CommandResult &r, int newAddress)
{
    busy_ = false;
    ButtonSet->setEnabled(true);
    if (r.cancelled)
        return;
    if (!r.opened)
        throw Error(r.openError.isEmpty() ? QStringLiteral("Ошибка подключения к СОМ-порту") : r.openError);
    if (r.lost) {
        reject(); // the window has said the line was lost
        return;
    }
    // A port this dialog had to open is the window's to close.
    main_.PortOpened();
    // The instrument kept its address, so the window keeps it too; the dialog
    // stays for another try.
    if (!r.sent)
        throw Error(FrameNotSentText(QStringLiteral("Адрес не изменён"), r.writeError));
    // Later requests go to the new address.
    main_.SetAddress(newAddress);
    accept();
}

void TFormSetAdr::ButtonNoClick()
{
    Guarded(main_.prompts(), this, [this] { reject(); });
}

void ShowSetAdr(MainState &main)
{
    QPointer<TFormSetAdr> dialog = new TFormSetAdr(main);
    dialog->exec();
    delete dialog; // null if its parent window took it down meanwhile
}

} // namespace polvek
