#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

namespace polvek::cli {

// Where the readings go as lines of their own (--format jsonl or text):
// standard output, or one file, replaced or, with append, gone on after its
// last whole line. Each line is handed to the system as it is written.
class LineOutput {
public:
    // output: a file name, or "-" for standard output. The reason, with the
    // file, when it cannot be opened.
    std::optional<QString> open(const QString &output, bool append);
    // line, with its line end. The reason, with the file, when it was not
    // written whole.
    std::optional<QString> write(const QByteArray &line);
    void close() { file_.close(); }

private:
    // With append: a last line cut short (a run that died while writing it)
    // is dropped, so the next line begins a line of its own.
    bool dropCutLine();

    QFile file_;
    QString name_; // for messages
};

} // namespace polvek::cli
