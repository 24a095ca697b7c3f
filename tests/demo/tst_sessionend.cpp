#include "platform/ProgramNames.h"
#include "platform/RangeValidator.h"
#include "support/base/TestSandbox.h"
#include "support/demo/DemoPublisher.h"
#include "support/demo/DemoSandbox.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PrivateNetwork.h"
#include "support/processes/SessionProcess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include <csignal>
#include <signal.h>
#include <map>
#include <memory>

using TestSupport::DemoPublisher;
using TestSupport::HttpFixtureGate;
using TestSupport::PrivateNetwork;
using namespace TestSupport::DemoSandbox;
namespace DemoSandbox = TestSupport::DemoSandbox;

namespace {

// The game's files arrive in about this many seconds: the signal comes
// while they do.
constexpr int kDownloadSeconds = 16;
constexpr int kRoadMs = 180000;
constexpr int kProcessMs = 60000;

const QStringList &gameFiles()
{
    static const QStringList files{DemoPublisher::kInstallerFile, DemoPublisher::kGameFile};
    return files;
}

// Where the client's downloader writes the external game's files.
QString workingFolder()
{
    return downloadFolder() + QLatin1Char('/') + DemoPublisher::kExternalSource;
}

// What the files of the game hold on disk, by name.
std::map<QString, qint64> heldBytes()
{
    std::map<QString, qint64> held;
    for (const QString &file : gameFiles()) {
        const QFileInfo info(workingFolder() + QLatin1Char('/') + file);
        held[file] = info.exists() ? info.size() : 0;
    }
    return held;
}

qint64 total(const std::map<QString, qint64> &bytes)
{
    qint64 sum = 0;
    for (const auto &entry : bytes)
        sum += entry.second;
    return sum;
}


// Where a GET asks its file to start: its range's first byte, 0 without one.
qint64 rangeStart(const TestSupport::HttpFixtureRequest &request)
{
    const QRegularExpressionMatch range =
        QRegularExpression(QStringLiteral("^bytes=(\\d+)-$")).match(QString::fromLatin1(request.header("Range")));
    return range.hasMatch() ? range.captured(1).toLongLong() : 0;
}

} // namespace

// The session of a client that downloads a game ends (a logout or a
// shutdown: SIGTERM or SIGHUP; Ctrl+C: SIGINT): the client quits as its
// Quit does, its downloader saves what it fetched before it goes, and the
// next start asks the publisher only for the bytes after those on disk,
// then installs the game. The same signals to the downloader alone are no
// failure of the download.
class TestSessionEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        QVERIFY(m_dir.isValid());
        m_install = DemoSandbox::prepareInstallation(m_dir.filePath(QStringLiteral("install")),
                                                     {Platform::ProgramNames::client(), QStringLiteral("Hydrafetch")});
        DemoPublisher::Options options;
        options.folder = m_dir.filePath(QStringLiteral("publisher"));
        options.gameRunMs = 200;
        options.bytesPerSecond = qMax<qint64>(1, total(payloadSizes()) / kDownloadSeconds);
        options.filesHeldAt = heldAtTheSignal();
        m_publisher = std::make_unique<DemoPublisher>(options);
        QVERIFY2(m_publisher->start(), qPrintable(m_publisher->errorText()));
    }
    // Each row starts without the game and its download.
    void init()
    {
        QVERIFY(TestSupport::TestSandbox::removeFolder(downloadFolder()));
        removeGame(DemoPublisher::kExternalGame);
    }
    void cleanup() { endAll(m_client); }

    void signalQuitsAndTheDownloadIsKept_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("terminate") << int(SIGTERM);
        QTest::newRow("interrupt") << int(SIGINT);
        QTest::newRow("hangup") << int(SIGHUP);
    }
    void signalQuitsAndTheDownloadIsKept()
    {
        QFETCH(int, signalNumber);
        const QString downloader = m_install + QStringLiteral("/Hydrafetch");
        // The rest of the files waits until the client has gone: however
        // slow the machine, the signal comes mid-download.
        HttpFixtureGate &gate = m_publisher->downloadGate();
        gate.close();
        const auto release = qScopeGuard([&gate] { gate.open(); });
        startClient();
        QTRY_VERIFY_WITH_TIMEOUT(total(heldBytes()) >= total(payloadSizes()) / 4 || !clientRuns(), kRoadMs);
        QVERIFY2(clientRuns(), qPrintable(logTail()));
        QCOMPARE(processesRunning(downloader).size(), 1);
        QCOMPARE(::kill(pid_t(m_client.processId()), signalNumber), 0);

        QVERIFY(m_client.waitForFinished(kProcessMs));
        gate.open();
        QCOMPARE(m_client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_client.exitCode(), 0);
        const QStringList messages = logMessages(clientLog());
        QVERIFY2(!messages.filter(QStringLiteral("Quitting on signal %1").arg(signalNumber)).isEmpty(), qPrintable(logTail()));
        QVERIFY2(!messages.filter(QStringLiteral("Final exit 0")).isEmpty(), qPrintable(logTail()));
        // The client waited for its downloader.
        QVERIFY(processesRunning(downloader).isEmpty());
        const std::map<QString, qint64> held = heldBytes();
        QVERIFY(total(held) < total(payloadSizes()));

        // The next start asks for each file from where the saved records
        // say, the last bytes held again to see that it is the same (4 KiB:
        // the publisher tells no validator).
        m_publisher->server().clearRequests();
        startClient();
        awaitState(QStringLiteral("Started -> Installed"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fileContent(installFolder(DemoPublisher::kExternalGame) + QLatin1Char('/') + DemoPublisher::kExecutable)
                == DemoPublisher::payload(DemoPublisher::kGameFile));
        int gets = 0;
        for (const QString &file : gameFiles()) {
            for (const TestSupport::HttpFixtureRequest &request :
                 m_publisher->server().requests(QStringLiteral("/files/demo/") + file)) {
                if (request.method != "GET")
                    continue;
                ++gets;
                QVERIFY2(rangeStart(request) >= held.at(file) - Platform::RangeValidator::overlap(false),
                         qPrintable(QStringLiteral("%1: asked from %2, %3 held").arg(file).arg(rangeStart(request)).arg(held.at(file))));
            }
        }
        QVERIFY(gets > 0);
    }

    // A downloader ended by others (a task manager, a session end that
    // reaches it first) is no failure: no failed state, no error, and the
    // download goes on to the game installed.
    void downloaderEndedByOthersGoesOn_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("terminate") << int(SIGTERM);
        QTest::newRow("interrupt") << int(SIGINT);
        QTest::newRow("hangup") << int(SIGHUP);
    }
    void downloaderEndedByOthersGoesOn()
    {
        QFETCH(int, signalNumber);
        startClient();
        QTRY_VERIFY_WITH_TIMEOUT(total(heldBytes()) >= total(payloadSizes()) / 4 || !clientRuns(), kRoadMs);
        QVERIFY2(clientRuns(), qPrintable(logTail()));
        const QList<qint64> downloaders = processesRunning(m_install + QStringLiteral("/Hydrafetch"));
        QCOMPARE(downloaders.size(), 1);
        QCOMPARE(::kill(pid_t(downloaders.first()), signalNumber), 0);

        awaitState(QStringLiteral("Started -> Installed"));
        if (QTest::currentTestFailed())
            return;
        const QString states = QStringLiteral("Install %1 state ").arg(DemoPublisher::kExternalGame);
        const QStringList failed = logMessages(clientLog()).filter(states).filter(QStringLiteral("DownloadFailed"));
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QLatin1Char('\n'))));
        QVERIFY2(logMessagesAt(clientLog(), QStringLiteral("ERROR")).isEmpty(), qPrintable(logTail()));
        QVERIFY(fileContent(installFolder(DemoPublisher::kExternalGame) + QLatin1Char('/') + DemoPublisher::kExecutable)
                == DemoPublisher::payload(DemoPublisher::kGameFile));
    }

