#include "platform/ProgramIdentity.h"
#include "process/ProgressReportingProcess.h"
#include "support/locale/CommaLocale.h"
#include "support/processes/DownloaderFixture.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <memory>

using namespace DownloaderFixture;

namespace {

// Everything one object reported, in order.
class Recorder final
{
public:
    // The lambdas capture this without a receiver object, so the recorder must still exist
    // whenever the process emits. done goes to a list of its own, on which the tests wait.
    explicit Recorder(ProgressReportingProcess &process)
    {
        QObject::connect(&process, &ProgressReportingProcess::done,
                         [this](bool error) { dones.append(error); });
        // A plain %1 ignores the locale, and test values such as 0.25 or 1234.5 are exact in a
        // float, so the texts can be compared literally.
        QObject::connect(&process, &ProgressReportingProcess::progress, [this](float value) {
            events.append(QStringLiteral("progress %1").arg(value));
        });
        QObject::connect(&process, &ProgressReportingProcess::speed, [this](float value) {
            events.append(QStringLiteral("speed %1").arg(value));
        });
        QObject::connect(&process, &ProgressReportingProcess::bytes,
                         [this](qint64 done, qint64 total) {
                             ++byteReports;
                             lastBytes = {done, total};
                             // Only the first 16 reports are kept as text; the counter and the
                             // last pair cover the rest, so a flood of 100000 does not fill the
                             // list.
                             if (byteReports <= 16)
                                 events.append(QStringLiteral("bytes %1 %2").arg(done).arg(total));
                         });
    }

    QStringList events;
    QList<bool> dones;
    int byteReports = 0;
    QPair<qint64, qint64> lastBytes;
};

// Must outlive the objects it makes: their working folder and the record file are inside its
// temporary folder, which is removed with it.
class Sandbox final
{
public:
    Sandbox() : record(folder.filePath(QStringLiteral("runs.jsonl"))) {}

    // Takes the job by value, so the record key is added to a copy and the caller's job stays as
    // it was. The caller owns the result, which is not started yet.
    std::unique_ptr<ProgressReportingProcess> make(StringMultimap job,
                                                   const QString &verb = QStringLiteral("download"),
                                                   const QString &program = programPath())
    {
        job.add("fixture_record", record.toStdString());
        return std::make_unique<ProgressReportingProcess>(
            QStringLiteral("Download"), folder.path(), program, QStringList{verb}, encode(job));
    }

    // A run of the stand-in that ends as the job key `ending` says (none: a
    // clean end), or of a program that does not exist.
    std::unique_ptr<ProgressReportingProcess> makeEnding(const QByteArray &ending,
                                                         const QString &verb, bool missingProgram)
    {
        // An empty ending adds no key and leaves the child to end normally.
        StringMultimap job;
        if (!ending.isEmpty())
            job.add(ending.toStdString(), "1");
        // The folder is new, so a program of that name cannot exist in it and the start has to
        // fail.
        return make(job, verb,
                    missingProgram ? folder.filePath(QStringLiteral("absent")) : programPath());
    }

    // Has to stay above record: members are initialised in this order, and record is built from
    // the folder's path.
    QTemporaryDir folder;
    QString record;
};

// Adds every piece under the same key, which a multimap keeps as separate entries. The rows of
// reports_data() count on one piece reaching the parent as one read.
StringMultimap chunks(const QList<QByteArray> &pieces)
{
    StringMultimap job;
    for (const QByteArray &piece : pieces)
        job.add("fixture_chunks_download", piece.toStdString());
    return job;
}

// A timeout of 0 asks once without waiting, so this is the state at this moment.
bool isAlive(qint64 pid)
{
    return !ProcessFixtures::waitUntilEnded(pid, 0);
}

} // namespace

class TestProgressReportingProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reports_data();
    void reports();
    void numbersIgnoreTheUserLocale();
    void floodOfReports();
    void endings_data();
    void endings();
    void jobAndFolderReachTheChild_data();
    void jobAndFolderReachTheChild();
    void standardErrorIsLogged();
    void endedEarly_data();
    void endedEarly();
    void waitForCompleteLeavesALongRunRunning();
    void deletesItselfOnceAfterTheLastNotification_data();
    void deletesItselfOnceAfterTheLastNotification();
};

