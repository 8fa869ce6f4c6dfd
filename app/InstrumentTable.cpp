/*
 * Shows the session's instruments as table rows and reports which one the user selects. A row is
 * identified by the address kept in its address cell under Qt::UserRole, and row lookups go
 * through that value, not through the displayed text. A change of the session's list rebuilds the
 * rows, a change of one instrument refreshes its row, and a one-second timer refreshes the rates.
 * The selecting_ flag is raised while the code itself moves the selection, so that picked() is
 * left for the user's choices.
 */
#include "InstrumentTable.h"

#include "Catalogue.h"
#include "Readouts.h"
#include "Session.h"

#include <QHeaderView>
#include <QLocale>

namespace polvek {

namespace {

QString HealthText(InstrumentReport::Health health)
{
    // Without a default branch the compiler can warn when a new Health value has no text here.
    switch (health) {
    case InstrumentReport::Health::Waiting:
        return QStringLiteral("ожидание");
    case InstrumentReport::Health::Live:
        return QStringLiteral("на связи");
    case InstrumentReport::Health::NoReply:
        return QStringLiteral("нет ответа");
    case InstrumentReport::Health::Lost:
        return QStringLiteral("связь потеряна");
    }
    return {};
}

// The main readout's text with its padding taken out.
QString MainText(const InstrumentReport &s)
{
    if (!s.hasReading)
        return {};
    const auto updates = ReadoutUpdates(s.last, QLocale().decimalPoint());
    const ReadoutUpdate &u = updates[ReadoutMain];
    // Keep brings no new text, so the cell is left empty. simplified() also shrinks inner runs of
    // spaces: "  12,5   V" becomes "12,5 V".
    return u.kind == ReadoutUpdate::Keep ? QString() : u.text.simplified();
}

} // namespace

InstrumentTable::InstrumentTable(Session &session, QWidget *parent) : QTableWidget(parent), session_(session)
{
    setObjectName(QStringLiteral("TableInstruments"));
    setAccessibleName(QStringLiteral("Приборы на линии"));
    // The columns must exist before their labels are set, and the labels follow the order of enum
    // Column.
    setColumnCount(ColumnCount);
    setHorizontalHeaderLabels({QStringLiteral("Адрес"), QStringLiteral("Прибор"), QStringLiteral("Показание"),
                               QStringLiteral("Состояние"), QStringLiteral("Показаний/с")});
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setSectionResizeMode(ColumnReading, QHeaderView::Stretch);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false); // Tab leaves the table; arrows move in it
    setWordWrap(false);

    connect(&session_, &Session::instrumentsChanged, this, &InstrumentTable::rebuild);
    connect(&session_, &Session::instrumentChanged, this, &InstrumentTable::refreshRow);
    // This signal comes for selections made by the code as well, hence the flag. A cleared
    // selection gives -1 and is not reported.
    connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
        if (!selecting_ && selected() >= 0)
            emit picked(selected());
    });
    // Rates fall while an instrument is silent, with no reading to say so.
    rates_.setInterval(1000);
    connect(&rates_, &QTimer::timeout, this, &InstrumentTable::refreshRates);
    rates_.start();
    rebuild();
}

int InstrumentTable::rowOf(int address) const
{
    // A row just added by setRowCount() has no items yet, so the item is checked before it is
    // read.
    for (int row = 0; row < rowCount(); ++row)
        if (const QTableWidgetItem *it = item(row, ColumnAddress); it && it->data(Qt::UserRole).toInt() == address)
            return row;
    return -1;
}

int InstrumentTable::selected() const
{
    const QList<QTableWidgetItem *> items = selectedItems();
    if (items.isEmpty())
        return -1;
    const QTableWidgetItem *it = item(items.front()->row(), ColumnAddress);
    return it ? it->data(Qt::UserRole).toInt() : -1;
}

void InstrumentTable::select(int address)
{
    selecting_ = true;
    const int row = rowOf(address);
    if (row < 0)
        clearSelection();
    else
        selectRow(row);
    // The flag is lowered, not restored to what it was, so a caller that raised it itself has lost
    // it after this call.
    selecting_ = false;
}

void InstrumentTable::rebuild()
{
    // Read before the rows change, because afterwards the selected row may hold another address.
    // If that address is gone, select() clears the selection without picked().
    const int keep = selected();
    selecting_ = true;
    const QList<int> addresses = session_.addresses();
    setRowCount(int(addresses.size()));
    for (int row = 0; row < addresses.size(); ++row) {
        // The address goes in first because refreshRow() finds its row by it. Rows further down
        // may still hold old addresses, but rowOf() takes the first match: when 1, 2, 3 becomes 2,
        // 3, address 2 is found in row 0, not in its old row 1.
        setCell(row, ColumnAddress, QString::number(addresses[row]));
        item(row, ColumnAddress)->setData(Qt::UserRole, addresses[row]);
        refreshRow(addresses[row]);
    }
    selecting_ = false;
    select(keep);
}

void InstrumentTable::setCell(int row, int column, const QString &text, bool current)
{
    QTableWidgetItem *it = item(row, column);
    if (!it) {
        it = new QTableWidgetItem;
        it->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        if (column == ColumnAddress || column == ColumnRate)
            it->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setItem(row, column, it);
    }
    it->setText(text);
    // The colour is set on each call, so an earlier alarm colour goes away as soon as the cell is
    // written again.
    it->setForeground(current ? palette().text() : palette().brush(QPalette::Disabled, QPalette::Text));
}

void InstrumentTable::refreshRow(int address)
{
    const int row = rowOf(address);
    const InstrumentReport *s = session_.instrument(address);
    if (row < 0 || !s)
        return;
    setCell(row, ColumnModel, IsModel(s->model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(s->model)].name)
                                                : QStringLiteral("-"));
    // A reading that is not current any more stays, greyed.
    const bool live = s->health == InstrumentReport::Health::Live;
    setCell(row, ColumnReading, MainText(*s), live);
    // Any of its quantities outside its limits, in words and in colour.
    const bool alarm = live && s->hasReading && s->last.outOfLimits();
    setCell(row, ColumnState, alarm ? HealthText(s->health) + QStringLiteral(", вне допуска") : HealthText(s->health));
    // Must follow setCell(), which would put the ordinary colour back.
    if (alarm)
        item(row, ColumnState)->setForeground(QColor(0xc0, 0x00, 0x00));
    setCell(row, ColumnRate, QLocale().toString(session_.rate(address), 'f', 1));
}

void InstrumentTable::refreshRates()
{
    for (int a : session_.addresses())
        if (const int row = rowOf(a); row >= 0)
            setCell(row, ColumnRate, QLocale().toString(session_.rate(a), 'f', 1));
}

} // namespace polvek
