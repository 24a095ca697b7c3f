#include "platform/ProgramNames.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/demo/DemoPublisher.h"
#include "support/demo/DemoSandbox.h"
#include "support/desktop/WindowManager.h"
#include "support/http/PrivateNetwork.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"
#include "support/registry/RegistryKey.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using TestSupport::DemoPublisher;
using TestSupport::HttpFixtureGate;
using TestSupport::PrivateNetwork;
using namespace TestSupport::DemoSandbox;
namespace DemoSandbox = TestSupport::DemoSandbox;

namespace {

// Waits are generous: the whole road runs on a loaded two-core machine.
constexpr int kLauncherMs = 120000;
constexpr int kProcessMs = 60000;
constexpr int kGameReachedMs = 300000;
constexpr int kGameRunMs = 1000;
const QString kWindowTitle = QStringLiteral("Velmorine Live");
const QString kCloseAction = QStringLiteral("MainApp/ActionOnCloseWindow");
// Where the publisher holds each file of the game over HTTP while its gate is
// closed.
constexpr qint64 kHeldAt = 1 << 20;
// The keys that answer a Yes/No message box: Escape, its No, and Return, its
// default, Yes (X key symbols).
constexpr xcb_keysym_t kNoKey = 0xff1b;
constexpr xcb_keysym_t kYesKey = 0xff0d;

// What the files in the folder hold together.
qint64 bytesOnDisk(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        bytes += file.size();
    return bytes;
}

// Where the client's downloader writes the game fetched over HTTP.
QString externalDownload()
{
    return downloadFolder() + QLatin1Char('/') + DemoPublisher::kExternalSource;
}

qint64 processRunning(const QString &executable)
{
    const QList<qint64> found = programsRunning(executable);
    return found.isEmpty() ? 0 : found.first();
}

template<typename Reply>
using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const XReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QByteArray property(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    const XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 256), nullptr),
        &std::free);
    if (!reply)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

// What the window manager reads of the process's shown window of this title:
// its icon (_NET_WM_ICON) and its least size (WM_NORMAL_HINTS); an empty icon
// and a null size when there is no such window.
struct ShownWindow
{
    QByteArray icon;
    QSize minimumSize;
};

ShownWindow shownWindow(const QString &display, qint64 pid, const QString &title)
{
    ShownWindow shown;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.toLatin1().constData(), nullptr), &xcb_disconnect);
    xcb_connection_t *x = connection.get();
    if (xcb_connection_has_error(x))
        return shown;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr), &std::free);
    if (!tree)
        return shown;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = children[i];
        const QByteArray owner = property(x, window, atom(x, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
        if (owner.size() != 4 || *reinterpret_cast<const quint32 *>(owner.constData()) != quint32(pid)
            || QString::fromUtf8(property(x, window, atom(x, "_NET_WM_NAME"), atom(x, "UTF8_STRING"))) != title)
            continue;
        shown.icon = property(x, window, atom(x, "_NET_WM_ICON"), XCB_ATOM_CARDINAL);
        // flags, x, y, width, height, min_width, min_height, ...: PMinSize is bit 4.
        const QByteArray hints = property(x, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
        const auto *fields = reinterpret_cast<const quint32 *>(hints.constData());
        if (hints.size() >= 7 * 4 && (fields[0] & (1u << 4)))
            shown.minimumSize = QSize(int(fields[5]), int(fields[6]));
        if (!shown.icon.isEmpty())
            break;
    }
    return shown;
}

using XConnection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

XConnection connectTo(const QString &display)
{
    return XConnection(xcb_connect(display.toLatin1().constData(), nullptr), &xcb_disconnect);
}

bool ownedBy(xcb_connection_t *x, xcb_window_t window, qint64 pid)
{
    const QByteArray owner = property(x, window, atom(x, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    return owner.size() == 4 && *reinterpret_cast<const quint32 *>(owner.constData()) == quint32(pid);
}

XReply<xcb_get_window_attributes_reply_t> attributesOf(xcb_connection_t *x, xcb_window_t window)
{
    return XReply<xcb_get_window_attributes_reply_t>(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr), &std::free);
}

// The process's top-level windows of this title, shown or not, at any depth:
// a window manager puts a client's window into a frame of its own.
QList<xcb_window_t> titledWindows(xcb_connection_t *x, xcb_window_t parent, qint64 pid, const QString &title)
{
    QList<xcb_window_t> found;
    const XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, parent), nullptr), &std::free);
    if (!tree)
        return found;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = children[i];
        const auto attributes = attributesOf(x, window);
        if (attributes && !attributes->override_redirect && ownedBy(x, window, pid)
            && QString::fromUtf8(property(x, window, atom(x, "_NET_WM_NAME"), atom(x, "UTF8_STRING"))) == title)
            found << window;
        found << titledWindows(x, window, pid, title);
    }
    return found;
}

