/*
 * Puts the model's readings on screen as chart lines or as table rows, with check boxes that pick
 * the lines and a grid of figures below. Readings go into the PlotModel and come back as signals:
 * arrange() rebuilds lines and axes when the choice or a unit changes, and redraw() traces the
 * visible span into them, at once through refresh() or later through scheduleRefresh(). Drawing,
 * cursor, table and CSV all take their time span from visibleSpan(), which follows the latest
 * reading or holds viewEndMs_, as following_ says. ensureChart() makes the chart on first need;
 * until then arrange() fills only the grid and redraw() traces nothing.
 */
#include "PlotPanel.h"

#include "Error.h"
#include "Guarded.h"
#include "PlotChartView.h"
#include "PlotTable.h"
#include "Prompts.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsLineItem>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QPen>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace polvek {

namespace {

const QString Caption = QStringLiteral("График");
const QString NoFigure = QStringLiteral("—");

// A redraw moves the line by about one bucket (a few pixels): redrawing more
// often shows nothing new, and every redraw lays out and paints the whole chart.
// New readings still show within 2.5 s on the long spans.
constexpr int MinRefreshMs = 200;
constexpr int MaxRefreshMs = 2500;
constexpr int StatsRefreshMs = 1000;
constexpr qint64 LeastSpanMs = 2000; // zoomed in no further: a few readings across
// Zoomed out no further: 3 600 000 ms, the longest span the combo box offers.
constexpr qint64 MostSpanMs = 60 * 60000;

// Until a whole span has been read the time axis covers the next of these that
// holds what has been read: the line fills at least half of the width, and the
// axis changes only now and then.
constexpr qint64 ShortSpansMs[] = {10'000,  20'000,  30'000,    60'000,    120'000,  180'000,
                                   300'000, 600'000, 1'200'000, 1'800'000, 3'600'000};

// With 45 000 ms read of a 600 000 ms span the first entry that holds it is 60 000. The result
// never exceeds spanMs, and with a single reading (0 ms) it is 10 000, so the axis has a width
// from the start.
qint64 ShortSpan(qint64 readMs, qint64 spanMs)
{
    // The first match wins, so the table has to stay in ascending order.
    for (qint64 s : ShortSpansMs)
        if (s >= readMs)
            return std::min(s, spanMs);
    return spanMs;
}

// Told apart also by readers who confuse red and green.
constexpr QRgb LineColors[] = {0x0072b2, 0xd55e00, 0x009e73, 0xcc79a7, 0xe69f00, 0x56b4e9, 0x000000, 0x999933};

// An axis on round numbers with a little room around the data, so that it
// changes only when the data leaves it and no line runs along the frame: its
// ticks every 1, 2 or 5 times a power of ten, four to six of them, and both
// ends on a tick.
struct RoundAxis {
    double lo, hi, step;
};
// For 0 to 10 the padding gives -0.5 to 10.5, a quarter of that span is 2.75, the step becomes 5
// and the axis runs from -5 to 15 with five ticks.
RoundAxis RoundRange(double lo, double hi)
{
    // Five percent of the span on each side. A flat line has no span, so it gets a tenth of its
    // own size, or 1 at zero; this keeps hi - lo above zero for the logarithm below.
    const double pad = lo != hi ? (hi - lo) * 0.05 : lo == 0 ? 1 : std::abs(lo) * 0.1;
    lo -= pad;
    hi += pad;
    // The least round step that splits the span into at most four parts;
    // rounding the ends out adds two at most.
    const double least = (hi - lo) / 4;
    // The largest power of ten not above least, so least / power lies between 1 and 10.
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    // Stands when even 5 * power is too small: a least of 7 gives a step of 10. The tolerance in
    // the loop keeps a rounding error from pushing a step that fits exactly up to the next one.
    double step = 10 * power;
    for (const double m : {1.0, 2.0, 5.0})
        if (m * power >= least * (1 - 1e-9)) {
            step = m * power;
            break;
        }
    return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

// Labels with the readout's decimals, or more where the ticks are finer.
void SetAxisRange(QValueAxis *axis, double lo, double hi, double step, int decimals)
{
    // The decimals that tell two neighbouring ticks apart: a step of 0.05 has a logarithm of about
    // -1.3, floored to -2, so two decimals; steps of 1 and more need none. The small addend keeps
    // exact powers such as 0.1 from being floored one too low.
    const int needed = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
    // arg() replaces only the %1, which leaves a printf format: two decimals give "%.2f".
    axis->setLabelFormat(QStringLiteral("%.%1f").arg(std::max(decimals, needed)));
    axis->setTickInterval(step);
    axis->setRange(lo, hi);
}

// A key for a unit's axis: the power factor has none, and its axis is titled by the quantity.
QString AxisTitle(const QString &unit) { return unit.isEmpty() ? QStringLiteral("PF") : unit; }

} // namespace

// For a panel without a shared model: makes one of its own and delegates the rest.
PlotPanel::PlotPanel(Prompts &prompts, QWidget *parent) : PlotPanel(prompts, *new PlotModel, parent)
{
    // Possible only now that the delegated constructor has built the QObject base. The panel
    // deletes this model with its other children, while a model passed in by the caller gets no
    // new parent here.
    data_->setParent(this);
}

// Widgets get their initial states before the signals are connected, so nothing redraws
// half-built. The calls at the end pick up whatever a shared model already holds.
PlotPanel::PlotPanel(Prompts &prompts, PlotModel &data, QWidget *parent)
    : QWidget(parent), prompts_(prompts), data_(&data)
{
    setObjectName(QStringLiteral("FormPlot"));
    setWindowTitle(Caption);
    setAccessibleName(Caption);
    // Wide and tall enough for five axes with their labels and titles uncut beside the list of lines.
    resize(DefaultSize);

    table_ = new PlotTable(*data_, this);

    ComboBoxSpan = new QComboBox(this);
    ComboBoxSpan->setObjectName(QStringLiteral("ComboBoxSpan"));
    // The item data is the span in minutes; spanMinutes() and setSpanMinutes() go by it and not by
    // the text or the index.
    ComboBoxSpan->addItem(QStringLiteral("1 мин"), 1);
    ComboBoxSpan->addItem(QStringLiteral("10 мин"), 10);
    ComboBoxSpan->addItem(QStringLiteral("60 мин"), 60);
    ComboBoxSpan->setCurrentIndex(1);
    ComboBoxSpan->setToolTip(QStringLiteral("Отрезок времени на графике"));

    // Takes the member pointer by reference, so the button is stored in the field the caller
    // names. The hint serves as tooltip and as the description for screen readers.
    auto button = [this](QPushButton *&b, const char *name, const QString &text, const QString &hint) {
        b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(hint);
        b->setAccessibleDescription(hint);
    };
    button(ButtonPause, "ButtonPause", QStringLiteral("Пауза"),
           QStringLiteral("Остановить график; показания по-прежнему принимаются"));
    ButtonPause->setCheckable(true);
    button(ButtonTable, "ButtonTable", QStringLiteral("Таблица"),
           QStringLiteral("Показания отрезка таблицей вместо линий: время и значение каждой линии (Ctrl+T)"));
    ButtonTable->setCheckable(true);
    ButtonTable->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    button(ButtonSaveCsv, "ButtonSaveCsv", QStringLiteral("Сохранить CSV..."),
           QStringLiteral("Сохранить показания линий за показанный отрезок в файл CSV"));
    button(ButtonSavePng, "ButtonSavePng", QStringLiteral("Сохранить PNG..."),
           QStringLiteral("Сохранить график в файл PNG"));
    CheckBoxAutoscale = new QCheckBox(QStringLiteral("Автомасштаб"), this);
    CheckBoxAutoscale->setObjectName(QStringLiteral("CheckBoxAutoscale"));
    CheckBoxAutoscale->setChecked(true);
    CheckBoxAutoscale->setToolTip(QStringLiteral("Шкалы значений по показанным линиям; без него шкалы стоят, "
                                                 "их двигают стрелки вверх и вниз и PgUp, PgDn"));

    // The lines to show: a group of check boxes per instrument.
    ScrollChoices = new QScrollArea(this);
    ScrollChoices->setObjectName(QStringLiteral("ScrollChoices"));
    ScrollChoices->setWidgetResizable(true);
    ScrollChoices->setFocusPolicy(Qt::NoFocus); // Tab goes to its boxes
    ScrollChoices->setAccessibleName(QStringLiteral("Линии на графике"));
    choices_ = new QWidget(ScrollChoices);
    choices_->setObjectName(QStringLiteral("PanelChoices"));
    // listInstruments() casts this layout to QVBoxLayout without a check, so its type must not
    // change alone.
    new QVBoxLayout(choices_);
    ScrollChoices->setWidget(choices_);

    TableViewPlot = new QTableView(this);
    TableViewPlot->setObjectName(QStringLiteral("TableViewPlot"));
    TableViewPlot->setModel(table_);
    TableViewPlot->setAccessibleName(QStringLiteral("Таблица показаний"));
    TableViewPlot->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableViewPlot->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab then leaves the table for the next control instead of stepping through its cells.
    TableViewPlot->setTabKeyNavigation(false);
    TableViewPlot->verticalHeader()->hide();
    TableViewPlot->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The chart's page stays empty until the chart is made.
    views_ = new QStackedWidget(this);
    views_->setObjectName(QStringLiteral("StackedPlot"));
    chartPage_ = new QWidget(views_);
    auto *chartLayout = new QVBoxLayout(chartPage_);
    chartLayout->setContentsMargins(0, 0, 0, 0);
    // The first page added is the current one, which agrees with ButtonTable starting unchecked.
    views_->addWidget(chartPage_);
    views_->addWidget(TableViewPlot);

    LabelCursor = new QLabel(this);
    LabelCursor->setObjectName(QStringLiteral("LabelCursor"));
    LabelCursor->setTextFormat(Qt::PlainText);
    LabelCursor->setText(QStringLiteral("Курсор: щелчок по графику или Shift+стрелка"));
    // Column 0 holds the name set by arrange(); showLines() fills the other four by number, so the
    // order of the headers and those numbers go together.
    TableLines = new QTableWidget(0, 5, this);
    TableLines->setObjectName(QStringLiteral("TableLines"));
    TableLines->setAccessibleName(QStringLiteral("Линии: значение под курсором и статистика"));
    TableLines->setHorizontalHeaderLabels({QStringLiteral("Линия"), QStringLiteral("под курсором"),
                                           QStringLiteral("минимум"), QStringLiteral("максимум"),
                                           QStringLiteral("среднее")});
    TableLines->setToolTip(QStringLiteral("Минимум, максимум и среднее — те же цифры, что в панели «Статистика» "
                                          "главного окна: с нажатия «Старт» или «Сброс»"));
    TableLines->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableLines->setTabKeyNavigation(false);
    TableLines->verticalHeader()->hide();
    TableLines->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    TableLines->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    TableLines->setMaximumHeight(150);

    auto *spanCaption = new QLabel(QStringLiteral("&Отрезок"), this);
    spanCaption->setObjectName(QStringLiteral("LabelSpan"));
    spanCaption->setBuddy(ComboBoxSpan);
    auto *top = new QHBoxLayout;
    top->addWidget(spanCaption);
    top->addWidget(ComboBoxSpan);
    top->addWidget(ButtonPause);
    top->addWidget(CheckBoxAutoscale);
    top->addWidget(ButtonTable);
    top->addStretch(1);
    top->addWidget(ButtonSaveCsv);
    top->addWidget(ButtonSavePng);
    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("SplitterPlot"));
    split->addWidget(ScrollChoices);
    split->addWidget(views_);
    split->setStretchFactor(1, 1);
    split->setSizes({190, DefaultSize.width() - 190});
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(split, 1);
    layout->addWidget(LabelCursor);
    layout->addWidget(TableLines);

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("TimerRefresh"));
    // Single shot: after each redraw it is the next reading that starts the wait again, so a plot
    // without new readings costs nothing.
    timer_->setSingleShot(true);
    // Passes false, so the figures keep their own slower pace.
    connect(timer_, &QTimer::timeout, this, [this] { redraw(false); });
    statsTimer_ = new QTimer(this);
    statsTimer_->setObjectName(QStringLiteral("TimerStats"));
    statsTimer_->setSingleShot(true);
    connect(statsTimer_, &QTimer::timeout, this, &PlotPanel::showLines);

    // A plot window is left as a dialog is.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // Inside another window Escape must not make the panel vanish.
        if (isWindow())
            close();
    });

    connect(ComboBoxSpan, &QComboBox::currentIndexChanged, this, [this] {
        // Zero means no zoom is in force and the combo box decides. While the view is held
        // viewEndMs_ stays, so the new span ends at the same right edge.
        viewSpanMs_ = 0;
        refresh();
    });
    connect(ButtonPause, &QPushButton::toggled, this, &PlotPanel::pause);
    // Switched off, the value axes stay as they are; only switching on has to fit them anew.
    connect(CheckBoxAutoscale, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            refresh();
    });
    connect(ButtonSavePng, &QPushButton::clicked, this, &PlotPanel::save);
    connect(ButtonSaveCsv, &QPushButton::clicked, this, &PlotPanel::saveCsvAsked);
    connect(ButtonTable, &QPushButton::toggled, this, [this](bool on) {
        views_->setCurrentWidget(on ? static_cast<QWidget *>(TableViewPlot) : chartPage_);
        // A picture of the table would be no plot.
        ButtonSavePng->setEnabled(!on);
        // redraw() fills just the view in front, so the one coming forward has to be brought up to
        // date here.
        refresh();
    });
    connect(data_, &PlotModel::instrumentsChanged, this, [this] {
        // Takes every column of the model, also those its present mode does not send. shown()
        // leaves these out, so they appear by themselves once the mode carries them.
        if (!chosenByHand_ && address_ >= 0 && data_->instrument(address_)) {
            QList<Series> all;
            for (int c = 0; c < int(ModelColumns(data_->instrument(address_)->model).size()); ++c)
                all.append({address_, c});
            data_->choose(all);
        }
        listInstruments();
        arrange();
        // scheduleRefresh() does nothing while the panel is hidden or held; the flag then makes
        // showEvent() or savePng() catch up.
        dirty_ = true;
        scheduleRefresh();
    });
    // setChecked() on a box already in that state emits nothing, so the box whose toggle led here
    // does not start the round again.
    connect(data_, &PlotModel::chosenChanged, this, [this] {
        for (const auto &[s, box] : boxes_)
            box->setChecked(data_->isChosen(s));
        arrange();
        refresh();
    });
    // Readings of instruments without a line are kept by the model but cause no redraw.
    connect(data_, &PlotModel::added, this, [this](int address) {
        if (std::any_of(shown_.begin(), shown_.end(), [&](const Series &s) { return s.address == address; })) {
            dirty_ = true;
            scheduleRefresh();
        }
    });
    listInstruments();
    arrange();
}

