/*
 * Lets scripts write to log4cxx loggers. The shorter overloads of trace, log and their _custom
 * forms fill in an empty argument list, an empty file name or line -1 and call the fullest
 * overload of the same name, which hands over to record. The _custom forms log under a child of
 * the script logger, the others under that logger itself. pushContext and popContext stand apart
 * from this and work on log4cxx's per-thread context stack.
 */
#include "core/JSLogger.h"

#include "utils/LogLevel.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"
#include "utils/VariantLogRecord.h"

#include <log4cxx/logger.h>
#include <log4cxx/ndc.h>

namespace Logging {

namespace {

NamedLogger javaScriptLogger("JavaScript");

// The dot makes the result a child in log4cxx's hierarchy, so it inherits level and appenders from
// the script logger unless configured otherwise. A name such as "net.http" lands two levels down.
// The raw pointer outlives the temporary smart pointer because log4cxx's repository keeps its
// loggers.
log4cxx::Logger *customLogger(const QString &name)
{
    log4cxx::Logger *base = javaScriptLogger.logger();
    if (name.isEmpty())
        return base;
    std::string baseName;
    base->getName(baseName);
    return log4cxx::Logger::getLogger(baseName + '.' + name.toStdString()).get();
}

void record(log4cxx::Logger *logger, const log4cxx::LevelPtr &level, const QString &msg,
            const QVariantList &args, const QString &file, long line)
{
    // A level text that names no level lies below every threshold: such a
    // call logs nothing, as the library we replaced did, but like every
    // record it still leaves the script's location in the thread's context.
    if (!level) {
        putSourceLocation(file, static_cast<int>(line));
        return;
    }
    VariantLogRecord entry(level, msg, file, static_cast<int>(line), logger);
    for (const QVariant &argument : args)
        entry << argument;
}

} // namespace

JSLogger::JSLogger(QObject *parent) : QObject(parent)
{
}

// The level is fixed and not null here, so record does not take its early return for calls that
// come this way.
void JSLogger::trace(QString msg, QVariantList args, QString file, long line)
{
    record(javaScriptLogger.logger(), log4cxx::Level::getTrace(), msg, args, file, line);
}

void JSLogger::trace(QString msg, QVariantList args, QString file)
{
    trace(msg, args, file, -1);
}

void JSLogger::trace(QString msg, QVariantList args)
{
    trace(msg, args, QString(), -1);
}

void JSLogger::trace(QString msg)
{
    trace(msg, QVariantList(), QString(), -1);
}

void JSLogger::trace_custom(QString logger, QString msg, QVariantList args, QString file, long line)
{
    record(customLogger(logger), log4cxx::Level::getTrace(), msg, args, file, line);
}

void JSLogger::trace_custom(QString logger, QString msg, QVariantList args, QString file)
{
    trace_custom(logger, msg, args, file, -1);
}

void JSLogger::trace_custom(QString logger, QString msg, QVariantList args)
{
    trace_custom(logger, msg, args, QString(), -1);
}

void JSLogger::trace_custom(QString logger, QString msg)
{
    trace_custom(logger, msg, QVariantList(), QString(), -1);
}

// The level arrives as text and is looked up on each call, so unlike trace this can reach record
// with a null level.
void JSLogger::log(QString level, QString msg, QVariantList args, QString file, long line)
{
    record(javaScriptLogger.logger(), levelFromName(level), msg, args, file, line);
}

void JSLogger::log(QString level, QString msg, QVariantList args, QString file)
{
    log(level, msg, args, file, -1);
}

void JSLogger::log(QString level, QString msg, QVariantList args)
{
    log(level, msg, args, QString(), -1);
}

void JSLogger::log(QString level, QString msg)
{
    log(level, msg, QVariantList(), QString(), -1);
}

void JSLogger::log_custom(QString logger, QString level, QString msg, QVariantList args,
                          QString file, long line)
{
    record(customLogger(logger), levelFromName(level), msg, args, file, line);
}

void JSLogger::log_custom(QString logger, QString level, QString msg, QVariantList args,
                          QString file)
{
    log_custom(logger, level, msg, args, file, -1);
}

void JSLogger::log_custom(QString logger, QString level, QString msg, QVariantList args)
{
    log_custom(logger, level, msg, args, QString(), -1);
}

void JSLogger::log_custom(QString logger, QString level, QString msg)
{
    log_custom(logger, level, msg, QVariantList(), QString(), -1);
}

// The stack belongs to the calling thread, so the matching popContext must run on that same
// thread. A push that is never popped stays attached to the thread's later records.
void JSLogger::pushContext(QString context)
{
    log4cxx::NDC::push(context.toStdString());
}

// Takes off the newest entry, so nested contexts have to be closed in reverse order. The removed
// text is dropped.
void JSLogger::popContext()
{
    log4cxx::NDC::pop();
}

} // namespace Logging