// A message box: a window that stands for another (WM_TRANSIENT_FOR).
bool isBox(xcb_connection_t *x, xcb_window_t window)
{
    return !property(x, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW).isEmpty();
}

// The process's window of this title as the window manager has it: "normal",
// "iconic" or "withdrawn" (ICCCM's WM_STATE; withdrawn also when the window
// manager says nothing), then "viewable" or "unmapped"; "missing" when the
// process has no such window. A box of the same title is not the window.
QString windowState(const QString &display, qint64 pid, const QString &title)
{
    const XConnection connection = connectTo(display);
    xcb_connection_t *x = connection.get();
    if (xcb_connection_has_error(x))
        return QStringLiteral("missing");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    QList<xcb_window_t> windows = titledWindows(x, root, pid, title);
    windows.erase(std::remove_if(windows.begin(), windows.end(), [x](xcb_window_t window) { return isBox(x, window); }),
                  windows.end());
    if (windows.isEmpty())
        return QStringLiteral("missing");
    const xcb_atom_t wmState = atom(x, "WM_STATE");
    const QByteArray state = property(x, windows.first(), wmState, wmState);
    const quint32 said = state.size() >= 4 ? *reinterpret_cast<const quint32 *>(state.constData()) : 0;
    const auto attributes = attributesOf(x, windows.first());
    return QStringLiteral("%1, %2")
        .arg(said == 1 ? "normal" : said == 3 ? "iconic" : "withdrawn",
             attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE ? "viewable" : "unmapped");
}

// Whether the process's tray icon sits in the screen's notification area.
bool iconInNotificationArea(const QString &display, qint64 pid)
{
    const XConnection connection = connectTo(display);
    xcb_connection_t *x = connection.get();
    if (xcb_connection_has_error(x))
        return false;
    const XReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(x, xcb_get_selection_owner(x, atom(x, "_NET_SYSTEM_TRAY_S0")), nullptr),
        &std::free);
    if (!owner || owner->owner == XCB_WINDOW_NONE)
        return false;
    const XReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x, xcb_query_tree(x, owner->owner), nullptr), &std::free);
    if (!tree)
        return false;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (ownedBy(x, children[i], pid))
            return true;
    }
    return false;
}

// Asks the process's shown top-level window of this title to close, as a
// window manager does (WM_DELETE_WINDOW); false when there is none.
bool closeWindow(const QString &display, qint64 pid, const QString &title)
{
    const XConnection connection = connectTo(display);
    xcb_connection_t *x = connection.get();
    if (xcb_connection_has_error(x))
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const xcb_atom_t protocols = atom(x, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(x, "WM_DELETE_WINDOW");
    bool sent = false;
    for (const xcb_window_t window : titledWindows(x, root, pid, title)) {
        const auto attributes = attributesOf(x, window);
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols;
        message.data.data32[0] = deleteWindow;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
        sent = true;
    }
    // A round trip before the connection closes: a busy server that sees the
    // close before it has read the messages drops them.
    const XReply<xcb_get_input_focus_reply_t> processed(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr),
                                                        &std::free);
    return sent && processed;
}

// The key code that gives this key symbol on the server's keyboard; 0 when none does.
xcb_keycode_t keycodeOf(xcb_connection_t *x, xcb_keysym_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(x);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const XReply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(x, xcb_get_keyboard_mapping(x, setup->min_keycode, uint8_t(count)), nullptr),
        &std::free);
    if (!mapping || mapping->keysyms_per_keycode == 0)
        return 0;
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    for (int i = 0; i < length; ++i) {
        if (keysyms[i] == keysym)
            return xcb_keycode_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
    }
    return 0;
}

