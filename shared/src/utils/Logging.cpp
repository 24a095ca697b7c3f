/*
 * Sets up log4cxx once per process, with a stderr and a file appender on the root logger, and
 * supplies the helpers behind the log statements. ensureConfigured() runs configure(), which
 * installs a fresh repository, holds it at OFF while the appenders are built and then applies the
 * threshold found in log.conf or the settings. A statement first writes its file and line into the
 * thread's diagnostic map, then compares its level with the mirrored threshold, and only if it
 * passes formats its text and calls forcedLog().
 */
#include "utils/Logging.h"

#include "utils/LogFileAppender.h"
#include "utils/LogLayout.h"
#include "utils/LogLevel.h"
#include "utils/NamedLogger.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegExp>
#include <QScopeGuard>
#include <QSettings>
#include <QTextStream>

#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/threadspecificdata.h>
#include <log4cxx/hierarchy.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/mdc.h>
#include <log4cxx/spi/defaultrepositoryselector.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace Logging {

namespace {

// SignalSafeLog::writeFatal() builds both of these layouts by hand, so a change to either pattern
// has to be repeated there.
const char kDebuggerPattern[] = "(+%8.8rms) %-5.5p [%t][%c] ##]  %m\n";
// log4cxx writes a comma before the milliseconds in its ISO8601 shorthand.
const char kFilePattern[] =
    "%d{yyyy-MM-dd HH:mm:ss.SSS} %-5.5p [%t][%c] (%X{__FILE__}:%X{__LINE__}) (%x) ##]  %m\n";
const char kThresholdKey[] = "MainApp/LogThreshold";

NamedLogger loggingLogger("Logging");

// Set while this thread runs the first configuration, whose own records come
// back to ensureConfigured.
thread_local bool configuringHere = false;

// configure() reads this once, so setting it later has no effect.
std::atomic<bool> truncationDeferred {false};
// Set once by the configuration; the root logger owns it, and a process that
// ends does not destroy it after the library's own statics.
std::weak_ptr<LogFileAppender> logFileAppender;

// A repository that counts as configured from the start keeps log4cxx from
// configuring itself from files or the environment.
void switchOffDefaultInitialisation()
{
    // Only the address matters: log4cxx keeps it as a guard and rejects a later change of selector
    // that brings a different one.
    static int selectorGuard = 0;
    log4cxx::HierarchyPtr hierarchy = log4cxx::Hierarchy::create();
    hierarchy->setConfigured(true);
    log4cxx::LogManager::setRepositorySelector(
        std::make_shared<log4cxx::spi::DefaultRepositorySelector>(hierarchy), &selectorGuard);
}

QString logFilePath()
{
    QString path = QCoreApplication::applicationFilePath();
    // "/opt/game.exe" gives "/opt/game.log", while "/opt/game" just has ".log" added.
    path.remove(QRegExp(QStringLiteral("\\.exe$")));
    return path + QStringLiteral(".log");
}

QString thresholdText(const QString &current)
{
    // There are three outcomes: without a readable log.conf the user setting counts, a matching
    // file supplies its own word, and a file that does not match leaves the current threshold.
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/log.conf"));
    if (!file.open(QIODevice::ReadOnly))
        return thresholdSetting();
    QTextStream stream(&file);
    // simplified() turns line breaks and runs of blanks into single blanks, and exactMatch() wants
    // the whole content. "Threshold =  Debug" with a line break after it yields "Debug"; a file
    // with any further text does not match.
    const QString content = stream.readAll().simplified();
    file.close();
    QRegExp pattern(QStringLiteral("threshold *= *(all|trace|debug|info|warn|error|fatal|off)"),
                    Qt::CaseInsensitive);
    return pattern.exactMatch(content) ? pattern.cap(1) : current;
}

log4cxx::LayoutPtr makeLayout(const char *pattern)
{
    auto layout = std::make_shared<LogLayout>();
    layout->setConversionPattern(pattern);
    log4cxx::helpers::Pool pool;
    layout->activateOptions(pool);
    return layout;
}

} // namespace

