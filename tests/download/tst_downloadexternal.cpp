#include "core/GlobalStatus.h"
#include "download/DownloadExternal.h"
#include "download/DownloadRepository.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"
#include "platform/RangeValidator.h"
#include "platform/StopRequest.h"
#include "process/ProgressReportingProcess.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/processes/DownloaderFixture.h"
#include "support/processes/ProcessFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <memory>

using namespace DownloaderFixture;

namespace {

constexpr qint64 kMiB = 1048576;
// The bytes before the cut a resumption asks for again from a server that
// tells no validator.
constexpr qint64 kOverlap = Platform::RangeValidator::overlap(false);

std::string uniqueSourceName()
{
    return "src_" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
}

QString workingFolderOf(const std::string &name)
{
    return Settings::instance()->getDownloadDir() + QLatin1Char('/') + QString::fromStdString(name);
}

// The one state the machine is in, by name; "" before it has entered one.
QString stateOf(Download &download)
{
    const QList<QObject *> configuration = download.currentConfiguration();
    return configuration.size() == 1 ? configuration.constFirst()->objectName() : QString();
}

qint64 fileSize(const QString &path)
{
    return QFileInfo::exists(path) ? QFileInfo(path).size() : -1;
}

// What one download told its receivers, in order.
class Signals final
{
public:
    explicit Signals(Download &download)
    {
        const auto note = [this](const char *name) { return [this, name] { names.append(QLatin1String(name)); }; };
        QObject::connect(&download, &Download::downloadStarted, note("started"));
        QObject::connect(&download, &Download::downloadPaused, note("paused"));
        QObject::connect(&download, &Download::downloadResumed, note("resumed"));
        QObject::connect(&download, &Download::downloadDone, note("done"));
        QObject::connect(&download, &Download::downloadFailed, note("failed"));
        QObject::connect(&download, &Download::downloadAborted, note("aborted"));
        QObject::connect(&download, &Download::doneSetup, note("setup"));
        QObject::connect(&download, &Download::downloadFinished,
                         [this](bool success) { finished.append(success); });
        QObject::connect(&download, &Download::error,
                         [this](const QString &message) { errors.append(message); });
        QObject::connect(&download, QOverload<float, int, int>::of(&Download::progress),
                         [this](float value, int bps, int remaining) {
                             progress.append(value);
                             QCOMPARE(bps, 0);
                             QCOMPARE(remaining, 0);
                         });
    }

    QStringList names;
    QList<bool> finished;
    QStringList errors;
    QList<float> progress;
};

// A registered source whose downloader runs are recorded.
class Source final
{
public:
    explicit Source(int urls = 1) : name(uniqueSourceName()), record(dir.filePath("runs.jsonl"))
    {
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "game.bin");
        for (int i = 0; i < urls; ++i)
            fields.add("url", "http://127.0.0.1:9/part" + std::to_string(i));
        fields.add("fixture_record", record.toStdString());
    }

    void add(const std::string &key, const std::string &value) { fields.add(key, value); }
    bool registerIt() { return DownloadExternal::addSource(name, fields); }
    QString folder() const { return workingFolderOf(name); }
    QString primary() const { return folder() + QStringLiteral("/game.bin"); }
    QStringList verbs() const
    {
        QStringList found;
        for (const QJsonObject &run : runs(record))
            found.append(run.value("verb").toString());
        return found;
    }
    qint64 lastPid() const { return runs(record).last().value("pid").toVariant().toLongLong(); }

    QTemporaryDir dir;
    std::string name;
    QString record;
    StringMultimap fields;
};

// The fixture program as installed, with the real downloader beside it.
void installWithTheDownloader(const QTemporaryDir &install, QString *program)
{
    QVERIFY(install.isValid());
    *program = install.filePath(QStringLiteral("external_download"));
    QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("external_download")), *program));
    QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("Hydrafetch")), install.filePath(QStringLiteral("Hydrafetch"))));
}

// The program as installed with the real downloader beside it, the test in a
// private network of its own, and the local server there on port 80 serving
// `game` as "/files/game.bin". Not inside, and nothing served, without a
// private network (it needs root).
class RealDownloader final
{
public:
    explicit RealDownloader(const TestSupport::HttpFixtureResponse &game)
    {
        installWithTheDownloader(install, &program);
        if (QTest::currentTestFailed())
            return;
        inside = TestSupport::PrivateNetwork::enter();
        if (!inside)
            return;
        server.route(QStringLiteral("/files/game.bin"), game);
        QVERIFY(server.listen(TestSupport::HttpFixtureServer::Thread::Own, 80));
    }

    // The arguments of a run of its own source fetching "game.bin", and
    // where that run leaves it.
    QStringList arguments() const
    {
        return {QString::fromStdString(name), QStringLiteral("game.bin"), QStringLiteral("http://127.0.0.1/files/game.bin")};
    }
    QString target() const { return workingFolderOf(name) + QStringLiteral("/game.bin"); }

    QTemporaryDir install;
    QString program;
    TestSupport::HttpFixtureServer server;
    bool inside = false;
    const std::string name = uniqueSourceName();
};

// Starts the program as installed on the real downloader's source, waits
// until the game holds more than `bytes`, and answers its one downloader run.
void startUntilHeld(QProcess &client, const RealDownloader &real, qint64 bytes, quint32 *downloader)
{
    client.start(real.program, real.arguments());
    QTRY_VERIFY_WITH_TIMEOUT(fileSize(real.target()) > bytes, 30000);
    const QList<quint32> downloaders = Platform::ProcessTable::childrenOf(quint32(client.processId()));
    QCOMPARE(downloaders.size(), 1);
    *downloader = downloaders.first();
}

