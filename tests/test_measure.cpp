// Catalogue, status word, format tables and readout texts.
// Expected values are written out from the instrument documentation or computed
// independently (the single-precision cases with a separate float32 calculation).

#include "Catalogue.h"
#include "Error.h"
#include "Formats.h"
#include "PollPlan.h"
#include "Readouts.h"
#include "ServiceRequests.h"
#include "StatusWord.h"

#include <QStringList>
#include <QTest>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace polvek;

namespace {

// Turns a list of C strings into one text that QCOMPARE can show in full when it fails. A null
// pointer becomes "-" and keeps its place, so { "I", null, null, null, null } gives "I|-|-|-|-".
// An empty span gives an empty string, which is how the tables below write a missing range list.
QString Join(std::span<const char *const> items)
{
    QStringList list;
    for (const char *item : items)
        list << (item ? QString::fromUtf8(item) : QStringLiteral("-"));
    return list.join(QLatin1Char('|'));
}

// Builds a float from its exact bit pattern, for cases where the last bit decides the rounding and
// a decimal literal would hide which value is meant.
float Single(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Space-separated digits as written in the format tables.
QList<int> Digits(const QString &text)
{
    // Empty parts are skipped, so the double spaces that set off the rows of a power block add no
    // entries. toInt() gives 0 for anything that is not a number, so a typing error shows up as a
    // wrong digit instead of being dropped.
    QList<int> out;
    for (const QString &d : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out << d.toInt();
    return out;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in order. A slot whose
// name ends in _data fills a table first, and its namesake then runs once per row. QFETCH looks a
// column up by name and needs the exact type given to addColumn, so change both sides together.
class TestMeasure : public QObject {
    Q_OBJECT

private slots:
    void catalogue_data();
    void catalogue();
    void startupRanges();

    void statusWord_data();
    void statusWord();
    void statusLine_data();
    void statusLine();

    void formatTables_data();
    void formatTables();
    void scaleP7_data();
    void scaleP7();

    void readout_data();
    void readout();

    void pollExchanges_data();
    void pollExchanges();
    void rangeCommandBytes_data();
    void rangeCommandBytes();
    void calibrationFrames_data();
    void calibrationFrames();
    void calibrationQuantities();
    void addressFrame();
};

// The model number is the index into DeviceCatalogue, so a row's position there is part of what is
// tested. An empty range text means that the model has no such list, while a "-" caption stands
// for a null entry that still takes up a place.
void TestMeasure::catalogue_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("captions"); // GroupBox1..5, "-" for a hidden frame
    QTest::addColumn<QString>("voltage");
    QTest::addColumn<QString>("current");
    QTest::newRow("KR-11") << 0 << "KR-11" << "I|-|-|-|-" << "" << "5 mA|10 mA|20 mA|50 mA";
    QTest::newRow("KR-12") << 1 << "KR-12" << "I|-|-|-|-" << "" << "50 mA|100 mA|200 mA|500 mA";
    QTest::newRow("KR-13") << 2 << "KR-13" << "I|-|-|-|-" << "" << "1 A|2,5 A|5 A|10 A";
    QTest::newRow("KR-21") << 3 << "KR-21" << "U|-|-|-|-" << "7,5 V|15 V|30 V|60 V" << "";
    QTest::newRow("KR-22") << 4 << "KR-22" << "U|-|-|-|-" << "75 V|150 V|300 V|600 V" << "";
    QTest::newRow("KR-31") << 5 << "KR-31" << "P|U|I|-|-" << "30 V|75 V|150 V|300 V|450 V|600 V" << "50 mA|100 mA|200 mA|500 mA";
    QTest::newRow("KR-32") << 6 << "KR-32" << "P|U|I|-|-" << "30 V|75 V|150 V|300 V|450 V|600 V" << "1 A|2,5 A|5 A|10 A";
    // The position in these lists is the range index used by the readout cases. Index 7 is 500 mA
    // and index 8 is 1 A, which is where the KR-40 current readout changes from mA to A.
    QTest::newRow("KR-40") << 7 << "KR-40" << "P|U|I|F|Cos()" << "1 V|3 V|7,5 V|15 V|30 V|75 V|150 V|300 V|450 V|700 V|1000 V" << "2 mA|5 mA|10 mA|20 mA|50 mA|100 mA|200 mA|500 mA|1 A|2 A|5 A|10 A";
}

void TestMeasure::catalogue()
{
    QFETCH(int, model);
    QFETCH(QString, name);
    QFETCH(QString, captions);
    QFETCH(QString, voltage);
    QFETCH(QString, current);
    // The index is not checked here, so the table must hold only model numbers that exist; -1 for
    // "no model" belongs in the status word tests.
    const ModelInfo &info = DeviceCatalogue[model];
    QCOMPARE(QString::fromUtf8(info.name), name);
    QCOMPARE(Join(info.captions), captions);
    QCOMPARE(Join(info.voltageRanges), voltage);
    QCOMPARE(Join(info.currentRanges), current);
}

void TestMeasure::startupRanges()
{
    // Cyrillic "В" and "мА" here, unlike the Latin units of the catalogue.
    const QStringList voltage{QString::fromUtf8("7.5 \xD0\x92"), QString::fromUtf8("15 \xD0\x92"),
                              QString::fromUtf8("30 \xD0\x92"), QString::fromUtf8("60 \xD0\x92")};
    const QStringList current{QString::fromUtf8("5 \xD0\xBC\xD0\x90"), QString::fromUtf8("10 \xD0\xBC\xD0\x90"),
                              QString::fromUtf8("20 \xD0\xBC\xD0\x90"), QString::fromUtf8("50 \xD0\xBC\xD0\x90")};
    QCOMPARE(Join(StartupVoltageRanges), voltage.join(QLatin1Char('|')));
    QCOMPARE(Join(StartupCurrentRanges), current.join(QLatin1Char('|')));
    // Index 3 is the last entry of both four-item lists, that is 60 V and 50 mA.
    QCOMPARE(StartupVoltageIndex, 3);
    QCOMPARE(StartupCurrentIndex, 3);
}

// For the single-quantity models bits 0-1 hold the range, bits 2-4 the model code and bit 7 AC.
// 0x008E is 1000 1110 in binary: range 2, code 3 (KR-13), AC set. The power meters and the KR-40
// lay out the same word differently, so the model has to be settled before the other fields can be
// read.
void TestMeasure::statusWord_data()
{
    QTest::addColumn<int>("s");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("rangeI"); // -1: not used by the model
    QTest::addColumn<int>("rangeU"); // -1: not used by the model
    QTest::addColumn<bool>("ac");
    QTest::addColumn<bool>("frequency");

    QTest::newRow("0x0004 KR-11 DC") << 0x0004 << 0 << 0 << -1 << false << false;
    QTest::newRow("0x0204 KR-11 ignores bit 9") << 0x0204 << 0 << 0 << -1 << false << false;
    QTest::newRow("0x000B KR-12") << 0x000B << 1 << 3 << -1 << false << false;
    QTest::newRow("0x008E KR-13 AC") << 0x008E << 2 << 2 << -1 << true << false;
    QTest::newRow("0x0091 KR-21 AC") << 0x0091 << 3 << -1 << 1 << true << false;
    QTest::newRow("0x0016 KR-22") << 0x0016 << 4 << -1 << 2 << false << false;
    // 0x024D: bits 5-6 are 0x40, which selects the KR-31; bits 2-4 give voltage range 3, bits 0-1
    // current range 1, and AC comes from bit 9. The next row sets bit 7 instead and must not read
    // as AC.
    QTest::newRow("0x024D KR-31 AC") << 0x024D << 5 << 1 << 3 << true << false;
    QTest::newRow("0x00C1 KR-31 ignores bit 7") << 0x00C1 << 5 << 1 << 0 << false << false;
    // Three bits can hold 7 although the model has six voltage ranges. The decoder passes the raw
    // index on, and it is the readout that brings it into range.
    QTest::newRow("0x007F KR-32 voltage 7") << 0x007F << 6 << 3 << 7 << false << false;
    // For the KR-40 bits 0-3 are the current range and bits 7-10 the voltage range: 0x0535 gives 5
    // and 10. This row has bit 4 set and expects both AC and frequency; the next two have it clear
    // and expect neither.
    QTest::newRow("0x0535 KR-40 AC with F") << 0x0535 << 7 << 5 << 10 << true << true;
    QTest::newRow("0x06AF KR-40 voltage 13") << 0x06AF << 7 << 15 << 13 << false << false;
    QTest::newRow("0x07A0 KR-40 voltage 15") << 0x07A0 << 7 << 0 << 15 << false << false;
    QTest::newRow("0x0000 no model") << 0x0000 << -1 << -1 << -1 << false << false;
    // The high byte is full, but bits 2-6 are zero, so there is still no model. Set bits elsewhere
    // must not make one up.
    QTest::newRow("0xFF83 code 0 no model") << 0xFF83 << -1 << -1 << -1 << false << false;
    // Family 0x00 codes 6 and 7 decode as the power meters, bits 2-4 then being the voltage range.
    QTest::newRow("0x021A code 6 KR-31") << 0x021A << 5 << 2 << 6 << true << false;
    // Differs from the row above in having bit 7 set in place of bit 9. Code 6 takes its AC flag
    // from bit 9 as the KR-31 does, so this one is DC even though bit 7 would mean AC for codes 1
    // to 5.
    QTest::newRow("0x009A code 6 KR-31 DC") << 0x009A << 5 << 2 << 6 << false << false;
    QTest::newRow("0x001F code 7 KR-32") << 0x001F << 6 << 3 << 7 << false << false;
}

void TestMeasure::statusWord()
{
    QFETCH(int, s);
    QFETCH(int, model);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);
    QFETCH(bool, ac);
    QFETCH(bool, frequency);
    const auto word = std::uint16_t(s);
    // The model is available by two routes, the short function and the full decoder, and both are
    // held to the same answer.
    QCOMPARE(ModelFromStatus(word), model);
    const StatusInfo info = DecodeStatusWord(word);
    QCOMPARE(info.model, model);
    if (model < 0)
        return; // nothing else is meaningful without a model
    // An empty optional is mapped to -1, which no bit field can yield, so "not used by the model"
    // stays distinct from range 0.
    QCOMPARE(info.rangeI.value_or(-1), rangeI);
    QCOMPARE(info.rangeU.value_or(-1), rangeU);
    QCOMPARE(info.ac, ac);
    QCOMPARE(info.hasFrequency, frequency);
}

void TestMeasure::statusLine_data()
{
    QTest::addColumn<int>("s");
    QTest::addColumn<QString>("digits");
    QTest::newRow("0x024D") << 0x024D << "024D";
    QTest::newRow("0x0000") << 0x0000 << "0000";
    QTest::newRow("0xABCF upper case") << 0xABCF << "ABCF";
}

void TestMeasure::statusLine()
{
    QFETCH(int, s);
    QFETCH(QString, digits);
    // The label is spelled as UTF-8 bytes and ends in two spaces, which are part of the expected
    // text. The word follows as four upper-case hex digits with leading zeros kept, so 0x024D must
    // come out as "024D".
    const QString prefix = QString::fromUtf8("\xD0\xA0\xD0\xB5\xD0\xB3\xD0\xB8\xD1\x81\xD1\x82\xD1\x80 "
                                             "\xD1\x81\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD1\x8F\xD0\xBD\xD0\xB8\xD1\x8F  ");
    QCOMPARE(StatusLineText(std::uint16_t(s)), prefix + digits);
}

void TestMeasure::formatTables_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("first"); // flat index of the row's first entry
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("n");

    // FormatTable by its blocks, the power blocks one RangeI row at a time.
    QTest::newRow("type 0 current") << "FormatTable" << 0 << 3 << "4 4 4 3";
    QTest::newRow("type 1 current") << "FormatTable" << 4 << 7 << "3 3 3 2";
    QTest::newRow("type 2 current") << "FormatTable" << 8 << 11 << "5 5 4 4";
    QTest::newRow("type 3 voltage") << "FormatTable" << 12 << 15 << "4 4 4 3";
    QTest::newRow("type 4 voltage") << "FormatTable" << 16 << 19 << "3 3 3 2";
    // A power block is stored with the voltage range running fastest: entry = block start + 6 *
    // RangeI + RangeU. For type 5 the start is 20, so RangeI 2 with RangeU 4 is 20 + 12 + 4 = 36,
    // the entry that a readout case below also uses.
    QTest::newRow("type 5 power") << "FormatTable" << 20 << 43
                                  << "5 4 4 4 4 3  4 4 4 3 3 3  4 4 3 3 3 3  4 3 3 3 3 3";
    QTest::newRow("type 5 current") << "FormatTable" << 44 << 47 << "3 3 3 3";
    QTest::newRow("type 5 voltage") << "FormatTable" << 48 << 53 << "4 3 3 3 2 2";
    QTest::newRow("type 6 power") << "FormatTable" << 54 << 77
                                  << "3 3 3 2 2 2  3 3 2 2 2 2  3 2 2 2 2 1  2 2 2 1 1 1";
    QTest::newRow("type 6 current") << "FormatTable" << 78 << 81 << "5 5 4 4";
    QTest::newRow("type 6 voltage") << "FormatTable" << 82 << 87 << "4 3 3 3 2 2";
    QTest::newRow("FormatU7") << "FormatU7" << 0 << 10 << "5 4 4 4 3 3 3 3 2 2 2";
    QTest::newRow("FormatI7") << "FormatI7" << 0 << 11 << "5 4 4 4 3 3 3 2 5 5 5 4";

    // One string per voltage range, with twelve current ranges in each. Flattened, the row for
    // RangeU starts at 12 * RangeU, so RangeU 10 covers entries 120 to 131.
    const char *p7[11] = {
        "4 4 4 3 3 3 2 2 5 4 4 4", "4 4 3 3 3 3 2 5 4 4 4 3", "4 3 3 3 2 2 4 4 4 3 3 3",
        "3 3 3 2 2 5 4 4 4 3 3 3", "3 3 2 2 5 4 4 4 3 3 3 2", "3 2 2 5 4 4 4 3 3 3 2 2",
        "2 2 5 4 4 4 3 3 3 2 2 2", "2 5 4 4 4 3 3 3 2 2 2 1", "2 4 4 4 3 3 3 2 2 2 1 1",
        "5 4 4 4 3 3 3 2 2 2 1 1", "5 4 4 4 3 3 3 2 2 2 1 1",
    };
    for (int u = 0; u < 11; ++u)
        QTest::addRow("FormatP7 RangeU %d", u) << "FormatP7" << 12 * u << 12 * u + 11 << p7[u];
}

void TestMeasure::formatTables()
{
    QFETCH(QString, table);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, n);

