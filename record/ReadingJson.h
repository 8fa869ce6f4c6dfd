#pragma once

#include "Reading.h"
#include "Statistics.h"

#include <QByteArray>
#include <QList>

namespace polvek {

// One reading as one JSON object, the message a broker carries:
//   {"time":"2026-12-15T14:03:07.215+03:00","address":3,"model":"KR-40","status":"00E0",
//    "P_W":1500.25,"U_V":229.9,"I_A":6.525,"F_Hz":50.01,"PF":0.98}
// time as in the CSV, status as four upper-case hex digits, then the model's
// quantities under the CSV's column names in SI units, each number as the CSV
// writes it: the number the instrument sent. A quantity without a value (no reply,
// not finite, not asked this poll) is null; an unknown model is null and has no
// quantities. A reading checked against limits ends in "alarm", the list of
// bounds it crossed ("U_V>240"), [] when none. No spaces, no line end.
QByteArray ReadingJson(const Reading &reading);

// One instrument's statistics as --stats writes them.
struct InstrumentStatistics {
    int address = 0;
    InstrumentStats stats;
    Limits limits;
};

// The statistics of a run, from and to as the CSV writes times:
//   {"from": ..., "to": ..., "instruments": [{"address": 3, "model": "KR-40",
//    "polls": 50, "missed": 0, "out_of_limits": 2, "quantities": {"U_V": {"count": 50,
//    "missed": 0, "min": 229.9, "max": 245.5, "mean": 231.2, "std": 3.1,
//    "low": 220, "high": 240, "outside": 2}, ...}}]}
// polls: readings taken, answered or not; missed: those without a reply.
// Per quantity, in SI units: count of values, readings of it that did not
// come, and the sample standard deviation (null below two values). Limits
// (null for an open side) and the count outside them only where a limit is
// set. Indented, with a line end.
QByteArray StatisticsJson(const QList<InstrumentStatistics> &instruments, qint64 fromUtcMs, qint64 toUtcMs);

} // namespace polvek
