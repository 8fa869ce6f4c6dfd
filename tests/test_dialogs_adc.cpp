// The ADC capture dialog against the simulated instrument on an in-memory line.
#include "DialogTest.h"
#include "UnitADC.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace polvek;

namespace {
const QString Caption = QStringLiteral("Чтение АЦП");
const QString SaveFilter = QStringLiteral("текстовые(*.txt)");
const QString MissingTemplate = QStringLiteral("Прибор не ответил на N из M запросов, эти отсчёты не записаны.");

QString Missing(int n, int m)
{
    return QString(MissingTemplate).replace(QStringLiteral(" N "), QStringLiteral(" %1 ").arg(n))
        .replace(QStringLiteral(" M "), QStringLiteral(" %1 ").arg(m));
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray Repeated(const QByteArray &line, int n)
{
    QByteArray all;
    for (int i = 0; i < n; ++i)
        all += line;
    return all;
}

// A window whose port list leads to the instrument; the save dialog answers
// with a file in a fresh folder.
struct AdcBench : WindowBench {
    explicit AdcBench(int model, int address = 0) : WindowBench(model, address, Memory)
    {
        w().ComboBoxType->setCurrentIndex(model);
        w().SpinEditAddr->setValue(address);
        file = dir.filePath(QStringLiteral("adc.txt"));
        prompts.saveAnswer = file;
    }
    QTemporaryDir dir;
    QString file;
};
} // namespace

class TestADC : public QObject {
    Q_OBJECT

private slots:
    void controls()
    {
        AdcBench b(5);
        TFormADC d(b.w());
        QCOMPARE(d.windowTitle(), Caption);
        QCOMPARE(d.windowType(), Qt::Tool);
        QVERIFY(d.isModal());
        QSpinBox *num = d.findChild<QSpinBox *>("SpinEditNum");
        QVERIFY(num);
        QCOMPARE(num->minimum(), 0);
        QCOMPARE(num->maximum(), 65535);
        QCOMPARE(num->value(), 100);
        QCOMPARE(d.findChild<QGroupBox *>("RadioGroup1")->title(), QStringLiteral("Канал"));
        QCOMPARE(d.findChild<QRadioButton *>("RadioButtonI")->text(), QStringLiteral("I"));
        QCOMPARE(d.findChild<QRadioButton *>("RadioButtonU")->text(), QStringLiteral("U"));
        QPlainTextEdit *memo = d.findChild<QPlainTextEdit *>("MemoADC");
        QVERIFY(memo);
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(d.findChild<QPushButton *>("ButtonRead")->text(), QStringLiteral("Прочитать"));
        QVERIFY(d.ButtonRead->isDefault());
        QCOMPARE(d.findChild<QPushButton *>("ButtonCancel")->text(), QStringLiteral("Закрыть"));
    }

    void channels_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("offersI");
        QTest::addColumn<bool>("offersU");
        QTest::addColumn<bool>("checkedI");
        QTest::addColumn<bool>("checkedU");
        QTest::newRow("KR-11") << 0 << true << false << true << false;
        QTest::newRow("KR-13") << 2 << true << false << true << false;
        QTest::newRow("KR-21") << 3 << false << true << false << true;
        QTest::newRow("KR-22") << 4 << false << true << false << true;
        QTest::newRow("KR-31") << 5 << true << true << true << false;
        QTest::newRow("KR-40") << 7 << true << true << true << false;
        QTest::newRow("no model") << -1 << true << true << false << false;
    }
    void channels()
    {
        QFETCH(int, model);
        QFETCH(bool, offersI);
        QFETCH(bool, offersU);
        QFETCH(bool, checkedI);
        QFETCH(bool, checkedU);
        AdcBench b(0);
        b.w().ComboBoxType->setCurrentIndex(model);
        TFormADC d(b.w());
        QCOMPARE(!d.RadioButtonI->isHidden(), offersI);
        QCOMPARE(d.RadioButtonI->isEnabled(), offersI);
        QCOMPARE(!d.RadioButtonU->isHidden(), offersU);
        QCOMPARE(d.RadioButtonU->isEnabled(), offersU);
        QCOMPARE(d.RadioButtonI->isChecked(), checkedI);
        QCOMPARE(d.RadioButtonU->isChecked(), checkedU);
    }

