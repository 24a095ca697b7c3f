/*
 * Tests how Install::redirectShortcut turns a game's desktop shortcut into one that starts the
 * client. The tests put .desktop files under the desktop folder, hand a Game the shortcut names
 * through a variant map, call redirectShortcut and read the files back. They pin down which link
 * is picked, which bytes may change, and when the call returns false. The tests share the desktop
 * path, found once in initTestCase, while init empties that folder before each test or data row.
 */
#include "catalogue/Game.h"
#include "install/Install.h"
#include "platform/AutostartEntry.h"
#include "support/base/TestSandbox.h"
#include "support/client/ClientSetUp.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Used both as the expected outcome and, in alreadyRedirected, as the input that must be
// recognised. The texts are compared whole, so order and spelling count.
const QStringList kArguments{QStringLiteral("-start"), QStringLiteral("velmorinelive://play/shortcut"),
                             QStringLiteral("-autostart")};

// The second group has an Exec of its own, so a rewrite that ignores group boundaries shows up. A
// failing QVERIFY here leaves this helper, not the test that called it; the failure is still
// recorded.
void writeLink(const QString &path, const QString &exec, const QString &icon = QStringLiteral("old-icon"))
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The two-argument arg() fills both places in one pass, so a percent sign inside exec is not
    // taken for a place marker.
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Game\nExec=%1\nIcon=%2\n\n"
                              "[Desktop Action Other]\nExec=other\n")
                   .arg(exec, icon)
                   .toUtf8());
}

