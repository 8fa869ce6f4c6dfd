/*
 * Keeps the tolerance bounds of one instrument in QSettings and lets the user edit them in a modal
 * dialog. Each address and model pair has its own group with a key per reading column, so loading
 * and saving both walk the model's columns. The dialog turns SI bounds into readout figures when
 * it is built, and turns the texts back into SI values on OK. Every used field has to pass before
 * the result is kept and the dialog closes; ShowLimits then hands it to its caller. The dialog
 * itself does not write to the store: that takes a call of SaveLimits.
 */
#include "UnitLimits.h"

#include "Catalogue.h"
#include "ValueLabel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include <cmath>

namespace polvek {

namespace {

// Address 3 with a model named KR-40 gives "limits/adr3-KR-40". The model indexes the catalogue
// unchecked, so callers test IsModel first.
QString Group(int address, int model)
{
    return QStringLiteral("limits/adr%1-%2").arg(address).arg(QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name));
}

// "I, mA": the quantity's letter and the unit its readout shows; "PF" alone.
QString ColumnCaption(const char *column, const ReadoutScale &scale)
{
    const QString name = QString::fromLatin1(column);
    // "U_V" is cut at the underscore to "U". In "PF" indexOf finds none and gives -1, for which
    // left() returns the whole name.
    const QString letter = name.left(name.indexOf(u'_'));
    return scale.unit.isEmpty() ? letter : letter + QStringLiteral(", ") + scale.unit;
}

} // namespace

Limits LoadLimits(QSettings &store, int address, int model)
{
    Limits out;
    // Leaving before beginGroup keeps the store's group nesting balanced, and keeps a bad model
    // from indexing the catalogue in Group.
    if (!IsModel(model))
        return out;
    // Only the low byte of the address counts, so 259 shares the group of 3. SaveLimits has to
    // mask it in the same way, or the two would use different groups.
    store.beginGroup(Group(address & 0xFF, model));
    for (const ReadingColumn &column : ModelColumns(model)) {
        Limit limit;
        // A column without a key reads as an empty text and is skipped before parsing.
        // ParseLimit's result converts to false when the text was accepted.
        const QString text = store.value(QString::fromLatin1(column.name)).toString();
        // A value edited by hand into nonsense is no limit, not a stop.
        if (!text.isEmpty() && !ParseLimit(text, limit))
            out[column.name] = limit;
    }
    store.endGroup();
    return out;
}

void SaveLimits(QSettings &store, int address, int model, const Limits &limits)
{
    if (!IsModel(model))
        return;
    store.beginGroup(Group(address & 0xFF, model));
    // Walks the model's columns, not the map: a column missing from limits loses its old key,
    // which would otherwise come back at the next load, and an entry for a column the model lacks
    // is not written.
    for (const ReadingColumn &column : ModelColumns(model)) {
        const auto it = limits.find(column.name);
        if (it != limits.end() && it->second.isSet())
            store.setValue(QString::fromLatin1(column.name), LimitText(it->second));
        else
            store.remove(QString::fromLatin1(column.name));
    }
    store.endGroup();
}

