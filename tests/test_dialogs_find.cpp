// The address search dialog against the simulated instrument on an in-memory
// line. The search runs on the link thread; the tests wait for its outcome.
#include "DialogTest.h"
#include "InstrumentModel.h"
#include "ScreenReader.h"
#include "UnitFindApparat.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

using namespace polvek;

namespace {
const QString NotFoundText = QStringLiteral("            Прибор не найден.\r\n            Возможные причины:\r\n- не включен прибор;\r\n- неправильно или не подключен кабель;\r\n- неправильно установлен СОМ-порт.");
const QString NotFoundCaption = QStringLiteral("                   Ошибка!");
const QString NotFoundStatus = QStringLiteral("Прибор не найден");
const QString LineLostText = QStringLiteral("Связь с прибором потеряна.\r\nПроверьте подключение и нажмите «Старт».");
const QString LineLostCaption = QStringLiteral("Ошибка!");

QList<QByteArray> Probes(int first, int last)
{
    QList<QByteArray> list;
    for (int a = first; a <= last; ++a)
        list << WireRequest(a, 'R');
    return list;
}

// A search from a window whose address field says 9; open() opens the port
// as Start would have before the search.
struct SearchBench : WindowBench {
    explicit SearchBench(int deviceAddress) : WindowBench(5, deviceAddress, Memory)
    {
        w().SpinEditAddr->setValue(9);
    }
    bool open() { return OpenPort(*this); }
};

// Waits until the search the dialog started has reported.
bool SearchEnded(const TFormFindApparat &d)
{
    QElapsedTimer clock;
    clock.start();
    while (d.Searching() && clock.elapsed() < 10000)
        QTest::qWait(5);
    return !d.Searching();
}
} // namespace

class TestFindApparat : public QObject {
    Q_OBJECT

private slots:
    void controls()
    {
        SearchBench b(0);
        TFormFindApparat d(b.w());
        QCOMPARE(d.windowTitle(), QStringLiteral("Автоматический поиск адреса"));
        QCOMPARE(d.windowType(), Qt::Tool);
        QVERIFY(d.isModal());
        QCOMPARE(d.parentWidget(), &b.w());
        QCOMPARE(d.findChild<QPushButton *>("ButtonFind")->text(), QStringLiteral("Поиск"));
        QVERIFY(d.ButtonFind->isDefault());
        QCOMPARE(d.findChild<QPushButton *>("ButtonStop")->text(), QStringLiteral("Стоп"));
        QCOMPARE(d.findChild<QProgressBar *>("ProgressBarFind")->maximum(), 255);
        QCOMPARE(d.ProgressBarFind->minimum(), 0);
        QVERIFY(d.findChild<QLabel *>("PanelAddr"));
    }

