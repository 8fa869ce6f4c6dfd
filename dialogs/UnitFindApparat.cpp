#include "UnitFindApparat.h"

#include "Catalogue.h"
#include "Error.h"
#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"
#include "Session.h"
#include "SerialLine.h"
#include "StatusWord.h"
#include "ValueLabel.h"

#include <QCheckBox>
#include <QListWidget>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace polvek {

namespace {
const QString NotFoundText = QStringLiteral("            Прибор не найден.\r\n            Возможные причины:\r\n- не включен прибор;\r\n- неправильно или не подключен кабель;\r\n- неправильно установлен СОМ-порт.");
const QString NotFoundCaption = QStringLiteral("                   Ошибка!");
const QString NotFoundStatus = QStringLiteral("Прибор не найден");
const QString OpenFailedText = QStringLiteral("Ошибка подключения к СОМ-порту");
const QString TimeLeftText = QStringLiteral("Осталось не более %1 с");

// Addresses from which only noise came during a search; empty for none.
QString NoiseText(const QList<int> &noisy)
{
    if (noisy.isEmpty())
        return {};
    return (noisy.size() == 1 ? QStringLiteral("С адреса %1 пришли только помехи: байты, не составившие ответа.")
                              : QStringLiteral("С адресов %1 пришли только помехи: байты, не составившие ответа."))
        .arg(AddressRanges(noisy, QStringLiteral("–")));
}
} // namespace

TFormFindApparat::TFormFindApparat(MainState &main, SearchMode mode) : QDialog(main.window()), main_(main), mode_(mode)
{
    setObjectName(QStringLiteral("FormFindApparat"));
    setWindowTitle(mode == SearchMode::WholeBus ? QStringLiteral("Поиск приборов")
                                                : QStringLiteral("Автоматический поиск адреса"));
    setWindowFlag(Qt::Tool);
    setModal(true);

    // What the dialog does: read out as it changes, shown above the address probed.
    LabelState = new ValueLabel(this);
    LabelState->setObjectName(QStringLiteral("LabelState"));
    LabelState->setWordWrap(true);

    // The address probed, the time left and the state are read as the texts they show.
    PanelAddr = new ValueLabel(this);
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
    CheckBoxWholeBus->setChecked(mode == SearchMode::WholeBus);
    LabelTimeLeft = new ValueLabel(this);
    LabelTimeLeft->setObjectName(QStringLiteral("LabelTimeLeft"));
    // Its place is kept when it empties at the end, so the dialog keeps its width.
    LabelTimeLeft->setMinimumWidth(LabelTimeLeft->fontMetrics().horizontalAdvance(TimeLeftText.arg(888)));
    ListFound = new QListWidget(this);
    ListFound->setObjectName(QStringLiteral("ListFound"));
    ListFound->setAccessibleName(QStringLiteral("Найденные приборы"));
    ListFound->setToolTip(QStringLiteral("Выберите прибор и нажмите «Выбрать» (или дважды щёлкните)"));
    ButtonPick = new QPushButton(QStringLiteral("Выбрать"), this);
    ButtonPick->setObjectName(QStringLiteral("ButtonPick"));
    ButtonPick->setAutoDefault(false);
    ButtonPick->setEnabled(false);
    ButtonPickAll = new QPushButton(QStringLiteral("Опрашивать все найденные"), this);
    ButtonPickAll->setObjectName(QStringLiteral("ButtonPickAll"));
    ButtonPickAll->setToolTip(QStringLiteral("Опрашивать все найденные приборы по очереди; их список — в таблице "
                                             "«Приборы на линии» главного окна"));
    ButtonPickAll->setAutoDefault(false);
    ButtonPickAll->setEnabled(false);
    // The scan's own counts: its unanswered probes are not the line's health,
    // so the main window's counters leave them out. A line is kept for them
    // from the start, so that the dialog does not grow when they come.
    LabelCounters = new ValueLabel(this, QStringLiteral("Обмен при поиске"));
    LabelCounters->setObjectName(QStringLiteral("LabelCounters"));
    LabelCounters->setMinimumHeight(LabelCounters->fontMetrics().height());
    ProgressBarFind->setAccessibleName(QStringLiteral("Ход поиска"));
    ButtonFind->setAccessibleName(ButtonFind->text());
    ButtonStop->setAccessibleName(ButtonStop->text());

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(LabelTimeLeft, 1);
    buttons->addWidget(ButtonPick);
    buttons->addWidget(ButtonPickAll);
    buttons->addWidget(ButtonFind);
    buttons->addWidget(ButtonStop);
    auto *all = new QVBoxLayout(this);
    all->addWidget(LabelState);
    all->addWidget(PanelAddr);
    all->addWidget(ProgressBarFind);
    all->addWidget(CheckBoxWholeBus);
    all->addWidget(ListFound);
    all->addWidget(LabelCounters);
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize);
    connect(ButtonPick, &QPushButton::clicked, this, [this] { Guarded(main_.prompts(), this, [this] { Pick(); }); });
    connect(ButtonPickAll, &QPushButton::clicked, this, [this] { Guarded(main_.prompts(), this, [this] { PickAll(); }); });
    connect(ListFound, &QListWidget::itemDoubleClicked, this,
            [this] { Guarded(main_.prompts(), this, [this] { Pick(); }); });
    connect(ListFound, &QListWidget::currentRowChanged, this,
            [this](int row) { ButtonPick->setEnabled(row >= 0 && !searching_); });

    connect(ButtonFind, &QPushButton::clicked, this, [this] { ButtonFindClick(); });
    connect(ButtonStop, &QPushButton::clicked, this, [this] { ButtonStopClick(); });
    connect(CheckBoxWholeBus, &QCheckBox::toggled, this, [this](bool all) {
        if (searching_)
            return;
        ShowWholeBusParts(all);
        ShowIdleState();
    });
    ShowWholeBusParts(CheckBoxWholeBus->isChecked());
    ShowIdleState();
    // The state's words take the width its longest text wraps to (a label's own
    // rule: 80 average characters), and as many lines as they need, so that a
    // shorter text at the end of a scan does not narrow the dialog.
    LabelState->setMinimumWidth(std::max(PanelAddr->minimumWidth(), LabelState->fontMetrics().averageCharWidth() * 80));
}

