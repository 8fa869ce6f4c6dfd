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

// Builds the 11-byte request: start byte 0x10, address, command, parameter, five zero bytes,
// checksum, end byte 0x16. Request(4, 'R', 0) sums 0x04 + 0x52 = 0x56, giving 10 04 52 00 00 00 00
// 00 00 56 16, the same bytes the verbose output is checked against in command().
std::array<std::uint8_t, 11> Request(int address, char command, int param = 0)
{
    std::array<std::uint8_t, 11> f{0x10, std::uint8_t(address), std::uint8_t(command), std::uint8_t(param)};
    unsigned sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum += f[std::size_t(i)];
    // Only the low eight bits of the sum are sent. For address 255 and 'R' the sum is 255 + 82 =
    // 337, so the byte on the wire is 81.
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
    // The clock is checked only between reads, so the call can overrun ms by one read's own
    // timeout. Asking for no more than n - got.size() leaves bytes past n on the line for the next
    // reader.
    while (got.size() < n && clock.elapsed() < ms) {
        const int r = line.read(buf, int(std::min<qsizetype>(n - got.size(), sizeof buf)));
        got.append(reinterpret_cast<const char *>(buf), r);
        // A line that has gone away will bring nothing more, so what has come so far is returned
        // without waiting out ms.
        if (line.lost())
            break;
    }
    return got;
}

// Checks a reply, not a request: bytes 1 to 10 are summed and the low eight bits compared with
// byte 11. The reply must hold at least 12 bytes, so callers test for size 13 first and rely on &&
// to stop there.
bool SumRight(const QByteArray &r)
{
    unsigned sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum += std::uint8_t(r[i]);
    return std::uint8_t(r[11]) == std::uint8_t(sum);
}

// One request, its reply (wide bound).
QByteArray Exchange(SerialLine &line, int address, int ms = 2000)
{
    // Left-over bytes from an earlier reply or from noise would otherwise be taken for the start
    // of this reply.
    line.discardInput();
    const auto request = Request(address, 'R', 0);
    if (!line.write(request.data(), 11))
        return {};
    // Silence costs the full ms, because ReadFor keeps waiting while fewer than 13 bytes have
    // come. Callers that expect no answer therefore pass 300 instead of the default 2000. An empty
    // result means either silence or a failed write.
    return ReadFor(line, 13, ms);
}

// Starts polvek-sim and reads its banner line.
bool StartSim(QProcess &sim, const QStringList &args, QString *banner)
{
    sim.start(QStringLiteral(POLVEK_SIM_EXE), args);
    if (!sim.waitForStarted(10000))
        return false;
    QElapsedTimer clock;
    clock.start();
    // Output may arrive in pieces, so this waits for a whole line and not just for some bytes. On
    // timeout the banner stays empty or partial, and an empty one makes StartSim fail.
    while (!sim.canReadLine() && clock.elapsed() < 10000)
        sim.waitForReadyRead(100);
    *banner = QString::fromUtf8(sim.readLine()).trimmed();
    return !banner->isEmpty();
}

