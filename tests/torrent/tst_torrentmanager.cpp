#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/torrent/ManagerPasses.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/TorrentEntry.h"
#include "torrent/TorrentManager.h"

#include <QtTest>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>

#include <limits>
#include <memory>
#include <optional>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::TorrentSeeder;

Q_DECLARE_METATYPE(QList<TestSupport::HttpFixtureResponse>)

namespace {

lt::torrent_status statusOf(TorrentEntry *entry)
{
    return entry->m_handle.status(lt::status_flags_t{});
}

// The global class, set through the settings, keeps its limit one below the
// top of the int range.
int classLimit(int limit)
{
    return limit == std::numeric_limits<int>::max() ? limit - 1 : limit;
}

// Runs torrent_setup_probe in the mode, with a registry of its own; its
// lines once it has ended well.
bool runSetupProbe(const QString &mode, int timeoutMs, QStringList *lines)
{
    QTemporaryDir registry;
    if (!registry.isValid())
        return false;
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VLX_REGISTRY_ROOT", registry.path());
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(TestSupport::TestPrograms::path(QStringLiteral("torrent_setup_probe")), {mode});
    if (!probe.waitForFinished(timeoutMs) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        qWarning("torrent_setup_probe %s ended with %d", qPrintable(mode), probe.exitCode());
        return false;
    }
    *lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return true;
}

int indexOf(const QStringList &lines, const QString &start, int from = 0)
{
    for (int i = from; i < lines.size(); ++i) {
        if (lines.at(i).startsWith(start))
            return i;
    }
    return -1;
}

// A write lease on a file the test makes, so that a write that opens it
// waits until the lease is given up (or the kernel breaks it, after
// /proc/sys/fs/lease-break-time).
class FileLease
{
public:
    explicit FileLease(const QString &file)
        : m_fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)),
          // The lease's holder is told of a breaker by SIGIO, which would end it.
          m_signalHandler(::signal(SIGIO, SIG_IGN))
    {
    }
    ~FileLease()
    {
        release();
        ::close(m_fd);
        ::signal(SIGIO, m_signalHandler);
    }
    FileLease(const FileLease &) = delete;
    FileLease &operator=(const FileLease &) = delete;

    // Refused while another descriptor of the file is open.
    bool take() { return m_fd >= 0 && ::fcntl(m_fd, F_SETLEASE, F_WRLCK) == 0; }
    bool release() { return m_fd >= 0 && ::fcntl(m_fd, F_SETLEASE, F_UNLCK) == 0; }

private:
    int m_fd;
    sighandler_t m_signalHandler;
};

} // namespace

