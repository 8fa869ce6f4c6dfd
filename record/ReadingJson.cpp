#include "ReadingJson.h"

#include "Catalogue.h"
#include "CsvFormat.h"

#include <charconv>
#include <cmath>

namespace polvek {

namespace {

// A JSON string. The texts written here are ASCII (times, model names, column
// names), but escaping keeps the output valid whatever they become.
void AppendString(QByteArray &out, const char *text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    out += '"';
    for (const char *p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += Hex[c >> 4];
            out += Hex[c & 0xF];
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void AppendKey(QByteArray &out, const char *key)
{
    out += ',';
    AppendString(out, key);
    out += ':';
}

template <typename T>
void AppendNumber(QByteArray &out, T value)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr - buf);
}

} // namespace

QByteArray ReadingJson(const Reading &reading)
{
    QByteArray out;
    out.reserve(192);
    out += "{\"time\":";
    AppendString(out, CsvTime(reading.timeUtcMs).constData());
    AppendKey(out, "address");
    AppendNumber(out, reading.address);
    AppendKey(out, "model");
    if (IsModel(reading.model))
        AppendString(out, DeviceCatalogue[std::size_t(reading.model)].name);
    else
        out += "null";
    AppendKey(out, "status");
    char hex[8];
    const auto r = std::to_chars(hex, hex + sizeof hex, unsigned(reading.status), 16);
    out += '"';
    out.append(4 - int(r.ptr - hex), '0');
    out.append(QByteArray(hex, r.ptr - hex).toUpper());
    out += '"';
    for (const ReadingColumn &column : ModelColumns(reading.model)) {
        AppendKey(out, column.name);
        const QuantityReading &q = reading[column.quantity];
        // JSON has no infinity or NaN; such a value is no value, as on the screen.
        const std::string text = SiText(reading.model, column.quantity, q);
        if (text.empty())
            out += "null";
        else
            out.append(text.data(), qsizetype(text.size()));
    }
    out += '}';
    return out;
}

} // namespace polvek
