/*
 * Runs the update dialog as a child process against an HTTP server inside the test, and judges it
 * from outside: by the progress lines it prints, the requests the server counts and the file the
 * installer leaves behind. Each such test stores what the registry must hold, sets the server's
 * routes and lets it listen before it calls runUpdate, which blocks until the dialog has ended.
 * init clears the registry and the last run's files first, because the tests share one
 * installation folder. versionToNumber alone calls AutoPatch directly, and so needs neither server
 * nor network.
 */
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
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ProcessFixtures;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;

namespace {

// Both the address in the scripts and the server's route are built from this path, so the two
// cannot drift apart.
const QString kFullPath = QStringLiteral("/full/UpdateSetup");
const QString kPatchPath = QStringLiteral("/patch/UpdateSetup");

// What one run of the update dialog reported.
struct UpdateRun
{
    // Taken from the dialog's output with the leading word cut off: "progress state_patching_uc 1"
    // is kept as "state_patching_uc 1".
    QStringList progress; // "<state> <fraction>" in order
    // True when the output holds the exact line "patching started"; it does not say that the
    // installer has finished.
    bool started = false;
    // Covers the whole life of the dialog's process, its start included, so upper bounds on it
    // need some slack.
    qint64 elapsedMs = 0;
};

// A script naming the fixture installer, with its digest.
QByteArray script(const QByteArray &version, const QByteArray &extra = QByteArray())
{
    // `extra` follows the hash line as it stands, so each line in it must bring its own line end.
    // The digest is that of the fixture installer: a route that serves other bytes makes the
    // digest check fail.
    return "url: http://127.0.0.1" + kFullPath.toUtf8() + "\nversion: " + version + "\nhash: "
           + DevLocalFixture::whirlpoolText(DevLocalFixture::installerFile()) + "\n" + extra;
}

// A small installer that writes `word` into `result` when it runs; its
// padding makes it long enough to outlast the shortened limits at 100 KiB/s.
QByteArray shellInstaller(const QString &result, const QByteArray &word, int padding = 0)
{
    // "exit 0" stands before the padding, so the shell is done before it reaches it. The path sits
    // in single quotes and must not hold one itself.
    return "#!/bin/sh\necho " + word + " > '" + result.toUtf8() + "'\nexit 0\n"
           + QByteArray(padding, '#') + "\n";
}

// A script naming the installer at `address`, with the SHA-256 of `installer`.
QByteArray scriptFor(const QByteArray &installer, const QByteArray &address = "http://127.0.0.1" + kFullPath.toUtf8())
{
    // Here the digest is a SHA-256 in hex, where script() gives a Whirlpool one. It is taken from
    // the bytes passed in, so a test can serve any installer it likes and still pass the check.
    return "url: " + address + "\nversion: 2.0.6\nhash: "
           + QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex() + "\n";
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
        // The marker must lie beside the copied program, and before its first start, since it
        // selects the update server.
        QFile marker(QFileInfo(m_program).absolutePath() + QStringLiteral("/Base.txt"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write(DevLocalFixture::kMarker);
    }
    void init()
    {
        // A skip in init skips the test function that follows. versionToNumber is let through
        // because it opens no connection.
        if (!PrivateNetwork::inside() && QTest::currentTestFunction() != QLatin1String("versionToNumber"))
            QSKIP("a private network namespace needs root");
        // Leaves no "AppVersion" and no locale from an earlier test; the rows with a null value
        // rely on that.
        ClientRegistry::clear();
        QVERIFY(m_installFolder.isValid());
        m_download = m_installFolder.filePath(Platform::ProgramNames::updateSetup());
        // The folder lives as long as the test object, so a download left by the test before would
        // otherwise still lie here.
        QFile::remove(m_download);
        const QString staged = m_download + QStringLiteral(".staged");
        QDir(staged).removeRecursively();
        // Where the downloaded installer is staged; its sealed copy runs.
        m_installer = staged + QLatin1Char('/') + Platform::ProgramNames::updateSetup();
        m_record = m_installFolder.filePath(QStringLiteral("installer.json"));
        // An old record would satisfy waitForRecord at once, or make a failed update look as if
        // its installer had run.
        QFile::remove(m_record);
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), m_installFolder.path());
        // The dialog is another process: the value has to be written out before it starts.
        ClientRegistry::machineStore().sync();
    }