// Opening follows a symbolic link, so this gives the target's content. A file that can't be opened
// gives an empty string, which fails the text checks in redirect.
QString readLink(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestInstallShortcuts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        m_desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        // With an empty path, m_desktop + "/game.desktop" would name a file in the root folder. A
        // failure here keeps the tests from running.
        QVERIFY(!m_desktop.isEmpty());
    }

    // Qt Test calls this before every data row too. Without it, the game.desktop left on the
    // desktop by the first row would be found in the "four levels below" row.
    void init()
    {
        QVERIFY(TestSupport::TestSandbox::removeFolder(m_desktop));
        QVERIFY(QDir().mkpath(m_desktop));
    }

    // Each row: the links to write (relative to the desktop), the names the
    // game lists, and which link is expected to be rewritten ("" for none).
    void redirect_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("rewritten");
        const QString deep4 = QStringLiteral("a/b/c/d/");
        QTest::newRow("on the desktop before a subfolder")
            << QStringList{"sub/game.desktop", "game.desktop"} << QStringList{"game.desktop"} << "game.desktop";
        // one.desktop comes first in the list but lies in a subfolder, so the desktop must be
        // tried for both names before the search goes deeper.
        QTest::newRow("first name on the desktop wins over a subfolder's")
            << QStringList{"sub/one.desktop", "two.desktop"} << QStringList{"one.desktop", "two.desktop"}
            << "two.desktop";
        QTest::newRow("four levels below") << QStringList{deep4 + "game.desktop"} << QStringList{"game.desktop"}
                                           << deep4 + "game.desktop";
        QTest::newRow("five levels below is not searched")
            << QStringList{deep4 + "e/game.desktop"} << QStringList{"game.desktop"} << "";
        QTest::newRow("no names") << QStringList{"game.desktop"} << QStringList{} << "";
        // The file does exist at that relative path, so what rules it out is the form of the name.
        QTest::newRow("a name that is a path is ignored")
            << QStringList{"sub/game.desktop"} << QStringList{"sub/game.desktop"} << "";
    }

    void redirect()
    {
        QFETCH(QStringList, links);
        QFETCH(QStringList, names);
        QFETCH(QString, rewritten);
        // The space makes sure that the whole program path reaches the Icon line, not just its
        // first word.
        const QString oldTarget = QStringLiteral("/opt/old game/game.bin");
        for (const QString &link : qAsConst(links))
            writeLink(m_desktop + QLatin1Char('/') + link, Platform::AutostartEntry::execLine(oldTarget, {}));

        Game game;
        game.readFromVariantMap(QStringLiteral("shortcut"),
                                {{QStringLiteral("installation"),
                                  QVariantMap{{QStringLiteral("shortcuts"), names}}}});
        Install install(&game);
        QCOMPARE(install.redirectShortcut(), !rewritten.isEmpty());

        for (const QString &link : qAsConst(links)) {
            const QString text = readLink(m_desktop + QLatin1Char('/') + link);
            // In a row that expects no rewrite, rewritten is empty and equals no link, so every
            // link must keep its old icon.
            if (link != rewritten) {
                QVERIFY2(text.contains(QStringLiteral("Icon=old-icon")), qPrintable(link));
                continue;
            }
            // The running program counts as the client, which here is the test binary itself.
            const QString exec = Platform::AutostartEntry::execLine(QCoreApplication::applicationFilePath(), kArguments);
            QVERIFY2(text.contains(QStringLiteral("\nExec=") + exec + QLatin1Char('\n')), qPrintable(text));
            // The icon becomes the program the shortcut used to start, replacing the old-icon that
            // was there.
            QVERIFY2(text.contains(QStringLiteral("\nIcon=") + oldTarget + QLatin1Char('\n')), qPrintable(text));
            // Other groups stay as they were.
            QVERIFY(text.contains(QStringLiteral("[Desktop Action Other]\nExec=other\n")));
        }
    }

    // Arguments already those of the client: left untouched, even with another target.
    void alreadyRedirected()
    {
        const QString path = m_desktop + QStringLiteral("/game.desktop");
        writeLink(path, Platform::AutostartEntry::execLine(QStringLiteral("/elsewhere/client"), kArguments));
        const QString before = readLink(path);
        Game game;
        game.readFromVariantMap(QStringLiteral("shortcut"),
                                {{QStringLiteral("installation"),
                                  QVariantMap{{QStringLiteral("shortcuts"), QStringList{"game.desktop"}}}}});
        Install install(&game);
        // True does not mean that something was written: a shortcut already in place counts as
        // success.
        QVERIFY(install.redirectShortcut());
        QCOMPARE(readLink(path), before);
    }

    // Only the Exec and Icon lines of the entry's group change; the keys are
    // read as the format reads them, and every other byte stays, also bytes
    // that are not UTF-8. {EXEC} stands for the client's Exec value.
    void rewriteKeepsEveryOtherByte_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // With no old command there is no program to take an icon from, so Icon stays and Exec
        // goes in right below the group header.
        QTest::newRow("no Exec line")
            << QByteArray("[Desktop Entry]\nType=Link\nName=Game\nIcon=game-icon\n")
            << QByteArray("[Desktop Entry]\nExec={EXEC}\nType=Link\nName=Game\nIcon=game-icon\n");
        // Both rewritten lines lose their blanks, and -x is not part of the icon path. Icon[de] is
        // a different key and stays.
        QTest::newRow("blanks around =")
            << QByteArray("[Desktop Entry]\nName=Game\n  Exec = /opt/game -x  \nIcon\t= old\nIcon[de]=alt\n")
            << QByteArray("[Desktop Entry]\nName=Game\nExec={EXEC}\nIcon=/opt/game\nIcon[de]=alt\n");
        // Exec is escaped twice, as a string value and as a quoted argument, Icon once. The four
        // backslashes in the file become two, then one in the real path, and are written as two in
        // Icon.
        QTest::newRow("escapes and other bytes")
            << QByteArray("# caf\xe9\n[Desktop Entry]\nName=Sp\xfc\xff\nExec=\"/opt/a\\tb\\rc\\\\\\\\d\xe9\" -old\n"
                          "Icon=old\n\n[Desktop Action Other]\nExec=other \xfe\n")
            << QByteArray("# caf\xe9\n[Desktop Entry]\nName=Sp\xfc\xff\nExec={EXEC}\nIcon=/opt/a\\tb\\rc\\\\d\xe9\n"
                          "\n[Desktop Action Other]\nExec=other \xfe\n");
        // The inserted Icon line takes over the file's \r\n, and the last line gains no line end.
        QTest::newRow("no Icon line, \\r\\n line ends, no end of line at the end")
            << QByteArray("[Desktop Entry]\r\nExec=/opt/game\r\nName=Game")
            << QByteArray("[Desktop Entry]\r\nIcon=/opt/game\r\nExec={EXEC}\r\nName=Game");
        QTest::newRow("a commented Exec is no key")
            << QByteArray("[Desktop Entry]\n#Exec=/opt/game\nIcon=mine\n")
            << QByteArray("[Desktop Entry]\nExec={EXEC}\n#Exec=/opt/game\nIcon=mine\n");
    }

    void rewriteKeepsEveryOtherByte()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        after.replace("{EXEC}",
                      Platform::AutostartEntry::execLine(QCoreApplication::applicationFilePath(), kArguments).toUtf8());
        const QString path = m_desktop + QStringLiteral("/game.desktop");
        QFile file(path);
        // Written raw, since writeLink goes through QString and could not carry bytes that are not
        // UTF-8.
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), qint64(before.size()));
        // Closing flushes the bytes before redirectShortcut reads them. The later open goes by
        // path and so meets the file renamed into place.
        file.close();
        Game game;
        game.readFromVariantMap(QStringLiteral("shortcut"),
                                {{QStringLiteral("installation"),
                                  QVariantMap{{QStringLiteral("shortcuts"), QStringList{"game.desktop"}}}}});
        Install install(&game);
        QVERIFY(install.redirectShortcut());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), after);
        // Written whole and renamed over the file: nothing is left beside it.
        QCOMPARE(QDir(m_desktop).entryList(QDir::Files | QDir::Hidden), QStringList{"game.desktop"});
    }

    // A shortcut that is a symbolic link is refused, and the file it points
    // to, beside the desktop, keeps its bytes.
    void linkedShortcutRefused()
    {
        const QString outside = m_workDir.filePath(QStringLiteral("outside.desktop"));
        writeLink(outside, Platform::AutostartEntry::execLine(QStringLiteral("/opt/old game/game.bin"), {}));
        const QString before = readLink(outside);
        const QString path = m_desktop + QStringLiteral("/game.desktop");
        QVERIFY(QFile::link(outside, path));
        Game game;
        game.readFromVariantMap(QStringLiteral("shortcut"),
                                {{QStringLiteral("installation"),
                                  QVariantMap{{QStringLiteral("shortcuts"), QStringList{"game.desktop"}}}}});
        Install install(&game);
        QVERIFY(!install.redirectShortcut());
        QCOMPARE(readLink(outside), before);
        // A rename over the path would have left a plain file here, even with the outside file
        // intact.
        QCOMPARE(QFileInfo(path).symLinkTarget(), outside);
        QCOMPARE(QDir(m_desktop).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"game.desktop"});
    }

private:
    QTemporaryDir m_workDir;
    QString m_desktop;
};

// Creates the application object before the tests run; applicationFilePath() needs it.
QTEST_MAIN(TestInstallShortcuts)
#include "tst_installshortcuts.moc"
