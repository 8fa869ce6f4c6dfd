// The serial line over a real pseudo-terminal with the simulated instrument:
// the read timeouts, short and late replies.
#include "DeviceLink.h"
#include "Instrument.h"
#include "PtyServer.h"
#include "QtSerialLine.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

using namespace polvek;

namespace {

double ReplyValue(const DeviceLink &link)
{
    const ReplyBytes &r = link.ReplyBuffer();
    return DecodeValue(std::int32_t(GetU32(&r[Frame::Value])), std::int16_t(GetU16(&r[Frame::Exponent])));
}

struct PtyLink {
    explicit PtyLink(int model = 0) : instrument(model, 0), server(instrument), port(line), link(port)
    {
        QString error;
        if (!server.start(&error))
            qFatal("pty: %s", qPrintable(error));
        port.selectedPath = [this] { return server.slavePath(); };
        port.OpenPort();
    }
    // One R request for quantity 0; returns how long it took in ms.
    qint64 exchange()
    {
        QElapsedTimer clock;
        clock.start();
        link.SendFrame(Request::Read(0, 0));
        link.ReadReply();
        return clock.elapsed();
    }

    sim::Instrument instrument;
    sim::PtyServer server;
    QtSerialLine line;
    ComPort port;
    DeviceLink link;
};

} // namespace

class TestLinePty : public QObject {
    Q_OBJECT

private slots:
    void promptReplyCostsNoTimeout_data()
    {
        QTest::addColumn<bool>("paced");
        QTest::newRow("at once") << false;
        QTest::newRow("9600 baud pacing") << true;
    }
    void promptReplyCostsNoTimeout()
    {
        QFETCH(bool, paced);
        PtyLink p;
        p.instrument.setPaced(paced);
        p.instrument.hold(0, 1.25);
        const qint64 ms = p.exchange();
        QCOMPARE(p.link.BytesRead(), 13);
        QVERIFY(p.link.ReplyComplete());
        QCOMPARE(ReplyValue(p.link), 1.25);
        // Far below the 153 ms limit a lost byte would cost.
        QVERIFY2(ms < 120, qPrintable(QString::number(ms)));
    }

    void silentLineGivesUpAfterTheTotalTimeout()
    {
        PtyLink p;
        p.instrument.setFault({sim::Fault::Silent});
        const qint64 ms = p.exchange();
        QCOMPARE(p.link.BytesRead(), 0);
        // 11 x 13 + 10 = 153 ms, once, not a multiple of it.
        QVERIFY2(ms >= 140 && ms < 290, qPrintable(QString::number(ms)));
    }

    void shortReplyKeepsTheTail()
    {
        PtyLink p;
        p.instrument.hold(0, 3.0);
        p.exchange();
        const auto before = p.link.ReplyBuffer();
        QVERIFY(p.link.ReplyComplete());
        p.instrument.setFault({sim::Fault::Short, 5});
        p.instrument.hold(0, -7.5);
        const qint64 ms = p.exchange();
        QCOMPARE(p.link.BytesRead(), 5);
        QVERIFY(!p.link.ReplyComplete());
        // The first five bytes are new, the rest is the previous reply.
        for (int i = 5; i < 13; ++i)
            QCOMPARE(p.link.ReplyBuffer()[std::size_t(i)], before[std::size_t(i)]);
        QCOMPARE(p.link.LastReply(), before);
        // The gap after the fifth byte ends the read early.
        QVERIFY2(ms < 140, qPrintable(QString::number(ms)));
    }

    void lateReplyIsNotTakenForTheNextOne()
    {
        PtyLink p;
        p.instrument.hold(0, 11.0);
        p.instrument.setFault({sim::Fault::Late, 0, 220});
        p.exchange();
        QCOMPARE(p.link.BytesRead(), 0);
        QTest::qWait(150); // the late reply to the first request arrives now
        p.instrument.setFault({});
        p.instrument.hold(0, 22.0);
        p.exchange();
        QVERIFY(p.link.ReplyComplete());
        QCOMPARE(ReplyValue(p.link), 22.0);
    }

