/*
 * Turns the session's instruments into table rows and lets a view report which one is picked.
 * rowFor works out a whole row and refresh compares it with the stored one, so views hear only of
 * what changed. Single changes gather in dirty_ until a one-shot timer runs, a change of the
 * session's state refreshes all rows at once, and a one-second timer renews the rates while
 * polling. addresses_ and rows_ run in parallel and have to change together, index for index.
 */
#include "InstrumentModel.h"

#include "Catalogue.h"
#include "Plural.h"
#include "Readouts.h"
#include "Session.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QPalette>

#include <algorithm>
#include <utility>

namespace polvek {

namespace {

const QString StoppedText = QStringLiteral("остановлен");
const QString PausedText = QStringLiteral("опрос приостановлен");
const QString LostText = QStringLiteral("связь потеряна");
const QString WaitingText = QStringLiteral("ожидание");
const QString LiveText = QStringLiteral("на связи");
const QString NoReplyText = QStringLiteral("нет ответа");
const QString AlarmText = QStringLiteral(", вне допуска");
const QString LatchedText = QStringLiteral(", было вне допуска");
const QColor AlarmColour(0xc0, 0x00, 0x00);
const QColor LatchColour(0xff, 0xe0, 0xe0);

// The main readout's text with its padding taken out.
QString MainText(const InstrumentReport &s)
{
    if (!s.hasReading)
        return {};
    const auto updates = ReadoutUpdates(s.last, QLocale().decimalPoint());
    const ReadoutUpdate &u = updates[ReadoutMain];
    // Keep brings no text, so the cell stays empty. simplified also folds inner runs of spaces: "
    // 12.5   A" becomes "12.5 A".
    return u.kind == ReadoutUpdate::Keep ? QString() : u.text.simplified();
}

} // namespace

// The view measures these to size its state column. The alarm suffix goes with the live text
// alone, because rowFor raises an alarm only for a current reading.
QStringList InstrumentModel::StateTexts()
{
    return {StoppedText, PausedText, LostText, WaitingText, LiveText + AlarmText, LiveText + LatchedText,
            NoReplyText + LatchedText, StoppedText + LatchedText};
}

QString InstrumentModel::LatchText(const AlarmLatch &latch)
{
    // Three unseen alarms read "было вне допуска: 3 раза, последний 14:05:09". The moment is
    // stored in UTC and shown as local time, without a date.
    return QStringLiteral("было вне допуска: %1 %2, последний %3")
        .arg(latch.unseen)
        .arg(Plural(latch.unseen, QStringLiteral("раз"), QStringLiteral("раза"), QStringLiteral("раз")))
        .arg(QDateTime::fromMSecsSinceEpoch(latch.lastUtcMs).toLocalTime().toString(QStringLiteral("HH:mm:ss")));
}

InstrumentModel::InstrumentModel(Session &session, QObject *parent) : QAbstractTableModel(parent), session_(session)
{
    connect(&session_, &Session::instrumentsChanged, this, &InstrumentModel::syncRows);
    // A row's new reading is shown with the others' of the same moment: the
    // views redraw the table a few times a second, not once per reading.
    pending_.setSingleShot(true);
    pending_.setInterval(RefreshMs);
    connect(&pending_, &QTimer::timeout, this, &InstrumentModel::refreshPending);
    // An address is noted once however many readings come. The timer is started only when idle:
    // restarting it at each reading would let a quick stream put the refresh off for good.
    connect(&session_, &Session::instrumentChanged, this, [this](int address) {
        if (!dirty_.contains(address))
            dirty_ << address;
        if (!pending_.isActive())
            pending_.start();
    });
    // Every row says what the run is doing.
    connect(&session_, &Session::stateChanged, this, &InstrumentModel::refreshAll);
    // Rates fall while an instrument is silent, with no reading to say so; they
    // move only while polling runs.
    rates_.setInterval(1000);
    // Not started here: refreshAll starts and stops it with polling.
    connect(&rates_, &QTimer::timeout, this, &InstrumentModel::refreshRates);
    // Takes in the instruments the session already has and, through refreshAll, starts the rate
    // timer if polling is under way.
    syncRows();
}

int InstrumentModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int InstrumentModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

// Answers from the stored row and does not ask the session, so the cells of a row belong to the
// same moment.
QVariant InstrumentModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return row.text[std::size_t(index.column())];
    // The short mark is cut off and the full one put in its place, so "на связи, было вне допуска"
    // is heard with the count and time. While the alarm stands there is no short mark to cut, and
    // the whole text is kept.
    case Qt::AccessibleTextRole:
        // The state is heard with the whole mark, which the eye finds in the tint and the tip.
        if (index.column() == ColumnState && !row.latch.isEmpty())
            return row.text[ColumnState].section(LatchedText, 0, 0) + QStringLiteral(", ") + row.latch;
        if (index.column() == ColumnAlarms)
            return QStringLiteral("вне допуска: ") + row.text[ColumnAlarms];
        return row.text[std::size_t(index.column())];
    case Qt::ToolTipRole:
        return row.latch.isEmpty() ? QVariant() : QVariant(row.latch);
    case Qt::BackgroundRole:
        return row.latch.isEmpty() ? QVariant() : QVariant(QBrush(LatchColour));
    case AddressRole:
        return addresses_[index.row()];
    case Qt::TextAlignmentRole:
        if (index.column() == ColumnAddress || index.column() == ColumnRate || index.column() == ColumnAlarms)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    // The first match wins: a reading that is not current is grey even in a tinted row, and the
    // alarm colour comes before the plain black.
    case Qt::ForegroundRole:
        // A reading that is not current any more stays, greyed.
        if (index.column() == ColumnReading && !row.current)
            return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        // Outside its limits: in words, and in colour, the reading as well as the state.
        if ((index.column() == ColumnState || index.column() == ColumnReading) && row.alarm)
            return QBrush(AlarmColour);
        // A tinted row keeps its text dark whatever the style's text colour.
        if (!row.latch.isEmpty())
            return QBrush(Qt::black);
        return {};
    default:
        return {};
    }
}

