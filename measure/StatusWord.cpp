#include "StatusWord.h"

namespace polvek {

int ModelFromStatus(std::uint16_t s)
{
    switch (s & 0x60) {
    case 0x20:
        return 7;
    case 0x40:
        return 5;
    case 0x60:
        return 6;
    default:
        // Codes 6 and 7 land on models 5 and 6, code 0 on -1.
        return ((s >> 2) & 7) - 1;
    }
}

StatusInfo DecodeStatusWord(std::uint16_t s)
{
    StatusInfo info;
    info.model = ModelFromStatus(s);
    switch (info.model) {
    case 0:
    case 1:
    case 2:
        info.rangeI = s & 3;
        info.ac = s & 0x80;
        break;
    case 3:
    case 4:
        info.rangeU = s & 3;
        info.ac = s & 0x80;
        break;
    case 5:
    case 6:
        info.rangeI = s & 3;
        info.rangeU = (s >> 2) & 7;
        info.ac = s & 0x200;
        break;
    case 7:
        info.rangeI = s & 0xF;
        info.rangeU = (s >> 7) & 0xF;
        // One bit tells both: AC mode and the presence of frequency and power factor.
        info.ac = s & StatusBits::KR40Frequency;
        info.hasFrequency = s & StatusBits::KR40Frequency;
        break;
    default:
        break;
    }
    return info;
}

QString StatusLineText(std::uint16_t s)
{
    return QStringLiteral("Регистр состояния  ") + QStringLiteral("%1").arg(s, 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace polvek