    // Every table is brought to one flat list so that a single comparison serves them all. The
    // two-dimensional FormatP7 is appended row by row, which is what makes the 12 * RangeU offsets
    // valid. A name that matches none of the others falls through to it.
    QList<int> flat;
    if (table == u"FormatTable")
        flat = QList<int>(FormatTable.begin(), FormatTable.end());
    else if (table == u"FormatU7")
        flat = QList<int>(FormatU7.begin(), FormatU7.end());
    else if (table == u"FormatI7")
        flat = QList<int>(FormatI7.begin(), FormatI7.end());
    else
        for (const auto &row : FormatP7)
            flat += QList<int>(row.begin(), row.end());

    const QList<int> expected = Digits(n);
    QCOMPARE(expected.size(), last - first + 1); // guards the row above
    // mid() quietly returns fewer items when it runs past the end. Checking the bound first makes
    // a table that is too short fail here, not as a puzzling difference in list sizes.
    QVERIFY(last < flat.size());
    QCOMPARE(flat.mid(first, expected.size()), expected);
}

void TestMeasure::scaleP7_data()
{
    QTest::addColumn<int>("rangeU");
    QTest::addColumn<int>("k"); // entries at the start of the row that are 1000
    // The factor 1000 turns watts into mWt for the low current ranges. The higher the voltage
    // range, the fewer columns need it: RangeU 0 scales currents 0 to 7, RangeU 8 only current 0,
    // and RangeU 9 and 10 none.
    const int k[11] = {8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0};
    for (int u = 0; u < 11; ++u)
        QTest::addRow("RangeU %d", u) << u << k[u];
}

