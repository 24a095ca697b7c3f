#pragma once

#include <QtGlobal>

#include <log4cxx/fileappender.h>

#include <atomic>

namespace Logging {

// The log file appender. It opens the file for appending, so a start that
// hands over to a running program writing the same file leaves that file's
// lines alone; the process that runs on asks for what earlier runs left to
// go, and the lines it wrote itself since it opened the file stay.
class LogFileAppender final : public log4cxx::FileAppender
{
public:
    LogFileAppender() = default;

    // Opens the file for appending and notes where this process's lines begin.
    void activateOptions(log4cxx::helpers::Pool &pool) override;

    // Before the next line is written, everything before this process's own
    // first line leaves the file.
    void dropEarlierRuns();

protected:
    void subAppend(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &pool) override;

private:
    qint64 m_ownStart = 0;
    std::atomic<bool> m_dropRequested {false};
};

} // namespace Logging
