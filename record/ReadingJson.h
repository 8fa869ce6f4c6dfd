#pragma once

#include "Reading.h"

#include <QByteArray>

namespace polvek {

// One reading as one JSON object, the message a broker carries:
//   {"time":"2026-12-15T14:03:07.215+03:00","address":3,"model":"KR-40","status":"00E0",
//    "P_W":1500.25,"U_V":229.9,"I_A":6.525,"F_Hz":50.01,"PF":0.98}
// time as in the CSV, status as four upper-case hex digits, then the model's
// quantities under the CSV's column names in SI units, each number as the CSV
// writes it: the number the instrument sent. A quantity without a value (no reply,
// not finite, not asked this poll) is null; an unknown model is null and has no
// quantities. No spaces, no line end.
QByteArray ReadingJson(const Reading &reading);

} // namespace polvek