// Runs the program as installed once more, to the download's success.
void runAgainToTheEnd(const RealDownloader &real)
{
    QProcess restarted;
    restarted.start(real.program, real.arguments());
    QVERIFY(restarted.waitForFinished(120000));
    QVERIFY(restarted.readAllStandardOutput().contains("finished=1\n"));
}

// The Range header of each GET of the game, in order ("" for none).
QStringList rangesAsked(const RealDownloader &real)
{
    QStringList ranges;
    for (const TestSupport::HttpFixtureRequest &request : real.server.requests(QStringLiteral("/files/game.bin"))) {
        if (request.method == "GET")
            ranges << QString::fromLatin1(request.header("Range"));
    }
    return ranges;
}

void writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.resize(size));
}

// The ERROR lines logged, but GlobalStatus's: a download not filed with the
// repository has no activity whose progress the footer could show.
QStringList errorLines(const LogCapture &log)
{
    QStringList errors;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.level == QLatin1String("ERROR") && line.logger != QLatin1String("GlobalStatus"))
            errors << line.logger + QLatin1Char(' ') + line.message;
    }
    return errors;
}

} // namespace

class TestDownloadExternal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answersOfItsKind();
    void constructionMakesTheWorkingFolder();
    void fastResumeCheck_data();
    void fastResumeCheck();
    void resumeCheckRun_data();
    void resumeCheckRun();
    void missingWorkingFolderRunsNothing();
    void downloadRunsToCompletion();
    void crashedRunFailsOnce();
    void endedByOthersWithoutProgressFails();
    void pauseAndResume_data();
    void pauseAndResume();
    void unresumablePauseAborts();
    void abortWhilePausedDeletesFiles();
    void destroyingEndsTheRunButNotTheDeletion();
    void unusableSource_data();
    void unusableSource();
    void unknownSourceThroughTheRepository();
    void setSourcesTakesTheFirstAndReplacesInPlace();
    void registrationRefusals();
    // Last: it moves the test into a network namespace of its own.
    void realDownloader();
    void realDownloaderFailure_data();
    void realDownloaderFailure();
    void newBuildAtTheSameAddress_data();
    void newBuildAtTheSameAddress();
    void pauseOrQuitLosesNothing_data();
    void pauseOrQuitLosesNothing();
    void successNeedsTheReportedFiles_data();
    void successNeedsTheReportedFiles();
    void oneRunPerSource();
    void killedClientTakesItsDownloaderAlong();
    void downloaderEndedByOthersGoesOn_data();
    void downloaderEndedByOthersGoesOn();
    // Last: the stop request it makes stays for the process's life.
    void endedWithTheSessionIsNoRestart();
};

void TestDownloadExternal::initTestCase()
{
    Platform::ProgramIdentity::apply();
    QVERIFY(QFile::exists(programPath()));
}

void TestDownloadExternal::answersOfItsKind()
{
    Source source;
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    QCOMPARE(int(download.getDownloadType()), 3);
    Download::Type viaPage = Download::UNSET;
    QVERIFY(QMetaObject::invokeMethod(&download, "getDownloadType", Q_RETURN_ARG(Download::Type, viaPage)));
    QCOMPARE(int(viaPage), 3);
    QCOMPARE(download.getP2PRatio(), 0.0f);
    QVERIFY(download.initDownload());
    QVERIFY(!download.isDownloading());
    QCOMPARE(download.getUrl(), QString::fromStdString(source.name));
    QCOMPARE(download.getIdentifier(), QStringLiteral("game"));
    QCOMPARE(QString::fromStdString(download.getExecName()),
             QCoreApplication::applicationDirPath() + QStringLiteral("/Hydrafetch"));
    Signals seen(download);
    QTRY_COMPARE(seen.names, QStringList{"setup"});
}

void TestDownloadExternal::constructionMakesTheWorkingFolder()
{
    Source source;
    QVERIFY(source.registerIt());
    QVERIFY(!QDir(source.folder()).exists());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    QVERIFY(QDir(source.folder()).exists());
    QCOMPARE(download.getWorkingFolder(false), source.folder());
    QCOMPARE(download.getDestFileName(), source.primary());
    QCOMPARE(download.getDownloadFileName(), source.primary());
}

void TestDownloadExternal::fastResumeCheck_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("resumable");
    QTest::newRow("no file") << qint64(-1) << false;
    QTest::newRow("one byte short of a MiB") << kMiB - 1 << false;
    QTest::newRow("a MiB") << kMiB << true;
}

void TestDownloadExternal::fastResumeCheck()
{
    QFETCH(qint64, size);
    QFETCH(bool, resumable);
    Source source;
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    if (size >= 0)
        writeFile(source.primary(), size);
    QCOMPARE(download.isResumable(), resumable);
    QTest::qWait(50);
    QVERIFY(runs(source.record).isEmpty());
}

void TestDownloadExternal::resumeCheckRun_data()
{
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("resumable");
    QTest::addColumn<int>("exitCode");
    // The stand-in says yes exactly when the primary file is there.
    QTest::newRow("yes") << QByteArray() << true << 0;
    QTest::newRow("no") << QByteArray("fixture_exit_checkresume") << false << 1;
    QTest::newRow("crash") << QByteArray("fixture_crash_checkresume") << false << 6;
    QTest::newRow("no answer in time") << QByteArray("fixture_hang_checkresume") << false << -1;
}

