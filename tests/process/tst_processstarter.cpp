/*
 * Runs the starter against a fake installer and checks what its owner hears, in which order, and
 * which processes are still alive at the end. A test picks the installer's behaviour with switches
 * such as --exit, --crash or --hang, waits for an end event in the Recorder and then, separately,
 * for isRunning() to turn false. A hanging installer writes its process id to a record file; the
 * test reads it back, hands it to a ProcessGuard and later checks whether that process has ended.
 * The destruction test has no Recorder: it looks at the installer process alone.
 */
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"
#include "process/ProcessStarter.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTranslator>
#include <QtTest>

#include <memory>

using namespace ProcessFixtures;

namespace {

// Initialised before main(), so the path is looked up before QTEST_MAIN has created the
// application object.
const QString kInstaller = TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));

// What reached the owner, in order, and on which threads.
class Recorder final
{
public:
    // Must be attached before the start, or early notifications are lost. The lambdas capture this
    // and have no receiver object, so the connections last as long as the starter, and no signal
    // may arrive after the recorder is gone.
    explicit Recorder(ProcessStarter &starter)
    {
        // Direct connections: the thread seen is the one that emits.
        QObject::connect(&starter, &ProcessStarter::processStarted,
                         [this] { note(QStringLiteral("started")); });
        QObject::connect(&starter, &ProcessStarter::processFinished,
                         [this](int code, QProcess::ExitStatus status) {
                             // A crash is noted without its code, a normal end with it: exit code
                             // 3 becomes "finished 3".
                             note(status == QProcess::CrashExit
                                      ? QStringLiteral("crashed")
                                      : QStringLiteral("finished %1").arg(code));
                         });
        QObject::connect(&starter, &ProcessStarter::processError,
                         [this](QProcess::ProcessError error) {
                             // The number is the QProcess::ProcessError value: 0 for a failed
                             // start, 1 for a crash.
                             note(QStringLiteral("error %1").arg(int(error)));
                         });
        // Message texts go to their own list, so that comparisons of the event order do not depend
        // on them.
        QObject::connect(&starter, &ProcessStarter::error,
                         [this](const QString &message) { texts.append(message); });
    }

    // Appends to both lists together, so threads[i] belongs to events[i]. There is no lock: the
    // lists rely on the signals being emitted in the test's own thread, which
    // passesArgumentsUnchanged() checks.
    void note(const QString &event)
    {
        events.append(event);
        threads.append(QThread::currentThread());
    }
    // "error 1" does not count as an end, because "crashed" still follows it; "error 0" does,
    // because nothing follows a failed start. The list is not cleared between runs, so after a
    // first run this stays true and a second run has to be awaited by its events.
    bool ended() const
    {
        return events.contains(QStringLiteral("crashed"))
               || events.filter(QStringLiteral("finished")).size() > 0
               || events.contains(QStringLiteral("error 0"));
    }

    QStringList events;
    QList<QThread *> threads;
    QStringList texts;
};

// Answers one key with a text that holds the placeholder 0s0 twice, so a test can see that both
// places are filled in. Other keys get a null string, with which Qt falls back to the source text.
class FailureTranslator final : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "ProcessStarter") == 0
            && qstrcmp(sourceText, "getting_child_process_handle_of_setup_failed_with_code_0s0") == 0)
            return QStringLiteral("child 0s0 not ended (0s0)");
        return QString();
    }
    // The base class counts as empty until a translation file is loaded; the text here comes from
    // code, so it has to say otherwise.
    bool isEmpty() const override { return false; }
};

} // namespace

