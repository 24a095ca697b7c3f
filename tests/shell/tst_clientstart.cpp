#include "core/Translator.h"
#include "platform/InstanceMessageServer.h"
#include "platform/NamedMutex.h"
#include "support/processes/SessionProcess.h"
#include "platform/ProgramIdentity.h"
#include "platform/RegistryStore.h"
#include "platform/UserSocket.h"
#include "records/StringMultimap.h"
#include "shell/ClientStart.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PrivateNetwork.h"
#include "support/registry/ClientRegistry.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <QtWebKit/qtwebkitversion.h>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;

namespace {

const QString kClient = TestSupport::TestPrograms::path(QStringLiteral("vlx_client"));
// The same start-up with a test's action (tests/support/programs/client_run.cpp).
const QString kClientRun = TestSupport::TestPrograms::path(QStringLiteral("client_run"));
const QString kLauncher = TestSupport::TestPrograms::path(QStringLiteral("fake_launcher"));
constexpr int kWaitMs = 60000;
constexpr int kSecondInstanceWaitMs = 10000;
// A client asked to stop by a signal says so within this time.
constexpr int kStopMs = 15000;

// The "LEVEL message" of each debugger line (standard error):
// "(+      12ms) INFO  [thread][logger] ##]  message".
QStringList logLines(const QByteArray &errors)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\(\\+ *\\d+ms\\) (\\w+) *\\[[^\\]]*\\]\\[[^\\]]*\\] ##\\]  (.*)$"));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(errors).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (match.hasMatch())
            lines << match.captured(1) + QLatin1Char(' ') + match.captured(2);
    }
    return lines;
}

// Whether the lines hold the expected ones in this order (others between).
bool inOrder(const QStringList &lines, const QStringList &expected)
{
    int at = 0;
    for (const QString &line : lines) {
        if (at < expected.size() && line == expected.at(at))
            ++at;
    }
    return at == expected.size();
}

QString describe(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}


// One client process, its debugger output collected as it comes.
class ClientProcess final
{
public:
    ClientProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_errors += m_process.readAllStandardError(); });
        m_timer.start();
        m_process.start(program, arguments);
    }
    ~ClientProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;

    bool finish()
    {
        const bool ended = QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, kWaitMs);
        m_elapsedMs = m_timer.elapsed();
        m_errors += m_process.readAllStandardError();
        // A client that does not end names where it stands.
        if (!ended)
            qWarning("The client still runs after %d ms; its log so far:\n%s", kWaitMs, m_errors.right(6000).constData());
        return ended;
    }
    bool waitForLine(const QString &line)
    {
        return QTest::qWaitFor([&] { return lines().contains(line); }, kWaitMs);
    }
    QStringList lines() const { return logLines(m_errors); }
    const QByteArray &errors() const { return m_errors; }
    bool send(int signalNumber) { return ::kill(pid_t(m_process.processId()), signalNumber) == 0; }
    bool crashed() const { return m_process.exitStatus() == QProcess::CrashExit; }
    int exitCode() const { return m_process.exitCode(); }
    qint64 elapsedMs() const { return m_elapsedMs; }

private:
    SessionProcess m_process;
    QByteArray m_errors;
    QElapsedTimer m_timer;
    qint64 m_elapsedMs = 0;
};

QString instanceSocket()
{
    return Platform::UserSocket::path(ClientStart::instanceSocketName());
}

// A listening socket: the file is there and has had its mode set.
bool instanceSocketReady()
{
    struct stat info {};
    return ::stat(QFile::encodeName(instanceSocket()).constData(), &info) == 0 && (info.st_mode & 0777) == 0600;
}

QJsonObject readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A list with the game G, whose install a running client can be asked to start.
QByteArray gameList()
{
    StringMultimap list;
    list.add("locale", "GBR_eng");
    StringMultimap game = TestSupport::minimalGameEntry("Gee");
    game.add("id", "G");
    StringMultimap english;
    english.addChild("Games", game);
    StringMultimap gameSet;
    gameSet.addChild("GBR_eng", english);
    list.addChild("GameSet", gameSet);
    std::string out;
    list.encode(out);
    return QByteArray::fromStdString(out);
}

} // namespace

class TestClientStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void roads_data();
    void roads();
    void firstInstanceRunsTheEventLoop();
    void unknownStoredLocaleGivesWayToTheDefault();
    void heldMutexWithoutAnsweringClient_data();
    void heldMutexWithoutAnsweringClient();
    void secondStartWhileTheFirstStarts();
    void twoClientsStartedTogether();
    void laterStartsKeepTheRunningClientsLog_data();
    void laterStartsKeepTheRunningClientsLog();
    void foreignFrameCannotHoldTheClient();
    void missingGameListEndsWithMinusOne();
    void offlineClientQuitsOnStopSignals_data();
    void offlineClientQuitsOnStopSignals();
    void exceptionLeavingTheStartUpIsLogged();
    void faultsAreLogged_data();
    void faultsAreLogged();

private:
    QProcessEnvironment environment() const;
    QStringList workdir() const { return {QStringLiteral("-workdir"), m_work.path()}; }

    QTemporaryDir m_work;
    QTemporaryDir m_install;
    QTemporaryDir m_browser;
    std::unique_ptr<HttpFixtureServer> m_server;
};

void TestClientStart::initTestCase()
{
    if (!TestSupport::PrivateNetwork::inside())
        QSKIP("the client fetches its game list from port 80 of a private network namespace, which needs root");
    Platform::ProgramIdentity::apply();
    // The children log from DEBUG up to standard error.
    QSettings().setValue(QStringLiteral("MainApp/LogThreshold"), QStringLiteral("TRACE"));
    QSettings().sync();

    // The working folder: the shipped translations and the local site's marker.
    QVERIFY(m_work.isValid() && m_install.isValid() && m_browser.isValid());
    QVERIFY(QDir(m_work.path()).mkpath(QStringLiteral("resources/translations")));
    QVERIFY(QFile::copy(QStringLiteral(VLX_SOURCE_DIR "/") + QLatin1String(Translator::FilePath),
                        m_work.filePath(QLatin1String(Translator::FilePath))));
    QFile marker(m_work.filePath(QStringLiteral("Base.txt")));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write(DevLocalFixture::kMarker);
    marker.close();

    // The launcher stand-in in the install folder.
    ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), m_install.path());
    ClientRegistry::machineStore().sync();
    QVERIFY(QFile::link(kLauncher, m_install.filePath(QStringLiteral("VelmorineLive"))));
}

