/*
 * Registers programs with the ExecRepositoryQt singleton, runs them and checks what its callback
 * reports, what the started program receives and what gets logged. Most cases copy the fixture
 * program under a fresh name into the PeriphExec folder of a temporary working directory, register
 * that name, and let a Runner start it and turn each callback into a Report. The repository is
 * shared by all cases and no case takes a name out again, so the fresh names keep them apart. The
 * working directory and the crypto library have to be set up before the first registration.
 * Registrations expected to end the client run in a separate probe program, judged by its output
 * and exit code.
 */
#include "core/Hasher.h"
#include "process/ExecRepositoryQt.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <gcrypt.h>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

using ProcessFixtures::uniqueName;

namespace {

const QString kProgram = TestSupport::TestPrograms::path(QStringLiteral("fake_game"));
const QString kProbe = TestSupport::TestPrograms::path(QStringLiteral("execrepo_probe"));
// Captured messages are filtered by this logger name, so the expected lists below name the
// repository's own lines and nothing else that was logged meanwhile.
const QString kLogger = QStringLiteral("ExecRepositoryQt");

// One callback as it was made.
struct Report
{
    // Kept for comparing addresses. The object is usually gone by the time a test reads the
    // report, so it must not be dereferenced.
    const QProcess *process = nullptr;
    bool finished = false;
    bool error = false;
    QProcess::ProcessError failureCode = QProcess::UnknownError;
    int exitCode = 0;
    // Tells a callback made inside run, as for a failed start, from one that came later through
    // the event loop.
    bool beforeRunReturned = false;
    bool processAlive = false;
};

// Makes runs and collects their callbacks in the order they came.
class Runner final
{
public:
    Runner() = default;
    // A test that stops early leaves no callback aimed at a runner that is gone.
    ~Runner() { waitForRelease(); }
    // The callback captures this, so the reports of a run go to the runner that made it; a copy
    // would hold the same processes but never hear of them.
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Starts one run and returns its process object without waiting for the end. m_inRun is true
    // just while the repository's run executes, so a callback made from within that call is marked
    // beforeRunReturned. Such a callback comes before the local process variable is set, which is
    // why the report takes the pointer from info.
    QProcess *run(const QString &name, const QStringList &arguments = {})
    {
        m_inRun = true;
        QProcess *process = ExecRepositoryQt::instance()->run(
            [this](const ExecRepositoryQt::ProcInfo *info) {
                Report report;
                report.process = info->process;
                report.finished = info->finished;
                report.error = info->error;
                report.failureCode = info->failureCode;
                report.exitCode = info->exitCode;
                report.beforeRunReturned = m_inRun;
                report.processAlive = !QPointer<QProcess>(info->process).isNull();
                reports.append(report);
            },
            name, arguments);
        m_inRun = false;
        // The QPointer turns null once the object is deleted, which is what waitForRelease looks
        // for. It is made from the returned pointer, so the object must still exist here even when
        // the start failed.
        m_processes.append(process);
        return process;
    }

    // True once every process object of the runs is gone: after that no
    // further callback can come.
    bool waitForRelease(int timeoutMs = 10000)
    {
        // qWaitFor keeps handling events while it waits, and the end of a process is noticed
        // through them; a plain sleep would hold everything up until the timeout. With no runs the
        // condition holds at once. A timeout gives false, which the destructor ignores and the
        // tests check.
        return QTest::qWaitFor(
            [this] {
                return std::all_of(m_processes.cbegin(), m_processes.cend(),
                                   [](const QPointer<QProcess> &process) { return process.isNull(); });
            },
            timeoutMs);
    }

    QList<Report> reports;

private:
    bool m_inRun = false;
    QList<QPointer<QProcess>> m_processes;
};

// Outcome of one probe program: the names it printed as registered, in order, and the whole of its
// error output.
struct ProbeResult
{
    bool finished = false;
    int exitCode = -1;
    QStringList registered;
    QString errors;
};

} // namespace

