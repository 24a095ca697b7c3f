/*
 * Hooks an in-memory appender into the root logger for the lifetime of one object and hands out
 * what it gathered. The constructor opens the repository threshold, turns the present root
 * appenders off and attaches its own; the destructor undoes this from the saved values. Threads
 * may log while a test reads, so one mutex guards the list on both sides. Captures that overlap
 * must end in the reverse order of their creation, as each restores what it found.
 */
#include "CapturedLog.h"

#include "utils/Logging.h"

#include <QMutex>
#include <QMutexLocker>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/loggerrepository.h>

#include <utility>
#include <vector>

namespace {

class ListAppender final : public log4cxx::AppenderSkeleton
{
public:
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &) override
    {
        QMutexLocker lock(&m_mutex);
        m_lines.append(QString::fromStdString(event->getLevel()->toString()) + QLatin1Char(' ')
                       + QString::fromStdString(event->getMessage()));
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace

struct CapturedLog::Private
{
    std::shared_ptr<ListAppender> appender = std::make_shared<ListAppender>();
    log4cxx::LevelPtr threshold;
    // The program's own appenders, kept quiet while the capture runs.
    std::vector<std::pair<std::shared_ptr<log4cxx::AppenderSkeleton>, log4cxx::LevelPtr>> quieted;
};

CapturedLog::CapturedLog() : d(std::make_unique<Private>())
{
    Logging::ensureConfigured();
    auto repository = log4cxx::LogManager::getLoggerRepository();
    d->threshold = repository->getThreshold();
    repository->setThreshold(log4cxx::Level::getAll());
    auto root = log4cxx::Logger::getRootLogger();
    // Runs before the capture's own appender is attached, which would otherwise be turned off too.
    for (const log4cxx::AppenderPtr &appender : root->getAllAppenders()) {
        if (auto skeleton = log4cxx::cast<log4cxx::AppenderSkeleton>(appender)) {
            d->quieted.emplace_back(skeleton, skeleton->getThreshold());
            skeleton->setThreshold(log4cxx::Level::getOff());
        }
    }
    root->addAppender(d->appender);
}

CapturedLog::~CapturedLog()
{
    auto root = log4cxx::Logger::getRootLogger();
    root->removeAppender(d->appender);
    for (const auto &[appender, threshold] : d->quieted)
        appender->setThreshold(threshold);
    log4cxx::LogManager::getLoggerRepository()->setThreshold(d->threshold);
}

QStringList CapturedLog::lines() const
{
    return d->appender->lines();
}

// Compares whole lines, level included: after one "WARN full", count("WARN full") is 1 and
// count("full") is 0.
int CapturedLog::count(const QString &line) const
{
    return d->appender->lines().count(line);
}

void CapturedLog::clear()
{
    d->appender->clear();
}
