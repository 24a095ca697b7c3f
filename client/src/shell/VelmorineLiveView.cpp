/*
 * Hosts the front end in a WebKit view inside the main form and links it to the rest of the
 * client. Setup builds the view, timer and script objects, and must come before any load; the
 * start page is loaded once the game list is ready. Load signals then drive the progress bar, the
 * busy cursor and a time-out that falls back to the offline page. Addresses outside the front end
 * go to the desktop browser unless the client asked for them, and script objects are offered only
 * to documents from the client's own address. Download and install events are passed on to the
 * main window's tray and taskbar.
 */
#include "shell/VelmorineLiveView.h"

#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/GlobalStatus.h"
#include "core/JSLogger.h"
#include "core/TranslateHelper.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "network/Tracker.h"
#include "settings/QNetworkCookieJarPermanent.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "shell/DesktopLauncher.h"
#include "shell/JavaScriptAPI.h"
#include "shell/PageDeletionGuard.h"
#include "shell/VelmorineLivePage.h"
#include "shell/VelmorineLive.h"
#include "utils/Logging.h"
#include "utils/NDC.h"
#include "Widgets/MainWindowForm.h"

#include <QApplication>
#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSecurityOrigin>
#include <QWebSettings>
#include <QWebView>

namespace {

// Zero means not set; a positive value replaces the configured time-out for every view in the
// process. It is read once, while the view is set up, so a test must set it before init.
int pageLoadTimeoutForTests = 0;

int pageLoadTimeout()
{
    return pageLoadTimeoutForTests > 0 ? pageLoadTimeoutForTests
                                       : Settings::instance()->getPageLoadTimeout();
}

// The origin as an address; WebKit leaves a scheme's default port out.
QUrl originAddress(const QWebSecurityOrigin &origin)
{
    // Scheme, host and port are all that isClientAddress compares, so an origin can be checked
    // without a path.
    QUrl address;
    address.setScheme(origin.scheme());
    address.setHost(origin.host());
    // Port 0 stands for the scheme's default. Leaving it unset lets portOf fill in 443 or 80, so
    // the origin still equals a base address that spells the default port out.
    if (origin.port() > 0)
        address.setPort(origin.port());
    return address;
}

// For the log, with the port always written: an https origin without one ends in ":443".
QString originText(const QWebSecurityOrigin &origin)
{
    const QUrl address = originAddress(origin);
    return QStringLiteral("%1://%2:%3")
        .arg(address.scheme(), address.host())
        .arg(VelmorineLivePage::portOf(address));
}

} // namespace

VelmorineLiveView::VelmorineLiveView(QObject *parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("WebView"));
}

VelmorineLiveView::~VelmorineLiveView()
{
    // The override cursor belongs to the whole application and would stay busy after the view is
    // gone.
    setBusyCursor(false);
}

void VelmorineLiveView::setPageLoadTimeoutForTests(int ms)
{
    pageLoadTimeoutForTests = ms;
}

void VelmorineLiveView::init(VelmorineLive *mainWindow, MainWindowForm *form)
{
    Logging::ObjectNDC ndc(m_logContext);
    // Both pointers must be set before setupWebView, which hands the window to the script API and
    // adds its layout to the form.
    m_pMainWindow = mainWindow;
    m_pForm = form;
    setupWebView();
    setupProcessWidget();
    connect(m_pMainWindow, &VelmorineLive::widgetClicked, this, &VelmorineLiveView::onWidgetClicked);
    connect(&GlobalStatus::instance(), &GlobalStatus::stateChanged, this,
            &VelmorineLiveView::updateProcessState);
}

