// polvek-read --set sends the frames the window sends for the same choice:
// each case is played on the window and on polvek-read against the same
// simulated instrument, and both frames are held to bytes worked out by hand
// from the status word.

#include "ReadProcess.h"
#include "WindowBench.h"

#include <QComboBox>
#include <QPushButton>
#include <QProcess>
#include <QtTest>

using namespace polvek;

namespace {

// The P and M frames the instrument received, in order.
QList<QByteArray> Commands(const sim::Instrument &instrument)
{
    QList<QByteArray> out;
    for (const auto &f : instrument.frames())
        if (f[2] == 'P' || f[2] == 'M')
            out << FrameBytes(f);
    return out;
}

QString HexList(const QList<QByteArray> &frames)
{
    QStringList out;
    for (const QByteArray &f : frames)
        out << QString::fromLatin1(f.toHex(' '));
    return out.join(QStringLiteral(" | "));
}

// A user's choice in the window: a range list and the index picked, or the AC/DC button.
struct Choice {
    char list; // 'I', 'U', or 'M' for the button
    int pick = 0;
};

} // namespace

Q_DECLARE_METATYPE(QList<Choice>)

class TestCliSet : public QObject {
    Q_OBJECT
private slots:
    void sameFramesAsWindow_data();
    void sameFramesAsWindow();

private:
    QList<QByteArray> windowFrames(int model, int rangeI, int rangeU, bool ac, const QList<Choice> &choices);
};

void TestCliSet::sameFramesAsWindow_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("rangeI");
    QTest::addColumn<int>("rangeU");
    QTest::addColumn<bool>("ac");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QList<Choice>>("choices"); // the same in the window
    QTest::addColumn<QString>("frames");        // by hand: 10 address letter b3 b4 00 00 00 00 sum(1..8) 16

    // Current meters: status low byte with bits 0-1 replaced. 0x07 is code 1, range 3.
    QTest::newRow("KR-11 10 mA") << 0 << 3 << 0 << false << QStringList{"range-i=10mA"} << QList<Choice>{{'I', 1}}
                                 << "10 00 50 05 00 00 00 00 00 55 16";
    // 0x8D: code 3, range 1, AC (bit 7) kept in the frame.
    QTest::newRow("KR-13 5 A in AC") << 2 << 1 << 0 << true << QStringList{"range-i=5 a"} << QList<Choice>{{'I', 2}}
                                     << "10 00 50 8e 00 00 00 00 00 de 16";
    // Voltmeters: 0x12 is code 4, range 2; 0x14 is code 5, range 0.
    QTest::newRow("KR-21 7,5 V") << 3 << 0 << 2 << false << QStringList{"range-u=7,5V"} << QList<Choice>{{'U', 0}}
                                 << "10 00 50 10 00 00 00 00 00 60 16";
    QTest::newRow("KR-22 600 V") << 4 << 0 << 0 << false << QStringList{"range-u=600 v"} << QList<Choice>{{'U', 3}}
                                 << "10 00 50 17 00 00 00 00 00 67 16";
    // Power meters: 0x4D is current range 1, voltage range 3 (bits 2-4).
    QTest::newRow("KR-31 voltage 600 V") << 5 << 1 << 3 << false << QStringList{"range-u=600V"}
                                         << QList<Choice>{{'U', 5}} << "10 00 50 55 00 00 00 00 00 a5 16";
    QTest::newRow("KR-31 current 200 mA") << 5 << 1 << 3 << false << QStringList{"range-i=200mA"}
                                          << QList<Choice>{{'I', 2}} << "10 00 50 4e 00 00 00 00 00 9e 16";
    // The second frame comes from the status word the first one made, 0x4E:
    // (0x4E & 0xE3) + 5 * 4. From the old word it would undo the current range.
    QTest::newRow("KR-31 current, then voltage")
        << 5 << 1 << 3 << false << QStringList{"range-i=200mA", "range-u=600V"} << QList<Choice>{{'I', 2}, {'U', 5}}
        << "10 00 50 4e 00 00 00 00 00 9e 16 | 10 00 50 56 00 00 00 00 00 a6 16";
    QTest::newRow("KR-32 150 V in AC") << 6 << 0 << 0 << true << QStringList{"range-u=150V"}
                                       << QList<Choice>{{'U', 2}} << "10 00 50 68 00 00 00 00 00 b8 16";
    // KR-40: both indexes as they are, whichever list changed.
    QTest::newRow("KR-40 current 2 A") << 7 << 3 << 2 << false << QStringList{"range-i=2A"}
                                       << QList<Choice>{{'I', 9}} << "10 00 50 09 02 00 00 00 00 5b 16";
    QTest::newRow("KR-40 voltage 7.5 V") << 7 << 9 << 4 << false << QStringList{"range-u=7.5 V"}
                                         << QList<Choice>{{'U', 2}} << "10 00 50 09 02 00 00 00 00 5b 16";
    // Mode: M with 0xFF for AC, 0x00 for DC.
    QTest::newRow("KR-12 to AC") << 1 << 0 << 0 << false << QStringList{"mode=AC"} << QList<Choice>{{'M', 0}}
                                 << "10 00 4d ff 00 00 00 00 00 4c 16";
    QTest::newRow("KR-40 to DC") << 7 << 0 << 0 << true << QStringList{"mode=dc"} << QList<Choice>{{'M', 0}}
                                 << "10 00 4d 00 00 00 00 00 00 4d 16";
    QTest::newRow("KR-40 to AC, then a range in one --set")
        << 7 << 3 << 2 << false << QStringList{"mode=AC,range-i=2A"} << QList<Choice>{{'M', 0}, {'I', 9}}
        << "10 00 4d ff 00 00 00 00 00 4c 16 | 10 00 50 09 02 00 00 00 00 5b 16";
}

