/*
 * Runs GameSetup with real child processes and checks what the installer is given, what the setup
 * reports and which files remain. Typically a test adds an entry to the shared GameRepository,
 * then takes a GameSetup through prepare(), setExeWithPath() and start(). Results come back
 * through signals, getState(), files written by the child process and the log lines that
 * LogCapture holds. The repository, the settings and the remover thread outlive a single test, so
 * each test uses game identifiers of its own.
 */
#include "catalogue/GameRepository.h"
#include "platform/PrivateTempFolder.h"
#include "process/BigFileRemoverThread.h"
#include "records/StringMultimap.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "setup/GameSetup.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/processes/StartScripts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include <sys/stat.h>

namespace {

const QString kInstaller = TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));

// All parameters go under the one key setup_parms, in the order given; the installer receives them
// as arguments in that same order.
StringMultimap entry(const std::string &name, const std::vector<std::string> &setupParameters)
{
    StringMultimap game = TestSupport::minimalGameEntry(name, "100000");
    for (const std::string &parameter : setupParameters)
        game.add("setup_parms", parameter);
    return game;
}

using ProcessFixtures::waitForRecord;

// A file that cannot be opened reads as empty, so an empty result does not prove that the file
// exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a game's setup tells its owner.
struct SetupReports
{
    QStringList errors;
    // Counts failed() signals. A refusal inside start() leaves it at 0, while a setup that fails
    // after that raises it to 1.
    int failures = 0;
};

// Prepares the setup and starts it on the file, its reports going to `reports`.
bool startSetup(GameSetup &setup, const QString &file, SetupReports &reports)
{
    // Connected before prepare() and start(), because a refusal emits its error while start() is
    // still running.
    QObject::connect(&setup, &Setup::error, [&reports](const QString &text) { reports.errors << text; });
    QObject::connect(&setup, &Setup::failed, [&reports] { ++reports.failures; });
    setup.prepare();
    setup.setExeWithPath(file);
    return setup.start();
}

// How often the game's clean-up ran.
int cleanUps(const LogCapture &capture)
{
    int count = 0;
    // Level and message must both match exactly, and each match adds 1. The trace line stands in
    // for the clean-up itself, so a change to its text would make the count 0.
    for (const LogCapture::Line &line : capture.lines())
        count += line.level == QLatin1String("TRACE") && line.message == QLatin1String("deleteExtraSetupFiles");
    return count;
}

} // namespace

class TestGameSetup final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installerRunsWithTheGamesFiles();
    void cleanUpOncePerOwnRemoval_data();
    void cleanUpOncePerOwnRemoval();
    void startFailures_data();
    void startFailures();
    void linkInPlaceOfTheSetup();
    void startScript_data();
    void startScript();
    void gameNameIsOneFolder_data();
    void gameNameIsOneFolder();
    void staleFilesOfEarlierRuns();

private:
    // One folder for the whole run, deleted with the test object. The tests share it and therefore
    // use different names inside it.
    QTemporaryDir m_dir;
};

void TestGameSetup::initTestCase()
{
    QVERIFY(m_dir.isValid());
    ClientStartup::applyIdentity();
    // Done before any GameSetup exists, so that install paths are worked out from the test's
    // folder.
    Settings::instance()->setPreferredInstallDir(m_dir.filePath(QStringLiteral("games")));
}

