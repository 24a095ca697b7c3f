/*
 * Exercises the client's main window from construction to the end of the application, against the
 * same process-wide repositories, settings and activity status that the window itself uses. Each
 * test fills those shared objects first, then asks the fixture for the window, which is built and
 * initialised on that first request, and then acts on it through calls, signals, mouse events or
 * the meta-object. Message boxes are answered from a prepared list, and log lines are captured and
 * compared as text, so wording and order are part of what is checked. Because the shared objects
 * outlive a test, the set-up and clean-up around each data row must bring them back to an empty
 * state. Tests that end the application do so inside a real event loop with a deadline.
 */
#include "shell/ClientResources.h"
#include "shell/VelmorineLive.h"

#include "catalogue/GameRepository.h"
#include "core/GlobalStatus.h"
#include "core/Translator.h"
#include "download/DownloadExternal.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "shell/VelmorineLiveView.h"
#include "support/desktop/BoxAnswerer.h"
#include "support/registry/ClientRegistry.h"
#include "support/shell/RestoreRoads.h"
#include "support/client/ClientSetUp.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/logs/LogCapture.h"
#include "support/download/ScriptedDownload.h"
#include "support/translation/TranslationFolder.h"

#include "platform/RegistryStore.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QMetaMethod>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Compared whole with the text of the box. This question belongs to a running "Install" activity,
// the next one to an install in the DOWNLOADING state; when both apply, this one is asked first.
const QString kPatchQuestion =
    QStringLiteral("A patch or an installation is in progress. Are you sure you want to quit?");
const QString kDownloadQuestion =
    QStringLiteral("A download or an installation is in progress. Are you sure you want to quit?");
// One name with two uses: it is the window's object name and also the key under which its geometry
// and maximized flag are kept in the settings.
const QString kStateName = QStringLiteral("VelmorineLiveWindow");
const QString kLogger = QStringLiteral("VelmorineLive");
// Only a hung test waits this long.
constexpr int kDeadlineMs = 60000;

using Answers = QList<QMessageBox::StandardButton>;

// The answers of a data row, kept there as numbers.
Answers answersOf(const QList<int> &numbers)
{
    // The order is kept, because the boxes are answered in turn: the numbers for Yes and No, in
    // that order, answer the patch question with Yes and the download question with No. An empty
    // list suits a row in which no box may come up.
    Answers answers;
    for (int number : numbers)
        answers << QMessageBox::StandardButton(number);
    return answers;
}

// The identifier goes into both the title and the "id" field, so the identifier "a" gives a game
// titled "Game a" with the id "a". The caller must file the entry under that same identifier.
StringMultimap entryFor(const std::string &identifier)
{
    StringMultimap entry = TestSupport::minimalGameEntry("Game " + identifier);
    entry.add("id", identifier);
    return entry;
}

// Only the catalogue is written to here. The install is then looked up, so the helper relies on
// the install repository following the catalogue's additions. The result is null when the
// catalogue refuses the game or no install came of it, which is why callers verify it. The pointer
// is borrowed: the repositories are emptied in cleanup.
Install *addInstall(const QString &identifier)
{
    if (!GameRepository::instance()->addGame(identifier, entryFor(identifier.toStdString())))
        return nullptr;
    return InstallRepository::instance()->findByIdentifier(identifier);
}

// A filed download that answers its pause at once, moved to "downloading".
ScriptedDownload *runningDownload(const QString &identifier)
{
    auto *download = DownloadRepository::instance()->createDownload<ScriptedDownload>(
        QStringLiteral("http://127.0.0.1/") + identifier, identifier);
    // The download has to have started before its state is moved by hand. A failed creation and a
    // start that never comes both end as null, so the caller needs a single check.
    if (!download || !waitUntilStarted(*download))
        return nullptr;
    // The callback is stored in the very download it captures, so the raw pointer cannot outlive
    // its target. Without an answer to the pause request, a tear-down that waits for paused
    // downloads would have nothing to go on.
    download->onTryPause = [download] { emit download->downloadPaused(); };
    download->moveTo(QStringLiteral("downloading"));
    return download;
}

// The window's pending quit: its single-shot timers.
QList<QTimer *> quitTimers(const VelmorineLive &window)
{
    // Only direct children count, which keeps out timers owned by the view or other child widgets,
    // and repeating timers are passed over. A window with no quit under way therefore gives an
    // empty list, and one with a quit pending gives exactly one entry in the tests that use this.
    QList<QTimer *> timers;
    for (QTimer *timer : window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->isSingleShot())
            timers << timer;
    }
    return timers;
}

// Runs the application's event loop with the action as its first event, as
// the client's start-up does; true when something ended the loop through
// the application's quit before the deadline.
bool quitsTheEventLoop(const std::function<void()> &action)
{
    // A zero timer fires only once an event loop runs, so the action starts inside exec() below.
    // That matters because a quit requested before exec() has no loop to end.
    QTimer::singleShot(0, qApp, action);
    // The guard lives on the stack and so goes with this call; it cannot end the event loop of a
    // later test. When it fires, the loop ends with 1 and the result is false, while the
    // application's quit ends it with 0 and gives true.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(kDeadlineMs);
    return QCoreApplication::exec() == 0;
}

} // namespace

// The fixture owns at most one initialised window at a time and remembers the activities it has
// reported. Everything else the tests touch is process-wide, so a test that adds a new kind of
// shared state must also see to it that init or cleanup takes it back.
class TestVelmorineLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The resources come first, since the skin that the window loads in its own init is read
        // from a resource path. The settings folder and locale follow, and only then the pieces
        // that depend on them.
        ClientResources::registerAll();
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        // Made once for the whole run. This is the link through which a download filed under an
        // install's identifier reaches that install, and the download tests depend on it.
        InstallRepository::instance()->connectToDownloadRepository();
        // The translation file has to be in place before the translator is used. The translator
        // stays installed for the whole run, and the box texts and titles in the tests are what it
        // and the English locale produce.
        m_translations.copyShippedFile();
        m_translator = std::make_unique<Translator>();
        QCoreApplication::installTranslator(m_translator.get());
    }

    void init()
    {
        // Runs before each data row. Stored window states and close actions from the row before
        // would otherwise decide how the next window opens and closes.
        ClientRegistry::clear();
        // Set again each time because restartAndLocale may leave German behind, and later tests
        // compare English text.
        Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
        // Parsed with the program name alone, so that an autostart argument from an earlier row
        // does not keep the next window hidden.
        StartupArgsMgr::instance()->parse({QStringLiteral("vlx_client")});
    }

    void cleanup()
    {
        // The window goes first, while the repositories it is connected to still have their
        // content, so that emptying them no longer reaches a half-finished window. The order of
        // the three repositories after it is the same as in the client's own tear-down: games,
        // installs, downloads.
        m_window.reset();
        GameRepository::instance()->clear();
        InstallRepository::instance()->clear();
        DownloadRepository::instance()->deleteAll();
        // Objects released with deleteLater wait for an event loop, and none runs here. Sending
        // the deferred deletions by hand destroys them now, which the count of living downloads on
        // the next line needs in order to be zero.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(ScriptedDownload::alive(), 0);
        // Activities are counted process-wide. One left behind would make the next test's
        // confirmQuit ask its patch question and would keep the footer strip visible.
        for (qint64 id : qAsConst(m_activities))
            GlobalStatus::instance().removeProcess(id);
        m_activities.clear();
    }

    // Qt Test runs these slots in the order declared, and a slot whose name ends in _data supplies
    // the rows for its namesake instead of running as a test. For a test with rows, init and
    // cleanup run around each row, so each row starts with a window of its own.
    void metaObjectInterface();
    void constructionAndInit();
    void showMsgBoxDefaults_data();
    void showMsgBoxDefaults();
    void instanceCommands_data();
    void instanceCommands();
    void installConnections();
    void installErrorBoxComesAfterThePage();
    void downloadConnections();
    void gameListShowsTheWindow_data();
    void gameListShowsTheWindow();
    void confirmQuit_data();
    void confirmQuit();
    void closeAction_data();
    void closeAction();
    void restartAndLocale_data();
    void restartAndLocale();
    void quitTearsDownInOrder();
    void pageCannotTearDown();
    void failedDownloadNamesTheGame_data();
    void failedDownloadNamesTheGame();
    void clickDetection_data();
    void clickDetection();
    void initWiresViewAndFooter();
    void trayMenuReachesItsSlots();
    void keepsItsMaximizedStateThroughMinimize_data();
    void keepsItsMaximizedStateThroughMinimize();

