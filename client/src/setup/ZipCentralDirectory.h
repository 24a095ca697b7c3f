#pragma once

#include <QByteArray>
#include <QtGlobal>

class ZipSource;

// One central-directory record: the fields of one entry.
struct ZipCentralRecord
{
    quint16 versionMadeBy = 0;
    quint16 flags = 0;
    quint16 method = 0;
    // DOS time in the low half, DOS date in the high half.
    quint32 dosDateTime = 0;
    quint32 crc = 0;
    quint32 packedSize = 0;
    quint32 unpackedSize = 0;
    quint16 nameLength = 0;
    quint16 extraLength = 0;
    quint16 commentLength = 0;
    quint32 externalAttributes = 0;
    quint32 localHeaderOffset = 0;
    // The stored name up to its first zero byte.
    QByteArray name;
};

// Where an entry's local header says its extra field and data lie.
struct ZipLocalLayout
{
    qint64 extraPosition = 0;
    quint16 extraLength = 0;
    qint64 dataPosition = 0;
};

// The state of an opened archive: the end record found and checked, and the
// walk over the central directory, one record at a time.
class ZipCentralDirectory final
{
public:
    explicit ZipCentralDirectory(ZipSource &source);
    ZipCentralDirectory(const ZipCentralDirectory &) = delete;
    ZipCentralDirectory &operator=(const ZipCentralDirectory &) = delete;

    // Finds and reads the end record, refuses what this reader cannot read
    // and makes the first entry current. False: no readable archive.
    bool open();

    int entryCount() const { return m_entryCount; }
    int currentIndex() const { return m_current; }
    const ZipCentralRecord &current() const { return m_record; }
    // Makes entry `index` current, walking forward (from the first entry when
    // it lies behind); false when a record on the way is unreadable.
    bool moveTo(int index);
    // Reads the current entry's local header and compares it with the
    // central record; false on any difference or read failure.
    bool checkLocalHeader(ZipLocalLayout *layout) const;
    // Absolute position of a position counted from the archive's start.
    qint64 absolute(qint64 position) const { return m_bias + position; }

private:
    qint64 findEndRecord();
    void moveToFirst();
    bool moveToNext();
    bool readRecord();
    // The fixed part of a record, which must begin with its signature.
    bool readFields(qint64 position, uchar *fields, qint64 size, quint32 signature) const;

    ZipSource &m_source;
    int m_entryCount = 0;
    // Bytes in front of the archive, as in a self-extracting program.
    qint64 m_bias = 0;
    quint32 m_directoryOffset = 0;
    int m_current = 0;
    qint64 m_recordPosition = 0;
    bool m_recordRead = false;
    ZipCentralRecord m_record;
};