void TestProgressReportingProcess::initTestCase()
{
    Platform::ProgramIdentity::apply();
    QVERIFY(QFile::exists(programPath()));
}

void TestProgressReportingProcess::reports_data()
{
    // A report starts with ## and ends with ^^, with its type and fields separated by blanks
    // between them.
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("progress and a line break")
        << QList<QByteArray>{"##total_progress 0.25^^\n"} << QStringList{"progress 0.25"};
    // The number is cut between two reads: "12" and "34.5" have to be joined to 1234.5, not
    // reported as 12.
    QTest::newRow("speed split inside the number")
        << QList<QByteArray>{"##speed Download 12", "34.5 bps main^^\n"}
        << QStringList{"speed 1234.5"};
    // All three reports are in one piece: 0.5 is dropped as the second progress of the read, while
    // the speed between them counts.
    QTest::newRow("only the first progress of a read")
        << QList<QByteArray>{"##total_progress 0.25^^\n##speed Download 100 bps main^^\n"
                             "##total_progress 0.5^^\n"}
        << QStringList{"progress 0.25", "speed 100"};
    // Progress is dropped here although it is the only one, because a speed report comes before it
    // in the same read.
    QTest::newRow("no progress after another report of the read")
        << QList<QByteArray>{"##speed Download 100 bps main^^\n##total_progress 0.5^^\n"}
        << QStringList{"speed 100"};
    // The same two reports as above, but in two pieces: now progress leads its own read and is
    // delivered.
    QTest::newRow("progress first in a later read")
        << QList<QByteArray>{"##speed Download 100 bps main^^\n", "##total_progress 0.5^^\n"}
        << QStringList{"speed 100", "progress 0.5"};
    QTest::newRow("bytes of the main download")
        << QList<QByteArray>{"##bytes Download 1048576 4194304 main^^\n"}
        << QStringList{"bytes 1048576 4194304"};
    // Speed and bytes have no such limit: three reports in one read give three events, in their
    // order.
    QTest::newRow("speed and bytes wherever they stand")
        << QList<QByteArray>{"##bytes Download 1 4 main^^##bytes Download 2 4 main^^"
                             "##speed Download 7 bps main^^"}
        << QStringList{"bytes 1 4", "bytes 2 4", "speed 7"};
    QTest::newRow("kind in lower case")
        << QList<QByteArray>{"##speed download 100 bps main^^\n"} << QStringList{};
    // The escaped blank makes the last field "word main", which is not main, so the report is
    // ignored.
    QTest::newRow("escaped blank joins the name")
        << QList<QByteArray>{"##speed Download 100 bps word\\ main^^\n"} << QStringList{};
    // Differs from the main download twice, in the lower-case kind and in the path in place of
    // main.
    QTest::newRow("a file's own bytes")
        << QList<QByteArray>{"##bytes download 10 20 /games/a.bin^^\n"} << QStringList{};
    QTest::newRow("types only traced")
        << QList<QByteArray>{"##remainung 10^^\n##entry_progress 0.5 a.bin^^\n"} << QStringList{};
    // Text outside the marks is not a report, so the progress after it still counts as the first
    // of the read.
    QTest::newRow("stray text before a report")
        << QList<QByteArray>{"starting up\n##total_progress 0.75^^\n"}
        << QStringList{"progress 0.75"};
    // Short reports are skipped one by one; the complete one after them in the same read still
    // arrives.
    QTest::newRow("fewer than four fields")
        << QList<QByteArray>{"##speed Download 5^^\n##bytes ^^\n##speed Download 6 bps main^^\n"}
        << QStringList{"speed 6"};
    // A value that is not a number is reported as 0 and not left out.
    QTest::newRow("progress without a number")
        << QList<QByteArray>{"##total_progress none^^\n"} << QStringList{"progress 0"};
    QTest::newRow("end mark without a start does not stop the reader")
        << QList<QByteArray>{"oops^^\n", "##total_progress 0.5^^\n"}
        << QStringList{"progress 0.5"};
}

