/*
 * Splits full registry key names into a hive and the path below it, one table row per spelling,
 * and checks that names without a supported hive or without a path give no result.
 */
#include "platform/RegistryKeyPath.h"

#include <QtTest>

using Hive = Platform::RegistryLocation::Hive;
using Platform::RegistryKeyPath;

class TestRegistryKeyPath : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("fullKey");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("hive");
        QTest::addColumn<QString>("keyPath");

        const int machine = int(Hive::LocalMachine);
        const int user = int(Hive::CurrentUser);
        QTest::newRow("machine") << "HKEY_LOCAL_MACHINE\\Software\\Velmorworks\\Zephra"
                                 << true << machine << "Software\\Velmorworks\\Zephra";
        QTest::newRow("user") << "HKEY_CURRENT_USER\\Software\\Org" << true << user
                              << "Software\\Org";
        // Only the hive's name is matched without regard to case; the path after it is returned as
        // written.
        QTest::newRow("hive ignores case") << "hkey_local_machine\\Software" << true << machine
                                           << "Software";
        // The first slash ends the hive's name, but those in the path are kept and not turned into
        // backslashes.
        QTest::newRow("slash separates") << "HKEY_CURRENT_USER/Software/Org" << true << user
                                         << "Software/Org";
        // From here on the rows are invalid, and their hive and path are mere fillers that parse()
        // does not compare.
        QTest::newRow("hive alone") << "HKEY_LOCAL_MACHINE" << false << machine << "";
        QTest::newRow("other root") << "HKEY_CLASSES_ROOT\\Software" << false << machine << "";
        QTest::newRow("short name") << "HKLM\\Software" << false << machine << "";
        QTest::newRow("no root") << "\\Software" << false << machine << "";
        QTest::newRow("empty") << "" << false << machine << "";
    }

    void parse()
    {
        QFETCH(QString, fullKey);
        QFETCH(bool, valid);
        QFETCH(int, hive);
        QFETCH(QString, keyPath);

        const auto parsed = RegistryKeyPath::parse(fullKey);
        QCOMPARE(parsed.has_value(), valid);
        // An invalid name leaves the optional empty, so it must not be dereferenced below.
        if (!valid)
            return;
        QCOMPARE(int(parsed->hive), hive);
        QCOMPARE(parsed->keyPath, keyPath);
    }
};

QTEST_MAIN(TestRegistryKeyPath)
#include "tst_registrykeypath.moc"
