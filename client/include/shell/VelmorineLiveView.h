#pragma once

#include "network/NetworkHelper.h"
#include "utils/ObjectContext.h"

#include <QChar>
#include <QObject>
#include <QString>
#include <QUrl>

class JavaScriptAPI;
class MainWindowForm;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QTimer;
class QVBoxLayout;
class QWebView;
class QWidget;
class VelmorineLive;

namespace Logging {
class JSLogger;
}

// Puts the web front end into the main window: the web view with its load
// bar, the process progress footer under it, and the objects the page drives
// the client through. The page reaches the view itself as "vlxView": its
// signal, public slots and invokable methods below, in this order, are part
// of the page's interface.
class VelmorineLiveView final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VelmorineLiveView)

public:
    explicit VelmorineLiveView(QObject *parent = nullptr);
    ~VelmorineLiveView() override;

    // Builds the web view and the footer into the form's content layout.
    void init(VelmorineLive *mainWindow, MainWindowForm *form);

    QWebView *webView() const { return m_pWebView; }
    // Set through the page; the next change of the page's address takes it.
    bool bypassesCacheOnNextLoad() const { return m_bBypassCacheOnNextLoad; }

    // For tests only, never set by the product: a page load time-out in
    // place of the settings' one, for views set up afterwards.
    static void setPageLoadTimeoutForTests(int ms);

signals:
    void progressBarClicked();

public slots:
    void onDownloadProgress(float p_fProgress, int iSpeedBytesPerSec, int iETA);
    void onDownloadStarted(QObject *inst);
    void onDownloadPaused(QObject *inst);
    void onDownloadResumed(QObject *inst);
    void onDownloadDone(QObject *inst);
    void onDownloadFailed(QObject *pInst, const QString &strMessage);
    void onInstallProgress(float fProgress);
    void onInstallStarted(QObject *pInst);
    void onInstallDone(QObject *pInst);
    void onInstallStateChanged(QObject *p_pInstall, const QString &strPreviousState,
                               const QString &strCurrentState);
    void onRequestWebPage(QObject *pInstall, const QString &strUrl);
    void onError(const QString &strError);
    void onGameListInitDone();

private slots:
    void setupJavaScriptBinds();
    void linkClicked(const QUrl &url);
    void urlChanged(const QUrl &url);
    void onWebViewLoadStarted();
    void onWebViewLoadProgress(int iProgress);
    void onWebViewLoadFinished(bool bOk);
    void onWebViewTimeout();
    void onWidgetClicked(QWidget *widget);
    void updateProcessState();

public:
    Q_INVOKABLE QString openFileDialog(const QString &strTitle, bool bModal = true);
    Q_INVOKABLE QString dirSelectDialogue(const QString &caption, const QString &basedir);
    Q_INVOKABLE int browserURL(const QString &url);
    Q_INVOKABLE QString baseURL();
    Q_INVOKABLE void debug(const QString &line);
    Q_INVOKABLE void setLocale(const QString &loc);
    Q_INVOKABLE void restart();
    Q_INVOKABLE void reload(bool bypassCache = false);
    Q_INVOKABLE void setBypassCacheOnNextLoad(bool bypassCache = true);
    Q_INVOKABLE void setProcessProgressLabelFormat(const QString &format, int fieldWidth = 0,
                                                   QChar fillChar = QLatin1Char(' '));

private:
    void setupWebView();
    // Whether the main frame's document may reach the bridge objects.
    bool isTrustedDocument() const;
    void setBusyCursor(bool busy);
    void setupProcessWidget();
    // Its test builds the footer without the web view.
    friend class TestProcessFooter;

    Logging::ObjectContext m_logContext;
    VelmorineLive *m_pMainWindow = nullptr;
    MainWindowForm *m_pForm = nullptr;
    QVBoxLayout *m_pWebLayout = nullptr;
    QWebView *m_pWebView = nullptr;
    QProgressBar *m_pLoadProgressBar = nullptr;
    QTimer *m_pLoadTimer = nullptr;
    bool m_bLoadTimedOut = false;
    bool m_bBusyCursorShown = false;
    Logging::JSLogger *m_pLogger = nullptr;
    JavaScriptAPI *m_pClient = nullptr;
    NetworkHelper m_networkHelper;

    // The process progress footer.
    QHBoxLayout *m_pFooterLayout = nullptr;
    QFrame *m_pFooterLeft = nullptr;
    QFrame *m_pFooterCenter = nullptr;
    QFrame *m_pFooterRight = nullptr;
    QWidget *m_pProcessWidget = nullptr;
    QHBoxLayout *m_pProcessLayout = nullptr;
    QLabel *m_pProcessLabel = nullptr;
    QProgressBar *m_pProcessProgressBar = nullptr;
    QLabel *m_pProcessProgressLabel = nullptr;
    QString m_strLabelFormat = QStringLiteral("%1%");
    int m_iFieldWidth = 0;
    QChar m_fillChar = QLatin1Char(' ');

    QUrl m_startHost;
    bool m_bBypassCacheOnNextLoad = false;
};