void TestMeasure::scaleP7()
{
    QFETCH(int, rangeU);
    QFETCH(int, k);
    for (int i = 0; i < 12; ++i)
        QCOMPARE(ScaleP7[rangeU][i], i < k ? 1000 : 1);
}

namespace {

// Each case twice: with the English separator as written, and with the Russian comma.
void AddReadout(const char *name, int model, int quantity, int rangeI, int rangeU, double value, const char *expected)
{
    // The tag becomes part of the row name, so the two rows made from one case stay apart in the
    // test output.
    const char *const separators[][2] = {{"en", "."}, {"ru", ","}};
    for (const auto &[tag, sep] : separators) {
        // The text starts out as a null QString and stays null when no readout is expected. The
        // readout test relies on this to tell "no such readout" from an empty text.
        QString text;
        if (expected)
            text = QString::fromUtf8(expected).replace(QLatin1Char('.'), QLatin1String(sep));
        QTest::addRow("%s %s", name, tag) << model << quantity << rangeI << rangeU << value << QString::fromLatin1(sep)
                                          << text;
    }
}

} // namespace

void TestMeasure::readout_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<int>("rangeU");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("decimalPoint");
    QTest::addColumn<QString>("expected"); // null: no such readout

    // Models 0-6: mantissa values.
    AddReadout("type 0 range 1 mantissa 1288490189 exp 30", 0, 0, 1, 0, std::ldexp(1288490189.0, -30), "1.2000    mA");
    // The number of decimals comes from FormatTable: type 0 at range 3 is entry 3, which holds 3,
    // so 12.3456 is rounded to 12.346. The number is then padded on the right to ten characters
    // and the unit follows.
    AddReadout("type 0 range 3", 0, 0, 3, 0, 12.3456, "12.346    mA");
    AddReadout("type 1 range 3", 1, 0, 3, 0, 123.456, "123.46    mA");
    AddReadout("type 2 range 0", 2, 0, 0, 0, 0.123456, "0.12346   A");
    AddReadout("type 3 negative", 3, 0, 0, 0, -1.5, "-1.5000   V");
    // Eleven characters do not fit the ten-character field. The field is a minimum width, so the
    // number stays whole and the unit follows with no space.
    AddReadout("type 4 wider than the field", 4, 0, 0, 3, 12345678.5, "12345678.50V");
    AddReadout("type 5 power entry 36", 5, 0, 2, 4, 12.3456, "12.346    Wt");
    AddReadout("type 5 voltage entry 52", 5, 1, 2, 4, 299.99, "299.99    V");
    AddReadout("type 5 current entry 46", 5, 2, 2, 4, 150.0, "150.000   mA");
    AddReadout("type 6 power entry 77", 6, 0, 3, 5, 7654.321, "7654.3    Wt");
    AddReadout("type 6 voltage entry 82", 6, 1, 3, 0, 29.5, "29.5000   V");
    AddReadout("type 6 current entry 78", 6, 2, 0, 0, 0.5, "0.50000   A");

    // KR-40: single values.
    AddReadout("KR-40 U8 I0 power in mWt", 7, 0, 0, 8, 0.0123456f, "12.35     mWt");
    // 0x3866AFCD * 1000 = 0.0550000004..., which a single would round to 0.0549999997.
    AddReadout("KR-40 mWt product not rounded to single", 7, 0, 0, 8, Single(0x3866AFCD), "0.06      mWt");
    // RangeU 0 with RangeI 7 is the last column scaled by 1000: 0.5 becomes 500 mWt, and FormatP7
    // gives two decimals there. At RangeI 8 the same power would be shown in Wt.
    AddReadout("KR-40 U0 I7 last mWt column", 7, 0, 7, 0, 0.5f, "500.00    mWt");
    AddReadout("KR-40 U9 I0 power in Wt", 7, 0, 0, 9, 1.5f, "1.50000   Wt");
    AddReadout("KR-40 U10 voltage", 7, 1, 0, 10, 230.5f, "230.50    V");
    AddReadout("KR-40 I8 current in A", 7, 2, 8, 0, 2.5f, "2.50000   A");
    AddReadout("KR-40 I0 current in mA", 7, 2, 0, 0, 0.0015f, "1.50000   mA");
    // The last mA range: 0.3 A as a single is 0.30000001; times 1000 in single precision, 2 decimals.
    AddReadout("KR-40 I7 last mA range", 7, 2, 7, 0, 0.3f, "300.00    mA");
    // 0x3A84266B * 1000 = 1.0082250228 exactly, 1.0082249641 once kept as a single.
    AddReadout("KR-40 mA value kept as single", 7, 2, 0, 0, Single(0x3A84266B), "1.00822   mA");
    // The power factor has four decimals and no unit, and its field is six characters wide, not
    // ten. That is why the dash for a NaN below is followed by five spaces and nothing else.
    AddReadout("KR-40 power factor", 7, 3, 0, 0, 0.87f, "0.8700");
    AddReadout("KR-40 negative power factor", 7, 3, 0, 0, -0.5f, "-0.5000");
    AddReadout("KR-40 frequency", 7, 4, 0, 0, 50.0f, "50.00000  Hz");
    // The nearest single to 49.987654 is about 49.9876556, which rounds up to 49.98766. The
    // literal taken as a double would have given 49.98765.
    AddReadout("KR-40 frequency of a single", 7, 4, 0, 0, 49.987654f, "49.98766  Hz");
    // Values that are not numbers: a dash in place of the digits, the unit kept.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AddReadout("NaN voltage", 7, 1, 0, 0, nan, "-         V");
    AddReadout("infinite current in mA", 0, 0, 1, 0, inf, "-         mA");
    AddReadout("minus infinity power", 5, 0, 0, 0, -inf, "-         Wt");
    // The input is finite and fits a single, but the mA value is kept as a single and 3.0e38 *
    // 1000 is beyond its largest value, about 3.4e38. The check for infinity therefore has to come
    // after the scaling.
    AddReadout("single overflows in mA", 7, 2, 0, 0, 3.0e38, "-         mA");
    AddReadout("NaN power factor", 7, 3, 0, 0, nan, "-     ");
    AddReadout("infinite frequency", 7, 4, 0, 0, inf, "-         Hz");
    // Wider than the field: every digit and the unit, nothing cut.
    AddReadout("wide power", 5, 0, 0, 0, 1.8483461283855786e25, "18483461283855785380544512.00000Wt");

    // Range indexes outside the model's list take the nearest valid range.
    AddReadout("KR-31 power U7 as U5", 5, 0, 0, 7, 1.0, "1.000     Wt");
    // Without the limit, voltage range 6 would read entry 48 + 6 = 54, the first of the type 6
    // power block, and show three decimals. Limited to range 5 it reads entry 53 and shows two.
    AddReadout("KR-31 voltage U6 as U5", 5, 1, 0, 6, 600.0, "600.00    V");
    AddReadout("KR-32 voltage U7 as U5", 6, 1, 0, 7, 1.0, "1.00      V");
    AddReadout("KR-32 power U7 I3 as U5", 6, 0, 3, 7, 1.0, "1.0       Wt");
    AddReadout("type 0 I9 as I3", 0, 0, 9, 0, 42.0, "42.000    mA");
    AddReadout("type 0 I-1 as I0", 0, 0, -1, 0, 42.0, "42.0000   mA");
    AddReadout("type 3 U5 as U3", 3, 0, 0, 5, 42.0, "42.000    V");
    AddReadout("KR-40 I15 current in A as I11", 7, 2, 15, 0, 7.0f, "7.0000    A");
    AddReadout("KR-40 I-3 current in mA as I0", 7, 2, -3, 0, 0.0015f, "1.50000   mA");
    AddReadout("KR-40 U13 voltage as U10", 7, 1, 0, 13, 1.0f, "1.00      V");
    AddReadout("KR-40 power U13 I15 as U10 I11", 7, 0, 15, 13, 3.0f, "3.0       Wt");
    // The limited index has to be used for the scale as well as for the decimals. RangeI 15
    // becomes 11, where ScaleP7 holds 1 and FormatP7 holds 4, giving 3.0000 in Wt.
    AddReadout("KR-40 power U0 I15 scale of I11", 7, 0, 15, 0, 3.0f, "3.0000    Wt");
    // Limiting works from below too: RangeI -1 becomes 0, so 0.001 is multiplied by 1000 and shown
    // in mWt.
    AddReadout("KR-40 power U0 I-1 scale of I0", 7, 0, -1, 0, 0.001f, "1.0000    mWt");

    // Readouts a model does not have.
    AddReadout("type 0 has no voltage", 0, 1, 0, 0, 1.0, nullptr);
    AddReadout("type 3 has no current", 3, 2, 0, 0, 1.0, nullptr);
    AddReadout("type 5 has no power factor", 5, 3, 0, 0, 1.0, nullptr);
    AddReadout("type 6 has no frequency", 6, 4, 0, 0, 1.0, nullptr);
    AddReadout("no model", -1, 0, 0, 0, 1.0, nullptr);
    // Model 8 is one past the end of the catalogue and must give no readout, as -1 does.
    AddReadout("model 8", 8, 0, 0, 0, 1.0, nullptr);
    AddReadout("KR-40 quantity 5", 7, 5, 0, 0, 1.0, nullptr);
    AddReadout("KR-40 quantity -1", 7, -1, 0, 0, 1.0, nullptr);
}

