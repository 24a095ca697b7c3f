/*
 * Checks the registry functions against the settings stores that the client reads and writes.
 * Values go in through one side, by ClientRegistry, QSettings, a child process or the write
 * functions, and come back through the other side or the same one. The tests cover lookup by hive
 * and path, typed reads, size limits, separators in names, deletion, failed writes and the
 * splitting of a hive name from a path. The tests share those stores, so they are cleared before
 * every test function and data row, and the program identity is applied once before the first of
 * them.
 */
#include "MyException.h"
#include "Registry.h"
#include "platform/ProgramIdentity.h"
#include "platform/RegistryLocation.h"
#include "platform/RegistryStore.h"
#include "support/base/TestPrograms.h"
#include "support/registry/ClientRegistry.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <string>

// Qt Test carries the cells of a data table as QVariant, so both types must be declared before
// addColumn and QFETCH can use them.
Q_DECLARE_METATYPE(std::wstring)
Q_DECLARE_METATYPE(RegistryHive)

namespace {

// Holds neither a hive nor a closing separator. Tests append "\\Name" to address a value, where
// the last piece is the value's name, while registryKeyExists takes the whole path as a key.
const std::wstring kAppKey = L"Software\\Velmorworks\\VelmorineLive";

// Lets text with letters outside ASCII start as a QStringLiteral, the same form in which it is
// stored, so the expected wide string comes from the same characters.
std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

} // namespace

class RegistryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }
    // Qt Test calls this before each data row too, so a value left by one row cannot satisfy the
    // next.
    void init() { ClientRegistry::clear(); }

    // What the client's settings and an installer wrote reads back here, by
    // the path in any case.
    void readsWhatTheClientWrote()
    {
        ClientRegistry::machineStore().setValue(QStringLiteral("InstallDir"), QStringLiteral("/opt/Velmorine Live"));
        ClientRegistry::machineStore().sync();
        ClientRegistry::userStore().setValue(QStringLiteral("MainApp/Locale"), QStringLiteral("DEU_deu"));
        ClientRegistry::userStore().sync();
        // The title mixes non-ASCII letters, a comma, a space and quotes, which a text format has
        // to encode or quote, and it must come back unchanged.
        QSettings().setValue(QStringLiteral("MainApp/Title"), QStringLiteral("Grüße, \"Welt\""));
        QSettings().sync();
        // The installer is a process of its own, so its value can reach this test only through
        // storage that both share. Its argument joins hive, path and value: the text after "=" is
        // what the last case below expects under AppVersion.
        QProcess installer;
        installer.start(TestSupport::TestPrograms::path(QStringLiteral("fake_installer")),
                        {QStringLiteral("--setting"),
                         QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Velmorworks\\VelmorineLive\\AppVersion=2.0.10")});
        // A program that could not be started fails here as well, before its exit code is looked
        // at.
        QVERIFY(installer.waitForFinished(60000));
        QCOMPARE(installer.exitCode(), 0);

        // InstallDir and Locale are each looked up twice, once spelled as stored and once with the
        // case changed in both key and value name. The AppVersion path differs in case from the
        // one given to the installer.
        const struct
        {
            RegistryHive hive;
            std::wstring path;
            std::wstring value;
        } cases[] = {
            {RegistryHive::LocalMachine, kAppKey + L"\\InstallDir", L"/opt/Velmorine Live"},
            {RegistryHive::LocalMachine, L"SOFTWARE\\velmorworks\\Velmorinelive\\installdir", L"/opt/Velmorine Live"},
            {RegistryHive::CurrentUser, kAppKey + L"\\MainApp\\Locale", L"DEU_deu"},
            {RegistryHive::CurrentUser, L"software\\VELMORWORKS\\velmorinelive\\mainapp\\LOCALE", L"DEU_deu"},
            {RegistryHive::CurrentUser, kAppKey + L"\\MainApp\\Title", wide(QStringLiteral("Grüße, \"Welt\""))},
            {RegistryHive::LocalMachine, L"Software\\Velmorworks\\Velmorinelive\\AppVersion", L"2.0.10"},
        };
        for (const auto &entry : cases) {
            // Existence is checked apart from the text, because a missing value reads as empty
            // text and not as an error.
            QVERIFY(registryValueExists(entry.hive, entry.path, kAnyRegistryType));
            QCOMPARE(std::wstring(readRegistryString(entry.hive, entry.path, kAnyRegistryType)), entry.value);
        }
        // The hives are separate: InstallDir was stored for the machine only, so the same path
        // under the user must find nothing. An unknown name and a foreign key both read as empty.
        QVERIFY(!registryValueExists(RegistryHive::CurrentUser, kAppKey + L"\\InstallDir", kAnyRegistryType));
        QVERIFY(readRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\Missing", kAnyRegistryType).empty());
        QVERIFY(readRegistryString(RegistryHive::LocalMachine, L"Software\\Other\\App\\InstallDir", kAnyRegistryType)
                    .empty());
        // No key was created by itself; a key exists because a value lies somewhere below it.
        // MainApp is there through Locale and Title, while nothing was stored under Other.
        QVERIFY(registryKeyExists(RegistryHive::LocalMachine, L"software\\velmorworks\\velmorinelive"));
        QVERIFY(registryKeyExists(RegistryHive::CurrentUser, kAppKey + L"\\MainApp"));
        QVERIFY(!registryKeyExists(RegistryHive::CurrentUser, kAppKey + L"\\Other"));
    }

    // Writes land where the client's settings read them.
    void writesReachTheClientsSettings()
    {
        // The path form takes the last piece as the value's name, the form with four arguments
        // takes key and name apart. Below the application key, "MainApp\\Locale" corresponds to
        // the settings key "MainApp/Locale".
        writeRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\MainApp\\Locale", L"FRA_fra");
        writeRegistryString(RegistryHive::CurrentUser, kAppKey, L"Name", L"Grüße");
        writeRegistryDword(RegistryHive::CurrentUser, kAppKey + L"\\Count", 42);
        // Opened after the writes and without a sync from the caller, so each write must have made
        // its value visible by the time it returns.
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("MainApp/Locale")).toString(), QStringLiteral("FRA_fra"));
        QCOMPARE(settings.value(QStringLiteral("Name")).toString(), QStringLiteral("Grüße"));
        QCOMPARE(settings.value(QStringLiteral("Count")).toInt(), 42);
    }

    // Each row reads one value under one requested type; empty expected text means that the type
    // does not match. Conversion goes one way: a dword can be read as text, but text is not read
    // as a dword or a list, nor a list as text.
    void typedReads_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<std::wstring>("path");
        QTest::addColumn<std::wstring>("expected");
        const std::wstring dword = kAppKey + L"\\Dword";
        const std::wstring text = kAppKey + L"\\Text";
        const std::wstring list = kAppKey + L"\\List";
        // Each item is closed by a zero and one more zero ends the list, so "a" and "b" take five
        // characters. The braces keep the inner zeros; built from a plain literal, the string
        // would stop at the first one.
        const std::wstring listText{L'a', 0, L'b', 0, 0};
        // The dword 0xFFFFFFFF reads as signed decimal text, hence -1 and not 4294967295.
        QTest::newRow("dword, any type") << kAnyRegistryType << dword << std::wstring(L"-1");
        QTest::newRow("dword as dword") << kRegistryDword << dword << std::wstring(L"-1");
        QTest::newRow("dword as text") << kRegistryString << dword << std::wstring(L"-1");
        QTest::newRow("text as text") << kRegistryString << text << std::wstring(L"a b");
        QTest::newRow("text as dword") << kRegistryDword << text << std::wstring();
        QTest::newRow("text as list") << kRegistryMultiString << text << std::wstring();
        QTest::newRow("list, any type") << kAnyRegistryType << list << listText;
        QTest::newRow("list as list") << kRegistryMultiString << list << listText;
        QTest::newRow("list as text") << kRegistryString << list << std::wstring();
    }
    void typedReads()
    {
        QFETCH(int, type);
        QFETCH(std::wstring, path);
        QFETCH(std::wstring, expected);
        // All three values are written for every row, because init() has just cleared the stores.
        writeRegistryDword(RegistryHive::LocalMachine, kAppKey + L"\\Dword", 0xFFFFFFFF);
        writeRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\Text", L"a b");
        ClientRegistry::machineStore().setValue(QStringLiteral("List"), QStringList{"a", "b"});
        ClientRegistry::machineStore().sync();
        QCOMPARE(std::wstring(readRegistryString(RegistryHive::LocalMachine, path, type)), expected);
        // A value of another type counts as absent, so existence must agree with the read. Using
        // the expected text for this works only while no row expects a match with empty text.
        QCOMPARE(registryValueExists(RegistryHive::LocalMachine, path, type), !expected.empty());
    }

    // A value takes at most 8,192 bytes of UTF-16 with its closing zero.
    void longValues()
    {
        // 4,095 characters and the closing zero make 4,096 units of two bytes, exactly 8,192. One
        // character more makes 8,194 bytes, which reads back as empty, and that write must still
        // return without throwing.
        writeRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\Fits", std::wstring(4095, L'x'));
        writeRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\TooLong", std::wstring(4096, L'x'));
        writeRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\Empty", std::wstring());
        QCOMPARE(readRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\Fits", -1).size(), std::size_t(4095));
        QVERIFY(readRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\TooLong", -1).empty());
        // An empty value exists although its text is empty; only registryValueExists tells it from
        // a missing one.
        QVERIFY(registryValueExists(RegistryHive::LocalMachine, kAppKey + L"\\Empty", -1));
        QVERIFY(readRegistryString(RegistryHive::LocalMachine, kAppKey + L"\\Empty", -1).empty());
    }

    // A doubled "\" belongs to the value name; "/" and "%" in a name are
    // plain characters too.
    void valueNamesKeepTheirSeparators()
    {
        // The first name holds two backslashes once the literal is read. The slash matters because
        // QSettings treats it as a group separator.
        const std::wstring names[] = {L"a\\\\b", L"c/d", L"50%"};
        // All names are written before the first is read, so two names that ended up in one place
        // would show as a wrong value.
        for (const std::wstring &name : names)
            writeRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Sub\\" + name, L"v" + name);
        for (const std::wstring &name : names) {
            QCOMPARE(std::wstring(readRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Sub\\" + name, -1)),
                     L"v" + name);
        }
        // Had a separator split its name, Sub would now hold a key "a" or "c", and the values
        // would answer to the paths with single backslashes below.
        QVERIFY(!registryKeyExists(RegistryHive::CurrentUser, kAppKey + L"\\Sub\\a"));
        QVERIFY(!registryKeyExists(RegistryHive::CurrentUser, kAppKey + L"\\Sub\\c"));
        QVERIFY(readRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Sub\\a\\b", -1).empty());
        QVERIFY(readRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Sub\\c\\d", -1).empty());
    }

    void deleteRemovesOnlyTheValue()
    {
        writeRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Name", L"value");
        // This value makes "Key\\Sub" a key. Deleting that path as a value must leave it alone,
        // although QSettings::remove() on a group drops everything below it. Deleting the missing
        // name must pass quietly.
        writeRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Sub\\Name", L"below");
        deleteRegistryValue(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Name");
        deleteRegistryValue(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Missing");
        deleteRegistryValue(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Sub");
        QVERIFY(!registryValueExists(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Name", -1));
        QCOMPARE(std::wstring(readRegistryString(RegistryHive::CurrentUser, kAppKey + L"\\Key\\Sub\\Name", -1)),
                 std::wstring(L"below"));
    }

    // A store that cannot be written throws with the path; reads stay quiet.
    void failedWritesThrow()
    {
        // The root is placed below a regular file, where no folder can be created. Unlike
        // permission bits, this also stops a test that runs as root.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile blocker(folder.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        qputenv("VLX_REGISTRY_ROOT", QFile::encodeName(blocker.fileName() + QStringLiteral("/registry")));
        // A failed QVERIFY or QCOMPARE returns at once, so the variable is unset by a guard;
        // otherwise later tests would still use the blocked root.
        const auto restore = qScopeGuard([] { qunsetenv("VLX_REGISTRY_ROOT"); });
        const std::wstring path = kAppKey + L"\\MainApp\\Locale";
        // Turns the outcome of a write into text that QCOMPARE can show: the message for a
        // SeriousError, a fixed text for another code or for no exception at all.
        const auto messageOf = [](const std::function<void()> &write) {
            try {
                write();
            } catch (const MyException &exception) {
                return exception.code == SeriousError.code ? exception.message : "wrong kind";
            }
            return std::string("nothing thrown");
        };
        // The two writers report different paths: the dword writer names the whole value path, the
        // text writer only the key, without "Locale".
        QCOMPARE(messageOf([&] { writeRegistryDword(RegistryHive::CurrentUser, path, 1); }),
                 std::string("Software\\Velmorworks\\VelmorineLive\\MainApp\\Locale"));
        QCOMPARE(messageOf([&] { writeRegistryString(RegistryHive::CurrentUser, path, L"x"); }),
                 std::string("Software\\Velmorworks\\VelmorineLive\\MainApp"));
        // Nothing to remove, nothing to save.
        QCOMPARE(messageOf([&] { deleteRegistryValue(RegistryHive::CurrentUser, path); }),
                 std::string("nothing thrown"));
        QVERIFY(readRegistryString(RegistryHive::CurrentUser, path, -1).empty());
        QVERIFY(!registryValueExists(RegistryHive::CurrentUser, path, -1));
    }

    // When parsing fails, the path must stay as it was and the hive must be CurrentUser, the value
    // that hiveNames() starts with.
    void hiveNames_data()
    {
        QTest::addColumn<std::wstring>("path");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<RegistryHive>("hive");
        QTest::addColumn<std::wstring>("rest");
        QTest::newRow("HKLM") << std::wstring(L"HKLM\\Software\\a") << true << RegistryHive::LocalMachine
                              << std::wstring(L"Software\\a");
        QTest::newRow("long machine name") << std::wstring(L"HKEY_LOCAL_MACHINE\\Software") << true
                                           << RegistryHive::LocalMachine << std::wstring(L"Software");
        // Only the hive and the separator after it are cut off; the doubled backslash further on
        // must survive, since it belongs to a value name.
        QTest::newRow("HKCU") << std::wstring(L"HKCU\\Software\\a\\\\b") << true << RegistryHive::CurrentUser
                              << std::wstring(L"Software\\a\\\\b");
        QTest::newRow("long user name") << std::wstring(L"HKEY_CURRENT_USER\\x") << true << RegistryHive::CurrentUser
                                        << std::wstring(L"x");
        QTest::newRow("other hive") << std::wstring(L"HKEY_USERS\\x") << false << RegistryHive::CurrentUser
                                    << std::wstring(L"HKEY_USERS\\x");
        // A known hive name alone is not enough: without a separator and a rest, the path is
        // refused.
        QTest::newRow("one piece") << std::wstring(L"HKLM") << false << RegistryHive::CurrentUser
                                   << std::wstring(L"HKLM");
    }
    void hiveNames()
    {
        QFETCH(std::wstring, path);
        QFETCH(bool, parsed);
        QFETCH(RegistryHive, hive);
        QFETCH(std::wstring, rest);
        RegistryHive found = RegistryHive::CurrentUser;
        // The path is both input and output: on success the hive name is removed from it in place,
        // so it is compared after the call.
        QCOMPARE(parseRegistryHive(found, path), parsed);
        QCOMPARE(found, hive);
        QCOMPARE(path, rest);
    }
};

// The macro supplies a main() with a QCoreApplication, so no display is needed. The moc output is
// included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(RegistryTest)
#include "tst_registry.moc"