QVariant InstrumentModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case ColumnAddress:
        return QStringLiteral("Адрес");
    case ColumnModel:
        return QStringLiteral("Прибор");
    case ColumnReading:
        return QStringLiteral("Показание");
    case ColumnState:
        return QStringLiteral("Состояние");
    case ColumnRate:
        return QStringLiteral("Показаний/с");
    case ColumnAlarms:
        return QStringLiteral("Вне допуска");
    default:
        return {};
    }
}

// Works out the whole row from the session as it is now and changes nothing; refresh and syncRows
// store the result.
InstrumentModel::Row InstrumentModel::rowFor(int address) const
{
    Row row;
    row.text[ColumnAddress] = QString::number(address);
    const InstrumentReport *s = session_.instrument(address);
    // An address the session does not know gets a row with nothing but the address filled in.
    if (!s)
        return row;
    // The model number is used as an index into the catalogue, so it is checked first; an unknown
    // one shows a dash.
    row.text[ColumnModel] =
        IsModel(s->model) ? QString::fromLatin1(DeviceCatalogue[std::size_t(s->model)].name) : QStringLiteral("-");
    row.text[ColumnReading] = MainText(*s);
    const RunState state = session_.state();
    const bool lost = s->health == InstrumentReport::Health::Lost;
    QString text;
    // The session's state decides first. The instrument's own health counts only while starting or
    // polling, apart from a lost line in Idle.
    switch (state) {
    case RunState::Idle:
        // A line lost without reconnecting stopped the session: that is the news.
        text = lost ? LostText : StoppedText;
        break;
    case RunState::Searching:
    case RunState::Service:
        text = PausedText;
        break;
    case RunState::Reconnecting:
        text = LostText;
        break;
    case RunState::Starting:
    case RunState::Polling:
        // Being held matters only while polling runs; during the start the instrument's health is
        // shown instead.
        if (state == RunState::Polling && session_.held(address)) {
            text = PausedText;
            break;
        }
        switch (s->health) {
        case InstrumentReport::Health::Waiting:
            text = WaitingText;
            break;
        case InstrumentReport::Health::Live:
            text = LiveText;
            break;
        case InstrumentReport::Health::NoReply:
            text = NoReplyText;
            break;
        case InstrumentReport::Health::Lost:
            text = LostText;
            break;
        }
        break;
    }
    const bool polling = state == RunState::Polling;
    // All three have to hold. Otherwise the reading is greyed and no alarm is raised for it, even
    // if its last value was outside the limits.
    row.current = polling && s->health == InstrumentReport::Health::Live && !session_.held(address);
    // Any of its quantities outside its limits.
    row.alarm = row.current && s->hasReading && s->last.outOfLimits();
    row.latch = s->alarm.latched() ? LatchText(s->alarm) : QString();
    // A standing alarm takes the place of the short latch mark, while the tint and the tip still
    // show the latch, as they depend on row.latch alone.
    row.text[ColumnState] = row.alarm ? text + AlarmText : !row.latch.isEmpty() ? text + LatchedText : text;
    row.text[ColumnAlarms] = QString::number(s->alarm.sinceStart);
    // Outside polling the rate is shown as zero without asking the session.
    row.text[ColumnRate] = QLocale().toString(polling ? session_.rate(address) : 0.0, 'f', 1);
    return row;
}

