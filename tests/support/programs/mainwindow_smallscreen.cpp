// The client's window started on a screen smaller than the one it was left
// on: run by tests/shell/tst_mainwindowgeometry under Xvfb with one 1024 x 768
// screen and no window manager, where every geometry a window asks for is the
// one it gets.

#include "settings/Settings.h"
#include "shell/ClientResources.h"
#include "shell/VelmorineLive.h"
#include "support/client/ClientSetUp.h"
#include "support/registry/ClientRegistry.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

namespace {

const QRect kScreen(0, 0, 1024, 768);

// A loaded machine may keep the X server waiting for seconds.
constexpr int kServerWaitMs = 30000;

} // namespace

class MainWindowSmallScreen : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_workDir;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), kScreen);
        ClientResources::registerAll();
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    }

    void init() { ClientRegistry::clear(); }

    // Moved in first, then cut down to the screen, never below the skin's
    // least size (635 x 440).
    void storedGeometryIsFitted_data()
    {
        QTest::addColumn<QRect>("stored");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("left on a larger screen")
            << QRect(248, 138, 1105, 724) << QRect(0, 44, 1024, 724);
        QTest::newRow("larger than the screen both ways")
            << QRect(-100, 50, 1400, 900) << QRect(0, 0, 1024, 768);
        QTest::newRow("partly off at the bottom right")
            << QRect(800, 600, 700, 500) << QRect(324, 268, 700, 500);
        QTest::newRow("inside") << QRect(20, 30, 800, 600) << QRect(20, 30, 800, 600);
    }

    void storedGeometryIsFitted()
    {
        QFETCH(QRect, stored);
        QFETCH(QRect, expected);
        Settings::instance()->setWindowState(QStringLiteral("VelmorineLiveWindow"),
                                             {{QStringLiteral("maximized"), false},
                                              {QStringLiteral("windowGeometry"), stored},
                                              {QStringLiteral("screen"), 0}});
        VelmorineLive window;
        window.init();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kServerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(window.windowHandle()->geometry(), expected, kServerWaitMs);
        QCOMPARE(window.geometry(), expected);
        QVERIFY(!window.isMaximized());

        // Its own buttons lie on the screen, and the maximize button works.
        for (const char *name : {"minimizeButton", "maximizeButton", "closeButton"}) {
            const auto *button = window.findChild<QPushButton *>(QLatin1String(name));
            QVERIFY2(button && button->isVisible(), name);
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            QVERIFY2(kScreen.contains(onScreen), qPrintable(QStringLiteral("%1 at %2,%3").arg(QLatin1String(name))
                                                                .arg(onScreen.x())
                                                                .arg(onScreen.y())));
        }
        QWindow *handle = window.windowHandle();
        auto *maximize = window.findChild<QPushButton *>(QStringLiteral("maximizeButton"));
        QTest::mouseClick(handle, Qt::LeftButton, {},
                          handle->mapFromGlobal(maximize->mapToGlobal(maximize->rect().center())));
        QVERIFY(window.isMaximized());
        QTRY_COMPARE_WITH_TIMEOUT(window.windowHandle()->geometry(), kScreen, kServerWaitMs);
        QTest::mouseClick(handle, Qt::LeftButton, {},
                          handle->mapFromGlobal(maximize->mapToGlobal(maximize->rect().center())));
        QTRY_COMPARE_WITH_TIMEOUT(window.windowHandle()->geometry(), expected, kServerWaitMs);
    }
};

QTEST_MAIN(MainWindowSmallScreen)
#include "mainwindow_smallscreen.moc"
