// The client's window brought back after its own minimise button, on a real X
// server with a window manager: run by tests/shell/tst_mainwindowgeometry
// under Xvfb. It starts the window manager ("twm", the X reference one) itself
// and reads what the window manager did from the server (WM_STATE, the map
// state).

#include "shell/ClientResources.h"
#include "shell/VelmorineLive.h"
#include "support/client/ClientSetUp.h"
#include "support/desktop/WindowManager.h"
#include "support/registry/ClientRegistry.h"
#include "support/shell/RestoreRoads.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

// A loaded machine may keep the X server waiting for seconds.
constexpr int kServerWaitMs = 30000;
// ICCCM's WM_STATE values.
constexpr quint32 kNormalState = 1;
constexpr quint32 kIconicState = 3;

template<typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

class XServer final
{
public:
    XServer()
        : m_connection(xcb_connect(nullptr, nullptr), &xcb_disconnect)
    {
    }

    bool connected() const { return !xcb_connection_has_error(m_connection.get()); }

    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection.get())).data->root; }

    // A window manager holds the root window's substructure redirection.
    bool managed() const
    {
        const XReply<xcb_get_window_attributes_reply_t> attributes(attributesOf(root()), &std::free);
        return attributes && (attributes->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    }

    bool viewable(xcb_window_t window) const
    {
        const XReply<xcb_get_window_attributes_reply_t> attributes(attributesOf(window), &std::free);
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // What the window manager says of the window; 0 before it says anything.
    quint32 wmState(xcb_window_t window) const
    {
        xcb_connection_t *x = m_connection.get();
        const char name[] = "WM_STATE";
        const XReply<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 1, sizeof name - 1, name), nullptr), &std::free);
        if (!atom || atom->atom == XCB_ATOM_NONE)
            return 0;
        const XReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(x, xcb_get_property(x, 0, window, atom->atom, atom->atom, 0, 2), nullptr),
            &std::free);
        if (!reply || xcb_get_property_value_length(reply.get()) < 4)
            return 0;
        return *static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
    }

private:
    xcb_get_window_attributes_reply_t *attributesOf(xcb_window_t window) const
    {
        xcb_connection_t *x = m_connection.get();
        return xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr);
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> m_connection;
};

// The window system's reports of the window's state, as Qt hands them to the
// native window (its own requests are no reports).
class StateReports final : public QObject
{
public:
    explicit StateReports(QWindow *window) { window->installEventFilter(this); }

    int minimized = 0;
    int shown = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowStateChange && event->spontaneous()) {
            if (static_cast<QWindow *>(watched)->windowStates() & Qt::WindowMinimized)
                ++minimized;
            else
                ++shown;
        }
        return false;
    }
};

} // namespace

class MainWindowRestore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_workDir;
    QProcess m_windowManager;
    XServer m_x;

    bool shownNormally(VelmorineLive &window)
    {
        const xcb_window_t id = xcb_window_t(window.winId());
        return QTest::qWaitFor([&] { return m_x.wmState(id) == kNormalState && m_x.viewable(id); }, kServerWaitMs);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(m_x.connected());
        m_windowManager.setProcessChannelMode(QProcess::ForwardedChannels);
        QVERIFY2(TestSupport::startWindowManager(m_windowManager, m_workDir.path(),
                                                 QProcessEnvironment::systemEnvironment()),
                 "twm is not installed (scripts/install-deps)");
        QVERIFY(QTest::qWaitFor([this] { return m_x.managed(); }, kServerWaitMs));
        ClientResources::registerAll();
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    }

    void cleanupTestCase()
    {
        m_windowManager.terminate();
        m_windowManager.waitForFinished();
    }

    void init() { ClientRegistry::clear(); }

    // Each road that restores the window, from the normal and from the
    // maximized state: maximized before it is mapped, or by its own button
    // once it shows (the window manager knows nothing of that state then),
    // and restored down by its button after that. Put in the tray while
    // maximized (the tray menu's "Minimize": this display has no notification
    // area for a close to go to) and brought back by the same road, the
    // window has asked the window manager for its state while unmapped; that
    // answer must not outlive a later restore down.
    void restoresAfterItsMinimiseButton_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("throughTheTray");
        for (const QString &road : TestSupport::restoreRoads()) {
            for (const char *state : {"normal", "maximized", "maximized once shown", "restored down"})
                QTest::addRow("%s, %s", qPrintable(road), state) << road << QString::fromLatin1(state) << false;
            for (const char *state : {"maximized once shown", "restored down"}) {
                QTest::addRow("%s, %s, put in the tray once", qPrintable(road), state)
                    << road << QString::fromLatin1(state) << true;
            }
        }
    }

    void restoresAfterItsMinimiseButton()
    {
        QFETCH(QString, road);
        QFETCH(QString, state);
        QFETCH(bool, throughTheTray);
        const bool maximized = state == QLatin1String("maximized") || state == QLatin1String("maximized once shown");
        VelmorineLive window;
        window.init();
        if (state == QLatin1String("maximized"))
            window.maximizeWindow();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kServerWaitMs));
        QVERIFY(shownNormally(window));
        const QRect normal = window.geometry();
        const QRect area = window.screen()->availableGeometry();
        auto *maximizeButton = window.findChild<QPushButton *>(QStringLiteral("maximizeButton"));
        if (state == QLatin1String("maximized once shown") || state == QLatin1String("restored down")) {
            maximizeButton->click();
            QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), area, kServerWaitMs);
        }
        const xcb_window_t id = xcb_window_t(window.winId());
        if (throughTheTray) {
            window.minimizeToSystemTray();
            QVERIFY(QTest::qWaitFor([&] { return !m_x.viewable(id); }, kServerWaitMs));
            QVERIFY(TestSupport::restoreBy(window, road));
            QVERIFY(shownNormally(window));
            QVERIFY(window.isMaximized());
            QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), area, kServerWaitMs);
        }
        if (state == QLatin1String("restored down")) {
            maximizeButton->click();
            QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), normal, kServerWaitMs);
        }
        QCOMPARE(window.isMaximized(), maximized);
        const QRect before = window.geometry();

        StateReports reports(window.windowHandle());
        window.findChild<QPushButton *>(QStringLiteral("minimizeButton"))->click();
        QVERIFY(QTest::qWaitFor([&] { return m_x.wmState(id) == kIconicState && !m_x.viewable(id); },
                                kServerWaitMs));
        // Qt learns of the iconic state from the server's notice; a notice
        // still on its way when the restore runs would mark the restored
        // window minimized again.
        QTRY_VERIFY_WITH_TIMEOUT(window.windowState() & Qt::WindowMinimized, kServerWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(reports.minimized > 0, kServerWaitMs);
        QCOMPARE(window.isMaximized(), maximized);

        reports.shown = 0;
        QVERIFY(TestSupport::restoreBy(window, road));
        QVERIFY(shownNormally(window));
        // The server's word first; Qt takes the window's state from its
        // notices, which may still be on their way: the window manager's
        // notice of the mapped window comes after the restore and changes
        // nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!(window.windowState() & Qt::WindowMinimized), kServerWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(reports.shown > 0, kServerWaitMs);
        QCOMPARE(window.isMaximized(), maximized);
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), before, kServerWaitMs);
        QCOMPARE(window.isMaximized(), maximized);
    }
};

QTEST_MAIN(MainWindowRestore)
#include "mainwindow_restore.moc"
