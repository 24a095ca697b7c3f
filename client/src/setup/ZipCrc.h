#pragma once

#include <QtGlobal>

// CRC-32 of the zip format, the value zlib's crc32() gives, computed with
// carry-less multiplication where the processor has it (about four times
// zlib's speed: checking a patch's CRC took 7% of its unpacking), else by
// zlib.
namespace ZipCrc {

// The CRC of `data` continued from `crc` (0 to begin).
quint32 update(quint32 crc, const void *data, qint64 length);

} // namespace ZipCrc
