// The bus monitor window: its rows for one KR-40 poll, marked faults, Pause,
// the 10,000-frame ring, the counters, Copy and Save, the filter by address. Frames are built by
// hand; single-precision bit patterns were computed separately.

#include "BusMonitor.h"
#include "FakePrompts.h"
#include "ScreenReader.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace polvek;

namespace {

// The fixed clock the tests count from. Events are placed in milliseconds after it, so expected
// times can be worked out by hand: 227 ms later is 12:34:57.016.
const QTime Start(12, 34, 56, 789);

// A moment `ms` after 12:34:56.789 local time.
qint64 At(qint64 ms) { return QDateTime(QDate(2024, 5, 17), Start).toMSecsSinceEpoch() + ms; }
// Gives the time as the Time column shows it, for the same offset that was handed to Event().
// QTime wraps at midnight, but the offsets used here stay near 25 seconds, so the date in At()
// never matters.
QString TimeText(qint64 ms) { return Start.addMSecs(int(ms)).toString(QStringLiteral("hh:mm:ss.zzz")); }

// Builds one event as the monitor would receive it. fromHex() skips the spaces, so the bytes can
// be written as they appear in the Bytes column, and an empty string gives an event without bytes.
// A replyMs of -1 means that there is no reply time, as for requests, left-over bytes and a lost
// line.
WireEvent Event(WireEvent::Kind kind, const char *hex, qint64 ms, int replyMs = -1)
{
    WireEvent e;
    e.kind = kind;
    e.bytes = QByteArray::fromHex(hex);
    e.timeMs = At(ms);
    e.replyMs = replyMs;
    return e;
}

// One KR-40 poll at address 1, status 0x0535 (AC, so frequency and power
// factor are read too): P 22.5, U 220, I 0.125, Cos 0.75, F 50. Each request
// 50 ms after the last, each reply 27 ms after its request.
QList<WireEvent> Kr40Poll(qint64 t0 = 0)
{
    // The fourth byte, 00 to 04, chooses the quantity read. The last byte but one is the low byte
    // of the sum of the bytes after the leading 10: 01 + 52 + 04 gives 57. Change a byte and the
    // sum must follow.
    const char *requests[] = {"10 01 52 00 00 00 00 00 00 53 16", "10 01 52 01 00 00 00 00 00 54 16", "10 01 52 02 00 00 00 00 00 55 16",
                              "10 01 52 03 00 00 00 00 00 56 16", "10 01 52 04 00 00 00 00 00 57 16"};
    // Status and value come low byte first: 35 05 is 0x0535 and 00 00 B4 41 is 0x41B40000, which
    // is 22.5. The sum works as in the requests: 01 + 52 + 35 + 05 + B4 + 41 is 0x182, so 82 is
    // sent.
    const char *replies[] = {"10 01 52 35 05 00 00 B4 41 00 00 82 16", "10 01 52 35 05 00 00 5C 43 00 00 2C 16",
                             "10 01 52 35 05 00 00 00 3E 00 00 CB 16", "10 01 52 35 05 00 00 40 3F 00 00 0C 16",
                             "10 01 52 35 05 00 00 48 42 00 00 17 16"};
    QList<WireEvent> events;
    // Requests and replies alternate, so request i lands in row 2i and its reply in row 2i + 1.
    // The last reply comes at t0 + 227.
    for (int i = 0; i < 5; ++i) {
        events << Event(WireEvent::Sent, requests[i], t0 + 50 * i);
        events << Event(WireEvent::Received, replies[i], t0 + 50 * i + 27, 27);
    }
    return events;
}

QString Cell(const QAbstractItemModel *m, int row, int column) { return m->data(m->index(row, column)).toString(); }

// Joins the cells of a row with tabs, which is also the form Copy and Save must produce. The tests
// can therefore compare the clipboard, the file and the table directly.
QString Line(const QAbstractItemModel *m, int row)
{
    QStringList cells;
    for (int c = 0; c < m->columnCount(); ++c)
        cells << Cell(m, row, c);
    return cells.join(QLatin1Char('\t'));
}

// Prompts stands before the monitor because the monitor is built with a reference to it: members
// are constructed in this order and destroyed in reverse, so the prompts outlive the window. A
// test that doesn't call show() has no refresh timer running and must call refresh() itself.
struct Fixture {
    FakePrompts prompts;
    BusMonitor monitor{prompts};
    FrameTableModel *model() { return monitor.model(); }
    QScrollBar *bar() { return monitor.TableFrames->verticalScrollBar(); }
    void show()
    {
        // A fixed, low height makes a couple of hundred rows overflow the table, which the scroll
        // bar checks depend on.
        monitor.resize(800, 300);
        monitor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    }
};

} // namespace

