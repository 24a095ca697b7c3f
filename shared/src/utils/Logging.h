#pragma once

// Log statements of the client and the launcher. Every statement records its
// source file and line in the thread's mapped diagnostic context, whatever the
// level, and hands its formatted message to the logger only when the logger is
// enabled for the level.
//
// In a class with a `Logging::ObjectContext m_logContext` member:
//     LOG_DEBUG("Loaded %1 games", count);
// Elsewhere, through a named logger (see NamedLogger.h):
//     LOGN_ERROR(settingsLogger, "no such key %1", key);
//
// Arguments are anything a QVariant can hold (cast size_t and the like).
// Code built with VLX_NO_LOGGING (Hydrafetch, the launcher's copy of the record
// format) compiles every statement out.

#include <QString>
#include <QVariant>

#ifndef VLX_NO_LOGGING
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstring>
#include <string>
#endif

namespace Logging {

// Runs the one-time configuration on the first call of the process; a call
// racing the first returns once that configuration is complete, every later
// call at once.
void ensureConfigured();

// The whole set-up. Reached only through ensureConfigured().
void configure();

// The log file loses what earlier runs wrote with the first line of this
// process, unless the process asks before the configuration to keep it until
// truncateLogFile(): a start that may hand over to a running instance of the
// program, which writes the same file, must leave that file's lines alone.
void deferLogFileTruncation();
// The process runs on as the file's one writer: what earlier runs wrote goes,
// this process's own lines stay.
void truncateLogFile();

// "MainApp/LogThreshold" of the default per-user settings, "OFF" when unset.
QString thresholdSetting();

// The message with each valid argument filled into the lowest placeholder left.
QString formatMessage(const QString &message, const QVariant &arg1 = QVariant(),
                      const QVariant &arg2 = QVariant(), const QVariant &arg3 = QVariant());

// "0x" and the address in lower-case hex, right-aligned in four blanks-padded places.
QString pointerText(const void *address);

#ifndef VLX_NO_LOGGING
// Writes "__FILE__" and "__LINE__" into the calling thread's diagnostic map;
// a negative line writes an empty text.
void putSourceLocation(const char *file, int line);
void putSourceLocation(const QString &file, int line);
// Every statement writes these two entries, enabled or not, so each thread
// keeps pointers to its own entries and overwrites them in place (MDC::put
// would keep an existing value). log4cxx drops a thread's context data only
// once its map and stack are both empty; these entries stay in the map for
// the thread's life (nothing removes them), so the pointers stay valid.
struct SourceLocationEntries
{
    std::string *file = nullptr;
    std::string *line = nullptr;
    // The literals whose texts the entries hold, null when unknown.
    const char *literalFile = nullptr;
    const char *literalLine = nullptr;
};
inline thread_local SourceLocationEntries threadSourceLocation;

void putFileText(const char *file);
void putLineText(const char *lineText, std::size_t length);

// The same for a statement's own location, both given as string literals
// (__FILE__ and the line number as text): a literal's address always holds
// the same text, so an entry that already holds it is not written again, and
// a line number of as many digits as the last one is copied over it in place.
[[gnu::always_inline]] inline void putLiteralSourceLocation(const char *file, const char *lineText,
                                                           std::size_t lineLength)
{
    SourceLocationEntries &entries = threadSourceLocation;
    if (entries.literalFile != file)
        putFileText(file);
    if (entries.literalLine != lineText) {
        if (entries.line && entries.line->size() == lineLength) {
            std::memcpy(entries.line->data(), lineText, lineLength);
            entries.literalLine = lineText;
        } else {
            putLineText(lineText, lineLength);
        }
    }
}

void forcedLog(log4cxx::Logger *logger, const log4cxx::LevelPtr &level, const QString &message);

// The repository's global threshold, mirrored in an atomic so that a statement
// below it is turned away without asking the library. Set it only through
// setGlobalThreshold().
void setGlobalThreshold(const log4cxx::LevelPtr &level);
extern std::atomic<int> globalThresholdMirror;
inline int globalThresholdValue()
{
    return globalThresholdMirror.load(std::memory_order_relaxed);
}

// The levels as references to process-wide objects: no reference counting
// per statement.
const log4cxx::LevelPtr &traceLevel();
const log4cxx::LevelPtr &debugLevel();
const log4cxx::LevelPtr &infoLevel();
const log4cxx::LevelPtr &warnLevel();
const log4cxx::LevelPtr &errorLevel();
const log4cxx::LevelPtr &fatalLevel();
#endif

} // namespace Logging