void TestProgressReportingProcess::reports()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, events);

    Sandbox sandbox;
    auto process = sandbox.make(chunks(pieces));
    Recorder recorder(*process);
    process->start();
    // Exactly one done(false) is expected. The events are compared straight after it, so all
    // output must have been delivered before done.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.dones, QList<bool>{false}, 30000);
    QCOMPARE(recorder.events, events);
}

void TestProgressReportingProcess::numbersIgnoreTheUserLocale()
{
    CommaLocale locale;
    if (!locale.isValid())
        QSKIP("no locale with a decimal comma can be built here");
    QVERIFY(locale.apply());
    // Proves that the comma locale is in force: strtod() stops at the point and returns 0. Without
    // this the test could pass without testing anything.
    QCOMPARE(std::strtod("0.25", nullptr), 0.0);

    Sandbox sandbox;
    // Progress has to lead, as all three reports are in one read. Locale-bound parsing would turn
    // 0.25 into 0 and 1234.5 into 1234; the byte count 12.5 loses its fraction either way.
    auto process = sandbox.make(chunks({"##total_progress 0.25^^\n##speed Download 1234.5 bps main^^\n"
                                        "##bytes Download 12.5 30 main^^\n"}));
    Recorder recorder(*process);
    process->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.dones.size(), 1, 30000);
    QCOMPARE(recorder.events,
             (QStringList{"progress 0.25", "speed 1234.5", "bytes 12 30"}));
}

void TestProgressReportingProcess::floodOfReports()
{
    Sandbox sandbox;
    StringMultimap job;
    job.add("fixture_flood", 100000);
    auto process = sandbox.make(job);
    Recorder recorder(*process);
    process->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.dones.size(), 1, 30000);
    QCOMPARE(recorder.dones.first(), false);
    // No report may be dropped or merged, however fast they come; the last pair shows that the
    // tail arrived too.
    QCOMPARE(recorder.byteReports, 100000);
    QCOMPARE(recorder.lastBytes, (QPair<qint64, qint64>(100000, 100000)));
}

void TestProgressReportingProcess::endings_data()
{
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("missingProgram");
    QTest::addColumn<QList<bool>>("dones");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("exitCode");
    // The ERROR lines of the run: an end nobody asked for is one.
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("exit 0") << QByteArray() << false << QList<bool>{false} << true << 0 << QStringList();
    // A failure code gives done(true), yet the run is complete and logs no ERROR line, since the
    // child ended by itself.
    QTest::newRow("exit 1") << QByteArray("fixture_exit_download") << false << QList<bool>{true}
                            << true << 1 << QStringList();
    // Error notification, then the end itself.
    QTest::newRow("crash") << QByteArray("fixture_crash_download") << false
                           << QList<bool>{true, true} << true << 6 << QStringList{"ERROR Error 1"};
    // Nothing ran, so there is a single done(true), the run does not count as complete and the
    // exit code stays at -1.
    QTest::newRow("missing program") << QByteArray() << true << QList<bool>{true} << false << -1
                                     << QStringList{"ERROR Error 0"};
}

void TestProgressReportingProcess::endings()
{
    QFETCH(QByteArray, ending);
    QFETCH(bool, missingProgram);
    QFETCH(QList<bool>, dones);
    QFETCH(bool, complete);
    QFETCH(int, exitCode);
    QFETCH(QStringList, errors);

    LogCapture capture;
    Sandbox sandbox;
    auto process = sandbox.makeEnding(ending, QStringLiteral("download"), missingProgram);
    Recorder recorder(*process);
    process->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.dones.size(), dones.size(), 30000);
    // The wait above ends as soon as enough notifications are there; this pause lets a surplus one
    // arrive before the exact comparison.
    QTest::qWait(50);
    QCOMPARE(recorder.dones, dones);
    QCOMPARE(process->isComplete(), complete);
    QCOMPARE(process->getExitCode(), exitCode);
    QCOMPARE(capture.leveledMessages(QStringLiteral("ProgressReportingProcess")).filter(QRegularExpression("^ERROR ")),
             errors);
}

