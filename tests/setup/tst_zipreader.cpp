/*
 * Tests the zip reader behind the Zip functions, the UnZipThread that drives it and the checksum
 * code they rely on. cases() builds a table of archives with expected outcomes, and extraction()
 * and thread() run the same rows, once through the reader directly and once through the worker
 * thread. The remaining tests build small archives of their own for lookups, held replacements,
 * passwords, memory and descriptor sources, and error texts. init() gives each test run an empty
 * current folder, which the relative paths in the tests rely on. The time zone is fixed before the
 * table is built, because DOS times in an archive carry no zone.
 */
#include "setup/UnZipThread.h"
#include "setup/ZipCrc.h"
#include "setup/ZipReader.h"
#include "support/http/PatternData.h"
#include "support/zip/UnZipRecorder.h"
#include "support/zip/ZipWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

// Central European time with its summer time, whatever the machine says.
const char kTimeZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// The writer's DOS time, 2021-07-04 13:45:30 in summer time, in UTC.
const QDateTime kDosTimeUtc(QDate(2021, 7, 4), QTime(11, 45, 30), Qt::UTC);
// 2020-09-13 12:26:40 UTC, far from the writer's DOS time in 2021, so a test can tell which of the
// two sources a file time came from.
constexpr qint32 kStampSeconds = 1600000000;
// The high byte 3 names Unix as the host in the zip format, which makes the upper 16 bits of the
// external attributes a Unix mode.
constexpr quint16 kUnixHost = 0x0314;

// One archive with what reading it must give.
struct Case
{
    // The finished file, with the damage already done or a prefix already added.
    QByteArray archive;
    // One size per entry in archive order, which thread() adds up to get the byte count of each
    // progress line.
    QList<quint32> packedSizes;
    // When this is not Success, extraction() stops after the open and thread() expects no
    // "started" line, so the lists below stay empty.
    ZipResult openResult = Zip::Success;
    // Per entry: "<cleaned name> <attributes in hex>", or "! <code>" when
    // getEntry refuses it.
    QStringList entries;
    // unzipToFile per entry.
    QList<ZipResult> results;
    // What the target folder holds afterwards (see tree()).
    QStringList files;
    // The thread: progress signals before the end, and its error text
    // ("%archive" for the archive's path) or none when it is done.
    int unpacked = 0;
    QString error;
    // The thread checks every name before it writes: it refuses the archive
    // with no progress and an untouched target where the reader alone has
    // extracted the entries before the faulty one. A failure later puts
    // back what the thread unpacked before it, so the target holds nothing
    // after any error.
    bool refusedBeforeWrites = false;
    // A file whose times are checked, with the expected write and access times.
    QString timedFile;
    QDateTime writeTime;
    QDateTime accessTime;
};

using Damage = std::function<void(QByteArray &, const ZipWriter &)>;

// Starts a Case with the archive's bytes. The writer is only at hand inside the callback, so the
// packed sizes are collected there, and the optional damage is applied to the bytes in the same
// place, where it can ask the writer for offsets. The expectations are left to the caller.
Case archiveOf(const QList<ZipWriterEntry> &entries, const QByteArray &comment = QByteArray(),
               const Damage &damage = Damage())
{
    Case result;
    result.archive = ZipWriter::archive(entries, comment, [&](QByteArray &bytes, const ZipWriter &writer) {
        for (int i = 0; i < entries.size(); ++i)
            result.packedSizes.append(writer.packedSize(i));
        // An empty std::function counts as false here; calling one would throw.
        if (damage)
            damage(bytes, writer);
    });
    return result;
}

// Overwrites two bytes in place, low byte first, as zip headers store numbers. The offset is not
// checked, so two bytes must exist there. It may be odd.
void put16(QByteArray &bytes, qint64 offset, quint16 value)
{
    qToLittleEndian(value, reinterpret_cast<uchar *>(bytes.data() + offset));
}

// Up to 24 bytes appear as text. Longer content becomes its size and the first 12 hex digits of
// its SHA-1, such as "100000 bytes " and the digits, which keeps the lists of a failed comparison
// readable.
QString describe(const QByteArray &content)
{
    if (content.size() <= 24)
        return QString::fromUtf8(content);
    return QStringLiteral("%1 bytes %2")
        .arg(content.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex().left(12)));
}

// "folder/" for a folder, "path=content" for a file, " (ro)" behind a file
// without write bits; sorted.
QStringList tree(const QString &root)
{
    QStringList result;
    // Hidden makes a forgotten temporary file visible even if its name begins with a dot, and
    // System includes links that lead nowhere.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            result.append(relative + QLatin1Char('/'));
            continue;
        }
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        struct stat status{};
        ::stat(QFile::encodeName(path).constData(), &status);
        // The mode bits are examined rather than whether this process may write, since root can
        // write to a file that has none of them.
        const bool readOnly = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        result.append(relative + QLatin1Char('=') + describe(file.readAll())
                      + (readOnly ? QStringLiteral(" (ro)") : QString()));
    }
    // A directory is listed in no fixed order. Expected lists must therefore be written in the
    // same plain string order, with a folder ahead of what it holds.
    result.sort();
    return result;
}

// Builds an extended timestamp block: the two letters, a 16-bit size, the flags and then 4 bytes
// per time. One time gives a size of 1 + 4 = 5 and 9 bytes in all. The flags say which times
// follow, and nothing here checks that they match the list.
QByteArray utStamp(quint8 flags, const QList<qint32> &seconds)
{
    QByteArray block("UT");
    const quint16 size = quint16(1 + 4 * seconds.size());
    block.append(char(size & 0xff)).append(char(size >> 8)).append(char(flags));
    for (const qint32 value : seconds) {
        uchar bytes[4];
        qToLittleEndian(value, bytes);
        block.append(reinterpret_cast<const char *>(bytes), 4);
    }
    return block;
}

// Method 0 keeps the content as it is inside the archive, so a test can find or damage a known
// byte of it.
ZipWriterEntry stored(const QByteArray &name, const QByteArray &content)
{
    ZipWriterEntry entry(name, content);
    entry.method = 0;
    return entry;
}

// The mode goes into the upper half of the attributes, so 0100444 ends up shifted by 16 bits. A
// name ending in a slash is a folder and gets no content.
ZipWriterEntry unixEntry(const QByteArray &name, quint32 mode)
{
    ZipWriterEntry entry(name, name.endsWith('/') ? QByteArray() : QByteArray("unix"));
    entry.versionMadeBy = kUnixHost;
    entry.externalAttributes = mode << 16;
    return entry;
}