void VelmorineLiveView::setupWebView()
{
    m_pWebLayout = new QVBoxLayout;
    m_pWebLayout->setContentsMargins(0, 0, 0, 0);
    m_pWebLayout->setSpacing(0);
    // Before the page is made: a page takes the local storage folder when it
    // is made, and without one keeps its local storage in memory only.
    QWebSettings *web = QWebSettings::globalSettings();
    web->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
    // The inspector's console reaches every bridge object: test sites only.
    const Settings::Environment environment = Settings::getEnvironment();
    web->setAttribute(QWebSettings::DeveloperExtrasEnabled,
                      environment == Settings::DEVJA || environment == Settings::DEV
                          || environment == Settings::DEV2);
    web->setAttribute(QWebSettings::PluginsEnabled, true);
    LOG_TRACE("Enabling JS");
    web->setAttribute(QWebSettings::JavascriptEnabled, true);
    LOG_TRACE("Enabled JS");
    web->setAttribute(QWebSettings::JavascriptCanOpenWindows, true);
    web->setAttribute(QWebSettings::LocalStorageEnabled, true);
    web->setLocalStoragePath(Settings::instance()->getLocalStoragePath());

    m_pWebView = new QWebView;
    // The page is installed before anything is connected, because the connections below are made
    // to this page's frame and network manager. Other methods here also cast the view's page to
    // this type without a check.
    m_pWebView->setPage(new VelmorineLivePage(m_pWebView));
    m_pWebView->setObjectName(QStringLiteral("webView"));
    m_pWebView->setAcceptDrops(false);
    m_pWebView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    QWebPage *page = m_pWebView->page();
    QNetworkAccessManager *network = page->networkAccessManager();
    // The network manager takes ownership of the jar.
    network->setCookieJar(new QNetworkCookieJarPermanent(QStringLiteral("contentHTML")));
    // WebKit follows links to local content, qrc included, by itself and reports the others
    // through linkClicked. Links to the front end's own http(s) pages therefore arrive there too.
    page->setLinkDelegationPolicy(QWebPage::DelegateExternalLinks);
    // The signal comes each time a frame's script window object is cleared, which drops the
    // objects added before, so they are added again for each new document.
    connect(page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &VelmorineLiveView::setupJavaScriptBinds);
    page->mainFrame()->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOff);
    page->mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
    connect(network, &QNetworkAccessManager::authenticationRequired, &m_networkHelper,
            &NetworkHelper::onAuthenticationRequired);
    connect(network, &QNetworkAccessManager::sslErrors, &m_networkHelper, &NetworkHelper::onSSLErrors);
    connect(m_pWebView, &QWebView::linkClicked, this, &VelmorineLiveView::linkClicked);
    connect(m_pWebView, &QWebView::urlChanged, this, &VelmorineLiveView::urlChanged);

    m_pLoadProgressBar = new QProgressBar;
    m_pLoadProgressBar->setObjectName(QStringLiteral("webViewLoadProgressBar"));
    m_pLoadProgressBar->setValue(0);
    m_pLoadProgressBar->setMaximum(100);
    m_pLoadProgressBar->setTextVisible(false);
    m_pLoadProgressBar->hide();

    connect(m_pWebView, &QWebView::loadStarted, this, &VelmorineLiveView::onWebViewLoadStarted);
    connect(m_pWebView, &QWebView::loadProgress, this, &VelmorineLiveView::onWebViewLoadProgress);
    connect(m_pWebView, &QWebView::loadFinished, this, &VelmorineLiveView::onWebViewLoadFinished);

    m_bLoadTimedOut = false;
    m_pLoadTimer = new QTimer(this);
    // Single shot, and restarted by each sign of progress, so the interval limits the silence
    // between signals and not the whole load.
    m_pLoadTimer->setSingleShot(true);
    m_pLoadTimer->setInterval(pageLoadTimeout());
    connect(m_pLoadTimer, &QTimer::timeout, this, &VelmorineLiveView::onWebViewTimeout);

    // Both objects are handed to the page by setupJavaScriptBinds, so they must exist before the
    // first load.
    m_pLogger = new Logging::JSLogger(this);
    m_pClient = new JavaScriptAPI(m_pMainWindow, this);

    m_pWebLayout->addWidget(m_pWebView, 0, Qt::Alignment());
    m_pWebLayout->addWidget(m_pLoadProgressBar, 0, Qt::Alignment());
    m_pForm->contentLayout->addLayout(m_pWebLayout);
}

