#include "shell/ClientStart.h"

#include "catalogue/GameRepository.h"
#include "core/Translator.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "network/Tracker.h"
#include "platform/CrashHandler.h"
#include "platform/InstanceMessageSender.h"
#include "platform/InstanceMessageServer.h"
#include "platform/StopRequest.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "setup/GameSetup.h"
#include "shell/ClientResources.h"
#include "shell/DesktopLauncher.h"
#include "shell/VelmorineLive.h"
#include "utils/LocaleData.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"
#include "utils/SignalSafeLog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtWebKit/qtwebkitversion.h>

#include <exception>

namespace {

Logging::NamedLogger mainLogger("main_cpp");

const char kMinimumQtVersion[] = "5.15.0";
const char kBuildNumber[] = "1670";
const char kCodeName[] = "Tin Lantern";
const char kWebSite[] = "https://www.velmorworks.com/";
const char kPopupCommand[] = "window:popup";
const int kSecondInstanceWaitMs = 10000;
const quint64 kOwnInstallSize = 10000;
// A running client answers at once; one that does not within this time is
// taken as hung, and the start goes on without it. A client that holds the
// mutex but does not listen yet (it is still starting) is waited for as long.
const int kInstanceMessageTimeoutMs = 5000;
// How often a start looks again whether such a client listens now.
const int kListenerPollMs = 20;

using InstanceMessage = Platform::InstanceMessageSender::Result;

// A dotted version as one number: major * 65536 + minor * 256 + patch.
int versionNumber(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    return parts.value(0).toInt() * 65536 + parts.value(1).toInt() * 256 + parts.value(2).toInt();
}

// An older runtime than the client needs ends the process here, after saying so.
void checkQtVersion(int &argc, char **argv)
{
    const QString running = QString::fromLatin1(qVersion());
    if (versionNumber(running) >= versionNumber(QLatin1String(kMinimumQtVersion)))
        return;
    if (!QCoreApplication::instance())
        new QApplication(argc, argv);
    const QString text = QCoreApplication::translate("QObject", "Executable '%1' requires Qt %2, found Qt %3.")
                             .arg(QCoreApplication::applicationName(), QLatin1String(kMinimumQtVersion), running);
    QMessageBox::critical(nullptr, QCoreApplication::translate("QObject", "Incompatible Qt Library Error"), text,
                          QMessageBox::Abort);
    qFatal("%s", qPrintable(text));
}

void applyIdentity()
{
    QApplication::setQuitOnLastWindowClosed(false);
    ClientStartup::applyIdentity();
    QThread::currentThread()->setObjectName(QStringLiteral("main"));
}

void logVersions()
{
    // Four values: more than a log statement fills in.
    LOGN_INFO(mainLogger, QStringLiteral("%1 Version %2 \"%3\" (Build: %4)")
                              .arg(QCoreApplication::applicationName(), ClientStartup::applicationVersion(),
                                   QLatin1String(kCodeName), QLatin1String(kBuildNumber)));
    LOGN_INFO(mainLogger, "Running with Qt Version %1 (compiled with %2)", QString::fromLatin1(qVersion()),
              QStringLiteral(QT_VERSION_STR));
    LOGN_INFO(mainLogger, "Qt WebKit Version %1", QStringLiteral(QTWEBKIT_VERSION_STR));
    LOGN_INFO(mainLogger, "Operating System: %1", QSysInfo::prettyProductName());
}

QString workingDirectory()
{
    const QString given = StartupArgsMgr::instance()->getWorkDir();
    return given.isEmpty() ? QCoreApplication::applicationDirPath() : given;
}

LocaleData storedLocale()
{
    return LocaleData::fromString(Settings::instance()->getLocale(), LocaleData::clientFormat());
}

QString processList(const QList<quint32> &pids)
{
    QStringList texts;
    for (quint32 pid : pids)
        texts << QString::number(pid);
    return texts.isEmpty() ? QStringLiteral("unknown") : texts.join(QStringLiteral(", "));
}

// Delivers the text to a running client, logging what came of it.
InstanceMessage sendToRunningInstance(const QByteArray &command)
{
    using Sender = Platform::InstanceMessageSender;
    const InstanceMessage result = Sender::send(ClientStart::instanceSocketName(), command, kInstanceMessageTimeoutMs);
    if (result == InstanceMessage::NotRunning)
        return result;
    LOGN_INFO(mainLogger, "Sending message to VLX window: %1",
              QString::fromUtf8(command.left(Platform::InstanceMessageServer::MaxTextLength)));
    if (result != InstanceMessage::Handled)
        LOGN_WARN(mainLogger, "The running client did not take the message (result %1)", int(result));
    return result;
}

// A client takes the mutex before it listens: one still starting is asked
// again until it listens, within the time a running client has to answer.
InstanceMessage awaitListeningInstance(InstanceMessage first)
{
    InstanceMessage result = first;
    const QDeadlineTimer deadline(kInstanceMessageTimeoutMs);
    while (result == InstanceMessage::NotRunning && !deadline.hasExpired()) {
        QThread::msleep(kListenerPollMs);
        result = sendToRunningInstance(kPopupCommand);
    }
    return result;
}

// Road 3: another client holds the instance mutex. A listener that was
// reached and did not take the message is no client handling this start: the
// start is dropped, and the user needs to know what holds it.
int secondInstance(InstanceMessage firstAnswer)
{
    LOGN_INFO(mainLogger, "setMutex returned false, exiting");
    const InstanceMessage answer = awaitListeningInstance(firstAnswer);
    if (answer == InstanceMessage::NotRunning)
        LOGN_WARN(mainLogger,
                  "The instance mutex is held, but its holder did not listen for other starts within %1 ms; "
                  "holder pid: %2",
                  kInstanceMessageTimeoutMs, processList(Settings::otherInstanceMutexHolders()));
    else if (answer != InstanceMessage::Handled)
        LOGN_ERROR(mainLogger,
                   "The instance mutex is held, but no running client answered within %1 ms; holder pid: %2",
                   kInstanceMessageTimeoutMs,
                   processList(Settings::otherInstanceMutexHolders()));
    StartupArgsMgr *args = StartupArgsMgr::instance();
    if (args->has("-bumprunning"))
        ClientStart::raiseRunningInstance(args->value("-bumprunning").toUtf8());
    QThread::msleep(kSecondInstanceWaitMs);
    return 0;
}

// Road 4: the first instance runs the window until the application quits.
int firstInstance()
{
    // Only now is this start the one that runs: a start that hands over must
    // not empty the file the running client writes.
    Logging::truncateLogFile();
    LOGN_DEBUG(mainLogger, "setMutex returned true");
    // A session that ends (SIGTERM, SIGHUP) or Ctrl+C (SIGINT) quits as the
    // user's Quit does, without asking anyone: the downloads are paused, so
    // that their downloaders save what they fetched, then the client ends.
    // The start's own waits run event loops that a quit would only cut
    // short: a request during the start quits once the client runs, in the
    // main loop or, without a game list, in the start's wait for one, where
    // the client runs on with the offline page until it is quit.
    Platform::StopRequest stopRequest;
    bool clientRuns = false;
    const auto quitWhenAsked = [&stopRequest, &clientRuns] {
        if (!clientRuns || stopRequest.signalNumber() == 0)
            return;
        LOGN_INFO(mainLogger, "Quitting on signal %1", stopRequest.signalNumber());
        QCoreApplication::quit();
    };
    const auto clientStartsRunning = [&clientRuns, &quitWhenAsked] {
        clientRuns = true;
        quitWhenAsked();
    };
    QObject::connect(&stopRequest, &Platform::StopRequest::requested, quitWhenAsked);
    // Queued: the window shows itself and the repository notes the missing
    // list first, as they do before the user can quit.
    QObject::connect(GameRepository::instance(), &GameRepository::noGameListAvailable, &stopRequest,
                     clientStartsRunning, Qt::QueuedConnection);
    VelmorineLive window;
    window.init();
    ClientStart::listenForInstanceCommands(window);

    // Before any install prepares its installer's files.
    GameSetup::removeStaleFiles();
    LOGN_TRACE(mainLogger, "init install repo");
    InstallRepository::instance()->connectToDownloadRepository();
    LOGN_TRACE(mainLogger, "done init install repo");

    LOGN_TRACE(mainLogger, "init game list ");
    if (!GameRepository::instance()->init())
        return -1;
    LOGN_TRACE(mainLogger, "done init game list ");

    const QString startGameId = StartupArgsMgr::instance()->getStartGameId();
    const QByteArray reportName = QByteArrayLiteral("VelmorineLive") + startGameId.toLocal8Bit();
    LOGN_TRACE(mainLogger, "got start ID");
    if (StartupArgsMgr::instance()->has("install")) {
        Tracker *tracker = Tracker::instance();
        tracker->downloadStarted(reportName, storedLocale().toGlossboxCode(true).toLocal8Bit(), kOwnInstallSize);
        tracker->downloadFinished(reportName, storedLocale().toGlossboxCode(true).toLocal8Bit(), kOwnInstallSize);
    }

    window.setVisible(true);
    LOGN_INFO(mainLogger, "Working dir: %1", Settings::instance()->getWorkingDir());
    const QString kid = Settings::instance()->getKID();
    if (kid.isEmpty())
        LOGN_INFO(mainLogger, "KID: none stored");
    else
        LOGN_INFO(mainLogger, "KID: %1", kid);
    QTimer::singleShot(0, &stopRequest, clientStartsRunning);
    const int result = QApplication::exec();
    LOGN_INFO(mainLogger, "Final exit %1", result);
    return result;
}

int runApplication(int &argc, char **argv)
{
    // The skin, the window's images and icon and the offline page, as the
    // tests register them.
    ClientResources::registerAll();
    QApplication app(argc, argv);
    applyIdentity();
    Logging::ensureConfigured();
    QCoreApplication::setApplicationVersion(ClientStartup::applicationVersion());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/VelmorineLive/appicon")));
    logVersions();
    Tracker::instance()->init();
    Logging::SignalSafeLog::prepare("main_cpp");
    Platform::CrashHandler::install(&Logging::SignalSafeLog::writeFatal);
    LOGN_DEBUG(mainLogger, "qApp initialized");

    // Every start brings a running client forward, also one that then hands
    // over to the launcher.
    const InstanceMessage runningClientAnswer = sendToRunningInstance(kPopupCommand);

    StartupArgsMgr *args = StartupArgsMgr::instance();
    args->parse(QCoreApplication::arguments());
    const QString folder = workingDirectory();
    LOGN_INFO(mainLogger, "working directory: %1", folder);
    // The translator reads its file relative to the current folder.
    QDir::setCurrent(folder);
    Settings::instance()->setWorkingDirectory(folder);
    Settings::instance()->replaceUnknownLocale();
    QLocale::setDefault(storedLocale().toQLocale());
    Translator translator;
    QCoreApplication::installTranslator(&translator);
    QApplication::setLayoutDirection(QLocale().textDirection());

    if (args->value("showurl") == QLatin1String("uninst")) {
        ClientStart::openInBrowser(QLatin1String(kWebSite));
        return 0;
    }
    if (!args->has("-noautopatch")) {
        LOGN_INFO(mainLogger, "Starting PreExec to perform auto patching");
        Settings::instance()->restart();
        return 0;
    }
    if (!Settings::instance()->setMutex(false))
        return secondInstance(runningClientAnswer);
    return firstInstance();
}

} // namespace