// Only the attributes are set. The host stays the writer's default, so they are taken as DOS bits
// and not as a Unix mode.
ZipWriterEntry dosEntry(const QByteArray &name, quint32 attributes)
{
    ZipWriterEntry entry(name, "dos");
    entry.externalAttributes = attributes;
    return entry;
}

// Gives the same text on each call, and a shorter text is the start of a longer one. The running
// offset in each line keeps the lines from being identical. The last line is cut to meet the size
// exactly.
QByteArray textOf(int size)
{
    QByteArray text;
    while (text.size() < size)
        text += "The quick brown fox jumps over the lazy dog " + QByteArray::number(text.size()) + '\n';
    text.truncate(size);
    return text;
}

// The key of a case is also its row name and the name of its folder, so keys must be unique, as a
// second insert would replace the first, and they stay ASCII. Result codes are written as numbers,
// which pins the values themselves and not just the names in Zip.
QMap<QString, Case> cases()
{
    QMap<QString, Case> all;
    {
        // Several input chunks for each: text that deflates well, and
        // pattern bytes that do not.
        const QByteArray text = textOf(1 << 20);
        const QByteArray noise = TestSupport::PatternData::bytes(0, 100000);
        Case c = archiveOf({stored("readme.txt", "hello"), ZipWriterEntry("data/text.txt", text),
                            ZipWriterEntry("data/noise.bin", noise), stored("data/raw.bin", noise)});
        c.entries = QStringList{"readme.txt 0x20", "data/text.txt 0x20", "data/noise.bin 0x20", "data/raw.bin 0x20"};
        c.results = {0, 0, 0, 0};
        // Sorted as tree() sorts, not in archive order. The archive has no entry for "data/", so
        // extraction has to create that folder for the files in it.
        c.files = QStringList{"data/", "data/noise.bin=" + describe(noise), "data/raw.bin=" + describe(noise),
                              "data/text.txt=" + describe(text), "readme.txt=hello"};
        c.unpacked = 4;
        c.timedFile = QStringLiteral("readme.txt");
        // Without a timestamp block both times come from the DOS time of the entry.
        c.writeTime = kDosTimeUtc;
        c.accessTime = kDosTimeUtc;
        all.insert(QStringLiteral("stored and deflated"), c);
    }
    {
        // A deflated empty file is two bytes of deflate data; both kinds are
        // complete files with their times.
        Case c = archiveOf({stored("empty-stored", ""), ZipWriterEntry("empty-deflated", "")});
        c.entries = QStringList{"empty-stored 0x20", "empty-deflated 0x20"};
        c.results = {0, 0};
        c.files = QStringList{"empty-deflated=", "empty-stored="};
        c.unpacked = 2;
        c.timedFile = QStringLiteral("empty-deflated");
        c.writeTime = kDosTimeUtc;
        c.accessTime = kDosTimeUtc;
        all.insert(QStringLiteral("empty entries"), c);
    }
    {
        // "games/maps/" has no entry of its own and must appear as the parent of
        // "games/maps/deep/". Folder entries count as progress like files, which makes three
        // steps.
        Case c = archiveOf({ZipWriterEntry::folder("games/"), ZipWriterEntry::folder("games/maps/deep/"),
                            ZipWriterEntry("games/maps/m1.dat", "map")});
        c.entries = QStringList{"games/ 0x10", "games/maps/deep/ 0x10", "games/maps/m1.dat 0x20"};
        c.results = {0, 0, 0};
        c.files = QStringList{"games/", "games/maps/", "games/maps/deep/", "games/maps/m1.dat=map"};
        c.unpacked = 3;
        all.insert(QStringLiteral("folders"), c);
    }
    {
        Case c = archiveOf({ZipWriterEntry(u8"Grüße/Файл ✓.txt", "utf")});
        c.entries = QStringList{QStringLiteral("Grüße/Файл ✓.txt 0x20")};
        c.results = {0};
        c.files = QStringList{QStringLiteral("Grüße/"), QStringLiteral("Grüße/Файл ✓.txt=utf")};
        c.unpacked = 1;
        all.insert(QStringLiteral("UTF-8 names"), c);
    }
    {
        // Cleaning drops a drive, drops a leading slash and resolves a parent step that stays
        // inside. It leaves the backslash in "games\x.dat" alone; that one is split into folder
        // and file only when the target is written.
        Case c = archiveOf({ZipWriterEntry("C:\\games\\x.dat", "x"), ZipWriterEntry("/abs/y.dat", "y"),
                            ZipWriterEntry("data/../z.dat", "z"), ZipWriterEntry("D:/w.dat", "w")});
        c.entries = QStringList{"games\\x.dat 0x20", "abs/y.dat 0x20", "z.dat 0x20", "w.dat 0x20"};
        c.results = {0, 0, 0, 0};
        c.files = QStringList{"abs/", "abs/y.dat=y", "games/", "games/x.dat=x", "w.dat=w", "z.dat=z"};
        c.unpacked = 4;
        all.insert(QStringLiteral("drive prefixes and Windows separators"), c);
    }
    {
        // What the cleaning leaves of a/b/../../ is ../, which would lead out.
        Case c = archiveOf({ZipWriterEntry("ok.txt", "ok"), ZipWriterEntry("a/b/../../escape.txt", "out"),
                            ZipWriterEntry("..\\escape.txt", "out")});
        c.entries = QStringList{"ok.txt 0x20", "! 0x700", "! 0x700"};
        c.results = {0, 0x700, 0x700};
        c.files = QStringList{"ok.txt=ok"};
        // The reader on its own extracts entry 0 before it meets the first refused name. For the
        // thread this count is replaced by 0, and its error names index 1, the first entry with a
        // faulty name.
        c.unpacked = 1;
        c.error = QStringLiteral("could_not_get_zip_item1");
        c.refusedBeforeWrites = true;
        all.insert(QStringLiteral("parent steps"), c);
    }
    {
        ZipWriterEntry entry("stamped.txt", "time");
        // A foreign block of 4 bytes stands first, so the reader has to step over it by its length
        // to reach the timestamp. The length 8 is given because the data holds a zero byte, and
        // the literal is split so that "abcd" is not read as more digits of the \x00 escape.
        entry.localExtra = QByteArray("\xfe\xca\x04\x00" "abcd", 8) + utStamp(0x01, {kStampSeconds});
        Case c = archiveOf({entry});
        c.entries = QStringList{"stamped.txt 0x20"};
        c.results = {0};
        c.files = QStringList{"stamped.txt=time"};
        c.unpacked = 1;
        c.timedFile = QStringLiteral("stamped.txt");
        c.writeTime = QDateTime::fromSecsSinceEpoch(kStampSeconds, Qt::UTC);
        // The block carries no access time, so that one still comes from the DOS time.
        c.accessTime = kDosTimeUtc;
        all.insert(QStringLiteral("UT block with the write time only"), c);
    }
    {
        // 02:30 on the day summer time begins does not exist on the clock:
        // it is read as standard time (UTC+1).
        ZipWriterEntry entry("skipped-hour.txt", "dst");
        // The date sits in the upper 16 bits as years since 1980, month and day, the time in the
        // lower as hours and minutes: 30, 3 and 28 give 0x3C7C, 2 and 30 give 0x13C0. The seconds
        // stay 0.
        entry.dosDateTime = quint32((2010 - 1980) << 9 | 3 << 5 | 28) << 16 | quint32(2 << 11 | 30 << 5);
        Case c = archiveOf({entry});
        c.entries = QStringList{"skipped-hour.txt 0x20"};
        c.results = {0};
        c.files = QStringList{"skipped-hour.txt=dst"};
        c.unpacked = 1;
        c.timedFile = QStringLiteral("skipped-hour.txt");
        // 02:30 less the one hour of standard time is 01:30 UTC. Read as summer time it would have
        // been 00:30.
        c.writeTime = QDateTime(QDate(2010, 3, 28), QTime(1, 30), Qt::UTC);
        c.accessTime = c.writeTime;
        all.insert(QStringLiteral("time in the skipped hour"), c);
    }
    {
        Case c = archiveOf({unixEntry("u-writable", 0100644), unixEntry("u-readonly", 0100444),
                            unixEntry("u-dir/", 040755), dosEntry("d-readonly", 0x21), dosEntry("d-hidden", 0x22)});
        // For Unix entries a mode without write bits turns into 0x01 and a folder into 0x10, both
        // on top of 0x20. DOS attributes come back as they were stored.
        c.entries = QStringList{"u-writable 0x20", "u-readonly 0x21", "u-dir/ 0x30", "d-readonly 0x21", "d-hidden 0x22"};
        c.results = {0, 0, 0, 0, 0};
        // Of the attributes only the read-only bit reaches the disk, by taking away the write
        // bits. The hidden bit leaves "d-hidden" an ordinary file.
        c.files = QStringList{"d-hidden=dos", "d-readonly=dos (ro)", "u-dir/", "u-readonly=unix (ro)", "u-writable=unix"};
        c.unpacked = 5;
        all.insert(QStringLiteral("Unix and DOS attributes"), c);
    }
    {
        ZipWriterEntry entry("secret.txt", "classified");
        entry.password = "letmein";
        Case c = archiveOf({entry});
        c.entries = QStringList{"secret.txt 0x20"};
        // The name is not encrypted, so the lookup succeeds and only the extraction fails. The
        // thread's text holds the same code in decimal, 0x1000 being 4096.
        c.results = {0x1000};
        c.error = QStringLiteral("could_not_unzip_secret.txt_error_code_4096");
        all.insert(QStringLiteral("encrypted without password"), c);
    }
    {
        // The local header names another method than the central record.
        Case c = archiveOf({ZipWriterEntry("a.txt", "abc")}, QByteArray(),
                           [](QByteArray &bytes, const ZipWriter &writer) {
                               // Offset 8 of a local header is the compression method. 0 says
                               // stored, while the central record still says deflated.
                               put16(bytes, writer.localHeaderOffset(0) + 8, 0);
                           });
        c.entries = QStringList{"! 0x700"};
        c.results = {0x700};
        c.error = QStringLiteral("could_not_get_zip_item0");
        all.insert(QStringLiteral("header mismatch"), c);
    }
    {
        Case c = archiveOf({ZipWriterEntry("a.txt", "abc")}, QByteArray(),
                           [](QByteArray &bytes, const ZipWriter &writer) {
                               // Offset 8 of the end record is the number of entries on this disk.
                               // It becomes 2 while the total beside it stays 1, and the archive
                               // must be refused when it is opened.
                               put16(bytes, writer.endRecordOffset() + 8, 2);
                           });
        c.openResult = 0x200;
        c.error = QStringLiteral("could_not_open_zip_file_%archive");
        all.insert(QStringLiteral("unequal entry counts"), c);
    }
    {
        // The end record has 22 fixed bytes with the comment behind them, so it starts 40022 bytes
        // before the end of the file and the reader has to search that far back for it.
        Case c = archiveOf({ZipWriterEntry("a.txt", "abc")}, QByteArray(40000, 'c'));
        c.entries = QStringList{"a.txt 0x20"};
        c.results = {0};
        c.files = QStringList{"a.txt=abc"};
        c.unpacked = 1;
        all.insert(QStringLiteral("40000-byte comment"), c);
    }
    {
        Case c = archiveOf({ZipWriterEntry("a.txt", "abc"), stored("b/c.txt", "def")});
        // The bytes go in after the archive is finished, so the offsets recorded in it are now
        // 5002 too small and the reader has to work out the shift itself. The packed sizes do not
        // change, but the archive size the thread reports includes the prefix.
        c.archive.prepend(QByteArray("MZ") + TestSupport::PatternData::bytes(0, 5000));
        c.entries = QStringList{"a.txt 0x20", "b/c.txt 0x20"};
        c.results = {0, 0};
        c.files = QStringList{"a.txt=abc", "b/", "b/c.txt=def"};
        c.unpacked = 2;
        all.insert(QStringLiteral("self-extractor prefix"), c);
    }
    {
        // The stored CRC gives the damage away in either method.
        const auto flipped = [](const ZipWriterEntry &damaged, qint64 at) {
            // The damaged entry stands second, behind a sound one, so the case also shows what
            // becomes of an entry that was already extracted. The position counts from the start
            // of the entry's packed data.
            return archiveOf({ZipWriterEntry("good.txt", "fine"), damaged}, QByteArray(),
                             [at](QByteArray &bytes, const ZipWriter &writer) {
                                 const int offset = int(writer.dataOffset(1) + at);
                                 // Flips a single bit and leaves the length alone. In the stored
                                 // entry position 3 holds '3', 0x33, which becomes 0x13.
                                 bytes[offset] = char(bytes.at(offset) ^ 0x20);
                             });
        };
        Case c = flipped(stored("stored.bin", "0123456789"), 3);
        c.entries = QStringList{"good.txt 0x20", "stored.bin 0x20"};
        c.results = {0, 0x5000000};
        // A failed entry leaves nothing behind, not even its temporary file.
        c.files = QStringList{"good.txt=fine"};
        // The thread reports good.txt as progress before it fails, then takes the file back. The
        // list above therefore holds for the reader only.
        c.unpacked = 1;
        c.error = QStringLiteral("could_not_unzip_stored.bin_error_code_83886080ZR_FLATE");
        all.insert(QStringLiteral("flipped stored byte"), c);
        c = flipped(ZipWriterEntry("deflated.txt", textOf(5000)), 40);
        c.entries = QStringList{"good.txt 0x20", "deflated.txt 0x20"};
        c.results = {0, 0x5000000};
        c.files = QStringList{"good.txt=fine"};
        c.unpacked = 1;
        c.error = QStringLiteral("could_not_unzip_deflated.txt_error_code_83886080ZR_FLATE");
        all.insert(QStringLiteral("flipped deflated byte"), c);
    }
    {
        // The defaults of Case already fit: opening succeeds, nothing is extracted, and the thread
        // goes from "started" straight to "done".
        Case c = archiveOf({});
        all.insert(QStringLiteral("no entries"), c);
    }
    // The second file is just the signature of an end record, with none of the fields that must
    // follow it.
    for (const QByteArray &bytes : {QByteArray("just some text, no archive at all\n"), QByteArray("PK\x05\x06", 4)}) {
        Case c;
        c.archive = bytes;
        c.openResult = 0x200;
        c.error = QStringLiteral("could_not_open_zip_file_%archive");
        all.insert(bytes.size() == 4 ? QStringLiteral("4-byte file") : QStringLiteral("plain text"), c);
    }
    return all;
}

