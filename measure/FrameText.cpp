/*
 * Turns wire events into text a person can read, in Russian or English: time, direction, raw bytes
 * and meaning. Reply bytes alone tell neither which quantity was asked for nor how its value is
 * encoded, so FrameText takes a FrameContext with the last request and the model. FrameFollower
 * keeps such a context from the events in wire order, remembering a model for each address. It has
 * to advance over a sent frame before that frame is worded, or the text uses the model of the
 * request before. The last part words fault bits and the reply-checking policy, independently of
 * any context.
 */
#include "FrameText.h"

#include "Catalogue.h"
#include "Codec.h"
#include "DeviceLink.h"
#include "Plural.h"
#include "StatusText.h"
#include "StatusWord.h"

#include <QDateTime>
#include <QStringList>

#include <charconv>

namespace polvek {

namespace {

// The pointer borrows the array's storage, so it holds only while the array lives unchanged. No
// length goes with it; callers check the size before they use fixed offsets.
const std::uint8_t *Bytes(const QByteArray &a) { return reinterpret_cast<const std::uint8_t *>(a.constData()); }

// Upper case is applied to the digits alone, so the prefix keeps its small x: 10 gives 0x0A.
QString Hex2(unsigned v) { return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); }
QString Hex8(std::uint32_t v) { return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper(); }

// Numbers in the language's decimal separator, without digit grouping.
QString Localized(const char *first, const char *last, TextLanguage l)
{
    // std::to_chars writes no terminating zero, so the length has to come from the two pointers.
    QString s = QString::fromLatin1(first, last - first);
    const QString point = DecimalPoint(l);
    if (point != QLatin1String("."))
        s.replace(QLatin1Char('.'), point);
    return s;
}

// Shortest text that reads back as the same single.
QString SingleText(float v, TextLanguage l)
{
    // The shortest form of any single fits in 32 characters, so the result code needs no test.
    // Bits that are no finite number come out as inf or nan rather than as digits.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Localized(buf, r.ptr, l);
}

// A mantissa value to ten significant digits: 1288490189 * 2^-30 is 1.2.
QString MantissaText(double v, TextLanguage l)
{
    char buf[40];
    // With the shortest exact form 1288490189 * 2^-30 would read 1.2000000001862645. Ten digits
    // cut off the mantissa's rounding, and the general format drops the trailing zeros.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
    return Localized(buf, r.ptr, l);
}

// Word A and B of a request or the value field of a reply, as the model's encoding.
QString ValueText(const std::uint8_t *word, bool single, TextLanguage l)
{
    // A single fills only these four bytes. The mantissa form goes on to bytes 4 and 5, so word
    // must have six readable bytes whenever single is false.
    const std::uint32_t bits = GetU32(word);
    if (single)
        return QStringLiteral("%1 (single %2)").arg(SingleText(SingleFromBits(bits), l), Hex8(bits));
    // Both parts are signed: the casts turn the raw 32 and 16 bits into negative numbers where the
    // top bit is set. The raw m and e are shown beside the decoded value.
    const auto m = std::int32_t(bits);
    const auto e = std::int16_t(GetU16(word + 4));
    return QStringLiteral("%1 (m %2, e %3)").arg(MantissaText(DecodeValue(m, e), l)).arg(m).arg(e);
}

// Guards the index into DeviceCatalogue; -1, the mark for no model, fails it.
bool ValidModel(int model) { return model >= 0 && model < ModelCount; }

QString QuantityName(int q, TextLanguage l)
{
    switch (q) {
    case 0: return InLanguage(l, "состояние и основная величина", "status and main quantity");
    case 1: return InLanguage(l, "напряжение", "voltage");
    case 2: return InLanguage(l, "ток", "current");
    case 3: return InLanguage(l, "коэффициент мощности", "power factor");
    case 4: return InLanguage(l, "частота", "frequency");
    default: return InLanguage(l, "величина %1", "quantity %1").arg(q);
    }
}

// What a value in a reply to R q is.
QString ValueName(int q, int model, TextLanguage l)
{
    // Quantity 0 is the main one, and what it measures depends on the model. The tests run from
    // narrow to wide: after 0-2 and 3-4 a valid model can only be 5, 6 or 7, and those have power
    // as their main quantity.
    if (q == 0) {
        if (model >= 0 && model <= 2)
            return InLanguage(l, "ток", "current");
        if (model == 3 || model == 4)
            return InLanguage(l, "напряжение", "voltage");
        if (ValidModel(model))
            return InLanguage(l, "мощность", "power");
        return InLanguage(l, "значение", "value");
    }
    if (q >= 1 && q <= 4)
        return QuantityName(q, l);
    return InLanguage(l, "значение", "value");
}

// The ranges a P command sets: for models 0-6 a status low byte with the range
// fields replaced, for KR-40 the two indexes.
QString RangesText(const std::uint8_t *f, int model, TextLanguage l)
{
    // Reads two parameter bytes without a size test; RequestText has already made sure that the
    // frame is whole.
    const unsigned b3 = f[Frame::Param], b4 = f[Frame::Param + 1];
    const QString both = InLanguage(l, "байт 3 = %1, байт 4 = %2", "byte 3 = %1, byte 4 = %2").arg(Hex2(b3), Hex2(b4));
    // Without a model the bits cannot be split into ranges, so the two bytes are shown raw.
    if (!ValidModel(model))
        return both;
    const ModelInfo &m = DeviceCatalogue[std::size_t(model)];
    const QString one = InLanguage(l, "байт 3 = %1", "byte 3 = %1").arg(Hex2(b3));
    auto I = [&](int i) { return QStringLiteral("I ") + RangeCaption(m.currentRanges, i, l); };
    auto U = [&](int i) { return QStringLiteral("U ") + RangeCaption(m.voltageRanges, i, l); };
    // The mask drops the other status bits and leaves 0-3, which fits the four-entry current lists
    // of these models.
    if (model <= 2)
        return QStringLiteral("%1 (%2)").arg(I(b3 & 3), one);
    if (model <= 4)
        return QStringLiteral("%1 (%2)").arg(U(b3 & 3), one);
    // Bits 0-1 hold the current index and bits 2-4 the voltage index. For 0x0D that is 1 and 3, on
    // a KR-31 the 100 mA and 300 V entries. Three bits can also give 6 or 7, past the six voltages
    // listed, and RangeCaption gets such an index as it is.
    if (model <= 6)
        return QStringLiteral("%1, %2 (%3)").arg(I(b3 & 3), U((b3 >> 2) & 7), one);
    // The KR-40 has a whole byte for each index, so nothing is masked and values up to 255 reach
    // RangeCaption.
    return QStringLiteral("%1, %2 (%3)").arg(I(int(b3)), U(int(b4)), both);
}

QString RequestText(const QByteArray &bytes, int model, TextLanguage l)
{
    // Everything below reads fixed offsets, so a frame of any other length is only described by
    // its size.
    if (bytes.size() != Frame::RequestSize) {
        if (l == TextLanguage::English)
            return QStringLiteral("request of a wrong length: %1 %2")
                .arg(bytes.size())
                .arg(bytes.size() == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"));
        // Russian needs three plural forms where English has two, hence Plural here and a plain
        // comparison above.
        return QStringLiteral("запрос неверной длины: %1 %2")
            .arg(bytes.size())
            .arg(Plural(bytes.size(), QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт")));
    }
    const std::uint8_t *f = Bytes(bytes);
    const std::uint8_t letter = f[Frame::Command];
    const unsigned param = f[Frame::Param];
    // The KR-40 takes calibration values as singles, frequency on every model.
    const bool single = letter == Cmd::CalF || (model == 7 && letter != Cmd::CalSpan);
    // The S and F cases below pass their encoding outright, so the flag decides only for I, U, N
    // and O. With an unknown model those four are read as mantissa and exponent.
    QString text;
    switch (letter) {
    case Cmd::Read:
        text = InLanguage(l, "R чтение: ", "R read: ") + QuantityName(int(param), l);
        break;
    case Cmd::Ranges:
        text = InLanguage(l, "P пределы: ", "P ranges: ") + RangesText(f, model, l);
        break;
    case Cmd::Mode:
        text = InLanguage(l, "M режим: ", "M mode: ")
            + (param == 0xFF ? QStringLiteral("AC") : param == 0 ? QStringLiteral("DC") : Hex2(param) + InLanguage(l, " (не AC и не DC)", " (neither AC nor DC)"));
        break;
    case Cmd::Address:
        text = InLanguage(l, "A смена адреса: новый %1", "A address change: new %1").arg(param);
        break;
    case Cmd::CalSpan:
        text = InLanguage(l, "S калибровка: ", "S calibration: ") + ValueText(f + Frame::WordA, false, l);
        break;
    case Cmd::CalI:
        text = InLanguage(l, "I калибровка тока: ", "I current calibration: ") + ValueText(f + Frame::WordA, single, l);
        break;
    case Cmd::CalU:
        text = InLanguage(l, "U калибровка напряжения: ", "U voltage calibration: ") + ValueText(f + Frame::WordA, single, l);
        break;
    case Cmd::CalF:
        text = InLanguage(l, "F калибровка частоты: ", "F frequency calibration: ") + ValueText(f + Frame::WordA, true, l);
        break;
    case Cmd::CalZero:
        text = InLanguage(l, "N калибровка нуля: ", "N zero calibration: ") + ValueText(f + Frame::WordA, single, l);
        break;
    case Cmd::CalZeroU:
        text = InLanguage(l, "O калибровка нуля напряжения: ", "O voltage zero calibration: ") + ValueText(f + Frame::WordA, single, l);
        break;
    // Channels other than 0 and 1 get their number and no explanation.
    case Cmd::Adc:
        text = InLanguage(l, "D АЦП: канал %1", "D ADC: channel %1").arg(param)
            + (param == 1 ? InLanguage(l, " (ток)", " (current)")
               : param == 0 ? InLanguage(l, " (напряжение или единственный)", " (voltage, or the only one)") : QString());
        break;
    default:
        // The byte is shown in hex because an unknown command need not be a printable letter.
        text = InLanguage(l, "команда %1 (неизвестная)", "command %1 (unknown)").arg(Hex2(letter));
        break;
    }
    return text + InLanguage(l, ", адрес %1", ", address %1").arg(f[Frame::Addr]);
}

// The leading space is part of the text, so a negative time, meaning none was measured, leaves no
// gap in the sentence.
QString After(int ms, TextLanguage l) { return ms >= 0 ? InLanguage(l, " за %1 мс", " in %1 ms").arg(ms) : QString(); }

// Serves Short events and also a Received event that carries too few bytes to decode.
QString ShortText(qsizetype size, TextLanguage l)
{
    return InLanguage(l, "короткий ответ: %1 из %2 байт", "short reply: %1 of %2 bytes").arg(size).arg(Frame::ReplySize);
}

QString ReplyText(const WireEvent &e, const FrameContext &context, TextLanguage l)
{
    if (e.bytes.size() < Frame::ReplySize)
        return ShortText(e.bytes.size(), l);
    const std::uint8_t *r = Bytes(e.bytes);
    const std::uint16_t status = GetU16(r + Frame::Status);
    // What was read first, the status word in words after it: the value is what one looks for.
    const QString head = InLanguage(l, "ответ%1: состояние %2, ", "reply%1: status %2, ")
                             .arg(After(e.replyMs, l), QStringLiteral("%1").arg(status, 4, 16, QLatin1Char('0')).toUpper());
    // Kept apart from head so that the decoded value can stand between the status number and its
    // explanation.
    const QString tail = QStringLiteral("; ") + StatusSummary(status, l);

    const QByteArray &req = context.request;
    // The context may hold no whole request. Then letter is 0 and q is -1, which keeps a missing
    // request apart from quantity 0, and the value is named just "value".
    const bool known = req.size() == Frame::RequestSize;
    // The cast is needed because a QByteArray holds char, which may be signed: a byte of 0x80 or
    // more would otherwise turn negative.
    const std::uint8_t letter = known ? std::uint8_t(req[Frame::Command]) : 0;
    const int q = known ? std::uint8_t(req[Frame::Param]) : -1;
    // An ADC reply carries a plain 16-bit code in the value field, so it must not go through
    // ValueText.
    if (letter == Cmd::Adc)
        return head + InLanguage(l, "код АЦП %1", "ADC code %1").arg(GetU16(r + Frame::Value)) + tail;
    // A status read takes its model from its own status word before the value is read.
    const int model = letter == Cmd::Read && q == 0 ? ModelFromStatus(status) : context.model;
    const QString name = letter == Cmd::Read ? ValueName(q, model, l) : InLanguage(l, "значение", "value");
    // The model also picks the encoding. At the first status read of an address the context has no
    // model from an earlier reply, and only the reply's own status word can show that a KR-40 sent
    // a single.
    return head + name + QLatin1Char(' ') + ValueText(r + Frame::Value, model == 7, l) + tail;
}

// Hex2 without its prefix, to match the bytes as FrameBytesText prints them.
QString Byte(unsigned v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); }

// Why a reply was not taken, each fault with what stood in its place.
QString BadText(const WireEvent &e, const FrameContext &context, TextLanguage l)
{
    // An equality, not a bit test: this wording is for a reply with no other fault. It reads none
    // of the bytes, so it can come before the size test.
    if (e.faults == ReplyFault::Unconfirmed)
        return InLanguage(l, "неподтверждённый ответ", "unconfirmed reply") + After(e.replyMs, l)
            + InLanguage(l, ": правила, которым прибор может следовать, расходятся на нём; не показан и не записан",
                         ": the rules the instrument may follow disagree on it; not shown, not recorded");
    const QString head = InLanguage(l, "негодный ответ", "bad reply") + After(e.replyMs, l) + QStringLiteral(": ");
    // Also guards the fixed offsets below, which go up to the last byte of a whole reply.
    if (e.faults == 0 || e.bytes.size() != Frame::ReplySize)
        return head + InLanguage(l, "не ответ на этот запрос", "not a reply to this request");
    const std::uint8_t *r = Bytes(e.bytes);
    const QByteArray &req = context.request;
    QStringList why;
    if (e.faults & ReplyFault::Status)
        why << InLanguage(l, "неизвестное слово состояния ", "a status word of no known model ")
                + QStringLiteral("%1").arg(GetU16(r + Frame::Status), 4, 16, QLatin1Char('0')).toUpper();
    if (e.faults & ReplyFault::Frame)
        why << InLanguage(l, "начальный и конечный байты %1 … %2, а не 10 … 16", "start and end bytes %1 … %2, not 10 … 16")
                   .arg(Byte(r[0]), Byte(r[Frame::ReplySize - 1]));
    if (e.faults & ReplyFault::Echo) {
        QString echo = InLanguage(l, "не тот адрес или команда: %1 %2", "wrong address or command: %1 %2")
                           .arg(Byte(r[Frame::Addr]), Byte(r[Frame::Command]));
        // The comparison with the request is added only when a whole request is known; its address
        // and command are read by offset.
        if (req.size() == Frame::RequestSize)
            echo += InLanguage(l, ", а запрос %1 %2", ", the request %1 %2")
                        .arg(Byte(std::uint8_t(req[Frame::Addr])), Byte(std::uint8_t(req[Frame::Command])));
        why << echo;
    }
    if (e.faults & ReplyFault::Sum) {
        // The event says that the sum failed but not what it should have been, so it is worked out
        // again: bytes 1 to 10 modulo 256, without the start byte. Ten bytes of 20 hex make 320,
        // which wraps to 64, shown as 40.
        std::uint8_t sum = 0;
        for (int i = 1; i <= 10; ++i)
            sum = std::uint8_t(sum + r[i]);
        why << InLanguage(l, "не сходится сумма: %1, а по байтам 1-10 %2", "wrong checksum: %1, bytes 1-10 give %2")
                   .arg(Byte(r[11]), Byte(sum));
    }
    if (e.faults & ReplyFault::Foreign)
        why << InLanguage(l, "адрес другого прибора на линии: %1", "the address of another instrument on the line: %1")
                   .arg(Byte(r[Frame::Addr]));
    // Only the fact can be told: e.bytes holds exactly one reply's length here, so the extra bytes
    // are not in it.
    if (e.faults & ReplyFault::Length)
        why << InLanguage(l, "за 13 байтами пришли ещё", "more bytes came after the 13");
    QString text = head + why.join(QStringLiteral("; "));
    if (e.learning)
        text += InLanguage(l, " (прибор ещё не показал, что так оформляет все ответы)",
                           " (the instrument has not yet shown that it frames every reply so)");
    return text;
}

} // namespace

// For replies, context.request must be the request this event answers. A sent frame is worded from
// its own bytes and needs only the model. Short, Missing, Discarded and Lost do not use the
// context.
QString FrameText(const WireEvent &e, const FrameContext &context, TextLanguage l)
{
    switch (e.kind) {
    case WireEvent::Sent:
        return RequestText(e.bytes, context.model, l);
    case WireEvent::Received:
        return ReplyText(e, context, l);
    case WireEvent::Bad:
        return BadText(e, context, l);
    case WireEvent::Short:
        return ShortText(e.bytes.size(), l) + After(e.replyMs, l);
    case WireEvent::Missing:
        return InLanguage(l, "нет ответа", "no reply") + After(e.replyMs, l);
    case WireEvent::Discarded:
        return InLanguage(l, "отброшены лишние байты: %1", "stray bytes dropped: %1").arg(e.bytes.size());
    case WireEvent::Lost:
        return InLanguage(l, "связь потеряна", "line lost");
    }
    // Reached only with a kind outside the enumeration; each listed kind returns above.
    return QString();
}

QString FrameTimeText(const WireEvent &e)
{
    // timeMs counts from the epoch in UTC, but the conversion gives local time. The date is not
    // shown.
    return QDateTime::fromMSecsSinceEpoch(e.timeMs).toString(QStringLiteral("hh:mm:ss.zzz"));
}

QString FrameDirectionText(const WireEvent &e)
{
    // Everything but Sent and Lost counts as incoming, even Missing, where the arrow stands for
    // the reply that was awaited.
    return e.kind == WireEvent::Sent ? QStringLiteral("→") : e.kind == WireEvent::Lost ? QStringLiteral("—") : QStringLiteral("←");
}

QString FrameBytesText(const WireEvent &e) { return QString::fromLatin1(e.bytes.toHex(' ').toUpper()); }

QString FrameLine(const WireEvent &e, const FrameContext &context, TextLanguage language)
{
    // Four columns parted by tabs. An event without bytes leaves its third column empty but keeps
    // the tab, so the columns stay aligned.
    return QStringList{FrameTimeText(e), FrameDirectionText(e), FrameBytesText(e), FrameText(e, context, language)}.join(u'\t');
}

// Takes events in wire order. Only a sent frame or a received answer to R 0 changes anything, so a
// bad or short reply never teaches a model.
void FrameFollower::advance(const WireEvent &e)
{
    if (e.kind == WireEvent::Sent) {
        context_.request = e.bytes;
        // The model last seen at this address comes back, so instruments sharing a line do not
        // mix. The cast keeps addresses from 128 up from becoming negative indexes, and a frame
        // too short to hold an address gives -1.
        context_.model = e.bytes.size() > Frame::Addr ? models_[std::uint8_t(e.bytes[Frame::Addr])] : -1;
    } else if (e.kind == WireEvent::Received && e.bytes.size() >= Frame::Status + 2
               && context_.request.size() == Frame::RequestSize && std::uint8_t(context_.request[Frame::Command]) == Cmd::Read
               && context_.request[Frame::Param] == 0) {
        // The status word names the model. If the instrument at address 5 answers R 0 as a KR-40,
        // models_[5] becomes 7, and a later R 1 to address 5 has its reply decoded as a single.
        context_.model = ModelFromStatus(GetU16(Bytes(e.bytes) + Frame::Status));
        // Filed under the address that was asked, not the one in the reply, because the next
        // request is looked up by its own address.
        models_[std::uint8_t(context_.request[Frame::Addr])] = context_.model;
    }
}

} // namespace polvek

namespace polvek {

namespace {

// The short form of BadText's reasons, for callers that have only the fault bits and no bytes to
// quote.
QString FaultWords(std::uint8_t faults, bool english)
{
    struct Word {
        std::uint8_t fault;
        const char *english;
        const char *russian;
    };
    // The order of the rows is the order in which several faults are listed.
    static const Word words[] = {
        {ReplyFault::Sum, "wrong checksum", "не сходится сумма"},
        {ReplyFault::Frame, "wrong start or end byte", "не те начальный и конечный байты"},
        {ReplyFault::Echo, "wrong address or command", "не тот адрес или команда"},
        {ReplyFault::Foreign, "the address of another instrument on the line", "адрес другого прибора на линии"},
        {ReplyFault::Status, "a status word of no known model", "неизвестное слово состояния"},
        {ReplyFault::Length, "more bytes behind the reply", "за 13 байтами пришли ещё"},
        {ReplyFault::Unconfirmed, "unconfirmed: the rules it may keep disagree on it",
         "не подтверждён: правила, которым прибор может следовать, расходятся на нём"},
    };
    QStringList out;
    for (const Word &w : words)
        if (faults & w.fault)
            out << QString::fromUtf8(english ? w.english : w.russian);
    // No known bit set still gives a sentence, so the result is never empty.
    if (out.isEmpty())
        out << QString::fromUtf8(english ? "not a reply to the request" : "не ответ на этот запрос");
    return out.join(QStringLiteral("; "));
}

} // namespace

QString ReplyFaultsEnglish(std::uint8_t faults) { return FaultWords(faults, true); }
QString ReplyFaultsRussian(std::uint8_t faults) { return FaultWords(faults, false); }

QString ReplyPolicyText(const ReplyPolicy &p, TextLanguage language)
{
    const bool english = language == TextLanguage::English;
    // Takes English first, while InLanguage takes Russian first. Swapping the two shows the wrong
    // language without any error. Texts with placeholders choose by the english flag instead.
    const auto t = [language](const char *en, const char *ru) { return InLanguage(language, ru, en); };
    // Off and Strict return before the rules are read, so what was learnt about the instrument is
    // described only under the remaining policy.
    if (p.check == ReplyCheck::Off)
        return t("reply checks off: framing, echo and checksum are not checked, numbers may be wrong",
                 "проверки ответов отключены: рамка, эхо и сумма не проверяются, числа могут быть неверны");
    if (p.check == ReplyCheck::Strict)
        return t("the protocol's checks only", "только проверки протокола");
    const ReplyRules &r = p.rules;
    QStringList parts;
    // A bit in own marks a check where the instrument departs from the protocol. Checks without
    // their bit follow the protocol and are not mentioned one by one.
    if (r.own & ReplyFault::Sum) {
        struct Name {
            std::uint8_t rule;
            const char *en, *ru;
        };
        static const Name names[] = {
            {SumRule::Complement, "complement", "дополнение"},
            {SumRule::Negated, "negation", "отрицание"},
            {SumRule::FromStart, "sum from byte 0", "сумма с байта 0"},
            {SumRule::Payload, "sum of bytes 3-10", "сумма байтов 3-10"},
            {SumRule::Xor, "exclusive or", "исключающее или"},
            {SumRule::Protocol, "the protocol's", "по протоколу"},
        };
        // Constant is tested by equality because the other values act as a set of bits: several
        // rules may still be possible, and they are joined, as in "complement or exclusive or".
        if (r.sum == SumRule::Constant) {
            parts << (english ? QStringLiteral("no checksum (byte 11 always %1)") : QStringLiteral("без контрольной суммы (байт 11 всегда %1)"))
                         .arg(Byte(r.sumByte));
        } else {
            QStringList rules;
            for (const Name &n : names)
                if (r.sum & n.rule)
                    rules << t(n.en, n.ru);
            parts << t("own checksum: ", "своя контрольная сумма: ") + rules.join(t(" or ", " или "));
        }
    }
    if (r.own & ReplyFault::Echo) {
        // echoAddr and echoCmd change meaning with the rule: for Constant and Either they are the
        // very bytes that come, otherwise the differences from the request's address and command.
        if (r.echo == EchoRule::Constant)
            parts << (english ? QStringLiteral("no echo (bytes 1-2 always %1 %2)") : QStringLiteral("без эха (байты 1-2 всегда %1 %2)"))
                         .arg(Byte(r.echoAddr), Byte(r.echoCmd));
        else if (r.echo == EchoRule::Either)
            parts << (english ? QStringLiteral("no echo or its own (bytes 1-2 always %1 %2)")
                              : QStringLiteral("без эха или своё эхо (байты 1-2 всегда %1 %2)"))
                         .arg(Byte(r.echoAddr), Byte(r.echoCmd));
        else
            parts << (english ? QStringLiteral("own echo (address and command differ by %1 %2)")
                              : QStringLiteral("своё эхо (адрес и команда отличаются на %1 %2)"))
                         .arg(Byte(r.echoAddr), Byte(r.echoCmd));
    }
    if (r.own & ReplyFault::Frame)
        parts << (english ? QStringLiteral("own framing %1 … %2") : QStringLiteral("своя рамка %1 … %2"))
                     .arg(Byte(r.frameStart), Byte(r.frameEnd));
    // Has to stand after the three checks and before the notes below; once "still learning" or a
    // count is in the list, it no longer tells whether any rule departed from the protocol.
    if (parts.isEmpty())
        parts << t("the protocol's framing, echo and checksum", "рамка, эхо и сумма по протоколу");
    // Learning is over only when held equals the full Checks mask; with any check still open the
    // note is added.
    if (p.held != ReplyFault::Checks)
        parts << t("still learning", "ещё проверяется");
    if (p.unconfirmed > 0)
        parts << (english ? QStringLiteral("unconfirmed replies: %1") : QStringLiteral("неподтверждённых ответов: %1")).arg(p.unconfirmed);
    if (p.givenUp > 0)
        parts << (english ? QStringLiteral("rules given up: %1") : QStringLiteral("правил отброшено: %1")).arg(p.givenUp);
    return parts.join(QStringLiteral("; "));
}

} // namespace polvek
