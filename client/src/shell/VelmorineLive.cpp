#include "shell/VelmorineLive.h"

#include "catalogue/GameRepository.h"
#include "core/GlobalStatus.h"
#include "download/Download.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "platform/TaskbarList.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "shell/Appearance.h"
#include "shell/VelmorineLiveView.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>

namespace {

// The number Windows gives the instance message; the log lines keep it.
constexpr int kInstanceMessage = 0x103;
constexpr int kQuitDelayMs = 500;

// Hands each download signal of an install with its view slot to apply, so
// that connecting and disconnecting walk the same list.
template<typename Apply>
void forEachDownloadSignal(Install *install, VelmorineLiveView *view, Apply apply)
{
    apply(install, &Install::downloadProgress, view, &VelmorineLiveView::onDownloadProgress);
    apply(install, &Install::downloadStarted, view, &VelmorineLiveView::onDownloadStarted);
    apply(install, &Install::downloadPaused, view, &VelmorineLiveView::onDownloadPaused);
    apply(install, &Install::downloadResumed, view, &VelmorineLiveView::onDownloadResumed);
    apply(install, &Install::downloadDone, view, &VelmorineLiveView::onDownloadDone);
    apply(install, &Install::downloadFailed, view, &VelmorineLiveView::onDownloadFailed);
}

// A download no install owns reports its progress to the view itself.
bool belongsToNoInstall(Download *download)
{
    return download && !InstallRepository::instance()->findByIdentifier(download->getIdentifier());
}

} // namespace

VelmorineLive::VelmorineLive(QWidget *parent, Qt::WindowFlags flags)
    : MainWindow(parent, flags)
{
    setObjectName(QStringLiteral("VelmorineLiveWindow"));
    view = new VelmorineLiveView(this);
}

VelmorineLive::~VelmorineLive() = default;

void VelmorineLive::init()
{
    // The tear-down's slot is the page's to call too: only the application's
    // own end may run it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_bQuitting = true; });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &VelmorineLive::onDestruct);
    connect(this, &VelmorineLive::closeRequest, this, &VelmorineLive::onCloseRequest);
    connect(this, &VelmorineLive::error, view, &VelmorineLiveView::onError);
    InstallRepository *installs = InstallRepository::instance();
    connect(installs, &InstallRepository::downloadAdded, this, &VelmorineLive::onDownloadAdded);
    connect(installs, &InstallRepository::downloadRemoved, this, &VelmorineLive::onDownloadRemoved);
    connect(installs, &InstallRepository::added, this, &VelmorineLive::onInstallAdded);
    connect(installs, &InstallRepository::removed, this, &VelmorineLive::onInstallRemoved);
    DownloadRepository *downloads = DownloadRepository::instance();
    connect(downloads, &DownloadRepository::added, this, &VelmorineLive::onDownloadAddedD);
    connect(downloads, &DownloadRepository::removed, this, &VelmorineLive::onDownloadRemovedD);
    GameRepository *games = GameRepository::instance();
    connect(games, &GameRepository::gameListIsParsed, this, &VelmorineLive::onGameListInitDone);
    connect(games, &GameRepository::noGameListAvailable, this, &VelmorineLive::onGameListInitDone);

    // The skin goes on before any widget of the form exists; the stored
    // window state comes last.
    loadFonts();
    loadSkin();
    m_form.setupUi(this);
    view->init(this, &m_form);
    createTrayIcon();
    setupWindowFrame();
    restoreWindowState();
}

QSize VelmorineLive::sizeHint() const
{
    return QSize(1105, 724);
}