void TFormFindApparat::ShowWholeBusParts(bool shown)
{
    ListFound->setVisible(shown);
    ButtonPick->setVisible(shown);
    ButtonPickAll->setVisible(shown);
}

void TFormFindApparat::ShowIdleState()
{
    if (CheckBoxWholeBus->isChecked())
        LabelState->setText(QStringLiteral("«Поиск» опросит все адреса 0–255 и покажет каждый ответивший прибор."));
    else if (mode_ == SearchMode::FirstAnswer)
        LabelState->setText(QStringLiteral("По адресу %1 прибор не ответил. «Поиск» опросит адреса 0–255 "
                                           "по очереди и возьмёт первый ответивший.")
                                .arg(main_.Address()));
    else
        LabelState->setText(QStringLiteral("«Поиск» опросит адреса 0–255 по очереди и возьмёт первый ответивший."));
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
    ShowWholeBusParts(all);
    ButtonPickAll->setEnabled(false);
    pickAllRequested_ = false;
    LabelCounters->clear();
    hits_.clear();
    if (main_.PortOpen()) {
        Probe();
        return;
    }
    // Polling was stopped: the scan opens the port, and the window closes it
    // again unless an instrument is picked.
    LabelState->setText(QStringLiteral("Открывается порт..."));
    main_.session().open(main_.SelectedPortPath(), this, [this](const CommandResult &r) {
        Guarded(main_.prompts(), this, [&] { PortReady(r); });
    });
}

void TFormFindApparat::PortReady(const CommandResult &r)
{
    if (r.opened)
        main_.PortOpened();
    if (r.cancelled || SearchStop) {
        SearchEnded();
        ShowIdleState();
        return;
    }
    if (!r.opened) {
        SearchEnded();
        ShowIdleState();
        throw Error(r.openError.isEmpty() ? OpenFailedText : r.openError);
    }
    Probe();
}

void TFormFindApparat::Probe()
{
    const bool all = CheckBoxWholeBus->isChecked();
    // Only the whole-bus scan counts what it found as it goes.
    const QString counting = QStringLiteral("Идёт поиск: опрашиваются все адреса 0–255, найдено приборов: %1.");
    LabelState->setText(all ? counting.arg(0)
                            : QStringLiteral("Идёт поиск: адреса 0–255 опрашиваются по очереди до первого "
                                             "ответившего прибора."));
    main_.session().search(
        0, 255, all, this,
        [this](int a) {
            PanelAddr->setText(QStringLiteral("Адрес: ") + QString::number(a));
            ProgressBarFind->setValue(a);
            // At worst every address left costs a read limit.
            const int left = (256 - a) * LineTimeouts::ReadTotal(Frame::ReplySize);
            LabelTimeLeft->setText(TimeLeftText.arg((left + 999) / 1000));
        },
        [this, all, counting](const SearchHit &h) {
            hits_.append(h);
            const int model = ModelFromStatus(h.status);
            ListFound->addItem(QStringLiteral("Адрес %1: %2")
                                   .arg(h.address)
                                   .arg(IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name)
                                                       : QStringLiteral("модель не определена")));
            if (all) {
                LabelState->setText(counting.arg(hits_.size()));
                // What is found can be polled at once: the rest of the scan is not waited for.
                ButtonPickAll->setEnabled(!pickAllRequested_);
            }
        },
        [this](const SearchResult &r) { Guarded(main_.prompts(), this, [&] { SearchDone(r); }); });
}