void TestMeasure::readout()
{
    QFETCH(int, model);
    QFETCH(int, quantity);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);
    QFETCH(double, value);
    QFETCH(QString, decimalPoint);
    QFETCH(QString, expected);
    // The value column is a double, and the float arguments in the table widen to it without loss.
    // A KR-40 case therefore hands over exactly the number that the single held.
    const QString text = ReadoutText(model, quantity, rangeI, rangeU, value, decimalPoint);
    // QString's comparison treats null and empty as equal, so the QCOMPARE on the text alone would
    // accept an empty readout where none should exist.
    QCOMPARE(text.isNull(), expected.isNull());
    QCOMPARE(text, expected);
}

void TestMeasure::pollExchanges_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("frequency");
    QTest::addColumn<int>("exchanges");
    QTest::addColumn<QString>("order"); // quantities asked after quantity 0
    QTest::newRow("no model") << -1 << false << 1 << "";
    for (int m = 0; m <= 4; ++m)
        QTest::addRow("type %d", m) << m << false << 1 << "";
    QTest::newRow("type 5") << 5 << false << 3 << "1 2";
    // The frequency flag is set on purpose: a caller may pass it for any model, and only the KR-40
    // may act on it. For the power meters bit 4 of the word belongs to the voltage range.
    QTest::newRow("type 6, bit 4 has no meaning") << 6 << true << 3 << "1 2";
    QTest::newRow("KR-40 without F") << 7 << false << 3 << "1 2";
    // Power factor (3) is read before frequency (4).
    QTest::newRow("KR-40 with F") << 7 << true << 5 << "1 2 3 4";
    QTest::newRow("past the catalogue") << 8 << true << 1 << "";
}

