// Port listing, device-list parsing and the open/close rules of the one port.
#include "ComPort.h"
#include "Error.h"
#include "FakeLine.h"
#include "PortHolder.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <optional>
#include <stdlib.h>
#include <unistd.h>
#include <string>

using namespace std::string_literals;

using namespace polvek;

namespace {
// The explicit length keeps the NULs inside the text, where a plain C string would end at the
// first one. n counts characters of the literal by hand: "COM1\0LPT1\0\0" is 4 + 1 + 4 + 1 + 1 =
// 11. Recount it whenever a literal changes.
QString nul(const char *s, int n) { return QString::fromLatin1(s, n); }
} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills a table, and the
// slot of the same name without the suffix runs once per row, fetching values by column name, so
// column names and QFETCH names must match. The parsing tests work on literal text, and the open
// and close tests put a FakeLine under the ComPort and read its counters, so neither needs a real
// port.
class TestComPort : public QObject {
    Q_OBJECT

private slots:
    void nextToken_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("list") << nul("COM1\0LPT1\0\0", 11) << QStringList{"COM1", "LPT1"};
        QTest::newRow("empty list") << nul("\0", 1) << QStringList{};
        // An entry counts as a token once a NUL ends it, so text without one gives an empty list
        // rather than "COM1".
        QTest::newRow("no NUL at all") << QStringLiteral("COM1") << QStringList{};
        QTest::newRow("nothing") << QString() << QStringList{};
    }
    void nextToken()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, tokens);
        QStringList seen;
        // Positions are 1-based. In the "list" row pos goes 1, 6, 11, and the NUL at 11 gives the
        // empty token that ends the loop.
        int pos = 1;
        QString token;
        // The cap of ten tokens ends the loop if NextToken stops advancing pos, so such a mistake
        // shows as a failed comparison instead of a hang.
        for (NextToken(text, pos, token); !token.isEmpty() && seen.size() < 10; NextToken(text, pos, token))
            seen << token;
        QCOMPARE(seen, tokens);
    }

    void nextTokenPositions()
    {
        const QString text = nul("AB\0C\0\0", 6);
        int pos = 1;
        QString token;
        NextToken(text, pos, token);
        QCOMPARE(token, QStringLiteral("AB"));
        // "AB" fills positions 1 and 2 and its NUL is at 3, so the next token starts at 4. "C" at
        // 4 with its NUL at 5 then leads to 6.
        QCOMPARE(pos, 4);
        NextToken(text, pos, token);
        QCOMPARE(token, QStringLiteral("C"));
        QCOMPARE(pos, 6);
        NextToken(text, pos, token); // the final NUL
        QVERIFY(token.isEmpty());
        pos = 7; // beyond the end
        // The token is filled beforehand so that the check below proves NextToken clears it, not
        // merely that it was empty already. The text has 6 characters, so 7 is the first position
        // past the end, and pos must stay there.
        token = QStringLiteral("x");
        NextToken(text, pos, token);
        QVERIFY(token.isEmpty());
        QCOMPARE(pos, 7);
        pos = 1; // no NUL after pos: empty token, back to 1
        NextToken(QStringLiteral("tail"), pos, token);
        QVERIFY(token.isEmpty());
        QCOMPARE(pos, 1);
    }

    void nextTokenRejectsPositionZero()
    {
        int pos = 0;
        QString token;
        try {
            NextToken(QStringLiteral("a"), pos, token);
            // QFAIL records the failure and returns from the slot. Without it a call that throws
            // nothing would pass unnoticed.
            QFAIL("no error");
        } catch (const RangeError &e) {
            QCOMPARE(e.text(), QStringLiteral("aStartPos должен быть больше 0"));
        }
    }

    void enumComPorts_data()
    {
        QTest::addColumn<QString>("devices");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("ports");
        // The prefix match respects case, so "com3" is left out along with LPT1 and AUX, and the
        // matches keep the order of the device list.
        QTest::newRow("windows") << nul("COM1\0LPT1\0COM10\0AUX\0com3\0\0", 27) << "COM" << QStringList{"COM1", "COM10"};
        QTest::newRow("linux") << nul("ttyS0\0ttyUSB0\0ttyV0\0\0", 21) << "tty" << QStringList{"ttyS0", "ttyUSB0", "ttyV0"};
        QTest::newRow("none") << nul("LPT1\0\0", 6) << "COM" << QStringList{};
    }
    void enumComPorts()
    {
        QFETCH(QString, devices);
        QFETCH(QString, prefix);
        QFETCH(QStringList, ports);
        // The list starts with old entries to show that EnumComPorts replaces the contents instead
        // of appending. In the "none" row both entries must disappear.
        QStringList list{"COM1", "COM2"};
        EnumComPorts(list, prefix, devices);
        QCOMPARE(list, ports);
    }

    void dosDeviceListGrowsItsBuffer()
    {
        // The s suffix builds the string with its full length of 11 units, embedded NULs included.
        // Built from a bare pointer it would stop after "COM1".
        const std::u16string names = u"COM1\0COM2\0\0"s;
        QList<std::uint32_t> sizes;
        // Too small twice (once with a count, once without), then it fits.
        const QString list = ReadDosDeviceList(
            [&](char16_t *buf, std::uint32_t size, std::uint32_t &error) -> std::uint32_t {
                // Each requested size is recorded, so the growth rule can be checked below. Error
                // 122 means another attempt, with a size that depends on the returned count.
                sizes << size;
                if (sizes.size() == 1) {
                    error = 122;
                    return 0;
                }
                if (sizes.size() == 2) {
                    error = 122;
                    return 9000;
                }
                error = 0;
                std::copy(names.begin(), names.end(), buf);
                return std::uint32_t(names.size());
            },
            [](std::uint32_t) { return QString(); });
        // The first call offers 5120. A count of 0 adds 1024, giving 6144, while a count of 9000
        // is taken as the next size. The third call returns 11, and the list must hold exactly
        // those 11 characters, not the whole buffer.
        QCOMPARE(sizes, (QList<std::uint32_t>{5120, 6144, 9000}));
        QCOMPARE(list, QString::fromStdU16String(names));
    }

    void dosDeviceListReportsSystemErrors()
    {
        try {
            // Unlike 122, error 5 is not retried: the code goes to the second callback, and the
            // text that returns becomes the text of the thrown Error.
            ReadDosDeviceList([](char16_t *, std::uint32_t, std::uint32_t &error) -> std::uint32_t {
                error = 5;
                return 0;
            },
                              [](std::uint32_t e) { return QStringLiteral("system message %1").arg(e); });
            QFAIL("no error");
        } catch (const Error &e) {
            QCOMPARE(e.text(), QStringLiteral("system message 5"));
        }
    }

    void ptySymlinksAreListed()
    {
#ifdef Q_OS_UNIX
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A symbolic link can be made without its target existing, so the test does not depend on
        // which pseudo-terminals are open on the machine.
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/7"), dir.filePath("ttyV0")));
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), dir.filePath("ttyNull")));
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/8"), dir.filePath("modem")));
        QFile plain(dir.filePath("ttyPlain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        // Each of the other entries fails one condition: ttyNull leads outside /dev/pts, modem has
        // the right kind of target but not a tty name, and ttyPlain is no link at all.
        QCOMPARE(PtySymlinks(dir.path()), QStringList{"ttyV0"});
#else
        QSKIP("pseudo-terminals are a Unix thing");
#endif
    }

    void portPath()
    {
#ifdef Q_OS_WIN
        QCOMPARE(ComPortPath("COM3"), QStringLiteral("\\\\.\\COM3"));
#else
        QCOMPARE(ComPortPath("ttyUSB0"), QStringLiteral("/dev/ttyUSB0"));
        // A bare name is placed under /dev, but a full path passes through unchanged, so a path
        // must not get a second prefix.
        QCOMPARE(ComPortPath("/dev/pts/4"), QStringLiteral("/dev/pts/4"));
#endif
        QVERIFY(ComPortPath(QString()).isEmpty());
    }

    void openTwiceOpensOnce()
    {
        FakeLine line;
        ComPort port(line);
        port.selectedPath = [] { return QStringLiteral("/dev/ttyA"); };
        QVERIFY(port.OpenPort());
        QVERIFY(port.OpenPort());
        // The second OpenPort reports success because the port is open already, and it must not
        // reach the line again.
        QCOMPARE(line.opens, 1);
        QCOMPARE(line.lastPath, QStringLiteral("/dev/ttyA"));
        QVERIFY(port.PortOpen());
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("lineFails");
        // The line is willing to open here, so the error has to come from the empty path alone.
        QTest::newRow("nothing selected") << QString() << false;
        QTest::newRow("no such port") << QStringLiteral("/dev/ttyNONE") << true;
    }
    void openFailures()
    {
        QFETCH(QString, path);
        QFETCH(bool, lineFails);
        FakeLine line;
        line.failOpen = lineFails;
        ComPort port(line);
        port.selectedPath = [&] { return path; };
        try {
            port.OpenPort();
            QFAIL("no error");
        } catch (const Error &e) {
            QCOMPARE(e.text(), QStringLiteral("Ошибка подключения к СОМ-порту"));
        }
        QVERIFY(!port.PortOpen());
    }

    // The connection error keeps its words and adds why: the system's reason,
    // or that another program holds the port and which; a refused permission
    // on Linux also says how to get it, but not to root, and never for a busy port.
    void openFailureSaysWhy_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("root");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("english");
        const QString base = QStringLiteral("Ошибка подключения к СОМ-порту");
        // The detail goes on a second line as path, colon, reason. The path is converted to native
        // separators because the expected text has to match on Windows too.
        const QString usb0 = "\r\n" + QDir::toNativeSeparators("/dev/ttyUSB0") + ": ";
        // The kinds are held as int because Qt Test checks each value's type against its column,
        // and "kind" is an int column. For the same reason the pids are written 0ll, to match
        // qint64.
        const int other = OpenFailure::Other, denied = OpenFailure::Denied, busy = OpenFailure::Busy;
        QTest::newRow("reason unknown") << "/dev/ttyUSB0" << other << "" << 0ll << "" << false << base
                                        << "the system gave no reason";
        // With no path to show, the user's text stays at the base sentence, although the English
        // text still gives the reason.
        QTest::newRow("nothing selected") << "" << other << "No such file or directory" << 0ll << "" << false << base
                                          << "No such file or directory";
        QTest::newRow("missing") << "/dev/ttyUSB7" << other << "No such file or directory" << 0ll << "" << false
                                 << base + "\r\n" + QDir::toNativeSeparators("/dev/ttyUSB7") + ": No such file or directory"
                                 << "No such file or directory";
        QString deniedText = base + usb0 + "Permission denied";
        QString deniedEnglish = "Permission denied";
#ifdef Q_OS_LINUX
        deniedText += QStringLiteral("\r\nДобавьте пользователя в группу dialout (sudo usermod -aG dialout $USER) и войдите в систему заново.");
        deniedEnglish += "; add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again";
#endif
        QTest::newRow("permission") << "/dev/ttyUSB0" << denied << "Permission denied" << 0ll << "" << false << deniedText
                                    << deniedEnglish;
        // The same failure as in the row before, but as root the group advice is dropped from both
        // texts.
        QTest::newRow("permission, as root") << "/dev/ttyUSB0" << denied << "Permission denied" << 0ll << "" << true
                                             << base + usb0 + "Permission denied" << "Permission denied";
        const QString locked = "Permission error while locking the device";
        // For a busy port the system's reason is left out and replaced by the statement that
        // another program holds it. A pid of 0 means the holder is unknown, and an empty name
        // leaves just the process number in the brackets.
        QTest::newRow("busy, lock file names the holder")
            << "/dev/ttyUSB0" << busy << locked << 4321ll << "minicom" << false
            << base + usb0 + QStringLiteral("порт занят другой программой (процесс 4321, minicom)")
            << "the port is busy: another program holds it (process 4321, minicom)";
        QTest::newRow("busy, holder's name unknown")
            << "/dev/ttyUSB0" << busy << locked << 4321ll << "" << true
            << base + usb0 + QStringLiteral("порт занят другой программой (процесс 4321)")
            << "the port is busy: another program holds it (process 4321)";
        QTest::newRow("busy, nobody says who") << "/dev/ttyUSB0" << busy << "Device or resource busy" << 0ll << "" << false
                                               << base + usb0 + QStringLiteral("порт занят другой программой")
                                               << "the port is busy: another program holds it";
    }
    void openFailureSaysWhy()
    {
        QFETCH(QString, path);
        QFETCH(int, kind);
        QFETCH(QString, reason);
        QFETCH(qint64, pid);
        QFETCH(QString, holder);
        QFETCH(bool, root);
        QFETCH(QString, expected);
        QFETCH(QString, english);
        const OpenFailure failure{OpenFailure::Kind(kind), reason, pid, holder};
        QCOMPARE(OpenFailureText(path, failure, root), expected);
        QCOMPARE(OpenFailureEnglish(failure, root), english);

        // The port says the same when it would not open.
        if (root != RunsAsRoot())
            return;
        FakeLine line;
        line.failOpen = true;
        // The fake line hands this failure out as its reason, and the thrown PortOpenError must
        // carry the same kind along with the full text.
        line.whyOpenFails = failure;
        ComPort port(line);
        try {
            port.OpenPort(path);
            QFAIL("no error");
        } catch (const PortOpenError &e) {
            QCOMPARE(e.text(), expected);
            QCOMPARE(e.failure().kind, failure.kind);
        }
        QVERIFY(!port.PortOpen());
    }

