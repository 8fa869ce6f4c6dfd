#include "FrameText.h"

#include "Catalogue.h"
#include "Codec.h"
#include "DeviceLink.h"
#include "Plural.h"
#include "StatusText.h"
#include "StatusWord.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <charconv>

namespace polvek {

namespace {

const std::uint8_t *Bytes(const QByteArray &a) { return reinterpret_cast<const std::uint8_t *>(a.constData()); }

QString Hex2(unsigned v) { return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); }
QString Hex8(std::uint32_t v) { return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper(); }

// Numbers in the user's decimal separator, without digit grouping.
QString Localized(const char *first, const char *last)
{
    QString s = QString::fromLatin1(first, last - first);
    const QString point = QLocale().decimalPoint();
    if (point != QLatin1String("."))
        s.replace(QLatin1Char('.'), point);
    return s;
}

// Shortest text that reads back as the same single.
QString SingleText(float v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Localized(buf, r.ptr);
}

// A mantissa value to ten significant digits: 1288490189 * 2^-30 is 1.2.
QString MantissaText(double v)
{
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
    return Localized(buf, r.ptr);
}

// Word A and B of a request or the value field of a reply, as the model's encoding.
QString ValueText(const std::uint8_t *word, bool single)
{
    const std::uint32_t bits = GetU32(word);
    if (single)
        return QStringLiteral("%1 (single %2)").arg(SingleText(SingleFromBits(bits)), Hex8(bits));
    const auto m = std::int32_t(bits);
    const auto e = std::int16_t(GetU16(word + 4));
    return QStringLiteral("%1 (m %2, e %3)").arg(MantissaText(DecodeValue(m, e))).arg(m).arg(e);
}

bool ValidModel(int model) { return model >= 0 && model < ModelCount; }

QString QuantityName(int q)
{
    switch (q) {
    case 0: return QStringLiteral("состояние и основная величина");
    case 1: return QStringLiteral("напряжение");
    case 2: return QStringLiteral("ток");
    case 3: return QStringLiteral("коэффициент мощности");
    case 4: return QStringLiteral("частота");
    default: return QStringLiteral("величина %1").arg(q);
    }
}

// What a value in a reply to R q is.
QString ValueName(int q, int model)
{
    if (q == 0) {
        if (model >= 0 && model <= 2)
            return QStringLiteral("ток");
        if (model == 3 || model == 4)
            return QStringLiteral("напряжение");
        if (ValidModel(model))
            return QStringLiteral("мощность");
        return QStringLiteral("значение");
    }
    if (q >= 1 && q <= 4)
        return QuantityName(q);
    return QStringLiteral("значение");
}

// The ranges a P command sets: for models 0-6 a status low byte with the range
// fields replaced, for KR-40 the two indexes.
QString RangesText(const std::uint8_t *f, int model)
{
    const unsigned b3 = f[Frame::Param], b4 = f[Frame::Param + 1];
    const QString both = QStringLiteral("байт 3 = %1, байт 4 = %2").arg(Hex2(b3), Hex2(b4));
    if (!ValidModel(model))
        return both;
    const ModelInfo &m = DeviceCatalogue[std::size_t(model)];
    const QString one = QStringLiteral("байт 3 = %1").arg(Hex2(b3));
    auto I = [&](int i) { return QStringLiteral("I ") + RangeCaption(m.currentRanges, i); };
    auto U = [&](int i) { return QStringLiteral("U ") + RangeCaption(m.voltageRanges, i); };
    if (model <= 2)
        return QStringLiteral("%1 (%2)").arg(I(b3 & 3), one);
    if (model <= 4)
        return QStringLiteral("%1 (%2)").arg(U(b3 & 3), one);
    if (model <= 6)
        return QStringLiteral("%1, %2 (%3)").arg(I(b3 & 3), U((b3 >> 2) & 7), one);
    return QStringLiteral("%1, %2 (%3)").arg(I(int(b3)), U(int(b4)), both);
}

QString RequestText(const QByteArray &bytes, int model)
{
    if (bytes.size() != Frame::RequestSize)
        return QStringLiteral("запрос неверной длины: %1 %2")
            .arg(bytes.size())
            .arg(Plural(bytes.size(), QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт")));
    const std::uint8_t *f = Bytes(bytes);
    const std::uint8_t letter = f[Frame::Command];
    const unsigned param = f[Frame::Param];
    // The KR-40 takes calibration values as singles, frequency on every model.
    const bool single = letter == Cmd::CalF || (model == 7 && letter != Cmd::CalSpan);
    QString text;
    switch (letter) {
    case Cmd::Read:
        text = QStringLiteral("R чтение: ") + QuantityName(int(param));
        break;
    case Cmd::Ranges:
        text = QStringLiteral("P пределы: ") + RangesText(f, model);
        break;
    case Cmd::Mode:
        text = QStringLiteral("M режим: ")
            + (param == 0xFF ? QStringLiteral("AC") : param == 0 ? QStringLiteral("DC") : Hex2(param) + QStringLiteral(" (не AC и не DC)"));
        break;
    case Cmd::Address:
        text = QStringLiteral("A смена адреса: новый %1").arg(param);
        break;
    case Cmd::CalSpan:
        text = QStringLiteral("S калибровка: ") + ValueText(f + Frame::WordA, false);
        break;
    case Cmd::CalI:
        text = QStringLiteral("I калибровка тока: ") + ValueText(f + Frame::WordA, single);
        break;
    case Cmd::CalU:
        text = QStringLiteral("U калибровка напряжения: ") + ValueText(f + Frame::WordA, single);
        break;
    case Cmd::CalF:
        text = QStringLiteral("F калибровка частоты: ") + ValueText(f + Frame::WordA, true);
        break;
    case Cmd::CalZero:
        text = QStringLiteral("N калибровка нуля: ") + ValueText(f + Frame::WordA, single);
        break;
    case Cmd::CalZeroU:
        text = QStringLiteral("O калибровка нуля напряжения: ") + ValueText(f + Frame::WordA, single);
        break;
    case Cmd::Adc:
        text = QStringLiteral("D АЦП: канал %1").arg(param)
            + (param == 1 ? QStringLiteral(" (ток)") : param == 0 ? QStringLiteral(" (напряжение или единственный)") : QString());
        break;
    default:
        text = QStringLiteral("команда %1 (неизвестная)").arg(Hex2(letter));
        break;
    }
    return text + QStringLiteral(", адрес %1").arg(f[Frame::Addr]);
}

QString After(int ms) { return ms >= 0 ? QStringLiteral(" за %1 мс").arg(ms) : QString(); }

QString ReplyText(const WireEvent &e, const FrameContext &context)
{
    if (e.bytes.size() < Frame::ReplySize)
        return QStringLiteral("короткий ответ: %1 из %2 байт").arg(e.bytes.size()).arg(Frame::ReplySize);
    const std::uint8_t *r = Bytes(e.bytes);
    const std::uint16_t status = GetU16(r + Frame::Status);
    // What was read first, the status word in words after it: the value is what one looks for.
    const QString head = QStringLiteral("ответ%1: состояние %2, ").arg(After(e.replyMs), QStringLiteral("%1").arg(status, 4, 16, QLatin1Char('0')).toUpper());
    const QString tail = QStringLiteral("; ") + StatusSummary(status);

    const QByteArray &req = context.request;
    const bool known = req.size() == Frame::RequestSize;
    const std::uint8_t letter = known ? std::uint8_t(req[Frame::Command]) : 0;
    const int q = known ? std::uint8_t(req[Frame::Param]) : -1;
    if (letter == Cmd::Adc)
        return head + QStringLiteral("код АЦП %1").arg(GetU16(r + Frame::Value)) + tail;
    // A status read takes its model from its own status word before the value is read.
    const int model = letter == Cmd::Read && q == 0 ? ModelFromStatus(status) : context.model;
    const QString name = letter == Cmd::Read ? ValueName(q, model) : QStringLiteral("значение");
    return head + name + QLatin1Char(' ') + ValueText(r + Frame::Value, model == 7) + tail;
}

QString Byte(unsigned v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); }

// Why a reply was not taken, each fault with what stood in its place.
QString BadText(const WireEvent &e, const FrameContext &context)
{
    if (e.faults == ReplyFault::Unconfirmed)
        return QStringLiteral("неподтверждённый ответ") + After(e.replyMs)
            + QStringLiteral(": правила, которым прибор может следовать, расходятся на нём; не показан и не записан");
    const QString head = QStringLiteral("негодный ответ") + After(e.replyMs) + QStringLiteral(": ");
    if (e.faults == 0 || e.bytes.size() != Frame::ReplySize)
        return head + QStringLiteral("не ответ на этот запрос");
    const std::uint8_t *r = Bytes(e.bytes);
    const QByteArray &req = context.request;
    QStringList why;
    if (e.faults & ReplyFault::Status)
        why << QStringLiteral("неизвестное слово состояния ")
                + QStringLiteral("%1").arg(GetU16(r + Frame::Status), 4, 16, QLatin1Char('0')).toUpper();
    if (e.faults & ReplyFault::Frame)
        why << QStringLiteral("начальный и конечный байты %1 … %2, а не 10 … 16").arg(Byte(r[0]), Byte(r[Frame::ReplySize - 1]));
    if (e.faults & ReplyFault::Echo) {
        QString echo = QStringLiteral("не тот адрес или команда: %1 %2").arg(Byte(r[Frame::Addr]), Byte(r[Frame::Command]));
        if (req.size() == Frame::RequestSize)
            echo += QStringLiteral(", а запрос %1 %2").arg(Byte(std::uint8_t(req[Frame::Addr])), Byte(std::uint8_t(req[Frame::Command])));
        why << echo;
    }
    if (e.faults & ReplyFault::Sum) {
        std::uint8_t sum = 0;
        for (int i = 1; i <= 10; ++i)
            sum = std::uint8_t(sum + r[i]);
        why << QStringLiteral("не сходится сумма: %1, а по байтам 1-10 %2").arg(Byte(r[11]), Byte(sum));
    }
    if (e.faults & ReplyFault::Foreign)
        why << QStringLiteral("адрес другого прибора на линии: %1").arg(Byte(r[Frame::Addr]));
    if (e.faults & ReplyFault::Length)
        why << QStringLiteral("за 13 байтами пришли ещё");
    QString text = head + why.join(QStringLiteral("; "));
    if (e.learning)
        text += QStringLiteral(" (прибор ещё не показал, что так оформляет все ответы)");
    return text;
}

} // namespace

QString FrameText(const WireEvent &e, const FrameContext &context)
{
    switch (e.kind) {
    case WireEvent::Sent:
        return RequestText(e.bytes, context.model);
    case WireEvent::Received:
        return ReplyText(e, context);
    case WireEvent::Bad:
        return BadText(e, context);
    case WireEvent::Short:
        return QStringLiteral("короткий ответ: %1 из %2 байт").arg(e.bytes.size()).arg(Frame::ReplySize) + After(e.replyMs);
    case WireEvent::Missing:
        return QStringLiteral("нет ответа") + After(e.replyMs);
    case WireEvent::Discarded:
        return QStringLiteral("отброшены лишние байты: %1").arg(e.bytes.size());
    case WireEvent::Lost:
        return QStringLiteral("связь потеряна");
    }
    return QString();
}

QString FrameTimeText(const WireEvent &e)
{
    return QDateTime::fromMSecsSinceEpoch(e.timeMs).toString(QStringLiteral("hh:mm:ss.zzz"));
}

QString FrameDirectionText(const WireEvent &e)
{
    return e.kind == WireEvent::Sent ? QStringLiteral("→") : e.kind == WireEvent::Lost ? QStringLiteral("—") : QStringLiteral("←");
}

QString FrameBytesText(const WireEvent &e) { return QString::fromLatin1(e.bytes.toHex(' ').toUpper()); }

QString FrameLine(const WireEvent &e, const FrameContext &context)
{
    return QStringList{FrameTimeText(e), FrameDirectionText(e), FrameBytesText(e), FrameText(e, context)}.join(u'\t');
}

void FrameFollower::advance(const WireEvent &e)
{
    if (e.kind == WireEvent::Sent) {
        context_.request = e.bytes;
        context_.model = e.bytes.size() > Frame::Addr ? models_[std::uint8_t(e.bytes[Frame::Addr])] : -1;
    } else if (e.kind == WireEvent::Received && e.bytes.size() >= Frame::Status + 2
               && context_.request.size() == Frame::RequestSize && std::uint8_t(context_.request[Frame::Command]) == Cmd::Read
               && context_.request[Frame::Param] == 0) {
        context_.model = ModelFromStatus(GetU16(Bytes(e.bytes) + Frame::Status));
        models_[std::uint8_t(context_.request[Frame::Addr])] = context_.model;
    }
}

} // namespace polvek

