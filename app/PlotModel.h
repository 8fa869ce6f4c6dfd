#pragma once

#include "Reading.h"
#include "Statistics.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace polvek {

// The plot's data: every instrument's readings of the last hour, kept as they
// come whether anything shows them or not, and which of their quantities are
// chosen to be shown. The chart and the table of the plot are two views of it.
//
// Values are kept in SI units; a view shows them in the unit and decimals the
// readout shows for the instrument's present range (scale()), so a range change
// moves no point already kept.
//
// A series is one quantity of one instrument: (address, column), the column
// indexing ModelColumns() of the instrument's model. Each instrument keeps at
// most MaxPoints readings; a new model at an address starts its history over.
class PlotModel : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype MaxPoints = 18000; // an hour at five readings a second
    static constexpr qint64 GapMs = 3000;         // longer than this without a reading breaks the line

    struct Sample {
        qint64 timeMs;
        std::array<double, QuantityCount> values; // by column; NaN where there is no value
    };
    struct Instrument {
        int model = -1;
        unsigned carried = 0; // columns its readings carry in the present mode, bit per column
        int rangeI = 0;       // of the last reading: what its values are shown in
        int rangeU = 0;
        std::deque<Sample> samples;
    };
    struct Series {
        int address = 0;
        int column = 0;
        friend bool operator==(const Series &, const Series &) = default;
        friend auto operator<=>(const Series &, const Series &) = default;
    };
    // Of the values of one series inside a span, in SI units.
    struct Stats {
        qsizetype count = 0;
        double min = 0;
        double max = 0;
        double mean = 0;
    };
    // A row of the span's table: a time at which one of the instruments shown
    // was read, with a cell per series: its value in SI units, NaN for a reading
    // without one, and NotRead where that series' instrument was not read then.
    struct Row {
        qint64 timeMs;
        std::vector<double> values;
    };
    static constexpr double NotRead = std::numeric_limits<double>::infinity();

    explicit PlotModel(QObject *parent = nullptr);

    void add(const Reading &reading);
    // Forgets the readings of one instrument, or of all.
    void clear(int address);
    void clearAll();
    // The instrument at from is now at to: its readings and choices go with it,
    // unless readings are kept for to already. Whether they moved.
    bool moveInstrument(int from, int to);
    // Forgets the instruments not listed.
    void keepOnly(const QList<int> &addresses);

    QList<int> addresses() const;
    const Instrument *instrument(int address) const;
    qsizetype pointCount(int address) const;
    // The time of the latest reading of the series given, 0 for none.
    qint64 latestMs(const QList<Series> &series) const;
    // The time of the first reading kept of the series given, 0 for none.
    qint64 earliestMs(const QList<Series> &series) const;

    // The series an instrument's readings carry now, in column order.
    QList<Series> seriesOf(int address) const;
    // Chosen series whose instrument carries them now, by address and column.
    QList<Series> shown() const;
    bool isChosen(Series s) const { return chosen_.count(s) > 0; }
    void setChosen(Series s, bool on);
    // Only these series chosen.
    void choose(const QList<Series> &series);

    // "адрес 3 KR-11: I"
    QString name(Series s) const;
    // "I" for a column of a model: its recorded name without the unit.
    static QString quantityName(int model, int column);
    // "адрес 3 KR-11"
    QString instrumentName(int address) const;
    // How the instrument's readout shows the series now: unit, decimals and the
    // factor from SI. Every figure of the plot is shown through this.
    ReadoutScale scale(Series s) const;
    Quantity quantity(Series s) const;

    // The value the series had at a time: that of its latest reading at or
    // before it, if that is no older than GapMs; NaN otherwise.
    double valueAt(Series s, qint64 timeMs) const;
    // The time of that reading, -1 if none.
    qint64 readingAt(Series s, qint64 timeMs) const;

    // What a line draws between from and to: the lowest and highest value of
    // each of `buckets` slices of the span, in time order, in SI units, with a
    // NaN point wherever the line breaks (a reading without a value, or more
    // than GapMs without readings). Returns the values' statistics.
    Stats trace(Series s, qint64 fromMs, qint64 toMs, int buckets, QList<QPointF> *points) const;

    // A row for each time a shown series' instrument was read inside the span.
    std::vector<Row> rows(const QList<Series> &series, qint64 fromMs, qint64 toMs) const;
    // Those rows as CSV: UTF-8, "," between cells, "." in numbers, "\n" line
    // ends, as recordings are; the header names each series and its SI unit
    // ("адрес 3 KR-11: I_A"); an empty cell where there is no value.
    QByteArray csv(const QList<Series> &series, qint64 fromMs, qint64 toMs) const;

signals:
    // An instrument came or went, or its model, its mode (the quantities it
    // sends) or its ranges (the units they are shown in) changed.
    void instrumentsChanged();
    // A reading was kept for the instrument at address.
    void added(int address);
    void chosenChanged();

private:
    std::map<int, Instrument> instruments_;
    std::set<Series> chosen_;
};

} // namespace polvek
