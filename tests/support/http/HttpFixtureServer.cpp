/*
 * Runs the listener, on the caller's thread or on one of its own, and answers its requests from a
 * table of handlers. Each request reaches dispatch, which logs it, picks the handler by path and
 * returns the plan of the response. One mutex guards the routes, the log and the connection count,
 * while work on the listener itself goes through runOnListenerThread. The TLS identity is copied
 * into the listener by listen, so it has to be set before.
 */
#include "support/http/HttpFixtureServer.h"

#include "support/http/HttpFixtureListener.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QThread>

#include <atomic>

namespace TestSupport {

HttpFixtureServer::HttpFixtureServer(QObject *parent)
    : QObject(parent)
{
    // Lets requestReceived carry its argument through queued connections to other threads.
    qRegisterMetaType<HttpFixtureRequest>();
}

HttpFixtureServer::~HttpFixtureServer()
{
    if (!m_listener)
        return;
    HttpFixtureListener *listener = m_listener;
    // The listener must die on the thread it lives on, and before quit(), since the blocking call
    // needs that thread's event loop running.
    runOnListenerThread([listener] { delete listener; });
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
    }
}

void HttpFixtureServer::setTlsIdentity(const TlsIdentity &identity)
{
    m_identity = identity;
}

bool HttpFixtureServer::listen(Thread thread, quint16 port, const QHostAddress &address)
{
    if (m_listener)
        return false;
    m_listener = new HttpFixtureListener(
        m_identity, [this](const HttpFixtureRequest &request) { return dispatch(request); },
        [this] {
            QMutexLocker locker(&m_mutex);
            ++m_connections;
        });
    if (thread == Thread::Own) {
        m_thread = std::make_unique<QThread>();
        // Moved before it listens, so that its sockets are created on the new thread.
        m_listener->moveToThread(m_thread.get());
        m_thread->start();
    }
    bool listening = false;
    HttpFixtureListener *listener = m_listener;
    // Capturing locals by reference works because the call returns only after the work has run.
    runOnListenerThread([listener, &listening, port, &address] {
        listening = listener->listen(address, port);
    });
    // With a requested port of 0 this is the one the system chose; reopen() asks for it again.
    m_port = listener->serverPort();
    m_address = address;
    return listening;
}

void HttpFixtureServer::close()
{
    if (!m_listener)
        return;
    HttpFixtureListener *listener = m_listener;
    runOnListenerThread([listener] { listener->shutDown(); });
}

bool HttpFixtureServer::reopen()
{
    if (!m_listener)
        return false;
    bool listening = false;
    HttpFixtureListener *listener = m_listener;
    const quint16 port = m_port;
    const QHostAddress address = m_address;
    runOnListenerThread([listener, &listening, port, &address] {
        listening = listener->isListening() || listener->listen(address, port);
    });
    return listening;
}

quint16 HttpFixtureServer::port() const
{
    return m_port;
}

QUrl HttpFixtureServer::url(const QString &pathAndQuery, const QString &host) const
{
    const bool tls = !m_identity.isNull();
    QUrl url;
    url.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host.isEmpty() ? m_address.toString() : host);
    if (m_port != (tls ? 443 : 80))
        url.setPort(m_port);
    return url.resolved(QUrl(pathAndQuery));
}

void HttpFixtureServer::route(const QString &path, const HttpFixtureResponse &response)
{
    route(path, [response](const HttpFixtureRequest &) { return response; });
}

void HttpFixtureServer::route(const QString &path, Handler handler)
{
    QMutexLocker locker(&m_mutex);
    m_routes.insert(path, std::move(handler));
}

void HttpFixtureServer::routeSequence(const QString &path, const QList<HttpFixtureResponse> &responses)
{
    Q_ASSERT(!responses.isEmpty());
    // Shared, because dispatch copies the handler for each request and a counter held by value
    // would start over each time. Three responses are served as 0, 1, 2, 2 and so on.
    auto next = std::make_shared<std::atomic<int>>(0);
    route(path, [responses, next](const HttpFixtureRequest &) {
        return responses.at(std::min((*next)++, responses.size() - 1));
    });
}

QList<HttpFixtureRequest> HttpFixtureServer::requests() const
{
    QMutexLocker locker(&m_mutex);
    return m_requests;
}

QList<HttpFixtureRequest> HttpFixtureServer::requests(const QString &path) const
{
    QList<HttpFixtureRequest> matching;
    // Walks a copy of the log, so the mutex is not held during the comparison.
    for (const HttpFixtureRequest &request : requests()) {
        if (request.path() == path)
            matching.append(request);
    }
    return matching;
}

void HttpFixtureServer::clearRequests()
{
    QMutexLocker locker(&m_mutex);
    m_requests.clear();
}

int HttpFixtureServer::connectionCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_connections;
}

HttpFixtureResponse::Plan HttpFixtureServer::dispatch(const HttpFixtureRequest &request)
{
    Handler handler;
    {
        // Logged before the handler runs, so a handler that reads the log finds its own request
        // there.
        QMutexLocker locker(&m_mutex);
        m_requests.append(request);
        handler = m_routes.value(request.path());
    }
    // Outside the lock: a handler may look at the log or change the routes.
    const HttpFixtureResponse response =
        handler ? handler(request) : HttpFixtureResponse::status(404, "not found");
    emit requestReceived(request);
    return response.planFor(request);
}

// With a thread of its own, the caller must not be on that thread, as a handler is: a blocking
// queued call to the current thread deadlocks.
void HttpFixtureServer::runOnListenerThread(const std::function<void()> &work)
{
    if (!m_thread)
        work();
    else
        QMetaObject::invokeMethod(m_listener, work, Qt::BlockingQueuedConnection);
}

} // namespace TestSupport