void TestDownloadExternal::resumeCheckRun()
{
    QFETCH(QByteArray, ending);
    QFETCH(bool, resumable);
    QFETCH(int, exitCode);
    Source source(2);
    if (!ending.isEmpty())
        source.add(ending.toStdString(), "1");
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    writeFile(source.primary(), 4 * kMiB);

    // Only the row about the time limit shortens it: the others answer in
    // their own time, however slow the machine.
    const bool hangs = exitCode == -1;
    LogCapture capture;
    if (hangs)
        ProgressReportingProcess::setCompletionWaitMs(500);
    const bool answer = download.isResumable();
    ProgressReportingProcess::setCompletionWaitMs(30000);
    QCOMPARE(answer, resumable);
    QVERIFY(capture.contains(QStringLiteral("DEBUG"), QStringLiteral("Exit code: %1").arg(exitCode)));

    // On a loaded machine the limit may end the hanging check before it has
    // recorded its run.
    const QList<QJsonObject> checks = runs(source.record);
    QCOMPARE(checks.size(), hangs && checks.isEmpty() ? 0 : 1);
    for (const QJsonObject &check : checks) {
        QCOMPARE(check.value("verb").toString(), QStringLiteral("checkresume"));
        QCOMPARE(check.value("workingDirectory").toString(), source.folder());
        QCOMPARE(check.value("input").toString().toUtf8(), encode(source.fields));
        // The check's child never outlives the check.
        QVERIFY(ProcessFixtures::waitUntilEnded(check.value("pid").toVariant().toLongLong(), 0));
    }
}

void TestDownloadExternal::missingWorkingFolderRunsNothing()
{
    Source source(2);
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    QVERIFY(QDir(source.folder()).removeRecursively());
    QVERIFY(!download.isResumable());
    download.deleteFiles();
    QVERIFY(!download.isDownloading());
    QCOMPARE(download.getWorkingFolder(false), QString());
    QTest::qWait(100);
    QVERIFY(runs(source.record).isEmpty());
}

void TestDownloadExternal::downloadRunsToCompletion()
{
    Source source;
    source.add("fixture_size", "4096");
    // Each step in a read of its own: only a read's first progress counts.
    source.add("fixture_steps_apart", "1");
    QVERIFY(source.registerIt());
    const QString identifier = QString::fromStdString(source.name);
    auto *download = DownloadRepository::instance()->createDownload<DownloadExternal>(
        QString::fromStdString(source.name), identifier);
    QVERIFY(download);
    Signals seen(*download);
    // The run's progress reaches the footer's activity while it runs.
    float shownProgress = 0.0f;
    QObject context;
    connect(&GlobalStatus::instance(), &GlobalStatus::stateChanged, &context,
            [&shownProgress] { shownProgress = std::max(shownProgress, GlobalStatus::instance().getStatus()); });
    download->start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.finished, QList<bool>{true}, 30000);
    QCOMPARE(stateOf(*download), QStringLiteral("downloaded"));
    // Once from the run's end, once from entering "downloaded".
    QCOMPARE(seen.names, (QStringList{"setup", "started", "done", "done"}));
    QCOMPARE(seen.progress, (QList<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    QCOMPARE(download->getBytesPerSecond(), 2048);
    QCOMPARE(download->getSize(), qint64(4096));
    QCOMPARE(download->getDownloadedBytes(), qint64(4096));
    QCOMPARE(download->getProgress(), 1.0f);
    // The run is still held after its end.
    QVERIFY(download->isDownloading());
    QCOMPARE(fileSize(source.primary()), qint64(4096));

    const QList<QJsonObject> done = runs(source.record);
    QCOMPARE(done.size(), 1);
    QCOMPARE(done[0].value("arguments").toArray().toVariantList(), QVariantList{"download"});
    QCOMPARE(done[0].value("workingDirectory").toString(), source.folder());
    QCOMPARE(done[0].value("input").toString().toUtf8(), encode(source.fields));
    QVERIFY(shownProgress > 0.99f);
    // Done, it no longer shows as running.
    QCOMPARE(GlobalStatus::instance().getText(), std::string());
    delete DownloadRepository::instance()->remove(identifier);
}

void TestDownloadExternal::crashedRunFailsOnce()
{
    Source source;
    source.add("fixture_crash_download", "1");
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.finished, QList<bool>{false}, 30000);
    QTest::qWait(50);
    QCOMPARE(stateOf(download), QStringLiteral("failed"));
    QCOMPARE(seen.finished, QList<bool>{false});
    // Once from the run's end (a crash brings two notifications of it), once
    // from entering "failed".
    QCOMPARE(seen.names.count("failed"), 2);
    // The failed run is let go: the source is free for the next start.
    QVERIFY(!download.isDownloading());
}

// Runs that others end again and again (143: asked to end by a SIGTERM the
// client did not send) before they fetch a byte: starting again changes
// nothing, and after a few the download fails.
void TestDownloadExternal::endedByOthersWithoutProgressFails()
{
    Source source;
    source.add("fixture_exit_download", "143");
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.finished, QList<bool>{false}, 30000);
    QCOMPARE(source.verbs(), (QStringList{"download", "download", "download"}));
    QCOMPARE(stateOf(download), QStringLiteral("failed"));
    QCOMPARE(seen.names.mid(0, 3), (QStringList{"setup", "started", "failed"}));
    QVERIFY(!seen.names.contains("resumed"));
    // The failure says why, to the user and in the log.
    QCOMPARE(seen.errors.size(), 1);
    QVERIFY2(seen.errors.first().contains(QLatin1String("download_failed_ended_by_others"))
                 || seen.errors.first().contains(QLatin1String("(signal 15)")),
             qPrintable(seen.errors.first()));
    QCOMPARE(download.failureReason(),
             QStringLiteral("The downloader was ended by signal 15 3 times in a row without progress"));
}

// A pause asks the run to end, so that it saves what it fetched, and goes
// on at once; a run that does not end when asked is killed after a grace.
// Neither is an error.
void TestDownloadExternal::pauseAndResume_data()
{
    QTest::addColumn<QByteArray>("whenAsked"); // the run's way with a request to end
    QTest::newRow("ends") << QByteArray();
    QTest::newRow("saves and ends") << QByteArray("fixture_terminated");
    QTest::newRow("goes on") << QByteArray("fixture_ignore_terminate");
}

