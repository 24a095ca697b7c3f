/*
 * Records log events in memory through an appender on the root logger, attached by the constructor
 * and taken off by the destructor. Each record pairs the logger's name with the finished line, so
 * one list serves both the full view and the view of one logger. Appending and reading take the
 * same mutex, since events may come from other threads. Appenders already on the root stay as they
 * are.
 */
#include "LogCapture.h"

#include "utils/Logging.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/loggerrepository.h>
#include <log4cxx/spi/loggingevent.h>

namespace {

// The object macros of log4cxx name its helpers without their namespace.
namespace helpers = log4cxx::helpers;

class MemoryAppender final : public log4cxx::AppenderSkeleton
{
public:
    DECLARE_LOG4CXX_OBJECT(MemoryAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(MemoryAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &) override
    {
        // The text is built before the lock is taken, so readers wait only for the list append.
        const QString line = QString::fromStdString(event->getLevel()->toString()) + QLatin1Char(' ')
                             + QString::fromStdString(event->getRenderedMessage());
        QMutexLocker lock(&mutex);
        records.append(qMakePair(QString::fromStdString(event->getLoggerName()), line));
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

    mutable QMutex mutex;
    QList<QPair<QString, QString>> records;
};

IMPLEMENT_LOG4CXX_OBJECT(MemoryAppender)

} // namespace

struct LogCapture::Private
{
    std::shared_ptr<MemoryAppender> appender = std::make_shared<MemoryAppender>();
    ::log4cxx::LevelPtr previousThreshold;
};

LogCapture::LogCapture() : d(std::make_unique<Private>())
{
    // Comes before the threshold is read, so that the saved value is not one from before the
    // configuration.
    Logging::ensureConfigured();
    ::log4cxx::spi::LoggerRepositoryPtr repository = ::log4cxx::LogManager::getLoggerRepository();
    d->previousThreshold = repository->getThreshold();
    repository->setThreshold(::log4cxx::Level::getAll());
    ::log4cxx::Logger::getRootLogger()->addAppender(d->appender);
}

LogCapture::~LogCapture()
{
    ::log4cxx::Logger::getRootLogger()->removeAppender(d->appender);
    ::log4cxx::LogManager::getLoggerRepository()->setThreshold(d->previousThreshold);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&d->appender->mutex);
    QStringList all;
    for (const auto &record : qAsConst(d->appender->records))
        all.append(record.second);
    return all;
}

// Matches the whole name: records of "a.b" are not found under "a", and an unknown logger gives an
// empty list.
QStringList LogCapture::lines(const QString &logger) const
{
    QMutexLocker lock(&d->appender->mutex);
    QStringList found;
    for (const auto &record : qAsConst(d->appender->records)) {
        if (record.first == logger)
            found.append(record.second);
    }
    return found;
}
