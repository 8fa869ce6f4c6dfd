// The publisher's pure parts: the JSON of a reading, password files, the broker
// argument and the default topic prefix. Expected JSON is written out by hand
// from the reading it stands for; times as in the CSV tests
// (2026-12-15T11:03:07.215Z = 1797332587215 ms, shown in UTC+3).

#include "MqttLibrary.h"
#include "MqttPublisher.h"
#include "ReadingJson.h"
#include "Statistics.h"
#include "ReadingSamples.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <ctime>

using namespace polvek;

namespace {

constexpr qint64 T0 = 1797332587215;

// Values as the instrument sends them (mA where it sends mA).
Reading Make(int address, int model, int status, const QString &states = QString(), const QList<double> &values = {})
{
    return MakeReading(T0, address, model, status, states, values);
}

} // namespace

class TestMqttFormat : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void json_data();
    void json();
    void jsonReadsBack_data();
    void jsonReadsBack();

    void passwordFile_data();
    void passwordFile();
    void passwordFileMissing();

    void host_data();
    void host();

    void defaultPrefix();
    void port_data();
    void port();

    void clientLibrary();
    void caFileRead_data();
    void caFileRead();
};

void TestMqttFormat::initTestCase()
{
    // A locale with a decimal comma must not reach the message.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    qputenv("TZ", "MSK-3");
    ::tzset();
}

void TestMqttFormat::json_data()
{
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray head = R"({"time":"2026-12-15T14:03:07.215+03:00",)";
    QTest::newRow("KR-12 current meter, mA to A") << Make(3, 1, 0x0025, "v", {12.5})
                                         << head + R"("address":3,"model":"KR-12","status":"0025","I_A":0.0125})";
    QTest::newRow("KR-13 no reply: null") << Make(0, 2, 0x0005, "n")
                                          << head + R"("address":0,"model":"KR-13","status":"0005","I_A":null})";
    QTest::newRow("KR-21 value not finite: null")
        << Make(1, 3, 0x0008, "x") << head + R"("address":1,"model":"KR-21","status":"0008","U_V":null})";
    QTest::newRow("KR-22 small value, hex status in capitals")
        << Make(17, 4, 0xBEEF, "v", {1e-05}) << head + R"("address":17,"model":"KR-22","status":"BEEF","U_V":1e-05})";
    // 0.1 + 0.2 is sent as 644245094 * 2^-31, which reads back from 0.3.
    QTest::newRow("KR-31 the number sent, not its binary value; missing current")
        << Make(255, 5, 0x0060, "vvn", {0.1 + 0.2, 230.5})
        << head + R"("address":255,"model":"KR-31","status":"0060","P_W":0.3,"U_V":230.5,"I_A":null})";
    QTest::newRow("KR-32 negative power, large voltage, whole number")
        << Make(2, 6, 0x0460, "vvv", {-12.75, 12345678.9, 3})
        << head + R"("address":2,"model":"KR-32","status":"0460","P_W":-12.75,"U_V":12345678.9,"I_A":3})";
    QTest::newRow("KR-40 in CSV column order")
        << Make(3, 7, 0x00E0, "vvvvv", {1500.25, 229.9, 6.525, 0.98, 50.01})
        << head + R"("address":3,"model":"KR-40","status":"00E0","P_W":1500.25,"U_V":229.9,"I_A":6.525,"F_Hz":50.01,"PF":0.98})";
    QTest::newRow("KR-40 without frequency and power factor")
        << Make(3, 7, 0x00A0, "vvv--", {1500.25, 229.9, 6.525})
        << head + R"("address":3,"model":"KR-40","status":"00A0","P_W":1500.25,"U_V":229.9,"I_A":6.525,"F_Hz":null,"PF":null})";
    QTest::newRow("KR-40 value state with an infinite number")
        << Make(3, 7, 0x00E0, "vvvvv", {std::numeric_limits<double>::infinity(), 229.9, 6.525, 0.98, 50.01})
        << head + R"("address":3,"model":"KR-40","status":"00E0","P_W":null,"U_V":229.9,"I_A":6.525,"F_Hz":50.01,"PF":0.98})";
    // Bits as they came in replies, decimals worked out from m * 2^-e (see the CSV tests).
    const auto m = [](std::int32_t mantissa, std::int16_t exponent) { return SentNumber::fromMantissa(mantissa, exponent); };
    QTest::newRow("KR-31 5.12 mA, 28.8 V, 1310.72 W")
        << MakeSentReading(T0, 4, 5, 0x0060, {m(1374389535, 20), m(1932735283, 26), m(1374389535, 28)})
        << head + R"("address":4,"model":"KR-31","status":"0060","P_W":1310.72,"U_V":28.8,"I_A":0.00512})";
    QTest::newRow("KR-40 single 93.96658 and a negative one")
        << MakeSentReading(T0, 4, 7, 0x00A0, {SentNumber::single(0x42BBEEE4), SentNumber::single(0xC2BBEEE4), SentNumber::single(0)})
        << head + R"("address":4,"model":"KR-40","status":"00A0","P_W":93.96658,"U_V":-93.96658,"I_A":0,"F_Hz":null,"PF":null})";
    QTest::newRow("KR-22 smallest exponent, below double's range")
        << MakeSentReading(T0, 4, 4, 0x0000, {m(-2147483648, 32767)})
        << head + R"("address":4,"model":"KR-22","status":"0000","U_V":-3.034323942e-9855})";
    QTest::newRow("KR-21 beyond double's range: null")
        << MakeSentReading(T0, 4, 3, 0x0000, {m(-2147483648, -32768)})
        << head + R"("address":4,"model":"KR-21","status":"0000","U_V":null})";
    // Checked against limits: the bounds crossed, in column order, [] inside.
    const auto checked = [](Reading r, std::initializer_list<std::pair<const char *, const char *>> limits) {
        Limits set;
        for (const auto &[column, text] : limits)
            ParseLimit(QString::fromLatin1(text), set[column]);
        CheckLimits(r, set);
        return r;
    };
    QTest::newRow("KR-40 outside two limits")
        << checked(Make(3, 7, 0x00A0, "vvv--", {1500.25, 245.5, 0.25}), {{"I_A", "0.5:"}, {"U_V", "220:240"}})
        << head + R"("address":3,"model":"KR-40","status":"00A0","P_W":1500.25,"U_V":245.5,"I_A":0.25,"F_Hz":null,"PF":null,"alarm":["U_V>240","I_A<0.5"]})";
    QTest::newRow("KR-21 inside its limit")
        << checked(Make(1, 3, 0x0008, "v", {230}), {{"U_V", "220:240"}})
        << head + R"("address":1,"model":"KR-21","status":"0008","U_V":230,"alarm":[]})";
    QTest::newRow("no model") << Make(9, -1, 0x0000) << head + R"("address":9,"model":null,"status":"0000"})";
    QTest::newRow("stray model index") << Make(9, 8, 0xFFFF) << head + R"("address":9,"model":null,"status":"FFFF"})";
}

