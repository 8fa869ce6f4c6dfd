#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace polvek {

// Where secrets that outlive the session are kept: the system's password store
// in the program, a stand-in in tests. Each call is done when it returns; on
// failure it returns false or nothing and puts the reason, as the store gives
// it, in *error (when error is not null).
class SecretStore {
public:
    virtual ~SecretStore();

    // Stores secret under key, replacing what was there.
    virtual bool write(const QString &key, const QByteArray &secret, QString *error) = 0;
    // What is stored under key; empty when nothing is (a secret is never empty).
    virtual std::optional<QByteArray> read(const QString &key, QString *error) = 0;
    // Forgets key; true also when nothing was stored under it.
    virtual bool remove(const QString &key, QString *error) = 0;
};

// The system's password store through QtKeychain: the Secret Service over
// D-Bus on Linux (GNOME Keyring, KWallet), the Credential Store on Windows.
// Entries are filed under the service name, each under its key; nothing ever
// falls back to a file. Without a password service (no D-Bus session, nothing
// answering on it) every call fails with the reason the system gives.
class SystemSecretStore final : public SecretStore {
public:
    // wait: how long one call may take, an unlock prompt included, before it
    // counts as failed.
    explicit SystemSecretStore(QString service = QStringLiteral("Polvek"),
                               std::chrono::milliseconds wait = std::chrono::minutes(1));

    bool write(const QString &key, const QByteArray &secret, QString *error) override;
    std::optional<QByteArray> read(const QString &key, QString *error) override;
    bool remove(const QString &key, QString *error) override;

private:
    QString service_;
    std::chrono::milliseconds wait_;
};

// The program's own SystemSecretStore (service "Polvek").
SecretStore &SystemSecrets();

} // namespace polvek
