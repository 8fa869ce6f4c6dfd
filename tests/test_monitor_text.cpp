// What the bus monitor and the status tooltip say: the status word in words,
// one line per wire event, and the link counters. Expected texts are worked
// out by hand from the status word's bit layout, the range lists and the
// frame layout; single-precision bit patterns were computed separately.

#include "DeviceLink.h"
#include "FrameText.h"
#include "LinkCounters.h"
#include "StatusText.h"

#include <QLocale>
#include <QTest>

#include <cstdint>

using namespace polvek;

namespace {

// Builds one bus event from spaced hex, which QByteArray::fromHex accepts because it skips the
// blanks. A replyMs of -1 stands for "no time measured", and the expected texts then leave the
// time out. Fault flags and the learning mark keep their defaults here, so a test that needs them
// has to fill in a WireEvent itself, as badReplySaysWhy() does.
WireEvent Event(WireEvent::Kind kind, const char *hex = "", int replyMs = -1)
{
    WireEvent e;
    e.kind = kind;
    e.bytes = QByteArray::fromHex(hex);
    e.replyMs = replyMs;
    return e;
}

} // namespace

// QTest runs the private slots in the order they are declared and calls each slot once per row of
// the slot with the same name plus _data. A renamed test must therefore take its _data slot along,
// or its QFETCH finds no columns.
class TestMonitorText : public QObject {
    Q_OBJECT

private slots:
    // Runs before the other slots. The default locale is shared by the whole process, so fixing it
    // to C makes the expected "1.2" and "123.4567" independent of the language of the machine
    // running the tests.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    void statusExplanation_data();
    void statusExplanation();
    void statusSummary_data();
    void statusSummary();

    void frameText_data();
    void frameText();
    void badReplySaysWhy_data();
    void badReplySaysWhy();
    void valuesInUserLocale();
    void followerTakesModelFromStatusReads();
    void followerKeepsEachAddressModel();

    void counters_data();
    void counters();
};

