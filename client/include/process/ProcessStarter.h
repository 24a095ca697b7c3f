#pragma once

#include "platform/ProgramRefusal.h"
#include "utils/ObjectContext.h"

#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <QThread>

namespace Platform {
class ProgramFileProcess;
}

// Runs one setup program as a child process served by a worker thread of its
// own, and hands the child's notifications to the owner's thread. Only a
// program file that no other user can change runs (Platform::openProgramFile),
// from the very file checked; another fails to start, its reason logged and
// kept for the owner (refusal).
class ProcessStarter final : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProcessStarter)

public:
    explicit ProcessStarter(QObject *parent = nullptr);
    ~ProcessStarter() override;

    // `command` is the program's path, enclosed in double quotation marks or not.
    void startAsync(const QString &command, const QStringList &arguments,
                    bool deleteProcessOnDestruction);
    // As startAsync, but runs on the caller's thread.
    void start(const QString &command, const QStringList &arguments,
               bool deleteProcessOnDestruction);
    QProcess::ProcessState getProcessState();
    // Why the last start refused the program file; an empty reason when it
    // started.
    Platform::ProgramRefusal refusal();

signals:
    void error(QString msg);
    void processError(QProcess::ProcessError error);
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processStarted();
    void processStateChanged(QProcess::ProcessState newState);

public slots:
    void killProcess(bool killChildren);

protected:
    void run() override;

private:
    bool isBusy() const;
    void createProcess();
    QString childFailureText(int code) const;

    Logging::ObjectContext m_logContext;
    QString m_command;
    QStringList m_arguments;
    Platform::ProgramRefusal m_refusal;
    Platform::ProgramFileProcess *m_pProcess = nullptr;
    bool m_bDeleteProcess = true;
    QMutex m_mutex;
    bool m_bAsync = false;
    bool m_bThreadApiRun = true;
};
