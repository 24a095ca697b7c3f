/*
 * Finds a zip archive's end record by searching backwards from the file's end, learns from it
 * where the central directory lies, and walks that directory one record at a time. open() has to
 * succeed first, since it sets the entry count, the directory's offset and the bias that
 * absolute() adds to stored offsets. moveTo() then loads a record into m_record, and
 * checkLocalHeader() compares it with the entry's local header to locate the data.
 */
#include "setup/ZipCentralDirectory.h"

#include "setup/ZipSource.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kLocalSignature = 0x04034b50;
constexpr qint64 kEndRecordSize = 22;
constexpr qint64 kCentralRecordSize = 46;
constexpr qint64 kLocalHeaderSize = 30;
// The end record lies within the last 65535 bytes; it is looked for in
// windows of 1028 bytes that overlap by the signature's length less one.
constexpr qint64 kSearchLimit = 65535;
constexpr qint64 kWindowSize = 1028;
constexpr qint64 kWindowStep = 1024;
// Bit 3: sizes and CRC follow the data instead of standing in the header.
constexpr quint16 kDataDescriptorFlag = 0x0008;

quint16 u16(const uchar *p)
{
    return qFromLittleEndian<quint16>(p);
}

quint32 u32(const uchar *p)
{
    return qFromLittleEndian<quint32>(p);
}

} // namespace

ZipCentralDirectory::ZipCentralDirectory(ZipSource &source) : m_source(source) {}

// The signature is tested only after a successful read, so unfilled bytes are not looked at;
// `size` must be at least 4.
bool ZipCentralDirectory::readFields(qint64 position, uchar *fields, qint64 size, quint32 signature) const
{
    return m_source.read(position, reinterpret_cast<char *>(fields), size) && u32(fields) == signature;
}

// Searches from the end, so the last signature in the file wins. For 3000 bytes the windows are
// 1972 to 3000, 948 to 1976 and 0 to 952; a signature across a border is seen whole in one of
// them.
qint64 ZipCentralDirectory::findEndRecord()
{
    const qint64 size = m_source.size();
    if (size <= 4)
        return -1;
    const qint64 lowest = size - qMin(size, kSearchLimit);
    const uchar signature[4] = {0x50, 0x4b, 0x05, 0x06};
    uchar window[kWindowSize];
    qint64 windowEnd = size;
    for (;;) {
        const qint64 start = qMax(windowEnd - kWindowSize, lowest);
        const qint64 length = windowEnd - start;
        if (!m_source.read(start, reinterpret_cast<char *>(window), length))
            return -1;
        for (qint64 i = length - 4; i >= 0; --i) {
            if (std::memcmp(window + i, signature, 4) == 0)
                return start + i;
        }
        if (start == lowest)
            return -1;
        windowEnd = start + (kWindowSize - kWindowStep);
    }
}

bool ZipCentralDirectory::open()
{
    const qint64 position = findEndRecord();
    if (position < 0)
        return false;
    uchar record[kEndRecordSize];
    if (!readFields(position, record, kEndRecordSize, kEndSignature))
        return false;
    const quint16 disk = u16(record + 4);
    const quint16 directoryDisk = u16(record + 6);
    const quint16 entriesOnDisk = u16(record + 8);
    const quint16 entriesTotal = u16(record + 10);
    const quint32 directorySize = u32(record + 12);
    const quint32 directoryOffset = u32(record + 16);
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entriesTotal)
        return false;
    const qint64 recordStart = position + m_source.startOffset();
    // Added in 64 bits, so that two large 32-bit fields cannot wrap to a small sum and pass the
    // next test.
    const qint64 directoryEnd = qint64(directoryOffset) + qint64(directorySize);
    if (recordStart < directoryEnd)
        return false;
    // Offset 1000 and size 200 with the end record at 1700 give a bias of 500, so the directory is
    // read at 1500.
    m_bias = recordStart - directoryEnd;
    m_source.dropStartOffset();
    m_entryCount = entriesTotal;
    m_directoryOffset = directoryOffset;
    // open() succeeds even if the first record cannot be read; moveTo() and checkLocalHeader()
    // then return false.
    moveToFirst();
    return true;
}

