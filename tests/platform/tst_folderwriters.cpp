#include "platform/FolderWriters.h"
#include "support/base/AclEntries.h"
#include "support/base/TestPrograms.h"

#include <QDir>
#include <QProcess>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Who may move a folder or put another in its place counts as a writer of it:
// the folders above it are looked at along the path as named and along the
// path its links lead to.
class TestFolderWriters final : public QObject
{
    Q_OBJECT

private slots:
    void foldersAbove_data();
    void foldersAbove();
    void defaultAcl_data();
    void defaultAcl();
    void linkOwners_data();
    void linkOwners();
    void userNamespace_data();
    void userNamespace();
};

void TestFolderWriters::foldersAbove_data()
{
    QTest::addColumn<QString>("named"); // the folder asked about, below the test's folder
    QTest::addColumn<QString>("open");  // the folder others may write in, "" for none
    QTest::addColumn<QString>("refusal"); // empty: no other writer; "<top>" is the test's folder
    QTest::newRow("private all the way") << "private/game" << "" << "";
    QTest::newRow("in a folder others may write") << "shared/game" << "shared"
                                                  << "the folder above it, <top>/shared: others may write in it";
    QTest::newRow("two levels below it") << "shared/sub/game" << "shared"
                                         << "the folder above it, <top>/shared: others may write in it";
    // shared/link -> private: others may replace the link.
    QTest::newRow("named through a link in it") << "shared/link/game" << "shared"
                                                << "the folder above it, <top>/shared: others may write in it";
    // private/link -> shared/sub: others may move what the link leads to.
    QTest::newRow("led there by a link") << "private/link/game" << "shared"
                                         << "the folder above it, <top>/shared: others may write in it";
    QTest::newRow("itself open to others") << "shared" << "shared" << "others may write in it";
}

void TestFolderWriters::foldersAbove()
{
    QFETCH(QString, named);
    QFETCH(QString, open);
    QFETCH(QString, refusal);
    QTemporaryDir top;
    QVERIFY(top.isValid());
    // Canonical, so that the reasons name the folders as the check finds them.
    const QString base = QDir(top.path()).canonicalPath();
    QVERIFY(QDir(base).mkpath(QStringLiteral("private/game")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("shared/sub/game")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("shared/game")));
    QVERIFY(QFile::link(base + QStringLiteral("/private"), base + QStringLiteral("/shared/link")));
    QVERIFY(QFile::link(base + QStringLiteral("/shared/sub"), base + QStringLiteral("/private/link")));
    for (const QString &folder : {QStringLiteral("private"), QStringLiteral("shared")})
        QCOMPARE(::chmod(QFile::encodeName(base + QLatin1Char('/') + folder).constData(), 0700), 0);
    if (!open.isEmpty())
        QCOMPARE(::chmod(QFile::encodeName(base + QLatin1Char('/') + open).constData(), 0777), 0);

    QCOMPARE(Platform::FolderWriters::otherWriters(base + QLatin1Char('/') + named),
             refusal.replace(QLatin1String("<top>"), base));
}

// A file made in the folder takes its default ACL's entries whatever mode
// its maker asks for: who they let write counts as a writer of the folder.
void TestFolderWriters::defaultAcl_data()
{
    QTest::addColumn<QString>("acl"); // setfacl's default entries
    QTest::addColumn<QString>("refusal");
    QTest::newRow("another user may write")
        << "u:65534:rwx" << "a default ACL entry lets user 65534 write in what is made in it";
    QTest::newRow("another user may read") << "u:65534:rx" << "";
    QTest::newRow("another user's write masked out") << "u:65534:rwx,m::rx" << "";
    QTest::newRow("others may write") << "o::rw" << "a default ACL entry lets others write in what is made in it";
}