// Removes and inserts single rows where it can, because a reset would cost the views their
// selection. The reset is left for the case where the remaining rows changed order.
void InstrumentModel::syncRows()
{
    const QList<int> wanted = session_.addresses();
    // Removing a selected row changes the selection; the view checks this flag so that such a
    // change is not reported as a pick.
    changingRows_ = true;
    // Rows that left go first, from the bottom up.
    for (int row = int(addresses_.size()) - 1; row >= 0; --row) {
        if (wanted.contains(addresses_[row]))
            continue;
        beginRemoveRows({}, row, row);
        addresses_.removeAt(row);
        rows_.removeAt(row);
        endRemoveRows();
    }
    // What stays keeps its order among the new list's, or the list starts over.
    QList<int> kept;
    // Rows 2, 5, 7 with 2, 4, 5, 9 wanted: 7 is gone by now, kept is 2, 5 as in the table, and 4
    // and 9 are inserted. With 5, 2, 9 wanted, kept is 5, 2 and the list starts over.
    for (int a : wanted)
        if (addresses_.contains(a))
            kept << a;
    // std::ranges::equal, not QList's ==: Qt 6.4 compares an emptied list's
    // storage with an empty one's null pointer through memcmp.
    if (!std::ranges::equal(kept, addresses_)) {
        beginResetModel();
        addresses_ = wanted;
        rows_.clear();
        for (int a : addresses_)
            rows_ << rowFor(a);
        endResetModel();
    } else {
        // The remaining rows are already in the wanted order, so inserting wherever the two lists
        // differ makes them equal up to this row, and equal throughout at the end.
        for (int row = 0; row < wanted.size(); ++row) {
            if (row < addresses_.size() && addresses_[row] == wanted[row])
                continue;
            beginInsertRows({}, row, row);
            addresses_.insert(row, wanted[row]);
            rows_.insert(row, rowFor(wanted[row]));
            endInsertRows();
        }
    }
    changingRows_ = false;
    // Rows that merely stayed may be out of date too, and the rate timer has to match the
    // session's state.
    refreshAll();
}

void InstrumentModel::refresh(int address, bool rate)
{
    // An address may have left the table since it was marked; there is nothing to renew then.
    const int r = rowOf(address);
    if (r < 0)
        return;
    Row now = rowFor(address);
    Row &was = rows_[r];
    // A rate moves a little with every reading: it is shown anew once a second.
    if (!rate && session_.state() == RunState::Polling)
        now.text[ColumnRate] = was.text[ColumnRate];
    // One signal covers the span between the outermost changes: columns 1 and 3 are reported as 1
    // to 3. With no change there is no signal.
    int first = -1;
    int last = -1;
    for (int c = 0; c < ColumnCount; ++c) {
        // Colours count as well as texts: current and alarm recolour the reading, alarm the state,
        // and a changed latch marks every column, since the tint covers the row.
        const bool changed = now.text[std::size_t(c)] != was.text[std::size_t(c)]
            || (c == ColumnReading && (now.current != was.current || now.alarm != was.alarm))
            || (c == ColumnState && now.alarm != was.alarm) || now.latch != was.latch;
        if (!changed)
            continue;
        if (first < 0)
            first = c;
        last = c;
    }
    // Stored before the signal, because views answer dataChanged by calling data, which reads
    // rows_.
    was = std::move(now);
    if (first >= 0)
        emit dataChanged(index(r, first), index(r, last));
}

