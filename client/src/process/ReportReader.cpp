#include "process/ReportReader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <locale.h>

namespace {

const char kStart[] = "##";
const char kEnd[] = "^^";

// A two-byte mark may have its first byte at the end of what has arrived.
std::size_t resumeAt(std::size_t size, std::size_t floor)
{
    return size > floor ? std::max(floor, size - 1) : floor;
}

bool isCSpace(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f'
        || byte == '\r';
}

// Start of the number after white space and an optional "+" (which
// from_chars does not take; a "-" it takes itself).
const char *numberStart(const std::string &text)
{
    const char *cursor = text.data();
    const char *end = cursor + text.size();
    while (cursor != end && isCSpace(*cursor))
        ++cursor;
    if (cursor != end && *cursor == '+' && cursor + 1 != end && cursor[1] != '-')
        ++cursor;
    return cursor;
}

} // namespace

void ReportReader::append(const char *data, std::size_t size)
{
    m_buffer.append(data, size);
}

bool ReportReader::next(Report &report)
{
    for (;;) {
        switch (m_phase) {
        case Phase::FindStart: {
            const std::size_t found = m_buffer.find(kStart, std::max(m_scan, m_offset));
            if (found == std::string::npos) {
                m_scan = resumeAt(m_buffer.size(), m_offset);
                compact();
                return false;
            }
            m_start = found;
            m_scan = found + 2;
            m_phase = Phase::FindBlank;
            break;
        }
        case Phase::FindBlank: {
            const std::size_t found = m_buffer.find(' ', m_scan);
            if (found == std::string::npos) {
                m_scan = m_buffer.size();
                compact();
                return false;
            }
            m_blank = found;
            m_scan = found + 1;
            m_phase = Phase::FindEnd;
            break;
        }
        case Phase::FindEnd: {
            const std::size_t found = m_buffer.find(kEnd, m_scan);
            if (found == std::string::npos) {
                m_scan = resumeAt(m_buffer.size(), m_blank + 1);
                compact();
                return false;
            }
            report.type.assign(m_buffer, m_start + 2, m_blank - m_start - 2);
            report.value.assign(m_buffer, m_blank + 1, found - m_blank - 1);
            // Text in front of the "##" goes with the report.
            m_offset = m_scan = found + 2;
            m_phase = Phase::FindStart;
            return true;
        }
        }
    }
}

std::string ReportReader::pending() const
{
    return m_buffer.substr(m_offset);
}

std::size_t ReportReader::retainedBytes() const
{
    return m_buffer.capacity();
}

void ReportReader::compact()
{
    if (m_offset == 0)
        return;
    // A fresh string, so that the room of the consumed text is given back.
    std::string rest(m_buffer, m_offset);
    m_buffer.swap(rest);
    m_scan -= m_offset;
    if (m_phase != Phase::FindStart) {
        m_start -= m_offset;
        if (m_phase == Phase::FindEnd)
            m_blank -= m_offset;
    }
    m_offset = 0;
}

double reportNumber(const std::string &text)
{
    const char *start = numberStart(text);
    double value = 0;
    const std::from_chars_result result =
        std::from_chars(start, text.data() + text.size(), value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Too small gives zero, too large infinity, each with its sign. Which
        // one the exponent alone cannot tell ("0.000...1", "1000...e-5"); the
        // C library, which reads the same decimal text, can.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        const std::string matched(start, result.ptr);
        return strtod_l(matched.c_str(), nullptr, cLocale);
    }
    return result.ec == std::errc() ? value : 0;
}

qint64 reportInteger(const std::string &text)
{
    const char *start = numberStart(text);
    qint64 value = 0;
    const std::from_chars_result result = std::from_chars(start, text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range)
        return *start == '-' ? std::numeric_limits<qint64>::min()
                             : std::numeric_limits<qint64>::max();
    return result.ec == std::errc() ? value : 0;
}