    void unpluggedLineIsLost()
    {
        PtyLink p;
        p.exchange();
        QVERIFY(p.link.ReplyComplete());
        p.server.stop();
        p.exchange();
        QVERIFY(!p.link.ReplyComplete());
        QVERIFY(p.link.LineLost());
    }

    // A pause between two bytes longer than the read interval (15 ms) ends the
    // read; a pause shorter than it does not. Raw pty, no simulated instrument.
    void readIntervalEndsARead_data()
    {
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<int>("expected");
        QTest::newRow("40 ms pause: cut after the first part") << 40 << 5;
        QTest::newRow("no pause: whole") << 0 << 13;
    }
    void readIntervalEndsARead()
    {
        QFETCH(int, pauseMs);
        QFETCH(int, expected);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        QtSerialLine line;
        QVERIFY2(line.open(QString::fromLocal8Bit(ptsname(master))), qPrintable(line.openError()));
        std::thread writer([&] {
            const char first[5] = {1, 2, 3, 4, 5};
            const char rest[8] = {6, 7, 8, 9, 10, 11, 12, 13};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            [[maybe_unused]] ssize_t w = ::write(master, first, sizeof first);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            w = ::write(master, rest, sizeof rest);
        });
        std::uint8_t buf[13] = {};
        const int got = line.read(buf, 13);
        writer.join();
        line.close();
        ::close(master);
        QCOMPARE(got, expected);
        QCOMPARE(int(buf[0]), 1);
    }

