/*
 * Arguments collect in order and reach the text only in the destructor, where each one replaces
 * the lowest-numbered placeholder still left in the message.
 */
#include "utils/VariantLogRecord.h"

#include "utils/Logging.h"

#include <log4cxx/logger.h>

namespace Logging {

VariantLogRecord::VariantLogRecord(const log4cxx::LevelPtr &level, const QString &message,
                                   const QString &file, int line, log4cxx::Logger *logger)
    : m_level(level), m_message(message), m_file(file), m_line(line), m_logger(logger)
{
}

VariantLogRecord::~VariantLogRecord()
{
    QString text = m_message;
    for (const QVariant &argument : qAsConst(m_args))
        text = text.arg(argument.toString(), 0, QLatin1Char(' '));
    // Set before forcedLog(), whose arguments carry no file or line.
    putSourceLocation(m_file, m_line);
    if (m_logger->isEnabledFor(m_level))
        forcedLog(m_logger, m_level, text);
}

VariantLogRecord &VariantLogRecord::operator<<(const QVariant &argument)
{
    m_args.append(argument);
    return *this;
}

} // namespace Logging
