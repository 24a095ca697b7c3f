/*
 * Keeps an object's context name behind a mutex, in state shared with its scopes, and caches the
 * logger of the object's class without a lock.
 */
#include "utils/ObjectContext.h"

#include "utils/Logging.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QObject>

#include <log4cxx/logger.h>

namespace Logging {

ObjectContext::ObjectContext()
{
    ensureConfigured();
}

void ObjectContext::setName(const QString &name)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->name = name;
}

QString ObjectContext::name() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->name;
}

log4cxx::Logger *ObjectContext::logger(const QObject *owner)
{
    log4cxx::Logger *cached = m_classLogger.load(std::memory_order_acquire);
    if (cached)
        return cached;
    log4cxx::Logger *found = log4cxx::Logger::getLogger(owner->metaObject()->className()).get();
    if (m_classLogger.compare_exchange_strong(cached, found, std::memory_order_acq_rel))
        return found;
    // Another thread stored its logger first; the failed exchange has loaded that pointer into
    // cached.
    return cached;
}

} // namespace Logging