// The attributes are padded to two digits, so the expected strings must be too. For a refused
// entry only the code is given, since the rest of the info is not to be relied on.
QString describeEntry(ZipResult result, const ZipEntryInfo &entry)
{
    if (result != Zip::Success)
        return QStringLiteral("! 0x%1").arg(result, 0, 16);
    return QStringLiteral("%1 0x%2").arg(entry.name).arg(entry.attributes, 2, 16, QLatin1Char('0'));
}

} // namespace

class TestZipReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void extraction_data();
    void extraction();
    // The same rows mean the same folder names as in extraction(), so what that test left behind
    // has to be cleared by init() first.
    void thread_data() { extraction_data(); }
    void thread();

    void entryCountAndBounds();
    void lookupsInAnyOrder();
    void readOnlyFileInTheWay();
    void refusedRenamePutsTheBatchBack_data();
    void refusedRenamePutsTheBatchBack();
    void archiveThatIsNoRegularFile_data();
    void archiveThatIsNoRegularFile();
    void passwordOpensEncryptedEntry();
    void memoryExtraction();
    void descriptorSources();
    void findEntry();
    void absoluteAndNestedTargets();
    void resultTexts();
    void faultyHandles();
    void crcAsZlibComputesIt();

private:
    // The case's folder: the archive and the target folder beside it.
    QString caseFolder() const { return m_root.filePath(QString::fromLatin1(QTest::currentDataTag())); }
    QString writeArchive(const QByteArray &bytes, const QString &name = QStringLiteral("archive.zip"));

    QTemporaryDir m_root;
    // Filled once in initTestCase(), which Qt Test runs before it asks a data function for rows.
    QMap<QString, Case> m_cases;
};

