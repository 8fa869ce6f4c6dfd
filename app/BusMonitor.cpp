/*
 * Keeps the last frames of the exchange in a ring and shows them in a table that can be filtered
 * by address, paused, copied and saved. Events enter through add or addBatch, which touch only the
 * ring and the counts; refresh then calls publish, which drops rows that left the ring and appends
 * the new ones. Ring and table both go by frame numbers that grow until a clear, so a number leads
 * to its slot by modulo and a stale one is known by its range. The timer runs between showEvent
 * and hideEvent, while frames are taken in regardless.
 */
#include "BusMonitor.h"

#include "DeviceLink.h"
#include "Error.h"
#include "Guarded.h"
#include "Prompts.h"
#include "StatusText.h"

#include <QApplication>
#include <QCache>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace polvek {

namespace {

const QString Caption = QStringLiteral("Монитор обмена");
// The save dialog shows the part before '|' and takes the pattern from its parentheses.
const QString SaveFilter = QStringLiteral("текстовые(*.txt)");
const QString SaveSuffix = QStringLiteral("txt");

// Anything but a request and a whole reply stands out in the list.
QVariant MarkColour(WireEvent::Kind kind)
{
    switch (kind) {
    case WireEvent::Short:
        return QColor(255, 224, 178);
    case WireEvent::Missing:
        return QColor(255, 205, 210);
    case WireEvent::Bad:
        return QColor(255, 171, 145);
    case WireEvent::Discarded:
        return QColor(255, 249, 196);
    case WireEvent::Lost:
        return QColor(239, 154, 154);
    // An invalid variant means no mark: the delegate then paints no background and the model
    // leaves the text colour to the palette.
    default:
        return {};
    }
}

// Paints a cell as one line of text laid out once, clipped at the cell's edge
// (the tooltip has the whole text). The style's own item painting lays every
// visible text out again, twice, on each repaint, which for a list that keeps
// moving costs more than everything else the monitor does. Layouts are kept
// for the last few hundred rows, by frame number.
class FrameDelegate final : public QStyledItemDelegate {
public:
    explicit FrameDelegate(QAbstractItemModel *model, QObject *parent) : QStyledItemDelegate(parent)
    {
        // Frame numbers start again after a clear.
        connect(model, &QAbstractItemModel::modelReset, this, [this] { cache_.clear(); });
    }

    // Draws background, text and focus frame in that order. Selection outranks a mark, so a marked
    // row still shows that it is selected.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        // A selection in a window that is not active takes the palette's inactive colours.
        const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        if (selected) {
            painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
        } else if (const QVariant mark = index.data(Qt::BackgroundRole); mark.isValid()) {
            painter->fillRect(option.rect, mark.value<QColor>());
        }

        // One number for each cell: frame 7, column 2 gives 7 * 4 + 2 = 30. The column stays below
        // ColumnCount, so two frames cannot share a key, and the key stays right while rows move
        // up.
        const qint64 key = index.data(FrameTableModel::FrameNumberRole).toLongLong() * FrameTableModel::ColumnCount + index.column();
        QStaticText *text = cache_.object(key);
        // The bytes column brings its own font; the others have none and use the option's.
        const QVariant font = index.data(Qt::FontRole);
        const QFont cellFont = font.isValid() ? font.value<QFont>() : option.font;
        if (!text) {
            text = new QStaticText(index.data(Qt::DisplayRole).toString());
            text->setTextFormat(Qt::PlainText);
            text->prepare(QTransform(), cellFont); // laid out once, in the font it is drawn in
            // The cache takes ownership. An entry costs 1, well under the maximum, so the new one
            // is kept and the pointer stays good for the drawing below; older entries make room.
            cache_.insert(key, text);
        }
        // Selection first, then the model's colour, then the palette: the same order as for the
        // background, so text and ground stay a matching pair.
        const QVariant colour = index.data(Qt::ForegroundRole);
        const QColor pen = selected ? option.palette.color(group, QPalette::HighlightedText)
                              : colour.isValid() ? colour.value<QColor>() : option.palette.color(group, QPalette::Text);
        // The view uses one painter for all its cells, so the clip, font and pen set here have to
        // be put back.
        painter->save();
        painter->setClipRect(option.rect);
        painter->setFont(cellFont);
        painter->setPen(pen);
        const QSizeF size = text->size();
        const qreal margin = 4;
        // Only the presence of an alignment counts, not its value: a cell that has one is centred.
        // In a cell 60 wide, a text of 40 starts 10 from the left edge.
        const qreal x = index.data(Qt::TextAlignmentRole).isValid() ? option.rect.left() + (option.rect.width() - size.width()) / 2
                                                                    : option.rect.left() + margin;
        painter->drawStaticText(QPointF(x, option.rect.top() + (option.rect.height() - size.height()) / 2), *text);
        painter->restore();

