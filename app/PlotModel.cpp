/*
 * Keeps a bounded history of readings for each instrument address, together with the set of lines
 * chosen for the plot, and answers queries over both. add() turns a reading into a sample with one
 * SI value per column of the instrument's model, NaN where there was none. Samples stay in time
 * order, and the binary searches behind readingAt(), trace() and rows() depend on it. chosen_
 * holds what was asked for, while shown() passes only the columns carried in the present mode.
 * csv() writes out what rows() merges.
 */
#include "PlotModel.h"

#include "Catalogue.h"
#include "CsvFormat.h"
#include "PollPlan.h"
#include "StatusWord.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace polvek {

namespace {

constexpr double NoValue = std::numeric_limits<double>::quiet_NaN();

// The columns of the model that its readings carry in the mode the status word
// says, as bits: the main value and what the poll asks for after it.
unsigned CarriedColumns(int model, std::uint16_t status)
{
    const PollPlan plan = FollowUpQuantities(model, DecodeStatusWord(status).hasFrequency);
    const auto rest = plan.rest();
    const auto columns = ModelColumns(model);
    // Bit c stands for column c, the same index that Series::column and Sample::values use. With
    // three columns of which the main one is first and the plan asks only for the third, the
    // result is binary 101. An unsigned mask has room for 32 columns.
    unsigned carried = 0;
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c].quantity == QuantityMain || std::find(rest.begin(), rest.end(), columns[c].quantity) != rest.end())
            carried |= 1u << c;
    return carried;
}

// Rounds down for negative values too, where plain division rounds towards zero: FloorDiv(-1, 10)
// is -1 and FloorDiv(7, 10) is 0, so the bucket at zero is not twice as wide as the others.
qint64 FloorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

using Samples = std::deque<PlotModel::Sample>;

// Together with FirstAfter() this gives a range that includes both of its end times.
Samples::const_iterator FirstAtOrAfter(const Samples &s, qint64 t)
{
    return std::lower_bound(s.begin(), s.end(), t, [](const PlotModel::Sample &a, qint64 v) { return a.timeMs < v; });
}

Samples::const_iterator FirstAfter(const Samples &s, qint64 t)
{
    return std::upper_bound(s.begin(), s.end(), t, [](qint64 v, const PlotModel::Sample &a) { return v < a.timeMs; });
}

} // namespace

PlotModel::PlotModel(QObject *parent) : QObject(parent) {}

void PlotModel::add(const Reading &reading)
{
    const bool isNew = !instruments_.count(reading.address);
    Instrument &in = instruments_[reading.address];
    bool changed = isNew;
    // A reading with a negative model skips both branches. It is still stored below if the
    // instrument's model is already known, using that model's columns.
    if (reading.model >= 0 && reading.model != in.model) {
        // Other columns: this instrument starts over. It stays on the plot if
        // any of its lines were, and the first instrument of all is shown.
        const bool wasShown = std::any_of(chosen_.begin(), chosen_.end(),
                                          [&](const Series &s) { return s.address == reading.address; });
        // wasShown has to be taken before this erases the lines it looks for. The old column
        // numbers mean nothing under the new model.
        std::erase_if(chosen_, [&](const Series &s) { return s.address == reading.address; });
        in.model = reading.model;
        in.carried = CarriedColumns(reading.model, reading.status);
        in.samples.clear();
        if (wasShown || chosen_.empty())
            for (std::size_t c = 0; c < ModelColumns(in.model).size(); ++c)
                chosen_.insert({reading.address, int(c)});
        changed = true;
        // Sent before this reading is stored: a directly connected slot finds the instrument with
        // its new model and no samples.
        emit chosenChanged();
    } else if (reading.model >= 0) {
        // Another mode (AC or DC) carries other quantities; the readings stay.
        const unsigned carried = CarriedColumns(reading.model, reading.status);
        if (carried != in.carried) {
            in.carried = carried;
            changed = true;
        }
    }
    if (in.model >= 0) {
        // Another range may show a quantity in another unit.
        changed = changed || reading.rangeI != in.rangeI || reading.rangeU != in.rangeU;
        in.rangeI = reading.rangeI;
        in.rangeU = reading.rangeU;
        Sample s;
        // Time only moves forward on the chart; a clock stepped back would fold the line.
        s.timeMs = in.samples.empty() ? reading.timeUtcMs : std::max(reading.timeUtcMs, in.samples.back().timeMs);
        s.values.fill(NoValue);
        const auto columns = ModelColumns(in.model);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const QuantityReading &q = reading[columns[c].quantity];
            // A missing or non-finite value stays NaN, which trace() draws as a break and csv()
            // writes as an empty field.
            if (q.hasValue() && std::isfinite(q.si))
                s.values[c] = q.si;
        }
        // The oldest sample makes room, so memory for each instrument is bounded.
        if (qsizetype(in.samples.size()) >= MaxPoints)
            in.samples.pop_front();
        in.samples.push_back(s);
    }
    // These two signals go out after the sample is in place, so their slots can read it.
    if (changed)
        emit instrumentsChanged();
    if (in.model >= 0)
        emit added(reading.address);
}