void TestZipReader::initTestCase()
{
    // DOS times are read as local time, so the expected UTC values hold only in this zone. tzset()
    // makes the C library take up the new value at once.
    qputenv("TZ", kTimeZone);
    tzset();
    QVERIFY(m_root.isValid());
    m_cases = cases();
}

// Runs before each row of each test. A test with rows works in a folder named after the row, one
// without in a folder named after the function.
void TestZipReader::init()
{
    const QString folder = QTest::currentDataTag() ? caseFolder() : m_root.filePath(QTest::currentTestFunction());
    // Two tests can share a row name, and files left by the first would appear in the listings of
    // the second.
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    QDir::setCurrent(folder);
}

// Replaces an earlier file of that name in the current folder. The file is closed on return, so
// its content is complete when the reader opens it. A failed write gives an empty path.
QString TestZipReader::writeArchive(const QByteArray &bytes, const QString &name)
{
    const QString path = QDir::current().filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestZipReader::extraction_data()
{
    QTest::addColumn<QString>("name");
    for (auto it = m_cases.cbegin(); it != m_cases.cend(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.key();
}

// Goes through the archive the way a plain caller would: open, set the base folder, ask for the
// count, then look up and extract entry by entry. Entries that fail do not stop the loop, so each
// one's result is on record.
void TestZipReader::extraction()
{
    QFETCH(QString, name);
    const Case c = m_cases.value(name);
    const QString archive = writeArchive(c.archive);
    const QString target = QDir::current().filePath(QStringLiteral("target"));

    ZipHandle zip = Zip::openFile(archive);
    QCOMPARE(Zip::lastResult(), c.openResult);
    if (c.openResult != Zip::Success) {
        QVERIFY(!zip);
        return;
    }
    QVERIFY(Zip::isReaderHandle(zip));
    QCOMPARE(Zip::setBaseDirectory(zip, target), Zip::Success);
    ZipEntryInfo entry;
    // Index -1 asks for the archive as a whole and returns the number of entries in the index
    // field.
    QCOMPARE(Zip::getEntry(zip, -1, &entry), Zip::Success);
    QCOMPARE(entry.index, c.entries.size());
    QStringList entries;
    QList<ZipResult> results;
    for (int i = 0; i < entry.index; ++i) {
        ZipEntryInfo info;
        const ZipResult found = Zip::getEntry(zip, i, &info);
        entries.append(describeEntry(found, info));
        // Also called when the lookup was refused, because extraction has to refuse such an entry
        // by itself and not rely on the caller to skip it.
        results.append(Zip::unzipToFile(zip, i, info.name));
    }
    QCOMPARE(Zip::close(zip), Zip::Success);
    // Whole lists are compared after the loop, so a failure does not hide the results of later
    // entries.
    QCOMPARE(entries, c.entries);
    QCOMPARE(results, c.results);
    // Before the files are read, which moves their access times.
    if (!c.timedFile.isEmpty()) {
        const QFileInfo file(target + QLatin1Char('/') + c.timedFile);
        QCOMPARE(file.fileTime(QFileDevice::FileModificationTime).toUTC(), c.writeTime);
        QCOMPARE(file.fileTime(QFileDevice::FileAccessTime).toUTC(), c.accessTime);
    }
    QCOMPARE(tree(target), c.files);
    // Nothing lands beside the target folder.
    QStringList beside = QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // The case need not have created the target, as with an archive without entries; removing a
    // missing item from the list does no harm.
    beside.removeAll(QStringLiteral("target"));
    QCOMPARE(beside, QStringList{"archive.zip"});
}

// Builds the full list of recorder lines the case should produce, then runs the worker and
// compares. The order of the lines matters as much as their content.
void TestZipReader::thread()
{
    QFETCH(QString, name);
    const Case c = m_cases.value(name);
    const QString archive = writeArchive(c.archive);
    const QString target = QDir::current().filePath(QStringLiteral("target"));

    QStringList expected;
    const QString size = QString::number(c.archive.size());
    if (c.openResult == Zip::Success) {
        const int count = c.entries.size();
        expected.append(QStringLiteral("started %1 %2").arg(count).arg(size));
        qint64 bytes = 0;
        // The byte count adds up packed sizes while the total is the size of the archive file, so
        // headers keep it below the total even at the last entry. For the two empty entries,
        // packed to 0 and 2 bytes, the counts are 0 and then 2.
        for (int i = 0; i < (c.refusedBeforeWrites ? 0 : c.unpacked); ++i) {
            bytes += c.packedSizes.at(i);
            expected.append(QStringLiteral("progress %1 %2 %3 %4").arg(i + 1).arg(count).arg(bytes).arg(size));
        }
    }
    if (c.error.isEmpty()) {
        expected.append(QStringLiteral("done"));
    } else {
        expected.append(QStringLiteral("error ") + QString(c.error).replace(QStringLiteral("%archive"), archive));
        expected.append(QStringLiteral("failed"));
    }

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(archive, target);
    worker.start(QThread::InheritPriority);
    // The wait keeps this thread's event loop running, so events queued for it are delivered
    // meanwhile. A plain wait() would block that, and the worker does not finish by itself anyway.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 60000);
    QCOMPARE(recorder.lines(), expected);
    // The thread waits in its event loop until its owner lets it go.
    QVERIFY(worker.isRunning());
    worker.quit();
    // The worker lives on this stack, and a QThread must have finished before it is destroyed.
    QVERIFY(worker.wait(60000));
    // After an error the target must be empty, even where the case lists files for the reader
    // alone.
    if (c.openResult == Zip::Success)
        QCOMPARE(tree(target), c.error.isEmpty() ? c.files : QStringList());
    // Compared a second time to show that stopping the thread adds no late signal.
    QCOMPARE(recorder.lines(), expected);
}

void TestZipReader::entryCountAndBounds()
{
    ZipHandle empty = Zip::openFile(writeArchive(ZipWriter::archive({})));
    QVERIFY(empty);
    ZipEntryInfo entry;
    // Stale values, to show that the query for the count overwrites the whole entry and not just
    // the index.
    entry.index = 7;
    entry.name = QStringLiteral("left over");
    QCOMPARE(Zip::getEntry(empty, -1, &entry), Zip::Success);
    QCOMPARE(entry.index, 0);
    QVERIFY(entry.name.isEmpty());
    QCOMPARE(Zip::getEntry(empty, 0, &entry), Zip::FaultyArguments);
    QCOMPARE(Zip::close(empty), Zip::Success);

    ZipHandle zip = Zip::openFile(writeArchive(ZipWriter::archive({ZipWriterEntry("a", "1"), ZipWriterEntry("b", "2")})));
    QCOMPARE(Zip::getEntry(zip, 2, &entry), Zip::FaultyArguments);
    QCOMPARE(Zip::lastResult(), Zip::FaultyArguments);
    // Only -1 has a special meaning, and only for a lookup. unzipToFile refuses it like other
    // indexes out of range.
    QCOMPARE(Zip::getEntry(zip, -2, &entry), Zip::FaultyArguments);
    QCOMPARE(Zip::unzipToFile(zip, 2, QStringLiteral("x")), Zip::FaultyArguments);
    QCOMPARE(Zip::unzipToFile(zip, -1, QStringLiteral("x")), Zip::FaultyArguments);
    QCOMPARE(Zip::getEntry(zip, 1, &entry), Zip::Success);
    QCOMPARE(entry.index, 1);
    QCOMPARE(entry.name, QStringLiteral("b"));
    // One byte deflates to 3 header bits, 8 bits for the letter and 7 for the end mark, 18 bits in
    // all, which fill 3 bytes.
    QCOMPARE(entry.packedSize, qint32(3));
    QCOMPARE(entry.unpackedSize, qint32(1));
    QCOMPARE(Zip::close(zip), Zip::Success);
    QVERIFY(!QFileInfo::exists(QStringLiteral("x")));
}

// Going back restarts the walk at the first entry; the records are the same.
void TestZipReader::lookupsInAnyOrder()
{
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < 7; ++i) {
        ZipWriterEntry entry("file" + QByteArray::number(i), textOf(100 * (i + 1)));
        // Each entry gets its own size and its own stamp, one second apart, so a record taken from
        // a neighbour shows up.
        entry.localExtra = utStamp(0x01, {kStampSeconds + i});
        entries.append(entry);
    }
    ZipHandle zip = Zip::openFile(writeArchive(ZipWriter::archive(entries)));
    QVERIFY(zip);
    QList<ZipEntryInfo> inOrder;
    for (int i = 0; i < 7; ++i) {
        ZipEntryInfo entry;
        QCOMPARE(Zip::getEntry(zip, i, &entry), Zip::Success);
        inOrder.append(entry);
    }
    // The loop before ended at entry 6, so this order mixes steps back with steps forward, visits
    // 5 twice and includes the first and the last entry.
    for (const int i : {5, 2, 5, 0, 6}) {
        ZipEntryInfo entry;
        QCOMPARE(Zip::getEntry(zip, i, &entry), Zip::Success);
        QCOMPARE(entry.index, i);
        QCOMPARE(entry.name, inOrder.at(i).name);
        QCOMPARE(entry.packedSize, inOrder.at(i).packedSize);
        QCOMPARE(entry.unpackedSize, qint32(100 * (i + 1)));
        QCOMPARE(entry.writeTime, inOrder.at(i).writeTime);
        // Guards against stamps that are equal for all entries, which would let the comparison
        // above pass without proving anything.
        QVERIFY(entry.writeTime != inOrder.at(i == 0 ? 1 : 0).writeTime);
    }
    // Extracting behind a lookup of a later entry still takes the right data.
    ZipEntryInfo later;
    QCOMPARE(Zip::getEntry(zip, 6, &later), Zip::Success);
    QCOMPARE(Zip::unzipToFile(zip, 3, QStringLiteral("three")), Zip::Success);
    QFile three(QStringLiteral("three"));
    QVERIFY(three.open(QIODevice::ReadOnly));
    QCOMPARE(three.readAll(), textOf(400));
    QCOMPARE(Zip::close(zip), Zip::Success);
}

void TestZipReader::readOnlyFileInTheWay()
{
    ZipHandle zip = Zip::openFile(writeArchive(ZipWriter::archive({ZipWriterEntry("kept.txt", "new")})));
    QVERIFY(zip);
    {
        // The inner block closes the file, so "old" is written out before the permissions change.
        QFile old(QStringLiteral("kept.txt"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    QVERIFY(QFile::setPermissions(QStringLiteral("kept.txt"), QFile::ReadOwner | QFile::ReadGroup));
    QCOMPARE(Zip::unzipToFile(zip, 0, QStringLiteral("kept.txt")), Zip::CannotOpenFile);
    QVERIFY(tree(QDir::currentPath()).contains(QStringLiteral("kept.txt=old (ro)")));
    // A symbolic link in the way is not followed.
    QVERIFY(QFile::link(QStringLiteral("elsewhere.txt"), QStringLiteral("link.txt")));
    // The link leads to a file that does not exist. Writing through it would create elsewhere.txt,
    // which the next check rules out.
    QCOMPARE(Zip::unzipToFile(zip, 0, QStringLiteral("link.txt")), Zip::CannotOpenFile);
    QVERIFY(!QFileInfo::exists(QStringLiteral("elsewhere.txt")));
    QCOMPARE(Zip::close(zip), Zip::Success);
}

// Held files whose batch meets a rename refused part-way (an immutable file,
// which even root cannot replace): the files renamed in before it get their
// old selves back, a file the batch made is removed again, no temporary
// name is left, and the refused entry is named.
void TestZipReader::refusedRenamePutsTheBatchBack_data()
{
    // The names are the entries in archive order, the existing ones the files that are there
    // beforehand. t.bin always exists as well, since it is the file made immutable.
    QTest::addColumn<QByteArrayList>("names");
    QTest::addColumn<QByteArrayList>("existing");
    QTest::newRow("in the middle") << QByteArrayList{"f1.bin", "t.bin", "f2.bin"} << QByteArrayList{"f1.bin", "f2.bin"};
    QTest::newRow("last, in folders") << QByteArrayList{"a/f1.bin", "b/f2.bin", "t.bin"}
                                      << QByteArrayList{"a/f1.bin", "b/f2.bin"};
    QTest::newRow("a new file before it") << QByteArrayList{"made.bin", "f1.bin", "t.bin"} << QByteArrayList{"f1.bin"};
    // The second f1.bin replaces what the first has just put there, so undoing the batch must lead
    // back to the file from before the batch and not to "new 0".
    QTest::newRow("one name twice before it") << QByteArrayList{"f1.bin", "f1.bin", "t.bin"} << QByteArrayList{"f1.bin"};
}

void TestZipReader::refusedRenamePutsTheBatchBack()
{
    QFETCH(QByteArrayList, names);
    QFETCH(QByteArrayList, existing);
    const QString folder = QDir::currentPath();
    for (const QByteArray &name : existing + QByteArrayList{"t.bin"}) {
        QVERIFY(QDir().mkpath(QFileInfo(QFile::decodeName(name)).path()));
        QFile old(QFile::decodeName(name));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old " + name);
    }
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < names.size(); ++i)
        entries.append(ZipWriterEntry(names.at(i), "new " + QByteArray::number(i)));
    // Kept in the parent folder, so that the listings before and after hold only the files of the
    // batch.
    const QString archive = writeArchive(ZipWriter::archive(entries), QStringLiteral("../refused.zip"));
    const QStringList before = tree(folder);
    const QString immutable = QStringLiteral("t.bin");
    // Set up before the attribute is, so it is taken off again on a skip or a failed check too. An
    // immutable file could not be removed by the cleanup.
    const auto takeOff = qScopeGuard([&immutable] { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), immutable}); });
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), immutable}) != 0)
        QSKIP("the file system or the sandbox takes no immutable attribute here");

    ZipHandle zip = Zip::openFile(archive);
    QVERIFY(zip);
    QCOMPARE(Zip::holdReplacements(zip), Zip::Success);
    // While replacements are held, extracting t.bin succeeds as well. The refusal comes only when
    // the commit renames the files into place.
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(Zip::unzipToFile(zip, i, QFile::decodeName(names.at(i))), Zip::Success);
    QCOMPARE(Zip::commitReplacements(zip), Zip::WriteFailed);
    int refused = -1;
    QCOMPARE(Zip::refusedEntry(zip, &refused), Zip::Success);
    // The index counts entries of the archive: 1 in the first row, 2 in the others.
    QCOMPARE(refused, int(names.indexOf("t.bin")));
    QCOMPARE(tree(folder), before);
    // The next batch starts afresh.
    QCOMPARE(Zip::commitReplacements(zip), Zip::Success);
    QCOMPARE(Zip::refusedEntry(zip, &refused), Zip::Success);
    QCOMPARE(refused, -1);
    QCOMPARE(Zip::close(zip), Zip::Success);
}

