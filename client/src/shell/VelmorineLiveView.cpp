#include "shell/VelmorineLiveView.h"

VelmorineLiveView::VelmorineLiveView(QObject *parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("WebView"));
}

VelmorineLiveView::~VelmorineLiveView() = default;

void VelmorineLiveView::init(VelmorineLive *mainWindow, MainWindowForm *form)
{
    m_pMainWindow = mainWindow;
    m_pForm = form;
}

void VelmorineLiveView::onDownloadProgress(float, int, int) {}
void VelmorineLiveView::onDownloadStarted(QObject *) {}
void VelmorineLiveView::onDownloadPaused(QObject *) {}
void VelmorineLiveView::onDownloadResumed(QObject *) {}
void VelmorineLiveView::onDownloadDone(QObject *) {}
void VelmorineLiveView::onDownloadFailed(QObject *, const QString &) {}
void VelmorineLiveView::onInstallProgress(float) {}
void VelmorineLiveView::onInstallStarted(QObject *) {}
void VelmorineLiveView::onInstallDone(QObject *) {}
void VelmorineLiveView::onInstallStateChanged(QObject *, const QString &, const QString &) {}
void VelmorineLiveView::onRequestWebPage(QObject *, const QString &) {}
void VelmorineLiveView::onError(const QString &) {}
void VelmorineLiveView::onGameListInitDone() {}
void VelmorineLiveView::setupJavaScriptBinds() {}
void VelmorineLiveView::linkClicked(const QUrl &) {}
void VelmorineLiveView::urlChanged(const QUrl &) {}
void VelmorineLiveView::onWebViewLoadStarted() {}
void VelmorineLiveView::onWebViewLoadProgress(int) {}
void VelmorineLiveView::onWebViewLoadFinished(bool) {}
void VelmorineLiveView::onWebViewTimeout() {}
QString VelmorineLiveView::baseURL() { return QString(); }
void VelmorineLiveView::reload(bool) {}
void VelmorineLiveView::setupWebView() {}
