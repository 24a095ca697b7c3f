#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QtGlobal>

#include <functional>

class QIODevice;

namespace TestSupport {

// One entry as the writer stores it; every field can be set to what a test
// needs, including values a real writer would not produce.
struct ZipWriterEntry
{
    // The name's bytes as stored (UTF-8, any separators).
    QByteArray name;
    QByteArray data;
    // 0 stored, 8 deflated.
    quint16 method = 8;
    // zlib's compression level for deflated entries.
    int level = -1;
    // High byte: host system (0 MS-DOS, 3 Unix); low byte: version 2.0.
    quint16 versionMadeBy = 20;
    // MS-DOS hosts: attribute bits; Unix hosts: the mode in the upper half.
    quint32 externalAttributes = 0x20;
    // DOS time in the low half, date in the high half.
    quint32 dosDateTime = 0;
    QByteArray localExtra;
    // A non-empty password encrypts the entry (traditional encryption).
    QByteArray password;

    ZipWriterEntry(const QByteArray &entryName = QByteArray(), const QByteArray &content = QByteArray());
    static ZipWriterEntry folder(const QByteArray &entryName);
};

// Writes ZIP archives for tests and benchmarks: local headers, data, central
// directory and end record, onto any seekable device. Offsets are kept so
// that tests can damage chosen bytes afterwards.
class ZipWriter final
{
public:
    explicit ZipWriter(QIODevice *device);

    // Writes the entry; returns false when the device refuses bytes.
    bool add(const ZipWriterEntry &entry);
    // Writes an entry of `size` bytes that `fill(offset, buffer, length)`
    // produces in pieces, so that large entries never sit in memory.
    bool addGenerated(const ZipWriterEntry &entry, qint64 size,
                      const std::function<void(qint64, char *, qint64)> &fill);
    // The central directory and the end record.
    bool finish(const QByteArray &comment = QByteArray());

    qint64 localHeaderOffset(int index) const { return m_records.at(index).localHeaderOffset; }
    qint64 dataOffset(int index) const { return m_records.at(index).dataOffset; }
    quint32 packedSize(int index) const { return m_records.at(index).packedSize; }
    qint64 centralDirectoryOffset() const { return m_centralDirectoryOffset; }
    qint64 endRecordOffset() const { return m_endRecordOffset; }

    // A DOS date and time of this local time (2-second resolution).
    static quint32 dosDateTime(const QDateTime &local);
    // A whole archive of these entries, in memory; `written` sees the bytes
    // and the writer's offsets once it is complete (to damage chosen bytes).
    static QByteArray archive(const QList<ZipWriterEntry> &entries, const QByteArray &comment = QByteArray(),
                              const std::function<void(QByteArray &, const ZipWriter &)> &written = {});

private:
    struct Record
    {
        ZipWriterEntry entry;
        quint32 crc = 0;
        quint32 packedSize = 0;
        quint32 unpackedSize = 0;
        qint64 localHeaderOffset = 0;
        qint64 dataOffset = 0;
    };

    QIODevice *m_device;
    QList<Record> m_records;
    qint64 m_centralDirectoryOffset = 0;
    qint64 m_endRecordOffset = 0;
};

} // namespace TestSupport