void TestClientStart::init()
{
    m_server = std::make_unique<HttpFixtureServer>();
    m_server->route(QStringLiteral("/vlx-config/Gamelist_Global"), HttpFixtureResponse::ok(gameList()));
    QVERIFY(m_server->listen(HttpFixtureServer::Thread::Own, 80));
    QFile::remove(m_install.filePath(QStringLiteral("launcher.json")));
    QFile::remove(m_browser.filePath(QStringLiteral("opened")));
    // A first instance killed by an earlier test leaves its socket file.
    QFile::remove(instanceSocket());
    // An earlier row's client keeps the game list in its disk cache, which
    // would stand in for a list this row's server refuses.
    QVERIFY(TestSupport::TestSandbox::removeFolder(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
}

void TestClientStart::cleanup()
{
    m_server.reset();
}

QProcessEnvironment TestClientStart::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VLX_LAUNCHER_RECORD"), m_install.filePath(QStringLiteral("launcher.json")));
    environment.insert(QStringLiteral("VLX_BROWSER_RECORD"), m_browser.filePath(QStringLiteral("opened")));
    return environment;
}

// Each row is one client start, some while a first instance runs; the lines
// are the start's own, in order, then those of the running client.
void TestClientStart::roads_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("clientRunning");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("absentLines");
    QTest::addColumn<QStringList>("receivedByRunning");
    QTest::addColumn<bool>("launcherStarted");
    QTest::addColumn<bool>("browserOpened");

    const QString popup = QStringLiteral("DEBUG Instance message received: 'window:popup'");
    const QStringList secondStart{"DEBUG qApp initialized", "INFO Sending message to VLX window: window:popup",
                                  "INFO Already running, aborting start", "INFO setMutex returned false, exiting"};
    QTest::newRow("web site, before -noautopatch")
        << QStringList{"showurl=uninst", "-noautopatch"} << false << QStringList{"DEBUG qApp initialized"}
        << QStringList{"DEBUG setMutex returned true", "INFO Starting PreExec to perform auto patching",
                       "INFO Sending message to VLX window: window:popup"}
        << QStringList() << false << true;
    QTest::newRow("web site value is case-sensitive")
        << QStringList{"showurl=Uninst"} << false
        << QStringList{"DEBUG qApp initialized", "INFO Starting PreExec to perform auto patching"}
        << QStringList{"DEBUG setMutex returned true"} << QStringList() << true << false;
    QTest::newRow("hand-over to the launcher, options not passed on")
        << QStringList{"-autostart", "-start", "zephra"} << false
        << QStringList{"INFO Starting PreExec to perform auto patching", "INFO Restart"}
        << QStringList{"DEBUG setMutex returned true"} << QStringList() << true << false;
    QTest::newRow("hand-over raises the running client")
        << QStringList() << true
        << QStringList{"INFO Sending message to VLX window: window:popup",
                       "INFO Starting PreExec to perform auto patching"}
        << QStringList() << QStringList{popup} << true << false;
    QTest::newRow("second instance") << QStringList{"-noautopatch"} << true << secondStart
                                     << QStringList{"DEBUG setMutex returned true"} << QStringList{popup} << false
                                     << false;
    QTest::newRow("second instance with -bumprunning")
        << QStringList{"-noautopatch", "-bumprunning", "exec:G"} << true
        << secondStart + QStringList{"INFO Sending message to VLX window: exec:G"} << QStringList()
        << QStringList{popup, "DEBUG Instance message received: 'exec:G'", "INFO Starting game G"} << false
        << false;
    QTest::newRow("second instance starting an unknown game")
        << QStringList{"-noautopatch", "-bumprunning", "exec:X"} << true
        << secondStart + QStringList{"INFO Sending message to VLX window: exec:X"} << QStringList()
        << QStringList{popup, "DEBUG Instance message received: 'exec:X'", "INFO Starting game X",
                       "ERROR Game X not found"}
        << false << false;
    QTest::newRow("second instance with an empty -bumprunning")
        << QStringList{"-noautopatch", "-bumprunning", ""} << true
        << secondStart + QStringList{"INFO Sending message to VLX window: "} << QStringList()
        << QStringList{popup, "DEBUG Instance message received: ''", "ERROR Invalid message "} << false << false;
    QTest::newRow("second instance with 1024 bytes")
        << QStringList{"-noautopatch", "-bumprunning", QString(1023, 'x') + 'y'} << true
        << secondStart + QStringList{"INFO Sending message to VLX window: " + QString(1023, 'x')}
        << QStringList()
        << QStringList{popup, "DEBUG Instance message received: '" + QString(1023, 'x') + "'"} << false << false;
}

