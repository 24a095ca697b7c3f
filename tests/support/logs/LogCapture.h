#pragma once

#include <QList>
#include <QString>

#include <log4cxx/appender.h>
#include <log4cxx/level.h>

#include <memory>

// Collects the records of the whole process while it lives, in place of the
// configured outputs, so that tests check what was logged without files or
// standard error. Logging is configured first and the global threshold set to
// the given level; both are restored when the capture ends.
class LogCapture final
{
public:
    struct Line
    {
        QString level;
        QString logger;
        QString message;
        QString file;
        QString line;
        QString context;
    };

    explicit LogCapture(const log4cxx::LevelPtr &threshold = log4cxx::Level::getAll());
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    QStringList messages() const;
    // "LEVEL message" for each record of one logger (class or logger name).
    QStringList leveledMessages(const QString &logger) const;
    bool contains(const QString &message) const;
    // Whether a record with exactly this level name and message was written.
    bool contains(const QString &level, const QString &message) const;
    void clear();

private:
    class Appender;
    std::shared_ptr<Appender> m_appender;
    log4cxx::LevelPtr m_previousThreshold;
    log4cxx::AppenderList m_previousAppenders;
};
