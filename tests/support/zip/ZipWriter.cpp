/*
 * Writes ZIP archives entry by entry to a seekable device. For each entry addGenerated() computes
 * the CRC, writes a provisional local header, sends the data through DataWriter and then goes back
 * to fill in the header. It keeps a record of each finished entry, from which finish() writes the
 * central directory and the end record, so finish() comes last. archive() does all this in memory.
 */
#include "support/zip/ZipWriter.h"

#include "setup/ZipCipher.h"

#include <QBuffer>
#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

namespace TestSupport {

namespace {

// Data passes through in pieces of 1 MiB, so a generated entry can be far larger than the memory
// used.
constexpr qint64 kPieceSize = 1 << 20;

void put16(QByteArray &out, quint16 value)
{
    uchar bytes[2];
    qToLittleEndian(value, bytes);
    out.append(reinterpret_cast<const char *>(bytes), 2);
}

void put32(QByteArray &out, quint32 value)
{
    uchar bytes[4];
    qToLittleEndian(value, bytes);
    out.append(reinterpret_cast<const char *>(bytes), 4);
}

// The length depends on the entry alone, 30 bytes plus name and extra field, so a second header
// with the real CRC and sizes fits exactly over the first.
QByteArray localHeader(const ZipWriterEntry &entry, quint32 crc, quint32 packedSize, quint32 unpackedSize)
{
    QByteArray out;
    put32(out, 0x04034b50);
    put16(out, 20);
    // Bit 0 of the flags marks the entry as encrypted.
    put16(out, entry.password.isEmpty() ? 0 : 1);
    put16(out, entry.method);
    put32(out, entry.dosDateTime);
    put32(out, crc);
    put32(out, packedSize);
    put32(out, unpackedSize);
    put16(out, quint16(entry.name.size()));
    put16(out, quint16(entry.localExtra.size()));
    return out + entry.name + entry.localExtra;
}

// Deflates (raw, no zlib header) or stores the pieces, encrypting them when
// the entry has a password, and writes them to the device.
class DataWriter final
{
public:
    DataWriter(QIODevice *device, const ZipWriterEntry &entry, quint32 crc)
        : m_device(device), m_deflate(entry.method == 8), m_encrypted(!entry.password.isEmpty()),
          m_cipher(entry.password)
    {
        // Negative window bits make zlib leave out its own header and checksum, as ZIP expects.
        if (m_deflate)
            deflateInit2(&m_stream, entry.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (m_encrypted) {
            // Eleven bytes of any value, then the check byte.
            QByteArray header("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb", 11);
            // A reader decrypts this byte and compares it with the CRC's top byte to test the
            // password: for CRC cbf43926 it is cb. The CRC must therefore be known before any data
            // is written.
            header.append(char(crc >> 24));
            // Goes through put(), so the twelve bytes are encrypted and count towards the packed
            // size.
            put(header.data(), header.size());
        }
    }

    ~DataWriter()
    {
        if (m_deflate)
            deflateEnd(&m_stream);
    }

    // Called piece after piece on one stream; last must be true for the final piece and no
    // earlier, as it closes the deflate stream.
    bool add(const char *data, qint64 length, bool last)
    {
        if (!m_deflate)
            return put(data, length);
        QByteArray out(kPieceSize, Qt::Uninitialized);
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = uInt(length);
        int rc;
        // A full output buffer means zlib may hold more, so go round again. On the last piece, go
        // on until the stream's end is reported, even if the buffer was not filled.
        do {
            m_stream.next_out = reinterpret_cast<Bytef *>(out.data());
            m_stream.avail_out = uInt(out.size());
            rc = deflate(&m_stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (!put(out.constData(), out.size() - qint64(m_stream.avail_out)))
                return false;
        } while (m_stream.avail_out == 0 || (last && rc != Z_STREAM_END));
        return true;
    }

    quint32 written() const { return quint32(m_written); }

private:
    // Encrypts a copy, as the caller's bytes must stay unchanged. The cipher's state runs on from
    // call to call, so the pieces must come in file order.
    bool put(const char *data, qint64 length)
    {
        if (length == 0)
            return true;
        QByteArray bytes(data, int(length));
        if (m_encrypted) {
            for (char &c : bytes) {
                const quint8 plain = quint8(c);
                c = char(plain ^ m_cipher.streamByte());
                // The state advances with the plain byte, not the encrypted one; a reader recovers
                // that byte first and so stays in step.
                m_cipher.update(plain);
            }
        }
        m_written += length;
        return m_device->write(bytes) == length;
    }

    QIODevice *m_device;
    bool m_deflate;
    bool m_encrypted;
    ZipCipher m_cipher;
    z_stream m_stream{};
    qint64 m_written = 0;
};

} // namespace

// A fixed time keeps the archive's bytes the same from run to run.
ZipWriterEntry::ZipWriterEntry(const QByteArray &entryName, const QByteArray &content)
    : name(entryName), data(content),
      dosDateTime(ZipWriter::dosDateTime(QDateTime(QDate(2021, 7, 4), QTime(13, 45, 30), Qt::LocalTime)))
{
}

ZipWriterEntry ZipWriterEntry::folder(const QByteArray &entryName)
{
    ZipWriterEntry entry(entryName);
    entry.method = 0;
    // The DOS directory attribute.
    entry.externalAttributes = 0x10;
    return entry;
}

ZipWriter::ZipWriter(QIODevice *device) : m_device(device) {}

bool ZipWriter::add(const ZipWriterEntry &entry)
{
    // Serves slices of the entry's own data, so both ways of adding share one path.
    return addGenerated(entry, entry.data.size(), [&entry](qint64 offset, char *buffer, qint64 length) {
        std::copy(entry.data.constData() + offset, entry.data.constData() + offset + length, buffer);
    });
}

// Calls fill for the whole content twice, so it must give the same bytes for the same offset each
// time; otherwise the stored CRC does not match the data.
bool ZipWriter::addGenerated(const ZipWriterEntry &entry, qint64 size,
                             const std::function<void(qint64, char *, qint64)> &fill)
{
    // The CRC goes into the encryption header, ahead of the data: one pass
    // for it, one for the data.
    QByteArray piece(int(qMin(size, kPieceSize)), Qt::Uninitialized);
    uLong crc = crc32(0, nullptr, 0);
    // For 2.5 MiB the offsets are 0, 1 and 2 MiB, the last with half a piece. With size 0 the
    // piece is empty, but the loop is not entered.
    for (qint64 offset = 0; offset < size; offset += piece.size()) {
        const qint64 length = qMin<qint64>(piece.size(), size - offset);
        fill(offset, piece.data(), length);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(piece.constData()), uInt(length));
    }
    Record record;
    record.entry = entry;
    record.crc = quint32(crc);
    record.unpackedSize = quint32(size);
    record.localHeaderOffset = m_device->pos();
    // Holds the place with zeros, since the packed size is known only after the data is written.
    const QByteArray provisional = localHeader(entry, 0, 0, 0);
    if (m_device->write(provisional) != provisional.size())
        return false;
    record.dataOffset = m_device->pos();
    {
        DataWriter data(m_device, entry, record.crc);
        qint64 offset = 0;
        // Runs once even for an empty entry: deflate still has to write its end marker, which
        // needs a call with last set.
        do {
            const qint64 length = qMin<qint64>(piece.size(), size - offset);
            fill(offset, piece.data(), length);
            offset += length;
            if (!data.add(piece.constData(), length, offset == size))
                return false;
        } while (offset < size);
        record.packedSize = data.written();
    }
    const qint64 end = m_device->pos();
    const QByteArray header = localHeader(entry, record.crc, record.packedSize, record.unpackedSize);
    // Returns to the end afterwards, or the next entry would overwrite this one's data.
    if (!m_device->seek(record.localHeaderOffset) || m_device->write(header) != header.size()
        || !m_device->seek(end))
        return false;
    // Reached only when everything was written, so a failed entry is not listed in the directory.
    m_records.append(record);
    return true;
}

bool ZipWriter::finish(const QByteArray &comment)
{
    m_centralDirectoryOffset = m_device->pos();
    QByteArray directory;
    for (const Record &record : qAsConst(m_records)) {
        const ZipWriterEntry &entry = record.entry;
        put32(directory, 0x02014b50);
        put16(directory, entry.versionMadeBy);
        put16(directory, 20);
        put16(directory, entry.password.isEmpty() ? 0 : 1);
        put16(directory, entry.method);
        put32(directory, entry.dosDateTime);
        put32(directory, record.crc);
        put32(directory, record.packedSize);
        put32(directory, record.unpackedSize);
        put16(directory, quint16(entry.name.size()));
        // No extra field here: localExtra goes into the local header alone, so the two may differ.
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, entry.externalAttributes);
        put32(directory, quint32(record.localHeaderOffset));
        directory += entry.name;
    }
    // Taken before the end record is appended, while the buffer holds just the directory entries;
    // the difference below is the directory's size.
    m_endRecordOffset = m_centralDirectoryOffset + directory.size();
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-file archive.
    put16(directory, quint16(m_records.size()));
    put16(directory, quint16(m_records.size()));
    put32(directory, quint32(m_endRecordOffset - m_centralDirectoryOffset));
    put32(directory, quint32(m_centralDirectoryOffset));
    put16(directory, quint16(comment.size()));
    directory += comment;
    return m_device->write(directory) == directory.size();
}

// Packs the date into the upper 16 bits and the time into the lower. 2021-07-04 13:45:30 gives
// year 41, month 7, day 4, so 52e4, and 13, 45, 15 for the time, so 6daf: together 52e46daf.
// Seconds are halved, so an odd one is rounded down.
quint32 ZipWriter::dosDateTime(const QDateTime &local)
{
    const QDate date = local.date();
    const QTime time = local.time();
    const quint32 dosDate = quint32(((date.year() - 1980) << 9) | (date.month() << 5) | date.day());
    const quint32 dosTime = quint32((time.hour() << 11) | (time.minute() << 5) | (time.second() / 2));
    return (dosDate << 16) | dosTime;
}

QByteArray ZipWriter::archive(const QList<ZipWriterEntry> &entries, const QByteArray &comment,
                              const std::function<void(QByteArray &, const ZipWriter &)> &written)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ZipWriter writer(&buffer);
    for (const ZipWriterEntry &entry : entries)
        writer.add(entry);
    writer.finish(comment);
    buffer.close();
    // The callback gets the finished bytes by reference, with the writer for its recorded offsets;
    // what it changes is in the returned archive.
    if (written)
        written(bytes, writer);
    return bytes;
}

} // namespace TestSupport
