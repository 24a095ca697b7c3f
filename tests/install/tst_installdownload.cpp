#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "download/Download.h"
#include "download/DownloadExternal.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "platform/ProgramIdentity.h"
#include "support/client/ClientSetUp.h"
#include "settings/Settings.h"
#include "support/processes/DownloaderFixture.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/logs/LogCapture.h"
#include "support/http/NamedServer.h"
#include "support/http/PrivateNetwork.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <sys/stat.h>

using TestSupport::HttpFixtureResponse;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The downloader runs as a child and reports to a loopback server: on a
// loaded machine, or under the sanitizers, it takes far longer than QTRY's 5 s.
constexpr int kRunMs = 30000;

StringMultimap sourceOf(const std::string &type, const std::string &location = std::string())
{
    StringMultimap source;
    source.add("size", "123456");
    source.add("type", type);
    if (!location.empty())
        source.add("location", location);
    return source;
}

std::unique_ptr<Game> gameOf(const std::string &identifier, const std::string &level, const StringMultimap &source)
{
    StringMultimap entry = TestSupport::gameEntryWithSource("Game " + identifier, level, source);
    entry.add("id", identifier);
    auto game = std::make_unique<Game>();
    game->readFromGameList(QString::fromStdString(identifier), entry);
    return game;
}

// Every signal of the install that the page sees, in order, as text.
QStringList *recordEvents(Install &install, QObject *context)
{
    auto *events = new QStringList;
    QObject::connect(&install, &Install::stateChanged, context,
                     [events](QObject *, const QString &from, const QString &to) { *events << from + "->" + to; });
    QObject::connect(&install, &Install::downloadStarted, context, [events] { *events << "downloadStarted"; });
    QObject::connect(&install, &Install::downloadPaused, context, [events] { *events << "downloadPaused"; });
    QObject::connect(&install, &Install::downloadResumed, context, [events] { *events << "downloadResumed"; });
    QObject::connect(&install, &Install::downloadDone, context, [events] { *events << "downloadDone"; });
    QObject::connect(&install, &Install::error, context, [events](const QString &text) { *events << "error " + text; });
    QObject::connect(&install, &Install::downloadFailed, context,
                     [events](QObject *, const QString &text) { *events << "downloadFailed " + text; });
    return events;
}

// What the demo page shows in an install's row: its state and the download's
// figure, which a state without a figure (such as "Pending") takes away. The
// states in which progress came are kept in order.
class PageRow final
{
public:
    PageRow(Install &install, QObject *context)
    {
        QObject::connect(&install, &Install::stateChanged, context, [this](QObject *, const QString &, const QString &to) {
            state = to;
            if (!hasFigure(to))
                figure.clear();
        });
        QObject::connect(&install, &Install::downloadProgress, context, [this](float progress) {
            progressStates << state;
            if (hasFigure(state))
                figure = QString::number(qRound(progress * 100)) + QStringLiteral(" %");
        });
    }

    static bool hasFigure(const QString &state)
    {
        return state == QLatin1String("Downloading") || state == QLatin1String("DownloadPaused");
    }

    QString state;
    QString figure;
    QStringList progressStates;
};

// Every ERROR line of a capture, with its logger.
QStringList errorLines(const LogCapture &log)
{
    QStringList errors;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.level == QLatin1String("ERROR"))
            errors << line.logger + QLatin1Char(' ') + line.message;
    }
    return errors;
}

// The downloader's last words on a failed file, as it writes them.
std::string downloaderFailureLine(const std::string &reason)
{
    return "Exception: Exception ffff0000 at line 157 in file HTTPMultifetcher.cpp: Serious Error!!(Failed download: "
        + reason + ")\n";
}

// A statistics request as "script current total file", the client id left out.
QString report(const TestSupport::HttpFixtureRequest &request)
{
    const QUrlQuery query(QUrl::fromEncoded(request.target).query());
    return QStringLiteral("%1 %2 %3 %4")
        .arg(request.path(), query.queryItemValue("currentsize"), query.queryItemValue("totalsize"),
             query.queryItemValue("filename"));
}

