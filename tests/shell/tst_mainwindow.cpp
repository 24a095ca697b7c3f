/*
 * Checks MainWindow's frame from outside with Qt Test: its meta-object interface, buttons, resize
 * cells, move handles and saved state. Most tests build a TestMainWindow on the stack, drive it
 * through properties, slots or clicks, then compare widgets, log messages or registry values. The
 * file helpers turn the child order of "mainWidget" into handle lists and stacking lists. Layout
 * direction and the registry are shared by the whole process, so init() resets both before a test
 * or data row runs. Handles are deleted late, so the tests deliver pending deletions before they
 * count widgets.
 */
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "shell/ClientResources.h"
#include "support/registry/ClientRegistry.h"
#include "support/logs/LogCapture.h"
#include "support/shell/TestMainWindow.h"

#include "platform/RegistryStore.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

namespace {

// Dynamic property in which a frame widget keeps its section number. sections() reads it back, so
// the spelling must match the one the window sets.
const char *const kSection = "VLX::resizingSection";
// Full key of the saved state: "Windows/" and then the window's name. stateRoundTrip() reads the
// same value from Settings by the name alone.
const QString kStateKey = QStringLiteral("Windows/VelmorineLiveWindow");

// Builds one handle entry. The map sorts its keys, so the order written in a test is lost and the
// logged JSON runs h, w, x, y. A key given twice keeps its last value.
QVariantMap entry(std::initializer_list<std::pair<const char *, QVariant>> values)
{
    QVariantMap map;
    for (const auto &value : values)
        map.insert(QLatin1String(value.first), value.second);
    return map;
}

// The window's move handles, made by setWindowMoveHandles: the plain widgets
// without a name on "mainWidget".
QList<QWidget *> moveHandles(const TestMainWindow &window)
{
    QList<QWidget *> handles;
    // Qt keeps child widgets in stacking order, bottom first, so the lowest handle comes first in
    // the result. The exact meta-object comparison leaves out subclasses such as QLabel and
    // QFrame, which qobject_cast alone would let through.
    for (QObject *child : window.form().mainWidget->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (widget && widget->metaObject() == &QWidget::staticMetaObject && widget->objectName().isEmpty())
            handles.append(widget);
    }
    return handles;
}

// Lists the direct child widgets from top to bottom. children() runs bottom to top, hence the
// prepend; layouts and other non-widgets are skipped. A widget without a name shows as "(handle)"
// whatever its class is.
QStringList stackFromTop(const QWidget *parent)
{
    QStringList names;
    for (QObject *child : parent->children()) {
        if (child->isWidgetType())
            names.prepend(child->objectName().isEmpty() ? QStringLiteral("(handle)") : child->objectName());
    }
    return names;
}

// Objects given to deleteLater() stay children until their event is delivered, which normally
// waits for the event loop. A test function does not return to that loop between its steps, so
// this delivers those events at once, for all objects of the thread.
void dropDeletedHandles()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in "_data" fills
// the table for the slot of the same name, which then runs once for each row.
class TestMainWindowBase : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(), so what it sets up must hold for the whole run.
    void initTestCase()
    {
        ClientResources::registerAll();
        ClientStartup::applyIdentity();
    }

    // Runs before each test function and each data row. Without it the "right to left" row of
    // sections() would leave later windows mirrored, and state saved by stateRoundTrip() would
    // break the check for "Windows" keys in stateWithoutObjectName().
    void init()
    {
        QApplication::setLayoutDirection(Qt::LeftToRight);
        ClientRegistry::clear();
    }