bool VelmorineLive::confirmQuit()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (GlobalStatus::instance().hasProcess("Install")) {
        if (!askToQuit(tr("are_you_sure_you_want_to_quit__patch_or_install_is_in_progress"))) {
            LOG_TRACE("No clicked");
            return false;
        }
        LOG_TRACE("Yes clicked");
    }
    // The box runs the event loop: installs may come and go while it is open,
    // so the count and each install are read anew.
    InstallRepository *installs = InstallRepository::instance();
    for (int index = 0; index < installs->count(); ++index) {
        const Install *install = installs->findByIndex(index);
        if (install && install->getState() == Install::DOWNLOADING)
            return askToQuit(tr("are_you_sure_you_want_to_quit__download_or_install_is_in_progress"));
    }
    return true;
}

bool VelmorineLive::askToQuit(const QString &question)
{
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    showMsgBox(question, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, &answer);
    return answer != QMessageBox::No;
}

bool VelmorineLive::handleInstanceCommand(const QString &command)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Got winEvent. %1 %2", kInstanceMessage, kInstanceMessage);
    LOG_TRACE("Got window message %1", command);
    if (command == QLatin1String("window:popup")) {
        LOG_DEBUG("Got raise message, restoring main window.");
        restoreFromSystemTray();
        return false;
    }
    const int colon = command.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        LOG_ERROR("Invalid message %1", command);
        return true;
    }
    const QString type = command.left(colon);
    const QString data = command.mid(colon + 1);
    LOG_DEBUG("Type == %1 data == %2", type, data);
    if (type == QLatin1String("exec")) {
        LOG_INFO("Starting game %1", data);
        Install *install = InstallRepository::instance()->findByIdentifier(data);
        if (install) {
            LOG_TRACE("Executing requestStartGame");
            install->requestStartGame();
        } else {
            LOG_ERROR("Game %1 not found", data);
        }
    }
    return false;
}

void VelmorineLive::onDownloadAdded(Install *inst)
{
    if (!inst)
        return;
    forEachDownloadSignal(inst, view, [](auto... link) { QObject::connect(link...); });
}

void VelmorineLive::onDownloadRemoved(Install *inst)
{
    if (!inst)
        return;
    forEachDownloadSignal(inst, view, [](auto... link) { QObject::disconnect(link...); });
}

void VelmorineLive::onInstallAdded(Install *pInst)
{
    if (!pInst)
        return;
    connect(pInst, &Install::installProgress, view, &VelmorineLiveView::onInstallProgress);
    connect(pInst, &Install::installStarted, view, &VelmorineLiveView::onInstallStarted);
    connect(pInst, &Install::installDone, view, &VelmorineLiveView::onInstallDone);
    connect(pInst, &Install::requestShowWindow, this, &VelmorineLive::restoreFromSystemTray);
    connect(pInst, &Install::requestWebPage, view, &VelmorineLiveView::onRequestWebPage);
    // The box is modal: queued, it comes up once the install has told the
    // page and changed its state, never holding either back for a click.
    connect(pInst, &Install::error, view, &VelmorineLiveView::onError, Qt::QueuedConnection);
    connect(pInst, &Install::trayMessage, this, &VelmorineLive::showTrayMessage);
    connect(pInst, &Install::stateChanged, view, &VelmorineLiveView::onInstallStateChanged);
}

void VelmorineLive::onInstallRemoved(Install *pInst)
{
    // The two connections to the window go with the install.
    if (pInst)
        pInst->disconnect(view);
}

void VelmorineLive::onDownloadAddedD(Download *d)
{
    if (belongsToNoInstall(d))
        connect(d, &Download::progress, view, &VelmorineLiveView::onDownloadProgress);
}

void VelmorineLive::onDownloadRemovedD(Download *d)
{
    if (belongsToNoInstall(d))
        disconnect(d, &Download::progress, view, &VelmorineLiveView::onDownloadProgress);
}

void VelmorineLive::onDestruct()
{
    if (!m_bQuitting) {
        Logging::ObjectNDC ndc(m_logContext);
        LOG_WARN("onDestruct ignored: the application is not quitting");
        return;
    }
    // Every download is paused before its install, its game and finally the
    // download itself are deleted.
    saveWindowState();
    DownloadRepository::instance()->pauseAll(QStringLiteral(""));
    GameRepository::instance()->clear();
    InstallRepository::instance()->clear();
    DownloadRepository::instance()->deleteAll();
}

