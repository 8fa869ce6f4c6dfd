#pragma once

#include "PlotModel.h"

#include <QAbstractTableModel>
#include <QLocale>

namespace polvek {

// The plot's span as a table, for readers who cannot see the chart: a row per
// time one of the instruments shown was read, the time and a cell per line
// shown, in the unit and decimals of the instrument's readout. New readings
// are added at the end and old ones taken off the front, so a reader's place
// in the table stays where it was.
class PlotTable : public QAbstractTableModel {
public:
    explicit PlotTable(const PlotModel &data, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The rows become those of the series between from and to.
    void update(const QList<PlotModel::Series> &series, qint64 fromMs, qint64 toMs);

private:
    struct Column {
        QString name; // "адрес 3 KR-11: I, mA"
        ReadoutScale scale;
        friend bool operator==(const Column &a, const Column &b)
        {
            return a.name == b.name && a.scale.unit == b.scale.unit && a.scale.decimals == b.scale.decimals
                && a.scale.perSi == b.scale.perSi;
        }
    };
    const PlotModel &data_;
    QList<PlotModel::Series> series_;
    QList<Column> columns_;
    std::deque<PlotModel::Row> rows_;
};

// The locale's decimal point without grouping, as the readouts show numbers.
QLocale PlotLocale(QLocale locale);

// A value of a line in its readout's unit and decimals, in the locale given:
// "6,4992 mA"; "—" for none. The figures under the chart are made here.
QString PlotFigure(double si, const ReadoutScale &scale, const QLocale &locale, int extraDecimals = 0);

} // namespace polvek
