#pragma once

#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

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

    // The name and the mark, shared with the scopes under way: a handler
    // may delete the object inside one of them, whose end must then write
    // into nothing freed.
    struct State
    {
        QMutex mutex;
        QString name;
        bool pushed = false;
    };

    const std::shared_ptr<State> m_state = std::make_shared<State>();
    std::atomic<log4cxx::Logger *> m_classLogger{nullptr};
};

} // namespace Logging