PlotPanel::~PlotPanel() = default;

// Called by whatever needs the chart: the first show, saving a PNG and series(). The time axis
// must exist before arrange(), which attaches each line to it, and chart_ is set early, so a
// nested call returns at once.
void PlotPanel::ensureChart()
{
    if (chart_)
        return;
    chart_ = new QChart;
    // Axis figures with the decimal separator of the readouts and statistics.
    chart_->setLocalizeNumbers(true);
    chart_->setLocale(PlotLocale(locale()));
    chart_->legend()->setAlignment(Qt::AlignTop);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    axisTime_ = new QDateTimeAxis;
    axisTime_->setFormat(QStringLiteral("HH:mm:ss"));
    axisTime_->setTickCount(7);
    chart_->addAxis(axisTime_, Qt::AlignBottom);
    ChartViewPlot = new PlotChartView(chart_, this);
    ChartViewPlot->setObjectName(QStringLiteral("ChartViewPlot"));
    ChartViewPlot->setRenderHint(QPainter::Antialiasing, false);
    ChartViewPlot->setToolTip(QStringLiteral(
        "Колесо мыши или + и −: масштаб времени; перетаскивание или ← →: сдвиг; щелчок или Shift+← →: курсор; "
        "Shift+колесо, PgUp, PgDn, ↑ ↓: шкалы значений; Home: снова последние показания"));
    ChartViewPlot->setMinimumSize(400, 240);
    chartPage_->layout()->addWidget(ChartViewPlot);
    orderTabs();
    // Being a child of the chart, the line shares its coordinates, so plotArea() can be used for
    // it directly. The zero pen width keeps it one pixel wide, and the high Z value puts it over
    // the lines.
    cursorLine_ = new QGraphicsLineItem(chart_);
    cursorLine_->setPen(QPen(QColor(0x55, 0x55, 0x55), 0, Qt::DashLine));
    cursorLine_->setZValue(100);
    cursorLine_->hide();
    // The plot area shifts when the window is resized or axis labels grow wider, and the cursor's
    // x is computed from it.
    connect(chart_, &QChart::plotAreaChanged, this, [this] { drawCursor(); });
    arrange();
    showChartName();
    redraw(true);
}

