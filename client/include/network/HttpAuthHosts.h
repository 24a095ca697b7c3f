#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

class QUrl;

// The addresses whose authentication challenges the client answers with its
// fixed HTTP credentials: the environment's front-end and configuration
// bases, and the addresses that the game catalogue registers for the patch
// lists and torrent files its game list names. An address counts by scheme,
// host and port (the scheme's default port when it names none): the same host
// on another port or over plain http instead of https gets no credentials.
class HttpAuthHosts final
{
public:
    static HttpAuthHosts &instance();

    HttpAuthHosts(const HttpAuthHosts &) = delete;
    HttpAuthHosts &operator=(const HttpAuthHosts &) = delete;

    // Registers the scheme, host and port of an http or https address; any
    // other address adds nothing.
    void allow(const QUrl &address);
    // Host names compare without regard to letter case.
    bool isAllowed(const QUrl &address) const;

private:
    HttpAuthHosts() = default;

    mutable QMutex m_mutex;
    QSet<QString> m_origins;
};
