#pragma once

#include <QString>

class QWidget;

namespace polvek {

// Everything that asks or tells the user in a box of its own goes through
// here, so tests can read what would be shown and give the answers.
class Prompts {
public:
    virtual ~Prompts() = default;

    // A plain message with an OK button.
    virtual void message(QWidget *parent, const QString &text, const QString &caption) = 0;
    // A warning with Yes and No; true for Yes.
    virtual bool confirm(QWidget *parent, const QString &text) = 0;
    // The program's error report: the text of an error that ended a handler.
    virtual void error(QWidget *parent, const QString &text) = 0;
    // A file-save dialog; an empty result means the user cancelled.
    virtual QString saveFileName(QWidget *parent, const QString &directory, const QString &filter,
                                 const QString &defaultSuffix) = 0;
};

// The real boxes.
class QtPrompts final : public Prompts {
public:
    void message(QWidget *parent, const QString &text, const QString &caption) override;
    bool confirm(QWidget *parent, const QString &text) override;
    void error(QWidget *parent, const QString &text) override;
    QString saveFileName(QWidget *parent, const QString &directory, const QString &filter,
                         const QString &defaultSuffix) override;
};

} // namespace polvek
