// Runs one external download with the downloader program found beside this
// program, for tests that run the real downloader as installed: arguments
// are the source name, the primary file name and the addresses. Prints
// "progress=<value>" for each progress signal and "error=<text>" for each
// error, then "finished=<0|1>", "reason=<failure reason>" when the download
// gives one, and "folder=<working folder>". With EXTERNAL_DOWNLOAD_STOP_AT=<bytes> set, once
// the primary file holds that many bytes the download is stopped as
// EXTERNAL_DOWNLOAD_STOP says: "pause" pauses it, waits until the
// downloader has ended, prints "paused=<bytes of the primary file>" and
// resumes it; "quit" pauses every download and quits at once, as the
// client does.
#include "FixtureCommon.h"
#include "download/DownloadExternal.h"
#include "download/DownloadRepository.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <unistd.h>

namespace {

// Stops the download once its primary file holds `bytes`, as `how` says.
void stopAt(DownloadExternal *download, qint64 bytes, const QByteArray &how, QCoreApplication &app)
{
    auto *watch = new QTimer(&app);
    QObject::connect(watch, &QTimer::timeout, &app, [=, &app] {
        const QString primary = download->getDownloadFileName();
        if (QFileInfo(primary).size() < bytes)
            return;
        watch->stop();
        if (how == "quit") {
            DownloadRepository::instance()->pauseAll(QString());
            app.quit();
            return;
        }
        download->pause(QStringLiteral("FrontEnd"));
        auto *ended = new QTimer(&app);
        QObject::connect(ended, &QTimer::timeout, &app, [=] {
            if (!Platform::ProcessTable::childrenOf(quint32(::getpid())).isEmpty())
                return;
            ended->stop();
            Fixture::printLine("paused=" + QByteArray::number(QFileInfo(primary).size()));
            download->resume();
        });
        ended->start(10);
    });
    watch->start(10);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    if (argc < 4)
        return 2;
    const std::string name = argv[1];
    StringMultimap source;
    source.add("type", DownloadExternal::kDownloaderType);
    source.add("primary_filename", argv[2]);
    for (int i = 3; i < argc; ++i)
        source.add("url", argv[i]);
    if (!DownloadExternal::addSource(name, source))
        return 2;
    const QString identifier = QString::fromStdString(name);
    auto *download = DownloadRepository::instance()->createDownload<DownloadExternal>(identifier, identifier);
    QObject::connect(download, QOverload<float, int, int>::of(&Download::progress),
                     [](float value, int, int) { Fixture::printLine("progress=" + QByteArray::number(value)); });
    QObject::connect(download, &Download::error,
                     [](const QString &text) { Fixture::printLine("error=" + text.toUtf8()); });
    QObject::connect(download, &Download::downloadFinished, &app, [&app](bool success) {
        Fixture::printLine(QByteArray("finished=") + (success ? "1" : "0"));
        app.quit();
    }, Qt::QueuedConnection);
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    const QByteArray stopBytes = qgetenv("EXTERNAL_DOWNLOAD_STOP_AT");
    if (!stopBytes.isEmpty())
        stopAt(download, stopBytes.toLongLong(), qgetenv("EXTERNAL_DOWNLOAD_STOP"), app);
    download->start();
    app.exec();
    if (!download->failureReason().isEmpty())
        Fixture::printLine("reason=" + download->failureReason().toUtf8());
    Fixture::printLine("folder=" + download->getWorkingFolder(false).toUtf8());
    return 0;
}
