// The simulated instrument on a real pseudo-terminal, read through link's Qt
// serial line, and the polvek-sim command. Waits use wide bounds only.

#include "Instrument.h"
#include "PtyServer.h"

#include <Codec.h>
#include <QtSerialLine.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace polvek;
using namespace polvek::sim;

namespace {

std::array<std::uint8_t, 11> Request(int address, char command, int param = 0)
{
    std::array<std::uint8_t, 11> f{0x10, std::uint8_t(address), std::uint8_t(command), std::uint8_t(param)};
    unsigned sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum += f[std::size_t(i)];
    f[9] = std::uint8_t(sum);
    f[10] = 0x16;
    return f;
}

// Reads until n bytes have come or ms have passed; each read waits its own line timeout.
QByteArray ReadFor(SerialLine &line, int n, int ms)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    std::uint8_t buf[64];
    while (got.size() < n && clock.elapsed() < ms) {
        const int r = line.read(buf, int(std::min<qsizetype>(n - got.size(), sizeof buf)));
        got.append(reinterpret_cast<const char *>(buf), r);
        if (line.lost())
            break;
    }
    return got;
}

} // namespace

class TestSimPty : public QObject {
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
    void lateReplyKeepsOrder();
    void command();
    void commandRejects_data();
    void commandRejects();
};

void TestSimPty::exchange_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("fast") << false;
    QTest::newRow("9600 baud") << true;
}

void TestSimPty::exchange()
{
    QFETCH(bool, paced);
    Instrument inst(5, 2);
    inst.setPaced(paced);
    inst.hold(1, 230.5);
    PtyServer server(inst);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY(server.running());
    QVERIFY(server.slavePath().startsWith(QLatin1String("/dev/")));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyKR"));
    QVERIFY2(server.makeLink(link, &error), qPrintable(error));
    QCOMPARE(QFileInfo(link).symLinkTarget(), server.slavePath());
    // A second link replaces the first only when it is a symlink.
    QVERIFY(server.makeLink(link, &error));
    QFile plain(dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(!server.makeLink(plain.fileName(), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(QFileInfo(plain.fileName()).isFile());

    QtSerialLine line;
    QVERIFY2(line.open(link), qPrintable(line.openError()));
    for (int round = 0; round < 2; ++round) {
        const auto request = Request(2, 'R', 1);
        line.discardInput();
        QVERIFY(line.write(request.data(), 11));
        // A whole reply comes within one read's own limit (153 ms for 13 bytes).
        std::uint8_t reply[13] = {};
        QCOMPARE(line.read(reply, 13), 13);
        QCOMPARE(int(GetU16(&reply[3])), int(inst.statusWord()));
        QCOMPARE(DecodeValue(std::int32_t(GetU32(&reply[5])), std::int16_t(GetU16(&reply[9]))), 230.5);
    }
    QCOMPARE(inst.frames().size(), std::size_t(2));

    // The program closing and reopening its port does not disturb the server.
    line.close();
    QVERIFY(line.open(server.slavePath()));
    const auto request = Request(2, 'R', 0);
    QVERIFY(line.write(request.data(), 11));
    QCOMPARE(ReadFor(line, 13, 2000).size(), 13);

    server.stop();
    QVERIFY(!server.running());
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
    // To the program the instrument is unplugged.
    std::uint8_t buf[13];
    QVERIFY(line.lost() || line.read(buf, 13) == 0);
}

void TestSimPty::lateReplyKeepsOrder()
{
    // A reply held back for a second must not hold up reading the next request,
    // and replies still leave in order.
    Instrument inst(7, 0);
    inst.hold(0, 1.0);
    PtyServer server(inst);
    QVERIFY(server.start());
    QtSerialLine line;
    QVERIFY(line.open(server.slavePath()));

    inst.setFault({Fault::Late, 0, 1000});
    const auto first = Request(0, 'R', 0);
    QVERIFY(line.write(first.data(), 11));
    QTRY_COMPARE_WITH_TIMEOUT(int(inst.frames().size()), 1, 5000);
    inst.setFault({});
    inst.hold(0, 2.0);
    const auto second = Request(0, 'R', 0);
    QVERIFY(line.write(second.data(), 11));
    QTRY_COMPARE_WITH_TIMEOUT(int(inst.frames().size()), 2, 5000);
    QCOMPARE(inst.repliesSent(), 2);

    const QByteArray replies = ReadFor(line, 26, 10000);
    QCOMPARE(replies.size(), 26);
    const auto *r = reinterpret_cast<const std::uint8_t *>(replies.constData());
    QCOMPARE(SingleFromBits(GetU32(r + 5)), 1.0f);
    QCOMPARE(SingleFromBits(GetU32(r + 13 + 5)), 2.0f);
}

void TestSimPty::command()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyKR0"));
    QProcess sim;
    sim.start(QStringLiteral(POLVEK_SIM_EXE),
              {QStringLiteral("--model"), QStringLiteral("KR-31"), QStringLiteral("--address"), QStringLiteral("4"),
               QStringLiteral("--link"), link, QStringLiteral("--verbose")});
    QVERIFY(sim.waitForStarted(10000));
    QVERIFY(sim.waitForReadyRead(10000));
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 10000);
    const QString banner = QString::fromUtf8(sim.readLine()).trimmed();
    const QRegularExpression expected(QStringLiteral("^polvek-sim: KR-31 at address 4 on (/dev/\\S+) \\(link (.+)\\)$"));
    const auto match = expected.match(banner);
    QVERIFY2(match.hasMatch(), qPrintable(banner));
    QCOMPARE(match.captured(2), link);
    QCOMPARE(QFileInfo(link).symLinkTarget(), match.captured(1));

    QtSerialLine line;
    QVERIFY(line.open(link));
    const auto request = Request(4, 'R', 0);
    QVERIFY(line.write(request.data(), 11));
    const QByteArray reply = ReadFor(line, 13, 5000);
    QCOMPARE(reply.size(), 13);
    // KR-31 family bits, answered at address 4.
    QCOMPARE(int(reply[1]), 4);
    QCOMPARE(reply[3] & 0x60, 0x40);
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 10000);
    QCOMPARE(QString::fromUtf8(sim.readLine()).trimmed(), QStringLiteral("<- 10 04 52 00 00 00 00 00 00 56 16"));

    sim.terminate();   // SIGTERM
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
    std::uint8_t buf[13];
    QVERIFY(line.lost() || line.read(buf, 13) == 0);
}

void TestSimPty::commandRejects_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown model") << QStringList{"--model", "KR-99"};
    QTest::newRow("address too big") << QStringList{"--address", "256"};
    QTest::newRow("unknown fault") << QStringList{"--fault", "loud"};
    QTest::newRow("short of 13") << QStringList{"--fault", "short:13"};
    QTest::newRow("late without delay") << QStringList{"--fault", "late"};
    QTest::newRow("unknown option") << QStringList{"--baud", "19200"};
}

void TestSimPty::commandRejects()
{
    QFETCH(QStringList, args);
    QProcess sim;
    sim.start(QStringLiteral(POLVEK_SIM_EXE), args);
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QVERIFY(sim.exitCode() != 0);
    QVERIFY(!sim.readAllStandardError().isEmpty());
    QVERIFY(sim.readAllStandardOutput().isEmpty());
}

QTEST_GUILESS_MAIN(TestSimPty)
#include "test_sim_pty.moc"