int ClientStart::run(int &argc, char **argv)
{
    // The frameless window places itself, which Wayland does not let a client
    // do; X (directly or through XWayland) does. A platform chosen on purpose
    // (offscreen for tests) is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // The client plays no media: the web view's media support must neither
    // scan for plugins nor fork a scanner, a copy of the client that holds
    // what the client holds until it execs.
    qputenv("GST_REGISTRY_UPDATE", "no");
    qputenv("GST_REGISTRY_FORK", "no");
    ClientStartup::keepTransferBuffersInHeap();
    Logging::deferLogFileTruncation();
    checkQtVersion(argc, argv);
    if (!ClientStartup::initCrypto())
        return -1;
    try {
        return runApplication(argc, argv);
    } catch (const std::exception &e) {
        LOGN_FATAL(mainLogger, "Unhandled Exception: %1 '%2'", QString::fromLocal8Bit(e.what()),
                   QStringLiteral("true"));
        throw;
    } catch (...) {
        LOGN_FATAL(mainLogger, "Unhandled, unexpected exception");
        throw;
    }
}

bool ClientStart::raiseRunningInstance(const QByteArray &command)
{
    return sendToRunningInstance(command) == InstanceMessage::Handled;
}

void ClientStart::listenForInstanceCommands(VelmorineLive &window)
{
    const QPointer<VelmorineLive> target(&window);
    auto *server = new Platform::InstanceMessageServer(
        [target](const QByteArray &text) {
            const QString command = QString::fromUtf8(text);
            LOGN_DEBUG(mainLogger, "Instance message received: '%1'", command);
            if (!target)
                return;
            target->handleInstanceCommand(command);
            // The sender's turn to bring the window forward; a hidden (tray)
            // window is not shown by it.
            if (target && target->isVisible()) {
                target->raise();
                target->activateWindow();
            }
        },
        &window);
    if (!server->listen(instanceSocketName()))
        LOGN_ERROR(mainLogger, "Not listening for other client starts");
}

void ClientStart::openInBrowser(const QString &address)
{
    if (!DesktopLauncher::openWebAddress(QUrl(address)))
        LOGN_WARN(mainLogger, "Not opening '%1' in the browser", address);
}

bool ClientStart::startGameByIdentifier(const QString &identifier)
{
    Install *install = InstallRepository::instance()->findByIdentifier(identifier);
    if (!install)
        return false;
    install->requestStartGame();
    return true;
}

QString ClientStart::instanceSocketName()
{
    return QStringLiteral("VelmorineLive_Instance");
}
