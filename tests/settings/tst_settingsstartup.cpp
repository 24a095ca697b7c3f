/*
 * Checks what the client stores and reports when Settings receives its working folder at start.
 * That step takes effect once per process, so most tests run the settings_startup program as a
 * fresh process: they prepare the per-user and machine-wide stores with edit(), call
 * startSettings(), then read keys back with stored() and look at the JSON report.
 * onlyTheFirstCallCounts() is the exception and uses the Settings instance of the test process
 * itself. init() clears the stores and recreates the working folder before each row, so every row
 * begins as a new user unless it prepares something else.
 */
#include "platform/RegistryStore.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using Hive = Platform::RegistryLocation::Hive;
using Platform::RegistryStore;

namespace {

const QString kAppKey = QStringLiteral("Software\\Velmorworks\\VelmorineLive");
// path() runs during static initialisation, before QTEST_MAIN has created the application object,
// so it must not depend on that object.
const QString kProgram = TestSupport::TestPrograms::path(QStringLiteral("settings_startup"));
const QByteArray kQaMarker = "Velmorine Live environment QA\n";
// The client stores the address with "/ui/.." left in it. The tests compare plain text, so a
// shortened form of the same address would fail.
const QString kLiveGameListUrl = QStringLiteral("https://live.velmorworks.com/ui/../vlx-config");

// A key's value as another process finds it on disk; an invalid QVariant
// when the key is missing.
QVariant stored(Hive hive, const QString &key)
{
    RegistryStore store(hive, kAppKey);
    // contains() separates a missing key from one stored with an empty text, which comes back as a
    // valid QVariant. A per-user lookup can also find a machine-wide value, so userBranch() reads
    // the per-user file directly instead.
    return store.contains(key) ? store.value(key) : QVariant();
}

// Writes the given values (an invalid QVariant removes the key) and syncs.
void edit(Hive hive, const QVariantMap &values)
{
    RegistryStore store(hive, kAppKey);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isValid())
            store.setValue(it.key(), it.value());
        else
            store.remove(it.key());
    }
    // The program started next is another process and sees only what has been written out by then.
    store.sync();
}

// The outcome of one run: ok is set only after a finished run with exit code 0 and a non-empty
// report, and in the other cases failure holds the reason for the test's message.
struct Start
{
    bool ok = false;
    QJsonObject report;
    QString failure;
};

Start startSettings(const QStringList &arguments)
{
    const ProcessFixtures::ProgramRun run = ProcessFixtures::runToEnd(kProgram, arguments);
    Start start;
    // This comes before the exit code, which says nothing about a program that did not finish.
    if (!run.finished) {
        start.failure = QStringLiteral("did not finish");
        return start;
    }
    if (run.exitCode != 0) {
        // unreadableMarkerEndsTheStart() looks for the beginning "exit 1:", so this wording cannot
        // change on its own.
        start.failure = QStringLiteral("exit %1: %2").arg(run.exitCode).arg(QString::fromUtf8(run.errors));
        return start;
    }
    // Output that is not a JSON object ends up as an empty object here rather than as an error,
    // and so is reported as "no report".
    start.report = QJsonDocument::fromJson(run.output).object();
    start.ok = !start.report.isEmpty();
    if (!start.ok)
        start.failure = QStringLiteral("no report");
    return start;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Both checks return from this function only. The test is marked as failed, but the caller
    // goes on without the file.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Accepts exactly the form of a generated identifier: "abc" fails by its length, and the invalid
// QVariant of a missing key fails the type test. The identifier tests use this to tell a fresh
// value from a prepared one.
bool isClientId(const QVariant &value)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    return value.type() == QVariant::String && form.match(value.toString()).hasMatch();
}

} // namespace

class TestSettingsStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Prepares the test process alone, which onlyTheFirstCallCounts() needs because it runs
        // the client code here; a started program shares none of this state.
        QVERIFY(ClientStartup::initCrypto());
        ClientStartup::applyIdentity();
    }

    void init()
    {
        QVERIFY(m_folder.isValid());
        ClientRegistry::clear();
        // Only this subfolder is renewed for each row. Other entries in m_folder, such as "other"
        // and "plain-file", stay until the test object is destroyed.
        m_workDir = m_folder.path() + QStringLiteral("/client");
        // Clears whatever the last row left as a marker, be it a file, a folder or a FIFO; a link
        // is removed itself and not followed. A folder that does not exist yet is no error.
        QDir(m_workDir).removeRecursively();
        QVERIFY(QDir().mkpath(m_workDir));
    }

    // A user's first start: every key of a new user, and the whitelists.
    void firstStart()
    {
        const Start start = startSettings({QStringLiteral("-workdir"), m_workDir});
        QVERIFY2(start.ok, qPrintable(start.failure));
        QCOMPARE(start.report.value("first").toBool(), true);
        QCOMPARE(start.report.value("workingDir").toString(), m_workDir);
        QCOMPARE(start.report.value("applicationName").toString(), QStringLiteral("VelmorineLive"));

        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListStorage"), QVariant("Http"));
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/SystemLocale"), QVariant(QLocale::system().name()));
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListUrl"), QVariant(kLiveGameListUrl));
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/Locale"), QVariant("GBR_eng"));
        // The list name is built from the locale stored above: "GBR_eng" gives "Gamelist_GBR_eng".
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListName"), QVariant("Gamelist_GBR_eng"));
        QVERIFY(isClientId(stored(Hive::CurrentUser, "MainApp/ClientID")));
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/AppVersionAtLastStart"), QVariant("2.0.5"));
        // Nothing was stored before, so nothing is stored again.
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/PreferredInstallDir"), QVariant());
        QCOMPARE(stored(Hive::LocalMachine, "start_game"), QVariant());
        QCOMPARE(stored(Hive::LocalMachine, "start_locale"), QVariant());

        const QJsonArray hostEntry{QJsonObject{{"code", 0}, {"nullCertificate", true}}};
        // The whole object is compared, so an additional host pattern would fail the test just as
        // a missing one would.
        const QJsonObject hosts{{"*.velmorworks.com", hostEntry}, {"*.velmorworks.net", hostEntry}};
        QCOMPARE(start.report.value("sslHostWhitelist").toObject(), hosts);
        // The order of these codes matters, because JSON arrays are compared element by element;
        // the order of the names in an object does not.
        const QJsonArray codes{int(QSslError::CertificateNotYetValid), int(QSslError::CertificateExpired),
                               int(QSslError::HostNameMismatch)};
        const QJsonObject names{{"*.velmorworks.com", codes}, {"*.velmorworks.net", codes}};
        QCOMPARE(start.report.value("sslCertificateWhitelist").toObject(), names);
    }

    // The second start of a known user, after the stores were changed in between.
    void secondStart_data()
    {
        QTest::addColumn<QVariantMap>("userEdits");
        QTest::addColumn<QVariantMap>("machineEdits");
        // Lists only the keys a row is about. secondStart() checks the storage kind and the
        // identifier for every row besides.
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<bool>("newClientId");

        // The game-list address and name are written anew at each start, so "stale" disappears,
        // while the system locale belongs to a user's first start and keeps "xx_XX".
        QTest::newRow("unchanged version")
            << QVariantMap{{"MainApp/GameListUrl", "stale"}, {"MainApp/GameListName", "stale"},
                           {"MainApp/SystemLocale", "xx_XX"}}
            << QVariantMap()
            << QVariantMap{{"MainApp/GameListUrl", kLiveGameListUrl},
                           {"MainApp/GameListName", "Gamelist_GBR_eng"},
                           {"MainApp/SystemLocale", "xx_XX"}, {"MainApp/AppVersionAtLastStart", "2.0.5"}}
            << false;
        QTest::newRow("locale changed")
            << QVariantMap{{"MainApp/Locale", "DEU_deu"}} << QVariantMap()
            << QVariantMap{{"MainApp/GameListName", "Gamelist_DEU_deu"}} << false;
        // The invalid QVariant makes edit() remove the key, whereas the next row stores an empty
        // text. Both count as having no identifier, so a new one is made.
        QTest::newRow("client id removed")
            << QVariantMap{{"MainApp/ClientID", QVariant()}} << QVariantMap() << QVariantMap() << true;
        QTest::newRow("client id empty")
            << QVariantMap{{"MainApp/ClientID", ""}} << QVariantMap() << QVariantMap() << true;
        // The version is taken from the machine-wide AppVersion, and the start copies it into the
        // user's own record.
        QTest::newRow("new version")
            << QVariantMap() << QVariantMap{{"AppVersion", "2.1.0"}}
            << QVariantMap{{"MainApp/AppVersionAtLastStart", "2.1.0"}} << false;
        QTest::newRow("version record removed")
            << QVariantMap{{"MainApp/AppVersionAtLastStart", QVariant()}} << QVariantMap()
            << QVariantMap{{"MainApp/AppVersionAtLastStart", "2.0.5"}} << false;
        QTest::newRow("preferred install folder kept")
            << QVariantMap{{"MainApp/PreferredInstallDir", "/srv/games"}} << QVariantMap()
            << QVariantMap{{"MainApp/PreferredInstallDir", "/srv/games"}} << false;
        // Here an empty value is left alone, unlike an empty client identifier, which is replaced.
        QTest::newRow("empty preferred install folder stays empty")
            << QVariantMap{{"MainApp/PreferredInstallDir", ""}} << QVariantMap()
            << QVariantMap{{"MainApp/PreferredInstallDir", ""}} << false;
    }
    void secondStart()
    {
        QFETCH(QVariantMap, userEdits);
        QFETCH(QVariantMap, machineEdits);
        QFETCH(QVariantMap, expected);
        QFETCH(bool, newClientId);

        // This run makes the user known and creates the identifier. The second run is a separate
        // process, so everything it knows of the first comes from the stores.
        const Start first = startSettings({QStringLiteral("-workdir"), m_workDir});
        QVERIFY2(first.ok, qPrintable(first.failure));
        // Has to be read before edit(), since some rows remove or empty the identifier.
        const QVariant firstId = stored(Hive::CurrentUser, "MainApp/ClientID");
        QVERIFY(isClientId(firstId));
        edit(Hive::CurrentUser, userEdits);
        edit(Hive::LocalMachine, machineEdits);

        const Start second = startSettings({QStringLiteral("-workdir"), m_workDir});
        QVERIFY2(second.ok, qPrintable(second.failure));
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListStorage"), QVariant("Http"));
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(stored(Hive::CurrentUser, it.key()), it.value());
        const QVariant secondId = stored(Hive::CurrentUser, "MainApp/ClientID");
        QVERIFY(isClientId(secondId));
        // Comparing two truth values catches both mistakes: an identifier that changed without
        // reason and one that stayed although it had to be replaced.
        QCOMPARE(secondId != firstId, newClientId);
    }

    // Which branch runs follows the per-user store's presence test, which
    // counts values of the machine-wide location too.
    void userBranch_data()
    {
        QTest::addColumn<QVariantMap>("userValues");
        QTest::addColumn<QVariantMap>("machineValues");
        QTest::addColumn<QVariantMap>("expected");
        // Of these rows only the last has MainApp/GameListStorage set beforehand, and only there
        // is the user treated as known; an identifier or a game-list address alone does not make
        // one.
        QTest::addColumn<bool>("idKept");

        // The branch for new users makes an identifier regardless of what is stored, so "abc" is
        // replaced.
        QTest::newRow("new user with an identifier already stored")
            << QVariantMap{{"MainApp/ClientID", "abc"}} << QVariantMap()
            << QVariantMap{{"MainApp/SystemLocale", QLocale::system().name()}} << false;
        // Locale, address and list name are filled in only where they are missing, so these three
        // survive while the identifier is still replaced.
        QTest::newRow("new user keeps what it finds")
            << QVariantMap{{"MainApp/SystemLocale", "xx_XX"}, {"MainApp/GameListUrl", "kept"},
                           {"MainApp/GameListName", "kept"}}
            << QVariantMap()
            << QVariantMap{{"MainApp/SystemLocale", "xx_XX"}, {"MainApp/GameListUrl", "kept"},
                           {"MainApp/GameListName", "kept"}}
            << false;
        // The address found machine-wide counts as present, so none is written for the user. The
        // invalid QVariant stands for a key that is absent from the per-user file.
        QTest::newRow("new user, game-list address machine-wide")
            << QVariantMap() << QVariantMap{{"MainApp/GameListUrl", "machine"}}
            << QVariantMap{{"MainApp/GameListUrl", QVariant()}} << false;
        // A known user keeps even an identifier of the wrong form and gets no system locale, but
        // the stale address is rewritten as at any later start.
        QTest::newRow("known through the machine-wide location")
            << QVariantMap{{"MainApp/ClientID", "abc"}, {"MainApp/GameListUrl", "stale"}}
            << QVariantMap{{"MainApp/GameListStorage", "Http"}}
            << QVariantMap{{"MainApp/SystemLocale", QVariant()}, {"MainApp/GameListUrl", kLiveGameListUrl}}
            << true;
    }
    void userBranch()
    {
        QFETCH(QVariantMap, userValues);
        QFETCH(QVariantMap, machineValues);
        QFETCH(QVariantMap, expected);
        QFETCH(bool, idKept);
        // Both stores are prepared before the only start, so the program meets these values on its
        // very first run.
        edit(Hive::CurrentUser, userValues);
        edit(Hive::LocalMachine, machineValues);

        const Start start = startSettings({QStringLiteral("-workdir"), m_workDir});
        QVERIFY2(start.ok, qPrintable(start.failure));
        // The per-user file itself, without the machine-wide fall-back.
        RegistryStore user(Hive::CurrentUser, kAppKey);
        // The store object only supplies the file name; QSettings opened on that one INI file
        // returns an invalid QVariant for a key that is missing there.
        QSettings userFile(user.fileName(), QSettings::IniFormat);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(userFile.value(it.key()), it.value());
        // Must be in the user's own file even when the machine-wide store already holds the same
        // value.
        QCOMPARE(userFile.value("MainApp/GameListStorage"), QVariant("Http"));
        const QVariant id = userFile.value("MainApp/ClientID");
        QCOMPARE(id == QVariant("abc"), idKept);
        if (!idKept)
            QVERIFY(isClientId(id));
    }

    // "-first" records the start game and locale machine-wide.
    void firstRunValues_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QVariant>("startGame");
        QTest::addColumn<QVariant>("startLocale");

        // A start game without "-first" leaves both machine-wide keys unset.
        QTest::newRow("without -first") << QStringList{"-start", "42"} << QVariant() << QVariant();
        QTest::newRow("-first and -start") << QStringList{"-first", "-start", "42"} << QVariant("42")
                                           << QVariant("GBR_eng");
        QTest::newRow("/first and /start") << QStringList{"/first", "/start", "42"} << QVariant("42")
                                           << QVariant("GBR_eng");
        // Without "-start" the game is recorded as an empty text, which differs from a key that
        // was never written.
        QTest::newRow("-first alone") << QStringList{"-first"} << QVariant("") << QVariant("GBR_eng");
    }
    void firstRunValues()
    {
        QFETCH(QStringList, options);
        QFETCH(QVariant, startGame);
        QFETCH(QVariant, startLocale);
        // The recorded start locale is compared with the locale prepared here. The row without
        // "-first" expects no record, so it falls back to "GBR_eng" just to have a locale stored.
        edit(Hive::CurrentUser, {{"MainApp/Locale", startLocale.isValid() ? startLocale : "GBR_eng"}});

        const Start start = startSettings(QStringList{QStringLiteral("-workdir"), m_workDir} + options);
        QVERIFY2(start.ok, qPrintable(start.failure));
        QCOMPARE(stored(Hive::LocalMachine, "start_game"), startGame);
        QCOMPARE(stored(Hive::LocalMachine, "start_locale"), startLocale);
    }

    // The game-list address follows the marker file of the working folder,
    // which must be known before the user's keys are written; a second call
    // in the same run changes nothing.
    void workingFolder_data()
    {
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<QString>("gameListUrl");
        QTest::newRow("no marker") << QByteArray() << kLiveGameListUrl;
        QTest::newRow("QA marker") << kQaMarker
                                   << QStringLiteral("https://qa.velmorworks.net/ui/../vlx-config");
    }
    void workingFolder()
    {
        QFETCH(QByteArray, marker);
        QFETCH(QString, gameListUrl);
        // An empty marker in the table means that no file is written, not that an empty one is.
        if (!marker.isEmpty())
            writeFile(m_workDir + QStringLiteral("/Base.txt"), marker);
        const QString other = m_folder.path() + QStringLiteral("/other");
        QVERIFY(QDir().mkpath(other));
        // This folder names another environment on purpose: had the second call taken effect, the
        // stored game-list address would belong to DEV.
        writeFile(other + QStringLiteral("/Base.txt"), "Velmorine Live environment DEV\n");

        const Start start = startSettings({QStringLiteral("-workdir"), m_workDir, QStringLiteral("--again"), other});
        QVERIFY2(start.ok, qPrintable(start.failure));
        QCOMPARE(start.report.value("first").toBool(), true);
        // The second call reports success although it is ignored, so only the folder and the
        // stored address show that nothing changed.
        QCOMPARE(start.report.value("again").toBool(), true);
        QCOMPARE(start.report.value("workingDir").toString(), m_workDir);
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListUrl"), QVariant(gameListUrl));
    }

    // A working folder that does not exist and cannot be created (its path
    // lies under a regular file) stops nothing.
    void workingFolderThatCannotExist()
    {
        writeFile(m_folder.path() + QStringLiteral("/plain-file"), "x");
        const QString workDir = m_folder.path() + QStringLiteral("/plain-file/client");
        // Confirms the premise, as otherwise the test would pass without having tried a folder
        // that cannot be created.
        QVERIFY(!QDir().mkpath(workDir));
        const Start start = startSettings({QStringLiteral("-workdir"), workDir});
        QVERIFY2(start.ok, qPrintable(start.failure));
        QCOMPARE(start.report.value("first").toBool(), true);
        // The folder is kept as given although it does not exist; with no marker to be found in
        // it, the address below is the live one.
        QCOMPARE(start.report.value("workingDir").toString(), workDir);
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListUrl"), QVariant(kLiveGameListUrl));
        QVERIFY(isClientId(stored(Hive::CurrentUser, "MainApp/ClientID")));
    }

    // A marker that exists but cannot be read ends the client inside the
    // digest, as a folder of that name does; one without an end (a FIFO
    // without a writer, a device) ends it at once instead of holding it.
    void unreadableMarkerEndsTheStart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder";
        QTest::newRow("FIFO") << "fifo";
        // /dev/zero delivers bytes without end, so a digest that reads up to the end of the file
        // would never return.
        QTest::newRow("link to a device") << "device";
    }
    void unreadableMarkerEndsTheStart()
    {
        QFETCH(QString, kind);
        const QString marker = m_workDir + QStringLiteral("/Base.txt");
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(marker));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), marker));
        const Start start = startSettings({QStringLiteral("-workdir"), m_workDir});
        QVERIFY(!start.ok);
        // Tells an exit with code 1 from the other failures that leave ok false, above all "did
        // not finish", which a client stuck on the FIFO would produce.
        QVERIFY2(start.failure.startsWith(QStringLiteral("exit 1:")), qPrintable(start.failure));
    }

    // Within one run only the first call does anything; the second logs and
    // writes nothing, whatever folder it is given.
    void onlyTheFirstCallCounts()
    {
        // The first call can happen only once in this process. No other test here touches this
        // instance, so their order does not matter, but a second test or data row of this kind
        // would find the work already done.
        Settings *settings = Settings::instance();
        LogCapture capture;
        QVERIFY(settings->setWorkingDirectory(m_workDir));
        const QStringList lines = capture.leveledMessages(QStringLiteral("Settings"));
        // "Setting working directory" and the "Setting working dir" checked next are two separate
        // messages, and only the position of the first is fixed.
        QCOMPARE(lines.first(), QStringLiteral("INFO Setting working directory to %1").arg(m_workDir));
        QVERIFY(lines.contains(QStringLiteral("INFO Setting working dir to %1").arg(m_workDir)));
        QVERIFY(lines.contains(QStringLiteral("TRACE Not setting first run values")));
        // Filling the whitelists is the last logged step, so this line also shows that the whole
        // sequence was run through.
        QCOMPARE(lines.last(), QStringLiteral("INFO Initializing SSL error whitelists"));
        QCOMPARE(settings->getSslHostWhitelist().size(), 2);
        QCOMPARE(settings->getSslCertificateWhitelist().size(), 2);
        const QVariant id = stored(Hive::CurrentUser, "MainApp/ClientID");
        QVERIFY(isClientId(id));

        // These edits make a repeated initialisation visible: it would write GameListStorage again
        // and replace "left" with a real address.
        edit(Hive::CurrentUser, {{"MainApp/GameListStorage", QVariant()}, {"MainApp/GameListUrl", "left"}});
        // Drops the lines of the first call, so that the empty list expected below speaks for the
        // second call alone.
        capture.clear();
        const QString other = m_folder.path() + QStringLiteral("/other");
        QVERIFY(settings->setWorkingDirectory(other));
        QCOMPARE(capture.messages(), QStringList());
        QCOMPARE(settings->getWorkingDir(), m_workDir);
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListStorage"), QVariant());
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/GameListUrl"), QVariant("left"));
        QCOMPARE(stored(Hive::CurrentUser, "MainApp/ClientID"), id);
        // The whitelist still has its two host patterns after the second call.
        QCOMPARE(settings->getSslHostWhitelist().size(), 2);
    }

private:
    QTemporaryDir m_folder;
    QString m_workDir;
};

QTEST_MAIN(TestSettingsStartup)
#include "tst_settingsstartup.moc"
