#pragma once

#include "FakePrompts.h"
#include "Instrument.h"
#include "MemoryLine.h"
#include "PtyServer.h"
#include "QtSerialLine.h"
#include "Widgets.h"
#include "mainTarvo.h"

#include <QByteArray>
#include <QTimer>
#include <QToolButton>
#include <memory>

inline QByteArray Hex(const char *s) { return QByteArray::fromHex(s); }
inline QByteArray FrameBytes(const std::array<std::uint8_t, 11> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), 11);
}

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
            line = std::make_unique<polvek::QtSerialLine>();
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
    QByteArray lastFrame() const
    {
        const auto frames = instrument.frames();
        return frames.empty() ? QByteArray() : FrameBytes(frames.back());
    }
    // Start, then hold the timer so the test decides when a poll runs.
    void startHeld()
    {
        window->SpeedButtonStart->click();
        window->Timer1->stop();
    }

    polvek::sim::Instrument instrument;
    std::unique_ptr<polvek::sim::PtyServer> server;
    std::unique_ptr<polvek::SerialLine> line;
    polvek::sim::MemoryLine *memory = nullptr;
    FakePrompts prompts;
    std::unique_ptr<polvek::TFormMain> window;
};
