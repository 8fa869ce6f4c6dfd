#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;

namespace polvek {

class MainState;

// Gives the connected instrument a new bus address.
class TFormSetAdr : public QDialog {
    Q_OBJECT
public:
    explicit TFormSetAdr(MainState &main);

    // Handlers, named after their controls.
    void FormCreate();
    void ButtonSetClick();
    void ButtonNoClick();

    // Controls; objectName = the member's name.
    QLabel *Panel1 = nullptr;
    QLabel *Panel2 = nullptr;
    QSpinBox *SpinEditNewAdr = nullptr;
    QPushButton *ButtonSet = nullptr;
    QPushButton *ButtonNo = nullptr;

private:
    MainState &main_;
};

// Creates the dialog, shows it modally and destroys it when it has closed.
void ShowSetAdr(MainState &main);

} // namespace polvek
