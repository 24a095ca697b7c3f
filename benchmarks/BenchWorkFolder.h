#pragma once

// What the benchmarks that run the client's programs share: a temporary
// folder that holds the run's settings and logging, writing a small file,
// and the digest that checks a download against its source.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

// Settings, logging and downloads of this run stay in the temporary folder.
inline void keepSettingsIn(const QTemporaryDir &work)
{
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "VLX_REGISTRY_ROOT"}) {
        const QString path = work.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
}

inline bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Reads the file, which also puts it into the page cache.
inline QByteArray digestOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !digest.addData(&file))
        return QByteArray();
    return digest.result();
}

// The folders of a download comparison, made in the temporary folder: what
// the server serves, the server's own files, and the targets of ours and of
// the peers.
struct DownloadFolders
{
    explicit DownloadFolders(const QTemporaryDir &work)
        : www(work.filePath(QStringLiteral("www"))),
          server(work.filePath(QStringLiteral("nginx"))),
          ours(work.filePath(QStringLiteral("ours"))),
          theirs(work.filePath(QStringLiteral("theirs")))
    {
        for (const QString &folder : {www, server, ours, theirs})
            QDir().mkpath(folder);
    }

    const QString www;
    const QString server;
    const QString ours;
    const QString theirs;
};