        if (option.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            // Assigns the common base part, such as rectangle, state and palette; the background
            // colour belongs to the derived type and is set separately.
            focus.QStyleOption::operator=(option);
            focus.backgroundColor = option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
            // An option may come without a widget, and then the application's style draws the
            // frame.
            const QWidget *widget = option.widget;
            (widget ? widget->style() : QApplication::style())->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
        }
    }

private:
    // Holds 1600 entries, which is 400 rows of four cells. Mutable because paint is const and
    // fills it.
    mutable QCache<qint64, QStaticText> cache_{4 * 400};
};

// The text has %1 for the path and %2 for the reason. Both go in through one arg call, so a
// percent sign and digit in the path are not taken for a placeholder. The reason is read from the
// file at once, so call this right after the failure.
QString FileError(const QString &what, const QFile &file)
{
    return what.arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
}

} // namespace

// --- FrameTableModel -------------------------------------------------------

FrameTableModel::FrameTableModel(QObject *parent)
    : QAbstractTableModel(parent), fixedFont_(QFontDatabase::systemFont(QFontDatabase::FixedFont))
{
}

// Files the event without telling the view; publish does that later. The row keeps the follower's
// context as it stood before this event, so its text can be made at any time without looking at
// the rows around it.
void FrameTableModel::add(const WireEvent &e)
{
    // A sent frame is its own request. Anything else belongs to the last request the follower saw.
    const QByteArray &request = e.kind == WireEvent::Sent ? e.bytes : follower_.context().request;
    // A request too short to hold the address byte gets -1, which no filter of 0 and up matches.
    // The unsigned cast keeps address 200 from turning into -56.
    const int address = request.size() > Frame::Addr ? std::uint8_t(request[Frame::Addr]) : -1;
    Row row{e, follower_.context(), address};
    // Has to follow the building of the row, which is read against what came before it.
    follower_.advance(e);
    // Grows to Capacity, then overwrites the oldest row: frame 10000 lands in slot 0, frame 10001
    // in slot 1. While it grows, frame n is pushed to index n, which is also n % Capacity, so both
    // branches keep one rule.
    if (ring_.size() < std::size_t(Capacity))
        ring_.push_back(std::move(row));
    else
        ring_[std::size_t(total_ % Capacity)] = std::move(row);
    // Raised last: up to here total_ is the number of the frame being filed.
    ++total_;
}

// After 10003 frames the ring holds 3 to 10002. Number 2 is refused although slot 2 is in use,
// because frame 10002 sits there now. The pointer is good only until the next add or clear.
const FrameTableModel::Row *FrameTableModel::frame(qint64 number) const
{
    if (number < total_ - qint64(ring_.size()) || number >= total_)
        return nullptr;
    return &ring_[std::size_t(number % Capacity)];
}

// A negative filter lets everything through. Rows from before the first request carry -1 and so,
// lost lines apart, appear only then.
bool FrameTableModel::passes(const Row &row) const
{
    // A lost line is every instrument's news.
    return filter_ < 0 || row.address == filter_ || row.event.kind == WireEvent::Lost;
}