void TestMonitorText::statusExplanation_data()
{
    // The status travels as int because a hex literal such as 0x8535 is an int, and QFETCH needs
    // exactly the type the column was declared with. The texts are plain UTF-8 literals that QTest
    // turns into QString.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");

    // With family bits 5-6 at zero, bits 2-4 hold the model code and bits 0-1 the range index:
    // 0x0004 gives code 1 (KR-11) and index 0, hence 5 mA.
    QTest::newRow("0x0004 KR-11 DC") << 0x0004 << "Прибор: KR-11 (семейство 0x00, код 1)\nПредел I: 5 mA (индекс 0)\nРежим: DC";
    QTest::newRow("0x0091 KR-21 AC") << 0x0091 << "Прибор: KR-21 (семейство 0x00, код 4)\nПредел U: 15 V (индекс 1)\nРежим: AC";
    // Family 0x40 has no code line, because bits 2-4 now carry the voltage range. 0x024D has 01 in
    // bits 0-1 (current 1), 011 in bits 2-4 (voltage 3) and bit 9 set for AC.
    QTest::newRow("0x024D KR-31")
        << 0x024D << "Прибор: KR-31 (семейство 0x40)\nПредел I: 100 mA (индекс 1)\nПредел U: 300 V (индекс 3)\nРежим: AC";
    // The KR-40 has wider fields: current in bits 0-3, voltage in bits 7-10. For 0x0535 that is 5
    // and (0x0535 >> 7) & 15 = 10. Bit 4 is set, and both the AC line and the "есть" line follow
    // from it.
    QTest::newRow("0x0535 KR-40 with F and Cos")
        << 0x0535
        << "Прибор: KR-40 (семейство 0x20)\nПредел I: 100 mA (индекс 5)\nПредел U: 1000 V (индекс 10)\nРежим: AC\n"
           "Частота и коэффициент мощности: есть";
    QTest::newRow("0x0000 no model") << 0x0000 << "Прибор не определён (семейство 0x00, код 0)";
    // Voltage field 0x0580 >> 7 = 11 lies past the end of the KR-40 list. The text has to name the
    // index instead of looking up a range, while the current range and the mode are still
    // reported.
    QTest::newRow("KR-40 voltage index 11")
        << 0x05A0
        << "Прибор: KR-40 (семейство 0x20)\nПредел I: 2 mA (индекс 0)\nПредел U: индекс 11 вне списка KR-40\nРежим: DC\n"
           "Частота и коэффициент мощности: нет";
    // Both fields out of range at once: 0x07AC has 12 in bits 0-3 and 15 in bits 7-10, the highest
    // voltage index that field can hold. One bad index must not hide the other.
    QTest::newRow("KR-40 current 12, voltage 15")
        << 0x07AC
        << "Прибор: KR-40 (семейство 0x20)\nПредел I: индекс 12 вне списка KR-40\nПредел U: индекс 15 вне списка KR-40\n"
           "Режим: DC\nЧастота и коэффициент мощности: нет";
    // Family 0x60 alone identifies the model; the other bits are zero, which means index 0 in both
    // lists and DC, not "no range".
    QTest::newRow("KR-32 by family bits") << 0x0060 << "Прибор: KR-32 (семейство 0x60)\nПредел I: 1 A (индекс 0)\nПредел U: 30 V (индекс 0)\nРежим: DC";
    // Family 0x00 codes 6 and 7 name the power meters; the code bits are then their voltage range too.
    QTest::newRow("code 6: KR-31, voltage index 6")
        << 0x0018 << "Прибор: KR-31 (семейство 0x00, код 6)\nПредел I: 50 mA (индекс 0)\nПредел U: индекс 6 вне списка KR-31\nРежим: DC";
    // 0x021C has code 7 in bits 2-4 and the same three bits read again as voltage index 7. AC
    // comes from bit 9 as in families 0x40 and 0x60, although the family bits here are 0x00.
    QTest::newRow("code 7: KR-32, AC from bit 9")
        << 0x021C << "Прибор: KR-32 (семейство 0x00, код 7)\nПредел I: 1 A (индекс 0)\nПредел U: индекс 7 вне списка KR-32\nРежим: AC";

    // Bits outside the family's fields are listed, never read as something.
    QTest::newRow("KR-40, bit 15")
        << 0x8535
        << "Прибор: KR-40 (семейство 0x20)\nПредел I: 100 mA (индекс 5)\nПредел U: 1000 V (индекс 10)\nРежим: AC\n"
           "Частота и коэффициент мощности: есть\nНеизвестные биты: 0x8000";
    // 0xF820 sets the five bits above the KR-40 voltage field. The voltage must still read as
    // index 0, so the field has to be masked to four bits after shifting.
    QTest::newRow("KR-40, bits 11-15") << 0xF820
                                       << "Прибор: KR-40 (семейство 0x20)\nПредел I: 2 mA (индекс 0)\nПредел U: 1 V (индекс 0)\nРежим: DC\n"
                                          "Частота и коэффициент мощности: нет\nНеизвестные биты: 0xF800";
    // Bit 7 means AC for KR-11 and KR-21 but nothing for family 0x40, where bit 9 has that role.
    // The mode therefore stays DC and 0x0080 goes to the unknown bits.
    QTest::newRow("KR-31, bit 7 is no AC flag here")
        << 0x00C0 << "Прибор: KR-31 (семейство 0x40)\nПредел I: 50 mA (индекс 0)\nПредел U: 30 V (индекс 0)\nРежим: DC\nНеизвестные биты: 0x0080";
    // The mirror case of the row before: bit 9 is the AC flag of the power meters, so for a KR-11
    // it is reported as unknown and does not change the mode.
    QTest::newRow("KR-11, bit 9 is no AC flag here")
        << 0x0204 << "Прибор: KR-11 (семейство 0x00, код 1)\nПредел I: 5 mA (индекс 0)\nРежим: DC\nНеизвестные биты: 0x0200";
    // 0x0596 splits into range 2 (bits 0-1), code 5 (bits 2-4) and AC (bit 7). What remains is
    // 0x0500, bits 8 and 10, which a KR-40 would read as part of its voltage index.
    QTest::newRow("KR-22, bits 8 and 10")
        << 0x0596 << "Прибор: KR-22 (семейство 0x00, код 5)\nПредел U: 300 V (индекс 2)\nРежим: AC\nНеизвестные биты: 0x0500";
    // Code 0 names no model, so bits 0, 1 and 7 have no meaning either. They are listed with bit
    // 15 rather than read as a range or as AC.
    QTest::newRow("no model, other bits set") << 0x8083 << "Прибор не определён (семейство 0x00, код 0)\nНеизвестные биты: 0x8083";
}

void TestMonitorText::statusExplanation()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    // The rows stay within 16 bits, so the cast back to the width of a status word loses nothing.
    QCOMPARE(StatusExplanation(std::uint16_t(status)), text);
}

void TestMonitorText::statusSummary_data()
{
    // The short form puts the same facts on one line. It drops the family, the code and the range
    // indexes, but it must keep what the reader could otherwise miss: an index outside the list, a
    // missing model and unknown bits.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("0x0535") << 0x0535 << "KR-40, I 100 mA, U 1000 V, AC, F и Cos есть";
    QTest::newRow("0x05A0 index 11") << 0x05A0 << "KR-40, I 2 mA, U индекс 11 вне списка, DC, F и Cos нет";
    QTest::newRow("0x0091") << 0x0091 << "KR-21, U 15 V, AC";
    QTest::newRow("0x0000") << 0x0000 << "прибор не определён";
    QTest::newRow("0x8004 unknown bit") << 0x8004 << "KR-11, I 5 mA, DC, неизвестные биты 0x8000";
}

