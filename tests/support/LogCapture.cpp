#include "LogCapture.h"

#include "utils/Logging.h"

#include <QMutex>
#include <QMutexLocker>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/loggerrepository.h>
#include <log4cxx/spi/loggingevent.h>

class LogCapture::Appender final : public log4cxx::AppenderSkeleton
{
public:
    void close() override {}
    bool requiresLayout() const override { return false; }

    QList<Line> lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }

protected:
    void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &) override
    {
        Line line{QString::fromStdString(event->getLoggerName()),
                  QString::fromStdString(event->getLevel()->toString()),
                  QString::fromStdString(event->getRenderedMessage())};
        QMutexLocker lock(&m_mutex);
        m_lines.append(line);
    }

private:
    mutable QMutex m_mutex;
    QList<Line> m_lines;
};

struct LogCapture::Saved
{
    log4cxx::LevelPtr threshold;
    log4cxx::AppenderList appenders;
};

LogCapture::LogCapture()
    : m_appender(std::make_shared<Appender>())
    , m_saved(std::make_unique<Saved>())
{
    Logging::ensureConfigured();
    auto repository = log4cxx::LogManager::getLoggerRepository();
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    m_saved->threshold = repository->getThreshold();
    m_saved->appenders = root->getAllAppenders();
    root->removeAllAppenders();
    root->addAppender(m_appender);
    repository->setThreshold(log4cxx::Level::getAll());
}

LogCapture::~LogCapture()
{
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->removeAppender(m_appender);
    for (const auto &appender : m_saved->appenders)
        root->addAppender(appender);
    log4cxx::LogManager::getLoggerRepository()->setThreshold(m_saved->threshold);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    return m_appender->lines();
}

bool LogCapture::contains(const QString &level, const QString &message) const
{
    for (const Line &line : lines()) {
        if (line.level == level && line.message == message)
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    m_appender->clear();
}
