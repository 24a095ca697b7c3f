/*
 * Checks how Platform opens regular files under a name that may be missing, a symbolic link or a
 * second name of another file, and how a replacement by exchanging names is undone. The tests work
 * in a temporary folder of their own, put "kept" or other known bytes in place, call the function
 * and then read the files back through QFile. Reading back under both names shows whether the old
 * content survived and where the new content went.
 */
#include "platform/FileAccess.h"
#include "platform/FileCreation.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>

#include <fcntl.h>

#include <unistd.h>

// Needed for the data columns that carry a FileOpening; it has to stand at global scope.
Q_DECLARE_METATYPE(Platform::FileOpening)

namespace {

// The file holds "kept" and is closed.
bool writeKept(QFile &file)
{
    // The text is four bytes long, the size that linkInPlaceOfTheFile() expects of the opened
    // file.
    const bool written = file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
    file.close();
    return written;
}

} // namespace

class TestFileAccess final : public QObject
{
    Q_OBJECT

private slots:
    void replaceStartsEmpty_data();
    void replaceStartsEmpty();
    void linkInPlaceOfTheFile_data();
    void linkInPlaceOfTheFile();
    void secondNameKeepsItsBytes_data();
    void secondNameKeepsItsBytes();
    void undoKeepsTheOldFile_data();
    void undoKeepsTheOldFile();
};

void TestFileAccess::replaceStartsEmpty_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("held");
    // A truncate marks the file as rewritten, and ext4 then writes the whole
    // new content out when it is closed: one that holds nothing is left
    // untouched, its modification time too.
    QTest::addColumn<bool>("untouched");
    QTest::newRow("missing") << false << QByteArray() << false;
    QTest::newRow("empty") << true << QByteArray() << true;
    QTest::newRow("holding bytes") << true << QByteArray("older and longer content") << false;
}

void TestFileAccess::replaceStartsEmpty()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, held);
    QFETCH(bool, untouched);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target.bin"));
    // A whole number of seconds far in the past: no fraction can get lost in the file system, and
    // a fresh modification time could not be mistaken for it.
    const QDateTime longAgo = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
    if (present) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(held), qint64(held.size()));
        QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
    }

    // Closes the file when a failing check leaves the function early; for a null pointer the
    // deleter is not called.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> opened(
        Platform::openRegularFile(QFile::encodeName(path).toStdString(), Platform::FileOpening::Replace),
        &std::fclose);
    QVERIFY(opened);
    // Measured before anything is written, so it is the opening itself that must have emptied the
    // file.
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    if (untouched)
        QCOMPARE(QFileInfo(path).lastModified().toUTC(), longAgo);
    QCOMPARE(std::fputs("new", opened.get()) >= 0, true);
    // Releasing the pointer first keeps the deleter from closing the file twice. The result
    // counts, because the buffered text may reach the file no sooner than here.
    QCOMPARE(std::fclose(opened.release()), 0);

    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("new"));
}

void TestFileAccess::linkInPlaceOfTheFile_data()
{
    QTest::addColumn<Platform::FileOpening>("opening");
    QTest::addColumn<bool>("followed");
    QTest::newRow("read") << Platform::FileOpening::Read << true;
    QTest::newRow("read, links refused") << Platform::FileOpening::ReadUnlinked << false;
    QTest::newRow("replace") << Platform::FileOpening::Replace << false;
    QTest::newRow("append") << Platform::FileOpening::Append << false;
}

// Only a plain read follows a link; every other opening fails with ELOOP
// and leaves the file the link points to as it was.
void TestFileAccess::linkInPlaceOfTheFile()
{
    QFETCH(Platform::FileOpening, opening);
    QFETCH(bool, followed);
    QTemporaryDir dir;
    const QString pointed = dir.filePath(QStringLiteral("pointed.txt"));
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    QFile file(pointed);
    QVERIFY(writeKept(file));
    QVERIFY(QFile::link(pointed, link));

    int error = 0;
    std::FILE *opened = Platform::openRegularFile(QFile::encodeName(link).toStdString(), opening, &error);
    QCOMPARE(opened != nullptr, followed);
    if (opened) {
        // Four bytes show that the opening led to the linked file and its content.
        QCOMPARE(Platform::openFileSize(opened), 4LL);
        std::fclose(opened);
    } else {
        QCOMPARE(error, ELOOP);
    }
    // Run for the refused openings too: a file truncated before the refusal would show up here as
    // empty.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("kept"));
}

