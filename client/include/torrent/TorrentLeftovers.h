#pragma once

#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class FileFetcherHttp;

// The removal of what a finished torrent download left in its folder: the
// files the torrent names (and the remover's ".DEAD" names of them), the
// record that names them last, then the torrent's folders when empty.
// Without a record (a client that removed the saved copy first, and was
// ended before the files) the torrent file is fetched again and checked
// against the reference's digest: nothing but what that torrent names is
// removed. An object lives only while its fetch runs.
class TorrentLeftovers final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentLeftovers)

public:
    // Queues the files the torrent's bytes name below the folder, then the
    // records, as one group on the file remover; false for bytes that are
    // no torrent file (the records go all the same). The folder is a game's
    // own in the download folder: no link in place of it, nor of a folder
    // inside it, is followed.
    static bool removeNamedFiles(const QString &folder, const QByteArray &torrent, const QStringList &records);
    // The files the torrent's bytes name that lie below the folder.
    static QStringList presentFiles(const QString &folder, const QByteArray &torrent);
    // Fetches the torrent file of the address and removes what it names,
    // when its digest is the expected one.
    static void fetchAndRemove(const QString &folder, const QString &address, const QByteArray &digest);

private:
    TorrentLeftovers(const QString &folder, const QByteArray &digest);
    void fetch(const QString &address);
    void fetched(const QByteArray &torrent);
    void fetchFailed();

    Logging::ObjectContext m_logContext;
    QString m_folder;
    QByteArray m_digest;
    FileFetcherHttp *m_fetcher = nullptr;
};