private:
    // Built on first use, so that a test can first store settings, parse arguments or add installs
    // that the window should find. Calls after that return the same window until cleanup drops it.
    // Anything that has to be read during init must therefore be in place before the first call in
    // a test.
    VelmorineLive &window()
    {
        if (!m_window) {
            m_window = std::make_unique<VelmorineLive>();
            m_window->init();
        }
        return *m_window;
    }

    // The identifier of the activity is kept so that cleanup can end it. A test that ends one
    // itself has to take it out of the list, as initWiresViewAndFooter does.
    void addActivity(const char *type) { m_activities << GlobalStatus::instance().addProcess(type); }

    // Members are destroyed in reverse order, so the declaration order matters: the window goes
    // before the translator, and the temporary folder goes last, after everything that may still
    // use files in it.
    QTemporaryDir m_workDir;
    TranslationFolder m_translations;
    std::unique_ptr<Translator> m_translator;
    std::unique_ptr<VelmorineLive> m_window;
    QList<qint64> m_activities;
};

// Holds the window's meta-object to an exact list, because callers reach these methods by name and
// signature, where a mismatch shows up only at run time. Adding, removing, renaming or reordering
// a signal, slot or invokable method in the class has to be matched here.
void TestVelmorineLive::metaObjectInterface()
{
    const QMetaObject &meta = VelmorineLive::staticMetaObject;
    QCOMPARE(meta.className(), "VelmorineLive");
    QCOMPARE(meta.superClass(), &MainWindow::staticMetaObject);
    // The full form with all seven parameters. A parameter with a default value makes moc list one
    // more, shorter form, so this one declaration accounts for seven entries.
    const QString msgBox = QStringLiteral(
        "showMsgBox(QString,QMessageBox::Icon,QMessageBox::StandardButtons,QMessageBox::StandardButton*,bool,"
        "QString,QIcon*)");
    QStringList msgBoxForms;
    // Cuts the signature at its commas, which works because no parameter type contains one. With
    // cut 0 the whole text is kept, closing bracket included; with cut 1 the QIcon* goes and a
    // bracket is added; with cut 6 only "showMsgBox(QString" remains, which becomes
    // "showMsgBox(QString)".
    for (int cut = 0; cut < 7; ++cut)
        msgBoxForms << msgBox.section(QLatin1Char(','), 0, 6 - cut) + (cut == 0 ? "" : ")");
    // Follows the order in which moc numbers methods: signals, then slots, then other invokable
    // methods, each group as declared, with the shortened forms of a method directly after its
    // full one.
    QList<QPair<QMetaMethod::MethodType, QString>> expected = {
        {QMetaMethod::Signal, "closeRequest()"},
        {QMetaMethod::Signal, "error(QString)"},
        {QMetaMethod::Signal, "widgetClicked(QWidget*)"},
        {QMetaMethod::Slot, "onDownloadAdded(Install*)"},
        {QMetaMethod::Slot, "onDownloadRemoved(Install*)"},
        {QMetaMethod::Slot, "onInstallAdded(Install*)"},
        {QMetaMethod::Slot, "onInstallRemoved(Install*)"},
        {QMetaMethod::Slot, "onDownloadAddedD(Download*)"},
        {QMetaMethod::Slot, "onDownloadRemovedD(Download*)"},
        {QMetaMethod::Slot, "updateResumePauseTrayOptions()"},
        {QMetaMethod::Slot, "onDestruct()"},
        {QMetaMethod::Slot, "restart()"},
        {QMetaMethod::Slot, "setLocale(QString)"},
        {QMetaMethod::Slot, "restoreFromSystemTray()"},
        {QMetaMethod::Slot, "minimizeToSystemTray()"},
        {QMetaMethod::Slot, "createTaskbarList()"},
        {QMetaMethod::Slot, "showTrayMessage(QString,QString,QSystemTrayIcon::MessageIcon,int)"},
        {QMetaMethod::Slot, "showTrayMessage(QString,QString,QSystemTrayIcon::MessageIcon)"},
        {QMetaMethod::Slot, "showTrayMessage(QString,QString)"},
    };
    for (const QString &form : msgBoxForms)
        expected.append({QMetaMethod::Slot, form});
    expected += {
        {QMetaMethod::Slot, "toggleDownloads()"},
        {QMetaMethod::Slot, "onGameListInitDone()"},
        {QMetaMethod::Slot, "onCloseRequest()"},
        {QMetaMethod::Slot, "trayActivated(QSystemTrayIcon::ActivationReason)"},
        {QMetaMethod::Slot, "quit()"},
        {QMetaMethod::Method, "setGlobalProgress(QString,int,int)"},
        {QMetaMethod::Method, "setGlobalProgress(QString,int)"},
        {QMetaMethod::Method, "setGlobalProgress(QString)"},
    };
    QStringList actual;
    QStringList wanted;
    // Starting at methodOffset leaves out what the base classes contribute, so a change in
    // MainWindow does not show up here.
    for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
        const QMetaMethod method = meta.method(index);
        // The kind is written as its number in front of the signature, for example "2 quit()" for
        // a slot and "1 closeRequest()" for a signal. A signal turned into a slot therefore fails
        // the comparison even though its signature is the same.
        actual << QString::number(method.methodType()) + QLatin1Char(' ') + method.methodSignature();
    }
    for (const auto &[type, signature] : expected)
        wanted << QString::number(type) + QLatin1Char(' ') + signature;
    QCOMPARE(actual, wanted);

    // Private access binds C++ callers only. The meta-object still reaches these slots by name,
    // which is how quitTearsDownInOrder calls quit.
    const QStringList privateSlots = {"toggleDownloads()", "onGameListInitDone()", "onCloseRequest()",
                                      "trayActivated(QSystemTrayIcon::ActivationReason)", "quit()"};
    for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
        const QMetaMethod method = meta.method(index);
        const bool isPrivate = privateSlots.contains(QString::fromLatin1(method.methodSignature()));
        QCOMPARE(method.access(), isPrivate ? QMetaMethod::Private : QMetaMethod::Public);
    }
    // Parameter names are not part of a signature, so renaming one would pass the comparison
    // above. These checks hold the names as well.
    QCOMPARE(meta.method(meta.indexOfSlot(msgBox.toLatin1())).parameterNames(),
             QList<QByteArray>({"strMsg", "icon", "buttons", "out_button", "bShowOnlyInDebug", "strTitle",
                                "windowIcon"}));
    QCOMPARE(meta.method(meta.indexOfMethod("setGlobalProgress(QString,int,int)")).parameterNames(),
             QList<QByteArray>({"state", "current", "total"}));
    QCOMPARE(meta.method(meta.indexOfSignal("widgetClicked(QWidget*)")).parameterNames(),
             QList<QByteArray>({"widget"}));
}

// Separates what the constructor alone provides from what init adds. The plain window already has
// its view, size hint and frameless flag but no form; the second window goes through init and has
// the form, the frame and the stored geometry.
void TestVelmorineLive::constructionAndInit()
{
    LogCapture log;
    VelmorineLive plain;
    QCOMPARE(plain.objectName(), kStateName);
    QCOMPARE(plain.sizeHint(), QSize(1105, 724));
    QVERIFY(plain.webView());
    QCOMPARE(plain.webView()->parent(), &plain);
    QCOMPARE(plain.webView()->objectName(), QStringLiteral("WebView"));
    QVERIFY(plain.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!plain.findChild<QWidget *>(QStringLiteral("mainWidget")));

    // A stored state is applied last, on the form and frame init builds
    // (a geometry inside the offscreen screen's 800 x 600, which it keeps).
    const QRect stored(QPoint(40, 30), QSize(700, 500));
    // Stored before window() is called, because init is where the state is read and applied.
    Settings::instance()->setWindowState(kStateName, {{QStringLiteral("maximized"), false},
                                                      {QStringLiteral("windowGeometry"), stored},
                                                      {QStringLiteral("screen"), 0}});
    VelmorineLive &initialised = window();
    QVERIFY(initialised.findChild<QWidget *>(QStringLiteral("mainWidget")));
    QVERIFY(initialised.findChild<QWidget *>(QStringLiteral("frameTopLeft")));
    QCOMPARE(initialised.geometry(), stored);
    // Init prepares the window but does not show it. Showing is left to the game list signals,
    // which gameListShowsTheWindow covers.
    QVERIFY(!initialised.isVisible());
    QVERIFY(!qApp->styleSheet().isEmpty());
    const QStringList lines = log.leveledMessages(kLogger);
    QVERIFY2(lines.contains(QStringLiteral("INFO Added 0 fonts to the internal font database.")),
             qPrintable(lines.join('\n')));
    QVERIFY(lines.contains(QStringLiteral("INFO Loaded skin from file :/skin/application.css")));
}