void TestClientStart::roads()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, clientRunning);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absentLines);
    QFETCH(QStringList, receivedByRunning);
    QFETCH(bool, launcherStarted);
    QFETCH(bool, browserOpened);

    std::unique_ptr<ClientProcess> running;
    if (clientRunning) {
        running = std::make_unique<ClientProcess>(kClient, QStringList{"-noautopatch"} + workdir(), environment());
        QVERIFY(QTest::qWaitFor(instanceSocketReady, kWaitMs));
        QVERIFY(running->waitForLine(QStringLiteral("DEBUG setMutex returned true")));
    }

    // A start that may open the web site runs the same start-up with the
    // browser recorded: the offscreen platform has none.
    const bool webSite = !arguments.filter(QStringLiteral("showurl=")).isEmpty();
    QProcessEnvironment env = environment();
    if (webSite)
        env.insert(QStringLiteral("VLX_CLIENT_RUN_ACTION"), QStringLiteral("browser"));
    ClientProcess client(webSite ? kClientRun : kClient, arguments + workdir(), env);
    QVERIFY(client.finish());
    QVERIFY2(!client.crashed(), client.errors().constData());
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(inOrder(client.lines(), lines), qPrintable(describe(client.lines())));
    for (const QString &line : absentLines)
        QVERIFY2(!client.lines().contains(line), qPrintable(line));
    if (client.lines().contains(QStringLiteral("INFO setMutex returned false, exiting")))
        QVERIFY(client.elapsedMs() >= kSecondInstanceWaitMs);

    if (running) {
        QVERIFY(QTest::qWaitFor([&] { return inOrder(running->lines(), receivedByRunning); }, kWaitMs));
        const QString receivedLine = QStringLiteral("Instance message received");
        QCOMPARE(running->lines().filter(receivedLine), receivedByRunning.filter(receivedLine));
        const QString notFound = QStringLiteral(" not found");
        QCOMPARE(running->lines().filter(notFound), receivedByRunning.filter(notFound));
    }

    const QString record = m_install.filePath(QStringLiteral("launcher.json"));
    if (launcherStarted) {
        QTRY_VERIFY_WITH_TIMEOUT(!readRecord(record).isEmpty(), kWaitMs);
        QCOMPARE(readRecord(record).value(QStringLiteral("arguments")).toArray(), QJsonArray());
        ::kill(pid_t(readRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong()), SIGKILL);
    } else {
        QVERIFY(!QFile::exists(record));
    }
    const QString opened = m_browser.filePath(QStringLiteral("opened"));
    if (browserOpened) {
        QFile file(opened);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("https://www.velmorworks.com/\n"));
    } else {
        QVERIFY(!QFile::exists(opened));
    }
}

void TestClientStart::firstInstanceRunsTheEventLoop()
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("VLX_CLIENT_RUN_ACTION"), QStringLiteral("exit:7"));
    // A start for the page's own installation, with "-bumprunning" that a
    // first instance does not read.
    ClientProcess client(kClientRun,
                         QStringList{"-noautopatch", "-bumprunning", "exec:G", "install=/downloads/Setup"}
                             + workdir(),
                         env);
    QVERIFY(client.finish());
    QVERIFY2(!client.crashed(), client.errors().constData());
    QCOMPARE(client.exitCode(), 7);
    const QStringList expected{
        "INFO VelmorineLive Version 2.0.5 \"Tin Lantern\" (Build: 1670)",
        QStringLiteral("INFO Running with Qt Version %1 (compiled with %2)").arg(qVersion(), QT_VERSION_STR),
        "INFO Qt WebKit Version " QTWEBKIT_VERSION_STR,
        "INFO Operating System: " + QSysInfo::prettyProductName(),
        "DEBUG qApp initialized",
        "INFO working directory: " + m_work.path(),
        "DEBUG setMutex returned true",
        // The program's own resources, as the tests register them.
        "INFO Loaded skin from file :/skin/application.css",
        "INFO Working dir: " + m_work.path(),
        "INFO KID: none stored",
        "INFO Final exit 7"};
    QVERIFY2(inOrder(client.lines(), expected), qPrintable(describe(client.lines())));
    QVERIFY(client.lines().filter(QStringLiteral("Sending message")).isEmpty());
    QVERIFY(!m_server->requests(QStringLiteral("/vlx-config/Gamelist_Global")).isEmpty());
}

