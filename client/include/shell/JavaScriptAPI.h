#pragma once

#include <QObject>
#include <QString>

class LocaleJSInterface;
class VelmorineLive;
class VelmorineLiveView;

// The page's "Client" object: the client's version, every other bridge object
// but "Logging" and "TranslateHelper" by name, the locale mapper, the
// client's text direction, and the translation of the page's keys. Its
// properties are read-only; their names, and the two forms of tr(), are part
// of the page's interface.
class JavaScriptAPI final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JavaScriptAPI)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString versionName READ versionName CONSTANT)
    Q_PROPERTY(QObject *Settings READ settings CONSTANT)
    Q_PROPERTY(QObject *Tracker READ tracker CONSTANT)
    Q_PROPERTY(QObject *GameRepository READ gameRepository CONSTANT)
    Q_PROPERTY(QObject *InstallRepository READ installRepository CONSTANT)
    Q_PROPERTY(QObject *DownloadRepository READ downloadRepository CONSTANT)
    Q_PROPERTY(QObject *MainWindow READ mainWindow CONSTANT)
    Q_PROPERTY(QObject *vlxView READ view CONSTANT)
    Q_PROPERTY(QObject *localeMap READ localeMap CONSTANT)
    Q_PROPERTY(QString direction READ direction CONSTANT)

public:
    // The view is the parent; neither object is owned.
    JavaScriptAPI(VelmorineLive *mainWindow, VelmorineLiveView *view);
    ~JavaScriptAPI() override;

    QString version() const;
    QString versionName() const;
    QObject *settings() const;
    QObject *tracker() const;
    QObject *gameRepository() const;
    QObject *installRepository() const;
    QObject *downloadRepository() const;
    QObject *mainWindow() const;
    QObject *view() const;
    QObject *localeMap() const;
    // "rtl" or "ltr", as the page's "dir" takes it: the direction the window
    // lays out its own buttons in, so that the page's header can make room.
    QString direction() const;

    // The key's text in the current locale, or the key itself without one.
    Q_INVOKABLE QString tr(const QString &key, const QString &context);
    Q_INVOKABLE QString tr(const QString &key);

private:
    VelmorineLive *m_pMainWindow;
    VelmorineLiveView *m_pView;
    LocaleJSInterface *m_pLocaleMap;
};