void TestVelmorineLive::showMsgBoxDefaults_data()
{
    // The first column says how many arguments are passed, counted from the left; the columns from
    // icon to ownIcon say what the box must then look like. With one argument the box takes
    // Information, a lone Ok button and the client's title. From six arguments on, the title is
    // the caller's.
    QTest::addColumn<int>("arguments");
    QTest::addColumn<bool>("shows");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("ownIcon");
    const int yesNo = QMessageBox::Yes | QMessageBox::No;
    QTest::newRow("text") << 1 << true << int(QMessageBox::Information) << int(QMessageBox::Ok)
                          << "Velmorine Live" << false << false;
    QTest::newRow("icon") << 2 << true << int(QMessageBox::Warning) << int(QMessageBox::Ok) << "Velmorine Live"
                          << false << false;
    QTest::newRow("buttons") << 3 << true << int(QMessageBox::Warning) << yesNo << "Velmorine Live" << false
                             << false;
    QTest::newRow("out_button") << 4 << true << int(QMessageBox::Warning) << yesNo << "Velmorine Live" << true
                                << false;
    QTest::newRow("shown, not debug only") << 5 << true << int(QMessageBox::Warning) << yesNo
                                           << "Velmorine Live" << true << false;
    QTest::newRow("title") << 6 << true << int(QMessageBox::Warning) << yesNo << "Own title" << true << false;
    QTest::newRow("window icon") << 7 << true << int(QMessageBox::Warning) << yesNo << "Own title" << true
                                 << true;
    // Five arguments with the debug flag set: no box may appear. The icon, title and other
    // expectations in this row are placeholders that the test does not reach.
    QTest::newRow("debug only") << 5 << false << 0 << 0 << "" << false << false;
}