// Qt Test calls initTestCase first, and calls a slot once for each row of the function that has
// the same name with _data added.
class TestExecRepositoryQt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(ClientStartup::initCrypto());
        ClientStartup::applyIdentity();
        QVERIFY(m_workDir.isValid());
        Settings::instance()->setWorkingDir(m_workDir.path());
        // mkdir makes the folder that install copies into, as QFile::copy creates no folders. It
        // returns false for a folder that exists already, so the setup also relies on
        // setWorkingDir not having made it.
        QVERIFY(QDir(m_workDir.path()).mkdir(QStringLiteral("PeriphExec")));
    }

    void runEndsWithOneCallback_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<bool>("error");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("failureCode");

        // The failure code is compared only in rows with error set, so UnknownError is a mere
        // filler in this row and the next two.
        QTest::newRow("exit 0") << QStringList{} << true << false << 0
                                << int(QProcess::UnknownError);
        QTest::newRow("exit 3") << QStringList{"--exit", "3"} << true << false << 3
                                << int(QProcess::UnknownError);
        // 255 is the largest exit status a program can hand to its parent on Unix; it must still
        // count as a normal end and not as an error.
        QTest::newRow("exit 255 after a while") << QStringList{"--run-ms", "300", "--exit", "255"}
                                                << true << false << 255
                                                << int(QProcess::UnknownError);
        // The crash is reported as an error and then as an end: seen once.
        QTest::newRow("crash") << QStringList{"--crash"} << false << true << 1
                               << int(QProcess::Crashed);
    }

    // Counts the callbacks twice: once when the first arrives and again when the process object is
    // gone. A second one, such as the end that follows a crash, would come between the two.
    void runEndsWithOneCallback()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, finished);
        QFETCH(bool, error);
        QFETCH(int, exitCode);
        QFETCH(int, failureCode);
        const QString name = install(uniqueName(QStringLiteral("check-")));
        // This checksum and size do not describe the file. Registration takes them all the same,
        // which registrationIgnoresChecksumAndSize checks.
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "sum", 1);

        // Begins after addExec, so that the line about the registration stays out of the messages
        // compared at the end.
        LogCapture log;
        Runner runner;
        QProcess *process = runner.run(name, arguments);
        QVERIFY(process);
        // The end of even a very short program is to be reported through the event loop, which has
        // not run since the start.
        QVERIFY(runner.reports.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(runner.reports.size(), 1, 30000);
        QVERIFY(runner.waitForRelease());
        QCOMPARE(runner.reports.size(), 1);

        const Report &report = runner.reports.first();
        // Only the addresses are compared; the object itself has been deleted by now.
        QCOMPARE(report.process, process);
        QVERIFY(report.processAlive);
        QVERIFY(!report.beforeRunReturned);
        QCOMPARE(report.finished, finished);
        QCOMPARE(report.error, error);
        QCOMPARE(report.exitCode, exitCode);
        if (error)
            QCOMPARE(int(report.failureCode), failureCode);
        // Nothing of the process reached the repository after its end.
        QCOMPARE(log.leveledMessages(kLogger),
                 QStringList{QStringLiteral("TRACE Running PeriphExec '%1'").arg(name)});
    }

    // The program gets the list as it is: no shell, no quoting.
    void argumentsReachProgramUnchanged()
    {
        const QString name = install(uniqueName(QStringLiteral("args-")));
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "sum", 1);
        const QString record = QDir(m_workDir.path()).filePath(uniqueName(QStringLiteral("rec-")));
        // The empty string would get lost if the list were joined and split again, and the shell
        // characters would be expanded by a shell. The last two entries are an option to the
        // program itself: it writes the arguments it received, these two included, to the record
        // file.
        const QStringList given{QStringLiteral("127.0.0.1"), QStringLiteral("with blank"),
                                QString(), QStringLiteral("$(touch pwned);`id`|x"),
                                QStringLiteral("say \"hi\""), QStringLiteral("--record"), record};

        Runner runner;
        runner.run(name, given);
        QTRY_COMPARE_WITH_TIMEOUT(runner.reports.size(), 1, 30000);
        QCOMPARE(runner.reports.first().exitCode, 0);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject seen = QJsonDocument::fromJson(file.readAll()).object();
        QStringList arguments;
        for (const QJsonValue &value : seen.value(QStringLiteral("arguments")).toArray())
            arguments.append(value.toString());
        QCOMPARE(arguments, given);
        // A shell would have run the touch command inside the argument; the relative path looks
        // for its file in the test's current folder.
        QVERIFY(!QFile::exists(QStringLiteral("pwned")));
    }

    // The program (the server check, which may outlive the client) gets the
    // standard three only: not a socket of the client's that stays open
    // across an exec, as the torrent session's do.
    void runGetsNoDescriptorOfTheClient()
    {
        // The type leaves out SOCK_CLOEXEC, so the kernel keeps this descriptor open across an
        // exec. The list of inherited descriptors can be empty only if the run itself sees to
        // closing it in the child.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        // QVERIFY and QCOMPARE return from the function when they fail, so a guard closes the
        // socket on those paths too.
        const auto closeListener = qScopeGuard([listener] { ::close(listener); });
        const QString name = install(uniqueName(QStringLiteral("fds-")));
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "sum", 1);
        const QString record = QDir(m_workDir.path()).filePath(uniqueName(QStringLiteral("rec-")));

        Runner runner;
        runner.run(name, {QStringLiteral("--record"), record});
        QTRY_COMPARE_WITH_TIMEOUT(runner.reports.size(), 1, 30000);
        QCOMPARE(runner.reports.first().exitCode, 0);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray inherited =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("inherited")).toArray();
        QVERIFY2(inherited.isEmpty(), QJsonDocument(inherited).toJson(QJsonDocument::Compact).constData());
    }

    // Each run has its own process object and record; the callbacks come in
    // the order in which the processes end. The first run ends only once the
    // second has been reported, however slowly either started.
    void overlappingRunsOfOneName()
    {
        const QString name = install(uniqueName(QStringLiteral("twice-")));
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "sum", 1);
        // Just a path at first: the file does not exist yet, and the first run waits for it.
        const QString gate = QDir(m_workDir.path()).filePath(uniqueName(QStringLiteral("gate-")));

        Runner runner;
        QProcess *slow = runner.run(name, {QStringLiteral("--wait-for"), gate,
                                           QStringLiteral("--exit"), QStringLiteral("4")});
        QProcess *fast = runner.run(name, {QStringLiteral("--exit"), QStringLiteral("5")});
        QVERIFY(slow != fast);
        QTRY_COMPARE_WITH_TIMEOUT(runner.reports.size(), 1, 30000);
        // Opening for writing creates the file, and the temporary QFile closes it at the end of
        // the statement. This lets the first run end, and it must not happen before the other
        // run's report is in.
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(runner.reports.size(), 2, 30000);
        QVERIFY(runner.waitForRelease());
        QCOMPARE(runner.reports.size(), 2);
        // The run started second is reported first, so the exit codes arrive as 5 and then 4.
        QCOMPARE(runner.reports.at(0).process, fast);
        QCOMPARE(runner.reports.at(0).exitCode, 5);
        QCOMPARE(runner.reports.at(1).process, slow);
        QCOMPARE(runner.reports.at(1).exitCode, 4);
    }

    void runThatCannotBegin_data()
    {
        QTest::addColumn<QString>("kind");
        // True where the repository itself turns the name down and logs an error; false where the
        // name is registered and starting its file is what fails.
        QTest::addColumn<bool>("refusedByName");

        QTest::newRow("never registered") << "unregistered" << true;
        // Names are compared byte by byte.
        QTest::newRow("registered in other case") << "other case" << true;
        QTest::newRow("path out of the folder") << "outside" << true;
        QTest::newRow("deleted after registration") << "deleted" << false;
        QTest::newRow("execute bit gone") << "not executable" << false;
    }

    // The run ends before run returns, as a failed start, exactly once.
    void runThatCannotBegin()
    {
        QFETCH(QString, kind);
        QFETCH(bool, refusedByName);
        const QString name = install(uniqueName(QStringLiteral("gone-")));
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "sum", 1);
        const QString path = periphExecDir().filePath(name);
        QString runName = name;
        if (kind == QLatin1String("unregistered")) {
            runName = uniqueName(QStringLiteral("never-"));
        } else if (kind == QLatin1String("other case")) {
            // The copy puts a runnable file where the upper-case name points, so the run can be
            // refused only because that name was never registered.
            runName = name.toUpper();
            QVERIFY(QFile::copy(path, periphExecDir().filePath(runName)));
        } else if (kind == QLatin1String("outside")) {
            // From PeriphExec this name leads to the working folder, where the copy is put. A
            // program is there to be started, and the refusal must come from the name.
            runName = QStringLiteral("../") + name;
            QVERIFY(QFile::copy(path, QDir(m_workDir.path()).filePath(name)));
        } else if (kind == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(path));
        } else {
            // Takes the execute bit from owner, group and others alike. Even root cannot execute a
            // file that has none of them, so the row also holds when the tests run as root.
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        }

        LogCapture log;
        Runner runner;
        QProcess *process = runner.run(runName);
        // Checked without any waiting: the failure has to be in the list as soon as run returns.
        QCOMPARE(runner.reports.size(), 1);
        const Report &report = runner.reports.first();
        QVERIFY(report.beforeRunReturned);
        QCOMPARE(report.process, process);
        QVERIFY(!report.finished);
        QVERIFY(report.error);
        QCOMPARE(report.exitCode, 1);
        QCOMPARE(report.failureCode, QProcess::FailedToStart);
        // The object has to outlive its callback, since run still returns it. It may go once
        // waitForRelease below lets events through.
        QCOMPARE(process->state(), QProcess::NotRunning);
        QVERIFY(runner.waitForRelease());
        QCOMPARE(runner.reports.size(), 1);

        // The trace line is expected for a refused name too, and before the error line.
        QStringList expected{QStringLiteral("TRACE Running PeriphExec '%1'").arg(runName)};
        if (refusedByName)
            expected << QStringLiteral("ERROR Attempt to start nonexistent executable %1").arg(runName);
        QCOMPARE(log.leveledMessages(kLogger), expected);
    }

    void registrationIgnoresChecksumAndSize_data()
    {
        QTest::addColumn<bool>("matching");
        QTest::newRow("digest and size as expected") << true;
        QTest::newRow("digest and size differ") << false;
    }

    // The digest is only recorded and logged; a mismatch does not stop the
    // program from being registered and run.
    void registrationIgnoresChecksumAndSize()
    {
        QFETCH(bool, matching);
        const QString name = install(uniqueName(QStringLiteral("sum-")));
        const QString digest = digestOf(periphExecDir().filePath(name));
        const qint32 size = qint32(QFileInfo(periphExecDir().filePath(name)).size());
        // A Whirlpool digest has 512 bits, thus 128 hex digits, so these four can never equal it.
        const QString checksum = matching ? digest : QStringLiteral("00FF");

        LogCapture log;
        ExecRepositoryQt::instance()->addExec(name.toStdString(), checksum.toStdString(),
                                              matching ? size : size + 1);
        // The checksum handed in comes first and the one computed from the file second: in the
        // differing row 00FF is followed by the real digest.
        QCOMPARE(log.leveledMessages(kLogger),
                 QStringList{QStringLiteral("DEBUG Added Exec %1 %2 %3").arg(name, checksum, digest)});

        Runner runner;
        runner.run(name, {QStringLiteral("--exit"), QStringLiteral("6")});
        QTRY_COMPARE_WITH_TIMEOUT(runner.reports.size(), 1, 30000);
        QCOMPARE(runner.reports.first().exitCode, 6);
    }

    // The first registration stays: a later one of the name neither looks at
    // the file again (which is gone) nor logs anything.
    void firstRegistrationStays()
    {
        // The digest has to be taken before the file is removed, as the expected log line needs
        // it.
        const QString name = install(uniqueName(QStringLiteral("first-")));
        const QString path = periphExecDir().filePath(name);
        const QString digest = digestOf(path);
        LogCapture log;
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "first", 10);
        // With the file gone, a second addExec that looked for it would end this very process, as
        // the row "missing" below shows for the probe.
        QVERIFY(QFile::remove(path));
        ExecRepositoryQt::instance()->addExec(name.toStdString(), "second", 20);
        QCOMPARE(log.leveledMessages(kLogger),
                 QStringList{QStringLiteral("DEBUG Added Exec %1 first %2").arg(name, digest)});
    }

    void registrationThatEndsTheClient_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QByteArrayList>("names");
        QTest::addColumn<QStringList>("registered");
        // A null string marks a row whose probe ends normally. The test asks isNull and not
        // isEmpty, because an empty name can be the fatal one.
        QTest::addColumn<QString>("fatal");

        QTest::newRow("present (the probe itself)")
            << QStringList{"present"} << QByteArrayList{"present"} << QStringList{"present"}
            << QString();
        QTest::newRow("missing") << QStringList{} << QByteArrayList{"absent"} << QStringList{}
                                 << "absent";
        // An empty name would name the folder itself.
        QTest::newRow("empty name") << QStringList{} << QByteArrayList{""} << QStringList{}
                                    << "";
        // Names are registered in order, so the first is already printed when the second ends the
        // probe: one registered name together with exit code 1.
        QTest::newRow("other case is another file")
            << QStringList{"casecheck"} << QByteArrayList{"casecheck", "CaseCheck"}
            << QStringList{"casecheck"} << "CaseCheck";
        // Names from the game list never reach a file outside the folder.
        QTest::newRow("parent folder") << QStringList{"../outside"}
                                       << QByteArrayList{"../outside"} << QStringList{}
                                       << "../outside";
        // The file does exist, as in the row above. A name that contains a folder is still
        // refused, with the same message as a missing file.
        QTest::newRow("sub-folder") << QStringList{"sub/program"} << QByteArrayList{"sub/program"}
                                    << QStringList{} << "sub/program";
    }

    // A program that is not in the folder ends the client: run in a child.
    void registrationThatEndsTheClient()
    {
        QFETCH(QStringList, files);
        QFETCH(QByteArrayList, names);
        QFETCH(QStringList, registered);
        QFETCH(QString, fatal);
        QTemporaryDir workDir;
        QVERIFY(workDir.isValid());
        const QDir periph(workDir.filePath(QStringLiteral("PeriphExec")));
        // Makes PeriphExec and sub in one step. The copies need both: "sub/program" goes into the
        // inner folder, and "../outside" lands next to PeriphExec.
        QVERIFY(periph.mkpath(QStringLiteral("sub")));
        for (const QString &file : files)
            QVERIFY(QFile::copy(kProgram, periph.filePath(file)));

        // The probe takes the working folder first and then the names to register, in this order.
        QStringList arguments{workDir.path()};
        for (const QByteArray &name : names)
            arguments.append(QString::fromUtf8(name));
        const ProbeResult result = runProbe(arguments);
        QVERIFY(result.finished);
        QCOMPARE(result.registered, registered);
        if (fatal.isNull()) {
            QCOMPARE(result.exitCode, 0);
            QVERIFY(!result.errors.contains(QStringLiteral("FATAL")));
        } else {
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.errors.contains(QStringLiteral("Exec file '%1' is missing").arg(fatal)),
                     qPrintable(result.errors));
        }
    }

