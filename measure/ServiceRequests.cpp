/*
 * Builds the frames that readdress and calibrate an instrument. CalibrationRequest first asks
 * CalibrationQuantities whether the model has the quantity, then picks the command letter from the
 * model's kind, the quantity and span or zero, and packs the value: EncodeValue for the current,
 * voltage and power meters, a single in word A for the KR-40. Nothing is sent here; the frame and
 * the value it carries go back to the caller.
 */
#include "ServiceRequests.h"

#include "Catalogue.h"
#include "Error.h"
#include "StatusWord.h"

#include <cmath>

namespace polvek {

namespace {

// The KR-40's current ranges below this index are in mA.
constexpr int FirstAmpereRangeKR40 = 8;

} // namespace

Request AddressRequest(int address, int newAddress)
{
    // Only the low eight bits travel: 300 would go as 44.
    return Request(address, Cmd::Address).param(Frame::Param, std::uint8_t(newAddress & 0xFF));
}

QString CalibQuantityName(CalibQuantity quantity)
{
    switch (quantity) {
    case CalibQuantity::I:
        return QStringLiteral("I");
    case CalibQuantity::U:
        return QStringLiteral("U");
    case CalibQuantity::F:
        return QStringLiteral("F");
    }
    return {};
}

QList<CalibQuantity> CalibrationQuantities(int model, std::uint16_t status)
{
    // Has to precede the catalogue lookup, which model indexes directly.
    if (!IsModel(model))
        return {};
    switch (DeviceCatalogue[std::size_t(model)].kind) {
    case ModelKind::Current:
        return {CalibQuantity::I};
    case ModelKind::Voltage:
        return {CalibQuantity::U};
    case ModelKind::Power:
        return {CalibQuantity::I, CalibQuantity::U};
    case ModelKind::Multi:
        if (status & StatusBits::KR40Frequency)
            return {CalibQuantity::I, CalibQuantity::U, CalibQuantity::F};
        return {CalibQuantity::I, CalibQuantity::U};
    }
    return {};
}

std::optional<CalibrationCommand> CalibrationRequest(int address, int model, int rangeI,
                                                     const Calibration &calibration)
{
    // Setting all status bits lets the KR-40's F through whatever its present mode. No model gets
    // an empty list and leaves here, before model is used as an index below.
    if (!CalibrationQuantities(model, 0xFFFF).contains(calibration.quantity))
        return std::nullopt;
    const bool zero = calibration.zero;
    const ModelKind kind = DeviceCatalogue[std::size_t(model)].kind;
    if (kind == ModelKind::Current || kind == ModelKind::Voltage) {
        Request request(address, zero ? Cmd::CalZero : Cmd::CalSpan);
        request.EncodeValue(calibration.value);
        return CalibrationCommand{request, calibration.value};
    }
    if (kind == ModelKind::Power) {
        const bool current = calibration.quantity == CalibQuantity::I;
        Request request(address, current ? (zero ? Cmd::CalZero : Cmd::CalI) : (zero ? Cmd::CalZeroU : Cmd::CalU));
        request.EncodeValue(calibration.value);
        return CalibrationCommand{request, calibration.value};
    }
    // KR-40: the value as a single; a current typed in mA is divided in
    // single precision, so 20 mA goes as the single nearest 0.02.
    float single = float(calibration.value);
    // Checked before the mA division, so a typed current must itself fit a single: 1e39 is refused
    // though a thousandth of it would fit.
    if (!std::isfinite(single))
        throw Error(QStringLiteral("Значение вне допустимого диапазона"));
    std::uint8_t letter = 0;
    switch (calibration.quantity) {
    case CalibQuantity::I:
        letter = zero ? Cmd::CalZero : Cmd::CalI;
        if (rangeI < FirstAmpereRangeKR40)
            single = single / 1000.0f;
        break;
    case CalibQuantity::U:
        letter = zero ? Cmd::CalZeroU : Cmd::CalU;
        break;
    case CalibQuantity::F:
        if (zero)
            return std::nullopt; // the instrument has no frequency zero
        letter = Cmd::CalF;
        break;
    }
    // Word B goes as zero: a single fills word A alone.
    Request request(address, letter);
    request.wordA(SingleBits(single));
    // The rounded single is reported, in A for a current: 20 typed on an mA range comes back as
    // about 0.0199999996.
    return CalibrationCommand{request, double(single)};
}

} // namespace polvek