// Qt Test calls the private slots in the order they are declared, and a slot with a matching _data
// slot runs once for each row of that table. Tests build their own Fixture, so no rows or counters
// pass from one to the next. The clipboard is shared by the whole program, which is why it is
// cleared before a copy is checked.
class TestMonitor : public QObject {
    Q_OBJECT

private slots:
    // Numbers formatted through the default locale then have a decimal point, as in 22.5, whatever
    // the settings of the machine.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    void kr40Poll_data();
    void kr40Poll();
    void faultsAreMarked_data();
    void faultsAreMarked();

    void pauseKeepsCounting();
    void ring_data();
    void ring();
    void ringWhilePaused();

    void counters();
    void copyAndSaveGiveTheSameColumns();
    void filterByAddress_data();
    void filterByAddress();
    void filterWhilePaused();
    void addressList();
    void saveFailureIsReported();

    void controls_data();
    void controls();
    void shortcutsWork();
    void timerRunsOnlyWhileShown();
};

void TestMonitor::kr40Poll_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<QString>("text");

    // The five replies carry the same status word and the same 27 ms, so their texts differ only
    // in the quantity between these two parts.
    const QString reply = QStringLiteral("ответ за 27 мс: состояние 0535, ");
    const QString status = QStringLiteral("; KR-40, I 100 mA, U 1000 V, AC, F и Cos есть");
    QTest::newRow("R 0") << 0 << "12:34:56.789" << "→" << "10 01 52 00 00 00 00 00 00 53 16"
                         << "R чтение: состояние и основная величина, адрес 1";
    QTest::newRow("power") << 1 << "12:34:56.816" << "←" << "10 01 52 35 05 00 00 B4 41 00 00 82 16"
                           << reply + "мощность 22.5 (single 0x41B40000)" + status;
    QTest::newRow("R 1") << 2 << "12:34:56.839" << "→" << "10 01 52 01 00 00 00 00 00 54 16" << "R чтение: напряжение, адрес 1";
    QTest::newRow("voltage") << 3 << "12:34:56.866" << "←" << "10 01 52 35 05 00 00 5C 43 00 00 2C 16"
                             << reply + "напряжение 220 (single 0x435C0000)" + status;
    QTest::newRow("R 2") << 4 << "12:34:56.889" << "→" << "10 01 52 02 00 00 00 00 00 55 16" << "R чтение: ток, адрес 1";
    QTest::newRow("current") << 5 << "12:34:56.916" << "←" << "10 01 52 35 05 00 00 00 3E 00 00 CB 16"
                             << reply + "ток 0.125 (single 0x3E000000)" + status;
    QTest::newRow("R 3") << 6 << "12:34:56.939" << "→" << "10 01 52 03 00 00 00 00 00 56 16"
                         << "R чтение: коэффициент мощности, адрес 1";
    QTest::newRow("power factor") << 7 << "12:34:56.966" << "←" << "10 01 52 35 05 00 00 40 3F 00 00 0C 16"
                                  << reply + "коэффициент мощности 0.75 (single 0x3F400000)" + status;
    QTest::newRow("R 4") << 8 << "12:34:56.989" << "→" << "10 01 52 04 00 00 00 00 00 57 16" << "R чтение: частота, адрес 1";
    // The last reply crosses a full second: 789 + 227 = 1016 ms, so the time reads 57.016.
    QTest::newRow("frequency") << 9 << "12:34:57.016" << "←" << "10 01 52 35 05 00 00 48 42 00 00 17 16"
                               << reply + "частота 50 (single 0x42480000)" + status;
}

void TestMonitor::kr40Poll()
{
    QFETCH(int, row);
    QFETCH(QString, time);
    QFETCH(QString, direction);
    QFETCH(QString, bytes);
    QFETCH(QString, text);

    Fixture f;
    f.monitor.addBatch(Kr40Poll());
    QCOMPARE(f.model()->rowCount(), 0); // shown at the next refresh, not frame by frame
    // The window isn't shown here, so its timer is idle and the waiting frames come into the model
    // through this call.
    f.monitor.refresh();
    const QAbstractItemModel *m = f.model();
    QCOMPARE(m->rowCount(), 10);
    QCOMPARE(Cell(m, row, FrameTableModel::ColumnTime), time);
    QCOMPARE(Cell(m, row, FrameTableModel::ColumnDirection), direction);
    QCOMPARE(Cell(m, row, FrameTableModel::ColumnBytes), bytes);
    QCOMPARE(Cell(m, row, FrameTableModel::ColumnText), text);
    // An invalid background means the row has no fault colour. Ordinary requests and replies must
    // stay unmarked.
    QVERIFY(!m->data(m->index(row, 0), Qt::BackgroundRole).isValid());
}

