#include "platform/ProgramNames.h"
#include "platform/RegistryStore.h"
#include "support/ClientRegistry.h"
#include "support/DevLocalFixture.h"
#include "support/HttpFixtureServer.h"
#include "support/MutexHolderProcess.h"
#include "support/PrivateNetwork.h"
#include "support/ProcessFixtures.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace ProcessFixtures;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;

namespace {

constexpr int kRunMs = 120000;

void copyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    QVERIFY2(QFile::copy(from, to), qPrintable(from));
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

// The launcher program end to end: a copy in an installation folder of its
// own, beside a client stand-in, with its translations and fonts, a marker
// file that points its update server at this machine, and that server on
// port 80 of a private network. Programs report their arguments through the
// environment; the launcher's log reaches standard error.
class LauncherStartupTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QVERIFY(m_installFolder.isValid());
        const QString folder = m_installFolder.path();
        m_launcher = folder + QLatin1Char('/') + Platform::ProgramNames::launcher();
        copyFile(QStringLiteral(VLX_BINARY_DIR "/bin/") + Platform::ProgramNames::launcher(), m_launcher);
        copyFile(QStringLiteral(VLX_TEST_BIN "/fake_game"), folder + QLatin1Char('/') + Platform::ProgramNames::client());
        const QString resources = QStringLiteral(VLX_BINARY_DIR "/bin/resources/");
        copyFile(resources + QStringLiteral("translations/velive_preexec_en.qm"),
                 folder + QStringLiteral("/resources/translations/velive_preexec_en.qm"));
        // Fonts in a sub-folder count, and so does a file the font database refuses.
        copyFile(resources + QStringLiteral("fonts/OpenSans-Regular.ttf"),
                 folder + QStringLiteral("/resources/fonts/OpenSans-Regular.ttf"));
        copyFile(resources + QStringLiteral("fonts/OpenSans-ExtraBold.ttf"),
                 folder + QStringLiteral("/resources/fonts/bold/OpenSans-ExtraBold.ttf"));
        writeFile(folder + QStringLiteral("/resources/fonts/broken.ttf"), "no font");
        writeFile(folder + QStringLiteral("/Base.txt"), DevLocalFixture::kMarker);
        writeFile(folder + QStringLiteral("/log.conf"), "threshold = debug\n");
        m_records.reset(new QTemporaryDir);
        QVERIFY(m_records->isValid());
    }
    void init()
    {
        ClientRegistry::clear();
        Platform::RegistryStore &machine = ClientRegistry::machineStore();
        machine.setValue(QStringLiteral("InstallDir"), m_installFolder.path());
        machine.setValue(QStringLiteral("AppVersion"), QStringLiteral("2.0.5"));
        machine.sync();
        ClientRegistry::userStore().setValue(QStringLiteral("MainApp/Locale"), QStringLiteral("GBR_eng"));
        ClientRegistry::userStore().sync();
        QFile::remove(clientRecord());
        QFile::remove(installerRecord());
        QFile::remove(m_installFolder.filePath(Platform::ProgramNames::updateSetup()));
    }

    void startUp_data()
    {
        QTest::addColumn<QString>("server"); // "none", "refusing", "equal", "newer"
        QTest::addColumn<bool>("clientRunning");
        QTest::addColumn<int>("scriptRequests");
        QTest::addColumn<bool>("installerStarted");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("locale"); // null: none stored
        QTest::newRow("update due") << "newer" << false << 1 << true << "Attempting autopatch" << "GBR_eng";
        QTest::newRow("equal versions") << "equal" << false << 1 << false << "Attempting autopatch" << "GBR_eng";
        QTest::newRow("script refused") << "refusing" << false << 3 << false << "Attempting autopatch" << "GBR_eng";
        QTest::newRow("no server") << "none" << false << 0 << false << "Attempting autopatch" << "GBR_eng";
        QTest::newRow("client running") << "newer" << true << 0 << false << "Not patching running application"
                                        << "GBR_eng";
        // A first start, before the client has stored a locale: the client's default.
        QTest::newRow("no locale") << "equal" << false << 1 << false
                                   << "Loaded translation from file: resources/translations/velive_preexec_en"
                                   << QString();
    }
    void startUp()
    {
        QFETCH(QString, server);
        QFETCH(bool, clientRunning);
        QFETCH(int, scriptRequests);
        QFETCH(bool, installerStarted);
        QFETCH(QString, logLine);
        QFETCH(QString, locale);
        if (locale.isNull()) {
            ClientRegistry::userStore().remove(QStringLiteral("MainApp/Locale"));
            ClientRegistry::userStore().sync();
        }
        HttpFixtureServer updateServer;
        if (server != QLatin1String("none")) {
            if (server == QLatin1String("refusing"))
                updateServer.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::status(500));
            else
                updateServer.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(
                    "url: http://127.0.0.1/UpdateSetup\nversion: "
                    + QByteArray(server == QLatin1String("newer") ? "2.0.6" : "2.0.5") + "\n"));
            updateServer.route(DevLocalFixture::kInstallerPath,
                               HttpFixtureResponse::file(QStringLiteral(VLX_TEST_BIN "/fake_installer")));
            QVERIFY(updateServer.listen(HttpFixtureServer::Thread::Own, 80));
        }
        std::unique_ptr<MutexHolderProcess> client;
        if (clientRunning) {
            client = std::make_unique<MutexHolderProcess>(QStringLiteral("VelmorineLive"));
            QVERIFY(client->start());
        }

        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        const QString log = QString::fromUtf8(launcher.readAllStandardError());
        QVERIFY2(log.contains(logLine), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("Working directory: ") + m_installFolder.path()));
        QVERIFY(log.contains(QStringLiteral("Added 3 fonts to the internal font database.")));
        QVERIFY(log.contains(QStringLiteral("Locale: ") + locale + QLatin1Char('\n')));
        if (!locale.isNull()) {
            QVERIFY(log.contains(QStringLiteral("default QLocale: en-GB")));
            QVERIFY(log.contains(QStringLiteral("Loaded translation from file: resources/translations/velive_preexec_en")));
        }
        QVERIFY(log.contains(QStringLiteral("Layout direction: 0")));
        if (locale.isNull())
            QVERIFY2(!log.contains(QStringLiteral("ERROR")), qPrintable(log));
        QCOMPARE(updateServer.requests(DevLocalFixture::kScriptPath).size(), scriptRequests);

        if (installerStarted) {
            const QJsonObject record = waitForRecord(installerRecord());
            QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/SILENT", "/LANG=GBR_eng"}));
            QVERIFY(!QFile::exists(clientRecord()));
            return;
        }
        const QJsonObject record = waitForRecord(clientRecord());
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/noautopatch", "b", "c"}));
        QVERIFY(!QFile::exists(installerRecord()));
    }

    // A second launcher while the first shows its dialog ends at once.
    void secondLauncher()
    {
        HttpFixtureServer updateServer;
        updateServer.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok("version: 1\n").stallAfterHeaders());
        QVERIFY(updateServer.listen(HttpFixtureServer::Thread::Own, 80));
        QProcess first;
        startLauncher(first, {});
        QTRY_COMPARE_WITH_TIMEOUT(updateServer.requests(DevLocalFixture::kScriptPath).size(), 1, 30000);

        QProcess second;
        startLauncher(second, {});
        QVERIFY(second.waitForFinished(kRunMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        const QString log = QString::fromUtf8(second.readAllStandardError());
        QVERIFY2(log.contains(QStringLiteral("Already running")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("Attempting autopatch")));
        QCOMPARE(updateServer.requests(DevLocalFixture::kScriptPath).size(), 1);
        QVERIFY(first.state() == QProcess::Running);
        first.kill();
        QVERIFY(first.waitForFinished());
        QVERIFY(!QFile::exists(clientRecord()));
    }

private:
    QString clientRecord() const { return m_records->filePath(QStringLiteral("client.json")); }
    QString installerRecord() const { return m_records->filePath(QStringLiteral("installer.json")); }

    void startLauncher(QProcess &launcher, const QStringList &arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VLX_GAME_RECORD"), clientRecord());
        environment.insert(QStringLiteral("VLX_INSTALLER_RECORD"), installerRecord());
        launcher.setProcessEnvironment(environment);
        // Started from elsewhere: the launcher works in its own folder.
        launcher.setWorkingDirectory(QDir::tempPath());
        launcher.start(m_launcher, arguments);
    }

    QTemporaryDir m_installFolder;
    std::unique_ptr<QTemporaryDir> m_records;
    QString m_launcher;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(LauncherStartupTest)
#include "tst_launcherstartup.moc"
