#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <log4cxx/level.h>

namespace log4cxx {
class Logger;
}

namespace Logging {

// A message with any number of arguments, appended with <<; formatted and
// logged once, when the record is destroyed. Unlike formatMessage() every
// argument fills a placeholder, an invalid one with the empty text.
class VariantLogRecord final
{
public:
    VariantLogRecord(const log4cxx::LevelPtr &level, const QString &message, const QString &file,
                     int line, log4cxx::Logger *logger);
    ~VariantLogRecord();
    VariantLogRecord(const VariantLogRecord &) = delete;
    VariantLogRecord &operator=(const VariantLogRecord &) = delete;

    VariantLogRecord &operator<<(const QVariant &argument);

private:
    QVariantList m_args;
    log4cxx::LevelPtr m_level;
    QString m_message;
    QString m_file;
    int m_line;
    log4cxx::Logger *m_logger;
};

} // namespace Logging