void TestMonitor::faultsAreMarked_data()
{
    // The kind travels through the table as an int and is cast back to WireEvent::Kind in the
    // test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("replyMs");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("text");

    // The text sets the bytes received against the full length of a reply: 5 arrived of the 13
    // that a KR-40 reply has.
    QTest::newRow("short") << int(WireEvent::Short) << QByteArray::fromHex("10 01 52 35 05") << 153 << "←"
                           << "короткий ответ: 5 из 13 байт за 153 мс";
    QTest::newRow("missing") << int(WireEvent::Missing) << QByteArray() << 153 << "←" << "нет ответа за 153 мс";
    // The length is right, but the first byte is 90 instead of 10. The frame is therefore reported
    // as bad and not as short.
    QTest::newRow("bad") << int(WireEvent::Bad) << QByteArray::fromHex("90 01 52 35 05 00 00 B4 41 00 00 82 16") << 40 << "←"
                         << "негодный ответ за 40 мс: не ответ на этот запрос";
    // Left-over bytes answer no request, so there is no reply time and the text gives just their
    // number.
    QTest::newRow("discarded") << int(WireEvent::Discarded) << QByteArray::fromHex("16 00 10") << -1 << "←" << "отброшены лишние байты: 3";
    QTest::newRow("lost") << int(WireEvent::Lost) << QByteArray() << -1 << "—" << "связь потеряна";
}

void TestMonitor::faultsAreMarked()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(int, replyMs);
    QFETCH(QString, direction);
    QFETCH(QString, text);

    Fixture f;
    f.monitor.add(Event(WireEvent::Sent, "10 01 52 00 00 00 00 00 00 53 16", 0));
    // The bytes are set afterwards because the data row already holds them as raw bytes, while
    // Event() takes hex text.
    WireEvent e = Event(WireEvent::Kind(kind), "", 153, replyMs);
    e.bytes = bytes;
    f.monitor.add(e);
    f.monitor.refresh();
    const QAbstractItemModel *m = f.model();
    QCOMPARE(m->rowCount(), 2);
    QCOMPARE(Cell(m, 1, FrameTableModel::ColumnDirection), direction);
    // Events without bytes must leave this cell empty, which is also what toHex() gives for an
    // empty array.
    QCOMPARE(Cell(m, 1, FrameTableModel::ColumnBytes), QString::fromLatin1(bytes.toHex(' ').toUpper()));
    QCOMPARE(Cell(m, 1, FrameTableModel::ColumnText), text);
    // In a colour as well as in words, on every column; the request above is not marked.
    for (int c = 0; c < m->columnCount(); ++c)
        QVERIFY(m->data(m->index(1, c), Qt::BackgroundRole).value<QColor>().isValid());
    QVERIFY(!m->data(m->index(0, 0), Qt::BackgroundRole).isValid());
}

void TestMonitor::pauseKeepsCounting()
{
    Fixture f;
    f.show();
    // Twenty polls of ten frames make 200 rows. Polls start 200 ms apart but last 227 ms, so the
    // times step back a little where one poll follows another; rows are in order of arrival.
    for (int poll = 0; poll < 20; ++poll)
        f.monitor.addBatch(Kr40Poll(poll * 200));
    f.monitor.refresh();
    QCOMPARE(f.model()->rowCount(), 200);
    // Without this the next check would prove nothing: in a table that needs no scrolling both
    // value and maximum are 0.
    QVERIFY(f.bar()->maximum() > 0);
    QCOMPARE(f.bar()->value(), f.bar()->maximum());

    f.monitor.setPaused(true);
    const int position = f.bar()->value();
    const QString last = Line(f.model(), 199);
    // Five more polls arrive during the pause: 50 frames that must wait, with 25 more requests and
    // 25 more replies that must be counted at once.
    for (int poll = 20; poll < 25; ++poll)
        f.monitor.addBatch(Kr40Poll(poll * 200));
    f.monitor.refresh();
    QCOMPARE(f.model()->rowCount(), 200);
    QCOMPARE(f.bar()->value(), position);
    QCOMPARE(Line(f.model(), 199), last);
    // 25 polls of five requests, although the list still shows only 20 polls.
    QCOMPARE(f.monitor.counters().requests, 125);
    QCOMPARE(f.monitor.counters().replies, 125);
    // The space after 125 keeps a longer number, such as 1250, from matching.
    QVERIFY2(f.monitor.LabelCounters->text().startsWith(QStringLiteral("Запросов: 125 ")), qPrintable(f.monitor.LabelCounters->text()));
    QCOMPARE(f.monitor.LabelFrames->text(), QStringLiteral("Кадров: 200, ждут показа: 50"));
    // A screen reader reads the counts as they are shown.
    QCOMPARE(screenreader::Name(f.monitor.LabelFrames), f.monitor.LabelFrames->text());
    QCOMPARE(screenreader::TextsNotRead(&f.monitor).join(u'\n'), QString());

    // Going on shows what was kept, and the list follows its end again.
    f.monitor.setPaused(false);
    // There is no refresh() before this check: ending the pause must itself bring in the 50
    // waiting frames.
    QCOMPARE(f.model()->rowCount(), 250);
    // The last frame of poll 24 is at 4800 + 227 = 5027 ms, that is 12:35:01.816.
    QCOMPARE(Cell(f.model(), 249, FrameTableModel::ColumnTime), TimeText(24 * 200 + 227));
    QCOMPARE(f.bar()->value(), f.bar()->maximum());
    QCOMPARE(f.monitor.LabelFrames->text(), QStringLiteral("Кадров: 250"));

    // Scrolled away from the end, the list stays where the user put it.
    f.bar()->setValue(0);
    f.monitor.addBatch(Kr40Poll(25 * 200));
    f.monitor.refresh();
    QCOMPARE(f.model()->rowCount(), 260);
    QCOMPARE(f.bar()->value(), 0);
}

