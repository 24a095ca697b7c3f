// One run of the client's web front end as far as cookies go: a network
// access manager with the permanent cookie jar of the given suffix fetches
// each address in turn (printing its HTTP status), then goes, taking the jar
// with it.
//
//   cookie_client SUFFIX URL...
#include "settings/ClientStartup.h"
#include "settings/QNetworkCookieJarPermanent.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int kReplyWaitMs = 10000;

int fetch(QNetworkAccessManager &manager, const QUrl &url)
{
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kReplyWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ClientStartup::applyIdentity();
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 2)
        return 2;
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setCookieJar(new QNetworkCookieJarPermanent(arguments.at(0)));
    for (const QString &url : arguments.mid(1))
        std::printf("%d\n", fetch(*manager, QUrl(url)));
    std::fflush(stdout);
    manager.reset();
    return 0;
}
