#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Cuts a text at every separator that is not escaped, one piece at a time,
// and unescapes each piece in the same pass: an escape byte is dropped and
// the byte after it taken literally, so an escaped separator stays in its
// piece and an escape byte at the very end of the text vanishes. A separator
// is escaped when an odd run of escape bytes ends just before it. An empty
// text has no piece; a text ending in a separator has a last, empty piece.
//
// The record reader cuts megabytes into lines and nested texts escape most
// of their bytes' neighbours, so the text is classified 64 bytes at a time
// into bit masks of separators and escape bytes, and the pieces are taken
// from the masks: no byte is looked at twice, however dense the escapes.
class EscapedTextCutter final
{
public:
    // Where unescaped pieces are written, kept from one piece (and one
    // cutter) to the next. It only grows and is never cleared: a piece is
    // only read where it was written, and room never touched costs no memory.
    class Buffer final
    {
    public:
        // Room for size bytes; what it held is given up.
        char *room(std::size_t size);

    private:
        std::unique_ptr<char[]> m_bytes;
        std::size_t m_size = 0;
    };

    // A byte that is both separator and escape separates.
    EscapedTextCutter(std::string_view text, char separator, char escape);

    // Sets piece to the next piece; false after the last one. A piece
    // without escape bytes is a view of the text itself, any other one a
    // view of buffer, valid until the buffer's next use.
    bool next(Buffer &buffer, std::string_view &piece);

private:
    static constexpr std::size_t BlockSize = 64;

    // Classifies the block at m_blockStart + BlockSize and makes it current.
    void loadNextBlock();

    std::string_view m_text;
    char m_separator;
    char m_escape;
    bool m_done;
    std::size_t m_start = 0;
    // The current block: its first position, its separators that end a
    // piece and its escape bytes that are dropped, each bit one byte. Bits
    // before m_start are cleared as the pieces are taken.
    std::size_t m_blockStart;
    std::uint64_t m_separators = 0;
    std::uint64_t m_escapes = 0;
    // 1 when the current block's last byte leaves the next block's first
    // byte escaped.
    std::uint64_t m_escapedCarry = 0;
};
