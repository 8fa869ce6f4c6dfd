#include "LineOutput.h"

#include <algorithm>
#include <cstdio>

namespace polvek::cli {

std::optional<QString> LineOutput::open(const QString &output, bool append)
{
    if (output == QLatin1String("-")) {
        name_ = QStringLiteral("standard output");
        // By descriptor and unbuffered, past stdio's buffer, so a pipe sees each line at once.
        if (!file_.open(fileno(stdout), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
            return QStringLiteral("cannot write to standard output: %1").arg(file_.errorString());
        return std::nullopt;
    }
    name_ = output;
    file_.setFileName(output);
    const QIODevice::OpenMode mode = append ? QIODevice::ReadWrite | QIODevice::Unbuffered
                                            : QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    if (!file_.open(mode))
        return QStringLiteral("cannot open %1: %2").arg(output, file_.errorString());
    if (append && (!dropCutLine() || !file_.seek(file_.size())))
        return QStringLiteral("cannot go on in %1: %2").arg(output, file_.errorString());
    return std::nullopt;
}

bool LineOutput::dropCutLine()
{
    const qint64 size = file_.size();
    if (size == 0)
        return true;
    // Backwards a block at a time to the last line end; the file is never read whole.
    constexpr qint64 Block = 4096;
    for (qint64 end = size; end > 0;) {
        const qint64 from = std::max<qint64>(0, end - Block);
        if (!file_.seek(from))
            return false;
        const QByteArray block = file_.read(end - from);
        if (block.size() != end - from)
            return false;
        const qsizetype at = block.lastIndexOf('\n');
        if (at >= 0) {
            const qint64 keep = from + at + 1;
            return keep == size || file_.resize(keep);
        }
        end = from;
    }
    return file_.resize(0); // not one whole line in it
}

std::optional<QString> LineOutput::write(const QByteArray &line)
{
    if (file_.write(line) == line.size())
        return std::nullopt;
    return QStringLiteral("cannot write to %1: %2").arg(name_, file_.errorString());
}

} // namespace polvek::cli