void ensureConfigured()
{
    // Every other thread waits until the configuration is complete: a logger
    // looked up before the repository is in place would be lost for the run.
    static std::once_flag once;
    // The records at the end of configure() look up their logger through NamedLogger::lookUp(),
    // which calls this function again. Entering call_once a second time on the same flag from
    // inside it would deadlock.
    if (configuringHere)
        return;
    std::call_once(once, [] {
        configuringHere = true;
        // The guard clears the mark on an exception too; call_once then counts as not done, and
        // the next caller runs the configuration again.
        const auto done = qScopeGuard([] { configuringHere = false; });
        configure();
    });
}

void configure()
{
    using log4cxx::Level;
    switchOffDefaultInitialisation();
    log4cxx::LogManager::resetConfiguration();
    log4cxx::spi::LoggerRepositoryPtr repository = log4cxx::LogManager::getLoggerRepository();
    // Nothing is logged while the appenders are incomplete. This OFF is also what thresholdText()
    // receives below as the current threshold, so a log.conf that does not match leaves logging
    // off.
    setGlobalThreshold(Level::getOff());

    log4cxx::helpers::Pool pool;
    auto debugAppender = std::make_shared<log4cxx::ConsoleAppender>(
        makeLayout(kDebuggerPattern), log4cxx::ConsoleAppender::getSystemErr());
    debugAppender->setName("DebugAppender");
    debugAppender->activateOptions(pool);
    // TRACE records stay out of stderr even when the global threshold is ALL; the file appender
    // gets no such limit here.
    debugAppender->setThreshold(Level::getDebug());

    auto fileAppender = std::make_shared<LogFileAppender>();
    fileAppender->setLayout(makeLayout(kFilePattern));
    fileAppender->setFile(logFilePath().toStdString());
    fileAppender->setName("FileAppender");
    if (!truncationDeferred)
        fileAppender->dropEarlierRuns();
    logFileAppender = fileAppender;

    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->addAppender(debugAppender);
    root->addAppender(fileAppender);
    root->setLevel(Level::getAll());

    // log.conf is matched without regard to case but levelFromName() is exact, so "debug" must
    // become "DEBUG" first.
    const QString text = thresholdText(levelName(repository->getThreshold())).toUpper();
    log4cxx::LevelPtr threshold = levelFromName(text);
    // A text that names no level lets everything through, as the lowest level.
    setGlobalThreshold(threshold ? threshold : Level::getAll());

    const log4cxx::LevelPtr global = repository->getThreshold();
    // A log4cxx file appender opens its file when its options are activated, so with a threshold
    // of OFF this step is left out.
    if (global->toInt() < Level::getOff()->toInt()
        && fileAppender->getThreshold()->toInt() < Level::getOff()->toInt()
        && root->getAppender("FileAppender"))
        fileAppender->activateOptions(pool);

    // These records come last because they need the appenders and the final threshold in place.
    LOGN_DEBUG(loggingLogger, "rootLogger level: %1", levelName(root->getLevel()));
    LOGN_DEBUG(loggingLogger, "Debugger/stderr threshold: %1", levelName(debugAppender->getThreshold()));
    LOGN_DEBUG(loggingLogger, "File threshold: %1", levelName(fileAppender->getThreshold()));
    LOGN_INFO(loggingLogger, "Global threshold: %1", levelName(global));
    LOGN_INFO(loggingLogger, "Logging initialized");
}

void deferLogFileTruncation()
{
    truncationDeferred = true;
}

void truncateLogFile()
{
    // Before the configuration has run the weak pointer is empty, and the call does nothing.
    if (const std::shared_ptr<LogFileAppender> appender = logFileAppender.lock())
        appender->dropEarlierRuns();
}

QString thresholdSetting()
{
    return QSettings().value(QLatin1String(kThresholdKey), QStringLiteral("OFF")).toString();
}

QString formatMessage(const QString &message, const QVariant &arg1, const QVariant &arg2,
                      const QVariant &arg3)
{
    QString text = message;
    // "%1 of %2" with 3 and 7 becomes "3 of %2" and then "3 of 7". An argument left at its default
    // is an invalid QVariant and uses up no placeholder.
    for (const QVariant *argument : {&arg1, &arg2, &arg3}) {
        if (argument->isValid())
            text = text.arg(argument->toString(), 0, QLatin1Char(' '));
    }
    return text;
}