// An archive name that is a FIFO or a folder is refused at once: the open
// of a FIFO would wait for a writer for good.
void TestZipReader::archiveThatIsNoRegularFile_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO") << true;
    QTest::newRow("folder") << false;
}

void TestZipReader::archiveThatIsNoRegularFile()
{
    QFETCH(bool, fifo);
    const QString name = QDir::current().filePath(QStringLiteral("archive.zip"));
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkdir(name));
    std::atomic<bool> ended{false};
    // Starts as true, so the check at the end can pass only if the open came back with no handle.
    std::atomic<bool> opened{true};
    // The open runs on a thread of its own because it might never return, and a test stuck in it
    // could not report that.
    std::thread opener([&] {
        ZipHandle zip = Zip::openFile(name);
        opened = zip != nullptr;
        if (zip)
            Zip::close(zip);
        ended = true;
    });
    const bool endedInTime = QTest::qWaitFor([&ended] { return ended.load(); }, 5000);
    if (!endedInTime) {
        // Lets the waiting open go before the test ends.
        QFile writer(name);
        writer.open(QIODevice::WriteOnly);
    }
    // Must come before the first check that can leave the function: the thread uses local
    // variables by reference, and destroying a std::thread that was not joined ends the program.
    opener.join();
    QVERIFY(endedInTime);
    QVERIFY(!opened);
    // The open ran on another thread, so this also expects the last result to be shared and not
    // kept per thread.
    QCOMPARE(Zip::lastResult(), Zip::CannotOpenFile);
}

