/*
 * Answers the program's dialogs without showing any. Each call is appended to one list in the
 * order it came, and confirm() and saveFileName() return at once what the test put in the answer
 * fields beforehand.
 */
#pragma once

#include "Prompts.h"

#include <QList>
#include <QString>

// Records what would be shown and answers for the user.
class FakePrompts final : public polvek::Prompts {
public:
    struct Shown {
        QString kind; // "message", "confirm", "error", "save"
        QString text;
        QString caption;
    };

    void message(QWidget *, const QString &text, const QString &caption) override { shown.append({"message", text, caption}); }
    bool confirm(QWidget *, const QString &text) override
    {
        shown.append({"confirm", text, {}});
        return confirmAnswer;
    }
    void error(QWidget *, const QString &text) override { shown.append({"error", text, {}}); }
    QString saveFileName(QWidget *, const QString &directory, const QString &filter, const QString &suffix) override
    {
        // A save request has no message, so its filter is stored as the text and its suffix as the
        // caption; texts("save") therefore returns filters.
        shown.append({"save", filter, suffix});
        lastDirectory = directory;
        return saveAnswer;
    }

    QStringList texts(const QString &kind) const
    {
        QStringList list;
        for (const Shown &s : shown)
            if (s.kind == kind)
                list << s.text;
        return list;
    }
    void clear() { shown.clear(); }

    QList<Shown> shown;
    bool confirmAnswer = true;
    QString saveAnswer;
    QString lastDirectory;
};