// Through the meta-object, as the page calls it: each shortened form takes
// the defaults of the parameters it leaves out.
void TestVelmorineLive::showMsgBoxDefaults()
{
    QFETCH(int, arguments);
    QFETCH(bool, shows);
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(QString, title);
    QFETCH(bool, written);
    QFETCH(bool, ownIcon);

    VelmorineLive &target = window();
    const QString text = QStringLiteral("Some news");
    const QMessageBox::Icon givenIcon = QMessageBox::Warning;
    const QMessageBox::StandardButtons givenButtons = QMessageBox::Yes | QMessageBox::No;
    // Cancel is not among the buttons offered in any row, so finding it afterwards proves that
    // nothing was written through the pointer.
    QMessageBox::StandardButton out = QMessageBox::Cancel;
    QMessageBox::StandardButton *outPointer = &out;
    // The flag is derived from the expectation and is true only in the row where no box may show.
    // It takes effect only when at least five arguments are passed.
    const bool debugOnly = !shows;
    const QString givenTitle = QStringLiteral("Own title");
    QPixmap pixels(16, 16);
    pixels.fill(Qt::red);
    QIcon givenWindowIcon(pixels);
    QIcon *windowIconPointer = &givenWindowIcon;
    // Q_ARG keeps the address of a value and not a copy, so each argument is a named local that
    // lives until the call below has returned. The order has to match the parameters of
    // showMsgBox.
    const QGenericArgument all[] = {
        Q_ARG(QString, text),
        Q_ARG(QMessageBox::Icon, givenIcon),
        Q_ARG(QMessageBox::StandardButtons, givenButtons),
        Q_ARG(QMessageBox::StandardButton *, outPointer),
        Q_ARG(bool, debugOnly),
        Q_ARG(QString, givenTitle),
        Q_ARG(QIcon *, windowIconPointer),
    };
    // Entries that are not filled stay default-constructed, which the meta-object call takes as
    // the end of the arguments. With three arguments, used[3] to used[6] are empty, so the form
    // with three parameters gets exactly what it expects.
    QGenericArgument used[7];
    std::copy(all, all + arguments, used);

    const QMetaObject *meta = target.metaObject();
    QMetaMethod form;
    // Picks the form by its parameter count, since all seven share the name. The search is
    // confined to the window's own methods.
    for (int index = meta->methodOffset(); index < meta->methodCount(); ++index) {
        const QMetaMethod method = meta->method(index);
        if (method.name() == "showMsgBox" && method.parameterCount() == arguments)
            form = method;
    }
    QVERIFY(form.isValid());

    // The last button answers: No where there is one, else Ok.
    const auto answer = (buttons & QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    BoxAnswerer answerer({answer});
    // A direct connection runs the slot inside this call, so the box has been shown and answered
    // by the time it returns, and the locals behind the arguments are still alive.
    QVERIFY(form.invoke(&target, Qt::DirectConnection, used[0], used[1], used[2], used[3], used[4], used[5],
                        used[6]));
    // The prepared answer stays unused here, and the out value keeps its starting Cancel.
    if (!shows) {
        QVERIFY(answerer.shown.isEmpty());
        QCOMPARE(out, QMessageBox::Cancel);
        return;
    }
    QCOMPARE(answerer.shown.size(), 1);
    const BoxAnswerer::Shown &box = answerer.shown.constFirst();
    QCOMPARE(box.text, text);
    QCOMPARE(int(box.icon), icon);
    QCOMPARE(int(box.buttons), buttons);
    QCOMPARE(box.title, title);
    QCOMPARE(box.parent, &target);
    // Images of different formats never compare equal, so the reference is first converted to the
    // format of the captured icon. In the rows without an icon of their own, the two must differ.
    QCOMPARE(box.windowIcon == pixels.toImage().convertToFormat(box.windowIcon.format()), ownIcon);
    // With fewer than four arguments there is no pointer to write to and Cancel stays. From four
    // on, the clicked button must arrive, which is No in those rows.
    QCOMPARE(out, written ? answer : QMessageBox::Cancel);
}

void TestVelmorineLive::instanceCommands_data()
{
    // The command has the form type:data. The second column is the return value of
    // handleInstanceCommand, which is true for a message without a colon and false for the others,
    // including those that are carried out.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("handled");
    // The lines after "Got winEvent. 259 259" and "Got window message <command>".
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("shows");
    QTest::addColumn<int>("startRequests");
    const auto row = [](const char *name, const QString &command, bool handled, const QStringList &lines,
                        bool shows = false, int startRequests = 0) {
        QTest::newRow(name) << command << handled << lines << shows << startRequests;
    };
    // The first show makes the taskbar object.
    row("popup", "window:popup", false,
        {"DEBUG Got raise message, restoring main window.", "INFO Creating ITaskbarList"}, true);
    // The type is matched with its exact case, so this command is parsed and logged but shows
    // nothing. The data is matched whole as well, which is why "popup2" in the next row has no
    // effect.
    row("popup, upper case", "Window:popup", false, {"DEBUG Type == Window data == popup"});
    row("other window data", "window:popup2", false, {"DEBUG Type == window data == popup2"});
    row("no colon", "popup", true, {"ERROR Invalid message popup"});
    row("empty", "", true, {"ERROR Invalid message "});
    row("colon only", ":", false, {"DEBUG Type ==  data == "});
    row("exec in other case", "Exec:game1", false, {"DEBUG Type == Exec data == game1"});
    row("exec", "exec:game1", false,
        {"DEBUG Type == exec data == game1", "INFO Starting game game1", "TRACE Executing requestStartGame"},
        false, 1);
    // Only the first colon separates type from data: "exec:a:b" splits into "exec" and "a:b", and
    // the install of that name is the one started.
    row("exec, identifier with a colon", "exec:a:b", false,
        {"DEBUG Type == exec data == a:b", "INFO Starting game a:b", "TRACE Executing requestStartGame"}, false,
        1);
    // The trailing colon stays part of the identifier. "game1:" is looked up as it stands and not
    // found, although "game1" is there.
    row("exec, colon after a known game", "exec:game1:", false,
        {"DEBUG Type == exec data == game1:", "INFO Starting game game1:", "ERROR Game game1: not found"});
    row("exec, empty identifier", "exec:", false,
        {"DEBUG Type == exec data == ", "INFO Starting game ", "ERROR Game  not found"});
}

void TestVelmorineLive::instanceCommands()
{
    QFETCH(QString, command);
    QFETCH(bool, handled);
    QFETCH(QStringList, lines);
    QFETCH(bool, shows);
    QFETCH(int, startRequests);

    // Both installs exist in every row, so a row that reports a game as not found does so because
    // of its identifier and not because the repository is empty.
    QVERIFY(addInstall(QStringLiteral("game1")));
    QVERIFY(addInstall(QStringLiteral("a:b")));
    VelmorineLive &target = window();
    QVERIFY(!target.isVisible());
    // Opened only after the window has been built, because the comparison below covers the whole
    // list of lines and init writes lines of its own.
    LogCapture log;
    QCOMPARE(target.handleInstanceCommand(command), handled);
    const QStringList received = {QStringLiteral("TRACE Got winEvent. 259 259"),
                                  QStringLiteral("TRACE Got window message ") + command};
    QCOMPARE(log.leveledMessages(kLogger), received + lines);
    QCOMPARE(target.isVisible(), shows);
    if (shows) {
        QCOMPARE(target.focusPolicy(), Qt::StrongFocus);
        // Activation is reported through events, so it is waited for; visibility is already
        // settled when the command returns.
        QTRY_VERIFY(target.isActiveWindow());
    }
    // Read from the install's own logger, which shows that the request really arrived there and
    // was not merely announced by the window.
    const QStringList requests =
        log.leveledMessages(QStringLiteral("Install")).filter(QStringLiteral("TRACE Install::requestStartGame"));
    QCOMPARE(requests.size(), startRequests);
}

namespace {

// The names of the links from an install that exist; the probe takes each away.
QStringList takeInstallLinks(Install *install, VelmorineLive *window)
{
    VelmorineLiveView *view = window->webView();
    QStringList linked;
    const auto probe = [&linked](const char *name, bool connected) {
        if (connected)
            linked << QLatin1String(name);
    };
    probe("installProgress",
          QObject::disconnect(install, &Install::installProgress, view, &VelmorineLiveView::onInstallProgress));
    probe("installStarted",
          QObject::disconnect(install, &Install::installStarted, view, &VelmorineLiveView::onInstallStarted));
    probe("installDone", QObject::disconnect(install, &Install::installDone, view, &VelmorineLiveView::onInstallDone));
    probe("requestShowWindow",
          QObject::disconnect(install, &Install::requestShowWindow, window, &VelmorineLive::restoreFromSystemTray));
    probe("requestWebPage",
          QObject::disconnect(install, &Install::requestWebPage, view, &VelmorineLiveView::onRequestWebPage));
    probe("error", QObject::disconnect(install, &Install::error, view, &VelmorineLiveView::onError));
    probe("trayMessage", QObject::disconnect(install, &Install::trayMessage, window, &VelmorineLive::showTrayMessage));
    probe("stateChanged",
          QObject::disconnect(install, &Install::stateChanged, view, &VelmorineLiveView::onInstallStateChanged));
    probe("downloadProgress",
          QObject::disconnect(install, &Install::downloadProgress, view, &VelmorineLiveView::onDownloadProgress));
    probe("downloadStarted",
          QObject::disconnect(install, &Install::downloadStarted, view, &VelmorineLiveView::onDownloadStarted));
    probe("downloadPaused",
          QObject::disconnect(install, &Install::downloadPaused, view, &VelmorineLiveView::onDownloadPaused));
    probe("downloadResumed",
          QObject::disconnect(install, &Install::downloadResumed, view, &VelmorineLiveView::onDownloadResumed));
    probe("downloadDone", QObject::disconnect(install, &Install::downloadDone, view, &VelmorineLiveView::onDownloadDone));
    probe("downloadFailed",
          QObject::disconnect(install, &Install::downloadFailed, view, &VelmorineLiveView::onDownloadFailed));
    return linked;
}

// Tests for, and removes, the direct link from a download to the view. A download that belongs to
// an install is not linked this way; its progress passes through the install.
bool takeProgressLink(Download *download, VelmorineLive &window)
{
    return QObject::disconnect(download, &Download::progress, window.webView(),
                               &VelmorineLiveView::onDownloadProgress);
}

// The first list is what an install has from the moment it is added, the second what it gains
// while a download is filed for it. Joined in this order they match the probes in
// takeInstallLinks.
const QStringList kInstallLinks = {"installProgress", "installStarted",    "installDone",
                                   "requestShowWindow", "requestWebPage",  "error",
                                   "trayMessage",       "stateChanged"};
const QStringList kDownloadLinks = {"downloadProgress", "downloadStarted", "downloadPaused",
                                    "downloadResumed",  "downloadDone",    "downloadFailed"};

// Unlike runningDownload, this does not wait for a start or set a pause answer; being filed is
// enough for the links to be made. It may return null.
ScriptedDownload *filedDownload(const QString &identifier)
{
    return DownloadRepository::instance()->createDownload<ScriptedDownload>(
        QStringLiteral("http://127.0.0.1/") + identifier, identifier);
}

} // namespace

void TestVelmorineLive::installConnections()
{
    VelmorineLive &target = window();
    // Taking the link away succeeds only if init had made it, so this line checks that errors of
    // the window reach the page.
    QVERIFY(QObject::disconnect(&target, &VelmorineLive::error, target.webView(), &VelmorineLiveView::onError));
    Install *kept = addInstall(QStringLiteral("kept"));
    Install *dropped = addInstall(QStringLiteral("dropped"));
    QVERIFY(kept && dropped);

    // The install's request to be seen reaches the window itself.
    QVERIFY(!target.isVisible());
    // Has to come before the links are probed, because the probe would remove the very connection
    // this signal uses.
    emit kept->requestShowWindow();
    QVERIFY(target.isVisible());
    QCOMPARE(target.focusPolicy(), Qt::StrongFocus);
    QCOMPARE(takeInstallLinks(kept, &target), kInstallLinks);

    // A removal leaves the view; the window's two links stay with the install.
    QVERIFY(filedDownload(QStringLiteral("dropped")));
    target.onInstallRemoved(dropped);
    QCOMPARE(takeInstallLinks(dropped, &target), QStringList({"requestShowWindow", "trayMessage"}));
    // Both slots accept a null install and return without effect; reaching the end of the test is
    // the check.
    target.onInstallAdded(nullptr);
    target.onInstallRemoved(nullptr);
}

// An install's failure text reaches every receiver (the page, the state
// change after it) before the window's modal box comes up, which never holds
// either back for a click.
void TestVelmorineLive::installErrorBoxComesAfterThePage()
{
    // Called for its effect: the window must exist before the install is added, so that its
    // connections to the install are made before the test's own.
    window();
    Install *failing = addInstall(QStringLiteral("failing"));
    QVERIFY(failing);
    BoxAnswerer answerer;
    // Starts at -1 so that a receiver that never ran can be told from one that ran and found no
    // box.
    int boxesBeforeThePage = -1;
    // Connected after the window, as the page is.
    connect(failing, &Install::error, this, [&] { boxesBeforeThePage = answerer.shown.size(); });
    emit failing->error(QStringLiteral("The setup failed to start or crashed."));
    QCOMPARE(boxesBeforeThePage, 0);
    // The receiver above ran inside the emit and saw no box. The box comes only once events are
    // processed, which this wait does.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.shown.size(), 1, kDeadlineMs);
    QCOMPARE(answerer.texts(), QStringList{QStringLiteral("The setup failed to start or crashed.")});
    QCOMPARE(answerer.shown.constFirst().icon, QMessageBox::Critical);
}

void TestVelmorineLive::downloadConnections()
{
    VelmorineLive &target = window();
    Install *owner = addInstall(QStringLiteral("owned"));
    QVERIFY(owner);
    ScriptedDownload *owned = filedDownload(QStringLiteral("owned"));
    ScriptedDownload *stray = filedDownload(QStringLiteral("stray"));
    QVERIFY(owned && stray);
    // The probe also strips all fourteen links, so the second round below has to start by making
    // the install's links again.
    QCOMPARE(takeInstallLinks(owner, &target), kInstallLinks + kDownloadLinks);
    // Only a download of no install reports to the view itself.
    QVERIFY(!takeProgressLink(owned, target));
    QVERIFY(takeProgressLink(stray, target));

    // Filed again and taken out: the same links go.
    DownloadRepository *downloads = DownloadRepository::instance();
    QVERIFY(downloads->del(owned));
    QVERIFY(downloads->del(stray));
    // Restores the links that the probe took. With them back in place, filing and removing the
    // downloads once more shows that a removal takes away the download links and leaves the
    // install's eight.
    target.onInstallAdded(owner);
    owned = filedDownload(QStringLiteral("owned"));
    stray = filedDownload(QStringLiteral("stray"));
    QVERIFY(downloads->del(owned));
    QVERIFY(downloads->del(stray));
    QVERIFY(!takeProgressLink(stray, target));
    QCOMPARE(takeInstallLinks(owner, &target), kInstallLinks);
    target.onDownloadAdded(nullptr);
    target.onDownloadRemoved(nullptr);
    target.onDownloadAddedD(nullptr);
    target.onDownloadRemovedD(nullptr);
}

void TestVelmorineLive::gameListShowsTheWindow_data()
{
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("shows");
    // The window appears whether or not a list could be had. Only the autostart argument keeps it
    // hidden, and the last row shows that its case counts.
    QTest::newRow("parsed") << true << QStringList() << true;
    QTest::newRow("no list") << false << QStringList() << true;
    QTest::newRow("parsed, autostart") << true << QStringList({"-autostart"}) << false;
    QTest::newRow("no list, autostart") << false << QStringList({"-autostart"}) << false;
    QTest::newRow("autostart in other case") << true << QStringList({"-Autostart"}) << true;
}

void TestVelmorineLive::gameListShowsTheWindow()
{
    QFETCH(bool, parsed);
    QFETCH(QStringList, arguments);
    QFETCH(bool, shows);
    // Comes before window() so that the arguments are in place for whatever the window reads from
    // them while it is built.
    StartupArgsMgr::instance()->parse(QStringList({"vlx_client"}) + arguments);
    VelmorineLive &target = window();
    if (parsed)
        emit GameRepository::instance()->gameListIsParsed();
    else
        emit GameRepository::instance()->noGameListAvailable();
    QCOMPARE(target.isVisible(), shows);
}

void TestVelmorineLive::confirmQuit_data()
{
    QTest::addColumn<bool>("installActivity");
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("questions");
    const int yes = QMessageBox::Yes;
    const int no = QMessageBox::No;
    // Two states in which nothing is running, so a question in these rows can come only from the
    // reported activity.
    const QList<int> idle = {Install::NONE, Install::INSTALLED};
    QTest::newRow("nothing runs") << false << idle << QList<int>() << true << QStringList();
    QTest::newRow("install activity, yes") << true << idle << QList<int>({yes}) << true << QStringList({kPatchQuestion});
    QTest::newRow("install activity, no") << true << idle << QList<int>({no}) << false << QStringList({kPatchQuestion});
    QTest::newRow("downloading, yes") << false << QList<int>({Install::NONE, Install::DOWNLOADING})
                                      << QList<int>({yes}) << true << QStringList({kDownloadQuestion});
    QTest::newRow("downloading, no") << false << QList<int>({Install::DOWNLOADING, Install::NONE})
                                     << QList<int>({no}) << false << QStringList({kDownloadQuestion});
    QTest::newRow("two downloading, one question") << false << QList<int>({Install::DOWNLOADING, Install::DOWNLOADING})
                                                   << QList<int>({yes}) << true << QStringList({kDownloadQuestion});
    // Neither state brings up a question by itself. For patching, the question depends on the
    // reported "Install" activity, which this row leaves out.
    QTest::newRow("paused and patching ask nothing")
        << false << QList<int>({Install::DOWNLOADPAUSED, Install::PATCHING}) << QList<int>() << true << QStringList();
    // A No ends the matter at once: the download question is not asked although a download runs.
    QTest::newRow("both, no to the first") << true << QList<int>({Install::DOWNLOADING, Install::NONE})
                                           << QList<int>({no}) << false << QStringList({kPatchQuestion});
    QTest::newRow("both, yes then no") << true << QList<int>({Install::NONE, Install::DOWNLOADING})
                                       << QList<int>({yes, no}) << false
                                       << QStringList({kPatchQuestion, kDownloadQuestion});
    QTest::newRow("both, yes twice") << true << QList<int>({Install::DOWNLOADING, Install::NONE})
                                     << QList<int>({yes, yes}) << true
                                     << QStringList({kPatchQuestion, kDownloadQuestion});
}

void TestVelmorineLive::confirmQuit()
{
    QFETCH(bool, installActivity);
    QFETCH(QList<int>, states);
    QFETCH(QList<int>, answers);
    QFETCH(bool, result);
    QFETCH(QStringList, questions);

    for (int index = 0; index < states.size(); ++index) {
        Install *install = addInstall(QStringLiteral("game%1").arg(index));
        QVERIFY(install);
        // The state is set directly, so no real download or patch has to run. It decides whether
        // the download question is asked.
        install->setState(Install::State(states.at(index)));
    }
    if (installActivity)
        addActivity("Install");
    // Reported in every row, including the one where nothing runs. It must not bring up the patch
    // question, which looks for an "Install" activity, nor the download question, which goes by
    // the state of the installs.
    addActivity("Download");
    VelmorineLive &target = window();
    LogCapture log;
    BoxAnswerer answerer(answersOf(answers));
    QCOMPARE(target.confirmQuit(), result);
    QCOMPARE(answerer.texts(), questions);
    for (const BoxAnswerer::Shown &box : qAsConst(answerer.shown)) {
        QCOMPARE(box.icon, QMessageBox::Question);
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.title, QStringLiteral("Velmorine Live"));
    }
    // Only the answer to the patch question is logged. In the row answered with Yes and then No,
    // the single line is "TRACE Yes clicked", and a row with only the download question has none.
    const QStringList answered = log.leveledMessages(kLogger).filter(QStringLiteral(" clicked"));
    if (!installActivity)
        QCOMPARE(answered, QStringList());
    else
        QCOMPARE(answered, QStringList({answers.constFirst() == QMessageBox::No ? "TRACE No clicked"
                                                                               : "TRACE Yes clicked"}));
}

