#include "shell/VelmorineLivePage.h"

#include "settings/Settings.h"
#include "shell/DesktopLauncher.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QWebFrame>

VelmorineLivePage::VelmorineLivePage(QObject *parent)
    : QWebPage(parent)
{
}

VelmorineLivePage::~VelmorineLivePage() = default;

bool VelmorineLivePage::isClientAddress(const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("qrc"), Qt::CaseInsensitive) == 0)
        return true;
    const QUrl base(Settings::instance()->getUiBaseUrl());
    return url.scheme().compare(base.scheme(), Qt::CaseInsensitive) == 0
           && url.host().compare(base.host(), Qt::CaseInsensitive) == 0 && portOf(url) == portOf(base);
}

int VelmorineLivePage::portOf(const QUrl &url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

bool VelmorineLivePage::showRequested(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    // The engine asks for the navigation from inside load().
    m_loadingRequested = true;
    mainFrame()->load(url);
    m_loadingRequested = false;
    return true;
}

bool VelmorineLivePage::isRequestedDocument(const QUrl &url) const
{
    const auto plain = QUrl::RemoveUserInfo | QUrl::RemoveFragment | QUrl::StripTrailingSlash;
    return !m_requestedDocument.isEmpty() && url.adjusted(plain) == m_requestedDocument.adjusted(plain);
}

bool VelmorineLivePage::acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request,
                                                NavigationType type)
{
    if (frame && frame == mainFrame() && m_loadingRequested) {
        m_loadingRequested = false;
        m_requestedDocument = request.url();
        return QWebPage::acceptNavigationRequest(frame, request, type);
    }
    // A new window (no frame) is the base class's to refuse.
    if (!frame || isClientAddress(request.url()))
        return QWebPage::acceptNavigationRequest(frame, request, type);
    if (type == NavigationTypeLinkClicked) {
        // The base class hands the click to the view's link routing
        // (linkClicked), which opens what is not the front end's outside.
        QWebPage::acceptNavigationRequest(frame, request, type);
        return false;
    }
    Logging::ObjectNDC ndc(m_logContext);
    const QString text = request.url().adjusted(QUrl::RemoveUserInfo).toString();
    if (frame != mainFrame()) {
        // A frame's empty document is its parent's to fill.
        if (request.url().scheme().compare(QLatin1String("about"), Qt::CaseInsensitive) == 0)
            return QWebPage::acceptNavigationRequest(frame, request, type);
        // A foreign document's script would run on the window's thread, and
        // this engine cannot stop one that never ends: it is not loaded.
        LOG_WARN("A frame of the front end shows only the client's documents; %1 is not loaded", text);
        return false;
    }
    LOG_WARN("The window keeps the front end; %1 goes to the browser", text);
    if (!DesktopLauncher::openWebAddress(request.url()))
        LOG_WARN("Not opened in the browser: %1", text);
    return false;
}