int PlotPanel::spanMinutes() const { return ComboBoxSpan->currentData().toInt(); }

// Minutes the combo box does not offer, such as 5, are ignored and the present span stays.
void PlotPanel::setSpanMinutes(int minutes)
{
    const int index = ComboBoxSpan->findData(minutes);
    if (index >= 0)
        ComboBoxSpan->setCurrentIndex(index);
}

qint64 PlotPanel::spanMs() const { return qint64(spanMinutes()) * 60000; }

bool PlotPanel::isPaused() const { return ButtonPause->isChecked(); }

// Goes through the button's toggled signal, so it has the same effect as a click, and none if the
// state is already so.
void PlotPanel::setPaused(bool on) { ButtonPause->setChecked(on); }

bool PlotPanel::autoscale() const { return CheckBoxAutoscale->isChecked(); }

void PlotPanel::setAutoscale(bool on) { CheckBoxAutoscale->setChecked(on); }

bool PlotPanel::tableShown() const { return ButtonTable->isChecked(); }

void PlotPanel::setTableShown(bool on) { ButtonTable->setChecked(on); }

// An empty source is allowed: showLines() then puts a dash in place of the statistics.
void PlotPanel::setStatisticsSource(StatisticsSource source)
{
    statistics_ = std::move(source);
    showLines();
}

