#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <optional>

class QFile;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace polvek {

class MainState;
struct AdcResult;

// Records the instrument's raw ADC codes in a list and a text file, one
// unsigned decimal code per line.
class TFormADC : public QDialog {
    Q_OBJECT
public:
    explicit TFormADC(MainState &main);
    ~TFormADC() override;

    // Handlers, named after their controls.
    void FormCreate();
    void ButtonReadClick();
    // A request to close (Закрыть, title bar, Escape): during a capture it
    // ends the capture after the exchange in progress, then the dialog closes.
    void FormClose();

    bool Capturing() const { return capturing_; }

    // Controls; objectName = the member's name.
    QSpinBox *SpinEditNum = nullptr;
    QGroupBox *RadioGroup1 = nullptr;
    QRadioButton *RadioButtonI = nullptr;
    QRadioButton *RadioButtonU = nullptr;
    QPlainTextEdit *MemoADC = nullptr;
    QPushButton *ButtonRead = nullptr;
    QPushButton *ButtonCancel = nullptr;

public slots:
    void reject() override { FormClose(); }

private:
    void Capture();
    void Sample(const std::optional<std::uint16_t> &code);
    void CaptureDone(const AdcResult &result);

    MainState &main_;
    std::unique_ptr<QFile> file_;
    int written_ = 0;
    bool writeFailed_ = false;
    bool capturing_ = false;
    bool closeRequested_ = false;
};

// Creates the dialog, shows it modally and destroys it when it has closed.
void ShowADC(MainState &main);

} // namespace polvek
