#include "AutoPatch.h"
#include "platform/ProgramNames.h"
#include "platform/RegistryStore.h"
#include "support/registry/ClientRegistry.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/http/PrivateNetwork.h"
#include "support/processes/ProcessFixtures.h"

#include <QJsonArray>
#include <QtTest>

using namespace ProcessFixtures;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;

namespace {

const QString kFullPath = QStringLiteral("/full/UpdateSetup");
const QString kPatchPath = QStringLiteral("/patch/UpdateSetup");

// What one run of the update dialog reported.
struct UpdateRun
{
    QStringList progress; // "<state> <fraction>" in order
    bool started = false;
};

// A script naming the fixture installer, with its digest.
QByteArray script(const QByteArray &version, const QByteArray &extra = QByteArray())
{
    return "url: http://127.0.0.1" + kFullPath.toUtf8() + "\nversion: " + version + "\nhash: "
           + DevLocalFixture::whirlpoolText(DevLocalFixture::installerFile()) + "\n" + extra;
}

} // namespace

// The self-update as the launcher runs it: its dialog in a copy of a fixture
// program whose Base.txt selects this machine's update server, which the test
// serves on port 80 of a network namespace of its own.
class AutoPatchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_programs.isValid());
        m_program = m_programs.copy(QStringLiteral("launcher_autopatch"), Platform::ProgramNames::launcher());
        QFile marker(QFileInfo(m_program).absolutePath() + QStringLiteral("/Base.txt"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write(DevLocalFixture::kMarker);
    }
    void init()
    {
        if (!PrivateNetwork::inside() && QTest::currentTestFunction() != QLatin1String("versionToNumber"))
            QSKIP("a private network namespace needs root");
        ClientRegistry::clear();
        QVERIFY(m_installFolder.isValid());
        m_installer = m_installFolder.filePath(Platform::ProgramNames::updateSetup());
        QFile::remove(m_installer);
        m_record = m_installFolder.filePath(QStringLiteral("installer.json"));
        QFile::remove(m_record);
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), m_installFolder.path());
        ClientRegistry::machineStore().sync();
    }

    void versionToNumber_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<quint64>("number");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty") << "" << quint64(0) << "";
        QTest::newRow("one part") << "2" << (quint64(2) << 48) << "";
        QTest::newRow("three parts") << "2.0.5" << (quint64(2) << 56 | quint64(5) << 32) << "";
        QTest::newRow("four parts") << "2.0.5.1670"
                                    << (quint64(2) << 56 | quint64(5) << 40 | quint64(1670) << 24) << "";
        QTest::newRow("last part 16 bits") << "1.2.70000" << (quint64(1) << 56 | quint64(2) << 48 | quint64(4464) << 32)
                                           << "";
        QTest::newRow("part too high") << "1.256.7" << (quint64(1) << 56 | quint64(7) << 32)
                                       << "Version component too high: 256";
        QTest::newRow("blanks, signs, letters") << " +3.-1.x9" << (quint64(3) << 56 | quint64(0xFF) << 48)
                                                << "Version component too high: 4294967295";
        QTest::newRow("escaped dot") << "1\\.5.2" << (quint64(1) << 56 | quint64(2) << 40) << "";
        QTest::newRow("seven parts")
            << "1.2.3.4.5.6.7"
            << (quint64(1) << 56 | quint64(2) << 48 | quint64(3) << 40 | quint64(4) << 32 | quint64(5) << 24
                | quint64(6) << 16 | quint64(7))
            << "";
        QTest::newRow("eight parts: the first seven count")
            << "1.2.3.4.5.6.7.8"
            << (quint64(1) << 56 | quint64(2) << 48 | quint64(3) << 40 | quint64(4) << 32 | quint64(5) << 24
                | quint64(6) << 16 | quint64(7))
            << "Version 1.2.3.4.5.6.7.8 has more than seven parts: only the first seven count";
    }
    void versionToNumber()
    {
        QFETCH(QString, version);
        QFETCH(quint64, number);
        QFETCH(QString, warning);
        LogCapture log;
        const AutoPatch autoPatch;
        QCOMPARE(quint64(autoPatch.versionToNumber(version.toStdWString())), number);
        const QStringList warnings =
            log.leveledMessages(QStringLiteral("AutoPatch")).filter(QRegularExpression(QStringLiteral("^WARN ")));
        QCOMPARE(warnings, warning.isEmpty() ? QStringList() : QStringList{QStringLiteral("WARN ") + warning});
    }

    // Whether the published version leads to an update, and from which address.
    void update_data()
    {
        QTest::addColumn<QString>("local"); // null: no "AppVersion"
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("installerPath"); // empty: no update
        QTest::newRow("equal") << "2.0.5.1670" << script("2.0.5.1670") << "";
        QTest::newRow("newer") << "2.0.5.1670" << script("2.0.5.1700") << kFullPath;
        QTest::newRow("older") << "2.0.5.1670" << script("2.0.5.1600") << "";
        QTest::newRow("older, forced") << "2.0.5.1670" << script("2.0.5.1600", "force: 1\n") << kFullPath;
        QTest::newRow("equal, forced") << "2.0.5.1670" << script("2.0.5.1670", "force: 1\n") << "";
        QTest::newRow("force 0") << "2.0.5.1670" << script("2.0.5.1600", "force: 0\n") << "";
        QTest::newRow("force false") << "2.0.5.1670" << script("2.0.5.1600", "force: false\n") << "";
        QTest::newRow("force empty first") << "2.0.5.1670" << script("2.0.5.1600", "force: \nforce: 1\n") << "";
        QTest::newRow("force False") << "2.0.5.1670" << script("2.0.5.1600", "force: False\n") << kFullPath;
        QTest::newRow("force no") << "2.0.5.1670" << script("2.0.5.1600", "force: no\n") << kFullPath;
        QTest::newRow("no AppVersion") << QString() << script("2.0.5") << kFullPath;
        QTest::newRow("shorter local") << "2.0.5" << script("2.0.5.1670") << kFullPath;
        // The published versions follow the number's layout: three parts lie below four.
        QTest::newRow("shorter published") << "2.0.5.1670" << script("2.0.6") << "";
        const QByteArray patch = "patch_url: http://127.0.0.1" + kPatchPath.toUtf8() + "\n";
        QTest::newRow("patch, local at minimum")
            << "2.0.5.1600" << script("2.0.5.1700", patch + "patch_min_version: 2.0.5.1600\n") << kPatchPath;
        QTest::newRow("patch, local below minimum")
            << "2.0.5.1599" << script("2.0.5.1700", patch + "patch_min_version: 2.0.5.1600\n") << kFullPath;
        QTest::newRow("patch, forced downgrade")
            << "2.0.5.1800" << script("2.0.5.1700", patch + "patch_min_version: 2.0.5.1600\nforce: 1\n")
            << kFullPath;
        QTest::newRow("patch without minimum") << "2.0.5.1600" << script("2.0.5.1700", patch) << kFullPath;
        QTest::newRow("port, query and fragment left out")
            << "2.0.5"
            << QByteArray("url: http://127.0.0.1:8080/full/UpdateSetup?x=1#y\nversion: 2.0.6\nhash: "
                          + DevLocalFixture::whirlpoolText(DevLocalFixture::installerFile()) + "\n")
            << kFullPath;
    }
    void update()
    {
        QFETCH(QString, local);
        QFETCH(QByteArray, script);
        QFETCH(QString, installerPath);
        if (!local.isNull())
            setAppVersion(local);
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(script));
        server.route(kFullPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        server.route(kPatchPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        const UpdateRun run = runUpdate();
        const QList<TestSupport::HttpFixtureRequest> scriptRequests = server.requests(DevLocalFixture::kScriptPath);
        QCOMPARE(scriptRequests.size(), 1);
        QCOMPARE(scriptRequests.first().header("Host"), QByteArray("127.0.0.1"));
        if (installerPath.isEmpty()) {
            QCOMPARE(run.progress, QStringList{QStringLiteral("state_starting_uc 1")});
            QVERIFY(!run.started);
            QCOMPARE(server.requests().size(), 1);
            return;
        }
        QVERIFY(run.started);
        QCOMPARE(run.progress.last(), QStringLiteral("state_patching_uc 1"));
        QCOMPARE(run.progress.at(run.progress.size() - 2), QStringLiteral("state_downloading_uc 1"));
        QCOMPARE(server.requests(installerPath).size(), 1);
        QCOMPARE(server.requests(installerPath).first().target, installerPath.toUtf8());
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(waitForRecord(m_record).value(QStringLiteral("program")).toString(), m_installer);
    }

    // The installer runs from the installation folder with only its two
    // switches, the stored locale one argument whatever it holds.
    void installerArguments_data()
    {
        QTest::addColumn<QString>("locale"); // null: none stored
        QTest::addColumn<QString>("language");
        QTest::newRow("stored") << "GBR_eng" << "/LANG=GBR_eng";
        QTest::newRow("none") << QString() << "/LANG=";
        QTest::newRow("blanks and quotes") << "x\" /VERYSILENT \"y" << "/LANG=x\" /VERYSILENT \"y";
    }
    void installerArguments()
    {
        QFETCH(QString, locale);
        QFETCH(QString, language);
        setAppVersion(QStringLiteral("2.0.5"));
        if (!locale.isNull()) {
            ClientRegistry::userStore().setValue(QStringLiteral("MainApp/Locale"), locale);
            ClientRegistry::userStore().sync();
        }
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(script("2.0.6")));
        server.route(kFullPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        QVERIFY(runUpdate().started);
        const QJsonObject record = waitForRecord(m_record);
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/SILENT", language}));
        QVERIFY(QFileInfo(m_installer).isExecutable());
    }

    // Three tries of the script, a download that fails, an installer that
    // cannot run: each ends the attempt without an installer started.
    void failures_data()
    {
        QTest::addColumn<int>("scriptStatus");
        QTest::addColumn<QByteArray>("scriptBody");
        QTest::addColumn<int>("installerStatus");
        QTest::addColumn<QByteArray>("installerBody");
        QTest::addColumn<QStringList>("progress");
        QTest::addColumn<int>("scriptRequests");
        QTest::addColumn<bool>("silent"); // the answers stop after their heads
        const QStringList threeScriptFailures{"state_downloadfailed_uc 0", "state_downloadfailed_uc 0",
                                              "state_downloadfailed_uc 0"};
        QTest::newRow("script refused") << 500 << QByteArray() << 200 << QByteArray() << threeScriptFailures << 3
                                        << false;
        // The idle limit, shortened here, ends each silent request.
        QTest::newRow("script server silent") << 200 << script("2.0.6") << 200 << QByteArray()
                                              << threeScriptFailures << 3 << true;
        QTest::newRow("script without version") << 200 << QByteArray("url: http://127.0.0.1/full/UpdateSetup\n")
                                                << 200 << QByteArray() << QStringList() << 1 << false;
        QTest::newRow("script without url") << 200 << QByteArray("version: 9.9\n") << 200 << QByteArray()
                                            << QStringList() << 1 << false;
        QTest::newRow("download refused") << 200 << script("2.0.6") << 404 << QByteArray()
                                          << QStringList{"state_patchfailed_uc 0"} << 1 << false;
        // The digest fails like a download: the installer never starts.
        QTest::newRow("installer differs from its hash")
            << 200 << script("2.0.6") << 200 << QByteArray("another program\n")
            << QStringList{"state_downloading_uc 1", "state_patchfailed_uc 0"} << 1 << false;
        QTest::newRow("script without hash: nothing fetched")
            << 200 << QByteArray("url: http://127.0.0.1/full/UpdateSetup\nversion: 2.0.6\n") << 200
            << QByteArray("another program\n") << QStringList{"state_patchfailed_uc 0"} << 1 << false;
        const QByteArray notProgram = "no program\n";
        const QByteArray notProgramScript = "url: http://127.0.0.1" + kFullPath.toUtf8() + "\nversion: 2.0.6\nhash: "
            + QCryptographicHash::hash(notProgram, QCryptographicHash::Sha256).toHex() + "\n";
        QTest::newRow("installer cannot run")
            << 200 << notProgramScript << 200 << notProgram
            << QStringList{"state_downloading_uc 1", "state_patchfailed_uc 0"} << 1 << false;
    }
    void failures()
    {
        QFETCH(int, scriptStatus);
        QFETCH(QByteArray, scriptBody);
        QFETCH(int, installerStatus);
        QFETCH(QByteArray, installerBody);
        QFETCH(QStringList, progress);
        QFETCH(int, scriptRequests);
        QFETCH(bool, silent);
        setAppVersion(QStringLiteral("2.0.5"));
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath,
                     HttpFixtureResponse::status(scriptStatus, scriptBody).stallAfter(silent ? 0 : -1));
        server.route(kFullPath, HttpFixtureResponse::status(installerStatus, installerBody));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        const UpdateRun run = runUpdate(silent ? QStringLiteral("300") : QString());
        QVERIFY(!run.started);
        // Reports of the download itself come with its pace: before the end,
        // as many as its blocks, and at a failed end a 0 when the end came
        // between two steps.
        QStringList reported = run.progress;
        while (reported.size() > progress.size()
               && reported.first().startsWith(QStringLiteral("state_downloading_uc ")))
            reported.removeFirst();
        QCOMPARE(reported.join(", "), progress.join(", "));
        QCOMPARE(server.requests(DevLocalFixture::kScriptPath).size(), scriptRequests);
        QVERIFY(!QFile::exists(m_record));
    }

private:
    void setAppVersion(const QString &version)
    {
        ClientRegistry::machineStore().setValue(QStringLiteral("AppVersion"), version);
        ClientRegistry::machineStore().sync();
    }

    UpdateRun runUpdate(const QString &idleLimitMs = QString())
    {
        UpdateRun run;
        QProcess dialog;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VLX_INSTALLER_RECORD"), m_record);
        if (!idleLimitMs.isEmpty())
            environment.insert(QStringLiteral("VLX_TEST_FETCH_IDLE_MS"), idleLimitMs);
        dialog.setProcessEnvironment(environment);
        dialog.start(m_program, QStringList());
        if (!dialog.waitForFinished(120000)) {
            dialog.kill();
            dialog.waitForFinished();
        }
        const QList<QByteArray> lines = dialog.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("progress "))
                run.progress.append(QString::fromUtf8(line.mid(9)));
        }
        run.started = lines.contains("patching started");
        return run;
    }

    SharedProgramFolder m_programs;
    QString m_program;
    QTemporaryDir m_installFolder;
    QString m_installer;
    QString m_record;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(AutoPatchTest)
#include "tst_autopatch.moc"