void VelmorineLive::restart()
{
    if (!confirmQuit())
        return;
    saveWindowState();
    Settings::instance()->restart();
}

void VelmorineLive::setLocale(const QString &loc)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("setLocale");
    if (!confirmQuit())
        return;
    Settings::instance()->setLocale(loc);
    Settings::instance()->restart();
}

void VelmorineLive::restoreFromSystemTray()
{
    // Minimised by its own button, the window stays iconic however often it
    // is shown; it comes back in its last normal or maximized state.
    if (windowState() & Qt::WindowMinimized)
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    // Activating alone does not lift a window on X11.
    raise();
    activateWindow();
    setFocusPolicy(Qt::StrongFocus);
}

void VelmorineLive::minimizeToSystemTray()
{
    hide();
}

void VelmorineLive::showMsgBox(const QString &strMsg, QMessageBox::Icon icon,
                               QMessageBox::StandardButtons buttons,
                               QMessageBox::StandardButton *out_button, bool bShowOnlyInDebug,
                               const QString &strTitle, QIcon *windowIcon)
{
    if (bShowOnlyInDebug)
        return;
    QMessageBox box(icon, strTitle, strMsg, buttons, this);
    if (windowIcon)
        box.setWindowIcon(*windowIcon);
    const auto answer = static_cast<QMessageBox::StandardButton>(box.exec());
    if (out_button)
        *out_button = answer;
}

void VelmorineLive::onGameListInitDone()
{
    view->onGameListInitDone();
    if (!StartupArgsMgr::instance()->isAutostart())
        show();
}

void VelmorineLive::onCloseRequest()
{
    // A hidden window comes back through the tray icon, which also holds the
    // Quit. Where the desktop has no notification area now, the close is the
    // player's only way out: it quits, and a No to the question that asks
    // first leaves the window in the taskbar.
    if (Settings::instance()->getActionOnClose() == QLatin1String("Quit"))
        quit();
    else if (QSystemTrayIcon::isSystemTrayAvailable())
        minimizeToSystemTray();
    else if (confirmQuit())
        quitWithoutAsking();
    else
        showMinimized();
}

void VelmorineLive::quit()
{
    if (confirmQuit())
        quitWithoutAsking();
}

void VelmorineLive::quitWithoutAsking()
{
    Logging::ObjectNDC ndc(m_logContext);
    saveWindowState();
    hide();
    if (trayIcon)
        trayIcon->hide();
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, qApp, &QCoreApplication::quit);
    LOG_INFO("Quitting");
    timer->start(kQuitDelayMs);
}

void VelmorineLive::mousePressEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton)
        pressedWidget = childAt(e->pos());
}

void VelmorineLive::mouseReleaseEvent(QMouseEvent *e)
{
    if (!pressedWidget || e->button() != Qt::LeftButton)
        return;
    QWidget *released = childAt(e->pos());
    if (released == pressedWidget)
        emit widgetClicked(released);
    pressedWidget = nullptr;
}

void VelmorineLive::closeEvent(QCloseEvent *event)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("closeEvent");
    saveWindowState();
    // Neither closed nor hidden by the toolkit: the close action decides.
    event->ignore();
    emit closeRequest();
}

void VelmorineLive::showEvent(QShowEvent *event)
{
    MainWindow::showEvent(event);
    // The taskbar button exists once the window shows; Windows announces it
    // with a message of its own.
    if (!taskbarList)
        createTaskbarList();
}

void VelmorineLive::loadFonts()
{
    Logging::ObjectNDC ndc(m_logContext);
    Appearance::loadFonts(m_logContext.logger(this));
}

void VelmorineLive::loadSkin()
{
    Logging::ObjectNDC ndc(m_logContext);
    Appearance::loadSkin(m_logContext.logger(this));
}
