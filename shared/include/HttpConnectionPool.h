#pragma once

#include <QObject>

#include <map>
#include <set>
#include <string>
#include <utility>

class QSslSocket;

// Connections of size probes (HEAD) whose last answer was read whole, kept
// for the next probe to the same host: at most one per host and scheme, so
// that a job's probes go on one connection instead of one each. Transfers
// are never kept: what a server sends unasked after an answer can at worst
// pass for another probe's answer (a size, which the transfer must match),
// never for a file's bytes. A kept connection that the server closes, or
// that brings bytes nobody asked for, is dropped at once; after such bytes
// the host gets no more kept connection, so that they cannot mislead probe
// after probe.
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
    // for the next probe of the host; one kept before for it is closed.
    void keep(const std::string &host, bool secure, QSslSocket *socket);
    // The host's connection brought bytes after an answer that nobody asked
    // for: none is kept for it from now on.
    void keepNoMore(const std::string &host, bool secure);

private:
    using Key = std::pair<std::string, bool>;

    void discard(QSslSocket *socket, bool broughtBytes);

    std::map<Key, QSslSocket *> m_kept;
    std::set<Key> m_keptNoMore;
};