    // The expected numbers show the layout: each part but the last takes 8 bits from bit 56
    // downwards, and the last takes 16 bits ending where the next 8-bit part would end. In "2.0.5"
    // the 2 goes to bit 56, the 0 to bit 48 and the 5, as last part, to bit 32.
    void versionToNumber_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<quint64>("number");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty") << "" << quint64(0) << "";
        // A single part is also the last one, so its 16 bits start at bit 48, not at bit 56.
        QTest::newRow("one part") << "2" << (quint64(2) << 48) << "";
        QTest::newRow("three parts") << "2.0.5" << (quint64(2) << 56 | quint64(5) << 32) << "";
        QTest::newRow("four parts") << "2.0.5.1670"
                                    << (quint64(2) << 56 | quint64(5) << 40 | quint64(1670) << 24) << "";
        // The last part keeps its low 16 bits: 70000 - 65536 = 4464. No warning comes with it,
        // unlike for a part before the last.
        QTest::newRow("last part 16 bits") << "1.2.70000" << (quint64(1) << 56 | quint64(2) << 48 | quint64(4464) << 32)
                                           << "";
        // 256 does not fit 8 bits: its low byte is 0, so the middle part adds nothing, but the
        // warning names the full value.
        QTest::newRow("part too high") << "1.256.7" << (quint64(1) << 56 | quint64(7) << 32)
                                       << "Version component too high: 256";
        // -1 wraps to 4294967295 as an unsigned 32-bit number, which is warned about and cut to
        // its low byte 0xFF. "x9" starts with no digit and counts as 0.
        QTest::newRow("blanks, signs, letters") << " +3.-1.x9" << (quint64(3) << 56 | quint64(0xFF) << 48)
                                                << "Version component too high: 4294967295";
        // The escaped dot does not split: "1\.5" is one part and counts as 1. That leaves two
        // parts, so the 2 is the last one and starts at bit 40.
        QTest::newRow("escaped dot") << "1\\.5.2" << (quint64(1) << 56 | quint64(2) << 40) << "";
        // Six parts of 8 bits and a last one of 16 fill the 64 bits exactly, so the 7 ends at bit
        // 0.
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
        // Must exist before the conversion, or its warnings would go uncaptured.
        LogCapture log;
        const AutoPatch autoPatch;
        QCOMPARE(quint64(autoPatch.versionToNumber(version.toStdWString())), number);
        const QStringList warnings =
            log.leveledMessages(QStringLiteral("AutoPatch")).filter(QRegularExpression(QStringLiteral("^WARN ")));
        // Compares the whole list, so a second warning fails the row, as does any warning where
        // none is expected.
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
        // Force allows a step down to a lower version; the next row shows that it does not
        // reinstall an equal one.
        QTest::newRow("older, forced") << "2.0.5.1670" << script("2.0.5.1600", "force: 1\n") << kFullPath;
        QTest::newRow("equal, forced") << "2.0.5.1670" << script("2.0.5.1670", "force: 1\n") << "";
        QTest::newRow("force 0") << "2.0.5.1670" << script("2.0.5.1600", "force: 0\n") << "";
        QTest::newRow("force false") << "2.0.5.1670" << script("2.0.5.1600", "force: false\n") << "";
        // The first "force" line decides, and an empty value means off, so the later "force: 1"
        // has no effect.
        QTest::newRow("force empty first") << "2.0.5.1670" << script("2.0.5.1600", "force: \nforce: 1\n") << "";
        // Only "0", "false" in lower case and the empty value have turned force off in these rows;
        // "False" and "no" turn it on.
        QTest::newRow("force False") << "2.0.5.1670" << script("2.0.5.1600", "force: False\n") << kFullPath;
        QTest::newRow("force no") << "2.0.5.1670" << script("2.0.5.1600", "force: no\n") << kFullPath;
        QTest::newRow("no AppVersion") << QString() << script("2.0.5") << kFullPath;
        // The part count matters: the local 5 is a last part at bit 32, the published 5 a middle
        // part at bit 40, so the published number is higher.
        QTest::newRow("shorter local") << "2.0.5" << script("2.0.5.1670") << kFullPath;
        // The published versions follow the number's layout: three parts lie below four.
        QTest::newRow("shorter published") << "2.0.5.1670" << script("2.0.6") << "";
        const QByteArray patch = "patch_url: http://127.0.0.1" + kPatchPath.toUtf8() + "\n";
        // The minimum itself still gets the patch: 1600 against 1600. The next row lies one below,
        // at 1599, and gets the full installer.
        QTest::newRow("patch, local at minimum")
            << "2.0.5.1600" << script("2.0.5.1700", patch + "patch_min_version: 2.0.5.1600\n") << kPatchPath;
        QTest::newRow("patch, local below minimum")
            << "2.0.5.1599" << script("2.0.5.1700", patch + "patch_min_version: 2.0.5.1600\n") << kFullPath;
        // The local 1800 is above the patch's minimum, yet the published 1700 is lower: a
        // downgrade takes the full installer.
        QTest::newRow("patch, forced downgrade")
            << "2.0.5.1800" << script("2.0.5.1700", patch + "patch_min_version: 2.0.5.1600\nforce: 1\n")
            << kFullPath;
        QTest::newRow("patch without minimum") << "2.0.5.1600" << script("2.0.5.1700", patch) << kFullPath;
        // The address names port 8080, but the server listens on port 80 only, so this row passes
        // only if the port is dropped.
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
        // A null text leaves "AppVersion" unset, which differs from storing an empty one.
        if (!local.isNull())
            setAppVersion(local);
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(script));
        server.route(kFullPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        // Both paths serve the same file, so the digest fits either way and the requested path
        // alone tells which address was chosen.
        server.route(kPatchPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        // The server needs its own thread: runUpdate blocks this one, and a server on it could not
        // answer. Port 80 is the one the scripts' addresses imply.
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        const UpdateRun run = runUpdate();
        const QList<TestSupport::HttpFixtureRequest> scriptRequests = server.requests(DevLocalFixture::kScriptPath);
        QCOMPARE(scriptRequests.size(), 1);
        QCOMPARE(scriptRequests.first().header("Host"), QByteArray("127.0.0.1"));
        if (installerPath.isEmpty()) {
            QCOMPARE(run.progress, QStringList{QStringLiteral("state_starting_uc 1")});
            QVERIFY(!run.started);
            // Counts the requests to all paths: the script was fetched and nothing else.
            QCOMPARE(server.requests().size(), 1);
            return;
        }
        QVERIFY(run.started);
        QCOMPARE(run.progress.last(), QStringLiteral("state_patching_uc 1"));
        QCOMPARE(run.progress.at(run.progress.size() - 2), QStringLiteral("state_downloading_uc 1"));
        QCOMPARE(server.requests(installerPath).size(), 1);
        QCOMPARE(server.requests(installerPath).first().target, installerPath.toUtf8());
        // One request for the script and one for the installer: neither was repeated, and the
        // other installer path was left alone.
        QCOMPARE(server.requests().size(), 2);
        // Run from its sealed copy, which no name leads to.
        QCOMPARE(waitForRecord(m_record).value(QStringLiteral("program")).toString(), QString());
    }

    // The installer runs from the installation folder with only its two
    // switches, the stored locale one argument whatever it holds.
    void installerArguments_data()
    {
        QTest::addColumn<QString>("locale"); // null: none stored
        QTest::addColumn<QString>("language");
        QTest::newRow("stored") << "GBR_eng" << "/LANG=GBR_eng";
        QTest::newRow("none") << QString() << "/LANG=";
        // Put into a command line as text, this locale would end its quotes and add a switch of
        // its own. It has to arrive as one argument with its quotes and blanks intact.
        QTest::newRow("blanks and quotes") << "x\" /VERYSILENT \"y" << "/LANG=x\" /VERYSILENT \"y";
    }
    void installerArguments()
    {
        QFETCH(QString, locale);
        QFETCH(QString, language);
        setAppVersion(QStringLiteral("2.0.5"));
        if (!locale.isNull()) {
            // The locale is read from the user's store, while the version and the installation
            // folder are in the machine's.
            ClientRegistry::userStore().setValue(QStringLiteral("MainApp/Locale"), locale);
            ClientRegistry::userStore().sync();
        }
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(script("2.0.6")));
        server.route(kFullPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        QVERIFY(runUpdate().started);
        const QJsonObject record = waitForRecord(m_record);
        // Comparing the whole array also catches an additional argument and a changed order.
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/SILENT", language}));
        // The staged file is still there after the start, because the sealed copy is what runs.
        QVERIFY(QFileInfo(m_installer).isFile());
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
        // The script's one deadline (shortened here) ends the silent request,
        // and leaves no time for another try.
        QTest::newRow("script server silent") << 200 << script("2.0.6") << 200 << QByteArray()
                                              << QStringList{"state_downloadfailed_uc 0"} << 1 << true;
        // A script that arrives but lacks a field is not fetched again, and the dialog reports no
        // progress at all.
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
        // The digest is made from these very bytes, so the check passes and the failure comes from
        // the start itself.
        const QByteArray notProgram = "no program\n";
        QTest::newRow("installer cannot run")
            << 200 << scriptFor(notProgram) << 200 << notProgram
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
        // 0 stalls the answer before its first body byte; -1 stands for no stall.
        server.route(DevLocalFixture::kScriptPath,
                     HttpFixtureResponse::status(scriptStatus, scriptBody).stallAfter(silent ? 0 : -1));
        server.route(kFullPath, HttpFixtureResponse::status(installerStatus, installerBody));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        // Limits long enough for the request to reach the server from a
        // sanitized launcher on a loaded machine.
        const UpdateRun run = runUpdate(silent ? QStringLiteral("2000,2000") : QString());
        QVERIFY(!run.started);
        // Reports of the download itself come with its pace: before the end,
        // as many as its blocks, and at a failed end a 0 when the end came
        // between two steps.
        QStringList reported = run.progress;
        // Drops leading download reports only until the lengths agree. With two reports expected,
        // "downloading 0.5, downloading 1, patchfailed 0" loses its first; a surplus report of any
        // other kind stays and fails the comparison.
        while (reported.size() > progress.size()
               && reported.first().startsWith(QStringLiteral("state_downloading_uc ")))
            reported.removeFirst();
        QCOMPARE(reported.join(", "), progress.join(", "));
        const int requests = server.requests(DevLocalFixture::kScriptPath).size();
        if (silent) {
            // The try's head limit and the script's overall deadline are one
            // span: a second try may begin just before the deadline ends it,
            // never a third.
            QVERIFY2(requests >= scriptRequests && requests <= scriptRequests + 1, qPrintable(QString::number(requests)));
        } else {
            QCOMPARE(requests, scriptRequests);
        }
        QVERIFY(!QFile::exists(m_record));
    }

    // An installation folder that others may write in: nothing is fetched,
    // and the dialog tells the user why nothing starts.
    void writableInstallFolder()
    {
        setAppVersion(QStringLiteral("2.0.5"));
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(script("2.0.6")));
        server.route(kFullPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));
        const QByteArray folder = QFile::encodeName(m_installFolder.path());
        QCOMPARE(::chmod(folder.constData(), 0777), 0);
        // Restores the mode even when a check below returns early; the tests that follow use the
        // same folder.
        const auto restore = qScopeGuard([&] { ::chmod(folder.constData(), 0700); });

        const UpdateRun run = runUpdate();
        QVERIFY(!run.started);
        QCOMPARE(run.progress, QStringList{QStringLiteral("state_startrefused_uc 0")});
        // Not even the script was requested, so the folder is checked before any traffic.
        QVERIFY(server.requests().isEmpty());
        QVERIFY(!QFile::exists(m_record));
    }

    // A hostile installer server ends the download at its limit (shortened
    // here: 2 s for the head, 1 KiB in 3 s for the body): the update is
    // abandoned and the launcher goes on to the client. A steady 100 KiB/s
    // runs past both limits and the installer starts.
    void hostileInstallerServer_data()
    {
        QTest::addColumn<QString>("pace"); // "head", "body", "tls" or "steady"
        QTest::addColumn<bool>("started");
        QTest::newRow("head one byte a second") << "head" << false;
        QTest::newRow("body one byte per 5 s") << "body" << false;
        QTest::newRow("TLS accepted, no handshake") << "tls" << false;
        QTest::newRow("100 KiB/s") << "steady" << true;
    }
    void hostileInstallerServer()
    {
        QFETCH(QString, pace);
        QFETCH(bool, started);
        setAppVersion(QStringLiteral("2.0.5"));
        const QString result = m_installFolder.filePath(QStringLiteral("result"));
        QFile::remove(result);
        // 300 KiB sent as 10 KiB every 100 ms take 30 steps, about 3 s. That is longer than the 2
        // s allowed for the head and reaches the 3 s span of the body limit.
        const QByteArray installer = shellInstaller(result, "ran", 300 * 1024);
        HttpFixtureResponse answer = HttpFixtureResponse::ok(installer);
        if (pace == QLatin1String("head"))
            answer.paceHead(1, 1000);
        else if (pace == QLatin1String("body"))
            answer.pace(1, 5000);
        else
            answer.pace(10 * 1024, 100);
        const bool tls = pace == QLatin1String("tls");
        HttpFixtureServer server;
        // The script itself comes over plain HTTP in every row; only the installer's address
        // changes to https for "tls".
        server.route(DevLocalFixture::kScriptPath,
                     HttpFixtureResponse::ok(scriptFor(installer, tls ? "https://127.0.0.1/full/UpdateSetup"
                                                                      : "http://127.0.0.1/full/UpdateSetup")));
        server.route(kFullPath, answer);
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));
        // Listens on the TLS port but never answers a handshake: the connection is made and then
        // stays silent. It must stay open until runUpdate has returned.
        QTcpServer silentTls;
        if (tls)
            QVERIFY(silentTls.listen(QHostAddress::LocalHost, 443));

        const UpdateRun run = runUpdate(QStringLiteral("2000,3000"));
        QCOMPARE(run.started, started);
        if (started) {
            // The installer may still be running when the dialog has ended, so its result is
            // waited for.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(result), 15000);
            // Shows that the download really lasted past the limits; a faster one would prove
            // nothing about them.
            QVERIFY(run.elapsedMs >= 3000);
            return;
        }
        QCOMPARE(run.progress.last(), QStringLiteral("state_patchfailed_uc 0"));
        // Without a limit, one byte per 5 s would stretch 300 KiB over more than two weeks, so a
        // bound of 20 s tells the two apart even on a slow machine.
        QVERIFY2(run.elapsedMs < 20000, qPrintable(QString::number(run.elapsedMs)));
        QVERIFY(!QFile::exists(result));
    }

    // A file renamed over the download once the launcher has read or moved
    // it never runs: what runs is the file whose digest was checked.
    void installerSwappedAfterCheck()
    {
        setAppVersion(QStringLiteral("2.0.5"));
        const QString result = m_installFolder.filePath(QStringLiteral("result"));
        QFile::remove(result);
        // Both installers write to the same result file, so the word in it tells which one ran.
        const QByteArray installer = shellInstaller(result, "checked");
        const QString swapped = m_installFolder.filePath(QStringLiteral("swapped"));
        QFile evil(swapped);
        QVERIFY(evil.open(QIODevice::WriteOnly));
        evil.write(shellInstaller(result, "swapped"));
        evil.close();
        // The replacement is made executable, so that a missing permission cannot be what keeps it
        // from running.
        QVERIFY(evil.setPermissions(evil.permissions() | QFileDevice::ExeOwner));
        HttpFixtureServer server;
        server.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(scriptFor(installer)));
        server.route(kFullPath, HttpFixtureResponse::ok(installer));
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));

        // The swap follows the first read (a check by path) or move of the
        // finished download.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        // A file closed after writing raises neither of these events, so the end of the download
        // itself does not trigger the swap. The watch is set before the dialog starts, so that no
        // event is missed.
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(m_installFolder.path()).constData(),
                                  IN_CLOSE_NOWRITE | IN_MOVED_FROM) >= 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> renamed{false};
        const QByteArray target = QFile::encodeName(m_download);
        const QByteArray from = QFile::encodeName(swapped);
        // The swap has to happen while runUpdate blocks the test's thread, hence a thread of its
        // own. The two share only the atomic flags, the watch and the fixed paths.
        std::thread swapper([&] {
            alignas(inotify_event) char buffer[4096];
            while (!stop && !renamed) {
                pollfd entry{watch, POLLIN, 0};
                // The 50 ms limit lets the loop notice `stop` even when no event arrives.
                if (::poll(&entry, 1, 50) <= 0)
                    continue;
                const ssize_t length = ::read(watch, buffer, sizeof buffer);
                // One read may bring several events. A failed read returns -1 and skips the loop.
                for (ssize_t at = 0; at < length;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                    // An event about the folder itself has no name and a length of 0. After a
                    // successful rename the source is gone, so a further match in the same buffer
                    // fails harmlessly.
                    if (event->len > 0 && Platform::ProgramNames::updateSetup() == QString::fromUtf8(event->name)
                        && ::rename(from.constData(), target.constData()) == 0)
                        renamed = true;
                    // Events vary in size: the fixed head is followed by `len` bytes of name,
                    // padding included.
                    at += ssize_t(sizeof(inotify_event) + event->len);
                }
            }
        });
        const UpdateRun run = runUpdate();
        stop = true;
        // Joined before the first check, since a failing check returns at once and destroying a
        // thread that is still joinable ends the program.
        swapper.join();
        ::close(watch);
        // If the swap never took place, the right result would prove nothing.
        QVERIFY(renamed);
        QVERIFY(run.started);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(result), 15000);
        QFile written(result);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("checked\n"));
    }

