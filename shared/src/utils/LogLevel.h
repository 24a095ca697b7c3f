#pragma once

#include <QString>

#include <log4cxx/level.h>

namespace Logging {

// Level names as the log statements and log.conf know them: ALL, TRACE,
// DEBUG, INFO, WARN, ERROR, FATAL and OFF, matched exactly (case-sensitive).
// Any other text names no level and gives a null pointer; log4cxx's own
// conversion would ignore case and fall back to DEBUG instead.
log4cxx::LevelPtr levelFromName(const QString &name);

QString levelName(const log4cxx::LevelPtr &level);

} // namespace Logging