// Removal at the top runs even when insert is false, so a paused list still shrinks as its frames
// are overwritten. False does not mean that nothing changed, only that no rows were appended.
bool FrameTableModel::publish(bool insert)
{
    const qint64 first = total_ - qint64(ring_.size());
    // rows_ is rising, so a binary search finds the first number still kept. With rows 1, 4, 6, 9
    // and first 5, the two rows 1 and 4 go.
    const auto kept = std::lower_bound(rows_.begin(), rows_.end(), first);
    if (const qsizetype gone = kept - rows_.begin(); gone > 0) {
        // The last row is counted in, so two rows are announced as 0 to 1. rows_ may change only
        // between the begin and end calls.
        beginRemoveRows(QModelIndex(), 0, int(gone - 1));
        rows_.erase(rows_.begin(), kept);
        endRemoveRows();
    }
    // With nothing shown yet and 12000 frames added, the start moves from 0 to 2000. Without this
    // the loop below would dereference the null that frame gives for a lost number.
    shownEnd_ = std::max(shownEnd_, first); // what fell off unshown is not offered
    if (!insert || shownEnd_ == total_)
        return false;
    // Collected beforehand because the view must be told the exact number of rows before rows_
    // changes.
    std::vector<qint64> added;
    added.reserve(std::size_t(total_ - shownEnd_));
    for (qint64 n = shownEnd_; n < total_; ++n)
        if (passes(*frame(n)))
            added.push_back(n);
    // Moved on even if nothing passed, so frames the filter hides are not examined again at the
    // next tick.
    shownEnd_ = total_;
    if (added.empty())
        return false;
    // With 5 rows shown and 3 to add, rows 5 to 7 are announced.
    const int from = rowCount();
    beginInsertRows(QModelIndex(), from, from + int(added.size()) - 1);
    rows_.insert(rows_.end(), added.begin(), added.end());
    endInsertRows();
    return true;
}

void FrameTableModel::clear()
{
    // The follower stays: the next reply still answers the last request.
    beginResetModel();
    // Ring and numbering have to restart together: the next frame is number 0 and is pushed to
    // index 0, as the slot rule demands. The filter stays as it is.
    ring_.clear();
    rows_.clear();
    total_ = shownEnd_ = 0;
    endResetModel();
}

void FrameTableModel::setFilter(int address)
{
    // An unchanged filter returns before the reset, which would cost the view its selection and
    // the delegate its layouts.
    if (address == filter_)
        return;
    // The frames shown so far are chosen again; those waiting behind Pause still wait.
    beginResetModel();
    filter_ = address;
    rows_.clear();
    // If everything offered so far has left the ring, the start lies past shownEnd_ and the list
    // comes out empty.
    for (qint64 n = total_ - qint64(ring_.size()); n < shownEnd_; ++n)
        if (passes(*frame(n)))
            rows_.push_back(n);
    endResetModel();
}

qint64 FrameTableModel::waiting() const
{
    if (filter_ < 0)
        return total_ - shownEnd_;
    qint64 count = 0;
    // Starts no earlier than the oldest kept frame, since frame gives null for older ones and
    // passes needs a row. Each frame that passes adds 1.
    for (qint64 n = std::max(shownEnd_, total_ - qint64(ring_.size())); n < total_; ++n)
        count += passes(*frame(n));
    return count;
}

// Made afresh from the stored event and context on each call; the delegate keeps the laid-out
// result so that a repaint need not come here.
QString FrameTableModel::cellText(const Row &row, int column)
{
    const WireEvent &e = row.event;
    switch (column) {
    case ColumnTime:
        return FrameTimeText(e);
    case ColumnDirection:
        return FrameDirectionText(e);
    case ColumnBytes:
        return FrameBytesText(e);
    case ColumnText:
        return FrameText(e, row.context);
    default:
        return {};
    }
}

// Copying and saving both build their lines here, so the two differ only in the line ending.
void FrameTableModel::appendLine(QString &out, const Row &row, const QString &lineEnd)
{
    out += FrameLine(row.event, row.context) + lineEnd;
}

