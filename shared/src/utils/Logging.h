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
#endif

namespace Logging {

// Runs the one-time configuration on the first call of the process; every
// later call, also one racing the first, returns at once.
void ensureConfigured();

// The whole set-up. Reached only through ensureConfigured().
void configure();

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

void forcedLog(log4cxx::Logger *logger, const log4cxx::LevelPtr &level, const QString &message);
#endif

} // namespace Logging

#ifndef VLX_NO_LOGGING

#define VLX_LOG(loggerExpr, level, ...)                                                  \
    do {                                                                                 \
        ::Logging::putSourceLocation(__FILE__, __LINE__);                                \
        ::log4cxx::Logger *vlxLogger_ = (loggerExpr);                                    \
        if (vlxLogger_->isEnabledFor(level))                                             \
            ::Logging::forcedLog(vlxLogger_, level, ::Logging::formatMessage(__VA_ARGS__)); \
    } while (false)

#else

#define VLX_LOG(loggerExpr, level, ...) \
    do {                                \
    } while (false)

#endif

#define VLX_LEVEL_TRACE ::log4cxx::Level::getTrace()
#define VLX_LEVEL_DEBUG ::log4cxx::Level::getDebug()
#define VLX_LEVEL_INFO ::log4cxx::Level::getInfo()
#define VLX_LEVEL_WARN ::log4cxx::Level::getWarn()
#define VLX_LEVEL_ERROR ::log4cxx::Level::getError()
#define VLX_LEVEL_FATAL ::log4cxx::Level::getFatal()

// Statements of an object with a log context member named m_logContext.
#define LOG_TRACE(...) VLX_LOG(m_logContext.logger(this), VLX_LEVEL_TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) VLX_LOG(m_logContext.logger(this), VLX_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) VLX_LOG(m_logContext.logger(this), VLX_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) VLX_LOG(m_logContext.logger(this), VLX_LEVEL_WARN, __VA_ARGS__)
#define LOG_ERROR(...) VLX_LOG(m_logContext.logger(this), VLX_LEVEL_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) VLX_LOG(m_logContext.logger(this), VLX_LEVEL_FATAL, __VA_ARGS__)

// Statements through a named logger (a Logging::NamedLogger).
#define LOGN_TRACE(named, ...) VLX_LOG((named).logger(), VLX_LEVEL_TRACE, __VA_ARGS__)
#define LOGN_DEBUG(named, ...) VLX_LOG((named).logger(), VLX_LEVEL_DEBUG, __VA_ARGS__)
#define LOGN_INFO(named, ...) VLX_LOG((named).logger(), VLX_LEVEL_INFO, __VA_ARGS__)
#define LOGN_WARN(named, ...) VLX_LOG((named).logger(), VLX_LEVEL_WARN, __VA_ARGS__)
#define LOGN_ERROR(named, ...) VLX_LOG((named).logger(), VLX_LEVEL_ERROR, __VA_ARGS__)
#define LOGN_FATAL(named, ...) VLX_LOG((named).logger(), VLX_LEVEL_FATAL, __VA_ARGS__)
