#include "PlotPanel.h"

#include "Catalogue.h"
#include "Error.h"
#include "Guarded.h"
#include "PollPlan.h"
#include "Prompts.h"
#include "StatusWord.h"
#include "ValueLabel.h"

#include <QAbstractTableModel>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QPen>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace polvek {

namespace {

const QString Caption = QStringLiteral("График");
const QString SaveFilter = QStringLiteral("рисунки PNG(*.png)");
const QString SaveSuffix = QStringLiteral("png");
constexpr double NoValue = std::numeric_limits<double>::quiet_NaN();

// A redraw moves the line by about one bucket (a few pixels): redrawing more
// often shows nothing new, and every redraw lays out and paints the whole chart.
// New readings still show within 2.5 s on the long spans.
constexpr int MinRefreshMs = 200;
constexpr int MaxRefreshMs = 2500;
constexpr int StatsRefreshMs = 1000;

// "P_W" -> series "P, W" on an axis titled "W"; "PF" has no unit.
QString SeriesName(const char *column)
{
    const QString name = QString::fromLatin1(column);
    const qsizetype cut = name.indexOf(u'_');
    return cut < 0 ? name : name.left(cut) + QStringLiteral(", ") + name.mid(cut + 1);
}

QString Unit(const char *column)
{
    const QString name = QString::fromLatin1(column);
    const qsizetype cut = name.indexOf(u'_');
    return cut < 0 ? QString() : name.mid(cut + 1);
}

// The columns of the model that its readings carry in the mode the status word
// says, as bits: the main value and what the poll asks for after it.
unsigned ShownColumns(int model, std::uint16_t status)
{
    const PollPlan plan = FollowUpQuantities(model, DecodeStatusWord(status).hasFrequency);
    const auto rest = plan.rest();
    const auto columns = ModelColumns(model);
    unsigned shown = 0;
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c].quantity == QuantityMain || std::find(rest.begin(), rest.end(), columns[c].quantity) != rest.end())
            shown |= 1u << c;
    return shown;
}

// Until a whole span has been read the time axis covers the next of these that
// holds what has been read: the line fills at least half of the width, and the
// axis changes only now and then.
constexpr qint64 ShortSpansMs[] = {10'000,  20'000,  30'000,    60'000,    120'000,  180'000,
                                   300'000, 600'000, 1'200'000, 1'800'000, 3'600'000};

qint64 ShortSpan(qint64 readMs, qint64 spanMs)
{
    for (qint64 s : ShortSpansMs)
        if (s >= readMs)
            return std::min(s, spanMs);
    return spanMs;
}

// One per column, told apart also by readers who confuse red and green.
constexpr QRgb ColumnColors[] = {0x0072b2, 0xd55e00, 0x009e73, 0xcc79a7, 0xe69f00};

qint64 FloorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// An axis on round numbers with a little room around the data, so that it
// changes only when the data leaves it and no line runs along the frame: its
// ticks every 1, 2 or 5 times a power of ten, four to six of them, and both
// ends on a tick.
struct RoundAxis {
    double lo, hi, step;
};
RoundAxis RoundRange(double lo, double hi)
{
    const double pad = lo != hi ? (hi - lo) * 0.05 : lo == 0 ? 1 : std::abs(lo) * 0.1;
    lo -= pad;
    hi += pad;
    // The least round step that splits the span into at most four parts;
    // rounding the ends out adds two at most.
    const double least = (hi - lo) / 4;
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    double step = 10 * power;
    for (const double m : {1.0, 2.0, 5.0})
        if (m * power >= least * (1 - 1e-9)) {
            step = m * power;
            break;
        }
    return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

} // namespace

