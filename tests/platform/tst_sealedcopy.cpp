#include "platform/SealedCopy.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const QByteArray kProgram = QByteArray("\x7f" "ELF", 4) + QByteArray(5000, 'p');
const QByteArray kScript = "#!/bin/sh\nexit 0\n" + QByteArray(5000, '#') + "\n";

// A source file in the folder holding `bytes`, opened read-only.
int openSource(const QTemporaryDir &folder, const QByteArray &bytes)
{
    const QString path = folder.filePath(QStringLiteral("source"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return -1;
    file.close();
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
}

// The names of copies' files in the folder, links included.
QStringList copiesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("copy-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char block[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got <= 0)
            return bytes;
        bytes.append(block, int(got));
        at += got;
    }
}

} // namespace

class TestSealedCopy final : public QObject
{
    Q_OBJECT

private slots:
    void copies_data();
    void copies();
    void overTheLimit_data();
    void overTheLimit();
    void leftovers();
};

// What a copy is held in, and what it holds: a program in memory; a script,
// which its interpreter reads by name, in a file of this user alone (0700,
// no ACL entries, even where the folder's default ACL would give some) that
// goes with the copy. The blocks handed over are the bytes copied.
void TestSealedCopy::copies_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("inMemory");
    QTest::newRow("program") << kProgram << true;
    QTest::newRow("script") << kScript << false;
}

void TestSealedCopy::copies()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, inMemory);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString folder = work.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(folder));
    const int set = QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-m"), QStringLiteral("d:u:65534:rwx"), folder});
    if (set < 0)
        QSKIP("setfacl (package acl) is missing");
    QVERIFY2(set == 0, "the file system takes no ACL");
    const int source = openSource(work, bytes);
    QVERIFY(source >= 0);

    QByteArray taken;
    {
        Platform::SealedCopy copy = Platform::SealedCopy::make(
            source, "copy", folder, 1 << 20, [&taken](const char *data, std::size_t length) { taken.append(data, int(length)); });
        ::close(source);
        QVERIFY2(copy.isValid(), qPrintable(copy.problem()));
        QCOMPARE(copy.inMemory(), inMemory);
        QCOMPARE(taken, bytes);
        QCOMPARE(readAll(copy.descriptor()), bytes);
        QCOMPARE(::write(copy.descriptor(), "x", 1), ssize_t(-1));
        const QStringList files = copiesIn(folder);
        QCOMPARE(files.size(), inMemory ? 0 : 1);
        if (!inMemory) {
            const QByteArray file = QFile::encodeName(folder + QLatin1Char('/') + files.first());
            struct stat info {};
            QCOMPARE(::lstat(file.constData(), &info), 0);
            QVERIFY(S_ISREG(info.st_mode));
            QCOMPARE(info.st_mode & 07777, mode_t(0700));
            QCOMPARE(info.st_uid, ::geteuid());
            QCOMPARE(::getxattr(file.constData(), "system.posix_acl_access", nullptr, 0), ssize_t(-1));
        }
    }
    QCOMPARE(copiesIn(folder), QStringList());
}

// More bytes than the limit are refused, whatever kind of copy they would
// make, and leave no file; exactly the limit is copied.
void TestSealedCopy::overTheLimit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("program") << kProgram;
    QTest::newRow("script") << kScript;
}

void TestSealedCopy::overTheLimit()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const int source = openSource(work, bytes);
    QVERIFY(source >= 0);
    const auto ignore = [](const char *, std::size_t) {};
    const Platform::SealedCopy refused = Platform::SealedCopy::make(source, "copy", work.path(), bytes.size() - 1, ignore);
    QVERIFY(!refused.isValid());
    QCOMPARE(refused.problem(), QStringLiteral("it is larger than %1 bytes").arg(bytes.size() - 1));
    QCOMPARE(copiesIn(work.path()), QStringList());
    const Platform::SealedCopy copied = Platform::SealedCopy::make(source, "copy", work.path(), bytes.size(), ignore);
    QVERIFY2(copied.isValid(), qPrintable(copied.problem()));
    ::close(source);
}

// A script still running when its wait ends keeps its file (it reads it, by
// its name too); the next start's sweep removes it, and a link of a copy's
// name (never what it leads to), and nothing else. The script ends once told
// to, or once the test's folder is gone.
void TestSealedCopy::leftovers()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString folder = work.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(folder));
    const QString stop = work.filePath(QStringLiteral("stop"));
    const QString started = work.filePath(QStringLiteral("started"));
    const int source =
        openSource(work, "#!/bin/sh\ntouch \"$2\"\nwhile [ -e \"$2\" ] && [ ! -e \"$1\" ]; do sleep 0.05; done\n");
    QVERIFY(source >= 0);
    {
        Platform::SealedCopy copy = Platform::SealedCopy::make(source, "copy", folder, 1 << 20, [](const char *, std::size_t) {});
        ::close(source);
        QVERIFY2(copy.isValid(), qPrintable(copy.problem()));
        const Platform::ProgramEnd end = copy.run({"waiter", stop.toStdString(), started.toStdString()}, 0);
        QCOMPARE(int(end.kind), int(Platform::ProgramEnd::Kind::StillRunning));
    }
    const auto finish = qScopeGuard([&] {
        QFile marker(stop);
        marker.open(QIODevice::WriteOnly);
    });
    QCOMPARE(copiesIn(folder).size(), 1);
    // Swept only once the script runs, as the next start comes after it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 30000);
    const QString target = work.filePath(QStringLiteral("target"));
    QFile(target).open(QIODevice::WriteOnly);
    QVERIFY(QFile::link(target, folder + QStringLiteral("/copy-link")));
    QFile(folder + QStringLiteral("/other")).open(QIODevice::WriteOnly);

    Platform::SealedCopy::removeLeftovers(folder);
    QCOMPARE(copiesIn(folder), QStringList());
    QVERIFY(QFile::exists(target));
    QVERIFY(QFile::exists(folder + QStringLiteral("/other")));
}

QTEST_MAIN(TestSealedCopy)
#include "tst_sealedcopy.moc"