void TestMonitorText::statusSummary()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    QCOMPARE(StatusSummary(std::uint16_t(status)), text);
}

void TestMonitorText::frameText_data()
{
    // The kind is stored as int and cast back in frameText(), which spares registering the enum as
    // a metatype for the data table.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("replyMs");
    QTest::addColumn<QByteArray>("request"); // the context: the request before it
    QTest::addColumn<int>("model");          // the context: the model before it
    QTest::addColumn<QString>("text");

    // A typed empty array is needed here: QTest stores a bare "" literal as a QString, which would
    // not match the QByteArray columns.
    const QByteArray none;
    auto hex = [](const char *h) { return QByteArray::fromHex(h); };

    // Requests.
    QTest::newRow("R 0") << int(WireEvent::Sent) << hex("10 01 52 00 00 00 00 00 00 53 16") << -1 << none << -1
                         << "R чтение: состояние и основная величина, адрес 1";
    // The address comes from byte 1 of the frame, the quantity from byte 3.
    QTest::newRow("R 4, address 3") << int(WireEvent::Sent) << hex("10 03 52 04 00 00 00 00 00 59 16") << -1 << none << 7
                                    << "R чтение: частота, адрес 3";
    // A quantity without a name is shown by its number, so an unusual read still gets a readable
    // row.
    QTest::newRow("R 9") << int(WireEvent::Sent) << hex("10 01 52 09 00 00 00 00 00 5C 16") << -1 << none << 7
                         << "R чтение: величина 9, адрес 1";
    // For a KR-40 bytes 3 and 4 are two plain indexes, current and voltage. The comma in "7,5 V"
    // appears even under the C locale, so range labels are fixed texts and not numbers formatted
    // by QLocale.
    QTest::newRow("P KR-40: current 9, voltage 2") << int(WireEvent::Sent) << hex("10 01 50 09 02 00 00 00 00 5C 16") << -1 << none << 7
                                                   << "P пределы: I 2 A, U 7,5 V (байт 3 = 0x09, байт 4 = 0x02), адрес 1";
    QTest::newRow("P KR-40: voltage 12") << int(WireEvent::Sent) << hex("10 01 50 00 0C 00 00 00 00 5D 16") << -1 << none << 7
                                         << "P пределы: I 2 mA, U индекс 12 вне списка (байт 3 = 0x00, байт 4 = 0x0C), адрес 1";
    // Models 0-6 send their status low byte with the range field replaced.
    QTest::newRow("P KR-31: 0x55") << int(WireEvent::Sent) << hex("10 01 50 55 00 00 00 00 00 A6 16") << -1 << none << 5
                                   << "P пределы: I 100 mA, U 600 V (байт 3 = 0x55), адрес 1";
    // 0x05 is binary 101: range 1 in bits 0-1 (10 mA) and code 1 in bit 2. The KR-11 has a single
    // range, so byte 4 is not mentioned.
    QTest::newRow("P KR-11: 0x05") << int(WireEvent::Sent) << hex("10 01 50 05 00 00 00 00 00 56 16") << -1 << none << 0
                                   << "P пределы: I 10 mA (байт 3 = 0x05), адрес 1";
    QTest::newRow("P KR-22: 0x13") << int(WireEvent::Sent) << hex("10 01 50 13 00 00 00 00 00 64 16") << -1 << none << 4
                                   << "P пределы: U 600 V (байт 3 = 0x13), адрес 1";
    // The same bytes as the KR-11 row, but without a known model there is no range list to read
    // them with, so both bytes are shown raw.
    QTest::newRow("P, no model") << int(WireEvent::Sent) << hex("10 01 50 05 00 00 00 00 00 56 16") << -1 << none << -1
                                 << "P пределы: байт 3 = 0x05, байт 4 = 0x00, адрес 1";
    QTest::newRow("M AC") << int(WireEvent::Sent) << hex("10 01 4D FF 00 00 00 00 00 4D 16") << -1 << none << 7 << "M режим: AC, адрес 1";
    QTest::newRow("M DC") << int(WireEvent::Sent) << hex("10 01 4D 00 00 00 00 00 00 4E 16") << -1 << none << 7 << "M режим: DC, адрес 1";
    // The mode byte is expected to be FF for AC or 00 for DC. Another value must be shown as it is
    // and not rounded to the nearer mode.
    QTest::newRow("M other") << int(WireEvent::Sent) << hex("10 01 4D 01 00 00 00 00 00 4F 16") << -1 << none << 7
                             << "M режим: 0x01 (не AC и не DC), адрес 1";
    // Byte 3 is the new address and byte 1 the one the request is sent to, here 0; the text must
    // keep the two apart.
    QTest::newRow("A new address 7") << int(WireEvent::Sent) << hex("10 00 41 07 00 00 00 00 00 48 16") << -1 << none << 0
                                     << "A смена адреса: новый 7, адрес 0";
    // 1 = 2^30 * 2^-30; 123.4567 encodes as m 2071259723 (0x7B74EA4B), e 24.
    QTest::newRow("S 1") << int(WireEvent::Sent) << hex("10 01 53 00 00 00 40 1E 00 B2 16") << -1 << none << 0
                         << "S калибровка: 1 (m 1073741824, e 30), адрес 1";
    // The mantissa is a signed 32-bit number, low byte first: 4B EA 74 7B is 0x7B74EA4B. The value
    // is m * 2^-e with e in byte 7, here 0x18 = 24. The request's checksum plays no part in the
    // text: byte 9 is 00, while bytes 1-8 sum to 0x90.
    QTest::newRow("S 123.4567") << int(WireEvent::Sent) << hex("10 01 53 4B EA 74 7B 18 00 00 16") << -1 << none << 3
                                << "S калибровка: 123.4567 (m 2071259723, e 24), адрес 1";
    // The KR-40 takes its calibration as a little-endian single: 0A D7 A3 3C is 0x3CA3D70A. The
    // raw pattern is printed beside the value because 0.02 has no exact binary form.
    QTest::newRow("I KR-40 single 0.02") << int(WireEvent::Sent) << hex("10 01 49 0A D7 A3 3C 00 00 00 16") << -1 << none << 7
                                         << "I калибровка тока: 0.02 (single 0x3CA3D70A), адрес 1";
    // The sign sits in the mantissa: 0xC0000000 is -2^30 as a signed number, and -2^30 * 2^-29 =
    // -2. Read as unsigned it would come out as +6.
    QTest::newRow("I KR-31 mantissa -2") << int(WireEvent::Sent) << hex("10 01 49 00 00 00 C0 1D 00 00 16") << -1 << none << 5
                                         << "I калибровка тока: -2 (m -1073741824, e 29), адрес 1";
    QTest::newRow("U KR-40 single 220") << int(WireEvent::Sent) << hex("10 01 55 00 00 5C 43 00 00 00 16") << -1 << none << 7
                                        << "U калибровка напряжения: 220 (single 0x435C0000), адрес 1";
    // The model is unknown here, yet the value is still decoded, since the format of this command
    // does not depend on the model.
    QTest::newRow("F is always single") << int(WireEvent::Sent) << hex("10 01 46 00 00 48 42 00 00 00 16") << -1 << none << -1
                                        << "F калибровка частоты: 50 (single 0x42480000), адрес 1";
    // This row and the next send identical bytes. Only the model in the context decides whether
    // they are shown as a single or as mantissa and exponent.
    QTest::newRow("N KR-40 single 0") << int(WireEvent::Sent) << hex("10 01 4E 00 00 00 00 00 00 00 16") << -1 << none << 7
                                      << "N калибровка нуля: 0 (single 0x00000000), адрес 1";
    QTest::newRow("N KR-13 mantissa 0") << int(WireEvent::Sent) << hex("10 01 4E 00 00 00 00 00 00 00 16") << -1 << none << 2
                                        << "N калибровка нуля: 0 (m 0, e 0), адрес 1";
    QTest::newRow("O KR-32 mantissa 1") << int(WireEvent::Sent) << hex("10 01 4F 00 00 00 40 1E 00 00 16") << -1 << none << 6
                                        << "O калибровка нуля напряжения: 1 (m 1073741824, e 30), адрес 1";
    QTest::newRow("D channel 1") << int(WireEvent::Sent) << hex("10 01 44 01 00 00 00 00 00 46 16") << -1 << none << 5
                                 << "D АЦП: канал 1 (ток), адрес 1";
    QTest::newRow("D channel 0") << int(WireEvent::Sent) << hex("10 02 44 00 00 00 00 00 00 46 16") << -1 << none << 0
                                 << "D АЦП: канал 0 (напряжение или единственный), адрес 2";
    QTest::newRow("unknown letter") << int(WireEvent::Sent) << hex("10 01 5A 00 00 00 00 00 00 5B 16") << -1 << none << 0
                                    << "команда 0x5A (неизвестная), адрес 1";
    // A request has 11 bytes. At another length the fields are not read at all, although the
    // letter R is present here; this keeps a cut frame from being indexed past its end. The two
    // length rows also cover the Russian plural forms, "4 байта" and "12 байт".
    QTest::newRow("request of 4 bytes") << int(WireEvent::Sent) << hex("10 01 52 00") << -1 << none << 0
                                        << "запрос неверной длины: 4 байта";
    QTest::newRow("request of 12 bytes") << int(WireEvent::Sent) << hex("10 01 52 00 00 00 00 00 00 53 16 16") << -1
                                         << none << 0 << "запрос неверной длины: 12 байт";

    // Replies, read in the context of the request they answered.
    const QByteArray r0 = hex("10 01 52 00 00 00 00 00 00 53 16");
    // The requests that the reply rows below use as context. A reply repeats the command letter
    // but not the quantity number, so the name of its value has to come from the request.
    const QByteArray r1 = hex("10 01 52 01 00 00 00 00 00 54 16");
    const QByteArray d1 = hex("10 01 44 01 00 00 00 00 00 46 16");
    // 1288490189 * 2^-30 = 1.2 (the worked example), status 0x0005: KR-11, current range 1.
    QTest::newRow("KR-11 R 0 reply") << int(WireEvent::Received) << hex("10 01 52 05 00 CD CC CC 4C 1E 00 00 16") << 27 << r0 << 0
                                     << "ответ за 27 мс: состояние 0005, ток 1.2 (m 1288490189, e 30); KR-11, I 10 mA, DC";
    // A status read's value is read under the model its own status names, as the program does.
    QTest::newRow("KR-40 R 0 reply, first poll") << int(WireEvent::Received) << hex("10 01 52 35 05 00 00 B4 41 00 00 82 16") << -1 << r0
                                                 << -1
                                                 << "ответ: состояние 0535, мощность 22.5 (single 0x41B40000); "
                                                    "KR-40, I 100 mA, U 1000 V, AC, F и Cos есть";
    // Reply layout: status in bytes 3-4, low byte first (35 05 is 0x0535), value from byte 5 on.
    // 00 00 5C 43 is the single 0x435C0000 = 220, and it is called a voltage because the request
    // asked for quantity 1.
    QTest::newRow("KR-40 R 1 reply") << int(WireEvent::Received) << hex("10 01 52 35 05 00 00 5C 43 00 00 2C 16") << 30 << r1 << 7
                                     << "ответ за 30 мс: состояние 0535, напряжение 220 (single 0x435C0000); "
                                        "KR-40, I 100 mA, U 1000 V, AC, F и Cos есть";
    // 220 = 1845493760 (0x6E000000) * 2^-23.
    QTest::newRow("KR-31 R 1 reply") << int(WireEvent::Received) << hex("10 01 52 4D 02 00 00 00 6E 17 00 00 16") << 30 << r1 << 5
                                     << "ответ за 30 мс: состояние 024D, напряжение 220 (m 1845493760, e 23); KR-31, I 100 mA, U 300 V, AC";
    // An ADC reply carries a plain integer, low byte first: 39 30 is 0x3039 = 12345. It gets
    // neither the single nor the mantissa form, even though the status names a KR-40.
    QTest::newRow("D reply") << int(WireEvent::Received) << hex("10 01 44 35 05 39 30 00 00 00 00 00 16") << 5 << d1 << 7
                             << "ответ за 5 мс: состояние 0535, код АЦП 12345; KR-40, I 100 mA, U 1000 V, AC, F и Cos есть";
    // With no request before it the quantity is unknown, so the value gets the neutral name
    // "значение". The number can still be decoded, because the status 0x0004 names the model.
    QTest::newRow("reply to nothing") << int(WireEvent::Received) << hex("10 01 52 04 00 CD CC CC 4C 1E 00 00 16") << 5 << none << -1
                                      << "ответ за 5 мс: состояние 0004, значение 1.2 (m 1288490189, e 30); KR-11, I 5 mA, DC";

    // The others, in words.
    QTest::newRow("short") << int(WireEvent::Short) << hex("10 01 52 35 05") << 153 << r0 << 7 << "короткий ответ: 5 из 13 байт за 153 мс";
    // Without a measured time the "за … мс" part disappears; -1 must never be printed as a time.
    QTest::newRow("short, one byte") << int(WireEvent::Short) << hex("10") << -1 << r0 << 7 << "короткий ответ: 1 из 13 байт";
    QTest::newRow("missing") << int(WireEvent::Missing) << none << 153 << r0 << 7 << "нет ответа за 153 мс";
    QTest::newRow("missing, no time") << int(WireEvent::Missing) << none << -1 << r0 << 7 << "нет ответа";
    // No fault flags are set on this event, so the text falls back to a general reason. The odd
    // start byte 90 is not worked out from the bytes here.
    QTest::newRow("bad") << int(WireEvent::Bad) << hex("90 01 52 35 05 00 00 B4 41 00 00 82 16") << 40 << r0 << 7
                         << "негодный ответ за 40 мс: не ответ на этот запрос";
    // Discarded bytes are counted, not shown or decoded, even when they happen to include the
    // frame marks 16 and 10.
    QTest::newRow("discarded") << int(WireEvent::Discarded) << hex("16 00 10") << -1 << r0 << 7 << "отброшены лишние байты: 3";
    QTest::newRow("lost") << int(WireEvent::Lost) << none << -1 << r0 << 7 << "связь потеряна";
}