// The read openings have no rows, since they write nothing that could reach the other name.
void TestFileAccess::secondNameKeepsItsBytes_data()
{
    QTest::addColumn<Platform::FileOpening>("opening");
    QTest::newRow("replace") << Platform::FileOpening::Replace;
    QTest::newRow("append") << Platform::FileOpening::Append;
}

// A file with another name (a hard link) is never written into: the writer
// gets a new, empty file of its own at its name, and the other name keeps
// every byte.
void TestFileAccess::secondNameKeepsItsBytes()
{
    QFETCH(Platform::FileOpening, opening);
    QTemporaryDir dir;
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    const QString path = dir.filePath(QStringLiteral("target.txt"));
    QFile file(other);
    QVERIFY(writeKept(file));
    // QFile::link() makes symbolic links on Unix, so the hard link comes from the POSIX call.
    QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);

    std::FILE *opened = Platform::openRegularFile(QFile::encodeName(path).toStdString(), opening);
    QVERIFY(opened);
    // Holds for appending as well: the new file does not start with a copy of the old bytes, so
    // the name ends up with "new" and not "keptnew".
    QCOMPARE(Platform::openFileSize(opened), 0LL);
    QVERIFY(std::fputs("new", opened) >= 0);
    QCOMPARE(std::fclose(opened), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("kept"));
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("new"));
}

void TestFileAccess::undoKeepsTheOldFile_data()
{
    QTest::addColumn<bool>("nameRemains");
    QTest::newRow("put back") << true;
    QTest::newRow("name gone meanwhile") << false;
}

// An exchange of names is undone only when the names go back; otherwise the
// old file stays under the replacement's name rather than being removed.
void TestFileAccess::undoKeepsTheOldFile()
{
    QFETCH(bool, nameRemains);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target.txt"));
    QFile file(path);
    QVERIFY(writeKept(file));
    // The replacement functions take the folder as a descriptor and the names relative to it.
    const int folder = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    const QByteArray name("target.txt");
    QByteArray temporaryName;
    const int fd = Platform::createReplacement(folder, name, false, &temporaryName);
    QVERIFY(fd >= 0);
    QVERIFY(Platform::writeAll(fd, "new", 3));
    // The new content is written and the descriptor closed before the file takes over the name.
    QVERIFY(Platform::closeFile(fd));
    const Platform::Replaced how = Platform::replaceFile(folder, temporaryName, name);
    // Other outcomes leave no old file under the temporary name, so there would be nothing to put
    // back.
    if (how != Platform::Replaced::KeepingOld) {
        ::close(folder);
        QSKIP("This file system cannot exchange names");
    }
    // After the exchange this name holds "new" and the temporary name holds "kept". Removing it
    // leaves the undo no partner to exchange with.
    if (!nameRemains)
        QVERIFY(QFile::remove(path));

    QCOMPARE(Platform::undoReplacement(folder, temporaryName, name, how), nameRemains);
    ::close(folder);
    // A successful undo brings "kept" back to target.txt; a failed one leaves it under the
    // temporary name.
    QFile old(nameRemains ? path : dir.filePath(QString::fromLocal8Bit(temporaryName)));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("kept"));
    // The temporary name must be gone after a successful undo, and "new" with it, but must remain
    // where it holds the last copy of the old content.
    QCOMPARE(QFileInfo::exists(dir.filePath(QString::fromLocal8Bit(temporaryName))), !nameRemains);
}

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestFileAccess)
#include "tst_fileaccess.moc"
