/*
 * Swaps the root logger's appenders for a single one that keeps records in memory, and swaps them
 * back on destruction. Events that reach the root logger arrive in append(), which turns each into
 * a Line and stores it under a mutex. The query methods work on a copy of that list, so they can
 * run while other threads log.
 */
#include "support/logs/LogCapture.h"

#include "utils/LogLevel.h"
#include "utils/Logging.h"

#include <QMutex>
#include <QMutexLocker>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/loggingevent.h>

class LogCapture::Appender final : public log4cxx::AppenderSkeleton
{
public:
    void close() override {}
    bool requiresLayout() const override { return false; }

    QList<Line> lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_records;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_records.clear();
    }

protected:
    void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &) override
    {
        // The record is built before the mutex is taken, so logging threads hold the lock only for
        // the list append.
        Line record;
        record.level = Logging::levelName(event->getLevel());
        record.logger = QString::fromStdString(event->getLoggerName());
        record.message = QString::fromStdString(event->getMessage());
        std::string value;
        if (event->getMDC("__FILE__", value))
            record.file = QString::fromStdString(value);
        // The same string serves three lookups; clearing it keeps one field's text out of the
        // next. A field the event does not carry stays empty.
        value.clear();
        if (event->getMDC("__LINE__", value))
            record.line = QString::fromStdString(value);
        value.clear();
        if (event->getNDC(value))
            record.context = QString::fromStdString(value);
        QMutexLocker lock(&m_mutex);
        m_records.append(record);
    }

private:
    mutable QMutex m_mutex;
    QList<Line> m_records;
};

LogCapture::LogCapture(const log4cxx::LevelPtr &threshold)
    : m_appender(std::make_shared<Appender>())
{
    Logging::ensureConfigured();
    // Read after ensureConfigured(), so that the value put back later is the configured one, and
    // before the next line overwrites it.
    m_previousThreshold = log4cxx::LogManager::getLoggerRepository()->getThreshold();
    Logging::setGlobalThreshold(threshold);
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    // This list keeps the appenders alive while they are detached from the root logger.
    m_previousAppenders = root->getAllAppenders();
    root->removeAllAppenders();
    root->addAppender(m_appender);
}

LogCapture::~LogCapture()
{
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    // The capture's appender leaves before the earlier ones return, so no record reaches both.
    root->removeAppender(m_appender);
    for (const log4cxx::AppenderPtr &appender : m_previousAppenders)
        root->addAppender(appender);
    Logging::setGlobalThreshold(m_previousThreshold);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    return m_appender->lines();
}

QStringList LogCapture::messages() const
{
    QStringList result;
    for (const Line &record : m_appender->lines())
        result << record.message;
    return result;
}

QStringList LogCapture::leveledMessages(const QString &logger) const
{
    QStringList result;
    for (const Line &line : m_appender->lines())
        if (line.logger == logger)
            result << line.level + QLatin1Char(' ') + line.message;
    return result;
}

bool LogCapture::contains(const QString &message) const
{
    // Compares whole messages: "disk" does not match a record saying "disk full".
    return messages().contains(message);
}

bool LogCapture::contains(const QString &level, const QString &message) const
{
    for (const Line &record : m_appender->lines())
        if (record.level == level && record.message == message)
            return true;
    return false;
}

void LogCapture::clear()
{
    m_appender->clear();
}
