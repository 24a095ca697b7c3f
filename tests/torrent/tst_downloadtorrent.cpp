#include "download/DownloadRepository.h"
#include "process/BigFileRemoverThread.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/http/HttpFixtureGate.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/torrent/DroppingPeer.h"
#include "support/torrent/ManagerPasses.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/DownloadTorrent.h"
#include "torrent/TorrentEntry.h"
#include "torrent/TorrentManager.h"

#include <QtTest>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <memory>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::HttpFixtureGate;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::TorrentSeeder;

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

// A file system of `bytes` mounted over the folder, in the test's own mount
// namespace.
bool mountTmpfs(const QString &folder, qint64 bytes)
{
    return QDir().mkpath(folder)
        && run("mount", {"-t", "tmpfs", "-o", "size=" + QString::number(bytes), "tmpfs", folder});
}

bool mountReadOnly(const QString &folder)
{
    return run("mount", {"--bind", folder, folder}) && run("mount", {"-o", "remount,bind,ro", folder});
}

bool errorStartingWith(const LogCapture &log, const QString &start)
{
    const QList<LogCapture::Line> lines = log.lines();
    return std::any_of(lines.cbegin(), lines.cend(), [&start](const LogCapture::Line &line) {
        return line.level == QLatin1String("ERROR") && line.message.startsWith(start);
    });
}

// The torrent is complete and no web seed is connected any more.
bool finishedWithoutWebSeed(const lt::torrent_handle &handle)
{
    if (!handle.status().is_finished)
        return false;
    std::vector<lt::peer_info> peers;
    handle.get_peer_info(peers);
    return std::none_of(peers.cbegin(), peers.cend(), [](const lt::peer_info &peer) {
        return peer.connection_type == lt::peer_info::web_seed;
    });
}

lt::torrent_info torrentInfo(const QByteArray &torrent)
{
    return lt::torrent_info(lt::span<const char>(torrent.constData(), torrent.size()), lt::from_span);
}

QStringList addedToRemover(const LogCapture &log)
{
    QStringList added;
    for (const QString &message : log.messages()) {
        if (message.startsWith(QLatin1String("added file ")))
            added.append(message.mid(11));
    }
    return added;
}

} // namespace

