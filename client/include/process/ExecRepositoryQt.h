#pragma once

#include "utils/ObjectContext.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <string>

// The process-wide registry of the small helper programs that lie in the
// client's "PeriphExec" folder. A program is registered once by its file name
// (its digest is taken then), and run any number of times; each run reports
// its end exactly once through the caller's callback. Everything here runs on
// the GUI thread.
class ExecRepositoryQt final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExecRepositoryQt)

public:
    struct ExecInfo
    {
        bool exists = false;
        // Upper-case hexadecimal Whirlpool digest of the file at registration.
        std::string digest;
        std::string checksum;
        qint32 size = 0;
    };

    struct ProcInfo;
    // Gets the run's record, valid only for the length of the call.
    using Callback = std::function<void(const ProcInfo *)>;

    struct ProcInfo
    {
        // Owned by the repository; released after the callback.
        QProcess *process = nullptr;
        bool finished = false;
        bool error = false;
        QProcess::ProcessError failureCode = QProcess::UnknownError;
        qint32 exitCode = 0;
        Callback callback;
    };

    static ExecRepositoryQt *instance();

    // Registers the program <PeriphExec folder>/<name> once per name; later
    // calls for the name change nothing. A name that names no file of the
    // folder ends the client with exit code 1.
    void addExec(const std::string &name, const std::string &checksum, qint32 size);

    // Starts a registered program with the arguments as given (no shell).
    // The callback comes before this returns when the run cannot begin.
    QProcess *run(Callback callback, const QString &name, const QStringList &arguments);

private slots:
    void processError(QProcess::ProcessError error);
    void processFinished(int, QProcess::ExitStatus);

private:
    using Runs = std::map<QProcess *, ProcInfo>;

    ExecRepositoryQt();
    void fail(Runs::iterator run, QProcess::ProcessError error);
    void complete(Runs::iterator run);

    Logging::ObjectContext m_logContext;
    std::map<std::string, ExecInfo> m_execs;
    Runs m_procs;
};