// Sends a download's end signals again when its deletion comes, after its
// owner handed it back.
class RepeatBeforeDeletion final : public QObject
{
public:
    bool repeated = false;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::DeferredDelete && !repeated) {
            auto *download = static_cast<Download *>(watched);
            emit download->downloadDone();
            emit download->downloadFailed();
            repeated = true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class TestInstallDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        // Reported as "tr": the language alone has the glossbox code.
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("TUR_tru")));
        QVERIFY(m_named.start());
        for (const char *script : {"/start.php", "/resume.php", "/abort.php", "/end.php"})
            m_named.server.route(QLatin1String(script), HttpFixtureResponse::ok(""));
        m_proxy = std::make_unique<TestSupport::ApplicationProxy>(m_named.relay->proxy());
    }

    // The catalogue's address text reaches the download unchanged.
    void kindChoice_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("kind");
        QTest::newRow("level 29: none") << "29" << "3" << "Src%41" << "";
        QTest::newRow("torrent first") << "30" << "2" << "name|0123|http://t.example/a%20b.torrent"
                                       << "DownloadTorrent";
        QTest::newRow("downloader name") << "30" << "3" << "Src%41" << "DownloadExternal";
        QTest::newRow("no source") << "120" << "5" << "" << "DownloadHttp";
        QTest::newRow("negative level") << "200" << "3" << "Src%41" << "";
    }

    void kindChoice()
    {
        QFETCH(QString, level);
        QFETCH(QString, type);
        QFETCH(QString, location);
        QFETCH(QString, kind);
        const auto game = gameOf("kind", level.toStdString(), sourceOf(type.toStdString(), location.toStdString()));
        Install install(game.get());
        QCOMPARE(install.createAndInitDownload(), !kind.isEmpty());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QCOMPARE(download ? QString::fromLatin1(download->metaObject()->className()) : QString(), kind);
        if (!download)
            return;
        QCOMPARE(download->getUrl(), location);
        QCOMPARE(download->getIdentifier(), QStringLiteral("kind"));
        QCOMPARE(DownloadRepository::instance()->downloadAt(0), download);
        // The progress reaches the page unchanged, and nothing else happens.
        QSignalSpy progress(&install, &Install::downloadProgress);
        QSignalSpy changes(&install, &Install::stateChanged);
        emit download->progress(0.25f, 1000, 42);
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0), QVariantList({0.25f, 1000, 42}));
        QCOMPARE(changes.count(), 0);
        QVERIFY(reportsOf(QStringLiteral("kind")).isEmpty());
        // A new one replaces the old, which is handed back.
        QPointer<Download> first(download);
        QVERIFY(install.createAndInitDownload());
        QVERIFY(install.getDownloadQ() != first);
        QCOMPARE(DownloadRepository::instance()->count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), kRunMs);
        install.deleteAndCleanupDownload();
        QCOMPARE(DownloadRepository::instance()->count(), 0);
    }

    // An entry without a source downloads from an empty address, which the
    // download refuses when it starts; the install starts over afterwards.
    // The download's reason and its failure reach the page as one text
    // that names the game (no translator here: the key stands).
    void failedStartStartsOver()
    {
        const auto game = gameOf("nowhere", "30", sourceOf("5"));
        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        QStringList heldAtError;
        connect(&install, &Install::error, this,
                [&install, &heldAtError] { heldAtError << QString::number(install.getDownloadQ() != nullptr); });
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(events->size(), 4, kRunMs);
        const QString text = QStringLiteral("download_of_Game nowhere_failed_start_it_again_to_resume\n"
                                            "download_start_failed_url_invalid");
        QCOMPARE(*events, QStringList({"None->Pending", "Pending->DownloadFailed", "error " + text,
                                       "downloadFailed " + text}));
        QCOMPARE(heldAtError, QStringList({"0"}));
        // The re-initialisation writes its state without a signal.
        QCOMPARE(install.getState(), Install::NONE);
        QVERIFY(!install.getDownloadQ());
    }

    // Bytes for a game without a downloader program.
    void trackerFiguresInBytes()
    {
        const auto game = gameOf("bytes", "30", sourceOf("5"));
        Install install(game.get());
        QVERIFY(install.createAndInitDownload());
        QCOMPARE(install.getTrackerTotalSize(), qint64(123456));
        QCOMPARE(install.getTrackerProgress(), qint64(0));
        const auto external = gameOf("scaled", "30", sourceOf("3", "Src"));
        Install scaled(external.get());
        QCOMPARE(scaled.getTrackerTotalSize(), qint64(10000));
    }

    // What the page's requests do from states where they do not download.
    void controlRefusals()
    {
        const auto game = gameOf("refusals", "30", sourceOf("5"));
        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        install.setState(Install::PENDING);
        QVERIFY(!install.startDownload());
        QVERIFY(!install.resumeDownload());
        install.pauseDownload();
        QCOMPARE(*events, QStringList({"None->Pending"}));
        QVERIFY(!install.getDownloadQ());

        // Without a game: the state before, and a failed resumption.
        events->clear();
        install.setState(Install::INSTALLED);
        install.reset();
        install.setState(Install::DOWNLOADFAILED);
        QVERIFY(!install.startDownload());
        install.setState(Install::DOWNLOADPAUSED);
        QVERIFY(!install.resumeDownload());
        QCOMPARE(*events, QStringList({"Pending->Installed", "None->DownloadFailed", "DownloadFailed->Pending",
                                       "Pending->DownloadFailed",
                                       "DownloadFailed->DownloadPaused", "DownloadPaused->Pending",
                                       "Pending->DownloadResumeFailed"}));

        // No download to be had: level 29.
        const auto low = gameOf("low", "29", sourceOf("3", "Src"));
        Install lowInstall(low.get());
        const std::unique_ptr<QStringList> lowEvents(recordEvents(lowInstall, this));
        QVERIFY(!lowInstall.startDownload());
        lowInstall.setState(Install::DOWNLOADPAUSED);
        QVERIFY(!lowInstall.resumeDownload());
        QCOMPARE(*lowEvents, QStringList({"None->Pending", "Pending->DownloadFailed", "DownloadFailed->DownloadPaused",
                                          "DownloadPaused->Pending", "Pending->DownloadResumeFailed"}));
    }

    // Resuming without a download makes one and starts it: a start report,
    // no resume report.
    void resumeWithoutADownloadStarts()
    {
        const std::unique_ptr<Game> game = smallExternalGame("fresh");
        Install install(game.get());
        install.setState(Install::DOWNLOADPAUSED);
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        QVERIFY(install.resumeDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, kRunMs);
        QCOMPARE(events->mid(0, 3), QStringList({"DownloadPaused->Pending", "Pending->Downloading", "downloadStarted"}));
        QVERIFY(!events->contains(QStringLiteral("downloadResumed")));
        QTRY_COMPARE_WITH_TIMEOUT(reportsOf(QStringLiteral("fresh")).size(), 2, kRunMs);
        QCOMPARE(reportsOf(QStringLiteral("fresh")),
                 QStringList({"/start.php 0 10000 fresh_tr", "/end.php 10000 10000 fresh_tr"}));
    }

    // An abort is a failure for the reason "Aborted" (plain text).
    void abortIsAFailure()
    {
        const auto game = gameOf("aborted", "30", sourceOf("5"));
        Install install(game.get());
        QVERIFY(install.createAndInitDownload());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        LogCapture log;
        emit download->downloadAborted();
        const QString text = QStringLiteral("download_of_Game aborted_failed_start_it_again_to_resume\nAborted");
        QCOMPARE(*events, QStringList({"None->DownloadFailed", "error " + text, "downloadFailed " + text}));
        // Then the re-initialisation's detection.
        QCOMPARE(log.leveledMessages(QStringLiteral("Install")).filter(QStringLiteral("ERROR")).mid(0, 2),
                 QStringList({"ERROR Install::onDownloadAborted", "ERROR Install::onDownloadFailed: Aborted"}));
        QVERIFY(!install.getDownloadQ());
    }

    void failureLogsTheDownloadsReason_data()
    {
        QTest::addColumn<QString>("reason"); // empty: the download gives none
        QTest::addColumn<QString>("line");
        QTest::newRow("with a reason") << "Disk full" << "ERROR Install::onDownloadFailed: Disk full";
        // The download has logged what it knew; an empty ERROR line says nothing.
        QTest::newRow("without a reason")
            << QString() << "WARN Install::onDownloadFailed without a reason from the download";
    }

    void failureLogsTheDownloadsReason()
    {
        QFETCH(QString, reason);
        QFETCH(QString, line);
        const auto game = gameOf("failing", "30", sourceOf("5"));
        Install install(game.get());
        QVERIFY(install.createAndInitDownload());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        LogCapture log;
        if (!reason.isEmpty())
            emit download->error(reason);
        emit download->downloadFailed();
        const QStringList lines = log.leveledMessages(QStringLiteral("Install")).filter(QStringLiteral("onDownloadFailed"));
        QCOMPARE(lines, QStringList{line});
    }

    // NONE to DOWNLOADED through the external downloader, with a pause and a
    // resume between; the statistics server sees each step.
    void externalRoadWithPauseAndResume()
    {
        QTemporaryDir records;
        StringMultimap fields;
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "game.bin");
        fields.add("url", "http://127.0.0.1:9/part0");
        fields.add("fixture_record", records.filePath("runs.jsonl").toStdString());
        fields.add("fixture_size", std::to_string(2 * kMiB));
        fields.add("fixture_stall_at", std::to_string(kMiB + kMiB / 2));
        QVERIFY(DownloadExternal::addSource("road_source", fields));
        const auto game = gameOf("road", "30", sourceOf("3", "road_source"));
        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        const PageRow page(install, this);
        LogCapture log;

        QVERIFY(install.startDownload());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QVERIFY(download);
        QTRY_COMPARE_WITH_TIMEOUT(download->getDownloadedBytes(), kMiB + kMiB / 2, kRunMs);
        const QString progress = QString::number(qint64(download->getProgress() * 10000.f));
        QVERIFY(progress.toLongLong() > 0);
        const QString figure = page.figure;
        QVERIFY(!figure.isEmpty());
        install.pauseDownload();
        QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
        // Paused with its figure, as a pause from the tray.
        QCOMPARE(page.state, QStringLiteral("DownloadPaused"));
        QCOMPARE(page.figure, figure);
        QCOMPARE(download->getPauseReason(), QStringLiteral("FrontEnd"));
        QVERIFY(install.resumeDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, kRunMs);
        QCOMPARE(*events, QStringList({"None->Pending", "Pending->Downloading", "downloadStarted",
                                       "Downloading->DownloadPaused", "downloadPaused",
                                       "DownloadPaused->Pending", "Pending->Downloading", "downloadStarted",
                                       "downloadResumed",
                                       "Downloading->Downloaded", "downloadDone"}));
        QVERIFY(!install.getDownloadQ());
        QCOMPARE(DownloaderFixture::runs(records.filePath("runs.jsonl")).size(), 2);
        // The user's pause is no fault: the whole road writes no ERROR.
        const QStringList errors = errorLines(log);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));

        // The downloader's resumption starts as well as resumes.
        QTRY_COMPARE_WITH_TIMEOUT(reportsOf(QStringLiteral("road")).size(), 5, kRunMs);
        QCOMPARE(reportsOf(QStringLiteral("road")), QStringList({"/start.php 0 10000 road_tr", "/abort.php " + progress + " 10000 road_tr",
                                       "/start.php 0 10000 road_tr", "/resume.php " + progress + " 10000 road_tr",
                                       "/end.php 10000 10000 road_tr"}));
        QVERIFY(m_relayHosts().contains(QStringLiteral("tracker.velmorworks.com")));
    }

    // The client started again over a download it had begun: the install
    // resumes it at once, and the page, which asks for the game's download
    // once it has loaded, finds it running. The download goes on with its
    // figure, the page's request changing nothing.
    void restartMidDownloadShowsItsFigure()
    {
        const std::unique_ptr<Game> game = stallingExternalGame("restart", {{"fixture_steps_apart", "1"}});
        QVERIFY(game);
        QPointer<Download> firstDownload;
        {
            Install first(game.get());
            QVERIFY(first.startDownload());
            firstDownload = qobject_cast<Download *>(first.getDownloadQ());
            QTRY_COMPARE_WITH_TIMEOUT(firstDownload->getDownloadedBytes(), kMiB + kMiB / 2, kRunMs);
        } // the client quits mid-download
        QTRY_VERIFY_WITH_TIMEOUT(firstDownload.isNull(), kRunMs);

        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        const PageRow page(install, this);
        bool pageAsked = false;
        connect(&install, &Install::stateChanged, this, [&](QObject *, const QString &, const QString &to) {
            if (to == QLatin1String("Downloading") && !pageAsked) {
                pageAsked = true;
                QVERIFY(install.startDownload());
            }
        });
        QStringList figures;
        connect(&install, &Install::downloadProgress, this, [&] { figures << page.state + ' ' + page.figure; });
        install.initialize();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, kRunMs);
        QVERIFY(pageAsked);
        QCOMPARE(*events, QStringList({"DownloadPaused->Pending", "Pending->Downloading", "downloadStarted",
                                       "Downloading->Downloaded", "downloadDone"}));
        // The resumed run's four steps, each shown.
        QCOMPARE(figures, QStringList({"Downloading 81 %", "Downloading 88 %", "Downloading 94 %",
                                       "Downloading 100 %"}));
    }

    // The downloader's failure line is the download's reason: one ERROR line
    // carries it, and the user's text names it; a disk that filled while the
    // download wrote has the text that says so (not the start's), and a file
    // the server refuses is not one to start again.
    void failedDownloadTellsWhy_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        const QString again = QStringLiteral("download_of_Game failing_failed_start_it_again_to_resume\n");
        QTest::newRow("not found") << "game.bin: answer status 404"
                                   << "download_of_Game failing_failed\ngame.bin: answer status 404";
        QTest::newRow("server error") << "game.bin: answer status 500" << again + "game.bin: answer status 500";
        QTest::newRow("connection refused") << "game.bin: Connection refused" << again + "game.bin: Connection refused";
        const QString full = QStringLiteral("game.bin: Failed to write to file 'game.bin': ")
            + QString::fromLocal8Bit(std::strerror(ENOSPC));
        QTest::newRow("full disk") << full << again + "download_failed_disk_filled";
    }

    void failedDownloadTellsWhy()
    {
        QFETCH(QString, reason);
        QFETCH(QString, text);
        static int games = 0;
        const std::string identifier = "failing" + std::to_string(++games);
        // 2 MiB that a new start would resume, then the downloader's failure.
        const std::unique_ptr<Game> game = failingExternalGame(identifier, reason, {});
        QVERIFY(game);
        Install install(game.get());
        QSignalSpy boxes(&install, &Install::error);
        LogCapture log;
        QVERIFY(install.startDownload());
        // Its own resumptions, which fail alike, have ended.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("WARN"), QStringLiteral("The download failed on its disk; waiting for a request"))
                                     || log.contains(QStringLiteral("WARN"), QStringLiteral("Download made no progress in 3 automatic resumptions; waiting for a request")),
                                 4 * kRunMs);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.first().first().toString(), text.replace("Game failing", "Game " + QString::fromStdString(identifier)));
        // The re-initialisations' detection of a game filed in no catalogue
        // has ERROR lines of its own.
        QStringList errors = errorLines(log);
        errors.erase(std::remove_if(errors.begin(), errors.end(), [](const QString &line) {
                         return line.startsWith(QLatin1String("StringMultimap ")) || line.startsWith(QLatin1String("GameSetup "))
                             || line.startsWith(QLatin1String("Install pasteGameRegistry"));
                     }),
                     errors.end());
        QCOMPARE(errors, QStringList{"Install Install::onDownloadFailed: " + reason});
    }

    // Runs that fail after each wrote part of the file: the install resumes
    // the download by itself, and no box asks the user to start it again
    // while it does; the page hears of each failure. Once the resumptions
    // bring nothing more, the install waits for the user, and the one box
    // says why.
    void failureResumedByItselfShowsNoBox()
    {
        const std::string identifier = "resumed";
        const QString reason = QStringLiteral("game.bin: Connection reset by peer");
        // Each run adds 1.25 MiB (more than a download worth keeping on
        // pause) and fails.
        const std::unique_ptr<Game> game =
            failingExternalGame(identifier, reason, {{"fixture_grow", std::to_string(kMiB + kMiB / 4)}});
        QVERIFY(game);
        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        LogCapture log;
        QVERIFY(install.startDownload());
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains(QStringLiteral("WARN"), QStringLiteral("Download made no progress in 3 automatic resumptions; waiting for a request")),
                                  qPrintable(events->join(QLatin1Char('\n'))), kRunMs);
        QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
        const QString text = QStringLiteral("download_of_Game resumed_failed_start_it_again_to_resume\n") + reason;
        // Every run failed, but the page hears only of the last one, after
        // which the install waits: the failures before it went on by
        // themselves. The box once, with the last.
        QVERIFY2(events->count(QStringLiteral("DownloadPaused->Pending")) > 1, qPrintable(events->join(QLatin1Char('\n'))));
        QCOMPARE(events->filter(QRegularExpression(QStringLiteral("DownloadFailed$|^error |^downloadFailed "))),
                 QStringList({"Downloading->DownloadFailed", "error " + text, "downloadFailed " + text}));
        QCOMPARE(events->mid(events->size() - 3),
                 QStringList({"Downloading->DownloadFailed", "error " + text, "downloadFailed " + text}));
        // Each failure is in the log with its reason.
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("Install::onDownloadFailed: ") + reason));
    }

    // After the hand-back the download's signals reach nobody.
    void handBack()
    {
        const std::unique_ptr<Game> game = smallExternalGame("handback");
        Install install(game.get());
        QSignalSpy installDone(&install, &Install::downloadDone);
        QSignalSpy installFailed(&install, &Install::downloadFailed);
        QSignalSpy repositoryDone(DownloadRepository::instance(), &DownloadRepository::done);
        QVERIFY(install.startDownload());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QVERIFY(download);
        // The repository deletes a download only once it was handed back:
        // its end signals are sent again just before that deletion, when
        // the install is done with it.
        RepeatBeforeDeletion repeat;
        download->installEventFilter(&repeat);
        QTRY_VERIFY_WITH_TIMEOUT(repeat.repeated, kRunMs);
        QCOMPARE(installDone.count(), 1);
        QCOMPARE(installFailed.count(), 0);
        QCOMPARE(repositoryDone.count(), 1);
        QCOMPARE(install.getState(), Install::DOWNLOADED);
        QTRY_COMPARE_WITH_TIMEOUT(DownloadRepository::instance()->count(), 0, kRunMs);
    }

    // An owner may delete the install inside its downloadDone.
    void deletedInsideDownloadDone()
    {
        const std::unique_ptr<Game> game = smallExternalGame("deleted");
        auto *install = new Install(game.get());
        QPointer<Install> watched(install);
        connect(install, &Install::downloadDone, this, [install] { delete install; });
        QVERIFY(install->startDownload());
        QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), kRunMs);
        // Its reset handed the download back.
        QTRY_COMPARE_WITH_TIMEOUT(DownloadRepository::instance()->count(), 0, kRunMs);
    }

    // A download that cannot be resumed aborts inside the pause: the failure
    // handling runs, and the pause reports nothing.
    void pauseOfAnUnresumableDownload()
    {
        const std::unique_ptr<Game> game = stallingExternalGame(
            "unresumable", {{"url", "http://127.0.0.1:9/part1"}, {"fixture_exit_checkresume", "1"}});
        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        QVERIFY(install.startDownload());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QTRY_COMPARE_WITH_TIMEOUT(download->getDownloadedBytes(), kMiB + kMiB / 2, kRunMs);
        install.pauseDownload();
        // The downloader's run ends failed before the abort is announced.
        const QString text = QStringLiteral("download_of_Game unresumable_failed_start_it_again_to_resume");
        QCOMPARE(*events, QStringList({"None->Pending", "Pending->Downloading", "downloadStarted",
                                       "Downloading->DownloadFailed", "error " + text,
                                       "downloadFailed " + text}));
        QCOMPARE(install.getState(), Install::NONE);
        QVERIFY(!install.getDownloadQ());
        QTRY_COMPARE_WITH_TIMEOUT(reportsOf(QStringLiteral("unresumable")).size(), 1, kRunMs);
        QCOMPARE(reportsOf(QStringLiteral("unresumable")), QStringList({"/start.php 0 10000 unresumable_tr"}));
    }

    // A pause from elsewhere (the tray's pause of all downloads) reaches the
    // same slots, without a stop report; every resumption is reported.
    void pauseOfAllDownloads()
    {
        const std::unique_ptr<Game> game = stallingExternalGame("tray", {});
        Install install(game.get());
        const std::unique_ptr<QStringList> events(recordEvents(install, this));
        QVERIFY(install.startDownload());
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QTRY_COMPARE_WITH_TIMEOUT(download->getDownloadedBytes(), kMiB + kMiB / 2, kRunMs);
        DownloadRepository::instance()->pauseAll(QStringLiteral("Tray"));
        QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
        QCOMPARE(DownloadRepository::instance()->resumeAll(QStringLiteral("Tray")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, kRunMs);
        QCOMPARE(*events, QStringList({"None->Pending", "Pending->Downloading", "downloadStarted",
                                       "Downloading->DownloadPaused", "downloadPaused",
                                       "DownloadPaused->Downloading", "downloadStarted", "downloadResumed",
                                       "Downloading->Downloaded", "downloadDone"}));
        QTRY_COMPARE_WITH_TIMEOUT(reportsOf(QStringLiteral("tray")).size(), 4, kRunMs);
        QStringList scripts;
        for (const QString &line : reportsOf(QStringLiteral("tray")))
            scripts << line.section(QLatin1Char(' '), 0, 0);
        QCOMPARE(scripts, QStringList({"/start.php", "/start.php", "/resume.php", "/end.php"}));
    }

    // The first small file an external download names is its settings file;
    // names from the game list that are no plain name, and what is no
    // readable and writable file, are passed over.
    void externalSettingsFile()
    {
        const QString folder = Settings::instance()->getDownloadDir();
        const auto write = [&folder](const QString &name, const QByteArray &content) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
        write(QStringLiteral("big.ini"), QByteArray(10240, 'x'));
        QVERIFY(QDir(folder).mkpath(QStringLiteral("folder.ini")));
        // Opening a pipe would wait for a writer.
        QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe.ini")).constData(), 0600), 0);
        write(QStringLiteral("settings.ini"), "Name=x\nDir={instdir}\n");
        write(QStringLiteral("later.ini"), "Dir={instdir}\n");

        StringMultimap source;
        for (const char *url : {"http://h/big.ini", "http://h/..", "http://h/folder.ini", "http://h/a\\/pipe.ini",
                                "http://h/pipe.ini", "http://h/settings.ini", "http://h/later.ini"})
            source.add("url", url);
        StringMultimap external;
        external.addChild("cfg_source", source);
        StringMultimap list;
        list.add("locale", "TUR_tru");
        list.addChild("ExternalDownloads", external);
        std::string text;
        list.encode(text);
        QVERIFY(GameRepository::instance()->parseGameList(QByteArray::fromStdString(text)));

        const auto game = gameOf("cfg", "30", sourceOf("3", "cfg_source"));
        Install install(game.get());
        LogCapture log;
        install.processExternalSettingsFile();
        const auto read = [&folder](const QString &name) {
            QFile file(folder + QLatin1Char('/') + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray installFolder = Settings::instance()->getLocalInstallDirFE().toUtf8() + "\\Game cfg";
        QCOMPARE(read(QStringLiteral("settings.ini")), "Name=x\nDir=" + installFolder + "\n");
        QCOMPARE(read(QStringLiteral("later.ini")), QByteArray("Dir={instdir}\n"));
        QCOMPARE(read(QStringLiteral("big.ini")).size(), 10240);
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Got leaf name '..'")));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Got leaf name 'a\\/pipe.ini'")));
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Potential setup file '%1/big.ini' size is 10240").arg(folder)));
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("Done processing suspected settings file '%1/settings.ini'").arg(folder)));

        // Not an external download.
        const auto plain = gameOf("plain", "30", sourceOf("5"));
        Install other(plain.get());
        other.processExternalSettingsFile();
        QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Not an external download, aborting")));
    }

    // Measured on a disk of the test's own, 1 MiB of its 4 taken: no other
    // test's writes move its free space between the client's figure and the
    // system's.
    void freeSpace()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a disk of its own needs a private mount namespace (root)");
        LogCapture log;
        const QString folder = m_workDir.filePath(QStringLiteral("space"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestSupport::PrivateNetwork::mountSmallDisk(folder, 4 * kMiB));
        const auto unmount = qScopeGuard([&folder] { QProcess::execute(QStringLiteral("umount"), {folder}); });
        {
            QFile taken(folder + QStringLiteral("/taken"));
            QVERIFY(taken.open(QIODevice::WriteOnly));
            QCOMPARE(taken.write(QByteArray(int(kMiB), 't')), kMiB);
        }
        const auto game = gameOf("space", "1", sourceOf("5"));
        Install install(game.get());
        Settings::instance()->setPreferredInstallDir(folder);
        const qint64 figure = install.installSpaceAvailable();
        const qint64 peer = QStorageInfo(folder).bytesAvailable();
        QCOMPARE(peer, 3 * kMiB);
        QCOMPARE(figure, peer);
        QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("spaceAvailable[%1]: %2, 0").arg(folder).arg(figure)));

        // A folder the installer has yet to make: the space of the nearest
        // one above it that exists.
        log.clear();
        const QString missing = folder + QStringLiteral("/not/yet");
        Settings::instance()->setPreferredInstallDir(missing);
        const qint64 below = install.installSpaceAvailable();
        QCOMPARE(below, peer);
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("spaceAvailable[%1]: %2, 0").arg(missing).arg(below)));

        // Not a path from the root: no folder above it.
        log.clear();
        Settings::instance()->setPreferredInstallDir(QStringLiteral("C:"));
        QCOMPARE(install.installSpaceAvailable(), qint64(0));
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("spaceAvailable Path dump: 0043 003a 0000 ")));
        QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("spaceAvailable[C:]: 0, %1").arg(ENOENT)));
        QVERIFY(install.downloadSpaceAvailable() > 0);
    }

