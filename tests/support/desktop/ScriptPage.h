#pragma once

#include <QString>
#include <QVariant>
#include <QWebPage>

#include <functional>

class QObject;
class QUrl;

namespace TestSupport {

// An offscreen page in which tests run script the way the front end does:
// through objects the client puts on the page's window by name.
class ScriptPage final
{
public:
    ScriptPage() = default;
    ScriptPage(const ScriptPage &) = delete;
    ScriptPage &operator=(const ScriptPage &) = delete;

    // Puts the object on the window now; the next load drops it.
    void expose(const QString &name, QObject *object);
    // Puts the object on the window each time a load clears it, as the client
    // binds its objects; `object` is called only then.
    void exposeOnEveryLoad(const QString &name, std::function<QObject *()> object);
    void load(const QString &html);
    // Loads the address and waits until the page has loaded; false when the
    // load failed or took longer than the time given.
    bool open(const QUrl &address, int timeoutMs = 30000);
    QVariant evaluate(const QString &script);

private:
    QWebPage m_page;
};

} // namespace TestSupport