// The process's shown message box of this title; none when there is none.
xcb_window_t shownBox(xcb_connection_t *x, qint64 pid, const QString &title)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    for (const xcb_window_t window : titledWindows(x, root, pid, title)) {
        const auto attributes = attributesOf(x, window);
        if (isBox(x, window) && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            return window;
    }
    return XCB_WINDOW_NONE;
}

bool showsBox(const QString &display, qint64 pid, const QString &title)
{
    const XConnection connection = connectTo(display);
    return !xcb_connection_has_error(connection.get())
           && shownBox(connection.get(), pid, title) != XCB_WINDOW_NONE;
}

// Answers the process's shown message box of this title with a key, as a
// player does who gives the box the focus and presses it; false when no box
// is shown.
bool pressKeyInBox(const QString &display, qint64 pid, const QString &title, xcb_keysym_t keysym)
{
    const XConnection connection = connectTo(display);
    xcb_connection_t *x = connection.get();
    if (xcb_connection_has_error(x))
        return false;
    const xcb_keycode_t keycode = keycodeOf(x, keysym);
    const xcb_window_t box = shownBox(x, pid, title);
    if (keycode == 0 || box == XCB_WINDOW_NONE)
        return false;
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, box, XCB_CURRENT_TIME);
    for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
        xcb_key_press_event_t key{};
        key.response_type = type;
        key.detail = keycode;
        key.time = XCB_CURRENT_TIME;
        key.root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        key.event = box;
        key.child = XCB_WINDOW_NONE;
        key.same_screen = 1;
        xcb_send_event(x, 0, box, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&key));
    }
    // As for a close: the server reads the requests before the connection ends.
    const XReply<xcb_get_input_focus_reply_t> processed(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr),
                                                        &std::free);
    return bool(processed);
}

} // namespace

