#pragma once

#include "Reading.h"

#include <QList>
#include <QString>

// A reading as a test wants it. states: one letter per quantity (main,
// voltage, current, power factor, frequency): v value (its SI value from si),
// n no reply, x no value, - or nothing: not asked.
inline polvek::Reading MakeReading(qint64 time, int address, int model, int status, const QString &states = QString(),
                                   const QList<double> &si = {})
{
    using polvek::QuantityReading;
    polvek::Reading r;
    r.timeUtcMs = time;
    r.address = address;
    r.model = model;
    r.status = std::uint16_t(status);
    for (int q = 0; q < states.size(); ++q) {
        QuantityReading &v = r.values[std::size_t(q)];
        switch (states[q].toLatin1()) {
        case 'v': v.state = QuantityReading::Value; v.si = si.value(q); break;
        case 'n': v.state = QuantityReading::NoReply; break;
        case 'x': v.state = QuantityReading::NoValue; v.si = 0; break;
        default: v.state = QuantityReading::NotAsked; break;
        }
    }
    return r;
}