void TestMonitorText::frameText()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(int, replyMs);
    QFETCH(QByteArray, request);
    QFETCH(int, model);
    QFETCH(QString, text);

    WireEvent e;
    e.kind = WireEvent::Kind(kind);
    e.bytes = bytes;
    e.replyMs = replyMs;
    // The context is built by hand from the row, so FrameText is tested apart from FrameFollower,
    // which supplies the context in the follower tests below.
    QCOMPARE(FrameText(e, FrameContext{request, model}), text);
}

// A bad reply's row says why it was not taken, with what stood there. The
// request is R 0 to address 1; bytes 1-10 of the KR-40 reply sum to 0x82.
void TestMonitorText::badReplySaysWhy_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The reasons are given as flags, and the text reports just those. The bytes supply the values
    // quoted in it; they are not checked again.
    QTest::addColumn<int>("faults");
    QTest::addColumn<bool>("learning");
    QTest::addColumn<QString>("text");
    const QString head = QStringLiteral("негодный ответ за 40 мс: ");
    QTest::newRow("sum") << QByteArray::fromHex("10 01 52 35 05 00 00 B4 41 00 00 83 16") << int(ReplyFault::Sum) << false
                         << head + "не сходится сумма: 83, а по байтам 1-10 82";
    // 02 in byte 1 raises the byte sum by one, and the checksum 83 goes with it. The frame is
    // sound in itself and differs from the request only in the address.
    QTest::newRow("address") << QByteArray::fromHex("10 02 52 35 05 00 00 B4 41 00 00 83 16") << int(ReplyFault::Echo) << false
                             << head + "не тот адрес или команда: 02 52, а запрос 01 52";
    // The sum covers bytes 1-10, so a damaged start byte leaves 82 correct and the frame marks are
    // the one thing to report.
    QTest::newRow("start byte") << QByteArray::fromHex("90 01 52 35 05 00 00 B4 41 00 00 82 16") << int(ReplyFault::Frame) << false
                                << head + "начальный и конечный байты 90 … 16, а не 10 … 16";
    QTest::newRow("unknown status word") << QByteArray::fromHex("10 01 52 6A 6A 00 00 B4 41 00 00 82 16")
                                         << int(ReplyFault::Status) << false << head + "неизвестное слово состояния 6A6A";
    // The 13 bytes form a complete, matching reply; the fault lies in what arrived after them,
    // which the event's bytes do not contain. Only the flag can tell the reader that.
    QTest::newRow("bytes behind it") << QByteArray::fromHex("10 01 52 35 05 00 00 B4 41 00 00 82 16") << int(ReplyFault::Length)
                                     << false << head + "за 13 байтами пришли ещё";
    // Flags combine, and their reasons are joined with a semicolon. With 44 in place of 52 the sum
    // drops by 0x0E, from 82 to 74, while the frame still carries 82.
    QTest::newRow("two at once") << QByteArray::fromHex("10 01 44 35 05 00 00 B4 41 00 00 82 16")
                                 << int(ReplyFault::Echo | ReplyFault::Sum) << false
                                 << head + "не тот адрес или команда: 01 44, а запрос 01 52; не сходится сумма: 82, а по байтам 1-10 74";
    QTest::newRow("while learning") << QByteArray::fromHex("10 01 52 35 05 00 00 B4 41 00 00 83 16") << int(ReplyFault::Sum) << true
                                    << head + "не сходится сумма: 83, а по байтам 1-10 82"
                                           " (прибор ещё не показал, что так оформляет все ответы)";
    // An unconfirmed reply has no wrong field to quote, so it gets a heading of its own instead of
    // "негодный ответ", and the learning note is not added.
    QTest::newRow("unconfirmed") << QByteArray::fromHex("10 01 52 35 05 00 00 B4 41 00 00 82 16") << int(ReplyFault::Unconfirmed)
                                 << true
                                 << "неподтверждённый ответ за 40 мс: правила, которым прибор может следовать, расходятся на "
                                    "нём; не показан и не записан";
}