// The readings of the span as a table: a row per reading, the time and a
// column per line shown. New readings are added at the end and old ones taken
// off the front, so a reader's place in the table stays where it was.
class PlotPanel::TableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : 1 + int(columns_.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= int(rows_.size()))
            return {};
        const Sample &s = rows_[std::size_t(index.row())];
        if (role == Qt::TextAlignmentRole)
            return index.column() == 0 ? QVariant() : QVariant(Qt::AlignRight | Qt::AlignVCenter);
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
            return {};
        if (index.column() == 0)
            return QDateTime::fromMSecsSinceEpoch(s.timeMs).toString(QStringLiteral("HH:mm:ss.zzz"));
        const double v = s.values[std::size_t(columns_.value(index.column() - 1))];
        return std::isnan(v) ? QStringLiteral("—") : QLocale().toString(v, 'g', QLocale::FloatingPointShortest);
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
            return {};
        return section == 0 ? QStringLiteral("Время") : names_.value(section - 1);
    }

    // The rows become the readings begin..end of the instrument at address,
    // with the columns given (their names as the lines are named).
    void update(int address, const QList<int> &columns, const QStringList &names,
                std::deque<Sample>::const_iterator begin, std::deque<Sample>::const_iterator end)
    {
        const auto count = std::size_t(end - begin);
        // The same readings go on when the kept rows are the first of the new
        // ones, after any that left the span.
        std::size_t dropped = 0;
        while (dropped < rows_.size() && begin != end && rows_[dropped].timeMs < begin->timeMs)
            ++dropped;
        const std::size_t kept = rows_.size() - dropped;
        const bool goesOn = address == address_ && columns == columns_ && names == names_ && kept <= count
            && (kept == 0 || (begin->timeMs == rows_[dropped].timeMs && (begin + std::ptrdiff_t(kept - 1))->timeMs
                                                                         == rows_.back().timeMs));
        if (!goesOn) {
            beginResetModel();
            address_ = address;
            columns_ = columns;
            names_ = names;
            rows_.assign(begin, end);
            endResetModel();
            return;
        }
        if (dropped > 0) {
            beginRemoveRows({}, 0, int(dropped) - 1);
            rows_.erase(rows_.begin(), rows_.begin() + std::ptrdiff_t(dropped));
            endRemoveRows();
        }
        if (count > kept) {
            beginInsertRows({}, int(kept), int(count) - 1);
            rows_.insert(rows_.end(), begin + std::ptrdiff_t(kept), end);
            endInsertRows();
        }
    }

private:
    int address_ = -1;
    QList<int> columns_;
    QStringList names_;
    std::deque<Sample> rows_;
};