    // The page calls these by name; their order and parameter names are its interface.
    void pageInterface()
    {
        const QMetaObject &meta = MainWindow::staticMetaObject;
        QCOMPARE(meta.className(), "MainWindow");
        QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
        QStringList methods;
        // Starting at methodOffset() skips what QMainWindow and its bases declare, so the list
        // holds MainWindow's own methods. A slot or invokable added there fails this test until it
        // is listed below.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            const char *kind = method.methodType() == QMetaMethod::Slot ? "slot" : "invokable";
            const char *access = method.access() == QMetaMethod::Public ? "public" : "protected";
            methods.append(QStringLiteral("%1 %2 %3 %4 (%5)")
                               .arg(QLatin1String(access), QLatin1String(kind),
                                    QLatin1String(method.typeName()),
                                    QLatin1String(method.methodSignature()),
                                    QString::fromLatin1(method.parameterNames().join(','))));
        }
        // The comparison is exact, order included. moc puts slots before invokables wherever they
        // are declared, writes argument types without spaces, and adds a second, shorter entry for
        // a default argument.
        QCOMPARE(methods, (QStringList{
                              "public slot void setMaximized(bool) (maximize)",
                              "public slot void maximizeWindow() ()",
                              "public slot void restoreWindow() ()",
                              "public slot void saveWindowState() ()",
                              "public slot void restoreWindowState() ()",
                              "protected slot void onDesktopResize(int) (screen)",
                              "protected slot void onDesktopResize() ()",
                              "public invokable bool isMaximized() ()",
                              "public invokable void setMinMaxClosePosition(int,int) (x,y)",
                              "public invokable void setWindowMoveHandles(QVariantList) (handleDims)",
                          }));
        QStringList properties;
        // As with the methods, the offset leaves out inherited properties. Both properties must be
        // writable because the next test sets them by name.
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            QVERIFY(property.isReadable() && property.isWritable());
            properties.append(QLatin1String(property.typeName()) + QLatin1Char(' ')
                              + QLatin1String(property.name()));
        }
        QCOMPARE(properties, (QStringList{"QPoint minMaxClosePosition", "bool maximized"}));
    }

    void propertiesReachTheWindow()
    {
        TestMainWindow window;
        window.resize(700, 500);
        // The property returns the point as it was set, not the resolved place of the box. A
        // negative x counts from the right edge, as sections() shows; a positive one, such as 10
        // below, is the box's own x.
        QCOMPARE(window.property("minMaxClosePosition").toPoint(), QPoint(-5, 3));
        QVERIFY(window.setProperty("minMaxClosePosition", QPoint(10, 12)));
        QCOMPARE(window.furniture("minMaxClose")->pos(), QPoint(10, 12));
        QCOMPARE(window.property("minMaxClosePosition").toPoint(), QPoint(10, 12));

        QCOMPARE(window.property("maximized").toBool(), false);
        // The window has not been shown yet, so the maximized state and the button's check mark
        // have to follow the property without any help from the window system.
        QVERIFY(window.setProperty("maximized", true));
        QVERIFY(window.isMaximized());
        QVERIFY(qobject_cast<QPushButton *>(window.furniture("maximizeButton"))->isChecked());
        QVERIFY(window.setProperty("maximized", false));
        QCOMPARE(window.property("maximized").toBool(), false);
    }

    // A bare MainWindow has no child widgets, hence no maximize button to ask. isMaximized() must
    // still answer, and answer false.
    void noMaximizedStateWithoutFurniture()
    {
        MainWindow window;
        QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(!window.isMaximized());
        QVERIFY(window.findChildren<QWidget *>().isEmpty());
    }

    void furniture()
    {
        TestMainWindow window;
        const MainWindowForm &form = window.form();
        // Comparing with the mask requires all of its bits; a plain non-zero test would pass with
        // just one of them set.
        QVERIFY((window.windowFlags() & 0x0800E000) == 0x0800E000);
        QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);

        auto *box = qobject_cast<QFrame *>(window.furniture("minMaxClose"));
        QVERIFY(box);
        QCOMPARE(box->parent(), form.mainWidget);
        QCOMPARE(box->sizePolicy(), QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));
        auto *layout = qobject_cast<QHBoxLayout *>(box->layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(layout->spacing(), 1);
        QCOMPARE(layout->alignment(), Qt::AlignTop);
        QCOMPARE(layout->count(), 3);
        const QStringList names{"minimizeButton", "maximizeButton", "closeButton"};
        for (int i = 0; i < names.size(); ++i) {
            auto *button = qobject_cast<QPushButton *>(layout->itemAt(i)->widget());
            QVERIFY(button);
            QCOMPARE(button->objectName(), names.at(i));
            QCOMPARE(button->parent(), box);
            QVERIFY(button->text().isEmpty());
            QCOMPARE(layout->stretch(i), 0);
            QCOMPARE(layout->itemAt(i)->alignment(), Qt::AlignTop);
            QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
            QCOMPARE(button->sizePolicy(), QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));
            // Index 1 is the maximize button, the one whose check mark shows the window's state.
            // The other two just trigger an action.
            QCOMPARE(button->isCheckable(), i == 1);
            QVERIFY(!button->isChecked());
        }
        // The box must already have its full size although the window was never shown: with a
        // negative x its place depends on its width, as in 700 - 5 - width.
        QCOMPARE(box->size(), box->sizeHint());

        auto *grip = qobject_cast<QLabel *>(window.furniture("resizeHandle"));
        QVERIFY(grip);
        QCOMPARE(grip->parent(), form.mainWidget);
        QVERIFY(grip->text().isEmpty());

        // Furniture above the frame cells, the cells above the move handles and the content.
        QCOMPARE(stackFromTop(form.mainWidget),
                 (QStringList{"minMaxClose", "resizeHandle", "frameTopRight", "frameBottomRight",
                              "frameTopLeft", "frameBottomLeft", "frameTop", "frameBottom",
                              "frameRight", "frameLeft", "(handle)"}));

        // A second run makes nothing new.
        const QList<QWidget *> before = window.findChildren<QWidget *>();
        window.setupWindowFrame();
        // A handle replaced by the second run would still be a child here and make the second list
        // longer than the first.
        dropDeletedHandles();
        const QList<QWidget *> after = window.findChildren<QWidget *>();
        QCOMPARE(after.size(), before.size());
        QCOMPARE(layout->count(), 3);
    }

    void buttons()
    {
        TestMainWindow window;
        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setupWindowFrame(); // connections stay single

        auto *maximize = qobject_cast<QPushButton *>(window.furniture("maximizeButton"));
        // click() flips the check mark before it emits clicked(), so the button is already checked
        // when the window reacts. Through setMaximized() further down nothing has flipped it, and
        // the window must set the mark itself.
        maximize->click();
        QVERIFY(window.isMaximized());
        maximize->click();
        QVERIFY(!window.isMaximized());
        // The size from before maximizing has to come back, so maximizing must not overwrite it.
        QCOMPARE(window.size(), QSize(700, 500));
        // The page's road, with the button still unchecked.
        window.setMaximized(true);
        QVERIFY(maximize->isChecked());
        window.setMaximized(false);
        QCOMPARE(window.size(), QSize(700, 500));

        qobject_cast<QPushButton *>(window.furniture("minimizeButton"))->click();
        // The window system may report the new state later, so the check is repeated until it
        // holds or times out. A minimized window must not count as maximized.
        QTRY_VERIFY(window.windowState() & Qt::WindowMinimized);
        QVERIFY(!window.isMaximized());
        window.showNormal();

        qobject_cast<QPushButton *>(window.furniture("closeButton"))->click();
        QVERIFY(!window.isVisible());
    }

    // Section numbers run clockwise from the left edge: 1 left, 2 top left, 3 top, up to 8 bottom
    // left. "resizeHandle" shares number and cursor with the bottom right cell.
    void sections_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<QVariantMap>("sections");
        QTest::addColumn<QVariantMap>("cursors");
        const QVariantMap ltrCursors{{"frameTopLeft", int(Qt::SizeFDiagCursor)},
                                     {"frameBottomRight", int(Qt::SizeFDiagCursor)},
                                     {"frameTopRight", int(Qt::SizeBDiagCursor)},
                                     {"frameBottomLeft", int(Qt::SizeBDiagCursor)},
                                     {"frameLeft", int(Qt::SizeHorCursor)},
                                     {"frameRight", int(Qt::SizeHorCursor)},
                                     {"frameTop", int(Qt::SizeVerCursor)},
                                     {"frameBottom", int(Qt::SizeVerCursor)},
                                     {"resizeHandle", int(Qt::SizeFDiagCursor)}};
        // Mirroring swaps left and right, so just the diagonal cursors change. "frameTopLeft" is
        // then shown at the top right, where the diagonal runs the other way; the horizontal and
        // vertical cursors fit both sides.
        QVariantMap rtlCursors = ltrCursors;
        rtlCursors["frameTopLeft"] = int(Qt::SizeBDiagCursor);
        rtlCursors["frameBottomRight"] = int(Qt::SizeBDiagCursor);
        rtlCursors["frameTopRight"] = int(Qt::SizeFDiagCursor);
        rtlCursors["frameBottomLeft"] = int(Qt::SizeFDiagCursor);
        rtlCursors["resizeHandle"] = int(Qt::SizeBDiagCursor);
        QTest::newRow("left to right")
            << Qt::LeftToRight
            << QVariantMap{{"frameTopLeft", 2}, {"frameTop", 3}, {"frameTopRight", 4},
                           {"frameLeft", 1},    {"frameRight", 5}, {"frameBottomLeft", 8},
                           {"frameBottom", 7},  {"frameBottomRight", 6}, {"resizeHandle", 6}}
            << ltrCursors;
        // In the mirrored row 1 to 5 become 6 minus the number and 6 to 8 become 14 minus it:
        // "frameTopLeft" goes from 2 to 4, "frameBottomRight" from 6 to 8, while 3 and 7 stay.
        QTest::newRow("right to left")
            << Qt::RightToLeft
            << QVariantMap{{"frameTopLeft", 4}, {"frameTop", 3}, {"frameTopRight", 2},
                           {"frameLeft", 5},    {"frameRight", 1}, {"frameBottomLeft", 6},
                           {"frameBottom", 7},  {"frameBottomRight", 8}, {"resizeHandle", 8}}
            << rtlCursors;
    }

    void sections()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(QVariantMap, sections);
        QFETCH(QVariantMap, cursors);
        // Must come before the window is built, so that its frame is set up under the tested
        // direction. init() puts it back for the next row.
        QApplication::setLayoutDirection(direction);
        TestMainWindow window;
        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
            QWidget *widget = window.findChild<QWidget *>(it.key());
            QCOMPARE(widget->property(kSection), it.value());
            QCOMPARE(int(widget->cursor().shape()), cursors.value(it.key()).toInt());
        }
        // Each cell drags the edge it is shown at.
        const bool rightToLeft = direction == Qt::RightToLeft;
        // 350 is half the window's width: "frameLeft" lies in the right half when the layout is
        // mirrored.
        QCOMPARE(window.form().frameLeft->x() > 350, rightToLeft);
        QWidget *grip = window.furniture("resizeHandle");
        QCOMPARE(grip->x() == 0, rightToLeft);
        // QRect::bottom() is top + height - 1, so 499 is the last pixel row of a window 500 high.
        QCOMPARE(grip->geometry().bottom(), 499);
        // The default x changes its sign with the direction, which keeps the box 5 pixels from the
        // edge on either side.
        QCOMPARE(window.property("minMaxClosePosition").toPoint(),
                 rightToLeft ? QPoint(5, 3) : QPoint(-5, 3));
        const QWidget *box = window.furniture("minMaxClose");
        QCOMPARE(box->pos(), rightToLeft ? QPoint(5, 3) : QPoint(700 - 5 - box->width(), 3));
    }

    // A row holds one handle entry and the rectangle it must give. Position and size each have a
    // short and a long key: x or left, y or top, w or width, h or height. The kinds may be mixed,
    // the short one wins, and a missing position counts as 0.
    void moveHandleEntries_data()
    {
        QTest::addColumn<QVariant>("dims");
        QTest::addColumn<QRect>("geometry"); // null: refused
        QTest::newRow("short and long keys")
            << QVariant(entry({{"x", 10}, {"y", 5}, {"width", 100}, {"h", 20}})) << QRect(10, 5, 100, 20);
        QTest::newRow("long keys") << QVariant(entry({{"left", 7}, {"top", 8}, {"width", 30}, {"height", 40}}))
                                   << QRect(7, 8, 30, 40);
        QTest::newRow("short key first")
            << QVariant(entry({{"x", 1}, {"left", 50}, {"y", 2}, {"top", 60}, {"w", 3}, {"width", 70}, {"h", 4}, {"height", 80}}))
            << QRect(1, 2, 3, 4);
        QTest::newRow("texts as numbers")
            << QVariant(entry({{"x", "12"}, {"y", "7"}, {"w", "30"}, {"h", "10"}})) << QRect(12, 7, 30, 10);
        // A text is accepted as a value even when it is no number: "abc" gives x 0, and "left" 40
        // is not used.
        QTest::newRow("text that is no number is 0")
            << QVariant(entry({{"x", "abc"}, {"left", 40}, {"w", 30}, {"h", 10}})) << QRect(0, 0, 30, 10);
        // A list, unlike a text, cannot be turned into a number, so "x" is passed over and "left"
        // gives 40. The missing y becomes 0.
        QTest::newRow("list falls back to the long key")
            << QVariant(entry({{"x", QVariantList{1, 2}}, {"left", 40}, {"width", 50}, {"height", 20}}))
            << QRect(40, 0, 50, 20);
        QTest::newRow("zero width") << QVariant(entry({{"x", 0}, {"y", 0}, {"w", 0}, {"h", 25}})) << QRect();
        // Without a width the right edge is taken as 0, so at x 0 the width is 0 and the entry is
        // refused.
        QTest::newRow("no width at x 0") << QVariant(entry({{"x", 0}, {"y", 0}, {"h", 25}})) << QRect();
        // The same rule with x -10: from -10 to 0 leaves a width of 10, which is accepted.
        QTest::newRow("no width left of the window")
            << QVariant(entry({{"x", -10}, {"y", 0}, {"h", 25}})) << QRect(-10, 0, 10, 25);
        // For the height, too: from y 3 to a bottom edge at 0 would be -3, so there is no handle.
        QTest::newRow("no height") << QVariant(entry({{"x", 5}, {"y", 3}, {"w", 25}})) << QRect();
        QTest::newRow("not a map") << QVariant(42) << QRect();
        // 2147483600 + 100 is 2147483700, past the largest int, 2147483647. The entry must be
        // refused rather than wrap round to a negative edge.
        QTest::newRow("right edge beyond the coordinates")
            << QVariant(entry({{"x", 2147483600}, {"y", 0}, {"w", 100}, {"h", 10}})) << QRect();
        // The lower end of the range: -2147483600 - 100 is -2147483700, below the smallest int,
        // -2147483648.
        QTest::newRow("bottom edge beyond the coordinates")
            << QVariant(entry({{"x", 0}, {"y", -2147483600}, {"w", 10}, {"h", -100}})) << QRect();
    }

    void moveHandleEntries()
    {
        QFETCH(QVariant, dims);
        QFETCH(QRect, geometry);
        TestMainWindow window;
        window.resize(700, 500);
        LogCapture capture;
        // The braces make a list of one entry. The call replaces the handle from the window's
        // setup, so afterwards there is one handle if the entry is accepted and none if it is
        // refused.
        window.setWindowMoveHandles({dims});
        dropDeletedHandles();

        const QList<QWidget *> handles = moveHandles(window);
        const QString refusal = QStringLiteral(
            "Unrecognized specification of window move handle geometry (or handle has size 0): ");
        // toMap() on a value that is no map gives an empty map, so for the 42 row the message has
        // to end in "{}".
        const QString json = QString::fromUtf8(
            QJsonDocument::fromVariant(dims.toMap()).toJson(QJsonDocument::Compact));
        if (geometry.isNull()) {
            QVERIFY(handles.isEmpty());
            QVERIFY2(capture.contains(QStringLiteral("WARN"), refusal + json),
                     qPrintable(capture.messages().join('\n')));
        } else {
            QCOMPARE(handles.size(), 1);
            QCOMPARE(handles.first()->geometry(), geometry);
            // A new child widget counts as hidden until it is shown, so this demands an explicit
            // show(). isVisible() would not do here, since the window itself is not on screen.
            QVERIFY(!handles.first()->isHidden());
            QVERIFY(capture.leveledMessages(QStringLiteral("TestMainWindow")).filter(refusal).isEmpty());
        }
    }

    void moveHandlesReplaceEachOther()
    {
        TestMainWindow window;
        window.resize(700, 500);
        QCOMPARE(moveHandles(window).size(), 1);
        QCOMPARE(moveHandles(window).first()->geometry(), QRect(0, 0, 900, 25));
        // The guarded pointer turns null when the handle is destroyed, which proves that the old
        // one is deleted and not merely hidden.
        const QPointer<QWidget> first = moveHandles(window).first();

        LogCapture capture;
        // The middle entry has width 0. It must be dropped without stopping the one after it, so
        // two handles remain of three entries.
        const QVariantList dims{entry({{"x", 0}, {"y", 0}, {"w", 9999}, {"h", 75}}),
                                entry({{"x", 0}, {"y", 0}, {"w", 0}, {"h", 25}}),
                                entry({{"x", 100}, {"y", 100}, {"w", 50}, {"h", 50}})};
        window.setWindowMoveHandles(dims);
        // The message shows the list as it was passed, refused entry included, with the keys in
        // sorted order.
        QVERIFY(capture.contains(
            QStringLiteral("DEBUG"),
            QStringLiteral("Setting new window move handles: "
                           "[{\"h\":75,\"w\":9999,\"x\":0,\"y\":0},{\"h\":25,\"w\":0,\"x\":0,\"y\":0},"
                           "{\"h\":50,\"w\":50,\"x\":100,\"y\":100}]")));
        dropDeletedHandles();
        QVERIFY(first.isNull());
        const QList<QWidget *> handles = moveHandles(window);
        QCOMPARE(handles.size(), 2);
        // Directly under "frameLeft", the later one above the earlier.
        const QStringList stack = stackFromTop(window.form().mainWidget);
        const int frameLeft = stack.indexOf(QStringLiteral("frameLeft"));
        // Three names from "frameLeft" downwards: the cell and then both handles. Were a handle
        // above a cell, it would take the mouse where they overlap and block resizing there.
        QCOMPARE(stack.mid(frameLeft, 3),
                 (QStringList{"frameLeft", "(handle)", "(handle)"}));
        // A higher child index means higher in the stack, so the later entry must directly follow
        // the earlier one.
        QCOMPARE(window.form().mainWidget->children().indexOf(handles.at(1)),
                 window.form().mainWidget->children().indexOf(handles.at(0)) + 1);
        QCOMPARE(handles.at(1)->geometry(), QRect(100, 100, 50, 50));

        // Handles keep their place when the window is resized.
        window.resize(800, 600);
        QCOMPARE(handles.at(0)->geometry(), QRect(0, 0, 9999, 75));

        // An empty list removes all handles; the one from the window's setup does not come back.
        window.setWindowMoveHandles({});
        dropDeletedHandles();
        QVERIFY(moveHandles(window).isEmpty());
    }

    void stateRoundTrip_data()
    {
        QTest::addColumn<bool>("maximized");
        QTest::newRow("normal") << false;
        QTest::newRow("maximized") << true;
    }

    void stateRoundTrip()
    {
        QFETCH(bool, maximized);
        // The normal geometry used in both rows. It is saved, stored and finally compared after
        // restoring.
        const QRect normal(40, 30, 700, 480);
        {
            // The block destroys the first window before the second is made, so the state can
            // reach the second one through the store alone.
            TestMainWindow window;
            window.setGeometry(normal);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.setMaximized(maximized);
            window.saveWindowState();
        }
        ClientRegistry::userStore().sync();
        const QVariantHash stored = ClientRegistry::userStore().value(kStateKey).toHash();
        QCOMPARE(stored.value("maximized"), QVariant(maximized));
        // Holds for the maximized row as well: the normal rectangle is stored, not the maximized
        // one, otherwise restoreWindow() below would have no size to return to.
        QCOMPARE(stored.value("windowGeometry"), QVariant(normal));
        QCOMPARE(stored.value("screen"), QVariant(0));
        QCOMPARE(Settings::instance()->getWindowState(QStringLiteral("VelmorineLiveWindow")), stored);

        TestMainWindow restored;
        restored.restoreWindowState();
        QCOMPARE(restored.isMaximized(), maximized);
        // Checked before show(), so restoring alone must give the full state, without events from
        // the window system.
        QCOMPARE(restored.windowStateMap(), stored);
        restored.show();
        QVERIFY(QTest::qWaitForWindowExposed(&restored));
        // Leaves the maximized state in one row and must change nothing in the other; both end at
        // the same normal rectangle.
        restored.restoreWindow();
        QCOMPARE(restored.geometry(), normal);
    }

    void stateWithoutObjectName()
    {
        TestMainWindow window;
        // The object name is the last part of the storage key, so without it there is no place to
        // save to or read from.
        window.setObjectName(QString());
        window.setGeometry(10, 10, 700, 480);
        LogCapture capture;
        window.saveWindowState();
        window.restoreWindowState();
        // The list is exact: one warning per call, in call order, and no other message in this
        // category.
        QCOMPARE(capture.leveledMessages(QStringLiteral("TestMainWindow")),
                 (QStringList{"WARN Cannot save window state of MainWindow without objectName",
                              "WARN Cannot restore window state of MainWindow without objectName."}));
        QVERIFY(!window.isMaximized());
        QCOMPARE(window.geometry(), QRect(10, 10, 700, 480));
        ClientRegistry::userStore().sync();
        QVERIFY(ClientRegistry::userStore().allKeys().filter(QStringLiteral("Windows")).isEmpty());
    }

    // Neither a stored text nor nothing at all breaks the start: centered, normal.
    void unusableStoredState()
    {
        ClientRegistry::userStore().setValue(kStateKey, QStringLiteral("not a state"));
        ClientRegistry::userStore().sync();
        TestMainWindow window;
        // With no usable geometry in the store, the size hint decides the size of the window.
        window.setSizeHint(QSize(700, 500));
        window.restoreWindowState();
        QVERIFY(!window.isMaximized());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Adding 1 before halving rounds an odd remainder up: in a width of 1921, 1221 pixels are
        // left and x is 611; in 1920 it is 610. Adding left() and top() keeps the window clear of
        // panels at those edges.
        QCOMPARE(window.geometry(),
                 QRect(area.left() + (area.width() - 700 + 1) / 2,
                       area.top() + (area.height() - 500 + 1) / 2, 700, 500));
    }
};

// Writes main() with a QApplication, which the widgets need. The .moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestMainWindowBase)
#include "tst_mainwindow.moc"
