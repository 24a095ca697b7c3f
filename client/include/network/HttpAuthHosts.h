#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

class QUrl;

// The hosts whose authentication challenges the client answers with its fixed
// HTTP credentials: the environment's front-end and configuration hosts, and
// the hosts that the game catalogue registers for the patch lists and torrent
// files its game list names. Any other host gets no credentials.
class HttpAuthHosts final
{
public:
    static HttpAuthHosts &instance();

    HttpAuthHosts(const HttpAuthHosts &) = delete;
    HttpAuthHosts &operator=(const HttpAuthHosts &) = delete;

    // Registers the host of an address; an address without a host adds nothing.
    void allow(const QUrl &address);
    // Host names compare without regard to letter case.
    bool isAllowed(const QString &host) const;

private:
    HttpAuthHosts() = default;

    mutable QMutex m_mutex;
    QSet<QString> m_hosts;
};