void TestMqttFormat::json()
{
    QFETCH(Reading, reading);
    QFETCH(QByteArray, expected);
    QCOMPARE(ReadingJson(reading), expected);
}

void TestMqttFormat::jsonReadsBack_data()
{
    // A KR-40 single (mantissa unused), or a KR-21 mantissa and exponent.
    QTest::addColumn<bool>("single");
    QTest::addColumn<quint32>("bits");
    QTest::addColumn<int>("exponent");
    QTest::newRow("single 0.1+0.2") << true << 0x3E99999Au << 0;
    QTest::newRow("single one third") << true << 0x3EAAAAABu << 0;
    QTest::newRow("single smallest normal") << true << 0x00800000u << 0;
    QTest::newRow("single denormal") << true << 0x00000001u << 0;
    QTest::newRow("single largest") << true << 0x7F7FFFFFu << 0;
    QTest::newRow("single -0.0012") << true << 0xBA9D4952u << 0;
    QTest::newRow("one third") << false << 715827883u << 31;
    QTest::newRow("largest mantissa") << false << 2147483647u << 0;
    QTest::newRow("smallest mantissa") << false << 2147483648u << 0;
    QTest::newRow("odd mantissa near double's smallest normal") << false << 1073741825u << 1050;
    QTest::newRow("near double's largest") << false << 2147483647u << -990;
}