// The product's manager listens on the fixed ports 6881-6889: the whole
// program runs in a private network (see main), with one manager for all of
// its tests. Fresh managers are the set-up probe's.
class TestTorrentManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        ClientStartup::applyIdentity();
        QVERIFY(ClientStartup::initCrypto());
        QCoreApplication::setApplicationName(QStringLiteral("Velmorine\tLive "));
        QVERIFY(TorrentManager::instance()->session().is_listening());
        QCOMPARE(TorrentManager::instance(), TorrentManager::instance());
        QVERIFY(m_dir.isValid());
        QVERIFY(m_http.listen());
    }

    // Byte for byte from the loopback seeder; the removal's handler runs once,
    // in the alert pass that takes the session's removal notice.
    void downloadsFromSeederAndRemovesOnNotice()
    {
        LogCapture log;
        const QByteArray setup = TestSupport::PatternData::bytes(0, 300 * 1024 + 17);
        const QByteArray data = TestSupport::PatternData::bytes(7, 100 * 1024);
        const QByteArray torrent = m_seeder.seed(seedRoot(), QStringLiteral("game"),
                                                 {{"setup.exe", setup}, {"data/a.bin", data}});
        m_seeder.connectTo(manager()->session().listen_port());

        const qint64 id = manager()->addFromData(downloadRoot(), torrent, TorrentSeeder::digestOf(torrent));
        QCOMPARE(id, qint64(1)); // the first entry of the process
        TorrentEntry *entry = manager()->findEntry(id);
        QVERIFY(entry);
        QCOMPARE(entry->m_setFiles, (QStringList{"game/setup.exe", "game/data/a.bin"}));
        QCOMPARE(entry->m_strTorrentData, torrent);
        entry->resume();
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(entry).is_finished, 60000);
        // The last writes may reach the file just after the torrent counts as finished.
        QTRY_COMPARE_WITH_TIMEOUT(TorrentSeeder::fileContent(downloadRoot() + "/game/setup.exe"), setup, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(TorrentSeeder::fileContent(downloadRoot() + "/game/data/a.bin"), data, 30000);

        int handled = 0;
        manager()->removeTorrent(id, [&handled] { ++handled; });
        QCOMPARE(handled, 0);
        QVERIFY(manager()->findEntry(id)); // until the session confirms
        QTRY_COMPARE_WITH_TIMEOUT(handled, 1, 20000);
        QVERIFY(!manager()->findEntry(id));
        QVERIFY(passesRun(log, 2));
        QCOMPARE(handled, 1);
        const QStringList lines = log.leveledMessages(QStringLiteral("TorrentManager"));
        const int notice = indexOf(lines, QStringLiteral("DEBUG libtorrent Alert (Type: %1)")
                                              .arg(lt::torrent_removed_alert::alert_type));
        QVERIFY2(notice >= 0, qPrintable(lines.join('\n')));
        QVERIFY(indexOf(lines, QStringLiteral("DEBUG Processing removed alert for entry 1"), notice) > notice);
        // Files stay.
        QCOMPARE(TorrentSeeder::fileContent(downloadRoot() + "/game/setup.exe"), setup);
    }

    // A removal asked for while a write is still under way: the removal's
    // handler waits for the write to land, and meanwhile the GUI thread's
    // calls into the session (status, the statistics passes) still answer.
    // The write is held up by a lease on the file, which keeps its opening
    // waiting until the lease is given up (or the kernel breaks it, after
    // /proc/sys/fs/lease-break-time: a call that waited for the write would
    // return only then, with the lease gone).
    void removalWaitsForTheWrites()
    {
        LogCapture log;
        const QByteArray data = TestSupport::PatternData::bytes(5, 10000);
        const QByteArray torrent = m_seeder.seed(seedRoot(), QStringLiteral("held"), {{"held.bin", data}});
        const qint64 id = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        TorrentEntry *entry = manager()->findEntry(id);
        QVERIFY(entry);
        entry->pause();
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(entry).state, lt::torrent_status::downloading, 20000);
        // The session makes the file at its first write, which then opens
        // the file made here.
        const QString file = downloadRoot() + "/held/held.bin";
        QVERIFY(QDir().mkpath(downloadRoot() + "/held"));
        FileLease lease(file);
        QTRY_VERIFY_WITH_TIMEOUT(lease.take(), 20000);

        m_seeder.connectTo(manager()->session().listen_port());
        entry->resume();
        QTRY_VERIFY_WITH_TIMEOUT(aThreadWaitsIn("__break_lease"), 60000);
        QVERIFY(!statusOf(entry).is_finished);
        QVERIFY(passesRun(log, 2));
        QVERIFY(aThreadWaitsIn("__break_lease"));
        // Shared: the handler may run after a failed check has left the test.
        const auto written = std::make_shared<std::optional<QByteArray>>();
        manager()->removeTorrent(id, [written, file] { *written = TorrentSeeder::fileContent(file); });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("DEBUG", QStringLiteral("Processing removed alert for entry %1").arg(id)),
                                 20000);
        QVERIFY(!written->has_value());

        QVERIFY(lease.release());
        QTRY_VERIFY_WITH_TIMEOUT(written->has_value(), 20000);
        QCOMPARE(written->value(), data);
    }

    // The writes queued when a torrent leaves the session still run, and
    // fail here (their file was moved away meanwhile): by the time their file
    // errors are read the torrent is gone, and no download has failed. They
    // reach the log at DEBUG, not as ERROR lines. The first write is held up
    // by a lease on its file, so that the others queue behind it.
    void fileErrorsOfALeftTorrent()
    {
        LogCapture log;
        const QByteArray data = TestSupport::PatternData::bytes(7, 5 * 16 * 1024);
        const QByteArray torrent = m_seeder.seed(seedRoot(), QStringLiteral("left"), {{"left.bin", data}});
        const qint64 id = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        TorrentEntry *entry = manager()->findEntry(id);
        QVERIFY(entry);
        entry->pause();
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(entry).state, lt::torrent_status::downloading, 20000);
        const QString file = downloadRoot() + "/left/left.bin";
        QVERIFY(QDir().mkpath(downloadRoot() + "/left"));
        FileLease lease(file);
        QTRY_VERIFY_WITH_TIMEOUT(lease.take(), 20000);

        m_seeder.connectTo(manager()->session().listen_port());
        entry->resume();
        QTRY_VERIFY_WITH_TIMEOUT(aThreadWaitsIn("__break_lease"), 60000);
        // Every block has come: the writes wait behind the held one.
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(entry).total_payload_download >= data.size(), 60000);
        QVERIFY(QFile::rename(file, file + ".moved"));
        bool removed = false;
        manager()->removeTorrent(id, [&removed] { removed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("DEBUG", QStringLiteral("Processing removed alert for entry %1").arg(id)),
                                 20000);
        QVERIFY(lease.release());
        QTRY_VERIFY_WITH_TIMEOUT(removed, 30000);

        const QString fileError = QStringLiteral("libtorrent Alert (Type: %1)").arg(lt::file_error_alert::alert_type);
        QStringList told;
        QStringList followed;
        for (const LogCapture::Line &line : log.lines()) {
            if (line.message.startsWith(fileError))
                (line.level == QLatin1String("DEBUG") ? followed : told) << line.level + " " + line.message;
        }
        QVERIFY2(told.isEmpty(), qPrintable(told.join(" || ")));
        QVERIFY(!followed.isEmpty());
    }

    // A refused addition answers 0 and takes no id.
    void refusedAdditions_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("digest");
        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath("refused"), "r", {{"f", "x"}});
        QTest::newRow("not a torrent, no digest") << QByteArray("not bencoded") << QByteArray();
        QTest::newRow("another digest") << torrent << TorrentSeeder::digestOf("other");
        QTest::newRow("digest in small letters") << torrent << TorrentSeeder::digestOf(torrent).toLower();
    }
    void refusedAdditions()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, digest);
        const qint64 before = nextId();
        QCOMPARE(manager()->addFromData(downloadRoot(), bytes, digest), qint64(0));
        QCOMPARE(nextId(), before + 1);
    }

    void duplicateIsRefused()
    {
        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath("dup"), "d", {{"f", "y"}});
        const qint64 first = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        QVERIFY(first > 0);
        QCOMPARE(manager()->addFromData(downloadRoot(), torrent, QByteArray()), qint64(0));
        bool handled = false;
        manager()->removeTorrent(first, [&handled] { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 20000);
        QCOMPARE(nextId(), first + 2);
    }

    // The torrent of a failed download is still in the session when the
    // next download of the game adds it again: the new entry waits for the
    // earlier one to leave instead of being refused, then runs as it was
    // asked to meanwhile. A torrent still in use stays refused.
    void additionWaitsForTheLeavingTorrent_data()
    {
        QTest::addColumn<bool>("removalRequested");
        QTest::addColumn<bool>("overHttp");
        QTest::newRow("removal under way") << true << false;
        QTest::newRow("download failed, removal to come") << false << false;
        QTest::newRow("fetched over HTTP, removal to come") << false << true;
    }
    void additionWaitsForTheLeavingTorrent()
    {
        QFETCH(bool, removalRequested);
        QFETCH(bool, overHttp);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_').remove(',');
        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath(tag), "l", {{"f", tag.toUtf8()}});
        LogCapture log;
        const qint64 first = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        QVERIFY(first > 0);
        // Shared: the handler may run after a failed check has left the test.
        const auto firstRemoved = std::make_shared<bool>(false);
        if (removalRequested)
            manager()->removeTorrent(first, [firstRemoved] { *firstRemoved = true; });
        else
            manager()->findEntry(first)->retire();
        qint64 second = 0;
        if (overHttp) {
            const QString path = "/" + tag + ".torrent";
            m_http.route(path, HttpFixtureResponse::ok(torrent));
            second = manager()->addFromHttp(downloadRoot(), m_http.url(path).toEncoded(),
                                            TorrentSeeder::digestOf(torrent));
            QVERIFY(second > first);
            QSignalSpy available(manager()->findEntry(second), &TorrentEntry::dataAvailable);
            QSignalSpy failed(manager()->findEntry(second), &TorrentEntry::failed);
            QTRY_COMPARE_WITH_TIMEOUT(available.size() + failed.size(), 1, 20000);
            QCOMPARE(failed.size(), 0);
        } else {
            second = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        }
        QVERIFY(second > first);
        QPointer<TorrentEntry> waiting = manager()->findEntry(second);
        QVERIFY(waiting->isWaitingForRemoval());
        QVERIFY(!waiting->m_handle.is_valid());
        QCOMPARE(waiting->m_strTorrentData, torrent);
        QVERIFY(waiting->resume());
        if (!removalRequested) {
            // Still there: nothing joins the session before it leaves.
            QVERIFY(passesRun(log, 3));
            QVERIFY(!waiting->m_handle.is_valid());
            manager()->removeTorrent(first, [firstRemoved] { *firstRemoved = true; });
        }
        QTRY_VERIFY_WITH_TIMEOUT(*firstRemoved, 20000);
        QVERIFY(waiting);
        QVERIFY(waiting->m_handle.is_valid());
        QVERIFY(!waiting->isWaitingForRemoval());
        // Resumed while it waited: the session's queue starts it.
        QVERIFY(bool(waiting->m_handle.flags() & lt::torrent_flags::auto_managed));
        QTRY_VERIFY_WITH_TIMEOUT(!(waiting->m_handle.flags() & lt::torrent_flags::paused), 20000);
        QVERIFY(!log.contains("ERROR", "Torrent refused by the session: torrent already exists in session"));
        // In use, not leaving: a second addition is refused as before.
        QCOMPARE(manager()->addFromData(downloadRoot(), torrent, QByteArray()), qint64(0));
        removeAndWait(second);
    }

    void addFromFile()
    {
        LogCapture log;
        const QString missing = m_dir.filePath("missing.torrent");
        QCOMPARE(manager()->addFromFile(downloadRoot(), missing, QByteArray()), qint64(0));
        QVERIFY(log.contains("ERROR", "Torrent file does not exist '" + missing + "'"));
        // A folder exists but gives no bytes.
        QCOMPARE(manager()->addFromFile(downloadRoot(), m_dir.path(), QByteArray()), qint64(0));

        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath("file"), "f", {{"f", "z"}});
        const QString path = m_dir.filePath("f.torrent");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(torrent);
        file.close();
        QCOMPARE(manager()->addFromFile(downloadRoot(), path, TorrentSeeder::digestOf("other")), qint64(0));
        const qint64 id = manager()->addFromFile(downloadRoot(), path, TorrentSeeder::digestOf(torrent));
        QVERIFY(id > 0);
        QCOMPARE(manager()->findEntry(id)->m_strTorrentData, torrent);
        removeAndWait(id);
    }

    // Every failed GET counts, and so does a file with another digest; only
    // a match starts the count again.
    void fetchAttempts_data()
    {
        QTest::addColumn<QList<HttpFixtureResponse>>("answers");
        QTest::addColumn<bool>("gaveUp");
        QTest::addColumn<int>("gets");
        const HttpFixtureResponse error = HttpFixtureResponse::status(500);
        const HttpFixtureResponse wrong = HttpFixtureResponse::ok("another file");
        const HttpFixtureResponse right = HttpFixtureResponse::ok(fetchedTorrent());
        QTest::newRow("three failures") << QList<HttpFixtureResponse>{error, error, error, right} << true << 3;
        QTest::newRow("wrong files count") << QList<HttpFixtureResponse>{wrong, error, wrong, right} << true << 3;
        QTest::newRow("third attempt matches") << QList<HttpFixtureResponse>{error, wrong, right} << false << 3;
    }
    void fetchAttempts()
    {
        QFETCH(QList<HttpFixtureResponse>, answers);
        QFETCH(bool, gaveUp);
        QFETCH(int, gets);
        LogCapture log;
        const QString path = "/" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        m_http.routeSequence(path, answers);
        const qint64 id = manager()->addFromHttp(downloadRoot(), m_http.url(path).toEncoded(),
                                                 TorrentSeeder::digestOf(fetchedTorrent()));
        TorrentEntry *entry = manager()->findEntry(id);
        QSignalSpy failed(entry, &TorrentEntry::failed);
        QSignalSpy available(entry, &TorrentEntry::dataAvailable);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size() + available.size(), 1, 20000);
        QCOMPARE(failed.size(), gaveUp ? 1 : 0);
        QCOMPARE(m_http.requests(path).size(), gets);
        // The give-up tells the last attempt's reason; the download's failure
        // carries it on its ERROR line.
        QCOMPARE(log.messages().filter(QRegularExpression("^Torrent file fetch 3 of 3 failed: .+; giving up$")).size(),
                 gaveUp ? 1 : 0);
        QCOMPARE(entry->fetchFailure().startsWith("torrent file not fetched in 3 attempts: "), gaveUp);
        // Without a torrent, pausing and resuming reach nothing.
        entry->pause();
        entry->resume();
        QVERIFY(passesRun(log, 2));
        QCOMPARE(m_http.requests(path).size(), gets);
        QCOMPARE(failed.size(), gaveUp ? 1 : 0);
        if (gaveUp) {
            // Nothing in the session to wait for: it goes at once.
            bool handled = false;
            manager()->removeTorrent(id, [&handled] { handled = true; });
            QVERIFY(!manager()->findEntry(id));
            QVERIFY(passesRun(log, 2));
            QVERIFY(!handled);
        } else {
            removeAndWait(id);
        }
    }

    void pauseWhileFetching_data()
    {
        QTest::addColumn<bool>("resumeToo");
        QTest::newRow("pause") << false;
        QTest::newRow("pause, then resume") << true;
    }
    void pauseWhileFetching()
    {
        QFETCH(bool, resumeToo);
        const QString path = resumeToo ? "/resumed.torrent" : "/paused.torrent";
        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath(path.mid(1)), "p", {{"f", path.toUtf8()}});
        m_http.route(path, HttpFixtureResponse::ok(torrent).delay(200));
        const qint64 id = manager()->addFromHttp(downloadRoot(), m_http.url(path).toEncoded(), TorrentSeeder::digestOf(torrent));
        TorrentEntry *entry = manager()->findEntry(id);
        QSignalSpy available(entry, &TorrentEntry::dataAvailable);
        entry->pause();
        if (resumeToo)
            entry->resume();
        QTRY_COMPARE_WITH_TIMEOUT(available.size(), 1, 20000);
        const lt::torrent_flags_t flags = entry->m_handle.flags();
        // A pause that stands keeps it paused and out of the session's
        // automatic management; after a resume the session may start it
        // whenever its queue allows, so only the management is certain.
        QCOMPARE(bool(flags & lt::torrent_flags::auto_managed), resumeToo);
        if (!resumeToo)
            QVERIFY(bool(flags & lt::torrent_flags::paused));
        removeAndWait(id);
    }

    void removeWhileFetching()
    {
        m_http.route("/stalled.torrent", HttpFixtureResponse::ok("x").stallAfterHeaders());
        const qint64 id = manager()->addFromHttp(downloadRoot(), m_http.url("/stalled.torrent").toEncoded(), "D");
        QTRY_COMPARE_WITH_TIMEOUT(m_http.requests("/stalled.torrent").size(), 1, 30000);
        bool handled = false;
        LogCapture log;
        manager()->removeTorrent(id, [&handled] { handled = true; });
        QVERIFY(!manager()->findEntry(id));
        QVERIFY(passesRun(log, 2));
        QVERIFY(!handled);
        // An unknown id is only logged.
        manager()->removeTorrent(id, [&handled] { handled = true; });
        QVERIFY(log.contains("WARN", QStringLiteral("No torrent %1 to remove").arg(id)));
    }

    // The files are handed over last added first; the list stays, empty.
    void deletionFiles()
    {
        LogCapture log;
        const QString id = QStringLiteral("Game_del");
        for (const char *name : {"a", "b", "c"})
            manager()->addDeletionFile(id, m_dir.filePath(name));
        manager()->deleteFiles(id);
        QStringList added;
        for (const QString &message : log.messages()) {
            if (message.startsWith("added file "))
                added.append(message.mid(11));
        }
        QCOMPARE(added, (QStringList{m_dir.filePath("c"), m_dir.filePath("b"), m_dir.filePath("a")}));
        log.clear();
        manager()->deleteFiles(id);
        QVERIFY(log.contains("DEBUG", "No files to delete"));
        QVERIFY(!log.contains(QStringLiteral("added file ") + m_dir.filePath("a")));
    }

    // What the page stores reaches the session at once, read back from it.
    // Limits apply to local and loopback peers as well (both peer classes).
    void settingsFromThePage_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("expected");
        const int most = std::numeric_limits<int>::max();
        QTest::newRow("download rate in 128-byte units") << "DownloadRate" << "1" << "100" << "download" << 12800;
        QTest::newRow("download Maximum in any case") << "DownloadRate" << "1" << "maXimum" << "download" << 0;
        QTest::newRow("download not a number") << "DownloadRate" << "1" << "fast" << "download" << 0;
        QTest::newRow("download rate past 32 bits") << "DownloadRate" << "1" << "20000000" << "download" << most;
        QTest::newRow("upload key in small letters") << "uploadrate" << "1" << "100" << "upload" << 12800;
        QTest::newRow("upload Maximum") << "UploadRate" << "1" << "MAXIMUM" << "upload" << 0;
        QTest::newRow("connections") << "ALLOWEDCONNECTIONS" << "30" << "55" << "connections" << 55;
        QTest::newRow("download direction in any case") << "loadingDirection" << "x" << "DownLoad" << "unchoke" << 0;
        QTest::newRow("other direction") << "loadingdirection" << "download" << "upload" << "unchoke" << -1;
        QTest::newRow("empty direction") << "loadingDirection" << "download" << "" << "unchoke" << -1;
        QTest::newRow("unknown key") << "Bogus" << "1" << "2" << "none" << 0;
    }
    void settingsFromThePage()
    {
        QFETCH(QString, key);
        QFETCH(QString, before);
        QFETCH(QString, value);
        QFETCH(QString, target);
        QFETCH(int, expected);
        Settings::instance()->setFEState("P2P" + key, before);
        LogCapture log;
        Settings::instance()->setFEState("P2P" + key, value);
        lt::session &session = manager()->session();
        const lt::settings_pack settings = session.get_settings();
        const lt::peer_class_info global = session.get_peer_class(lt::session::global_peer_class_id);
        const lt::peer_class_info local = session.get_peer_class(lt::session::local_peer_class_id);
        if (target == "download") {
            QCOMPARE(settings.get_int(lt::settings_pack::download_rate_limit), expected);
            QCOMPARE(global.download_limit, classLimit(expected));
            QCOMPARE(local.download_limit, expected);
        } else if (target == "upload") {
            QCOMPARE(settings.get_int(lt::settings_pack::upload_rate_limit), expected);
            QCOMPARE(global.upload_limit, classLimit(expected));
            QCOMPARE(local.upload_limit, expected);
        } else if (target == "connections") {
            QCOMPARE(settings.get_int(lt::settings_pack::connections_limit), expected);
        } else if (target == "unchoke") {
            QCOMPARE(settings.get_int(lt::settings_pack::unchoke_slots_limit), expected);
        } else {
            QVERIFY(log.contains("ERROR", "Unknown P2P setting '" + key + "'"));
        }
        QVERIFY(!local.ignore_unchoke_slots);
        // Written with every setting, whatever its key.
        QCOMPARE(settings.get_str(lt::settings_pack::user_agent), std::string("VelmorineLive/2.0.5.1670"));
        QCOMPARE(settings.get_int(lt::settings_pack::peer_timeout), 5);
        QCOMPARE(settings.get_int(lt::settings_pack::choking_algorithm), int(lt::settings_pack::fixed_slots_choker));
        QCOMPARE(settings.get_int(lt::settings_pack::allowed_fast_set_size), 0);
        QCOMPARE(settings.get_int(lt::settings_pack::mixed_mode_algorithm), int(lt::settings_pack::prefer_tcp));
        QVERIFY(!settings.get_bool(lt::settings_pack::enable_dht));
        QVERIFY(settings.get_bool(lt::settings_pack::enable_lsd));
        QVERIFY(settings.get_bool(lt::settings_pack::enable_upnp));
        QVERIFY(settings.get_bool(lt::settings_pack::enable_natpmp));
        // Status and errors: a web seed's error answer is one.
        QCOMPARE(settings.get_int(lt::settings_pack::alert_mask), 0x1 | 0x40);
        QCOMPARE(settings.get_str(lt::settings_pack::peer_fingerprint).substr(0, 8), std::string("-VQ1210-"));
        QCOMPARE(log.leveledMessages("TorrentManager").filter("TRACE Updating settings").size(), 1);
    }

    // The statistics pass counts bytes per connection at every level, but
    // writes its per-peer lines only at DEBUG. A slow limit keeps the
    // loopback peer connected, which only holds when limits reach it.
    void statisticsPass()
    {
        Settings::instance()->setFEState("P2PDownloadRate", "16"); // 2 KiB/s
        const QByteArray content = TestSupport::PatternData::bytes(3, 512 * 1024);
        const QByteArray torrent = m_seeder.seed(seedRoot(), "slow", {{"slow.bin", content}});
        const qint64 id = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        TorrentEntry *entry = manager()->findEntry(id);
        QVERIFY(entry);
        m_seeder.connectTo(manager()->session().listen_port());
        {
            LogCapture log(log4cxx::Level::getInfo());
            entry->resume();
            // Counted bytes mean a pass has run with the peer connected. At
            // this rate the session reads a first piece only once it has
            // gathered quota for the requests outstanding, over up to 20 of
            // its ticks, which a loaded machine stretches.
            QTRY_VERIFY_WITH_TIMEOUT(entry->getPeerBytes() > 0, 120000);
            QCOMPARE(log.messages().filter("client name:"), QStringList());
            QCOMPARE(log.messages().filter("Torrent stats"), QStringList());
        }
        {
            LogCapture log(log4cxx::Level::getDebug());
            QTRY_VERIFY_WITH_TIMEOUT(!log.messages().filter("client name:").isEmpty(), 10000);
            QVERIFY(!log.messages().filter("Torrent stats: web=0, peers=").isEmpty());
        }
        QCOMPARE(entry->getWebSeedBytes(), quint64(0));
        QVERIFY2(statusOf(entry).total_wanted_done < content.size() / 2,
                 "the loopback peer was not held to the limit");
        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        removeAndWait(id);
    }

    // A network with a default route and no router that maps ports (most
    // office, campus, mobile and virtual ones) is the ordinary road: the
    // session's notice that it found no router is no warning, and the road
    // logs no WARN or ERROR line.
    void portMappingWithoutRouter()
    {
        QStringList lines;
        QVERIFY(runSetupProbe("noRouter", 300000, &lines));
        const QStringList notices = lines.filter("could not map port using UPnP");
        QVERIFY(!notices.isEmpty());
        QCOMPARE(notices.filter(QRegularExpression("^INFO .*: no router found$")), notices);
        static const QRegularExpression warning(QStringLiteral("^(WARN|ERROR) "));
        QCOMPARE(lines.filter(warning), QStringList());
    }

    // A fresh manager per case, in a program of its own.
    void setUp_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("stored settings, one application each, in byte order")
            << "stored"
            << QStringList{"INFO Initialising peer-to-peer system",
                           "INFO Applying the stored P2P settings",
                           "DEBUG Processing 4 settings",
                           "INFO Setting 'AllowedConnections' to '40'",
                           "TRACE Updating settings",
                           "INFO Setting 'DownloadRate' to '10'",
                           "TRACE Updating settings",
                           "INFO Setting 'UploadRate' to '5'",
                           "TRACE Updating settings",
                           "INFO Setting 'loadingDirection' to 'download'",
                           "TRACE Updating settings",
                           "TRACE Initialised peer-to-peer system",
                           "= passes yes",
                           "= connections_limit 40",
                           "= download_rate_limit 1280",
                           "= upload_rate_limit 640",
                           "= unchoke_slots_limit 0",
                           "= user_agent VelmorineLive/2.0.5.1670"};
        QTest::newRow("nothing stored, nothing written")
            << "none"
            << QStringList{"INFO Initialising peer-to-peer system",
                           "INFO Applying the stored P2P settings",
                           "DEBUG Processing 0 settings",
                           "TRACE Initialised peer-to-peer system",
                           "= passes yes",
                           "= connections_limit default",
                           "= download_rate_limit 0",
                           "= upload_rate_limit 0",
                           "= unchoke_slots_limit default",
                           "= user_agent default"};
        QTest::newRow("ports taken")
            << "portsTaken"
            << QStringList{"INFO Initialising peer-to-peer system",
                           "ERROR Couldn't initialize libtorrent session: Address already in use",
                           "= passes no",
                           "= connections_limit default",
                           "= download_rate_limit 0",
                           "= upload_rate_limit 0",
                           "= unchoke_slots_limit default",
                           "= user_agent default"};
    }
    void setUp()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, expected);
        QStringList lines;
        QVERIFY(runSetupProbe(mode, 60000, &lines));
        static const QRegularExpression shown(QStringLiteral(
            "^(INFO Initialising|INFO Setting|INFO Applying|DEBUG Processing \\d|TRACE Updating settings|TRACE Initialised|ERROR|= )"));
        QCOMPARE(lines.filter(shown), expected);
    }

