#pragma once

// Helpers for driving the service dialogs from tests.
#include "WindowBench.h"

#include <QApplication>
#include <QMetaObject>
#include <QStringList>

// Runs action at the first event pump from now: inside a dialog's exec(), or
// between two exchanges of a loop that processes pending events.
template <class F>
void AtNextPump(F action)
{
    QMetaObject::invokeMethod(qApp, std::move(action), Qt::QueuedConnection);
}

// The modal dialog on screen now, as type D (null if it is something else).
template <class D>
D *ModalDialog()
{
    return qobject_cast<D *>(QApplication::activeModalWidget());
}

// The expected bytes of a request: fields 1..8 as given, with start byte,
// checksum (sum of bytes 1..8 modulo 256) and end byte worked out here.
inline QByteArray Request(int address, char command, QList<int> payload = {})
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
