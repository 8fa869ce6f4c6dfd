/*
 * Shows each prompt as a modal Qt dialog, so the caller waits until the user has answered. Message
 * texts pass through ForDisplay() first; captions and file names are used as given.
 */
#include "Prompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace polvek {

namespace {
// Message texts carry Windows line ends; a label wants plain ones.
QString ForDisplay(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
} // namespace

void QtPrompts::message(QWidget *parent, const QString &text, const QString &caption)
{
    QMessageBox::information(parent, caption, ForDisplay(text), QMessageBox::Ok);
}

bool QtPrompts::confirm(QWidget *parent, const QString &text)
{
    // No is the default button, so pressing Enter at once declines.
    return QMessageBox::warning(parent, QStringLiteral("Предупреждение"), ForDisplay(text),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::No;
}

void QtPrompts::error(QWidget *parent, const QString &text)
{
    QMessageBox::critical(parent, QApplication::applicationName(), ForDisplay(text), QMessageBox::Ok);
}

QString QtPrompts::saveFileName(QWidget *parent, const QString &directory, const QString &filter,
                                const QString &defaultSuffix)
{
    // A dialog object is used because it can take a default suffix: with "csv", a typed name "run"
    // comes back as "run.csv".
    QFileDialog dialog(parent, QString(), directory, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace polvek
