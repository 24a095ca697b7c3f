#include "utils/NamedLogger.h"

#include "utils/Logging.h"

#include <log4cxx/logger.h>

namespace Logging {

log4cxx::Logger *NamedLogger::logger()
{
    log4cxx::Logger *cached = m_logger.load(std::memory_order_acquire);
    if (cached)
        return cached;
    ensureConfigured();
    // The repository keeps every logger alive until the process ends.
    log4cxx::Logger *found = log4cxx::Logger::getLogger(m_name).get();
    if (m_logger.compare_exchange_strong(cached, found, std::memory_order_acq_rel))
        return found;
    return cached;
}

} // namespace Logging