PlotPanel::PlotPanel(Prompts &prompts, QWidget *parent) : QWidget(parent), prompts_(prompts)
{
    setObjectName(QStringLiteral("FormPlot"));
    setWindowTitle(Caption);
    setAccessibleName(Caption);
    // Wide and tall enough for five axes with their labels and titles uncut.
    resize(DefaultSize);

    ComboBoxSpan = new QComboBox(this);
    ComboBoxSpan->setObjectName(QStringLiteral("ComboBoxSpan"));
    ComboBoxSpan->addItem(QStringLiteral("1 мин"), 1);
    ComboBoxSpan->addItem(QStringLiteral("10 мин"), 10);
    ComboBoxSpan->addItem(QStringLiteral("60 мин"), 60);
    ComboBoxSpan->setCurrentIndex(1);
    ComboBoxSpan->setToolTip(QStringLiteral("Отрезок времени на графике"));
    ComboBoxSpan->setAccessibleName(QStringLiteral("Отрезок времени"));

    auto button = [this](QPushButton *&b, const char *name, const QString &text, const QString &hint) {
        b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(hint);
        b->setAccessibleName(text);
        b->setAccessibleDescription(hint);
    };
    button(ButtonPause, "ButtonPause", QStringLiteral("Пауза"),
           QStringLiteral("Остановить график; показания по-прежнему принимаются"));
    ButtonPause->setCheckable(true);
    button(ButtonSavePng, "ButtonSavePng", QStringLiteral("Сохранить PNG..."),
           QStringLiteral("Сохранить график в файл PNG"));
    button(ButtonTable, "ButtonTable", QStringLiteral("Таблица"),
           QStringLiteral("Показания отрезка таблицей вместо линий: время и значение каждой линии (Ctrl+T)"));
    ButtonTable->setCheckable(true);
    ButtonTable->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));

    table_ = new TableModel(this);
    TableViewPlot = new QTableView(this);
    TableViewPlot->setObjectName(QStringLiteral("TableViewPlot"));
    TableViewPlot->setModel(table_);
    TableViewPlot->setAccessibleName(QStringLiteral("Таблица показаний"));
    TableViewPlot->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableViewPlot->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableViewPlot->setTabKeyNavigation(false);
    TableViewPlot->verticalHeader()->hide();
    TableViewPlot->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // The chart's page stays empty until the chart is made.
    views_ = new QStackedWidget(this);
    views_->setObjectName(QStringLiteral("StackedPlot"));
    chartPage_ = new QWidget(views_);
    auto *chartLayout = new QVBoxLayout(chartPage_);
    chartLayout->setContentsMargins(0, 0, 0, 0);
    views_->addWidget(chartPage_);
    views_->addWidget(TableViewPlot);

    statsBox_ = new QWidget(this);
    statsBox_->setObjectName(QStringLiteral("PanelStats"));
    auto *grid = new QGridLayout(statsBox_);
    grid->setContentsMargins(0, 0, 0, 0);
    // The window's Статистика: since Start or Сброс. Each figure says its line
    // and heading to a reader, so these are not read again.
    statsBox_->setToolTip(QStringLiteral("Те же цифры, что в панели «Статистика» главного окна: "
                                         "с нажатия «Старт» или «Сброс»"));
    const char *headers[] = {"", "минимум", "максимум", "среднее"};
    for (int i = 0; i < 4; ++i) {
        auto *h = new HeadingLabel(QString::fromUtf8(headers[i]), statsBox_);
        grid->addWidget(h, 0, i, Qt::AlignRight);
    }
    for (int c = 0; c < QuantityCount; ++c) {
        StatsRow row{};
        row.name = new HeadingLabel(QString(), statsBox_);
        row.min = new ValueLabel(statsBox_);
        row.max = new ValueLabel(statsBox_);
        row.mean = new ValueLabel(statsBox_);
        QLabel *cells[] = {row.name, row.min, row.max, row.mean};
        const char *kinds[] = {"Name", "Min", "Max", "Mean"};
        for (int i = 0; i < 4; ++i) {
            cells[i]->setObjectName(QStringLiteral("Label%1%2").arg(QString::fromLatin1(kinds[i])).arg(c + 1));
            cells[i]->setTextFormat(Qt::PlainText);
            cells[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
            grid->addWidget(cells[i], c + 1, i, Qt::AlignRight);
        }
        statsRows_.push_back(row);
    }
    grid->setColumnStretch(4, 1);

    // On Linux a list is read by the entry it shows and labelled by its caption.
    auto *spanCaption = new QLabel(QStringLiteral("Отрезок"), this);
    spanCaption->setObjectName(QStringLiteral("LabelSpan"));
    spanCaption->setBuddy(ComboBoxSpan);
    auto *top = new QHBoxLayout;
    top->addWidget(spanCaption);
    top->addWidget(ComboBoxSpan);
    top->addWidget(ButtonPause);
    top->addWidget(ButtonTable);
    top->addStretch(1);
    top->addWidget(ButtonSavePng);
    layout_ = new QVBoxLayout(this);
    layout_->addLayout(top);
    layout_->addWidget(views_, 1);
    layout_->addWidget(statsBox_);
    setTabOrder(ComboBoxSpan, ButtonPause);
    setTabOrder(ButtonPause, ButtonTable);
    setTabOrder(ButtonTable, TableViewPlot);
    setTabOrder(TableViewPlot, ButtonSavePng);

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("TimerRefresh"));
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { redraw(false); });
    statsTimer_ = new QTimer(this);
    statsTimer_->setObjectName(QStringLiteral("TimerStats"));
    statsTimer_->setSingleShot(true);
    connect(statsTimer_, &QTimer::timeout, this, &PlotPanel::showAllStats);

    connect(ComboBoxSpan, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(ButtonPause, &QPushButton::toggled, this, [this](bool on) {
        if (on) {
            pausedAtMs_ = samples().empty() ? 0 : samples().back().timeMs;
            timer_->stop();
            statsTimer_->stop();
        }
        refresh(); // paused: hold the view at the last reading; resumed: catch up
    });
    connect(ButtonSavePng, &QPushButton::clicked, this, &PlotPanel::save);
    connect(ButtonTable, &QPushButton::toggled, this, [this](bool on) {
        views_->setCurrentWidget(on ? static_cast<QWidget *>(TableViewPlot) : chartPage_);
        // A picture of the table would be no plot.
        ButtonSavePng->setEnabled(!on);
        refresh();
    });

    rebuild(-1, 0);
}