TFormLimits::TFormLimits(int address, int model, int rangeI, int rangeU, const Limits &limits, QWidget *parent)
    : QDialog(parent), model_(model)
{
    setObjectName(QStringLiteral("FormLimits"));
    const QString name = IsModel(model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(model)].name) : QString();
    setWindowTitle(QStringLiteral("Допуски: адрес %1, %2").arg(address).arg(name));

    auto *about = new QLabel(QStringLiteral("Границы — в единицах показаний прибора или с единицей после числа "
                                            "(«6 mA», «0,006 A»); при смене предела они не меняются. "
                                            "Пустое поле — без границы. Показание на границе — в допуске."),
                             this);
    about->setObjectName(QStringLiteral("LabelAbout"));
    about->setWordWrap(true);

    auto *grid = new QGridLayout;
    auto *low = new HeadingLabel(QStringLiteral("нижняя"), this);
    low->setObjectName(QStringLiteral("LabelLow"));
    auto *high = new HeadingLabel(QStringLiteral("верхняя"), this);
    high->setObjectName(QStringLiteral("LabelHigh"));
    grid->addWidget(low, 0, 1);
    grid->addWidget(high, 0, 2);
    const auto columns = ModelColumns(model);
    const QString decimalPoint = locale().decimalPoint();
    // Wide enough for any bound a readout can show, typed with a unit: a field
    // keeps its width whatever is typed in it.
    const int fieldWidth = fontMetrics().horizontalAdvance(QStringLiteral("-8888,88888 mWt")) + fontMetrics().height() * 2;
    for (int r = 0; r < 5; ++r) {
        const bool used = std::size_t(r) < columns.size();
        // Filled for used rows only. ButtonOkClick reads the same scales, so a typed figure is
        // understood in the unit that its row's caption shows.
        if (used)
            scales_[std::size_t(r)] = ReadoutScaleOf(model, columns[std::size_t(r)].quantity, rangeI, rangeU);
        const QString caption = used ? ColumnCaption(columns[std::size_t(r)].name, scales_[std::size_t(r)]) : QString();
        // All five rows get their controls even when the model has fewer columns, so loops over
        // the whole arrays need no null checks.
        LabelQuantity[r] = new HeadingLabel(caption, this);
        LabelQuantity[r]->setObjectName(QStringLiteral("LabelQuantity%1").arg(r + 1));
        EditLow[r] = new QLineEdit(this);
        EditLow[r]->setObjectName(QStringLiteral("EditLow%1").arg(r + 1));
        EditHigh[r] = new QLineEdit(this);
        EditHigh[r]->setObjectName(QStringLiteral("EditHigh%1").arg(r + 1));
        for (QLineEdit *e : {EditLow[r], EditHigh[r]}) {
            e->setPlaceholderText(QStringLiteral("нет"));
            e->setClearButtonEnabled(true);
            e->setFixedWidth(fieldWidth);
        }
        // The field says its quantity and side: the headings are for the eye.
        EditLow[r]->setAccessibleName(caption + QStringLiteral(": нижняя граница"));
        EditHigh[r]->setAccessibleName(caption + QStringLiteral(": верхняя граница"));
        EditLow[r]->setToolTip(QStringLiteral("Нижняя граница %1; пусто — нет").arg(caption));
        EditHigh[r]->setToolTip(QStringLiteral("Верхняя граница %1; пусто — нет").arg(caption));
        if (used) {
            const auto it = limits.find(columns[std::size_t(r)].name);
            if (it != limits.end()) {
                // Index 0 is the lower side and 1 the upper, the order ButtonOkClick uses when it
                // compares texts with shownText_.
                const std::array<std::optional<double>, 2> bounds{it->second.low, it->second.high};
                const std::array<QLineEdit *, 2> edits{EditLow[r], EditHigh[r]};
                for (std::size_t side = 0; side < 2; ++side) {
                    shownBound_[std::size_t(r)][side] = bounds[side];
                    shownText_[std::size_t(r)][side] =
                        bounds[side] ? EditableFigure(scales_[std::size_t(r)], *bounds[side], decimalPoint) : QString();
                    edits[side]->setText(shownText_[std::size_t(r)][side]);
                }
            }
        }
        for (QWidget *w : {static_cast<QWidget *>(LabelQuantity[r]), static_cast<QWidget *>(EditLow[r]),
                           static_cast<QWidget *>(EditHigh[r])})
            w->setVisible(used);
        // Row 0 of the grid holds the headings, so data rows start at 1.
        grid->addWidget(LabelQuantity[r], r + 1, 0);
        grid->addWidget(EditLow[r], r + 1, 1);
        grid->addWidget(EditHigh[r], r + 1, 2);
    }

    LabelError = new ValueLabel(this, QStringLiteral("Ошибка"));
    LabelError->setObjectName(QStringLiteral("LabelError"));
    LabelError->setStyleSheet(QStringLiteral("color: #b00000"));
    LabelError->setWordWrap(true);
    // Hidden explicitly, so showing the dialog does not show it; ButtonOkClick brings it up with
    // the first error.
    LabelError->hide();

    ButtonClear = new QPushButton(QStringLiteral("Очистить"), this);
    ButtonClear->setObjectName(QStringLiteral("ButtonClear"));
    ButtonClear->setToolTip(QStringLiteral("Убрать все границы"));
    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setObjectName(QStringLiteral("ButtonOk"));
    ButtonOk->setDefault(true);
    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ButtonClear);
    buttons->addStretch(1);
    buttons->addWidget(ButtonOk);
    buttons->addWidget(ButtonCancel);

    auto *all = new QVBoxLayout(this);
    all->addWidget(about);
    all->addLayout(grid);
    all->addWidget(LabelError);
    all->addLayout(buttons);

    // Links the fields across each row and then down. Hidden rows are linked too, which does no
    // harm because Tab passes over hidden widgets.
    QWidget *previous = nullptr;
    for (int r = 0; r < 5; ++r)
        for (QWidget *w : {static_cast<QWidget *>(EditLow[r]), static_cast<QWidget *>(EditHigh[r])}) {
            if (previous)
                setTabOrder(previous, w);
            previous = w;
        }
    setTabOrder(previous, ButtonClear);
    setTabOrder(ButtonClear, ButtonOk);
    setTabOrder(ButtonOk, ButtonCancel);
    if (!columns.empty())
        EditLow[0]->setFocus();

    connect(ButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ButtonClear, &QPushButton::clicked, this, [this] { ButtonClearClick(); });
}