void TestGameSetup::installerRunsWithTheGamesFiles()
{
    const QString record = m_dir.filePath(QStringLiteral("record"));
    // The installer ends once the test makes this file.
    const QString gate = m_dir.filePath(QStringLiteral("gate"));
    // The placeholders appear alone, behind a prefix and twice within one parameter. The one with
    // spaces, "both {infname} {logname}", must still arrive as a single argument.
    QVERIFY(GameRepository::instance()->addGame(
        QStringLiteral("abc"),
        entry("My Game", {"--log", "{logname}", "--record", record.toStdString(), "/INF={infname}",
                          "both {infname} {logname}", "--log-lines", "2", "--wait-for", gate.toStdString()})));
    const QString setupFile = m_dir.filePath(QStringLiteral("download/setup.exe"));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("download"))));
    // As downloaded: without an execute bit.
    QVERIFY(QFile::copy(kInstaller, setupFile));
    // Without the bit the file cannot be executed, so the later "started" and "done" show that the
    // setup makes it runnable itself.
    QVERIFY(QFile::setPermissions(setupFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const QString folder = Platform::PrivateTempFolder::ensure();
    QVERIFY(folder.startsWith(qEnvironmentVariable("XDG_CACHE_HOME") + QLatin1Char('/')));
    struct stat info {};
    // lstat() does not follow links, so a link in the folder's place would be judged by its own
    // mode. The mask keeps the permission bits, and 0700 leaves access to the owner alone.
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    // Both names are built from the identifier abc, not from the game's name, which may hold
    // spaces or separators.
    const QString inf = folder + QStringLiteral("/innoGameSetupabc.inf");
    const QString log = folder + QStringLiteral("/innoGameSetupabc.log");
    // Left by an earlier run: prepare clears them.
    for (const QString &path : {inf, log}) {
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("stale");
    }

    // Has to exist before prepare(), whose "Log file is at" line is checked below.
    LogCapture capture;
    GameSetup setup(QStringLiteral("abc"));
    QStringList events;
    connect(&setup, &Setup::started, [&] { events << QStringLiteral("started"); });
    connect(&setup, &Setup::done, [&] { events << QStringLiteral("done"); });
    connect(&setup, &Setup::failed, [&] { events << QStringLiteral("failed"); });
    setup.prepare();
    // No "keep waiting?" box while the test waits for the installer's log:
    // its loop would hold the test, and the gate with it, until the
    // installer's own limit, whenever the installer is slow to start.
    setup.setWaitQuestionForTests(std::numeric_limits<int>::max(), {});
    QVERIFY(!QFile::exists(inf));
    QVERIFY(!QFile::exists(log));
    QVERIFY(capture.contains(QStringLiteral("INFO"), QStringLiteral("Log file is at ") + log));
    const QString target = Settings::instance()->getLocalInstallDir() + QStringLiteral("/My Game");
    QCOMPARE(setup.getInstallPath(), target);

    setup.setExeWithPath(setupFile);
    QVERIFY(setup.start());
    // The file is complete when start() returns. It has CRLF line ends, and its Dir line names the
    // same folder as getInstallPath().
    QCOMPARE(readAll(inf), QByteArray("[Setup]\r\nGroup=Velmorine Live\r\nDir=") + target.toUtf8()
                               + QByteArray("\r\n"));
    // The installer writes down the arguments it was given. Comparing the whole list proves that
    // the placeholders were replaced and that no argument was split, dropped or moved.
    const QJsonArray arguments = waitForRecord(record).value(QStringLiteral("arguments")).toArray();
    const QStringList expected{"--log", log, "--record", record, "/INF=" + inf,
                               "both " + inf + " " + log, "--log-lines", "2", "--wait-for", gate};
    QCOMPARE(arguments.toVariantList(), QVariant(expected).toList());

    // The installer is still held at the gate, so "done" cannot be in the list yet; the gate is
    // opened only after this check.
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{"started"}, 60000);
    // Opening for writing creates the file, and the temporary QFile closes it at once.
    QVERIFY(QFile(gate).open(QIODevice::WriteOnly));

    QTRY_COMPARE_WITH_TIMEOUT(events, (QStringList{"started", "done"}), 60000);
    // "done" comes before the removal, so the state is awaited separately; after it the setup
    // file, the inf file and the log must all be gone.
    QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), int(Setup::SETUPFILEREMOVED), 15000);
    QVERIFY(!QFile::exists(setupFile));
    QVERIFY(!QFile::exists(inf));
    QVERIFY(!QFile::exists(log));
    // The removal notice makes the game delete the downloader's files.
    QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("TRACE"), QStringLiteral("deleteExtraSetupFiles")), 30000);
}

void TestGameSetup::cleanUpOncePerOwnRemoval_data()
{
    QTest::addColumn<int>("installations");
    QTest::newRow("one installation") << 1;
    QTest::newRow("three installations") << 3;
}

// The client keeps a game's setup for every installation of the game in
// one run. Each installation's own setup file is followed by one clean-up
// of the game; the removal of another game's file by none.
void TestGameSetup::cleanUpOncePerOwnRemoval()
{
    QFETCH(int, installations);
    // The rows share the repository, so each gets its own identifier: again1 and again3.
    const QString identifier = QStringLiteral("again%1").arg(installations);
    QVERIFY(GameRepository::instance()->addGame(identifier, entry("Again", {})));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString setupFile = folder.filePath(QStringLiteral("setup.exe"));
    LogCapture capture;
    GameSetup setup(identifier);
    QSignalSpy done(&setup, &Setup::done);
    // Called once for all the installations; each run only sets the file again and starts.
    setup.prepare();
    for (int run = 1; run <= installations; ++run) {
        // QFile::copy() does not overwrite, so from the second run on this succeeds only because
        // the file of the run before was removed.
        QVERIFY(QFile::copy(kInstaller, setupFile));
        setup.setExeWithPath(setupFile);
        QVERIFY(setup.start());
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), run, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), int(Setup::SETUPFILEREMOVED), 15000);
        QVERIFY(!QFile::exists(setupFile));
        // After run 2 the count must be exactly 2: 3 would mean that a notice was handled twice, 1
        // that it was missed.
        QCOMPARE(cleanUps(capture), run);
    }

    // Another game's setup file: its notice reaches this thread after any
    // notice of the setup's own file, and the setup's receivers before the
    // test's.
    const QString other = folder.filePath(QStringLiteral("other-setup.exe"));
    QVERIFY(QFile(other).open(QIODevice::WriteOnly));
    QStringList removed;
    // As context object it makes the lambda run in the test's thread, so the list is not touched
    // from the remover's thread.
    QObject receiver;
    connect(BigFileRemoverThread::instance(), &BigFileRemoverThread::removed, &receiver,
            [&removed](const QString &path) { removed.append(path); });
    BigFileRemoverThread::instance()->add(other);
    QTRY_VERIFY_WITH_TIMEOUT(removed.contains(other), 15000);
    QCOMPARE(cleanUps(capture), installations);
    QCOMPARE(setup.getState(), int(Setup::SETUPFILEREMOVED));
}