void TestVelmorineLive::closeAction_data()
{
    // An invalid variant means that nothing is stored before the window is built; the last column
    // then expects "Minimize", the default. The other rows expect the stored text back unchanged,
    // even "quit" in lower case.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("installActivity");
    QTest::addColumn<bool>("downloading");
    QTest::addColumn<bool>("gameGoesWhileAsked");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<QString>("storedAfter");
    const int yes = QMessageBox::Yes;
    const int no = QMessageBox::No;
    const QStringList patch{kPatchQuestion};
    const QStringList download{kDownloadQuestion};
    // The offscreen platform has no notification area: a window hidden there
    // could be brought back, but no tray menu could quit it. Whatever the
    // action, the close quits as the tray's Quit does; a No to its question
    // leaves the window shown and minimized to the taskbar.
    QTest::newRow("no stored action") << QVariant() << false << false << false << QList<int>() << QStringList() << true
                                      << false << "Minimize";
    QTest::newRow("Minimize") << QVariant("Minimize") << false << false << false << QList<int>() << QStringList() << true
                              << false << "Minimize";
    QTest::newRow("quit in lower case") << QVariant("quit") << false << false << false << QList<int>() << QStringList() << true
                                        << false << "quit";
    QTest::newRow("Minimize, install running, yes")
        << QVariant("Minimize") << true << false << false << QList<int>({yes}) << patch << true << false << "Minimize";
    QTest::newRow("Minimize, install running, no")
        << QVariant("Minimize") << true << false << false << QList<int>({no}) << patch << false << true << "Minimize";
    QTest::newRow("no stored action, downloading, yes")
        << QVariant() << false << true << false << QList<int>({yes}) << download << true << false << "Minimize";
    QTest::newRow("no stored action, downloading, no")
        << QVariant() << false << true << false << QList<int>({no}) << download << false << true << "Minimize";
    // The box runs the event loop: the download's game may go meanwhile.
    QTest::newRow("no stored action, downloading, the game goes while asked, yes")
        << QVariant() << false << true << true << QList<int>({yes}) << download << true << false << "Minimize";
    QTest::newRow("no stored action, downloading, the game goes while asked, no")
        << QVariant() << false << true << true << QList<int>({no}) << download << false << true << "Minimize";
    QTest::newRow("Minimize, install running and downloading, yes then no")
        << QVariant("Minimize") << true << true << false << QList<int>({yes, no}) << patch + download << false << true
        << "Minimize";
    QTest::newRow("Quit") << QVariant("Quit") << false << false << false << QList<int>() << QStringList() << true << false
                          << "Quit";
    QTest::newRow("Quit, install running, yes")
        << QVariant("Quit") << true << false << false << QList<int>({yes}) << patch << true << false << "Quit";
    // With "Quit" stored, a No leaves the window as it was. This differs from the "Minimize" rows,
    // where a No leaves it minimized.
    QTest::newRow("Quit, install running, no")
        << QVariant("Quit") << true << false << false << QList<int>({no}) << patch << false << false << "Quit";
}

