/*
 * Gathers text in a fixed buffer and sends it out with plain write() calls. The number and thread
 * id methods go through append(), whose bound keeps m_size within the buffer. No terminating zero
 * is stored, so data() is to be used together with size().
 */
#include "platform/SignalSafeText.h"

#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace Platform {

void SignalSafeText::append(const char *text, std::size_t length)
{
    for (std::size_t i = 0; i < length && m_size < sizeof m_buffer; ++i)
        m_buffer[m_size++] = text[i];
}

void SignalSafeText::append(const char *text)
{
    append(text, std::strlen(text));
}

void SignalSafeText::appendNumber(unsigned long long value, unsigned base, int width, char fill, Letters letters)
{
    const char *digitSet = letters == Letters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[64];
    int count = 0;
    // The body runs once even for 0, which so gives one digit.
    do {
        digits[count++] = digitSet[value % base];
        value /= base;
    } while (value != 0);
    // Digits are stored lowest first, so a smaller count drops the leading ones: 0x12345 at width
    // 3 gives 345.
    if (width > 0 && count > width)
        count = width;
    for (int i = count; i < width; ++i)
        append(&fill, 1);
    while (count > 0)
        append(&digits[--count], 1);
}

void SignalSafeText::appendThreadId()
{
    appendNumber((unsigned long long)pthread_self(), 16, 0, '0');
}

void SignalSafeText::writeToStandardError() const
{
    writeTo(STDERR_FILENO);
}

void SignalSafeText::writeTo(int fileDescriptor) const
{
    std::size_t done = 0;
    while (done < m_size) {
        const ssize_t written = ::write(fileDescriptor, m_buffer + done, m_size - done);
        if (written <= 0)
            return;
        done += std::size_t(written);
    }
}

} // namespace Platform
