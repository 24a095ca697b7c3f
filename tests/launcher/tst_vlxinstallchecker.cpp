#include "InstallChecker.h"
#include "MyException.h"
#include "VLXInstallChecker.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"
#include "platform/ProgramNames.h"
#include "platform/RegistryLocation.h"
#include "platform/RegistryStore.h"
#include "support/registry/ClientRegistry.h"
#include "support/processes/ProcessFixtures.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <unistd.h>

using namespace ProcessFixtures;

class VLXInstallCheckerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }
    void init() { ClientRegistry::clear(); }

    // Versions compare as texts, unit by unit.
    void isInstalled_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("required");
        QTest::addColumn<bool>("expected");
        QTest::newRow("no version recorded") << QString() << QString() << false;
        QTest::newRow("no requirement") << "2.0.5" << QString() << true;
        QTest::newRow("equal") << "2.0.5" << "2.0.5" << true;
        QTest::newRow("2.0.5 against 2.0.10") << "2.0.5" << "2.0.10" << true;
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
        QCOMPARE(createInstallChecker("VLX", requirements)->isInstalled(), expected);
    }

    void factoryAndRequirements()
    {
        const RequirementMap first = withRequirement({}, "version", L"2.0.5");
        const RequirementMap second = withRequirement(first, "version", L"3.0");
        QCOMPARE(second.at("version"), std::wstring(L"2.0.5"));
        QCOMPARE(createInstallChecker("VLX", second)->requirements, second);
        try {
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
        QVERIFY(!checker.isClientRunning());
        Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
        const Platform::NamedMutex held = Platform::NamedMutex::create(QStringLiteral("VelmorineLive"), &status);
        QCOMPARE(status, Platform::NamedMutex::Status::Ok);
        QVERIFY(checker.isClientRunning());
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
        qputenv("VLX_GAME_RECORD", QFile::encodeName(record));

        const VLXInstallChecker checker({});
        checker.startClient("", {L"a b", L"x\" -workdir \"/tmp"}, true);
        QJsonObject started = readRecord(record);
        QCOMPARE(started.value(QStringLiteral("program")).toString(), client);
        QCOMPARE(started.value(QStringLiteral("arguments")).toArray(),
                 QJsonArray({"/noautopatch", "a b", "x\" -workdir \"/tmp"}));

        QFile::remove(record);
        checker.startClient("Zephra", {L"c"}, false);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
        QCOMPARE(readRecord(record).value(QStringLiteral("arguments")).toArray(),
                 QJsonArray({"/noautopatch", "/start", "Zephra", "c"}));

        QFile::remove(record);
        const QString launcher = folder.copy(QStringLiteral("fake_game"), Platform::ProgramNames::launcher());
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
        const QString name = QStringLiteral("vlx-target-%1").arg(QCoreApplication::applicationPid());
        const QString path = folder.copy(QStringLiteral("victim"), name);
        const QString otherCase = folder.copy(QStringLiteral("victim"), name.toUpper());
        ProcessGuard guard;
        const qint64 own = guard.start(path);
        const qint64 foreign = guard.start(path, {}, kOtherUid);
        const qint64 upper = guard.start(otherCase);
        QVERIFY(waitForName(own, name));
        QVERIFY(waitForName(foreign, name));
        QVERIFY(waitForName(upper, name.toUpper()));

        QVERIFY(VLXInstallChecker::terminateProcessesByName(name.toStdWString()));
        QTRY_VERIFY_WITH_TIMEOUT(!Platform::ProcessTable::isAlive(quint32(own)), 30000);
        QTest::qWait(100);
        QVERIFY(Platform::ProcessTable::isAlive(quint32(foreign)));
        QVERIFY(Platform::ProcessTable::isAlive(quint32(upper)));
    }
};

QTEST_GUILESS_MAIN(VLXInstallCheckerTest)
#include "tst_vlxinstallchecker.moc"