void TestMonitorText::badReplySaysWhy()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, faults);
    QFETCH(bool, learning);
    QFETCH(QString, text);
    WireEvent e;
    e.kind = WireEvent::Bad;
    e.bytes = bytes;
    e.replyMs = 40;
    // The column is an int because the rows pass flags combined with |. The event stores them as
    // one byte.
    e.faults = quint8(faults);
    e.learning = learning;
    QCOMPARE(FrameText(e, FrameContext{QByteArray::fromHex("10 01 52 00 00 00 00 00 00 53 16"), 7}), text);
}

void TestMonitorText::valuesInUserLocale()
{
    // Both texts are made while the Russian locale is set, and C is restored before the
    // comparisons. A failing QCOMPARE returns from the slot at once; comparing earlier would leave
    // the decimal comma in place for the tests that follow.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    const QString text = FrameText(Event(WireEvent::Received, "10 01 52 05 00 CD CC CC 4C 1E 00 00 16", 27),
                                   FrameContext{QByteArray::fromHex("10 01 52 00 00 00 00 00 00 53 16"), 0});
    const QString single = FrameText(Event(WireEvent::Sent, "10 01 49 0A D7 A3 3C 00 00 00 16"), FrameContext{{}, 7});
    QLocale::setDefault(QLocale::c());
    // Only the decoded value takes the locale's comma. The mantissa stays free of digit grouping,
    // so it can be compared with the raw bytes.
    QCOMPARE(text, QStringLiteral("ответ за 27 мс: состояние 0005, ток 1,2 (m 1288490189, e 30); KR-11, I 10 mA, DC"));
    QCOMPARE(single, QStringLiteral("I калибровка тока: 0,02 (single 0x3CA3D70A), адрес 1"));
}