void VelmorineLiveView::onGameListInitDone()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString gameId = StartupArgsMgr::instance()->getStartGameId();
    QUrl url = Settings::instance()->getOfflinePageUrl(gameId);
    // With a game id from the command line the page also gets action=start; without one it opens
    // with no action.
    if (!gameId.isEmpty()) {
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("action"), QStringLiteral("start"));
        url.setQuery(query);
    }
    LOG_INFO("Start page: %1", url.toString());
    // Holds only the host name. A qrc start page has no host, so this stays empty until urlChanged
    // sees the front end's address.
    m_startHost = QUrl(url.host());
    m_pWebView->load(url);
}

void VelmorineLiveView::setBusyCursor(bool busy)
{
    // Load signals need not come in pairs (a stop, a load replacing another):
    // the view holds at most one override cursor.
    if (busy == m_bBusyCursorShown)
        return;
    // Qt stacks override cursors: two pushes would need two restores, and a missed one would leave
    // the cursor busy. The flag turns repeated calls with the same value into no-ops.
    m_bBusyCursorShown = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void VelmorineLiveView::onWebViewLoadStarted()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("onWebViewLoadStarted");
    setBusyCursor(true);
    // Starting a running timer begins its interval afresh, so a load that replaces another gets
    // the full time.
    m_pLoadTimer->start();
    m_pLoadProgressBar->show();
    LOG_TRACE("onWebViewLoadStarted done");
}

void VelmorineLiveView::onWebViewLoadProgress(int iProgress)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("onWebViewLoadProgress");
    // Progress puts the time-out off: with an interval of 30 seconds, a slow load that reports
    // every 20 seconds is never cut off.
    m_pLoadTimer->start();
    m_pLoadProgressBar->setValue(iProgress);
    LOG_TRACE("onWebViewLoadProgress done");
}

void VelmorineLiveView::onWebViewLoadFinished(bool bOk)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("onWebViewLoadFinished");
    // The counterpart of "Start page": when each page the user sees is there.
    if (bOk)
        LOG_INFO("Page loaded: %1", m_pWebView->url().adjusted(QUrl::RemoveUserInfo).toString());
    // Stopped for failed loads too; otherwise the time-out would fire later with nothing loading
    // and replace the page shown.
    m_pLoadTimer->stop();
    setBusyCursor(false);
    // Only a load that came through: a stop (the time-out's, a navigation's,
    // a page the client shows) reports its load finished (false) from inside
    // the engine's own call, and a reload from there left the engine going on
    // with freed state.
    if (m_bLoadTimedOut && bOk) {
        // Cleared before the reload, whose own successful finish comes through here again and
        // would otherwise reload without end.
        m_bLoadTimedOut = false;
        reload(true);
    }
    m_pLoadProgressBar->hide();
    LOG_TRACE("onWebViewLoadFinished done");
}

// Gives up on the stalled load and shows the offline page. Once that page has loaded,
// onWebViewLoadFinished sees the flag and reloads it once past the cache.
void VelmorineLiveView::onWebViewTimeout()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_ERROR("Connection timeout");
    // The stop comes before the flag is set, so the finish it reports is not taken for that of the
    // offline page.
    m_pWebView->stop();
    m_bLoadTimedOut = true;
    // The empty id asks for the page without a game, and no start action is added, so a time-out
    // does not repeat a start from the command line.
    m_pWebView->load(Settings::instance()->getOfflinePageUrl(QString()));
}

void VelmorineLiveView::linkClicked(const QUrl &url)
{
    Logging::ObjectNDC ndc(m_logContext);
    // User info is removed because this text goes to the log; the browser is given the untouched
    // url.
    const QString linkText = url.adjusted(QUrl::RemoveUserInfo).toString();
    LOG_DEBUG("Link Clicked: %1", linkText);
    LOG_DEBUG("Fragment: %1", url.fragment());
    LOG_TRACE("Link URL: %1", linkText);
    const QString base = baseURL();
    LOG_TRACE("Base URL: %1", base);

    if (!linkText.contains(base)) {
        LOG_DEBUG("Link URL is external");
        if (!DesktopLauncher::openWebAddress(url))
            LOG_WARN("Link URL not opened in the browser: %1", linkText);
        return;
    }

    // Delegated links are not followed by the engine, so an internal one has to be carried out
    // here, in the page's current frame.
    QWebFrame *frame = m_pWebView->page()->currentFrame();
    LOG_DEBUG("Link URL is internal %1",
              QStringList{Logging::pointerText(m_pWebView), Logging::pointerText(m_pWebView->page()),
                          Logging::pointerText(frame), url.fragment()}
                  .join(QLatin1Char(' ')));
    if (url.hasFragment())
        frame->scrollToAnchor(url.fragment());
    else
        frame->load(url);
}