namespace polvek {

namespace {

QString FaultWords(std::uint8_t faults, bool english)
{
    struct Word {
        std::uint8_t fault;
        const char *english;
        const char *russian;
    };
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
    if (out.isEmpty())
        out << QString::fromUtf8(english ? "not a reply to the request" : "не ответ на этот запрос");
    return out.join(QStringLiteral("; "));
}

} // namespace

QString ReplyFaultsEnglish(std::uint8_t faults) { return FaultWords(faults, true); }
QString ReplyFaultsRussian(std::uint8_t faults) { return FaultWords(faults, false); }

QString ReplyPolicyText(const ReplyPolicy &p, bool english)
{
    const auto t = [english](const char *en, const char *ru) { return QString::fromUtf8(english ? en : ru); };
    if (p.check == ReplyCheck::Off)
        return t("reply checks off: framing, echo and checksum are not checked, numbers may be wrong",
                 "проверки ответов отключены: рамка, эхо и сумма не проверяются, числа могут быть неверны");
    if (p.check == ReplyCheck::Strict)
        return t("the protocol's checks only", "только проверки протокола");
    const ReplyRules &r = p.rules;
    QStringList parts;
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
    if (parts.isEmpty())
        parts << t("the protocol's framing, echo and checksum", "рамка, эхо и сумма по протоколу");
    if (p.held != ReplyFault::Checks)
        parts << t("still learning", "ещё проверяется");
    if (p.unconfirmed > 0)
        parts << (english ? QStringLiteral("unconfirmed replies: %1") : QStringLiteral("неподтверждённых ответов: %1")).arg(p.unconfirmed);
    if (p.givenUp > 0)
        parts << (english ? QStringLiteral("rules given up: %1") : QStringLiteral("правил отброшено: %1")).arg(p.givenUp);
    return parts.join(QStringLiteral("; "));
}

} // namespace polvek