void PlotModel::clear(int address)
{
    if (const auto it = instruments_.find(address); it != instruments_.end())
        it->second.samples.clear();
}

void PlotModel::clearAll()
{
    for (auto &[address, in] : instruments_)
        in.samples.clear();
}

bool PlotModel::moveInstrument(int from, int to)
{
    const auto it = instruments_.find(from);
    // Refuses to move onto an address already in use, since that would mix two histories.
    if (from == to || it == instruments_.end() || instruments_.count(to))
        return false;
    // Changing the key of the extracted node carries the whole history over without copying it.
    auto node = instruments_.extract(it);
    node.key() = to;
    instruments_.insert(std::move(node));
    // Elements of a set cannot be changed in place, so the chosen lines are collected anew under
    // the new address.
    std::set<Series> moved;
    for (const Series &s : chosen_)
        moved.insert(s.address == from ? Series{to, s.column} : s);
    chosen_ = std::move(moved);
    emit instrumentsChanged();
    emit chosenChanged();
    return true;
}

void PlotModel::keepOnly(const QList<int> &addresses)
{
    const auto gone = std::erase_if(instruments_, [&](const auto &entry) { return !addresses.contains(entry.first); });
    const auto unchosen = std::erase_if(chosen_, [&](const Series &s) { return !addresses.contains(s.address); });
    // Both containers are trimmed before either signal, so a slot never sees lines chosen for an
    // address that was just dropped.
    if (gone)
        emit instrumentsChanged();
    if (unchosen)
        emit chosenChanged();
}

QList<int> PlotModel::addresses() const
{
    QList<int> out;
    for (const auto &[address, in] : instruments_)
        out << address;
    return out;
}

const PlotModel::Instrument *PlotModel::instrument(int address) const
{
    const auto it = instruments_.find(address);
    return it == instruments_.end() ? nullptr : &it->second;
}

qsizetype PlotModel::pointCount(int address) const
{
    const Instrument *in = instrument(address);
    return in ? qsizetype(in->samples.size()) : 0;
}

qint64 PlotModel::latestMs(const QList<Series> &series) const
{
    // 0 is returned when none of the series has samples.
    qint64 latest = 0;
    for (const Series &s : series)
        if (const Instrument *in = instrument(s.address); in && !in->samples.empty())
            latest = std::max(latest, in->samples.back().timeMs);
    return latest;
}

qint64 PlotModel::earliestMs(const QList<Series> &series) const
{
    // 0 means "none found yet" here, and is also the result when no series has samples.
    qint64 earliest = 0;
    for (const Series &s : series)
        if (const Instrument *in = instrument(s.address); in && !in->samples.empty())
            earliest = earliest == 0 ? in->samples.front().timeMs : std::min(earliest, in->samples.front().timeMs);
    return earliest;
}

QList<PlotModel::Series> PlotModel::seriesOf(int address) const
{
    QList<Series> out;
    if (const Instrument *in = instrument(address))
        for (int c = 0; c < int(ModelColumns(in->model).size()); ++c)
            if (in->carried & (1u << c))
                out.append({address, c});
    return out;
}

QList<PlotModel::Series> PlotModel::shown() const
{
    QList<Series> out;
    for (const Series &s : chosen_)
        if (const Instrument *in = instrument(s.address); in && (in->carried & (1u << s.column)))
            out.append(s);
    return out;
}

void PlotModel::setChosen(Series s, bool on)
{
    // Signals only a real change, so setting the same state again causes no redraw.
    const bool was = isChosen(s);
    if (on == was)
        return;
    if (on)
        chosen_.insert(s);
    else
        chosen_.erase(s);
    emit chosenChanged();
}

void PlotModel::choose(const QList<Series> &series)
{
    // The set drops duplicates and ignores the order of the list, so the same lines listed
    // differently count as no change.
    std::set<Series> next(series.begin(), series.end());
    if (next == chosen_)
        return;
    chosen_ = std::move(next);
    emit chosenChanged();
}

QString PlotModel::quantityName(int model, int column)
{
    const auto columns = ModelColumns(model);
    if (column < 0 || std::size_t(column) >= columns.size())
        return {};
    const QString name = QString::fromLatin1(columns[std::size_t(column)].name);
    // The part from the first underscore on is dropped: "X_y" gives "X". csv() keeps the full
    // column name.
    const qsizetype cut = name.indexOf(u'_');
    return cut < 0 ? name : name.left(cut);
}

