#pragma once

#include "support/http/HttpFixtureGate.h"
#include "support/http/HttpFixtureServer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace TestSupport {

class TorrentSeeder;

// The publisher of the demo and of the whole-system tests, on the local
// site's addresses: the front end under "/ui/", a game list of two small
// games (one fetched by the external downloader over HTTP, one by BitTorrent
// from a seeder of its own on 127.0.0.1, which its tracker names), their patch
// list with one zip patch, and the launcher's update script at the installed
// version, so that no update runs, with the fixture installer as the update
// installer and its digest. The games are the fixture installer and game: the installer
// copies the game into the folder the client chose and records it under the
// system's uninstall key.
//
//     DemoPublisher publisher({folder});
//     if (!publisher.start()) ... publisher.errorText() ...
class DemoPublisher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DemoPublisher)

public:
    struct Options
    {
        // Holds the seeder's copy of the torrent's files.
        QString folder;
        // The launcher's installed version ("AppVersion").
        QString appVersion = QStringLiteral("2.0.5");
        // When set, the games write their start record here ("--record").
        QString gameRecord;
        // How long a started game runs.
        int gameRunMs = 3000;
        // Where the seeder also offers its torrent (0: nowhere): the client's
        // first torrent port.
        quint16 peerPort = 6881;
        // When set, each game's files go out at most this fast, over HTTP and
        // from the seeder, so that a download lasts long enough to be cut.
        qint64 bytesPerSecond = 0;
        // The byte of each of the HTTP game's files at which its transfer
        // waits while downloadGate() is closed.
        qint64 filesHeldAt = 0;
        // The installer's pause between its log lines, and how long the
        // uninstaller it records takes: long enough, and a run can be cut
        // in either. The client looks at the installer's log four times a
        // second: the demo's installer runs for more than a second after its
        // log appears, as a real one does, so that the page shows it
        // installing, with its figure.
        int installerStepMs = 250;
        int uninstallMs = 0;
        // When set, the torrent names this address as its web seed (a folder
        // holding "DemoTorrent/" with the game's files, as the seeder's
        // folder "seed" does).
        QString webSeed;
        // False: nobody seeds the torrent; the tracker names no peer.
        bool seeded = true;
    };

    static const QString kExternalGame;
    static const QString kTorrentGame;
    // The source of the external game under the list's "ExternalDownloads".
    static const QString kExternalSource;
    // Every locale of the translation file offers both games.
    static const QStringList kLocales;
    // What the installer takes from beside itself, and the game it installs.
    static const QString kInstallerFile;
    static const QString kGameFile;
    static const QString kExecutable;
    // The file the patch adds to each game's folder, and the versions.
    static const QString kPatchedFile;
    static const int kInstalledVersion = 1;
    static const int kPatchVersion = 2;
    // The key the installer writes, under which the client finds the game.
    static QString uninstallKey(const QString &game);
    // The uninstaller the installer puts into the game's folder.
    static const QString kUninstaller;

    explicit DemoPublisher(Options options, QObject *parent = nullptr);
    ~DemoPublisher() override;

    // Builds everything and listens on 127.0.0.1:port (80 is the local site;
    // run inside a private network namespace).
    bool start(quint16 port = 80);
    QString errorText() const;

    HttpFixtureServer &server();
    // Closed, it holds the HTTP game's files at Options::filesHeldAt until
    // it opens again; open at first.
    HttpFixtureGate &downloadGate();
    // Whether the front end uninstalls a game after the game it started has
    // ended (it asks at "/ui/after-play" each time); off at first.
    void setUninstallAfterPlay(bool uninstall);
    // How many times the front end has had that answer.
    int afterPlayAnswers() const;
    QByteArray gameList() const;
    QByteArray patchList() const;
    QByteArray patchArchive() const;
    QByteArray torrent() const;
    QString torrentReference() const;
    quint16 seederPort() const;
    // The bytes each game's download delivers, by file name.
    static QByteArray payload(const QString &fileName);
    // Their size, without reading them.
    static qint64 payloadSize(const QString &fileName);

private:
    bool fail(const QString &text);
    void routeFrontEnd();
    HttpFixtureResponse announce(const HttpFixtureRequest &request) const;
    QString address(const QString &path) const;

    Options m_options;
    HttpFixtureServer m_server;
    std::shared_ptr<HttpFixtureGate> m_downloadGate = std::make_shared<HttpFixtureGate>();
    std::unique_ptr<TorrentSeeder> m_seeder;
    QByteArray m_torrent;
    QByteArray m_patch;
    QString m_error;
    std::atomic<bool> m_uninstallAfterPlay{false};
    std::atomic<int> m_afterPlayAnswers{0};
};

} // namespace TestSupport
