#pragma once

#include "DeviceLink.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace polvek {

// The requests of the service dialogs, built here beside the poll's and the
// range commands' so that no dialog places a byte: a dialog says what it
// wants done, and gets the frame that does it.

// A new address for the instrument at address (A, byte 3 the new one).
Request AddressRequest(int address, int newAddress);

// A quantity an instrument is calibrated in.
enum class CalibQuantity { I, U, F };
// "I", "U", "F": the calibration dialog's items.
QString CalibQuantityName(CalibQuantity quantity);

// The quantities a model can be calibrated in, in the order the calibration
// dialog lists them; the KR-40 has F only while its status word says it
// measures frequency. Empty for no model.
QList<CalibQuantity> CalibrationQuantities(int model, std::uint16_t status);

// One calibration: of the span ("Калибровать") or the zero (Alt+K) of a
// quantity, against a reference value in the units the window shows for it.
struct Calibration {
    bool zero = false;
    CalibQuantity quantity = CalibQuantity::I;
    double value = 0;
};

// The frame of a calibration, and the value it carries as the instrument
// takes it.
struct CalibrationCommand {
    Request request;
    double sent = 0;
};

// The calibration of the instrument at address, of model on current range
// rangeI (as its status word said). The current and voltage meters take S
// (span) or N (zero) whatever they measure; the power meters I or U for the
// span, N or O for the zero; all of these carry the value as mantissa and
// exponent. The KR-40 takes I, U, F, N (current zero) and O (voltage zero)
// with the value as a single in word A, a current in A, though on its ranges
// below 1 A it is typed in mA. None where the model has no such calibration:
// a quantity it does not measure, the KR-40's frequency zero, no model.
// Throws Error for a value that cannot be sent: infinite, or beyond a
// single on the KR-40.
std::optional<CalibrationCommand> CalibrationRequest(int address, int model, int rangeI,
                                                     const Calibration &calibration);

} // namespace polvek