void TestMonitor::ring_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("batch"); // frames between two refreshes
    QTest::addColumn<int>("first"); // number of the frame in row 0

    // The first row is count minus capacity: 10,000 frames just fit and row 0 is frame 0, while
    // 25,003 frames leave 15,003 as the oldest. The same totals come in several batch sizes,
    // because a batch larger than the ring has to drop frames that were never shown.
    QTest::newRow("10000") << 10000 << 1000 << 0;
    QTest::newRow("10001 drops the oldest") << 10001 << 1000 << 1;
    QTest::newRow("10001 in one batch") << 10001 << 10001 << 1;
    QTest::newRow("25003 in odd batches") << 25003 << 777 << 15003;
    QTest::newRow("25003 in one batch") << 25003 << 25003 << 15003;
}

void TestMonitor::ring()
{
    QFETCH(int, count);
    QFETCH(int, batch);
    QFETCH(int, first);

    Fixture f;
    QList<WireEvent> events;
    for (int i = 0; i < count; ++i) {
        // Frame i is told apart by its time: i ms after the start.
        events << Event(WireEvent::Sent, "10 01 52 00 00 00 00 00 00 53 16", i);
        // The second condition hands over the remainder. With 25,003 frames in batches of 777 the
        // last batch has 139 frames, and without it they would be lost.
        if (events.size() == batch || i == count - 1) {
            f.monitor.addBatch(events);
            f.monitor.refresh();
            events.clear();
        }
    }
    QCOMPARE(f.model()->rowCount(), FrameTableModel::Capacity);
    QCOMPARE(f.model()->kept(), qint64(FrameTableModel::Capacity));
    // Both ends and the second row are checked, so a ring that starts at the wrong place shows up.
    // For 25,003 frames these rows are 15003, 15004 and 25002.
    QCOMPARE(Cell(f.model(), 0, FrameTableModel::ColumnTime), TimeText(first));
    QCOMPARE(Cell(f.model(), 1, FrameTableModel::ColumnTime), TimeText(first + 1));
    QCOMPARE(Cell(f.model(), FrameTableModel::Capacity - 1, FrameTableModel::ColumnTime), TimeText(count - 1));
    // The counters don't shrink with the ring: frames that have dropped out of the list still
    // count.
    QCOMPARE(f.monitor.counters().requests, count);
}

void TestMonitor::ringWhilePaused()
{
    Fixture f;
    for (int i = 0; i < FrameTableModel::Capacity; ++i)
        f.monitor.add(Event(WireEvent::Sent, "10 01 52 00 00 00 00 00 00 53 16", i));
    f.monitor.refresh();
    f.monitor.setPaused(true);
    for (int i = FrameTableModel::Capacity; i < FrameTableModel::Capacity + 5; ++i)
        f.monitor.add(Event(WireEvent::Sent, "10 01 52 00 00 00 00 00 00 53 16", i));
    // The ring holds 10,000 frames even in a pause: the oldest leave the list, nothing new comes in.
    f.monitor.refresh();
    // Frames 0 to 4 have made room for the five new ones, which wait. That leaves frames 5 to
    // 9999, or 9,995 rows, the last of them in row 9994.
    QCOMPARE(f.model()->rowCount(), FrameTableModel::Capacity - 5);
    QCOMPARE(Cell(f.model(), 0, FrameTableModel::ColumnTime), TimeText(5));
    QCOMPARE(Cell(f.model(), FrameTableModel::Capacity - 6, FrameTableModel::ColumnTime), TimeText(FrameTableModel::Capacity - 1));
    f.monitor.setPaused(false);
    // The five waiting frames fill the list up again, ending with frame 10004.
    QCOMPARE(f.model()->rowCount(), FrameTableModel::Capacity);
    QCOMPARE(Cell(f.model(), FrameTableModel::Capacity - 1, FrameTableModel::ColumnTime), TimeText(FrameTableModel::Capacity + 4));
}

