// Fetches the client's server addresses from a real HTTP server on this
// machine's port 80, for the local test site. Meant to run inside a network
// namespace of its own (port 80 and 127.0.0.1 are then private to it).
//   devlocal_client <working folder with a marker> <document root>
// Serves the document root with busybox httpd on 127.0.0.1:80, starts the
// settings in the working folder, fetches the front-end page, the fall-back
// game list and the stored game-list address, and prints one line for each:
// the address, the HTTP status and the body.
#include "settings/ClientStartup.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

// The server, ended with the program.
class LocalServer final
{
public:
    explicit LocalServer(const QString &docRoot)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("busybox"),
                        {QStringLiteral("httpd"), QStringLiteral("-f"), QStringLiteral("-p"),
                         QStringLiteral("127.0.0.1:80"), QStringLiteral("-h"), docRoot});
    }
    ~LocalServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    bool waitUntilListening()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), 80);
            if (probe.waitForConnected(100))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }

private:
    QProcess m_process;
};

QByteArray fetch(QNetworkAccessManager &network, const QString &address)
{
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(address)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->isFinished() ? reply->readAll() : QByteArray("<no answer>");
    reply->deleteLater();
    return address.toUtf8() + ' ' + QByteArray::number(status) + ' ' + body;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!ClientStartup::initCrypto())
        return -1;
    ClientStartup::applyIdentity();
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;

    LocalServer server(args.at(2));
    if (!server.waitUntilListening()) {
        std::fputs("no server on 127.0.0.1:80\n", stderr);
        return 3;
    }

    Settings *settings = Settings::instance();
    settings->setWorkingDirectory(args.at(1));
    QNetworkAccessManager network;
    const QString storedGameListUrl = QSettings().value(QStringLiteral("MainApp/GameListUrl")).toString();
    for (const QString &address : {settings->getUiBaseUrl() + QStringLiteral("index.html"),
                                   settings->getGameListUrlFallback(),
                                   storedGameListUrl + QStringLiteral("/gamelist.json")}) {
        std::puts(fetch(network, address).constData());
    }
    return 0;
}
