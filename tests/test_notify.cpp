// What polvek-read tells a service manager, heard on a datagram socket named
// in NOTIFY_SOCKET as systemd would listen: READY once polls come back, a
// STATUS line, WATCHDOG only while polls complete, STOPPING at the end.
#include "Instrument.h"
#include "MemoryLine.h"
#include "ReadProcess.h"
#include "ServiceNotifier.h"
#include "Session.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <QDir>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace polvek;

namespace {

// The service manager's end: a Unix datagram socket at a path.
class NotifySocket {
public:
    explicit NotifySocket(const QString &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        ::unlink(name.constData());
        std::memcpy(addr.sun_path, name.constData(), std::min<size_t>(name.size(), sizeof addr.sun_path - 1));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(QFile::encodeName(path_).constData());
    }
    bool bound() const { return bound_; }

    // Every message that has come, split into its KEY=VALUE lines.
    QStringList take()
    {
        QStringList lines;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            lines += QString::fromUtf8(buf, n).split(u'\n', Qt::SkipEmptyParts);
        }
        heard_ += lines;
        return lines;
    }
    // Waits (running the event loop) until a line starting with prefix has come.
    bool waitFor(const QString &prefix, int ms = ReadProcessWaitMs)
    {
        return QTest::qWaitFor(
            [&] {
                take();
                return std::any_of(heard_.begin(), heard_.end(), [&](const QString &l) { return l.startsWith(prefix); });
            },
            ms);
    }
    QStringList heard() const { return heard_; }
    void forget() { heard_.clear(); }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
    QStringList heard_;
};

// An in-memory line whose reads can be made to hang, as a link thread stuck
// in an exchange would.
class HangingLine final : public SerialLine {
public:
    explicit HangingLine(sim::Instrument *instrument) : line_(instrument) {}
    bool open(const QString &path) override { return line_.open(path); }
    void close() override { line_.close(); }
    bool isOpen() const override { return line_.isOpen(); }
    void discardInput() override { line_.discardInput(); }
    bool write(const std::uint8_t *data, int n) override { return line_.write(data, n); }
    int read(std::uint8_t *data, int n) override
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !hung_; });
        lock.unlock();
        return line_.read(data, n);
    }
    bool lost() const override { return line_.lost(); }

    void hang()
    {
        std::lock_guard lock(mutex_);
        hung_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            hung_ = false;
        }
        released_.notify_all();
    }

private:
    sim::MemoryLine line_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool hung_ = false;
};

int Count(const QStringList &lines, const QString &line) { return int(lines.count(line)); }

} // namespace

