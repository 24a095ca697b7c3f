// sources: client/src/setup/ZipReader.cpp client/src/setup/ZipSource.cpp client/src/setup/ZipCentralDirectory.cpp client/src/setup/ZipEntryReader.cpp client/src/setup/ZipEntryFields.cpp client/src/setup/ZipCipher.cpp client/src/setup/ZipDecodeAhead.cpp client/src/setup/ZipCrc.cpp platform/FileAccess.cpp platform/FileCreation.cpp platform/FileTimes.cpp platform/FolderTree.cpp platform/ReplacementBatch.cpp tests/fuzz/FuzzScratch.cpp
// packages: Qt5Core zlib
//
// Opens any bytes as an archive, in memory and from a file, with and without
// a password, and reads every entry's record and data in pieces, going back
// and forth and looking a name up. Every name handed out must be relative and
// free of parent steps, whatever the archive holds. Then it unpacks the
// entries that pass checkEntries into a folder of its own, in which links to
// a folder and to a file beside it are planted: nothing beside that folder
// may change, the archive file included. The unpacking runs once with the
// decoding thread and once without, whatever processors the machine has, and
// in half of the runs a folder put where a new file goes refuses its rename,
// so that the batch puts back what it renamed before.
#include "setup/ZipReader.h"

#include "platform/ProcessorCount.h"
#include "tests/fuzz/FuzzScratch.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

// Enough to follow a deflate stream a long way without letting a small
// input unpack into gigabytes.
constexpr qint64 kMaxBytesPerEntry = qint64(4) << 20;
constexpr int kMaxEntries = 256;
// Entries are unpacked up to this many declared bytes per input, so that a
// small input never writes gigabytes.
constexpr qint64 kMaxUnpackedBytes = qint64(8) << 20;
const QByteArray kOutsideBytes("what lies beside the destination");

// How the reader sees this run's processors: with two or more, unpacking
// decodes ahead on a thread of its own; with one, in the writer.
int g_usableProcessors = 1;

// <root>/dest is the destination, <root>/outside lies beside it and
// <root>/archive holds the input for the file-backed runs; the process works
// in <root>, so that a relative path gone astray lands there.
struct Sandbox
{
    QString root;
    QString destination;
    QString outside;
    QString archive;
};

enum class Source { Memory, File };

// Each pairing of source and password, of source and decoding, and of
// password and decoding is run once; a refused rename with each source and
// each password.
struct Pass
{
    Source source;
    QByteArray password;
    int processors;
    // A non-empty folder appears, before the commit, where the last new
    // file of the patch goes: its rename is refused, and the batch puts back
    // what it renamed before.
    bool refuseARename;
};
const Pass kPasses[] = {
    {Source::Memory, QByteArray(), 1, false},
    {Source::Memory, QByteArray("secret"), 2, true},
    {Source::File, QByteArray(), 2, true},
    {Source::File, QByteArray("secret"), 1, false},
};
// A replacement's name: its file's name and this suffix (".%08x.part").
constexpr int kReplacementSuffixLength = 14;

void plantDestination(const Sandbox &box)
{
    QDir(box.destination).removeRecursively();
    if (!QDir().mkpath(box.destination) || !QFile::link(QStringLiteral("../outside"), box.destination + QStringLiteral("/data"))
        || !QFile::link(QStringLiteral("../outside/kept.txt"), box.destination + QStringLiteral("/kept.txt"))
        || !QFile::link(QStringLiteral("../outside/made.txt"), box.destination + QStringLiteral("/made.txt")))
        std::abort();
}

// Made once and never destroyed: the exit handler runs after the destructors
// of static objects.
const Sandbox &sandbox()
{
    static const Sandbox *const box = [] {
        auto *made = new Sandbox{QString::fromLocal8Bit(FuzzScratch::folder("fuzz_zipreader")), {}, {}, {}};
        made->destination = made->root + QStringLiteral("/dest");
        made->outside = made->root + QStringLiteral("/outside");
        made->archive = made->root + QStringLiteral("/archive");
        QFile kept(made->outside + QStringLiteral("/kept.txt"));
        if (!QDir().mkpath(made->outside) || !kept.open(QIODevice::WriteOnly) || kept.write(kOutsideBytes) != kOutsideBytes.size())
            std::abort();
        kept.close();
        plantDestination(*made);
        if (!QDir::setCurrent(made->root))
            std::abort();
        return made;
    }();
    return *box;
}