void TestGameSetup::startFailures_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("setupFile");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("errors");

    // QtTest calls this function once for the whole table, so the game is added a single time.
    QVERIFY(GameRepository::instance()->addGame(QStringLiteral("known"), entry("Known", {})));
    QTest::newRow("no setup file") << "known" << QString() << int(Setup::FILENOTSPECIFIED)
                                   << QStringList{"setup_file_was_not_specified"};
    QTest::newRow("setup file missing") << "known" << m_dir.filePath(QStringLiteral("none.exe"))
                                        << int(Setup::FILENOTFOUND)
                                        << QStringList{"setup_file_was_not_found"};
    // The setup file exists here, so the absent catalogue entry is the only cause. It ends in
    // FAILED without an error text.
    QTest::newRow("game not in the catalogue")
        << "gone" << kInstaller << int(Setup::FAILED) << QStringList{};
}

void TestGameSetup::startFailures()
{
    QFETCH(QString, identifier);
    QFETCH(QString, setupFile);
    QFETCH(int, state);
    QFETCH(QStringList, errors);

    GameSetup setup(identifier);
    SetupReports reports;
    QVERIFY(!startSetup(setup, setupFile, reports));
    QCOMPARE(setup.getState(), state);
    QCOMPARE(reports.errors, errors);
    // start() tells a refusal by returning false; failed() is not emitted on top of it.
    QCOMPARE(reports.failures, 0);
}

// A link in place of the downloaded setup leads to a file of the user's own
// elsewhere: that file gains no execute bit, and the setup is refused.
void TestGameSetup::linkInPlaceOfTheSetup()
{
    const QString record = m_dir.filePath(QStringLiteral("linked-record"));
    QVERIFY(GameRepository::instance()->addGame(QStringLiteral("linked"),
                                                entry("Linked", {"--record", record.toStdString()})));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("elsewhere"))));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("linked"))));
    const QString own = m_dir.filePath(QStringLiteral("elsewhere/own"));
    QVERIFY(QFile::copy(kInstaller, own));
    // With the execute bit taken away, a permission change made through the link would show up
    // against the mode saved next.
    QVERIFY(QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QFileDevice::Permissions ownMode = QFile::permissions(own);
    const QString setupFile = m_dir.filePath(QStringLiteral("linked/setup.exe"));
    QVERIFY(QFile::link(own, setupFile));

    GameSetup setup(QStringLiteral("linked"));
    SetupReports reports;
    // The return value is left aside, because the refusal is expected as a failed() signal,
    // awaited below.
    startSetup(setup, setupFile, reports);
    QTRY_COMPARE_WITH_TIMEOUT(reports.failures, 1, 30000);
    // The second line is the system's text for ELOOP, the error that open() gives for a link when
    // told not to follow it.
    QCOMPARE(reports.errors, QStringList{"setup_file_is_corrupted\nToo many levels of symbolic links"});
    QCOMPARE(setup.getState(), int(Setup::FILECORRUPTED));
    QCOMPARE(QFile::permissions(own), ownMode);
    // The installer would have written this record, so its absence shows that the linked file did
    // not run.
    QVERIFY(!QFile::exists(record));
}

void TestGameSetup::startScript_data()
{
    QVERIFY(GameRepository::instance()->addGame(QStringLiteral("scripted"), entry("Scripted", {})));
    StartScripts::addIdiomRows(false);
}

