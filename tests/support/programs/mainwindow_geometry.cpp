// The frameless window's pixel outcomes on a real X server: run by
// tests/shell/tst_mainwindowgeometry under Xvfb with one 1600 x 1000 screen and
// no window manager, where every geometry a window asks for is the one it gets.

#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "shell/Appearance.h"
#include "shell/ClientResources.h"
#include "support/registry/ClientRegistry.h"
#include "support/shell/TestMainWindow.h"
#include "utils/NamedLogger.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QFrame>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QtTest>

#include <memory>

namespace {

Logging::NamedLogger windowLogger("VelmorineLive");

// With one screen and no window manager there are no panels to subtract, so the available area
// equals the whole screen. Its last column is 1599 and its last row 999, which the edge cases
// below build on.
const QRect kScreen(0, 0, 1600, 1000);
const QString kName = QStringLiteral("VelmorineLiveWindow");
// Dynamic property on the frame widgets that names the section a drag resizes. drag() overwrites
// it to see how a drag behaves with an unknown section or none.
const char *const kSection = "VLX::resizingSection";

// The content's hint in most cases: centered at (450, 250) on the screen.
const QSize kHint(700, 500);
// (1600 - 700) / 2 = 450 and (1000 - 500) / 2 = 250. This is also the result whenever a stored or
// current geometry cannot be used.
const QRect kCentered(450, 250, 700, 500);

// Has to run before restoreWindowState(), and holds for one case only, since init() clears the
// registry before the next.
void storeState(const QVariantHash &state)
{
    Settings::instance()->setWindowState(kName, state);
}

// A loaded machine may keep the X server waiting for seconds.
constexpr int kServerWaitMs = 30000;

// Waits until the X server has placed the window where Qt asked.
bool settled(TestMainWindow &window, const QRect &expected)
{
    // Returns false when the geometry has not been reached after kServerWaitMs, so callers wrap it
    // in QVERIFY.
    return QTest::qWaitFor(
        [&] {
            // The widget takes a requested geometry at once, while its QWindow follows when the
            // server reports back, so both must agree. The handle is null until the native window
            // exists, hence the check before it is used.
            return window.geometry() == expected && window.windowHandle()
                   && window.windowHandle()->geometry() == expected;
        },
        kServerWaitMs);
}

} // namespace