// The torrent manager keeps the fixed ports 6881-6889: the program runs in a
// private network and mount namespace (see main). The game's torrent comes from the HTTP fixture,
// its bytes from the loopback seeder and from the fixture as web seed.
class TestDownloadTorrent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        ClientStartup::applyIdentity();
        QVERIFY(ClientStartup::initCrypto());
        QVERIFY(m_dir.isValid());
        QVERIFY(m_http.listen());
        m_files = {{"tools/first.exe", TestSupport::PatternData::bytes(1, 20000)},
                   {"setup.exe", TestSupport::PatternData::bytes(0, 400 * 1024 + 5)},
                   {"data/a.bin", TestSupport::PatternData::bytes(9, 150 * 1024)},
                   {"Readme.EXE", "read me"}};
        m_torrent = m_seeder.seed(m_dir.filePath("seed"), "game", m_files, m_http.url("/seed/").toString());
        for (const auto &[path, content] : m_files)
            m_http.route("/seed/game/" + path, HttpFixtureResponse::ok(content).honourRanges());
        m_http.route("/game.torrent", HttpFixtureResponse::ok(m_torrent));
        m_seeder.connectTo(TorrentManager::instance()->session().listen_port());
    }

    // Fetched, started, paused, resumed and complete; done only once the
    // session has confirmed the removal, with every file kept.
    void downloadsPausesResumesCompletes()
    {
        LogCapture log;
        // Slow enough to be paused halfway.
        Settings::instance()->setFEState("P2PDownloadRate", "64");
        auto *download = DownloadRepository::instance()->createDownload<DownloadTorrent>(reference(), "GameA");
        QVERIFY(download);
        QCOMPARE(download->getDownloadType(), Download::TORRENT);
        QVERIFY(!download->isDownloading());
        QSignalSpy progress(download, &Download::progress);
        QSignalSpy pausing(download, &Download::tryingToPause);
        QSignalSpy paused(download, &Download::downloadPaused);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->Download::isDownloading(), 30000);
        QVERIFY(download->isDownloading());
        const QString folder = Settings::instance()->getDownloadDirForGame("GameA");
        const QString copy = folder + "/Download__GameA.vlxp2p";
        QTRY_COMPARE_WITH_TIMEOUT(TorrentSeeder::fileContent(copy), m_torrent, 30000);
        QCOMPARE(DownloadTorrent::getResumeFilename("GameA"), copy);
        // The last ".exe" in the torrent's order; not "Readme.EXE".
        QCOMPARE(download->getDestFileName(), folder + "/game/setup.exe");
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toFloat() > 0, 30000);
        QCOMPARE(progress.last().at(1).toInt(), 0);
        QCOMPARE(progress.last().at(2).toInt(), 0);

        download->pause("FrontEnd");
        QTRY_VERIFY_WITH_TIMEOUT(download->isPaused(), 30000);
        QCOMPARE(pausing.size(), 2); // the base's pause, then the torrent's own
        QCOMPARE(paused.size(), 1);
        QVERIFY(!download->isDownloading());
        QCOMPARE(download->getPauseReason(), QStringLiteral("FrontEnd"));
        QTest::qWait(100);
        progress.clear();
        QTest::qWait(2000);
        QCOMPARE(progress.size(), 0); // no ticks while paused
        QVERIFY(download->getProgress() < 1);

        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        download->resume();
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded(), 60000);
        QCOMPARE(download->torrentId(), qint64(0));
        QCOMPARE(download->getProgress(), 1.0f);
        QCOMPARE(download->getSize(), qint64(20000 + 400 * 1024 + 5 + 150 * 1024 + 7));
        const QStringList messages = log.messages();
        const int notice = messages.indexOf(QRegularExpression(
            QStringLiteral("libtorrent Alert \\(Type: %1\\).*").arg(lt::torrent_removed_alert::alert_type)));
        QVERIFY(notice >= 0);
        QVERIFY(messages.indexOf("removeHandlerDownload") > notice);
        // Peers and the web seed together; the share stays once done.
        const float ratio = download->getP2PRatio();
        QVERIFY(ratio >= 0 && ratio <= 1);
        QCOMPARE(download->getP2PRatio(), ratio);
        // Done means written.
        for (const auto &[path, content] : m_files)
            QCOMPARE(TorrentSeeder::fileContent(folder + "/game/" + path), content);
        QVERIFY(DownloadRepository::instance()->del(download));
    }

    // A saved copy with the expected digest: no request, and before the
    // constructor returns the torrent is in the session, paused, with its
    // installer chosen. A handler of downloadDone() that deletes the download
    // does not remove the torrent a second time.
    void savedCopyIsUsed()
    {
        const int requests = m_http.requests("/game.torrent").size();
        QVERIFY(writeFile(DownloadTorrent::getResumeFilename("GameA"), m_torrent));
        LogCapture log;
        QPointer<DownloadTorrent> download =
            DownloadRepository::instance()->createDownload<DownloadTorrent>(reference(), "GameA");
        QVERIFY(download);
        const QString folder = Settings::instance()->getDownloadDirForGame("GameA");
        QCOMPARE(download->getDestFileName(), folder + "/game/setup.exe");
        QVERIFY(download->torrentId() > 0);
        QVERIFY(!download->isDownloading());
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
        QVERIFY(entry->isPaused());
        QVERIFY(bool(entry->m_handle.flags() & lt::torrent_flags::paused));
        QCOMPARE(TorrentSeeder::fileContent(DownloadTorrent::getResumeFilename("GameA")), m_torrent);
        QCOMPARE(m_http.requests("/game.torrent").size(), requests);
        QVERIFY(download->isResumable());

        const qint64 id = download->torrentId();
        connect(download, &Download::downloadDone, this,
                [download] { DownloadRepository::instance()->del(download); });
        download->start();
        // The files are on disk already: the check finds them complete.
        QTRY_VERIFY_WITH_TIMEOUT(download.isNull(), 60000);
        QTest::qWait(600);
        QCOMPARE(log.messages().filter(QStringLiteral("Removing %1").arg(id)).size(), 1);
        QVERIFY(!log.contains("WARN", QStringLiteral("No torrent %1 to remove").arg(id)));

        // Last recorded first; the installers stay, and with them the copy
        // that names them: it goes only once every file it names is gone,
        // so that a kill between the removals leaves it to name what is
        // left. The next start of the installed game removes the rest.
        log.clear();
        QStringList removed;
        QObject receiver;
        connect(BigFileRemoverThread::instance(), &BigFileRemoverThread::removed, &receiver,
                [&removed](const QString &path) { removed.append(path); });
        DownloadTorrent::deleteFiles("GameA");
        const QString copy = DownloadTorrent::getResumeFilename("GameA");
        const QStringList expected{folder + "/game/Readme.EXE", folder + "/game/data/a.bin"};
        QCOMPARE(addedToRemover(log).mid(0, 2), expected);
        QVERIFY(!addedToRemover(log).contains(copy));
        QVERIFY(log.contains("INFO", "Keeping the saved copy " + copy + " while " + folder + "/game/tools/first.exe stays"));
        QTRY_COMPARE_WITH_TIMEOUT(removed, expected, 30000);
        QVERIFY(QFileInfo(folder + "/game/setup.exe").isFile());
        QVERIFY(QFileInfo(copy).isFile());
        DownloadTorrent::deleteCompletedFiles("GameA", reference());
        QTRY_COMPARE_WITH_TIMEOUT(removed.mid(2), (QStringList{folder + "/game/tools/first.exe",
                                                               folder + "/game/setup.exe", copy}),
                                  30000);
    }

    // What a kill between the removals of a finished download leaves, found
    // by the next start of the installed game: nothing the torrent named is
    // left, nor the copy, nor the folders the torrent made; what the torrent
    // does not name stays. Without any copy (an earlier client removed it
    // first) the torrent file, fetched again with the expected digest, names
    // the files; one with another digest removes nothing.
    void completedDownloadLeftByAKill_data()
    {
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("record");
        const QStringList all{"game/tools/first.exe", "game/setup.exe", "game/data/a.bin", "game/Readme.EXE"};
        QTest::newRow("killed before the copy")
            << QStringList{"game/tools/first.exe", "game/setup.exe", "game/Readme.EXE.DEAD"} << "copy";
        QTest::newRow("killed while the copy went") << QStringList{"game/data/a.bin.DEAD"} << "dead";
        // An earlier version moved what the start found under ".DEAD" on to
        // ".DEAD.DEAD", the copy too, and was ended again.
        QTest::newRow("killed in an earlier start's pass")
            << QStringList{"game/tools/first.exe.DEAD", "game/setup.exe.DEAD.DEAD", "game/data/a.bin.DEAD.DEAD"}
            << "dead dead";
        QTest::newRow("nothing removed yet") << all << "copy";
        QTest::newRow("copy removed first") << all << "none";
        QTest::newRow("copy removed first, torrent changed") << all << "other";
    }
    void completedDownloadLeftByAKill()
    {
        QFETCH(QStringList, left);
        QFETCH(QString, record);
        LogCapture log;
        const QString identifier = "GameKilled" + QString::number(++m_killRuns);
        const QString folder = DownloadTorrent::getDownloadDir(identifier, true);
        for (const QString &path : left) {
            QVERIFY(QDir().mkpath(QFileInfo(folder + "/" + path).path()));
            QVERIFY(writeFile(folder + "/" + path, "payload"));
        }
        const QString copy = DownloadTorrent::getResumeFilename(identifier);
        if (record == "copy" || record == "dead")
            QVERIFY(writeFile(record == "dead" ? copy + ".DEAD" : copy, m_torrent));
        if (record == "dead dead")
            QVERIFY(writeFile(copy + ".DEAD.DEAD", m_torrent));
        QVERIFY(writeFile(folder + "/mine.txt", "not the torrent's"));
        QVERIFY(QDir().mkpath(folder + "/game/data"));
        QVERIFY(writeFile(folder + "/game/data/a.bin.note", "not the torrent's either"));
        const auto entries = [&folder] {
            QStringList found;
            QDirIterator walk(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                              QDirIterator::Subdirectories);
            while (walk.hasNext())
                found.append(walk.next().mid(folder.size() + 1));
            found.sort();
            return found;
        };
        if (record == "other") {
            const QStringList before = entries();
            DownloadTorrent::deleteCompletedFiles(identifier, "game|" + TorrentSeeder::digestOf("another torrent") + "|"
                                                                  + m_http.url("/game.torrent").toString());
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("WARN", "The fetched torrent file has another digest ("
                                                              + TorrentSeeder::digestOf(m_torrent) + "); nothing removed"),
                                     30000);
            QCOMPARE(entries(), before);
            return;
        }
        DownloadTorrent::deleteCompletedFiles(identifier, reference());
        const QStringList kept{"game", "game/data", "game/data/a.bin.note", "mine.txt"};
        QTRY_COMPARE_WITH_TIMEOUT(entries(), kept, 30000);
        // Without anything of the user's in them, the torrent's folders go too.
        QVERIFY(QFile::remove(folder + "/game/data/a.bin.note"));
        QVERIFY(writeFile(copy, m_torrent));
        DownloadTorrent::deleteCompletedFiles(identifier, reference());
        QTRY_COMPARE_WITH_TIMEOUT(entries(), QStringList{"mine.txt"}, 30000);
    }

    // Paused while its torrent file is first fetched there is no copy to
    // resume from: the download is aborted.
    void pauseWhileFetchingAborts()
    {
        m_http.route("/stalled.torrent", HttpFixtureResponse::ok("x").stallAfterHeaders());
        std::unique_ptr<DownloadTorrent> download(
            new DownloadTorrent("n|" + TorrentSeeder::digestOf(m_torrent) + "|" + m_http.url("/stalled.torrent").toString(),
                                "GameStalled"));
        QSignalSpy aborted(download.get(), &Download::downloadAborted);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->Download::isDownloading(), 30000);
        QVERIFY(!download->isResumable());
        download->pause("FrontEnd");
        QCOMPARE(aborted.size(), 1);
        QCOMPARE(download->torrentId(), qint64(0));
        QVERIFY(!download->Download::isPaused());
    }

    // A download handed back waits for the event loop to delete it; events
    // processed outside the loop (as inside a handler) leave it pending. Its
    // torrent file arriving meanwhile leaves no copy for the next start. One
    // handed back before it ran fetches nothing.
    void handedBackWritesNoCopy()
    {
        LogCapture log;
        m_http.route("/back.torrent", HttpFixtureResponse::ok(m_torrent));
        const QString reference =
            "n|" + TorrentSeeder::digestOf(m_torrent) + "|" + m_http.url("/back.torrent").toString();
        QPointer<DownloadTorrent> download =
            DownloadRepository::instance()->createDownload<DownloadTorrent>(reference, "GameBack");
        QVERIFY(download);
        QVERIFY(DownloadRepository::instance()->del(download));
        QTRY_VERIFY(!download);
        // The manager's passes go on: no request comes.
        QVERIFY(TestSupport::managerPassesRun(log, 10));
        QVERIFY(m_http.requests("/back.torrent").isEmpty());

        // Answered late enough for the hand-back to come first.
        m_http.route("/back.torrent", HttpFixtureResponse::ok(m_torrent).delay(5000));
        download = DownloadRepository::instance()->createDownload<DownloadTorrent>(reference, "GameBack");
        QVERIFY(download);
        download->start();
        QTRY_COMPARE_WITH_TIMEOUT(m_http.requests("/back.torrent").size(), 1, 30000);
        QVERIFY(DownloadRepository::instance()->del(download));
        QElapsedTimer clock;
        clock.start();
        while (!log.contains("TRACE", "HTTP fetcher done") && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QVERIFY(log.contains("TRACE", "HTTP fetcher done"));
        QVERIFY(download);
        QVERIFY(!QFileInfo::exists(DownloadTorrent::getResumeFilename("GameBack")));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!download);
    }

    // The copy cannot be written (its file system is full): the download
    // fails, chooses no installer and leaves no part of the copy.
    void failedCopyWrite()
    {
        const QByteArray other = TorrentSeeder::makeTorrent(m_dir.filePath("other"), "other",
                                                            {{"other.exe", "o"}});
        m_http.route("/other.torrent", HttpFixtureResponse::ok(other));
        const QString folder = Settings::instance()->getDownloadDirForGame("GameFull");
        QVERIFY(mountTmpfs(folder, 64 * 1024));
        QFile filler(folder + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(4096, 'f')) > 0) {
        }
        filler.close();
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            "n|" + TorrentSeeder::digestOf(other) + "|" + m_http.url("/other.torrent").toString(), "GameFull"));
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), 30000);
        const QString copy = DownloadTorrent::getResumeFilename("GameFull");
        QVERIFY(log.contains("ERROR", "Write failed to file " + copy));
        QCOMPARE(download->getDestFileName(), QString());
        QVERIFY(!download->isDownloading());
        QVERIFY(!download->isResumable());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"filler"});
        download.reset();
        QVERIFY(run("umount", {folder}));
    }

    // Whatever has the copy's name, the copy is replaced whole: a FIFO
    // blocks nothing, a symbolic link is replaced and not what it points
    // to; a folder fails the download. Neither a FIFO nor a folder is a
    // copy to resume from.
    void copyNameTaken_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("completes");
        QTest::newRow("FIFO") << "fifo" << true;
        QTest::newRow("symbolic link") << "link" << true;
        QTest::newRow("folder") << "folder" << false;
    }
    void copyNameTaken()
    {
        QFETCH(QString, kind);
        QFETCH(bool, completes);
        const QString identifier = "GameTaken" + kind;
        DownloadTorrent::getDownloadDir(identifier, true);
        const QString copy = DownloadTorrent::getResumeFilename(identifier);
        const QString target = m_dir.filePath("linktarget-" + kind);
        QVERIFY(writeFile(target, "keep me"));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(copy).constData(), 0644), 0);
        else if (kind == "link")
            QVERIFY(QFile::link(target, copy));
        else
            QVERIFY(QDir().mkpath(copy));
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(reference(), identifier));
        QCOMPARE(download->isResumable(), kind == "link");
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded() || download->isFailed(), 60000);
        const QString folder = Settings::instance()->getDownloadDirForGame(identifier);
        if (completes) {
            QVERIFY(download->isDownloaded());
            QCOMPARE(download->getDestFileName(), folder + "/game/setup.exe");
            QVERIFY(QFileInfo(copy).isFile() && !QFileInfo(copy).isSymLink());
            QCOMPARE(TorrentSeeder::fileContent(copy), m_torrent);
            QVERIFY(download->isResumable());
        } else {
            QVERIFY(download->isFailed());
            QVERIFY(log.contains("ERROR", "Failed to open file " + copy));
            QCOMPARE(download->getDestFileName(), QString());
            QVERIFY(QFileInfo(copy).isDir());
            QVERIFY(!download->isResumable());
        }
        QCOMPARE(TorrentSeeder::fileContent(target), QByteArray("keep me"));
        download.reset();
        waitUntilSessionEmpty();
    }

    // A saved copy with the expected digest that cannot be written back:
    // found in the constructor, the failure still fails the download once
    // its machine runs; no installer, and the torrent never starts.
    void unwritableSavedCopy_data()
    {
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("read-only file") << false;
        QTest::newRow("read-only folder") << true;
    }
    void unwritableSavedCopy()
    {
        QFETCH(bool, readOnlyFolder);
        const QString identifier = readOnlyFolder ? "GameRoFolder" : "GameRoFile";
        const QString folder = DownloadTorrent::getDownloadDir(identifier, true);
        const QString copy = DownloadTorrent::getResumeFilename(identifier);
        QVERIFY(writeFile(copy, m_torrent));
        if (readOnlyFolder)
            QVERIFY(mountReadOnly(folder));
        else
            QVERIFY(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(reference(), identifier));
        QVERIFY(download->torrentId() > 0);
        QSignalSpy finished(download.get(), &Download::downloadFinished);
        QSignalSpy told(download.get(), &Download::error);
        QSignalSpy done(download.get(), &Download::downloadDone);
        QSignalSpy started(download.get(), &Download::downloadStarted);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), 30000);
        QVERIFY(log.contains("ERROR", "Failed to open file " + copy));
        QCOMPARE(download->getDestFileName(), QString());
        QCOMPARE(started.size(), 0);
        QCOMPARE(done.size(), 0);
        QCOMPARE(TorrentSeeder::fileContent(copy), m_torrent);
        QVERIFY(TorrentManager::instance()->findEntry(download->torrentId())->isPaused());
        download.reset();
        if (readOnlyFolder)
            QVERIFY(run("umount", {folder}));
        waitUntilSessionEmpty();
    }

    // A file system too small for the torrent: the download fails at once
    // with the disk-space error (the resume one when it continues from a
    // saved copy), before a byte of the torrent is written; its torrent
    // paused and the copy kept to resume from.
    void diskFull_data()
    {
        QTest::addColumn<bool>("fromCopy");
        QTest::addColumn<QString>("key");
        QTest::newRow("fetched") << false << "download_start_failed_not_enough_diskspace";
        QTest::newRow("saved copy") << true << "download_resume_failed_not_enough_diskspace";
    }
    void diskFull()
    {
        QFETCH(bool, fromCopy);
        QFETCH(QString, key);
        const QString identifier = fromCopy ? "GameFullCopy" : "GameFullFetched";
        const QString folder = Settings::instance()->getDownloadDirForGame(identifier);
        QVERIFY(mountTmpfs(folder, 128 * 1024));
        if (fromCopy)
            QVERIFY(writeFile(DownloadTorrent::getResumeFilename(identifier), m_torrent));
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(reference(), identifier));
        QSignalSpy errors(download.get(), &Download::error);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), 60000);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"Download__" + identifier + ".vlxp2p"});
        QCOMPARE(TorrentSeeder::fileContent(DownloadTorrent::getResumeFilename(identifier)), m_torrent);
        checkDiskSpaceFailure(download, errors, key, log, folder);
    }

    // The disk filled up while the download was paused: the resumption
    // fails at once with the resume key, and the torrent stays paused.
    void diskFilledWhilePaused()
    {
        const QString identifier = "GameFilledUp";
        const QString folder = Settings::instance()->getDownloadDirForGame(identifier);
        QVERIFY(mountTmpfs(folder, 4 << 20));
        // Slow enough to be paused halfway.
        Settings::instance()->setFEState("P2PDownloadRate", "64");
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(reference(), identifier));
        QSignalSpy errors(download.get(), &Download::error);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->getDownloadedBytes() > 0, 60000);
        download->pause("FrontEnd");
        QTRY_VERIFY_WITH_TIMEOUT(download->isPaused(), 30000);
        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        QFile filler(folder + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(4096, 'f')) > 0) {
        }
        filler.close();
        LogCapture log;
        download->resume();
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), 30000);
        checkDiskSpaceFailure(download, errors, QStringLiteral("download_resume_failed_not_enough_diskspace"), log,
                              folder);
    }

    // Paused while a new torrent file is fetched (an outdated copy makes it
    // resumable), the fetch gives up: the resume fails the download rather
    // than showing it downloading for ever.
    void giveUpWhilePaused()
    {
        m_http.route("/slow-missing.torrent", HttpFixtureResponse::status(404).delay(1000));
        const QString identifier = "GameGiveUp";
        DownloadTorrent::getDownloadDir(identifier, true);
        QVERIFY(writeFile(DownloadTorrent::getResumeFilename(identifier), "an older torrent file"));
        LogCapture log;
        DownloadTorrent download("n|" + TorrentSeeder::digestOf(m_torrent) + "|"
                                     + m_http.url("/slow-missing.torrent").toString(),
                                 identifier);
        QSignalSpy failed(&download, &Download::downloadFailed);
        download.start();
        QTRY_VERIFY_WITH_TIMEOUT(download.Download::isDownloading(), 30000);
        download.pause("FrontEnd");
        QTRY_VERIFY_WITH_TIMEOUT(download.Download::isPaused(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("WARN", "Torrent file fetch 3 of 3 failed: HTTP status 404; giving up"), 30000);
        QVERIFY(download.Download::isPaused());
        download.resume();
        QTRY_VERIFY_WITH_TIMEOUT(download.isFailed(), 10000);
        QVERIFY(!download.isDownloading());
    }

    // A saved copy of a torrent that another download holds in the session:
    // the session refuses it, and the download fails as a refused fetched
    // torrent does.
    void torrentAlreadyInSession()
    {
        for (const QString &identifier : {"GameTwinA", "GameTwinB"}) {
            DownloadTorrent::getDownloadDir(identifier, true);
            QVERIFY(writeFile(DownloadTorrent::getResumeFilename(identifier), m_torrent));
        }
        std::unique_ptr<DownloadTorrent> holder(new DownloadTorrent(reference(), "GameTwinA"));
        QVERIFY(holder->torrentId() > 0);
        std::unique_ptr<DownloadTorrent> twin(new DownloadTorrent(reference(), "GameTwinB"));
        QCOMPARE(twin->torrentId(), qint64(0));
        twin->start();
        QTRY_VERIFY_WITH_TIMEOUT(twin->isFailed(), 10000);
        QCOMPARE(twin->getDestFileName(), QString());
        twin.reset();
        holder.reset();
        waitUntilSessionEmpty();
    }

    // One seeder, named by the torrent's tracker, that never calls the
    // client: the pause cuts the connection, and the resume must call the
    // seeder again at once, not after the session's wait before it calls a
    // peer it was connected to again (a minute). Named by the first announce
    // only, it is called because the pause remembered it.
    void resumeCallsTheSeederAgain_data()
    {
        QTest::addColumn<bool>("namedOnce");
        QTest::newRow("named at every announce") << false;
        QTest::newRow("named by the first announce only") << true;
    }
    void resumeCallsTheSeederAgain()
    {
        QFETCH(bool, namedOnce);
        TorrentSeeder lonely;
        const TorrentSeeder::Files files{{"slow.exe", TestSupport::PatternData::bytes(6, 2 << 20)}};
        const QByteArray torrent = lonely.seed(m_dir.filePath(namedOnce ? "slowOnce" : "slow"), "slow", files, QString(),
                                               16 * 1024, m_http.url("/announce").toString());
        // The seeder announces too: it must not be told of itself.
        const quint16 port = lonely.listenPort();
        auto named = std::make_shared<bool>(false);
        m_http.route("/announce", [port, namedOnce, named](const TestSupport::HttpFixtureRequest &request) {
            if (request.target.contains("&port=" + QByteArray::number(port) + "&") || (namedOnce && *named))
                return HttpFixtureResponse::ok("d8:intervali1800e5:peers0:e");
            // The last row's torrent says it stopped: that names nobody.
            *named = *named || !request.target.contains("event=stopped");
            const QByteArray peer = QByteArray("\x7f\x00\x00\x01", 4) + char(port >> 8) + char(port & 0xff);
            return HttpFixtureResponse::ok("d8:intervali1800e5:peers6:" + peer + "e");
        });
        m_http.route("/slow.torrent", HttpFixtureResponse::ok(torrent));
        // About ten seconds for the whole download.
        Settings::instance()->setFEState("P2PDownloadRate", "1600");
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            "slow|" + TorrentSeeder::digestOf(torrent) + "|" + m_http.url("/slow.torrent").toString(),
            namedOnce ? "GameSlowOnce" : "GameSlow"));
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(lonely.sending(), 30000);
        for (int round = 0; round < 2; ++round) {
            download->pause("FrontEnd");
            QTRY_VERIFY_WITH_TIMEOUT(download->isPaused() && lonely.sentPerConnection().isEmpty(), 30000);
            QVERIFY(!download->isDownloaded());
            download->resume();
            QTRY_VERIFY_WITH_TIMEOUT(lonely.sending(), 5000);
        }
        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded(), 60000);
        const QString game =
            Settings::instance()->getDownloadDirForGame(namedOnce ? "GameSlowOnce" : "GameSlow") + "/slow/";
        QCOMPARE(TorrentSeeder::fileContent(game + "slow.exe"), files.at(0).second);
        download.reset();
        waitUntilSessionEmpty();
    }

    // Bytes from the loopback seeder and from the web seed that the torrent
    // names: the share from peers that the download reports is the share
    // the seeder served. The download is held to 1 MiB/s; the web seed
    // answers once the seeder has served some, and then serves the rest at
    // once, so that both are at work. Its connection ends as the torrent finishes:
    // its bytes count whether or not a statistics pass saw it at work, also
    // when the client's thread was held up meanwhile (a starved machine).
    // With files padded to their pieces, the web seed's count leaves out the
    // padding, which its server never sends.
    void webSeedAndPeer_data()
    {
        QTest::addColumn<bool>("starved");
        QTest::addColumn<bool>("padded");
        QTest::newRow("passes while the web seed serves") << false << false;
        QTest::newRow("web seed served between two passes") << true << false;
        QTest::newRow("files padded to their pieces") << true << true;
    }
    void webSeedAndPeer()
    {
        QFETCH(bool, starved);
        QFETCH(bool, padded);
        const QString name = padded ? "padded" : starved ? "starved" : "mixed";
        TorrentSeeder::Files files{{name + ".exe", TestSupport::PatternData::bytes(3, 3 << 20)},
                                   {"data/" + name + ".bin", TestSupport::PatternData::bytes(4, 3 << 20)}};
        if (padded) {
            // Each ends 100 bytes into a piece: the rest of it is padding.
            files.clear();
            for (int part = 0; part < 12; ++part)
                files.append({QStringLiteral("data/part%1.bin").arg(part, 2, 10, QLatin1Char('0')),
                              TestSupport::PatternData::bytes(20 + part, (512 << 10) + 100)});
        }
        const QByteArray torrent = m_seeder.seed(m_dir.filePath(name), name, files, m_http.url("/web/").toString(),
                                                 64 * 1024, QString(), padded);
        if (padded) {
            // Each file followed by its padding.
            QCOMPARE(torrentInfo(torrent).files().num_files(), 2 * files.size());
        }
        auto webSeedGate = std::make_shared<HttpFixtureGate>();
        webSeedGate->close();
        for (const auto &[path, content] : files)
            m_http.route("/web/" + name + "/" + path,
                         HttpFixtureResponse::ok(content).honourRanges().holdAt(0, webSeedGate));
        m_http.route("/" + name + ".torrent", HttpFixtureResponse::ok(torrent));
        const qint64 seededBefore = m_seeder.uploadedBytes();
        Settings::instance()->setFEState("P2PDownloadRate", "8192");
        const auto unlimit = qScopeGuard([] { Settings::instance()->setFEState("P2PDownloadRate", "Maximum"); });
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            name + "|" + TorrentSeeder::digestOf(torrent) + "|" + m_http.url("/" + name + ".torrent").toString(),
            "Game" + name));
        download->start();
        // The torrent file is fetched once the download runs.
        QTRY_VERIFY_WITH_TIMEOUT(download->torrentId() > 0, 30000);
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
        QTRY_VERIFY_WITH_TIMEOUT(entry->getPeerBytes() > 0, 60000);
        webSeedGate->open();
        // What the web seed's server sent so far, by the ranges asked for.
        const auto webSeedServed = [&] {
            qint64 served = 0;
            for (const auto &request : m_http.requests()) {
                if (!request.path().startsWith("/web/" + name + "/"))
                    continue;
                const QList<QByteArray> range = request.header("Range").mid(6).split('-');
                if (range.size() != 2)
                    return qint64(-1);
                served += range.at(1).toLongLong() - range.at(0).toLongLong() + 1;
            }
            return served;
        };
        if (starved) {
            // No timer fires, so no statistics pass runs, until the web seed
            // has served the rest and its connection has ended; the other
            // events (the web seed's answer among them) are handled.
            QDeadlineTimer limit(60000);
            while (!finishedWithoutWebSeed(entry->m_handle) && !limit.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
                QThread::msleep(20);
            }
            QVERIFY(finishedWithoutWebSeed(entry->m_handle));
            // Its connection has closed: what it counted is in, and no more
            // than its server sent.
            entry->logEntryStats();
            QVERIFY2(qint64(entry->getWebSeedBytes()) <= webSeedServed(),
                     qPrintable(QStringLiteral("web seed counted %1, sent %2")
                                    .arg(entry->getWebSeedBytes()).arg(webSeedServed())));
        }
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded(), 90000);
        const qint64 webServed = webSeedServed();
        const float ratio = download->getP2PRatio();
        QVERIFY2(webServed > 0 && ratio > 0 && ratio < 1,
                 qPrintable(QStringLiteral("ratio %1, web seed %2").arg(ratio).arg(webServed)));
        // The seeder counts what it sent once a second.
        const auto seeded = [&] { return double(m_seeder.uploadedBytes() - seededBefore); };
        QTRY_VERIFY2_WITH_TIMEOUT(qAbs(ratio - seeded() / (seeded() + double(webServed))) < 0.1,
                                  qPrintable(QStringLiteral("ratio %1, seeder %2, web seed %3")
                                                 .arg(ratio).arg(seeded()).arg(webServed)),
                                  5000);
    }

    // Peers that end their connection at each step while the game comes
    // from a seeder: half a handshake, right after the handshakes, a second
    // connection from the seeder's address (which the session drops as it
    // attaches it), half a block, and a second real seeder on the seeder's
    // address that keeps offering itself. The client lives on, the files are
    // the seeder's, and the share counts every byte as a peer's.
    void droppedConnections_data()
    {
        using Step = TestSupport::DroppingPeer::Step;
        // From no address: the second seeder.
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("calls");
        QTest::addColumn<bool>("droppedByClient");
        QTest::newRow("half a handshake") << "127.0.0.2" << int(Step::HalfHandshake) << 1 << false;
        QTest::newRow("right after the handshake") << "127.0.0.3" << int(Step::Handshake) << 1 << false;
        // One after another, as a peer that keeps calling does.
        QTest::newRow("second connection from the seeder's address")
            << "127.0.0.1" << int(Step::Handshake) << 5 << true;
        QTest::newRow("in the middle of a block") << "127.0.0.4" << int(Step::HalfBlock) << 1 << false;
        QTest::newRow("second seeder on the seeder's address") << QString() << 0 << 0 << false;
    }
    void droppedConnections()
    {
        using TestSupport::DroppingPeer;
        QFETCH(QString, from);
        QFETCH(int, step);
        QFETCH(int, calls);
        QFETCH(bool, droppedByClient);
        const QString identifier = "GameDropped" + QString::number(++m_droppedRuns);
        const TorrentSeeder::Files files{{"dropped.exe", TestSupport::PatternData::bytes(7, 2 << 20)}};
        TorrentSeeder seeder;
        const QByteArray torrent = seeder.seed(m_dir.filePath(identifier), identifier, files);
        // 128 KiB/s until the peers have taken their steps.
        Settings::instance()->setFEState("P2PDownloadRate", "1024");
        const auto unlimit = qScopeGuard([] { Settings::instance()->setFEState("P2PDownloadRate", "Maximum"); });
        m_http.route("/" + identifier + ".torrent", HttpFixtureResponse::ok(torrent));
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            "d|" + TorrentSeeder::digestOf(torrent) + "|" + m_http.url("/" + identifier + ".torrent").toString(),
            identifier));
        download->start();
        // Offered once the client has the torrent: a seeder turned away
        // waits a minute before it calls again.
        QTRY_VERIFY_WITH_TIMEOUT(download->torrentId() > 0, 30000);
        const quint16 port = TorrentManager::instance()->session().listen_port();
        seeder.connectTo(port);
        QTRY_VERIFY_WITH_TIMEOUT(seeder.sending(), 30000);

        const lt::torrent_info info = torrentInfo(torrent);
        const QByteArray infoHash = QByteArray::fromStdString(info.info_hashes().v1.to_string());
        for (int call = 0; call < calls; ++call) {
            DroppingPeer peer(DroppingPeer::Step(step), QHostAddress(from), infoHash, info.num_pieces());
            peer.connectTo(port);
            QTRY_VERIFY_WITH_TIMEOUT(peer.ended(), 30000);
            QCOMPARE(peer.droppedByClient(), droppedByClient);
        }
        if (from.isEmpty()) {
            TorrentSeeder second;
            const QByteArray same = second.seed(m_dir.filePath(identifier + "-second"), identifier, files);
            QVERIFY(torrentInfo(same).info_hashes() == info.info_hashes());
            second.connectTo(port);
            // It offers itself every 300 ms while the client takes another
            // 256 KiB, from whichever seeder holds the address.
            const qint64 had = download->getDownloadedBytes();
            QTRY_VERIFY_WITH_TIMEOUT(download->getDownloadedBytes() - had >= 256 * 1024, 30000);
        }
        QVERIFY(!download->isDownloaded());

        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded(), 60000);
        const QString folder = Settings::instance()->getDownloadDirForGame(identifier) + "/" + identifier + "/";
        QCOMPARE(TorrentSeeder::fileContent(folder + "dropped.exe"), files.at(0).second);
        QCOMPARE(download->getP2PRatio(), 1.0f);
        download.reset();
        waitUntilSessionEmpty();
    }

    // Another program at work on the download folder while the torrent
    // runs. Each case ends, within a bound, in a failure with its text or in
    // a finished download whose files equal the source; never in "done"
    // with other bytes, never in a stall. The first file fills two pieces of
    // its own, so that it can be complete before it is removed.
    void changedOnDisk_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failureKey");
        QTest::addColumn<bool>("mayFinish");
        const QString noWrite = "download_start_failed_download_file_no_write_access";
        // Filled after more than a MiB was written: the download had started.
        QTest::newRow("disk filled by another program")
            << "fill" << "download_failed_disk_filled" << false;
        QTest::newRow("file system made read-only") << "readOnly" << noWrite << false;
        QTest::newRow("file removed") << "remove" << noWrite << true;
        QTest::newRow("finished file removed") << "removeFinished" << QString() << true;
        QTest::newRow("folder removed") << "removeFolder" << noWrite << true;
        QTest::newRow("file truncated") << "truncate" << noWrite << true;
        // The link's target lies outside the download folder and must keep its bytes.
        QTest::newRow("file replaced by a link") << "link" << noWrite << false;
        QTest::newRow("file replaced by a hard link") << "hardLink" << noWrite << false;
        // The files being written are kept open: their folder swapped for a
        // link to another must still be refused, and the other keep nothing.
        QTest::newRow("folder replaced by a link") << "folderLink" << noWrite << false;
    }
    void changedOnDisk()
    {
        QFETCH(QString, change);
        QFETCH(QString, failureKey);
        QFETCH(bool, mayFinish);
        const TorrentSeeder::Files files{{"first.bin", TestSupport::PatternData::bytes(5, 32 * 1024)},
                                         {"setup.exe", TestSupport::PatternData::bytes(6, 1536 * 1024)},
                                         {"data/b.bin", TestSupport::PatternData::bytes(7, 1536 * 1024)}};
        if (m_changed.isEmpty()) {
            m_changed = m_seeder.seed(m_dir.filePath("changed"), "changed", files, m_http.url("/changed/").toString());
            for (const auto &[path, content] : files)
                m_http.route("/changed/changed/" + path, HttpFixtureResponse::ok(content).honourRanges());
            m_http.route("/changed.torrent", HttpFixtureResponse::ok(m_changed));
        }
        const QString identifier = "GameChanged" + change;
        const QString folder = Settings::instance()->getDownloadDirForGame(identifier);
        const bool mounted = change == "fill" || change == "readOnly";
        if (mounted)
            QVERIFY(mountTmpfs(folder, 8 << 20));
        const auto unmount = qScopeGuard([&] {
            if (mounted)
                run("umount", {"-l", folder});
        });
        // Slow enough to be changed halfway (256 KiB/s).
        Settings::instance()->setFEState("P2PDownloadRate", "2048");
        const auto unlimit = qScopeGuard([] { Settings::instance()->setFEState("P2PDownloadRate", "Maximum"); });
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            "changed|" + TorrentSeeder::digestOf(m_changed) + "|" + m_http.url("/changed.torrent").toString(),
            identifier));
        QSignalSpy errors(download.get(), &Download::error);
        download->start();
        const QString game = folder + "/changed/";
        // A file of the user's elsewhere.
        const QString outside = m_dir.filePath("outside-" + change);
        const QByteArray userBytes = TestSupport::PatternData::bytes(11, 4096);
        QVERIFY(writeFile(outside, userBytes));
        const QString outsideFolder = m_dir.filePath("outside-folder-" + change);
        QVERIFY(QDir().mkpath(outsideFolder));
        if (change == "removeFinished") {
            // Finished once its pieces are checked, not when its last bytes
            // are on disk: a piece hashed after the removal finds its file
            // gone, a change made while the file was written.
            const auto finished = [&download] {
                TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
                if (!entry || !entry->m_handle.is_valid())
                    return false;
                std::vector<std::int64_t> progress;
                entry->m_handle.file_progress(progress, lt::torrent_handle::piece_granularity);
                return !progress.empty() && progress.front() == 32 * 1024;
            };
            QTRY_VERIFY_WITH_TIMEOUT(finished(), 60000);
            QCOMPARE(TorrentSeeder::fileContent(game + "first.bin"), files.at(0).second);
        } else
            QTRY_VERIFY_WITH_TIMEOUT(download->getDownloadedBytes() > (1 << 20), 60000);
        if (change == "folderLink")
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(game + "data/b.bin"), 60000);
        QVERIFY(!download->isDownloaded());
        if (change == "fill") {
            QFile filler(folder + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            while (filler.write(QByteArray(64 * 1024, 'f')) > 0) {
            }
        } else if (change == "readOnly") {
            // A file open for writing holds its file system writable: the
            // torrent lets its files go while paused, and meets the
            // read-only file system when it writes again.
            TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
            QVERIFY(entry);
            entry->pause();
            QTRY_VERIFY_WITH_TIMEOUT(run("mount", {"-o", "remount,ro", folder}), 30000);
            QVERIFY(!QFile(folder + "/probe").open(QIODevice::WriteOnly));
            QVERIFY(entry->resume());
        } else if (change == "remove") {
            QVERIFY(QFile::remove(game + "setup.exe"));
        } else if (change == "removeFinished") {
            QVERIFY(QFile::remove(game + "first.bin"));
        } else if (change == "removeFolder") {
            // The session may make a file in it while it goes: removed again.
            QTRY_VERIFY_WITH_TIMEOUT(QDir(folder).removeRecursively(), 10000);
        } else if (change == "link" || change == "hardLink") {
            // Made beside it and renamed over it in one step: a write between a
            // removal and the link would meet a missing file instead.
            const QString swap = game + "setup.exe.swap";
            if (change == "link")
                QVERIFY(QFile::link(outside, swap));
            else
                QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(swap).constData()), 0);
            QCOMPARE(::rename(QFile::encodeName(swap).constData(), QFile::encodeName(game + "setup.exe").constData()),
                     0);
        } else if (change == "folderLink") {
            // The link made beside it and exchanged with it in one step.
            const QByteArray swap = QFile::encodeName(game + "data.swap");
            QVERIFY(QFile::link(outsideFolder, game + "data.swap"));
            QCOMPARE(::renameat2(AT_FDCWD, swap.constData(), AT_FDCWD, QFile::encodeName(game + "data").constData(),
                                 RENAME_EXCHANGE),
                     0);
        } else {
            QVERIFY(QFile::resize(game + "setup.exe", 1000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded() || download->isFailed(), 60000);
        if (download->isDownloaded()) {
            QVERIFY2(mayFinish, "finished");
            for (const auto &[path, content] : files)
                QVERIFY2(TorrentSeeder::fileContent(game + path) == content, qPrintable(path));
            QCOMPARE(TorrentSeeder::fileContent(DownloadTorrent::getResumeFilename(identifier)), m_changed);
        } else {
            QVERIFY2(!failureKey.isEmpty(), "failed");
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors.first().first().toString(), failureKey);
            // One line tells why, however many writes were queued.
            const QList<LogCapture::Line> lines = log.lines();
            const QString fileError = QStringLiteral("libtorrent Alert (Type: %1)").arg(lt::file_error_alert::alert_type);
            const auto isFileError = [&fileError](const LogCapture::Line &line) {
                return line.level == QLatin1String("ERROR") && line.message.startsWith(fileError);
            };
            QStringList fileErrors;
            for (const LogCapture::Line &line : lines) {
                if (isFileError(line))
                    fileErrors << line.message;
            }
            QVERIFY2(fileErrors.size() == 1, qPrintable(fileErrors.join(" || ")));
        }
        QCOMPARE(TorrentSeeder::fileContent(outside), userBytes);
        QVERIFY(QDir(outsideFolder).isEmpty());
        download.reset();
        waitUntilSessionEmpty();
    }

    // A running torrent with neither a peer nor a new byte fails once the
    // stall limit has passed, rather than showing a fixed share for ever.
    void stallFails()
    {
        const QByteArray lonely =
            TorrentSeeder::makeTorrent(m_dir.filePath("lonely"), "lonely", {{"lonely.exe", "nobody seeds this"}});
        m_http.route("/lonely.torrent", HttpFixtureResponse::ok(lonely));
        DownloadTorrent::setStallLimit(2000);
        const auto restore = qScopeGuard([] { DownloadTorrent::setStallLimit(10 * 60 * 1000); });
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            "n|" + TorrentSeeder::digestOf(lonely) + "|" + m_http.url("/lonely.torrent").toString(), "GameLonely"));
        QSignalSpy errors(download.get(), &Download::error);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), 60000);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("download_failed_or_aborted"));
        QVERIFY(errorStartingWith(log, "No peer and no progress for "));
        QVERIFY(download->isResumable());
        download.reset();
        waitUntilSessionEmpty();
    }

    void badReference_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::newRow("two fields") << "name|DIGEST";
        QTest::newRow("one field") << "name";
        QTest::newRow("empty") << "";
    }
    void badReference()
    {
        QFETCH(QString, reference);
        LogCapture log;
        DownloadTorrent download(reference, "GameBad");
        QVERIFY(log.contains("ERROR", "Torrent reference parse error: " + reference));
        QCOMPARE(download.torrentId(), qint64(0));
        download.start();
        QTest::qWait(300);
        QVERIFY(!download.isStarted()); // stays in "tryStart"
        QVERIFY(!download.tryStart());
        QVERIFY(!download.tryPause());
        QVERIFY(!download.tryResume());
        QCOMPARE(download.getP2PRatio(), 0.0f);
    }

    // An entry that gave up fetching fails the download; the "try"
    // operations then reach nothing, and a tick reports 0, not NaN.
    void givenUpEntry()
    {
        m_http.route("/missing.torrent", HttpFixtureResponse::status(404));
        DownloadTorrent download("n|D|" + m_http.url("/missing.torrent").toString(), "GameMissing");
        QSignalSpy progress(&download, &Download::progress);
        download.start();
        QTRY_VERIFY_WITH_TIMEOUT(download.isFailed(), 20000);
        QCOMPARE(m_http.requests("/missing.torrent").size(), 3);
        QVERIFY(download.tryPause());
        QVERIFY(download.tryResume());
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 30000);
        QCOMPARE(progress.last().at(0).toFloat(), 0.0f);
        QVERIFY(download.tryPause());
    }

    // The share of bytes from other peers rather than web seeds; after the
    // torrent is gone, the last share stays.
    void p2pRatio_data()
    {
        QTest::addColumn<quint64>("web");
        QTest::addColumn<quint64>("peers");
        QTest::addColumn<float>("expected");
        QTest::newRow("300 web, 100 peers") << quint64(300) << quint64(100) << 0.25f;
        QTest::newRow("nothing") << quint64(0) << quint64(0) << 0.0f;
        QTest::newRow("peers only") << quint64(0) << quint64(50) << 1.0f;
    }
    void p2pRatio()
    {
        QFETCH(quint64, web);
        QFETCH(quint64, peers);
        QFETCH(float, expected);
        const QString identifier = "GameRatio" + QString::number(++m_ratioRuns);
        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath(identifier), identifier,
                                                              {{"r.exe", identifier.toUtf8()}});
        DownloadTorrent::getDownloadDir(identifier, true);
        QVERIFY(writeFile(DownloadTorrent::getResumeFilename(identifier), torrent));
        DownloadTorrent download("n|" + TorrentSeeder::digestOf(torrent) + "|http://127.0.0.1:1/none", identifier);
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download.torrentId());
        QVERIFY(entry);
        // Paused, so no connection of the statistics pass overwrites these.
        entry->m_mapWebSeedBytes[TorrentEntry::PeerId{'w'}] = web;
        entry->m_mapPeerBytes[TorrentEntry::PeerId{'p'}] = peers;
        QCOMPARE(download.getP2PRatio(), expected);
        download.abort();
        QCOMPARE(download.torrentId(), qint64(0));
        QCOMPARE(download.getP2PRatio(), expected);
    }

    void folders()
    {
        QCOMPARE(DownloadTorrent::getDownloadDir("GameNone", false), QString());
        QCOMPARE(DownloadTorrent::getResumeFilename("GameNone"), QStringLiteral("/Download__GameNone.vlxp2p"));
        LogCapture log;
        DownloadTorrent::deleteFiles("GameNone");
        QVERIFY(addedToRemover(log).isEmpty());
        const QString made = DownloadTorrent::getDownloadDir("GameNone", true);
        QCOMPARE(made, Settings::instance()->getDownloadDirForGame("GameNone"));
        QVERIFY(QFileInfo(made).isDir());
    }