void InstrumentModel::refreshPending()
{
    pending_.stop();
    // The list is taken away before the loop, so an address marked during it waits for the next
    // run and the list being walked does not change.
    const QList<int> dirty = std::exchange(dirty_, {});
    for (int a : dirty)
        refresh(a, false);
}

void InstrumentModel::refreshAll()
{
    // All rows are renewed here, so the marks that were waiting have nothing left to ask for.
    pending_.stop();
    dirty_.clear();
    for (int a : addresses_)
        refresh(a);
    // Each change of the session's state leads here, which keeps the rate timer in step with
    // polling.
    if (session_.state() == RunState::Polling)
        rates_.start();
    else
        rates_.stop();
}

void InstrumentModel::refreshRates()
{
    for (int a : addresses_)
        refresh(a);
}

// ---- the view ----

InstrumentView::InstrumentView(InstrumentModel *model, QWidget *parent) : QTableView(parent), model_(model)
{
    setObjectName(QStringLiteral("TableInstruments"));
    setAccessibleName(QStringLiteral("Приборы на линии"));
    setModel(model_);
    verticalHeader()->hide();
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false); // Tab leaves the table; arrows move in it
    setWordWrap(false);
    // Each column as wide as what it can hold; the reading takes what is left.
    QHeaderView *header = horizontalHeader();
    // The spare width is meant for the reading column, so the last one must not stretch.
    header->setStretchLastSection(false);
    const QFontMetrics metrics(font());
    const int pad = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + metrics.horizontalAdvance(u'0') * 2;
    const int headerPad = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 4;
    // Sets a column to the wider of its heading and its sample texts, each measured in its own
    // font and with its own padding.
    const auto fit = [&](int column, const QStringList &texts) {
        int width = header->fontMetrics().horizontalAdvance(model_->headerData(column, Qt::Horizontal).toString())
            + headerPad;
        for (const QString &t : texts)
            width = std::max(width, metrics.horizontalAdvance(t) + pad);
        header->resizeSection(column, width);
    };
    QStringList models;
    for (const ModelInfo &m : DeviceCatalogue)
        models << QString::fromLatin1(m.name);
    fit(InstrumentModel::ColumnAddress, {QStringLiteral("255")});
    fit(InstrumentModel::ColumnModel, models);
    fit(InstrumentModel::ColumnState, InstrumentModel::StateTexts());
    fit(InstrumentModel::ColumnRate, {QLocale().toString(10.0, 'f', 1)});
    fit(InstrumentModel::ColumnAlarms, {QStringLiteral("999999")});
    header->setSectionResizeMode(InstrumentModel::ColumnReading, QHeaderView::Stretch);
    header->setMinimumSectionSize(metrics.horizontalAdvance(u'0') * 3);

    // Has to follow setModel, which creates the selection model. A pick is reported only if it
    // does not come from select or from rows being changed, and only if something is selected.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!selecting_ && !model_->changingRows() && selected() >= 0)
            emit picked(selected());
    });
}

int InstrumentView::selected() const
{
    // Only one row can be selected, so the first is the answer; -1 stands for none.
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : model_->addressAt(rows.front().row());
}

void InstrumentView::select(int address)
{
    // Keeps picked silent while code sets the selection, so a listener that calls select in answer
    // does not set off another round.
    selecting_ = true;
    const int row = model_->rowOf(address);
    // An address without a row leaves nothing selected rather than the previous choice.
    if (row < 0) {
        clearSelection();
    } else {
        // Moves the current cell along with the selection, so the arrow keys go on from this row.
        selectionModel()->setCurrentIndex(model_->index(row, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    selecting_ = false;
}

} // namespace polvek
