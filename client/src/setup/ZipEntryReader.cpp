/*
 * Unpacks one stored or deflated entry in pieces of the caller's size. Each read takes packed
 * bytes that fillInput fetched and decrypted, strips the encryption header, copies or inflates the
 * rest and adds the output to the CRC, which finish compares once the data ends. Unused input
 * stays for the next call, so an entry is read strictly front to back. A failure sticks until
 * restart.
 */
#include "setup/ZipEntryReader.h"

#include "setup/ZipCentralDirectory.h"
#include "setup/ZipCrc.h"
#include "setup/ZipSource.h"

#include <cstring>

namespace {

// Large entries are read and written in few, large pieces; the memory this
// takes does not grow with the archive. A quarter of a megabyte of packed
// bytes per read: a quarter of the calls that 64 KiB took, and more input
// for each inflate call.
constexpr qint64 kInputSize = 262144;
constexpr int kEncryptionHeaderSize = 12;
constexpr quint16 kEncryptedFlag = 0x0001;
constexpr quint16 kDataDescriptorFlag = 0x0008;
// zlib counts in 32-bit units.
constexpr qint64 kMaxRequest = qint64(1) << 30;

} // namespace

ZipEntryReader::ZipEntryReader(ZipSource &source, const ZipCentralRecord &record, qint64 dataPosition,
                               const QByteArray &password)
    : m_source(source), m_password(password)
{
    // Needs m_password set already, since restart builds the cipher from it.
    restart(record, dataPosition);
}

void ZipEntryReader::restart(const ZipCentralRecord &record, qint64 dataPosition)
{
    m_next = nullptr;
    m_available = 0;
    m_position = dataPosition;
    m_packedLeft = record.packedSize;
    m_unpackedLeft = record.unpackedSize;
    m_deflated = record.method == 8;
    m_streamEnded = false;
    m_failed = false;
    m_crc = 0;
    m_expectedCrc = record.crc;
    m_encrypted = record.flags & kEncryptedFlag;
    // The cipher's state moves on with the bytes it decrypts, so each entry starts afresh from the
    // password.
    m_cipher = ZipCipher(m_password);
    m_headerLeft = m_encrypted ? kEncryptionHeaderSize : 0;
    // With sizes and CRC behind the data, the writer checks against the time.
    m_checkByte = (record.flags & kDataDescriptorFlag) ? quint8(record.dosDateTime >> 8) : quint8(record.crc >> 24);
    if (m_deflated) {
        // A stored entry leaves the inflate state untouched, so it may date from several entries
        // back. If it cannot be reset, it is released and set up anew below.
        if (m_streamReady && inflateReset(&m_stream) != Z_OK) {
            inflateEnd(&m_stream);
            m_streamReady = false;
        }
        // Negative window bits select raw deflate data, which is what zip holds, without a zlib
        // header.
        if (!m_streamReady)
            m_streamReady = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
        m_failed = !m_streamReady;
    }
}

ZipEntryReader::~ZipEntryReader()
{
    if (m_streamReady)
        inflateEnd(&m_stream);
}

bool ZipEntryReader::fillInput()
{
    if (m_input.isEmpty())
        m_input.resize(kInputSize);
    // Callers make sure that packed bytes are left, so a chunk is never empty: 600000 bytes come
    // as 262144, 262144 and 75712.
    const qint64 chunk = qMin(kInputSize, m_packedLeft);
    if (!m_source.read(m_position, m_input.data(), chunk))
        return false;
    m_position += chunk;
    m_packedLeft -= chunk;
    if (m_encrypted) {
        uchar *bytes = reinterpret_cast<uchar *>(m_input.data());
        for (qint64 i = 0; i < chunk; ++i)
            bytes[i] = m_cipher.decrypt(bytes[i]);
    }
    m_next = m_input.constData();
    m_available = chunk;
    return true;
}

ZipEntryReader::Status ZipEntryReader::fail()
{
    m_failed = true;
    return Status::Failed;
}

ZipEntryReader::Status ZipEntryReader::finish()
{
    // A stream that ends short of the entry's size, or a CRC that differs,
    // means the archive is damaged.
    if (m_unpackedLeft != 0 || m_crc != m_expectedCrc)
        return fail();
    return Status::End;
}

qint64 ZipEntryReader::read(char *buffer, qint64 length, Status *status)
{
    *status = Status::Going;
    if (m_failed) {
        *status = Status::Failed;
        return 0;
    }
    // Reached by an entry without data, which needs a stored CRC of 0 to end well, and by calls
    // after the end.
    if (m_unpackedLeft == 0) {
        *status = finish();
        return 0;
    }
    // The cap keeps the output size within zlib's uInt.
    length = qMin(qMin(length, m_unpackedLeft), kMaxRequest);
    qint64 produced = 0;
    while (produced < length) {
        if (m_available == 0 && m_packedLeft > 0 && !fillInput()) {
            *status = fail();
            return produced;
        }
        while (m_headerLeft > 0 && m_available > 0) {
            const quint8 byte = quint8(*m_next++);
            --m_available;
            // Only one byte is compared, so about one wrong password in 256 passes here and is
            // left to inflate or the CRC to catch.
            if (--m_headerLeft == 0 && byte != m_checkByte) {
                m_failed = true;
                *status = Status::WrongPassword;
                return produced;
            }
        }
        // A packed size below 12 runs out inside the header and fails.
        if (m_headerLeft > 0) {
            if (m_packedLeft == 0) {
                *status = fail();
                return produced;
            }
            continue;
        }
        // The header may have used up the whole chunk. With no packed bytes left either, the code
        // goes on, because inflate can still hold output.
        if (m_available == 0 && m_packedLeft > 0)
            continue;
        char *out = buffer + produced;
        qint64 delivered = 0;
        if (!m_deflated) {
            delivered = qMin(length - produced, m_available);
            if (delivered == 0) {
                *status = fail();
                return produced;
            }
            std::memcpy(out, m_next, size_t(delivered));
            m_next += delivered;
            m_available -= delivered;
        } else {
            m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(m_next));
            m_stream.avail_in = uInt(m_available);
            m_stream.next_out = reinterpret_cast<Bytef *>(out);
            m_stream.avail_out = uInt(length - produced);
            const int rc = inflate(&m_stream, Z_SYNC_FLUSH);
            const qint64 consumed = m_available - qint64(m_stream.avail_in);
            m_next += consumed;
            m_available -= consumed;
            delivered = (length - produced) - qint64(m_stream.avail_out);
            if (rc == Z_STREAM_END) {
                // Z_BUF_ERROR alone is no failure: it counts as one only when neither input nor
                // output moved, which also keeps the loop from spinning.
                m_streamEnded = true;
            } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (consumed == 0 && delivered == 0)) {
                // A damaged stream, or one that stops short: nothing more
                // comes out of the input there is.
                *status = fail();
                return produced;
            }
        }
        m_crc = ZipCrc::update(m_crc, out, delivered);
        produced += delivered;
        m_unpackedLeft -= delivered;
        // The last bytes come together with the final status: with a 131072-byte buffer, an entry
        // of 200000 bytes gives 131072 with Going, then 68928 with End, or with Failed if the CRC
        // differs. Callers must therefore check the status before they use the bytes.
        if (m_unpackedLeft == 0 || m_streamEnded) {
            *status = finish();
            return produced;
        }
    }
    return produced;
}