// A locale an older version left has no texts: the client starts in the
// default one, says so once, and translates every text without a fault.
void TestClientStart::unknownStoredLocaleGivesWayToTheDefault()
{
    const QString key = QStringLiteral("MainApp/Locale");
    QSettings().setValue(key, QStringLiteral("FIN_fin"));
    QSettings().sync();
    const auto forget = qScopeGuard([&key] {
        QSettings settings;
        settings.remove(key);
        settings.sync();
    });
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("VLX_CLIENT_RUN_ACTION"), QStringLiteral("exit:7"));
    ClientProcess client(kClientRun, QStringList{"-noautopatch"} + workdir(), env);
    QVERIFY(client.finish());
    QVERIFY2(!client.crashed(), client.errors().constData());
    QCOMPARE(client.exitCode(), 7);
    const QStringList faults = client.lines().filter(QRegularExpression(QStringLiteral("^(WARN|ERROR|FATAL) ")));
    QVERIFY2(faults.filter(QStringLiteral("Unknown locale")) == QStringList{"WARN Unknown locale 'FIN_fin' stored; using GBR_eng"},
             qPrintable(describe(faults)));
    QVERIFY2(faults.filter(QRegularExpression(QStringLiteral("Translation exception|no such field"))).isEmpty(),
             qPrintable(describe(faults)));
    // The window's texts were translated, in the default locale (traced to the log file).
    QFile log(kClientRun + QStringLiteral(".log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList translated =
        QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')).filter(QStringLiteral("##]  translate '"));
    QVERIFY2(!translated.isEmpty() && translated.filter(QStringLiteral(" in locale 'GBR_eng', ")) == translated,
             qPrintable(describe(translated)));
    QSettings settings;
    QCOMPARE(settings.value(key).toString(), QStringLiteral("GBR_eng"));
}

void TestClientStart::heldMutexWithoutAnsweringClient_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("line");
    // A copy of a client that hangs holds the mutex and maybe the socket too.
    QTest::newRow("nobody listens")
        << false
        << "WARN The instance mutex is held, but its holder did not listen for other starts within 5000 ms; "
           "holder pid: %1";
    QTest::newRow("a listener that never answers")
        << true << "ERROR The instance mutex is held, but no running client answered within 5000 ms; holder pid: %1";
}