QString pointerText(const void *address)
{
    // The blanks go between the prefix and the digits: address 0x1f gives "0x  1f", and longer
    // addresses are not cut.
    return QStringLiteral("0x%1").arg(static_cast<qulonglong>(reinterpret_cast<quintptr>(address)),
                                      4, 16, QLatin1Char(' '));
}

namespace {

SourceLocationEntries &sourceLocationEntries()
{
    if (!threadSourceLocation.file) {
        static const std::string fileKey("__FILE__");
        static const std::string lineKey("__LINE__");
        // put() comes first because it creates the thread's context data where there is none yet.
        // The map does not move its nodes, so the two addresses taken below stay good when other
        // keys are added.
        log4cxx::MDC::put(fileKey, std::string());
        log4cxx::MDC::Map &map = log4cxx::helpers::ThreadSpecificData::getCurrentData()->getMap();
        threadSourceLocation.file = &map[fileKey];
        threadSourceLocation.line = &map[lineKey];
    }
    return threadSourceLocation;
}

} // namespace

void putSourceLocation(const char *file, int line)
{
    SourceLocationEntries &entries = sourceLocationEntries();
    entries.file->assign(file);
    // The entries no longer hold a literal's text. If the old addresses stayed, the next statement
    // at that same literal would skip its write and log this location instead.
    entries.literalFile = nullptr;
    entries.literalLine = nullptr;
    if (line < 0) {
        entries.line->clear();
        return;
    }
    // A non-negative 32-bit int has at most ten digits, so the buffer cannot run out.
    char digits[16];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, line);
    entries.line->assign(digits, written.ptr);
}

void putFileText(const char *file)
{
    SourceLocationEntries &entries = sourceLocationEntries();
    entries.file->assign(file);
    entries.literalFile = file;
}

void putLineText(const char *lineText, std::size_t length)
{
    SourceLocationEntries &entries = sourceLocationEntries();
    entries.line->assign(lineText, length);
    entries.literalLine = lineText;
}

void putSourceLocation(const QString &file, int line)
{
    putSourceLocation(file.toStdString().c_str(), line);
}

// Until the configuration sets it, every statement asks the library.
std::atomic<int> globalThresholdMirror{std::numeric_limits<int>::min()};

void setGlobalThreshold(const log4cxx::LevelPtr &level)
{
    // The level must not be null, as its number is read next. With INFO set, the mirror holds
    // 20000 and a DEBUG statement, at 10000, is dropped before the library is asked. Relaxed order
    // is enough because the number guards no other data.
    log4cxx::LogManager::getLoggerRepository()->setThreshold(level);
    globalThresholdMirror.store(level->toInt(), std::memory_order_relaxed);
}

const log4cxx::LevelPtr &traceLevel()
{
    // A function-local static is built on first use, so statements that run during static
    // initialisation can use it too; the other levels work the same way.
    static const log4cxx::LevelPtr level = log4cxx::Level::getTrace();
    return level;
}

const log4cxx::LevelPtr &debugLevel()
{
    static const log4cxx::LevelPtr level = log4cxx::Level::getDebug();
    return level;
}

const log4cxx::LevelPtr &infoLevel()
{
    static const log4cxx::LevelPtr level = log4cxx::Level::getInfo();
    return level;
}

const log4cxx::LevelPtr &warnLevel()
{
    static const log4cxx::LevelPtr level = log4cxx::Level::getWarn();
    return level;
}

const log4cxx::LevelPtr &errorLevel()
{
    static const log4cxx::LevelPtr level = log4cxx::Level::getError();
    return level;
}

const log4cxx::LevelPtr &fatalLevel()
{
    static const log4cxx::LevelPtr level = log4cxx::Level::getFatal();
    return level;
}

void forcedLog(log4cxx::Logger *logger, const log4cxx::LevelPtr &level, const QString &message)
{
    // No level check happens here, so callers ask isEnabledFor() first. The location is passed as
    // unavailable because the file pattern takes file and line from the diagnostic map.
    logger->forcedLog(level, message.toStdString(),
                      log4cxx::spi::LocationInfo::getLocationUnavailable());
}

} // namespace Logging