// Holds or frees the right edge without redrawing; callers set the view before it and refresh
// after it. Holding stops both timers, so a redraw already scheduled cannot come in later.
void PlotPanel::setFollowing(bool on)
{
    following_ = on;
    if (!on) {
        timer_->stop();
        statsTimer_->stop();
    }
    // The button is checked when not following, so equal values mean it disagrees. Its signal is
    // blocked, since pause() would otherwise run from here and overwrite the span that a zoom or
    // pan has just set.
    if (ButtonPause->isChecked() == on) {
        const QSignalBlocker block(ButtonPause);
        ButtonPause->setChecked(!on);
    }
}

// All of the view is worked out before setFollowing(), because visibleSpan() answers differently
// once following_ has changed.
void PlotPanel::pause(bool on)
{
    if (on && following_) {
        // Held as shown, the latest reading at the right edge: nothing read later comes in.
        const Span now = visibleSpan();
        // The axis can reach past the latest reading: with 45 s read it covers 60 s. The held view
        // keeps that width of 60 s but ends at the reading, so it starts 15 s before the first
        // one.
        const qint64 latest = data_->latestMs(shown_);
        spanBeforePause_ = viewSpanMs_;
        viewSpanMs_ = now.toMs - now.fromMs;
        // Kept to tell on resuming whether the width was changed during the pause.
        heldSpanMs_ = viewSpanMs_;
        viewEndMs_ = latest > 0 ? std::min(latest, now.toMs) : now.toMs;
    } else if (!on && !following_ && viewSpanMs_ == heldSpanMs_) {
        viewSpanMs_ = spanBeforePause_; // not zoomed meanwhile: as it was
    }
    setFollowing(!on);
    refresh(); // paused: hold the view; resumed: catch up
}

// While following, the right edge is the latest reading of the lines shown and not the clock, so
// the line stands still when no readings come.
PlotPanel::Span PlotPanel::visibleSpan() const
{
    const qint64 span = viewSpanMs();
    if (!following_)
        return {viewEndMs_ - span, viewEndMs_};
    const qint64 to = data_->latestMs(shown_);
    const qint64 first = data_->earliestMs(shown_);
    // Applies only without a zoom. With 45 s read of a 10 min span the axis runs from the first
    // reading to 60 s after it; once the whole span is read the usual sliding window takes over.
    if (viewSpanMs_ == 0 && first > 0 && first > to - span)
        // Less than the span read: from the first reading, so the line is not
        // squeezed against the right edge.
        return {first, first + ShortSpan(to - first, span)};
    return {to - span, to};
}

// A factor below 1 zooms in. The anchor is the time that keeps its place on the screen; a negative
// one means none was given, and then the right edge holds while following and the middle
// otherwise.
void PlotPanel::zoomTime(double factor, qint64 anchorMs)
{
    const Span now = visibleSpan();
    const qint64 width = now.toMs - now.fromMs;
    const qint64 next = std::clamp<qint64>(qint64(double(width) * factor), LeastSpanMs, MostSpanMs);
    // At a limit nothing would change. With no zoom in force yet, the present width is still fixed
    // as the zoom.
    if (next == width && viewSpanMs_ != 0)
        return;
    if (anchorMs < 0 && following_) {
        // The keys zoom about the right edge, which keeps following.
        viewSpanMs_ = next;
        refresh();
        return;
    }
    if (anchorMs < 0)
        anchorMs = now.fromMs + width / 2;
    // The anchor's place as a share of the width from the left. For 0 to 100 000 ms with the
    // anchor at 25 000 and a factor of 0.5, the share is 0.25, the end 25 000 + 0.75 * 50 000 = 62
    // 500 and the start 12 500, so the anchor is again at a quarter.
    const double share = width > 0 ? double(anchorMs - now.fromMs) / double(width) : 0.5;
    viewSpanMs_ = next;
    viewEndMs_ = anchorMs + qint64((1 - share) * double(next));
    setFollowing(false);
    refresh();
}

