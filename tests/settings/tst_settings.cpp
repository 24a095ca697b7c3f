/*
 * Checks the shared Settings object against a per-user and a machine-wide registry store: defaults
 * and their write-back, what setters accept, folder and locale rules, and the interface a script
 * page sees. The tables getters() and setters() turn method names from data rows into calls, so
 * one test body serves many rows. A result may be checked as a return value, in this process's
 * store, on disk, or through a separate probe process. init() must reset stores, autostart entry
 * and working directory before each row, because the Settings object lives on between tests;
 * folders in the sandbox are not reset there.
 */
#include "platform/AutostartEntry.h"
#include "platform/RegistryStore.h"
#include "core/Translator.h"
#include "records/StringMultimap.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/desktop/ScriptPage.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"
#include "support/translation/TranslationFolder.h"

#include <QtTest>

#include <functional>

using Platform::RegistryStore;
using ClientRegistry::diskValue;
using ClientRegistry::machineStore;
using ClientRegistry::userStore;

namespace {

// Set during static initialisation, normally before main() builds the application object, so
// path() has to work without one.
const QString kProbe = TestSupport::TestPrograms::path(QStringLiteral("settingsprobe"));

// Runs the probe program and returns what it printed, without surrounding white space. A failed
// run returns a marker text with the error output, so the caller's comparison fails and shows the
// cause.
QString runProbe(const QStringList &arguments)
{
    // The probe is a process of its own, so it sees what has reached the disk and not this
    // process's unsaved values.
    const ProcessFixtures::ProgramRun probe = ProcessFixtures::runToEnd(kProbe, arguments);
    if (!probe.finished || probe.exitCode != 0)
        return QStringLiteral("<probe failed: %1>").arg(QString::fromUtf8(probe.errors));
    return QString::fromUtf8(probe.output).trimmed();
}

// The page's form of a folder: "\\" as separator.
QString pageForm(QString path)
{
    // The argument is a copy, so the caller's string keeps its slashes: "/a/b" comes back as
    // "\a\b".
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// Asks Qt for the download location as the expected value, so the tests hold whatever folder the
// running user has.
QString defaultDownloadDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
           + QStringLiteral("/Velmorine Live");
}

using Getter = std::function<QVariant(Settings &)>;
using Setter = std::function<void(Settings &, const QString &)>;

// The method name serves both as the table key and as the call, so the two cannot drift apart and
// a misspelt name does not compile. QVariant lets text and boolean getters share one signature.
#define GETTER(name) {QStringLiteral(#name), [](Settings &s) { return QVariant(s.name()); }}
// For setters that take text; the argument column is passed through unchanged.
#define TEXT_SETTER(name) {QStringLiteral(#name), [](Settings &s, const QString &v) { s.name(v); }}
// Only the exact text "true" switches on; "True", "1" or an empty text would arrive as false.
#define BOOL_SETTER(name) \
    {QStringLiteral(#name), [](Settings &s, const QString &v) { s.name(v == QLatin1String("true")); }}

// Getters that data rows can name. QHash::value() gives an empty std::function for a name not
// listed, and calling that throws, so a getter used in a new row has to be added here first.
const QHash<QString, Getter> &getters()
{
    static const QHash<QString, Getter> table = {
        GETTER(getAppVersion), GETTER(getKID), GETTER(getFirstLoginDate), GETTER(getSourceGame),
        GETTER(getSourceLocale), GETTER(getQtRedistVersion), GETTER(getVcRedistVersion),
        GETTER(getHttpAuthUser), GETTER(getHttpAuthPassword), GETTER(getActionOnClose),
        GETTER(isStartingWithWindows), GETTER(shouldAutoPatchGames), GETTER(shouldAskQuitOrMinimize),
        GETTER(getClientID), GETTER(getGameListName), GETTER(getSystemLocale),
        GETTER(getGameListStorage), GETTER(getAppVersionAtLastStart), GETTER(getLogThreshold),
        GETTER(getWwwFolder), GETTER(getSkinDir), GETTER(getLocale), GETTER(getShortLocale),
        GETTER(getPreferredInstallDir), GETTER(getDownloadDir), GETTER(getGameListStorageLocal),
    };
    return table;
}

// Setters that data rows can name, each reduced to one text argument. setFEState needs a state
// name too, so its entry fixes that name to "Theme" and says so in the key.
const QHash<QString, Setter> &setters()
{
    static const QHash<QString, Setter> table = {
        TEXT_SETTER(setActionOnClose), TEXT_SETTER(setClientID), TEXT_SETTER(setKID),
        TEXT_SETTER(setSkinDir), TEXT_SETTER(setDownloadDir), TEXT_SETTER(setPreferredInstallDir),
        TEXT_SETTER(setLocale), TEXT_SETTER(setDownloadDirFE), TEXT_SETTER(setPreferredInstallDirFE),
        TEXT_SETTER(setAppVersionAtLastStart), BOOL_SETTER(setShouldAutoPatchGames),
        BOOL_SETTER(setStartWithWindows), BOOL_SETTER(setShouldAskQuitOrMinimize),
        {QStringLiteral("setFEState Theme"), [](Settings &s, const QString &v) { s.setFEState(QStringLiteral("Theme"), v); }},
    };
    return table;
}

// What the meta-object must report for one method. The signature is in Qt's normalised form, so a
// const reference parameter appears as plain QString, and a parameter declared without a name is
// listed as an empty string.
struct PageMethod
{
    const char *signature;
    const char *returnType;
    QList<QByteArray> parameterNames;
};

} // namespace

// QtTest runs the private slots as tests; a slot ending in _data supplies the rows for the slot
// named without that ending.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the _data slots, so m_sandbox is already filled when they build expected paths
    // from it.
    void initTestCase()
    {
        ClientStartup::applyIdentity();
        QVERIFY(ClientStartup::initCrypto());
        // Rows further down rely on this number: a missing AppVersion has to read as "2.0.5", and
        // the version-change rows compare against it.
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("2.0.5"));
        m_sandbox = QDir::currentPath();
    }