    // A write the far end does not take in time fails with the system's
    // reason, the line is not lost, and what did not go out never goes out
    // later: once the far end reads again, only the next frame arrives.
    void writeThatCannotGoOut()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        QtSerialLine line;
        QVERIFY2(line.open(QString::fromLocal8Bit(ptsname(master))), qPrintable(line.openError()));
        const std::uint8_t frame[11] = {0x10, 1, 'R', 0, 0, 0, 0, 0, 0, 0x53, 0x16};
        // Nobody reads the master: the pty's buffers fill, then a write cannot finish.
        int written = 0;
        while (line.write(frame, 11) && written < 1000000)
            ++written;
        QVERIFY(written < 1000000);
        QVERIFY(!line.writeError().isEmpty());
        QVERIFY(!line.lost());
        // Drain the master, then one more frame: it is the only thing that follows.
        char buf[4096];
        while (::read(master, buf, sizeof buf) > 0) {
        }
        const std::uint8_t next[11] = {0x10, 2, 'P', 5, 0, 0, 0, 0, 0, 0x57, 0x16};
        QVERIFY2(line.write(next, 11), qPrintable(line.writeError()));
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < 11 && clock.elapsed() < 5000) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                got.append(buf, int(n));
            else
                QTest::qWait(5);
        }
        QTest::qWait(50);
        const ssize_t late = ::read(master, buf, sizeof buf);
        if (late > 0)
            got.append(buf, int(late));
        QCOMPARE(got.toHex(' '), QByteArray(reinterpret_cast<const char *>(next), 11).toHex(' '));
        line.close();
        ::close(master);
    }

    // Bytes that came while the event loop ran (the port takes them in then,
    // unasked) are read, taken and dropped like any others; a discard drops
    // them too, so they never pass for the reply to the next request.
    void bytesTakenInWhileIdle_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("read") << QStringLiteral("read");
        QTest::newRow("take what has come") << QStringLiteral("available");
        QTest::newRow("drop until quiet") << QStringLiteral("quiet");
        QTest::newRow("discard before a request") << QStringLiteral("discard");
    }
    void bytesTakenInWhileIdle()
    {
        QFETCH(QString, operation);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        QtSerialLine line;
        QVERIFY2(line.open(QString::fromLocal8Bit(ptsname(master))), qPrintable(line.openError()));
        const std::uint8_t early[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        QCOMPARE(::write(master, early, sizeof early), ssize_t(sizeof early));
        QTest::qWait(100);
        std::uint8_t buf[64] = {};
        int got = 0;
        QByteArray expected(reinterpret_cast<const char *>(early), sizeof early);
        if (operation == QLatin1String("read")) {
            got = line.read(buf, 13);
        } else if (operation == QLatin1String("available")) {
            got = line.readAvailable(buf, int(sizeof buf));
        } else if (operation == QLatin1String("quiet")) {
            got = line.discardUntilQuiet(15, 500, buf, int(sizeof buf), 0);
        } else {
            line.discardInput();
            const std::uint8_t reply[3] = {20, 21, 22};
            QCOMPARE(::write(master, reply, sizeof reply), ssize_t(sizeof reply));
            got = line.read(buf, 3);
            expected = QByteArray(reinterpret_cast<const char *>(reply), sizeof reply);
        }
        QVERIFY(!line.lost());
        line.close();
        ::close(master);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buf), got).toHex(' '), expected.toHex(' '));
    }

    // The far end goes away while the line waits for input: the line is lost
    // at once, not when the wait's own limit is up.
    void hangUpWhileWaitingIsALostLine()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        QtSerialLine line;
        QVERIFY2(line.open(QString::fromLocal8Bit(ptsname(master))), qPrintable(line.openError()));
        std::thread closer([master] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::close(master);
        });
        std::uint8_t buf[13] = {};
        QElapsedTimer clock;
        clock.start();
        const int got = line.discardUntilQuiet(100, 5000, buf, 13, 5000); // up to 5 s for a first byte
        const qint64 ms = clock.elapsed();
        closer.join();
        QCOMPARE(got, 0);
        QVERIFY(line.lost());
        QVERIFY2(ms < 4000, qPrintable(QString::number(ms)));
        QCOMPARE(line.read(buf, 13), 0);
        QVERIFY(!line.write(buf, 11));
        line.close();
    }

    // Input that never pauses is dropped until the limit and no longer, so
    // noise on the line cannot hold the next request back for good.
    void endlessInputEndsADrainAtItsLimit()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        QtSerialLine line;
        QVERIFY2(line.open(QString::fromLocal8Bit(ptsname(master))), qPrintable(line.openError()));
        // The line's buffer kept full: there is always more to read.
        static const QByteArray bytes(4096, '\x55');
        while (::write(master, bytes.constData(), std::size_t(bytes.size())) > 0) {
        }
        std::atomic<bool> stop{false};
        std::thread noise([&] {
            QElapsedTimer running;
            running.start();
            while (!stop && running.elapsed() < 4000)
                if (::write(master, bytes.constData(), std::size_t(bytes.size())) < 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        std::uint8_t buf[16] = {};
        QElapsedTimer clock;
        clock.start();
        // Quiet would take a second's pause, which the noise never makes; the limit is 300 ms.
        const int dropped = line.discardUntilQuiet(1000, 300, buf, int(sizeof buf));
        const qint64 ms = clock.elapsed();
        stop = true;
        noise.join();
        line.close();
        ::close(master);
        QVERIFY(dropped > 0);
        QVERIFY2(ms < 2000, qPrintable(QString::number(ms)));
    }

    // Another program's lock on the port: the open fails as busy and names the
    // holder, here this very process, which holds the lock the way Qt does.
    void portHeldByAnotherProgram()
    {
        const QString lockDir = QStringLiteral("/var/lock");
        if (!QFileInfo(lockDir).isWritable())
            QSKIP("no writable /var/lock to hold a port's lock in");
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        const QString path = QString::fromLocal8Bit(ptsname(master));
        QLockFile lock(lockDir + QStringLiteral("/LCK..") + path.mid(5).replace(u'/', u'_'));
        QVERIFY(lock.tryLock());
        QtSerialLine line;
        QVERIFY(!line.open(path));
        const OpenFailure f = line.openFailure();
        QCOMPARE(f.kind, OpenFailure::Busy);
        QCOMPARE(f.holderPid, QCoreApplication::applicationPid());
        QCOMPARE(f.holderName, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        lock.unlock();
        QVERIFY2(line.open(path), qPrintable(line.openError()));
        line.close();
        ::close(master);
    }
};

QTEST_GUILESS_MAIN(TestLinePty)
#include "test_line_pty.moc"