QString PlotModel::instrumentName(int address) const
{
    const Instrument *in = instrument(address);
    QString name = QStringLiteral("адрес %1").arg(address);
    if (in && IsModel(in->model))
        name += u' ' + QString::fromLatin1(DeviceCatalogue[std::size_t(in->model)].name);
    return name;
}

QString PlotModel::name(Series s) const
{
    const Instrument *in = instrument(s.address);
    return instrumentName(s.address) + QStringLiteral(": ") + quantityName(in ? in->model : -1, s.column);
}

Quantity PlotModel::quantity(Series s) const
{
    const Instrument *in = instrument(s.address);
    const auto columns = ModelColumns(in ? in->model : -1);
    return s.column >= 0 && std::size_t(s.column) < columns.size() ? columns[std::size_t(s.column)].quantity
                                                                    : QuantityMain;
}

ReadoutScale PlotModel::scale(Series s) const
{
    const Instrument *in = instrument(s.address);
    // A negative column turns into a huge number in the cast, so this one comparison rejects it
    // too.
    if (!in || std::size_t(s.column) >= ModelColumns(in->model).size())
        return {};
    return ReadoutScaleOf(in->model, quantity(s), in->rangeI, in->rangeU);
}

qint64 PlotModel::readingAt(Series s, qint64 timeMs) const
{
    const Instrument *in = instrument(s.address);
    if (!in)
        return -1;
    // The sample before the first later one is the last at or before timeMs. With samples at 1000
    // and 2000, asking for 1500 finds 1000, and asking for 999 finds nothing.
    const auto after = FirstAfter(in->samples, timeMs);
    if (after == in->samples.begin())
        return -1;
    const qint64 at = std::prev(after)->timeMs;
    // A reading older than GapMs does not stand for this moment, just as trace() draws no line
    // across such a gap.
    return timeMs - at > GapMs ? -1 : at;
}

double PlotModel::valueAt(Series s, qint64 timeMs) const
{
    const Instrument *in = instrument(s.address);
    const qint64 at = readingAt(s, timeMs);
    if (!in || at < 0)
        return NoValue;
    // Searching again for the time found lands on the same sample, the last one if several share
    // that time. The result can still be NaN when that sample lacks this quantity; earlier samples
    // are not tried. The column must be one that the model has.
    return std::prev(FirstAfter(in->samples, at))->values[std::size_t(s.column)];
}

// Statistics cover every value in the span, however few points are drawn. With points null only
// the statistics are computed. With no values the count stays 0 and the mean is not computed.
PlotModel::Stats PlotModel::trace(Series s, qint64 fromMs, qint64 toMs, int buckets, QList<QPointF> *points) const
{
    Stats st;
    const Instrument *in = instrument(s.address);
    if (!in)
        return st;
    const std::size_t c = std::size_t(s.column);
    const auto begin = FirstAtOrAfter(in->samples, fromMs);
    // If toMs lies before fromMs the end would fall before the start and the loop would run past
    // it; max() makes the range empty instead.
    const auto end = std::max(begin, FirstAfter(in->samples, toMs));
    double sum = 0;
    // Buckets sit on whole multiples of their width, so they stay put as the span moves.
    const qint64 width = std::max<qint64>(1, (toMs - fromMs) / std::max(1, buckets));
    qint64 previousMs = 0;
    qint64 bucket = std::numeric_limits<qint64>::min();
    bool has = false;   // the run of values since the last break holds lo and hi
    bool broke = false; // this bucket already has its break
    bool gapPending = false;
    qint64 gapAt = 0;
    const Sample *lo = nullptr;
    const Sample *hi = nullptr;
    // A run of values is drawn as its lowest and highest, in time order, after
    // the break that came before it.
    auto endRun = [&] {
        if (!has)
            return;
        // The break is written only once values follow it, and not before the first point, so the
        // line neither starts nor ends with a NaN point.
        if (gapPending && !points->isEmpty())
            points->append(QPointF(double(gapAt), NoValue));
        gapPending = false;
        const Sample *a = lo->timeMs <= hi->timeMs ? lo : hi;
        const Sample *b = lo->timeMs <= hi->timeMs ? hi : lo;
        points->append(QPointF(double(a->timeMs), a->values[c]));
        // A run with a single value, or with all values equal, gives one point.
        if (b->timeMs != a->timeMs)
            points->append(QPointF(double(b->timeMs), b->values[c]));
        has = false;
    };
    // Every missed reading breaks the line, but a bucket breaks only once: a
    // flaky line costs at most five points per bucket.
    auto breakLine = [&](qint64 at) {
        // When the bucket has already broken and a run is open, a further break is ignored and the
        // values on both sides of it join one run. A break with no run open is only noted, and the
        // latest time replaces the earlier one.
        if (!has || !broke) {
            broke = broke || has;
            endRun();
            gapPending = true;
            gapAt = at;
        }
    };
    for (auto it = begin; it != end; ++it) {
        const double v = it->values[c];
        if (points) {
            const qint64 b = FloorDiv(it->timeMs, width);
            if (b != bucket) {
                // Ending the run at a bucket's edge adds no break, so the line continues into the
                // next bucket.
                endRun();
                bucket = b;
                broke = false;
            }
            // Nothing was read meanwhile: no line may cross that time.
            if (it != begin && it->timeMs - previousMs > GapMs)
                breakLine(previousMs + 1);
            previousMs = it->timeMs;
            if (std::isnan(v)) {
                breakLine(it->timeMs);
            } else {
                // lo and hi are left from the previous run when has is false, so they are compared
                // only after that check.
                if (!has || v < lo->values[c])
                    lo = &*it;
                if (!has || v > hi->values[c])
                    hi = &*it;
                has = true;
            }
        }
        if (std::isnan(v))
            continue;
        if (st.count == 0 || v < st.min)
            st.min = v;
        if (st.count == 0 || v > st.max)
            st.max = v;
        sum += v;
        ++st.count;
    }
    if (points)
        endRun();
    if (st.count > 0)
        st.mean = sum / double(st.count);
    return st;
}