    // Every request answered: one D frame per sample on the chosen channel,
    // one line per code in the list and in the file. The instrument holds
    // different codes on its two channels, so each line also shows which one
    // was asked.
    void capture_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("address");
        QTest::addColumn<bool>("chooseU");
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("line");
        // held codes: current channel 34 12, voltage channel FF FF
        QTest::newRow("KR-31 I, 100 samples") << 5 << 0 << false << 100 << 1 << "4660";
        QTest::newRow("KR-31 U") << 5 << 0 << true << 3 << 0 << "65535";
        QTest::newRow("KR-40 at address 7, I") << 7 << 7 << false << 2 << 1 << "4660";
        QTest::newRow("KR-21 always channel 0") << 3 << 0 << false << 4 << 0 << "65535";
        QTest::newRow("KR-11 channel 0") << 0 << 0 << false << 2 << 0 << "65535";
        QTest::newRow("no samples") << 5 << 0 << false << 0 << 1 << "";
    }
    void capture()
    {
        QFETCH(int, model);
        QFETCH(int, address);
        QFETCH(bool, chooseU);
        QFETCH(int, samples);
        QFETCH(int, channel);
        QFETCH(QString, line);
        AdcBench b(model, address);
        b.instrument.holdAdc(1, 0x1234);
        b.instrument.holdAdc(0, 0xFFFF); // single-channel models take this one for any channel
        TFormADC d(b.w());
        d.SpinEditNum->setValue(samples);
        if (chooseU)
            d.RadioButtonU->setChecked(true);
        d.ButtonReadClick();

        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].kind, QStringLiteral("save"));
        QCOMPARE(b.prompts.shown[0].text, SaveFilter);
        QCOMPARE(b.prompts.shown[0].caption, QStringLiteral("txt"));
        QCOMPARE(b.prompts.lastDirectory, QDir::currentPath());

        QCOMPARE(Frames(b.instrument), QList<QByteArray>(samples, Request(address, 'D', {channel})));
        QCOMPARE(ReadAll(b.file), Repeated(line.toLatin1() + "\r\n", samples));
        const QStringList lines = samples ? d.MemoADC->toPlainText().split(u'\n') : QStringList{};
        QCOMPARE(lines, QStringList(samples, line));
        if (!samples)
            QVERIFY(d.MemoADC->toPlainText().isEmpty());
        QVERIFY(b.w().port().PortOpen());
    }

    // Unanswered requests write nothing and are counted at the end.
    void missingReplies_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QList<int>>("unanswered"); // request numbers, from 0
        QTest::addColumn<int>("samples");
        QTest::newRow("silent instrument") << int(sim::Fault::Silent) << 0 << QList<int>{0, 1, 2, 3, 4, 5, 6} << 7;
        QTest::newRow("three of ten silent") << int(sim::Fault::Silent) << 0 << QList<int>{0, 5, 9} << 10;
        QTest::newRow("12-byte replies") << int(sim::Fault::Short) << 12 << QList<int>{2, 3} << 6;
        QTest::newRow("noise") << int(sim::Fault::Garbage) << 13 << QList<int>{1} << 3;
    }
    void missingReplies()
    {
        QFETCH(int, fault);
        QFETCH(int, bytes);
        QFETCH(QList<int>, unanswered);
        QFETCH(int, samples);
        AdcBench b(3);
        b.instrument.holdAdc(0, 0x0102);
        // Each request's fault is set by the one before it.
        const sim::Fault bad{sim::Fault::Kind(fault), bytes, 0};
        int seen = 0;
        b.instrument.setFault(unanswered.contains(0) ? bad : sim::Fault{});
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            ++seen;
            b.instrument.setFault(unanswered.contains(seen) ? bad : sim::Fault{});
        });
        TFormADC d(b.w());
        d.SpinEditNum->setValue(samples);
        d.ButtonReadClick();
        const int answered = samples - int(unanswered.size());
        QCOMPARE(b.frameCount(), samples);
        QCOMPARE(ReadAll(b.file), Repeated("258\r\n", answered));
        QCOMPARE(answered ? d.MemoADC->toPlainText().split(u'\n') : QStringList{}, QStringList(answered, "258"));
        QCOMPARE(b.prompts.texts("message"), QStringList{Missing(int(unanswered.size()), samples)});
        QCOMPARE(b.prompts.shown.last().caption, Caption);
    }

    // Закрыть during a long capture: the exchange in progress completes, the
    // file keeps what came, and then the dialog closes.
    void closeStopsCapture_data()
    {
        QTest::addColumn<bool>("viaButton");
        QTest::addColumn<int>("after");
        QTest::newRow("Закрыть after the first request") << true << 1;
        QTest::newRow("Закрыть after 50") << true << 50;
        QTest::newRow("Escape after 20") << false << 20;
    }
    void closeStopsCapture()
    {
        QFETCH(bool, viaButton);
        QFETCH(int, after);
        AdcBench b(5);
        b.instrument.holdAdc(1, 7);
        TFormADC d(b.w());
        d.show();
        d.SpinEditNum->setValue(65535);
        int seen = 0;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &) {
            if (++seen != after)
                return;
            AtNextPump([&] {
                if (viaButton)
                    d.ButtonCancel->click();
                else
                    QTest::keyClick(&d, Qt::Key_Escape);
                QVERIFY(d.isVisible()); // not while the capture still runs
            });
        });
        d.ButtonReadClick();
        QCOMPARE(b.frameCount(), after);
        QCOMPARE(ReadAll(b.file), Repeated("7\r\n", after));
        QCOMPARE(d.MemoADC->blockCount(), after);
        QVERIFY(b.prompts.texts("message").isEmpty());
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(b.w().port().PortOpen());
    }

    void cancelledSaveSendsNothing()
    {
        AdcBench b(5);
        b.prompts.saveAnswer.clear();
        TFormADC d(b.w());
        d.MemoADC->setPlainText(QStringLiteral("1\n2"));
        d.ButtonReadClick();
        QVERIFY(d.MemoADC->toPlainText().isEmpty());
        QCOMPARE(b.frameCount(), 0);
        QVERIFY(!b.w().port().PortOpen());
        QVERIFY(!QFile::exists(b.file));
    }

    // A file that cannot be created or written: the error report names the
    // file and the system's reason, and the capture ends.
    void fileErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<int>("requests");
        QTest::newRow("no such folder") << "/nonexistent-polvek-dir/adc.txt" << ENOENT << 0;
        QTest::newRow("device full") << "/dev/full" << ENOSPC << 1;
    }
    void fileErrors()
    {
        QFETCH(QString, path);
        QFETCH(int, errorNumber);
        QFETCH(int, requests);
        if (path == "/dev/full" && !QFile::exists(path))
            QSKIP("no /dev/full here");
        AdcBench b(5);
        b.prompts.saveAnswer = path;
        TFormADC d(b.w());
        d.ButtonReadClick();
        const QStringList errors = b.prompts.texts("error");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(QDir::toNativeSeparators(path)), qPrintable(errors[0]));
        QVERIFY2(errors[0].contains(QString::fromLocal8Bit(std::strerror(errorNumber))), qPrintable(errors[0]));
        QCOMPARE(b.frameCount(), requests);
        QVERIFY(d.MemoADC->toPlainText().isEmpty());
        QVERIFY(!d.Capturing());
        QVERIFY(d.ButtonRead->isEnabled());
    }

    // Through Alt+F with polling stopped: the dialog opens, captures and is
    // destroyed when closed; the timer stays off.
    void altFWhileStopped()
    {
        AdcBench b(5);
        TFormMain &w = b.w();
        b.instrument.holdAdc(1, 0x1234);
        w.showAdcDialog = [&] { ShowADC(w); };
        AtNextPump([&] {
            auto *d = ModalDialog<TFormADC>();
            QVERIFY(d);
            d->SpinEditNum->setValue(5);
            d->ButtonRead->click();
            QCOMPARE(d->MemoADC->blockCount(), 5);
            d->ButtonCancel->click();
        });
        w.Action1->trigger();
        QVERIFY(w.findChildren<TFormADC *>().isEmpty());
        QCOMPARE(ReadAll(b.file), Repeated("4660\r\n", 5));
        QVERIFY(!w.Timer1->isActive());
        QVERIFY(w.port().PortOpen());
    }
};

QTEST_MAIN(TestADC)
#include "test_dialogs_adc.moc"