    // Brings back a known state before each test function and each data row.
    void init()
    {
        ClientRegistry::clear();
        // The autostart entry is a file outside the stores, so clearing those does not remove it.
        Platform::AutostartEntry(QStringLiteral("VelmorineLive")).remove();
        // The working directory is held by the shared object, and installFolders() changes it. The
        // default install folder is derived from it, here as "<sandbox>/client/Games".
        Settings::instance()->setWorkingDir(m_sandbox + QStringLiteral("/client"));
    }

    // Every getter: its default, whether the default is written back, and a
    // stored value (an empty one too) coming back as stored.
    void keyTable_data()
    {
        QTest::addColumn<QString>("getter");
        // Chooses the store that the row prepares and inspects: true for the machine-wide one,
        // false for the per-user one.
        QTest::addColumn<bool>("machineWide");
        QTest::addColumn<QString>("key");
        // An invalid QVariant means that the key is absent, which differs from an empty text being
        // stored.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("expected");
        // An invalid QVariant means that the getter must leave the store as it was.
        QTest::addColumn<QVariant>("writtenBack");
        // Looked at only when a write-back is expected: true demands that the value is already on
        // disk when the getter returns.
        QTest::addColumn<bool>("synced");
        const QVariant none;
        // Shortens the rows: a row without the last two arguments expects no write-back.
        auto row = [&](const char *name, const char *getter, bool machine, const char *key,
                       const QVariant &stored, const QVariant &expected,
                       const QVariant &writtenBack = QVariant(), bool synced = true) {
            QTest::newRow(name) << QString::fromLatin1(getter) << machine << QString::fromLatin1(key)
                                << stored << expected << writtenBack << synced;
        };
        // The running program's own version stands in for the missing key and is not stored.
        row("AppVersion missing", "getAppVersion", true, "AppVersion", none, "2.0.5");
        row("AppVersion stored", "getAppVersion", true, "AppVersion", "3.0.1", "3.0.1");
        row("KID missing", "getKID", true, "KID", none, "");
        // The leading zeros have to survive, so the value must stay text and not pass through a
        // number.
        row("KID stored", "getKID", true, "KID", "0042", "0042");
        row("start_date missing", "getFirstLoginDate", true, "start_date", none, "");
        row("start_game stored", "getSourceGame", true, "start_game", "Zephra", "Zephra");
        row("start_locale missing", "getSourceLocale", true, "start_locale", none, "");
        row("QtRedistVersion missing", "getQtRedistVersion", true, "QtRedistVersion", none, "4.8.4");
        row("VcRedistVersion missing", "getVcRedistVersion", true, "VcRedistVersion", none, "10.0.30319");
        row("HttpAuthUser missing", "getHttpAuthUser", true, "HttpAuthUser", none, "velivefe");
        row("HttpAuthUser stored", "getHttpAuthUser", true, "HttpAuthUser", "tester", "tester");
        row("HttpAuthPassword stored", "getHttpAuthPassword", true, "HttpAuthPassword", "s3cret", "s3cret");
        row("ActionOnClose missing", "getActionOnClose", false, "MainApp/ActionOnCloseWindow", none, "Minimize", "Minimize");
        // The getter hands out any stored text, although setActionOnClose would refuse "Close";
        // the filter sits in the setter.
        row("ActionOnClose other text", "getActionOnClose", false, "MainApp/ActionOnCloseWindow", "Close", "Close");
        row("ActionOnClose empty", "getActionOnClose", false, "MainApp/ActionOnCloseWindow", "", "");
        // Here the default false is written, so after the first read the key exists even though
        // the user chose nothing.
        row("StartingWithWindows missing", "isStartingWithWindows", false, "MainApp/IsStartingWithWindows", none, false, false);
        row("StartingWithWindows stored", "isStartingWithWindows", false, "MainApp/IsStartingWithWindows", true, true);
        row("AutoPatch missing", "shouldAutoPatchGames", false, "MainApp/ShouldAutoPatchGames", none, true, true);
        row("AutoPatch stored", "shouldAutoPatchGames", false, "MainApp/ShouldAutoPatchGames", false, false);
        row("AskQuit missing", "shouldAskQuitOrMinimize", false, "MainApp/ShouldAskQuitOrMinimize", none, true, true);
        // No identifier is made on reading; generateClientID() has to be called for that.
        row("ClientID missing", "getClientID", false, "MainApp/ClientID", none, "");
        row("GameListName missing", "getGameListName", false, "MainApp/GameListName", none, "");
        row("GameListName stored", "getGameListName", false, "MainApp/GameListName", "Gamelist_DEU_deu", "Gamelist_DEU_deu");
        row("SystemLocale missing", "getSystemLocale", false, "MainApp/SystemLocale", none, "");
        row("GameListStorage empty", "getGameListStorage", false, "MainApp/GameListStorage", "", "");
        row("AppVersionAtLastStart missing", "getAppVersionAtLastStart", false, "MainApp/AppVersionAtLastStart", none, "");
        row("LogThreshold missing", "getLogThreshold", false, "MainApp/LogThreshold", none, "OFF");
        row("LogThreshold stored", "getLogThreshold", false, "MainApp/LogThreshold", "debug", "debug");
        row("WwwFolder missing", "getWwwFolder", false, "MainApp/WwwFolder", none,
            "http://download.velmorworks.com/vlx", "http://download.velmorworks.com/vlx");
        row("SkinDir missing", "getSkinDir", false, "MainApp/SkinDir", none, "/skin/vqcore", "/skin/vqcore");
        row("SkinDir stored", "getSkinDir", false, "MainApp/SkinDir", "/skin/other", "/skin/other");
        row("Locale missing", "getLocale", false, "MainApp/Locale", none, "GBR_eng", "GBR_eng");
        // An empty locale counts as missing and is overwritten with the default, unlike the empty
        // close action, game list storage and install folder in this table.
        row("Locale empty", "getLocale", false, "MainApp/Locale", "", "GBR_eng", "GBR_eng");
        row("Locale stored", "getLocale", false, "MainApp/Locale", "DEU_deu", "DEU_deu");
        // The value returned and the value written differ: reading the short code "EN" leaves the
        // full default locale "GBR_eng" in the store.
        row("short locale of missing", "getShortLocale", false, "MainApp/Locale", none, "EN", "GBR_eng");
        row("PreferredInstallDir missing", "getPreferredInstallDir", false, "MainApp/PreferredInstallDir", none,
            m_sandbox + "/client/Games", m_sandbox + "/client/Games");
        // A stored empty text is returned as it is and does not bring back the default folder.
        row("PreferredInstallDir empty", "getPreferredInstallDir", false, "MainApp/PreferredInstallDir", "", "");
        row("DownloadDirectory missing", "getDownloadDir", false, "MainApp/DownloadDirectory", none,
            defaultDownloadDir(), defaultDownloadDir());
        // The file name is appended to the default download folder. The last argument drops the
        // disk check, so the default need only be visible in the store object.
        row("GameListStorageLocal missing", "getGameListStorageLocal", false, "MainApp/GameListStorageLocal", none,
            defaultDownloadDir() + "/gamelistLocal.json", defaultDownloadDir() + "/gamelistLocal.json", false);
    }
    void keyTable()
    {
        QFETCH(QString, getter);
        QFETCH(bool, machineWide);
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, expected);
        QFETCH(QVariant, writtenBack);
        QFETCH(bool, synced);
        // A reference, so the preparation and the later checks work on the same store object.
        RegistryStore &store = machineWide ? machineStore() : userStore();
        if (stored.isValid()) {
            store.setValue(key, stored);
            // Puts the prepared value on disk before the getter runs.
            store.sync();
        }
        // Guards the call on the next line, which would throw for a name missing from the table.
        QVERIFY(getters().contains(getter));
        QCOMPARE(getters().value(getter)(*Settings::instance()), expected);
        if (writtenBack.isValid()) {
            // Compared as text, so a boolean true and a stored "true" count as equal.
            QCOMPARE(store.value(key).toString(), writtenBack.toString());
            if (synced)
                QCOMPARE(diskValue(store.fileName(), key).toString(), writtenBack.toString());
        } else {
            // Without a write-back the key may exist only if the row stored it, and then with its
            // value untouched.
            QCOMPARE(store.contains(key), stored.isValid());
            if (stored.isValid())
                QCOMPARE(store.value(key).toString(), stored.toString());
        }
    }

    // A value that only the machine-wide location holds counts as present for
    // the per-user store: it is returned and no default is written.
    void machineWideValueCountsAsPresent()
    {
        // The close action normally lives in the per-user store; here only the machine-wide one
        // has it, under the same key.
        machineStore().setValue(QStringLiteral("MainApp/ActionOnCloseWindow"), QStringLiteral("Quit"));
        QCOMPARE(Settings::instance()->getActionOnClose(), QStringLiteral("Quit"));
        QVERIFY(!userStore().contains(QStringLiteral("MainApp/ActionOnCloseWindow")));
    }

    // The built-in credentials stay defaults: nothing is written to either store.
    void httpCredentialsAreNeverWritten()
    {
        QCOMPARE(Settings::instance()->getHttpAuthUser(), QStringLiteral("velivefe"));
        // The password is checked for its shape: sixteen ASCII letters or digits and nothing else.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{16}$"))
                    .match(Settings::instance()->getHttpAuthPassword()).hasMatch());
        // Both getters have run by now. Asking for all keys also catches a default written under
        // an unexpected name.
        QVERIFY(userStore().allKeys().isEmpty());
        QVERIFY(machineStore().allKeys().isEmpty());
    }

    // Setters: what they accept, and that they sync at once.
    void setterRules_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("key");
        // An invalid QVariant in this column or the next stands for an absent key.
        QTest::addColumn<QVariant>("before");
        QTest::addColumn<QVariant>("after");
        // Whether the setter must have the value on disk when it returns.
        QTest::addColumn<bool>("synced");
        auto row = [](const char *name, const char *setter, const QString &argument, const char *key,
                      const QVariant &before, const QVariant &after, bool synced = true) {
            QTest::newRow(name) << QString::fromLatin1(setter) << argument << QString::fromLatin1(key)
                                << before << after << synced;
        };
        const char *action = "MainApp/ActionOnCloseWindow";
        // Exactly "Quit" and "Minimize" are accepted, by case. Other texts leave the earlier
        // value, and the row "close action Close" shows that a refused text does not create the
        // key either.
        row("close action Quit", "setActionOnClose", "Quit", action, "Minimize", "Quit");
        row("close action Minimize", "setActionOnClose", "Minimize", action, "Quit", "Minimize");
        row("close action lower case", "setActionOnClose", "quit", action, "Minimize", "Minimize");
        row("close action empty", "setActionOnClose", "", action, "Minimize", "Minimize");
        row("close action Close", "setActionOnClose", "Close", action, QVariant(), QVariant());
        row("client id empty", "setClientID", "", "MainApp/ClientID", "abc", "abc");
        // Only the empty text is refused; the form of an identifier is not checked.
        row("client id any text", "setClientID", "not a uuid", "MainApp/ClientID", "abc", "not a uuid");
        // The setter writes "MainApp/KID" in the per-user store, a different key from the
        // machine-wide "KID" that getKID() reads.
        row("KID per user", "setKID", "42", "MainApp/KID", QVariant(), "42");
        row("skin empty", "setSkinDir", "", "MainApp/SkinDir", "/skin/a", "/skin/a");
        row("skin", "setSkinDir", "/skin/b", "MainApp/SkinDir", "/skin/a", "/skin/b");
        row("download dir empty", "setDownloadDir", "", "MainApp/DownloadDirectory", "/x", "/x");
        row("install dir empty", "setPreferredInstallDir", "", "MainApp/PreferredInstallDir", "/y", "/y");
        row("install dir", "setPreferredInstallDir", "/z", "MainApp/PreferredInstallDir", "/y", "/z");
        // Unlike the folder and skin setters, this one stores an empty text. getLocale() then
        // replaces it with the default when it is next read.
        row("locale empty is stored", "setLocale", "", "MainApp/Locale", "DEU_deu", "");
        // The setter does not consult the locale table; replaceUnknownLocale() deals with such
        // values later.
        row("locale outside the table", "setLocale", "xx_YY", "MainApp/Locale", QVariant(), "xx_YY");
        row("version at last start", "setAppVersionAtLastStart", "2.0.4", "MainApp/AppVersionAtLastStart", QVariant(), "2.0.4");
        row("auto patch", "setShouldAutoPatchGames", "false", "MainApp/ShouldAutoPatchGames", true, false);
        row("ask quit", "setShouldAskQuitOrMinimize", "false", "MainApp/ShouldAskQuitOrMinimize", true, false);
        // Front-end states may stay in memory for a while, so this row asks for no disk check.
        // unsyncedWritesReachFileAtExit() covers how they reach the file.
        row("front-end state", "setFEState Theme", "dark", "FrontEndSettings/Theme", QVariant(), "dark", false);
    }
    void setterRules()
    {
        QFETCH(QString, setter);
        QFETCH(QString, argument);
        QFETCH(QString, key);
        QFETCH(QVariant, before);
        QFETCH(QVariant, after);
        QFETCH(bool, synced);
        // The earlier value goes to disk first, so the disk check below can tell a refused
        // argument from a lost value.
        if (before.isValid()) {
            userStore().setValue(key, before);
            userStore().sync();
        }
        QVERIFY(setters().contains(setter));
        setters().value(setter)(*Settings::instance(), argument);
        // Covers the refused argument with nothing stored: the key must still be absent.
        QCOMPARE(userStore().contains(key), after.isValid());
        QCOMPARE(userStore().value(key).toString(), after.toString());
        // Reads the file itself, as the store object would also show a value that has not been
        // saved yet.
        if (synced)
            QCOMPARE(diskValue(userStore().fileName(), key).toString(), after.toString());
    }

    // Setter and getter use different keys, so after storing "42" per user getKID() still answers
    // with the machine-wide "0042".
    void kidSetterLeavesMachineWideKid()
    {
        machineStore().setValue(QStringLiteral("KID"), QStringLiteral("0042"));
        Settings::instance()->setKID(QStringLiteral("42"));
        QCOMPARE(Settings::instance()->getKID(), QStringLiteral("0042"));
    }

    // A value written by one client process is what the next one reads.
    void otherProcessReads_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("close action") << "setActionOnClose" << "Quit" << "getActionOnClose" << "Quit";
        // The probe is asked for the short code, so the stored "DEU_deu" is read and translated
        // there into "DE".
        QTest::newRow("locale") << "setLocale" << "DEU_deu" << "getShortLocale" << "DE";
        // The probe prints text, so booleans are expected as "true" and "false".
        QTest::newRow("start with session") << "setStartWithWindows" << "true" << "isStartingWithWindows" << "true";
        QTest::newRow("auto patch") << "setShouldAutoPatchGames" << "false" << "shouldAutoPatchGames" << "false";
        QTest::newRow("install folder") << "setPreferredInstallDir" << "/srv/games" << "getPreferredInstallDir" << "/srv/games";
    }
    void otherProcessReads()
    {
        QFETCH(QString, setter);
        QFETCH(QString, argument);
        QFETCH(QString, getter);
        QFETCH(QString, expected);
        // Written here and read in the probe: this works only because these setters sync before
        // they return.
        setters().value(setter)(*Settings::instance(), argument);
        QCOMPARE(runProbe({QStringLiteral("call"), getter}), expected);
    }

    // Writes that are not synced at once reach the file when the program ends.
    void unsyncedWritesReachFileAtExit()
    {
        // The empty result also shows that the probe succeeded, since runProbe() returns a marker
        // text on failure.
        QCOMPARE(runProbe({QStringLiteral("fe-state"), QStringLiteral("P2PDown"), QStringLiteral("5")}), QString());
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("FrontEndSettings/P2PDown")).toString(),
                 QStringLiteral("5"));
        // A second probe run reads the state back, which takes the value through two separate
        // processes.
        QCOMPARE(runProbe({QStringLiteral("call"), QStringLiteral("getFEState"), QStringLiteral("P2PDown")}),
                 QStringLiteral("5"));
    }

    void startWithSession()
    {
        Settings *settings = Settings::instance();
        // Same name as the entry removed in init(); the test uses it to find the file that
        // Settings writes.
        Platform::AutostartEntry entry(QStringLiteral("VelmorineLive"));
        settings->setStartWithWindows(true);
        QFile file(entry.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The program path is quoted, so a path with blanks stays one word; the switch follows
        // outside the quotes.
        const QByteArray exec = "Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\" -autostart";
        // Splitting into lines demands a full match of the line, where a plain substring search
        // would accept extra arguments after it.
        QVERIFY(file.readAll().split('\n').contains(exec));
        QVERIFY(settings->isStartingWithWindows());

        // Switching off deletes the entry but keeps an explicit false in the store, which is a
        // different state from the missing key tested next.
        settings->setStartWithWindows(false);
        QVERIFY(!entry.exists());
        QCOMPARE(userStore().value(QStringLiteral("MainApp/IsStartingWithWindows")).toBool(), false);

        // A user without the setting gets no entry, whatever was there.
        QVERIFY(entry.write(QStringLiteral("/opt/old/vlx_client"), {QStringLiteral("-autostart")}));
        // With the key gone, reading the setting has a side effect: it answers false and also
        // deletes the entry written just above.
        userStore().remove(QStringLiteral("MainApp/IsStartingWithWindows"));
        QVERIFY(!settings->isStartingWithWindows());
        QVERIFY(!entry.exists());
    }

    void clientIdentifier()
    {
        Settings *settings = Settings::instance();
        // Exactly 64 lower-case hexadecimal digits, which is 32 bytes written out.
        const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
        settings->generateClientID();
        const QString first = settings->getClientID();
        QVERIFY2(form.match(first).hasMatch(), qPrintable(first));
        // generateClientID() saves at once, so a client started right afterwards finds the same
        // identifier.
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("MainApp/ClientID")).toString(), first);
        // A second call replaces the identifier instead of keeping the one already stored.
        settings->generateClientID();
        QVERIFY(form.match(settings->getClientID()).hasMatch());
        QVERIFY(settings->getClientID() != first);
    }

    void startupArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("stored");
        // Each argument is put in double quotes and the results are joined with one blank.
        QTest::newRow("two") << QStringList{"/opt/client/vlx_client", "-noautopatch"}
                             << "\"/opt/client/vlx_client\" \"-noautopatch\"";
        // Quotes inside an argument are copied as they are, without an escape, and an empty
        // argument still leaves its pair of quotes.
        QTest::newRow("blank and quote kept") << QStringList{"a b", "say \"x\"", ""}
                                              << "\"a b\" \"say \"x\"\" \"\"";
        QTest::newRow("none") << QStringList{} << "";
    }
    void startupArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, stored);
        Settings::instance()->setStartupArgs(arguments);
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("MainApp/StartupArgs")).toString(), stored);
    }

    void filesToRemove()
    {
        Settings *settings = Settings::instance();
        // Four calls leave two entries: the second "a" is a duplicate and the empty path is
        // ignored.
        for (const char *path : {"a", "b", "a", ""})
            settings->addFileToRemove(QString::fromLatin1(path));
        // Entries are numbered from 0 in the order added. Comparing all keys also shows that no
        // separate counter is stored.
        QCOMPARE(userStore().allKeys(), QStringList({"FilesToRemove/0", "FilesToRemove/1"}));
        QCOMPARE(userStore().value(QStringLiteral("FilesToRemove/0")).toString(), QStringLiteral("a"));
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("FilesToRemove/1")).toString(), QStringLiteral("b"));
    }

    void windowState()
    {
        Settings *settings = Settings::instance();
        // The length 3 is passed because the bytes begin with a zero; without it QByteArray would
        // stop there and hold nothing. The bytes check that binary data survives the store.
        const QHash<QString, QVariant> state{{QStringLiteral("geometry"), QByteArray("\x00\x01\xff", 3)},
                                             {QStringLiteral("maximized"), true}};
        settings->setWindowState(QStringLiteral("MainWindow"), state);
        QCOMPARE(settings->getWindowState(QStringLiteral("MainWindow")), state);
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("Windows/MainWindow")).toHash(), state);
        // A window that was not saved gives an empty map.
        QVERIFY(settings->getWindowState(QStringLiteral("Other")).isEmpty());
        // A stored value of another type is answered like a missing one.
        userStore().setValue(QStringLiteral("Windows/Text"), QStringLiteral("not a map"));
        QVERIFY(settings->getWindowState(QStringLiteral("Text")).isEmpty());
    }

    void appVersionChange_data()
    {
        QTest::addColumn<QVariant>("installed");
        QTest::addColumn<QVariant>("lastStart");
        QTest::addColumn<bool>("changed");
        // The missing installed version reads as "2.0.5" and the missing last start as an empty
        // text, so the two differ.
        QTest::newRow("first start") << QVariant() << QVariant() << true;
        QTest::newRow("same as own version") << QVariant() << QVariant("2.0.5") << false;
        QTest::newRow("installed newer") << QVariant("2.1.0") << QVariant("2.0.5") << true;
        // The versions are compared as exact text, so "RC" against "rc" is already a change.
        QTest::newRow("case differs") << QVariant("2.0.5-RC") << QVariant("2.0.5-rc") << true;
    }
    void appVersionChange()
    {
        QFETCH(QVariant, installed);
        QFETCH(QVariant, lastStart);
        QFETCH(bool, changed);
        // An invalid value leaves its key absent, so the getter's fall-back takes part in the
        // comparison.
        if (installed.isValid())
            machineStore().setValue(QStringLiteral("AppVersion"), installed);
        if (lastStart.isValid())
            userStore().setValue(QStringLiteral("MainApp/AppVersionAtLastStart"), lastStart);
        QCOMPARE(Settings::instance()->isAppVersionChanged(), changed);
    }

    void localeTranslations_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("shortCode");
        QTest::addColumn<QLocale>("qlocale");
        // True for a locale that the table lacks, which must then be reported in the log.
        QTest::addColumn<bool>("outside");
        QTest::newRow("United Kingdom") << "GBR_eng" << "EN" << QLocale(QLocale::English, QLocale::UnitedKingdom) << false;
        // The world-wide locale has the short code "WW" and an English QLocale without a country.
        QTest::newRow("world-wide") << "GLOBAL_eng" << "WW" << QLocale(QLocale::English, QLocale::AnyCountry) << false;
        // The table spells Turkish "TUR_tru". "TUR_tur", in the last row, is therefore unknown and
        // answered with "EN".
        QTest::newRow("Turkish") << "TUR_tru" << "TR" << QLocale(QLocale::Turkish, QLocale::Turkey) << false;
        QTest::newRow("Brazil") << "BRA_por" << "BR" << QLocale(QLocale::Portuguese, QLocale::Brazil) << false;
        // Outside the table: answered as the default locale.
        QTest::newRow("lower case") << "gbr_eng" << "EN" << QLocale(QLocale::English, QLocale::UnitedKingdom) << true;
        QTest::newRow("standard code") << "TUR_tur" << "EN" << QLocale(QLocale::English, QLocale::UnitedKingdom) << true;
    }
    void localeTranslations()
    {
        QFETCH(QString, locale);
        QFETCH(QString, shortCode);
        QFETCH(QLocale, qlocale);
        QFETCH(bool, outside);
        Settings::instance()->setLocale(locale);
        LogCapture log;
        QCOMPARE(Settings::instance()->getShortLocale(), shortCode);
        QCOMPARE(Settings::instance()->getQLocale(), qlocale);
        // The stored text stays as set; only its two translations fall back to the default.
        QCOMPARE(Settings::instance()->getLocale(), locale);
        // Each of the two translations reports a locale outside the table.
        const QString unknown = QStringLiteral("Unknown locale '%1'").arg(locale);
        // The count looks for the whole line, prefix included. One line from getShortLocale() and
        // one from getQLocale() make 2, so getLocale() must add none.
        QCOMPARE(log.leveledMessages(QStringLiteral("Settings"))
                     .count(QStringLiteral("FATAL ") + unknown),
                 outside ? 2 : 0);
    }

    // At start a stored locale without texts (an older version's) gives way
    // to the default one, once and with one WARN; a known one stays.
    void unknownStoredLocaleIsReplaced_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("used");
        QTest::newRow("known") << "DEU_deu" << "DEU_deu";
        QTest::newRow("world-wide") << "GLOBAL_eng" << "GLOBAL_eng";
        QTest::newRow("not in the table") << "FIN_fin" << "GBR_eng";
        // The lookup respects case, so "deu_deu" is replaced although "DEU_deu" is known.
        QTest::newRow("lower case") << "deu_deu" << "GBR_eng";
    }
    void unknownStoredLocaleIsReplaced()
    {
        QFETCH(QString, stored);
        QFETCH(QString, used);
        Settings::instance()->setLocale(stored);
        LogCapture log;
        // Called twice on purpose: the first call stores "GBR_eng", so the second finds a known
        // locale and must stay silent.
        Settings::instance()->replaceUnknownLocale();
        Settings::instance()->replaceUnknownLocale();
        QCOMPARE(Settings::instance()->getLocale(), used);
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("MainApp/Locale")).toString(), used);
        // Only warnings and worse are kept, so debug lines do not disturb the comparison.
        const QStringList warnings =
            log.leveledMessages(QStringLiteral("Settings")).filter(QRegularExpression(QStringLiteral("^(WARN|ERROR|FATAL) ")));
        // Equal columns mean that nothing was replaced, and then no warning may appear.
        QCOMPARE(warnings, stored == used ? QStringList()
                                          : QStringList{QStringLiteral("WARN Unknown locale '%1' stored; using GBR_eng").arg(stored)});
    }

    // Every locale the user can choose has a text of its own for every key
    // of the shipped translation file: none shows a raw key.
    void everySelectableLocaleHasEveryText()
    {
        // The shipped file is copied in before parseFile() reads from Translator::FilePath.
        TranslationFolder folder;
        folder.copyShippedFile();
        StringMultimap table;
        table.parseFile(Translator::FilePath);
        // Without this check an empty table would let the loops below pass without looking at a
        // single text.
        QVERIFY(!table.children().empty());
        QStringList missing;
        for (const QString &locale : Settings::selectableLocales()) {
            // The children are the text keys, and each child maps a locale to its text.
            for (const auto &entry : table.children()) {
                const StringMultimap &texts = table.child(entry.first);
                // A locale that is absent and one with an empty text are treated alike, as both
                // would leave the user without a text.
                if (texts.valueOr(locale.toStdString(), std::string()).empty())
                    missing << locale + QLatin1Char(' ') + QString::fromStdString(entry.first);
            }
        }
        // The gaps are collected first and reported together, one "locale key" pair per line, so a
        // single run shows them all.
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        // Keeps this locale in the list, so the check above cannot be satisfied by dropping it.
        QVERIFY(Settings::selectableLocales().contains(QStringLiteral("ARE_ara")));
    }

    void frontEndStates()
    {
        Settings *settings = Settings::instance();
        QCOMPARE(settings->getFEState(QStringLiteral("Theme")), QString());
        // "MainApp/SettingsTheme" is a second place for the same state, read while
        // "FrontEndSettings/Theme" is absent.
        userStore().setValue(QStringLiteral("MainApp/SettingsTheme"), QStringLiteral("light"));
        QCOMPARE(settings->getFEState(QStringLiteral("Theme")), QStringLiteral("light"));
        // setFEState writes the "FrontEndSettings" key, which from then on wins over the "light"
        // left in the other place.
        settings->setFEState(QStringLiteral("Theme"), QStringLiteral("dark"));
        QCOMPARE(settings->getFEState(QStringLiteral("Theme")), QStringLiteral("dark"));
        // Presence decides, not content: the stored empty state is returned and "legacy" stays
        // hidden.
        userStore().setValue(QStringLiteral("FrontEndSettings/Empty"), QString());
        userStore().setValue(QStringLiteral("MainApp/SettingsEmpty"), QStringLiteral("legacy"));
        QCOMPARE(settings->getFEState(QStringLiteral("Empty")), QString());
    }

    void p2pAnnouncements_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("announced");
        // The signal carries the name without its first three characters, and the value.
        QTest::newRow("upper case") << "P2PMaxUpload" << QStringList{"MaxUpload", "7"};
        // The prefix is matched without regard to case, while the rest of the name keeps its
        // spelling: "p2pmaxupload" is announced as "maxupload".
        QTest::newRow("lower case") << "p2pmaxupload" << QStringList{"maxupload", "7"};
        QTest::newRow("mixed case") << "p2PDown" << QStringList{"Down", "7"};
        QTest::newRow("prefix alone") << "P2P" << QStringList{"", "7"};
        // Shorter than the prefix, so nothing is announced.
        QTest::newRow("too short") << "p2" << QStringList{};
        QTest::newRow("other state") << "Theme" << QStringList{};
    }
    void p2pAnnouncements()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, announced);
        // A new spy for each row, created before the state is set, so it counts this row's signals
        // alone.
        QSignalSpy spy(Settings::instance(), &Settings::p2pUpdate);
        Settings::instance()->setFEState(name, QStringLiteral("7"));
        QCOMPARE(spy.size(), announced.isEmpty() ? 0 : 1);
        if (!announced.isEmpty())
            QCOMPARE(QStringList({spy.at(0).at(0).toString(), spy.at(0).at(1).toString()}), announced);
        // Announced or not, the state is stored under its full name, prefix included.
        QCOMPARE(Settings::instance()->getFEState(name), QStringLiteral("7"));
    }

    void downloadFolderDefault()
    {
        Settings *settings = Settings::instance();
        const QString defaultDir = defaultDownloadDir();
        // Stored and created by the first call, so the page sees it at once.
        QVERIFY(TestSupport::TestSandbox::removeFolder(defaultDir));
        // The folder was removed just above, so its existence afterwards is the work of this call.
        const QString created = settings->getDownloadDirFE();
        QVERIFY(QFileInfo(defaultDir).isDir());
        // The page gets the canonical path with backslashes. canonicalFilePath() is empty for a
        // missing folder, which is why the existence check comes first.
        QCOMPARE(created, pageForm(QFileInfo(defaultDir).canonicalFilePath()));
        // The store keeps the form with slashes; only the page sees backslashes.
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("MainApp/DownloadDirectory")).toString(),
                 defaultDir);
        // A second call has to give the same answer now that folder and stored value exist.
        QCOMPARE(settings->getDownloadDirFE(), created);
        const QString forGame = settings->getDownloadDirForGame(QStringLiteral("42"));
        // Built from the download folder, the game's id and the full locale: "42" with the default
        // locale gives "42_GBR_eng".
        QCOMPARE(forGame, defaultDir + QStringLiteral("/42_GBR_eng"));
        // The path is only computed; creating the folder is left to the caller.
        QVERIFY(!QFileInfo::exists(forGame));
    }

    // A stored folder that cannot be created falls back to the default one.
    void downloadFolderThatCannotBeCreated()
    {
        // A plain file takes the place of a parent folder, so creating "downloads" below it has to
        // fail whatever rights the user has.
        QFile blocker(m_sandbox + QStringLiteral("/plain-file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        userStore().setValue(QStringLiteral("MainApp/DownloadDirectory"), blocker.fileName() + QStringLiteral("/downloads"));
        QCOMPARE(Settings::instance()->getDownloadDir(), defaultDownloadDir());
        QVERIFY(QFileInfo(defaultDownloadDir()).isDir());
        // The default also replaces the unusable folder on disk, so the next start does not meet
        // it again.
        QCOMPARE(diskValue(userStore().fileName(), QStringLiteral("MainApp/DownloadDirectory")).toString(),
                 defaultDownloadDir());
    }

    // Folders handed in by the page: created, canonical, either separator.
    void pageFolderSetters_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("stored");
        // Both folder settings have to follow the same rules, so each case is made once for either
        // of them.
        for (const char *kind : {"download", "install"}) {
            const bool download = qstrcmp(kind, "download") == 0;
            const QString setter = download ? "setDownloadDirFE" : "setPreferredInstallDirFE";
            const QString getter = download ? "getDownloadDirFE" : "getPreferredInstallDirFE";
            const QString key = download ? "MainApp/DownloadDirectory" : "MainApp/PreferredInstallDir";
            // The separators are turned round before storing, so the store holds slashes only.
            QTest::addRow("%s, backslashes", kind) << setter << getter << key
                << m_sandbox + "\\Games\\Downloads" << m_sandbox + "/Games/Downloads";
            // The link is resolved to "target", "." is dropped and "a/.." cancels out, which
            // leaves "target/b".
            QTest::addRow("%s, dots and link", kind) << setter << getter << key
                << m_sandbox + "/link/./a/../b" << m_sandbox + "/target/b";
            // The folder cannot be made under a plain file, so the earlier value "/kept" has to
            // remain.
            QTest::addRow("%s, under a file", kind) << setter << getter << key
                << m_sandbox + "/plain-file/sub" << QString("/kept");
        }
    }
    void pageFolderSetters()
    {
        QFETCH(QString, setter);
        QFETCH(QString, getter);
        QFETCH(QString, key);
        QFETCH(QString, input);
        QFETCH(QString, stored);
        QVERIFY(QDir().mkpath(m_sandbox + QStringLiteral("/target")));
        // The result is ignored, as from the second row on the link already exists and making it
        // again fails.
        QFile::link(m_sandbox + QStringLiteral("/target"), m_sandbox + QStringLiteral("/link"));
        QFile blocker(m_sandbox + QStringLiteral("/plain-file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A recognisable earlier value: finding it again means that the setter refused the input.
        userStore().setValue(key, QStringLiteral("/kept"));
        userStore().sync();

        setters().value(setter)(*Settings::instance(), input);
        QCOMPARE(diskValue(userStore().fileName(), key).toString(), stored);
        if (stored != QLatin1String("/kept")) {
            QVERIFY(QFileInfo(stored).isDir());
            QString pageValue;
            // Called by name because the page's getters are not in the getters() table. The direct
            // connection runs the method at once, so pageValue is filled when invokeMethod
            // returns.
            QVERIFY(QMetaObject::invokeMethod(Settings::instance(), getter.toLatin1().constData(),
                                              Qt::DirectConnection, Q_RETURN_ARG(QString, pageValue)));
            QCOMPARE(pageValue, pageForm(stored));
            // What the page reads it can hand back unchanged.
            userStore().setValue(key, QStringLiteral("/kept"));
            // The store was set back to "/kept", so finding the folder again proves that the
            // setter accepted the backslash form.
            setters().value(setter)(*Settings::instance(), pageValue);
            QCOMPARE(diskValue(userStore().fileName(), key).toString(), stored);
        }
    }

    void installFolders()
    {
        Settings *settings = Settings::instance();
        const QString preferred = m_sandbox + QStringLiteral("/client/Games");
        // While the preferred folder does not exist, the page gets an empty text for it.
        QCOMPARE(settings->getPreferredInstallDirFE(), QString());
        // The local folder is the preferred one plus the locale, and it is given even though
        // nothing exists there yet.
        QCOMPARE(settings->getLocalInstallDirFE(), pageForm(preferred + QStringLiteral("/GBR_eng")));
        QVERIFY(!QFileInfo::exists(preferred));

        settings->setWorkingDir(QStringLiteral("/opt/Velmorine Live"));
        // An empty working directory is ignored, so the path set before it stays in force.
        settings->setWorkingDir(QString());
        QCOMPARE(settings->getWorkingDir(), QStringLiteral("/opt/Velmorine Live"));
        // A static method, yet it follows the working directory set on the shared object.
        QCOMPARE(Settings::getDefaultInstallDir(), QStringLiteral("/opt/Velmorine Live/Games"));
        QCOMPARE(settings->getPeriphExecDir(), QStringLiteral("/opt/Velmorine Live/PeriphExec"));
        QCOMPARE(settings->getResourcesDir(), QStringLiteral("/opt/Velmorine Live/resources"));
    }

    void offlinePage()
    {
        // Without a game id the address carries no query at all, not an empty "game=".
        QCOMPARE(Settings::instance()->getOfflinePageUrl(QString()), QUrl(QStringLiteral("qrc:/offlinePage/index.html")));
        QCOMPARE(Settings::instance()->getOfflinePageUrl(QStringLiteral("12")).toString(),
                 QStringLiteral("qrc:/offlinePage/index.html?game=12"));
        QCOMPARE(Settings::instance()->getPageLoadTimeout(), 30000);
    }

    // The page's interface: signal 0, then methods 1 to 29, names as declared.
    void pageInterfaceOrder()
    {
        // The order is part of the check: each entry is compared with the method at the same
        // position, so inserting or moving a declaration fails here.
        const QList<PageMethod> expected = {
            {"p2pUpdate(QString,QString)", "void", {"", ""}},
            {"getAppVersion()", "QString", {}},
            {"getLocale()", "QString", {}},
            {"getKID()", "QString", {}},
            {"setKID(QString)", "void", {""}},
            {"getShortLocale()", "QString", {}},
            {"getFirstLoginDate()", "QString", {}},
            {"getDownloadDir()", "QString", {}},
            {"getDownloadDirForGame(QString)", "QString", {"id"}},
            {"getDownloadDirFE()", "QString", {}},
            {"getActionOnClose()", "QString", {}},
            {"isStartingWithWindows()", "bool", {}},
            {"getPreferredInstallDir()", "QString", {}},
            {"getPreferredInstallDirFE()", "QString", {}},
            {"getLocalInstallDirFE()", "QString", {}},
            {"shouldAutoPatchGames()", "bool", {}},
            {"setDownloadDir(QString)", "void", {"downloadDir"}},
            {"setDownloadDirFE(QString)", "void", {"downloadDir"}},
            {"setActionOnClose(QString)", "void", {"actionOnClose"}},
            {"setStartWithWindows(bool)", "void", {"isStarting"}},
            {"setPreferredInstallDir(QString)", "void", {"strDir"}},
            {"setPreferredInstallDirFE(QString)", "void", {"strDir"}},
            {"setShouldAutoPatchGames(bool)", "void", {"bAuto"}},
            {"setClientID(QString)", "void", {"strUUID"}},
            {"getClientID()", "QString", {}},
            {"restart()", "void", {}},
            {"getSourceGame()", "QString", {}},
            {"getSourceLocale()", "QString", {}},
            {"getFEState(QString)", "QString", {"name"}},
            {"setFEState(QString,QString)", "void", {"name", "value"}},
        };
        const QMetaObject &meta = Settings::staticMetaObject;
        // methodOffset() skips what QObject contributes, leaving the class's own methods. A
        // surplus method fails here, since the loop would not reach it.
        QCOMPARE(meta.methodCount() - meta.methodOffset(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const QMetaMethod method = meta.method(meta.methodOffset() + i);
            QCOMPARE(method.methodSignature(), QByteArray(expected.at(i).signature));
            QCOMPARE(QByteArray(method.typeName()), QByteArray(expected.at(i).returnType));
            QCOMPARE(method.parameterNames(), expected.at(i).parameterNames);
            // The meta-object tells invokable methods from slots, so turning one into a slot fails
            // even with the same signature.
            QCOMPARE(method.methodType(), i == 0 ? QMetaMethod::Signal : QMetaMethod::Method);
            QCOMPARE(method.access(), QMetaMethod::Public);
        }
        // The object name matches the name under which the page test below exposes the object.
        QCOMPARE(Settings::instance()->objectName(), QStringLiteral("Settings"));
    }

    // The page reaches the object through the script bridge.
    void pageCallsThroughBridge_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QVariant>("result");
        // The bridge lists QObject's own methods first, then the object's.
        QTest::newRow("methods in order")
            << "var names = []; for (var k in Settings) if (k.indexOf('(') > 0) names.push(k);"
               "names.slice(names.indexOf('deleteLater()') + 1).join(' ')"
            << QVariant("p2pUpdate(QString,QString) getAppVersion() getLocale() getKID() setKID(QString) "
                        "getShortLocale() getFirstLoginDate() getDownloadDir() getDownloadDirForGame(QString) "
                        "getDownloadDirFE() getActionOnClose() isStartingWithWindows() getPreferredInstallDir() "
                        "getPreferredInstallDirFE() getLocalInstallDirFE() shouldAutoPatchGames() "
                        "setDownloadDir(QString) setDownloadDirFE(QString) setActionOnClose(QString) "
                        "setStartWithWindows(bool) setPreferredInstallDir(QString) setPreferredInstallDirFE(QString) "
                        "setShouldAutoPatchGames(bool) setClientID(QString) getClientID() restart() getSourceGame() "
                        "getSourceLocale() getFEState(QString) setFEState(QString,QString)");
        // "quit" is refused, so the first read gives the default "Minimize"; "Quit" is accepted
        // and gives the second half.
        QTest::newRow("close action")
            << "Settings.setActionOnClose('quit'); var a = Settings.getActionOnClose();"
               "Settings.setActionOnClose('Quit'); a + ',' + Settings.getActionOnClose()"
            << QVariant("Minimize,Quit");
        // The script has to receive a real boolean, not a text. The autostart entry this leaves
        // behind is removed by the next init().
        QTest::newRow("boolean") << "Settings.setStartWithWindows(true); Settings.isStartingWithWindows()"
                                 << QVariant(true);
        // "Theme" is set too but sends no signal, so the list holds one entry, with the prefix cut
        // off.
        QTest::newRow("p2p signal")
            << "var got = []; Settings.p2pUpdate.connect(function(n, v) { got.push(n + '=' + v); });"
               "Settings.setFEState('P2PMaxUpload', '5'); Settings.setFEState('Theme', 'x'); got.join(';')"
            << QVariant("MaxUpload=5");
        // setLocale is not offered to the page, so the left side is true and the expression yields
        // the folder text; if it were offered, the result would be false.
        QTest::newRow("folder for a game") << "Settings.setLocale === undefined && Settings.getDownloadDirForGame('42')"
                                           << QVariant(defaultDownloadDir() + "/42_GBR_eng");
    }
    void pageCallsThroughBridge()
    {
        QFETCH(QString, script);
        QFETCH(QVariant, result);
        TestSupport::ScriptPage page;
        // Registered before load(), so the object is in place when the page is created.
        page.exposeOnEveryLoad(QStringLiteral("Settings"), [] { return Settings::instance(); });
        page.load(QStringLiteral("<html><body></body></html>"));
        QCOMPARE(page.evaluate(script), result);
    }

private:
    // The current directory at the start of the run, without a trailing slash; rows append paths
    // that begin with a separator.
    QString m_sandbox;
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
