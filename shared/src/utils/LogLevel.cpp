/*
 * Translates between level names and log4cxx level objects, comparing the text exactly one way and
 * using the level's own text the other way.
 */
#include "utils/LogLevel.h"

namespace Logging {

log4cxx::LevelPtr levelFromName(const QString &name)
{
    using log4cxx::Level;
    if (name == QLatin1String("ALL"))
        return Level::getAll();
    if (name == QLatin1String("TRACE"))
        return Level::getTrace();
    if (name == QLatin1String("DEBUG"))
        return Level::getDebug();
    if (name == QLatin1String("INFO"))
        return Level::getInfo();
    if (name == QLatin1String("WARN"))
        return Level::getWarn();
    if (name == QLatin1String("ERROR"))
        return Level::getError();
    if (name == QLatin1String("FATAL"))
        return Level::getFatal();
    if (name == QLatin1String("OFF"))
        return Level::getOff();
    // configure() relies on this null to tell an unknown text from a real level.
    return nullptr;
}

QString levelName(const log4cxx::LevelPtr &level)
{
    // levelFromName() does not know this text, so it leads back to null.
    if (!level)
        return QStringLiteral("NULL");
    std::string name;
    level->toString(name);
    return QString::fromStdString(name);
}

} // namespace Logging
