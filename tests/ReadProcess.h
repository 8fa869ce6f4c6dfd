#pragma once

// Runs the polvek-read built beside the tests (POLVEK_READ_EXE) to its end.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

struct ReadProcessRun {
    int exitCode = -1; // -1 when it crashed or did not finish
    QByteArray out;
    QByteArray err;
};

// Wide: a poll of a silent instrument takes a few line timeouts, and the
// machine may be busy with other builds.
inline constexpr int ReadProcessWaitMs = 30000;

inline ReadProcessRun RunRead(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral(POLVEK_READ_EXE), arguments);
    ReadProcessRun r;
    if (!p.waitForFinished(ReadProcessWaitMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "polvek-read did not finish: " + p.readAllStandardError();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
