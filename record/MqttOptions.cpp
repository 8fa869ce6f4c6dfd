/*
 * Turns what a user gives (host text, password file, environment, topic prefix) into values a
 * connection can use, and checks finished settings before anything connects. The parsers report
 * failure through their results and touch no shared state. MqttSettingsError() looks at plain
 * fields first and loads the MQTT client library only when those pass, because the topic and
 * certificate checks need it.
 */
#include "MqttOptions.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include "MqttLibrary.h"

namespace polvek {

namespace {

// The bytes are overwritten first because clear() alone would release them as they are. A copy
// that shares the buffer keeps its text, since QByteArray detaches before writing.
void Wipe(QByteArray &secret)
{
    if (!secret.isEmpty())
        secret.fill('\0');
    secret.clear();
}

} // namespace

// Read as the client library will read it. Where its OpenSSL cannot be found
// the file is let through: connecting then says what is wrong with it.
bool HoldsCertificate(const QString &path) { return OpenSslReadsCertificate(path).value_or(true); }

// A slash would start another topic level, and + and # are wildcards that may not appear in a
// published topic. A host named "lab/pc+1" gives "polvek/lab_pc_1".
QString DefaultMqttTopicRoot()
{
    QString host = QSysInfo::machineHostName();
    for (QChar &c : host) {
        if (c == u'/' || c == u'+' || c == u'#' || c.unicode() < 0x20)
            c = u'_';
    }
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    return QStringLiteral("polvek/") + host;
}

QString DefaultMqttTopicPrefix(int address) { return DefaultMqttTopicRoot() + u'/' + QString::number(address); }

// host and port are written only on success, so a caller's values survive bad input.
bool ParseMqttHost(const QString &text, QString *host, int *port)
{
    QString h = text.trimmed();
    QString p;
    // Brackets keep the colons of an IPv6 address apart from the port's. In "[::1]:8883" close is
    // 4, rest is ":8883", p is "8883" and h becomes "::1". Anything but a colon after the bracket
    // is refused, and so is a colon with no port.
    if (h.startsWith(u'[')) {
        const qsizetype close = h.indexOf(u']');
        if (close < 0)
            return false;
        const QString rest = h.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return false;
        p = rest.mid(1);
        if (!rest.isEmpty() && p.isEmpty())
            return false;
        h = h.mid(1, close - 1);
    } else if (h.count(u':') == 1) {
        // Just one colon means host:port. With two or more, as in a bare "::1", the whole text is
        // taken as the host and no port is read.
        const qsizetype colon = h.indexOf(u':');
        p = h.mid(colon + 1);
        if (p.isEmpty())
            return false;
        h = h.left(colon);
    }
    if (h.isEmpty())
        return false;
    int n = 0;
    // Without a port n stays 0, which effectivePort() turns into the default; a written "host:0"
    // is refused.
    if (!p.isEmpty()) {
        bool ok = false;
        n = p.toInt(&ok);
        if (!ok || n < 1 || n > 65535)
            return false;
    }
    *host = h;
    *port = n;
    return true;
}

// An error leaves the password empty. A warning does not stop the password from being used.
PasswordFile ReadMqttPasswordFile(const QString &path)
{
    PasswordFile r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.error = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return r;
    }
    // A password is one line; a bigger file is not a password file.
    QByteArray data = file.read(4097);
    if (data.size() > 4096) {
        Wipe(data);
        r.error = QStringLiteral("the password file %1 is longer than a password").arg(path);
        return r;
    }
    // "pw\r\nnote" has its line feed at 3; the carriage return before it moves end to 2, leaving
    // "pw". Without a line feed the whole file is the line. Spaces are kept, as they may belong to
    // the password.
    qsizetype end = data.indexOf('\n');
    if (end < 0)
        end = data.size();
    if (end > 0 && data[end - 1] == '\r')
        --end;
    r.password = data.left(end);
    Wipe(data);
    if (r.password.isEmpty())
        r.error = QStringLiteral("the password file %1 is empty").arg(path);
    const QFile::Permissions others = QFile::ReadGroup | QFile::ReadOther;
    if (file.permissions() & others)
        r.warning = QStringLiteral("the password file %1 can be read by other users (chmod 600 it)").arg(path);
    return r;
}

// A variable that is set but empty gives an empty password, not nullopt.
std::optional<QByteArray> MqttPasswordFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("POLVEK_MQTT_PASSWORD"))
        return std::nullopt;
    return qgetenv("POLVEK_MQTT_PASSWORD");
}

// "lab/bench//" becomes "lab/bench". A prefix of slashes alone ends up empty and so gives the
// default.
QString MqttTopicPrefix(const MqttSettings &settings)
{
    QString prefix = settings.topicPrefix.trimmed();
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    return prefix.isEmpty() ? DefaultMqttTopicPrefix(settings.address) : prefix;
}

// Returns the first problem found, or nullopt when there is none.
std::optional<QString> MqttSettingsError(const MqttSettings &settings, TextLanguage language)
{
    const auto text = [language](const char *english, const char *russian) {
        return QString::fromUtf8(language == TextLanguage::Russian ? russian : english);
    };
    const QString prefix = MqttTopicPrefix(settings);
    if (settings.host.trimmed().isEmpty())
        return text("MQTT: no broker host given", "MQTT: не указан адрес брокера");
    // Port 0 passes, as it stands for the default.
    if (settings.port < 0 || settings.port > 65535)
        return text("MQTT: port %1 is not 1-65535", "MQTT: порт %1 вне 1-65535").arg(settings.port);
    if (settings.qos != 0 && settings.qos != 1)
        return text("MQTT: QoS must be 0 or 1", "MQTT: QoS может быть 0 или 1");
    if (!settings.password.isEmpty() && settings.username.isEmpty())
        return text("MQTT: a password needs a user name", "MQTT: для пароля нужно имя пользователя");
    if (settings.keepAliveS < 5 || settings.keepAliveS > 65535)
        return text("MQTT: keep-alive must be 5-65535 s", "MQTT: keep-alive должен быть 5-65535 с");
    QString missing;
    const MosquittoCalls *mosquitto = Mosquitto(&missing);
    if (!mosquitto)
        return text("MQTT: the MQTT client library cannot be loaded: %1",
                    "MQTT: не удаётся загрузить библиотеку клиента MQTT: %1")
            .arg(missing);
    // Checked with a suffix that is really published, so the library judges a full topic, its
    // length included.
    if (mosquitto->pub_topic_check((prefix + QStringLiteral("/reading")).toUtf8().constData()) != MOSQ_ERR_SUCCESS)
        return text("MQTT: \"%1\" cannot be a topic prefix (no + or #)",
                    "MQTT: \"%1\" не может быть префиксом темы (без + и #)")
            .arg(prefix);
    // Readability is tested before the content, so that a missing file is not reported as one
    // without a certificate.
    if (!settings.caFile.isEmpty() && !QFileInfo(settings.caFile).isReadable())
        return text("MQTT: cannot read the CA file %1", "MQTT: не удаётся прочитать файл сертификата ЦС %1")
            .arg(settings.caFile);
    if (!settings.caFile.isEmpty() && !HoldsCertificate(settings.caFile))
        return text("MQTT: the CA file %1 is not a certificate: no PEM certificate in it",
                    "MQTT: файл сертификата ЦС %1 не сертификат: в нём нет сертификата PEM")
            .arg(settings.caFile);
    return std::nullopt;
}

} // namespace polvek
