/*
 * Serves the plotted readings to Qt's table views as rows of formatted text and formats single
 * figures. update() asks the PlotModel for the rows of a span and works out how they differ from
 * those held. It then either resets the table or trims the front and appends at the end. data()
 * and headerData() answer from the rows and columns update() stored, so readings added to the
 * model since then appear only after another call.
 */
#include "PlotTable.h"

#include "Formats.h"

#include <QDateTime>

#include <cmath>

namespace polvek {

QLocale PlotLocale(QLocale locale)
{
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale;
}

QString PlotFigure(double si, const ReadoutScale &scale, const QLocale &locale, int extraDecimals)
{
    // The readouts' own figure: one rule for every figure the window shows.
    return ReadoutFigure(scale, si, locale.decimalPoint(), extraDecimals);
}

PlotTable::PlotTable(const PlotModel &data, QObject *parent) : QAbstractTableModel(parent), data_(data) {}

// Zero under a valid parent, since cells of a flat table have no children.
int PlotTable::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int PlotTable::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 1 + int(columns_.size()); }

QVariant PlotTable::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const PlotModel::Row &row = rows_[std::size_t(index.row())];
    if (role == Qt::TextAlignmentRole)
        return index.column() == 0 ? QVariant() : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    // The kept time is in UTC milliseconds; the text shows local time.
    if (index.column() == 0)
        return QDateTime::fromMSecsSinceEpoch(row.timeMs).toString(QStringLiteral("HH:mm:ss.zzz"));
    // Column 0 is the time, so table column 1 reads values[0].
    const auto c = std::size_t(index.column() - 1);
    const double v = row.values[c];
    if (v == PlotModel::NotRead)
        return QString();
    const Column &column = columns_[qsizetype(c)];
    // The unit is in the heading.
    return std::isnan(v) ? QStringLiteral("—")
                         : PlotLocale(QLocale()).toString(v * column.scale.perSi, 'f', column.scale.decimals);
}

QVariant PlotTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    // value() gives an empty name for a section beyond the columns, where indexing would not be
    // allowed.
    return section == 0 ? QStringLiteral("Время") : columns_.value(section - 1).name;
}

void PlotTable::update(const QList<PlotModel::Series> &series, qint64 fromMs, qint64 toMs)
{
    QList<Column> columns;
    for (const PlotModel::Series &s : series) {
        const ReadoutScale scale = data_.scale(s);
        const QString unit = scale.unit.isEmpty() ? QString() : QStringLiteral(", ") + scale.unit;
        columns.append({data_.name(s) + unit, scale});
    }
    std::vector<PlotModel::Row> rows = data_.rows(series, fromMs, toMs);
    // The same readings go on when the kept rows are the first of the new
    // ones, after any that left the span.
    std::size_t dropped = 0;
    while (dropped < rows_.size() && !rows.empty() && rows_[dropped].timeMs < rows.front().timeMs)
        ++dropped;
    const std::size_t kept = rows_.size() - dropped;
    // Held times 1000, 2000, 3000 against new 2000, 3000, 4000 give dropped 1 and kept 2; both
    // ends match, so the table goes on. The size test comes before rows[kept - 1], and kept == 0
    // keeps that index from wrapping.
    const bool goesOn = series == series_ && columns == columns_ && kept <= rows.size()
        && (kept == 0 || (rows.front().timeMs == rows_[dropped].timeMs && rows[kept - 1].timeMs == rows_.back().timeMs));
    // A reset makes views lose their selection and current cell, so it is left for changed lines,
    // headings or scales and rows that don't continue.
    if (!goesOn) {
        beginResetModel();
        series_ = series;
        columns_ = columns;
        rows_.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        endResetModel();
        return;
    }
    // Removal comes first: rows_ then holds exactly kept rows, which is the index where the
    // insertion starts.
    if (dropped > 0) {
        beginRemoveRows({}, 0, int(dropped) - 1);
        rows_.erase(rows_.begin(), rows_.begin() + std::ptrdiff_t(dropped));
        endRemoveRows();
    }
    if (rows.size() > kept) {
        beginInsertRows({}, int(kept), int(rows.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(rows.begin() + std::ptrdiff_t(kept)),
                     std::make_move_iterator(rows.end()));
        endInsertRows();
    }
}

} // namespace polvek