PlotPanel::~PlotPanel()
{
    // Lines and axes off the chart are this panel's; those on it go with the chart.
    for (QLineSeries *s : series_)
        if (!chart_->series().contains(s))
            delete s;
    for (QValueAxis *a : axes_)
        if (!chart_->axes().contains(a))
            delete a;
}

void PlotPanel::ensureChart()
{
    if (chart_)
        return;
    chart_ = new QChart;
    // Axis figures with the decimal separator of the readouts and statistics.
    chart_->setLocalizeNumbers(true);
    chart_->legend()->setAlignment(Qt::AlignTop);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    axisTime_ = new QDateTimeAxis;
    axisTime_->setFormat(QStringLiteral("HH:mm:ss"));
    axisTime_->setTickCount(7);
    chart_->addAxis(axisTime_, Qt::AlignBottom);
    ChartViewPlot = new QChartView(chart_, this);
    ChartViewPlot->setObjectName(QStringLiteral("ChartViewPlot"));
    ChartViewPlot->setRenderHint(QPainter::Antialiasing, false);
    ChartViewPlot->setToolTip(QStringLiteral("Показания за выбранный отрезок времени"));
    ChartViewPlot->setMinimumSize(400, 240);
    chartPage_->layout()->addWidget(ChartViewPlot);
    setTabOrder(ButtonSavePng, ChartViewPlot);
    makeLines();
    arrange(shown_);
    showTitle();
    redraw(true);
}

int PlotPanel::spanMinutes() const { return ComboBoxSpan->currentData().toInt(); }

void PlotPanel::setSpanMinutes(int minutes)
{
    const int index = ComboBoxSpan->findData(minutes);
    if (index >= 0)
        ComboBoxSpan->setCurrentIndex(index);
}

qint64 PlotPanel::spanMs() const { return qint64(spanMinutes()) * 60000; }

bool PlotPanel::isPaused() const { return ButtonPause->isChecked(); }

void PlotPanel::setPaused(bool on) { ButtonPause->setChecked(on); }

QList<int> PlotPanel::addresses() const
{
    QList<int> out;
    for (const auto &[address, history] : histories_)
        out << address;
    return out;
}

qsizetype PlotPanel::pointCount(int address) const
{
    const auto it = histories_.find(address);
    return it == histories_.end() ? 0 : qsizetype(it->second.samples.size());
}

const std::deque<PlotPanel::Sample> &PlotPanel::samples() const
{
    static const std::deque<Sample> none;
    const auto it = histories_.find(address_);
    return it == histories_.end() ? none : it->second.samples;
}

void PlotPanel::showTitle()
{
    QString title = Caption;
    if (address_ >= 0) {
        title += QStringLiteral(": адрес %1").arg(address_);
        if (IsModel(model_))
            title += QStringLiteral(", ") + QString::fromLatin1(DeviceCatalogue[std::size_t(model_)].name);
    }
    setWindowTitle(title);
    setAccessibleName(title);
    showChartName();
}