void TFormFindApparat::SearchEnded()
{
    searching_ = false;
    ButtonFind->setEnabled(true);
    CheckBoxWholeBus->setEnabled(true);
    LabelTimeLeft->clear();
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

void TFormFindApparat::PickAll()
{
    if (hits_.isEmpty())
        return;
    if (searching_) {
        // The scan stops after its probe under way; what it found by then is taken.
        pickAllRequested_ = true;
        ButtonPickAll->setEnabled(false);
        ButtonStopClick();
        return;
    }
    QList<int> addresses;
    for (const SearchHit &hit : hits_)
        addresses << hit.address;
    main_.PollFound(addresses);
    main_.StatusReg = hits_.front().status;
    main_.DeviceFound = true;
    accept();
}

void TFormFindApparat::SearchDone(const SearchResult &r)
{
    SearchEnded();
    const LinkCounters &c = r.counters;
    LabelCounters->setText(QStringLiteral("Запросов: %1, ответов: %2, нет ответа: %3, коротких: %4, негодных: %5")
                               .arg(c.requests)
                               .arg(c.replies)
                               .arg(c.missing)
                               .arg(c.shortReplies)
                               .arg(c.bad));
    if (pickAllRequested_ && !closeRequested_ && !r.lost && !hits_.isEmpty()) {
        pickAllRequested_ = false;
        PickAll();
        return;
    }
    pickAllRequested_ = false;
    if (closeRequested_) {
        // Closed during the scan: nothing is picked, whatever was found.
        closeRequested_ = false;
        main_.DeviceFound = false;
        if (r.lost)
            main_.LineLost();
        QDialog::reject();
        return;
    }
    const bool stopped = r.stopped || SearchStop;
    const QString noise = NoiseText(r.noisy);
    if (CheckBoxWholeBus->isChecked() && !r.found.isEmpty() && !r.lost) {
        // The user picks one of the instruments on the line.
        LabelState->setText((stopped ? QStringLiteral("Поиск остановлен, найдено приборов: %1.")
                                     : QStringLiteral("Поиск окончен, найдено приборов: %1."))
                                .arg(r.found.size())
                            + QStringLiteral(" Выберите прибор в списке и нажмите «Выбрать».")
                            + (noise.isEmpty() ? QString() : u' ' + noise));
        ListFound->setCurrentRow(0);
        ButtonPick->setEnabled(true);
        ButtonPick->setDefault(true);
        ButtonPickAll->setEnabled(true);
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
    if (stopped && mode_ == SearchMode::WholeBus) {
        // A scan the user asked for and then stopped is no failure: the dialog
        // stays, and closing it leaves polling as it was.
        LabelState->setText(QStringLiteral("Поиск остановлен, приборы не найдены.")
                            + (noise.isEmpty() ? QString() : u' ' + noise));
        return;
    }
    main_.ClosePort();
    // Noise is one more possible cause, and where it came from is told.
    main_.prompts().message(this, noise.isEmpty() ? NotFoundText : NotFoundText + QStringLiteral("\r\n") + noise,
                            NotFoundCaption);
    main_.SetStatusText(NotFoundStatus);
    QDialog::reject();
}

void TFormFindApparat::ButtonStopClick()
{
    Guarded(main_.prompts(), this, [this] {
        if (searching_) {
            // The probe under way completes; then the search reports.
            SearchStop = true;
            LabelState->setText(QStringLiteral("Поиск останавливается..."));
            main_.session().cancel();
        } else
            QDialog::reject();
    });
}

void TFormFindApparat::keyPressEvent(QKeyEvent *event)
{
    if (searching_ && event->matches(QKeySequence::Cancel)) {
        // Escape again while the search stops: the dialog closes once it has.
        if (!SearchStop)
            ButtonStopClick();
        else if (CheckBoxWholeBus->isChecked())
            closeRequested_ = true;
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormFindApparat::FormClose()
{
    // Closing during a whole-bus scan stops it, and the dialog closes once it
    // has stopped. A search for the first answer closes on its outcome anyway.
    if (searching_ && CheckBoxWholeBus->isChecked())
        closeRequested_ = true;
    ButtonStopClick();
}

void ShowFindApparat(MainState &main, SearchMode mode)
{
    QPointer<TFormFindApparat> dialog = new TFormFindApparat(main, mode);
    if (mode == SearchMode::WholeBus) // asked for from the window: no second click to start it
        QMetaObject::invokeMethod(
            dialog, [dialog] { dialog->ButtonFindClick(); }, Qt::QueuedConnection);
    dialog->exec();
    delete dialog; // null if its parent window took it down meanwhile
}

} // namespace polvek
