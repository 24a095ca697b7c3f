#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace ProcessFixtures {

// The user that processes of "another user" run as in tests (nobody).
constexpr int kOtherUid = 65534;

bool runningAsRoot();
// The prefix followed by a random part, so that processes of parallel tests
// never share a name.
QString uniqueName(const QString &prefix);
// Waits until the process has ended (a zombie counts as ended).
bool waitUntilEnded(qint64 pid, int timeoutMs = 30000);
// Waits until the process runs under the given executable name.
bool waitForName(qint64 pid, const QString &name, int timeoutMs = 30000);
// The JSON record a fixture program wrote (--record); empty when there is none.
QJsonObject readRecord(const QString &path);
// Waits for a fixture program's record to appear, then reads it.
QJsonObject waitForRecord(const QString &path, int timeoutMs = 30000);
// Waits for `count` lines "<pid> <parent pid>" in a fixture's report file.
QList<QPair<qint64, qint64>> waitForReport(const QString &path, int count, int timeoutMs = 30000);

// What a program run to its end left behind.
struct ProgramRun
{
    bool finished = false;
    // -1 after a crash, or when it did not finish.
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs the program and waits for its end; one still running after the time is
// killed and reported as not finished.
ProgramRun runToEnd(const QString &program, const QStringList &arguments, int timeoutMs = 30000);

// A folder that every user may enter (the test sandbox is private), holding
// copies of fixture programs under names of the test's choosing.
class SharedProgramFolder final
{
public:
    SharedProgramFolder();
    bool isValid() const;
    // Copies the fixture program to <folder>/<name>; returns its path.
    QString copy(const QString &program, const QString &name);

private:
    QTemporaryDir m_folder;
};

// Processes started for one test; every one still running, and every process
// adopted by id (ids above 0 only), is ended when the guard goes.
class ProcessGuard final
{
public:
    ProcessGuard() = default;
    ~ProcessGuard();
    ProcessGuard(const ProcessGuard &) = delete;
    ProcessGuard &operator=(const ProcessGuard &) = delete;

    // Starts the program, under user `uid` through setpriv when uid >= 0.
    // Returns its process id, 0 when it did not start.
    qint64 start(const QString &program, const QStringList &arguments = {}, int uid = -1);
    void adopt(qint64 pid);

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QList<qint64> m_adopted;
};

} // namespace ProcessFixtures
