/*
 * Decrypts a byte stream with three running keys, moved on by the password's bytes and then by
 * each plain byte, so bytes must pass in order.
 */
#include "setup/ZipCipher.h"

#include <zlib.h>

namespace {

quint32 crcStep(quint32 crc, quint8 byte)
{
    static const z_crc_t *const table = get_crc_table();
    return quint32(table[(crc ^ byte) & 0xff]) ^ (crc >> 8);
}

} // namespace

ZipCipher::ZipCipher(const QByteArray &password) : m_keys{0x12345678, 0x23456789, 0x34567890}
{
    for (const char c : password)
        update(quint8(c));
}

quint8 ZipCipher::streamByte() const
{
    // At most 65535, so the product below fits in 32 bits.
    const quint32 t = (m_keys[2] & 0xffff) | 2;
    return quint8(((t * (t ^ 1)) >> 8) & 0xff);
}

void ZipCipher::update(quint8 plain)
{
    m_keys[0] = crcStep(m_keys[0], plain);
    m_keys[1] = (m_keys[1] + (m_keys[0] & 0xff)) * 134775813u + 1;
    m_keys[2] = crcStep(m_keys[2], quint8(m_keys[1] >> 24));
}

quint8 ZipCipher::decrypt(quint8 encrypted)
{
    // The XOR comes first: update() needs the plain byte.
    const quint8 plain = encrypted ^ streamByte();
    update(plain);
    return plain;
}