#ifdef Q_OS_LINUX
    // A lock file names the holder by its pid on the first line, as uucp
    // (right-aligned) or Qt (a line of its own) write it; a pid that is gone,
    // or a file that names none, tells nothing.
    void lockFileNamesTheHolder()
    {
        QTemporaryDir dir;
        QProcess sleeper;
        // Its stdin is /dev/null, so it has a character device open whatever
        // this test inherited.
        sleeper.setStandardInputFile(QProcess::nullDevice());
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        const qint64 child = sleeper.processId();
        const qint64 self = QCoreApplication::applicationPid();
        // QVERIFY inside the lambda returns from the lambda only, so after a failed open the test
        // goes on and fails at a later check. The file is flushed and closed when f goes out of
        // scope.
        const auto put = [&](const QString &name, const QByteArray &content) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        put(QStringLiteral("LCK..ttyUSB0"), QByteArray::number(child).rightJustified(10) + '\n');
        // A slash in the device name becomes an underscore in the lock file name, so /dev/pts/7 is
        // looked up as LCK..pts_7.
        put(QStringLiteral("LCK..pts_7"), QByteArray::number(self) + "\npolvek\nhost\n");
        // This number fits a 32-bit pid but lies far above the highest pid Linux assigns, so no
        // process can have it.
        put(QStringLiteral("LCK..ttyUSB1"), "2147483000\n");
        put(QStringLiteral("LCK..ttyUSB2"), "not a pid\n");
        put(QStringLiteral("LCK..ttyUSB4"), "-1\n");
        put(QStringLiteral("LCK..null"), QByteArray::number(child) + '\n');
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), dir.filePath(QStringLiteral("ttyLINK"))));
        // The first directory does not exist, and the search has to pass over it and go on to the
        // next.
        const QStringList dirs{dir.path() + QStringLiteral("/none"), dir.path()};

        auto holder = LockFileHolder(QStringLiteral("/dev/ttyUSB0"), dirs);
        QVERIFY(holder);
        QCOMPARE(holder->pid, child);
        QCOMPARE(holder->name, QStringLiteral("sleep"));
        holder = LockFileHolder(QStringLiteral("/dev/pts/7"), dirs);
        QVERIFY(holder);
        QCOMPARE(holder->pid, self);
        // The name comes from the running process, not from the second line of the lock file,
        // which says "polvek".
        QCOMPARE(holder->name, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        // By the name of the device a link leads to.
        holder = LockFileHolder(dir.filePath(QStringLiteral("ttyLINK")), dirs);
        QVERIFY(holder);
        QCOMPARE(holder->pid, child);
        QVERIFY(!LockFileHolder(QStringLiteral("/dev/ttyUSB1"), dirs));
        QVERIFY(!LockFileHolder(QStringLiteral("/dev/ttyUSB2"), dirs));
        QVERIFY(!LockFileHolder(QStringLiteral("/dev/ttyUSB3"), dirs));
        QVERIFY(!LockFileHolder(QStringLiteral("/dev/ttyUSB4"), dirs));

        sleeper.kill();
        // Waiting also reaps the child. A killed process that has not been reaped still has its
        // pid, and the unchanged lock file would go on naming it.
        QVERIFY(sleeper.waitForFinished());
        QVERIFY(!LockFileHolder(QStringLiteral("/dev/ttyUSB0"), dirs));
    }
