#pragma once

#include "platform/ChildProcess.h"
#include "process/ReportReader.h"
#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

// Runs one program as a child in a working folder, hands it a job on its
// standard input and closes that input, turns the report lines on its
// standard output into signals, logs its standard error, and announces its
// end with done(). One object serves one run.
class ProgressReportingProcess final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressReportingProcess)

public:
    ProgressReportingProcess(const QString &name, const QString &workingFolder,
                             const QString &program, const QStringList &arguments,
                             const QByteArray &input);
    ~ProgressReportingProcess() override;

    void start();
    // Waits at most 30 s for the child's end; a child still running goes on.
    void waitForComplete();
    bool isComplete();
    // -1 until the child has ended by itself.
    int getExitCode() const;
    // The signal that ended the child; 0 while it runs and after an exit.
    int endingSignal() const { return m_endingSignal; }
    // Whether abort() or stop() ended, or asked to end, the child.
    bool endRequested() const { return m_bEndRequested; }
    // The object deletes itself, once, after the notifications of the end.
    // Until then the application holds an object nobody else does: at exit a
    // run still going is ended, and nothing is lost.
    void setDeleteWhenDone();
    // Ends the child at once and reports done(true).
    void abort();
    // Asks the child to end (SIGTERM), so that it saves its state, and kills
    // it only when it has not ended within kStopGraceMs. Returns at once; the
    // end is reported as any end is (done(true) at once for a child that has
    // ended already).
    void stop();

    static constexpr int kStopGraceMs = 3000;

    // File name to size, for each file the child reported complete.
    const std::map<std::string, qint64> &completedFiles() const;
    // The end of what the child wrote to its standard error (where a failed
    // child says why), at most a few kilobytes.
    const QByteArray &standardErrorTail() const { return m_standardErrorTail; }

    // Tests shorten waitForComplete here; the client keeps 30000 ms.
    static void setCompletionWaitMs(int milliseconds);

signals:
    void done(bool error);
    void progress(float value);
    void speed(float value);
    void bytes(qint64 done, qint64 total);
    void time(float value);

private slots:
    void stateChanged(QProcess::ProcessState);
    void error(QProcess::ProcessError error);
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
    void readyReadStandardError();
    void readyReadStandardOutput();
    void started();

private:
    // `repeat` is set for every report after the first of one notification.
    void handleReport(const ReportReader::Report &report, bool repeat);
    void endNotified(bool error);

    Logging::ObjectContext m_logContext;
    Platform::ChildProcess m_process;
    // The run's label ("Download", "ResumeCheck", "Delete").
    QByteArray m_name;
    bool m_bDeleteWhenDone = false;
    // Whether done() has been emitted: an owner may let the run go after it.
    bool m_bEndNotified = false;
    QString m_program;
    QStringList m_arguments;
    QByteArray m_input;
    int m_exitCode = -1;
    bool m_bComplete = false;
    // Set once abort() or stop() ends the child: the crash that this may
    // bring was asked for.
    bool m_bEndRequested = false;
    int m_endingSignal = 0;
    // Per object, so that the text of one child never reaches another's reader.
    ReportReader m_reader;
    std::map<std::string, qint64> m_completedFiles;
    QByteArray m_standardErrorTail;
};
