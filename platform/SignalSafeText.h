#pragma once

#include <cstddef>

namespace Platform {

// A line of text built inside a signal handler: a fixed buffer, no allocation,
// no locks. Whatever does not fit is cut.
class SignalSafeText final
{
public:
    enum class Letters { Lower, Upper };

    void append(const char *text, std::size_t length);
    void append(const char *text);
    // Right-aligned in width places, padded with fill; a number with more
    // digits than the width keeps its last ones (as a "%8.8" layout field).
    void appendNumber(unsigned long long value, unsigned base, int width = 0, char fill = '0',
                      Letters letters = Letters::Lower);

    // The calling thread's id in hex digits, as the log layouts show it.
    void appendThreadId();

    const char *data() const { return m_buffer; }
    std::size_t size() const { return m_size; }
    // Writes the whole text, as far as the descriptor takes it.
    void writeTo(int fileDescriptor) const;
    void writeToStandardError() const;

private:
    char m_buffer[1024];
    std::size_t m_size = 0;
};

} // namespace Platform