// Takes the device path from the end of a banner, so " ... at address 6 on /dev/pts/3" gives
// "/dev/pts/3". The pattern is anchored at the end, so a banner that goes on with "(link ...)"
// does not match and gives an empty string; command() has its own pattern for that form.
QString PtyOf(const QString &banner)
{
    return QRegularExpression(QStringLiteral(" on (/dev/\\S+)$")).match(banner).captured(1);
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the test of the same name. The class holds no data: each test builds its own instrument
// and server, or starts its own process, so none depends on what another left behind.
class TestSimPty : public QObject {
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
    void lateReplyKeepsOrder();
    void lateByReadLimit_data();
    void lateByReadLimit();
    void twoInstruments();
    void command();
    void commandRejects_data();
    void commandRejects();
    void commandVersionAndHelp();
    void commandAlso();
    void commandFaultFromStandardInput();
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
    // The second argument is the address, which is why the requests below go to 2.
    Instrument inst(5, 2);
    inst.setPaced(paced);
    inst.hold(1, 230.5);
    // The server is declared after the instrument it refers to, so it is destroyed first. Keep
    // that order in the other tests too.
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
    // An ordinary file at the link's path must be refused with an error text and must still be
    // there afterwards, so a mistyped path cannot cost the user a file.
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
        // One read call must deliver everything, also when paced: at ten bits a byte and 9600
        // baud, 13 bytes take about 14 ms.
        QCOMPARE(line.read(reply, 13), 13);
        QCOMPARE(int(GetU16(&reply[3])), int(inst.statusWord()));
        // For this instrument the value is in two parts, a signed 32-bit number in bytes 5 to 8
        // and a signed 16-bit number in bytes 9 and 10, which DecodeValue puts together. It must
        // give back exactly the 230.5 held for parameter 1.
        QCOMPARE(DecodeValue(std::int32_t(GetU32(&reply[5])), std::int16_t(GetU16(&reply[9]))), 230.5);
    }
    QCOMPARE(inst.frames().size(), std::size_t(2));

    // The program closing and reopening its port does not disturb the server.
    line.close();
    // This time the port is opened by its own path instead of through the link, so both names are
    // shown to work.
    QVERIFY(line.open(server.slavePath()));
    const auto request = Request(2, 'R', 0);
    QVERIFY(line.write(request.data(), 11));
    QCOMPARE(ReadFor(line, 13, 2000).size(), 13);

    server.stop();
    QVERIFY(!server.running());
    // Both checks are needed. QFileInfo::exists follows a symlink and is false for one whose
    // target has gone, so only isSymLink would notice a dangling link left behind.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
    // To the program the instrument is unplugged.
    std::uint8_t buf[13];
    // The loss may be noticed at once or only show as a read that brings nothing, so either
    // outcome passes.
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

    // The last number is the delay in milliseconds.
    inst.setFault({Fault::Late, 0, 1000});
    const auto first = Request(0, 'R', 0);
    QVERIFY(line.write(first.data(), 11));
    // The fault and the held value may change only after the first request has been taken in.
    // Changed sooner, they could apply to the first reply, which must be late and carry 1.0.
    QTRY_COMPARE_WITH_TIMEOUT(int(inst.frames().size()), 1, 5000);
    inst.setFault({});
    inst.hold(0, 2.0);
    const auto second = Request(0, 'R', 0);
    QVERIFY(line.write(second.data(), 11));
    QTRY_COMPARE_WITH_TIMEOUT(int(inst.frames().size()), 2, 5000);
    // Checked before anything is read from the line: a reply counts as sent once the instrument
    // has produced it, even if the server is still holding it back.
    QCOMPARE(inst.repliesSent(), 2);

    const QByteArray replies = ReadFor(line, 26, 10000);
    QCOMPARE(replies.size(), 26);
    const auto *r = reinterpret_cast<const std::uint8_t *>(replies.constData());
    // This instrument sends its value as the bits of a single-precision float in bytes 5 to 8,
    // unlike the two-part value in exchange(). The second reply starts 13 bytes further on.
    QCOMPARE(SingleFromBits(GetU32(r + 5)), 1.0f);
    QCOMPARE(SingleFromBits(GetU32(r + 13 + 5)), 2.0f);
}

void TestSimPty::lateByReadLimit_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("nextAfterMs");   // when the next request goes out
    QTest::addColumn<int>("nextDelayMs");   // and how late its reply is
    // The link gives up a 13-byte read after 153 ms and asks the next question.
    QTest::newRow("160, next answered at once") << 160 << 100 << 0;
    // In each row the next request goes out before the first reply is due. Here the first is due
    // at 160 ms and the second at about 120 + 160 = 280 ms. In the row above, the second is ready
    // at about 100 ms but has to wait behind the first until 160 ms.
    QTest::newRow("160, next late too") << 160 << 120 << 160;
    QTest::newRow("240, next answered at once") << 240 << 155 << 0;
    QTest::newRow("240, next late too") << 240 << 155 << 240;
}

