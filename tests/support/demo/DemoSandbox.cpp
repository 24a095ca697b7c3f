/*
 * Prepares a client installation for whole-system tests, reads back what the client and its games
 * left behind, and ends the processes they started. prepareInstallation() lays out the programs
 * and the registry values; the log helpers share one parser, logLines(); the process lists all
 * start from otherProcesses(), which reads /proc. The checks inside are QtTest macros: a failure
 * marks the test but leaves only the helper itself, so a caller that must stop has to look at the
 * test's state.
 */
#include "support/demo/DemoSandbox.h"

#include "support/registry/ClientRegistry.h"
#include "platform/RegistryStore.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/demo/DemoPublisher.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/registry/RegistryKey.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

#include <sys/wait.h>

#include <csignal>

namespace TestSupport::DemoSandbox {

void copyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    QVERIFY2(QFile::copy(from, to), qPrintable(from));
    QFile::setPermissions(to, QFile(from).permissions());
}

void copyTree(const QString &from, const QString &to)
{
    QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        // The part cut from the path keeps its leading slash: from "/a/res", the file
        // "/a/res/x/y.js" goes to "/x/y.js" below the target. So `from` must not end in a slash.
        copyFile(file, to + file.mid(from.size()));
    }
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool inOrder(const QStringList &events, const QStringList &expected)
{
    // Other events may lie between: a, x, b holds a, b in order, but b, a does not. A repeated
    // expected event needs as many matches, and an empty expectation is met.
    int at = 0;
    for (const QString &event : events) {
        if (at < expected.size() && event == expected.at(at))
            ++at;
    }
    return at == expected.size();
}

QList<LogLine> logLines(const QString &path)
{
    static const QLatin1String kMessageStart("##]  ");
    QList<LogLine> lines;
    for (const QString &line : QString::fromUtf8(fileContent(path)).split(QLatin1Char('\n'))) {
        // Lines without the mark are left out, so a missing file, read as "<missing>", gives an
        // empty list. The level is the third word of the line.
        const int at = line.indexOf(kMessageStart);
        if (at >= 0)
            lines << LogLine{line.section(QLatin1Char(' '), 2, 2), line.mid(at + kMessageStart.size())};
    }
    return lines;
}

QStringList logMessages(const QString &path)
{
    QStringList messages;
    for (const LogLine &line : logLines(path))
        messages << line.message;
    return messages;
}

QStringList logMessagesAt(const QString &path, const QString &level)
{
    QStringList messages;
    for (const LogLine &line : logLines(path)) {
        if (line.level == level)
            messages << line.message;
    }
    return messages;
}

QString prepareInstallation(const QString &folder, const QStringList &programs)
{
    for (const QString &program : programs)
        copyFile(TestSupport::TestPrograms::path(program), folder + QLatin1Char('/') + program);
    copyFile(TestSupport::TestPrograms::path(QStringLiteral("servercheck")), folder + QStringLiteral("/PeriphExec/servercheck"));
    copyTree(QStringLiteral(VLX_BINARY_DIR "/bin/resources"), folder + QStringLiteral("/resources"));
    writeFile(folder + QStringLiteral("/Base.txt"), DevLocalFixture::kMarker);
    writeFile(folder + QStringLiteral("/log.conf"), "threshold = debug\n");
    // Resolved only now, since canonicalPath() is empty for a folder that does not exist.
    const QString install = QDir(folder).canonicalPath();

    Platform::RegistryStore &machine = ClientRegistry::machineStore();
    machine.setValue(QStringLiteral("InstallDir"), install);
    // The publisher's default version, so its update script at default options names the version
    // already installed.
    machine.setValue(QStringLiteral("AppVersion"), DemoPublisher::Options().appVersion);
    machine.sync();
    Platform::RegistryStore &user = ClientRegistry::userStore();
    user.setValue(QStringLiteral("MainApp/Locale"), QStringLiteral("GBR_eng"));
    user.setValue(QStringLiteral("MainApp/ActionOnCloseWindow"), QStringLiteral("Quit"));
    user.sync();
    return install;
}

