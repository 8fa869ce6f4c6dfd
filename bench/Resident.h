#pragma once

// Resident memory of this process (VmRSS), in kB; -1 where /proc cannot tell.

#include <QByteArray>
#include <QFile>
#include <QString>

inline qint64 ResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