void TestMonitor::counters()
{
    Fixture f;
    const char *r0 = "10 01 52 00 00 00 00 00 00 53 16";
    const char *reply = "10 01 52 35 05 00 00 B4 41 00 00 82 16";
    // Five requests: a reply in 27 ms, none, 5 bytes, a garbled one, a reply in 32 ms; left-overs once; then the line fails.
    f.monitor.addBatch({Event(WireEvent::Sent, r0, 0), Event(WireEvent::Received, reply, 27, 27), Event(WireEvent::Sent, r0, 200),
                        Event(WireEvent::Missing, "", 353, 153), Event(WireEvent::Sent, r0, 400),
                        Event(WireEvent::Short, "10 01 52 35 05", 553, 153), Event(WireEvent::Sent, r0, 600),
                        Event(WireEvent::Bad, "90 01 52 35 05 00 00 B4 41 00 00 82 16", 640, 40), Event(WireEvent::Discarded, "16", 800),
                        Event(WireEvent::Sent, r0, 801), Event(WireEvent::Received, reply, 833, 32), Event(WireEvent::Lost, "", 1000)});
    f.monitor.refresh();
    // The mean covers the two full replies: (27 + 32) / 2 = 29.5. The 153 ms waits and the 40 ms
    // of the bad reply stay out of it. The single time shown is that of the latest reply, 32 ms.
    QCOMPARE(f.monitor.LabelCounters->text(), QStringLiteral("Запросов: 5   Ответов: 2   Нет ответа: 1   Коротких: 1   Негодных: 1   "
                                                             "Отброшено: 1   Потерь связи: 1\nВремя ответа: 32 мс, среднее 29.5 мс"));
    QCOMPARE(f.model()->rowCount(), 12);

    // Listeners must hear of the reset exactly once for one click.
    QSignalSpy reset(&f.monitor, &BusMonitor::countersReset);
    f.monitor.ButtonResetCounters->click();
    QCOMPARE(reset.count(), 1);
    QVERIFY(f.monitor.counters() == LinkCounters());
    QCOMPARE(f.monitor.LabelCounters->text(), QStringLiteral("Запросов: 0   Ответов: 0   Нет ответа: 0   Коротких: 0   Негодных: 0   "
                                                             "Отброшено: 0   Потерь связи: 0\nВремя ответа: —"));
    QCOMPARE(f.model()->rowCount(), 12); // the rows are not the counters

    // Counts taken over from elsewhere go on from there.
    LinkCounters seed;
    seed.requests = 40;
    seed.missing = 3;
    f.monitor.setCounters(seed);
    f.monitor.add(Event(WireEvent::Sent, r0, 2000));
    f.monitor.add(Event(WireEvent::Missing, "", 2153, 153));
    // Read without a refresh(): add() counts straight away, and only the display waits.
    QCOMPARE(f.monitor.counters().requests, 41);
    QCOMPARE(f.monitor.counters().missing, 4);
}

