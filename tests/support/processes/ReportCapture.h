#pragma once

#include "ReportLines.h"

#include <QByteArray>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Catches this process's report lines in memory while it exists. The text
// holds only what the writer has flushed, so a line found there was flushed.
// For tests that link the native programs' shared code.
class ReportCapture final
{
public:
    ReportCapture() : m_stream(open_memstream(&m_buffer, &m_size))
    {
        ReportLines::setOutputForTest(m_stream);
    }
    ~ReportCapture()
    {
        ReportLines::setOutputForTest(nullptr);
        if (m_stream)
            std::fclose(m_stream);
        std::free(m_buffer);
    }
    ReportCapture(const ReportCapture &) = delete;
    ReportCapture &operator=(const ReportCapture &) = delete;

    bool isValid() const { return m_stream != nullptr; }
    QByteArray text() const { return QByteArray(m_buffer, static_cast<int>(m_size)); }

private:
    char *m_buffer = nullptr;
    std::size_t m_size = 0;
    std::FILE *m_stream;
};