void TestMeasure::pollExchanges()
{
    QFETCH(int, model);
    QFETCH(bool, frequency);
    QFETCH(int, exchanges);
    QFETCH(QString, order);
    // The count includes the first request for quantity 0, so it is one more than the number of
    // follow-ups. The KR-40 with frequency asks 1, 2, 3 and 4 after it, which makes five
    // exchanges. Both functions must agree on this.
    QCOMPARE(PollExchanges(model, frequency), exchanges);
    QStringList asked;
    const PollPlan plan = FollowUpQuantities(model, frequency);
    for (Quantity q : plan.rest())
        asked << QString::number(int(q));
    QCOMPARE(asked.join(u' '), order);
}

void TestMeasure::rangeCommandBytes_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("voltageList");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("indexI");
    QTest::addColumn<int>("indexU");
    QTest::addColumn<int>("byte3"); // -1: left as it was
    QTest::addColumn<int>("byte4");
    // Status low 0x07 (current meter code 1, range 3), range 1 picked: 0x04 + 1.
    QTest::newRow("KR-11 current 1") << 0 << false << 0x07 << 1 << 0 << 0x05 << -1;
    // With nothing selected the index is -1 and is simply added: 0x08 - 1 = 0x07. The borrow
    // reaches past the two range bits into the code bits.
    QTest::newRow("KR-12 nothing selected wraps") << 1 << false << 0x08 << -1 << 0 << 0x07 << -1;
    QTest::newRow("KR-13 sum past a byte") << 2 << false << 0xFF << 3 << 0 << 0xFF << -1;
    // 0x13 is code 4 with range 3. Clearing bits 0-1 leaves 0x10, and voltage range 2 makes it
    // 0x12. The KR-21 keeps its only range in the low two bits, not in bits 2-4 where the power
    // meters keep voltage.
    QTest::newRow("KR-21 voltage 2") << 3 << true << 0x13 << 0 << 2 << 0x12 << -1;
    QTest::newRow("KR-21 hidden current list") << 3 << false << 0x13 << 1 << 0 << 0x11 << -1;
    // Unlike the KR-21 in the row above, the KR-22 does not react to its hidden current list, and
    // both bytes stay as they were.
    QTest::newRow("KR-22 hidden current list") << 4 << false << 0x17 << 1 << 0 << -1 << -1;
    QTest::newRow("KR-11 hidden voltage list") << 0 << true << 0x07 << 1 << 2 << -1 << -1;
    // 0x4D: bits 2-4 hold voltage range 3; range 5 gives 0x41 + 0x14.
    QTest::newRow("KR-31 voltage 5") << 5 << true << 0x4D << 1 << 5 << 0x55 << -1;
    QTest::newRow("KR-31 current 2") << 5 << false << 0x4D << 2 << 3 << 0x4E << -1;
    // Only the voltage field changes: 0x7F with bits 2-4 cleared is 0x63, and range 0 adds
    // nothing. Current range 3 and the family bits survive.
    QTest::newRow("KR-32 voltage 0") << 6 << true << 0x7F << 3 << 0 << 0x63 << -1;
    // The KR-40 takes both indexes as whole bytes, current in byte 3 and voltage in byte 4,
    // whichever list was used. The low status byte plays no part, so both lists must hold the
    // current selection.
    QTest::newRow("KR-40 current list") << 7 << false << 0xB3 << 9 << 2 << 9 << 2;
    QTest::newRow("KR-40 voltage list") << 7 << true << 0xB3 << 9 << 2 << 9 << 2;
    QTest::newRow("no model") << -1 << false << 0x07 << 1 << 1 << -1 << -1;
}