void TestSimPty::lateByReadLimit()
{
    // A late reply goes out that long after its request arrived, and one still
    // on its way when the next request is answered comes first.
    QFETCH(int, delayMs);
    QFETCH(int, nextAfterMs);
    QFETCH(int, nextDelayMs);
    Instrument inst(7, 0);
    inst.hold(0, 1.0);
    inst.setFault({Fault::Late, 0, delayMs});
    PtyServer server(inst);
    QVERIFY(server.start());
    QtSerialLine line;
    QVERIFY(line.open(server.slavePath()));

    const auto request = Request(0, 'R', 0);
    QElapsedTimer clock;
    // Started before the write, so the measured time to the first reply can never be shorter than
    // the real one and the lower bound delayMs holds.
    clock.start();
    QVERIFY(line.write(request.data(), 11));
    // Nothing is due before the next request goes out, so the test need not read meanwhile.
    QTRY_COMPARE_WITH_TIMEOUT(int(inst.frames().size()), 1, 5000);
    // From here on the instrument answers with the second value and the second delay; the first
    // reply, already made, keeps 1.0 and its own delay.
    inst.hold(0, 2.0);
    inst.setFault({Fault::Late, 0, nextDelayMs});
    // The time already spent waiting is taken off: with 30 ms gone and nextAfterMs at 100, the
    // sleep is 70 ms.
    QTest::qSleep(int(std::max<qint64>(0, nextAfterMs - clock.elapsed())));
    // Taken before the write for the same reason as the clock's start: the request cannot arrive
    // before this moment, so sentNext + nextDelayMs is a true lower bound.
    const qint64 sentNext = clock.elapsed();
    QVERIFY(line.write(request.data(), 11));
    qint64 firstAt = -1, secondAt = -1;
    QByteArray got;
    while (got.size() < 26 && clock.elapsed() < 5000) {
        std::uint8_t b;
        if (line.read(&b, 1) == 1) {   // one byte at a time, to see when each came
            if (got.size() == 0)
                firstAt = clock.elapsed();
            // With 13 bytes already stored, the byte just read is the first of the second reply.
            if (got.size() == 13)
                secondAt = clock.elapsed();
            got.append(char(b));
        }
    }
    QCOMPARE(got.size(), 26);
    const auto *r = reinterpret_cast<const std::uint8_t *>(got.constData());
    QCOMPARE(SingleFromBits(GetU32(r + 5)), 1.0f);
    QCOMPARE(SingleFromBits(GetU32(r + 13 + 5)), 2.0f);
    const QString times = QStringLiteral("first %1 ms, next sent %2 ms, second %3 ms").arg(firstAt).arg(sentNext).arg(secondAt);
    // On a machine so slow that the first reply came before the next request went out, the overlap
    // would not have been tested, so the row fails instead of passing for nothing.
    QVERIFY2(sentNext < firstAt, qPrintable(times));   // the case under test
    QVERIFY2(firstAt >= delayMs && firstAt < delayMs + 150, qPrintable(times));
    // The second reply has two lower bounds, its own delay and its place behind the first. With a
    // first reply at 240 ms and a next request sent at 155 ms with no delay, the bound is 240, not
    // 155. No upper bound is set.
    QVERIFY2(secondAt >= std::max<qint64>(firstAt, sentNext + nextDelayMs), qPrintable(times));
}

void TestSimPty::twoInstruments()
{
    Instrument kr11(0, 1), kr40(7, 9);
    PtyServer server(kr11);
    server.addInstrument(&kr40);
    QVERIFY(server.start());
    QtSerialLine line;
    QVERIFY(line.open(server.slavePath()));
    // Addresses 0 and 255 belong to neither instrument, so a null answers pointer marks the rows
    // where the line must stay silent.
    const struct {
        int address;
        Instrument *answers;
    } rows[] = {{1, &kr11}, {9, &kr40}, {0, nullptr}, {255, nullptr}};
    for (const auto &row : rows) {
        const QByteArray reply = Exchange(line, row.address, row.answers ? 2000 : 300);
        if (!row.answers) {
            QCOMPARE(reply, QByteArray());
            continue;
        }
        QCOMPARE(reply.size(), 13);
        QCOMPARE(int(std::uint8_t(reply[1])), row.address);
        QCOMPARE(int(GetU16(reinterpret_cast<const std::uint8_t *>(reply.constData()) + 3)), int(row.answers->statusWord()));
    }
    QCOMPARE(kr11.repliesSent(), 1);
    QCOMPARE(kr40.repliesSent(), 1);
    // Both instruments see all four requests on the shared line, including those for other
    // addresses, but each answers only its own.
    QCOMPARE(kr11.frames().size(), std::size_t(4));
    QCOMPARE(kr40.frames().size(), std::size_t(4));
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
    // With --link the banner names the link after the device. The two captures let the test check
    // that the link really points at the device announced.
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
    // With --verbose the request is printed as hex after an arrow. The next line after the banner
    // must be exactly this one.
    QCOMPARE(QString::fromUtf8(sim.readLine()).trimmed(), QStringLiteral("<- 10 04 52 00 00 00 00 00 00 56 16"));

    // A process killed by the signal itself would be reported as a crash. A normal exit with code
    // 0, and the link gone, shows that the program handled SIGTERM and cleaned up.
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
    // A whole reply is 13 bytes, so a reply cut to 13 would not be short.
    QTest::newRow("short of 13") << QStringList{"--fault", "short:13"};
    QTest::newRow("late without delay") << QStringList{"--fault", "late"};
    QTest::newRow("unknown option") << QStringList{"--baud", "19200"};
    QTest::newRow("option without its value") << QStringList{"--model"};
    QTest::newRow("badsum outside the value") << QStringList{"--fault", "badsum:4"};
    QTest::newRow("unframed with a count") << QStringList{"--fault", "unframed:3"};
    QTest::newRow("jitter the wrong way round") << QStringList{"--fault", "late:600-100"};
    QTest::newRow("no fault for some replies") << QStringList{"--fault", "none/3"};
    QTest::newRow("a fault for no replies") << QStringList{"--fault", "badsum/0"};
    QTest::newRow("flood with no period") << QStringList{"--fault", "flood:0"};
    QTest::newRow("also without address") << QStringList{"--also", "KR-40"};
    QTest::newRow("also unknown model") << QStringList{"--also", "KR-99:3"};
    QTest::newRow("also address too big") << QStringList{"--also", "KR-11:256"};
    // Each address is fine on its own; the clash between the two is what must be refused.
    QTest::newRow("also at the main address") << QStringList{"--address", "3", "--also", "KR-11:3"};
    QTest::newRow("also with an unknown fault") << QStringList{"--also", "KR-11:7:loud"};
}