// Whatever a dashboard's JSON parser makes of the text is the number the
// instrument sent: the same single, or the same mantissa at that exponent.
void TestMqttFormat::jsonReadsBack()
{
    QFETCH(bool, single);
    QFETCH(quint32, bits);
    QFETCH(int, exponent);
    const SentNumber sent = single ? SentNumber::single(bits)
                                   : SentNumber::fromMantissa(std::int32_t(bits), std::int16_t(exponent));
    const Reading r = MakeSentReading(T0, 1, single ? 7 : 3, 0x00E0, {sent});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(ReadingJson(r), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject o = doc.object();
    const QJsonValue v = o.value(single ? "P_W" : "U_V");
    QVERIFY(v.isDouble());
    if (single)
        QCOMPARE(SingleBits(float(v.toDouble())), bits);
    else
        QCOMPARE(std::nearbyint(std::ldexp(v.toDouble(), exponent)), double(std::int32_t(bits)));
    QCOMPARE(v.toDouble(), r[QuantityMain].si); // the plot's double is the file's number
    QCOMPARE(o.value("time").toString(), QStringLiteral("2026-12-15T14:03:07.215+03:00"));
    QCOMPARE(o.value("address").toInt(), 1);
    QCOMPARE(o.value("status").toString(), QStringLiteral("00E0"));
}

void TestMqttFormat::passwordFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("warning");

    QTest::newRow("one line, owner only") << QByteArray("s3cr3t\n") << 0600 << QByteArray("s3cr3t") << false << false;
    QTest::newRow("no line end") << QByteArray("s3cr3t") << 0400 << QByteArray("s3cr3t") << false << false;
    QTest::newRow("CR LF") << QByteArray("s3cr3t\r\n") << 0600 << QByteArray("s3cr3t") << false << false;
    QTest::newRow("first line only") << QByteArray("pw one\nsecond\n") << 0600 << QByteArray("pw one") << false
                                     << false;
    QTest::newRow("spaces are part of it") << QByteArray(" a b \n") << 0600 << QByteArray(" a b ") << false << false;
    QTest::newRow("group may read") << QByteArray("s3cr3t\n") << 0640 << QByteArray("s3cr3t") << false << true;
    QTest::newRow("others may read") << QByteArray("s3cr3t\n") << 0604 << QByteArray("s3cr3t") << false << true;
    QTest::newRow("everybody may read") << QByteArray("s3cr3t\n") << 0644 << QByteArray("s3cr3t") << false << true;
    QTest::newRow("group may only write") << QByteArray("s3cr3t\n") << 0620 << QByteArray("s3cr3t") << false
                                          << false;
    QTest::newRow("empty") << QByteArray() << 0600 << QByteArray() << true << false;
    QTest::newRow("empty first line") << QByteArray("\nlater\n") << 0600 << QByteArray() << true << false;
    QTest::newRow("too long") << QByteArray(5000, 'x') << 0600 << QByteArray() << true << false;
}

void TestMqttFormat::passwordFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QByteArray, password);
    QFETCH(bool, error);
    QFETCH(bool, warning);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("password"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    QFile::Permissions p;
    if (mode & 0400) p |= QFile::ReadOwner;
    if (mode & 0200) p |= QFile::WriteOwner;
    if (mode & 0040) p |= QFile::ReadGroup;
    if (mode & 0020) p |= QFile::WriteGroup;
    if (mode & 0004) p |= QFile::ReadOther;
    QVERIFY(QFile::setPermissions(path, p));

    const PasswordFile r = ReadMqttPasswordFile(path);
    QCOMPARE(r.error.isEmpty(), !error);
    if (!error)
        QCOMPARE(r.password, password);
    QCOMPARE(r.warning.isEmpty(), !warning);
    if (warning)
        QVERIFY(r.warning.contains(path));
    // Whatever it says, it never says the password.
    if (!content.isEmpty() && content.size() < 100) {
        QVERIFY(!r.error.toUtf8().contains(content.trimmed()));
        QVERIFY(!r.warning.toUtf8().contains(content.trimmed()));
    }
}

void TestMqttFormat::passwordFileMissing()
{
    QTemporaryDir dir;
    const PasswordFile r = ReadMqttPasswordFile(dir.filePath(QStringLiteral("nothing-here")));
    QVERIFY(r.password.isEmpty());
    QVERIFY(r.error.contains(QStringLiteral("nothing-here")));
}

void TestMqttFormat::host_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("name") << "broker.local" << true << "broker.local" << 0;
    QTest::newRow("name and port") << "broker.local:1884" << true << "broker.local" << 1884;
    QTest::newRow("IPv4 and port") << "127.0.0.1:8883" << true << "127.0.0.1" << 8883;
    QTest::newRow("IPv6 in brackets") << "[::1]" << true << "::1" << 0;
    QTest::newRow("IPv6 and port") << "[fe80::1]:1883" << true << "fe80::1" << 1883;
    QTest::newRow("bare IPv6") << "fe80::1" << true << "fe80::1" << 0;
    QTest::newRow("port 65535") << "h:65535" << true << "h" << 65535;
    QTest::newRow("port 0") << "h:0" << false << "" << 0;
    QTest::newRow("port too big") << "h:65536" << false << "" << 0;
    QTest::newRow("port not a number") << "h:mqtt" << false << "" << 0;
    QTest::newRow("empty port") << "h:" << false << "" << 0;
    QTest::newRow("no host") << ":1883" << false << "" << 0;
    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1" << false << "" << 0;
    QTest::newRow("junk after bracket") << "[::1]x" << false << "" << 0;
}

