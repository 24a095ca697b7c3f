#include "platform/PrivateTempFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestPrivateTempFolder final : public QObject
{
    Q_OBJECT

private slots:
    void createdPrivateBelowTmpdir();
    void plantedLinkIsRefused();
    void openedFolderIsRefused();

private:
    QString expectedPath(const QString &base) const
    {
        return base + QStringLiteral("/vlx-temp-%1").arg(geteuid());
    }
};

void TestPrivateTempFolder::createdPrivateBelowTmpdir()
{
    QTemporaryDir base;
    qputenv("TMPDIR", QFile::encodeName(base.path()));
    const QString folder = Platform::PrivateTempFolder::ensure();
    QCOMPARE(folder, expectedPath(base.path()));
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    // Found again as it is.
    QCOMPARE(Platform::PrivateTempFolder::ensure(), folder);
}

void TestPrivateTempFolder::plantedLinkIsRefused()
{
    QTemporaryDir base;
    QTemporaryDir elsewhere;
    QVERIFY(QFile::setPermissions(elsewhere.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner));
    qputenv("TMPDIR", QFile::encodeName(base.path()));
    QVERIFY(QFile::link(elsewhere.path(), expectedPath(base.path())));
    QVERIFY(Platform::PrivateTempFolder::ensure().isEmpty());
}

void TestPrivateTempFolder::openedFolderIsRefused()
{
    QTemporaryDir base;
    qputenv("TMPDIR", QFile::encodeName(base.path()));
    const QString folder = expectedPath(base.path());
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                              | QFileDevice::ExeOther));
    QVERIFY(Platform::PrivateTempFolder::ensure().isEmpty());
}

QTEST_MAIN(TestPrivateTempFolder)
#include "tst_privatetempfolder.moc"