void TestZipReader::passwordOpensEncryptedEntry()
{
    const QByteArray text = textOf(70000);
    ZipWriterEntry deflated("deflated.txt", text);
    deflated.password = "letmein";
    ZipWriterEntry plain = stored("stored.txt", "plain secret");
    plain.password = "letmein";
    const QString archive = writeArchive(ZipWriter::archive({deflated, plain}));
    // The password belongs to the handle and serves both entries, the deflated and the stored one.
    ZipHandle zip = Zip::openFile(archive, "letmein");
    QVERIFY(zip);
    QCOMPARE(Zip::unzipToFile(zip, 0, QStringLiteral("deflated.txt")), Zip::Success);
    QCOMPARE(Zip::unzipToFile(zip, 1, QStringLiteral("stored.txt")), Zip::Success);
    QCOMPARE(Zip::close(zip), Zip::Success);
    QFile deflatedFile(QStringLiteral("deflated.txt"));
    QVERIFY(deflatedFile.open(QIODevice::ReadOnly));
    QCOMPARE(deflatedFile.readAll(), text);
    QFile storedFile(QStringLiteral("stored.txt"));
    QVERIFY(storedFile.open(QIODevice::ReadOnly));
    QCOMPARE(storedFile.readAll(), QByteArray("plain secret"));

    // Opening does not test the password. A wrong one is reported when an entry is extracted.
    zip = Zip::openFile(archive, "wrong");
    QVERIFY(zip);
    QCOMPARE(Zip::unzipToFile(zip, 1, QStringLiteral("wrong.txt")), Zip::PasswordRequired);
    QCOMPARE(Zip::close(zip), Zip::Success);
}