    // The first address that answers is taken once it has answered a second
    // time; nothing else is probed after it.
    void found_data()
    {
        QTest::addColumn<int>("address");
        QTest::newRow("first probe") << 0;
        QTest::newRow("middle") << 137;
        QTest::newRow("last probe") << 255;
    }
    void found()
    {
        QFETCH(int, address);
        SearchBench b(address);
        QVERIFY(b.open());
        TFormFindApparat d(b.w());
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        b.drain();
        QCOMPARE(Frames(b.instrument), Probes(0, address) << WireRequest(address, 'R'));
        QCOMPARE(b.w().Address(), address);
        QVERIFY(b.w().DeviceFound);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.PanelAddr->text(), QStringLiteral("Адрес: %1").arg(address));
        QCOMPARE(d.ProgressBarFind->value(), address);
        QVERIFY(b.w().PortOpen());
        QVERIFY(LineOpen(b));
        QVERIFY(b.prompts.shown.isEmpty());
    }

    // Nothing that is not a whole framed reply counts as an answer, once the
    // link knows how the instrument frames its replies. An address that sends
    // bytes is asked three times, in case noise spoilt a reply, and is named
    // as one that gave only noise.
    void notFound_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("noise");
        QTest::newRow("silent") << int(sim::Fault::Silent) << 0 << false;
        QTest::newRow("12 bytes") << int(sim::Fault::Short) << 12 << true;
        QTest::newRow("1 byte") << int(sim::Fault::Short) << 1 << true;
        QTest::newRow("13 bytes of noise") << int(sim::Fault::Garbage) << 13 << true;
    }
    void notFound()
    {
        QFETCH(int, fault);
        QFETCH(int, bytes);
        QFETCH(bool, noise);
        SearchBench b(77);
        QVERIFY(b.open());
        TeachFraming(b, 77);
        b.instrument.clearLog();
        b.instrument.setFault({sim::Fault::Kind(fault), bytes, 0});
        b.w().DeviceFound = true;
        TFormFindApparat d(b.w());
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        QList<QByteArray> probes = Probes(0, 255);
        if (noise)
            probes.insert(77, 2, WireRequest(77, 'R'));
        QCOMPARE(Frames(b.instrument), probes);
        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].kind, QStringLiteral("message"));
        QCOMPARE(b.prompts.shown[0].text,
                 noise ? NotFoundText + QStringLiteral("\r\nС адреса 77 пришли только помехи: байты, не составившие ответа.")
                       : NotFoundText);
        QCOMPARE(b.prompts.shown[0].caption, NotFoundCaption);
        QCOMPARE(b.w().StaticTextStatus->text(), NotFoundStatus);
        QVERIFY(!b.w().PortOpen());
        QVERIFY(!LineOpen(b));
        QVERIFY(!b.w().DeviceFound);
        QCOMPARE(b.w().Address(), 9);
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    // Stop, Escape or the title bar's close during a search: the probe in
    // progress completes, nothing more is sent, and the search ends not found.
    // The probe at atProbe waits on the line until the click has been handled.
    void stopDuringSearch_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("atProbe");
        QTest::newRow("Стоп at the first probe") << "stop" << 0;
        QTest::newRow("Стоп at 100") << "stop" << 100;
        QTest::newRow("Escape at 40") << "escape" << 40;
        QTest::newRow("close at 254") << "close" << 254;
    }
    void stopDuringSearch()
    {
        QFETCH(QString, how);
        QFETCH(int, atProbe);
        SearchBench b(255);
        QVERIFY(b.open());
        TFormFindApparat d(b.w());
        d.show();
        bool clicked = false;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] != atProbe)
                return;
            WhileExchangeWaits([&] {
                if (how == "stop")
                    d.ButtonStop->click();
                else if (how == "escape")
                    QTest::keyClick(&d, Qt::Key_Escape);
                else
                    d.close();
                clicked = true;
                // Only the search stops; its outcome closes the dialog.
                QVERIFY(d.isVisible());
                QVERIFY(d.Searching());
            });
        });
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        b.drain();
        QVERIFY(clicked);
        QCOMPARE(Frames(b.instrument), Probes(0, atProbe));
        QCOMPARE(b.prompts.texts("message"), QStringList{NotFoundText});
        QVERIFY(!b.w().PortOpen());
        QVERIFY(!LineOpen(b));
        QVERIFY(!b.w().DeviceFound);
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    // Поиск again, by a click or Enter, while a search runs starts no second one.
    void findTwiceSearchesOnce()
    {
        SearchBench b(77);
        QVERIFY(b.open());
        b.instrument.setFault({sim::Fault::Silent, 0, 0});
        TFormFindApparat d(b.w());
        d.show();
        int again = 0;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] != 10)
                return;
            WhileExchangeWaits([&] {
                d.ButtonFindClick();
                QTest::keyClick(&d, Qt::Key_Return);
                ++again;
            });
        });
        d.ButtonFindClick();
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        b.drain();
        QCOMPARE(again, 1);
        QCOMPARE(Frames(b.instrument), Probes(0, 255));
        QCOMPARE(b.prompts.texts("message"), QStringList{NotFoundText});
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    // The line fails during the search Start opened: the dialog ends with the
    // loss, said once, not with "not found"; the status line is cleared, the
    // port is closed and Stop shows.
    void lineLostDuringSearch()
    {
        WindowBench b(5, 200, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(9);
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] == 30)
                b.memory->unplug(); // on the link thread, inside the write
        });
        bool clicked = false;
        w.showSearchDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormFindApparat>();
                QVERIFY(d);
                clicked = true;
                d->ButtonFind->click();
            });
            ShowFindApparat(w);
        };
        QVERIFY(b.start());
        QVERIFY(clicked);
        QVERIFY(w.findChildren<TFormFindApparat *>().isEmpty());
        const qsizetype asked = b.statusRequestsFirst(9); // Start asks for a while before the search
        QVERIFY(asked >= 1);
        QCOMPARE(Frames(b.instrument).mid(asked), Probes(0, 30));
        QCOMPARE(b.prompts.shown.size(), 1);
        QCOMPARE(b.prompts.shown[0].kind, QStringLiteral("message"));
        QCOMPARE(b.prompts.shown[0].text, LineLostText);
        QCOMPARE(b.prompts.shown[0].caption, LineLostCaption);
        QVERIFY(w.StaticTextStatus->text().isEmpty());
        QVERIFY(!w.DeviceFound);
        QVERIFY(!w.PortOpen());
        QVERIFY(!LineOpen(b));
        QCOMPARE(w.State(), RunState::Idle);
        QVERIFY(w.SpeedButtonStop->isChecked());
        QCOMPARE(w.Address(), 9);
    }

    void stopWithoutSearchCloses()
    {
        SearchBench b(0);
        QVERIFY(b.open());
        b.w().DeviceFound = true;
        TFormFindApparat d(b.w());
        d.show();
        d.ButtonStop->click();
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        b.drain();
        QCOMPARE(b.frameCount(), 0);
        QVERIFY(b.prompts.shown.isEmpty());
        QVERIFY(b.w().DeviceFound); // left for the caller to judge
        QVERIFY(b.w().PortOpen());
        QVERIFY(LineOpen(b));
    }

    // Start with a wrong address: the modal dialog searches on Поиск, the
    // address field takes the found address and polling runs there.
    // Поиск приборов in the window: the whole bus is scanned at once, with
    // polling held; the dialog says what it does and a screen reader reads it.
    // The instrument picked is polled; without a pick polling goes on as it
    // was, or the port the scan opened is closed again.
    void wholeBusFromTheWindow_data()
    {
        QTest::addColumn<bool>("polling");  // when the scan was asked for
        QTest::addColumn<int>("pick");      // the row picked; -1: closed without a pick
        QTest::addColumn<int>("address");   // polled afterwards; -1: nothing polls
        QTest::addColumn<int>("model");
        QTest::newRow("polling, the other picked") << true << 1 << 200 << 5;
        QTest::newRow("polling, closed") << true << -1 << 3 << 3;
        QTest::newRow("stopped, picked") << false << 0 << 3 << 3;
        QTest::newRow("stopped, closed") << false << -1 << -1 << -1;
        QTest::newRow("polling, all picked") << true << -2 << 3 << 3;
        QTest::newRow("stopped, all picked") << false << -2 << 3 << 3;
    }
    void wholeBusFromTheWindow()
    {
        QFETCH(bool, polling);
        QFETCH(int, pick);
        QFETCH(int, address);
        QFETCH(int, model);
        sim::Instrument second(5, 200);           // KR-31 at 200 on the same line; outlives the window's line
        WindowBench b(3, 3, WindowBench::Memory); // KR-21 at 3
        b.memory->addInstrument(&second);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(3);
        if (polling)
            QVERIFY(b.start());

        QStringList midway; // at the probe of address 100
        QSize midwaySize;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] != 100)
                return;
            WhileExchangeWaits([&] {
                auto *d = ModalDialog<TFormFindApparat>();
                QVERIFY(d);
                midway << d->windowTitle() << screenreader::Name(d->LabelState) << screenreader::Name(d->PanelAddr);
                midwaySize = d->size();
                QVERIFY(screenreader::Name(d->LabelTimeLeft).startsWith(QStringLiteral("Осталось не более ")));
                QCOMPARE(w.State(), RunState::Service);
                QVERIFY(!w.session().ticking());
                QCOMPARE(w.SpeedButtonStart->isChecked(), polling);
                QVERIFY(w.PortOpen());
            });
        });
        QStringList listed;
        QString ended;
        AtNextPump([&] {
            auto *d = ModalDialog<TFormFindApparat>();
            QVERIFY(d);
            QVERIFY(d->CheckBoxWholeBus->isChecked());
            // It starts by itself.
            QTRY_VERIFY_WITH_TIMEOUT(!d->Searching() && d->ButtonPick->isEnabled(), 20000);
            QTest::qWait(50); // its layout settles: the ended scan's words take no less room
            QCOMPARE(d->size(), midwaySize);
            for (int i = 0; i < d->ListFound->count(); ++i)
                listed << d->ListFound->item(i)->text();
            ended = screenreader::Name(d->LabelState);
            if (pick >= 0) {
                d->ListFound->setCurrentRow(pick);
                d->ButtonPick->click();
            } else if (pick == -2) {
                QVERIFY(d->ButtonPickAll->isVisible() && d->ButtonPickAll->isEnabled());
                d->ButtonPickAll->click();
            } else {
                d->ButtonStop->click();
            }
        });
        w.ButtonFindDevices->click(); // returns when the dialog has closed
        b.instrument.setFrameObserver(nullptr);

        QCOMPARE(midway, (QStringList{QStringLiteral("Поиск приборов"),
                                      QStringLiteral("Идёт поиск: опрашиваются все адреса 0–255, найдено приборов: 1."),
                                      QStringLiteral("Адрес: 100")}));
        QCOMPARE(listed, (QStringList{QStringLiteral("Адрес 3: KR-21"), QStringLiteral("Адрес 200: KR-31")}));
        QCOMPARE(ended, QStringLiteral("Поиск окончен, найдено приборов: 2. Выберите прибор в списке и нажмите «Выбрать»."));
        QVERIFY(w.findChildren<TFormFindApparat *>().isEmpty());
        QVERIFY(b.prompts.shown.isEmpty());
        if (address < 0) {
            QCOMPARE(w.State(), RunState::Idle);
            QVERIFY(!w.PortOpen());
            QVERIFY(w.SpeedButtonStop->isChecked());
            QVERIFY(!LineOpen(b));
            return;
        }
        QCOMPARE(w.State(), RunState::Polling);
        QVERIFY(w.session().ticking());
        QCOMPARE(w.DeviceFound, pick != -1);
        QCOMPARE(w.Address(), address);
        QCOMPARE(w.DeviceType(), model);
        if (pick == -2) {
            // Both found are on the line's list and both are read.
            QCOMPARE(w.session().addresses(), (QList<int>{3, 200}));
            QCOMPARE(w.TableInstruments->model()->rowCount(), 2);
            QCOMPARE(w.TableInstruments->selected(), 3);
            b.instrument.clearLog();
            const auto asked = [&](int a) {
                int n = 0;
                for (const auto &f : b.instrument.frames())
                    n += f[1] == a;
                return n;
            };
            QTRY_VERIFY_WITH_TIMEOUT(asked(3) >= 2 && asked(200) >= 2, 10000);
            return;
        }
        w.session().stopTicking();
        b.drain();
        QVERIFY(b.poll());
        QCOMPARE(int(std::uint8_t(b.lastFrame()[1])), address);
    }

    // Noise on the line: an instrument whose first reply was spoilt is still
    // found, and the address that sent nothing but noise is named.
    void wholeBusScanOverNoise()
    {
        sim::Instrument noisy(0, 9);               // sends junk in place of every reply
        noisy.setFault({sim::Fault::Garbage, 13, 0});
        WindowBench b(7, 3, WindowBench::Memory); // KR-40 at 3
        b.memory->addInstrument(&noisy);
        QVERIFY(OpenPort(b));
        b.instrument.setFault({sim::Fault::Garbage, 13, 0, 0, 1}); // its next reply only
        TFormFindApparat d(b.w(), SearchMode::WholeBus);
        d.show();
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        QCOMPARE(d.ListFound->count(), 1);
        QCOMPARE(d.ListFound->item(0)->text(), QStringLiteral("Адрес 3: KR-40"));
        QCOMPARE(screenreader::Name(d.LabelState),
                 QStringLiteral("Поиск окончен, найдено приборов: 1. Выберите прибор в списке и нажмите «Выбрать». "
                                "С адреса 9 пришли только помехи: байты, не составившие ответа."));
        QVERIFY(b.prompts.shown.isEmpty());
        d.ButtonStop->click();
    }

    // "Опрашивать все найденные" is there as soon as one instrument has
    // answered: pressed during the scan, it stops it after the probe under way
    // and polls what was found. The scan's exchanges are its own, shown in
    // the dialog; the window's counters (polling's) do not move.
    void pickAllDuringTheScan()
    {
        SearchBench b(3);
        QVERIFY(b.open());
        TFormFindApparat d(b.w(), SearchMode::WholeBus);
        d.show();
        const QString counters = b.w().StaticTextLink->text();
        bool enabledBefore = true;
        bool enabledAfter = false;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] == 2)
                WhileExchangeWaits([&] { enabledBefore = d.ButtonPickAll->isEnabled(); });
            if (f[1] == 10)
                WhileExchangeWaits([&] {
                    enabledAfter = d.Searching() && d.ButtonPickAll->isEnabled();
                    d.ButtonPickAll->click();
                });
        });
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        b.instrument.setFrameObserver(nullptr);
        QVERIFY(!enabledBefore);
        QVERIFY(enabledAfter);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(b.w().session().addresses(), QList<int>{3});
        b.drain();
        // What the instrument heard: every address up to 10, its own asked
        // again to be sure; it answered each of its own.
        const QList<QByteArray> heard = Frames(b.instrument);
        QCOMPARE(heard.front(), WireRequest(0, 'R'));
        QCOMPARE(heard.back(), WireRequest(10, 'R'));
        const qsizetype answered = heard.count(WireRequest(3, 'R'));
        QVERIFY(answered >= 1);
        QCOMPARE(screenreader::Name(d.LabelCounters),
                 QStringLiteral("Обмен при поиске: Запросов: %1, ответов: %2, нет ответа: %3, коротких: 0, негодных: 0")
                     .arg(heard.size())
                     .arg(answered)
                     .arg(heard.size() - answered));
        QTest::qWait(2 * LinkThread::CountersEveryMs);
        QCOMPARE(b.w().StaticTextLink->text(), counters);
    }

    // A whole-bus scan the user stops before anything answered is no failure:
    // no box, the port stays open, the dialog stays and says so; Стоп then closes it.
    void stoppedWholeBusScanStays()
    {
        SearchBench b(255);
        QVERIFY(b.open());
        TFormFindApparat d(b.w(), SearchMode::WholeBus);
        d.show();
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] == 40)
                WhileExchangeWaits([&] { d.ButtonStop->click(); });
        });
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        b.drain();
        QCOMPARE(Frames(b.instrument), Probes(0, 40));
        QVERIFY(d.isVisible());
        QVERIFY(b.prompts.shown.isEmpty());
        QVERIFY(b.w().PortOpen());
        QCOMPARE(screenreader::Name(d.LabelState), QStringLiteral("Поиск остановлен, приборы не найдены."));
        QVERIFY(d.ButtonFind->isEnabled());
        d.ButtonStop->click();
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    // During a whole-bus scan, Escape stops it and the dialog stays with what
    // was found, to pick from; Escape then closes it. A second Escape while the
    // scan stops, or the title bar's close, closes it once stopped, nothing
    // picked though something was found. The dialog has the same size when it
    // opens, during the scan and when the scan has ended.
    void closingDuringTheScan_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("stays"); // after the scan has stopped
        QTest::newRow("Escape") << "escape" << true;
        QTest::newRow("Escape twice") << "escape twice" << false;
        QTest::newRow("close") << "close" << false;
    }
    void closingDuringTheScan()
    {
        QFETCH(QString, how);
        QFETCH(bool, stays);
        SearchBench b(7);
        QVERIFY(b.open());
        TFormFindApparat d(b.w(), SearchMode::WholeBus);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const QSize opened = d.size();
        QSize during;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] != 40)
                return;
            WhileExchangeWaits([&] {
                during = d.size();
                if (how == "close") {
                    d.close();
                } else {
                    QTest::keyClick(&d, Qt::Key_Escape);
                    if (how == "escape twice")
                        QTest::keyClick(&d, Qt::Key_Escape);
                }
                // The scan stops first.
                QVERIFY(d.isVisible());
                QVERIFY(d.Searching());
            });
        });
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        b.drain();
        QCOMPARE(Frames(b.instrument).size(), Probes(0, 40).size() + 1); // 7 answered twice
        QCOMPARE(during, opened);
        QVERIFY(b.prompts.shown.isEmpty());
        QVERIFY(b.w().PortOpen());
        QCOMPARE(d.isVisible(), stays);
        if (stays) {
            QTest::qWait(50); // its layout settles
            QCOMPARE(d.size(), opened);
            QCOMPARE(screenreader::Name(d.LabelState),
                     QStringLiteral("Поиск остановлен, найдено приборов: 1. Выберите прибор в списке и нажмите «Выбрать»."));
            QCOMPARE(d.ListFound->count(), 1);
            QVERIFY(d.ButtonPick->isEnabled());
            // No scan runs now: Escape closes the dialog.
            QTest::keyClick(&d, Qt::Key_Escape);
            QVERIFY(!d.isVisible());
        }
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!b.w().DeviceFound);
        QCOMPARE(b.w().Address(), 9);
        QCOMPARE(Frames(b.instrument).size(), Probes(0, 40).size() + 1);
    }

    // Stopped by its button before anything answered, the dialog stays, as
    // large as during the scan.
    void stoppedScanKeepsItsSize()
    {
        SearchBench b(7);
        QVERIFY(b.open());
        TFormFindApparat d(b.w(), SearchMode::WholeBus);
        d.show();
        QSize during;
        b.instrument.setFrameObserver([&](const std::array<std::uint8_t, 11> &f) {
            if (f[1] == 5)
                WhileExchangeWaits([&] {
                    during = d.size();
                    d.ButtonStop->click();
                });
        });
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        QTest::qWait(50); // its layout settles
        QVERIFY(d.isVisible());
        QCOMPARE(screenreader::Name(d.LabelState), QStringLiteral("Поиск остановлен, приборы не найдены."));
        QCOMPARE(d.size(), during);
        d.ButtonStop->click();
        QVERIFY(!d.isVisible());
    }

    // A scan that has to open the port and cannot: the system's reason in a
    // box, and the dialog ready to try again.
    void wholeBusScanPortFails()
    {
        WindowBench b(3, 3, WindowBench::Memory);
        b.memory->setOpenFails(true);
        TFormFindApparat d(b.w(), SearchMode::WholeBus);
        d.show();
        d.ButtonFindClick();
        QVERIFY(SearchEnded(d));
        QCOMPARE(b.prompts.texts("error").size(), 1);
        QVERIFY(!b.prompts.texts("error").front().isEmpty());
        QVERIFY(d.isVisible());
        QVERIFY(d.ButtonFind->isEnabled());
        QVERIFY(!b.w().PortOpen());
        QCOMPARE(b.frameCount(), 0);
    }

    void startFindsTheDevice()
    {
        WindowBench b(5, 137, WindowBench::Memory);
        TFormMain &w = b.w();
        w.SpinEditAddr->setValue(9);
        bool clicked = false;
        w.showSearchDialog = [&] {
            AtNextPump([&] {
                auto *d = ModalDialog<TFormFindApparat>();
                QVERIFY(d);
                clicked = true;
                d->ButtonFind->click();
            });
            ShowFindApparat(w);
        };
        QVERIFY(b.start());
        QVERIFY(clicked);
        QVERIFY(w.findChildren<TFormFindApparat *>().isEmpty()); // destroyed when closed
        QCOMPARE(w.Address(), 137);
        QVERIFY(w.DeviceFound);
        QVERIFY(w.Polling());
        QCOMPARE(w.DeviceType(), 5);
        QVERIFY(b.prompts.shown.isEmpty());
        // The test decides when the next poll runs.
        w.session().stopTicking();
        b.drain();
        const qsizetype asked = b.statusRequestsFirst(9); // Start asks for a while before the search
        QVERIFY(asked >= 1);
        QCOMPARE(Frames(b.instrument).mid(asked, 139), Probes(0, 137) << WireRequest(137, 'R'));
        const int replies = b.instrument.repliesSent();
        QVERIFY(b.poll());
        QCOMPARE(b.lastFrame(), WireRequest(137, 'R', {2}));
        QCOMPARE(b.instrument.repliesSent(), replies + 3);
    }
};

QTEST_MAIN(TestFindApparat)
#include "test_dialogs_find.moc"