void PlotPanel::showChartName()
{
    if (!ChartViewPlot)
        return;
    // Not the window's name again: what the chart holds.
    QStringList lines;
    for (int c = 0; c < names_.size(); ++c)
        if (shown_ & (1u << c))
            lines << names_[c];
    ChartViewPlot->setAccessibleName(lines.isEmpty() ? QStringLiteral("Линии: нет")
                                                     : QStringLiteral("Линии: ") + lines.join(QStringLiteral("; ")));
}

void PlotPanel::setStatisticsSource(StatisticsSource source)
{
    statistics_ = std::move(source);
    showAllStats();
}

bool PlotPanel::tableShown() const { return ButtonTable->isChecked(); }

void PlotPanel::setTableShown(bool on) { ButtonTable->setChecked(on); }

void PlotPanel::showInstrument(int address)
{
    if (address == address_)
        return;
    address_ = address;
    const auto it = histories_.find(address);
    if (it == histories_.end())
        rebuild(-1, 0);
    else
        rebuild(it->second.model, it->second.shown);
    if (isPaused())
        pausedAtMs_ = samples().empty() ? 0 : samples().back().timeMs;
    refresh();
}

void PlotPanel::moveInstrument(int from, int to)
{
    const auto it = histories_.find(from);
    if (from == to || it == histories_.end() || histories_.count(to))
        return;
    auto node = histories_.extract(it);
    node.key() = to;
    histories_.insert(std::move(node));
    if (address_ == from) {
        address_ = to;
        showTitle();
    }
}

void PlotPanel::keepOnly(const QList<int> &addresses)
{
    const bool shownGone = histories_.count(address_) && !addresses.contains(address_);
    std::erase_if(histories_, [&](const auto &entry) { return !addresses.contains(entry.first); });
    if (shownGone) {
        rebuild(-1, 0);
        refresh();
    }
}

void PlotPanel::rebuild(int model, unsigned shown)
{
    model_ = model;
    arrange(0);
    units_.clear();
    names_.clear();
    const auto columns = ModelColumns(model);
    for (const auto &column : columns) {
        units_.append(Unit(column.name));
        names_.append(SeriesName(column.name));
    }
    makeLines();
    for (int c = 0; c < int(statsRows_.size()); ++c) {
        const StatsRow &row = statsRows_[std::size_t(c)];
        for (QLabel *l : {row.name, static_cast<QLabel *>(row.min), static_cast<QLabel *>(row.max),
                          static_cast<QLabel *>(row.mean)})
            l->clear();
        if (c < int(columns.size())) {
            const QString name = SeriesName(columns[std::size_t(c)].name);
            row.name->setText(name);
            row.min->setCaption(QStringLiteral("минимум ") + name);
            row.max->setCaption(QStringLiteral("максимум ") + name);
            row.mean->setCaption(QStringLiteral("среднее ") + name);
        }
    }
    arrange(shown);
    showAllStats();
    showTitle();
}

void PlotPanel::makeLines()
{
    if (!chart_)
        return;
    qDeleteAll(series_);
    series_.clear();
    qDeleteAll(axes_);
    axes_.clear();
    const auto columns = ModelColumns(model_);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        auto *s = new QLineSeries;
        s->setName(SeriesName(columns[c].name));
        auto *axis = new QValueAxis;
        axis->setTitleText(Unit(columns[c].name));
        axis->setLabelFormat(QStringLiteral("%.4g"));
        // Ticks on multiples of the round step RoundRange() gives.
        axis->setTickType(QValueAxis::TicksDynamic);
        axis->setTickAnchor(0);
        axis->setTickInterval(0.25);
        axis->setRange(0, 1);
        // Each line keeps the colour of its column whichever lines are shown, and
        // its axis takes it too, so it is clear which is whose.
        const QColor color(ColumnColors[c % std::size(ColumnColors)]);
        // A one-pixel cosmetic pen takes the painter's fast path; a wide one is stroked segment by segment.
        QPen pen(color);
        pen.setWidth(1);
        pen.setCosmetic(true);
        s->setPen(pen);
        axis->setLinePenColor(color);
        axis->setLabelsColor(color);
        axis->setTitleBrush(color);
        series_.append(s);
        axes_.append(axis);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    axisTime_->setRange(QDateTime::fromMSecsSinceEpoch(now - spanMs()), QDateTime::fromMSecsSinceEpoch(now));
}