void TestZipReader::memoryExtraction()
{
    const QByteArray text = textOf(50000);
    const QByteArray bytes = ZipWriter::archive({ZipWriterEntry("text", text), stored("empty", ""),
                                                 stored("short", "0123456789")});
    ZipHandle zip = Zip::openMemory(bytes.constData(), bytes.size());
    QVERIFY(zip);
    QByteArray out;
    char piece[4096];
    ZipResult result;
    // MoreData means the buffer was filled and the entry goes on. 50000 bytes give 12 full pieces
    // of 4096, 49152 in all, and the call that returns Success delivers the remaining 848.
    while ((result = Zip::unzipToMemory(zip, 0, piece, sizeof piece)) == Zip::MoreData)
        out.append(piece, sizeof piece);
    QCOMPARE(result, Zip::Success);
    // The call does not return how much it wrote, so the length of the last piece follows from the
    // known size of the text.
    out.append(piece, text.size() - out.size());
    QCOMPARE(out, text);
    // The entry is over: one more call delivers nothing and ends it.
    QCOMPARE(Zip::unzipToMemory(zip, 0, piece, sizeof piece), Zip::Success);
    QCOMPARE(Zip::unzipToMemory(zip, 1, piece, sizeof piece), Zip::Success);
    // Another index starts over; switching back starts the first again.
    QCOMPARE(Zip::unzipToMemory(zip, 2, piece, 4), Zip::MoreData);
    QCOMPARE(QByteArray(piece, 4), QByteArray("0123"));
    QCOMPARE(Zip::unzipToMemory(zip, 0, piece, 10), Zip::MoreData);
    QCOMPARE(QByteArray(piece, 10), text.left(10));
    QCOMPARE(Zip::unzipToMemory(zip, 2, piece, 100), Zip::Success);
    QCOMPARE(QByteArray(piece, 10), QByteArray("0123456789"));
    QCOMPARE(Zip::unzipToMemory(zip, 3, piece, 100), Zip::FaultyArguments);
    QCOMPARE(Zip::close(zip), Zip::Success);

    QByteArray damaged = bytes;
    // The content can be found in the archive because this entry is stored and not deflated.
    damaged[damaged.indexOf("0123456789")] = 'X';
    zip = Zip::openMemory(damaged.constData(), damaged.size());
    // The buffer holds the whole entry, so its end and with it the checksum is reached in a single
    // call.
    QCOMPARE(Zip::unzipToMemory(zip, 2, piece, 100), Zip::FlateError);
    QCOMPARE(Zip::close(zip), Zip::Success);
}