// Each case builds its own window, brings it to a known geometry, acts on it through the window's
// methods or synthetic mouse events, and waits with settled() for the outcome. QtTest runs the
// private slots as tests, with the _data slots supplying rows. The static helpers stand outside
// the slots, so they are not taken for tests.
class MainWindowGeometry : public QObject
{
    Q_OBJECT

private slots:
    // A failure here keeps QtTest from running the other tests, whose numbers hold only for this
    // platform and screen. The single screen matters twice more: it makes screen 2 a missing one
    // in storedGeometry, and 1 the number of screens in desktopChanges.
    void initTestCase()
    {
        ClientResources::registerAll();
        ClientStartup::applyIdentity();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QCOMPARE(QGuiApplication::screens().size(), 1);
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), kScreen);
        // The real pointer stays out of the way of the synthetic one.
        QCursor::setPos(kScreen.bottomRight());
    }

    // Runs before each test and each data row. It drops the window state an earlier row stored and
    // undoes the right-to-left direction that box() and rightToLeftSections() leave behind.
    void init()
    {
        ClientRegistry::clear();
        QApplication::setLayoutDirection(Qt::LeftToRight);
        // Loaded after the direction is set, the same order the right-to-left cases use when they
        // switch.
        QVERIFY(Appearance::loadSkin(windowLogger.logger()));
    }

    void firstStartIsCentered_data()
    {
        QTest::addColumn<QSize>("hint");
        QTest::addColumn<QRect>("expected");
        // Halves go up: 261 / 2 gives 131.
        QTest::newRow("area 261 wider, 4 higher") << QSize(1339, 996) << QRect(131, 2, 1339, 996);
        // The width is cut to the 1600 available, which leaves x at 0. The height fits, so y is
        // (1000 - 800) / 2 = 100. In the next row one negative side discards the whole hint, the
        // valid height of 500 included: (1600 - 635) / 2 = 482.5 goes up to 483, and (1000 - 440)
        // / 2 is 280.
        QTest::newRow("area narrower than the hint") << QSize(1700, 800) << QRect(0, 100, 1600, 800);
        // 635 x 440 is the skin's least size.
        QTest::newRow("negative hint: least size") << QSize(-1, 500) << QRect(483, 280, 635, 440);
    }

    void firstStartIsCentered()
    {
        QFETCH(QSize, hint);
        QFETCH(QRect, expected);
        TestMainWindow window;
        window.setSizeHint(hint);
        // The skin's least size holds once the window is polished.
        window.ensurePolished();
        // init() has cleared the registry, so there is no stored state and the position comes from
        // the size hint alone.
        window.restoreWindowState();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kServerWaitMs));
        QVERIFY(settled(window, expected));
        QVERIFY(!window.isMaximized());
    }

    void storedGeometry_data()
    {
        QTest::addColumn<QVariantHash>("state");
        QTest::addColumn<QRect>("expected");
        // Meeting the area, it is moved inside it.
        QTest::newRow("missing screen, one pixel on the area")
            << QVariantHash{{"screen", 2}, {"windowGeometry", QRect(1599, 999, 700, 500)}}
            << QRect(900, 500, 700, 500);
        // A geometry that lies wholly inside the area comes back unchanged. The row above shares
        // just the pixel (1599, 999) with it and is pushed back to 1600 - 700 = 900 and 1000 - 500
        // = 500, keeping its size.
        QTest::newRow("stored geometry")
            << QVariantHash{{"screen", 0}, {"windowGeometry", QRect(20, 30, 800, 600)}}
            << QRect(20, 30, 800, 600);
        // x = 1600 is one past the last column, so nothing overlaps. The stored geometry is then
        // dropped, not moved, and the window is centered by its hint.
        QTest::newRow("off the area")
            << QVariantHash{{"screen", 0}, {"windowGeometry", QRect(1600, 0, 700, 500)}} << kCentered;
        QTest::newRow("invalid geometry")
            << QVariantHash{{"windowGeometry", QRect(10, 10, 0, 0)}} << kCentered;
    }

    void storedGeometry()
    {
        QFETCH(QVariantHash, state);
        QFETCH(QRect, expected);
        storeState(state);
        TestMainWindow window;
        window.setSizeHint(kHint);
        window.restoreWindowState();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kServerWaitMs));
        QVERIFY(settled(window, expected));
    }

    void maximizedWithoutGeometry()
    {
        // No "windowGeometry" is stored, so the window comes up maximized without a normal
        // geometry to return to.
        storeState({{"maximized", true}, {"screen", 0}});
        TestMainWindow window;
        window.setSizeHint(kHint);
        window.restoreWindowState();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kServerWaitMs));
        QVERIFY(window.isMaximized());
        QVERIFY(settled(window, kScreen));
        QVERIFY(window.furniture("resizeHandle")->isHidden());
        QVERIFY(window.form().frameLeft->isHidden());
        // The full-screen rectangle must not be reported as the normal geometry, or a later start
        // would restore a window that merely looks maximized.
        QVERIFY(!window.windowStateMap().contains(QStringLiteral("windowGeometry")));

        // With no normal geometry known, restoring falls back to centering the hint, and the frame
        // and grip come back.
        window.restoreWindow();
        QVERIFY(!window.isMaximized());
        QVERIFY(settled(window, kCentered));
        QVERIFY(window.furniture("resizeHandle")->isVisible());
        QVERIFY(window.form().frameLeft->isVisible());
    }

    void maximizeKeepsTheNormalGeometry()
    {
        const QRect normal(100, 100, 800, 600);
        TestMainWindow window;
        window.setGeometry(normal);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kServerWaitMs));

        window.maximizeWindow();
        QVERIFY(settled(window, kScreen));
        // Maximizing a second time must not record the full-screen rectangle as the normal
        // geometry. If it did, the restore below would end at 1600 x 1000 instead of 800 x 600.
        window.maximizeWindow();
        window.restoreWindow();
        QVERIFY(settled(window, normal));

        // The button, then the page.
        auto *maximize = qobject_cast<QPushButton *>(window.furniture("maximizeButton"));
        maximize->click();
        QVERIFY(settled(window, kScreen));
        maximize->click();
        QVERIFY(settled(window, normal));
        window.setMaximized(true);
        // A change that does not come from the button must still update its checked state, or the
        // next click would toggle the wrong way.
        QVERIFY(maximize->isChecked());
        QVERIFY(settled(window, kScreen));
        window.setMaximized(false);
        QVERIFY(settled(window, normal));
    }

    // Right += (L + R) dx, bottom += (T + B) dy from the press geometry.
    void drag_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QRect>("expected");
        // The window is (300, 200) 900 x 600; the cursor goes by (+10, -10).
        QTest::newRow("left edge") << "frameLeft" << QRect(310, 200, 890, 600);
        // Both edges follow: left 300 + 10 = 310 and top 200 - 10 = 190. The right and bottom
        // edges stay, so the size becomes 890 x 610.
        QTest::newRow("top-left corner") << "frameTopLeft" << QRect(310, 190, 890, 610);
        QTest::newRow("top edge") << "frameTop" << QRect(300, 190, 900, 610);
        QTest::newRow("top-right corner") << "frameTopRight" << QRect(300, 190, 910, 610);
        QTest::newRow("right edge") << "frameRight" << QRect(300, 200, 910, 600);
        QTest::newRow("bottom edge") << "frameBottom" << QRect(300, 200, 900, 590);
        QTest::newRow("bottom-left corner") << "frameBottomLeft" << QRect(310, 200, 890, 590);
        QTest::newRow("grip") << "resizeHandle" << QRect(300, 200, 910, 590);
        // A section number that is not known, or a property that is not set, makes the widget act
        // like the grip: right and bottom edges move, although frameTop lies at the top.
        QTest::newRow("unknown section") << "frameTop=42" << QRect(300, 200, 910, 590);
        QTest::newRow("no section") << "frameTop=" << QRect(300, 200, 910, 590);
        // Moving shifts the position by the whole offset and leaves the size at 900 x 600.
        QTest::newRow("move handle") << "handle" << QRect(310, 190, 900, 600);
        QTest::newRow("content") << "mainWidget" << QRect(310, 190, 900, 600);
        QTest::newRow("gap in the box") << "minMaxClose" << QRect(310, 190, 900, 600);
    }

    void drag()
    {
        QFETCH(QString, from);
        QFETCH(QRect, expected);
        const QRect start(300, 200, 900, 600);
        auto window = shownWindow(start);
        // "frameTop" gives one part and leaves the property alone, "frameTop=42" sets it to 42,
        // and "frameTop=" has an empty second part, whose invalid QVariant removes the property.
        const QStringList target = from.split(QLatin1Char('='));
        if (target.size() == 2) {
            QWidget *cell = window->findChild<QWidget *>(target.first());
            cell->setProperty(kSection, target.last().isEmpty() ? QVariant() : QVariant(target.last().toInt()));
        }
        // Two moves show that offsets count from the press and do not add up: x ends at 310, not
        // at 300 + 4 + 10 = 314.
        drag(*window, pressPoint(*window, target.first()), {QPoint(4, -3), QPoint(10, -10)});
        QVERIFY(settled(*window, expected));
        QCOMPARE(window->windowStateMap().value(QStringLiteral("windowGeometry")).toRect(), expected);
    }

    // An axis that breaks the least size keeps its current edges; the other follows.
    void dragPastTheLeastWidth()
    {
        auto window = shownWindow(QRect(300, 200, 700, 600));
        QWindow *handle = window->windowHandle();
        const QPoint at = pressPoint(*window, QStringLiteral("frameBottomLeft"));
        // Dragging the left edge moves the window under the cursor, so the path is kept in global
        // coordinates and mapped back to the window for each event.
        const QPoint global = handle->mapToGlobal(at);
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        QTest::mouseMove(handle, handle->mapFromGlobal(global + QPoint(40, 20)));
        QCOMPARE(window->geometry(), QRect(340, 200, 660, 620));
        // 700 - 100 = 600 is below the least width of 635, so the horizontal edges stay where the
        // last move left them, at 660 and not clamped to 635. The height still follows: 600 + 30 =
        // 630.
        QTest::mouseMove(handle, handle->mapFromGlobal(global + QPoint(100, 30)));
        QCOMPARE(window->geometry(), QRect(340, 200, 660, 630));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(global + QPoint(100, 30)));
        QVERIFY(settled(*window, QRect(340, 200, 660, 630)));
    }

    void noDrag()
    {
        const QRect start(300, 200, 900, 600);
        auto window = shownWindow(start);
        drag(*window, QPoint(450, 300), {QPoint(50, 50)}, Qt::RightButton);
        QVERIFY(settled(*window, start));

        window->maximizeWindow();
        QVERIFY(settled(*window, kScreen));
        // Neither the content nor the bottom-right corner drags while maximized. The restore below
        // also shows that these attempts left the normal geometry untouched.
        drag(*window, QPoint(450, 300), {QPoint(50, 50)});
        drag(*window, QPoint(1598, 998), {QPoint(-50, -50)});
        QVERIFY(settled(*window, kScreen));
        window->restoreWindow();
        QVERIFY(settled(*window, start));
    }

    void doubleClick()
    {
        const QRect start(300, 200, 900, 600);
        auto window = shownWindow(start);
        QWindow *handle = window->windowHandle();
        // The content and the gap in the box move the window when dragged, but a double click on
        // them must not maximize it. Only the move handle does that.
        QTest::mouseDClick(handle, Qt::LeftButton, {}, pressPoint(*window, QStringLiteral("mainWidget")));
        QTest::mouseDClick(handle, Qt::LeftButton, {}, pressPoint(*window, QStringLiteral("minMaxClose")));
        QVERIFY(!window->isMaximized());
        QVERIFY(settled(*window, start));

        QTest::mouseDClick(handle, Qt::LeftButton, {}, pressPoint(*window, QStringLiteral("handle")));
        QVERIFY(window->isMaximized());
        QVERIFY(settled(*window, kScreen));
        QTest::mouseDClick(handle, Qt::LeftButton, {}, QPoint(450, 10));
        QVERIFY(!window->isMaximized());
        QVERIFY(settled(*window, start));
    }

    // Maximized and restored by the move handle, then hidden (closed to the
    // tray) and shown again (a second start, the tray): it comes back as it
    // was left, not maximized.
    void restoredWindowShownAgain()
    {
        const QRect start(300, 200, 900, 600);
        auto window = shownWindow(start);
        QWindow *handle = window->windowHandle();
        QTest::mouseDClick(handle, Qt::LeftButton, {}, pressPoint(*window, QStringLiteral("handle")));
        QVERIFY(settled(*window, kScreen));
        QTest::mouseDClick(handle, Qt::LeftButton, {}, QPoint(450, 10));
        QVERIFY(settled(*window, start));

        window->hide();
        // Waits for the hide to take effect first. Otherwise the exposure wait after show() could
        // be met by the old exposure and check too early.
        QVERIFY(QTest::qWaitFor([&] { return !handle->isExposed(); }, kServerWaitMs));
        window->show();
        // The server reports a state it was given before it maps the window.
        QVERIFY(QTest::qWaitForWindowExposed(window.get(), kServerWaitMs));
        QVERIFY(!window->isMaximized());
        QVERIFY(!(window->windowState() & Qt::WindowMaximized));
        QVERIFY(settled(*window, start));
        QVERIFY(window->furniture("resizeHandle")->isVisible());
    }

    void box_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QPoint>("at700x500");
        QTest::addColumn<QPoint>("at900x600");
        // A negative coordinate counts from the far edge of the window, using the 71 x 21 box: 700
        // - 71 - 5 = 624, and 900 - 71 - 5 = 824 after the resize. The next row does the same for
        // y: 500 - 21 - 7 = 472, then 572.
        QTest::newRow("from the right") << Qt::LeftToRight << QPoint(-5, 3) << QPoint(624, 3) << QPoint(824, 3);
        QTest::newRow("from the bottom") << Qt::LeftToRight << QPoint(8, -7) << QPoint(8, 472) << QPoint(8, 572);
        QTest::newRow("fixed") << Qt::LeftToRight << QPoint(10, 10) << QPoint(10, 10) << QPoint(10, 10);
        QTest::newRow("right to left") << Qt::RightToLeft << QPoint(5, 3) << QPoint(5, 3) << QPoint(5, 3);
    }

    void box()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(QPoint, position);
        QFETCH(QPoint, at700x500);
        QFETCH(QPoint, at900x600);
        QApplication::setLayoutDirection(direction);
        QVERIFY(Appearance::loadSkin(windowLogger.logger()));
        auto window = shownWindow(QRect(100, 100, 700, 500));
        QWidget *box = window->furniture("minMaxClose");
        QCOMPARE(box->size(), QSize(71, 21));
        // Right to left, no position is set, so the row checks the one the window has after the
        // skin was loaded for that direction.
        if (direction == Qt::LeftToRight)
            window->setMinMaxClosePosition(position.x(), position.y());
        QCOMPARE(box->pos(), at700x500);
        window->resize(900, 600);
        QVERIFY(settled(*window, QRect(100, 100, 900, 600)));
        QCOMPARE(box->pos(), at900x600);
        QCOMPARE(window->property("minMaxClosePosition").toPoint(), position);
    }

    void rightToLeftSections()
    {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        QVERIFY(Appearance::loadSkin(windowLogger.logger()));
        const QRect start(300, 200, 900, 600);
        auto window = shownWindow(start);
        // The grip is mirrored to the bottom-left corner: x = 0, y = 600 - 26 = 574.
        QCOMPARE(window->furniture("resizeHandle")->geometry(), QRect(0, 574, 26, 26));

        // "frameLeft" is shown at the right and drags the right edge.
        drag(*window, pressPoint(*window, QStringLiteral("frameLeft")), {QPoint(10, -10)});
        QVERIFY(settled(*window, QRect(300, 200, 910, 600)));
        // Starts from the 910 x 600 the drag before left. The mirrored grip pulls the left and
        // bottom edges: x 310, width 900, height 590, and so the grip itself ends at 590 - 26 =
        // 564.
        drag(*window, pressPoint(*window, QStringLiteral("resizeHandle")), {QPoint(10, -10)});
        QVERIFY(settled(*window, QRect(310, 200, 900, 590)));
        QCOMPARE(window->furniture("resizeHandle")->geometry(), QRect(0, 564, 26, 26));
    }

    void desktopChanges()
    {
        const QRect away(1700, 100, 700, 500);
        auto window = shownWindow(away);
        // 5 is neither the window's screen number nor the number of screens, so the window stays
        // beyond the right edge of the area.
        window->onDesktopResize(5);
        QVERIFY(settled(*window, away));
        // Its own screen's number, or the number of screens, refits it.
        window->onDesktopResize(QApplication::desktop()->screenNumber(window.get()));
        QVERIFY(settled(*window, kCentered));
        // Moved out again, since a window that already fits would not show whether the next call
        // did anything.
        window->setGeometry(away);
        QVERIFY(settled(*window, away));
        window->onDesktopResize(1);
        QVERIFY(settled(*window, kCentered));
    }