void TestMonitor::copyAndSaveGiveTheSameColumns()
{
    Fixture f;
    f.monitor.addBatch(Kr40Poll());
    f.monitor.addBatch({Event(WireEvent::Sent, "10 01 52 00 00 00 00 00 00 53 16", 300),
                        Event(WireEvent::Short, "10 01 52 35 05", 453, 153)});
    f.monitor.refresh();
    const QAbstractItemModel *m = f.model();
    QCOMPARE(m->rowCount(), 12);

    QItemSelectionModel *selection = f.monitor.TableFrames->selectionModel();
    // Selected out of order on purpose. The copy must follow the order of the table: 1, 3, 11.
    for (int row : {11, 1, 3})
        selection->select(m->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QGuiApplication::clipboard()->clear();
    f.monitor.copySelected();
    const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    // Each copied row ends with a line feed, so the split leaves an empty string after the last
    // one.
    QCOMPARE(copied, (QStringList{Line(m, 1), Line(m, 3), Line(m, 11), QString()}));
    QCOMPARE(copied[0].split(QLatin1Char('\t')),
             (QStringList{"12:34:56.816", "←", "10 01 52 35 05 00 00 B4 41 00 00 82 16",
                          "ответ за 27 мс: состояние 0535, мощность 22.5 (single 0x41B40000); KR-40, I 100 mA, U 1000 V, AC, F и Cos есть"}));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The fake prompt answers the request for a file name with this path, so no dialog opens.
    f.prompts.saveAnswer = dir.filePath(QStringLiteral("monitor.txt"));
    f.monitor.ButtonSave->click();
    QVERIFY(f.prompts.texts("error").isEmpty());
    QFile file(f.prompts.saveAnswer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file is UTF-8 with CR LF line ends, unlike the clipboard, which has bare line feeds.
    // Twelve ended rows split into 13 parts, the last one empty.
    const QStringList saved = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    QCOMPARE(saved.size(), 13);
    QCOMPARE(saved.last(), QString());
    for (int row = 0; row < 12; ++row)
        QCOMPARE(saved[row], Line(m, row));
    QCOMPARE(saved[1], copied[0]);
    QCOMPARE(saved[11], copied[2]);

    // Cancelled: nothing written, nothing said.
    f.prompts.saveAnswer.clear();
    f.prompts.clear();
    f.monitor.save();
    QCOMPARE(f.prompts.texts("save").size(), 1);
    QVERIFY(f.prompts.texts("error").isEmpty());
}

namespace {

// Two instruments on one line: bytes left over before anything was sent, a
// KR-40 at 1 polled, a silent KR-11 at 2 asked twice, the KR-40 again with a
// short reply, then the line lost.
QList<WireEvent> TwoInstruments()
{
    const char *r01 = "10 01 52 00 00 00 00 00 00 53 16";
    const char *r02 = "10 02 52 00 00 00 00 00 00 54 16";
    return {Event(WireEvent::Discarded, "55 AA", 0),
            Event(WireEvent::Sent, r01, 10),
            Event(WireEvent::Received, "10 01 52 35 05 00 00 B4 41 00 00 82 16", 37, 27),
            Event(WireEvent::Sent, r02, 60),
            Event(WireEvent::Missing, "", 213, 153),
            Event(WireEvent::Discarded, "16", 220),
            Event(WireEvent::Sent, r02, 230),
            Event(WireEvent::Missing, "", 383, 153),
            Event(WireEvent::Sent, r01, 400),
            Event(WireEvent::Short, "10 01 52", 553, 153),
            Event(WireEvent::Lost, "", 600)};
}

} // namespace

void TestMonitor::filterByAddress_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QList<int>>("events"); // indices into TwoInstruments()
    // The address -1 stands for no filter. Event 0 came before any request and belongs to no
    // address, so it appears only here.
    QTest::newRow("все") << -1 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    QTest::newRow("KR-40 at 1") << 1 << QList<int>{1, 2, 8, 9, 10};
    // The left-over byte of event 5 goes to 2, the address asked just before it. The lost line,
    // event 10, concerns everyone and is shown for every address.
    QTest::newRow("KR-11 at 2") << 2 << QList<int>{3, 4, 5, 6, 7, 10};
    // Address 7 isn't among the addresses given to the window, yet it can be chosen and must then
    // appear in the box.
    QTest::newRow("nobody at 7") << 7 << QList<int>{10};
}

// The rows shown for an address are those of the whole line's list that
// belong to it, in the same words; Copy and Save take just those; the
// counters still count the whole line.
void TestMonitor::filterByAddress()
{
    QFETCH(int, address);
    QFETCH(QList<int>, events);
    // A second, unfiltered monitor supplies the expected rows, so a filter that changed the
    // wording would be noticed as well as one that picked the wrong frames.
    Fixture all;
    all.monitor.addBatch(TwoInstruments());
    all.monitor.refresh();
    Fixture f;
    f.monitor.setAddresses({1, 2});
    f.monitor.addBatch(TwoInstruments());
    f.monitor.refresh();
    // The filter is set after the frames are in the list, and the rows must change without another
    // refresh().
    f.monitor.setAddressShown(address);
    QCOMPARE(f.monitor.addressShown(), address);
    QCOMPARE(f.monitor.ComboBoxAddress->currentData().toInt(), address);

    QStringList expected;
    for (int e : events)
        expected << Line(all.model(), e);
    const FrameTableModel *m = f.model();
    QStringList shown;
    for (int row = 0; row < m->rowCount(); ++row)
        shown << Line(m, row);
    QCOMPARE(shown, expected);
    QCOMPARE(f.monitor.LabelFrames->text(), QStringLiteral("Кадров: %1").arg(events.size()));
    // Whatever address is chosen, the four requests of both instruments are counted, with one
    // reply, two missing and one short.
    QVERIFY2(f.monitor.LabelCounters->text().startsWith(QStringLiteral("Запросов: 4   Ответов: 1   Нет ответа: 2   Коротких: 1")),
             qPrintable(f.monitor.LabelCounters->text()));

    f.monitor.TableFrames->selectAll();
    QGuiApplication::clipboard()->clear();
    f.monitor.copySelected();
    QCOMPARE(QGuiApplication::clipboard()->text(), expected.join(u'\n') + u'\n');
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    f.prompts.saveAnswer = dir.filePath(QStringLiteral("monitor.txt"));
    f.monitor.save();
    QFile file(f.prompts.saveAnswer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), expected.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));

    // Back to every frame: the whole list again.
    f.monitor.setAddressShown(-1);
    QCOMPARE(f.model()->rowCount(), 11);
}

