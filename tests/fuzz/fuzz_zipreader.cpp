// sources: client/src/setup/ZipReader.cpp client/src/setup/ZipSource.cpp client/src/setup/ZipCentralDirectory.cpp client/src/setup/ZipEntryReader.cpp client/src/setup/ZipEntryFields.cpp client/src/setup/ZipCipher.cpp platform/FileCreation.cpp platform/FileTimes.cpp
// packages: Qt5Core zlib
//
// Opens any bytes as an archive in memory, with and without a password, and
// reads every entry's record and data in pieces, going back and forth and
// looking a name up. Every name handed out must be relative and free of
// parent steps, whatever the archive holds.
#include "setup/ZipReader.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

// Enough to follow a deflate stream a long way without letting a small
// input unpack into gigabytes.
constexpr qint64 kMaxBytesPerEntry = qint64(4) << 20;
constexpr int kMaxEntries = 256;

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const QByteArray &password : {QByteArray(), QByteArray("secret")}) {
        ZipHandle zip = Zip::openMemory(data, qint64(size), password);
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
        if (Zip::close(zip) != Zip::Success)
            std::abort();
    }
    return 0;
}