void PlotPanel::panTime(double share)
{
    const Span now = visibleSpan();
    const qint64 width = now.toMs - now.fromMs;
    // Fixes the width seen now. Without it a shortened axis of 60 s would jump to the full span as
    // soon as the view is held.
    viewSpanMs_ = width;
    viewEndMs_ = now.toMs + qint64(share * double(width));
    setFollowing(false);
    refresh();
}

void PlotPanel::zoomValues(double factor)
{
    // First of all, as the next redraw would otherwise fit the axes to the data again.
    setAutoscale(false);
    for (const auto &[unit, axis] : axes_) {
        const double mid = (axis->min() + axis->max()) / 2;
        const double half = (axis->max() - axis->min()) / 2 * factor;
        // Only the step is taken from the rounding. The range itself is set as asked, so repeated
        // zooming does not creep outwards: 0 to 10 with a factor of 0.5 becomes 2.5 to 7.5 with a
        // step of 2.
        const RoundAxis r = RoundRange(mid - half, mid + half);
        axis->setTickInterval(r.step);
        axis->setRange(mid - half, mid + half);
    }
}

void PlotPanel::panValues(double share)
{
    setAutoscale(false);
    for (const auto &[unit, axis] : axes_) {
        // A share of each axis' own height, so lines of different units move by the same distance
        // on the screen.
        const double by = (axis->max() - axis->min()) * share;
        axis->setRange(axis->min() + by, axis->max() + by);
    }
}

void PlotPanel::resetView()
{
    viewSpanMs_ = 0;
    setFollowing(true);
    setAutoscale(true);
    // Needed although setAutoscale() may refresh too: with autoscaling already on, its box emits
    // nothing.
    refresh();
}

// Redraws no line of the plot, only the cursor and the figures under it. A negative time means
// there is no cursor.
void PlotPanel::setCursorMs(qint64 ms)
{
    cursorMs_ = ms;
    drawCursor();
    showLines();
}

void PlotPanel::moveCursor(int steps)
{
    const Span span = visibleSpan();
    // One bucket of the drawn span, the finest step the lines show, and at least 1 ms so that a
    // key press moves the cursor at all.
    const qint64 step = std::max<qint64>(1, (span.toMs - span.fromMs) / Buckets);
    // A cursor out of sight, or none yet, starts in the middle of the span whatever the number of
    // steps.
    if (cursorMs_ < span.fromMs || cursorMs_ > span.toMs)
        setCursorMs(span.fromMs + (span.toMs - span.fromMs) / 2);
    else
        setCursorMs(std::clamp(cursorMs_ + steps * step, span.fromMs, span.toMs));
}

QString PlotPanel::cursorText(Series s) const
{
    if (cursorMs_ < 0)
        return NoFigure;
    return PlotFigure(data_->valueAt(s, cursorMs_), data_->scale(s), locale());
}

QList<QLineSeries *> PlotPanel::series() const
{
    // The lines exist only once the chart does; without this at() below would throw for any series
    // shown.
    const_cast<PlotPanel *>(this)->ensureChart();
    QList<QLineSeries *> out;
    for (const Series &s : shown_)
        out.append(lines_.at(s));
    return out;
}

// Null when no line shown has this unit, and for every unit before the chart is made.
QValueAxis *PlotPanel::valueAxis(const QString &unit) const
{
    const auto it = axes_.find(unit);
    return it == axes_.end() ? nullptr : it->second;
}

QCheckBox *PlotPanel::checkBox(Series s) const
{
    const auto it = boxes_.find(s);
    return it == boxes_.end() ? nullptr : it->second;
}

void PlotPanel::add(const Reading &reading) { data_->add(reading); }

void PlotPanel::clear()
{
    data_->clearAll();
    refresh();
}

void PlotPanel::showInstrument(int address)
{
    if (address == address_)
        return;
    // Remembered even if the model has nothing from this address yet; the instrumentsChanged
    // handler chooses its quantities when it appears.
    address_ = address;
    if (!chosenByHand_ && data_->instrument(address)) {
        QList<Series> all;
        for (int c = 0; c < int(ModelColumns(data_->instrument(address)->model).size()); ++c)
            all.append({address, c});
        data_->choose(all);
    }
}

void PlotPanel::moveInstrument(int from, int to)
{
    // Picked, it stays picked where it went.
    const bool picked = address_ == from;
    // Set before the move, so that handlers the move sets off already find the new address; put
    // back below if the model refuses because readings are kept at the target.
    if (picked)
        address_ = to;
    if (!data_->moveInstrument(from, to) && picked)
        address_ = from;
}

void PlotPanel::keepOnly(const QList<int> &addresses) { data_->keepOnly(addresses); }

