#pragma once

// Helpers for driving the service dialogs from tests.
#include "WindowBench.h"

#include <QApplication>
#include <QMetaObject>
#include <QStringList>
#include <QSemaphore>

#include <memory>

// Runs action at the first event pump from now: inside a dialog's exec() when
// it is posted just before the dialog is shown.
template <class F>
void AtNextPump(F action)
{
    QMetaObject::invokeMethod(qApp, std::move(action), Qt::QueuedConnection);
}

// From the thread that feeds the instrument (the link thread, on an in-memory
// line): runs action on the window's thread and waits for it, so the exchange
// under way stands still until the user's click has been handled. Whatever
// the link thread delivered before is handled first. The wait is bounded, so a
// test that failed early cannot hang the window's teardown.
template <class F>
void WhileExchangeWaits(F action)
{
    auto handled = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        qApp,
        [action = std::move(action), handled]() mutable {
            action();
            handled->release();
        },
        Qt::QueuedConnection);
    handled->tryAcquire(1, 10000);
}

// The modal dialog on screen now, as type D (null if it is something else).
template <class D>
D *ModalDialog()
{
    return qobject_cast<D *>(QApplication::activeModalWidget());
}

// Has the link thread open the port selected in the window and tells the
// window, as a dialog that opened it would; true when it is open.
inline bool OpenPort(WindowBench &b)
{
    bool done = false;
    polvek::CommandResult result;
    QObject context;
    b.w().session().open(b.w().SelectedPortPath(), &context, [&](const polvek::CommandResult &r) {
        result = r;
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 10000)
        QTest::qWait(5);
    if (!result.opened)
        return false;
    b.w().PortOpened();
    return true;
}

// Lets the link learn how the instrument at address frames its replies, as
// the first replies on a newly opened port teach it; the port must be open.
inline void TeachFraming(WindowBench &b, int address)
{
    for (int i = 0; i < polvek::ReplyFraming::LearnCount; ++i)
        b.w().session().askStatus(address, &b.w(), [](const polvek::StartResult &) {});
    b.drain();
}

// Whether the line itself is open once the link thread has done all it was
// asked (the window's PortOpen() is what the window believes).
inline bool LineOpen(WindowBench &b)
{
    b.drain();
    return b.line->isOpen();
}

// The expected bytes of a request: fields 1..8 as given, with start byte,
// checksum (sum of bytes 1..8 modulo 256) and end byte worked out here.
inline QByteArray WireRequest(int address, char command, QList<int> payload = {})
{
    QByteArray f(11, '\0');
    f[0] = 0x10;
    f[1] = char(address);
    f[2] = command;
    for (int i = 0; i < payload.size(); ++i)
        f[3 + i] = char(payload[i]);
    int sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum += quint8(f[i]);
    f[9] = char(sum % 256);
    f[10] = 0x16;
    return f;
}

inline QList<QByteArray> Frames(const polvek::sim::Instrument &instrument)
{
    QList<QByteArray> list;
    for (const auto &f : instrument.frames())
        list << FrameBytes(f);
    return list;
}

// The command letters of the frames the instrument received, in order.
inline QByteArray Letters(const polvek::sim::Instrument &instrument)
{
    QByteArray letters;
    for (const auto &f : instrument.frames())
        letters += char(f[2]);
    return letters;
}
