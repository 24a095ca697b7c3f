#pragma once

#include "support/processes/LineProcess.h"

#include <QHash>
#include <QString>
#include <QStringList>

// A real second process holding a named mutex (tests/support/programs/mutex_holder).
class MutexHolderProcess final
{
public:
    explicit MutexHolderProcess(const QString &name, const QStringList &options = {});
    MutexHolderProcess(const MutexHolderProcess &) = delete;
    MutexHolderProcess &operator=(const MutexHolderProcess &) = delete;

    // Starts the holder and waits for its "ready" line.
    bool start();
    // A field of the "ready" line: "key", "lock" or "child".
    QString ready(const QString &field) const;
    // Sends a command line and waits for the holder's one-line answer.
    bool send(const QByteArray &command, const QByteArray &answer) { return m_process.send(command, answer); }
    // Sends a command the holder dies on ("start-killed", "fork-killed") and
    // waits until it has gone.
    bool sendFatal(const QByteArray &command) { return m_process.sendAndWaitForEnd(command); }

    // Ends the holder by closing its input (a normal exit that releases
    // nothing) or by SIGKILL; both wait until it has gone.
    bool quit() { return m_process.quit(); }
    bool kill() { return m_process.kill(); }

    // A mutex name of the running test function and data row alone, with a
    // "/" in it as names from outside may have.
    static QString testName();
    // What another process finds when it creates the mutex now: the name of
    // its error ("NoError", "AlreadyExists", ...).
    static QString createdElsewhere(const QString &name);

private:
    QString m_name;
    QStringList m_options;
    LineProcess m_process;
    QHash<QString, QString> m_ready;
};