private:
    QDir periphExecDir() const { return QDir(Settings::instance()->getPeriphExecDir()); }

    // Puts a copy of the fixture program into the folder under the name.
    QString install(const QString &name)
    {
        // QFile::copy does not overwrite, so a name used twice also ends up in the qFatal below.
        // QVERIFY cannot be used here, as it returns without a value.
        const QString path = periphExecDir().filePath(name);
        if (!QFile::copy(kProgram, path))
            qFatal("cannot copy the fixture program to %s", qPrintable(path));
        return name;
    }

    // Works out the digest that addExec is expected to log; algorithm and hex form have to be the
    // same as there for the comparison to hold.
    static QString digestOf(const QString &path)
    {
        return QString::fromStdString(
            Hasher::toHex(Hasher::hashFile(path.toUtf8().toStdString(), GCRY_MD_WHIRLPOOL)));
    }

    static ProbeResult runProbe(const QStringList &arguments)
    {
        const ProcessFixtures::ProgramRun run = ProcessFixtures::runToEnd(kProbe, arguments);
        ProbeResult result;
        result.finished = run.finished;
        result.exitCode = run.exitCode;
        const QStringList lines = QString::fromUtf8(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Drops the first word of each line and keeps the rest, so a name with blanks stays whole.
        // A line without a blank would add an empty string.
        for (const QString &line : lines)
            result.registered.append(line.section(QLatin1Char(' '), 1));
        result.errors = QString::fromUtf8(run.errors);
        return result;
    }

    // Holds the PeriphExec folder for all tests of this object; the folder and the installed
    // copies are deleted with it.
    QTemporaryDir m_workDir;
};

QTEST_MAIN(TestExecRepositoryQt)
#include "tst_execrepositoryqt.moc"