QList<qint64> otherProcesses()
{
    QList<qint64> found;
    const qint64 self = QCoreApplication::applicationPid();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && pid != 1 && pid != self)
            found << pid;
    }
    return found;
}

QPair<char, qint64> stateAndParent(qint64 pid)
{
    const QByteArray stat = fileContent(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself hold spaces or ')', so the split
    // starts after the last one: "7 (a b) S 3" gives S and 3. For a process already gone the text
    // is "<missing>", one field, hence '?' and 0.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2)
        return {'?', 0};
    return {fields.at(0).at(0), fields.at(1).toLongLong()};
}

QList<qint64> liveProcesses()
{
    QList<qint64> found;
    for (qint64 pid : otherProcesses()) {
        // An ended process stays in /proc as 'Z' until its parent waits for it.
        if (stateAndParent(pid).first != 'Z')
            found << pid;
    }
    return found;
}

QList<qint64> processesRunning(const QString &executable)
{
    QList<qint64> found;
    for (qint64 pid : liveProcesses()) {
        // Compared as text with the link's target, so `executable` has to be the full path with
        // links resolved.
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == executable)
            found << pid;
    }
    return found;
}

QList<qint64> programsRunning(const QString &executable)
{
    const QList<qint64> running = processesRunning(executable);
    QList<qint64> programs;
    for (qint64 pid : running) {
        // A process whose parent runs the same file is left out as a child: of 40 and its child
        // 41, only 40 stays.
        if (!running.contains(stateAndParent(pid).second))
            programs << pid;
    }
    return programs;
}

QString describeProcesses(const QList<qint64> &pids)
{
    QStringList lines;
    for (qint64 pid : pids) {
        QByteArray command = fileContent(QStringLiteral("/proc/%1/cmdline").arg(pid));
        command.replace('\0', ' ');
        lines << QStringLiteral("%1 %2: %3").arg(pid).arg(QChar(stateAndParent(pid).first)).arg(QString::fromLocal8Bit(command));
    }
    return lines.join(QLatin1Char('\n'));
}

void checkGameRemoved(const QString &game, const QString &folder)
{
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
    QVERIFY(openRegistryKey(DemoPublisher::uninstallKey(game))->allKeys().isEmpty());
}

QString installFolder(const QString &game)
{
    return readRegistryValue(DemoPublisher::uninstallKey(game), QStringLiteral("InstallLocation")).toString();
}

void removeGame(const QString &game)
{
    // Read first, because the key emptied below is what names the folder.
    const QString folder = installFolder(game);
    if (!folder.isEmpty())
        QVERIFY(TestSandbox::removeFolder(folder));
    const auto key = openRegistryKey(DemoPublisher::uninstallKey(game));
    QVERIFY(key);
    key->remove(QString());
    QVERIFY(key->sync());
}

void endAll(QProcess &client)
{
    // The client is ended through QProcess, so that QProcess collects its exit. The loop after it
    // kills every other process /proc shows except 1 and the test, so the run needs a process
    // space of its own.
    if (client.state() != QProcess::NotRunning) {
        client.kill();
        client.waitForFinished(60000);
    }
    for (qint64 pid : otherProcesses())
        ::kill(pid_t(pid), SIGKILL);
    reapOrphans();
}

QString downloadFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/Velmorine Live");
}

void reapOrphans(qint64 kept)
{
    for (qint64 pid : otherProcesses()) {
        const auto [state, parent] = stateAndParent(pid);
        // Waiting takes the exit status away, so `kept` spares a child whose status the caller
        // still wants. Only ended children are waited for.
        if (state == 'Z' && parent == QCoreApplication::applicationPid() && pid != kept)
            ::waitpid(pid_t(pid), nullptr, WNOHANG);
    }
}

} // namespace TestSupport::DemoSandbox
