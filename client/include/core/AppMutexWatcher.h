#pragma once

#include "core/SystemMutex.h"

#include <QObject>
#include <QString>

class QTimer;

// Tells whether another program runs by the named mutex it keeps while it
// runs: a timer probes the name and the watcher signals the program's start
// and end.
class AppMutexWatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppMutexWatcher)

public:
    explicit AppMutexWatcher(const QString &name, QObject *parent = nullptr);
    ~AppMutexWatcher() override;

    // interval in milliseconds; the first probe comes one interval later
    void start(int interval);
    void stop();

    // The outcome of the last probe: NoError, or the error it emitted.
    SystemMutex::SystemMutexError lastError() const;

public slots:
    bool testMutex();

signals:
    void appStarted();
    void appStopped();
    void error(SystemMutex::SystemMutexError error);

private:
    QString m_name;
    bool m_running = false;
    QTimer *m_timer = nullptr;
    SystemMutex::SystemMutexError m_lastError = SystemMutex::NoError;
};