QString FrameTableModel::rowsText(QList<int> rows, const QString &lineEnd) const
{
    // The caller may give rows in any order and more than once: 5, 2, 5 becomes 2, 5, which is
    // also the order of the frames in time.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QString out;
    // A row number out of range, or one whose frame was overwritten since the last publish, is
    // left out.
    for (int r : rows)
        if (const Row *row = r >= 0 && r < rowCount() ? frame(rows_[std::size_t(r)]) : nullptr)
            appendLine(out, *row, lineEnd);
    return out;
}

QString FrameTableModel::keptText(const QString &lineEnd) const
{
    QString out;
    // These numbers are exactly the kept ones, so frame cannot give null here.
    for (qint64 n = total_ - qint64(ring_.size()); n < total_; ++n)
        if (const Row &row = *frame(n); passes(row))
            appendLine(out, row, lineEnd);
    return out;
}

int FrameTableModel::rowCount(const QModelIndex &parent) const
{
    // Cells have no children; a count for a valid parent would turn the table into a tree.
    return parent.isValid() ? 0 : int(rows_.size());
}

int FrameTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant FrameTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    if (index.row() < 0 || index.row() >= rowCount())
        return {};
    // The lookup takes two steps, row to number and number to slot, so the rows need not move when
    // the ring wraps round.
    const qint64 number = rows_[std::size_t(index.row())];
    // A row that fell off the ring is blank until the next publish removes it.
    const Row *row = frame(number);
    if (!row)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return cellText(*row, index.column());
    case Qt::BackgroundRole:
        return MarkColour(row->event.kind);
    case Qt::ForegroundRole:
        // Dark text on the light marks whatever the palette.
        return MarkColour(row->event.kind).isValid() ? QVariant(QColor(Qt::black)) : QVariant();
    case Qt::FontRole:
        return index.column() == ColumnBytes ? QVariant(fixedFont_) : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == ColumnDirection ? QVariant(Qt::AlignCenter) : QVariant();
    // Lets the delegate know a frame again wherever its row has moved.
    case FrameNumberRole:
        return number;
    case Qt::ToolTipRole:
        if (index.column() != ColumnText)
            return {};
        // The status word is in bytes 3 and 4, low byte first: 0x35 and 0x05 make 0x0535. A
        // shorter reply has no complete word and gets the plain text below.
        if (row->event.kind == WireEvent::Received && row->event.bytes.size() >= 5) {
            // Read as unsigned: a negative char in the low byte would spread its sign over the
            // high one.
            const auto *b = reinterpret_cast<const std::uint8_t *>(row->event.bytes.constData());
            return cellText(*row, ColumnText) + QStringLiteral("\n\n") + StatusExplanation(std::uint16_t(b[3] | (b[4] << 8)));
        }
        return cellText(*row, ColumnText);
    default:
        return {};
    }
}

QVariant FrameTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColumnTime:
        return QStringLiteral("Время");
    case ColumnDirection:
        return QStringLiteral("Напр.");
    case ColumnBytes:
        return QStringLiteral("Байты");
    case ColumnText:
        return QStringLiteral("Расшифровка");
    default:
        return {};
    }
}

// --- BusMonitor ------------------------------------------------------------

