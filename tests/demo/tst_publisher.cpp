#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/Hasher.h"
#include "core/JSLogger.h"
#include "download/DownloadExternal.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "platform/RegistryStore.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/client/ClientSetUp.h"
#include "support/demo/DemoPublisher.h"
#include "support/demo/DemoSandbox.h"
#include "support/desktop/ScriptPage.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/RegistryKey.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>

#include <gcrypt.h>

#include <algorithm>

using TestSupport::DemoPublisher;
using TestSupport::DemoSandbox::fileContent;
using TestSupport::DemoSandbox::inOrder;

namespace {

struct Answer
{
    int status = 0;
    QByteArray type;
    QByteArray body;
};

Answer get(const QString &path, int port = 80)
{
    QNetworkAccessManager network;
    QUrl address(QStringLiteral("http://127.0.0.1") + path);
    address.setPort(port);
    QNetworkReply *reply = network.get(QNetworkRequest(address));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.body = reply->readAll();
    delete reply;
    return answer;
}

// The page's "Client" object as far as the front end reads it.
class ClientStandIn final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString versionName READ versionName CONSTANT)

public:
    QString version() const { return QStringLiteral("2.0.5"); }
    QString versionName() const { return QStringLiteral("Tin Lantern"); }
    // Marks what the page had translated.
    Q_INVOKABLE QString tr(const QString &key) const { return QLatin1Char('[') + key + QLatin1Char(']'); }
};

} // namespace

