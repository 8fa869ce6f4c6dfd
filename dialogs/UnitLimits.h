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

// "Допуски": a lower and an upper bound for each quantity of a model, in SI
// units, either left empty for none. Numbers take the window's decimal mark
// or a point.
class TFormLimits : public QDialog {
    Q_OBJECT
public:
    TFormLimits(int address, int model, const Limits &limits, QWidget *parent = nullptr);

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
};

// Shows the dialog modally; on OK limits takes the new values and true is returned.
bool ShowLimits(QWidget *parent, int address, int model, Limits &limits);

} // namespace polvek
