#pragma once

#include "Codec.h"
#include "Reading.h"

#include <QList>
#include <QString>

// What an instrument of `model` sends for `value`, in its own units (mA where
// it sends mA): a single for the KR-40, the mantissa encoding otherwise.
inline polvek::SentNumber SentAs(int model, double value)
{
    using namespace polvek;
    if (model == 7)
        return SentNumber::single(SingleBits(float(value)));
    const MantissaExp me = EncodeMantissa(value);
    return SentNumber::fromMantissa(me.m, me.e);
}

// A reading whose quantities (main, voltage, current, power factor,
// frequency) came as `sent`, decoded as a poll decodes them; kind None: not asked.
inline polvek::Reading MakeSentReading(qint64 time, int address, int model, int status,
                                       const QList<polvek::SentNumber> &sent)
{
    using namespace polvek;
    Reading r;
    r.timeUtcMs = time;
    r.address = address;
    r.model = model;
    r.status = std::uint16_t(status);
    for (int q = 0; q < sent.size() && q < QuantityCount; ++q)
        if (sent[q].kind != SentNumber::None)
            r.values[std::size_t(q)] = DecodedQuantity(model, Quantity(q), sent[q]);
    return r;
}

// A reading as a test wants it. states: one letter per quantity (main,
// voltage, current, power factor, frequency): v value (as the instrument
// sends `values`, see SentAs), n no reply, x no value, - or nothing: not asked.
inline polvek::Reading MakeReading(qint64 time, int address, int model, int status, const QString &states = QString(),
                                   const QList<double> &values = {})
{
    using namespace polvek;
    QList<SentNumber> sent;
    for (int q = 0; q < states.size(); ++q)
        sent.append(states[q] == u'v' ? SentAs(model, values.value(q)) : SentNumber());
    Reading r = MakeSentReading(time, address, model, status, sent);
    for (int q = 0; q < states.size(); ++q) {
        QuantityReading &v = r.values[std::size_t(q)];
        if (states[q] == u'n')
            v.state = QuantityReading::NoReply;
        else if (states[q] == u'x')
            v.state = QuantityReading::NoValue;
    }
    return r;
}
