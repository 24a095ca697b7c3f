/*
 * Checks that front-end states whose names begin with "P2P" arrive in a StringMultimap through
 * Settings::getAllFEStates, stripped of that prefix. A test writes states through the shared
 * Settings instance or through a second process, calls getAllFEStates, and compares the map's
 * elements or the captured log lines. The call adds to the map it is given, so the map's earlier
 * content is part of the result. Since the Settings instance and the stores outlive a single test,
 * isolation rests on init() emptying the stores.
 */
#include "platform/RegistryStore.h"
#include "records/StringMultimap.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"

#include <QtTest>

using ClientRegistry::machineStore;
using ClientRegistry::userStore;
using Elements = StringMultimap::Elements;

// Lets the type travel through QTest::addColumn and QFETCH. The macro has to stand at global
// scope, before the first use of the type in a test.
Q_DECLARE_METATYPE(Elements)

class TestP2PSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QtTest runs this once before the tests; if initCrypto() fails, the test functions are
        // skipped.
        ClientStartup::applyIdentity();
        QVERIFY(ClientStartup::initCrypto());
    }

    // Runs before each data row as well, so a state set by one row cannot turn up in the next
    // row's map.
    void init()
    {
        ClientRegistry::clear();
    }

    // The states the page set (name, value, in order) and what the torrent
    // manager's map holds afterwards.
    void allStates_data()
    {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<Elements>("before");
        QTest::addColumn<Elements>("expected");
        // "Other" lacks the prefix and is left out; "P2PDown" loses its first three characters and
        // becomes "Down".
        QTest::newRow("one P2P state among others")
            << QStringList{"P2PDown", "5", "Other", "a"} << Elements() << Elements{{"Down", {"5"}}};
        // The collection matches the prefix by case, while the p2pUpdate signal tested in
        // tst_settings.cpp also fires for "p2p" names.
        QTest::newRow("lower-case prefix is not taken")
            << QStringList{"p2pDown", "5"} << Elements() << Elements();
        QTest::newRow("mixed-case prefix is not taken")
            << QStringList{"P2pDown", "5"} << Elements() << Elements();
        QTest::newRow("several, each under its name")
            << QStringList{"P2PMaxUpload", "100", "P2PDown", "5", "P2PEnabled", "true"} << Elements()
            << Elements{{"Down", {"5"}}, {"Enabled", {"true"}}, {"MaxUpload", {"100"}}};
        QTest::newRow("prefix alone gives the empty name")
            << QStringList{"P2P", "x"} << Elements() << Elements{{"", {"x"}}};
        // "Down" already holds "1", so adding "5" gives two values in that order; "Up" has no
        // matching state and keeps its "2".
        QTest::newRow("entries already there stay, values are added")
            << QStringList{"P2PDown", "5"} << Elements{{"Down", {"1"}}, {"Up", {"2"}}}
            << Elements{{"Down", {"1", "5"}}, {"Up", {"2"}}};
        // The map holds byte strings, so the expected name and value are spelled as UTF-8 bytes.
        QTest::newRow("UTF-8 names and values")
            << QStringList{QString::fromUtf8("P2PNom\xc3\xa9"), QString::fromUtf8("\xe2\x82\xac")} << Elements()
            << Elements{{"Nom\xc3\xa9", {"\xe2\x82\xac"}}};
        QTest::newRow("empty value") << QStringList{"P2PLimit", ""} << Elements() << Elements{{"Limit", {""}}};
    }
    void allStates()
    {
        QFETCH(QStringList, states);
        QFETCH(Elements, before);
        QFETCH(Elements, expected);
        // The list is read in pairs of name and value; the bound i + 1 keeps a name without a
        // value from reading past the end.
        for (int i = 0; i + 1 < states.size(); i += 2)
            Settings::instance()->setFEState(states.at(i), states.at(i + 1));
        StringMultimap map;
        for (const auto &element : before) {
            // An element can carry several values, and add() takes one at a time.
            for (const std::string &value : element.second)
                map.add(element.first, value);
        }
        Settings::instance()->getAllFEStates(map);
        QCOMPARE(map.elements(), expected);
        QVERIFY(map.children().empty());
    }

    // The size line counts every key of the store, with the machine-wide
    // fall-back, not only the P2P states; each P2P key is named.
    void logLines()
    {
        // Two states here and one machine-wide key below make the logged size 3, yet only P2PDown
        // gets a "Key:" line.
        Settings::instance()->setFEState(QStringLiteral("P2PDown"), QStringLiteral("5"));
        Settings::instance()->setFEState(QStringLiteral("Other"), QStringLiteral("a"));
        machineStore().setValue(QStringLiteral("InstallDir"), QStringLiteral("/opt/vlx"));
        machineStore().sync();
        LogCapture log;
        StringMultimap map;
        Settings::instance()->getAllFEStates(map);
        QCOMPARE(log.leveledMessages(QStringLiteral("Settings")),
                 (QStringList{"DEBUG getAllFEStates size: 3", "DEBUG Key: FrontEndSettings/P2PDown"}));
    }

    // The store is synced first: a state another process wrote is read.
    void statesOfAnotherProcess()
    {
        // This first read shows that the state is absent before the probe runs. It also leaves the
        // map empty, so reusing it below cannot produce a second value.
        StringMultimap map;
        Settings::instance()->getAllFEStates(map);
        QVERIFY(map.elements().empty());
        const ProcessFixtures::ProgramRun probe = ProcessFixtures::runToEnd(
            TestSupport::TestPrograms::path(QStringLiteral("settingsprobe")),
            {QStringLiteral("fe-state"), QStringLiteral("P2PUp"), QStringLiteral("9")});
        // Checked before the exit code, which says nothing about a program that did not run to its
        // end.
        QVERIFY(probe.finished);
        QCOMPARE(probe.exitCode, 0);
        Settings::instance()->getAllFEStates(map);
        QCOMPARE(map.elements(), (Elements{{"Up", {"9"}}}));
    }
};

// The class is defined in a .cpp file, so the generated moc code has to be included after it.
QTEST_MAIN(TestP2PSettings)
#include "tst_p2psettings.moc"
