#pragma once

#include "ServiceRequests.h"

#include <QDialog>
#include <QList>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace polvek {

class MainState;
struct CommandResult;

// Calibrates the instrument against a typed reference value: span with
// Калибровать, zero with Alt+K. Only shown while polling runs at address 0.
class TFormCalibr : public QDialog {
    Q_OBJECT
public:
    explicit TFormCalibr(MainState &main);

    // Handlers, named after their controls.
    void FormCreate();
    void ComboBox1Change();
    // Clears key (a null QChar) when it may not be typed, and says why.
    void EditValueKeyPress(QChar &key);
    void ButtonOKClick();   // span calibration
    void Action1Execute();  // zero calibration
    void ButtonNOClick();

    // The value sent to a KR-40, as a single.
    float CalibValue = 0;

    // Controls; objectName = the member's name.
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *EditValue = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QPushButton *ButtonOK = nullptr;
    QPushButton *ButtonNO = nullptr;
    QAction *Action1 = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

public slots:
    // While a calibration is on its way the dialog stays, so that polling resumes after it.
    void reject() override
    {
        if (!busy_)
            QDialog::reject();
    }

private:
    void Calibrate(bool zero);
    void SetBusy(bool busy);
    void Opened(const CommandResult &result, bool zero, const QString &text);
    void Sent(const CommandResult &result);
    double ParseValue(const QString &text) const;

    MainState &main_;
    bool busy_ = false;
    QList<CalibQuantity> quantities_; // what ComboBox1 lists, in its order
};

// Creates the dialog, shows it modally and destroys it when it has closed.
void ShowCalibr(MainState &main);

} // namespace polvek