void TestDownloadExternal::pauseAndResume()
{
    QFETCH(QByteArray, whenAsked);
    Source source;
    source.add("fixture_size", std::to_string(2 * kMiB));
    source.add("fixture_stall_at", std::to_string(kMiB + kMiB / 2));
    const QString note = source.dir.filePath(QStringLiteral("terminated"));
    if (!whenAsked.isEmpty())
        source.add(whenAsked.toStdString(), note.toStdString());
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    LogCapture log;
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(download.getDownloadedBytes(), kMiB + kMiB / 2, 30000);
    const qint64 firstRun = source.lastPid();

    download.pause(QStringLiteral("FrontEnd"));
    QCOMPARE(stateOf(download), QStringLiteral("paused"));
    QCOMPARE(download.getPauseReason(), QStringLiteral("FrontEnd"));
    QVERIFY(!download.isDownloading());
    QCOMPARE(seen.names, (QStringList{"setup", "started", "paused"}));
    QVERIFY(ProcessFixtures::waitUntilEnded(firstRun));
    QFile noted(note);
    QCOMPARE(noted.open(QIODevice::ReadOnly) ? noted.readAll() : QByteArray(),
             whenAsked == "fixture_terminated" ? QByteArray("terminated") : QByteArray());

    download.resume();
    QCOMPARE(seen.names, (QStringList{"setup", "started", "paused", "started", "resumed"}));
    QCOMPARE(stateOf(download), QStringLiteral("downloading"));
    QTRY_COMPARE_WITH_TIMEOUT(seen.finished, QList<bool>{true}, 30000);
    QCOMPARE(source.verbs(), (QStringList{"download", "download"}));
    QCOMPARE(runs(source.record).last().value("startSize").toVariant().toLongLong(),
             kMiB + kMiB / 2);
    QCOMPARE(fileSize(source.primary()), 2 * kMiB);
    // The pause ended the first run on the user's word: nothing went wrong.
    const QStringList errors = errorLines(log);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
}

void TestDownloadExternal::unresumablePauseAborts()
{
    Source source(2);
    source.add("fixture_size", "4096");
    source.add("fixture_stall_at", "1024");
    source.add("fixture_exit_checkresume", "1");
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(download.getDownloadedBytes(), qint64(1024), 30000);
    const qint64 downloadRun = source.lastPid();

    download.pause(QStringLiteral("FrontEnd"));
    QVERIFY(ProcessFixtures::waitUntilEnded(downloadRun, 0));
    // The abort's end of the run comes first, so the download ends failed.
    QCOMPARE(stateOf(download), QStringLiteral("failed"));
    QCOMPARE(seen.names.last(), QStringLiteral("aborted"));
    QCOMPARE(seen.finished, QList<bool>{false});
    QVERIFY(waitForRuns(source.record, 3));
    QCOMPARE(source.verbs(), (QStringList{"download", "checkresume", "delete"}));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(source.primary()), 30000);
    // The delete run has gone by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!download.isDownloading(), 30000);
}

void TestDownloadExternal::abortWhilePausedDeletesFiles()
{
    Source source;
    source.add("fixture_size", std::to_string(2 * kMiB));
    source.add("fixture_stall_at", std::to_string(kMiB + 1));
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(download.getDownloadedBytes(), kMiB + 1, 30000);
    download.pause(QString());
    QCOMPARE(stateOf(download), QStringLiteral("paused"));

    download.abort();
    QCOMPARE(stateOf(download), QStringLiteral("aborted"));
    QVERIFY(!seen.names.mid(3).contains("failed"));
    QVERIFY(waitForRuns(source.record, 2));
    QCOMPARE(source.verbs(), (QStringList{"download", "delete"}));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(source.primary()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!download.isDownloading(), 30000);
}

void TestDownloadExternal::destroyingEndsTheRunButNotTheDeletion()
{
    Source source;
    source.add("fixture_hang_download", "1");
    source.add("fixture_size", "100");
    QVERIFY(source.registerIt());
    auto download = std::make_unique<DownloadExternal>(QString::fromStdString(source.name),
                                                       QStringLiteral("game"));
    Signals seen(*download);
    download->start();
    QVERIFY(waitForRuns(source.record, 1));
    const qint64 downloadRun = source.lastPid();
    // The child has written its file and hangs: nothing of it is cut short.
    QTRY_COMPARE_WITH_TIMEOUT(fileSize(source.primary()), qint64(100), 30000);
    download.reset();
    QVERIFY(ProcessFixtures::waitUntilEnded(downloadRun));
    QCOMPARE(seen.names, (QStringList{"setup", "started"}));

    // A download made only to remove the files, dropped at once.
    download = std::make_unique<DownloadExternal>(QString::fromStdString(source.name),
                                                  QStringLiteral("game"));
    download->deleteFiles();
    QVERIFY(download->isDownloading());
    download.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(source.primary()), 30000);
}

void TestDownloadExternal::unusableSource_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QByteArray>("drop");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("logged");
    QTest::newRow("unknown name") << false << QByteArray() << QByteArray("Hydra")
                                  << QStringLiteral("ERROR");
    QTest::newRow("no type") << true << QByteArray("type") << QByteArray() << QStringLiteral("ERROR");
    QTest::newRow("no primary file name") << true << QByteArray("primary_filename")
                                          << QByteArray("Hydra") << QStringLiteral("ERROR");
    QTest::newRow("type without a program") << true << QByteArray() << QByteArray("Torrentish")
                                            << QStringLiteral("FATAL");
}

