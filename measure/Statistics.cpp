/*
 * Keeps running statistics of readings and judges them against limits. A limit's text becomes a
 * Limit through ParseLimit; CheckLimits compares a reading with the limits and writes the result
 * into its crossed array, which AlarmTexts, AlarmCell and InstrumentStats::add read later, so the
 * check has to come first. The work goes by the columns of ModelColumns, so a model is judged and
 * counted only in the quantities it has.
 */
#include "Statistics.h"

#include "Catalogue.h"
#include "Formats.h"

#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace polvek {

void RunningStats::add(double value)
{
    ++count_;
    if (count_ == 1) {
        // The first value seeds both extremes; comparing it with the initial 0 would leave a false
        // minimum of 0 for 220.
        min_ = max_ = mean_ = value;
        m2_ = 0;
        return;
    }
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
    // delta is taken before the mean moves, the second factor after. For 2, 4, 6 the mean goes 2,
    // 3, 4 and m2_ 0, 2, 8, so stddev gives sqrt(8 / 2) = 2.
    const double delta = value - mean_;
    mean_ += delta / double(count_);
    m2_ += delta * (value - mean_);
}

double RunningStats::stddev() const
{
    if (count_ < 2)
        return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(m2_ / double(count_ - 1));
}

LimitSide CheckLimit(const Limit &limit, double value)
{
    if (limit.low && value < *limit.low)
        return LimitSide::Below;
    if (limit.high && value > *limit.high)
        return LimitSide::Above;
    return LimitSide::Inside;
}

namespace {

std::string Shortest(double value)
{
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so 32 hold any value.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// One side of a limit: empty for an open side.
std::optional<QString> ParseBound(const QString &text, std::optional<double> &out)
{
    const QString t = text.trimmed();
    out.reset();
    if (t.isEmpty())
        return std::nullopt;
    QString number = t;
    number.replace(u',', u'.');
    bool ok = false;
    const double v = number.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return QStringLiteral("'%1' is not a number").arg(t);
    out = v;
    return std::nullopt;
}

} // namespace

std::optional<QString> ParseLimit(const QString &text, Limit &out)
{
    const QStringList sides = text.split(u':');
    if (sides.size() != 2)
        return QStringLiteral("a limit is LOW:HIGH with either side left empty for none, not '%1'").arg(text);
    // Filled apart from out, which stays untouched when either side fails.
    Limit limit;
    if (auto why = ParseBound(sides[0], limit.low))
        return why;
    if (auto why = ParseBound(sides[1], limit.high))
        return why;
    if (!limit.isSet())
        return QStringLiteral("a limit needs a lower or an upper bound, not '%1'").arg(text);
    // Equal bounds are accepted and pass that one value alone.
    if (limit.low && limit.high && *limit.low > *limit.high)
        return QStringLiteral("the lower bound %1 is above the upper bound %2")
            .arg(QString::fromStdString(Shortest(*limit.low)), QString::fromStdString(Shortest(*limit.high)));
    out = limit;
    return std::nullopt;
}

QString LimitText(const Limit &limit)
{
    const auto side = [](const std::optional<double> &v) {
        return v ? QString::fromStdString(Shortest(*v)) : QString();
    };
    return side(limit.low) + u':' + side(limit.high);
}

bool CheckLimits(Reading &reading, const Limits &limits)
{
    reading.crossed = {};
    // A limit on a column the model lacks still makes the reading checked; the loop below then
    // finds nothing to judge.
    reading.checked = std::any_of(limits.begin(), limits.end(), [](const auto &l) { return l.second.isSet(); });
    if (!reading.checked)
        return false;
    bool out = false;
    for (const ReadingColumn &column : ModelColumns(reading.model)) {
        const auto it = limits.find(column.name);
        const QuantityReading &q = reading[column.quantity];
        if (it == limits.end() || !it->second.isSet())
            continue;
        // A unit whose meter sends no usable number does not pass: a NaN
        // compares false with both bounds and would slip through.
        if (q.state == QuantityReading::NoValue) {
            reading.crossed[std::size_t(column.quantity)] = {LimitSide::NoValue, q.decoded};
            out = true;
            continue;
        }
        if (!q.hasValue())
            continue;
        const LimitSide side = CheckLimit(it->second, q.si);
        if (side == LimitSide::Inside)
            continue;
        // Below is returned only with low set and Above only with high set, so the bound read here
        // exists.
        reading.crossed[std::size_t(column.quantity)] = {side, side == LimitSide::Below ? *it->second.low
                                                                                         : *it->second.high};
        out = true;
    }
    return out;
}

std::vector<std::string> AlarmTexts(const Reading &reading)
{
    std::vector<std::string> out;
    for (const ReadingColumn &column : ModelColumns(reading.model)) {
        const Crossing &c = reading.crossed[std::size_t(column.quantity)];
        if (c.side == LimitSide::Inside)
            continue;
        if (c.side == LimitSide::NoValue) {
            // NaN is tested first because it has no order: c.bound < 0 is false for it and would
            // give ":inf".
            out.push_back(std::string(column.name) + (std::isnan(c.bound) ? ":nan" : c.bound < 0 ? ":-inf" : ":inf"));
            continue;
        }
        out.push_back(std::string(column.name) + (c.side == LimitSide::Below ? '<' : '>') + Shortest(c.bound));
    }
    return out;
}

std::string AlarmCell(const Reading &reading)
{
    std::string cell;
    for (const std::string &text : AlarmTexts(reading)) {
        if (!cell.empty())
            cell += ';';
        cell += text;
    }
    return cell;
}

void InstrumentStats::add(const Reading &reading)
{
    // Another model's quantities are other quantities: its statistics start over.
    if (IsModel(reading.model) && reading.model != model) {
        // reset also puts model back to -1, so the new one is set after it. A reading of no known
        // model skips this and counts toward the model already here.
        reset();
        model = reading.model;
    }
    ++polls;
    if (!reading.statusCurrent)
        ++missedPolls;
    if (reading.outOfLimits())
        ++outOfLimits;
    for (const ReadingColumn &column : ModelColumns(model)) {
        const QuantityReading &q = reading[column.quantity];
        QuantityStats &s = quantities[std::size_t(column.quantity)];
        switch (q.state) {
        case QuantityReading::Value:
            s.values.add(q.si);
            break;
        case QuantityReading::NoReply:
        case QuantityReading::NoValue:
            ++s.missed;
            break;
        case QuantityReading::NotAsked:
            break; // not in this mode (the KR-40's F and PF in DC)
        }
        // A reply with no finite number under a limit counts twice, in missed and in outside.
        if (reading.crossed[std::size_t(column.quantity)].side != LimitSide::Inside)
            ++s.outside;
    }
}

} // namespace polvek
