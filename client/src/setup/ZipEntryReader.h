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
    QByteArray m_input;
    const char *m_next = nullptr;
    qint64 m_available = 0;
    qint64 m_position;
    qint64 m_packedLeft;
    qint64 m_unpackedLeft;
    bool m_deflated;
    z_stream m_stream{};
    bool m_streamReady = false;
    bool m_streamEnded = false;
    bool m_failed = false;
    quint32 m_crc = 0;
    quint32 m_expectedCrc;
    bool m_encrypted;
    ZipCipher m_cipher;
    int m_headerLeft;
    quint8 m_checkByte;
};