void TestDownloadExternal::unusableSource()
{
    QFETCH(bool, registered);
    QFETCH(QByteArray, drop);
    QFETCH(QByteArray, type);
    QFETCH(QString, logged);

    Source source(2);
    StringMultimap record;
    for (const auto &[key, values] : source.fields.elements()) {
        if (key == drop.toStdString() || key == "type")
            continue;
        for (const std::string &value : values)
            record.add(key, value);
    }
    if (!type.isEmpty() && drop != "type")
        record.add("type", type.toStdString());
    if (registered)
        QVERIFY(DownloadExternal::addSource(source.name, record));

    LogCapture capture;
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    download.start();
    QTRY_COMPARE(seen.finished, QList<bool>{false});
    QCOMPARE(stateOf(download), QStringLiteral("failed"));
    QCOMPARE(seen.errors, QStringList{"download_start_failed_url_invalid"});
    QVERIFY(!download.isResumable());
    download.deleteFiles();
    download.abort();
    QVERIFY(!download.isDownloading());
    bool found = false;
    for (const LogCapture::Line &line : capture.lines())
        found = found || line.level == logged;
    QVERIFY(found);
    QTest::qWait(50);
    QVERIFY(runs(source.record).isEmpty());
    if (!registered)
        QVERIFY(!QDir(source.folder()).exists());
}

void TestDownloadExternal::unknownSourceThroughTheRepository()
{
    const QString name = QString::fromStdString(uniqueSourceName());
    Download *download = nullptr;
    // Created from a slot, as an install does it: nothing may be thrown.
    QTimer::singleShot(0, this, [&] {
        download = DownloadRepository::instance()->createDownload<DownloadExternal>(name, name);
        download->start();
    });
    QTRY_VERIFY(download && download->isFailed());
    delete DownloadRepository::instance()->remove(name);
}

void TestDownloadExternal::setSourcesTakesTheFirstAndReplacesInPlace()
{
    Source first;
    Source second;
    second.name = first.name;
    second.add("marker", "second");
    Source third;
    third.name = first.name;
    third.add("marker", "third");
    first.add("fixture_size", "10");

    StringMultimap node;
    node.add("plain_value_ignored", "x");
    node.addChild(first.name, first.fields);
    node.addChild(first.name, second.fields);
    DownloadExternal::setSources(node);
    QCOMPARE(*DownloadExternal::findSource(first.name), first.fields);

    DownloadExternal download(QString::fromStdString(first.name), QStringLiteral("game"));
    StringMultimap replacement;
    replacement.addChild(first.name, third.fields);
    DownloadExternal::setSources(replacement);
    DownloadExternal::setSources(StringMultimap());
    QCOMPARE(*DownloadExternal::findSource(first.name), third.fields);

    // The download writes the record now registered into its next job.
    Signals seen(download);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.finished.size(), 1, 30000);
    QCOMPARE(runs(third.record).size(), 1);
    QCOMPARE(runs(third.record)[0].value("input").toString().toUtf8(), encode(third.fields));
}

void TestDownloadExternal::registrationRefusals()
{
    Source source;
    QVERIFY(source.registerIt());
    StringMultimap other = source.fields;
    other.add("marker", "other");
    QVERIFY(!DownloadExternal::addSource(source.name, other));
    QCOMPARE(*DownloadExternal::findSource(source.name), source.fields);

    for (const std::string name : {"", ".", "..", "a/b", "../escape"}) {
        QVERIFY(!DownloadExternal::addSource(name, source.fields));
        StringMultimap node;
        node.addChild(name, source.fields);
        DownloadExternal::setSources(node);
        QVERIFY(!DownloadExternal::findSource(name));
    }
}

// The program as installed, with the downloader itself beside it, against
// the local server on port 80.
void TestDownloadExternal::realDownloader()
{
    using TestSupport::HttpFixtureResponse;
    RealDownloader real(HttpFixtureResponse::pattern(3 * kMiB).honourRanges());
    if (QTest::currentTestFailed())
        return;
    if (!real.inside)
        QSKIP("a private network namespace needs root");
    QString program = real.program;
    real.server.route(QStringLiteral("/files/extra.bin"), HttpFixtureResponse::pattern(kMiB).honourRanges());

    const std::string name = uniqueSourceName();
    QProcess run;
    run.start(program, {QString::fromStdString(name), QStringLiteral("game.bin"),
                        QStringLiteral("http://127.0.0.1/files/game.bin"),
                        QStringLiteral("http://127.0.0.1/files/extra.bin")});
    QVERIFY(run.waitForFinished(120000));
    QCOMPARE(run.exitCode(), 0);
    const QList<QByteArray> lines = run.readAllStandardOutput().trimmed().split('\n');
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.at(lines.size() - 2), QByteArray("finished=1"));
    QCOMPARE(lines.at(lines.size() - 3), QByteArray("progress=1"));
    const QString folder = QString::fromUtf8(lines.last().mid(int(qstrlen("folder="))));
    QCOMPARE(folder, workingFolderOf(name));
    QVERIFY(TestSupport::PatternData::fileMatches(folder + QStringLiteral("/game.bin"), 3 * kMiB));
    QVERIFY(TestSupport::PatternData::fileMatches(folder + QStringLiteral("/extra.bin"), kMiB));
    // The digest of the sizes alone; what the run wrote of each file is in
    // the downloader's records beside it.
    QFile state(folder + QStringLiteral("/version.txt"));
    QVERIFY(state.open(QIODevice::ReadOnly));
    const QByteArray digest = state.readAll();
    QCOMPARE(digest.size(), 128);
    QFile records(folder + QStringLiteral("/hydrafetch-written.txt"));
    QVERIFY(records.open(QIODevice::ReadOnly));
    // The digest, then lines each ending with a line end, the last one of
    // a name telling.
    const QByteArray recordsText = records.readAll();
    QVERIFY(recordsText.endsWith('\n'));
    const QList<QByteArray> recordLines = recordsText.chopped(1).split('\n');
    QCOMPARE(recordLines.first(), digest);
    for (const QByteArray name : {"game.bin", "extra.bin"}) {
        const auto last = std::find_if(recordLines.rbegin(), recordLines.rend(),
                                       [&name](const QByteArray &line) { return line.endsWith(' ' + name); });
        QVERIFY(last != recordLines.rend());
        QCOMPARE(last->split(' ').value(1), QByteArray::number(name == "game.bin" ? 3 * kMiB : kMiB));
    }
}