void PlotPanel::listInstruments()
{
    // Made again only when the instruments or their quantities change, keeping the focus where it can.
    const QWidget *focused = focusWidget();
    // A value no listed series has, so without a focused box none gets the focus.
    Series focusedSeries{-1, -1};
    for (const auto &[s, box] : boxes_)
        if (box == focused)
            focusedSeries = s;
    auto *layout = static_cast<QVBoxLayout *>(choices_->layout());
    // Deleting a group deletes its boxes too, at once, so this must not run from within a box's
    // own signal. The pointers in boxes_ are dead until the clear() below.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    boxes_.clear();
    for (const int address : data_->addresses()) {
        const QList<Series> series = data_->seriesOf(address);
        if (series.isEmpty())
            continue;
        auto *group = new QGroupBox(data_->instrumentName(address), choices_);
        group->setObjectName(QStringLiteral("GroupBoxPlot%1").arg(address));
        auto *column = new QVBoxLayout(group);
        for (const Series &s : series) {
            const ReadoutScale scale = data_->scale(s);
            const QString quantity = PlotModel::quantityName(data_->instrument(address)->model, s.column);
            auto *box = new QCheckBox(scale.unit.isEmpty() ? quantity : quantity + QStringLiteral(", ") + scale.unit,
                                      group);
            box->setObjectName(QStringLiteral("CheckBoxPlot%1_%2").arg(address).arg(s.column));
            // The group's title is not read with each box: the line's whole name is.
            box->setAccessibleName(data_->name(s));
            // Before connecting, so that filling in the present state does not count as a choice
            // by hand.
            box->setChecked(data_->isChosen(s));
            connect(box, &QCheckBox::toggled, this, [this, s](bool on) {
                chosenByHand_ = true;
                data_->setChosen(s, on);
            });
            column->addWidget(box);
            boxes_[s] = box;
            if (s == focusedSeries)
                box->setFocus();
        }
        layout->addWidget(group);
    }
    if (boxes_.empty()) {
        auto *none = new QLabel(QStringLiteral("Нет приборов с показаниями"), choices_);
        none->setObjectName(QStringLiteral("LabelNoInstruments"));
        layout->addWidget(none);
    }
    // Takes up the spare height and keeps the groups at the top.
    layout->addStretch(1);
    orderTabs();
}

// Qt puts a new widget at the end of the tab chain, so this is called again whenever boxes or the
// chart have been made.
void PlotPanel::orderTabs()
{
    QList<QWidget *> order{ComboBoxSpan, ButtonPause, CheckBoxAutoscale, ButtonTable, ButtonSaveCsv, ButtonSavePng};
    for (const auto &[s, box] : boxes_)
        order << box;
    if (ChartViewPlot)
        order << ChartViewPlot;
    order << TableViewPlot << TableLines;
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order[i], order[i + 1]);
}

