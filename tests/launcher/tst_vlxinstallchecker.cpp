#include "InstallChecker.h"
#include "MyException.h"
#include "VLXInstallChecker.h"
#include "platform/InstanceMessageSender.h"
#include "platform/InstanceMessageServer.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"
#include "platform/ProgramNames.h"
#include "platform/RegistryLocation.h"
#include "platform/RegistryStore.h"
#include "platform/RuntimeFolder.h"
#include "support/logs/LogCapture.h"
#include "support/registry/ClientRegistry.h"
#include "support/processes/ProcessFixtures.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace ProcessFixtures;

// The class has no fields. What its tests share lives outside the object, in the machine store and
// the process environment, so a test that changes a variable has to put it back or unset it before
// the next one runs.
class VLXInstallCheckerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }
    // Qt Test calls this before every test function and every data row, so a version or folder
    // recorded by one row is gone when the next begins.
    void init() { ClientRegistry::clear(); }

    // Versions compare as texts, unit by unit.
    void isInstalled_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("required");
        QTest::addColumn<bool>("expected");
        // A null text means "leave it out": a null installed version is never written to the
        // store, and a null requirement leaves the map empty.
        QTest::newRow("no version recorded") << QString() << QString() << false;
        QTest::newRow("no requirement") << "2.0.5" << QString() << true;
        QTest::newRow("equal") << "2.0.5" << "2.0.5" << true;
        // The texts are equal up to "2.0."; then "5" meets "1" and is the greater unit, so 2.0.5
        // satisfies 2.0.10. A numeric comparison would give false here.
        QTest::newRow("2.0.5 against 2.0.10") << "2.0.5" << "2.0.10" << true;
        // "2.0" runs out where "2.0.5" goes on, and the shorter text counts as the lower one.
        QTest::newRow("2.0 against 2.0.5") << "2.0" << "2.0.5" << false;
        QTest::newRow("older") << "2.0.4" << "2.0.5" << false;
    }
    void isInstalled()
    {
        QFETCH(QString, installed);
        QFETCH(QString, required);
        QFETCH(bool, expected);
        if (!installed.isNull()) {
            ClientRegistry::machineStore().setValue(QStringLiteral("AppVersion"), installed);
            ClientRegistry::machineStore().sync();
        }
        RequirementMap requirements;
        if (!required.isNull())
            requirements = withRequirement(requirements, "version", required.toStdWString());
        QCOMPARE(VLXInstallChecker(requirements).isInstalled(), expected);
        // The factory's checker has to agree with the one built directly from the same
        // requirements.
        QCOMPARE(createInstallChecker("VLX", requirements)->isInstalled(), expected);
    }

    void factoryAndRequirements()
    {
        const RequirementMap first = withRequirement({}, "version", L"2.0.5");
        // Adding a key that is already there keeps the first value: "version" stays 2.0.5 although
        // 3.0 is offered later.
        const RequirementMap second = withRequirement(first, "version", L"3.0");
        QCOMPARE(second.at("version"), std::wstring(L"2.0.5"));
        QCOMPARE(createInstallChecker("VLX", second)->requirements, second);
        try {
            // The factory's names are case-sensitive, so "vlx" throws where "VLX" gives a checker.
            // The exception carries only a code, with an empty message.
            createInstallChecker("vlx", first);
            QFAIL("no exception");
        } catch (const MyException &exception) {
            QCOMPARE(exception.code, SeriousError.code);
            QVERIFY(exception.message.empty());
        }
    }

    // An open-only probe: it sees a holder and never creates the mutex.
    void isClientRunning()
    {
        const VLXInstallChecker checker({});
        QVERIFY(!checker.isClientRunning());
        // Asked twice on purpose: had the first probe created the mutex and left it behind, the
        // second would report a client.
        QVERIFY(!checker.isClientRunning());
        // Starting from Failed means the comparison below passes only if create() itself reports
        // Ok.
        Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
        const Platform::NamedMutex held = Platform::NamedMutex::create(QStringLiteral("VelmorineLive"), &status);
        QCOMPARE(status, Platform::NamedMutex::Status::Ok);
        QVERIFY(checker.isClientRunning());
    }

    // Without XDG_RUNTIME_DIR (su, cron) another user may have made the
    // folder names that once stood in for it. Neither the update decision nor
    // the instance messages may then be lost to that user.
    void runtimeFolderTakenByAnotherUser_data()
    {
        QTest::addColumn<bool>("cacheOpenToOthers");
        QTest::addColumn<QString>("error");
        QTest::newRow("the name in /tmp") << false << QString();
        QTest::newRow("the name in a cache folder open to others")
            << true
            << QStringLiteral("Cannot tell whether the client runs: runtime folder %1: belongs to user %2");
    }
    void runtimeFolderTakenByAnotherUser()
    {
        QFETCH(bool, cacheOpenToOthers);
        QFETCH(QString, error);
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray cacheHome = qgetenv("XDG_CACHE_HOME");
        // A failed QVERIFY returns from the function at once, so the variables are written back by
        // a scope guard and not by lines at the end.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", runtime);
            qputenv("XDG_CACHE_HOME", cacheHome);
        });
        // Where the other user can reach it, as a home folder is.
        QTemporaryDir cache(QStringLiteral("/tmp/vlx-cache-XXXXXX"));
        QVERIFY(cache.isValid());
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        // Makes the folder as the other user, who then owns it, and yields true only if mkdir
        // succeeded. It makes no parent folders, so the parent must exist and be writable for that
        // user.
        const auto takeFirst = [](const QString &folder) {
            return QProcess::execute(QStringLiteral("setpriv"),
                                     {QStringLiteral("--reuid=%1").arg(kOtherUid),
                                      QStringLiteral("--regid=%1").arg(kOtherUid), QStringLiteral("--clear-groups"),
                                      QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0777"), folder})
                   == 0;
        };
        // The fixed name of earlier releases, taken before this user came.
        const QString fixedName = QStringLiteral("/tmp/vlx-%1").arg(::geteuid());
        // A folder already standing under this name is left alone. The flag records whether this
        // test made it, and only then does the guard below remove it.
        const bool madeFixedName = !QFileInfo::exists(fixedName) && takeFirst(fixedName);
        const auto removeFixedName = qScopeGuard([&] {
            if (madeFixedName)
                QDir().rmdir(fixedName);
        });
        if (cacheOpenToOthers) {
            // The digits are hexadecimal Qt flags: read, write and execute for owner, user, group
            // and others. A QTemporaryDir starts out private to its owner, so without this the
            // other user could not create the runtime folder inside.
            QVERIFY(QFile::setPermissions(cache.path(), QFileDevice::Permissions(0x7777)));
            QVERIFY(takeFirst(Platform::RuntimeFolder::path()));
        }

        // Capturing has to begin before the probe, or its error line would be missed.
        LogCapture log;
        const VLXInstallChecker checker({});
        // Not knowing is no running client: the update goes on.
        QVERIFY(!checker.isClientRunning());
        if (error.isEmpty()) {
            QVERIFY2(log.lines().isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
        } else {
            QVERIFY2(log.contains(QStringLiteral("ERROR"),
                                  error.arg(Platform::RuntimeFolder::path()).arg(kOtherUid)),
                     qPrintable(log.messages().join(QLatin1Char('\n'))));
            // The remaining steps need a runtime folder this user can use, which only the first
            // row has.
            return;
        }

        // A client gets its mutex and its instance messages all the same.
        QVERIFY(Platform::RuntimeFolder::path().startsWith(cache.path() + QLatin1Char('/')));
        Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
        const Platform::NamedMutex held = Platform::NamedMutex::create(QStringLiteral("VelmorineLive"), &status);
        QCOMPARE(status, Platform::NamedMutex::Status::Ok);
        QVERIFY(checker.isClientRunning());
        QByteArray received;
        Platform::InstanceMessageServer server([&received](const QByteArray &text) { received = text; });
        QVERIFY(server.listen(QStringLiteral("VelmorineLive_Instance")));
        std::atomic<int> result{-1};
        // The sender gets its own thread because this one must keep its event loop turning, which
        // QTRY_VERIFY does while it waits, for the server to take the message. -1 means no result
        // yet.
        std::thread sender([&result] {
            result = int(Platform::InstanceMessageSender::send(QStringLiteral("VelmorineLive_Instance"),
                                                               "window:popup", 30000));
        });
        QTRY_VERIFY_WITH_TIMEOUT(result != -1, 30000);
        sender.join();
        QCOMPARE(result.load(), int(Platform::InstanceMessageSender::Result::Handled));
        QCOMPARE(received, QByteArray("window:popup"));
    }

    // The client starts from the recorded installation folder with
    // "/noautopatch", the game and the arguments, each one as it is.
    void startClientFromTheInstallation()
    {
        SharedProgramFolder folder;
        QVERIFY(folder.isValid());
        const QString client = folder.copy(QStringLiteral("fake_game"), Platform::ProgramNames::client());
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), QFileInfo(client).absolutePath());
        ClientRegistry::machineStore().sync();
        QTemporaryDir records;
        QVERIFY(records.isValid());
        const QString record = records.filePath(QStringLiteral("client.json"));
        // The started programs inherit this variable and write their record to the path it names.
        qputenv("VLX_GAME_RECORD", QFile::encodeName(record));

        const VLXInstallChecker checker({});
        // An empty game leaves out "/start". The second argument contains quotes that would split
        // it into several words if the arguments were joined into one command line. With true as
        // the last parameter, the record is read straight after the call, so it must already be
        // written when the call returns.
        checker.startClient("", {L"a b", L"x\" -workdir \"/tmp"}, true);
        QJsonObject started = readRecord(record);
        QCOMPARE(started.value(QStringLiteral("program")).toString(), client);
        QCOMPARE(started.value(QStringLiteral("arguments")).toArray(),
                 QJsonArray({"/noautopatch", "a b", "x\" -workdir \"/tmp"}));

        // The old record has to go first, since the wait below takes the file's existence as proof
        // of the new start. With false, the call may return before the record is there.
        QFile::remove(record);
        checker.startClient("Zephra", {L"c"}, false);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
        QCOMPARE(readRecord(record).value(QStringLiteral("arguments")).toArray(),
                 QJsonArray({"/noautopatch", "/start", "Zephra", "c"}));

        QFile::remove(record);
        const QString launcher = folder.copy(QStringLiteral("fake_game"), Platform::ProgramNames::launcher());
        // The given switch stands where the client gets "/noautopatch".
        checker.startLauncher(L"/rollback", "G", {}, true);
        started = readRecord(record);
        QCOMPARE(started.value(QStringLiteral("program")).toString(), launcher);
        QCOMPARE(started.value(QStringLiteral("arguments")).toArray(), QJsonArray({"/rollback", "/start", "G"}));
        qunsetenv("VLX_GAME_RECORD");
    }

    // Only this user's processes of exactly that name are ended.
    void terminateByExactName()
    {
        if (::geteuid() != 0)
            QSKIP("starting a process under another user needs root");
        SharedProgramFolder folder;
        QVERIFY(folder.isValid());
        // The process id in the name keeps the call from matching processes that do not belong to
        // this test.
        const QString name = QStringLiteral("vlx-target-%1").arg(QCoreApplication::applicationPid());
        const QString path = folder.copy(QStringLiteral("victim"), name);
        const QString otherCase = folder.copy(QStringLiteral("victim"), name.toUpper());
        ProcessGuard guard;
        const qint64 own = guard.start(path);
        // Each of the two survivors differs from the target in one respect: this one in its user,
        // the next in the letter case of its name.
        const qint64 foreign = guard.start(path, {}, kOtherUid);
        const qint64 upper = guard.start(otherCase);
        // A freshly started process may not bear its final name yet, and ending by name would then
        // pass it by.
        QVERIFY(waitForName(own, name));
        QVERIFY(waitForName(foreign, name));
        QVERIFY(waitForName(upper, name.toUpper()));

        QVERIFY(VLXInstallChecker::terminateProcessesByName(name.toStdWString()));
        QTRY_VERIFY_WITH_TIMEOUT(!Platform::ProcessTable::isAlive(quint32(own)), 30000);
        // Gives a signal wrongly sent to the other two time to take effect before they are
        // checked.
        QTest::qWait(100);
        QVERIFY(Platform::ProcessTable::isAlive(quint32(foreign)));
        QVERIFY(Platform::ProcessTable::isAlive(quint32(upper)));
    }
};

QTEST_GUILESS_MAIN(VLXInstallCheckerTest)
#include "tst_vlxinstallchecker.moc"