// A pause, or a quit of the client, mid-download lets the real downloader
// save what it fetched: the next run asks for the bytes after those on disk,
// and the last 4 KiB of them again (the server tells no validator).
void TestDownloadExternal::pauseOrQuitLosesNothing_data()
{
    QTest::addColumn<QByteArray>("stop");
    QTest::newRow("pause") << QByteArray("pause");
    QTest::newRow("quit") << QByteArray("quit");
}

void TestDownloadExternal::pauseOrQuitLosesNothing()
{
    QFETCH(QByteArray, stop);
    // 32 KiB every 25 ms: the stop comes about a second into the transfer.
    constexpr qint64 kSize = 4 * kMiB;
    RealDownloader real(TestSupport::HttpFixtureResponse::pattern(kSize).honourRanges().pace(32 * 1024, 25));
    if (QTest::currentTestFailed())
        return;
    if (!real.inside)
        QSKIP("a private network namespace needs root");
    const QString target = real.target();
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("EXTERNAL_DOWNLOAD_STOP_AT"), QString::number(kMiB + kMiB / 4));
    environment.insert(QStringLiteral("EXTERNAL_DOWNLOAD_STOP"), QString::fromLatin1(stop));
    client.setProcessEnvironment(environment);
    client.start(real.program, real.arguments());
    QVERIFY(client.waitForFinished(120000));
    const QByteArray out = client.readAllStandardOutput();
    qint64 held = fileSize(target);
    if (stop == "pause") {
        QVERIFY2(out.contains("finished=1\n"), out.constData());
        const int at = out.indexOf("paused=");
        QVERIFY(at >= 0);
        held = out.mid(at + 7, out.indexOf('\n', at) - at - 7).toLongLong();
    } else {
        // The client waited for its downloader, which has saved its state.
        QVERIFY(held > kMiB && held < kSize);
        runAgainToTheEnd(real);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(rangesAsked(real), (QStringList{QString(), QStringLiteral("bytes=%1-").arg(held - kOverlap)}));
    QVERIFY(TestSupport::PatternData::fileMatches(target, kSize));
}

// The real downloader's failure line becomes the download's reason, and the
// user's text: its own words, or the text of a disk that filled while the
// download wrote (a small disk of the runs' own, in a mount namespace of
// their own). The filled disk keeps what was fetched: with room back, the
// next run asks for the bytes after it (the last one again, the file's ETag
// kept with them) and completes the file.
void TestDownloadExternal::realDownloaderFailure_data()
{
    QTest::addColumn<bool>("smallDisk");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("error");
    QTest::newRow("not found") << false << "gone.bin: answer status 404" << "gone.bin: answer status 404";
    const QString full = QStringLiteral("game.bin: Failed to write to file 'game.bin': ")
        + QString::fromLocal8Bit(std::strerror(ENOSPC));
    QTest::newRow("full disk") << true << full << "download_failed_disk_filled";
}

void TestDownloadExternal::realDownloaderFailure()
{
    using TestSupport::HttpFixtureResponse;
    QFETCH(bool, smallDisk);
    QFETCH(QString, reason);
    QFETCH(QString, error);
    RealDownloader real(HttpFixtureResponse::pattern(3 * kMiB).honourRanges().header("ETag", "\"g1\""));
    if (QTest::currentTestFailed())
        return;
    if (!real.inside)
        QSKIP("a private network namespace needs root");
    QString program = real.program;

    const std::string name = uniqueSourceName();
    const QString file = reason.section(QLatin1Char(':'), 0, 0);
    QStringList command{program, QString::fromStdString(name), file, "http://127.0.0.1/files/" + file};
    const QString folder = workingFolderOf(name);
    if (smallDisk) {
        // The mount is the runs' alone and goes with them. Each run's end is
        // a line with its exit code; a line on standard input gives the disk
        // room and starts the second run.
        QVERIFY(QDir().mkpath(folder));
        command = QStringList{QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs -o size=%1 tmpfs \"$0\" && \"$@\"; echo ended=$?; read room\n"
                                             "mount -t tmpfs -o remount,size=%2 tmpfs \"$0\" && \"$@\"; echo ended=$?; read end")
                                  .arg(kMiB)
                                  .arg(8 * kMiB),
                              folder}
            + command;
        program = QStringLiteral("unshare");
    } else {
        program = command.takeFirst();
    }
    QProcess run;
    run.start(program, command);
    const auto outputOfRun = [&run] {
        QByteArray out;
        while (!out.contains("ended=") && (run.canReadLine() || run.waitForReadyRead(120000)))
            out += run.readLine();
        return out;
    };
    QByteArray out;
    if (smallDisk) {
        out = outputOfRun();
        QVERIFY2(out.endsWith("ended=0\n"), out.constData());
    } else {
        QVERIFY(run.waitForFinished(120000));
        QCOMPARE(run.exitCode(), 0);
        out = run.readAllStandardOutput();
    }
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^(finished|error|reason)="))),
             QStringList({"error=" + error, "finished=0", "reason=" + reason}));
    if (!smallDisk)
        return;

    // The file as the runs see it.
    const QString target = QStringLiteral("/proc/%1/root").arg(run.processId()) + folder + QLatin1Char('/') + file;
    const qint64 held = fileSize(target);
    QVERIFY2(held > 0 && held < 3 * kMiB, qPrintable(QString::number(held)));
    QVERIFY(TestSupport::PatternData::fileMatches(target, held));
    real.server.clearRequests();
    run.write("\n");
    out = outputOfRun();
    QVERIFY2(out.contains("finished=1\n") && out.endsWith("ended=0\n"), out.constData());
    QCOMPARE(rangesAsked(real), QStringList{QStringLiteral("bytes=%1-").arg(held - 1)});
    QVERIFY(TestSupport::PatternData::fileMatches(target, 3 * kMiB));
    run.closeWriteChannel();
    QVERIFY(run.waitForFinished(120000));
}