BusMonitor::BusMonitor(Prompts &prompts, QWidget *parent) : QWidget(parent), prompts_(prompts)
{
    setObjectName(QStringLiteral("FormMonitor"));
    setWindowTitle(Caption);
    setAccessibleName(Caption);

    // Has to exist before the table, its delegate and showCounters, which all use it.
    model_ = new FrameTableModel(this);

    ComboBoxAddress = new QComboBox(this);
    ComboBoxAddress->setObjectName(QStringLiteral("ComboBoxAddress"));
    ComboBoxAddress->setToolTip(QStringLiteral("Показывать запросы к одному прибору и всё, что пришло после каждого из них"));
    ComboBoxAddress->setAccessibleName(QStringLiteral("Адрес"));
    ComboBoxAddress->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The entry's -1 is the model's value for no filter. It stays at index 0, since setAddresses
    // removes only what comes after it.
    ComboBoxAddress->addItem(QStringLiteral("все"), -1);
    // On Linux a list is read by the entry it shows and labelled by its caption.
    auto *addressCaption = new QLabel(QStringLiteral("Адрес"), this);
    addressCaption->setObjectName(QStringLiteral("LabelAddress"));
    addressCaption->setBuddy(ComboBoxAddress);

    TableFrames = new QTableView(this);
    TableFrames->setObjectName(QStringLiteral("TableFrames"));
    TableFrames->setToolTip(QStringLiteral("Кадры обмена: время, направление, байты, расшифровка"));
    TableFrames->setAccessibleName(QStringLiteral("Кадры обмена"));
    TableFrames->setModel(model_);
    // A view does not own its delegate, so the table is given as the parent that deletes it.
    TableFrames->setItemDelegate(new FrameDelegate(model_, TableFrames));
    TableFrames->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableFrames->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TableFrames->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableFrames->setWordWrap(false);
    TableFrames->setShowGrid(false);
    // Tab goes on to the next control instead of from cell to cell.
    TableFrames->setTabKeyNavigation(false);
    // Fixed row heights and column widths: nothing is measured row by row.
    QHeaderView *rows = TableFrames->verticalHeader();
    rows->setVisible(false);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().height() + 4);
    QHeaderView *columns = TableFrames->horizontalHeader();
    // The bytes column is drawn in the fixed font and so is measured in it; the other widths come
    // from the window's font.
    const QFontMetrics fixed(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    columns->resizeSection(FrameTableModel::ColumnTime, fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 16);
    columns->resizeSection(FrameTableModel::ColumnDirection, fontMetrics().horizontalAdvance(QStringLiteral("Напр.")) + 16);
    columns->resizeSection(FrameTableModel::ColumnBytes, fixed.horizontalAdvance(QString(38, QLatin1Char('0'))) + 16);
    // The text column gets no width of its own but takes what the other three leave.
    columns->setStretchLastSection(true);

    // Fills the member passed by reference, so every button gets its name, shortcut, tip and
    // accessible texts in the same way. The tip joins hint and key, as in "Обнулить счётчики
    // обмена (Ctrl+R)".
    auto button = [this](QPushButton *&b, const char *name, const QString &text, const QString &hint, const QKeySequence &key) {
        b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setShortcut(key);
        b->setToolTip(QStringLiteral("%1 (%2)").arg(hint, key.toString(QKeySequence::NativeText)));
        b->setAccessibleName(text);
        b->setAccessibleDescription(hint);
    };
    button(ButtonPause, "ButtonPause", QStringLiteral("Пауза"), QStringLiteral("Остановить список; кадры по-прежнему принимаются и считаются"),
           QKeySequence(Qt::CTRL | Qt::Key_P));
    // The checked state is the pause flag itself: paused reads it and setPaused writes it, so
    // there is no second flag to keep in step.
    ButtonPause->setCheckable(true);
    button(ButtonClear, "ButtonClear", QStringLiteral("Очистить"), QStringLiteral("Удалить все кадры из списка"), QKeySequence(Qt::CTRL | Qt::Key_L));
    button(ButtonCopy, "ButtonCopy", QStringLiteral("Копировать"), QStringLiteral("Копировать выделенные строки в буфер обмена"),
           QKeySequence(QKeySequence::Copy));
    button(ButtonSave, "ButtonSave", QStringLiteral("Сохранить..."), QStringLiteral("Сохранить все кадры выбранного адреса в текстовый файл"),
           QKeySequence(QKeySequence::Save));
    button(ButtonResetCounters, "ButtonResetCounters", QStringLiteral("Сброс счётчиков"), QStringLiteral("Обнулить счётчики обмена"),
           QKeySequence(Qt::CTRL | Qt::Key_R));

    LabelCounters = new QLabel(this);
    LabelCounters->setObjectName(QStringLiteral("LabelCounters"));
    LabelCounters->setToolTip(QStringLiteral("Счётчики обмена"));
    // Read by screen readers as the counts it shows, so it has no name of its own.
    // Plain and not focusable: a label that takes focus keeps a text document and lays it out on every change.
    LabelCounters->setTextFormat(Qt::PlainText);
    // Changing figures must not move the rest of the window.
    LabelCounters->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    LabelReplyRules = new QLabel(this);
    LabelReplyRules->setObjectName(QStringLiteral("LabelReplyRules"));
    LabelReplyRules->setToolTip(QStringLiteral("Каким правилам держатся ответы выбранного прибора"));
    // Read by screen readers as the text it shows, so it has no name of its own.
    LabelReplyRules->setTextFormat(Qt::PlainText);
    LabelReplyRules->setWordWrap(true);
    LabelFrames = new QLabel(this);
    LabelFrames->setObjectName(QStringLiteral("LabelFrames"));
    LabelFrames->setTextFormat(Qt::PlainText);
    // Measured on a long sample, so that growing numbers do not push the buttons about.
    LabelFrames->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("Кадров: 10000, ждут показа: 100000")));
    LabelFrames->setToolTip(QStringLiteral("Кадров в списке (хранятся последние %1)").arg(FrameTableModel::Capacity));

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ButtonPause);
    buttons->addWidget(ButtonClear);
    buttons->addWidget(ButtonCopy);
    buttons->addWidget(ButtonSave);
    buttons->addStretch(1);
    buttons->addWidget(LabelFrames);
    buttons->addWidget(ButtonResetCounters);
    auto *filter = new QHBoxLayout;
    filter->addWidget(addressCaption);
    filter->addWidget(ComboBoxAddress);
    filter->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(filter);
    // The table alone has a stretch factor, so spare height goes to it.
    layout->addWidget(TableFrames, 1);
    layout->addWidget(LabelCounters);
    layout->addWidget(LabelReplyRules);
    layout->addLayout(buttons);
    // Each call puts its second widget after its first, so the chain has to be built from front to
    // back.
    setTabOrder(ComboBoxAddress, TableFrames);
    setTabOrder(TableFrames, ButtonPause);
    setTabOrder(ButtonPause, ButtonClear);
    setTabOrder(ButtonClear, ButtonCopy);
    setTabOrder(ButtonCopy, ButtonSave);
    setTabOrder(ButtonSave, ButtonResetCounters);

    // Created stopped; showEvent starts it.
    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("TimerRefresh"));
    timer_->setInterval(RefreshMs);
    connect(timer_, &QTimer::timeout, this, &BusMonitor::refresh);

    // Lifting the pause brings in the waiting frames at once rather than at the next tick. Pausing
    // only rewrites the labels, so that the waiting count appears.
    connect(ButtonPause, &QPushButton::toggled, this, [this](bool on) {
        if (!on)
            refresh();
        else
            showCounters();
    });
    // This signal also comes when code changes the index, which is why setAddresses and
    // setAddressShown block it.
    connect(ComboBoxAddress, &QComboBox::currentIndexChanged, this,
            [this] { setAddressShown(ComboBoxAddress->currentData().toInt()); });
    connect(ButtonClear, &QPushButton::clicked, this, &BusMonitor::clear);
    connect(ButtonCopy, &QPushButton::clicked, this, &BusMonitor::copySelected);
    connect(ButtonSave, &QPushButton::clicked, this, &BusMonitor::save);
    connect(ButtonResetCounters, &QPushButton::clicked, this, &BusMonitor::resetCounters);

    // Wide enough for a KR-40's longest reading uncut, where the screen allows.
    const int sample = fontMetrics().horizontalAdvance(
        QStringLiteral("ответ за 999 мс: состояние 0535, коэффициент мощности 0.98765432 (single 0x3F7CD35B); "
                       "KR-40, I 100 mA, U 1000 V, AC"));
    // The sample stands for the text column; the loop adds the columns before it at the widths set
    // above.
    int width = 40 + sample;
    for (int c = 0; c < FrameTableModel::ColumnText; ++c)
        width += columns->sectionSize(c);
    // At most nine tenths of the screen: 1920 gives 1728. With no screen there is no cap.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    // Applied after the cap, so 900 holds even where nine tenths of the screen come to less.
    resize(std::max(900, width), 500);
    showCounters();
}

