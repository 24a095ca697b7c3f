// Runs one external download with the downloader program found beside this
// program, for tests that run the real downloader as installed: arguments
// are the source name, the primary file name and the addresses. Prints
// "progress=<value>" for each progress signal and "error=<text>" for each
// error, then "finished=<0|1>", "reason=<failure reason>" when the download
// gives one, and "folder=<working folder>".
#include "FixtureCommon.h"
#include "download/DownloadExternal.h"
#include "download/DownloadRepository.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QTimer>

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
    download->start();
    app.exec();
    if (!download->failureReason().isEmpty())
        Fixture::printLine("reason=" + download->failureReason().toUtf8());
    Fixture::printLine("folder=" + download->getWorkingFolder(false).toUtf8());
    return 0;
}
