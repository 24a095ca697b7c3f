/*
 * Checks how ProcessHelper finds, ends and lists processes by starting real ones and looking at
 * which are left. The tests by name copy the victim program under a fresh name, start it through a
 * ProcessGuard and wait until that name shows, because a process just started may not carry it yet
 * and would be missed. Fresh names also matter because the helper looks at processes beyond those
 * of the test. What happened is read from the process ids with isAlive and waitUntilEnded, as a
 * return value alone does not tell. The tests of child processes use a small process tree that
 * fake_installer builds and reports.
 */
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"
#include "process/ProcessHelper.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace ProcessFixtures;

namespace {

// The process table takes unsigned 32-bit ids, so pass only the id of a process that did start: -1
// would become 4294967295.
bool isAlive(qint64 pid)
{
    return Platform::ProcessTable::isAlive(static_cast<quint32>(pid));
}

} // namespace

class TestProcessHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        Platform::ProgramIdentity::apply();
        QVERIFY(m_programs.isValid());
    }

    void nameMatching_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("foundExactly");
        QTest::addColumn<bool>("endedIgnoringCase");

        // The query is a keyword that the test turns into a name, because the real name is made
        // only at run time. The null string here asks for the name as it is.
        QTest::newRow("exact name") << QString() << true << true;
        QTest::newRow("other letter case") << QStringLiteral("upper") << false << true;
        QTest::newRow("without extension") << QStringLiteral("stem") << false << false;
        QTest::newRow("with its folder") << QStringLiteral("path") << false << false;
        QTest::newRow("260 characters") << QStringLiteral("long") << false << false;
    }

    // findProcessId and terminateProcess want the exact name; ending all of a
    // name ignores letter case; neither takes a path or a shortened name.
    void nameMatching()
    {
        QFETCH(QString, query);
        QFETCH(bool, foundExactly);
        QFETCH(bool, endedIgnoringCase);

        // The mixed case makes sure that toUpper changes the name, and ".exe" is the four
        // characters that the "stem" row cuts off.
        const QString name = uniqueName(QStringLiteral("VlxVictim-")) + QStringLiteral(".exe");
        const QString path = m_programs.copy(QStringLiteral("victim"), name);
        QString asked = name;
        if (query == QLatin1String("upper"))
            asked = name.toUpper();
        else if (query == QLatin1String("stem"))
            asked = name.chopped(4);
        else if (query == QLatin1String("path"))
            asked = path;
        else if (query == QLatin1String("long"))
            asked = name + QString(260 - name.size(), QLatin1Char('x'));

        ProcessGuard guard;
        const qint64 pid = guard.start(path);
        QVERIFY(waitForName(pid, name));

        // The look-up comes before terminateProcess, which may end the process. It gives -1 when
        // no process matches.
        QCOMPARE(ProcessHelper::findProcessId(asked), foundExactly ? qint32(pid) : qint32(-1));
        QCOMPARE(ProcessHelper::terminateProcess(asked), foundExactly);
        // The exact name has ended the process by now, so nothing is left for the ending by name
        // that the other rows go on to.
        if (foundExactly) {
            QVERIFY(waitUntilEnded(pid));
            return;
        }
        QVERIFY(isAlive(pid));
        // Returns true even when nothing matched, as in the rows for stem, path and long name;
        // whether the process ended has to be seen from its id.
        QVERIFY(ProcessHelper::terminateProcessesByName(asked));
        if (endedIgnoringCase)
            QVERIFY(waitUntilEnded(pid));
        else
            QVERIFY(isAlive(pid));
    }

    // A process whose executable has no name (a zombie of ours, a kernel
    // thread) answers to no name, the empty one included.
    void anEmptyNameMatchesNoProcess()
    {
        // The child ends at once and stays a zombie until waitpid collects it. It uses _exit so
        // that it does not run the exit handlers or flush the buffers it shares with the test
        // program.
        const pid_t zombie = ::fork();
        if (zombie == 0)
            ::_exit(0);
        QVERIFY(zombie > 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            Platform::ProcessTable::find(quint32(zombie)).value_or(Platform::ProcessInfo()).state, 'Z', 30000);

        // Both results are stored and compared only after waitpid, since a failing QCOMPARE would
        // return early and leave the zombie behind.
        const qint32 found = ProcessHelper::findProcessId(QString());
        const bool ended = ProcessHelper::terminateProcess(QString());
        ::waitpid(zombie, nullptr, 0);
        QCOMPARE(found, qint32(-1));
        QVERIFY(!ended);
    }

    void terminateProcessEndsOnlyTheFirstOfTwo()
    {
        const QString name = uniqueName(QStringLiteral("vlx-twin-"));
        const QString path = m_programs.copy(QStringLiteral("victim"), name);
        ProcessGuard guard;
        const qint64 first = guard.start(path);
        const qint64 second = guard.start(path);
        QVERIFY(waitForName(first, name) && waitForName(second, name));
        // The first of the two is the one with the lower id, not the one started earlier: process
        // ids wrap around, so the second start can get the lower one.
        const qint64 lower = qMin(first, second);
        const qint64 higher = qMax(first, second);

        QVERIFY(ProcessHelper::terminateProcess(name));
        QVERIFY(waitUntilEnded(lower));
        QVERIFY(isAlive(higher));
        QCOMPARE(ProcessHelper::findProcessId(name), qint32(higher));

        QVERIFY(ProcessHelper::terminateProcessesByName(name));
        QVERIFY(waitUntilEnded(higher));
        QCOMPARE(ProcessHelper::findProcessId(name), qint32(-1));
    }

    void terminateProcessesByNameEndsEveryOne()
    {
        const QString name = uniqueName(QStringLiteral("vlx-many-"));
        const QString path = m_programs.copy(QStringLiteral("victim"), name);
        ProcessGuard guard;
        QList<qint64> pids;
        for (int i = 0; i < 3; ++i)
            pids.append(guard.start(path));
        // All three have to show the name before the call below; one that did not would be passed
        // over and live on.
        for (qint64 pid : qAsConst(pids))
            QVERIFY(waitForName(pid, name));

        QVERIFY(ProcessHelper::terminateProcessesByName(name.toUpper()));
        for (qint64 pid : qAsConst(pids))
            QVERIFY(waitUntilEnded(pid));
    }

    // Names come from the game list and the registry: a process of another
    // user is neither found nor ended, whatever its name.
    void processesOfAnotherUserAreLeftAlone()
    {
        if (!runningAsRoot())
            QSKIP("starting a process under another user needs root");
        const QString name = uniqueName(QStringLiteral("vlx-shared-"));
        const QString path = m_programs.copy(QStringLiteral("victim"), name);
        ProcessGuard guard;
        const qint64 foreign = guard.start(path, {}, kOtherUid);
        QVERIFY(waitForName(foreign, name));
        // Started after the foreign process, which therefore usually has the lower id and would be
        // found first if the user were not looked at.
        const qint64 own = guard.start(path);
        QVERIFY(waitForName(own, name));

        QCOMPARE(ProcessHelper::findProcessId(name), qint32(own));
        QVERIFY(ProcessHelper::terminateProcessesByName(name));
        QVERIFY(waitUntilEnded(own));

        QCOMPARE(ProcessHelper::findProcessId(name), qint32(-1));
        QVERIFY(!ProcessHelper::terminateProcess(name));
        // With only the foreign process left this still returns true, whereas terminateProcess
        // reports false.
        QVERIFY(ProcessHelper::terminateProcessesByName(name));
        // A signal takes effect with some delay, so one sent by mistake gets time to show before
        // the process is checked.
        QTest::qWait(100);
        QVERIFY(isAlive(foreign));
    }

    void killProcesses_data()
    {
        QTest::addColumn<QStringList>("victims");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QStringList>("ended");
        // Number of parts the list splits into. The test derives from it both the least duration
        // and the number of look-ups in the log.
        QTest::addColumn<int>("pieces");

        // "{p}" stands for a prefix of this run's own.
        QTest::newRow("two names") << QStringList{"a", "b"} << "{p}a|{p}b" << QStringList{"a", "b"} << 2;
        // The list itself reads {p}a\|b, a single name with a bar in it. The processes a and b run
        // alongside to show that it was not split.
        QTest::newRow("escaped separator") << QStringList{"a|b", "a", "b"} << "{p}a\\|b"
                                           << QStringList{"a|b"} << 1;
        // The list itself reads {p}a\\|{p}b: the first backslash escapes the second, so the bar
        // still separates and the first name ends in one backslash.
        QTest::newRow("escaped escape") << QStringList{"a\\", "b"} << "{p}a\\\\|{p}b"
                                        << QStringList{"a\\", "b"} << 2;
        // Splits into a, an empty piece, b and another empty piece after the last bar: four
        // pieces, so at least 200 ms.
        QTest::newRow("empty pieces") << QStringList{"a", "b"} << "{p}a||{p}b|"
                                      << QStringList{"a", "b"} << 4;
        QTest::newRow("empty list") << QStringList{"a"} << "" << QStringList{} << 0;
    }

    // Every piece, empty ones too, costs one look-up and a 50 ms pause.
    void killProcesses()
    {
        QFETCH(QStringList, victims);
        QFETCH(QString, list);
        QFETCH(QStringList, ended);
        QFETCH(int, pieces);
        const QString prefix = uniqueName(QStringLiteral("vlx-list-"));
        ProcessGuard guard;
        QHash<QString, qint64> pids;
        for (const QString &suffix : qAsConst(victims)) {
            const QString name = prefix + suffix;
            const qint64 pid = guard.start(m_programs.copy(QStringLiteral("victim"), name));
            QVERIFY(waitForName(pid, name));
            pids.insert(suffix, pid);
        }

        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        // replace changes list in place, so the trace line compared below is built from the list
        // with the prefix filled in.
        ProcessHelper::killProcesses(list.replace(QStringLiteral("{p}"), prefix));
        // Only a lower bound is checked, as a busy machine can make the call take longer.
        QVERIFY(clock.elapsed() >= 50 * pieces);

        for (auto it = pids.cbegin(); it != pids.cend(); ++it) {
            if (ended.contains(it.key()))
                QVERIFY2(waitUntilEnded(it.value()), qPrintable(it.key()));
            else
                QVERIFY2(isAlive(it.value()), qPrintable(it.key()));
        }
        const QStringList lines = log.leveledMessages(QStringLiteral("ProcessHelper"));
        QCOMPARE(lines.value(0), QStringLiteral("TRACE killProcesses %1").arg(list));
        QCOMPARE(lines.filter(QStringLiteral("Trying to terminate process")).size(), pieces);
    }

    void childProcessesAreTheDirectChildrenOnly()
    {
        const QString report = QDir::current().filePath(uniqueName(QStringLiteral("report-")));
        ProcessGuard guard;
        // The installer has to be running when its children are listed: the kernel gives the
        // children of an ended process another parent.
        const qint64 installer = guard.start(
            TestSupport::TestPrograms::path(QStringLiteral("fake_installer")),
            {QStringLiteral("--children"), QStringLiteral("2"), QStringLiteral("--grandchildren"),
             QStringLiteral("1"), QStringLiteral("--report"), report, QStringLiteral("--hang")});
        QVERIFY(installer > 0);
        // Two children with one grandchild each make four entries.
        const QList<QPair<qint64, qint64>> started = waitForReport(report, 4);
        QCOMPARE(started.size(), 4);
        QSet<quint32> children;
        QSet<quint32> grandchildren;
        // An entry holds a process id and the id of its parent. The guard did not start these
        // processes itself, so each is handed to it.
        for (const auto &entry : started) {
            guard.adopt(entry.first);
            (entry.second == installer ? children : grandchildren).insert(quint32(entry.first));
        }
        QCOMPARE(children.size(), 2);
        QCOMPARE(grandchildren.size(), 2);

        const QList<quint32> listed = ProcessHelper::getChildProcesses(quint32(installer));
        QCOMPARE(QSet<quint32>(listed.begin(), listed.end()), children);
        // The comparison as sets hides duplicates, so the length is checked as well.
        QCOMPARE(listed.size(), 2);
        for (quint32 grandchild : qAsConst(grandchildren))
            QVERIFY(ProcessHelper::getChildProcesses(grandchild).isEmpty());
    }

    void childProcessesOfAnUnusedId()
    {
        QFile pidMax(QStringLiteral("/proc/sys/kernel/pid_max"));
        QVERIFY(pidMax.open(QIODevice::ReadOnly));
        // Linux gives out ids below pid_max, so the number above it belongs to no process: 4194304
        // in the file gives 4194305. trimmed removes the newline, which toUInt is not left to deal
        // with.
        const quint32 unused = pidMax.readAll().trimmed().toUInt() + 1;
        QVERIFY(ProcessHelper::getChildProcesses(unused).isEmpty());
    }

private:
    SharedProgramFolder m_programs;
};

QTEST_MAIN(TestProcessHelper)
#include "tst_processhelper.moc"
