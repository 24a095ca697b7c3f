#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <libtorrent/fwd.hpp>

#include <memory>

namespace TestSupport {

// A second BitTorrent session that seeds on 127.0.0.1 (TCP only: no uTP, DHT,
// local discovery or port mapping). It makes a torrent of files it writes
// itself and, once told where the client under test listens, keeps offering
// it every seeded torrent: a paused client turns it away, a resumed one is
// connected again within a second.
//
//     TorrentSeeder seeder;
//     const QByteArray torrent = seeder.seed(dir.path(), "game", {{"setup.exe", bytes}});
//     seeder.connectTo(6881);
class TorrentSeeder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentSeeder)

public:
    using Files = QList<QPair<QString, QByteArray>>;

    TorrentSeeder();
    ~TorrentSeeder() override;

    // Writes the files under root/name (paths relative to it, in this order)
    // and seeds a torrent of that folder; with webSeed, the torrent names it
    // as its web seed, with tracker as its tracker's announce address. With
    // padded, each file starts a piece, the gaps filled by pad files, and the
    // files come in name order, as in a hybrid torrent. Answers the torrent
    // file's bytes.
    QByteArray seed(const QString &root, const QString &name, const Files &files,
                    const QString &webSeed = QString(), int pieceSize = 16 * 1024,
                    const QString &tracker = QString(), bool padded = false);
    // A torrent of the files, not seeded.
    static QByteArray makeTorrent(const QString &root, const QString &name, const Files &files,
                                  const QString &webSeed = QString(), int pieceSize = 16 * 1024,
                                  const QString &tracker = QString(), bool padded = false);

    // The digest a torrent reference carries for the torrent file.
    static QByteArray digestOf(const QByteArray &torrent);
    // A downloaded file's content, or a text no seeded file holds.
    static QByteArray fileContent(const QString &path);

    void connectTo(quint16 port);
    // Uploads at most this many bytes a second over all torrents.
    void limitUpload(int bytesPerSecond);
    // Where the seeder takes connections, for a tracker that names it.
    quint16 listenPort() const;
    // The number of bytes uploaded over all seeded torrents.
    qint64 uploadedBytes() const;
    // Payload bytes sent so far on each open connection, by its remote
    // endpoint: counted as they go out, where uploadedBytes() moves once a
    // second.
    QHash<QString, qint64> sentPerConnection() const;
    // Some open connection has been sent payload.
    bool sending() const;

private:
    void offer();

    std::unique_ptr<lt::session> m_session;
    QTimer m_offerTimer;
    quint16 m_target = 0;
};

} // namespace TestSupport
