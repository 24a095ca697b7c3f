#pragma once

#include "support/http/HttpFixtureRequest.h"
#include "support/http/HttpFixtureResponse.h"
#include "support/http/TlsIdentity.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class QThread;

namespace TestSupport {

class HttpFixtureListener;

// The loopback HTTP(S) server of the network tests: listens on 127.0.0.1 on a
// free port (or on the address and port asked for), answers each path from a
// script and logs every request.
//
//     HttpFixtureServer server;
//     server.route("/list", HttpFixtureResponse::ok("<games/>"));
//     server.route("/old", HttpFixtureResponse::redirect("/list"));
//     QVERIFY(server.listen());
//     ... fetch server.url("/old") ...
//     QCOMPARE(server.requests("/list").size(), 1);
//
// Paths without a route get 404. With a TLS identity it speaks https only.
// Scripting and the log may be used from any thread; with Thread::Own the
// sockets run on a thread of their own, for clients that block the caller's
// event loop, and handlers run on that thread.
class HttpFixtureServer final : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<HttpFixtureResponse(const HttpFixtureRequest &)>;
    enum class Thread { Caller, Own };

    explicit HttpFixtureServer(QObject *parent = nullptr);
    ~HttpFixtureServer() override;

    // Makes the server speak TLS with this identity; call before listen.
    void setTlsIdentity(const TlsIdentity &identity);
    // A fixed port (80 for the local site) is meant for a private network
    // namespace (PrivateNetwork), where no service of this machine holds it.
    bool listen(Thread thread = Thread::Caller, quint16 port = 0,
                const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    // Stops listening and drops every connection: the server is gone.
    void close();
    // Listens again after close(), on the same address and port: the server is back.
    bool reopen();
    quint16 port() const;
    // The address of a path on this server, by default under the listening
    // address; the scheme's default port is left out, as a client writes it.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/"),
             const QString &host = QString()) const;

    void route(const QString &path, const HttpFixtureResponse &response);
    void route(const QString &path, Handler handler);
    // Successive requests of the path get successive answers; the last one repeats.
    void routeSequence(const QString &path, const QList<HttpFixtureResponse> &responses);

    QList<HttpFixtureRequest> requests() const;
    QList<HttpFixtureRequest> requests(const QString &path) const;
    void clearRequests();
    int connectionCount() const;

signals:
    // Emitted on the listening thread; queued to receivers elsewhere.
    void requestReceived(const TestSupport::HttpFixtureRequest &request);

private:
    HttpFixtureResponse::Plan dispatch(const HttpFixtureRequest &request);
    void runOnListenerThread(const std::function<void()> &work);

    mutable QMutex m_mutex;
    QHash<QString, Handler> m_routes;
    QList<HttpFixtureRequest> m_requests;
    int m_connections = 0;
    TlsIdentity m_identity;
    quint16 m_port = 0;
    QHostAddress m_address{QHostAddress::LocalHost};

    std::unique_ptr<QThread> m_thread;
    HttpFixtureListener *m_listener = nullptr;

    Q_DISABLE_COPY_MOVE(HttpFixtureServer)
};

} // namespace TestSupport

Q_DECLARE_METATYPE(TestSupport::HttpFixtureRequest)