// Learns the front end's host, sends stray addresses to the browser and carries out a pending
// cache bypass. The engine has already changed the address when this runs, so a stray page has to
// be undone, not just refused.
void VelmorineLiveView::urlChanged(const QUrl &url)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("URL Changed");
    // The start page is the compiled-in one, without a host: the front end's
    // host is the one to keep once the offline page has moved on to it.
    const bool compiledIn = url.scheme().compare(QLatin1String("qrc"), Qt::CaseInsensitive) == 0;
    // Set only while empty, so the first client address with a host decides it and later ones do
    // not replace it.
    if (!compiledIn && m_startHost.isEmpty() && VelmorineLivePage::isClientAddress(url))
        m_startHost = QUrl(url.host());
    const QString address = url.adjusted(QUrl::RemoveUserInfo).toString();
    auto *page = static_cast<VelmorineLivePage *>(m_pWebView->page());
    // Nothing is sent out while the host is still unknown. A page loaded through showRequested
    // stays although its host differs, because the page class remembers its address.
    if (!compiledIn && !m_startHost.isEmpty() && !address.contains(m_startHost.toString())
        && !page->isRequestedDocument(url)) {
        LOG_WARN("Address outside the front end goes to the browser: %1", address);
        if (!DesktopLauncher::openWebAddress(url))
            LOG_WARN("Link URL not opened in the browser: %1", address);
        // Ends the stray load, then returns to the page before it.
        m_pWebView->stop();
        m_pWebView->back();
        return;
    }
    if (m_bBypassCacheOnNextLoad) {
        LOG_DEBUG("Bypassing cache");
        // Good for one load only: cleared before the reload, so a further address change does not
        // reload again.
        m_bBypassCacheOnNextLoad = false;
        m_pWebView->stop();
        reload(true);
    }
    LOG_TRACE("URL Changed done");
}

// Goes by the security origin of the main frame, which belongs to the document whose scripts would
// get the objects.
bool VelmorineLiveView::isTrustedDocument() const
{
    return VelmorineLivePage::isClientAddress(originAddress(m_pWebView->page()->mainFrame()->securityOrigin()));
}

// Runs for each new document in the main frame, and decides afresh each time: moving from the
// front end to a foreign page leaves that page without the objects.
void VelmorineLiveView::setupJavaScriptBinds()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("setupJavaScriptBinds");
    // The objects install and start programs: a document from anywhere else
    // (a link, a page the front end asked for) gets none of them.
    if (!isTrustedDocument()) {
        LOG_WARN("No client objects for a document from %1",
                 originText(m_pWebView->page()->mainFrame()->securityOrigin()));
        return;
    }
    QWebFrame *frame = m_pWebView->page()->mainFrame();
    // The names are those the front end's scripts use, so a change here must be matched there.
    // WebKit leaves ownership with Qt by default, so script garbage collection does not delete
    // these objects.
    const std::pair<const char *, QObject *> objects[] = {
        {"Client", m_pClient},
        {"Logging", m_pLogger},
        {"MainWindow", m_pMainWindow},
        {"GameRepository", GameRepository::instance()},
        {"InstallRepository", InstallRepository::instance()},
        {"DownloadRepository", DownloadRepository::instance()},
        {"TranslateHelper", TranslateHelper::instance()},
        {"Settings", Settings::instance()},
        {"Tracker", Tracker::instance()},
        {"vlxView", this},
    };
    for (const auto &object : objects) {
        // The page is offered every public slot, deleteLater among them.
        PageDeletionGuard::protect(object.second);
        frame->addToJavaScriptWindowObject(QLatin1String(object.first), object.second);
    }
    LOG_TRACE("setupJavaScriptBinds done");
}