void TestMeasure::rangeCommandBytes()
{
    QFETCH(int, model);
    QFETCH(bool, voltageList);
    QFETCH(int, low);
    QFETCH(int, indexI);
    QFETCH(int, indexU);
    QFETCH(int, byte3);
    QFETCH(int, byte4);
    const RangeBytes b = RangeCommandBytes(model, voltageList ? RangeList::Voltage : RangeList::Current,
                                           std::uint8_t(low), indexI, indexU);
    QCOMPARE(b.byte3 ? int(*b.byte3) : -1, byte3);
    QCOMPARE(b.byte4 ? int(*b.byte4) : -1, byte4);
}

// Whole calibration frames as they go on the wire, written out by hand from
// worked examples: 60 = 2013265920 * 2^-25, -2 = -1073741824 * 2^-29,
// 123.4567 ~ 2071259723 * 2^-24, 0.3 ~ 644245094 * 2^-31, 100 = 1677721600 *
// 2^-24; the KR-40's singles are the IEEE bits of the value it is sent
// (0.02 = 0x3CA3D70A, 0.005 = 0x3BA3D70A, 2 = 0x40000000, 230 = 0x43660000,
// 50 = 0x42480000); the checksum is the sum of bytes 1-8.
void TestMeasure::calibrationFrames_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<bool>("zero");
    QTest::addColumn<QString>("quantity");
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("frame"); // hex; empty: nothing is sent
    QTest::addColumn<double>("sent");
    QTest::newRow("KR-21 span 60") << 0 << 3 << 0 << false << "U" << 60.0 << QByteArray("10 00 53 00 00 00 78 19 00 E4 16") << 60.0;
    QTest::newRow("KR-21 zero 60") << 0 << 3 << 0 << true << "U" << 60.0 << QByteArray("10 00 4E 00 00 00 78 19 00 DF 16") << 60.0;
    // The sum keeps only its low byte: 05 + 53 + C0 + 1D = 0x135, sent as 35. The opening 10 is
    // not counted. The mantissa goes low byte first, so 0xC0000000 is written 00 00 00 C0,
    // followed by the exponent 1D (29).
    QTest::newRow("KR-11 span -2 at 5") << 5 << 0 << 1 << false << "I" << -2.0 << QByteArray("10 05 53 00 00 00 C0 1D 00 35 16") << -2.0;
    QTest::newRow("KR-31 span U 123,4567") << 0 << 5 << 1 << false << "U" << 123.4567 << QByteArray("10 00 55 4B EA 74 7B 18 00 91 16") << 123.4567;
    QTest::newRow("KR-31 zero U 0,3") << 0 << 5 << 1 << true << "U" << 0.3 << QByteArray("10 00 4F 66 66 66 26 1F 00 C6 16") << 0.3;
    QTest::newRow("KR-32 span I 100") << 0 << 6 << 1 << false << "I" << 100.0 << QByteArray("10 00 49 00 00 00 64 18 00 C5 16") << 100.0;
    // On the KR-40's mA ranges the value is entered in mA but sent in amperes, so 20 becomes 0.02.
    // The expected "sent" is the single nearest to 0.02 widened to double, because plain 0.02
    // differs by more than QCOMPARE tolerates. From range 8 on, the value goes out as entered.
    QTest::newRow("KR-40 20 mA range, span I 20 mA") << 0 << 7 << 3 << false << "I" << 20.0 << QByteArray("10 00 49 0A D7 A3 3C 00 00 09 16") << double(0.02f);
    QTest::newRow("KR-40 20 mA range, zero I 5 mA") << 0 << 7 << 3 << true << "I" << 5.0 << QByteArray("10 00 4E 0A D7 A3 3B 00 00 0D 16") << double(0.005f);
    QTest::newRow("KR-40 1 A range, span I 2 A") << 0 << 7 << 8 << false << "I" << 2.0 << QByteArray("10 00 49 00 00 00 40 00 00 89 16") << 2.0;
    QTest::newRow("KR-40 span U 230") << 0 << 7 << 3 << false << "U" << 230.0 << QByteArray("10 00 55 00 00 66 43 00 00 FE 16") << 230.0;
    QTest::newRow("KR-40 span F 50") << 0 << 7 << 3 << false << "F" << 50.0 << QByteArray("10 00 46 00 00 48 42 00 00 D0 16") << 50.0;
    // An empty frame means the request is refused by returning no command. This differs from
    // "error" below, where the quantity is valid but the number cannot be sent and an exception is
    // thrown.
    QTest::newRow("KR-40 has no frequency zero") << 0 << 7 << 3 << true << "F" << 50.0 << QByteArray() << 0.0;
    QTest::newRow("KR-11 measures no U") << 0 << 0 << 1 << false << "U" << 1.0 << QByteArray() << 0.0;
    QTest::newRow("KR-31 measures no F") << 0 << 5 << 1 << false << "F" << 1.0 << QByteArray() << 0.0;
    QTest::newRow("no model") << 0 << -1 << 1 << false << "I" << 1.0 << QByteArray() << 0.0;
    // Not a number that can be sent: refused before anything goes out.
    QTest::newRow("KR-40 beyond a single") << 0 << 7 << 3 << false << "U" << 1e39 << QByteArray("error") << 0.0;
    QTest::newRow("KR-21 infinite") << 0 << 3 << 0 << false << "U" << std::numeric_limits<double>::infinity()
                                    << QByteArray("error") << 0.0;
}