// The window, polling the instrument, as a user makes the choices with a poll
// after each.
QList<QByteArray> TestCliSet::windowFrames(int model, int rangeI, int rangeU, bool ac, const QList<Choice> &choices)
{
    WindowBench b(model, 0, WindowBench::Memory);
    b.instrument.setRanges(rangeI, rangeU);
    b.instrument.setAc(ac);
    TFormMain &w = b.w();
    b.startHeld();
    if (!b.poll())
        return {};
    for (const Choice &c : choices) {
        if (c.list == 'M') {
            w.ButtonAC_DC->click();
        } else {
            QComboBox *box = c.list == 'I' ? w.ComboBoxI : w.ComboBoxU;
            box->setCurrentIndex(c.pick);
            emit box->activated(c.pick);
        }
        b.drain();
        if (!b.poll())
            return {};
    }
    return Commands(b.instrument);
}

void TestCliSet::sameFramesAsWindow()
{
    QFETCH(int, model);
    QFETCH(int, rangeI);
    QFETCH(int, rangeU);
    QFETCH(bool, ac);
    QFETCH(QStringList, settings);
    QFETCH(QList<Choice>, choices);
    QFETCH(QString, frames);

    QCOMPARE(HexList(windowFrames(model, rangeI, rangeU, ac, choices)), frames);

    sim::Instrument instrument(model, 0);
    instrument.setRanges(rangeI, rangeU);
    instrument.setAc(ac);
    sim::PtyServer server(instrument);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QStringList arguments{QStringLiteral("--port"), server.slavePath(), QStringLiteral("--count"), QStringLiteral("1"),
                          QStringLiteral("--trace")};
    for (const QString &s : settings)
        arguments << QStringLiteral("--set") << s;
    const ReadProcessRun r = RunRead(arguments);
    server.stop();
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<QByteArray> sent = Commands(instrument);
    QCOMPARE(HexList(sent), frames);

    // The instrument took each, so no warning; the trace shows each frame.
    QVERIFY2(!r.err.contains("warning"), r.err.constData());
    for (const QByteArray &f : sent)
        QVERIFY2(r.err.contains("\t→\t" + f.toHex(' ').toUpper() + '\t'), r.err.constData());
    for (const Choice &c : choices) {
        if (c.list == 'M')
            QCOMPARE(instrument.ac(), !ac);
        else
            QCOMPARE(c.list == 'I' ? instrument.rangeI() : instrument.rangeU(), c.pick);
    }
    // The reading comes after the settings, so it shows them.
    const QList<QByteArray> lines = r.out.split('\n');
    QVERIFY2(lines.size() >= 2, r.out.constData());
    QVERIFY2(lines[1].contains(QString::asprintf(",%04X,", instrument.statusWord()).toLatin1()), r.out.constData());
}

QTEST_MAIN(TestCliSet)
#include "test_cli_set.moc"
