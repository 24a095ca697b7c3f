#pragma once

#include <QMutex>
#include <QString>

#include <atomic>

class QObject;

namespace log4cxx {
class Logger;
}

namespace Logging {

class ObjectNDC;

// The log context of one object: the name its scopes push, whether a scope of
// the object has it on a context stack, and the object's class logger.
// Building one makes sure logging is configured.
class ObjectContext final
{
public:
    ObjectContext();
    ~ObjectContext() = default;
    ObjectContext(const ObjectContext &) = delete;
    ObjectContext &operator=(const ObjectContext &) = delete;

    void setName(const QString &name);
    QString name() const;

    // The logger named after the owner's class, looked up once.
    log4cxx::Logger *logger(const QObject *owner);

private:
    friend class ObjectNDC;

    QString m_name;
    bool m_pushed = false;
    std::atomic<log4cxx::Logger *> m_classLogger{nullptr};
    mutable QMutex m_mutex;
};

} // namespace Logging
