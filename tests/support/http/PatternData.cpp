/*
 * Computes each byte from its offset alone, so files, slices and the device agree without sharing
 * any state. The file functions work block by block through bytes(), and PatternDevice calls
 * byteAt() directly.
 */
#include "support/http/PatternData.h"

#include <QFile>

#include <algorithm>

namespace TestSupport {

namespace {
constexpr qint64 blockSize = 1 << 20;
}

char PatternData::byteAt(qint64 offset)
{
    // A multiplicative mix: no short period, so a slice shifted by any
    // plausible amount differs from the right one.
    quint64 x = quint64(offset) + 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    return char(x & 0xff);
}

QByteArray PatternData::bytes(qint64 offset, qint64 length)
{
    // The length must fit in an int; the file functions ask for at most one block.
    QByteArray out(int(length), Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        out[int(i)] = byteAt(offset + i);
    return out;
}

bool PatternData::writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A size of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB; size 0 leaves an empty file.
    for (qint64 offset = 0; offset < size; offset += blockSize) {
        const QByteArray block = bytes(offset, std::min(blockSize, size - offset));
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

bool PatternData::fileMatches(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    for (qint64 offset = 0; offset < size; offset += blockSize) {
        // A short or failed read gives a block of another length, which also counts as a mismatch.
        if (file.read(blockSize) != bytes(offset, std::min(blockSize, size - offset)))
            return false;
    }
    return true;
}

PatternDevice::PatternDevice(qint64 size)
    : m_size(size)
{
}

qint64 PatternDevice::readData(char *data, qint64 maxSize)
{
    // QIODevice keeps the position, so seeking needs no code here; at or past the end the answer
    // is -1.
    const qint64 offset = pos();
    const qint64 count = std::min(maxSize, m_size - offset);
    if (count <= 0)
        return -1;
    for (qint64 i = 0; i < count; ++i)
        data[i] = PatternData::byteAt(offset + i);
    return count;
}

} // namespace TestSupport