void VelmorineLiveView::onDownloadProgress(float, int, int) {}

// Starting, pausing or resuming can change the number of running downloads, which decides whether
// the tray entry offers pause or resume.
void VelmorineLiveView::onDownloadStarted(QObject *)
{
    m_pMainWindow->updateResumePauseTrayOptions();
}

void VelmorineLiveView::onDownloadPaused(QObject *)
{
    m_pMainWindow->updateResumePauseTrayOptions();
}

void VelmorineLiveView::onDownloadResumed(QObject *)
{
    m_pMainWindow->updateResumePauseTrayOptions();
}

void VelmorineLiveView::onDownloadDone(QObject *) {}

void VelmorineLiveView::onDownloadFailed(QObject *, const QString &)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The install's error, which names the game, brings the one box.
    LOG_TRACE("onDownloadFailed");
}

void VelmorineLiveView::onInstallProgress(float) {}

void VelmorineLiveView::onInstallStarted(QObject *) {}

void VelmorineLiveView::onInstallDone(QObject *pInst)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The page may call this too, with anything.
    auto *install = qobject_cast<Install *>(pInst);
    // qobject_cast gives null both for a null pointer and for an object of another class, so this
    // one test covers them as well as an install without a game.
    if (!install || !install->getGame()) {
        LOG_WARN("onInstallDone without an install of a game");
        return;
    }
    QString text = tr("installation_of_0s0_is_done");
    // The name is filled in after translation, so each language can put the marker where its
    // sentence needs it.
    text.replace(QLatin1String("0s0"), install->getGame()->getName());
    m_pMainWindow->showTrayMessage(tr("installation_completed"), text,
                                   QSystemTrayIcon::Information, 5000);
}

void VelmorineLiveView::onInstallStateChanged(QObject *, const QString &, const QString &)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("onInstallStateChanged");
    // Progress reports are ignored until the taskbar list exists; an install's state change makes
    // sure that it does.
    m_pMainWindow->createTaskbarList();
    LOG_TRACE("onInstallStateChanged done");
}

void VelmorineLiveView::onRequestWebPage(QObject *, const QString &strUrl)
{
    // A game without a page for its state names none: the page shown stays
    // rather than going blank under the front end's feet.
    if (strUrl.isEmpty())
        return;
    Logging::ObjectNDC ndc(m_logContext);
    // The client was asked to show it: the view loads it wherever it lies
    // (its document gets no client objects unless it is the front end's).
    const QUrl url(strUrl);
    // The running load is stopped first. It may report its finish at once as failed, which
    // onWebViewLoadFinished does not answer with a reload.
    m_pWebView->stop();
    // False means only that the scheme was refused, and the earlier load is stopped by then as
    // well. True means the load was asked for, not that the page arrived.
    if (!static_cast<VelmorineLivePage *>(m_pWebView->page())->showRequested(url))
        LOG_WARN("Web page not shown, not an http(s) address: %1", url.adjusted(QUrl::RemoveUserInfo).toString());
}

void VelmorineLiveView::onError(const QString &strError)
{
    Logging::ObjectNDC ndc(m_logContext);
    // Logged before the check for an empty text, so an error without a message still leaves a
    // trace.
    LOG_TRACE("error box '%1'", strError);
    // An empty box tells the user nothing.
    if (strError.isEmpty())
        return;
    m_pMainWindow->showMsgBox(strError, QMessageBox::Critical, QMessageBox::Ok, nullptr, false,
                              QStringLiteral("Velmorine Live"));
}

QString VelmorineLiveView::baseURL()
{
    return Settings::instance()->getUiBaseUrl();
}

// The time-out recovery and the pending cache bypass both pass true, so the page is fetched again
// instead of coming from a stale copy.
void VelmorineLiveView::reload(bool bypassCache)
{
    m_pWebView->triggerPageAction(bypassCache ? QWebPage::ReloadAndBypassCache : QWebPage::Reload);
}
