#include "StagedInstaller.h"
#include "core/Hasher.h"
#include "platform/ProgramNames.h"
#include "platform/RegistryStore.h"
#include "support/base/AclEntries.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PrivateNetwork.h"
#include "support/http/TestCertificates.h"
#include "support/processes/MutexHolderProcess.h"
#include "support/processes/ProcessFixtures.h"
#include "support/processes/StartScripts.h"
#include "support/registry/ClientRegistry.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <gcrypt.h>

#include <memory>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace ProcessFixtures;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;
using TestSupport::TestCertificates;
using TestSupport::TlsIdentity;

namespace {

constexpr int kRunMs = 120000;
// The live update server, which this test's hosts file maps to 127.0.0.1.
const QString kLiveHost = QStringLiteral("live.velmorworks.com");
// The installer on the update server that the marker file selects.
const QByteArray kLocalInstallerUrl = "http://127.0.0.1/UpdateSetup";
// The download server, which holds the rollback marker, and the marker that
// asks for a rollback.
const QString kDownloadHost = QStringLiteral("download.velmorworks.com");
const QString kMarkerPath = QStringLiteral("/vlx/rollback.txt");
const QByteArray kRollbackMarker = "Velmorine Live rollback\n";
// The user and group databases of the test's mount namespace: vlxother
// (uid 4300) has the primary group vlxprimary; vlxprivate lists only root,
// who runs the launcher here; vlxshared lists vlxother too.
const QByteArray kPasswd = "root:x:0:0:root:/root:/bin/sh\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                           "vlxother:x:4300:4302::/nonexistent:/usr/sbin/nologin\n";
const QByteArray kGroup = "root:x:0:\nnogroup:x:65534:\nvlxprivate:x:4301:root\nvlxprimary:x:4302:\n"
                          "vlxshared:x:4303:root,vlxother\n";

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

// An update script naming the fixture installer at `url`, with its digest.
QByteArray updateScript(const QByteArray &url, const QByteArray &version)
{
    return "url: " + url + "\nversion: " + version + "\nhash: "
           + DevLocalFixture::whirlpoolText(DevLocalFixture::installerFile()) + "\n";
}

// The update server that the marker file selects, on port 80: the script
// and the installer.
bool listenAsUpdateServer(HttpFixtureServer &server, const HttpFixtureResponse &script)
{
    server.route(DevLocalFixture::kScriptPath, script);
    server.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
    return server.listen(HttpFixtureServer::Thread::Own, 80);
}

// The lines of the finished launcher's log that hold `text`.
QStringList logLinesWith(QProcess &launcher, const QString &text)
{
    return QString::fromUtf8(launcher.readAllStandardError()).split(QLatin1Char('\n')).filter(text);
}

// The next inotify event whose mask holds `mask` (and whose name is `name`
// when given); false when the events end. For a forked child: system calls only.
bool awaitEvent(int events, std::uint32_t mask, const char *name)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(events, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        for (const char *at = buffer; at < buffer + got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            if ((event->mask & mask) && (!name || (event->len && std::strcmp(event->name, name) == 0)))
                return true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// Another user's process holding the update installer open for writing: as
// soon as the launcher makes the file in `folder` it opens it (as the
// superuser, then it becomes user 65534), waits until a process reads it
// (the launcher, for its check) and writes `script` over its start, then
// closes it. It ends with 0 once it has written; -1 when it cannot start.
pid_t startRewriter(const QString &folder, const QString &stagedFile, const QByteArray &script)
{
    const int events = ::inotify_init1(IN_CLOEXEC);
    if (events < 0)
        return -1;
    if (::inotify_add_watch(events, QFile::encodeName(folder).constData(), IN_CREATE) < 0) {
        ::close(events);
        return -1;
    }
    const QByteArray name = QFile::encodeName(Platform::ProgramNames::updateSetup());
    const QByteArray download = QFile::encodeName(folder) + '/' + name;
    const QByteArray staged = QFile::encodeName(stagedFile);
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(events);
        return child;
    }
    if (!awaitEvent(events, IN_CREATE, name.constData()))
        ::_exit(2);
    int file = ::open(download.constData(), O_WRONLY | O_CLOEXEC);
    if (file < 0) // moved on already
        file = ::open(staged.constData(), O_WRONLY | O_CLOEXEC);
    char opened[64];
    std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", file);
    if (file < 0 || ::inotify_add_watch(events, opened, IN_ACCESS) < 0)
        ::_exit(3);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(4);
    if (!awaitEvent(events, IN_ACCESS, nullptr))
        ::_exit(5);
    if (::pwrite(file, script.constData(), std::size_t(script.size()), 0) != script.size())
        ::_exit(6);
    ::close(file);
    ::_exit(0);
}

// What the launcher's system makes of in-memory copies that are to run.
enum class MemoryCopies {
    Allowed,
    // Refused when executable, as vm.memfd_noexec=2 refuses them (EACCES).
    ExecutableRefused,
    // Not there at all (ENOSYS).
    Missing,
};

// A launcher whose system treats in-memory copies as `copies` says: a
// seccomp filter installed between fork and exec answers memfd_create so.
class FilteredLauncher final : public QProcess
{
public:
    explicit FilteredLauncher(MemoryCopies copies)
        : m_copies(copies)
    {
    }

protected:
    void setupChildProcess() override
    {
        if (m_copies == MemoryCopies::Allowed)
            return;
#if defined(__x86_64__)
        constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif
        constexpr std::uint32_t kExecutable = 0x0010U; // MFD_EXEC
        const bool onlyExecutable = m_copies == MemoryCopies::ExecutableRefused;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            // The flags' low half (the whole of them).
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, onlyExecutable ? kExecutable : ~0U, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, onlyExecutable ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (onlyExecutable ? EACCES : ENOSYS)),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // A launcher without its filter would prove nothing: it does not run.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(121);
    }

private:
    MemoryCopies m_copies;
};

// The names in the folder, links and hidden ones included.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// The launcher program end to end: a copy in an installation folder of its
// own, beside a client stand-in, with its translations and fonts, a marker
// file that points its update server at this machine, and that server on
// port 80 of a private network. Without the marker the launcher asks the live
// update server, whose name the test's own hosts file maps to 127.0.0.1 and
// whose certificate comes from a test authority that only the test's mount
// namespace trusts. Programs report their arguments through the environment;
// the launcher's log reaches standard error.
class LauncherStartupTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("private network, mount and process namespaces need root");
        QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorText()));
        QVERIFY(m_certificates.issue(QStringLiteral("live"), QStringLiteral("/CN=") + kLiveHost,
                                     QStringLiteral("DNS:") + kLiveHost, false, &m_liveIdentity));
        QVERIFY(m_certificates.issueSelfSigned(QStringLiteral("forged"), QStringLiteral("/CN=") + kLiveHost,
                                               QStringLiteral("DNS:") + kLiveHost, &m_forgedIdentity));
        QVERIFY(m_certificates.issue(QStringLiteral("download"), QStringLiteral("/CN=") + kDownloadHost,
                                     QStringLiteral("DNS:") + kDownloadHost, false, &m_downloadIdentity));
        QVERIFY(m_namespaceFiles.isValid());
        QVERIFY(PrivateNetwork::mapToLoopback({kLiveHost}, m_namespaceFiles.path()));
        QVERIFY(PrivateNetwork::replaceSystemFile(QStringLiteral("/etc/passwd"), kPasswd, m_namespaceFiles.path()));
        QVERIFY(PrivateNetwork::replaceSystemFile(QStringLiteral("/etc/group"), kGroup, m_namespaceFiles.path()));
        QVERIFY(PrivateNetwork::trustOnlyAuthority(m_certificates.ca().certificateFile, m_namespaceFiles.path()));
        QVERIFY(m_installFolder.isValid());
        const QString folder = m_installFolder.path();
        m_launcher = folder + QLatin1Char('/') + Platform::ProgramNames::launcher();
        copyFile(TestSupport::TestPrograms::path(Platform::ProgramNames::launcher()), m_launcher);
        copyFile(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), folder + QLatin1Char('/') + Platform::ProgramNames::client());
        const QString resources = QStringLiteral(VLX_BINARY_DIR "/bin/resources/");
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("de")}) {
            const QString file = QStringLiteral("translations/velive_preexec_%1.qm").arg(language);
            copyFile(resources + file, folder + QStringLiteral("/resources/") + file);
        }
        // Fonts in a sub-folder count, and so does a file the font database refuses.
        copyFile(resources + QStringLiteral("fonts/OpenSans-Regular.ttf"),
                 folder + QStringLiteral("/resources/fonts/OpenSans-Regular.ttf"));
        copyFile(resources + QStringLiteral("fonts/OpenSans-ExtraBold.ttf"),
                 folder + QStringLiteral("/resources/fonts/bold/OpenSans-ExtraBold.ttf"));
        writeFile(folder + QStringLiteral("/resources/fonts/broken.ttf"), "no font");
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
        QFile::remove(download());
        TestSupport::TestSandbox::removeFolder(stagingFolder());
        writeFile(m_installFolder.filePath(QStringLiteral("Base.txt")), DevLocalFixture::kMarker);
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
            const HttpFixtureResponse script =
                server == QLatin1String("refusing")
                    ? HttpFixtureResponse::status(500)
                    : HttpFixtureResponse::ok(
                        updateScript(kLocalInstallerUrl, server == QLatin1String("newer") ? "2.0.6" : "2.0.5"));
            QVERIFY(listenAsUpdateServer(updateServer, script));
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
        // No empty line: a launcher without a stored locale says so.
        QVERIFY(log.contains(QStringLiteral("Locale: ") + (locale.isNull() ? QStringLiteral("none stored") : locale)
                             + QLatin1Char('\n')));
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

    // Every locale the user can choose: the launcher's texts ship in English
    // and German, every other locale reads them in English, with no ERROR.
    void everyLocaleStartsWithoutAnError_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("checkingText");
        for (const char *locale : {"ARE_ara", "BRA_por", "CZE_ces", "DEU_deu", "ESP_spa", "FRA_fra", "GBR_eng",
                                   "GLOBAL_eng", "GRC_ell", "HUN_hun", "ITA_ita", "NLD_nld", "POL_pol", "PRT_por",
                                   "ROU_ron", "RUS_rus", "TUR_tru", "USA_eng"}) {
            const bool german = qstrcmp(locale, "DEU_deu") == 0;
            QTest::newRow(locale) << QString::fromLatin1(locale) << (german ? "de" : "en")
                                  << (german ? "Suche nach Updates" : "Checking for updates");
        }
    }
    void everyLocaleStartsWithoutAnError()
    {
        QFETCH(QString, locale);
        QFETCH(QString, translation);
        QFETCH(QString, checkingText);
        ClientRegistry::userStore().setValue(QStringLiteral("MainApp/Locale"), locale);
        ClientRegistry::userStore().sync();
        // The dialog's texts are traced to the log file.
        const QString logConf = m_installFolder.filePath(QStringLiteral("log.conf"));
        writeFile(logConf, "threshold = trace\n");
        const auto restoreLogConf = qScopeGuard([&] { writeFile(logConf, "threshold = debug\n"); });
        HttpFixtureServer updateServer;
        QVERIFY(listenAsUpdateServer(updateServer, HttpFixtureResponse::ok(updateScript(kLocalInstallerUrl, "2.0.5"))));

        QProcess launcher;
        startLauncher(launcher, {});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        const QString log = QString::fromUtf8(launcher.readAllStandardError());
        const QStringList lines = log.split(QLatin1Char('\n'));
        QVERIFY2(lines.filter(QStringLiteral(" ERROR ")).isEmpty(), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Loaded translation from file: resources/translations/velive_preexec_")
                              + translation + QLatin1Char('\n')),
                 qPrintable(log));
        // Its first text, as the dialog is given it: translated, never the key
        // (traced to the log file only).
        QFile file(m_launcher + QStringLiteral(".log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString fileLog = QString::fromUtf8(file.readAll());
        QVERIFY2(fileLog.contains(QStringLiteral("AutoPatcherDialog::progress(") + checkingText + QStringLiteral(", -1)")),
                 qPrintable(fileLog.left(6000)));
        QVERIFY(waitForRecord(clientRecord()).contains(QStringLiteral("arguments")));
    }

    // The live update server's script names the installer and its digest;
    // the installer runs only when its bytes give that digest.
    void installerDigest_data()
    {
        QTest::addColumn<QByteArray>("hash"); // null: no "hash" line
        QTest::addColumn<bool>("plainInstaller"); // the installer's address is http on port 80
        QTest::addColumn<QString>("refusal"); // empty: the installer runs
        QFile installer(DevLocalFixture::installerFile());
        QVERIFY(installer.open(QIODevice::ReadOnly));
        const QByteArray bytes = installer.readAll();
        const QByteArray whirlpool = DevLocalFixture::whirlpoolText(DevLocalFixture::installerFile());
        const QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        const QByteArray sha512 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
        const QString mismatch = QStringLiteral("the update installer's digest does not match the script's \"hash\"");
        const QString malformed = QStringLiteral("the update script's \"hash\" is no digest of 64 or 128 hexadecimal characters");
        QTest::newRow("Whirlpool") << whirlpool << false << "";
        QTest::newRow("Whirlpool, lower case") << whirlpool.toLower() << false << "";
        QTest::newRow("SHA-256, installer over plain http") << sha256 << true << "";
        QTest::newRow("SHA-256, upper case") << sha256.toUpper() << false << "";
        QTest::newRow("SHA-512") << sha512 << false << "";
        QTest::newRow("Whirlpool of other bytes")
            << QByteArray::fromStdString(Hasher::toHex(Hasher::hashString("other bytes", GCRY_MD_WHIRLPOOL)))
            << false << mismatch;
        QTest::newRow("SHA-256 of other bytes, installer over plain http")
            << QCryptographicHash::hash("other bytes", QCryptographicHash::Sha256).toHex() << true << mismatch;
        QTest::newRow("no hash") << QByteArray() << false
                                 << QStringLiteral("the update script gives no \"hash\" for the installer");
        QTest::newRow("40 characters") << QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex() << false
                                       << malformed;
        QTest::newRow("128 characters, not hexadecimal") << QByteArray(128, 'x') << false << malformed;
    }
    void installerDigest()
    {
        QFETCH(QByteArray, hash);
        QFETCH(bool, plainInstaller);
        QFETCH(QString, refusal);
        QFile::remove(m_installFolder.filePath(QStringLiteral("Base.txt")));
        const QByteArray address = plainInstaller ? "http://127.0.0.1" : "https://" + kLiveHost.toUtf8();
        QByteArray script = "url: " + address + DevLocalFixture::kInstallerPath.toUtf8() + "\nversion: 2.0.6\n";
        if (!hash.isNull())
            script += "hash: " + hash + "\n";
        HttpFixtureServer live;
        live.setTlsIdentity(m_liveIdentity);
        live.route(DevLocalFixture::kScriptPath, HttpFixtureResponse::ok(script));
        live.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(live.listen(HttpFixtureServer::Thread::Own, 443));
        HttpFixtureServer plain;
        plain.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(plain.listen(HttpFixtureServer::Thread::Own, 80));

        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        const QList<TestSupport::HttpFixtureRequest> scripts = live.requests(DevLocalFixture::kScriptPath);
        QCOMPARE(scripts.size(), 1);
        QVERIFY(scripts.first().secure);
        QCOMPARE(scripts.first().header("Host"), kLiveHost.toUtf8());
        const QStringList refusals = logLinesWith(launcher, QStringLiteral("Update refused"));
        if (refusal.isEmpty()) {
            QVERIFY2(refusals.isEmpty(), qPrintable(refusals.join(QLatin1Char('\n'))));
            const QJsonObject record = waitForRecord(installerRecord());
            // Run from its sealed copy, which no name leads to.
            QCOMPARE(record.value(QStringLiteral("program")).toString(), QString());
            QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/SILENT", "/LANG=GBR_eng"}));
            QVERIFY(!QFile::exists(clientRecord()));
            return;
        }
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals.first().contains(QStringLiteral(" ERROR ")) && refusals.first().endsWith(refusal),
                 qPrintable(refusals.first()));
        const QJsonObject record = waitForRecord(clientRecord());
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/noautopatch", "b"}));
        QVERIFY(!QFile::exists(installer()));
        QVERIFY(!QFile::exists(download()));
        QVERIFY(!QFile::exists(installerRecord()));
    }

    // The live script comes only from a server that proves its name over TLS.
    // A stand-in on port 80 serves a script and an installer that would pass
    // the digest check: nothing reaches it, nothing runs, the client starts.
    void scriptOrigin_data()
    {
        QTest::addColumn<QString>("secureServer"); // "none", "self-signed", "other name", "redirect to http"
        QTest::addColumn<int>("secureRequests");
        QTest::addColumn<QString>("reason"); // of the one WARN "Update check failed: ..."
        QTest::newRow("port 80 only") << "none" << 0 << "Connection refused";
        QTest::newRow("self-signed certificate") << "self-signed" << 0 << "certificate refused: ";
        QTest::newRow("certificate of another name") << "other name" << 0 << "certificate refused: ";
        QTest::newRow("redirect to plain http") << "redirect to http" << 3 << "refused redirect from https to http";
    }
    void scriptOrigin()
    {
        QFETCH(QString, secureServer);
        QFETCH(int, secureRequests);
        QFETCH(QString, reason);
        QFile::remove(m_installFolder.filePath(QStringLiteral("Base.txt")));
        HttpFixtureServer standIn;
        standIn.route(DevLocalFixture::kScriptPath,
                      HttpFixtureResponse::ok(updateScript(
                          "http://" + kLiveHost.toUtf8() + DevLocalFixture::kInstallerPath.toUtf8(), "2.0.6")));
        standIn.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
        QVERIFY(standIn.listen(HttpFixtureServer::Thread::Own, 80));
        HttpFixtureServer secure;
        if (secureServer != QLatin1String("none")) {
            secure.setTlsIdentity(secureServer == QLatin1String("self-signed") ? m_forgedIdentity
                                  : secureServer == QLatin1String("other name") ? m_certificates.leaf()
                                                                                : m_liveIdentity);
            secure.route(DevLocalFixture::kScriptPath,
                         HttpFixtureResponse::redirect("http://" + kLiveHost.toUtf8() + DevLocalFixture::kScriptPath.toUtf8()));
            QVERIFY(secure.listen(HttpFixtureServer::Thread::Own, 443));
        }

        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(standIn.requests().size(), 0);
        QCOMPARE(secure.requests().size(), secureRequests);
        const QStringList warnings = logLinesWith(launcher, QStringLiteral("Update check failed: "));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QStringLiteral(" WARN ")) && warnings.first().contains(reason),
                 qPrintable(warnings.first()));
        const QJsonObject record = waitForRecord(clientRecord());
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/noautopatch", "b"}));
        QVERIFY(!QFile::exists(installer()));
        QVERIFY(!QFile::exists(download()));
        QVERIFY(!QFile::exists(installerRecord()));
    }

    // A hostile update server ends the update at its limit (shortened here:
    // 2 s for the head and the script, 1 KiB in 3 s for a body), and the
    // client starts.
    // The whole update ends too, however steadily the installer trickles:
    // above the lowest rate (1100 bytes every 3 s against 1 KiB in 4 s), an
    // installer of 256 KiB ends at 6 s plus its size at 64 KiB/s; however
    // large the size announced, the extra time is at most the 6 s again.
    void hostileUpdateServer_data()
    {
        QTest::addColumn<QString>("hostile"); // "script TLS", "script head", "installer body", "installer trickle",
                                              // "installer trickle, 5 GiB"
        QTest::addColumn<QString>("limitsMs");
        QTest::addColumn<QString>("warning");
        QTest::newRow("script: TLS accepted, no handshake") << "script TLS" << "2000,3000" << "Update check failed: ";
        QTest::newRow("script: head one byte a second") << "script head" << "2000,3000" << "Update check failed: ";
        QTest::newRow("installer: body one byte per 5 s")
            << "installer body" << "2000,3000"
            << "Update download failed: the answer's body came slower than the lowest rate";
        QTest::newRow("installer: body just above the lowest rate")
            << "installer trickle" << "2000,4000,6000"
            << "Update abandoned: not done within 10 s (installer size announced: 262144 bytes)";
        QTest::newRow("installer: 5 GiB announced, body just above the lowest rate")
            << "installer trickle, 5 GiB" << "2000,4000,6000"
            << "Update abandoned: not done within 12 s (installer size announced: 5368709120 bytes)";
    }
    void hostileUpdateServer()
    {
        QFETCH(QString, hostile);
        QFETCH(QString, limitsMs);
        QFETCH(QString, warning);
        QFile::remove(m_installFolder.filePath(QStringLiteral("Base.txt")));
        HttpFixtureResponse script = HttpFixtureResponse::ok(
            updateScript("https://" + kLiveHost.toUtf8() + DevLocalFixture::kInstallerPath.toUtf8(), "2.0.6"));
        if (hostile == QLatin1String("script head"))
            script.paceHead(1, 1000);
        HttpFixtureServer live;
        live.setTlsIdentity(m_liveIdentity);
        live.route(DevLocalFixture::kScriptPath, script);
        live.route(DevLocalFixture::kInstallerPath,
                   hostile.startsWith(QLatin1String("installer trickle"))
                       ? HttpFixtureResponse::pattern(hostile.endsWith(QLatin1String("5 GiB")) ? qint64(5) << 30 : 256 << 10)
                             .pace(1100, 3000)
                       : HttpFixtureResponse::file(DevLocalFixture::installerFile()).pace(1, 5000));
        QTcpServer silentTls;
        if (hostile == QLatin1String("script TLS"))
            QVERIFY(silentTls.listen(QHostAddress::Any, 443));
        else
            QVERIFY(live.listen(HttpFixtureServer::Thread::Own, 443));

        QElapsedTimer clock;
        clock.start();
        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")}, limitsMs);
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        const QJsonObject record = waitForRecord(clientRecord());
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/noautopatch", "b"}));
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        const QStringList warnings = logLinesWith(launcher, warning);
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(QStringLiteral(" WARN ")));
        QVERIFY(!QFile::exists(installerRecord()));
        // An abandoned download is removed; one that failed stays for the next
        // attempt to replace.
        if (hostile.startsWith(QLatin1String("installer trickle")))
            QVERIFY(!QFile::exists(download()));
    }

    // An installation folder that another user may write is refused for the
    // update, and the client starts; a group-writable one of a group that has
    // no other member (a private group and umask 002) is updated. Another user
    // may write through an ACL entry too (within the ACL's mask), and one who
    // may write in the folder above it may move the folder or replace it: a
    // sticky folder above it of the superuser's lets no one move it.
    void installFolderWriters_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");
        QTest::addColumn<int>("group");
        QTest::addColumn<QString>("acl"); // setfacl's entries; empty: none
        QTest::addColumn<int>("parentMode");
        QTest::addColumn<int>("parentOwner");
        QTest::addColumn<QString>("refusal"); // empty: the update runs; "<parent>" stands for the folder above
        QTest::newRow("0700") << 0700 << 0 << 0 << "" << 0700 << 0 << "";
        QTest::newRow("0770, private group") << 0770 << 0 << 4301 << "" << 0700 << 0 << "";
        QTest::newRow("0775, private group") << 0775 << 0 << 4301 << "" << 0700 << 0 << "";
        QTest::newRow("0770, group with another member")
            << 0770 << 0 << 4303 << "" << 0700 << 0 << "its group 4303 may write in it and has other members: vlxother";
        QTest::newRow("0770, another user's primary group")
            << 0770 << 0 << 4302 << "" << 0700 << 0 << "its group 4302 may write in it and has other members: vlxother";
        QTest::newRow("0770, group not in the database")
            << 0770 << 0 << 4399 << "" << 0700 << 0 << "its group 4399 is not in the group database";
        QTest::newRow("0777") << 0777 << 0 << 0 << "" << 0700 << 0 << "others may write in it";
        QTest::newRow("0700 of another user") << 0700 << 4300 << 0 << "" << 0700 << 0 << "it belongs to user 4300";
        QTest::newRow("ACL: another user may write")
            << 0700 << 0 << 0 << "u:4300:rwx" << 0700 << 0 << "an ACL entry lets user 4300 write in it";
        QTest::newRow("ACL: another user may read") << 0700 << 0 << 0 << "u:4300:rx" << 0700 << 0 << "";
        QTest::newRow("ACL: another user's write masked out")
            << 0700 << 0 << 0 << "u:4300:rwx,m::rx" << 0700 << 0 << "";
        QTest::newRow("ACL: a group with another member may write")
            << 0700 << 0 << 0 << "g:4303:rwx" << 0700 << 0
            << "an ACL entry lets group 4303 write in it and has other members: vlxother";
        QTest::newRow("ACL: a private group may write") << 0700 << 0 << 0 << "g:4301:rwx" << 0700 << 0 << "";
        QTest::newRow("ACL: the owning group may write, private")
            << 0750 << 0 << 4301 << "g::rwx,u:4300:rx" << 0700 << 0 << "";
        QTest::newRow("ACL: the owning group may write, shared")
            << 0750 << 0 << 4303 << "g::rwx,u:4300:rx" << 0700 << 0
            << "its group 4303 may write in it and has other members: vlxother";
        // A file made in the folder takes the default ACL's entries, whatever
        // mode its maker asks for.
        QTest::newRow("default ACL: another user may write")
            << 0700 << 0 << 0 << "d:u:65534:rwx" << 0700 << 0
            << "a default ACL entry lets user 65534 write in what is made in it";
        QTest::newRow("default ACL: another user may read") << 0700 << 0 << 0 << "d:u:65534:rx" << 0700 << 0 << "";
        QTest::newRow("folder above: others may write")
            << 0700 << 0 << 0 << "" << 0777 << 0 << "the folder above it, <parent>: others may write in it";
        QTest::newRow("folder above: sticky, the superuser's") << 0700 << 0 << 0 << "" << 01777 << 0 << "";
        QTest::newRow("folder above: sticky, another user's")
            << 0700 << 0 << 0 << "" << 01777 << 4300 << "the folder above it, <parent>: it belongs to user 4300";
        QTest::newRow("folder above: another user's")
            << 0700 << 0 << 0 << "" << 0755 << 4300 << "the folder above it, <parent>: it belongs to user 4300";
    }
    void installFolderWriters()
    {
        QFETCH(int, mode);
        QFETCH(int, owner);
        QFETCH(int, group);
        QFETCH(QString, acl);
        QFETCH(int, parentMode);
        QFETCH(int, parentOwner);
        QFETCH(QString, refusal);
        const QByteArray folder = QFile::encodeName(m_installFolder.path());
        const QByteArray parent = QFile::encodeName(m_installParent.path());
        struct stat before {};
        struct stat parentBefore {};
        QCOMPARE(::stat(folder.constData(), &before), 0);
        QCOMPARE(::stat(parent.constData(), &parentBefore), 0);
        const auto restore = qScopeGuard([&] {
            if (!acl.isEmpty())
                QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-b"), QStringLiteral("-k"), m_installFolder.path()});
            ::chown(folder.constData(), before.st_uid, before.st_gid);
            ::chmod(folder.constData(), before.st_mode & 07777);
            ::chown(parent.constData(), parentBefore.st_uid, parentBefore.st_gid);
            ::chmod(parent.constData(), parentBefore.st_mode & 07777);
        });
        QCOMPARE(::chown(folder.constData(), uid_t(owner), gid_t(group)), 0);
        QCOMPARE(::chmod(folder.constData(), mode_t(mode)), 0);
        QCOMPARE(::chown(parent.constData(), uid_t(parentOwner), parentBefore.st_gid), 0);
        QCOMPARE(::chmod(parent.constData(), mode_t(parentMode)), 0);
        if (!acl.isEmpty()) {
            const int set = QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-m"), acl, m_installFolder.path()});
            if (set < 0)
                QSKIP("setfacl (package acl) is missing");
            QVERIFY2(set == 0, "the file system takes no ACL");
        }
        refusal.replace(QLatin1String("<parent>"), m_installParent.path());
        runUpdateIn(m_installFolder.path(), refusal);
    }

    // The installation folder named through a link in a sticky folder that a
    // group with another member may write in: no one but the link's owner
    // may replace it there, but its owner may point it elsewhere at any time.
    void installPathLink_data()
    {
        QTest::addColumn<int>("linkOwner");
        QTest::newRow("the superuser's link") << 0;
        QTest::newRow("another user's link") << 65534;
    }
    void installPathLink()
    {
        QFETCH(int, linkOwner);
        const QString sticky = m_installParent.filePath(QStringLiteral("shared"));
        const auto remove = qScopeGuard([&] { TestSupport::TestSandbox::removeFolder(sticky); });
        QVERIFY(QDir().mkpath(sticky));
        QCOMPARE(::chown(QFile::encodeName(sticky).constData(), 0, 4303), 0);
        QCOMPARE(::chmod(QFile::encodeName(sticky).constData(), 01770), 0);
        const QString link = QDir(sticky).canonicalPath() + QStringLiteral("/install");
        QVERIFY(QFile::link(m_installFolder.path(), link));
        QCOMPARE(::lchown(QFile::encodeName(link).constData(), uid_t(linkOwner), gid_t(linkOwner)), 0);
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), link);
        ClientRegistry::machineStore().sync();
        runUpdateIn(link, linkOwner == 0 ? QString()
                                              : QStringLiteral("the link %1 on the way to it belongs to user 65534").arg(link));
    }

    // Another user may write in the installation folder through an ACL
    // entry: what stands there as the client (here a stand-in script put
    // there) is not started, whether an update is due, none is, or a client
    // runs already (no update is looked for then). One ERROR says why, and
    // the launcher ends with 2 as when there is nothing to start.
    void nothingStartedFromAWritableFolder_data()
    {
        QTest::addColumn<QByteArray>("version"); // the published one; 2.0.5 is installed
        QTest::addColumn<bool>("clientRunning");
        QTest::newRow("update due") << QByteArray("2.0.6") << false;
        QTest::newRow("no update due") << QByteArray("2.0.5") << false;
        QTest::newRow("client running") << QByteArray("2.0.6") << true;
    }
    void nothingStartedFromAWritableFolder()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, clientRunning);
        const QString client = m_installFolder.filePath(Platform::ProgramNames::client());
        const QString ran = m_records->filePath(QStringLiteral("stand-in-ran"));
        QFile::remove(ran);
        const auto restore = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-b"), m_installFolder.path()});
            copyFile(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), client);
        });
        writeFile(client, "#!/bin/sh\ntouch '" + QFile::encodeName(ran) + "'\n");
        QVERIFY(QFile::setPermissions(client, QFile::permissions(client) | QFileDevice::ExeOwner));
        const int set = QProcess::execute(QStringLiteral("setfacl"),
                                          {QStringLiteral("-m"), QStringLiteral("u:65534:rwx"), m_installFolder.path()});
        if (set < 0)
            QSKIP("setfacl (package acl) is missing");
        QVERIFY2(set == 0, "the file system takes no ACL");
        HttpFixtureServer updateServer;
        QVERIFY(listenAsUpdateServer(updateServer, HttpFixtureResponse::ok(updateScript(kLocalInstallerUrl, version))));
        std::unique_ptr<MutexHolderProcess> running;
        if (clientRunning) {
            running = std::make_unique<MutexHolderProcess>(QStringLiteral("VelmorineLive"));
            QVERIFY(running->start());
        }

        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        const QStringList errors = logLinesWith(launcher, QStringLiteral(" ERROR "));
        QCOMPARE(launcher.exitCode(), 2);
        QCOMPARE(errors.size(), 1);
        const QString reason = QStringLiteral("the installation folder %1 is no folder or other users may write in "
                                              "it: an ACL entry lets user 65534 write in it")
                                   .arg(m_installFolder.path());
        const QString error =
            (clientRunning ? Platform::ProgramNames::client() + QStringLiteral(" not started: ")
                           : QStringLiteral("Nothing started: "))
            + reason;
        QVERIFY2(errors.first().endsWith(error), qPrintable(errors.first()));
        QVERIFY(updateServer.requests().isEmpty());
        QVERIFY(!QFile::exists(installerRecord()));
        QVERIFY(!QFile::exists(ran));
    }

    // In a sound installation folder the client itself is checked: one that
    // another user may change, or a link in its place, is not started. One
    // ERROR says why, and the launcher ends with 2 as when there is nothing
    // to start.
    void clientFileRefused_data()
    {
        QTest::addColumn<QStringList>("command"); // run on the client; empty: a link to a copy elsewhere
        QTest::addColumn<QString>("refusal");
        QTest::newRow("others may write in it") << QStringList{"chmod", "o+w"} << "others may write in it";
        QTest::newRow("its group may write in it")
            << QStringList{"chgrp", "4303", "&&", "chmod", "g+w"}
            << "its group 4303 may write in it and has other members: vlxother";
        QTest::newRow("an ACL entry lets another user write in it")
            << QStringList{"setfacl", "-m", "u:65534:rwx"} << "an ACL entry lets user 65534 write in it";
        QTest::newRow("another user's file") << QStringList{"chown", "65534:65534"} << "it belongs to user 65534";
        QTest::newRow("a link in its place to a client elsewhere")
            << QStringList() << QString::fromLocal8Bit(std::strerror(ELOOP));
    }
    void clientFileRefused()
    {
        QFETCH(QStringList, command);
        QFETCH(QString, refusal);
        const QString client = m_installFolder.filePath(Platform::ProgramNames::client());
        const auto restore = qScopeGuard([&] {
            copyFile(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), client);
        });
        if (command.isEmpty()) {
            const QString elsewhere = m_records->filePath(Platform::ProgramNames::client());
            copyFile(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), elsewhere);
            QVERIFY(QFile::remove(client));
            QVERIFY(QFile::link(elsewhere, client));
        }
        // Commands joined by "&&", each one on the client.
        for (QStringList rest = command; !rest.isEmpty();) {
            const int end = rest.contains(QStringLiteral("&&")) ? rest.indexOf(QStringLiteral("&&")) : rest.size();
            QStringList one = rest.mid(0, end);
            rest = rest.mid(end + 1);
            const QString tool = one.takeFirst();
            one << client;
            if (tool == QLatin1String("setfacl"))
                VLX_SET_ACL(one);
            else
                QCOMPARE(QProcess::execute(tool, one), 0);
        }
        HttpFixtureServer updateServer;
        QStringList errors;
        runToItsEnd(updateServer, "2.0.5", 2, &errors);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(errors.size(), 1);
        const QString error = Platform::ProgramNames::client() + QStringLiteral(" not started: ") + refusal;
        QVERIFY2(errors.first().endsWith(error), qPrintable(errors.first()));
        QVERIFY(!QFile::exists(clientRecord()));
    }

    // A client that is a start script starts, from the checked file's path,
    // and finds its folder as such scripts do.
    void clientStartScript_data() { StartScripts::addIdiomRows(true); }
    void clientStartScript()
    {
        QFETCH(QString, idiom);
        const QString client = m_installFolder.filePath(Platform::ProgramNames::client());
        const QString mark = m_records->filePath(QStringLiteral("client-mark"));
        QFile::remove(mark);
        const auto restore = qScopeGuard([&] {
            QFile::remove(m_installFolder.filePath(QStringLiteral("beside.txt")));
            copyFile(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), client);
        });
        QVERIFY(QFile::remove(client));
        QVERIFY(StartScripts::write(client, idiom, mark));
        HttpFixtureServer updateServer;
        QStringList errors;
        runToItsEnd(updateServer, "2.0.5", 0, &errors);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        QTRY_COMPARE_WITH_TIMEOUT(StartScripts::readMark(mark), StartScripts::markOf(client), 30000);
    }

    // The update installer is copied, checked and run where the system
    // refuses executable in-memory copies or has none: from a private file
    // then. Neither the installer nor its children hold the copy, a script
    // keeps its descriptors its own and reads itself through "$0", and no
    // copy's file is left once the next start has come.
    void installerCopies_data()
    {
        QTest::addColumn<QByteArray>("script"); // null: the fake installer program
        QTest::addColumn<int>("memoryCopies");
        QTest::addColumn<QString>("check"); // "descriptors", "listing" or "payload"
        // Its child lists the descriptors it was started with.
        const QByteArray listing = "#!/bin/sh\nls -l /proc/self/fd/ > \"$VLX_INSTALLER_RECORD.out\"\n"
                                   "touch \"$VLX_INSTALLER_RECORD.done\"\n";
        // It takes descriptor 3 for a log, then reads its payload through "$0".
        const QByteArray selfReading = "#!/bin/sh\nexec 3>>\"$VLX_INSTALLER_RECORD.log\"\n"
                                       "sed -n 's/^#payload: //p' \"$0\" > \"$VLX_INSTALLER_RECORD.out\"\n"
                                       "touch \"$VLX_INSTALLER_RECORD.done\"\nexit 0\n#payload: installed\n";
        QTest::newRow("program") << QByteArray() << int(MemoryCopies::Allowed) << "descriptors";
        QTest::newRow("program, executable in-memory copies refused")
            << QByteArray() << int(MemoryCopies::ExecutableRefused) << "descriptors";
        QTest::newRow("program, no in-memory copies") << QByteArray() << int(MemoryCopies::Missing) << "descriptors";
        QTest::newRow("script whose child lists its descriptors") << listing << int(MemoryCopies::Allowed) << "listing";
        QTest::newRow("script that takes descriptor 3 and reads itself")
            << selfReading << int(MemoryCopies::Allowed) << "payload";
        QTest::newRow("script, no in-memory copies") << selfReading << int(MemoryCopies::Missing) << "payload";
    }
    void installerCopies()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, memoryCopies);
        QFETCH(QString, check);
        QByteArray installer = script;
        if (script.isNull()) {
            QFile file(DevLocalFixture::installerFile());
            QVERIFY(file.open(QIODevice::ReadOnly));
            installer = file.readAll();
        }
        const QString output = installerRecord() + QStringLiteral(".out");
        const QString done = installerRecord() + QStringLiteral(".done");
        for (const QString &file : {output, done, installerRecord() + QStringLiteral(".log")})
            QFile::remove(file);
        {
            HttpFixtureServer updateServer;
            updateServer.route(DevLocalFixture::kScriptPath,
                               HttpFixtureResponse::ok("url: " + kLocalInstallerUrl + "\nversion: 2.0.6\nhash: "
                                                       + QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()
                                                       + "\n"));
            updateServer.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::ok(installer));
            QVERIFY(updateServer.listen(HttpFixtureServer::Thread::Own, 80));
            FilteredLauncher launcher{MemoryCopies(memoryCopies)};
            startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
            QVERIFY(launcher.waitForFinished(kRunMs));
            QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
            const QStringList errors = logLinesWith(launcher, QStringLiteral(" ERROR "));
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
            QCOMPARE(launcher.exitCode(), 0);
        }
        if (check == QLatin1String("descriptors")) {
            const QJsonObject record = waitForRecord(installerRecord());
            QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/SILENT", "/LANG=GBR_eng"}));
            QCOMPARE(record.value(QStringLiteral("inherited")).toArray(), QJsonArray());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), 30000);
            QFile file(output);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray written = file.readAll();
            if (check == QLatin1String("payload")) {
                QCOMPARE(written, QByteArray("installed\n"));
            } else {
                // ls's own descriptors: the standard three and the folder it lists.
                QVERIFY2(written.count("->") == 4, written.constData());
                QVERIFY2(!written.contains("memfd:") && !written.contains("UpdateSetup"), written.constData());
            }
        }
        QVERIFY(!QFile::exists(clientRecord()));

        // The next start finds a script's copy, which its run may have read
        // to its end, and removes it; the staged installer stays.
        HttpFixtureServer updateServer;
        QVERIFY(listenAsUpdateServer(updateServer, HttpFixtureResponse::ok(updateScript(kLocalInstallerUrl, "2.0.5"))));
        QProcess next;
        startLauncher(next, {});
        QVERIFY(next.waitForFinished(kRunMs));
        QCOMPARE(next.exitCode(), 0);
        QCOMPARE(entriesOf(stagingFolder()), QStringList{Platform::ProgramNames::updateSetup()});
        // The client it started has written its record: none comes later.
        waitForRecord(clientRecord());
    }

    // An installer larger than the launcher copies and checks is refused
    // before it is copied, and removed; the client starts.
    void installerOverTheLimit()
    {
        const qint64 size = StagedInstaller::kMostInstallerBytes + 1;
        HttpFixtureServer updateServer;
        updateServer.route(DevLocalFixture::kScriptPath,
                           HttpFixtureResponse::ok("url: " + kLocalInstallerUrl + "\nversion: 2.0.6\nhash: "
                                                   + QByteArray(64, 'A') + "\n"));
        updateServer.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::pattern(size));
        QVERIFY(updateServer.listen(HttpFixtureServer::Thread::Own, 80));

        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        const QStringList errors = logLinesWith(launcher, QStringLiteral(" ERROR "));
        QCOMPARE(errors.size(), 1);
        const QString error = QStringLiteral("Update refused: the update installer %1 cannot be copied for its check: "
                                             "it is larger than %2 bytes")
                                  .arg(installer())
                                  .arg(StagedInstaller::kMostInstallerBytes);
        QVERIFY2(errors.first().endsWith(error), qPrintable(errors.first()));
        QCOMPARE(waitForRecord(clientRecord()).value(QStringLiteral("arguments")).toArray(),
                 QJsonArray({"/noautopatch", "b"}));
        QVERIFY(!QFile::exists(installerRecord()));
        QCOMPARE(entriesOf(stagingFolder()), QStringList());
    }

    // Another user's process that holds the downloaded installer open for
    // writing writes its own script over it once the launcher has begun to
    // read it for the check: its script never runs, whatever the check saw.
    void installerRewrittenAfterCheck()
    {
        const QString ran = m_records->filePath(QStringLiteral("rewritten-ran"));
        QFile::remove(ran);
        const QByteArray script = "#!/bin/sh\ntouch '" + QFile::encodeName(ran) + "'\nexit 0\n";
        HttpFixtureServer updateServer;
        QVERIFY(listenAsUpdateServer(updateServer, HttpFixtureResponse::ok(updateScript(kLocalInstallerUrl, "2.0.6"))));
        const pid_t rewriter = startRewriter(m_installFolder.path(), installer(), script);
        QVERIFY(rewriter > 0);
        int status = -1;
        bool ended = false;
        const auto stop = qScopeGuard([&] {
            if (!ended) {
                ::kill(rewriter, SIGKILL);
                ::waitpid(rewriter, nullptr, 0);
            }
        });

        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        // Reaped once: the wait's condition is asked again after it holds.
        const auto rewriterEnded = [&] {
            ended = ended || ::waitpid(rewriter, &status, WNOHANG) == rewriter;
            return ended;
        };
        QTRY_VERIFY_WITH_TIMEOUT(rewriterEnded(), 30000);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        // Whatever ran (the installer, the script, or nothing and the client)
        // has left its trace.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(installerRecord()) || QFile::exists(clientRecord()) || QFile::exists(ran), 30000);
        QVERIFY(!QFile::exists(ran));
    }

    // Without an installation folder the launcher can start nothing and says
    // so; the rollback check runs all the same, before it ends.
    void brokenInstallation_data()
    {
        QTest::addColumn<QString>("installDir");
        QTest::addColumn<bool>("withCommand");
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<int>("markerRequests");
        QTest::addColumn<bool>("rolledBack");
        QTest::newRow("empty InstallDir, marker differs") << "" << true << QByteArray("no rollback") << 1 << false;
        QTest::newRow("empty InstallDir, rollback asked for") << "" << true << kRollbackMarker << 1 << true;
        QTest::newRow("missing folder, rollback asked for")
            << "/no/such/folder" << true << kRollbackMarker << 1 << true;
        QTest::newRow("empty InstallDir, no rollback argument") << "" << false << kRollbackMarker << 0 << false;
    }
    void brokenInstallation()
    {
        QFETCH(QString, installDir);
        QFETCH(bool, withCommand);
        QFETCH(QByteArray, marker);
        QFETCH(int, markerRequests);
        QFETCH(bool, rolledBack);
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), installDir);
        ClientRegistry::machineStore().sync();
        const QString rollbackRecord = freshRollbackRecord();
        HttpFixtureServer downloadServer;
        HttpFixtureServer updateServer;
        QProcess launcher;
        QVERIFY(runWithMarker(launcher, downloadServer, marker, updateServer, "2.0.6",
                              withCommand ? recordingCommand(rollbackRecord) : QString()));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), rolledBack ? 0 : 2);
        const QStringList errors = logLinesWith(launcher, QStringLiteral(" ERROR "));
        QCOMPARE(errors.size(), 1);
        const QString error = QStringLiteral("The installation folder \"%1\" (\"InstallDir\") is empty or missing: "
                                             "nothing to start")
                                  .arg(installDir);
        QVERIFY2(errors.first().endsWith(error), qPrintable(errors.first()));
        QCOMPARE(downloadServer.requests(kMarkerPath).size(), markerRequests);
        QVERIFY(updateServer.requests().isEmpty());
        if (rolledBack)
            QCOMPARE(waitForRecord(rollbackRecord).value(QStringLiteral("arguments")).toArray(),
                     QJsonArray({"--record", rollbackRecord}));
        else
            QVERIFY(!QFile::exists(rollbackRecord));
        QVERIFY(!QFile::exists(clientRecord()));
        QVERIFY(!QFile::exists(installerRecord()));
    }

    // With a sound installation, a rollback asked for takes the place of the
    // client: the launcher runs the command and ends with 0 after the update
    // dialog, starting nothing else.
    void rollbackWithInstallation()
    {
        const QString rollbackRecord = freshRollbackRecord();
        HttpFixtureServer downloadServer;
        HttpFixtureServer updateServer;
        QProcess launcher;
        QVERIFY(runWithMarker(launcher, downloadServer, kRollbackMarker, updateServer, "2.0.5",
                              recordingCommand(rollbackRecord)));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        const QStringList errors = logLinesWith(launcher, QStringLiteral(" ERROR "));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        QCOMPARE(updateServer.requests(DevLocalFixture::kScriptPath).size(), 1);
        QCOMPARE(downloadServer.requests(kMarkerPath).size(), 1);
        QCOMPARE(waitForRecord(rollbackRecord).value(QStringLiteral("arguments")).toArray(),
                 QJsonArray({"--record", rollbackRecord}));
        QVERIFY(!QFile::exists(clientRecord()));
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
        // Its state is Running only once its start was seen: the request
        // below can reach the server before the event loop has taken it.
        QVERIFY(first.waitForStarted(kRunMs));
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
    // Where the installer is downloaded to, and where it is checked and run.
    QString download() const { return m_installFolder.filePath(Platform::ProgramNames::updateSetup()); }
    QString stagingFolder() const { return download() + QStringLiteral(".staged"); }
    QString installer() const { return stagingFolder() + QLatin1Char('/') + Platform::ProgramNames::updateSetup(); }

    // Runs the launcher with the rollback command and "b" to its end, the
    // download server holding the marker as the rollback marker and the
    // update server offering the version. Only here does the download
    // server's name lead to this test's server.
    bool runWithMarker(QProcess &launcher, HttpFixtureServer &downloadServer, const QByteArray &marker,
                       HttpFixtureServer &updateServer, const char *version, const QString &command)
    {
        if (!PrivateNetwork::mapToLoopback({kLiveHost, kDownloadHost}, m_namespaceFiles.path()))
            return false;
        const auto unmap = qScopeGuard([this] { PrivateNetwork::mapToLoopback({kLiveHost}, m_namespaceFiles.path()); });
        downloadServer.setTlsIdentity(m_downloadIdentity);
        downloadServer.route(kMarkerPath, HttpFixtureResponse::ok(marker));
        if (!downloadServer.listen(HttpFixtureServer::Thread::Own, 443)
            || !listenAsUpdateServer(updateServer, HttpFixtureResponse::ok(updateScript(kLocalInstallerUrl, version))))
            return false;
        startLauncher(launcher, {command, QStringLiteral("b")});
        return launcher.waitForFinished(kRunMs);
    }

    // Where the rollback command's record goes; none is there yet.
    QString freshRollbackRecord() const
    {
        const QString record = m_records->filePath(QStringLiteral("rollback.json"));
        QFile::remove(record);
        return record;
    }

    // Runs the launcher with "a" and "b" to its end, `updateServer` offering
    // `version`; it must end with `exitCode`. `errors`: its ERROR lines.
    void runToItsEnd(HttpFixtureServer &updateServer, const char *version, int exitCode, QStringList *errors)
    {
        QVERIFY(listenAsUpdateServer(updateServer, HttpFixtureResponse::ok(updateScript(kLocalInstallerUrl, version))));
        QProcess launcher;
        startLauncher(launcher, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(launcher.waitForFinished(kRunMs));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        *errors = logLinesWith(launcher, QStringLiteral(" ERROR "));
        QVERIFY2(launcher.exitCode() == exitCode, qPrintable(errors->join(QLatin1Char('\n'))));
    }

    // Runs the launcher with an update due in `folder`: refused for the
    // reason `refusal`, or, when empty, the installer run.
    void runUpdateIn(const QString &folder, const QString &refusal)
    {
        HttpFixtureServer updateServer;
        QStringList errors;
        runToItsEnd(updateServer, "2.0.6", refusal.isEmpty() ? 0 : 2, &errors);
        if (QTest::currentTestFailed())
            return;
        if (refusal.isEmpty()) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
            const QJsonObject record = waitForRecord(installerRecord());
            // Run from its sealed copy, which no name leads to.
            QCOMPARE(record.value(QStringLiteral("program")).toString(), QString());
            QVERIFY(!QFile::exists(clientRecord()));
            // The download was this user's alone, whatever the folder's default ACL gives.
            const QByteArray staged = QFile::encodeName(installer());
            struct stat info {};
            QCOMPARE(::stat(staged.constData(), &info), 0);
            QCOMPARE(info.st_mode & 07777, mode_t(0600));
            QCOMPARE(::getxattr(staged.constData(), "system.posix_acl_access", nullptr, 0), ssize_t(-1));
            return;
        }
        // Nothing is started from the folder, the client neither.
        QCOMPARE(errors.size(), 1);
        const QString error = QStringLiteral("Nothing started: the installation folder %1 is no folder or other users "
                                             "may write in it: %2")
                                  .arg(folder, refusal);
        QVERIFY2(errors.first().endsWith(error), qPrintable(errors.first()));
        QVERIFY(updateServer.requests().isEmpty());
        QVERIFY(!QFile::exists(installerRecord()));
        QVERIFY(!QFile::exists(clientRecord()));
    }


    // A rollback command line that runs the fixture installer, which writes
    // its arguments to the record.
    static QString recordingCommand(const QString &record)
    {
        return QStringLiteral("\"%1\" --record \"%2\"").arg(DevLocalFixture::installerFile(), record);
    }

    void startLauncher(QProcess &launcher, const QStringList &arguments, const QString &limitsMs = QString())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!limitsMs.isEmpty())
            environment.insert(QStringLiteral("VLX_TEST_FETCH_LIMITS_MS"), limitsMs);
        environment.insert(QStringLiteral("VLX_GAME_RECORD"), clientRecord());
        environment.insert(QStringLiteral("VLX_INSTALLER_RECORD"), installerRecord());
        launcher.setProcessEnvironment(environment);
        // Started from elsewhere: the launcher works in its own folder.
        launcher.setWorkingDirectory(QDir::tempPath());
        launcher.start(m_launcher, arguments);
    }

    TestCertificates m_certificates;
    TlsIdentity m_liveIdentity;
    TlsIdentity m_forgedIdentity;
    TlsIdentity m_downloadIdentity;
    QTemporaryDir m_namespaceFiles;
    // The installation folder in a folder of the test's own, whose mode a test may change.
    QTemporaryDir m_installParent;
    QTemporaryDir m_installFolder{m_installParent.filePath(QStringLiteral("install-XXXXXX"))};
    std::unique_ptr<QTemporaryDir> m_records;
    QString m_launcher;
};

VLX_PRIVATE_SCOPE_TEST_MAIN(LauncherStartupTest, TestSupport::PrivateNetwork::Scope::NetworkMountsAndProcesses)
#include "tst_launcherstartup.moc"
