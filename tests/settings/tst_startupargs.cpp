/*
 * Feeds argument lists to StartupArgsMgr and checks both views it gives of them: the option map
 * behind has() and value(), and the getters for work folder, autostart, start game and game code.
 * Each row of the parse table is one command line that parse() runs on a fresh local store. The
 * last two tests go beyond a single parse: the text that the shared instance records in the user
 * settings, and which answers change when setArgs() follows a parse().
 */
#include "platform/RegistryStore.h"
#include "settings/ClientStartup.h"
#include "settings/StartupArgsMgr.h"
#include "support/registry/ClientRegistry.h"

#include <QtTest>

class TestStartupArgs : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once before the other slots, so the identity is applied before any store
    // parses or records anything.
    void initTestCase() { ClientStartup::applyIdentity(); }

    // options: key -> value that has() and value() must answer; absent: keys
    // that has() must deny.
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QString>("workDir");
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<QString>("startGame");
        QTest::addColumn<QString>("gameCode");

        // The program path is parsed like any other argument: its leading slash turns into a dash,
        // which gives the key -opt/vlx/vlx_client. A value is the raw next argument, and taking it
        // does not use it up, so /noautopatch is a value here and also a key of its own.
        QTest::newRow("launcher hand-over")
            << QStringList{"/opt/vlx/vlx_client", "/noautopatch", "-start", "Zephra"}
            << QVariantMap{{"-noautopatch", "-start"}, {"-start", "Zephra"}, {"-opt/vlx/vlx_client", "/noautopatch"}}
            << QStringList{"/noautopatch"} << "" << false << "Zephra" << "";
        QTest::newRow("option at the end")
            << QStringList{"vlx_client", "-first"} << QVariantMap{{"-first", ""}}
            << QStringList{"-start"} << "" << false << "" << "";
        // A repeated key keeps its last value: nothing follows the second -start, so an empty
        // value replaces Zephra.
        QTest::newRow("start twice, empty last")
            << QStringList{"vlx_client", "-start", "Zephra", "-start"} << QVariantMap{{"-start", ""}}
            << QStringList{} << "" << false << "" << "";
        QTest::newRow("option followed by option")
            << QStringList{"vlx_client", "-first", "-start", "Tidereach"}
            << QVariantMap{{"-first", "-start"}, {"-start", "Tidereach"}}
            << QStringList{} << "" << false << "Tidereach" << "";
        // Only the first equals sign splits, so the rest, Zephra=1, is the value.
        QTest::newRow("key=value with dash")
            << QStringList{"vlx_client", "-start=Zephra=1"} << QVariantMap{{"-start", "Zephra=1"}}
            << QStringList{} << "" << false << "Zephra=1" << "";
        // With an equals sign the slash is not turned into a dash: the key stays /start, and the
        // start game lookup does not find it.
        QTest::newRow("key=value with slash")
            << QStringList{"vlx_client", "/start=Zephra"} << QVariantMap{{"/start", "Zephra"}}
            << QStringList{"-start"} << "" << false << "" << "";
        // An argument that is empty or has nothing before its equals sign makes no key, while a
        // lone dash does.
        QTest::newRow("empty, leading = and lone dash")
            << QStringList{"vlx_client", "", "=x", "-"} << QVariantMap{{"-", ""}}
            << QStringList{"", "=x"} << "" << false << "" << "";
        QTest::newRow("option takes key=value")
            << QStringList{"vlx_client", "-bumprunning", "showurl=uninst"}
            << QVariantMap{{"-bumprunning", "showurl=uninst"}, {"showurl", "uninst"}}
            << QStringList{} << "" << false << "" << "";
        QTest::newRow("case matters")
            << QStringList{"vlx_client", "-NoAutoPatch"} << QVariantMap{{"-NoAutoPatch", ""}}
            << QStringList{"-noautopatch"} << "" << false << "" << "";
        QTest::newRow("workdir")
            << QStringList{"vlx_client", "-workdir", "/srv/vlx"} << QVariantMap{{"-workdir", "/srv/vlx"}}
            << QStringList{} << "/srv/vlx" << false << "" << "";
        // The option map takes /workdir as -workdir, but getWorkDir() stays empty: it goes by the
        // dash spelling of the argument, not by the map.
        QTest::newRow("workdir with slash")
            << QStringList{"vlx_client", "/workdir", "/srv/vlx"}
            << QVariantMap{{"-workdir", "/srv/vlx"}, {"-srv/vlx", ""}}
            << QStringList{} << "" << false << "" << "";
        QTest::newRow("workdir last") << QStringList{"vlx_client", "-workdir"} << QVariantMap{{"-workdir", ""}}
                                      << QStringList{} << "" << false << "" << "";
        // The first position belongs to the program name, so getWorkDir() passes over it although
        // the map has the key.
        QTest::newRow("workdir first") << QStringList{"-workdir", "/srv/vlx"} << QVariantMap{{"-workdir", "/srv/vlx"}}
                                       << QStringList{} << "" << false << "" << "";
        QTest::newRow("autostart") << QStringList{"vlx_client", "-autostart"} << QVariantMap{{"-autostart", ""}}
                                   << QStringList{} << "" << true << "" << "";
        QTest::newRow("autostart with slash") << QStringList{"vlx_client", "/autostart"} << QVariantMap{{"-autostart", ""}}
                                              << QStringList{} << "" << false << "" << "";
        // The title is found whatever its case, so lumenFALL gives Lumenfall. The code is the four
        // characters after the last underscore, AB12, without the extension.
        QTest::newRow("installer, backslashes")
            << QStringList{"vlx_client", "install=C:\\Downloads\\lumenFALL_Setup_AB12.exe"}
            << QVariantMap{{"install", "C:\\Downloads\\lumenFALL_Setup_AB12.exe"}}
            << QStringList{} << "" << false << "Lumenfall" << "AB12";
        QTest::newRow("installer, slashes")
            << QStringList{"vlx_client", "install=/home/u/Downloads/ECR_x1y2"} << QVariantMap{}
            << QStringList{} << "" << false << "Embercrown" << "x1y2";
        QTest::newRow("installer, unknown title")
            << QStringList{"vlx_client", "install=/tmp/Other_Setup_ABCD.exe"} << QVariantMap{}
            << QStringList{} << "" << false << "" << "ABCD";
        // The four characters after the underscore are A.B1; the dot leaves the code empty, but
        // the title is still found.
        QTest::newRow("installer, dot in code")
            << QStringList{"vlx_client", "install=/tmp/Zephra_A.B1"} << QVariantMap{}
            << QStringList{} << "" << false << "Zephra" << "";
        // Without an underscore the code comes from the start of the file name: Tidereach gives
        // Tide.
        QTest::newRow("installer, no underscore")
            << QStringList{"vlx_client", "install=/tmp/Tidereach"} << QVariantMap{}
            << QStringList{} << "" << false << "Tidereach" << "Tide";
        // Only the last path component counts. Zephra_x is a folder here, so there is no title,
        // and setup gives the code setu.
        QTest::newRow("installer, directory holds the title")
            << QStringList{"vlx_client", "install=/tmp/Zephra_x/setup"} << QVariantMap{}
            << QStringList{} << "" << false << "" << "setu";
        // A present -start wins over the installer's title even when its value is empty; the code
        // still comes from the installer name.
        QTest::newRow("empty start overrides installer")
            << QStringList{"vlx_client", "install=/tmp/Zephra_AB12", "-start"} << QVariantMap{{"-start", ""}}
            << QStringList{} << "" << false << "" << "AB12";
    }
    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(QVariantMap, options);
        QFETCH(QStringList, absent);
        QFETCH(QString, workDir);
        QFETCH(bool, autostart);
        QFETCH(QString, startGame);
        QFETCH(QString, gameCode);

        StartupArgsMgr store;
        // Set beforehand so that the last check below proves that parse() clears the flag.
        store.setStartGameStarted(true);
        store.parse(args);
        // Checks just the keys a row lists, so a row that is about the getters can leave the map
        // empty.
        for (auto it = options.cbegin(); it != options.cend(); ++it) {
            const std::string key = it.key().toStdString();
            QVERIFY2(store.has(key), qPrintable(it.key()));
            QCOMPARE(store.value(key), it.value().toString());
        }
        for (const QString &key : absent) {
            QVERIFY2(!store.has(key.toStdString()), qPrintable(key));
            QCOMPARE(store.value(key.toStdString()), QString());
        }
        QCOMPARE(store.getWorkDir(), workDir);
        QCOMPARE(store.isAutostart(), autostart);
        QCOMPARE(store.getStartGameId(), startGame);
        QCOMPARE(store.getStartGameCode(), gameCode);
        QVERIFY(!store.isStartGameStarted());
    }

    // The whole command line is recorded in the per-user settings.
    void recordsCommandLine()
    {
        StartupArgsMgr::instance()->parse({QStringLiteral("/opt/client/vlx_client"), QStringLiteral("-noautopatch")});
        QCOMPARE(StartupArgsMgr::instance(), StartupArgsMgr::instance());
        // Each argument is recorded in double quotes, with one space between them.
        QCOMPARE(ClientRegistry::userStore().value(QStringLiteral("MainApp/StartupArgs")).toString(),
                 QStringLiteral("\"/opt/client/vlx_client\" \"-noautopatch\""));
    }

    // setArgs() renews what isAutostart() reads and clears the started flag, but leaves the option
    // map of the last parse(): -start still answers Zephra, and -autostart gets no key.
    void setArgsKeepsOptions()
    {
        StartupArgsMgr store;
        store.parse({QStringLiteral("vlx_client"), QStringLiteral("-start"), QStringLiteral("Zephra")});
        store.setStartGameStarted(true);
        store.setArgs(QStringLiteral("vlx_client  -autostart"));
        QVERIFY(store.isAutostart());
        QVERIFY(!store.isStartGameStarted());
        QVERIFY(!store.has("-autostart"));
        QCOMPARE(store.getStartGameId(), QStringLiteral("Zephra"));
    }
};

QTEST_MAIN(TestStartupArgs)
#include "tst_startupargs.moc"
