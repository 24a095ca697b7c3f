#pragma once

#include "setup/ZipCipher.h"

#include <QByteArray>
#include <QtGlobal>

#include <zlib.h>

class ZipSource;
struct ZipCentralRecord;

// One entry opened for its data: reads the packed bytes in chunks, decrypts
// and inflates them, and keeps the CRC-32 of what it delivered, which must
// match the stored one at the end.
class ZipEntryReader final
{
public:
    enum class Status { Going, End, WrongPassword, Failed };

    // `dataPosition` is the absolute position of the entry's first packed
    // byte, behind its local header.
    ZipEntryReader(ZipSource &source, const ZipCentralRecord &record, qint64 dataPosition,
                   const QByteArray &password);
    // Opens another entry of the same archive and password, keeping the
    // buffers and the inflate state: a patch of many small files would
    // otherwise allocate and set them up again for each.
    void restart(const ZipCentralRecord &record, qint64 dataPosition);
    ~ZipEntryReader();
    ZipEntryReader(const ZipEntryReader &) = delete;
    ZipEntryReader &operator=(const ZipEntryReader &) = delete;

    // Delivers up to `length` bytes into `buffer` and says whether the entry
    // goes on, has ended (complete and its CRC right) or failed. An entry
    // without data ends at once.
    qint64 read(char *buffer, qint64 length, Status *status);

private:
    bool fillInput();
    Status finish();
    Status fail();

    ZipSource &m_source;
    QByteArray m_password;
    QByteArray m_input;
    const char *m_next = nullptr;
    qint64 m_available = 0;
    qint64 m_position = 0;
    qint64 m_packedLeft = 0;
    qint64 m_unpackedLeft = 0;
    bool m_deflated = false;
    z_stream m_stream{};
    bool m_streamReady = false;
    bool m_streamEnded = false;
    bool m_failed = false;
    quint32 m_crc = 0;
    quint32 m_expectedCrc = 0;
    bool m_encrypted = false;
    ZipCipher m_cipher;
    int m_headerLeft = 0;
    quint8 m_checkByte = 0;
};
