#pragma once

#include "Reading.h"
#include "TextLanguage.h"

#include <QString>

namespace polvek {

// One reading as a line for a person, the quantities as the window's
// readouts show them:
//   "0 KR-40  P 1500.00 mWt  U 230.000 V  I …"
// the address, the model, then each quantity the poll asked for under its
// readout's caption: the number as the window formats it for the range (a
// dash for one that is none) and its unit. "no reply" where the instrument
// did not answer, for the poll or for one quantity. A reading checked
// against limits and outside them ends in "  alarm " and the bounds crossed
// (U_V>240;I_A<0.001). The decimal point is the language's. No line end.
QString ReadingTextLine(const Reading &reading, TextLanguage language);

} // namespace polvek