void TestVelmorineLive::closeAction()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, installActivity);
    QFETCH(bool, downloading);
    QFETCH(bool, gameGoesWhileAsked);
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, questions);
    QFETCH(bool, quits);
    QFETCH(bool, minimized);
    QFETCH(QString, storedAfter);

    const QString key = QStringLiteral("MainApp/ActionOnCloseWindow");
    if (stored.isValid()) {
        // Written and synced before the window exists, so the stored action is there whenever the
        // settings read it.
        ClientRegistry::userStore().setValue(key, stored);
        ClientRegistry::userStore().sync();
    }
    if (installActivity)
        addActivity("Install");
    if (downloading) {
        Install *install = addInstall(QStringLiteral("game"));
        QVERIFY(install);
        install->setState(Install::DOWNLOADING);
    }
    VelmorineLive &target = window();
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    QSignalSpy closeRequests(&target, &VelmorineLive::closeRequest);
    LogCapture log;
    BoxAnswerer answerer(answersOf(answers));
    // A guarded pointer, since the install may be destroyed while the box is open. It is null from
    // the start in the rows without a download.
    QPointer<Install> install = InstallRepository::instance()->findByIdentifier(QStringLiteral("game"));
    if (gameGoesWhileAsked) {
        // Runs while the question is on screen. Removing the game releases its install, and
        // sending the deferred deletions makes the destruction take place now, so confirmQuit
        // continues after the answer with an install that no longer exists.
        answerer.whileShown = [&install] {
            GameRepository::instance()->removeGame(QStringLiteral("game"));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(!install);
        };
    }

    // The close is refused even when the client is going to quit: the window hides itself, and the
    // quit follows from a timer.
    QVERIFY(!target.close());
    QCOMPARE(closeRequests.count(), 1);
    QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("closeEvent")));
    // The window state is saved on each close, whatever the answer to the question.
    QVERIFY(!Settings::instance()->getWindowState(kStateName).isEmpty());
    QCOMPARE(answerer.texts(), questions);
    QCOMPARE(target.isVisible(), !quits);
    QCOMPARE(bool(target.windowState() & Qt::WindowMinimized), minimized);
    QCOMPARE(Settings::instance()->getActionOnClose(), storedAfter);
    const QList<QTimer *> timers = quitTimers(target);
    QCOMPARE(timers.size(), quits ? 1 : 0);
    QCOMPARE(log.contains(QStringLiteral("INFO"), QStringLiteral("Quitting")), quits);
    // The quit is pending with a delay of 500 ms. Stopping the timer keeps this test at checking
    // the request, without the application being ended.
    for (QTimer *timer : timers) {
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 500);
        timer->stop();
    }
}

void TestVelmorineLive::restartAndLocale_data()
{
    QTest::addColumn<bool>("locale");
    QTest::addColumn<bool>("installActivity");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("setLocale, no") << true << true << QList<int>({QMessageBox::No}) << false;
    QTest::newRow("setLocale, yes") << true << true << QList<int>({QMessageBox::Yes}) << true;
    // With nothing running there is no question, and the change goes through at once. The rows
    // with a No must leave locale and window as they were.
    QTest::newRow("setLocale, nothing runs") << true << false << QList<int>() << true;
    QTest::newRow("restart, no") << false << true << QList<int>({QMessageBox::No}) << false;
    QTest::newRow("restart, nothing runs") << false << false << QList<int>() << true;
}

void TestVelmorineLive::restartAndLocale()
{
    QFETCH(bool, locale);
    QFETCH(bool, installActivity);
    QFETCH(QList<int>, answers);
    QFETCH(bool, restarts);

    if (installActivity)
        addActivity("Install");
    VelmorineLive &target = window();
    target.show();
    LogCapture log;
    BoxAnswerer answerer(answersOf(answers));
    // Called by name through the meta-object. Both branches lead to the same restart question,
    // which is why one set of rows serves them.
    const auto act = [&target, locale] {
        if (locale)
            QMetaObject::invokeMethod(&target, "setLocale", Q_ARG(QString, QStringLiteral("DEU_deu")));
        else
            QMetaObject::invokeMethod(&target, "restart");
    };
    // A restart ends the application, so it needs a running event loop to end. A refused one
    // returns to the caller, and no loop would ever finish.
    if (restarts)
        QVERIFY(quitsTheEventLoop(act));
    else
        act();
    QCOMPARE(answerer.shown.size(), answers.size());
    // The new locale is kept only together with a confirmed restart. After a No, the value set in
    // init must still be there, although the call itself has been logged.
    QCOMPARE(Settings::instance()->getLocale(),
             locale && restarts ? QStringLiteral("DEU_deu") : QStringLiteral("GBR_eng"));
    QCOMPARE(log.contains(QStringLiteral("INFO"), QStringLiteral("Restart")), restarts);
    QCOMPARE(log.contains(QStringLiteral("TRACE"), QStringLiteral("setLocale")), locale);
    if (!restarts)
        QVERIFY(target.isVisible());
}

// The client's end: a confirmed quit hides at once, the event loop ends,
// and the tear-down pauses every download before the catalogue, the installs
// and the downloads go, in that order.
void TestVelmorineLive::quitTearsDownInOrder()
{
    VelmorineLive &target = window();
    target.show();
    QVERIFY(addInstall(QStringLiteral("a")) && addInstall(QStringLiteral("b")));
    // An install that holds its own download hands it back when it goes.
    StringMultimap source;
    source.add("size", "123456");
    source.add("type", "5");
    StringMultimap heldEntry = TestSupport::gameEntryWithSource("Game held", "120", source);
    heldEntry.add("id", "held");
    QVERIFY(GameRepository::instance()->addGame(QStringLiteral("held"), heldEntry));
    Install *held = InstallRepository::instance()->findByIdentifier(QStringLiteral("held"));
    QVERIFY(held && held->createAndInitDownload());
    // The guarded pointer becomes null when the download is destroyed, which is the only way to
    // observe it: this download is not one of the scripted ones that record events.
    QPointer<Download> heldDownload = held->getDownload();

    QStringList events;
    // The two checks add a remark to an event only when something happened too early. A correct
    // run gives plain texts such as "pause a", and a wrong order shows in the failed comparison
    // along with its reason.
    const auto stateSaved = [] { return !Settings::instance()->getWindowState(kStateName).isEmpty(); };
    const auto repositoriesEmpty = [] {
        return GameRepository::instance()->count() == 0 && InstallRepository::instance()->count() == 0;
    };
    // Two downloads belong to installs, and "stray" belongs to none. The tear-down has to pause
    // and delete that one too.
    for (const char *identifier : {"a", "b", "stray"}) {
        const QString name = QLatin1String(identifier);
        ScriptedDownload *download = runningDownload(name);
        QVERIFY(download);
        // Replaces the answer set by runningDownload. It records the pause first and then reports
        // it, so the list holds the order in which pauses were requested.
        download->onTryPause = [&events, download, name, stateSaved] {
            events << QStringLiteral("pause ") + name + (stateSaved() ? "" : " before the state was saved");
            emit download->downloadPaused();
        };
        connect(download, &QObject::destroyed, this, [&events, name, repositoriesEmpty] {
            events << QStringLiteral("delete ") + name + (repositoriesEmpty() ? "" : " before the repositories");
        });
    }
    // While an install is being removed, its game must still be found in the catalogue. An entry
    // that is already gone adds " without its game" to the event.
    connect(InstallRepository::instance(), &InstallRepository::removed, this, [&events](Install *install) {
        const QString name = install->getIdentifier();
        events << QStringLiteral("remove install ") + name
                      + (GameRepository::instance()->findByIdentifier(name) ? "" : " without its game");
    });

    LogCapture log;
    bool hiddenAtOnce = false;
    QList<QTimer *> timers;
    QVERIFY(quitsTheEventLoop([&] {
        // A private slot, reached by name. The window must be hidden when the call returns, while
        // the loop goes on until the timer fires.
        QMetaObject::invokeMethod(&target, "quit");
        hiddenAtOnce = !target.isVisible();
        timers = quitTimers(target);
        // The tear-down saves the state again.
        Settings::instance()->setWindowState(kStateName, {});
    }));
    // The repository outlives this test, and the lambda refers to the local list of events, so the
    // connection must not survive the function.
    disconnect(InstallRepository::instance(), &InstallRepository::removed, this, nullptr);
    QVERIFY(hiddenAtOnce);
    QCOMPARE(timers.size(), 1);
    QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("Quitting")));
    // All pauses come before the first removal, and all deletions come after the last one. The
    // install "held" appears among the removals only, since no recording callback was set on its
    // download.
    QCOMPARE(events, QStringList({"pause a", "pause b", "pause stray", "remove install a", "remove install b",
                                  "remove install held", "delete a", "delete b", "delete stray"}));
    // Handed back by its install, it goes once the event loop has ended.
    QVERIFY(heldDownload.isNull());
    QCOMPARE(ScriptedDownload::alive(), 0);
    QCOMPARE(DownloadRepository::instance()->count(), 0);
}