void TestMqttFormat::host()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString h = QStringLiteral("unchanged");
    int p = -1;
    QCOMPARE(ParseMqttHost(text, &h, &p), ok);
    if (ok) {
        QCOMPARE(h, host);
        QCOMPARE(p, port);
    }
}

void TestMqttFormat::defaultPrefix()
{
    const QString host = QSysInfo::machineHostName();
    QVERIFY(!host.isEmpty());
    QVERIFY(!host.contains(u'/'));
    QCOMPARE(DefaultMqttTopicPrefix(0), QStringLiteral("polvek/") + host + QStringLiteral("/0"));
    QCOMPARE(DefaultMqttTopicPrefix(255), QStringLiteral("polvek/") + host + QStringLiteral("/255"));
}

void TestMqttFormat::port_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain, default") << 0 << "" << 1883;
    QTest::newRow("TLS, default") << 0 << "/etc/ssl/ca.pem" << 8883;
    QTest::newRow("plain, given") << 1884 << "" << 1884;
    QTest::newRow("TLS, given") << 443 << "/etc/ssl/ca.pem" << 443;
}

void TestMqttFormat::port()
{
    QFETCH(int, port);
    QFETCH(QString, caFile);
    QFETCH(int, expected);
    MqttSettings s;
    s.port = port;
    s.caFile = caFile;
    QCOMPARE(s.effectivePort(), expected);
}

// The client library is loaded when first asked for, once; one that cannot be
// loaded is said with the system's reason and its name.
void TestMqttFormat::clientLibrary()
{
    QString error;
    const MosquittoCalls *calls = Mosquitto(&error);
    QVERIFY2(calls, qPrintable(error));
    QCOMPARE(Mosquitto(), calls);
    QCOMPARE(calls->pub_topic_check("lab/3/reading"), int(MOSQ_ERR_SUCCESS));
    QCOMPARE(calls->pub_topic_check("lab/+/reading"), int(MOSQ_ERR_INVAL));

    MosquittoCalls missing{};
    QVERIFY(!LoadMosquitto(QStringLiteral("polvek-no-such-client"), 1, &missing, &error));
    QVERIFY2(error.contains(QLatin1String("polvek-no-such-client")), qPrintable(error));
}

void TestMqttFormat::caFileRead_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("certificate");
    // Made for this test: a self-signed Ed25519 certificate.
    const QByteArray certificate = QByteArrayLiteral(
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBSDCB+6ADAgECAhRIPze/R2oZbdx32jzi1zcISDjdqjAFBgMrZXAwGTEXMBUG\n"
    "A1UEAwwOcG9sdmVrIHRlc3QgQ0EwIBcNMjYxMjE4MDkzMDU2WhgPMjEyNjExMjQw\n"
    "OTMwNTZaMBkxFzAVBgNVBAMMDnBvbHZlayB0ZXN0IENBMCowBQYDK2VwAyEAOBqP\n"
    "OzrPtuKw7HP0GcMPTZaw8YJGflHIfnjkw8zX7oajUzBRMB0GA1UdDgQWBBSFN43s\n"
    "RbqMzaGfE5Y2thMEhuAYEjAfBgNVHSMEGDAWgBSFN43sRbqMzaGfE5Y2thMEhuAY\n"
    "EjAPBgNVHRMBAf8EBTADAQH/MAUGAytlcANBABwiGXaAIvjODklnxwx/SldBgjDH\n"
    "6DEQndJ2S7MzZ/DYIQQ4ZEHQFlnVjhkzdemyP8N8coeeRblMShCzF4b3DQE=\n"
    "-----END CERTIFICATE-----\n"
    );
    const QByteArray key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                           "-----END PRIVATE KEY-----\n";
    QTest::newRow("a certificate") << certificate << true;
    QTest::newRow("a key, then the certificate") << key + certificate << true;
    QTest::newRow("a key only") << key << false;
    QTest::newRow("the certificate, its body cut") << certificate.left(200) + "\n-----END CERTIFICATE-----\n" << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// Read by the OpenSSL the client library brings, as it will read the file.
void TestMqttFormat::caFileRead()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, certificate);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ca.pem"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    QString error;
    const std::optional<bool> read = OpenSslReadsCertificate(path, &error);
    QVERIFY2(read.has_value(), qPrintable(error));
    QCOMPARE(*read, certificate);
    QVERIFY(!OpenSslReadsCertificate(dir.filePath(QStringLiteral("none.pem"))).value_or(true));
}

QTEST_GUILESS_MAIN(TestMqttFormat)
#include "test_mqtt_format.moc"
