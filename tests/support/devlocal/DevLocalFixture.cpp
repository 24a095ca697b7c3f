/*
 * Hashes a file through Hasher with libgcrypt's Whirlpool algorithm and returns the digest as hex
 * text.
 */
#include "support/devlocal/DevLocalFixture.h"

#include "core/Hasher.h"

#include <QFile>

#include <gcrypt.h>

namespace DevLocalFixture {

QByteArray whirlpoolText(const QString &path)
{
    return QByteArray::fromStdString(
        Hasher::toHex(Hasher::hashFile(QFile::encodeName(path).toStdString(), GCRY_MD_WHIRLPOOL)));
}

} // namespace DevLocalFixture
