// The instrument table's model over a session with no window: checked by Qt's
// model tester through every change of the list and a run, and reporting only
// the cells whose text changed.
#include "InstrumentModel.h"
#include "Instrument.h"
#include "MemoryLine.h"
#include "Session.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace polvek;

namespace {

QList<int> Rows(const InstrumentModel &m)
{
    QList<int> list;
    for (int row = 0; row < m.rowCount(); ++row)
        list << m.index(row, InstrumentModel::ColumnAddress).data(InstrumentModel::AddressRole).toInt();
    return list;
}

QString Cell(const InstrumentModel &m, int address, int column)
{
    return m.index(m.rowOf(address), column).data().toString();
}

// A KR-40 at 5 and a KR-11 at 3 on an in-memory line, with held values.
struct Line {
    Line() : kr40(7, 5), kr11(0, 3)
    {
        kr40.hold(0, 40);
        kr11.hold(0, 12.5);
        line.addInstrument(&kr40);
        line.addInstrument(&kr11);
        session = std::make_unique<Session>(line);
    }
    bool start()
    {
        QSignalSpy started(session.get(), &Session::started);
        session->start(QStringLiteral("ttyMEM0"));
        if (!started.wait(10000) || started.front().at(1).toInt() < 0)
            return false;
        session->beginPolling();
        return true;
    }
    sim::Instrument kr40;
    sim::Instrument kr11;
    sim::MemoryLine line;
    std::unique_ptr<Session> session;
};

} // namespace

class TestInstrumentModel : public QObject {
    Q_OBJECT
private slots:
    // Rows follow the session's list as instruments come, go, move and are
    // put in another order, and through a run; the tester checks every signal.
    void followsTheSession()
    {
        Line l;
        InstrumentModel m(*l.session);
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(m.rowCount(), 0);
        QCOMPARE(m.columnCount(), int(InstrumentModel::ColumnCount));
        l.session->setAddresses({5});
        l.session->addInstrument(3);
        l.session->addInstrument(9);
        QCOMPARE(Rows(m), (QList<int>{5, 3, 9}));
        l.session->retarget(3, 4); // in its place
        QCOMPARE(Rows(m), (QList<int>{5, 4, 9}));
        l.session->removeInstrument(5);
        QCOMPARE(Rows(m), (QList<int>{4, 9}));
        l.session->setAddresses({9, 4, 3}); // another order: the rows start over
        QCOMPARE(Rows(m), (QList<int>{9, 4, 3}));
        l.session->setAddresses({5, 3});
        QCOMPARE(Rows(m), (QList<int>{5, 3}));
        QCOMPARE(Cell(m, 3, InstrumentModel::ColumnState), QStringLiteral("остановлен"));

        QVERIFY(l.start());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 3, InstrumentModel::ColumnModel), QStringLiteral("KR-11"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 5, InstrumentModel::ColumnModel), QStringLiteral("KR-40"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 3, InstrumentModel::ColumnReading),
                                  QStringLiteral("12") + QLocale().decimalPoint() + QStringLiteral("5000 mA"), 10000);
        QCOMPARE(Cell(m, 3, InstrumentModel::ColumnState), QStringLiteral("на связи"));
        QVERIFY(!m.index(m.rowOf(3), InstrumentModel::ColumnReading).data(Qt::ForegroundRole).isValid());
        // One more while polling, then one less.
        l.session->addInstrument(9);
        QCOMPARE(Rows(m), (QList<int>{5, 3, 9}));
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 9, InstrumentModel::ColumnState), QStringLiteral("нет ответа"), 10000);
        l.session->removeInstrument(9);
        l.session->stop();
        QCOMPARE(Cell(m, 5, InstrumentModel::ColumnState), QStringLiteral("остановлен"));
        QVERIFY(m.index(m.rowOf(5), InstrumentModel::ColumnReading).data(Qt::ForegroundRole).isValid());
    }

    // Readings that show the same text change nothing: only the rate moves,
    // and the address and model cells are never reported changed again.
    void reportsOnlyCellsThatChanged()
    {
        Line l;
        l.session->setAddresses({5, 3});
        InstrumentModel m(*l.session);
        QVERIFY(l.start());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 5, InstrumentModel::ColumnState), QStringLiteral("на связи"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 3, InstrumentModel::ColumnState), QStringLiteral("на связи"), 10000);
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        QSignalSpy readings(l.session.get(), &Session::reading);
        QTRY_VERIFY_WITH_TIMEOUT(readings.count() >= 20, 10000);
        QVERIFY(changed.count() < readings.count());
        for (const QList<QVariant> &signal : changed) {
            const auto from = signal.at(0).value<QModelIndex>();
            const auto to = signal.at(1).value<QModelIndex>();
            QCOMPARE(from.row(), to.row());
            QCOMPARE(from.column(), int(InstrumentModel::ColumnRate));
            QCOMPARE(to.column(), int(InstrumentModel::ColumnRate));
        }
        // A value that changes is reported in its cell alone.
        changed.clear();
        l.kr11.hold(0, 13.5);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(m, 3, InstrumentModel::ColumnReading),
                                  QStringLiteral("13") + QLocale().decimalPoint() + QStringLiteral("5000 mA"), 10000);
        bool readingReported = false;
        for (const QList<QVariant> &signal : changed) {
            const auto from = signal.at(0).value<QModelIndex>();
            QVERIFY(from.column() >= int(InstrumentModel::ColumnReading));
            readingReported |= from.row() == m.rowOf(3) && from.column() == int(InstrumentModel::ColumnReading);
        }
        QVERIFY(readingReported);
        l.session->stop();
    }
};

QTEST_MAIN(TestInstrumentModel)
#include "test_instrument_model.moc"