void TestFolderWriters::defaultAcl()
{
    QFETCH(QString, acl);
    QFETCH(QString, refusal);
    if (::geteuid() != 0)
        QSKIP("the rows name user 65534 and need root");
    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QString folder = QDir(top.path()).canonicalPath() + QStringLiteral("/game");
    QVERIFY(QDir().mkdir(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const int set = QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-d"), QStringLiteral("-m"), acl, folder});
    if (set < 0)
        QSKIP("setfacl (package acl) is missing");
    QVERIFY2(set == 0, "the file system takes no ACL");

    QCOMPARE(Platform::FolderWriters::otherWriters(folder), refusal);
}

// The owner of a symbolic link on the way may point it elsewhere between the
// check and the use, even in a sticky folder whose other entries he cannot
// touch: a link of another user counts as his way in.
void TestFolderWriters::linkOwners_data()
{
    QTest::addColumn<QString>("named");      // below the test's folder
    QTest::addColumn<QString>("otherOwned"); // the link that user 65534 owns, "" for none
    QTest::addColumn<QString>("refusal");
    QTest::newRow("the superuser's link") << "sticky/first" << "" << "";
    QTest::newRow("another user's link") << "sticky/first" << "sticky/first"
                                         << "the link <top>/sticky/first on the way to it belongs to user 65534";
    // sticky/second -> private/hop -> private/game
    QTest::newRow("another user's link further on") << "sticky/second" << "private/hop"
                                                    << "the link <top>/private/hop on the way to it belongs to user 65534";
    QTest::newRow("another user's link below the folder's way") << "sticky/first" << "private/hop" << "";
}

void TestFolderWriters::linkOwners()
{
    QFETCH(QString, named);
    QFETCH(QString, otherOwned);
    QFETCH(QString, refusal);
    if (::geteuid() != 0)
        QSKIP("the rows give a link to user 65534 and need root");
    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QString base = QDir(top.path()).canonicalPath();
    QVERIFY(QDir(base).mkpath(QStringLiteral("private/game")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("sticky")));
    QCOMPARE(::chmod(QFile::encodeName(base + QStringLiteral("/private")).constData(), 0700), 0);
    // Sticky and group-writable: no one may replace another's entry in it.
    QCOMPARE(::chmod(QFile::encodeName(base + QStringLiteral("/sticky")).constData(), 01770), 0);
    QVERIFY(QFile::link(base + QStringLiteral("/private/game"), base + QStringLiteral("/sticky/first")));
    QVERIFY(QFile::link(base + QStringLiteral("/private/game"), base + QStringLiteral("/private/hop")));
    QVERIFY(QFile::link(QStringLiteral("../private/hop"), base + QStringLiteral("/sticky/second")));
    if (!otherOwned.isEmpty())
        QCOMPARE(::lchown(QFile::encodeName(base + QLatin1Char('/') + otherOwned).constData(), 65534, 65534), 0);

    QCOMPARE(Platform::FolderWriters::otherWriters(base + QLatin1Char('/') + named),
             refusal.replace(QLatin1String("<top>"), base));
}

// A user in a user namespace of his own (as scripts/run makes for a user who
// is not root, and as a container maps its user) sees every owner that the
// namespace does not map, the superuser's folders on the way among them, as
// the overflow id: who that is cannot be told, and it does not count. A user
// that the namespace maps does, and so does any user or group that write is
// granted to: the superuser needs none.
void TestFolderWriters::userNamespace_data()
{
    QTest::addColumn<QString>("map");     // "root": the user is 0 in it; "current": the user is himself
    QTest::addColumn<QString>("setting"); // what is done to the program's folder "game", "" for nothing
    QTest::addColumn<QString>("refusal"); // "accepted" when the program is taken; "<top>" is the test's folder
    for (const QString &map : {QStringLiteral("root"), QStringLiteral("current")}) {
        const auto row = [&map](const char *name) -> QTestData & {
            return QTest::addRow("%s, user mapped as %s", name, qPrintable(map)) << map;
        };
        row("own folder below the superuser's") << "" << "accepted";
        row("below a folder of a user the namespace maps")
            << "above of 40001" << "its folder <top>/other/game: the folder above it, <top>/other: it belongs to user 40001";
        row("an ACL entry lets a user the namespace maps write")
            << "u:40001:rwx" << "its folder <top>/other/game: an ACL entry lets user 40001 write in it";
        row("an ACL entry lets a user the namespace does not map write")
            << "u:40002:rwx"
            << "its folder <top>/other/game: an ACL entry lets user 4294967295 write in it and this user namespace "
               "does not map that user";
        row("a default ACL entry lets a user the namespace does not map write")
            << "d:u:40002:rwx"
            << "its folder <top>/other/game: a default ACL entry lets user 4294967295 write in what is made in it and "
               "this user namespace does not map that user";
        // nogroup, user nobody's group.
        row("a group the namespace does not map may write")
            << "group 65534"
            << "its folder <top>/other/game: its group 65534 may write in it and this user namespace does not map that group";
        row("an ACL entry lets a group the namespace does not map write")
            << "g:65534:rwx"
            << "its folder <top>/other/game: an ACL entry lets group 4294967295 write in it and this user namespace "
               "does not map that group";
    }
}

void TestFolderWriters::userNamespace()
{
    QFETCH(QString, map);
    QFETCH(QString, setting);
    QFETCH(QString, refusal);
    if (::geteuid() != 0)
        QSKIP("the rows make their ordinary users and need root");
    // The ordinary user, and another one the namespace maps; no account of
    // the machine's has these ids.
    constexpr uid_t kUser = 40000;
    constexpr uid_t kMappedUser = 40001;
    // The user finds the test's folder as a user finds his home: through
    // folders of the superuser's that he may enter.
    const QByteArray sandbox = qgetenv("VLX_TEST_SANDBOX");
    QCOMPARE(::chmod(sandbox.constData(), 0711), 0);
    const auto closeSandbox = qScopeGuard([&sandbox] { ::chmod(sandbox.constData(), 0700); });
    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QString base = QDir(top.path()).canonicalPath();
    QCOMPARE(::chmod(QFile::encodeName(base).constData(), 0711), 0);
    const QString other = base + QStringLiteral("/other");
    const QString game = other + QStringLiteral("/game");
    QVERIFY(QDir().mkpath(game));
    QCOMPARE(::chmod(QFile::encodeName(other).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(game).constData(), 0700), 0);
    const QString program = game + QStringLiteral("/setup");
    QFile file(program);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0);
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(program).constData(), 0700), 0);
    QCOMPARE(::chown(QFile::encodeName(game).constData(), kUser, kUser), 0);
    QCOMPARE(::chown(QFile::encodeName(program).constData(), kUser, kUser), 0);
    if (setting == QLatin1String("above of 40001")) {
        QCOMPARE(::chown(QFile::encodeName(other).constData(), kMappedUser, kMappedUser), 0);
    } else if (setting.startsWith(QLatin1String("group "))) {
        QCOMPARE(::chown(QFile::encodeName(game).constData(), kUser, setting.mid(6).toUInt()), 0);
        QCOMPARE(::chmod(QFile::encodeName(game).constData(), 0770), 0);
    } else if (!setting.isEmpty()) {
        VLX_SET_ACL((QStringList{QStringLiteral("-m"), setting, game}));
    }

    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QString::number(kUser), QStringLiteral("--map"), QString::number(kMappedUser), program};
    if (map == QLatin1String("current"))
        arguments.insert(1, QStringLiteral("--map-current-user"));
    probe.start(TestSupport::TestPrograms::path(QStringLiteral("namespace_programfile")), arguments);
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed(),
             refusal.replace(QLatin1String("<top>"), base));
}

QTEST_GUILESS_MAIN(TestFolderWriters)
#include "tst_folderwriters.moc"