void TestMonitorText::followerTakesModelFromStatusReads()
{
    const char *r0 = "10 01 52 00 00 00 00 00 00 53 16";
    const char *r1 = "10 01 52 01 00 00 00 00 00 54 16";
    const char *kr40 = "10 01 52 35 05 00 00 B4 41 00 00 82 16";
    const char *kr31 = "10 01 52 4D 02 00 00 00 6E 17 00 00 16";

    FrameFollower f;
    // Before the first event no model is known, which the context shows as -1. It cannot be 0, as
    // that is the KR-11.
    QCOMPARE(f.context().model, -1);
    f.advance(Event(WireEvent::Sent, r0));
    QCOMPARE(f.context().request, QByteArray::fromHex(r0));
    f.advance(Event(WireEvent::Received, kr40));
    QCOMPARE(f.context().model, 7);

    // A reply to another quantity, a bad one or a short one leaves the model alone.
    f.advance(Event(WireEvent::Sent, r1));
    // The status word 0x024D in this reply names a KR-31, but the open request is R 1, so the
    // model must stay at 7.
    f.advance(Event(WireEvent::Received, kr31));
    QCOMPARE(f.context().model, 7);
    f.advance(Event(WireEvent::Sent, r0));
    f.advance(Event(WireEvent::Bad, kr31));
    f.advance(Event(WireEvent::Short, "10 01 52 4D 02"));
    f.advance(Event(WireEvent::Missing));
    QCOMPARE(f.context().model, 7);

    // No new request is sent first. The bad, short and missing events above left the R 0 request
    // in place, so this reply still counts as its answer and changes the model to 5.
    f.advance(Event(WireEvent::Received, kr31));
    QCOMPARE(f.context().model, 5);
    // A status word of 0 names no model, and the follower forgets it.
    f.advance(Event(WireEvent::Received, "10 01 52 00 00 00 00 00 00 00 00 00 16"));
    QCOMPARE(f.context().model, -1);
    QCOMPARE(f.context().request, QByteArray::fromHex(r0));
}

