// Downloads one address with DownloadHttp into a folder and prints how it
// ended, for tests that run the download where the test process cannot be,
// such as a mount namespace of its own: one line per error, then
// "end=done|failed", "partial=<bytes or -1>", "reserve=<0|1>" and the
// SHA-256 of the finished file.
#include "FixtureCommon.h"
#include "download/DownloadHttp.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    if (argc != 3)
        return 2;
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    DownloadHttp download(url, QString());
    download.overrideDownloadDir(folder);
    QObject::connect(&download, &Download::error,
                     [](const QString &message) { Fixture::printLine("error=" + message.toUtf8()); });
    QObject::connect(&download, &Download::downloadFinished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    download.start();
    app.exec();

    const QString name = url.section(QLatin1Char('/'), -1);
    QFile partial(folder + QLatin1Char('/') + name + QStringLiteral(".tmp"));
    Fixture::printLine(QByteArray("end=") + (download.isDownloaded() ? "done" : download.isFailed() ? "failed" : "none"));
    Fixture::printLine("partial=" + QByteArray::number(partial.exists() ? partial.size() : -1));
    Fixture::printLine(QByteArray("reserve=") + (QFile::exists(folder + QLatin1Char('/') + name + QStringLiteral(".reserve")) ? "1" : "0"));
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (partial.open(QIODevice::ReadOnly))
        digest.addData(&partial);
    Fixture::printLine("sha256=" + digest.result().toHex());
    return 0;
}
