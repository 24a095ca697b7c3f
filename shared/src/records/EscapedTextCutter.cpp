#include "records/EscapedTextCutter.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bit i of first and second set where byte i of the 64 at data equals
// them; each byte is loaded once for both.
[[gnu::always_inline]] inline void matchMasks(const char *data, char first, char second,
                                              std::uint64_t &firstMask, std::uint64_t &secondMask)
{
#if defined(__SSE2__)
    const __m128i firstPattern = _mm_set1_epi8(first);
    const __m128i secondPattern = _mm_set1_epi8(second);
    const auto *chunks = reinterpret_cast<const __m128i *>(data);
    const auto mask16 = [](__m128i chunk, __m128i pattern) {
        return std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, pattern))));
    };
    const __m128i c0 = _mm_loadu_si128(chunks);
    const __m128i c1 = _mm_loadu_si128(chunks + 1);
    const __m128i c2 = _mm_loadu_si128(chunks + 2);
    const __m128i c3 = _mm_loadu_si128(chunks + 3);
    firstMask = mask16(c0, firstPattern) | mask16(c1, firstPattern) << 16
        | mask16(c2, firstPattern) << 32 | mask16(c3, firstPattern) << 48;
    secondMask = mask16(c0, secondPattern) | mask16(c1, secondPattern) << 16
        | mask16(c2, secondPattern) << 32 | mask16(c3, secondPattern) << 48;
#else
    firstMask = 0;
    secondMask = 0;
    for (int i = 0; i < 64; ++i) {
        firstMask |= std::uint64_t(data[i] == first) << i;
        secondMask |= std::uint64_t(data[i] == second) << i;
    }
#endif
}

// The bytes of one block that an escape byte before them takes literally,
// from the block's escape bytes; carry is 1 when the block's first byte is
// taken literally and is set for the next block.
//
// In a run of escape bytes the first takes the second literally, the third
// the fourth and so on, so a byte after an escape byte is literal when it
// lies an odd distance from the start of its run: on an odd bit after a run
// that starts on an even bit, on an even bit after one that starts on an odd
// bit. Adding to the mask the first bit of each run that starts on an odd
// bit clears those runs (the carry lands on the byte after the run, which is
// no escape byte) and leaves the others. Shifted by one, the sum marks the
// bytes after the escape bytes of the runs that started on an even bit, so
// flipping the even bits leaves the odd bits there and the even bits
// elsewhere: among the bytes after an escape byte, the literal ones. A carry
// out of the top bit is a run that started on an odd bit and reaches the
// last byte: an odd run, so the next block's first byte is literal.
std::uint64_t literalBytes(std::uint64_t escapes, std::uint64_t &carry)
{
    const std::uint64_t evenBits = 0x5555555555555555ULL;
    // A literal first byte starts no run.
    escapes &= ~carry;
    const std::uint64_t followsEscape = (escapes << 1) | carry;
    const std::uint64_t oddStarts = escapes & ~evenBits & ~followsEscape;
    std::uint64_t evenStartedRuns;
    carry = __builtin_add_overflow(oddStarts, escapes, &evenStartedRuns) ? 1 : 0;
    return (evenBits ^ (evenStartedRuns << 1)) & followsEscape;
}

} // namespace

char *EscapedTextCutter::Buffer::room(std::size_t size)
{
    if (m_size < size) {
        // Not value-initialised: clearing megabytes that a piece may never
        // reach would cost more than reading the text.
        m_bytes.reset(new char[size]);
        m_size = size;
    }
    return m_bytes.get();
}

EscapedTextCutter::EscapedTextCutter(std::string_view text, char separator, char escape)
    : m_text(text),
      m_separator(separator),
      m_escape(escape),
      m_done(text.empty()),
      // The first loadNextBlock() moves on to block 0.
      m_blockStart(std::size_t(0) - BlockSize)
{
    if (!m_done)
        loadNextBlock();
}

[[gnu::always_inline]] inline void EscapedTextCutter::loadNextBlock()
{
    m_blockStart += BlockSize;
    const std::size_t available = m_text.size() - m_blockStart;
    const char *bytes = m_text.data() + m_blockStart;
    // The last block is read from a copy so that no load reaches past the text.
    char tail[BlockSize];
    std::uint64_t inText = ~std::uint64_t(0);
    if (available < BlockSize) {
        std::memcpy(tail, bytes, available);
        std::memset(tail + available, 0, BlockSize - available);
        bytes = tail;
        inText = (std::uint64_t(1) << available) - 1;
    }
    std::uint64_t escapes;
    std::uint64_t separators;
    matchMasks(bytes, m_escape, m_separator, escapes, separators);
    separators &= inText;
    // A byte that is both separator and escape separates.
    escapes &= inText & ~separators;
    const std::uint64_t literal = literalBytes(escapes, m_escapedCarry);
    m_escapes = escapes & ~literal;
    m_separators = separators & ~literal;
}

bool EscapedTextCutter::next(Buffer &buffer, std::string_view &piece)
{
    if (m_done)
        return false;
    const char *text = m_text.data();
    const std::size_t start = m_start;
    // Once the piece holds an escape byte it is copied into the buffer: the
    // bytes before copiedUpTo are dealt with, written bytes are in use. A
    // piece is never longer than the rest of the text, so room for that,
    // made once, is enough.
    std::size_t copiedUpTo = start;
    std::size_t written = 0;
    char *copy = nullptr;
    std::size_t end;
    for (;;) {
        const std::uint64_t separator = m_separators & (~m_separators + 1);
        const std::uint64_t beforeSeparator = separator ? separator - 1 : ~std::uint64_t(0);
        std::uint64_t drop = m_escapes & beforeSeparator;
        if (drop) {
            if (!copy)
                copy = buffer.room(m_text.size() - start);
            for (; drop; drop &= drop - 1) {
                const std::size_t position = m_blockStart + std::size_t(__builtin_ctzll(drop));
                std::memcpy(copy + written, text + copiedUpTo, position - copiedUpTo);
                written += position - copiedUpTo;
                copiedUpTo = position + 1;
            }
        }
        if (separator) {
            end = m_blockStart + std::size_t(__builtin_ctzll(separator));
            m_separators &= m_separators - 1;
            // Whatever lies up to the separator is taken; a separator on the
            // block's last bit takes it all.
            m_escapes &= ~(beforeSeparator | separator);
            break;
        }
        if (m_text.size() - m_blockStart <= BlockSize) {
            end = m_text.size();
            break;
        }
        loadNextBlock();
    }
    if (copy) {
        std::memcpy(copy + written, text + copiedUpTo, end - copiedUpTo);
        written += end - copiedUpTo;
        piece = std::string_view(copy, written);
    } else {
        piece = std::string_view(text + start, end - start);
    }
    m_done = end == m_text.size();
    m_start = end + 1;
    return true;
}