std::vector<PlotModel::Row> PlotModel::rows(const QList<Series> &series, qint64 fromMs, qint64 toMs) const
{
    // Each instrument's readings of the span, merged by time.
    struct Cursor {
        int address;
        Samples::const_iterator it, end;
    };
    std::vector<Cursor> cursors;
    for (const Series &s : series) {
        // One cursor per instrument, even when several of its columns are asked for: they all come
        // from the same sample.
        if (std::any_of(cursors.begin(), cursors.end(), [&](const Cursor &c) { return c.address == s.address; }))
            continue;
        if (const Instrument *in = instrument(s.address)) {
            const auto begin = FirstAtOrAfter(in->samples, fromMs);
            cursors.push_back({s.address, begin, std::max(begin, FirstAfter(in->samples, toMs))});
        }
    }
    std::vector<Row> out;
    for (;;) {
        qint64 next = std::numeric_limits<qint64>::max();
        for (const Cursor &c : cursors)
            if (c.it != c.end)
                next = std::min(next, c.it->timeMs);
        // The largest possible time was left untouched, which means that all cursors have reached
        // their ends.
        if (next == std::numeric_limits<qint64>::max())
            break;
        // Columns of instruments that have no sample at exactly this time keep NotRead. With one
        // instrument read at 1000 and 2000 and another at 2000 only, the first row has one value
        // and the second has both.
        Row row{next, std::vector<double>(std::size_t(series.size()), NotRead)};
        for (Cursor &c : cursors) {
            if (c.it == c.end || c.it->timeMs != next)
                continue;
            for (qsizetype i = 0; i < series.size(); ++i)
                if (series[i].address == c.address)
                    row.values[std::size_t(i)] = c.it->values[std::size_t(series[i].column)];
            // Each cursor moves by one sample per row, so two samples of an instrument with equal
            // times give two rows.
            ++c.it;
        }
        out.push_back(std::move(row));
    }
    return out;
}

QByteArray PlotModel::csv(const QList<Series> &series, qint64 fromMs, qint64 toMs) const
{
    QByteArray out = "time";
    for (const Series &s : series) {
        const Instrument *in = instrument(s.address);
        const auto columns = ModelColumns(in ? in->model : -1);
        const QString column = std::size_t(s.column) < columns.size()
            ? QString::fromLatin1(columns[std::size_t(s.column)].name)
            : QString();
        out += ',' + (instrumentName(s.address) + QStringLiteral(": ") + column).toUtf8();
    }
    out += '\n';
    char number[32];
    for (const Row &row : rows(series, fromMs, toMs)) {
        out += CsvTime(row.timeMs);
        for (const double v : row.values) {
            out += ',';
            // NotRead, NaN and infinity are told apart by nothing in the file: a value that is not
            // finite leaves its field empty, and the comma before it keeps the columns aligned.
            if (std::isfinite(v)) {
                // The shortest text that reads back as the value kept.
                const auto [end, ec] = std::to_chars(number, number + sizeof number, v);
                out.append(number, end - number);
            }
        }
        out += '\n';
    }
    return out;
}

} // namespace polvek
