#include "ProgressLine.h"

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace polvek::cli {

namespace {

bool IsTerminal(std::FILE *stream)
{
#if defined(Q_OS_WIN)
    return _isatty(_fileno(stream));
#else
    return isatty(fileno(stream));
#endif
}

// A line longer than the terminal would wrap, and \r goes back only to the
// start of its last row.
constexpr qsizetype MaxWidth = 79;

} // namespace

ProgressLine::ProgressLine(std::FILE *stream) : ProgressLine(stream, IsTerminal(stream)) {}

ProgressLine::ProgressLine(std::FILE *stream, bool enabled) : stream_(stream), enabled_(enabled) {}

void ProgressLine::show(const QString &text)
{
    if (!enabled_)
        return;
    const QString line = text.left(MaxWidth);
    // Spaces cover what a longer text before left.
    const QString padding(std::max<qsizetype>(0, shown_ - line.size()), u' ');
    std::fputs(qUtf8Printable(u'\r' + line + padding), stream_);
    std::fflush(stream_);
    shown_ = line.size();
}

void ProgressLine::clear()
{
    if (!enabled_ || shown_ == 0)
        return;
    std::fputs(qUtf8Printable(u'\r' + QString(shown_, u' ') + u'\r'), stream_);
    std::fflush(stream_);
    shown_ = 0;
}

} // namespace polvek::cli