private:
    static std::map<QString, qint64> payloadSizes()
    {
        std::map<QString, qint64> sizes;
        for (const QString &file : gameFiles())
            sizes[file] = DemoPublisher::payloadSize(file);
        return sizes;
    }
    // Where the publisher holds each file while its gate is closed: past a
    // quarter of the whole, which the downloader has written by then, one
    // file after the other.
    static qint64 heldAtTheSignal() { return total(payloadSizes()) / 3; }

    QString clientLog() const { return m_install + QStringLiteral("/vlx_client.log"); }
    bool clientRuns() const { return m_client.state() != QProcess::NotRunning; }

    // The client as the launcher starts it for the game.
    void startClient()
    {
        reapOrphans();
        // Each start writes its log afresh.
        QFile::remove(clientLog());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_client.setProcessEnvironment(environment);
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.setStandardOutputFile(QProcess::nullDevice());
        m_client.start(m_install + QLatin1Char('/') + Platform::ProgramNames::client(),
                       {QStringLiteral("/noautopatch"), QStringLiteral("/start"), DemoPublisher::kExternalGame});
        QVERIFY(m_client.waitForStarted(kProcessMs));
    }

    QString lastState() const
    {
        const QString prefix = QStringLiteral("Install %1 state ").arg(DemoPublisher::kExternalGame);
        const QStringList states = logMessages(clientLog()).filter(prefix);
        return states.isEmpty() ? QString() : states.last().mid(states.last().indexOf(prefix) + prefix.size());
    }

    void awaitState(const QString &change)
    {
        QTRY_VERIFY_WITH_TIMEOUT(lastState() == change || !clientRuns(), kRoadMs);
        QVERIFY2(lastState() == change, qPrintable(logTail()));
    }

    // The last warnings and errors of the client's log, for a failure's text.
    QString logTail() const
    {
        const QStringList lines = logMessagesAt(clientLog(), QStringLiteral("WARN"))
            + logMessagesAt(clientLog(), QStringLiteral("ERROR"));
        return lines.mid(qMax(0, lines.size() - 8)).join(QLatin1Char('\n'));
    }

    QTemporaryDir m_dir;
    QString m_install;
    SessionProcess m_client;
    std::unique_ptr<DemoPublisher> m_publisher;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!PrivateNetwork::inside() && PrivateNetwork::available())
        return PrivateNetwork::rerunInside(app, PrivateNetwork::Scope::NetworkMountsAndProcesses);
    TestSessionEnd test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_sessionend.moc"
