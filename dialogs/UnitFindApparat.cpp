#include "UnitFindApparat.h"

#include "Catalogue.h"
#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"
#include "SerialLine.h"
#include "StatusWord.h"

#include <QCheckBox>
#include <QListWidget>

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

    // The whole bus: every instrument that answers, for the user to pick from.
    CheckBoxWholeBus = new QCheckBox(QStringLiteral("Все адреса: найти все приборы на линии"), this);
    CheckBoxWholeBus->setObjectName(QStringLiteral("CheckBoxWholeBus"));
    CheckBoxWholeBus->setToolTip(QStringLiteral("Не останавливаться на первом ответившем приборе"));
    CheckBoxWholeBus->setAccessibleName(CheckBoxWholeBus->text());
    LabelTimeLeft = new QLabel(this);
    LabelTimeLeft->setObjectName(QStringLiteral("LabelTimeLeft"));
    LabelTimeLeft->setAccessibleName(QStringLiteral("Осталось времени"));
    ListFound = new QListWidget(this);
    ListFound->setObjectName(QStringLiteral("ListFound"));
    ListFound->setAccessibleName(QStringLiteral("Найденные приборы"));
    ListFound->setToolTip(QStringLiteral("Выберите прибор и нажмите \"Выбрать\" (или дважды щёлкните)"));
    ListFound->setVisible(false);
    ButtonPick = new QPushButton(QStringLiteral("Выбрать"), this);
    ButtonPick->setObjectName(QStringLiteral("ButtonPick"));
    ButtonPick->setAutoDefault(false);
    ButtonPick->setVisible(false);
    ButtonPick->setEnabled(false);
    PanelAddr->setAccessibleName(QStringLiteral("Адрес"));
    ProgressBarFind->setAccessibleName(QStringLiteral("Ход поиска"));
    ButtonFind->setAccessibleName(ButtonFind->text());
    ButtonStop->setAccessibleName(ButtonStop->text());

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(LabelTimeLeft, 1);
    buttons->addWidget(ButtonPick);
    buttons->addWidget(ButtonFind);
    buttons->addWidget(ButtonStop);
    auto *all = new QVBoxLayout(this);
    all->addWidget(PanelAddr);
    all->addWidget(ProgressBarFind);
    all->addWidget(CheckBoxWholeBus);
    all->addWidget(ListFound);
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize);
    connect(ButtonPick, &QPushButton::clicked, this, [this] { Guarded(main_.prompts(), this, [this] { Pick(); }); });
    connect(ListFound, &QListWidget::itemDoubleClicked, this,
            [this] { Guarded(main_.prompts(), this, [this] { Pick(); }); });
    connect(ListFound, &QListWidget::currentRowChanged, this,
            [this](int row) { ButtonPick->setEnabled(row >= 0 && !searching_); });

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
    const bool all = CheckBoxWholeBus->isChecked();
    ButtonFind->setEnabled(false);
    CheckBoxWholeBus->setEnabled(false);
    ButtonPick->setEnabled(false);
    ListFound->clear();
    ListFound->setVisible(all);
    ButtonPick->setVisible(all);
    hits_.clear();
    main_.linkThread().search(
        0, 255, all, this,
        [this](int a) {
            PanelAddr->setText(QStringLiteral("Адрес: ") + QString::number(a));
            ProgressBarFind->setValue(a);
            // At worst every address left costs a read limit.
            const int left = (256 - a) * LineTimeouts::ReadTotal(Frame::ReplySize);
            LabelTimeLeft->setText(QStringLiteral("Осталось не более %1 с").arg((left + 999) / 1000));
        },
        [this](const SearchHit &h) {
            hits_.append(h);
            const int model = ModelFromStatus(h.status);
            ListFound->addItem(QStringLiteral("Адрес %1: %2")
                                   .arg(h.address)
                                   .arg(IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name)
                                                       : QStringLiteral("модель не определена")));
        },
        [this](const SearchResult &r) { Guarded(main_.prompts(), this, [&] { SearchDone(r); }); });
}

void TFormFindApparat::Pick()
{
    const int row = ListFound->currentRow();
    if (searching_ || row < 0 || row >= hits_.size())
        return;
    main_.SetAddress(hits_[row].address);
    main_.StatusReg = hits_[row].status;
    main_.DeviceFound = true;
    accept();
}

void TFormFindApparat::SearchDone(const SearchResult &r)
{
    searching_ = false;
    ButtonFind->setEnabled(true);
    CheckBoxWholeBus->setEnabled(true);
    LabelTimeLeft->clear();
    if (CheckBoxWholeBus->isChecked() && !r.found.isEmpty() && !r.lost) {
        // The user picks one of the instruments on the line.
        ListFound->setCurrentRow(0);
        ButtonPick->setEnabled(true);
        ButtonPick->setDefault(true);
        ListFound->setFocus();
        return;
    }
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
