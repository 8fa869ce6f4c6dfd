#pragma once

#include "FakePrompts.h"
#include "Instrument.h"
#include "MemoryLine.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Widgets.h"
#include "mainTarvo.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <memory>

inline QByteArray Hex(const char *s) { return QByteArray::fromHex(s); }
inline QByteArray FrameBytes(const std::array<std::uint8_t, 11> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), 11);
}

// The window's line to a pseudo-terminal, counting the bytes it wrote, so a
// test can wait until the simulated instruments have heard every frame.
class CountingLine final : public polvek::SerialLine {
public:
    bool open(const QString &path) override { return line_.open(path); }
    void close() override { line_.close(); }
    bool isOpen() const override { return line_.isOpen(); }
    void discardInput() override { line_.discardInput(); }
    bool write(const std::uint8_t *data, int n) override
    {
        const bool ok = line_.write(data, n);
        if (ok)
            written += n;
        return ok;
    }
    QString writeError() const override { return line_.writeError(); }
    int read(std::uint8_t *data, int n) override { return line_.read(data, n); }
    bool lost() const override { return line_.lost(); }
    int readAvailable(std::uint8_t *data, int n) override { return line_.readAvailable(data, n); }
    int discardUntilQuiet(int quietMs, int limitMs, std::uint8_t *data, int n, int firstMs = -1) override
    {
        return line_.discardUntilQuiet(quietMs, limitMs, data, n, firstMs);
    }
    polvek::OpenFailure openFailure() const override { return line_.openFailure(); }

    std::atomic<long long> written{0};

private:
    polvek::QtSerialLine line_;
};

// A fresh main window whose port list holds one extra entry, first and
// selected, that leads to a simulated instrument. No system ports are listed.
struct WindowBench {
    enum Transport { Pty, Memory };

    explicit WindowBench(int model = 7, int address = 0, Transport transport = Pty)
        : instrument(model, address)
    {
        QString portName;
        if (transport == Pty) {
            server = std::make_unique<polvek::sim::PtyServer>(instrument);
            QString error;
            if (!server->start(&error))
                qFatal("pty: %s", qPrintable(error));
            counting = new CountingLine;
            line.reset(counting);
            portName = server->slavePath();
        } else {
            memory = new polvek::sim::MemoryLine(&instrument);
            line.reset(memory);
            portName = QStringLiteral("ttyMEM0");
        }
        window = std::make_unique<polvek::TFormMain>(*line, prompts, [] { return QString(QChar(u'\0')); });
        window->ComboBoxNumCom->insertItem(0, portName);
        window->ComboBoxNumCom->setCurrentIndex(0);
    }
    ~WindowBench()
    {
        window.reset();
        if (server)
            server->stop();
    }

    polvek::TFormMain &w() { return *window; }
    qsizetype frameCount() const { return instrument.frames().size(); }
    // How many frames the instrument received in a row from the first on
    // that are the status request to address: a Start on a line where
    // nothing answers keeps asking for a while.
    qsizetype statusRequestsFirst(int address) const
    {
        const auto frames = instrument.frames();
        qsizetype n = 0;
        while (n < qsizetype(frames.size()) && frames[std::size_t(n)][1] == address && frames[std::size_t(n)][2] == 'R'
               && frames[std::size_t(n)][3] == 0)
            ++n;
        return n;
    }
    QByteArray lastFrame() const
    {
        const auto frames = instrument.frames();
        return frames.empty() ? QByteArray() : FrameBytes(frames.back());
    }
    // Clicks Start and waits until the start is over (polling, or not);
    // false if it did not end in time.
    bool start(int timeoutMs = 10000)
    {
        window->SpeedButtonStart->click();
        return settled(timeoutMs);
    }
    // Waits until the window is no longer starting.
    bool settled(int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        while (window->State() == polvek::RunState::Starting && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        return window->State() != polvek::RunState::Starting;
    }
    // Start, then hold the timer so the test decides when a poll runs.
    void startHeld()
    {
        QVERIFY(start());
        window->session().stopTicking();
    }
    // One poll, shown: asks for it and waits until its reading has been
    // shown. While the instrument is left alone after a miss a poll sends
    // nothing and shows nothing; it is asked again until one goes out.
    bool poll(int timeoutMs = 10000)
    {
        QSignalSpy shown(window.get(), &polvek::TFormMain::readingShown);
        QSignalSpy held(&window->session(), &polvek::Session::pollHeld);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            const qsizetype heldBefore = held.count();
            window->PollDevice();
            while (shown.isEmpty() && held.count() == heldBefore && clock.elapsed() < timeoutMs)
                QTest::qWait(5);
            if (!shown.isEmpty())
                return true;
            heldPolls += int(held.count() - heldBefore);
            QTest::qWait(50);
        }
        return false;
    }
    // Polls that sent nothing, over every poll() so far.
    int heldPolls = 0;
    // Waits until every request asked of the link thread so far has run and
    // the simulated instruments have heard every frame it wrote.
    void drain()
    {
        bool done = false;
        QObject context;
        window->session().open(QString(), &context, [&](const polvek::CommandResult &) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        if (server)
            QTRY_VERIFY2_WITH_TIMEOUT(!server->running() || server->bytesHeard() >= counting->written,
                                      qPrintable(QStringLiteral("the instruments heard %1 of %2 bytes written")
                                                     .arg(server->bytesHeard())
                                                     .arg(counting->written.load())),
                                      10000);
    }

    polvek::sim::Instrument instrument;
    std::unique_ptr<polvek::sim::PtyServer> server;
    std::unique_ptr<polvek::SerialLine> line;
    polvek::sim::MemoryLine *memory = nullptr;
    CountingLine *counting = nullptr; // the line, with a pseudo-terminal
    FakePrompts prompts;
    std::unique_ptr<polvek::TFormMain> window;
};
