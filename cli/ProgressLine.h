#pragma once

#include <QString>

#include <cstdio>

namespace polvek::cli {

// One line on a terminal that says how far a long task has come: rewritten in
// place as it goes and cleared at the end, so that nothing of it stays between
// the lines the program prints. A stream that is not a terminal (a log file, a
// pipe) gets nothing.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE *stream);
    ProgressLine(std::FILE *stream, bool enabled);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    bool enabled() const { return enabled_; }
    // Replaces what the line says.
    void show(const QString &text);
    // Leaves the line empty, the cursor at its start.
    void clear();

private:
    std::FILE *stream_;
    bool enabled_;
    qsizetype shown_ = 0; // characters on the line now
};

} // namespace polvek::cli