void TestMeasure::calibrationFrames()
{
    QFETCH(int, address);
    QFETCH(int, model);
    QFETCH(int, rangeI);
    QFETCH(bool, zero);
    QFETCH(QString, quantity);
    QFETCH(double, value);
    QFETCH(QByteArray, frame);
    QFETCH(double, sent);
    const CalibQuantity q = quantity == u"I" ? CalibQuantity::I : quantity == u"U" ? CalibQuantity::U : CalibQuantity::F;
    QCOMPARE(CalibQuantityName(q), quantity);
    std::optional<CalibrationCommand> command;
    try {
        command = CalibrationRequest(address, model, rangeI, {zero, q, value});
    } catch (const Error &e) {
        // An exception is right only in rows marked "error". In any other row this comparison
        // fails and shows the frame that was expected.
        QCOMPARE(frame, QByteArray("error"));
        QCOMPARE(e.text(), QStringLiteral("Значение вне допустимого диапазона"));
        return;
    }
    // Reached only when nothing was thrown, so a row that should have been refused fails here.
    QVERIFY(frame != "error");
    QCOMPARE(command.has_value(), !frame.isEmpty());
    if (!command)
        return;
    const RequestBytes bytes = command->request.frame();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex(' ').toUpper(), frame);
    // For the models with a mantissa and exponent, "sent" is the value as entered, not the one
    // rounded to the mantissa. For the KR-40 it is the single that the frame carries.
    QCOMPARE(command->sent, sent);
}

