#pragma once

#include "Statistics.h"

#include <QDialog>

#include <array>

class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

namespace polvek {

class ValueLabel;

// The limits of the instrument at address when it is of model, from
// QSettings ("limits/adr3-KR-40/U_V" = "220:240"); empty for none.
Limits LoadLimits(QSettings &store, int address, int model);
// To QSettings; a column without a limit is taken out.
void SaveLimits(QSettings &store, int address, int model, const Limits &limits);

// "Допуски": a lower and an upper bound for each quantity of a model, either
// left empty for none. A bound is typed in the unit the readout shows in the
// present ranges (rangeI, rangeU), or with a unit after it ("6 mA",
// "0,006 A"); the limits themselves stay in SI units, so a range changed
// later does not move them. Numbers take the window's decimal mark or a point.
class TFormLimits : public QDialog {
    Q_OBJECT
public:
    TFormLimits(int address, int model, int rangeI, int rangeU, const Limits &limits, QWidget *parent = nullptr);

    // The limits as edited; only valid after OK.
    Limits limits() const { return limits_; }

    // Handlers, named after their controls.
    void ButtonOkClick();
    void ButtonClearClick();

    // Controls; objectName = the member's name with the row's number (1 for the
    // model's first column). Rows past the model's columns are hidden.
    std::array<QLabel *, 5> LabelQuantity{};
    std::array<QLineEdit *, 5> EditLow{};
    std::array<QLineEdit *, 5> EditHigh{};
    ValueLabel *LabelError = nullptr;
    QPushButton *ButtonClear = nullptr;
    QPushButton *ButtonOk = nullptr;
    QPushButton *ButtonCancel = nullptr;

private:
    int model_;
    Limits limits_;
    std::array<ReadoutScale, 5> scales_{}; // of each row's quantity
    // Each field's text as the dialog filled it in, and the bound behind it:
    // a field left as it was keeps its bound to the last digit.
    std::array<std::array<QString, 2>, 5> shownText_{};
    std::array<std::array<std::optional<double>, 2>, 5> shownBound_{};
};

// Shows the dialog modally; on OK limits takes the new values and true is returned.
bool ShowLimits(QWidget *parent, int address, int model, int rangeI, int rangeU, Limits &limits);

} // namespace polvek