// The whole system as a newcomer meets it, on a real X server: the launcher
// from an installation folder, the client it starts, the local publisher's
// front end driving download, install, patch and game start, a second client
// start, and the road without a publisher. The test is the reaper of the
// processes the launcher starts detached, and the only other process of its
// process namespace besides the X server, so that what is left behind shows.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            QSKIP("Xvfb is not installed");
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        QVERIFY(m_dir.isValid());
        allowCoreDumps();
        startDisplay();
        prepareInstallation();
        const QString second = m_dir.filePath(QStringLiteral("second"));
        copyFile(m_install + QStringLiteral("/vlx_client"), second + QStringLiteral("/vlx_client"));
        copyFile(m_install + QStringLiteral("/Base.txt"), second + QStringLiteral("/Base.txt"));
        copyFile(m_install + QStringLiteral("/log.conf"), second + QStringLiteral("/log.conf"));
        copyTree(m_install + QStringLiteral("/resources"), second + QStringLiteral("/resources"));

        DemoPublisher::Options options;
        options.folder = m_dir.filePath(QStringLiteral("publisher"));
        options.gameRecord = record();
        options.gameRunMs = kGameRunMs;
        options.filesHeldAt = kHeldAt;
        m_publisher = std::make_unique<DemoPublisher>(options);
        QVERIFY2(m_publisher->start(), qPrintable(m_publisher->errorText()));
    }
    // Each row starts from a clean download folder: a torrent copy that an
    // earlier row's client left there would be resumed by the next client on
    // its own, before the page asks for anything.
    void init()
    {
        QVERIFY(TestSupport::TestSandbox::removeFolder(downloadFolder()));
        if (m_publisher)
            m_publisher->setUninstallAfterPlay(false);
    }
    void cleanup()
    {
        if (QTest::currentTestFailed())
            keepLogs();
        for (qint64 pid : otherProcesses()) {
            if (pid != m_display.processId())
                ::kill(pid_t(pid), SIGKILL);
        }
        reapOrphans();
    }
    void cleanupTestCase()
    {
        m_display.kill();
        m_display.waitForFinished(kProcessMs);
    }

    // Launcher -> client -> game list -> download -> install -> patch -> start
    // -> a second client start that starts the game again -> the window closed.
    void newcomerInstallsAndStartsAGame_data()
    {
        QTest::addColumn<QString>("game");
        QTest::addColumn<QString>("title");
        QTest::newRow("external download") << DemoPublisher::kExternalGame << "Demo Game over HTTP";
        QTest::newRow("torrent") << DemoPublisher::kTorrentGame << "Demo Game over BitTorrent";
    }
    void newcomerInstallsAndStartsAGame()
    {
        QFETCH(QString, game);
        QFETCH(QString, title);
        QFile::remove(record());
        const int afterPlayAsked = m_publisher->afterPlayAnswers();
        const qint64 client = startClientThroughLauncher({QString(), QStringLiteral("-start"), game});
        QVERIFY(client > 0);

        const auto states = [&] { return installStates(game); };
        // A client that ended on the way fails at once, with its log.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record()) || ::kill(pid_t(client), 0) != 0
                                     || stateAndParent(client).first == 'Z',
                                 kGameReachedMs);
        QVERIFY2(QFile::exists(record()), qPrintable(logMessages(clientLog()).join('\n')));
        QTRY_VERIFY2_WITH_TIMEOUT(states().endsWith(QStringLiteral("Started -> Installed")),
                                  qPrintable(states().join('\n')), kProcessMs);
        // A quick installer may end before the client has seen it run.
        QVERIFY2(inOrder(states(), {"None -> Pending", "Pending -> Downloading", "Downloading -> Downloaded",
                                    "Downloaded -> Pending", "Installed -> CheckingForPatch", "Pending -> Patching",
                                    "Patching -> Installed", "Installed -> Pending", "Installed -> Starting",
                                    "Starting -> Started", "Started -> Installed"}),
                 qPrintable(states().join('\n')));

        const QString key = DemoPublisher::uninstallKey(game);
        const QString folder = TestSupport::readRegistryValue(key, QStringLiteral("InstallLocation")).toString();
        QVERIFY(folder.endsWith(QLatin1Char('/') + title));
        QCOMPARE(TestSupport::readRegistryValue(key, QStringLiteral("Version")).toInt(), DemoPublisher::kPatchVersion);
        QCOMPARE(fileContent(folder + QLatin1Char('/') + DemoPublisher::kPatchedFile), QByteArray("patched to version 2\n"));
        QCOMPARE(fileContent(folder + QLatin1Char('/') + DemoPublisher::kExecutable),
                 DemoPublisher::payload(DemoPublisher::kGameFile));
        const QJsonObject started = ProcessFixtures::readRecord(record());
        QCOMPARE(started.value(QStringLiteral("arguments")).toArray().toVariantList(),
                 QVariant(QStringList{"--run-ms", QString::number(kGameRunMs), "--record", record()}).toList());
        QCOMPARE(started.value(QStringLiteral("workingDirectory")).toString(), folder);
        // The game got none of the client's descriptors: the torrent
        // session's sockets would stay with a game that outlives the client.
        const QJsonArray inherited = started.value(QStringLiteral("inherited")).toArray();
        QVERIFY2(inherited.isEmpty(), QJsonDocument(inherited).toJson(QJsonDocument::Compact).constData());

        // A second start hands the command to the running client and ends.
        // After that play, not the first, the page uninstalls the game.
        QTRY_COMPARE_WITH_TIMEOUT(m_publisher->afterPlayAnswers(), afterPlayAsked + 1, kProcessMs);
        m_publisher->setUninstallAfterPlay(true);
        QFile::remove(record());
        const QString command = QStringLiteral("exec:") + game;
        QProcess second;
        second.setProcessEnvironment(m_environment);
        // A core dump lands in the working folder, beside the program's log
        // and its standard error, which a failure keeps whole.
        second.setWorkingDirectory(m_dir.filePath(QStringLiteral("second")));
        second.setStandardOutputFile(QProcess::nullDevice());
        second.setStandardErrorFile(m_dir.filePath(QStringLiteral("second/standard error.log")));
        QElapsedTimer clock;
        clock.start();
        second.start(m_dir.filePath(QStringLiteral("second/vlx_client")),
                     {QStringLiteral("-noautopatch"), QStringLiteral("-bumprunning"), command});
        QVERIFY(second.waitForFinished(kProcessMs));
        // After a crash the exit code is the signal's number.
        QVERIFY2(second.exitStatus() == QProcess::NormalExit, qPrintable(QStringLiteral("signal %1").arg(second.exitCode())));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(clock.elapsed() >= 10000);
        QVERIFY(logMessages(m_dir.filePath(QStringLiteral("second/vlx_client.log")))
                    .contains(QStringLiteral("Sending message to VLX window: ") + command));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record()), kProcessMs);
        QVERIFY2(!logMessages(clientLog()).filter(QStringLiteral("Starting game")).filter(game).isEmpty(),
                 qPrintable(logMessages(clientLog()).join('\n')));
        QTRY_VERIFY_WITH_TIMEOUT(states().count(QStringLiteral("Started -> Installed")) == 2, kProcessMs);
        QTRY_VERIFY2_WITH_TIMEOUT(states().endsWith(QStringLiteral("Uninstalling -> None")),
                                  qPrintable(states().join('\n')), kProcessMs);
        QVERIFY2(inOrder(states().mid(states().lastIndexOf(QStringLiteral("Started -> Installed"))),
                         {"Started -> Installed", "Installed -> Uninstalling", "Uninstalling -> None"}),
                 qPrintable(states().join('\n')));
        checkUninstalled(game, folder);
        // Nothing of the game's download is left in the download folder, nor
        // the folder made for it. (The other game, not installed, has its
        // download made at the client's start, with its folder.)
        const auto gamesDownloads = [&game] {
            return QDir(downloadFolder())
                .entryList({game + QLatin1Char('*')},
                           QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(gamesDownloads().isEmpty(), qPrintable(gamesDownloads().join('\n')), kProcessMs);

        checkShippedWindow(client);
        quitThroughWindow(client, 0);
        // The page heard of no error of the install ("Install <game> error:
        // ...", a warning).
        const QStringList installWarnings = logMessagesAt(clientLog(), QStringLiteral("WARN")).filter(QStringLiteral("Install "));
        QVERIFY2(installWarnings.isEmpty(), qPrintable(installWarnings.join('\n')));
        // The normal road: neither program logs an error, nor a warning.
        for (const QString &log : {clientLog(), launcherLog()}) {
            for (const QString &level : {QStringLiteral("ERROR"), QStringLiteral("WARN")}) {
                const QStringList messages = logMessagesAt(log, level);
                QVERIFY2(messages.isEmpty(), qPrintable(QStringLiteral("%1 in %2:\n%3").arg(level, log, messages.join('\n'))));
            }
        }
    }

    // The window manager's close with the default close action ("Minimize"),
    // decided at each close. On a desktop without a notification area, where
    // no tray menu can quit the client, the close quits as that menu's Quit
    // does: at once when nothing runs; while a download runs, after the same
    // question, whose No leaves the window in the taskbar (iconic) with the
    // download going on, until another start brings it back, and whose Yes
    // quits, the download's bytes kept. Once an area is there, the client's
    // icon sits in it and the close hides the window into the tray.
    void closedWindowQuitsOrStaysWithinReach()
    {
        Platform::RegistryStore &user = ClientRegistry::userStore();
        user.remove(kCloseAction);
        user.sync();
        const auto quitOnCloseAgain = qScopeGuard([&user] {
            user.setValue(kCloseAction, QStringLiteral("Quit"));
            user.sync();
        });
        QProcess windowManager;
        windowManager.setProcessChannelMode(QProcess::MergedChannels);
        windowManager.setStandardOutputFile(m_dir.filePath(QStringLiteral("twm.log")));
        QVERIFY2(TestSupport::startWindowManager(windowManager, m_dir.path(), m_environment),
                 "twm is not installed (scripts/install-deps)");
        const QString shown = QStringLiteral("normal, viewable");
        const QString inTheTaskbar = QStringLiteral("iconic, unmapped");
        const QString inTheTray = QStringLiteral("withdrawn, unmapped");

        qint64 client = startClientThroughLauncher({QString()});
        QVERIFY(client > 0);
        const auto state = [&] { return windowState(m_displayName, client, kWindowTitle); };
        QTRY_COMPARE_WITH_TIMEOUT(state(), shown, kProcessMs);
        QVERIFY(closeWindow(m_displayName, client, kWindowTitle));
        awaitClientEnd(client, 0);
        if (QTest::currentTestFailed())
            return;

        // The publisher holds each file of the game at its first MiB.
        HttpFixtureGate &gate = m_publisher->downloadGate();
        gate.close();
        const auto release = qScopeGuard([&gate] { gate.open(); });
        client = startClientThroughLauncher({QString(), QStringLiteral("-start"), DemoPublisher::kExternalGame});
        QVERIFY(client > 0);
        const QString downloader = m_install + QStringLiteral("/Hydrafetch");
        const auto downloading = [&] {
            return processesRunning(downloader).size() == 1
                   && installStates(DemoPublisher::kExternalGame).endsWith(QStringLiteral("Pending -> Downloading"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(state(), shown, kProcessMs);
        QTRY_VERIFY_WITH_TIMEOUT(bytesOnDisk(externalDownload()) >= kHeldAt, kGameReachedMs);
        QVERIFY(downloading());
        const auto answered = [&](xcb_keysym_t key) {
            return QTest::qWaitFor([&] { return showsBox(m_displayName, client, kWindowTitle); }, kProcessMs)
                   && pressKeyInBox(m_displayName, client, kWindowTitle, key);
        };
        // A second start brings the window back at once and ends 10 s later:
        // the test goes on meanwhile.
        std::vector<std::unique_ptr<QProcess>> secondStarts;
        const auto startAgain = [&] {
            auto second = std::make_unique<QProcess>();
            second->setProcessEnvironment(m_environment);
            second->setWorkingDirectory(m_dir.filePath(QStringLiteral("second")));
            second->setStandardOutputFile(QProcess::nullDevice());
            second->setStandardErrorFile(
                m_dir.filePath(QStringLiteral("second/standard error %1.log").arg(secondStarts.size() + 1)));
            second->start(m_dir.filePath(QStringLiteral("second/vlx_client")), {QStringLiteral("-noautopatch")});
            secondStarts.push_back(std::move(second));
        };

        QVERIFY(closeWindow(m_displayName, client, kWindowTitle));
        QVERIFY(answered(kNoKey));
        QTRY_COMPARE_WITH_TIMEOUT(state(), inTheTaskbar, kProcessMs);
        QVERIFY(!showsBox(m_displayName, client, kWindowTitle));
        QVERIFY(downloading());
        startAgain();
        QTRY_COMPARE_WITH_TIMEOUT(state(), shown, kProcessMs);

        QProcess area;
        area.setProcessEnvironment(m_environment);
        area.setStandardErrorFile(m_dir.filePath(QStringLiteral("notification area.log")));
        area.start(TestSupport::TestPrograms::path(QStringLiteral("notification_area")), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(area.canReadLine() || area.state() == QProcess::NotRunning, kProcessMs);
        QCOMPARE(area.readLine(), QByteArray("ready\n"));
        QTRY_VERIFY_WITH_TIMEOUT(iconInNotificationArea(m_displayName, client), kProcessMs);
        QVERIFY(closeWindow(m_displayName, client, kWindowTitle));
        QTRY_COMPARE_WITH_TIMEOUT(state(), inTheTray, kProcessMs);
        QVERIFY(downloading());
        startAgain();
        QTRY_COMPARE_WITH_TIMEOUT(state(), shown, kProcessMs);
        // The area goes, as a panel that ends: the next close asks again.
        area.kill();
        QVERIFY(area.waitForFinished(kProcessMs));
        QTRY_VERIFY_WITH_TIMEOUT(!iconInNotificationArea(m_displayName, client), kProcessMs);

        const qint64 held = bytesOnDisk(externalDownload());
        QVERIFY(closeWindow(m_displayName, client, kWindowTitle));
        QVERIFY(answered(kYesKey));
        awaitClientEnd(client, 0);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(processesRunning(downloader).isEmpty());
        QVERIFY(bytesOnDisk(externalDownload()) >= held);
        for (const std::unique_ptr<QProcess> &second : secondStarts) {
            QVERIFY(second->waitForFinished(kProcessMs));
            QCOMPARE(second->exitCode(), 0);
        }
        windowManager.kill();
        windowManager.waitForFinished(kProcessMs);
        awaitNothingLeft();
    }

    // Without the publisher the launcher gives up its update check and starts
    // the client, which shows the offline page and, without a game list, ends
    // with -1 when it is quit. Last: it ends the publisher.
    void publisherDown()
    {
        m_publisher.reset();
        const qint64 client = startClientThroughLauncher({QString()});
        QVERIFY(client > 0);
        // Three tries, each ended by the refused connection. Counted by their
        // ends: a try still waiting when a step's wait for the answer runs
        // out is logged "Script not available" once more in the next step.
        QCOMPARE(logMessages(launcherLog()).count(QStringLiteral("Update script fetcher is done")), 3);
        QTRY_VERIFY2_WITH_TIMEOUT(logMessages(clientLog()).contains(QStringLiteral("No internet connection")),
                                  qPrintable(logMessages(clientLog()).join('\n')), kProcessMs);
        quitThroughWindow(client, 255);
    }

private:
    QString record() const { return m_dir.filePath(QStringLiteral("game record.json")); }
    QString clientLog() const { return m_install + QStringLiteral("/vlx_client.log"); }

    // The changes of the game's install in the client's log, "<from> -> <to>".
    QStringList installStates(const QString &game) const
    {
        const QString prefix = QStringLiteral("Install %1 state ").arg(game);
        QStringList found;
        for (const QString &message : logMessages(clientLog()))
            if (message.startsWith(prefix))
                found << message.mid(prefix.size());
        return found;
    }

    QString launcherLog() const
    {
        return m_install + QLatin1Char('/') + Platform::ProgramNames::launcher() + QStringLiteral(".log");
    }

    // The page pressed the game's Uninstall button and the client ran the
    // uninstaller the installer recorded: the game's folder and key are gone.
    void checkUninstalled(const QString &game, const QString &folder)
    {
        const QStringList messages = logMessages(clientLog());
        QVERIFY2(messages.contains(QStringLiteral("Page uninstalls ") + game), qPrintable(messages.join('\n')));
        const QString command = QStringLiteral("Executing \"%1/%2\" --uninstall \"%3\"")
                                    .arg(folder, DemoPublisher::kUninstaller, DemoPublisher::uninstallKey(game));
        QVERIFY2(!messages.filter(command).isEmpty(), qPrintable(messages.join('\n')));
        checkGameRemoved(game, folder);
    }

    // The window users get: the skin loaded from the program's own resources,
    // the application icon on the window, and no size below 635 x 440.
    void checkShippedWindow(qint64 client)
    {
        QVERIFY2(logMessages(clientLog()).contains(QStringLiteral("Loaded skin from file :/skin/application.css")),
                 qPrintable(logMessages(clientLog()).join('\n')));
        ShownWindow shown;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(shown = shownWindow(m_displayName, client, kWindowTitle)).icon.isEmpty(), kProcessMs);
        QCOMPARE(shown.minimumSize, QSize(635, 440));
    }

    void startDisplay()
    {
        // The server writes the display number it found free to standard output.
        // Without -noreset it resets whenever its last client leaves: the
        // launcher's exit, while the client the launcher just started is
        // connecting, which then fails with "could not connect to display".
        m_display.setStandardErrorFile(m_dir.filePath(QStringLiteral("Xvfb.log")));
        m_display.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                  QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                                                  QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                  QStringLiteral("-noreset")});
        QTRY_VERIFY_WITH_TIMEOUT(m_display.canReadLine() || m_display.state() == QProcess::NotRunning, kProcessMs);
        bool number = false;
        const int display = m_display.readLine().trimmed().toInt(&number);
        QVERIFY2(number, fileContent(m_dir.filePath(QStringLiteral("Xvfb.log"))).constData());
        m_displayName = QStringLiteral(":%1").arg(display);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("DISPLAY"), m_displayName);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }

    // The installation as the client's installer leaves it, with the local
    // site's marker and logs at DEBUG.
    void prepareInstallation()
    {
        m_install = DemoSandbox::prepareInstallation(
            m_dir.filePath(QStringLiteral("install")),
            {Platform::ProgramNames::launcher(), Platform::ProgramNames::client(), QStringLiteral("Hydrafetch")});
    }

    // Runs the launcher to its end (0) and answers the client it started.
    qint64 startClientThroughLauncher(const QStringList &arguments)
    {
        QProcess launcher;
        launcher.setProcessEnvironment(m_environment);
        launcher.setStandardOutputFile(m_dir.filePath(QStringLiteral("launcher output.log")));
        launcher.setStandardErrorFile(m_dir.filePath(QStringLiteral("launcher errors.log")));
        launcher.start(m_install + QLatin1Char('/') + Platform::ProgramNames::launcher(), arguments);
        // The publisher's seeder works on this thread's events meanwhile.
        QElapsedTimer clock;
        clock.start();
        while (launcher.state() != QProcess::NotRunning && clock.elapsed() < kLauncherMs)
            QTest::qWait(100);
        if (launcher.state() != QProcess::NotRunning || launcher.exitStatus() != QProcess::NormalExit
            || launcher.exitCode() != 0) {
            qWarning("The launcher did not end with 0 (%d)", launcher.exitCode());
            return 0;
        }
        const QString client = m_install + QLatin1Char('/') + Platform::ProgramNames::client();
        clock.restart();
        qint64 pid = 0;
        while (!(pid = processRunning(client)) && clock.elapsed() < kProcessMs)
            QTest::qWait(100);
        return pid;
    }

    // Closes the client's window and waits for the client's exit code, then
    // for nothing to be left but the display.
    void quitThroughWindow(qint64 client, int exitCode)
    {
        // Asked once: QTRY evaluates its condition again after it holds, and
        // by then the closing window may be gone.
        bool asked = false;
        QTRY_VERIFY_WITH_TIMEOUT(asked || (asked = closeWindow(m_displayName, client, kWindowTitle)),
                                 kProcessMs);
        // A message box the client shows on its way out (no game list) is
        // closed the same way.
        awaitClientEnd(client, exitCode, [&] { closeWindow(m_displayName, client, kWindowTitle); });
        if (!QTest::currentTestFailed())
            awaitNothingLeft();
    }

    // Waits for the client's exit code, doing `meanwhile` every half second.
    void awaitClientEnd(qint64 client, int exitCode, const std::function<void()> &meanwhile = [] {})
    {
        int status = 0;
        QElapsedTimer clock;
        clock.start();
        while (::waitpid(pid_t(client), &status, WNOHANG) != client && clock.elapsed() < kProcessMs) {
            QTest::qWait(500);
            meanwhile();
        }
        QVERIFY(clock.elapsed() < kProcessMs);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), exitCode);
    }

    // Nothing is left but the display.
    void awaitNothingLeft()
    {
        const auto leftBehind = [this] {
            reapOrphans();
            QList<qint64> left = otherProcesses();
            left.removeAll(m_display.processId());
            return left;
        };
        // A failure names what is left: its state and command line.
        QTRY_VERIFY2_WITH_TIMEOUT(leftBehind().isEmpty(), qPrintable(describeProcesses(leftBehind())), kProcessMs);
    }

    // Orphans end as this test's children: collect the ended ones.
    void reapOrphans() { DemoSandbox::reapOrphans(m_display.processId()); }

    // A program that crashes leaves a core dump where the machine's pattern
    // says, "core" in its working folder by default: up to the limit the
    // machine allows, for this test's programs only.
    static void allowCoreDumps()
    {
        rlimit limit {};
        if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &limit);
        }
    }

    // Every program's log and core dump, kept where the test's sandbox does
    // not remove them.
    void keepLogs()
    {
        const QString kept = QStringLiteral(VLX_BINARY_DIR "/tests/kept/endtoend-")
                             + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        QDirIterator logs(m_dir.path(), {QStringLiteral("*.log"), QStringLiteral("core"), QStringLiteral("core.*")},
                          QDir::Files, QDirIterator::Subdirectories);
        while (logs.hasNext()) {
            const QString log = logs.next();
            const QString target = kept + log.mid(m_dir.path().size());
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::copy(log, target);
        }
        qWarning("The programs' logs and core dumps are kept in %s", qPrintable(kept));
    }

    QTemporaryDir m_dir;
    QString m_install;
    QProcess m_display;
    QString m_displayName;
    QProcessEnvironment m_environment;
    std::unique_ptr<DemoPublisher> m_publisher;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!PrivateNetwork::inside() && PrivateNetwork::available())
        return PrivateNetwork::rerunInside(app, PrivateNetwork::Scope::NetworkMountsAndProcesses);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_endtoend.moc"