bool BusMonitor::paused() const { return ButtonPause->isChecked(); }

// Goes through the button, so the toggled handler runs when the state really changes and not
// otherwise.
void BusMonitor::setPaused(bool on) { ButtonPause->setChecked(on); }

// Replaces the counts rather than adding to them. The labels follow at the next refresh.
void BusMonitor::setCounters(const LinkCounters &counters)
{
    counters_ = counters;
    countersDirty_ = true;
}

void BusMonitor::setAddresses(const QList<int> &addresses)
{
    // Kept as given, without the extra entry added below, for setAddressShown to build the list
    // from again.
    addresses_ = addresses;
    QList<int> offered = addresses;
    std::sort(offered.begin(), offered.end());
    // With 3 and 9 on the line and 5 chosen, the list offers 3, 5, 9. Without the insertion
    // findData would give -1 at the end and the box would show no entry.
    if (const int chosen = addressShown(); chosen >= 0 && !offered.contains(chosen))
        offered.insert(std::lower_bound(offered.begin(), offered.end(), chosen), chosen);
    // Removing entries moves the current index; unblocked, that would call setAddressShown and
    // change the filter halfway through.
    const QSignalBlocker quiet(ComboBoxAddress);
    while (ComboBoxAddress->count() > 1)
        ComboBoxAddress->removeItem(1);
    for (int a : offered)
        ComboBoxAddress->addItem(QString::number(a), a);
    // With no filter this looks for -1 and finds the first entry.
    ComboBoxAddress->setCurrentIndex(ComboBoxAddress->findData(addressShown()));
}

