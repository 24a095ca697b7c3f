#pragma once

#include <QByteArray>
#include <QtGlobal>

// The three keys of the traditional ZIP encryption. Each plain byte, once
// through the cipher, moves the keys on; without a password they keep their
// start values.
class ZipCipher final
{
public:
    explicit ZipCipher(const QByteArray &password = QByteArray());

    // The byte to XOR with the next byte of the stream.
    quint8 streamByte() const;
    // Moves the keys on with a plain byte.
    void update(quint8 plain);
    quint8 decrypt(quint8 encrypted);

private:
    quint32 m_keys[3];
};