// Brings lines, axes and grid rows in step with the model's shown(). It runs before each redraw,
// so it returns early when nothing differs; a rebuild leaves the lines empty until redraw() traces
// them.
void PlotPanel::arrange()
{
    const QList<Series> next = data_->shown();
    bool same = next == shown_ && (chart_ || lines_.empty());
    // A range change can move a line to another unit's axis.
    for (const Series &s : next) {
        if (!same)
            break;
        // A series without a line also counts as a difference. This is what makes the first lines
        // when the chart is created after shown_ was filled.
        const auto line = lines_.find(s);
        // The two axes are time and value, and the value axis has to be the one of the unit shown
        // now.
        same = line != lines_.end() && line->second->attachedAxes().size() == 2
            && line->second->attachedAxes().contains(valueAxis(data_->scale(s).unit));
    }
    if (same && (chart_ || shown_ == next))
        return;
    shown_ = next;
    if (chart_) {
        for (const auto &[s, line] : lines_) {
            // removeSeries() and removeAxis() hand ownership back, hence the deletes. Lines go
            // first, while the axes they are attached to still exist.
            chart_->removeSeries(line);
            delete line;
        }
        for (const auto &[unit, axis] : axes_) {
            chart_->removeAxis(axis);
            delete axis;
        }
        lines_.clear();
        axes_.clear();
        int n = 0;
        for (const Series &s : shown_) {
            const ReadoutScale scale = data_->scale(s);
            // One axis per unit, shared by its lines. The lookup adds the entry at once, so
            // axes_.size() below already counts this axis: the first gives 1 and goes left, the
            // second 2 and goes right.
            QValueAxis *&axis = axes_[scale.unit];
            // By position among the lines shown, so hiding one recolours those after it; the ninth
            // line takes the first colour again.
            const QColor color(LineColors[n++ % std::size(LineColors)]);
            if (!axis) {
                axis = new QValueAxis;
                axis->setTitleText(AxisTitle(scale.unit));
                axis->setTickType(QValueAxis::TicksDynamic);
                // Ticks fall on multiples of the interval counted from 0, which is where
                // RoundRange() puts both ends.
                axis->setTickAnchor(0);
                axis->setTickInterval(0.25);
                // Stands until the first values are traced.
                axis->setRange(0, 1);
                // Axes alternate sides.
                chart_->addAxis(axis, axes_.size() % 2 == 1 ? Qt::AlignLeft : Qt::AlignRight);
                // An axis of one line takes its colour, so it is clear which is whose.
                axis->setLinePenColor(color);
                axis->setLabelsColor(color);
                axis->setTitleBrush(color);
            } else {
                // A second line on the axis: no single colour would be right for its figures.
                axis->setLinePenColor(Qt::black);
                axis->setLabelsColor(Qt::black);
                axis->setTitleBrush(Qt::black);
            }
            auto *line = new QLineSeries;
            line->setName(data_->name(s));
            // A one-pixel cosmetic pen takes the painter's fast path; a wide one is stroked segment by segment.
            QPen pen(color);
            pen.setWidth(1);
            pen.setCosmetic(true);
            line->setPen(pen);
            // A series must be in the chart before an axis can be attached to it.
            chart_->addSeries(line);
            line->attachAxis(axisTime_);
            line->attachAxis(axis);
            lines_[s] = line;
        }
    }
    if (TableLines->rowCount() != shown_.size())
        TableLines->setRowCount(int(shown_.size()));
    // Rows added by setRowCount() have no items, and showLines() uses the items without a check.
    // Existing ones are reused.
    for (int r = 0; r < shown_.size(); ++r)
        for (int c = 0; c < TableLines->columnCount(); ++c)
            if (!TableLines->item(r, c)) {
                auto *item = new QTableWidgetItem;
                item->setTextAlignment(c == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
                TableLines->setItem(r, c, item);
            }
    for (int r = 0; r < shown_.size(); ++r)
        TableLines->item(r, 0)->setText(data_->name(shown_[r]));
    showChartName();
    showLines();
}

// ensureChart() calls this as well, because arrange() returns early when no line is chosen and the
// view would be left without a name.
void PlotPanel::showChartName()
{
    if (!ChartViewPlot)
        return;
    // Not the window's name again: what the chart holds.
    QStringList names;
    for (const Series &s : shown_)
        names << data_->name(s);
    ChartViewPlot->setAccessibleName(names.isEmpty() ? QStringLiteral("Линии: нет")
                                                     : QStringLiteral("Линии: ") + names.join(QStringLiteral("; ")));
}

void PlotPanel::showLines()
{
    // Restarts the clock that redraw() measures StatsRefreshMs with, whoever asked for the
    // figures.
    statsShown_.start();
    const QLocale locale = this->locale();
    if (cursorMs_ >= 0)
        LabelCursor->setText(QStringLiteral("Курсор: ")
                             + QDateTime::fromMSecsSinceEpoch(cursorMs_).toString(QStringLiteral("HH:mm:ss.zzz")));
    for (int r = 0; r < shown_.size() && r < TableLines->rowCount(); ++r) {
        const Series s = shown_[r];
        const PlotModel::Instrument *in = data_->instrument(s.address);
        const ReadoutScale scale = data_->scale(s);
        // The session's figures of the instrument, while they are of the model drawn.
        const InstrumentStats *st = statistics_ ? statistics_(s.address) : nullptr;
        // The model must match, because after a change of instrument the statistics may still
        // belong to the former one.
        const QuantityStats *q = st && in && st->model == in->model ? &(*st)[data_->quantity(s)] : nullptr;
        const bool any = q && q->values.count() > 0;
        // Leaves a cell with the same text alone, so the table has no change to handle for it.
        auto set = [&](int column, const QString &text) {
            QTableWidgetItem *item = TableLines->item(r, column);
            if (item->text() != text)
                item->setText(text);
        };
        set(1, cursorText(s));
        set(2, any ? PlotFigure(q->values.min(), scale, locale) : NoFigure);
        set(3, any ? PlotFigure(q->values.max(), scale, locale) : NoFigure);
        // The mean one decimal finer, as the Статистика panel shows it.
        set(4, any ? PlotFigure(q->values.mean(), scale, locale, 1) : NoFigure);
    }
}

void PlotPanel::refresh() { redraw(true); }

void PlotPanel::scheduleRefresh()
{
    if (!following_ || !isVisible())
        return;
    // A timer already running is not restarted, or steady readings would keep putting the redraw
    // off. The wait is the time one bucket covers, within the limits: 50 ms becomes 200, 9000 ms
    // becomes 2500.
    if (!timer_->isActive())
        timer_->start(int(std::clamp<qint64>(viewSpanMs() / Buckets, MinRefreshMs, MaxRefreshMs)));
}

void PlotPanel::redraw(bool forceStats)
{
    timer_->stop();
    dirty_ = false;
    arrange(); // a range change may have moved a line to another axis
    // The figures go with a redraw, so both are laid out and painted in one pass,
    // but not more than once a second; the timer catches up on the last readings.
    const bool withStats = forceStats || !statsShown_.isValid() || statsShown_.hasExpired(StatsRefreshMs);
    if (withStats) {
        statsTimer_->stop();
        showLines();
    } else if (!statsTimer_->isActive()) {
        // Waits for what is left of the second: 300 ms after the last figures that is 700 ms.
        statsTimer_->start(int(StatsRefreshMs - statsShown_.elapsed()));
    }
    if (tableShown()) {
        // The table alone is shown: the lines wait until the chart is.
        updateTable();
        dirty_ = true;
        return;
    }
    if (!chart_)
        return;
    const Span span = visibleSpan();
    if (span.toMs <= span.fromMs)
        return;
    QList<QPointF> points;
    points.reserve(2 * Buckets + 2);
    // Emptied lines make the axis changes below cheap; each line is then laid out once.
    for (const auto &[s, line] : lines_)
        line->clear();
    axisTime_->setRange(QDateTime::fromMSecsSinceEpoch(span.fromMs), QDateTime::fromMSecsSinceEpoch(span.toMs));
    struct Extent {
        double lo = 0, hi = 0;
        bool any = false;
        int decimals = 0;
    };
    // Keyed by unit as axes_ is: lines sharing an axis are merged into one lowest and highest
    // value and the largest number of decimals.
    std::map<QString, Extent> extents;
    // All lines are traced before any is filled, since an axis needs the extent of each of its
    // lines first. The order is that of shown_ and is used by index below.
    std::vector<QList<QPointF>> traced;
    traced.reserve(std::size_t(shown_.size()));
    for (const Series &s : shown_) {
        points.clear();
        const ReadoutScale scale = data_->scale(s);
        const PlotModel::Stats st = data_->trace(s, span.fromMs, span.toMs, Buckets, &points);
        // In the readout's unit.
        for (QPointF &p : points)
            p.setY(p.y() * scale.perSi);
        Extent &e = extents[scale.unit];
        e.decimals = std::max(e.decimals, scale.decimals);
        if (st.count > 0) {
            // A lowest value of 0.012 in SI units with a factor of 1000 counts as 12 on the axis.
            const double lo = st.min * scale.perSi, hi = st.max * scale.perSi;
            e.lo = e.any ? std::min(e.lo, lo) : lo;
            e.hi = e.any ? std::max(e.hi, hi) : hi;
            e.any = true;
        }
        traced.push_back(points);
    }
    for (const auto &[unit, e] : extents) {
        QValueAxis *axis = valueAxis(unit);
        if (!axis)
            continue;
        // An axis whose lines have no values in the span keeps its range instead of collapsing to
        // zero.
        if (autoscale() && e.any) {
            const auto [lo, hi, step] = RoundRange(e.lo, e.hi);
            // The rounded ends stay identical while the data moves within them, so the exact
            // comparison spares the chart a new layout on most redraws.
            if (axis->min() != lo || axis->max() != hi)
                SetAxisRange(axis, lo, hi, step, e.decimals);
        } else if (!autoscale()) {
            // Held scales keep their range; just the decimals of the labels are worked out again.
            const RoundAxis r = RoundRange(axis->min(), axis->max());
            const int needed = std::max(0, int(-std::floor(std::log10(r.step) + 1e-9)));
            axis->setLabelFormat(QStringLiteral("%.%1f").arg(std::max(e.decimals, needed)));
        }
    }
    // replace() keeps NaN points, which break the line; append() would drop them.
    for (qsizetype i = 0; i < shown_.size(); ++i)
        lines_.at(shown_[i])->replace(traced[std::size_t(i)]);
    // Last, because new axis labels may have moved the plot area.
    drawCursor();
}

void PlotPanel::drawCursor()
{
    if (!cursorLine_)
        return;
    const Span span = visibleSpan();
    if (cursorMs_ < 0 || lines_.empty() || cursorMs_ < span.fromMs || cursorMs_ > span.toMs) {
        cursorLine_->hide();
        return;
    }
    const QRectF area = chart_->plotArea();
    // Linear over the plot area: 15 000 ms into a span of 60 000 is a quarter, so 100 pixels from
    // the left of an area 400 wide.
    const double x = area.left() + area.width() * double(cursorMs_ - span.fromMs) / double(span.toMs - span.fromMs);
    cursorLine_->setLine(x, area.top(), x, area.bottom());
    cursorLine_->show();
}

void PlotPanel::updateTable()
{
    const Span span = visibleSpan();
    table_->update(shown_, span.fromMs, span.toMs);
}

// Readings that came while the panel was hidden only set dirty_; they are drawn here. A held view
// is left as it was.
void PlotPanel::showEvent(QShowEvent *event)
{
    ensureChart();
    QWidget::showEvent(event);
    if (dirty_ && following_)
        refresh();
}

void PlotPanel::savePng(const QString &path)
{
    // Lets a panel that was never shown be saved too.
    ensureChart();
    if (dirty_ && following_)
        refresh();
    const QPixmap picture = ChartViewPlot->grab();
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a throw before
    // that leaves an existing file as it was.
    QSaveFile file(path);
    const QString name = QDir::toNativeSeparators(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Не удалось создать файл \"%1\":\r\n%2").arg(name, file.errorString()));
    if (!picture.save(&file, "PNG") || !file.commit())
        throw Error(QStringLiteral("Ошибка записи в файл \"%1\":\r\n%2").arg(name, file.errorString()));
}