void BusMonitor::setAddressShown(int address)
{
    if (address == addressShown())
        return;
    // Has to come before setAddresses, which asks the model for the chosen address and must find
    // the new one there.
    model_->setFilter(address);
    if (ComboBoxAddress->findData(address) < 0) // not on the line (any more)
        setAddresses(addresses_);
    {
        const QSignalBlocker quiet(ComboBoxAddress);
        ComboBoxAddress->setCurrentIndex(ComboBoxAddress->findData(address));
    }
    // The rows were chosen anew, so the old scroll position means nothing. At the end of the list
    // refresh goes on following new frames.
    TableFrames->scrollToBottom();
    showCounters();
}

void BusMonitor::add(const WireEvent &e)
{
    // Every event is counted, whatever the filter or the pause; only the display waits for
    // refresh.
    counters_.add(e);
    model_->add(e);
    countersDirty_ = true;
}

void BusMonitor::addBatch(const QList<WireEvent> &events)
{
    for (const WireEvent &e : events) {
        counters_.add(e);
        model_->add(e);
    }
    // Once for the whole batch is enough, as the labels are written by refresh and not here.
    countersDirty_ = true;
}

void BusMonitor::refresh()
{
    // Read before publish: new rows can raise the maximum, and a list that was at its end would no
    // longer look so.
    QScrollBar *bar = TableFrames->verticalScrollBar();
    // Follow the newest rows only when the list is already at its end.
    const bool atEnd = bar->value() >= bar->maximum();
    // Compared after publish, because lifting the pause can add rows when no event has come since
    // the labels were written.
    const int rows = model_->rowCount();
    // publish stands first in the condition so that it runs wherever the list is scrolled; after
    // atEnd it would be skipped for a list scrolled up.
    if (model_->publish(!paused()) && atEnd)
        TableFrames->scrollToBottom();
    if (countersDirty_ || model_->rowCount() != rows)
        showCounters();
}