// The page reaches the tear-down's slot: while the application runs, a call
// leaves every install, game and download where it is.
void TestVelmorineLive::pageCannotTearDown()
{
    VelmorineLive &target = window();
    QVERIFY(addInstall(QStringLiteral("a")));
    QVERIFY(runningDownload(QStringLiteral("a")));
    LogCapture log;
    // The invocation itself succeeds, since the slot exists and is public. The refusal happens
    // inside it and shows in the log and in the unchanged counts.
    QVERIFY(QMetaObject::invokeMethod(&target, "onDestruct"));
    QCOMPARE(InstallRepository::instance()->count(), 1);
    QCOMPARE(GameRepository::instance()->count(), 1);
    QCOMPARE(DownloadRepository::instance()->count(), 1);
    QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("onDestruct ignored: the application is not quitting")));

    // The application's own end still tears everything down.
    QVERIFY(quitsTheEventLoop([] { QCoreApplication::quit(); }));
    QCOMPARE(InstallRepository::instance()->count(), 0);
    QCOMPARE(DownloadRepository::instance()->count(), 0);
}

// A game's download that fails on its real road (filed by its install, its
// downloader program ending in failure, as when the publisher goes away):
// the page's handler and one box get one text that names the game; the
// footer then shows no download. With something to resume, the install
// resumes by itself, fails the same way until it gives up and leaves the
// download filed, waiting: still one box, and no progress shown. Neither
// box nor translator writes an ERROR.
void TestVelmorineLive::failedDownloadNamesTheGame_data()
{
    QTest::addColumn<bool>("resumable");
    // Each run adds bytes before it fails the same way: still no progress.
    QTest::addColumn<bool>("grows");
    QTest::newRow("nothing to resume") << false << false;
    QTest::newRow("resumed automatically until the install gives up") << true << false;
    QTest::newRow("growing, resumed automatically until the install gives up") << true << true;
}

void TestVelmorineLive::failedDownloadNamesTheGame()
{
    QFETCH(bool, resumable);
    QFETCH(bool, grows);
    VelmorineLive &target = window();
    StringMultimap fields;
    fields.add("type", DownloadExternal::kDownloaderType);
    fields.add("primary_filename", "a.bin");
    fields.add("url", "http://127.0.0.1:9/part0");
    // Over 1 MiB a partial file of one address is worth resuming; without
    // one the install lets the failed download go.
    const std::string size = grows ? "8388608" : resumable ? "2097152" : "4096";
    fields.add("fixture_size", size);
    // Four runs add 4,800,000 bytes at this rate, which is less than the full 8,388,608, so the
    // download does not complete by growing.
    if (grows)
        fields.add("fixture_grow", "1200000");
    fields.add("fixture_exit_download", "1");
    // Each row registers its source under a name of its own, so the rows do not share one source
    // with different sizes.
    const std::string sourceName = grows ? "a_growing" : resumable ? "a_resumable" : "a_source";
    QVERIFY(DownloadExternal::addSource(sourceName, fields));
    StringMultimap source;
    source.add("size", size);
    source.add("type", "3");
    source.add("location", sourceName);
    StringMultimap entry = TestSupport::gameEntryWithSource("Game a", "30", source);
    entry.add("id", "a");
    QVERIFY(GameRepository::instance()->addGame(QStringLiteral("a"), entry));
    Install *install = InstallRepository::instance()->findByIdentifier(QStringLiteral("a"));
    QVERIFY(install);
    QStringList pageNotices;
    // Stands in for the page: it listens to the same signal and records each text, so a repeated
    // notice would show as a second entry.
    connect(install, &Install::error, this, [&pageNotices](const QString &text) { pageNotices << text; });
    auto *footer = target.findChild<QWidget *>(QStringLiteral("processWidget"));
    QVERIFY(footer);
    // Remembers whether the footer was visible at any status change, since by the end it is hidden
    // again. Visibility is asked relative to the window, because the window itself is never shown
    // in this test.
    bool footerShown = false;
    connect(&GlobalStatus::instance(), &GlobalStatus::stateChanged, footer,
            [&] { footerShown = footerShown || footer->isVisibleTo(&target); });

    LogCapture log;
    // A single answer is prepared for the single box that is allowed.
    BoxAnswerer boxes({QMessageBox::Ok});
    QVERIFY(install->startDownload());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.shown.size(), 1, kDeadlineMs);
    const QString text = QStringLiteral("The download of Game a failed. Start it again to resume it.");
    QCOMPARE(boxes.texts(), QStringList{text});
    QCOMPARE(boxes.shown.at(0).icon, QMessageBox::Critical);
    QCOMPARE(boxes.shown.at(0).title, QStringLiteral("Velmorine Live"));
    QCOMPARE(pageNotices, QStringList{text});
    QVERIFY(footerShown);
    if (resumable) {
        // The box comes with the first failure, while the automatic resumptions are still to
        // follow. This line marks the point where the install has given up, and only then are the
        // counts below final.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("WARN"), QStringLiteral("Download made no progress in "
                                                                                     "3 automatic resumptions; "
                                                                                     "waiting for a request")),
                                 kDeadlineMs);
        QVERIFY(install->getDownloadQ());
        QCOMPARE(install->getStateName(), QStringLiteral("DownloadPaused"));
        // One failure from the requested start and one from each of the three automatic
        // resumptions.
        QCOMPARE(log.messages().count(QStringLiteral("Install::onDownloadFailed without a reason from the download")),
                 4);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!install->getDownloadQ(), kDeadlineMs);
    }
    QVERIFY(!footer->isVisibleTo(&target));
    QCOMPARE(pageNotices, QStringList{text});
    // Delivers whatever is still queued, so that a second box on its way would be counted by the
    // next line.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(boxes.shown.size(), 1);
    QStringList errors;
    // Only the loggers of the translator, the window and the view count here. Other loggers may
    // report errors, since the download does fail.
    for (const LogCapture::Line &line : log.lines()) {
        if (line.level == QLatin1String("ERROR")
            && QStringList({"Translator", "VelmorineLive", "VelmorineLiveView"}).contains(line.logger))
            errors << line.logger + QLatin1Char(' ') + line.message;
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    // The downloader gave no reason but its exit code: no empty ERROR line.
    QVERIFY(!log.contains(QStringLiteral("ERROR"), QStringLiteral("Install::onDownloadFailed: ")));
    QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Install::onDownloadFailed without a reason from the download")));
}

void TestVelmorineLive::clickDetection_data()
{
    // A step reads "press left A" or "release right B", that is action, button and place, or
    // "delete A". The second column lists the children that must be reported as clicked, in order.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("clicked");
    QTest::newRow("left on one child") << QStringList({"press left A", "release left A"}) << QStringList({"A"});
    QTest::newRow("released over another") << QStringList({"press left A", "release left B"}) << QStringList();
    QTest::newRow("right button") << QStringList({"press right A", "release right A"}) << QStringList();
    // The press of the other button must not overwrite the remembered left press, so the release
    // over A still completes a click.
    QTest::newRow("right press keeps the left one")
        << QStringList({"press left A", "press right B", "release left A"}) << QStringList({"A"});
    QTest::newRow("release without press") << QStringList({"release left A"}) << QStringList();
    // The first release uses up the press, so the second one finds nothing to complete.
    QTest::newRow("one click per press")
        << QStringList({"press left A", "release left A", "release left A"}) << QStringList({"A"});
    // The pressed child is gone when the button comes up. The window must neither report it nor
    // touch it.
    QTest::newRow("pressed child deleted")
        << QStringList({"press left A", "delete A", "release left A"}) << QStringList();
}

void TestVelmorineLive::clickDetection()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, clicked);

    VelmorineLive &target = window();
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    QMap<QString, QPoint> places;
    QMap<QString, QPointer<QLabel>> children;
    int left = 200;
    for (const char *name : {"A", "B"}) {
        auto *label = new QLabel(QLatin1String(name), target.centralWidget());
        label->setObjectName(QLatin1String(name));
        // The labels cover x from 200 to 259 and from 300 to 359, with a gap between them, so a
        // point in the middle of one cannot hit the other.
        label->setGeometry(left, 200, 60, 40);
        label->show();
        label->raise();
        children.insert(label->objectName(), label);
        // Positions are stored in window coordinates, because the mouse events go to the window
        // itself. Stored here, they remain usable after the label has been deleted.
        places.insert(label->objectName(), label->mapTo(&target, label->rect().center()));
        left += 100;
    }
    QSignalSpy clicks(&target, &VelmorineLive::widgetClicked);
    for (const QString &step : qAsConst(steps)) {
        const QStringList parts = step.split(QLatin1Char(' '));
        if (parts.at(0) == QLatin1String("delete")) {
            delete children.value(parts.at(1));
            continue;
        }
        const Qt::MouseButton button = parts.at(1) == QLatin1String("left") ? Qt::LeftButton : Qt::RightButton;
        const QPoint place = places.value(parts.at(2));
        // Makes sure that the position really hits the label, since another widget on top would
        // make the result meaningless. The check is skipped once the guarded pointer is null.
        if (QLabel *child = children.value(parts.at(2)))
            QCOMPARE(target.childAt(place), static_cast<QWidget *>(child));
        if (parts.at(0) == QLatin1String("press"))
            QTest::mousePress(&target, button, Qt::NoModifier, place);
        else
            QTest::mouseRelease(&target, button, Qt::NoModifier, place);
    }
    QStringList names;
    for (const QList<QVariant> &click : qAsConst(clicks))
        names << click.at(0).value<QWidget *>()->objectName();
    QCOMPARE(names, clicked);
}

