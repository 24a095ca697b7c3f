#include "setup/ZipCrc.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ZipCrc {

namespace {

quint32 updateByZlib(quint32 crc, const uchar *data, qint64 length)
{
    // zlib counts in 32-bit units.
    while (length > 0) {
        const uInt step = uInt(qMin<qint64>(length, qint64(1) << 30));
        crc = quint32(crc32(crc, data, step));
        data += step;
        length -= step;
    }
    return crc;
}

#if defined(__x86_64__)

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uchar *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// One 128-bit remainder carried over the next 128 bits (or `distance` more).
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i distance, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, distance, 0x00), _mm_clmulepi64_si128(x, distance, 0x11)),
                         next);
}

// Folds 64 bytes at a time into four 128-bit remainders, folds those into
// one, and reduces it to 32 bits (Barrett), as Intel's "Fast CRC computation
// for generic polynomials using PCLMULQDQ" describes, with the constants of
// the reflected CRC-32 polynomial 0xEDB88320. Takes the register value (the
// inverted CRC) and a length of at least 64 that is a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) quint32 foldBlocks(quint32 crc, const uchar *data, qint64 length)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64) {
        x1 = fold(x1, k1k2, load(data));
        x2 = fold(x2, k1k2, load(data + 16));
        x3 = fold(x3, k1k2, load(data + 32));
        x4 = fold(x4, k1k2, load(data + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; length >= 16; data += 16, length -= 16)
        x1 = fold(x1, k3k4, load(data));
    // 128 bits to 64, with 32 zero bits appended.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
    // 64 bits to 32.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
    // Barrett reduction.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return quint32(_mm_extract_epi32(_mm_xor_si128(t, x1), 1));
}

bool hasCarrylessMultiply()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

} // namespace

quint32 update(quint32 crc, const void *data, qint64 length)
{
    const uchar *bytes = static_cast<const uchar *>(data);
#if defined(__x86_64__)
    if (length >= 64 && hasCarrylessMultiply()) {
        const qint64 folded = length & ~qint64(15);
        crc = ~foldBlocks(~crc, bytes, folded);
        bytes += folded;
        length -= folded;
    }
#endif
    return length > 0 ? updateByZlib(crc, bytes, length) : crc;
}

} // namespace ZipCrc
