#include "core/AppMutexWatcher.h"

#include <QMetaType>
#include <QTimer>

AppMutexWatcher::AppMutexWatcher(const QString &name, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_timer(new QTimer(this))
{
    qRegisterMetaType<SystemMutex::SystemMutexError>("SystemMutex::SystemMutexError");
    connect(m_timer, &QTimer::timeout, this, &AppMutexWatcher::testMutex);
}

AppMutexWatcher::~AppMutexWatcher()
{
    stop();
    delete m_timer;
}

void AppMutexWatcher::start(int interval)
{
    m_timer->start(interval);
}

void AppMutexWatcher::stop()
{
    if (m_timer->isActive())
        m_timer->stop();
}

SystemMutex::SystemMutexError AppMutexWatcher::lastError() const
{
    return m_lastError;
}

bool AppMutexWatcher::testMutex()
{
    m_lastError = SystemMutex::NoError;

    // The probe creates the mutex: finding that it existed means another
    // process holds it. The signals go out while the probe still holds its
    // handle, before the running flag changes.
    const SystemMutex probe(m_name, SystemMutex::Create);
    const SystemMutex::SystemMutexError result = probe.error();
    if (result == SystemMutex::AlreadyExists) {
        if (!m_running)
            emit appStarted();
        m_running = true;
        return m_running;
    }

    // A probe that fails counts as "not running"; the error goes out each time.
    if (result != SystemMutex::NoError) {
        m_lastError = result;
        emit error(result);
    }
    if (m_running)
        emit appStopped();
    m_running = false;
    return m_running;
}