class TestProcessStarter : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test, so the identity is applied before any starter
    // exists.
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    void passesArgumentsUnchanged_data()
    {
        // Each row pairs the arguments with the way they should look in the log line, where they
        // are joined by single blanks.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("logged");

        QTest::newRow("blank, then bare") << QStringList{"with blank", "bare"}
                                          << QStringLiteral("\"with blank\" bare");
        // A tab alone brings no quotes, the empty argument shows as two blanks in a row, and
        // quotes inside an argument are not escaped. The log text therefore cannot be split back
        // into the list.
        QTest::newRow("tab, empty, inner quotes")
            << QStringList{"tab\there", "", "say \"hi\"", "\"already quoted\""}
            << QStringLiteral("tab\there  \"say \"hi\"\" \"\"already quoted\"\"");
        // The quotes come from the blank before x; the line break stays a raw line break between
        // them.
        QTest::newRow("line break and blank") << QStringList{"two\nlines x"}
                                              << QStringLiteral("\"two\nlines x\"");
        // If a shell saw the first argument, it would create a file named pwned; the test checks
        // that there is none.
        QTest::newRow("shell characters") << QStringList{"$(touch pwned)", "a;b", "`id`|x"}
                                          << QStringLiteral("\"$(touch pwned)\" a;b `id`|x");
    }

    // The program (quoted, with a blank in its path) gets exactly the list it
    // was given; the blank-quoting of a command line shows only in the log.
    void passesArgumentsUnchanged()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, logged);
        QDir().mkpath(QStringLiteral("setup folder"));
        const QString program = QDir::current().filePath(QStringLiteral("setup folder/setup program"));
        // QFile::copy() refuses to overwrite, so the copy left by the previous row has to go
        // first.
        QFile::remove(program);
        QVERIFY(QFile::copy(kInstaller, program));
        const QString record = QDir::current().filePath(uniqueName(QStringLiteral("record-")));
        // The record switch goes last and is part of the expected list: the fixture reports its
        // whole command line, including these two.
        const QStringList given = arguments + QStringList{QStringLiteral("--record"), record};
        const QString command = QLatin1Char('"') + program + QLatin1Char('"');

        LogCapture log;
        ProcessStarter starter;
        Recorder recorder(starter);
        QCOMPARE(starter.getProcessState(), QProcess::NotRunning);
        starter.startAsync(command, given, false);
        // The end event and the end of isRunning() are awaited one after the other, because the
        // test does not assume that both change at the same moment.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);

        QCOMPARE(recorder.events, (QStringList{"started", "finished 0"}));
        // With direct connections this shows that the starter emits its signals in the owner's
        // thread and not in a worker.
        for (QThread *thread : qAsConst(recorder.threads))
            QCOMPARE(thread, QThread::currentThread());
        const QJsonObject started = waitForRecord(record);
        QCOMPARE(started.value(QStringLiteral("arguments")).toVariant().toStringList(), given);
        QVERIFY(!QFile::exists(QStringLiteral("pwned")));
        // The command keeps its own quotes and the record path is expected without any, so the
        // current directory must have no blank in its path.
        QVERIFY(log.leveledMessages(QStringLiteral("ProcessStarter"))
                    .contains(QStringLiteral("DEBUG Starting process: %1 %2 --record %3")
                                  .arg(command, logged, record)));
    }

    void reportsTheEnd_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("events");

        QTest::newRow("exit 0") << QStringList{} << QStringList{"started", "finished 0"};
        QTest::newRow("exit 3") << QStringList{"--exit", "3"} << QStringList{"started", "finished 3"};
        QTest::newRow("exit 255") << QStringList{"--exit", "255"}
                                  << QStringList{"started", "finished 255"};
        // A crash gives two notifications: first the error, then the finish with CrashExit.
        QTest::newRow("crash") << QStringList{"--crash"}
                               << QStringList{"started", "error 1", "crashed"};
    }

    void reportsTheEnd()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, events);
        ProcessStarter starter;
        Recorder recorder(starter);
        starter.startAsync(kInstaller, arguments, false);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);
        // Compared only after both waits, so a surplus event sent during the wind-down would show
        // up here.
        QCOMPARE(recorder.events, events);
        QCOMPARE(starter.getProcessState(), QProcess::NotRunning);
    }

    // A program that cannot be started ends the worker, so that the next
    // attempt of the same setup is accepted.
    void failedStartAllowsAnotherAttempt()
    {
        const QString missing = QDir::current().filePath(QStringLiteral("missing setup"));
        ProcessStarter starter;
        Recorder recorder(starter);
        starter.startAsync(QLatin1Char('"') + missing + QLatin1Char('"'), {}, false);
        // The whole list is compared: a failed start brings neither "started" nor a finish.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{"error 0"}, 30000);
        // The second attempt has to wait for this, since a start during a run is refused.
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);

        // Puts a working program at the very path that failed, so that the same starter and
        // command now succeed. The earlier "error 0" stays in the list.
        QVERIFY(QFile::copy(kInstaller, missing));
        starter.startAsync(QLatin1Char('"') + missing + QLatin1Char('"'), {"--exit", "4"}, false);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"error 0", "started", "finished 4"}), 30000);
    }

    void refusesASecondStartWhileRunning()
    {
        const QString record = QDir::current().filePath(uniqueName(QStringLiteral("record-")));
        const QString refused = QDir::current().filePath(uniqueName(QStringLiteral("refused-")));
        // Declared before the starter and so destroyed after it, also when a failed check returns
        // early.
        ProcessGuard guard;
        LogCapture log;
        ProcessStarter starter;
        Recorder recorder(starter);
        starter.startAsync(kInstaller, {"--record", record, "--hang"}, false);
        guard.adopt(waitForRecord(record).value(QStringLiteral("pid")).toInt());
        // The record proves that the child runs, but the starter's own state may change a little
        // later.
        QTRY_COMPARE_WITH_TIMEOUT(starter.getProcessState(), QProcess::Running, 30000);

        // Both entry points are tried during the run. The warnings name the refused command and
        // the running one, and the refused file must not appear.
        starter.startAsync(QStringLiteral("second"), {"--record", refused}, false);
        starter.start(QStringLiteral("third"), {"--record", refused}, false);
        QVERIFY(log.leveledMessages(QStringLiteral("ProcessStarter"))
                    .contains(QStringLiteral("WARN Called startAsync() with command second while "
                                             "process is already running %1")
                                  .arg(kInstaller)));
        QVERIFY(log.leveledMessages(QStringLiteral("ProcessStarter"))
                    .contains(QStringLiteral("WARN Called start() with command third while "
                                             "process is already running %1")
                                  .arg(kInstaller)));

        starter.killProcess(false);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);
        QVERIFY(!QFile::exists(refused));
        // The refused starts add nothing here: the events are those of the killed installer alone.
        QCOMPARE(recorder.events, (QStringList{"started", "error 1", "crashed"}));
    }

    // The process object and its connections are made once: a second run
    // reports every notification once.
    void secondRunReportsOnce()
    {
        ProcessStarter starter;
        Recorder recorder(starter);
        starter.startAsync(kInstaller, {"--exit", "5"}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning() && recorder.ended(), 30000);
        starter.startAsync(kInstaller, {"--exit", "6"}, true);
        // ended() is already true from the first run, so the wait is for the event count: two runs
        // of two events make 4.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 4, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);
        // Leaves time for a doubled notification to arrive before the exact comparison.
        QTest::qWait(50);
        QCOMPARE(recorder.events, (QStringList{"started", "finished 5", "started", "finished 6"}));
    }

    void killProcess_data()
    {
        QTest::addColumn<bool>("killChildren");
        QTest::addColumn<int>("children");

        QTest::newRow("children stay") << false << 2;
        QTest::newRow("direct children end") << true << 2;
        // Asking for the children to be ended when there are none must not count as a failure; the
        // test expects no error text.
        QTest::newRow("no children") << true << 0;
    }

    // Only the direct children named by the flag end with the installer;
    // grandchildren are never looked up.
    void killProcess()
    {
        QFETCH(bool, killChildren);
        QFETCH(int, children);
        const QString report = QDir::current().filePath(uniqueName(QStringLiteral("report-")));
        const QString record = QDir::current().filePath(uniqueName(QStringLiteral("record-")));
        ProcessGuard guard;
        ProcessStarter starter;
        Recorder recorder(starter);
        starter.startAsync(kInstaller,
                           {"--record", record, "--report", report, "--children",
                            QString::number(children), "--grandchildren", "1", "--hang"},
                           false);
        const qint64 installer = waitForRecord(record).value(QStringLiteral("pid")).toInt();
        guard.adopt(installer);
        // Each child starts one grandchild, so 2 children give 4 entries and 0 children give none.
        const auto started = waitForReport(report, children * 2);
        QCOMPARE(started.size(), children * 2);
        QList<qint64> direct;
        QList<qint64> grand;
        // An entry holds a process id and its parent's id. With 2 children, the two whose parent
        // is the installer go to direct, the other two to grand. All are adopted before anything
        // is killed.
        for (const auto &entry : started) {
            guard.adopt(entry.first);
            (entry.second == installer ? direct : grand).append(entry.first);
        }
        QTRY_COMPARE_WITH_TIMEOUT(starter.getProcessState(), QProcess::Running, 30000);

        starter.killProcess(killChildren);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);
        QCOMPARE(recorder.events, (QStringList{"started", "error 1", "crashed"}));
        QVERIFY(recorder.texts.isEmpty());
        QVERIFY(waitUntilEnded(installer));
        // Checked after the installer has ended, so children that stay have demonstrably outlived
        // it.
        for (qint64 pid : qAsConst(direct)) {
            if (killChildren)
                QVERIFY(waitUntilEnded(pid));
            else
                QVERIFY(Platform::ProcessTable::isAlive(quint32(pid)));
        }
        for (qint64 pid : qAsConst(grand))
            QVERIFY(Platform::ProcessTable::isAlive(quint32(pid)));
    }

    // A direct child that may not be ended is reported with the system's code
    // (EPERM, 1) in every place of the translation; the installer still ends.
    void childOfAnotherUserIsReported()
    {
        if (!runningAsRoot())
            QSKIP("starting a process under another user needs root");
        // Without it the message would be the bare key, with no place for the code. If a check
        // returns early, the QTranslator destructor takes it out of the application.
        FailureTranslator translator;
        QCoreApplication::installTranslator(&translator);
        const QString report = QDir::current().filePath(uniqueName(QStringLiteral("report-")));
        const QString record = QDir::current().filePath(uniqueName(QStringLiteral("record-")));
        ProcessGuard guard;
        ProcessStarter starter;
        Recorder recorder(starter);
        starter.startAsync(kInstaller,
                           {"--record", record, "--report", report, "--children", "1",
                            "--child-uid", QString::number(kOtherUid), "--hang"},
                           false);
        const qint64 installer = waitForRecord(record).value(QStringLiteral("pid")).toInt();
        guard.adopt(installer);
        // One child and no --grandchildren switch: a single entry, the foreign child itself.
        const auto started = waitForReport(report, 1);
        QCOMPARE(started.size(), 1);
        const qint64 foreign = started.first().first;
        guard.adopt(foreign);
        // Until setpriv has become the fixture, the child still runs as root
        // and may be ended.
        QVERIFY(waitForName(foreign, QFileInfo(kInstaller).fileName()));
        QTRY_COMPARE_WITH_TIMEOUT(starter.getProcessState(), QProcess::Running, 30000);

        starter.killProcess(true);
        // Compared without waiting: the error has to be reported before killProcess() returns.
        // Code 1 turns "child 0s0 not ended (0s0)" into "child 1 not ended (1)".
        QCOMPARE(recorder.texts, QStringList{"child 1 not ended (1)"});
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!starter.isRunning(), 30000);
        QVERIFY(waitUntilEnded(installer));
        QVERIFY(Platform::ProcessTable::isAlive(quint32(foreign)));
        QCoreApplication::removeTranslator(&translator);
    }

    void destroyedWhileRunning_data()
    {
        QTest::addColumn<bool>("deleteProcess");
        QTest::addColumn<bool>("killFirst");
        QTest::addColumn<bool>("installerStays");

        QTest::newRow("kept process object") << false << false << true;
        QTest::newRow("killed, then destroyed") << false << true << false;
        // Here nobody calls killProcess(); destroying the starter together with its process object
        // is what ends the installer.
        QTest::newRow("deleted process object") << true << false << false;
    }

    // The setups destroy their starter while its thread may still run: the
    // client goes on, and the installer outlives it unless killed or deleted.
    void destroyedWhileRunning()
    {
        QFETCH(bool, deleteProcess);
        QFETCH(bool, killFirst);
        QFETCH(bool, installerStays);
        const QString record = QDir::current().filePath(uniqueName(QStringLiteral("record-")));
        ProcessGuard guard;
        // Held by pointer so that the destructor runs at a chosen point, in the middle of a run.
        auto starter = std::make_unique<ProcessStarter>();
        starter->startAsync(kInstaller, {"--record", record, "--hang"}, deleteProcess);
        const QJsonObject started = waitForRecord(record);
        const qint64 installer = started.value(QStringLiteral("pid")).toInt();
        // A record without a process id reads as 0, which must not reach the guard.
        QVERIFY(installer > 0);
        guard.adopt(installer);
        // Nothing set between its fork and its exec ends it later.
        QCOMPARE(started.value(QStringLiteral("parentDeathSignal")).toInt(), 0);
        QCOMPARE(started.value(QStringLiteral("alarmSeconds")).toInt(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(starter->getProcessState(), QProcess::Running, 30000);
        QVERIFY(starter->isRunning());

        // No event loop turns between the kill and the destruction, so the starter goes away
        // before its owner could hear of the end.
        if (killFirst)
            starter->killProcess(true);
        starter.reset();
        if (installerStays) {
            // Survival is only worth checking after a pause, in which a delayed end would have
            // taken effect.
            QTest::qWait(100);
            QVERIFY(Platform::ProcessTable::isAlive(quint32(installer)));
        } else {
            QVERIFY(waitUntilEnded(installer));
        }
    }
};

// The class with Q_OBJECT sits in this source file, so its moc output has to be included after it.
QTEST_MAIN(TestProcessStarter)
#include "tst_processstarter.moc"
