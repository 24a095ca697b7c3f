/*
 * Checks that the private temporary folder is created under the user's cache folder with mode
 * 0700, and that a link or an opened folder already at its path is refused with a reason. Each
 * test first points XDG_CACHE_HOME at a temporary directory through useCache, then calls ensure
 * and compares the path or the problem text.
 */
#include "platform/PrivateTempFolder.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestPrivateTempFolder final : public QObject
{
    Q_OBJECT

private slots:
    void createdPrivateInTheCacheFolder();
    void oldSharedNameTakenByAnotherUser();
    void plantedLinkIsRefused();
    void openedFolderIsRefused();

private:
    // A cache folder of the test's own, as the user's ($XDG_CACHE_HOME).
    QString useCache(const QTemporaryDir &cache) const
    {
        // Must run before ensure. The variable is not put back, so each test sets its own.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        // For user id 1000 the name ends in vlx-temp-1000. The folder is only named here, not
        // made.
        return cache.path() + QStringLiteral("/vlx-temp-%1").arg(geteuid());
    }
};

void TestPrivateTempFolder::createdPrivateInTheCacheFolder()
{
    QTemporaryDir cache;
    const QString expected = useCache(cache);
    QString problem;
    const QString folder = Platform::PrivateTempFolder::ensure(&problem);
    QCOMPARE(folder, expected);
    QVERIFY(problem.isEmpty());
    struct stat info {};
    // lstat does not follow links, so a link to a folder would fail the check below.
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    // Found again as it is.
    QCOMPARE(Platform::PrivateTempFolder::ensure(), folder);
}

// The name the folder had in the shared temporary folder, taken first by
// another user (or opened to everybody where no other user can be made),
// stops nothing.
void TestPrivateTempFolder::oldSharedNameTakenByAnotherUser()
{
    QTemporaryDir shared;
    // The rows after this one make their folders in the sandbox's own again.
    const bool tempSet = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray sandboxTemp = qgetenv("TMPDIR");
    // tempSet is needed because qgetenv returns an empty array both for an unset and for an empty
    // variable. The saved value is captured by reference and so must be declared before the guard.
    const auto restoreTemp = qScopeGuard([tempSet, &sandboxTemp] {
        if (tempSet)
            qputenv("TMPDIR", sandboxTemp);
        else
            qunsetenv("TMPDIR");
    });
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    const QString taken = shared.path() + QStringLiteral("/vlx-temp-%1").arg(geteuid());
    QVERIFY(QDir().mkdir(taken));
    if (geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(taken).constData(), 65534, 65534), 0);
    else
        QCOMPARE(::chmod(QFile::encodeName(taken).constData(), 0777), 0);
    // Made after TMPDIR was changed, so it lies inside shared; being declared later, it is also
    // removed first.
    QTemporaryDir cache;
    const QString expected = useCache(cache);
    QCOMPARE(Platform::PrivateTempFolder::ensure(), expected);
}

void TestPrivateTempFolder::plantedLinkIsRefused()
{
    QTemporaryDir cache;
    QTemporaryDir elsewhere;
    // The target itself is private, so only the link can be the cause of the refusal.
    QVERIFY(QFile::setPermissions(elsewhere.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner));
    const QString expected = useCache(cache);
    QVERIFY(QFile::link(elsewhere.path(), expected));
    QString problem;
    QVERIFY(Platform::PrivateTempFolder::ensure(&problem).isEmpty());
    QCOMPARE(problem, QStringLiteral("'%1' is refused: not a folder").arg(expected));
}

void TestPrivateTempFolder::openedFolderIsRefused()
{
    QTemporaryDir cache;
    const QString folder = useCache(cache);
    QVERIFY(QDir().mkdir(folder));
    // Owner rights 7 plus read (4) and enter (1) for others give the 0705 in the expected message.
    // They are set explicitly because the mode after mkdir depends on the umask.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                              | QFileDevice::ExeOther));
    QString problem;
    QVERIFY(Platform::PrivateTempFolder::ensure(&problem).isEmpty());
    QCOMPARE(problem, QStringLiteral("'%1' is refused: open to group or others (mode 0705)").arg(folder));
}

QTEST_MAIN(TestPrivateTempFolder)
#include "tst_privatetempfolder.moc"