// The client's download cut (the client killed, its downloader taken along)
// and a new build of the same length published at the same address, its
// bytes in the 2000 before the cut others and the byte at the cut the same:
// the next run delivers the new build byte for byte, never the part of the
// old one with the rest of the new, which the client would then install.
// The builds' ETag tells the change at once; without it, the bytes before
// the cut asked for again do.
void TestDownloadExternal::newBuildAtTheSameAddress_data()
{
    QTest::addColumn<bool>("tagged");
    // Of the second run's GETs; {cut} stands for the bytes held.
    QTest::addColumn<QStringList>("ranges");
    // The ETag kept with the part goes out as If-Range: the new build comes whole.
    QTest::newRow("ETag") << true << QStringList{QStringLiteral("bytes={cut-1}-")};
    QTest::newRow("no validator") << false << QStringList{QStringLiteral("bytes={cut-4096}-"), QString()};
}

void TestDownloadExternal::newBuildAtTheSameAddress()
{
    using TestSupport::HttpFixtureRequest;
    using TestSupport::HttpFixtureResponse;
    QFETCH(bool, tagged);
    QFETCH(QStringList, ranges);
    constexpr qint64 kSize = 3 * kMiB;
    constexpr qint64 kCut = kMiB;
    const QByteArray firstBuild = TestSupport::PatternData::bytes(0, kSize);
    QByteArray secondBuild = firstBuild;
    for (qint64 at = kCut - 2000; at < kCut - 1; ++at)
        secondBuild[int(at)] = char(secondBuild[int(at)] ^ 0xff);
    RealDownloader real{HttpFixtureResponse()};
    if (QTest::currentTestFailed())
        return;
    if (!real.inside)
        QSKIP("a private network namespace needs root");
    auto published = std::make_shared<std::atomic<bool>>(false);
    real.server.route(QStringLiteral("/files/game.bin"), [=](const HttpFixtureRequest &) {
        HttpFixtureResponse answer = HttpFixtureResponse::ok(*published ? secondBuild : firstBuild).honourRanges();
        if (tagged)
            answer.header("ETag", *published ? "\"b2\"" : "\"b1\"");
        if (!*published)
            answer.stallAfter(kCut);
        return answer;
    });
    const QString target = real.target();
    QProcess client;
    quint32 downloader = 0;
    startUntilHeld(client, real, kCut - 1, &downloader);
    if (QTest::currentTestFailed())
        return;
    client.kill();
    QVERIFY(client.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(!Platform::ProcessTable::isAlive(downloader), 1000);
    QCOMPARE(fileSize(target), kCut);

    *published = true;
    real.server.clearRequests();
    runAgainToTheEnd(real);
    if (QTest::currentTestFailed())
        return;
    QFile delivered(target);
    QVERIFY(delivered.open(QIODevice::ReadOnly));
    QVERIFY(delivered.readAll() == secondBuild);
    ranges.replaceInStrings(QStringLiteral("{cut-1}"), QString::number(kCut - 1));
    ranges.replaceInStrings(QStringLiteral("{cut-4096}"), QString::number(kCut - kOverlap));
    QCOMPARE(rangesAsked(real), ranges);
}

// "Done" means the files are there as the run reported them: a run that
// ends with 0 but leaves another size than it reported has failed, and so
// has one that leaves a link, or a file that has a second name, in place of
// a file it wrote.
void TestDownloadExternal::successNeedsTheReportedFiles_data()
{
    QTest::addColumn<QByteArray>("reportedSize");
    QTest::addColumn<QByteArray>("leave");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("as reported") << QByteArray() << QByteArray() << true;
    QTest::newRow("file shorter than reported") << QByteArray("5000") << QByteArray() << false;
    QTest::newRow("file longer than reported") << QByteArray("3000") << QByteArray() << false;
    QTest::newRow("a link to a file of the size") << QByteArray() << QByteArray("link") << false;
    QTest::newRow("the file with a second name") << QByteArray() << QByteArray("second name") << false;
}

void TestDownloadExternal::successNeedsTheReportedFiles()
{
    QFETCH(QByteArray, reportedSize);
    QFETCH(QByteArray, leave);
    QFETCH(bool, succeeds);
    Source source;
    source.add("fixture_size", "4096");
    if (!reportedSize.isEmpty())
        source.add("fixture_reported_size", reportedSize.toStdString());
    if (!leave.isEmpty())
        source.add("fixture_leave", leave.toStdString());
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.finished.size(), 1, 30000);
    QCOMPARE(seen.finished.first(), succeeds);
    QCOMPARE(stateOf(download), succeeds ? QStringLiteral("downloaded") : QStringLiteral("failed"));
}