void BusMonitor::showCounters()
{
    const LinkCounters &c = counters_;
    const QLocale locale;
    // A negative last time gives a dash in place of both the last and the mean time.
    const QString time = c.lastReplyMs < 0 ? QStringLiteral("—")
                                           : QStringLiteral("%1 мс, среднее %2 мс").arg(c.lastReplyMs).arg(locale.toString(c.meanReplyMs(), 'f', 1));
    // Two lines, each of which fits the window's width: the counts, then the times.
    LabelCounters->setText(QStringLiteral("Запросов: %1   Ответов: %2   Нет ответа: %3   Коротких: %4   Негодных: %5   "
                                          "Отброшено: %6   Потерь связи: %7\nВремя ответа: %8")
                               .arg(c.requests)
                               .arg(c.replies)
                               .arg(c.missing)
                               .arg(c.shortReplies)
                               .arg(c.bad)
                               .arg(c.discarded)
                               .arg(c.lost)
                               .arg(time));
    QString frames = QStringLiteral("Кадров: %1").arg(model_->rowCount());
    // With a filter the waiting count walks the ring, so it is asked for only while it is shown.
    if (paused())
        frames += QStringLiteral(", ждут показа: %1").arg(model_->waiting());
    LabelFrames->setText(frames);
    countersDirty_ = false;
}

void BusMonitor::showReplyPolicy(int address, const ReplyPolicy &policy)
{
    const QString text = QStringLiteral("Ответы прибора %1: %2").arg(address).arg(ReplyPolicyText(policy, TextLanguage::Russian));
    if (LabelReplyRules->text() != text)
        LabelReplyRules->setText(text);
}

void BusMonitor::clear()
{
    // The link counters keep their values; resetCounters is what zeroes them.
    model_->clear();
    showCounters();
}

void BusMonitor::copySelected()
{
    QList<int> rows;
    for (const QModelIndex &index : TableFrames->selectionModel()->selectedRows())
        rows << index.row();
    // With nothing selected the clipboard keeps what it had.
    if (rows.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(model_->rowsText(rows, QStringLiteral("\n")));
}

void BusMonitor::save()
{
    Guarded(prompts_, this, [this] {
        const QString fileName = prompts_.saveFileName(this, QDir::currentPath(), SaveFilter, SaveSuffix);
        if (fileName.isEmpty())
            return;
        // Lines end in CR LF like the program's other text file.
        QFile file(fileName);
        // An existing file is emptied. Text mode is left off so that the CR LF endings are written
        // as they are; on Windows it would add a second CR.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw Error(FileError(QStringLiteral("Не удалось создать файл «%1»:\r\n%2"), file));
        // Writes are buffered, so a full disk may show only at the flush; both results are
        // checked.
        if (file.write(model_->keptText(QStringLiteral("\r\n")).toUtf8()) < 0 || !file.flush())
            throw Error(FileError(QStringLiteral("Ошибка записи в файл «%1»:\r\n%2"), file));
        file.close();
        // close returns nothing, so a failure in it can be seen only in the error state
        // afterwards.
        if (file.error() != QFileDevice::NoError)
            throw Error(FileError(QStringLiteral("Ошибка записи в файл «%1»:\r\n%2"), file));
    });
}

void BusMonitor::resetCounters()
{
    counters_.reset();
    showCounters();
    // Emitted after the own counts are zeroed and shown, so counts that a directly connected slot
    // hands to setCounters are not wiped here.
    emit countersReset();
}

void BusMonitor::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Brings in what gathered while the window was hidden; otherwise the old list would stand
    // until the first tick.
    refresh();
    timer_->start();
}

void BusMonitor::hideEvent(QHideEvent *event)
{
    // Frames go on into the ring while hidden, so at most the last 10000 wait for the next show.
    timer_->stop();
    QWidget::hideEvent(event);
}

} // namespace polvek