// A setup that is a start script finds the files beside it through its own
// name ("$0", its path).
void TestGameSetup::startScript()
{
    QFETCH(QString, idiom);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString setupFile = folder.filePath(QStringLiteral("setup.exe"));
    const QString mark = folder.filePath(QStringLiteral("mark"));
    QVERIFY(StartScripts::write(setupFile, idiom, mark));

    GameSetup setup(QStringLiteral("scripted"));
    QSignalSpy done(&setup, &Setup::done);
    SetupReports reports;
    QVERIFY(startSetup(setup, setupFile, reports));
    // The sum reaches 1 with either outcome, so a setup that fails ends the wait at once and the
    // mark is then compared.
    QTRY_COMPARE_WITH_TIMEOUT(done.count() + reports.failures, 1, 60000);
    QCOMPARE(StartScripts::readMark(mark), StartScripts::markOf(setupFile));
}

void TestGameSetup::gameNameIsOneFolder_data()
{
    QTest::addColumn<QString>("identifier");
    // Bytes rather than a QString, since the entry takes the name as a std::string; the plain row
    // shows that UTF-8 such as Ö survives.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("folder");

    QTest::newRow("plain") << "plain" << QByteArray("Ölfeld 2") << QStringLiteral("Ölfeld 2");
    // Both kinds of separator become an underscore, so ../a/b\c turns into the single folder name
    // .._a_b_c and adds no levels below the install folder.
    QTest::newRow("separators") << "separators" << QByteArray("../a/b\\c") << QStringLiteral(".._a_b_c");
    // A name of exactly two dots would lead to the parent of the install folder, so it becomes one
    // underscore.
    QTest::newRow("dot dot") << "dotdot" << QByteArray("..") << QStringLiteral("_");
    // The install path is also written to the Dir line of the inf file, where a line break would
    // split the entry.
    QTest::newRow("line break") << "newline" << QByteArray("a\nb") << QStringLiteral("a_b");
}

void TestGameSetup::gameNameIsOneFolder()
{
    QFETCH(QString, identifier);
    QFETCH(QByteArray, name);
    QFETCH(QString, folder);

    QVERIFY(GameRepository::instance()->addGame(identifier, entry(name.toStdString(), {})));
    GameSetup setup(identifier);
    QCOMPARE(setup.getGameInstallPath(),
             Settings::instance()->getLocalInstallDir() + QLatin1Char('/') + folder);
}

// What installers of a client ended by a kill left in the private temporary
// folder goes at the next start; the files of an installer still running
// (it was given their names), a link and files of other names stay.
void TestGameSetup::staleFilesOfEarlierRuns()
{
    const QString folder = Platform::PrivateTempFolder::ensure();
    QVERIFY(!folder.isEmpty());
    const QStringList stale{QStringLiteral("innoGameSetupold.log"), QStringLiteral("innoGameSetupold.inf")};
    // The first two look just like stale files and are told apart only by the running process. The
    // third has the prefix but another extension, the fourth the extension but not the prefix.
    const QStringList kept{QStringLiteral("innoGameSetuprunning.log"), QStringLiteral("innoGameSetuprunning.inf"),
                           QStringLiteral("innoGameSetupother.txt"), QStringLiteral("mine.log")};
    for (const QString &name : stale + kept) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("written by a run");
    }
    const QString target = m_dir.filePath(QStringLiteral("linked.log"));
    QFile linked(target);
    QVERIFY(linked.open(QIODevice::WriteOnly));
    linked.close();
    // The name fits the pattern of a stale log, so being a link is the one thing that keeps it.
    const QString link = folder + QStringLiteral("/innoGameSetuplink.log");
    QVERIFY(QFile::link(target, link));
    // An installer of an earlier client, still at work: "sh -c script LOG INF".
    QProcess installer;
    // The shell makes no use of the two paths; they merely stand on its command line, one as a
    // whole argument and one behind /INF=. The closing colon keeps sleep from being the last
    // command, which some shells run in their own place, and that would take the paths off the
    // command line.
    installer.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60; :"),
                                                folder + QStringLiteral("/innoGameSetuprunning.log"),
                                                QStringLiteral("/INF=") + folder
                                                    + QStringLiteral("/innoGameSetuprunning.inf")});
    QVERIFY(installer.waitForStarted());
    // A failing check returns from the function at once, so the guard is what ends the shell on
    // each way out.
    const auto end = qScopeGuard([&installer] {
        installer.kill();
        installer.waitForFinished();
    });

    GameSetup::removeStaleFiles();
    for (const QString &name : stale)
        QVERIFY2(!QFileInfo::exists(folder + QLatin1Char('/') + name), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFileInfo::exists(folder + QLatin1Char('/') + name), qPrintable(name));
    // isSymLink() judges the link itself, whereas exists() follows it. The two checks together
    // show that neither the link nor the file it leads to was deleted.
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(QFileInfo::exists(target));
}

QTEST_MAIN(TestGameSetup)
#include "tst_gamesetup.moc"