// Paused, frames of the address chosen wait, and only those are counted as
// waiting; choosing another address chooses again among the frames shown.
void TestMonitor::filterWhilePaused()
{
    Fixture f;
    f.show();
    // The lost line would be shown for both addresses and so add one to each number below.
    const QList<WireEvent> events = TwoInstruments().mid(0, 10); // the line stays
    f.monitor.addBatch(events);
    f.monitor.refresh();
    f.monitor.setAddressShown(2);
    f.monitor.setPaused(true);
    QList<WireEvent> more;
    for (const WireEvent &e : events)
        more << WireEvent(e);
    // The second round is the same traffic one second later, so its frames can be told apart by
    // their times.
    for (WireEvent &e : more)
        e.timeMs += 1000;
    f.monitor.addBatch(more);
    f.monitor.refresh();
    // Events 3 to 7 of the first round are shown, and the same five of the second round wait.
    QCOMPARE(f.model()->rowCount(), 5);
    QCOMPARE(f.monitor.LabelFrames->text(), QStringLiteral("Кадров: 5, ждут показа: 5"));
    f.monitor.setAddressShown(1);
    // Events 1, 2, 8 and 9 of the first round. The choice is made again among frames already
    // shown, without letting in those that wait.
    QCOMPARE(f.model()->rowCount(), 4);
    // The bytes left over at the start of the second round follow a request to 1.
    QCOMPARE(f.monitor.LabelFrames->text(), QStringLiteral("Кадров: 4, ждут показа: 5"));
    f.monitor.setPaused(false);
    QCOMPARE(f.model()->rowCount(), 9);
    // The four shown and five waiting frames make nine. The last is the short reply at 553 + 1000
    // ms.
    QCOMPARE(Cell(f.model(), 8, FrameTableModel::ColumnTime), TimeText(1553));
}

// "Адрес" offers "все" and the addresses on the line, in order; an address
// chosen stays offered after it left the line, until another is chosen. It
// is chosen from the keyboard and read with the address it shows.
void TestMonitor::addressList()
{
    Fixture f;
    f.show();
    QComboBox *box = f.monitor.ComboBoxAddress;
    auto items = [box] {
        QStringList list;
        for (int i = 0; i < box->count(); ++i)
            list << box->itemText(i);
        return list;
    };
    // Given out of order on purpose; the box must sort them.
    f.monitor.setAddresses({9, 3});
    QCOMPARE(items(), (QStringList{"все", "3", "9"}));
    QCOMPARE(box->currentText(), QStringLiteral("все"));

    // Key presses reach the box reliably only when its window is active and the box has the focus.
    QApplication::setActiveWindow(&f.monitor);
    QVERIFY(QTest::qWaitForWindowActive(&f.monitor));
    box->setFocus();
    // The first press moves from "все" to 3, the second to 9.
    QTest::keyClick(box, Qt::Key_Down);
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(f.monitor.addressShown(), 9);
    QCOMPARE(screenreader::Line(QAccessible::queryAccessibleInterface(box)), QStringLiteral("combo box \"9\" labelled \"Адрес\" = 9"));

    // Address 9 has left the line but is still chosen, so it keeps its sorted place between 3 and
    // 17.
    f.monitor.setAddresses({3, 17});
    QCOMPARE(items(), (QStringList{"все", "3", "9", "17"}));
    QCOMPARE(box->currentText(), QStringLiteral("9"));
    QCOMPARE(f.monitor.addressShown(), 9);
    // Home goes to the first item, "все", which gives up address 9. The next setAddresses() then
    // no longer offers it.
    QTest::keyClick(box, Qt::Key_Home);
    QCOMPARE(f.monitor.addressShown(), -1);
    f.monitor.setAddresses({3, 17});
    QCOMPARE(items(), (QStringList{"все", "3", "17"}));
}

