/*
 * Keeps what status words and replies have shown of an instrument and derives from it how to treat
 * the instrument next. A word passed to note() settles the model and ranges, which then decide the
 * extra quantities to ask for, how their bytes are decoded and what stamp() writes into a reading.
 * noteReply() separately tracks silence and bad replies to set how long the instrument is left
 * alone. RangeCommandBytes() works from its arguments alone.
 */
#include "PollPlan.h"

#include "InstrumentState.h"

#include "Catalogue.h"
#include "DeviceLink.h"
#include "StatusWord.h"

namespace polvek {

namespace {
// An index into DeviceCatalogue, so it has to follow that table's order.
constexpr int KR21 = 3;
}

PollPlan FollowUpQuantities(int model, bool hasFrequency)
{
    PollPlan plan;
    if (!IsModel(model))
        return plan;
    const ModelKind kind = DeviceCatalogue[std::size_t(model)].kind;
    if (kind == ModelKind::Power || kind == ModelKind::Multi) {
        plan.quantities[0] = QuantityVoltage;
        plan.quantities[1] = QuantityCurrent;
        plan.count = 2;
    }
    // Adds to the two slots filled above, which keeps the used entries contiguous from 0 to count
    // - 1.
    if (kind == ModelKind::Multi && hasFrequency) {
        plan.quantities[2] = QuantityPowerFactor;
        plan.quantities[3] = QuantityFrequency;
        plan.count = 4;
    }
    return plan;
}

void InstrumentStatus::note(std::uint16_t word)
{
    status = word;
    const StatusInfo info = DecodeStatusWord(word);
    model = info.model;
    // A word that gives no range leaves the one noted earlier standing.
    if (info.rangeI)
        rangeI = *info.rangeI;
    if (info.rangeU)
        rangeU = *info.rangeU;
}

void InstrumentStatus::stamp(Reading &reading) const
{
    reading.model = model;
    reading.status = status;
    reading.rangeI = rangeI;
    reading.rangeU = rangeU;
}

bool InstrumentStatus::hasFrequency() const { return model == ModelKR40 && (status & StatusBits::KR40Frequency); }

QuantityReading InstrumentStatus::quantityFrom(const Reply &reply, Quantity q, int &good) const
{
    if (!reply.good()) {
        QuantityReading r;
        r.state = QuantityReading::NoReply;
        return r;
    }
    ++good;
    const std::uint8_t *value = &reply.bytes[Frame::Value];
    // The model picks the number format, so note() must have seen a status word before this is
    // called. KR40 sends one 32-bit value; the others send a signed 32-bit mantissa with a signed
    // 16-bit exponent.
    const SentNumber sent = model == ModelKR40
        ? SentNumber::single(GetU32(value))
        : SentNumber::fromMantissa(std::int32_t(GetU32(value)), std::int16_t(GetU16(&reply.bytes[Frame::Exponent])));
    return DecodedQuantity(model, q, sent);
}

void InstrumentState::noteReply(const Reply &reply, qint64 requestWrittenMs)
{
    if (reply.good())
        heldUntilMs = 0; // the status asked again at Start: what it answers stands
    // A failed line says nothing about the instrument, so neither the miss count nor the hold
    // changes.
    if (reply.outcome == Reply::Lost)
        return;
    // Bytes that came late or made no good reply still prove that something is there, so they
    // restart the count of silent misses.
    if (reply.count > 0 || reply.lateBytes > 0) {
        heard = true;
        unheardMisses = 0;
    } else if (heard && ++unheardMisses >= ForgetAfterMisses) {
        heard = false;
        unheardMisses = 0;
    }
    if (reply.good() || reply.learning)
        return;
    // Counted from when the request was written, so the time spent waiting for the reply is
    // already part of the hold.
    heldUntilMs = requestWrittenMs + HoldAfterMissMs;
    quietFirst = true;
}

RangeBytes RangeCommandBytes(int model, RangeList changed, std::uint8_t statusLow, int indexI, int indexU)
{
    using namespace StatusBits;
    RangeBytes bytes;
    if (!IsModel(model))
        return bytes;
    // Sums are taken modulo 256, as the byte holds them.
    const auto low2 = [&](int index) { return std::uint8_t(index + (statusLow & ~LowRangeField & 0xFF)); };
    switch (DeviceCatalogue[std::size_t(model)].kind) {
    case ModelKind::Current:
        if (changed == RangeList::Current)
            bytes.byte3 = low2(indexI);
        break;
    case ModelKind::Voltage:
        if (changed == RangeList::Voltage)
            bytes.byte3 = low2(indexU);
        else if (model == KR21)
            bytes.byte3 = low2(indexI); // its current list is hidden, but a change there always wrote the low bits
        break;
    // One byte holds both ranges. Only the changed field is cleared and refilled, so the other
    // range goes back as the status word gave it.
    case ModelKind::Power:
        if (changed == RangeList::Current)
            bytes.byte3 = low2(indexI);
        else
            bytes.byte3 = std::uint8_t((statusLow & ~PowerVoltageField & 0xFF) + (indexU << PowerVoltageShift));
        break;
    // Both indices are sent whole, whichever list changed, so the caller must supply a valid index
    // for the unchanged list too.
    case ModelKind::Multi:
        bytes.byte3 = std::uint8_t(indexI);
        bytes.byte4 = std::uint8_t(indexU);
        break;
    }
    return bytes;
}

} // namespace polvek