void TestSimPty::commandRejects()
{
    QFETCH(QStringList, args);
    QProcess sim;
    sim.start(QStringLiteral(POLVEK_SIM_EXE), args);
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    // Each bad command line must end the program by itself with code 2, one line on standard error
    // and nothing on standard output. A program that accepted the arguments would keep running and
    // fail the wait above.
    QCOMPARE(sim.exitCode(), 2);
    const QByteArray error = sim.readAllStandardError();
    QVERIFY2(error.startsWith("polvek-sim: ") && error.count('\n') == 1 && error.endsWith('\n'), error.constData());
    QVERIFY(sim.readAllStandardOutput().isEmpty());
}

void TestSimPty::commandVersionAndHelp()
{
    QProcess sim;
    sim.start(QStringLiteral(POLVEK_SIM_EXE), {QStringLiteral("--version")});
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 0);
    // Adjacent string literals are joined at compile time, so the version expected is the one this
    // test was built with.
    QCOMPARE(sim.readAllStandardOutput(), QByteArray("polvek-sim " POLVEK_VERSION "\n"));

    sim.start(QStringLiteral(POLVEK_SIM_EXE), {QStringLiteral("--help")});
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 0);
    const QString help = QString::fromUtf8(sim.readAllStandardOutput());
    // Only key words are looked for, so the help text can be reworded freely as long as these stay
    // in it.
    for (const char *word : {"--also", "--fault", "unframed", "badsum", "wrongaddr", "Standard input", "fault KIND"})
        QVERIFY2(help.contains(QLatin1String(word)), word);
}

void TestSimPty::commandAlso()
{
    QProcess sim;
    QString banner;
    // The second --also gives the model as a number: 7:200 is announced as KR-40 at address 200.
    // The last one adds a fault as a third part.
    QVERIFY(StartSim(sim, {QStringLiteral("--model"), QStringLiteral("KR-31"), QStringLiteral("--address"),
                           QStringLiteral("4"), QStringLiteral("--also"), QStringLiteral("KR-11:7"),
                           QStringLiteral("--also"), QStringLiteral("7:200"), QStringLiteral("--also"),
                           QStringLiteral("KR-12:9:silent")},
                     &banner));
    QVERIFY2(banner.startsWith(QLatin1String("polvek-sim: KR-31 at address 4, KR-11 at address 7, KR-40 at address "
                                             "200, KR-12 at address 9 on /dev/")),
             qPrintable(banner));
    QtSerialLine line;
    QVERIFY(line.open(PtyOf(banner)));
    // The family bits of each model's status word.
    const struct {
        int address;
        int familyMask, family;
    } rows[] = {{4, 0x60, 0x40}, {7, 0x1C, 0x04}, {200, 0x60, 0x20}};
    // The mask keeps only the bits that tell the family, so other status bits may change without
    // failing the test. For address 7, byte 3 masked with 0x1C must leave 0x04.
    for (const auto &row : rows) {
        const QByteArray reply = Exchange(line, row.address);
        QCOMPARE(reply.size(), 13);
        QCOMPARE(int(std::uint8_t(reply[1])), row.address);
        QCOMPARE(reply[3] & row.familyMask, row.family);
    }
    // Nothing is configured at address 5, so this is plain silence, while address 9 has an
    // instrument that is told not to answer.
    QCOMPARE(Exchange(line, 5, 300), QByteArray());
    QCOMPARE(Exchange(line, 9, 300), QByteArray()); // its own fault: silent
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 0);
}

