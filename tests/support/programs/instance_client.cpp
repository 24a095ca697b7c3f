// Stands in for the client's start where the single instance is concerned.
//
//   instance_client hold [--exit-if-running] [--spawn-child]
//       calls Settings::setMutex as the start-up does, optionally starts a
//       long-running child process, prints "setMutex=<true|false> child=<pid>"
//       and follows standard input: "release" (releaseMutex, answers
//       "released"), "quit" or end of input (ends without releasing).
//   instance_client restart [--set-mutex] [--cookie NAME=VALUE]
//                           [--fe-state NAME=VALUE] [--slow-shutdown]
//       runs like the client up to a restart: optionally marks itself
//       running, with --cookie holds the page's cookie jar with that cookie
//       (from localhost), then from the event loop sets the front-end state
//       and at once calls Settings::restart, as a page script may. Prints
//       "event loop ended" once the loop has ended, then shuts down as the
//       client does (the jar goes with its network manager); with
//       --slow-shutdown only once the launcher has written its record (the
//       file named by VLX_LAUNCHER_RECORD), the worst order there is.
#include "FixtureCommon.h"

#include "settings/ClientStartup.h"
#include "settings/QNetworkCookieJarPermanent.h"
#include "settings/Settings.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr int kSlowShutdownMs = 10000;

void answer(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

int hold(const Fixture::Options &options)
{
    const bool running = Settings::instance()->setMutex(options.has(QStringLiteral("--exit-if-running")));
    // Started the way the client starts its children.
    qint64 child = 0;
    if (options.has(QStringLiteral("--spawn-child")))
        QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &child);
    answer(QByteArrayLiteral("setMutex=") + (running ? "true" : "false") + " child="
           + QByteArray::number(child));
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "release") {
            Settings::instance()->releaseMutex();
            answer("released");
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}

int restart(QCoreApplication &app, const Fixture::Options &options)
{
    if (options.has(QStringLiteral("--set-mutex")))
        Settings::instance()->setMutex(false);
    std::unique_ptr<QNetworkAccessManager> manager;
    const QString cookie = options.value(QStringLiteral("--cookie"));
    if (!cookie.isEmpty()) {
        manager = std::make_unique<QNetworkAccessManager>();
        manager->setCookieJar(new QNetworkCookieJarPermanent(QStringLiteral("contentHTML")));
        manager->cookieJar()->setCookiesFromUrl(QNetworkCookie::parseCookies(cookie.toUtf8()),
                                                QUrl(QStringLiteral("http://localhost/")));
    }
    // The page's last calls: a state, then the restart, in one go.
    const QString state = options.value(QStringLiteral("--fe-state"));
    QTimer::singleShot(0, Settings::instance(), [state] {
        if (!state.isEmpty())
            Settings::instance()->setFEState(state.section(QLatin1Char('='), 0, 0),
                                             state.section(QLatin1Char('='), 1));
        Settings::instance()->restart();
    });
    app.exec();
    answer("event loop ended");
    if (options.has(QStringLiteral("--slow-shutdown"))) {
        const QString record = qEnvironmentVariable("VLX_LAUNCHER_RECORD");
        QDeadlineTimer deadline(kSlowShutdownMs);
        while (!QFile::exists(record) && !deadline.hasExpired())
            QThread::msleep(10);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ClientStartup::applyIdentity();
    if (!ClientStartup::initCrypto())
        return -1;
    const Fixture::Options options(argc, argv);
    const QString mode = options.all().value(0);
    if (mode == QLatin1String("hold"))
        return hold(options);
    if (mode == QLatin1String("restart"))
        return restart(app, options);
    return 2;
}
