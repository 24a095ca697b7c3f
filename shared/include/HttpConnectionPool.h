#pragma once

#include <QObject>

#include <map>
#include <string>
#include <utility>

class QSslSocket;

// Connections whose last answer was read whole, kept for the next request to
// the same host: at most one per host and scheme, so that a job of many
// files makes its requests on one connection instead of one each. A kept
// connection that the server closes, or that brings bytes nobody asked for,
// is dropped at once.
class HttpConnectionPool final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpConnectionPool)

public:
    explicit HttpConnectionPool(QObject *parent = nullptr);
    ~HttpConnectionPool() override;

    // The connection kept for the host, now the caller's (no parent, no
    // signal connected); null when none is kept, it is no longer open or
    // anything waits to be read on it.
    QSslSocket *take(const std::string &host, bool secure);
    // Keeps an open connection with nothing unread and no signal connected
    // for the next request to the host; one kept before for it is closed.
    void keep(const std::string &host, bool secure, QSslSocket *socket);

private:
    using Key = std::pair<std::string, bool>;

    void discard(QSslSocket *socket);

    std::map<Key, QSslSocket *> m_kept;
};