void TestSimPty::commandFaultFromStandardInput()
{
    QProcess sim;
    QString banner;
    QVERIFY(StartSim(sim, {QStringLiteral("--address"), QStringLiteral("6"), QStringLiteral("--fault"),
                           QStringLiteral("unframed")},
                     &banner));
    QtSerialLine line;
    QVERIFY(line.open(PtyOf(banner)));
    // What each fault leaves on the wire, checked here from the bytes alone.
    const auto framed = [](const QByteArray &r) {
        return r.size() == 13 && std::uint8_t(r[0]) == 0x10 && r[1] == 6 && r[2] == 'R' && SumRight(r)
            && std::uint8_t(r[12]) == 0x16;
    };
    // The unframed reply keeps its length of 13 but must differ in every part that framed checks:
    // start, address, command, sum and end.
    QByteArray r = Exchange(line, 6);
    QVERIFY(r.size() == 13 && std::uint8_t(r[0]) != 0x10 && r[1] != 6 && r[2] != 'R' && !SumRight(r)
            && std::uint8_t(r[12]) != 0x16);

    // Sends a command and waits for its answer line, so the new fault is in force before the next
    // exchange. The check macros return from this lambda only: after a failure the test is marked
    // failed but the lines after the call still run.
    const auto say = [&](const char *command, const QString &answer) {
        sim.write(command);
        QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 10000);
        QCOMPARE(QString::fromUtf8(sim.readLine()).trimmed(), answer);
    };
    say("fault badsum\n", QStringLiteral("polvek-sim: fault badsum"));
    r = Exchange(line, 6);
    QVERIFY(r.size() == 13 && std::uint8_t(r[0]) == 0x10 && r[1] == 6 && !SumRight(r));
    say("fault wrongaddr\n", QStringLiteral("polvek-sim: fault wrongaddr"));
    r = Exchange(line, 6);
    // The reply names address 7 instead of 6, and its sum is right for the changed address. Only a
    // comparison of addresses can tell it is wrong.
    QVERIFY(r.size() == 13 && r[1] == 7 && SumRight(r));
    // The blank line and the comment must give no answer. If either did, the line read here would
    // not be the one for "fault none".
    say("\n# a comment\nfault none\n", QStringLiteral("polvek-sim: fault none"));
    QVERIFY(framed(Exchange(line, 6)));
    // A fault for the next reply only.
    say("fault badsum/1\n", QStringLiteral("polvek-sim: fault badsum/1"));
    r = Exchange(line, 6);
    QVERIFY(r.size() == 13 && r[1] == 6 && !SumRight(r));
    // After its one reply the counted fault has run out, and replies are whole again with no
    // further command.
    QVERIFY(framed(Exchange(line, 6)));
    say("fault late:100-600\n", QStringLiteral("polvek-sim: fault late:100-600"));
    say("fault flood:50\n", QStringLiteral("polvek-sim: fault flood:50"));
    // Noise comes unasked.
    line.discardInput();
    QByteArray noise;
    // Any byte at all is enough. Each try adds to noise, so bytes from one try are not lost if the
    // condition is evaluated again.
    QTRY_VERIFY_WITH_TIMEOUT((noise += ReadFor(line, 64, 100)).size() > 0, 10000);
    say("fault none\n", QStringLiteral("polvek-sim: fault none"));

    // A bad line is reported and changes nothing; the end of standard input ends nothing.
    sim.write("fault loud\n");
    // Standard error is gathered over several tries because the message may arrive in pieces, and
    // each read empties what it returns.
    QByteArray error;
    QTRY_VERIFY_WITH_TIMEOUT((error += sim.readAllStandardError()).contains("polvek-sim: bad fault loud"), 10000);
    sim.closeWriteChannel();
    // Gives the program time to notice the end of its input, so that an exit caused by it would
    // show in the state checked next.
    QTest::qWait(100);
    QCOMPARE(sim.state(), QProcess::Running);
    // A whole reply shows both that the bad line left "fault none" in force and that the program
    // still serves the line without standard input.
    QVERIFY(framed(Exchange(line, 6)));
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 0);
}

// The guiless main sets up a QCoreApplication, so the tests have an event loop for QProcess and
// the timed checks but need no display.
QTEST_GUILESS_MAIN(TestSimPty)
#include "test_sim_pty.moc"