// The start is dropped all the same, but not as if a running client had
// taken it; only a listener that was reached and did not answer is an error.
void TestClientStart::heldMutexWithoutAnsweringClient()
{
    QFETCH(bool, listening);
    QFETCH(QString, line);
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    const Platform::NamedMutex held = Platform::NamedMutex::create(QStringLiteral("VelmorineLive"), &status);
    QCOMPARE(status, Platform::NamedMutex::Status::Ok);
    const int listener = listening ? Platform::UserSocket::openListener(ClientStart::instanceSocketName()) : -1;
    const auto closeListener = qScopeGuard([listener] {
        if (listener >= 0)
            ::close(listener);
    });
    QCOMPARE(listener >= 0, listening);

    ClientProcess client(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    QVERIFY(client.finish());
    QCOMPARE(client.exitCode(), 0);
    const QStringList expected{"INFO Already running, aborting start", "INFO setMutex returned false, exiting",
                               line.arg(::getpid())};
    QVERIFY2(inOrder(client.lines(), expected), qPrintable(describe(client.lines())));
    QCOMPARE(client.lines().filter(QRegularExpression(QStringLiteral("^ERROR "))).size(), listening ? 1 : 0);
}

// A second start while the first still starts (it holds the mutex before it
// listens) waits for the first to listen and hands it the start: no error.
// Here the test is the first: it listens once the second has found the mutex
// held and nobody listening.
void TestClientStart::secondStartWhileTheFirstStarts()
{
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    const Platform::NamedMutex held = Platform::NamedMutex::create(QStringLiteral("VelmorineLive"), &status);
    QCOMPARE(status, Platform::NamedMutex::Status::Ok);
    ClientProcess second(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    QVERIFY(second.waitForLine(QStringLiteral("INFO setMutex returned false, exiting")));
    QStringList received;
    Platform::InstanceMessageServer first([&received](const QByteArray &text) { received << QString::fromUtf8(text); });
    QVERIFY(first.listen(ClientStart::instanceSocketName()));

    QVERIFY(second.finish());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(inOrder(second.lines(), {"INFO Already running, aborting start", "INFO setMutex returned false, exiting",
                                      "INFO Sending message to VLX window: window:popup"}),
             qPrintable(describe(second.lines())));
    QVERIFY2(second.lines().filter(QRegularExpression(QStringLiteral("^ERROR |did not listen"))).isEmpty(),
             qPrintable(describe(second.lines())));
    QCOMPARE(received, QStringList{QStringLiteral("window:popup")});
}

// Two clients started together: one runs, the other hands it the start,
// whichever took the mutex first; neither logs an error for it.
void TestClientStart::twoClientsStartedTogether()
{
    ClientProcess one(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    ClientProcess other(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    const auto ended = [](ClientProcess &client) {
        return client.lines().contains(QStringLiteral("INFO setMutex returned false, exiting"));
    };
    QVERIFY(QTest::qWaitFor([&] { return ended(one) || ended(other); }, kWaitMs));
    ClientProcess &second = ended(one) ? one : other;
    ClientProcess &first = ended(one) ? other : one;
    QVERIFY(second.finish());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.lines().filter(QRegularExpression(QStringLiteral("^ERROR |did not listen"))).isEmpty(),
             qPrintable(describe(second.lines())));
    QVERIFY(first.waitForLine(QStringLiteral("DEBUG Instance message received: 'window:popup'")));
}

void TestClientStart::laterStartsKeepTheRunningClientsLog_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("startLine");
    QTest::newRow("second instance") << QStringList{"-noautopatch", "-bumprunning", "window:popup"}
                                     << "INFO setMutex returned false, exiting";
    QTest::newRow("hand-over to the launcher") << QStringList() << "INFO Starting PreExec to perform auto patching";
}

// The client that runs the window starts its log afresh; a later start that
// hands over adds its lines to the same file and takes none of the running
// client's away.
void TestClientStart::laterStartsKeepTheRunningClientsLog()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, startLine);
    const QString path = kClient + QStringLiteral(".log");
    QFile stale(path);
    QVERIFY(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    stale.write("a line of an earlier run\n");
    stale.close();
    const auto fileLines = [&path] {
        QFile file(path);
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        static const QRegularExpression layout(QStringLiteral("^\\S+ \\S+ (\\w+) .*##\\]  (.*)$"));
        // Whole lines only: the running client may be writing one.
        QStringList lines;
        const QByteArray whole = content.left(content.lastIndexOf('\n') + 1);
        for (const QString &line : QString::fromUtf8(whole).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch match = layout.match(line);
            lines << (match.hasMatch() ? match.captured(1) + QLatin1Char(' ') + match.captured(2) : line);
        }
        return std::make_pair(content, lines);
    };

    ClientProcess running(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    QVERIFY(QTest::qWaitFor(instanceSocketReady, kWaitMs));
    QVERIFY(running.waitForLine(QStringLiteral("DEBUG setMutex returned true")));
    const QStringList before = fileLines().second;
    QVERIFY2(!before.contains(QStringLiteral("a line of an earlier run")), qPrintable(describe(before)));
    QVERIFY2(inOrder(before, {"INFO Logging initialized", "DEBUG qApp initialized", "DEBUG setMutex returned true"}),
             qPrintable(describe(before)));

    ClientProcess later(kClient, arguments + workdir(), environment());
    QVERIFY(later.finish());
    QCOMPARE(later.exitCode(), 0);
    QVERIFY(running.waitForLine(QStringLiteral("DEBUG Instance message received: 'window:popup'")));
    const auto [content, after] = fileLines();
    QVERIFY(!content.contains('\0'));
    // Every line the running client had written is still there, in its place.
    QCOMPARE(after.mid(0, before.size()), before);
    QVERIFY2(after.contains(startLine), qPrintable(describe(after)));
    QVERIFY(QTest::qWaitFor([&] { return fileLines().second.contains(
                                          QStringLiteral("DEBUG Instance message received: 'window:popup'")); },
                            kWaitMs));

    const QString record = m_install.filePath(QStringLiteral("launcher.json"));
    if (QFile::exists(record) || startLine.contains(QLatin1String("PreExec"))) {
        QTRY_VERIFY_WITH_TIMEOUT(!readRecord(record).isEmpty(), kWaitMs);
        ::kill(pid_t(readRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong()), SIGKILL);
    }
}

// A foreign document in a frame of the front end whose script never ends:
// the running client still answers a later start's message in time, and the
// foreign document is never fetched.
void TestClientStart::foreignFrameCannotHoldTheClient()
{
    HttpFixtureServer elsewhere;
    elsewhere.route(QStringLiteral("/loop"),
                    HttpFixtureResponse::ok("<html><body><script>while (true) {}</script></body></html>", "text/html"));
    QVERIFY(elsewhere.listen(HttpFixtureServer::Thread::Own));
    const QUrl loop = elsewhere.url(QStringLiteral("/loop"));
    m_server->route(QStringLiteral("/ui/images/blank.gif"),
                    HttpFixtureResponse::ok(QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAICRAEAOw=="),
                                            "image/gif"));
    m_server->route(QStringLiteral("/ui/"), HttpFixtureResponse::ok("<html><body>front<iframe src=\"" + loop.toEncoded()
                                                                        + "\"></iframe></body></html>",
                                                                    "text/html"));

    ClientProcess running(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    QVERIFY(QTest::qWaitFor(instanceSocketReady, kWaitMs));
    // The front end has loaded, or its foreign frame has been fetched.
    const QString loaded = QStringLiteral("INFO Page loaded: http://127.0.0.1/ui/");
    QVERIFY2(QTest::qWaitFor([&] { return running.lines().contains(loaded) || !elsewhere.requests().isEmpty(); },
                             kWaitMs),
             qPrintable(describe(running.lines())));

    QElapsedTimer sent;
    sent.start();
    ClientProcess later(kClient, QStringList{"-noautopatch", "-bumprunning", "window:popup"} + workdir(),
                        environment());
    const QString received = QStringLiteral("DEBUG Instance message received: 'window:popup'");
    // Checked every few milliseconds: a wait that handles events for its whole
    // span would not see the line until its end.
    QTRY_VERIFY2_WITH_TIMEOUT(running.lines().contains(received),
                              qPrintable(QStringLiteral("no answer after %1 ms").arg(sent.elapsed())),
                              kSecondInstanceWaitMs);
    QVERIFY(later.finish());
    QCOMPARE(later.exitCode(), 0);
    QVERIFY(elsewhere.requests().isEmpty());
    QVERIFY2(running.lines().contains(QStringLiteral("WARN A frame of the front end shows only the client's "
                                                     "documents; %1 is not loaded")
                                          .arg(loop.toString())),
             qPrintable(describe(running.lines())));
}

void TestClientStart::missingGameListEndsWithMinusOne()
{
    m_server->route(QStringLiteral("/vlx-config/Gamelist_Global"), HttpFixtureResponse::status(500));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("VLX_CLIENT_RUN_ACTION"), QStringLiteral("quit-without-list"));
    ClientProcess client(kClientRun, QStringList{"-noautopatch"} + workdir(), env);
    QVERIFY(client.finish());
    QVERIFY2(!client.crashed(), client.errors().constData());
    QCOMPARE(client.exitCode(), 255);
    QVERIFY(client.lines().contains(QStringLiteral("DEBUG setMutex returned true")));
    // The window was never shown by the start-up.
    const QRegularExpression shownLines(QStringLiteral("^INFO (Working dir|KID|Final exit)"));
    QVERIFY(client.lines().filter(shownLines).isEmpty());
}

void TestClientStart::offlineClientQuitsOnStopSignals_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("terminate") << int(SIGTERM);
    QTest::newRow("interrupt") << int(SIGINT);
    QTest::newRow("hangup") << int(SIGHUP);
}

// Nobody answers at the publisher's address and no list is cached: the
// client shows the offline page and runs on in the start's wait for the list.
// A session's end or Ctrl+C quits it there at once, as the user's Quit does
// without a list (exit code -1).
void TestClientStart::offlineClientQuitsOnStopSignals()
{
    QFETCH(int, signalNumber);
    m_server.reset();
    ClientProcess client(kClient, QStringList{"-noautopatch"} + workdir(), environment());
    QVERIFY2(client.waitForLine(QStringLiteral("ERROR No internet connection")), qPrintable(describe(client.lines())));
    QVERIFY(client.send(signalNumber));
    const QString quitting = QStringLiteral("INFO Quitting on signal %1").arg(signalNumber);
    // The loop was idle: only a machine far beyond busy takes longer.
    QVERIFY2(QTest::qWaitFor([&] { return client.lines().contains(quitting); }, kStopMs),
             qPrintable(describe(client.lines().mid(qMax(0, client.lines().size() - 10)))));
    QVERIFY(client.finish());
    QVERIFY2(!client.crashed(), client.errors().constData());
    QCOMPARE(client.exitCode(), 255);
}

// Without its translations the client cannot start: the exception is logged
// and the process ends abnormally.
void TestClientStart::exceptionLeavingTheStartUpIsLogged()
{
    QTemporaryDir empty;
    ClientProcess client(kClient, {QStringLiteral("-noautopatch"), QStringLiteral("-workdir"), empty.path()},
                         environment());
    QVERIFY(client.finish());
    QVERIFY(client.crashed());
    const QStringList fatal =
        client.lines().filter(QRegularExpression(QStringLiteral("^FATAL Unhandled Exception: .+ 'true'$")));
    QVERIFY2(fatal.size() == 1, qPrintable(describe(client.lines())));
    QVERIFY(!client.lines().contains(QStringLiteral("DEBUG setMutex returned true")));
}

void TestClientStart::faultsAreLogged_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("line");
    QTest::newRow("invalid memory access") << "fault" << "FATAL Unhandled Exception: 11 'B'";
    QTest::newRow("SIGBUS") << "raise:7" << "FATAL Unhandled Exception: 7 '7'";
    QTest::newRow("SIGFPE") << "raise:8" << "FATAL Unhandled Exception: 8 '8'";
    QTest::newRow("SIGILL") << "raise:4" << "FATAL Unhandled Exception: 4 '4'";
    QTest::newRow("SIGABRT is not one") << "raise:6" << "";
}

