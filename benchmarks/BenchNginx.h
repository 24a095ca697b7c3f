#pragma once

// The loopback web server of the download benchmarks: nginx with sendfile,
// fast enough that it is never what a contender waits for.
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QTcpSocket>
#include <QThread>

// nginx with a configuration of its own: in the foreground, one process,
// every path it writes under the given folder. With logRequests each request
// is one line of requestLog(): method, status, body bytes sent and the serial
// number of the connection it came on.
class Nginx final
{
public:
    Nginx(const QString &folder, const QString &root, quint16 port, bool logRequests = false)
        : m_port(port), m_requestLog(folder + QStringLiteral("/requests.log"))
    {
        const QString conf = folder + QStringLiteral("/nginx.conf");
        const QString accessLog = logRequests ? QStringLiteral("log_format requests '$request_method $status "
                                                               "$body_bytes_sent $connection';\n"
                                                               "  access_log %1 requests;\n")
                                                    .arg(m_requestLog)
                                              : QStringLiteral("access_log off;\n");
        QFile file(conf);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("daemon off;\n"
                                  "master_process off;\n"
                                  "worker_processes 1;\n"
                                  "pid %1/nginx.pid;\n"
                                  "error_log %1/error.log;\n"
                                  "events { worker_connections 64; }\n"
                                  "http {\n"
                                  "  %4"
                                  "  sendfile on;\n"
                                  "  tcp_nopush on;\n"
                                  "  client_body_temp_path %1/body;\n"
                                  "  proxy_temp_path %1/proxy;\n"
                                  "  fastcgi_temp_path %1/fastcgi;\n"
                                  "  uwsgi_temp_path %1/uwsgi;\n"
                                  "  scgi_temp_path %1/scgi;\n"
                                  "  server { listen 127.0.0.1:%2; root %3; }\n"
                                  "}\n")
                       .arg(folder)
                       .arg(port)
                       .arg(root, accessLog)
                       .toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("nginx"),
                        {QStringLiteral("-p"), folder, QStringLiteral("-e"), folder + QStringLiteral("/error.log"),
                         QStringLiteral("-c"), conf});
    }

    ~Nginx()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool waitUntilListening()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    const QString &requestLog() const { return m_requestLog; }

private:
    quint16 m_port;
    QString m_requestLog;
    QProcess m_process;
};