// Beside the destination: the root holds the archive and the two folders
// only, the archive its input, and the outside folder its one file with its
// bytes.
void checkNothingEscaped(const Sandbox &box, const QByteArray &input)
{
    const QStringList rootEntries = QDir(box.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (rootEntries != QStringList({QStringLiteral("archive"), QStringLiteral("dest"), QStringLiteral("outside")}))
        std::abort();
    QFile archive(box.archive);
    if (!archive.open(QIODevice::ReadOnly) || archive.readAll() != input)
        std::abort();
    const QStringList outsideEntries = QDir(box.outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (outsideEntries != QStringList{QStringLiteral("kept.txt")})
        std::abort();
    QFile kept(box.outside + QStringLiteral("/kept.txt"));
    if (!kept.open(QIODevice::ReadOnly) || kept.readAll() != kOutsideBytes)
        std::abort();
    // The planted links are still links: none was replaced by a file whose
    // writes could be mistaken for the link's.
    for (const char *link : {"data", "kept.txt", "made.txt"}) {
        if (!QFileInfo(box.destination + QLatin1Char('/') + QLatin1String(link)).isSymLink())
            std::abort();
    }
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

void checkName(const QString &name)
{
    if (!name.isEmpty() && isSeparator(name.at(0)))
        std::abort();
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        std::abort();
    const QStringList segments = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        std::abort();
}

void readEntry(ZipHandle zip, int index)
{
    ZipEntryInfo entry;
    if (Zip::getEntry(zip, index, &entry) == Zip::Success) {
        if (entry.index != index)
            std::abort();
        checkName(entry.name);
    }
    char piece[4096];
    qint64 total = 0;
    ZipResult result;
    while ((result = Zip::unzipToMemory(zip, index, piece, sizeof piece)) == Zip::MoreData) {
        total += qint64(sizeof piece);
        if (total > kMaxBytesPerEntry)
            break;
    }
}

// The replacements in the destination not yet in `seen`, appended to it in
// the order found.
void noteNewReplacements(const Sandbox &box, QStringList *seen)
{
    QDirIterator it(box.destination, {QStringLiteral("*.part")}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!seen->contains(path))
            seen->append(path);
    }
}

// Where the last of the replacements that makes a new file goes, a folder
// with a file in it appears.
void blockLastNewFile(const QStringList &replacements)
{
    for (auto it = replacements.crbegin(); it != replacements.crend(); ++it) {
        const QString target = it->chopped(kReplacementSuffixLength);
        if (!QFileInfo::exists(*it) || QFileInfo(target).exists() || QFileInfo(target).isSymLink())
            continue;
        QFile inside(target + QStringLiteral("/inside"));
        if (!QDir().mkpath(target) || !inside.open(QIODevice::WriteOnly))
            std::abort();
        return;
    }
}

// Unpacks what fits, whatever checkEntries says: the reader itself must
// never write beside its base folder.
void unpackAll(ZipHandle zip, int count, const QByteArray &input, bool refuseARename)
{
    const Sandbox &box = sandbox();
    int badIndex = 0;
    quint64 total = 0;
    if (Zip::setBaseDirectory(zip, box.destination) != Zip::Success)
        std::abort();
    Zip::checkEntries(zip, &badIndex, &total);
    // As a patch does: renamed in one batch, held ones included.
    Zip::holdReplacements(zip);
    qint64 written = 0;
    QStringList replacements;
    for (int i = 0; i < count && i < kMaxEntries; ++i) {
        ZipEntryInfo entry;
        if (Zip::getEntry(zip, i, &entry) != Zip::Success)
            continue;
        written += quint32(entry.unpackedSize);
        if (written > kMaxUnpackedBytes)
            break;
        Zip::checkTarget(zip, entry.name, entry.attributes & ZipAttribute::Directory);
        Zip::makeTargetWritable(zip, entry.name);
        if (Zip::unzipToFile(zip, i, entry.name) == Zip::Success && refuseARename)
            noteNewReplacements(box, &replacements);
    }
    if (refuseARename)
        blockLastNewFile(replacements);
    if (Zip::commitReplacements(zip) != Zip::Success)
        Zip::putBackReplacements(zip);
    checkNothingEscaped(box, input);
    plantDestination(box);
}

void writeArchive(const Sandbox &box, const QByteArray &input)
{
    QFile archive(box.archive);
    if (!archive.open(QIODevice::WriteOnly | QIODevice::Truncate) || archive.write(input) != input.size())
        std::abort();
}

ZipHandle open(const Pass &pass, const QByteArray &input)
{
    if (pass.source == Source::Memory)
        return Zip::openMemory(input.constData(), input.size(), pass.password);
    return Zip::openFile(sandbox().archive, pass.password);
}

} // namespace

namespace Platform {

// Stands in for the platform's count, which decides whether unpacking
// decodes ahead.
int usableProcessorCount()
{
    return g_usableProcessors;
}

} // namespace Platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    writeArchive(sandbox(), input);
    for (const Pass &pass : kPasses) {
        g_usableProcessors = pass.processors;
        ZipHandle zip = open(pass, input);
        if (!zip)
            continue;
        ZipEntryInfo entry;
        if (Zip::getEntry(zip, -1, &entry) != Zip::Success)
            std::abort();
        const int count = entry.index;
        for (int i = 0; i < count && i < kMaxEntries; ++i)
            readEntry(zip, i);
        if (count > 1) {
            readEntry(zip, count / 2);
            readEntry(zip, 0);
        }
        int index = 0;
        if (Zip::findEntry(zip, QStringLiteral("A.TXT"), true, &index, &entry) == Zip::Success)
            checkName(entry.name);
        unpackAll(zip, count, input, pass.refuseARename);
        if (Zip::close(zip) != Zip::Success)
            std::abort();
    }
    return 0;
}
