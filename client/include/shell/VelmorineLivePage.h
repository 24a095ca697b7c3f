#pragma once

#include "utils/ObjectContext.h"

#include <QUrl>
#include <QWebPage>


// The page the front end runs in. Its frames show only the client's own
// documents: the compiled-in pages and the front end, and a web page that
// the client itself was asked to show (a game's page, showRequested). A
// navigation of the main frame anywhere else that a page starts (a script's
// top.location, a redirect) goes to the user's browser, since the window has
// no address bar to tell the user whose page it shows; a frame inside the
// page does not load a foreign document, whose script could hold the
// window's thread for ever.
class VelmorineLivePage final : public QWebPage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VelmorineLivePage)

public:
    explicit VelmorineLivePage(QObject *parent = nullptr);
    ~VelmorineLivePage() override;

    // A compiled-in page ("qrc:"), or the front end's scheme, host and port.
    static bool isClientAddress(const QUrl &url);
    // The address's port, or its scheme's default one (443 for https, else 80).
    static int portOf(const QUrl &url);

    // Loads an http(s) address that the client was asked to show into the
    // main frame, wherever it lies; false (nothing loaded) for another scheme.
    bool showRequested(const QUrl &url);
    // The main frame's document came from the last showRequested.
    bool isRequestedDocument(const QUrl &url) const;

protected:
    bool acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request,
                                 NavigationType type) override;

private:
    // Its test calls the decision from code as well as through the engine.
    friend class TestWebView;

    Logging::ObjectContext m_logContext;
    // Set while showRequested loads: the main frame's navigation it starts.
    bool m_loadingRequested = false;
    // The address that navigation was accepted for.
    QUrl m_requestedDocument;
};