// Empties the fields only. The limits change when OK reads these empty texts as "no bound"; Cancel
// still leaves everything as it was.
void TFormLimits::ButtonClearClick()
{
    for (int r = 0; r < 5; ++r) {
        EditLow[r]->clear();
        EditHigh[r]->clear();
    }
}

void TFormLimits::ButtonOkClick()
{
    // Collected apart from limits_, so an error in a later row leaves the earlier result
    // untouched.
    Limits edited;
    QLineEdit *wrong = nullptr;
    QString error;
    const auto columns = ModelColumns(model_);
    for (std::size_t r = 0; r < columns.size() && !wrong; ++r) {
        Limit limit;
        const ReadoutScale &scale = scales_[r];
        const QString caption = ColumnCaption(columns[r].name, scale);
        const QString letter = caption.section(u',', 0, 0);
        const std::array<QLineEdit *, 2> edits{EditLow[r], EditHigh[r]};
        const std::array<QString, 2> sides{QStringLiteral("Нижняя"), QStringLiteral("Верхняя")};
        std::array<std::optional<double>, 2> bounds;
        // Both loops end at the first field in error, so the message and the focus concern the
        // same field.
        for (std::size_t side = 0; side < 2 && !wrong; ++side) {
            const QString text = edits[side]->text().trimmed();
            if (text.isEmpty())
                continue;
            // An untouched text is not parsed again: its stored bound is used, free of any
            // rounding done for display. Retyping the very same text also brings that bound back.
            // Empty texts were dealt with above, so an empty shownText_ cannot match here.
            if (text == shownText_[r][side]) {
                bounds[side] = shownBound_[r][side];
                continue;
            }
            double si = 0;
            switch (ReadFigure(text, scale, si)) {
            case FigureError::None:
                bounds[side] = si;
                break;
            case FigureError::NotANumber:
                wrong = edits[side];
                error = QStringLiteral("%1 граница %2 — не число.").arg(sides[side], caption);
                break;
            case FigureError::WrongUnit: {
                const QStringList units = FigureUnits(scale);
                wrong = edits[side];
                // A quantity with no units to offer gets a message asking for a bare number, since
                // there would be nothing to list.
                error = units.isEmpty()
                    ? QStringLiteral("%1 граница %2 — число без единицы.").arg(sides[side], caption)
                    : QStringLiteral("%1 граница %2: не та единица; для %3 — %4 или число без единицы.")
                          .arg(sides[side], caption, letter, units.join(QStringLiteral(", ")));
                break;
            }
            }
        }
        limit.low = bounds[0];
        limit.high = bounds[1];
        if (wrong)
            break;
        // The bounds are compared in SI units, so a lower "6 mA" against an upper "0,005 A" is
        // refused as 0.006 > 0.005. Equal bounds pass, and so does a row with one side empty. A
        // row with both sides empty stays out of the map, which makes SaveLimits remove its key.
        if (limit.low && limit.high && *limit.low > *limit.high) {
            wrong = EditLow[r];
            error = QStringLiteral("Нижняя граница %1 выше верхней.").arg(caption);
        } else if (limit.isSet()) {
            edited[columns[r].name] = limit;
        }
    }
    // The field in the wrong also says why when it takes the focus: that is
    // what a screen reader reads out then.
    for (int r = 0; r < 5; ++r)
        for (QLineEdit *e : {EditLow[r], EditHigh[r]})
            e->setAccessibleDescription(e == wrong ? error : QString());
    if (wrong) {
        LabelError->setText(error);
        LabelError->show();
        wrong->setFocus();
        return;
    }
    // Set before accept(), because ShowLimits reads the limits as soon as exec() returns.
    limits_ = edited;
    accept();
}

bool ShowLimits(QWidget *parent, int address, int model, int rangeI, int rangeU, Limits &limits)
{
    QPointer<TFormLimits> dialog = new TFormLimits(address, model, rangeI, rangeU, limits, parent);
    // exec() runs an event loop in which the parent may be destroyed together with the dialog. The
    // pointer is therefore tested after exec(), and limits() is called only on a dialog that still
    // exists. Without OK the caller's limits stay unchanged.
    const bool ok = dialog->exec() == QDialog::Accepted && dialog;
    if (ok)
        limits = dialog->limits();
    delete dialog; // null if its parent window took it down meanwhile
    return ok;
}

} // namespace polvek
