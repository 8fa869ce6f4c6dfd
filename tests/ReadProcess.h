#pragma once

// Runs the polvek-read built beside the tests (POLVEK_READ_EXE) to its end.

#include <QByteArray>
#include <QMap>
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

// polvek-read to its end; environment is added to the test's own, folder is
// where it runs.
inline ReadProcessRun RunRead(const QStringList &arguments, const QMap<QString, QString> &environment = {},
                              const QString &folder = QString())
{
    QProcess p;
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
    }
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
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
