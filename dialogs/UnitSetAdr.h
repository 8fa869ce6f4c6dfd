#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;

namespace polvek {

class MainState;
struct CommandResult;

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

public slots:
    // While the new address is on its way the dialog stays, so the window
    // learns it.
    void reject() override
    {
        if (!busy_)
            QDialog::reject();
    }

private:
    void SetDone(const CommandResult &result, int newAddress);

    MainState &main_;
    bool busy_ = false;
};

// Creates the dialog, shows it modally and destroys it when it has closed.
void ShowSetAdr(MainState &main);

} // namespace polvek
