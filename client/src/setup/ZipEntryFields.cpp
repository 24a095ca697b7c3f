/*
 * Turns the raw fields of a zip entry into a name, Windows attribute bits and Windows file times.
 * The functions share no state and do not call one another. Both time sources end in the same
 * unit, so a caller can fill an entry from dosTimeToFileTime and let applyTimeStamps overwrite it.
 * cleanName can leave a parent step at the start or end of a name, which hasParentStep then finds.
 */
#include "setup/ZipEntryFields.h"

#include "setup/ZipReader.h"

#include <QDateTime>
#include <QtEndian>

namespace ZipEntryFields {

namespace {

constexpr qint64 kUnitsPerSecond = 10000000;
constexpr qint64 kUnitsPerMillisecond = 10000;
// Windows file time of 1970-01-01 00:00 UTC.
constexpr qint64 kUnixEpoch = 116444736000000000;
constexpr qint64 kHalfDayMsecs = qint64(12) * 3600 * 1000;

bool isSeparator(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

// Drops the text up to and including the first occurrence of one of the
// parent steps, tried in this order; false when none occurs.
bool dropThroughParentStep(QString *name)
{
    static const QString steps[] = {QStringLiteral("\\..\\"), QStringLiteral("\\../"), QStringLiteral("/../"),
                                    QStringLiteral("/..\\")};
    for (const QString &step : steps) {
        const int at = name->indexOf(step);
        if (at >= 0) {
            name->remove(0, at + step.size());
            return true;
        }
    }
    return false;
}

} // namespace

QString cleanName(const QByteArray &stored)
{
    QString name = QString::fromUtf8(stored);
    // Each removal shortens the name and can expose another prefix, so the checks start over:
    // "C:\a\..\D:\b" becomes "\a\..\D:\b", "a\..\D:\b", "D:\b", "\b" and finally "b".
    for (;;) {
        if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
            name.remove(0, 2);
        else if (!name.isEmpty() && isSeparator(name.at(0)))
            name.remove(0, 1);
        else if (!dropThroughParentStep(&name))
            return name;
    }
}

bool hasParentStep(const QString &name)
{
    int segmentStart = 0;
    // The end of the name closes the last segment as a separator would: "a/.." is found at i = 4.
    for (int i = 0; i <= name.size(); ++i) {
        if (i == name.size() || isSeparator(name.at(i))) {
            if (i - segmentStart == 2 && name.at(segmentStart) == QLatin1Char('.')
                && name.at(segmentStart + 1) == QLatin1Char('.'))
                return true;
            segmentStart = i + 1;
        }
    }
    return false;
}

quint32 attributes(quint16 versionMadeBy, quint32 externalAttributes)
{
    const int host = versionMadeBy >> 8;
    // MS-DOS, OS/2 HPFS, Windows NTFS and VFAT keep Windows attributes.
    if (host == 0 || host == 7 || host == 11 || host == 14) {
        return externalAttributes
               & (ZipAttribute::ReadOnly | ZipAttribute::Hidden | ZipAttribute::System | ZipAttribute::Directory
                  | ZipAttribute::Archive);
    }
    // Everyone else keeps Unix modes in the upper half.
    quint32 result = ZipAttribute::Archive;
    // Mode 040755 arrives as 0x41ed0000 and gives a writable directory, mode 0100444 as 0x81240000
    // and gives a read-only file.
    if (externalAttributes & 0x40000000)
        result |= ZipAttribute::Directory;
    if (!(externalAttributes & 0x00800000))
        result |= ZipAttribute::ReadOnly;
    return result;
}

quint64 dosTimeToFileTime(quint32 dosDateTime)
{
    const quint32 date = dosDateTime >> 16;
    const quint32 time = dosDateTime & 0xffff;
    // Seconds are stored halved: 29 means 58, while 30 and 31 give 60 and 62, which QTime rejects.
    // Date 0x5a21 is 2025-01-01.
    const QDate day(int(1980 + (date >> 9)), int((date >> 5) & 0x0f), int(date & 0x1f));
    const QTime clock(int(time >> 11), int((time >> 5) & 0x3f), int(2 * (time & 0x1f)));
    if (!day.isValid() || !clock.isValid())
        return 0;
    const QDateTime local(day, clock, Qt::LocalTime);
    qint64 msecs = 0;
    if (local.isValid()) {
        msecs = local.toMSecsSinceEpoch();
    } else {
        // A time in the hour skipped when summer time begins is read as the
        // standard time in force before the change, half a day earlier.
        const qint64 asUtc = QDateTime(day, clock, Qt::UTC).toMSecsSinceEpoch();
        // With 02:30 skipped in a zone one hour ahead of UTC, the offset is 3600 s and the result
        // 01:30 UTC, or 03:30 summer time.
        const int offset = QDateTime::fromMSecsSinceEpoch(asUtc - kHalfDayMsecs, Qt::LocalTime).offsetFromUtc();
        msecs = asUtc - qint64(offset) * 1000;
    }
    return quint64(msecs * kUnitsPerMillisecond + kUnixEpoch);
}

void applyTimeStamps(const QByteArray &extra, ZipEntryInfo *entry)
{
    const auto *bytes = reinterpret_cast<const uchar *>(extra.constData());
    const qint64 length = extra.size();
    qint64 block = 0;
    // A block needs its four header bytes and one more, so that reading the flags stays inside the
    // field.
    while (block + 4 < length) {
        const quint16 size = qFromLittleEndian<quint16>(bytes + block + 2);
        if (bytes[block] == 'U' && bytes[block + 1] == 'T') {
            const quint8 flags = bytes[block + 4];
            qint64 field = block + 5;
            quint64 *const times[] = {&entry->writeTime, &entry->accessTime, &entry->creationTime};
            for (int bit = 0; bit < 3; ++bit) {
                if (!(flags & (1 << bit)))
                    continue;
                // A time cut off by the end of the field keeps the entry's earlier value. Only
                // times whose bit is set take up room: flags of 5 put the creation time at block +
                // 9.
                if (field + 4 <= length) {
                    const qint32 seconds = qFromLittleEndian<qint32>(bytes + field);
                    *times[bit] = quint64(qint64(seconds) * kUnitsPerSecond + kUnixEpoch);
                }
                field += 4;
            }
            return;
        }
        block += 4 + size;
    }
}

} // namespace ZipEntryFields
