#pragma once

#include <QtGlobal>

#include <cstddef>
#include <string>

// Cuts the downloader's standard output into reports "##<type> <value>^^".
// Text arrives in pieces of any size; a report may be split across pieces and
// text outside reports goes with the report that follows it.
//
// Every byte is looked at a bounded number of times however the text is cut,
// and once a read ends the buffer holds only the text no report has taken, so
// a flood of reports costs time in proportion to its length and memory in
// proportion to what is still pending.
class ReportReader final
{
public:
    struct Report
    {
        std::string type;
        std::string value;
    };

    void append(const char *data, std::size_t size);
    // Takes the next complete report out of the buffer. False when none is
    // complete yet: a read that takes nothing ends the caller's loop.
    bool next(Report &report);

    // The text no report has taken yet.
    std::string pending() const;
    // Bytes held for it, to show that consumed text is given back.
    std::size_t retainedBytes() const;

private:
    enum class Phase
    {
        FindStart,
        FindBlank,
        FindEnd
    };

    void compact();

    std::string m_buffer;
    // Start of the text not taken yet.
    std::size_t m_offset = 0;
    // Where the search of the current phase goes on when more text arrives.
    std::size_t m_scan = 0;
    std::size_t m_start = 0;
    std::size_t m_blank = 0;
    Phase m_phase = Phase::FindStart;
};

// The numbers of a report as the C library reads them in the "C" locale,
// whatever the user's locale: leading white space skipped, the number ends at
// the first byte that cannot belong to it, no number gives 0.
double reportNumber(const std::string &text);
qint64 reportInteger(const std::string &text);