void PlotPanel::arrange(unsigned shown)
{
    shown_ = shown;
    // Taken off the chart, lines and axes are this panel's to keep or delete.
    for (QLineSeries *s : series_)
        if (chart_->series().contains(s))
            chart_->removeSeries(s);
    for (QValueAxis *a : axes_)
        if (chart_->axes().contains(a))
            chart_->removeAxis(a);
    shownSeries_.clear();
    for (int c = 0; c < series_.size(); ++c) {
        if (!(shown & (1u << c)))
            continue;
        QLineSeries *s = series_[c];
        chart_->addSeries(s);
        // Axes alternate sides.
        chart_->addAxis(axes_[c], shownSeries_.size() % 2 == 0 ? Qt::AlignLeft : Qt::AlignRight);
        s->attachAxis(axisTime_);
        s->attachAxis(axes_[c]);
        shownSeries_.append(s);
    }
    bool any = false;
    for (int c = 0; c < int(statsRows_.size()); ++c) {
        const StatsRow &row = statsRows_[std::size_t(c)];
        const bool used = c < units_.size() && (shown & (1u << c));
        any = any || used;
        for (QLabel *l : {row.name, static_cast<QLabel *>(row.min), static_cast<QLabel *>(row.max),
                          static_cast<QLabel *>(row.mean)})
            l->setVisible(used);
    }
    statsBox_->setVisible(any);
    showChartName();
}

void PlotPanel::clear()
{
    if (const auto it = histories_.find(address_); it != histories_.end())
        it->second.samples.clear();
    rebuild(model_, shown_);
}

void PlotPanel::add(const Reading &reading)
{
    if (address_ < 0)
        showInstrument(reading.address);
    History &h = histories_[reading.address];
    const bool current = reading.address == address_;
    if (reading.model >= 0 && reading.model != h.model) {
        // Other columns: this instrument starts over.
        h.model = reading.model;
        h.shown = ShownColumns(reading.model, reading.status);
        h.samples.clear();
        if (current)
            rebuild(h.model, h.shown);
    } else if (reading.model >= 0) {
        // Another mode (AC or DC) shows other lines; the readings stay.
        const unsigned shown = ShownColumns(reading.model, reading.status);
        if (shown != h.shown) {
            h.shown = shown;
            if (current) {
                arrange(shown);
                dirty_ = true;
            }
        }
    }
    if (h.model < 0)
        return;
    std::deque<Sample> &samples = h.samples;
    Sample s;
    // Time only moves forward on the chart; a clock stepped back would fold the line.
    s.timeMs = samples.empty() ? reading.timeUtcMs : std::max(reading.timeUtcMs, samples.back().timeMs);
    s.values.fill(NoValue);
    const auto columns = ModelColumns(h.model);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const QuantityReading &q = reading[columns[c].quantity];
        if (q.hasValue() && std::isfinite(q.si))
            s.values[c] = q.si;
    }
    if (qsizetype(samples.size()) == MaxPoints)
        samples.pop_front();
    samples.push_back(s);
    if (current) {
        dirty_ = true;
        scheduleRefresh();
    }
}

void PlotPanel::scheduleRefresh()
{
    if (isPaused() || !isVisible())
        return;
    if (!timer_->isActive())
        timer_->start(int(std::clamp<qint64>(spanMs() / Buckets, MinRefreshMs, MaxRefreshMs)));
}

