/*
 * Starts, watches and cleans up the processes a test needs. The waiting functions poll the process
 * table or the files that fixture programs write, and give up after their timeout. ProcessGuard
 * owns what it starts and kills it on destruction, so a guard must outlive the checks on its
 * processes. SharedProgramFolder supplies programs that other users can run too.
 */
#include "support/processes/ProcessFixtures.h"

#include "platform/ProcessTable.h"
#include "support/base/TestPrograms.h"

#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace ProcessFixtures {

namespace {

// rwxr-xr-x: every user may enter the shared folder and run the copies in it.
constexpr QFile::Permissions kOpenToEveryone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                              | QFile::ExeOther;

// The "<pid> <parent pid>" lines of a fixture's report file.
QList<QPair<qint64, qint64>> readReport(const QString &path)
{
    QList<QPair<qint64, qint64>> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // "12 7" gives the pair (12, 7); the empty piece after the last newline has one field and
        // is skipped.
        if (fields.size() == 2)
            entries.append(qMakePair(fields.at(0).toLongLong(), fields.at(1).toLongLong()));
    }
    return entries;
}

} // namespace

bool runningAsRoot()
{
    // The effective user id is what counts for permissions and for switching to another user.
    return ::geteuid() == 0;
}

QJsonObject readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Text that is not a JSON object gives an empty object, just like a missing file.
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject waitForRecord(const QString &path, int timeoutMs)
{
    (void)QTest::qWaitFor([&path] { return QFile::exists(path); }, timeoutMs);
    // Existence is enough to wait for, because Fixture::writeRecord() renames a finished file into
    // place. After a timeout this reads nothing and returns an empty object.
    return readRecord(path);
}

QString uniqueName(const QString &prefix)
{
    // 64 random bits in base 36 add at most 13 digits and lower-case letters, which suit a file
    // name.
    return prefix + QString::number(QRandomGenerator::global()->generate64(), 36);
}

ProgramRun runToEnd(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    ProgramRun run;
    run.finished = process.waitForFinished(timeoutMs);
    // Also taken when the program could not be started. The run then keeps its defaults: exit code
    // -1 and no output.
    if (!run.finished) {
        process.kill();
        // Lets the killed process be reaped before the QProcess object goes.
        process.waitForFinished();
        return run;
    }
    // After a crash exitCode() means nothing; -1 cannot be mistaken for a real exit code, which
    // lies between 0 and 255.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

bool waitUntilEnded(qint64 pid, int timeoutMs)
{
    return QTest::qWaitFor([pid] { return !Platform::ProcessTable::isAlive(static_cast<quint32>(pid)); },
                           timeoutMs);
}

bool waitForName(qint64 pid, const QString &name, int timeoutMs)
{
    return QTest::qWaitFor(
        [pid, &name] {
            // Looked up afresh on each poll, since a process carries its starter's name until it
            // has executed its own program. One that is not found just keeps the wait going.
            const auto info = Platform::ProcessTable::find(static_cast<quint32>(pid));
            return info && info->executableName == name;
        },
        timeoutMs);
}

QList<QPair<qint64, qint64>> waitForReport(const QString &path, int count, int timeoutMs)
{
    QList<QPair<qint64, qint64>> entries;
    // Short of `count` lines, the caller gets those that did come.
    (void)QTest::qWaitFor(
        [&] {
            // Replaced on each poll, so the last reading is what the caller gets.
            entries = readReport(path);
            return entries.size() >= count;
        },
        timeoutMs);
    return entries;
}

SharedProgramFolder::SharedProgramFolder() : m_folder(QStringLiteral("/tmp/vlx-programs-XXXXXX"))
{
    // QTemporaryDir creates its folder for the owner alone, so other users could not enter it
    // without this.
    QFile::setPermissions(m_folder.path(), kOpenToEveryone);
}

bool SharedProgramFolder::isValid() const
{
    return m_folder.isValid();
}

QString SharedProgramFolder::copy(const QString &program, const QString &name)
{
    const QString target = m_folder.filePath(name);
    QFile::copy(TestSupport::TestPrograms::path(program), target);
    // QFile::copy() carries over the source's permissions, which may not let other users run the
    // copy.
    QFile::setPermissions(target, kOpenToEveryone);
    return target;
}

ProcessGuard::~ProcessGuard()
{
    // Started processes are killed and waited for; adopted ones below only get the signal, as
    // there is no QProcess to wait on.
    for (const auto &process : m_processes) {
        process->kill();
        process->waitForFinished(5000);
    }
    for (qint64 pid : qAsConst(m_adopted))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

qint64 ProcessGuard::start(const QString &program, const QStringList &arguments, int uid)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // The number serves as both user and group: 65534 gives --reuid=65534 --regid=65534.
    // --clear-groups is needed because changing the ids leaves the supplementary groups in place.
    // setpriv then executes the program in its own process, so the id returned is the program's.
    if (uid >= 0) {
        const QString user = QString::number(uid);
        process->start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                       QStringList{QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user,
                                   QStringLiteral("--clear-groups"), program}
                           + arguments);
    } else {
        process->start(program, arguments);
    }
    if (!process->waitForStarted(15000))
        return 0;
    // Read before the move below, which leaves `process` empty.
    const qint64 pid = process->processId();
    m_processes.push_back(std::move(process));
    return pid;
}

void ProcessGuard::adopt(qint64 pid)
{
    // kill() reads 0 and negative ids as whole process groups, the test's own among them.
    if (pid > 0)
        m_adopted.append(pid);
}

} // namespace ProcessFixtures