private:
    // The session's own report that it could not write the torrent's files.
    static bool fileErrorLogged(const LogCapture &log)
    {
        return errorStartingWith(log, QStringLiteral("libtorrent Alert (Type: %1)").arg(lt::file_error_alert::alert_type));
    }

    // A download failed for want of space on the file system mounted over the
    // folder: one error with the key, its torrent paused and resumable; then
    // the download, its torrent and the mount are gone.
    void checkDiskSpaceFailure(std::unique_ptr<DownloadTorrent> &download, const QSignalSpy &errors, const QString &key,
                               const LogCapture &log, const QString &folder)
    {
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), key);
        QVERIFY(errorStartingWith(log, "Not enough disk space for the torrent: "));
        QVERIFY(!fileErrorLogged(log));
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
        QVERIFY(entry->isPaused());
        QVERIFY(bool(entry->m_handle.flags() & lt::torrent_flags::paused));
        QVERIFY(download->isResumable());
        download.reset();
        waitUntilSessionEmpty();
        QVERIFY(run("umount", {folder}));
    }

    // The next download of the same torrent must not find it still there.
    void waitUntilSessionEmpty()
    {
        QTRY_VERIFY_WITH_TIMEOUT(TorrentManager::instance()->session().get_torrents().empty(), 30000);
    }

    QString reference() const
    {
        // A fourth field is ignored.
        return "game|" + QString::fromLatin1(TorrentSeeder::digestOf(m_torrent)) + "|" + m_http.url("/game.torrent").toString()
            + "|extra";
    }

    QTemporaryDir m_dir;
    HttpFixtureServer m_http;
    TorrentSeeder m_seeder;
    TorrentSeeder::Files m_files;
    QByteArray m_torrent;
    QByteArray m_changed;
    int m_ratioRuns = 0;
    int m_killRuns = 0;
    int m_droppedRuns = 0;
};

// Mounts of its own as well, for file systems too small or read-only.
VLX_PRIVATE_SCOPE_TEST_MAIN(TestDownloadTorrent, TestSupport::PrivateNetwork::Scope::NetworkMountsAndProcesses)

#include "tst_downloadtorrent.moc"