class TestNotify : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(dir_.filePath(QStringLiteral("notify"))));
        if (!cli::ServiceNotifier::Available())
            QSKIP("built without libsystemd: nothing is told to a service manager");
    }

    // The watchdog is fed while polls come back, not while the link thread
    // hangs in an exchange, and again once it goes on.
    void watchdogOnlyWhilePollsComplete()
    {
        NotifySocket socket(dir_.filePath(QStringLiteral("notify")));
        QVERIFY(socket.bound());
        qputenv("WATCHDOG_USEC", "300000"); // fed every 150 ms
        qunsetenv("WATCHDOG_PID");
        sim::Instrument kr40(7, 0);
        HangingLine line(&kr40);
        Session session(line);
        // Before the session goes, whatever fails: its link thread is joined then.
        const auto release = qScopeGuard([&] { line.release(); });
        cli::ServiceNotifier notifier(session);
        qunsetenv("WATCHDOG_USEC");
        session.setAddresses({0});
        QSignalSpy started(&session, &Session::started);
        session.start(QStringLiteral("ttyMEM0"));
        QVERIFY(started.wait(10000));
        session.beginPolling();

        QVERIFY(socket.waitFor(QStringLiteral("READY=1")));
        const QStringList first = socket.heard();
        const qsizetype ready = first.indexOf(QStringLiteral("READY=1"));
        QVERIFY2(first.value(ready + 1).startsWith(QStringLiteral("STATUS=1 instrument, ")), qPrintable(first.join(u'|')));
        QVERIFY(QTest::qWaitFor([&] { return Count(socket.take(), QStringLiteral("WATCHDOG=1")) > 0; }, 5000));

        // Stuck: the poll under way never comes back, and nothing more goes out.
        line.hang();
        QTest::qWait(400); // the poll under way reaches the read; one feed may still be due
        socket.take();
        QTest::qWait(600); // four of the watchdog's periods
        QCOMPARE(Count(socket.take(), QStringLiteral("WATCHDOG=1")), 0);

        line.release();
        QVERIFY(QTest::qWaitFor([&] { return Count(socket.take(), QStringLiteral("WATCHDOG=1")) > 0; }, 5000));
        session.stop();
    }

    // A file that cannot be written (kept trying, as under --reconnect) is in
    // the status line with when it began, until it can be written again.
    void statusSaysWhatCannotBeWritten()
    {
        NotifySocket socket(dir_.filePath(QStringLiteral("notify")));
        QVERIFY(socket.bound());
        sim::Instrument kr40(7, 0);
        HangingLine line(&kr40);
        Session session(line);
        const auto release = qScopeGuard([&] { line.release(); });
        cli::ServiceNotifier notifier(session);
        session.setRecordingLanguage(TextLanguage::English);
        session.recorder().setKeepTrying(true, 50);
        session.setAddresses({0});
        QSignalSpy started(&session, &Session::started);
        session.start(QStringLiteral("ttyMEM0"));
        QVERIFY(started.wait(10000));
        const QString folder = dir_.filePath(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = QDir(folder).filePath(QStringLiteral("run.csv"));
        QVERIFY(session.startRecording(file));
        session.setPollInterval(50);
        session.beginPolling();
        QTRY_VERIFY_WITH_TIMEOUT(session.recordedRows() >= 2, 10000);
        QVERIFY(!notifier.statusText().contains(QLatin1String("writing")));

        QVERIFY(QDir(folder).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(notifier.statusText().contains(QLatin1String("writing fails since ")), 10000);
        const QString status = notifier.statusText();
        QVERIFY2(status.contains(file) && status.contains(QString::fromLocal8Bit(std::strerror(ENOENT))),
                 qPrintable(status));
        // Told at once, not only with the next periodic status.
        socket.take();
        const QStringList heard = socket.heard();
        QVERIFY2(std::any_of(heard.cbegin(), heard.cend(),
                             [](const QString &l) {
                                 return l.startsWith(QLatin1String("STATUS=")) && l.contains(QLatin1String("writing fails since "));
                             }),
                 qPrintable(heard.join(u'|')));

        QVERIFY(QDir().mkpath(folder));
        QTRY_VERIFY_WITH_TIMEOUT(!notifier.statusText().contains(QLatin1String("writing")), 10000);
        QVERIFY(session.recording());
        session.stop();
    }

    // polvek-read itself: ready after its first poll, its status with the
    // instruments and their rate, and stopping at the end.
    void polvekRead()
    {
        NotifySocket socket(dir_.filePath(QStringLiteral("notify")));
        QVERIFY(socket.bound());
        const ReadProcessRun r = RunRead({QStringLiteral("--port"), QStringLiteral("sim:KR-40:3,KR-11:5"),
                                          QStringLiteral("--count"), QStringLiteral("6"), QStringLiteral("--interval"),
                                          QStringLiteral("50")});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        socket.take();
        const QStringList heard = socket.heard();
        QVERIFY2(heard.contains(QStringLiteral("READY=1")), qPrintable(heard.join(u'|')));
        QVERIFY2(heard.contains(QStringLiteral("STOPPING=1")), qPrintable(heard.join(u'|')));
        QVERIFY(heard.indexOf(QStringLiteral("READY=1")) < heard.indexOf(QStringLiteral("STOPPING=1")));
        QVERIFY2(std::any_of(heard.begin(), heard.end(),
                             [](const QString &l) {
                                 return QRegularExpression(QStringLiteral("^STATUS=2 instruments, \\d+\\.\\d readings/s, "))
                                     .match(l)
                                     .hasMatch();
                             }),
                 qPrintable(heard.join(u'|')));
    }

private:
    QTemporaryDir dir_;
};

QTEST_GUILESS_MAIN(TestNotify)
#include "test_notify.moc"
