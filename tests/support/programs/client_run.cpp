// Runs the client's whole start-up as vlx_client does, with one action of a
// test scheduled from the first event loop that runs (the game-list load),
// chosen by VLX_CLIENT_RUN_ACTION:
//   exit:<code>      once the game list is parsed, asks the application to
//                    end with the code, every 20 ms, so that a call reaches
//                    the main event loop
//   quit-without-list  quits once the game list is known to be missing
//   fault            writes through a null pointer
//   raise:<signal>   raises the signal
//   browser          records each web address the client opens in the file
//                    named by VLX_BROWSER_RECORD (a line each), in place of
//                    the desktop's browser, which the offscreen platform has not
#include "catalogue/GameRepository.h"
#include "shell/ClientStart.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <csignal>

namespace {

// Hidden from the compiler, which could turn a plain null store into a trap
// of another kind, and from UBSan (scripts/sanitize), which would end the
// program itself before the fault.
__attribute__((no_sanitize("undefined"))) void writeThroughNull()
{
    volatile int *volatile target = nullptr;
    *target = 1;
}

class BrowserRecord final : public QObject
{
    Q_OBJECT

public slots:
    void open(const QUrl &url)
    {
        QFile record(qEnvironmentVariable("VLX_BROWSER_RECORD"));
        if (record.open(QIODevice::Append))
            record.write(url.toEncoded() + '\n');
    }
};

void scheduleAction()
{
    const QString action = qEnvironmentVariable("VLX_CLIENT_RUN_ACTION");
    if (action == QLatin1String("browser")) {
        auto *browser = new BrowserRecord;
        browser->setParent(QCoreApplication::instance());
        QDesktopServices::setUrlHandler(QStringLiteral("http"), browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), browser, "open");
        return;
    }
    QTimer::singleShot(0, QCoreApplication::instance(), [action] {
        if (action.startsWith(QLatin1String("exit:"))) {
            const int code = action.section(QLatin1Char(':'), 1).toInt();
            QObject::connect(GameRepository::instance(), &GameRepository::gameListIsParsed,
                             QCoreApplication::instance(), [code] {
                                 auto *timer = new QTimer(QCoreApplication::instance());
                                 QObject::connect(timer, &QTimer::timeout, [code] { QCoreApplication::exit(code); });
                                 timer->start(20);
                             });
        } else if (action == QLatin1String("quit-without-list")) {
            QObject::connect(GameRepository::instance(), &GameRepository::noGameListAvailable,
                             QCoreApplication::instance(), &QCoreApplication::quit);
        } else if (action == QLatin1String("fault")) {
            writeThroughNull();
        } else if (action.startsWith(QLatin1String("raise:"))) {
            std::raise(action.section(QLatin1Char(':'), 1).toInt());
        }
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(scheduleAction)

int main(int argc, char **argv)
{
    return ClientStart::run(argc, argv);
}

#include "client_run.moc"
