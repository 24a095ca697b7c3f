#include "utils/NamedLogger.h"

#include "utils/Logging.h"

#include <log4cxx/logger.h>

namespace Logging {

log4cxx::Logger *NamedLogger::lookUp()
{
    ensureConfigured();
    // The repository keeps every logger alive until the process ends.
    log4cxx::Logger *found = log4cxx::Logger::getLogger(m_name).get();
    log4cxx::Logger *cached = nullptr;
    if (m_logger.compare_exchange_strong(cached, found, std::memory_order_acq_rel))
        return found;
    return cached;
}

} // namespace Logging