private:
    static TorrentManager *manager() { return TorrentManager::instance(); }
    QString seedRoot() const { return m_dir.filePath("seed"); }
    QString downloadRoot() const { return m_dir.filePath("download"); }

    // The id the next accepted addition gets, found by making (and removing)
    // one: a second call answers one more.
    qint64 nextId()
    {
        const QByteArray torrent = TorrentSeeder::makeTorrent(
            m_dir.filePath("probe"), "probe" + QString::number(++m_probes), {{"f", "p"}});
        const qint64 id = manager()->addFromData(downloadRoot(), torrent, QByteArray());
        removeAndWait(id);
        return id + 1;
    }

    // A thread of this process waiting in the kernel function.
    static bool aThreadWaitsIn(const QByteArray &function)
    {
        const QStringList threads = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads) {
            QFile wchan(QStringLiteral("/proc/self/task/%1/wchan").arg(thread));
            if (wchan.open(QIODevice::ReadOnly) && wchan.readAll() == function)
                return true;
        }
        return false;
    }

    // Waits for the manager's timer to have run its alert and statistics
    // passes this many more times (each pass logs its connection count at
    // TRACE); the first may have begun before the call.
    static bool passesRun(const LogCapture &log, int count)
    {
        return TestSupport::managerPassesRun(log, count);
    }

    void removeAndWait(qint64 id)
    {
        bool handled = false;
        manager()->removeTorrent(id, [&handled] { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 20000);
    }

    QByteArray fetchedTorrent()
    {
        if (m_fetched.isEmpty())
            m_fetched = TorrentSeeder::makeTorrent(m_dir.filePath("fetched"), "fetched", {{"f", "fetched"}});
        return m_fetched;
    }

    QTemporaryDir m_dir;
    HttpFixtureServer m_http;
    TorrentSeeder m_seeder;
    QByteArray m_fetched;
    int m_probes = 0;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(TestTorrentManager)

#include "tst_torrentmanager.moc"
