#include "utils/SignalSafeLog.h"

#include "utils/Logging.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <QFile>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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
std::atomic<bool> ready {false};

// A line under construction in a fixed buffer; whatever does not fit is cut.
class Line final
{
public:
    void text(const char *text, std::size_t length)
    {
        for (std::size_t i = 0; i < length && m_size < sizeof m_buffer; ++i)
            m_buffer[m_size++] = text[i];
    }
    void text(const char *text) { this->text(text, std::strlen(text)); }
    // Right-aligned in width places, padded with fill; more digits than the
    // width keep the last ones, as "%8.8" cuts from the left.
    void number(unsigned long long value, unsigned base, int width, char fill)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        if (width > 0 && count > width)
            count = width;
        for (int i = count; i < width; ++i)
            text(&fill, 1);
        while (count > 0)
            text(&digits[--count], 1);
    }
    void writeTo(int fileDescriptor) const
    {
        std::size_t done = 0;
        while (done < m_size) {
            const ssize_t written = ::write(fileDescriptor, m_buffer + done, m_size - done);
            if (written <= 0)
                return;
            done += std::size_t(written);
        }
    }

private:
    char m_buffer[1024];
    std::size_t m_size = 0;
};

long long nowMicroseconds()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// The thread as the layouts show it: "0x" and its id in hex.
void threadField(Line &line)
{
    line.text("[0x");
    line.number((unsigned long long)pthread_self(), 16, 0, '0');
    line.text("][");
    line.text(prepared.logger);
    line.text("] ");
}

// Year, month and day of a day count since 1970-01-01 (proleptic Gregorian).
void civilDate(long long days, long long &year, unsigned &month, unsigned &day)
{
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

void dateField(Line &line, long long microseconds)
{
    const long long local = microseconds / 1000 + (long long)prepared.utcOffsetSeconds * 1000;
    const long long milliseconds = ((local % 86400000) + 86400000) % 86400000;
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilDate((local - milliseconds) / 86400000, year, month, day);
    line.number((unsigned long long)year, 10, 4, '0');
    line.text("-");
    line.number(month, 10, 2, '0');
    line.text("-");
    line.number(day, 10, 2, '0');
    line.text(" ");
    line.number((unsigned long long)(milliseconds / 3600000), 10, 2, '0');
    line.text(":");
    line.number((unsigned long long)(milliseconds / 60000 % 60), 10, 2, '0');
    line.text(":");
    line.number((unsigned long long)(milliseconds / 1000 % 60), 10, 2, '0');
    line.text(".");
    line.number((unsigned long long)(milliseconds % 1000), 10, 3, '0');
}

} // namespace

void SignalSafeLog::prepare(const char *loggerName)
{
    ensureConfigured();
    if (globalThresholdValue() > log4cxx::Level::FATAL_INT)
        return;
    std::strncpy(prepared.logger, loggerName, sizeof prepared.logger - 1);
    prepared.startMicroseconds = log4cxx::spi::LoggingEvent::getStartTime();
    const time_t now = time(nullptr);
    tm local {};
    if (localtime_r(&now, &local))
        prepared.utcOffsetSeconds = local.tm_gmtoff;
    // A descriptor of our own that appends: the library's stays where it is.
    const log4cxx::AppenderPtr appender = log4cxx::Logger::getRootLogger()->getAppender("FileAppender");
    if (const auto file = log4cxx::cast<log4cxx::FileAppender>(appender)) {
        const QByteArray path = QFile::encodeName(QString::fromStdString(file->getFile()));
        prepared.fileDescriptor = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    ready.store(true);
}

void SignalSafeLog::writeFatal(const char *message, std::size_t length)
{
    if (!ready.load())
        return;
    const long long now = nowMicroseconds();

    // (+%8.8rms) %-5.5p [%t][%c] ##]  %m
    Line debugger;
    debugger.text("(+");
    debugger.number((unsigned long long)((now - prepared.startMicroseconds) / 1000), 10, 8, ' ');
    debugger.text("ms) FATAL ");
    threadField(debugger);
    debugger.text("##]  ");
    debugger.text(message, length);
    debugger.text("\n");
    debugger.writeTo(STDERR_FILENO);

    if (prepared.fileDescriptor < 0)
        return;
    // %d %-5.5p [%t][%c] (%X{__FILE__}:%X{__LINE__}) (%x) ##]  %m
    Line file;
    dateField(file, now);
    file.text(" FATAL ");
    threadField(file);
    file.text("(" __FILE__ ":" VLX_LINE_TEXT(__LINE__) ") () ##]  ");
    file.text(message, length);
    file.text("\n");
    file.writeTo(prepared.fileDescriptor);
}

} // namespace Logging
