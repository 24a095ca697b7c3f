#pragma once

#include <QString>
#include <QTextStream>

#include <log4cxx/level.h>

namespace log4cxx {
class Logger;
}

namespace Logging {

// A message written piece by piece into stream(); logged once, when the record
// is destroyed. A negative line leaves the line field empty.
class StreamLogRecord final
{
public:
    StreamLogRecord(const log4cxx::LevelPtr &level, log4cxx::Logger *logger, const QString &file,
                    int line);
    ~StreamLogRecord();
    StreamLogRecord(const StreamLogRecord &) = delete;
    StreamLogRecord &operator=(const StreamLogRecord &) = delete;

    QTextStream &stream() { return m_stream; }

private:
    log4cxx::LevelPtr m_level;
    log4cxx::Logger *m_logger;
    QString m_message;
    QString m_file;
    int m_line;
    QTextStream m_stream;
};

} // namespace Logging