#endif

#ifdef Q_OS_LINUX
    // Lock files judged by what /proc says of the process they name: one that
    // has the device open holds it; a live one that does not, one gone, an
    // empty or garbled file are stale, each with why; this process's own is
    // its own, neither.
    void lockFilesJudgedByWhoHasTheDevice()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        // A failed QVERIFY leaves the slot early, so the descriptor is closed by a guard. Guards
        // run in reverse order, so the processes started below are stopped before the master is
        // closed.
        const auto closeIt = qScopeGuard([master] { ::close(master); });
        // The slave side can be opened only after grantpt and unlockpt have succeeded, so both
        // come before its path is given to a process.
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        const QString device = QString::fromLocal8Bit(ptsname(master));
        QProcess holding, idle;
        // The holding process has the device open as its standard input. The idle one gets no such
        // redirection, so it is alive without the device.
        holding.setStandardInputFile(device);
        holding.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        idle.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(holding.waitForStarted() && idle.waitForStarted());
        const auto stop = qScopeGuard([&] {
            holding.kill();
            idle.kill();
            holding.waitForFinished();
            idle.waitForFinished();
        });
        QCOMPARE(HoldsDevice(holding.processId(), device), std::optional<bool>(true));
        QCOMPARE(HoldsDevice(idle.processId(), device), std::optional<bool>(false));
        // There are three answers: yes, no, and an empty optional when the device cannot be
        // examined. The last must not be mistaken for a no.
        QCOMPARE(HoldsDevice(idle.processId(), QStringLiteral("/nonexistent/ttyX")), std::optional<bool>());

        // mid(5) drops "/dev/", so /dev/pts/4 gives LCK..pts_4. One device has one lock name,
        // which is why the five cases need five directories.
        const QString name = QStringLiteral("LCK..") + device.mid(5).replace(u'/', u'_');
        QTemporaryDir a, b, c, d, e;
        const auto put = [&](const QTemporaryDir &dir, const QByteArray &content) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        put(a, QByteArray::number(idle.processId()) + '\n');
        put(b, "");
        put(c, QByteArray::number(QCoreApplication::applicationPid()) + "\npolvek\n");
        put(d, QByteArray::number(holding.processId()).rightJustified(10) + '\n');
        put(e, "2147483000\n");
        // The directories stand for, in order, a live process without the device, an empty file,
        // this process, the real holder, and a pid that is gone.
        const PortLocks locks = FindPortLocks(device, {a.path(), b.path(), c.path(), d.path(), e.path()});
        QVERIFY(locks.holder);
        QCOMPARE(locks.holder->pid, holding.processId());
        QCOMPARE(locks.holder->name, QStringLiteral("sleep"));
        QCOMPARE(locks.holder->lockFile, d.filePath(name));
        QVERIFY(locks.own);
        QCOMPARE(locks.own->pid, QCoreApplication::applicationPid());
        QStringList stale;
        for (const StaleLock &l : locks.stale)
            stale << l.file + u'|' + l.said + u'|' + l.why;
        // Stale locks come in the order of the directories. The middle field is the pid as the
        // file states it, and it is empty for the empty file.
        QCOMPARE(stale, (QStringList{
                            a.filePath(name) + QStringLiteral("|%1|process %1 does not have %2 open").arg(idle.processId()).arg(device),
                            b.filePath(name) + QStringLiteral("||it is empty"),
                            e.filePath(name) + QStringLiteral("|2147483000|process 2147483000 is gone")}));
        // The holder named by LockFileHolder is the other process, not this one.
        QCOMPARE(LockFileHolder(device, {c.path(), d.path()})->pid, holding.processId());
        // The idle process's lock is stale, so no other holder is left and this process's own lock
        // is the answer. In the check above, the other process wins although the own lock is found
        // first.
        QCOMPARE(LockFileHolder(device, {c.path(), a.path()})->pid, QCoreApplication::applicationPid());
    }
#endif

    void closeTwiceClosesOnce()
    {
        FakeLine line;
        ComPort port(line);
        int stopPressed = 0;
        port.selectedPath = [] { return QStringLiteral("/dev/ttyA"); };
        port.onClosed = [&] { ++stopPressed; };
        port.ClosePort(); // closed already: nothing
        port.OpenPort();
        port.ClosePort();
        port.ClosePort();
        // Of the three ClosePort calls only the one on an open port reaches the line and fires
        // onClosed. The call before opening and the repeated one change nothing.
        QCOMPARE(line.closes, 1);
        QCOMPARE(stopPressed, 1);
        QVERIFY(!port.PortOpen());
    }
};

// This main creates a QCoreApplication without a GUI, which applicationFilePath needs in the lock
// file test. The moc file is included below because the Q_OBJECT class is defined in a source
// file, not in a header.
QTEST_GUILESS_MAIN(TestComPort)
#include "test_comport.moc"
