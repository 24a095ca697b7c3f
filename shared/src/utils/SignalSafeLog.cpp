/*
 * Writes a FATAL line to stderr and the log file without calling the logging library. prepare()
 * runs in normal context and gathers the logger name, start time, UTC offset and a file descriptor
 * into one static record, then sets the ready flag. writeFatal() only reads that record, takes the
 * clock and assembles both lines by hand in the layouts that Logging.cpp configures.
 */
#include "utils/SignalSafeLog.h"

#include "utils/Logging.h"

#include "platform/FileAccess.h"
#include "platform/SignalSafeText.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <QFile>

#include <atomic>
#include <cstring>
#include <ctime>

namespace Logging {

namespace {

struct Prepared
{
    char logger[64] = {};
    int fileDescriptor = -1;
    long utcOffsetSeconds = 0;
    long long startMicroseconds = 0;
};

Prepared prepared;
// Set as the last step of prepare(), so a handler that sees it true also sees the complete record.
std::atomic<bool> ready {false};

long long nowMicroseconds()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// The thread as the layouts show it: "0x" and its id in hex.
void threadField(Platform::SignalSafeText &line)
{
    // This covers the logger name as well, the whole "[%t][%c] " part of both patterns.
    line.append("[0x");
    line.appendThreadId();
    line.append("][");
    line.append(prepared.logger);
    line.append("] ");
}

// Year, month and day of a day count since 1970-01-01 (proleptic Gregorian).
void civilDate(long long days, long long &year, unsigned &month, unsigned &day)
{
    // The shift makes day 0 the first of March of year 0, which puts the leap day at the end of
    // each counted year. For 1970-01-01 the sum is 719468: era 4, day of era 135080, year of era
    // 369, day of year 306, shifted month 10. That gives day 1, month 1 and, with the one added
    // for January and February, 1970.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = (long long)yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void dateField(Platform::SignalSafeText &line, long long microseconds)
{
    const long long local = microseconds / 1000 + (long long)prepared.utcOffsetSeconds * 1000;
    // The second modulo keeps the time of day non-negative before 1970: a local value of -1 gives
    // 86399999, and the date then comes from day -1 exactly.
    const long long milliseconds = ((local % 86400000) + 86400000) % 86400000;
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilDate((local - milliseconds) / 86400000, year, month, day);
    line.appendNumber((unsigned long long)year, 10, 4, '0');
    line.append("-");
    line.appendNumber(month, 10, 2, '0');
    line.append("-");
    line.appendNumber(day, 10, 2, '0');
    line.append(" ");
    line.appendNumber((unsigned long long)(milliseconds / 3600000), 10, 2, '0');
    line.append(":");
    line.appendNumber((unsigned long long)(milliseconds / 60000 % 60), 10, 2, '0');
    line.append(":");
    line.appendNumber((unsigned long long)(milliseconds / 1000 % 60), 10, 2, '0');
    line.append(".");
    line.appendNumber((unsigned long long)(milliseconds % 1000), 10, 3, '0');
}

} // namespace

void SignalSafeLog::prepare(const char *loggerName)
{
    ensureConfigured();
    // With the threshold at OFF the ready flag stays false, and writeFatal() returns at once.
    if (globalThresholdValue() > log4cxx::Level::FATAL_INT)
        return;
    // Names are cut to 63 characters; the last byte stays zero from the initialiser and ends the
    // string.
    std::strncpy(prepared.logger, loggerName, sizeof prepared.logger - 1);
    prepared.startMicroseconds = log4cxx::spi::LoggingEvent::getStartTime();
    const time_t now = time(nullptr);
    tm local {};
    // The offset is fixed here, so a later daylight-saving change does not show. If the conversion
    // fails it stays 0 and the times are UTC.
    if (localtime_r(&now, &local))
        prepared.utcOffsetSeconds = local.tm_gmtoff;
    // A descriptor of our own that appends: the library's stays where it is.
    const log4cxx::AppenderPtr appender = log4cxx::Logger::getRootLogger()->getAppender("FileAppender");
    // Without a file appender the descriptor stays -1 and only stderr gets the line.
    if (const auto file = log4cxx::cast<log4cxx::FileAppender>(appender)) {
        const QByteArray path = QFile::encodeName(QString::fromStdString(file->getFile()));
        prepared.fileDescriptor = Platform::openDescriptorForAppending(path.toStdString());
    }
    ready.store(true);
}

void SignalSafeLog::writeFatal(const char *message, std::size_t length)
{
    if (!ready.load())
        return;
    const long long now = nowMicroseconds();

    // (+%8.8rms) %-5.5p [%t][%c] ##]  %m
    Platform::SignalSafeText debugger;
    debugger.append("(+");
    // Both times are in microseconds, so the division gives milliseconds since the start.
    debugger.appendNumber((unsigned long long)((now - prepared.startMicroseconds) / 1000), 10, 8, ' ');
    debugger.append("ms) FATAL ");
    threadField(debugger);
    debugger.append("##]  ");
    debugger.append(message, length);
    debugger.append("\n");
    debugger.writeToStandardError();

    if (prepared.fileDescriptor < 0)
        return;
    // %d %-5.5p [%t][%c] (%X{__FILE__}:%X{__LINE__}) (%x) ##]  %m
    Platform::SignalSafeText file;
    dateField(file, now);
    file.append(" FATAL ");
    threadField(file);
    // The preprocessor joins this into one literal, so nothing is formatted in the handler. The
    // location is that of this statement, and the context stack is written as empty.
    file.append("(" __FILE__ ":" VLX_LINE_TEXT(__LINE__) ") () ##]  ");
    file.append(message, length);
    file.append("\n");
    file.writeTo(prepared.fileDescriptor);
}

} // namespace Logging
