// A label whose text changes in a Steady layout: a text of the same size lays
// out nothing; anything that needs another size is laid out as Qt would.
#include "SteadyLayout.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

using namespace polvek;

namespace {

// Counts the layout requests a widget is sent.
class LayoutRequests : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::LayoutRequest)
            ++count;
        return false;
    }
};

// A window with a frame around a label, as a readout is built.
struct Window {
    QWidget window;
    QGroupBox *frame = nullptr;
    QLabel *label = nullptr;
    QLabel *other = nullptr;
    LayoutRequests requests;

    explicit Window(bool steady)
    {
        frame = new QGroupBox(QStringLiteral("U"), &window);
        QBoxLayout *inner = steady ? new Steady<QVBoxLayout>(frame) : new QVBoxLayout(frame);
        label = new QLabel(QStringLiteral("230,001 V"));
        label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        inner->addWidget(label);
        other = new QLabel(QStringLiteral("00B1"));
        inner->addWidget(other);
        auto *all = new QVBoxLayout(&window);
        all->addWidget(frame);
        all->addStretch(1);
    }
    bool show()
    {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        QCoreApplication::sendPostedEvents();
        window.installEventFilter(&requests);
        frame->installEventFilter(&requests);
        return true;
    }
};

} // namespace

class TestSteadyLayout : public QObject {
    Q_OBJECT
private slots:
    void changes_data()
    {
        QTest::addColumn<bool>("steady");
        QTest::addColumn<std::function<void(Window &)>>("change");
        QTest::addColumn<bool>("laidOut");
        const std::function<void(Window &)> sameSize = [](Window &w) { w.label->setText(QStringLiteral("229,987 V")); };
        const std::function<void(Window &)> wider = [](Window &w) {
            w.label->setText(QStringLiteral("229,987 V, выше допуска"));
        };
        const std::function<void(Window &)> hidden = [](Window &w) { w.other->hide(); };
        const std::function<void(Window &)> font = [](Window &w) {
            QFont f = w.label->font();
            f.setPixelSize(40);
            w.label->setFont(f);
        };
        QTest::newRow("plain layout, same size: Qt lays out") << false << sameSize << true;
        QTest::newRow("same size") << true << sameSize << false;
        QTest::newRow("wider") << true << wider << true;
        QTest::newRow("a label hidden") << true << hidden << true;
        QTest::newRow("a larger font") << true << font << true;
        // The layout's own settings, with every widget as it was.
        QTest::newRow("stretch") << true
                                 << std::function<void(Window &)>([](Window &w) {
                                        static_cast<QBoxLayout *>(w.frame->layout())->setStretch(1, 1);
                                    })
                                 << true;
        QTest::newRow("spacing") << true
                                 << std::function<void(Window &)>([](Window &w) {
                                        w.frame->layout()->setSpacing(w.frame->layout()->spacing() + 20);
                                    })
                                 << true;
    }

    void changes()
    {
        QFETCH(bool, steady);
        QFETCH(std::function<void(Window &)>, change);
        QFETCH(bool, laidOut);
        Window w(steady);
        QVERIFY(w.show());
        const QRect before = w.label->geometry();
        change(w);
        // A layout request of the frame becomes one of the window, and so on.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(w.requests.count > 0, laidOut);
        // Whatever was laid out, the label has the room its text needs.
        QVERIFY2(w.label->width() >= w.label->sizeHint().width(), qPrintable(w.label->text()));
        QVERIFY2(w.label->height() >= w.label->sizeHint().height(), qPrintable(w.label->text()));
        if (!laidOut)
            QCOMPARE(w.label->geometry(), before);
    }
};

QTEST_MAIN(TestSteadyLayout)
#include "test_steady_layout.moc"
