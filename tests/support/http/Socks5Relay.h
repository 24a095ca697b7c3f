#pragma once

#include <QMutex>
#include <QNetworkProxy>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

namespace TestSupport {

// A SOCKS5 proxy on 127.0.0.1 that takes a connection to any name and port and
// delivers it to one loopback port, so that a client can use host names no
// resolver knows (a test's "x.example.com") and still meet the loopback HTTP
// fixture. Clients reach it through proxy(); it records the names asked for.
class Socks5Relay final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Socks5Relay)

public:
    explicit Socks5Relay(quint16 targetPort, QObject *parent = nullptr);
    ~Socks5Relay() override;

    bool listen();
    QNetworkProxy proxy() const;
    QStringList requestedHosts() const;

private:
    void accept();

    QTcpServer m_server;
    quint16 m_targetPort;
    mutable QMutex m_mutex;
    QStringList m_hosts;
};

} // namespace TestSupport