private:
    static std::unique_ptr<TestMainWindow> shownWindow(const QRect &geometry)
    {
        auto window = std::make_unique<TestMainWindow>();
        window->setSizeHint(kHint);
        window->setGeometry(geometry);
        window->show();
        // QVERIFY returns without a value and cannot be used in a function that returns the
        // window, so a failure is only logged here and the window is handed back anyway.
        if (!QTest::qWaitForWindowExposed(window.get(), kServerWaitMs) || !settled(*window, geometry))
            qWarning("window did not come up at the asked geometry");
        return window;
    }

    // The middle of a widget of the window in window coordinates; "handle" is
    // the first move handle.
    static QPoint pressPoint(const TestMainWindow &window, const QString &name)
    {
        // Fixed points, which hold for windows about as wide as the 900 x 600 the drag tests use.
        // Other names must belong to a child widget of the window, whose center is taken.
        if (name == QStringLiteral("handle"))
            return QPoint(450, 12);
        if (name == QStringLiteral("mainWidget"))
            return QPoint(450, 300);
        // Between the first two buttons.
        if (name == QStringLiteral("minMaxClose")) {
            const QWidget *box = window.furniture("minMaxClose");
            return box->mapTo(&window, QPoint(23, 10));
        }
        const QWidget *widget = window.findChild<QWidget *>(name);
        return widget->mapTo(&window, widget->rect().center());
    }

    // Presses at a point of the window, moves the cursor through the offsets
    // from the press point and releases at the last.
    static void drag(TestMainWindow &window, const QPoint &at, const QList<QPoint> &offsets,
                     Qt::MouseButton button = Qt::LeftButton)
    {
        QWindow *handle = window.windowHandle();
        // Taken once, before the press, as the window may move during the drag. The list of
        // offsets must not be empty, because the release uses its last entry.
        const QPoint global = handle->mapToGlobal(at);
        QTest::mousePress(handle, button, {}, at);
        for (const QPoint &offset : offsets)
            QTest::mouseMove(handle, handle->mapFromGlobal(global + offset));
        QTest::mouseRelease(handle, button, {}, handle->mapFromGlobal(global + offsets.last()));
    }
};

// Creates the QApplication before the test object, so the slots can use widgets from the start.
// The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(MainWindowGeometry)
#include "mainwindow_geometry.moc"
