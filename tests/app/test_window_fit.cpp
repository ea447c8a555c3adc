// Where the window goes: the placement rules, and a first start on the screen this test was
// given (an offscreen screen from tests/app/screens, see CMakeLists.txt).

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

#include "app/app_constants.h"
#include "app/quillmoor.h"
#include "app/window_geometry.h"
#include "common/settings_store.h"
#include "diag/local_ips.h"
#include "support/test_env.h"

namespace {

// The smallest size and the first-start geometry that the window itself is expected to use; both
// are repeated here so that a change in the program shows up as a failure.
const QSize MINIMUM(1000, 700);
const QRect STATED(100, 100, 1400, 900);

void fresh_settings()
{
    SettingsStore settings(ORG_NAME, APP_NAME);
    settings.clear();
    // Stored after clear(), which would otherwise remove it again.
    settings.set_server_port(free_tcp_port());
}

} // namespace

class TestWindowFit : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Gives windows built in these cases a fixed address list instead of the machine's own.
        discover_ips_hook = [] { return QStringList{QStringLiteral("10.0.0.5")}; };
    }

    void fit_into_data()
    {
        QTest::addColumn<QRect>("wanted");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("fits: kept") << STATED << QRect(0, 0, 1920, 1040) << STATED;
        QTest::newRow("laptop: shrunk, kept in place")
            << STATED << QRect(0, 0, 1366, 728) << QRect(0, 0, 1366, 728);
        // The right edge would be at 100 + 1400 = 1500, 60 past the screen's 1440, so x drops from
        // 100 to 40. Vertically 100 + 900 = 1000 fits into 1050, so y stays.
        QTest::newRow("too wide only: moved left, height kept")
            << STATED << QRect(0, 0, 1440, 1050) << QRect(40, 100, 1400, 900);
        // The size stops shrinking at the minimum and the window starts at the area's top left
        // corner, running over the right and bottom edges.
        QTest::newRow("minimum kept where even it does not fit")
            << STATED << QRect(0, 0, 960, 500) << QRect(0, 0, 1000, 700);
        QTest::newRow("screen not at the origin")
            << QRect(100, 100, 1400, 900) << QRect(1920, 0, 1280, 1024)
            << QRect(1920, 100, 1280, 900);
    }
    void fit_into()
    {
        QFETCH(QRect, wanted);
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        // The `::` is needed: inside the class the plain name means this test slot, which hides
        // the free function.
        QCOMPARE(::fit_into(wanted, MINIMUM, available), expected);
    }

    void reachable_on_data()
    {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("inside") << QRect(100, 100, 1000, 700) << true;
        // 120 x 100 pixels overlap the first screen, which is enough; the sliver below overlaps by
        // 700 in height but by only 10 in width, which is not.
        QTest::newRow("mostly off, corner on") << QRect(1800, 1100, 1000, 700) << true;
        QTest::newRow("off to the right") << QRect(2500, 100, 1000, 700) << false;
        QTest::newRow("a sliver only") << QRect(1910, 100, 1000, 700) << false;
        QTest::newRow("on the second screen") << QRect(-1500, 200, 1000, 700) << true;
    }
    void reachable_on()
    {
        QFETCH(QRect, window);
        QFETCH(bool, reachable);
        const QList<QRect> screens{QRect(0, 0, 1920, 1200), QRect(-1600, 0, 1600, 900)};
        QCOMPARE(::reachable_on(window, screens), reachable);
    }

    // The first window on this screen: the stated geometry where it fits, else inside the
    // available area, never below the minimum size.
    void first_start_fits_the_screen()
    {
        fresh_settings();
        Quillmoor w;
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        qInfo("available %dx%d, window at %d,%d %dx%d", available.width(), available.height(),
              w.geometry().x(), w.geometry().y(), w.width(), w.height());
        QCOMPARE(w.minimumSize(), MINIMUM);
        // geometry() leaves out the window frame, so 32 pixels above the client area must be free
        // too: the rectangle tested is 100,68 with 1400 x 932.
        if (available.contains(STATED.adjusted(0, -32, 0, 0))) {
            QCOMPARE(w.geometry(), STATED);
            return;
        }
        QVERIFY(w.width() >= MINIMUM.width() && w.height() >= MINIMUM.height());
        if (available.width() >= MINIMUM.width())
            QVERIFY(w.geometry().left() >= available.left() &&
                    w.geometry().right() <= available.right());
        else
            QCOMPARE(w.width(), MINIMUM.width());
        // The same 32 pixels count here. An available height of 728 is less than 700 + 32 = 732,
        // so the window must have exactly the minimum height and may pass the bottom edge.
        if (available.height() >= MINIMUM.height() + 32)
            QVERIFY(w.geometry().bottom() <= available.bottom());
        else
            QCOMPARE(w.height(), MINIMUM.height());
        // Holds in both branches: whatever overflows does so at the bottom, and the top stays on
        // the screen.
        QVERIFY(w.geometry().top() >= available.top());
    }

    // A window saved on a screen that is gone comes back onto this one.
    void saved_geometry_off_every_screen_comes_back()
    {
        fresh_settings();
        QByteArray saved;
        {
            Quillmoor w;
            // saveGeometry() works on a window that was never shown. The scope ends this window
            // before the next is built, as both take the same port from the settings.
            w.setGeometry(5000, 4000, 1000, 700);
            saved = w.saveGeometry();
        }
        SettingsStore(ORG_NAME, APP_NAME).set_geometry(saved);
        Quillmoor again;
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Where exactly the window lands is left open; enough of it must be on the screen.
        QVERIFY2(::reachable_on(again.geometry(), {available}),
                 qPrintable(QStringLiteral("%1,%2").arg(again.x()).arg(again.y())));
    }
};

QUILLMOOR_TEST_MAIN(TestWindowFit)
#include "test_window_fit.moc"