// The local publisher of the demo, served on the local site's port 80 in a
// private network, read by the client's own code: the catalogue, the real
// downloader, the torrent session, the installer, patching and game start.
class TestPublisher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QVERIFY(m_dir.isValid());
        const QString work = m_dir.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(work + QStringLiteral("/PeriphExec")));
        QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("servercheck")), work + QStringLiteral("/PeriphExec/servercheck")));
        QFile marker(work + QStringLiteral("/Base.txt"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write(DevLocalFixture::kMarker);
        marker.close();
        QVERIFY(TestSupport::setUpClient(work, QStringLiteral("GBR_eng")));
        Settings::instance()->setDownloadDir(m_dir.filePath(QStringLiteral("downloads")));
        Settings::instance()->setPreferredInstallDir(m_dir.filePath(QStringLiteral("games")));
        Settings::instance()->setShouldAutoPatchGames(true);

        DemoPublisher::Options options;
        options.folder = m_dir.filePath(QStringLiteral("publisher"));
        options.gameRecord = m_dir.filePath(QStringLiteral("game record.json"));
        options.gameRunMs = 200;
        // The client finds the seeder through the tracker alone.
        options.peerPort = 0;
        m_publisher = std::make_unique<DemoPublisher>(options);
        QVERIFY2(m_publisher->start(), qPrintable(m_publisher->errorText()));
    }

    void frontEndAndScripts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");

        QTest::newRow("front end") << "/ui/" << QByteArray("text/html") << QByteArray("<script src=\"app.js\">");
        QTest::newRow("page with an action") << "/ui/?game=demo_http&action=start" << QByteArray("text/html")
                                             << QByteArray("<script src=\"app.js\">");
        QTest::newRow("script") << "/ui/app.js" << QByteArray("text/javascript") << QByteArray("Logging.log(");
        QTest::newRow("blank image") << "/ui/images/blank.gif" << QByteArray("image/gif") << QByteArray("GIF89a");
        QTest::newRow("launcher's update script")
            << DevLocalFixture::kScriptPath << QByteArray("text/plain") << QByteArray("version: 2.0.5\n");
    }
    void frontEndAndScripts()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, content);
        const Answer answer = get(path);
        QCOMPARE(answer.status, 200);
        QVERIFY2(answer.type.startsWith(type), answer.type.constData());
        QVERIFY(answer.body.contains(content));
    }

    // The launcher's update road passes its digest check: the script's hash
    // is the Whirlpool text of the installer the script names.
    void updateInstallerHasItsHash()
    {
        const Answer script = get(DevLocalFixture::kScriptPath);
        QCOMPARE(script.status, 200);
        QVERIFY(script.body.contains("url: http://127.0.0.1" + DevLocalFixture::kInstallerPath.toUtf8() + "\n"));
        const Answer installer = get(DevLocalFixture::kInstallerPath);
        QCOMPARE(installer.status, 200);
        QCOMPARE(installer.body, fileContent(DevLocalFixture::installerFile()));
        const QByteArray digest =
            QByteArray::fromStdString(Hasher::toHex(Hasher::hashString(installer.body.toStdString(), GCRY_MD_WHIRLPOOL)));
        QVERIFY2(script.body.contains("\nhash: " + digest + "\n"), script.body.constData());
    }

    // The program the demo runs: the same site on the port asked for, until
    // it is ended.
    void programServesUntilEnded()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess program;
        program.start(TestSupport::TestPrograms::path(QStringLiteral("publisher")), {folder.path(), QStringLiteral("--port"), QStringLiteral("8080")});
        QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine() || program.state() == QProcess::NotRunning, 60000);
        QCOMPARE(program.readLine(), QByteArray("Publisher ready: http://127.0.0.1:8080/ui/\n"));
        const Answer answer = get(QStringLiteral("/vlx-config/Gamelist_Global"), 8080);
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.body.contains("DemoTorrent|"));
        program.terminate();
        QVERIFY(program.waitForFinished(30000));
    }

    // The catalogue reads both games in every locale of the list, with their
    // download kinds, server check and patch list.
    void catalogueReadsTheTwoGames()
    {
        GameRepository *repository = GameRepository::instance();
        QVERIFY(repository->init());
        QCOMPARE(repository->count(), 2);
        const QString both = QStringLiteral("{\"%1\",\"%2\"}").arg(DemoPublisher::kExternalGame, DemoPublisher::kTorrentGame);
        for (const QString &locale : DemoPublisher::kLocales)
            QCOMPARE(repository->gamesForLocale(locale), both);

        Game *external = repository->findByIdentifier(DemoPublisher::kExternalGame);
        QVERIFY(external);
        QCOMPARE(external->getDownloaderName(), QStringLiteral("Hydrafetch"));
        QVERIFY(!external->isTorrentDownload());
        QCOMPARE(external->getDownloadUrl(), DemoPublisher::kExternalSource);
        QVERIFY(DownloadExternal::findSource(DemoPublisher::kExternalSource.toStdString()));

        Game *torrent = repository->findByIdentifier(DemoPublisher::kTorrentGame);
        QVERIFY(torrent);
        QVERIFY(torrent->isTorrentDownload());
        QCOMPARE(torrent->getDownloadUrl(), m_publisher->torrentReference());
        QCOMPARE(torrent->getTorrentUrl(), QStringLiteral("http://127.0.0.1/files/DemoTorrent.torrent"));

        for (Game *game : {external, torrent}) {
            QCOMPARE(game->getServerCheckFileName(), QStringLiteral("servercheck"));
            QCOMPARE(game->getPatchInfoUrl(), QStringLiteral("http://127.0.0.1/vlx-config/empty"));
            QCOMPARE(game->getExecutables(), QStringList{DemoPublisher::kExecutable});
        }
        // The prelaunch check asks the publisher itself.
        QTRY_VERIFY_WITH_TIMEOUT(external->isServerAvailable() && torrent->isServerAvailable(), 30000);
    }

    // The external game's files come whole through the real downloader,
    // installed beside a client as the product runs it.
    void externalGameThroughTheRealDownloader()
    {
        const StringMultimap *source = DownloadExternal::findSource(DemoPublisher::kExternalSource.toStdString());
        if (!source)
            QSKIP("needs the catalogue");
        QTemporaryDir install;
        QVERIFY(install.isValid());
        const QString program = install.filePath(QStringLiteral("external_download"));
        QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("external_download")), program));
        QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("Hydrafetch")), install.filePath(QStringLiteral("Hydrafetch"))));
        QStringList arguments{QStringLiteral("demo_http_check"), QString::fromStdString(source->value("primary_filename"))};
        for (const std::string &address : source->values("url"))
            arguments << QString::fromStdString(address);
        const ProcessFixtures::ProgramRun run = ProcessFixtures::runToEnd(program, arguments, 120000);
        QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
        const QList<QByteArray> lines = run.output.trimmed().split('\n');
        QVERIFY(lines.contains("finished=1"));
        const QString folder = QString::fromUtf8(lines.last().mid(int(qstrlen("folder="))));
        for (const QString &file : {DemoPublisher::kInstallerFile, DemoPublisher::kGameFile})
            QVERIFY2(fileContent(folder + QLatin1Char('/') + file) == DemoPublisher::payload(file), qPrintable(file));
    }

    // The front end, in an offscreen page with the client's objects, drives
    // the torrent game from "?game=...&action=start": downloaded by the
    // client's torrent session from the publisher's seeder, which its tracker
    // names (the seeder's own offers back off while nobody listens), installed
    // by the fixture installer (found through the uninstall key it writes),
    // patched to the listed version, and started with the list's parameters;
    // then uninstalled through its Uninstall button. The page logs each state
    // change.
    void frontEndInstallsPatchesStartsAndUninstallsTheTorrentGame()
    {
        if (GameRepository::instance()->count() != 2)
            QSKIP("needs the catalogue");
        TestSupport::ScriptPage page;
        ClientStandIn client;
        Logging::JSLogger logger;
        const QList<QPair<QString, QObject *>> objects{
            {QStringLiteral("Client"), &client},
            {QStringLiteral("Logging"), &logger},
            {QStringLiteral("GameRepository"), GameRepository::instance()},
            {QStringLiteral("InstallRepository"), InstallRepository::instance()},
            {QStringLiteral("DownloadRepository"), DownloadRepository::instance()},
            {QStringLiteral("Settings"), Settings::instance()}};
        for (const auto &[name, object] : objects)
            page.exposeOnEveryLoad(name, [object = object] { return object; });
        LogCapture log;
        QVERIFY(page.open(QUrl(QStringLiteral("http://127.0.0.1/ui/?game=%1&action=start").arg(DemoPublisher::kTorrentGame))));
        // An error of the game shows until a later step of it succeeds.
        Install *torrentInstall = InstallRepository::instance()->findByIdentifier(DemoPublisher::kTorrentGame);
        QVERIFY(torrentInstall);
        QVERIFY(QMetaObject::invokeMethod(torrentInstall, "error", Q_ARG(QString, QStringLiteral("earlier failure"))));
        QList<float> installFigures;
        const QObject figuresReceiver;
        connect(torrentInstall, &Install::installProgress, &figuresReceiver,
                [&installFigures](float figure) { installFigures << figure; });
        const QString noticeScript = QStringLiteral("document.getElementById('notice').textContent");
        QCOMPARE(page.evaluate(noticeScript).toString(), QStringLiteral("Demo Game over BitTorrent: earlier failure"));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('#games tbody tr').length")).toInt(), 2);
        QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('game-demo_torrent').textContent")).toString(),
                 QStringLiteral("Demo Game over BitTorrent"));

        const auto pageLines = [&log] { return log.leveledMessages(QStringLiteral("JavaScript")); };
        const QString prefix = QStringLiteral("INFO Install %1 state ").arg(DemoPublisher::kTorrentGame);
        const auto states = [&] {
            QStringList found;
            for (const QString &line : pageLines())
                if (line.startsWith(prefix))
                    found << line.mid(prefix.size());
            return found;
        };
        const QString record = m_dir.filePath(QStringLiteral("game record.json"));
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(record), qPrintable(pageLines().join('\n')), 120000);
        QTRY_VERIFY2_WITH_TIMEOUT(states().endsWith(QStringLiteral("Started -> Installed")),
                                  qPrintable(pageLines().join('\n')), 30000);
        // However quick, the installer is seen to run between the request and its end.
        QVERIFY2(inOrder(states(), {"None -> Pending", "Pending -> Downloading", "Downloading -> Downloaded",
                                    "Downloaded -> Pending", "Pending -> Installing", "Installing -> Installed",
                                    "Installed -> CheckingForPatch", "Pending -> Patching",
                                    "Patching -> Installed", "Installed -> Pending", "Installed -> Starting",
                                    "Starting -> Started", "Started -> Installed"}),
                 qPrintable(states().join('\n')));
        // The one warning is the error given above.
        QVERIFY2(pageLines().filter(QStringLiteral("WARN"))
                     == QStringList{QStringLiteral("WARN Install %1 error: earlier failure").arg(DemoPublisher::kTorrentGame)},
                 qPrintable(pageLines().join('\n')));
        QVERIFY(pageLines().contains(QStringLiteral("INFO Install %1 game started").arg(DemoPublisher::kTorrentGame)));
        // The state shown is the client's text for it, not its name, and the
        // offer to download reads apart from the download running.
        QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('game-demo_torrent').parentNode"
                                              ".children[1].textContent"))
                     .toString(),
                 QStringLiteral("[play_now]"));
        const QString shownPrefix = QStringLiteral("INFO Install %1 shows ").arg(DemoPublisher::kTorrentGame);
        QStringList shown;
        for (const QString &line : pageLines())
            if (line.startsWith(shownPrefix))
                shown << line.mid(shownPrefix.size());
        for (const char *text : {"[download]", "[request_is_pending]", "[downloading]", "[installing]", "[starting]",
                                 "[playing]", "[play_now]"})
            QVERIFY2(shown.contains(QLatin1String(text)), qPrintable(shown.join('\n')));
        QVERIFY2(shown.filter(QRegularExpression(QStringLiteral("^[^\\[]"))).isEmpty(), qPrintable(shown.join('\n')));
        // A figure shows only beside the work it measures: never a download's
        // "100 %" beside the request to install that follows it.
        const QStringList measured = shown.filter(QStringLiteral(" at "));
        QVERIFY2(measured.filter(QRegularExpression(QStringLiteral("^\\[(downloading|paused|installing|patching|resume_patch)\\] at \\d+ %$")))
                     == measured,
                 qPrintable(shown.join('\n')));
        // The installer is seen installing while it runs: its log appears
        // as it starts, and the page is given figures on the way, read from
        // a log the installer is still writing.
        QVERIFY2(std::any_of(installFigures.cbegin(), installFigures.cend(), [](float figure) { return figure > 0 && figure < 1; }),
                 qPrintable(states().join('\n')));
        QCOMPARE(page.evaluate(noticeScript).toString(), QString());
        QVERIFY(!m_publisher->server().requests(QStringLiteral("/announce")).isEmpty());

        const QString folder = Settings::instance()->getLocalInstallDir() + QStringLiteral("/Demo Game over BitTorrent");
        const QJsonObject started = ProcessFixtures::readRecord(record);
        QCOMPARE(started.value(QStringLiteral("arguments")).toArray().toVariantList(),
                 QVariant(QStringList{"--run-ms", "200", "--record", record}).toList());
        QCOMPARE(started.value(QStringLiteral("workingDirectory")).toString(), folder);
        const QString key = DemoPublisher::uninstallKey(DemoPublisher::kTorrentGame);
        QCOMPARE(TestSupport::readRegistryValue(key, QStringLiteral("InstallLocation")).toString(), folder);
        QCOMPARE(TestSupport::readRegistryValue(key, QStringLiteral("Version")).toInt(), DemoPublisher::kPatchVersion);
        QCOMPARE(fileContent(folder + QLatin1Char('/') + DemoPublisher::kPatchedFile), QByteArray("patched to version 2\n"));
        QCOMPARE(fileContent(folder + QLatin1Char('/') + DemoPublisher::kExecutable),
                 DemoPublisher::payload(DemoPublisher::kGameFile));

        // The game's Uninstall button runs the uninstaller the installer
        // recorded in the key, which takes the game's folder and key away.
        QVERIFY(page.evaluate(QStringLiteral("(function () {"
                                             "  var row = document.getElementById('game-demo_torrent').parentNode;"
                                             "  var button = row.querySelector('button[name=uninstall]');"
                                             "  if (button) button.click();"
                                             "  return !!button;"
                                             "})()"))
                    .toBool());
        QTRY_VERIFY2_WITH_TIMEOUT(states().endsWith(QStringLiteral("Uninstalling -> None")),
                                  qPrintable(pageLines().join('\n')), 30000);
        QVERIFY(pageLines().contains(shownPrefix + QStringLiteral("[uninstalling]")));
        QVERIFY(pageLines().contains(QStringLiteral("INFO Page uninstalls %1").arg(DemoPublisher::kTorrentGame)));
        TestSupport::DemoSandbox::checkGameRemoved(DemoPublisher::kTorrentGame, folder);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DemoPublisher> m_publisher;
};

// The page needs widgets, so the test's own main reruns it in the network.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (!TestSupport::PrivateNetwork::inside() && TestSupport::PrivateNetwork::available())
        return TestSupport::PrivateNetwork::rerunInside(app);
    TestPublisher test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_publisher.moc"