void TestProgressReportingProcess::jobAndFolderReachTheChild_data()
{
    QTest::addColumn<int>("padding");
    QTest::newRow("small job") << 0;
    // 1 << 20 is 1048576 bytes, more than a pipe normally buffers, so the rest has to be written
    // while the child is already reading.
    QTest::newRow("job larger than a pipe") << (1 << 20);
}

void TestProgressReportingProcess::jobAndFolderReachTheChild()
{
    QFETCH(int, padding);
    Sandbox sandbox;
    StringMultimap job;
    // The blank, comma and backslash have to come through the encoding unchanged.
    job.add("url", "http://127.0.0.1/a, b\\c");
    job.add("padding", std::string(std::size_t(padding), 'p'));
    job.add("fixture_record", sandbox.record.toStdString());
    // Built without Sandbox::make(), which adds the record key to its own copy: encode(job) below
    // must be exactly what the child was sent.
    ProgressReportingProcess process(QStringLiteral("Download"), sandbox.folder.path(),
                                     programPath(), {QStringLiteral("checkresume")}, encode(job));
    Recorder recorder(process);
    process.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.dones.size(), 1, 30000);
    const QList<QJsonObject> runs = DownloaderFixture::runs(sandbox.record);
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].value("input").toString().toUtf8(), encode(job));
    QCOMPARE(runs[0].value("arguments").toArray().toVariantList(),
             QVariantList{QStringLiteral("checkresume")});
    QCOMPARE(runs[0].value("workingDirectory").toString(), sandbox.folder.path());
}

void TestProgressReportingProcess::standardErrorIsLogged()
{
    LogCapture capture;
    Sandbox sandbox;
    StringMultimap job;
    job.add("fixture_stderr_download", "no space left");
    job.add("fixture_exit_download", 1);
    auto process = sandbox.make(job);
    Recorder recorder(*process);
    process->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.dones.size(), 1, 30000);
    QVERIFY(capture.contains(QStringLiteral("WARN"), QStringLiteral("Process stderr: no space left")));
    QVERIFY(capture.contains(QStringLiteral("DEBUG"), QStringLiteral("Finished 1 0")));
    // The label names no log context: the lines carry none.
    for (const LogCapture::Line &line : capture.lines()) {
        // Other loggers may carry a context; the check covers the lines of this class alone.
        if (line.logger == QLatin1String("ProgressReportingProcess"))
            QVERIFY2(line.context.isEmpty(), qPrintable(line.context + QLatin1Char(' ') + line.message));
    }
}

void TestProgressReportingProcess::endedEarly_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("destroyed: ended without a word") << false;
    QTest::newRow("aborted: ended, then done(true)") << true;
}

void TestProgressReportingProcess::endedEarly()
{
    QFETCH(bool, abort);
    LogCapture capture;
    Sandbox sandbox;
    StringMultimap job;
    // The child hangs, so an end seen in this test was brought about by the parent.
    job.add("fixture_hang_download", 1);
    auto process = sandbox.make(job);
    Recorder recorder(*process);
    process->start();
    // The record is the sign that the child really runs; before that there is no process id to
    // watch.
    QVERIFY(waitForRuns(sandbox.record, 1));
    const qint64 pid = runs(sandbox.record)[0].value("pid").toVariant().toLongLong();
    QVERIFY(isAlive(pid));
    if (!abort) {
        // The recorder outlives the process object here, so its list can still be read, and it has
        // to stay empty.
        process.reset();
        QVERIFY(ProcessFixtures::waitUntilEnded(pid));
        QTest::qWait(50);
        QVERIFY(recorder.dones.isEmpty());
        return;
    }
    process->abort();
    // Ended by the time abort returns; the abort's own done(true) comes last.
    QVERIFY(ProcessFixtures::waitUntilEnded(pid, 0));
    // The number of notifications is left open here; deletesItselfOnceAfterTheLastNotification()
    // checks it. What matters is that none of them reports success.
    QVERIFY(!recorder.dones.isEmpty());
    QVERIFY(!recorder.dones.contains(false));
    // The end was asked for (a paused download): no ERROR line.
    const QStringList lines = capture.leveledMessages(QStringLiteral("ProgressReportingProcess"));
    QVERIFY2(lines.filter(QRegularExpression("^ERROR ")).isEmpty(), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains(QStringLiteral("DEBUG Error 1 (the child was ended on request)")));
}

