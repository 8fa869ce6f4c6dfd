/*
 * Runs a modal dialog that reads raw ADC codes from the instrument and keeps them both in a text
 * file and in an on-screen list. The read button leads to Capture, which opens the chosen file and
 * hands the request to the session. Codes then come back one call at a time to Sample, and
 * CaptureDone closes the file, restores the controls and tells the outcome. While capturing_ is
 * set, a second capture is refused and a request to close becomes a cancel that CaptureDone
 * finishes. Failures are thrown as Error from the bodies passed to Guarded.
 */
#include "UnitADC.h"

#include "Catalogue.h"
#include "Error.h"
#include "Guarded.h"
#include "LinkThread.h"
#include "MainState.h"
#include "Plural.h"
#include "Session.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QVBoxLayout>

namespace polvek {

namespace {

const QString Caption = QStringLiteral("Чтение АЦП");
// The save dialog shows the part before '|' and takes the pattern from its parentheses.
const QString SaveFilter = QStringLiteral("текстовые(*.txt)");
const QString SaveSuffix = QStringLiteral("txt");
// %1 is the number of requests without an answer, %2 the number sent, and %3 the noun in the form
// that agrees with the number sent.
const QString MissingText = QStringLiteral("Прибор не ответил на %1 из %2 %3, эти отсчёты не записаны.");
const QString LostText = QStringLiteral("Связь с прибором потеряна.\r\nЗаписано отсчётов: %1 из %2.");
const QString WriteErrorText = QStringLiteral("Ошибка записи в файл «%1»:\r\n%2");

QString FileError(const QString &what, const QFile &file)
{
    // Both values go into one arg() call, which fills the places in a single pass. With chained
    // calls, a file name such as "a%2.txt" would have its own "%2" replaced by the error text.
    return what.arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
}

} // namespace

TFormADC::TFormADC(MainState &main) : QDialog(main.window()), main_(main)
{
    setObjectName(QStringLiteral("FormADC"));
    setWindowTitle(Caption);
    setWindowFlag(Qt::Tool);
    setModal(true);

    SpinEditNum = new QSpinBox(this);
    SpinEditNum->setObjectName(QStringLiteral("SpinEditNum"));
    SpinEditNum->setRange(0, 65535);
    SpinEditNum->setValue(100);

    // The two radio buttons share this box as parent, which makes them exclude each other.
    RadioGroup1 = new QGroupBox(QStringLiteral("Канал"), this);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioButtonI = new QRadioButton(QStringLiteral("I"), RadioGroup1);
    RadioButtonI->setObjectName(QStringLiteral("RadioButtonI"));
    RadioButtonU = new QRadioButton(QStringLiteral("U"), RadioGroup1);
    RadioButtonU->setObjectName(QStringLiteral("RadioButtonU"));
    auto *channels = new QHBoxLayout(RadioGroup1);
    channels->addWidget(RadioButtonI);
    channels->addWidget(RadioButtonU);
    channels->addStretch(1);

    MemoADC = new QPlainTextEdit(this);
    MemoADC->setObjectName(QStringLiteral("MemoADC"));
    MemoADC->setReadOnly(true);
    MemoADC->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoADC->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoADC->setMinimumSize(MemoADC->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")),
                            MemoADC->fontMetrics().lineSpacing() * 12);

    ButtonRead = new QPushButton(QStringLiteral("Прочитать"), this);
    ButtonRead->setObjectName(QStringLiteral("ButtonRead"));
    ButtonRead->setDefault(true);
    ButtonCancel = new QPushButton(QStringLiteral("Закрыть"), this);
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    ButtonCancel->setAutoDefault(false);

    auto *side = new QVBoxLayout;
    side->addWidget(SpinEditNum);
    side->addWidget(RadioGroup1);
    side->addStretch(1);
    side->addWidget(ButtonRead);
    side->addWidget(ButtonCancel);
    auto *all = new QHBoxLayout(this);
    all->addWidget(MemoADC, 1);
    all->addLayout(side);
    all->setSizeConstraint(QLayout::SetFixedSize);

    connect(ButtonRead, &QPushButton::clicked, this, [this] { ButtonReadClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { FormClose(); });

    // Comes last because it sets up the radio buttons created above.
    FormCreate();
}

// Defined here because the header only declares QFile, and destroying the unique_ptr needs the
// complete type.
TFormADC::~TFormADC() = default;

void TFormADC::FormCreate()
{
    Guarded(main_.prompts(), this, [this] {
        const int type = main_.DeviceType();
        const auto offer = [](QRadioButton *button, bool on) {
            button->setEnabled(on);
            button->setVisible(on);
        };
        if (type >= 0 && type <= 2) {
            offer(RadioButtonI, true);
            offer(RadioButtonU, false);
            RadioButtonI->setChecked(true);
        } else if (type == 3 || type == 4) {
            offer(RadioButtonI, false);
            offer(RadioButtonU, true);
            RadioButtonU->setChecked(true);
        } else if (type >= 5 && type < ModelCount) {
            offer(RadioButtonI, true);
            offer(RadioButtonU, true);
            RadioButtonI->setChecked(true);
        }
    });
}

void TFormADC::ButtonReadClick()
{
    // The default button answers Enter, also during a capture.
    if (capturing_)
        return;
    Guarded(main_.prompts(), this, [this] { Capture(); });
}

void TFormADC::Capture()
{
    // The list is emptied before the file is asked for, so it stays empty when the user cancels
    // the file dialog.
    MemoADC->clear();
    const QString fileName = main_.prompts().saveFileName(this, QDir::currentPath(), SaveFilter, SaveSuffix);
    if (fileName.isEmpty())
        return;
    // Lines end in CR LF on every system, so the file is written as bytes.
    file_ = std::make_unique<QFile>(fileName);
    if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString text = FileError(QStringLiteral("Не удалось создать файл «%1»:\r\n%2"), *file_);
        file_.reset();
        throw Error(text);
    }

    const int type = main_.DeviceType();
    const std::uint8_t channel = type >= 5 && type < ModelCount && RadioButtonI->isChecked() ? 1 : 0;
    capturing_ = true;
    written_ = 0;
    writeFailed_ = false;
    ButtonRead->setEnabled(false);
    // Locked for the whole capture, because CaptureDone reads the count again for its message
    // about a lost line.
    SpinEditNum->setEnabled(false);
    main_.session().adc(
        main_.SelectedPortPath(), main_.Address(), channel, SpinEditNum->value(), this,
        [this](const std::optional<std::uint16_t> &code) { Guarded(main_.prompts(), this, [&] { Sample(code); }); },
        [this](const AdcResult &r) { Guarded(main_.prompts(), this, [&] { CaptureDone(r); }); });
}

void TFormADC::Sample(const std::optional<std::uint16_t> &code)
{
    // A code counts only from a whole reply; a short read would repeat the last one.
    if (!code || writeFailed_ || !file_)
        return;
    const QString line = QString::number(*code);
    // QFile buffers writes, so each line is flushed at once: a full disk shows up at the sample
    // that hit it. Code 25 goes out as the four bytes "25", CR, LF.
    if (file_->write((line + QStringLiteral("\r\n")).toLatin1()) < 0 || !file_->flush()) {
        writeFailed_ = true;
        main_.session().cancel(); // nothing more can be kept
        // The text is built before the reset because it needs the file's name and error string.
        const QString text = FileError(WriteErrorText, *file_);
        file_.reset();
        throw Error(text);
    }
    // Counted and listed only after the flush, so written_ and the list hold just the codes that
    // the file accepted.
    ++written_;
    MemoADC->appendPlainText(line);
}

void TFormADC::CaptureDone(const AdcResult &r)
{
    // The state is restored before anything below can throw or return, so the dialog can start
    // another capture after a failure.
    capturing_ = false;
    ButtonRead->setEnabled(true);
    SpinEditNum->setEnabled(true);
    const bool closeAfter = closeRequested_;
    closeRequested_ = false;
    // The guard acts on every way out, exceptions included. It is declared before the local file
    // and so runs after that file is destroyed.
    const auto finish = qScopeGuard([this, closeAfter] {
        // Closing was asked for during the capture; it ends now that the file is closed.
        if (closeAfter)
            QDialog::reject();
    });

    // Only this dialog hears of a line lost during the capture: the window
    // stops first, whatever else went wrong, and the loss is told below.
    if (r.lost)
        main_.LineLost(false);
    else if (r.opened)
        main_.PortOpened(); // a port the capture opened is the window's to close

    // From here the file belongs to this call and is released on every exit. After a write failure
    // in Sample, file_ is already null, so this block is skipped and the error is not told twice.
    std::unique_ptr<QFile> file = std::move(file_);
    if (file) {
        // The result is kept because close() returns nothing; a failure in closing itself can be
        // seen only through error().
        const bool flushed = file->flush();
        file->close();
        if (!flushed || file->error() != QFileDevice::NoError) {
            const QString text = FileError(WriteErrorText, *file);
            if (!r.lost)
                throw Error(text);
            // Shown instead of thrown, so that control still reaches the message about the lost
            // line.
            main_.prompts().error(this, text);
        }
    }
    if (!r.opened && r.stopped)
        return; // closed before the capture began: nothing was asked of the port
    if (!r.opened)
        throw Error(r.openError.isEmpty() ? QStringLiteral("Ошибка подключения к СОМ-порту") : r.openError);
    if (r.lost) {
        main_.prompts().message(this, LostText.arg(written_).arg(SpinEditNum->value()), Caption);
        return;
    }
    // Sample has already reported the write error; a count of missing replies would add nothing
    // about the codes lost to it.
    if (writeFailed_)
        return;
    if (r.missing > 0)
        main_.prompts().message(
            this,
            MissingText.arg(r.missing).arg(r.sent).arg(Plural(r.sent, QStringLiteral("запроса"), QStringLiteral("запросов"),
                                                              QStringLiteral("запросов"))),
            Caption);
}

void TFormADC::FormClose()
{
    // Closing is put off because CaptureDone still has to close the file and tell the outcome.
    if (capturing_) {
        // The exchange under way completes, then the capture ends and the dialog closes.
        closeRequested_ = true;
        main_.session().cancel();
        return;
    }
    // The base class is named because this dialog's own reject() calls FormClose, and an
    // unqualified call would recurse without end.
    QDialog::reject();
}

void ShowADC(MainState &main)
{
    QPointer<TFormADC> dialog = new TFormADC(main);
    dialog->exec();
    delete dialog; // null if its parent window took it down meanwhile
}

} // namespace polvek
