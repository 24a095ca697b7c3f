#include "platform/FolderWriters.h"

#include <QDir>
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

QTEST_GUILESS_MAIN(TestFolderWriters)
#include "tst_folderwriters.moc"