void TestProgressReportingProcess::waitForCompleteLeavesALongRunRunning()
{
    // The wait is a static setting shared by all objects, so it is set to 30000 again below,
    // before the first check that could leave the function early.
    ProgressReportingProcess::setCompletionWaitMs(300);
    Sandbox sandbox;
    StringMultimap job;
    job.add("fixture_hang_checkresume", 1);
    auto process = sandbox.make(job, QStringLiteral("checkresume"));
    process->start();
    QElapsedTimer waited;
    waited.start();
    process->waitForComplete();
    ProgressReportingProcess::setCompletionWaitMs(30000);
    // The clock starts after start() and timers are not exact, so 250 of the 300 ms are enough.
    QVERIFY(waited.elapsed() >= 250);
    QVERIFY(!process->isComplete());
    // Giving up the wait must not look like an end: there is no exit code yet, and the child is
    // still alive.
    QCOMPARE(process->getExitCode(), -1);
    QVERIFY(waitForRuns(sandbox.record, 1));
    QVERIFY(isAlive(runs(sandbox.record)[0].value("pid").toVariant().toLongLong()));
}

void TestProgressReportingProcess::deletesItselfOnceAfterTheLastNotification_data()
{
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("missingProgram");
    QTest::addColumn<bool>("abort");
    QTest::addColumn<int>("dones");
    QTest::newRow("exit 0") << QByteArray() << false << false << 1;
    QTest::newRow("crash") << QByteArray("fixture_crash_delete") << false << false << 2;
    QTest::newRow("missing program") << QByteArray() << true << false << 1;
    // Three notifications: the error and the end that a crash also gives, then the abort's own
    // done(true).
    QTest::newRow("abort of a running child") << QByteArray("fixture_hang_delete") << false << true
                                              << 3;
}

void TestProgressReportingProcess::deletesItselfOnceAfterTheLastNotification()
{
    QFETCH(QByteArray, ending);
    QFETCH(bool, missingProgram);
    QFETCH(bool, abort);
    QFETCH(int, dones);

    Sandbox sandbox;
    // release() gives up ownership because the object deletes itself; a unique_ptr would delete it
    // a second time. The QPointer turns null as soon as that happens.
    QPointer<ProgressReportingProcess> process =
        sandbox.makeEnding(ending, QStringLiteral("delete"), missingProgram).release();
    int destroyed = 0;
    connect(process, &QObject::destroyed, this, [&destroyed] { ++destroyed; });
    Recorder recorder(*process);
    // Every notification must find the object alive.
    connect(process, &ProgressReportingProcess::done, this, [&] {
        QVERIFY(process);
        QCOMPARE(destroyed, 0);
    });
    // Has to be set before start(), as a run that fails at once may report its end early.
    process->setDeleteWhenDone();
    process->start();
    if (abort) {
        QVERIFY(waitForRuns(sandbox.record, 1));
        process->abort();
        // abort() may not delete the object before it returns, as its caller may still use it; the
        // deletion is awaited below.
        QVERIFY(process);
    }
    QTRY_VERIFY_WITH_TIMEOUT(process.isNull(), 30000);
    // Gives a second deletion or a late notification time to show before the counts are compared.
    QTest::qWait(50);
    QCOMPARE(destroyed, 1);
    QCOMPARE(recorder.dones.size(), dones);
}

QTEST_MAIN(TestProgressReportingProcess)
#include "tst_progressreportingprocess.moc"
