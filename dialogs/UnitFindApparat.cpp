#include "UnitFindApparat.h"

#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace polvek {

namespace {
const QString NotFoundText = QStringLiteral("            Прибор не найден.\r\n            Возможные причины:\r\n- не включен прибор;\r\n- неправильно или не подключен кабель;\r\n- неправильно установлен СОМ-порт.");
const QString NotFoundCaption = QStringLiteral("                   Ошибка!");
const QString NotFoundStatus = QStringLiteral("Прибор не найден");
} // namespace

TFormFindApparat::TFormFindApparat(MainState &main) : QDialog(main.window()), main_(main)
{
    setObjectName(QStringLiteral("FormFindApparat"));
    setWindowTitle(QStringLiteral("Автоматический поиск адреса"));
    setWindowFlag(Qt::Tool);
    setModal(true);

    PanelAddr = new QLabel(this);
    PanelAddr->setObjectName(QStringLiteral("PanelAddr"));
    PanelAddr->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    PanelAddr->setAlignment(Qt::AlignCenter);
    // Wide enough for the whole title on the title bar.
    PanelAddr->setMinimumWidth(PanelAddr->fontMetrics().horizontalAdvance(windowTitle()) + 60);
    PanelAddr->setMinimumHeight(PanelAddr->fontMetrics().height() * 2);

    ProgressBarFind = new QProgressBar(this);
    ProgressBarFind->setObjectName(QStringLiteral("ProgressBarFind"));
    ProgressBarFind->setRange(0, 255);
    ProgressBarFind->setValue(0);
    ProgressBarFind->setTextVisible(false);

    ButtonFind = new QPushButton(QStringLiteral("Поиск"), this);
    ButtonFind->setObjectName(QStringLiteral("ButtonFind"));
    ButtonFind->setDefault(true);
    ButtonStop = new QPushButton(QStringLiteral("Стоп"), this);
    ButtonStop->setObjectName(QStringLiteral("ButtonStop"));
    ButtonStop->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonFind);
    buttons->addWidget(ButtonStop);
    auto *all = new QVBoxLayout(this);
    all->addWidget(PanelAddr);
    all->addWidget(ProgressBarFind);
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize);

    connect(ButtonFind, &QPushButton::clicked, this, [this] { ButtonFindClick(); });
    connect(ButtonStop, &QPushButton::clicked, this, [this] { ButtonStopClick(); });
}

void TFormFindApparat::ButtonFindClick()
{
    // The default button answers Enter, also while a search pumps events.
    if (searching_)
        return;
    Guarded(main_.prompts(), this, [this] { Search(); });
}

void TFormFindApparat::Search()
{
    searching_ = true;
    SearchStop = false;
    ButtonFind->setEnabled(false);
    main_.linkThread().search(
        0, 255, false, this,
        [this](int a) {
            PanelAddr->setText(QStringLiteral("Адрес: ") + QString::number(a));
            ProgressBarFind->setValue(a);
        },
        nullptr, [this](const SearchResult &r) { Guarded(main_.prompts(), this, [&] { SearchDone(r); }); });
}

void TFormFindApparat::SearchDone(const SearchResult &r)
{
    searching_ = false;
    ButtonFind->setEnabled(true);
    if (!r.found.isEmpty()) {
        main_.SetAddress(r.found.front().address);
        main_.StatusReg = r.found.front().status;
        main_.DeviceFound = true;
        accept();
        return;
    }
    main_.DeviceFound = false;
    if (r.lost) {
        // The loss is what the user needs to hear, not that nothing was found.
        main_.LineLost();
        QDialog::reject();
        return;
    }
    main_.ClosePort();
    main_.prompts().message(this, NotFoundText, NotFoundCaption);
    main_.SetStatusText(NotFoundStatus);
    QDialog::reject();
}

void TFormFindApparat::ButtonStopClick()
{
    Guarded(main_.prompts(), this, [this] {
        if (searching_) {
            // The probe under way completes; then the search reports.
            SearchStop = true;
            main_.linkThread().cancel();
        } else
            QDialog::reject();
    });
}

void TFormFindApparat::FormClose() { ButtonStopClick(); }

void ShowFindApparat(MainState &main)
{
    QPointer<TFormFindApparat> dialog = new TFormFindApparat(main);
    dialog->exec();
    delete dialog; // null if its parent window took it down meanwhile
}

} // namespace polvek
