// Not a test: retakes the screenshots in data/screenshots and prints how a
// screen reader goes through the main window. The window polls the built-in
// simulated bench (a KR-40 at 0, shown, in AC; a KR-11 at 3; a KR-21 at 9) for
// the time given, then the main window, the plot and the whole-bus scan a few
// seconds in are grabbed as drawn; the plot shows two instruments and its
// cursor. Limits make an alarm to show: the KR-11's current is above its limit
// all along, and the KR-40's voltage went above its limit for a few seconds and
// came back, which leaves its mark latched. Run it offscreen, once as it is and once at
// 200 %:
//
//   QT_QPA_PLATFORM=offscreen build/tests/polvek-screenshots data/screenshots "" 120
//   QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 build/tests/polvek-screenshots data/screenshots -200 120

#include "Catalogue.h"
#include "PlotPanel.h"
#include "Session.h"
#include "Prompts.h"
#include "QtSerialLine.h"
#include "ScreenReader.h"
#include "UnitFindApparat.h"
#include "Widgets.h"
#include "mainTarvo.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <cstdio>

namespace {

void Wait(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
}

bool Save(QWidget *widget, const QString &path)
{
    const bool saved = widget->grab().save(path, "PNG");
    std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qUtf8Printable(path));
    return saved;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: polvek-screenshots FOLDER [SUFFIX [SECONDS]]\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const int seconds = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 120;
    // As a Russian desktop shows it: decimal commas.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));

    polvek::QtSerialLine line;
    polvek::QtPrompts prompts;
    // No system ports: the list holds the simulated instrument alone.
    polvek::TFormMain window(line, prompts, [] { return QString(QChar(u'\0')); });
    window.ComboBoxNumCom->setCurrentIndex(window.ComboBoxNumCom->count() - 1);
    window.session().setAddresses({0, 3, 9});
    window.show();
    window.SpeedButtonStart->click();
    Wait(1500);
    if (!window.Polling()) {
        std::fprintf(stderr, "polvek-screenshots: the simulated instrument did not start\n");
        return 1;
    }
    window.ButtonAC_DC->click(); // AC: all five quantities
    Wait(1500);
    // Limits around what the instruments read now: the KR-40's voltage a little
    // above its upper bound for a while, the KR-11's current above its own.
    const auto si = [&](int address, polvek::Quantity q) {
        const polvek::InstrumentReport *s = window.session().instrument(address);
        return s && s->hasReading ? s->last[q].si : 0.0;
    };
    const double u = si(0, polvek::QuantityVoltage);
    const double i = si(3, polvek::QuantityMain);
    window.SetLimits(0, polvek::ModelKR40, {{"U_V", polvek::Limit{u * 0.95, u * 0.999}}});
    window.SetLimits(3, 0, {{"I_A", polvek::Limit{std::nullopt, i * 0.5}}});
    Wait(3000);
    window.SetLimits(0, polvek::ModelKR40, {{"U_V", polvek::Limit{u * 0.5, u * 2}}});
    Wait(seconds * 1000);

    const QStringList reading = screenreader::ReadAloud(&window);
    std::printf("%s\n", qUtf8Printable(reading.join(u'\n')));
    bool ok = Save(&window, folder.filePath(QStringLiteral("main%1.png").arg(suffix)));
    // The plot of two instruments, the KR-40's power and voltage and the
    // KR-11's current, with the cursor a little before the latest readings.
    window.ButtonPlot->click();
    polvek::PlotPanel *plot = window.plot();
    plot->data().choose({{0, 0}, {0, 1}, {3, 0}});
    plot->setSpanMinutes(1);
    Wait(1500);
    plot->setCursorMs(plot->data().latestMs(plot->data().shown()) - 8000);
    Wait(500);
    ok = Save(plot, folder.filePath(QStringLiteral("plot%1.png").arg(suffix))) && ok;
    window.plot()->hide();

    // Поиск приборов, a few seconds in; then Стоп ends the scan and closes the dialog.
    QMetaObject::invokeMethod(
        &app,
        [&] {
            Wait(4000);
            auto *dialog = qobject_cast<polvek::TFormFindApparat *>(QApplication::activeModalWidget());
            if (!dialog) {
                ok = false;
                return;
            }
            ok = Save(dialog, folder.filePath(QStringLiteral("scan%1.png").arg(suffix))) && ok;
            dialog->ButtonStop->click();
            Wait(1000);
            dialog->ButtonStop->click();
        },
        Qt::QueuedConnection);
    window.ButtonFindDevices->click();
    window.SpeedButtonStop->click();
    return ok ? 0 : 1;
}
