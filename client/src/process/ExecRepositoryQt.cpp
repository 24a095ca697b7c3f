#include "process/ExecRepositoryQt.h"

#include "core/Hasher.h"
#include "platform/ChildProcess.h"
#include "platform/PathSegment.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QFileInfo>

#include <gcrypt.h>

#include <cstdlib>

namespace {

QString execPath(const std::string &name)
{
    return Settings::instance()->getPeriphExecDir() + QLatin1Char('/')
           + QString::fromUtf8(name.data(), int(name.size()));
}

// The start of a program that is not there, or not executable, is reported
// only once the event loop runs again; a run of such a program ends at once
// instead, as the start of one that was never registered does.
bool canExecute(const QString &path)
{
    const QFileInfo file(path);
    return file.isFile() && file.isExecutable();
}

} // namespace

ExecRepositoryQt *ExecRepositoryQt::instance()
{
    // Never destroyed: processes still running at exit are left to run, so
    // their objects stay held here until the process ends.
    static auto *const repository = new ExecRepositoryQt;
    return repository;
}

ExecRepositoryQt::ExecRepositoryQt() = default;

void ExecRepositoryQt::addExec(const std::string &name, const std::string &checksum, qint32 size)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_execs.count(name) != 0)
        return;

    const QString path = execPath(name);
    const QString nameText = QString::fromStdString(name);
    // Names come from the game list: only a name that stays one entry of the
    // folder may reach the file system, so that nothing outside it is ever run.
    const bool plain = Platform::isPlainPathSegment(name);
    if (!plain)
        LOG_ERROR("Exec name '%1' is not a file name of the folder", nameText);
    if (!plain || !QFileInfo::exists(path)) {
        LOG_FATAL("Exec file '%1' is missing", nameText);
        std::exit(1);
    }

    ExecInfo info;
    info.exists = true;
    info.digest = Hasher::toHex(Hasher::hashFile(path.toUtf8().toStdString(), GCRY_MD_WHIRLPOOL));
    info.checksum = checksum;
    info.size = size;
    const QString digest = QString::fromStdString(info.digest);
    m_execs.emplace(name, std::move(info));
    LOG_DEBUG("Added Exec %1 %2 %3", nameText, QString::fromStdString(checksum), digest);
}

QProcess *ExecRepositoryQt::run(Callback callback, const QString &name, const QStringList &arguments)
{
    Logging::ObjectNDC ndc(m_logContext);
    Q_ASSERT_X(callback, "ExecRepositoryQt::run", "a run needs a callback");
    LOG_TRACE("Running PeriphExec '%1'", name);

    // A helper program, ended with the client, gets none of its descriptors.
    auto *process = new Platform::ChildProcess;
    ProcInfo record;
    record.process = process;
    record.callback = std::move(callback);
    const Runs::iterator entry = m_procs.emplace(process, std::move(record)).first;

    const auto exec = m_execs.find(name.toUtf8().toStdString());
    if (exec == m_execs.end() || !exec->second.exists) {
        LOG_ERROR("Attempt to start nonexistent executable %1", name);
        fail(entry, QProcess::FailedToStart);
        return process;
    }

    const QString program = execPath(exec->first);
    if (!canExecute(program)) {
        fail(entry, QProcess::FailedToStart);
        return process;
    }
    connect(process, &QProcess::errorOccurred, this, &ExecRepositoryQt::processError,
            Qt::DirectConnection);
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &ExecRepositoryQt::processFinished, Qt::DirectConnection);
    process->start(program, arguments, QIODevice::ReadWrite);
    return process;
}

void ExecRepositoryQt::processError(QProcess::ProcessError error)
{
    Logging::ObjectNDC ndc(m_logContext);
    const Runs::iterator entry = m_procs.find(qobject_cast<QProcess *>(sender()));
    if (entry == m_procs.end()) {
        LOG_ERROR("Received processError from unknown QProcess");
        return;
    }
    fail(entry, error);
}

void ExecRepositoryQt::processFinished(int exitCode, QProcess::ExitStatus)
{
    Logging::ObjectNDC ndc(m_logContext);
    const Runs::iterator entry = m_procs.find(qobject_cast<QProcess *>(sender()));
    if (entry == m_procs.end()) {
        LOG_ERROR("Received processFinished from unknown QProcess");
        return;
    }
    entry->second.exitCode = exitCode;
    entry->second.finished = true;
    complete(entry);
}

void ExecRepositoryQt::fail(Runs::iterator entry, QProcess::ProcessError error)
{
    entry->second.exitCode = 1;
    entry->second.error = true;
    entry->second.failureCode = error;
    complete(entry);
}

void ExecRepositoryQt::complete(Runs::iterator entry)
{
    QProcess *process = entry->second.process;
    // Cut off before the callback, so that a callback that spins an event
    // loop cannot see a second end of the same run. A process that crashed
    // thus reports its end only once, as the error that comes first.
    process->disconnect(this);
    const ProcInfo &record = entry->second;
    if (record.callback)
        record.callback(&record);
    m_procs.erase(entry);
    // Deferred: the process may still be inside the emission that got here.
    // Deleting one that still runs ends it.
    process->deleteLater();
}