private:
    // A game whose external download of 4096 bytes runs to its end at once.
    std::unique_ptr<Game> smallExternalGame(const std::string &identifier)
    {
        StringMultimap fields;
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "small.bin");
        fields.add("url", "http://127.0.0.1:9/part0");
        fields.add("fixture_record", m_workDir.filePath(QString::fromStdString(identifier) + ".jsonl").toStdString());
        fields.add("fixture_size", "4096");
        const std::string sourceName = identifier + "_source";
        if (!DownloadExternal::addSource(sourceName, fields))
            return nullptr;
        return gameOf(identifier, "30", sourceOf("3", sourceName));
    }

    // An external download of 2 MiB that stops at 1.5 MiB until it is
    // resumed, with further steering keys.
    std::unique_ptr<Game> stallingExternalGame(const std::string &identifier,
                                               const std::map<std::string, std::string> &steering)
    {
        StringMultimap fields;
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "game.bin");
        fields.add("url", "http://127.0.0.1:9/part0");
        fields.add("fixture_record", m_workDir.filePath(QString::fromStdString(identifier) + ".jsonl").toStdString());
        fields.add("fixture_size", std::to_string(2 * kMiB));
        fields.add("fixture_stall_at", std::to_string(kMiB + kMiB / 2));
        for (const auto &[key, value] : steering)
            fields.add(key, value);
        const std::string sourceName = identifier + "_source";
        if (!DownloadExternal::addSource(sourceName, fields))
            return nullptr;
        return gameOf(identifier, "30", sourceOf("3", sourceName));
    }

    // A game whose downloader writes toward 2 MiB and fails with the reason
    // in each run.
    std::unique_ptr<Game> failingExternalGame(const std::string &identifier, const QString &reason,
                                              const std::map<std::string, std::string> &steering)
    {
        StringMultimap fields;
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "game.bin");
        fields.add("url", "http://127.0.0.1:9/part0");
        fields.add("fixture_size", std::to_string(2 * kMiB));
        fields.add("fixture_stderr_download", downloaderFailureLine(reason.toStdString()));
        fields.add("fixture_exit_download", "1");
        for (const auto &[key, value] : steering)
            fields.add(key, value);
        const std::string sourceName = identifier + "_source";
        if (!DownloadExternal::addSource(sourceName, fields))
            return nullptr;
        return gameOf(identifier, "30", sourceOf("3", sourceName));
    }

    // The statistics requests of one game: another test's may still arrive.
    QStringList reportsOf(const QString &identifier) const
    {
        QStringList reports;
        for (const auto &request : m_named.server.requests()) {
            const QString line = report(request);
            if (line.endsWith(QLatin1Char(' ') + identifier + QStringLiteral("_tr")))
                reports << line;
        }
        return reports;
    }

    QStringList m_relayHosts() const { return m_named.relay->requestedHosts(); }

    QTemporaryDir m_workDir;
    TestSupport::NamedServer m_named;
    std::unique_ptr<TestSupport::ApplicationProxy> m_proxy;
};

// The free space is measured on a disk of the test's own, in a mount
// namespace of its own: the test's own main reruns it there.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (!TestSupport::PrivateNetwork::inside() && TestSupport::PrivateNetwork::available())
        return TestSupport::PrivateNetwork::rerunInside(app, TestSupport::PrivateNetwork::Scope::NetworkMountsAndProcesses);
    TestInstallDownload test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_installdownload.moc"