PlotPanel::Window PlotPanel::visibleWindow() const
{
    const std::deque<Sample> &kept = samples();
    const qint64 to = isPaused() ? pausedAtMs_ : kept.empty() ? 0 : kept.back().timeMs;
    qint64 from = to - spanMs();
    qint64 right = to;
    if (!kept.empty() && kept.front().timeMs > from) {
        // Less than the span read: from the first reading, so the line is not
        // squeezed against the right edge.
        from = kept.front().timeMs;
        right = from + ShortSpan(to - from, spanMs());
    }
    auto byTime = [](const Sample &s, qint64 t) { return s.timeMs < t; };
    const auto begin = std::lower_bound(kept.begin(), kept.end(), from, byTime);
    const auto end = std::upper_bound(kept.begin(), kept.end(), to,
                                      [](qint64 t, const Sample &s) { return t < s.timeMs; });
    return {begin, std::max(begin, end), from, right};
}

PlotPanel::Stats PlotPanel::trace(const Window &w, int column, QList<QPointF> *points) const
{
    const std::size_t c = std::size_t(column);
    Stats st;
    double sum = 0;
    // Buckets sit on whole multiples of their width, so they stay put as the span moves.
    const qint64 width = std::max<qint64>(1, (w.toMs - w.fromMs) / Buckets);
    qint64 previousMs = 0;
    qint64 bucket = std::numeric_limits<qint64>::min();
    bool has = false;   // the run of values since the last break holds lo and hi
    bool broke = false; // this bucket already has its break
    bool gapPending = false;
    qint64 gapAt = 0;
    Sample lo{}, hi{};
    // A run of values is drawn as its lowest and highest, in time order, after
    // the break that came before it.
    auto endRun = [&] {
        if (!has)
            return;
        if (gapPending && !points->isEmpty())
            points->append(QPointF(double(gapAt), NoValue));
        gapPending = false;
        const Sample &a = lo.timeMs <= hi.timeMs ? lo : hi;
        const Sample &b = lo.timeMs <= hi.timeMs ? hi : lo;
        points->append(QPointF(double(a.timeMs), a.values[c]));
        if (b.timeMs != a.timeMs)
            points->append(QPointF(double(b.timeMs), b.values[c]));
        has = false;
    };
    // Every missed reading breaks the line, but a bucket breaks only once: a
    // flaky line costs at most five points per bucket.
    auto breakLine = [&](qint64 at) {
        if (!has || !broke) {
            broke = broke || has;
            endRun();
            gapPending = true;
            gapAt = at;
        }
    };
    for (auto it = w.begin; it != w.end; ++it) {
        const double v = it->values[c];
        if (points) {
            const qint64 b = FloorDiv(it->timeMs, width);
            if (b != bucket) {
                endRun();
                bucket = b;
                broke = false;
            }
            // Nothing was read meanwhile: no line may cross that time.
            if (it != w.begin && it->timeMs - previousMs > GapMs)
                breakLine(previousMs + 1);
            previousMs = it->timeMs;
            if (std::isnan(v)) {
                breakLine(it->timeMs);
            } else {
                if (!has || v < lo.values[c])
                    lo = *it;
                if (!has || v > hi.values[c])
                    hi = *it;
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

PlotPanel::Stats PlotPanel::visibleStats(int column) const
{
    if (column < 0 || column >= units_.size())
        return {};
    return trace(visibleWindow(), column, nullptr);
}

void PlotPanel::showStats(int column)
{
    const StatsRow &row = statsRows_[std::size_t(column)];
    const QString unit = units_.value(column);
    // The session's figures of the instrument shown, while they are of the model drawn.
    const InstrumentStats *st = statistics_ && address_ >= 0 ? statistics_(address_) : nullptr;
    const auto columns = ModelColumns(model_);
    const QuantityStats *q = st && st->model == model_ && column < int(columns.size())
        ? &(*st)[columns[std::size_t(column)].quantity]
        : nullptr;
    auto text = [&](double v) {
        if (!q || q->values.count() == 0)
            return QStringLiteral("—");
        const QString number = QLocale().toString(v, 'g', 6);
        return unit.isEmpty() ? number : number + u' ' + unit;
    };
    row.min->setText(text(q ? q->values.min() : 0));
    row.max->setText(text(q ? q->values.max() : 0));
    row.mean->setText(text(q ? q->values.mean() : 0));
}

void PlotPanel::showAllStats()
{
    statsShown_.start();
    for (int c = 0; c < units_.size(); ++c)
        if (shown_ & (1u << c))
            showStats(c);
}

void PlotPanel::refresh() { redraw(true); }

void PlotPanel::redraw(bool forceStats)
{
    timer_->stop();
    dirty_ = false;
    // Statistics go with a redraw, so both are laid out and painted in one pass,
    // but not more than once a second; the timer catches up on the last readings.
    const bool withStats = forceStats || !statsShown_.isValid() || statsShown_.hasExpired(StatsRefreshMs);
    if (withStats) {
        statsShown_.start();
        statsTimer_->stop();
    } else if (!statsTimer_->isActive()) {
        statsTimer_->start(int(StatsRefreshMs - statsShown_.elapsed()));
    }
    const Window w = visibleWindow();
    if (withStats)
        showAllStats();
    if (tableShown()) {
        // The table alone is shown: the lines wait until the chart is.
        updateTable(w);
        dirty_ = true;
        return;
    }
    if (samples().empty())
        return;
    if (!chart_)
        return; // nothing to draw yet: the statistics alone
    QList<QPointF> points;
    points.reserve(2 * Buckets + 2);
    // Emptied lines make the axis changes below cheap; each line is then laid out once.
    for (QLineSeries *s : series_)
        s->clear();
    axisTime_->setRange(QDateTime::fromMSecsSinceEpoch(w.fromMs), QDateTime::fromMSecsSinceEpoch(w.toMs));
    for (int c = 0; c < series_.size(); ++c) {
        if (!(shown_ & (1u << c)))
            continue;
        points.clear();
        const Stats st = trace(w, c, &points);
        if (st.count > 0) {
            const auto [lo, hi, step] = RoundRange(st.min, st.max);
            if (axes_[c]->min() != lo || axes_[c]->max() != hi) {
                // As many decimals as the step has: 219,6 219,8 220,0, not 219.6 219.8 220.
                const int decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
                axes_[c]->setLabelFormat(QStringLiteral("%.%1f").arg(decimals));
                axes_[c]->setTickInterval(step);
                axes_[c]->setRange(lo, hi);
            }
        }
        // replace() keeps NaN points, which break the line; append() would drop them.
        series_[c]->replace(points);
    }
}

void PlotPanel::updateTable(const Window &w)
{
    QList<int> columns;
    QStringList names;
    for (int c = 0; c < names_.size(); ++c)
        if (shown_ & (1u << c)) {
            columns << c;
            names << names_[c];
        }
    table_->update(address_, columns, names, w.begin, w.end);
}

void PlotPanel::showEvent(QShowEvent *event)
{
    ensureChart();
    QWidget::showEvent(event);
    if (dirty_ && !isPaused())
        refresh();
}

void PlotPanel::savePng(const QString &path)
{
    ensureChart();
    if (dirty_ && !isPaused())
        refresh();
    const QPixmap picture = ChartViewPlot->grab();
    QSaveFile file(path);
    const QString name = QDir::toNativeSeparators(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Не удалось создать файл \"%1\":\r\n%2").arg(name, file.errorString()));
    if (!picture.save(&file, "PNG") || !file.commit())
        throw Error(QStringLiteral("Ошибка записи в файл \"%1\":\r\n%2").arg(name, file.errorString()));
}

void PlotPanel::save()
{
    Guarded(prompts_, this, [this] {
        const QString folder = lastFolder_.isEmpty() ? QDir::currentPath() : lastFolder_;
        const QString fileName = prompts_.saveFileName(this, folder, SaveFilter, SaveSuffix);
        if (fileName.isEmpty())
            return;
        lastFolder_ = QFileInfo(fileName).absolutePath();
        savePng(fileName);
    });
}

} // namespace polvek
