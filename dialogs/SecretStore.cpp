#include "SecretStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <utility>

#include <qt6keychain/keychain.h>

namespace polvek {

namespace {

struct Outcome {
    QKeychain::Error code = QKeychain::NoError;
    QString text;
    QByteArray data; // what a read job found
};

// Runs job to its end in a local event loop and deletes it. Input to the
// windows waits meanwhile, so nothing re-enters the caller. The jobs cannot be
// called off: one that is still busy when the wait is over is left to finish
// and delete itself, and the call counts as failed.
Outcome Run(QKeychain::Job *job, std::chrono::milliseconds wait)
{
    if (!QCoreApplication::instance()) {
        delete job;
        return {QKeychain::OtherError, QStringLiteral("нет цикла событий Qt"), {}};
    }
    job->setAutoDelete(false);
    bool finished = false;
    QEventLoop loop;
    const auto done = QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    job->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    QObject::disconnect(done);
    if (!finished) {
        job->setAutoDelete(true);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        return {QKeychain::OtherError, QStringLiteral("оно не ответило за %1 с").arg(seconds), {}};
    }
    Outcome o{job->error(), job->errorString(), {}};
    if (o.code != QKeychain::NoError && o.text.isEmpty())
        o.text = QStringLiteral("ошибка %1").arg(int(o.code));
    if (const auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
        o.data = read->binaryData();
    delete job;
    return o;
}

bool Failed(const Outcome &o, QString *error)
{
    if (o.code == QKeychain::NoError)
        return false;
    if (error)
        *error = o.text;
    return true;
}

} // namespace

SecretStore::~SecretStore() = default;

SystemSecretStore::SystemSecretStore(QString service, std::chrono::milliseconds wait)
    : service_(std::move(service)), wait_(wait)
{
}

bool SystemSecretStore::write(const QString &key, const QByteArray &secret, QString *error)
{
    auto *job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setBinaryData(secret);
    return !Failed(Run(job, wait_), error);
}

std::optional<QByteArray> SystemSecretStore::read(const QString &key, QString *error)
{
    auto *job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    const Outcome o = Run(job, wait_);
    if (o.code == QKeychain::EntryNotFound)
        return QByteArray();
    if (Failed(o, error))
        return std::nullopt;
    return o.data;
}

bool SystemSecretStore::remove(const QString &key, QString *error)
{
    auto *job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    const Outcome o = Run(job, wait_);
    return o.code == QKeychain::EntryNotFound || !Failed(o, error);
}

SecretStore &SystemSecrets()
{
    static SystemSecretStore store;
    return store;
}

} // namespace polvek
