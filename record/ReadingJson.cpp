/*
 * Turns a reading, or a whole run's statistics, into JSON bytes. ReadingJson appends its object
 * piece by piece through the helpers above it, which keeps the keys in the order written and lets
 * each quantity keep the digits SiText gives. StatisticsJson builds a tree of Qt JSON objects and
 * lets QJsonDocument print it. Both take an instrument's quantities from ModelColumns and write
 * null where there is no value; neither keeps state between calls.
 */
#include "ReadingJson.h"

#include "Catalogue.h"
#include "CsvFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
        // Unsigned, since a byte from 0x80 up would be negative in a signed char, pass the test
        // below 0x20 and index Hex out of range.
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

// The comma comes first, so this suits every key but an object's first; ReadingJson writes "time"
// together with the opening brace for that reason.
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
    // to_chars ends its output with no null byte, so the length has to come from r.ptr.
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
    // The check must come before the lookup: model is an index into DeviceCatalogue.
    if (IsModel(reading.model))
        AppendString(out, DeviceCatalogue[std::size_t(reading.model)].name);
    else
        out += "null";
    AppendKey(out, "status");
    char hex[8];
    const auto r = std::to_chars(hex, hex + sizeof hex, unsigned(reading.status), 16);
    out += '"';
    // Pads to four digits: a status of 0xE0 comes out of to_chars as "e0", two characters, so two
    // zeros go before it and the upper-cased text reads 00E0. The sum holds for values up to FFFF.
    out.append(4 - int(r.ptr - hex), '0');
    out.append(QByteArray(hex, r.ptr - hex).toUpper());
    out += '"';
    for (const ReadingColumn &column : ModelColumns(reading.model)) {
        AppendKey(out, column.name);
        const QuantityReading &q = reading[column.quantity];
        // JSON has no infinity or NaN; such a value is no value, as on the screen.
        const std::string text = SiText(reading.model, column.quantity, q);
        // The text goes in without quotes and so is a JSON number; an empty one would leave the
        // key with nothing after its colon.
        if (text.empty())
            out += "null";
        else
            out.append(text.data(), qsizetype(text.size()));
    }
    // Checked against limits: which bounds it crossed, [] when none.
    if (reading.checked) {
        // An unchecked reading has no "alarm" key at all, which tells it from one checked and
        // found within its limits.
        AppendKey(out, "alarm");
        out += '[';
        bool first = true;
        for (const std::string &text : AlarmTexts(reading)) {
            if (!first)
                out += ',';
            first = false;
            AppendString(out, text.c_str());
        }
        out += ']';
    }
    out += '}';
    return out;
}

namespace {

QJsonValue Number(double v) { return std::isfinite(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null); }

QJsonValue Bound(const std::optional<double> &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }

} // namespace

QByteArray StatisticsJson(const QList<InstrumentStatistics> &instruments, qint64 fromUtcMs, qint64 toUtcMs)
{
    QJsonArray list;
    for (const InstrumentStatistics &i : instruments) {
        const InstrumentStats &st = i.stats;
        QJsonObject o;
        o.insert(QStringLiteral("address"), i.address);
        o.insert(QStringLiteral("model"), IsModel(st.model) ? QJsonValue(QString::fromLatin1(DeviceCatalogue[std::size_t(st.model)].name))
                                                            : QJsonValue(QJsonValue::Null));
        // Counts are stored as doubles, exact up to 2^53.
        o.insert(QStringLiteral("polls"), double(st.polls));
        o.insert(QStringLiteral("missed"), double(st.missedPolls));
        if (!i.limits.empty())
            o.insert(QStringLiteral("out_of_limits"), double(st.outOfLimits));
        QJsonObject quantities;
        for (const ReadingColumn &column : ModelColumns(st.model)) {
            const QuantityStats &q = st[column.quantity];
            // Without a single value there is no min, max or mean to give, so these three become
            // null while the two counts are still written.
            const bool any = q.values.count() > 0;
            QJsonObject v;
            v.insert(QStringLiteral("count"), double(q.values.count()));
            v.insert(QStringLiteral("missed"), double(q.missed));
            v.insert(QStringLiteral("min"), any ? Number(q.values.min()) : QJsonValue(QJsonValue::Null));
            v.insert(QStringLiteral("max"), any ? Number(q.values.max()) : QJsonValue(QJsonValue::Null));
            v.insert(QStringLiteral("mean"), any ? Number(q.values.mean()) : QJsonValue(QJsonValue::Null));
            // Not guarded by any: it is null only when Number finds the result of stddev() not
            // finite.
            v.insert(QStringLiteral("std"), Number(q.values.stddev()));
            // Limits are looked up by column name. With only a high bound of 240 on U_V, that
            // quantity gets low null, high 240 and outside, and a quantity with no limit gets none
            // of the three keys.
            if (const auto it = i.limits.find(column.name); it != i.limits.end() && it->second.isSet()) {
                v.insert(QStringLiteral("low"), Bound(it->second.low));
                v.insert(QStringLiteral("high"), Bound(it->second.high));
                v.insert(QStringLiteral("outside"), double(q.outside));
            }
            quantities.insert(QString::fromLatin1(column.name), v);
        }
        o.insert(QStringLiteral("quantities"), quantities);
        list.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("from"), QString::fromLatin1(CsvTime(fromUtcMs)));
    root.insert(QStringLiteral("to"), QString::fromLatin1(CsvTime(toUtcMs)));
    root.insert(QStringLiteral("instruments"), list);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace polvek