// A KR-40 at 1 and a KR-11 at 2 on one line: what is sent to each, and what
// each replies, is read as its own model, whoever answered last.
void TestMonitorText::followerKeepsEachAddressModel()
{
    const char *kr40 = "10 01 52 35 05 00 00 B4 41 00 00 82 16";
    const char *kr11 = "10 02 52 05 00 CD CC CC 4C 1E 00 00 16";
    // A current calibration to each: a single to the KR-40, mantissa and
    // exponent to the KR-11.
    const char *calibrate1 = "10 01 49 0A D7 A3 3C 00 00 00 16";
    // Bytes 3-6 are 0x4CCCCCCD = 1288490189 and byte 7 is the exponent 6. Read as a KR-40 single,
    // the same bytes would give a quite different number.
    const char *calibrate2 = "10 02 49 CD CC CC 4C 06 00 02 16";
    FrameFollower f;
    f.advance(Event(WireEvent::Sent, "10 01 52 00 00 00 00 00 00 53 16"));
    f.advance(Event(WireEvent::Received, kr40));
    f.advance(Event(WireEvent::Sent, "10 02 52 00 00 00 00 00 00 54 16"));
    f.advance(Event(WireEvent::Received, kr11));
    QCOMPARE(f.context().model, 0);
    f.advance(Event(WireEvent::Sent, calibrate1));
    // The last reply came from the KR-11, yet sending to address 1 brings back model 7. The model
    // has to be looked up by the address in the request, at the moment the request is sent.
    QCOMPARE(f.context().model, 7);
    // QVERIFY2 prints the whole text on failure; a bare contains() check would only report
    // "false".
    QVERIFY2(FrameText(Event(WireEvent::Sent, calibrate1), f.context()).contains(QStringLiteral("single 0x3CA3D70A")),
             qPrintable(FrameText(Event(WireEvent::Sent, calibrate1), f.context())));
    f.advance(Event(WireEvent::Sent, calibrate2));
    QCOMPARE(f.context().model, 0);
    QVERIFY2(FrameText(Event(WireEvent::Sent, calibrate2), f.context()).contains(QStringLiteral("(m 1288490189, e 6)")),
             qPrintable(FrameText(Event(WireEvent::Sent, calibrate2), f.context())));
    // An address never read has no model.
    f.advance(Event(WireEvent::Sent, "10 03 52 01 00 00 00 00 00 56 16"));
    // The new request goes to address 3, and the model of the address used just before must not
    // carry over to it.
    QCOMPARE(f.context().model, -1);
}

