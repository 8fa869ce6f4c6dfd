#pragma once

#include "TextLanguage.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace polvek {

// Where and how readings are published.
struct MqttSettings {
    QString host;
    int port = 0;          // 0: 1883, or 8883 with a CA file
    QString topicPrefix;   // empty: DefaultMqttTopicPrefix(address) for each instrument
    int address = 0;       // an instrument's address, for MqttTopicPrefix() only
    int qos = 0;           // 0 or 1, for readings; presence always goes with 1
    QString clientId;      // empty: the library makes a random one
    QString username;
    QByteArray password;   // needs a username; never printed, never logged
    QString caFile;        // TLS, verifying the broker against this CA
    int keepAliveS = 10;   // also how long a broker that never answers gets to answer
    // A broker that cannot be reached at start is tried again with the usual
    // back-off, as after an outage, instead of failing (a bench PC often boots
    // before its broker).
    bool retryFirstConnection = false;

    int effectivePort() const { return port > 0 ? port : caFile.isEmpty() ? 1883 : 8883; }
};

// polvek/<hostname>, with characters a topic level cannot hold replaced: the
// default prefix of a session, under which each instrument has its address.
QString DefaultMqttTopicRoot();
// polvek/<hostname>/<address>: an instrument's default prefix.
QString DefaultMqttTopicPrefix(int address);

// The prefix settings give: topicPrefix without trailing slashes, or the
// default one of settings.address.
QString MqttTopicPrefix(const MqttSettings &settings);

// Why settings cannot work (no host, a port out of range, a prefix with + or
// #, a CA file that is no certificate...), before anything connects.
std::optional<QString> MqttSettingsError(const MqttSettings &settings, TextLanguage language);

// "host", "host:port", "[v6]" or "[v6]:port". False when the port is not 1..65535
// or the host is empty; port is 0 when none is given.
bool ParseMqttHost(const QString &text, QString *host, int *port);

// A password file: its first line, without the line end.
struct PasswordFile {
    QByteArray password;
    QString error;   // empty when read
    QString warning; // set when users other than the owner may read the file
};
PasswordFile ReadMqttPasswordFile(const QString &path);

// Whether a CA file holds at least one certificate (PEM), as the client
// library needs; it would read the file only when connecting, and then say
// no more than that the TLS handshake failed.
bool HoldsCertificate(const QString &path);

// POLVEK_MQTT_PASSWORD, when set.
std::optional<QByteArray> MqttPasswordFromEnvironment();

} // namespace polvek
