/*
 * Wraps one QWebPage and works on its main frame, where objects are bound to the window, content
 * is loaded and script is evaluated.
 */
#include "support/desktop/ScriptPage.h"

#include <QSignalSpy>
#include <QWebFrame>

namespace TestSupport {

void ScriptPage::expose(const QString &name, QObject *object)
{
    m_page.mainFrame()->addToJavaScriptWindowObject(name, object);
}

void ScriptPage::exposeOnEveryLoad(const QString &name, std::function<QObject *()> object)
{
    QWebFrame *frame = m_page.mainFrame();
    // With the page as context, the connection ends when the page does.
    QObject::connect(frame, &QWebFrame::javaScriptWindowObjectCleared, &m_page,
                     [frame, name, object = std::move(object)] {
                         frame->addToJavaScriptWindowObject(name, object());
                     });
}

void ScriptPage::load(const QString &html)
{
    m_page.mainFrame()->setHtml(html);
}

bool ScriptPage::open(const QUrl &address, int timeoutMs)
{
    // The spy must exist before load(), or an early loadFinished would be missed. The signal's
    // bool tells a failed load from a good one.
    QSignalSpy finished(&m_page, &QWebPage::loadFinished);
    m_page.mainFrame()->load(address);
    return finished.wait(timeoutMs) && finished.constFirst().constFirst().toBool();
}

QVariant ScriptPage::evaluate(const QString &script)
{
    return m_page.mainFrame()->evaluateJavaScript(script);
}

} // namespace TestSupport