// The dialog's list, by model and the KR-40's frequency bit.
void TestMeasure::calibrationQuantities()
{
    // Joins the names in the order returned, so the order of the list is tested along with its
    // contents.
    const auto names = [](int model, std::uint16_t status) {
        QStringList out;
        for (CalibQuantity q : CalibrationQuantities(model, status))
            out << CalibQuantityName(q);
        return out.join(u' ');
    };
    QCOMPARE(names(0, 0), QStringLiteral("I"));
    QCOMPARE(names(2, 0), QStringLiteral("I"));
    QCOMPARE(names(3, 0), QStringLiteral("U"));
    QCOMPARE(names(4, 0), QStringLiteral("U"));
    QCOMPARE(names(5, 0), QStringLiteral("I U"));
    // Bit 4 is set here as well, but for the KR-32 it is part of the voltage range and must not
    // add F.
    QCOMPARE(names(6, 0x10), QStringLiteral("I U"));
    // All four bits below bit 4 are set and F is still absent; the next line sets bit 4 alone and
    // F appears. Together they pin the choice to that one bit.
    QCOMPARE(names(7, 0x0F), QStringLiteral("I U"));
    QCOMPARE(names(7, 0x10), QStringLiteral("I U F"));
    QCOMPARE(names(-1, 0x10), QString());
}

// Present address 3, new address 17.
void TestMeasure::addressFrame()
{
    // The frame goes to the address the instrument has now, and the new one travels as the first
    // data byte: 17 is 0x11. The checksum is 03 + 41 + 11 = 55. Swapping the arguments would leave
    // the checksum unchanged, so the whole frame has to be compared.
    const RequestBytes bytes = AddressRequest(3, 17).frame();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex(' ').toUpper(),
             QByteArray("10 03 41 11 00 00 00 00 00 55 16"));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMeasure)
#include "test_measure.moc"