// The view built by the window's own init: its widgets in the form, the
// footer following the activities, the start page before the first show.
void TestVelmorineLive::initWiresViewAndFooter()
{
    LogCapture log;
    VelmorineLive &target = window();
    QVBoxLayout *content = target.findChild<QVBoxLayout *>(QStringLiteral("contentLayout"));
    QVERIFY(content);
    QStringList placed;
    // Each entry of the content layout must itself be a layout. The widgets are collected row by
    // row, so the comparison covers their order as well as their presence.
    for (int i = 0; i < content->count(); ++i) {
        QLayout *inner = content->itemAt(i)->layout();
        QVERIFY(inner);
        for (int j = 0; j < inner->count(); ++j)
            placed << inner->itemAt(j)->widget()->objectName();
    }
    QCOMPARE(placed, (QStringList{"webView", "webViewLoadProgressBar", "footerLeft", "footerCenter",
                                  "footerRight"}));

    auto *processWidget = target.findChild<QWidget *>(QStringLiteral("processWidget"));
    auto *label = target.findChild<QLabel *>(QStringLiteral("processLabel"));
    auto *percentage = target.findChild<QLabel *>(QStringLiteral("processProgressLabel"));
    QVERIFY(processWidget && label && percentage);
    // Earlier tests' downloads may still be counted: the strip is read
    // against the status, before and after an activity of its own.
    const auto statusText = [] { return QString::fromStdString(GlobalStatus::instance().getText()); };
    const QString before = statusText();
    // isHidden looks at the widget's own flag and not at the window, which has not been shown yet.
    // The strip is hidden exactly when the status text is empty.
    QCOMPARE(processWidget->isHidden(), before.isEmpty());
    addActivity("Install");
    QVERIFY(!processWidget->isHidden());
    QVERIFY(statusText() != before);
    QCOMPARE(label->text(), statusText());
    QCOMPARE(percentage->text(), QStringLiteral("0%"));
    // Taken out of the list at the same moment, so that cleanup does not end the same activity a
    // second time.
    GlobalStatus::instance().removeProcess(m_activities.takeLast());
    QCOMPARE(processWidget->isHidden(), before.isEmpty());
    if (!before.isEmpty())
        QCOMPARE(label->text(), before);

    emit GameRepository::instance()->gameListIsParsed();
    QVERIFY(target.isVisible());
    const QStringList lines = log.messages();
    // The taskbar object is made on the first show, so its log line marks that moment. If the line
    // is missing, firstShow is -1 and the check fails too, because no valid position is below it.
    const int startPage = lines.indexOf(QRegularExpression(QStringLiteral("^Start page: .*")));
    const int firstShow = lines.indexOf(QStringLiteral("Creating ITaskbarList"));
    QVERIFY2(startPage >= 0 && startPage < firstShow, qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(target.webView()->webView()->page()->mainFrame()->requestedUrl(),
             QUrl(QStringLiteral("qrc:/offlinePage/index.html")));
}

// The tray menu's entries of a window made by init, and quit hiding the icon.
void TestVelmorineLive::trayMenuReachesItsSlots()
{
    VelmorineLive &target = window();
    auto *icon = target.findChild<QSystemTrayIcon *>();
    QVERIFY(icon && icon->contextMenu());
    QVERIFY(icon->isVisible());
    QList<QAction *> entries;
    // Separators are actions as well and are left out, so that the positions used below count only
    // real entries.
    for (QAction *action : icon->contextMenu()->actions()) {
        if (!action->isSeparator())
            entries << action;
    }
    QCOMPARE(entries.size(), 4);
    // The entries are addressed by position because the menu's order is what is relied on. A new
    // entry added before these would shift them.
    QAction *restore = entries.at(1);
    QAction *minimize = entries.at(2);
    QAction *quit = entries.at(3);

    // Restore and minimize act at once and leave the client running, so they need no event loop.
    // Quit does, since it ends the application through its delayed timer.
    restore->trigger();
    QVERIFY(target.isVisible());
    minimize->trigger();
    QVERIFY(!target.isVisible());
    restore->trigger();
    QVERIFY(target.isVisible());

    LogCapture log;
    QVERIFY(quitsTheEventLoop([&] { quit->trigger(); }));
    QVERIFY(!target.isVisible());
    QVERIFY(!icon->isVisible());
    QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("Quitting")));
}

void TestVelmorineLive::keepsItsMaximizedStateThroughMinimize_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("throughTheTray");
    QTest::addColumn<bool>("maximized");
    // Crosses each road with both tray histories and both states, which gives four rows per road.
    // The row name is put together from the three values, so a failing combination can be read
    // from the output.
    for (const QString &road : TestSupport::restoreRoads()) {
        for (const bool throughTheTray : {false, true}) {
            for (const bool maximized : {true, false}) {
                QTest::addRow("%s, %s, %s", qPrintable(road), throughTheTray ? "put in the tray once" : "fresh",
                              maximized ? "maximized" : "restored down")
                    << road << throughTheTray << maximized;
            }
        }
    }
}

// Minimised by its own button while maximized or restored down, the window
// comes back in that state by each road that restores it, also once it has
// been put in the tray (the tray menu's "Minimize": the offscreen platform has
// no notification area for a close to go to) and brought back maximized.
void TestVelmorineLive::keepsItsMaximizedStateThroughMinimize()
{
    QFETCH(QString, road);
    QFETCH(bool, throughTheTray);
    QFETCH(bool, maximized);
    VelmorineLive &target = window();
    const auto button = [&](const char *name) {
        return target.findChild<QAbstractButton *>(QLatin1String(name));
    };
    // Succeeds only when the window is both visible and no longer minimized. A road that merely
    // shows a minimized window would run into the deadline and return false.
    const auto restore = [&] {
        return TestSupport::restoreBy(target, road) && QTest::qWaitFor([&] {
                   return target.isVisible() && !(target.windowState() & Qt::WindowMinimized);
               }, kDeadlineMs);
    };
    // What the window system reports late must not change the outcome.
    const auto settled = [] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    };
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target, kDeadlineMs));
    const QRect area = target.screen()->availableGeometry();
    // Smaller than the area as far as the window's least size allows.
    const QPoint corner = area.topLeft() + QPoint(20, 10);
    // Asks for half the area, which on a screen of 800 x 600 is 400 x 300. The window may turn out
    // larger, so the wait compares only the corner, and the actual geometry is read back as the
    // one to return to.
    target.setGeometry(QRect(corner, area.size() / 2));
    QTRY_COMPARE_WITH_TIMEOUT(target.geometry().topLeft(), corner, kDeadlineMs);
    const QRect normal = target.geometry();
    // If the two were equal, the geometry checks below could not tell a maximized window from a
    // restored one.
    QVERIFY(normal != area);

    button("maximizeButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(target.geometry(), area, kDeadlineMs);
    // The trip through the tray is made while maximized, and the window must come back maximized.
    // Only then does the row go on to the state it is about.
    if (throughTheTray) {
        target.minimizeToSystemTray();
        QTRY_VERIFY_WITH_TIMEOUT(!target.isVisible(), kDeadlineMs);
        QVERIFY(restore());
        settled();
        QVERIFY(target.isMaximized());
        QTRY_COMPARE_WITH_TIMEOUT(target.geometry(), area, kDeadlineMs);
    }
    if (!maximized) {
        // The same button works both ways: a second click brings back the geometry from before the
        // first.
        button("maximizeButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(target.geometry(), normal, kDeadlineMs);
    }

    button("minimizeButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(target.windowState() & Qt::WindowMinimized, kDeadlineMs);
    settled();
    // The minimized and maximized flags can be set together, so isMaximized tells even now which
    // state the window will return to.
    QCOMPARE(target.isMaximized(), maximized);
    QVERIFY(restore());
    settled();
    QCOMPARE(target.isMaximized(), maximized);
    QTRY_COMPARE_WITH_TIMEOUT(target.geometry(), maximized ? area : normal, kDeadlineMs);
    // Checked once more after all pending events, because a late report from the window system
    // could still change a state that looked right a moment ago.
    settled();
    QCOMPARE(target.isMaximized(), maximized);
    QCOMPARE(target.geometry(), maximized ? area : normal);
}

// Supplies main with a QApplication, which the widgets need. The moc output is included below
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestVelmorineLive)
#include "tst_velmorinelive.moc"