// A descriptor is read from its position on (an archive behind other data)
// and never closed; a pipe cannot be read as an archive.
void TestZipReader::descriptorSources()
{
    const QByteArray archive = ZipWriter::archive({ZipWriterEntry("inner.txt", "inside"), ZipWriterEntry::folder("dir/")});
    const QString path = writeArchive(QByteArray(1000, 'p') + archive, QStringLiteral("embedded.bin"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The archive starts at byte 1000. The position of the descriptor is what tells the reader so;
    // there is no argument for it.
    QCOMPARE(::lseek(fd, 1000, SEEK_SET), off_t(1000));
    ZipHandle zip = Zip::openHandle(fd);
    QVERIFY(zip);
    const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(out >= 0);
    QCOMPARE(::write(out, "head:", 5), ssize_t(5));
    QCOMPARE(Zip::unzipToHandle(zip, 0, out), Zip::Success);
    // A folder entry writes nothing to the descriptor and creates no folder, as the checks below
    // confirm.
    QCOMPARE(Zip::unzipToHandle(zip, 1, out), Zip::Success);
    QCOMPARE(Zip::close(zip), Zip::Success);
    // fcntl fails on a closed descriptor, so this shows that closing the handle left the caller's
    // descriptor open.
    QVERIFY(::fcntl(fd, F_GETFD) != -1);
    // Landing right behind "inside" shows that output goes to the descriptor's current position
    // and that this one stays open too.
    QCOMPARE(::write(out, ":tail", 5), ssize_t(5));
    ::close(out);
    ::close(fd);
    QFile written(QStringLiteral("out.txt"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("head:inside:tail"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("dir")));

    // An archive is read from its end, which needs seeking, and a pipe has no position to seek to.
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    QVERIFY(!Zip::openHandle(pipeEnds[0]));
    QCOMPARE(Zip::lastResult(), Zip::Unseekable);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

void TestZipReader::findEntry()
{
    const QByteArray bytes = ZipWriter::archive({ZipWriterEntry("Data/One.txt", "1"), ZipWriterEntry("C:\\two.txt", "2"),
                                                 ZipWriterEntry(u8"Ünï.txt", "3")});
    ZipHandle zip = Zip::openMemory(bytes.constData(), bytes.size());
    int index = 9;
    ZipEntryInfo entry;
    // Stored names are compared before any cleaning.
    QCOMPARE(Zip::findEntry(zip, QStringLiteral("C:\\two.txt"), false, &index, &entry), Zip::Success);
    QCOMPARE(index, 1);
    // The search compares the stored name, but the entry it returns carries the cleaned one, as
    // getEntry gives it.
    QCOMPARE(entry.name, QStringLiteral("two.txt"));
    QCOMPARE(Zip::findEntry(zip, QStringLiteral("data/one.TXT"), true, &index, &entry), Zip::Success);
    QCOMPARE(index, 0);
    QCOMPARE(Zip::findEntry(zip, QStringLiteral("data/one.TXT"), false, &index, &entry), Zip::NotFound);
    // A miss resets both outputs to -1, so the index of the previous hit does not linger.
    QCOMPARE(index, -1);
    QCOMPARE(entry.index, -1);
    // Only ASCII letters fold.
    QCOMPARE(Zip::findEntry(zip, QStringLiteral("ünï.txt"), true, &index, &entry), Zip::NotFound);
    QCOMPARE(Zip::findEntry(zip, QStringLiteral("Ünï.txt"), false, &index, &entry), Zip::Success);
    QCOMPARE(index, 2);
    QCOMPARE(Zip::close(zip), Zip::Success);
}

// Targets are the caller's: an absolute one is used as it is, a relative one
// lies below the base folder, and "\" separates there too.
void TestZipReader::absoluteAndNestedTargets()
{
    ZipHandle zip = Zip::openFile(writeArchive(ZipWriter::archive({ZipWriterEntry("f", "content"), ZipWriterEntry::folder("d/")})));
    QVERIFY(zip);
    const QString elsewhere = QDir::current().filePath(QStringLiteral("elsewhere/deeper"));
    // No base folder is set yet, and the missing parent folders are created along the way.
    QCOMPARE(Zip::unzipToFile(zip, 0, elsewhere + QStringLiteral("/abs.txt")), Zip::Success);
    QCOMPARE(Zip::unzipToFile(zip, 1, elsewhere + QStringLiteral("/absdir")), Zip::Success);
    QCOMPARE(Zip::setBaseDirectory(zip, QDir::current().filePath(QStringLiteral("base"))), Zip::Success);
    QCOMPARE(Zip::unzipToFile(zip, 0, QStringLiteral("one\\two/three.txt")), Zip::Success);
    QCOMPARE(Zip::unzipToFile(zip, 1, QStringLiteral("x\\y")), Zip::Success);
    QCOMPARE(Zip::close(zip), Zip::Success);
    QStringList files = tree(QDir::currentPath());
    // Drops the archive itself, which lies in the same folder and sorts ahead of "base/".
    files.removeAt(0);
    QCOMPARE(files, QStringList({"base/", "base/one/", "base/one/two/", "base/one/two/three.txt=content", "base/x/",
                                 "base/x/y/", "elsewhere/", "elsewhere/deeper/", "elsewhere/deeper/abs.txt=content",
                                 "elsewhere/deeper/absdir/"}));
}

void TestZipReader::resultTexts()
{
    // Also checks that the returned length fits the text. If it does not, the result reads
    // "length" and the number, so the comparison fails and shows the value.
    const auto text = [](ZipResult code) {
        QChar buffer[80];
        const int length = Zip::formatResult(code, buffer, 80);
        const QString result(buffer);
        return length == result.size() ? result : QStringLiteral("length %1").arg(length);
    };
    QCOMPARE(text(0x0), QStringLiteral("Success"));
    QCOMPARE(text(0x100), QStringLiteral("Culdn't duplicate handle"));
    QCOMPARE(text(0x200), QStringLiteral("Couldn't create/open file"));
    QCOMPARE(text(0x700), QStringLiteral("Zipfile is corrupt or not a zipfile"));
    QCOMPARE(text(0x80000), QStringLiteral("Caller: mixing creation and opening of zip"));
    QCOMPARE(text(0x5000000), QStringLiteral("Zip-bug: an internal error during flation"));
    QCOMPARE(text(0x123), QStringLiteral("unknown zip result code"));
    QVERIFY(!Zip::openFile(QStringLiteral("missing.zip")));
    // LastResult stands for the code of the latest call, here the failed open just above.
    QCOMPARE(text(Zip::LastResult), QStringLiteral("Couldn't create/open file"));
    // Cut to the capacity, zero-terminated; the full length comes back.
    QChar small[8];
    // Room for 5 takes 4 characters and the terminator, while the return value is the full length
    // of "Success".
    QCOMPARE(Zip::formatResult(0x0, small, 5), 7);
    QCOMPARE(QString(small), QStringLiteral("Succ"));
    // With no buffer and no capacity the call only measures the text.
    QCOMPARE(Zip::formatResult(0x600, nullptr, 0), 24);
}

// A null handle must be answered with an error code by each of these calls, and so must null data
// given with a length.
void TestZipReader::faultyHandles()
{
    ZipEntryInfo entry;
    QVERIFY(!Zip::isReaderHandle(nullptr));
    QCOMPARE(Zip::setBaseDirectory(nullptr, QStringLiteral("x")), Zip::FaultyArguments);
    QCOMPARE(Zip::getEntry(nullptr, 0, &entry), Zip::FaultyArguments);
    QCOMPARE(Zip::unzipToFile(nullptr, 0, QStringLiteral("x")), Zip::FaultyArguments);
    int index = 0;
    QCOMPARE(Zip::refusedEntry(nullptr, &index), Zip::FaultyArguments);
    QCOMPARE(Zip::close(nullptr), Zip::FaultyArguments);
    QCOMPARE(Zip::lastResult(), Zip::FaultyArguments);
    QVERIFY(!Zip::openMemory(nullptr, 10));
    QCOMPARE(Zip::lastResult(), Zip::FaultyArguments);
}

// The CRC the entries are checked with is zlib's value for every length,
// alignment and split of the data, also where it folds 64 bytes at a time.
void TestZipReader::crcAsZlibComputesIt()
{
    const QByteArray data = TestSupport::PatternData::bytes(3, 1 << 20);
    const auto *bytes = reinterpret_cast<const Bytef *>(data.constData());
    // 16 offsets cover the positions within a 16-byte unit, and lengths below 300 cover the empty
    // input, several 64-byte blocks and the remainders between them. The start value is not 0, so
    // carrying on from an earlier checksum is tested too.
    for (int offset = 0; offset < 16; ++offset) {
        for (int length = 0; length < 300; ++length) {
            const quint32 expected = quint32(crc32(0x12345678, bytes + offset, uInt(length)));
            QCOMPARE(ZipCrc::update(0x12345678, bytes + offset, length), expected);
        }
    }
    quint32 pieces = 0;
    // The pieces grow as 1, 4, 13, 40 and so on, with the last one cut to what is left. Feeding
    // each result into the next call must give the checksum of the whole.
    for (qint64 at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
        pieces = ZipCrc::update(pieces, bytes + at, qMin<qint64>(step, data.size() - at));
    QCOMPARE(pieces, quint32(crc32(0, bytes, uInt(data.size()))));
    // 7 bytes less leaves a long input that does not end on a 64-byte block.
    QCOMPARE(ZipCrc::update(0, bytes, data.size() - 7), quint32(crc32(0, bytes, uInt(data.size() - 7))));
}

// Supplies main(). The include that follows is needed because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_MAIN(TestZipReader)
#include "tst_zipreader.moc"