// Needs no chart: it writes the readings themselves, not the lowest and highest of each bucket,
// for the lines and span on view.
void PlotPanel::saveCsv(const QString &path)
{
    const Span span = visibleSpan();
    const QByteArray text = data_->csv(shown_, span.fromMs, span.toMs);
    QSaveFile file(path);
    const QString name = QDir::toNativeSeparators(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Не удалось создать файл \"%1\":\r\n%2").arg(name, file.errorString()));
    // A short write counts as a failure, and commit() is then not reached.
    if (file.write(text) != text.size() || !file.commit())
        throw Error(QStringLiteral("Ошибка записи в файл \"%1\":\r\n%2").arg(name, file.errorString()));
}

// The shared course of both save buttons. Dialog and writing run inside Guarded(), so an Error
// thrown by the write function is left to it.
void PlotPanel::saveAs(const QString &filter, const QString &suffix, void (PlotPanel::*write)(const QString &))
{
    Guarded(prompts_, this, [&] {
        const QString folder = lastFolder_.isEmpty() ? QDir::currentPath() : lastFolder_;
        const QString fileName = prompts_.saveFileName(this, folder, filter, suffix);
        // An empty name means the dialog was cancelled.
        if (fileName.isEmpty())
            return;
        // Kept before writing, so the next dialog opens in this folder even if the write fails;
        // PNG and CSV share it.
        lastFolder_ = QFileInfo(fileName).absolutePath();
        (this->*write)(fileName);
    });
}

void PlotPanel::save() { saveAs(QStringLiteral("рисунки PNG(*.png)"), QStringLiteral("png"), &PlotPanel::savePng); }

void PlotPanel::saveCsvAsked()
{
    saveAs(QStringLiteral("таблицы CSV(*.csv)"), QStringLiteral("csv"), &PlotPanel::saveCsv);
}

} // namespace polvek
