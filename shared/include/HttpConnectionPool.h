#pragma once

#include <QObject>

#include <map>
#include <set>
#include <string>
#include <tuple>

class QSslSocket;

// Connections whose last answer was read whole, kept for the next request
// of the same kind to the same host: at most one per host, scheme and kind
// (size probes, HEAD, and transfers, GET), so that a job's requests go on two
// connections instead of one each. A transfer never takes a probe's
// connection: what a server sends unasked after a HEAD's head would pass for
// its answer. A kept connection that the server closes, or that brings bytes
// nobody asked for, is dropped at once; after such bytes the host gets no
// more kept connection of that kind, so that they cannot mislead request
// after request.
class HttpConnectionPool final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpConnectionPool)

public:
    explicit HttpConnectionPool(QObject *parent = nullptr);
    ~HttpConnectionPool() override;

    // The connection kept for the host and the kind of request (`probe` for
    // a HEAD), now the caller's (no parent, no signal connected); null when
    // none is kept, it is no longer open or anything waits to be read on it.
    QSslSocket *take(const std::string &host, bool secure, bool probe);
    // Keeps an open connection with nothing unread and no signal connected
    // for the next request of the kind to the host; one kept before for it
    // is closed.
    void keep(const std::string &host, bool secure, bool probe, QSslSocket *socket);
    // The host's connection of the kind brought bytes after an answer that
    // nobody asked for: none of that kind is kept for it from now on.
    void keepNoMore(const std::string &host, bool secure, bool probe);

private:
    using Key = std::tuple<std::string, bool, bool>;

    void discard(QSslSocket *socket, bool broughtBytes);

    std::map<Key, QSslSocket *> m_kept;
    std::set<Key> m_keptNoMore;
};