// Two downloads of one source would be two writers on its files: the second
// start fails while the first run goes on, and starts no run.
void TestDownloadExternal::oneRunPerSource()
{
    Source source;
    source.add("fixture_size", std::to_string(2 * kMiB));
    source.add("fixture_stall_at", std::to_string(kMiB));
    QVERIFY(source.registerIt());
    const QString name = QString::fromStdString(source.name);
    DownloadExternal first(name, QStringLiteral("first"));
    DownloadExternal second(name, QStringLiteral("second"));
    Signals seenFirst(first);
    Signals seenSecond(second);
    first.start();
    QTRY_COMPARE_WITH_TIMEOUT(first.getDownloadedBytes(), kMiB, 30000);
    second.start();
    QTRY_COMPARE_WITH_TIMEOUT(seenSecond.finished, QList<bool>{false}, 30000);
    QCOMPARE(seenSecond.errors, QStringList{"download_start_failed_download_file_no_write_access"});
    QCOMPARE(source.verbs(), QStringList{"download"});

    // Once the first run has ended, the source is free again.
    first.pause(QStringLiteral("FrontEnd"));
    DownloadExternal third(name, QStringLiteral("third"));
    Signals seenThird(third);
    third.start();
    QTRY_COMPARE_WITH_TIMEOUT(seenThird.finished, QList<bool>{true}, 30000);
    QCOMPARE(fileSize(source.primary()), 2 * kMiB);
}

// The client killed while its downloader runs (a session end that did not
// wait for it) takes the downloader along, so that the next client's run is
// the only writer; the downloader is asked to end as the client goes and
// saves what it fetched, and that run asks for exactly the bytes after
// those on disk (and the last 4 KiB of them again: the server tells no
// validator).
void TestDownloadExternal::killedClientTakesItsDownloaderAlong()
{
    using TestSupport::HttpFixtureResponse;
    // 8 KiB every 6 ms, a steady stream: the downloader's last periodic
    // record (one every quarter second) is almost never what the disk holds
    // when the kill comes.
    constexpr qint64 kSize = 4 * kMiB;
    RealDownloader real(HttpFixtureResponse::pattern(kSize).honourRanges().pace(8 * 1024, 6));
    if (QTest::currentTestFailed())
        return;
    if (!real.inside)
        QSKIP("a private network namespace needs root");
    const QString target = real.target();
    QProcess client;
    quint32 downloader = 0;
    startUntilHeld(client, real, 0, &downloader);
    if (QTest::currentTestFailed())
        return;
    client.kill();
    QVERIFY(client.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(!Platform::ProcessTable::isAlive(downloader), 1000);
    const qint64 held = fileSize(target);
    QVERIFY(held > 0 && held < kSize);

    real.server.clearRequests();
    runAgainToTheEnd(real);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(rangesAsked(real), QStringList{QStringLiteral("bytes=%1-").arg(held - kOverlap)});
    QVERIFY(TestSupport::PatternData::fileMatches(target, kSize));
}

// A downloader that others end (a task manager, a session that ends, the
// out-of-memory killer) is no failure: the download goes on from what the
// ended run saved, tells no error, and ends with the whole file.
void TestDownloadExternal::downloaderEndedByOthersGoesOn_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("saves");
    QTest::newRow("terminate") << int(SIGTERM) << true;
    QTest::newRow("interrupt") << int(SIGINT) << true;
    QTest::newRow("hangup") << int(SIGHUP) << true;
    QTest::newRow("kill") << int(SIGKILL) << false;
}

void TestDownloadExternal::downloaderEndedByOthersGoesOn()
{
    using TestSupport::HttpFixtureResponse;
    QFETCH(int, signalNumber);
    QFETCH(bool, saves);
    // 32 KiB every 25 ms: the signal comes about a second into the transfer.
    constexpr qint64 kSize = 4 * kMiB;
    RealDownloader real(HttpFixtureResponse::pattern(kSize).honourRanges().pace(32 * 1024, 25));
    if (QTest::currentTestFailed())
        return;
    if (!real.inside)
        QSKIP("a private network namespace needs root");
    const QString target = real.target();
    QProcess client;
    quint32 downloader = 0;
    startUntilHeld(client, real, kMiB, &downloader);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(::kill(pid_t(downloader), signalNumber), 0);

    QVERIFY(client.waitForFinished(120000));
    const QStringList lines = QString::fromUtf8(client.readAllStandardOutput()).split(QLatin1Char('\n'));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^(finished|error|reason)="))),
             QStringList{"finished=1"});
    QVERIFY(TestSupport::PatternData::fileMatches(target, kSize));
    // The second run resumed: from what the ended one saved when the
    // signal let it.
    const QStringList gets = rangesAsked(real);
    QCOMPARE(gets.size(), 2);
    QCOMPARE(gets.first(), QString());
    const QRegularExpressionMatch resumed = QRegularExpression(QStringLiteral("^bytes=(\\d+)-$")).match(gets.last());
    QVERIFY2(resumed.hasMatch(), qPrintable(gets.last()));
    QVERIFY(resumed.captured(1).toLongLong() + kOverlap >= (saves ? kMiB : 1));
}

// A session that ends signals the client and its downloader together; when
// the downloader's end comes first, the download neither starts again nor
// fails: the client's quit pauses it.
void TestDownloadExternal::endedWithTheSessionIsNoRestart()
{
    Source source;
    source.add("fixture_hang_download", "1");
    QVERIFY(source.registerIt());
    DownloadExternal download(QString::fromStdString(source.name), QStringLiteral("game"));
    Signals seen(download);
    Platform::StopRequest request;
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(source.verbs(), QStringList{"download"}, 30000);
    // The client's own signal, which its loop has not heard of yet, and the
    // downloader's.
    QCOMPARE(::raise(SIGTERM), 0);
    QCOMPARE(::kill(pid_t(source.lastPid()), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!download.isDownloading(), 30000);
    QTest::qWait(500);
    QCOMPARE(source.verbs(), QStringList{"download"});
    QVERIFY(!seen.names.contains("failed"));
    QVERIFY(seen.errors.isEmpty());
}

QTEST_MAIN(TestDownloadExternal)
#include "tst_downloadexternal.moc"
