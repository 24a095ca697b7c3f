#include "HttpConnectionPool.h"

#include "platform/SocketInput.h"

#include <QSslSocket>

namespace {

void close(QSslSocket *socket)
{
    socket->abort();
    // It may be inside one of its own signals.
    socket->deleteLater();
}

} // namespace

HttpConnectionPool::HttpConnectionPool(QObject *parent) : QObject(parent) {}

HttpConnectionPool::~HttpConnectionPool()
{
    // An abort tells of the close: no longer to this pool.
    for (const auto &[key, socket] : m_kept) {
        socket->disconnect(this);
        socket->abort();
    }
}

QSslSocket *HttpConnectionPool::take(const std::string &host, bool secure, bool probe)
{
    const auto found = m_kept.find(Key(host, secure, probe));
    if (found == m_kept.end())
        return nullptr;
    QSslSocket *socket = found->second;
    m_kept.erase(found);
    socket->disconnect(this);
    // Bytes still in the system's buffers came after the last answer, unasked
    // for: the next request would take them for its own answer. (A close
    // waiting there looks the same, so they are not held against the host.)
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0
        || Platform::socketHasInput(socket->socketDescriptor())) {
        close(socket);
        return nullptr;
    }
    socket->setParent(nullptr);
    return socket;
}

void HttpConnectionPool::keep(const std::string &host, bool secure, bool probe, QSslSocket *socket)
{
    const Key key(host, secure, probe);
    if (m_keptNoMore.count(key) != 0) {
        close(socket);
        return;
    }
    QSslSocket *&kept = m_kept[key];
    if (kept) {
        kept->disconnect(this);
        close(kept);
    }
    kept = socket;
    socket->setParent(this);
    // Between two requests the server has nothing to say: a close, an
    // error or bytes end the connection.
    const auto drop = [this, socket] { discard(socket, false); };
    connect(socket, &QSslSocket::readyRead, this,
            [this, socket] { discard(socket, socket->bytesAvailable() > 0); });
    connect(socket, &QSslSocket::disconnected, this, drop);
    connect(socket, &QSslSocket::errorOccurred, this, drop);
}

void HttpConnectionPool::keepNoMore(const std::string &host, bool secure, bool probe)
{
    m_keptNoMore.insert(Key(host, secure, probe));
}

void HttpConnectionPool::discard(QSslSocket *socket, bool broughtBytes)
{
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->second == socket) {
            if (broughtBytes)
                m_keptNoMore.insert(it->first);
            m_kept.erase(it);
            break;
        }
    }
    socket->disconnect(this);
    close(socket);
}