// A script is a list of events: S sent, R:ms received, B:ms bad, H:ms short,
// M:ms missing, D discarded, L lost.
void TestMonitorText::counters_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<qint64>>("counts"); // requests, replies, missing, short, bad, discarded, lost
    QTest::addColumn<int>("lastMs");
    QTest::addColumn<double>("meanMs");

    // The literal has to be -1.0, because the column is a double and QTest checks the type of each
    // value streamed into a row. -1 means that no reply time exists yet, for the last time and the
    // mean alike.
    QTest::newRow("nothing") << "" << QList<qint64>{0, 0, 0, 0, 0, 0, 0} << -1 << -1.0;
    // The mean is (20 + 30 + 40) / 3 = 30, and the last time is that of the newest reply.
    QTest::newRow("three good exchanges") << "S R:20 S R:30 S R:40" << QList<qint64>{3, 3, 0, 0, 0, 0, 0} << 40 << 30.0;
    // Only whole replies have a reply time; the faults end at the read limit.
    QTest::newRow("every fault once") << "S R:27 S M:153 S H:153 S B:40 D S R:32 L"
                                      << QList<qint64>{5, 2, 1, 1, 1, 1, 1} << 32 << 29.5;
    // The 153 ms of the missing reply changes neither figure: the last time stays 25 and the mean
    // is still taken over one reply.
    QTest::newRow("a fault after the last reply") << "S R:25 S M:153" << QList<qint64>{2, 1, 1, 0, 0, 0, 0} << 25 << 25.0;
    // The reply is counted but has no time. Adding its -1 to the sum would give a false mean, so
    // replies with a time must be counted apart from replies as such.
    QTest::newRow("reply without a time") << "S R:-1" << QList<qint64>{1, 1, 0, 0, 0, 0, 0} << -1 << -1.0;
}

void TestMonitorText::counters()
{
    QFETCH(QString, script);
    QFETCH(QList<qint64>, counts);
    QFETCH(int, lastMs);
    QFETCH(double, meanMs);

    LinkCounters c;
    // SkipEmptyParts turns the empty script into no steps at all; otherwise it would yield one
    // empty step and a bogus event.
    for (const QString &step : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = step.split(QLatin1Char(':'));
        // QMap::value() gives a zero-valued Kind for a letter it does not know, without complaint,
        // so a typing error in a script shows up only as wrong counts.
        const WireEvent::Kind kind = QMap<QString, WireEvent::Kind>{{"S", WireEvent::Sent},     {"R", WireEvent::Received},
                                                                    {"B", WireEvent::Bad},      {"H", WireEvent::Short},
                                                                    {"M", WireEvent::Missing},  {"D", WireEvent::Discarded},
                                                                    {"L", WireEvent::Lost}}
                                         .value(parts[0]);
        // Events carry no bytes here. The expected count of 1 for D therefore means that discards
        // are counted by event, not by byte.
        c.add(Event(kind, "", parts.size() > 1 ? parts[1].toInt() : -1));
    }
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The order must match the order of the counts column.
    QCOMPARE((QList<qint64>{c.requests, c.replies, c.missing, c.shortReplies, c.bad, c.discarded, c.lost}), counts);
    QCOMPARE(c.lastReplyMs, lastMs);
    QCOMPARE(c.meanReplyMs(), meanMs);

    c.reset();
    // Compares against a fresh object, so a counter added later is covered once operator==
    // includes it. The mean is checked as well, to show that no old sum of reply times remains.
    QVERIFY(c == LinkCounters());
    QCOMPARE(c.meanReplyMs(), -1.0);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include has to follow
// because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestMonitorText)
#include "test_monitor_text.moc"
