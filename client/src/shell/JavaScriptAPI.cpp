/*
 * Collects in one QObject what JavaScript may ask of the client. Accessors return pointers to
 * existing objects, not copies. Shared instances, version and layout direction are fetched on each
 * call, while window, view and locale map are fixed at construction.
 */
#include "shell/JavaScriptAPI.h"

#include "catalogue/GameRepository.h"
#include "download/DownloadRepository.h"
#include "install/InstallRepository.h"
#include "network/Tracker.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "shell/VelmorineLive.h"
#include "shell/VelmorineLiveView.h"
#include "utils/LocaleJSInterface.h"

#include <QCoreApplication>

// The view is the QObject parent and deletes this object with itself; the window is only borrowed
// and must outlive calls to direction().
JavaScriptAPI::JavaScriptAPI(VelmorineLive *mainWindow, VelmorineLiveView *view)
    : QObject(view)
    , m_pMainWindow(mainWindow)
    , m_pView(view)
    , m_pLocaleMap(new LocaleJSInterface(this))
{
}

JavaScriptAPI::~JavaScriptAPI() = default;

QString JavaScriptAPI::version() const
{
    return ClientStartup::applicationVersion();
}

QString JavaScriptAPI::versionName() const
{
    return QStringLiteral("Tin Lantern");
}

QObject *JavaScriptAPI::settings() const
{
    return Settings::instance();
}

QObject *JavaScriptAPI::tracker() const
{
    return Tracker::instance();
}

QObject *JavaScriptAPI::gameRepository() const
{
    return GameRepository::instance();
}

QObject *JavaScriptAPI::installRepository() const
{
    return InstallRepository::instance();
}

QObject *JavaScriptAPI::downloadRepository() const
{
    return DownloadRepository::instance();
}

QObject *JavaScriptAPI::mainWindow() const
{
    return m_pMainWindow;
}

QObject *JavaScriptAPI::view() const
{
    return m_pView;
}

QObject *JavaScriptAPI::localeMap() const
{
    return m_pLocaleMap;
}

QString JavaScriptAPI::direction() const
{
    return m_pMainWindow->layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                : QStringLiteral("ltr");
}

QString JavaScriptAPI::tr(const QString &key, const QString &context)
{
    // The temporary byte arrays live until the full expression ends, which keeps both constData()
    // pointers valid during the call; a key without a translation comes back unchanged.
    return QCoreApplication::translate(context.toUtf8().constData(), key.toUtf8().constData());
}

QString JavaScriptAPI::tr(const QString &key)
{
    return tr(key, QString());
}