#ifndef VLX_NO_LOGGING

#define VLX_LINE_TEXT_OF(line) #line
#define VLX_LINE_TEXT(line) VLX_LINE_TEXT_OF(line)

// The level is a name (TRACE ... FATAL): its number is compared with the
// mirrored global threshold before the library is asked at all.
#define VLX_LOG(loggerExpr, levelName, ...)                                              \
    do {                                                                                 \
        ::Logging::putLiteralSourceLocation(__FILE__, VLX_LINE_TEXT(__LINE__),           \
                                            sizeof(VLX_LINE_TEXT(__LINE__)) - 1);        \
        ::log4cxx::Logger *vlxLogger_ = (loggerExpr);                                    \
        if (::log4cxx::Level::levelName##_INT >= ::Logging::globalThresholdValue()) {    \
            const ::log4cxx::LevelPtr &vlxLevel_ = VLX_LEVEL_##levelName;                \
            if (vlxLogger_->isEnabledFor(vlxLevel_))                                     \
                ::Logging::forcedLog(vlxLogger_, vlxLevel_,                              \
                                     ::Logging::formatMessage(__VA_ARGS__));             \
        }                                                                                \
    } while (false)

#else

#define VLX_LOG(loggerExpr, levelName, ...) \
    do {                                \
    } while (false)

#endif

#define VLX_LEVEL_TRACE ::Logging::traceLevel()
#define VLX_LEVEL_DEBUG ::Logging::debugLevel()
#define VLX_LEVEL_INFO ::Logging::infoLevel()
#define VLX_LEVEL_WARN ::Logging::warnLevel()
#define VLX_LEVEL_ERROR ::Logging::errorLevel()
#define VLX_LEVEL_FATAL ::Logging::fatalLevel()

// Statements of an object with a log context member named m_logContext.
#define LOG_TRACE(...) VLX_LOG(m_logContext.logger(this), TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) VLX_LOG(m_logContext.logger(this), DEBUG, __VA_ARGS__)
#define LOG_INFO(...) VLX_LOG(m_logContext.logger(this), INFO, __VA_ARGS__)
#define LOG_WARN(...) VLX_LOG(m_logContext.logger(this), WARN, __VA_ARGS__)
#define LOG_ERROR(...) VLX_LOG(m_logContext.logger(this), ERROR, __VA_ARGS__)
#define LOG_FATAL(...) VLX_LOG(m_logContext.logger(this), FATAL, __VA_ARGS__)

// Statements through a named logger (a Logging::NamedLogger).
#define LOGN_TRACE(named, ...) VLX_LOG((named).logger(), TRACE, __VA_ARGS__)
#define LOGN_DEBUG(named, ...) VLX_LOG((named).logger(), DEBUG, __VA_ARGS__)
#define LOGN_INFO(named, ...) VLX_LOG((named).logger(), INFO, __VA_ARGS__)
#define LOGN_WARN(named, ...) VLX_LOG((named).logger(), WARN, __VA_ARGS__)
#define LOGN_ERROR(named, ...) VLX_LOG((named).logger(), ERROR, __VA_ARGS__)
#define LOGN_FATAL(named, ...) VLX_LOG((named).logger(), FATAL, __VA_ARGS__)