// The fault ends the process as it would have without the handler, after the
// line in both outputs.
void TestClientStart::faultsAreLogged()
{
    QFETCH(QString, action);
    QFETCH(QString, line);
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("VLX_CLIENT_RUN_ACTION"), action);
    ClientProcess client(kClientRun, QStringList{"-noautopatch"} + workdir(), env);
    QVERIFY(client.finish());
    QVERIFY(client.crashed());
    const QStringList fatal = client.lines().filter(QStringLiteral("FATAL "));
    QCOMPARE(fatal, line.isEmpty() ? QStringList() : QStringList{line});
    QVERIFY(client.lines().contains(QStringLiteral("DEBUG setMutex returned true")));

    QFile log(kClientRun + QStringLiteral(".log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> fileLines = log.readAll().trimmed().split('\n');
    if (line.isEmpty())
        return;
    const QString last = QString::fromUtf8(fileLines.last());
    // The file layout: date, level, thread, logger, source location, context.
    const QRegularExpression fileLayout(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} FATAL \\[[^\\]]+\\]\\[main_cpp\\] \\(.+:\\d+\\) \\(\\) ##\\]  "));
    QVERIFY2(fileLayout.match(last).hasMatch(), qPrintable(last));
    QVERIFY(last.endsWith(line.mid(6)));
}

VLX_PRIVATE_NETWORK_TEST_MAIN(TestClientStart)
#include "tst_clientstart.moc"