private:
    void setAppVersion(const QString &version)
    {
        ClientRegistry::machineStore().setValue(QStringLiteral("AppVersion"), version);
        ClientRegistry::machineStore().sync();
    }

    // `limitsMs` holds two spans in milliseconds, as in "2000,3000": the first for an answer's
    // head, the second for the rest. Empty leaves the launcher's own limits in force.
    UpdateRun runUpdate(const QString &limitsMs = QString())
    {
        UpdateRun run;
        QProcess dialog;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Tells the fixture installer where to write its record; it is inherited through the
        // launcher, so it must be set before the start.
        environment.insert(QStringLiteral("VLX_INSTALLER_RECORD"), m_record);
        if (!limitsMs.isEmpty())
            environment.insert(QStringLiteral("VLX_TEST_FETCH_LIMITS_MS"), limitsMs);
        dialog.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        dialog.start(m_program, QStringList());
        // A dialog that hangs is killed after two minutes. What it had printed until then is still
        // read, so the caller's checks fail on the reports rather than here.
        if (!dialog.waitForFinished(120000)) {
            dialog.kill();
            dialog.waitForFinished();
        }
        run.elapsedMs = clock.elapsed();
        const QList<QByteArray> lines = dialog.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            // 9 is the length of "progress " with its blank.
            if (line.startsWith("progress "))
                run.progress.append(QString::fromUtf8(line.mid(9)));
        }
        run.started = lines.contains("patching started");
        return run;
    }

    SharedProgramFolder m_programs;
    QString m_program;
    // Made once and kept for all tests, which is why init removes the files of the run before.
    QTemporaryDir m_installFolder;
    QString m_download;  // where the installer is downloaded to
    QString m_installer; // where it is staged
    QString m_record;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(AutoPatchTest)
#include "tst_autopatch.moc"
