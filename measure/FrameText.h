#pragma once

#include "TextLanguage.h"
#include "ReplyJudge.h"
#include "Wire.h"

#include <QByteArray>
#include <QString>

#include <array>

namespace polvek {

// What it takes to read a frame as the program read it. A reply does not say
// what it answers, and the value's encoding depends on the model.
struct FrameContext {
    QByteArray request; // the last request sent before the event; empty before the first
    int model = -1;     // of the instrument that request went to, from its last whole reply
                        // to a status read (R 0); -1 before one
};

// One line saying what a wire event is: the command and its parameters for a
// request; the status word and the value for a reply; a short, missing, bad,
// discarded or lost event in words: Russian for the window's monitor, English
// for polvek-read's --trace.
QString FrameText(const WireEvent &e, const FrameContext &context, TextLanguage language = TextLanguage::Russian);

// Why a reply was not taken, in a few words for each fault (ReplyFault bits):
// "wrong checksum; wrong address or command". English for polvek-read,
// Russian for the window.
QString ReplyFaultsEnglish(std::uint8_t faults);
QString ReplyFaultsRussian(std::uint8_t faults);

// What an instrument's replies are held to, in a few words for each check
// that is not the protocol's: "своя контрольная сумма: дополнение; без эха",
// or in English for polvek-read.
QString ReplyPolicyText(const ReplyPolicy &policy, TextLanguage language);

// The bus monitor's other columns: local time of day with milliseconds, the
// direction (→ sent, ← received, — line lost), the bytes in hex.
QString FrameTimeText(const WireEvent &e);
QString FrameDirectionText(const WireEvent &e);
QString FrameBytesText(const WireEvent &e);
// A row of the monitor as one line: its four columns, tab-separated.
QString FrameLine(const WireEvent &e, const FrameContext &context, TextLanguage language = TextLanguage::Russian);

// Follows a stream of wire events and keeps the context the next one is read
// in. Instruments of several models may share the line: each address keeps
// the model its own status reads named.
class FrameFollower {
public:
    FrameFollower() { models_.fill(-1); }
    const FrameContext &context() const { return context_; }
    void advance(const WireEvent &e);
    void reset()
    {
        context_ = {};
        models_.fill(-1);
    }

private:
    FrameContext context_;
    std::array<int, 256> models_; // by address
};

} // namespace polvek