void TestMonitor::saveFailureIsReported()
{
    Fixture f;
    f.monitor.addBatch(Kr40Poll());
    QTemporaryDir dir;
    // The folder doesn't exist inside the new temporary one, so the file can't be created on any
    // platform.
    f.prompts.saveAnswer = dir.filePath(QStringLiteral("no-such-folder/monitor.txt"));
    f.monitor.save();
    const QStringList errors = f.prompts.texts("error");
    QCOMPARE(errors.size(), 1);
    // Only the beginning is compared, so the rest of the message may vary.
    QVERIFY2(errors[0].startsWith(QStringLiteral("Не удалось создать файл")), qPrintable(errors[0]));
}

void TestMonitor::controls_data()
{
    // Controls are looked up by object name, so renaming one in the window means changing it here
    // too.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::newRow("Pause") << "ButtonPause" << QKeySequence(Qt::CTRL | Qt::Key_P);
    QTest::newRow("Clear") << "ButtonClear" << QKeySequence(Qt::CTRL | Qt::Key_L);
    QTest::newRow("Copy") << "ButtonCopy" << QKeySequence(QKeySequence::Copy);
    QTest::newRow("Save") << "ButtonSave" << QKeySequence(QKeySequence::Save);
    QTest::newRow("Reset") << "ButtonResetCounters" << QKeySequence(Qt::CTRL | Qt::Key_R);
    // The table and the address box are not push buttons. Their empty shortcuts are never
    // compared, and just the tool tip, the accessible name and the Tab key are checked for them.
    QTest::newRow("table") << "TableFrames" << QKeySequence();
    QTest::newRow("address") << "ComboBoxAddress" << QKeySequence();
}

void TestMonitor::controls()
{
    QFETCH(QString, name);
    QFETCH(QKeySequence, shortcut);
    Fixture f;
    auto *w = f.monitor.findChild<QWidget *>(name);
    QVERIFY(w);
    QVERIFY(!w->toolTip().isEmpty());
    QVERIFY(!w->accessibleName().isEmpty());
    QVERIFY(w->focusPolicy() & Qt::TabFocus);
    if (auto *b = qobject_cast<QPushButton *>(w)) {
        QCOMPARE(b->shortcut(), shortcut);
        // The tool tip must name the shortcut as the platform writes it, so that the user can find
        // it.
        QVERIFY2(b->toolTip().contains(shortcut.toString(QKeySequence::NativeText)), qPrintable(b->toolTip()));
    }
}

void TestMonitor::shortcutsWork()
{
    Fixture f;
    f.show();
    // Qt delivers shortcuts to the active window, so the test waits for that before sending keys.
    QApplication::setActiveWindow(&f.monitor);
    QVERIFY(QTest::qWaitForWindowActive(&f.monitor));
    f.monitor.TableFrames->setFocus();
    f.monitor.addBatch(Kr40Poll());
    f.monitor.refresh();

    // A button's shortcut clicks it the way animateClick() does, a moment later.
    QTest::keyClick(&f.monitor, Qt::Key_P, Qt::ControlModifier);
    // The click comes a moment after the key, so these checks keep trying for a while instead of
    // looking once. The second press must wait for the first to take effect, or the two could not
    // be told apart.
    QTRY_VERIFY(f.monitor.paused());
    QTest::keyClick(&f.monitor, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY(!f.monitor.paused());

    f.monitor.TableFrames->selectRow(2);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(f.monitor.TableFrames, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), Line(f.model(), 2) + QLatin1Char('\n'));

    QSignalSpy reset(&f.monitor, &BusMonitor::countersReset);
    QTest::keyClick(&f.monitor, Qt::Key_R, Qt::ControlModifier);
    QTRY_COMPARE(reset.count(), 1);

    // Clear comes last because it empties the list that the copy above needs.
    QTest::keyClick(&f.monitor, Qt::Key_L, Qt::ControlModifier);
    QTRY_COMPARE(f.model()->rowCount(), 0);
}

void TestMonitor::timerRunsOnlyWhileShown()
{
    Fixture f;
    auto *timer = f.monitor.findChild<QTimer *>(QStringLiteral("TimerRefresh"));
    QVERIFY(timer);
    // A window that was never shown must not spend time on refreshing. The tests that don't show
    // it rely on this: nothing enters the model until they call refresh().
    QVERIFY(!timer->isActive());
    f.show();
    QVERIFY(timer->isActive());
    // At most half a second, so new frames appear at least twice a second while the window is
    // open.
    QVERIFY(timer->interval() <= 500);
    f.monitor.hide();
    QVERIFY(!timer->isActive());
}

// Makes the main function with a QApplication, which the widgets need. The moc output is included
// after it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestMonitor)
#include "test_monitor.moc"