void ZipCentralDirectory::moveToFirst()
{
    m_current = 0;
    m_recordPosition = m_directoryOffset;
    m_recordRead = readRecord();
}

bool ZipCentralDirectory::moveToNext()
{
    if (!m_recordRead || m_current + 1 >= m_entryCount)
        return false;
    ++m_current;
    // Steps by the stored name length, as m_record.name may have been cut at a zero byte.
    m_recordPosition += kCentralRecordSize + m_record.nameLength + m_record.extraLength + m_record.commentLength;
    m_recordRead = readRecord();
    return m_recordRead;
}

// Records vary in length, so going back means starting over: from entry 5 to entry 3 reads records
// 0 to 3 again.
bool ZipCentralDirectory::moveTo(int index)
{
    if (index < m_current)
        moveToFirst();
    while (m_current < index) {
        if (!moveToNext())
            return false;
    }
    return m_recordRead;
}

bool ZipCentralDirectory::readRecord()
{
    uchar fields[kCentralRecordSize];
    const qint64 position = absolute(m_recordPosition);
    // On this failure m_record still holds the previous entry's fields, so m_recordRead has to be
    // checked before using it.
    if (!readFields(position, fields, kCentralRecordSize, kCentralSignature))
        return false;
    ZipCentralRecord &r = m_record;
    r.versionMadeBy = u16(fields + 4);
    r.flags = u16(fields + 8);
    r.method = u16(fields + 10);
    r.dosDateTime = u32(fields + 12);
    r.crc = u32(fields + 16);
    r.packedSize = u32(fields + 20);
    r.unpackedSize = u32(fields + 24);
    r.nameLength = u16(fields + 28);
    r.extraLength = u16(fields + 30);
    r.commentLength = u16(fields + 32);
    r.externalAttributes = u32(fields + 38);
    r.localHeaderOffset = u32(fields + 42);
    r.name.resize(r.nameLength);
    if (!m_source.read(position + kCentralRecordSize, r.name.data(), r.nameLength))
        return false;
    const int end = r.name.indexOf('\0');
    if (end >= 0)
        r.name.truncate(end);
    return true;
}

bool ZipCentralDirectory::checkLocalHeader(ZipLocalLayout *layout) const
{
    if (!m_recordRead)
        return false;
    const qint64 position = absolute(m_record.localHeaderOffset);
    uchar header[kLocalHeaderSize];
    if (!readFields(position, header, kLocalHeaderSize, kLocalSignature))
        return false;
    const quint16 flags = u16(header + 6);
    const quint16 method = u16(header + 8);
    // Only stored (0) and deflated (8) entries are accepted.
    if (method != m_record.method || (method != 0 && method != 8))
        return false;
    if (!(flags & kDataDescriptorFlag)
        && (u32(header + 14) != m_record.crc || u32(header + 18) != m_record.packedSize
            || u32(header + 22) != m_record.unpackedSize))
        return false;
    const quint16 nameLength = u16(header + 26);
    if (nameLength != m_record.nameLength)
        return false;
    // A local header of another name would put the data under a name the
    // central directory does not show.
    QByteArray name(nameLength, Qt::Uninitialized);
    if (!m_source.read(position + kLocalHeaderSize, name.data(), nameLength))
        return false;
    const int end = name.indexOf('\0');
    if (end >= 0)
        name.truncate(end);
    if (name != m_record.name)
        return false;
    // Taken from the local header, whose extra field may differ in length from the central one. A
    // header at 500 with an 8-byte name and 12 extra bytes puts the extra field at 538 and the
    // data at 550.
    layout->extraLength = u16(header + 28);
    layout->extraPosition = position + kLocalHeaderSize + nameLength;
    layout->dataPosition = layout->extraPosition + layout->extraLength;
    return true;
}
