/*
 * Collects a streamed message and logs it when the record is destroyed, under the given file and
 * line.
 */
#include "utils/StreamLogRecord.h"

#include "utils/Logging.h"

#include <log4cxx/logger.h>

namespace Logging {

StreamLogRecord::StreamLogRecord(const log4cxx::LevelPtr &level, log4cxx::Logger *logger,
                                 const QString &file, int line)
    : m_level(level), m_logger(logger), m_file(file), m_line(line),
      m_stream(&m_message, QIODevice::WriteOnly)
{
}

StreamLogRecord::~StreamLogRecord()
{
    // Text may still sit in the stream's buffer, and m_message is read below.
    m_stream.flush();
    putSourceLocation(m_file, m_line);
    if (m_logger->isEnabledFor(m_level))
        forcedLog(m_logger, m_level, m_message);
}

} // namespace Logging
