#include "setup/Setup.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

#include <signal.h>

using namespace ProcessFixtures;

namespace {

const QString kInstaller = TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));
// Far above what the stand-in writes, so that every observation reports.
constexpr qint64 kExpectedLogSize = 100000;
// A question limit no run reaches.
constexpr int kNever = std::numeric_limits<int>::max();

// A setup run of the stand-in installer with files of the test's choosing;
// "{log}" in an argument stands for the log, "{gate}" for the file whose
// making lets the installer end.
class RunSetup final : public Setup
{
public:
    RunSetup(const QString &folder, const QStringList &arguments)
        : m_gatePath(folder + QStringLiteral("/gate"))
    {
        prepare();
        setInfPath(folder + QStringLiteral("/run.inf"));
        setLogPath(folder + QStringLiteral("/run.log"));
        setExpectedLogSize(kExpectedLogSize);
        setInstallPath(folder + QStringLiteral("/game"));
        for (const QString &argument : arguments) {
            m_setupParameters << QString(argument)
                                     .replace(QStringLiteral("{log}"), getLogPath())
                                     .replace(QStringLiteral("{gate}"), m_gatePath);
        }
    }

    bool start() override
    {
        if (!createInfFile())
            return false;
        launchSetupFile();
        return true;
    }

    QString infPath() const { return getInfPath(); }
    void clearInfPath() { setInfPath(QString()); }
    QString logPath() const { return getLogPath(); }
    bool openGate() const { return QFile(m_gatePath).open(QIODevice::WriteOnly); }

private:
    QString m_gatePath;
};

// The signals in order, consecutive progress notices as one.
class Recorder final
{
public:
    explicit Recorder(Setup &setup)
    {
        QObject::connect(&setup, &Setup::started, [this] { note(QStringLiteral("started")); });
        QObject::connect(&setup, &Setup::progress, [this](float value) {
            values.append(value);
            if (events.isEmpty() || events.last() != QLatin1String("progress"))
                note(QStringLiteral("progress"));
        });
        QObject::connect(&setup, &Setup::done, [this] { note(QStringLiteral("done")); ended = true; });
        QObject::connect(&setup, &Setup::error,
                         [this](const QString &text) { note(QStringLiteral("error:") + text); });
        QObject::connect(&setup, &Setup::failed, [this] { note(QStringLiteral("failed")); ended = true; });
    }

    // What came up to the verdict; later progress notices are not kept.
    void note(const QString &event)
    {
        if (!ended)
            events.append(event);
    }

    QStringList events;
    QList<float> values;
    bool ended = false;
};

using ProcessFixtures::waitForRecord;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSetup final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void run_data();
    void run();
    void endOfTheRunEndsItsWaits_data();
    void endOfTheRunEndsItsWaits();
    void infFile_data();
    void infFile();
    void cleanupWhileRunningEndsTheInstallerAndItsChildren();
    void cleanupReportsAChildItCannotEnd();
    void cleanupBeforeTheLogLeavesTheInstallerRunning();
    void emptyTextsLeaveThePaths();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString setupFileCopy(const QString &kind);
};

void TestSetup::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestSetup::setupFileCopy(const QString &kind)
{
    const QString path = m_dir->filePath(QStringLiteral("setup.exe"));
    if (kind == QLatin1String("installer")) {
        QFile::copy(kInstaller, path);
    } else if (kind == QLatin1String("no program")) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("this is not a program\n");
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
    return path;
}

void TestSetup::run_data()
{
    QTest::addColumn<QString>("setupFile");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("logBefore");
    // -1: never asked; 0: No; 1: Yes, and the log appears meanwhile.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("infKept");
    QTest::addColumn<bool>("setupFileKept");
    // The WARN line that must be logged; empty: none is checked.
    QTest::addColumn<QString>("warning");

    const QString installer = QStringLiteral("installer");
    const QStringList success{QStringLiteral("started"), QStringLiteral("progress"),
                              QStringLiteral("done")};
    const QString crashed = QStringLiteral("error:setup_failed_to_initialize_or_crashed");
    QTest::newRow("exit 0 with a growing log")
        << installer
        << QStringList{"--log", "{log}", "--log-lines", "4", "--log-interval", "400", "--wait-for", "{gate}"}
        << false << -1 << success << int(Setup::SETUPFILEREMOVED) << false << false << QString();
    // A failing installer names its exit code in the log: its reason (a full
    // disk, a cancel) shows nowhere else.
    QTest::newRow("exit 1") << installer << QStringList{"--exit", "1"} << false << -1
                            << QStringList{crashed, "failed"} << int(Setup::FAILED) << true << true
                            << "Setup ended with exit code 1";
    // Any other code is a failure the user hears of as well, with the code.
    QTest::newRow("exit 7") << installer << QStringList{"--exit", "7"} << false << -1
                            << QStringList{"error:setup_failed_with_exit_code_7", "failed"} << int(Setup::FAILED)
                            << true << true << "Setup ended with exit code 7";
    QTest::newRow("crash") << installer << QStringList{"--crash"} << false << -1
                           << QStringList{crashed, "failed"} << int(Setup::FAILED) << false << true
                           << QString();
    QTest::newRow("setup file missing")
        << QStringLiteral("missing") << QStringList{} << false << -1
        << QStringList{"error:setup_file_could_not_be_found", "failed"} << int(Setup::FILENOTFOUND)
        << false << false << QString();
    QTest::newRow("setup file no program")
        << QStringLiteral("no program") << QStringList{} << false << -1
        << QStringList{"error:setup_file_is_corrupted", "failed"} << int(Setup::FILECORRUPTED)
        << false << true << QString();
    // "No" stops the wait silently; the installer's end is still judged.
    QTest::newRow("no log, answer No")
        << installer << QStringList{"--wait-for", "{gate}", "--exit", "3"} << false << 0
        << QStringList{"asked", "state 5", "error:setup_failed_with_exit_code_3", "failed"} << int(Setup::FAILED)
        << true << true << QString();
    QTest::newRow("no log, answer Yes")
        << installer << QStringList{"--wait-for", "{gate}"} << false << 1
        << QStringList{"asked", "started", "progress", "done"} << int(Setup::SETUPFILEREMOVED)
        << false << false << QString();
    // Only this run's log counts: the earlier one's neither starts the run
    // nor shows progress.
    QTest::newRow("log left by an earlier attempt")
        << installer
        << QStringList{"--log", "{log}", "--log-lines", "4", "--log-interval", "400", "--wait-for", "{gate}"}
        << true << -1 << success << int(Setup::SETUPFILEREMOVED) << false << false << QString();
    QTest::newRow("log left by an earlier attempt, exit 0 at once without one")
        << installer << QStringList{} << true << -1 << QStringList{"done"} << int(Setup::SETUPFILEREMOVED) << false
        << false << QString();
}

void TestSetup::run()
{
    QFETCH(QString, setupFile);
    QFETCH(QStringList, arguments);
    QFETCH(bool, logBefore);
    QFETCH(int, answer);
    QFETCH(QStringList, events);
    QFETCH(int, state);
    QFETCH(bool, infKept);
    QFETCH(bool, setupFileKept);
    QFETCH(QString, warning);

    const QString setupPath = setupFileCopy(setupFile);
    RunSetup setup(m_dir->path(), arguments);
    setup.setExeWithPath(setupPath);
    Recorder recorder(setup);
    if (answer >= 0) {
        setup.setWaitQuestionForTests(3, [&] {
            recorder.note(QStringLiteral("asked"));
            if (answer == 0) {
                QTimer::singleShot(0, [&] {
                    recorder.note(QStringLiteral("state %1").arg(setup.getState()));
                });
            } else {
                QFile log(setup.logPath());
                log.open(QIODevice::WriteOnly);
                log.write("written meanwhile\n");
            }
            return answer == 1;
        });
    } else {
        // The other rows are never asked, however long the installer takes
        // to start (the product would ask after 200 checks).
        setup.setWaitQuestionForTests(kNever, {});
    }
    if (logBefore) {
        QFile log(setup.logPath());
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("left by an earlier attempt\n");
    }
    LogCapture capture;

    QVERIFY(setup.start());
    QCOMPARE(setup.getState(), int(Setup::STARTING));
    // A waiting installer ends once everything before the verdict was seen.
    if (arguments.contains(QStringLiteral("{gate}"))) {
        const int verdict = events.indexOf(
            QRegularExpression(QStringLiteral("done|failed|error:.*"), QRegularExpression::DotMatchesEverythingOption));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events, events.mid(0, verdict), 60000);
        QVERIFY(setup.openGate());
    }
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 60000);
    QCOMPARE(recorder.events, events);
    if (!warning.isEmpty())
        QVERIFY(capture.contains(QStringLiteral("WARN"), warning));
    QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), state, 15000);
    QCOMPARE(QFile::exists(setup.infPath()), infKept);
    QCOMPARE(QFile::exists(setupPath), setupFileKept);
    if (state == Setup::SETUPFILEREMOVED)
        QVERIFY(!QFile::exists(setup.logPath()));
    for (int i = 0; i < recorder.values.size(); ++i) {
        QVERIFY(recorder.values.at(i) > 0 && recorder.values.at(i) < 1);
        if (i > 0)
            QVERIFY(recorder.values.at(i) >= recorder.values.at(i - 1));
    }
    QCOMPARE(setup.getProgress(), recorder.values.isEmpty() ? 0.0f : recorder.values.last());
}

// However the installer ends, no wait of the run goes on: no question comes
// after the verdict, one that is open closes without an answer, and an answer
// given after the end changes nothing.
void TestSetup::endOfTheRunEndsItsWaits_data()
{
    // How the installer ends: "gate" (exit 0), "kill" (SIGKILL from outside).
    QTest::addColumn<QString>("ending");
    // When it ends: "at once", "question open" (the test's answer), "box open"
    // (the product's own box), "setup file gone".
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("state");

    const QString crashed = QStringLiteral("error:setup_failed_to_initialize_or_crashed");
    QTest::newRow("killed before its log") << "kill" << "at once" << QStringList{crashed, "failed"}
                                           << int(Setup::FAILED);
    QTest::newRow("killed while the question is open")
        << "kill" << "question open" << QStringList{"asked", crashed, "failed"} << int(Setup::FAILED);
    QTest::newRow("done while the question is open")
        << "gate" << "question open" << QStringList{"asked", "done"} << int(Setup::SETUPFILEREMOVED);
    QTest::newRow("done while the box is open") << "gate" << "box open" << QStringList{"done"}
                                                << int(Setup::SETUPFILEREMOVED);
    // Nothing is left to remove: the wait must not go on in STARTING.
    QTest::newRow("done, its setup file gone") << "gate" << "setup file gone" << QStringList{"done"}
                                               << int(Setup::SETUPFILEREMOVED);
}

void TestSetup::endOfTheRunEndsItsWaits()
{
    QFETCH(QString, ending);
    QFETCH(QString, moment);
    QFETCH(QStringList, events);
    QFETCH(int, state);

    const QString record = m_dir->filePath(QStringLiteral("record"));
    // Never writes a log: the run waits for it until the installer ends.
    RunSetup setup(m_dir->path(), {"--record", record, "--wait-for", "{gate}"});
    const QString setupPath = setupFileCopy(QStringLiteral("installer"));
    setup.setExeWithPath(setupPath);
    Recorder recorder(setup);
    ProcessGuard guard;
    qint64 installer = 0;
    const auto end = [&] {
        if (ending == QLatin1String("kill"))
            QVERIFY(::kill(pid_t(installer), SIGKILL) == 0);
        else
            QVERIFY(setup.openGate());
    };
    int asked = 0;
    int stateAfterTheAnswer = -1;
    // The product's own box, or for "question open" the test's answer: "No"
    // once the run has ended meanwhile, as a user who clicks late would; the
    // answer is applied before the next event.
    std::function<bool()> answer;
    if (moment == QLatin1String("question open")) {
        answer = [&] {
            ++asked;
            recorder.note(QStringLiteral("asked"));
            end();
            // A run that does not end fails the checks after the answer.
            static_cast<void>(QTest::qWaitFor([&] { return recorder.ended; }, 30000));
            // The outer lambda's frame is gone when the timer fires: the
            // timer holds the addresses of the test's own variables.
            int *const state = &stateAfterTheAnswer;
            RunSetup *const run = &setup;
            QTimer::singleShot(0, run, [state, run] { *state = run->getState(); });
            return false;
        };
    }
    // No question while the test waits for the installer's record: a box
    // opened inside that wait would hold the test in its own loop until the
    // installer's limit ends it. The rows that want one set it after the
    // record (below).
    setup.setWaitQuestionForTests(kNever, answer);
    // A box still open after the end is closed here, so that a failure cannot
    // hang the test.
    bool boxSeen = false;
    bool boxLeftOpen = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
        QWidget *box = QApplication::activeModalWidget();
        if (box && !boxSeen) {
            boxSeen = true;
            if (moment == QLatin1String("box open"))
                end();
        }
        if (box && recorder.ended) {
            boxLeftOpen = true;
            box->close();
        }
    });
    poll.start();

    QVERIFY(setup.start());
    installer = waitForRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong();
    QVERIFY(installer > 0);
    guard.adopt(installer);
    if (moment == QLatin1String("at once")) {
        end();
    } else if (moment == QLatin1String("setup file gone")) {
        QVERIFY(QFile::remove(setupPath));
        end();
    } else {
        // The question three checks after the record, however long the
        // installer took to start.
        setup.setWaitQuestionForTests(3, answer);
    }
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), state, 15000);
    QCOMPARE(recorder.events, events);
    QCOMPARE(boxSeen, moment == QLatin1String("box open"));
    QVERIFY(!boxLeftOpen);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(asked, moment == QLatin1String("question open") ? 1 : 0);
    // A late "No" does not turn a finished run into a failed one.
    if (asked > 0 && ending == QLatin1String("gate"))
        QVERIFY(stateAfterTheAnswer == Setup::REMOVINGSETUPFILE || stateAfterTheAnswer == Setup::SETUPFILEREMOVED);
}

void TestSetup::infFile_data()
{
    QTest::addColumn<bool>("withInfPath");
    QTest::addColumn<QString>("installPath");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("written") << true << QStringLiteral("/games/Größe Welt") << true
                             << int(Setup::NONE) << QStringList{}
                             << QByteArray("[Setup]\r\nGroup=Velmorine Live\r\nDir=/games/Gr\xc3\xb6\xc3\x9f"
                                           "e Welt\r\n");
    QTest::newRow("no .inf path") << false << QStringLiteral("/games/x") << false
                                  << int(Setup::NOINFFILE) << QStringList{"no_inf_file_specified"}
                                  << QByteArray();
    // A line break would give the installer keys of the path's choosing.
    QTest::newRow("line break in the path")
        << true << QStringLiteral("/games/x\r\nGroup=Other") << false << int(Setup::INFFILEFAILED)
        << QStringList{"could_not_create_inf_file"} << QByteArray();
}

void TestSetup::infFile()
{
    QFETCH(bool, withInfPath);
    QFETCH(QString, installPath);
    QFETCH(bool, result);
    QFETCH(int, state);
    QFETCH(QStringList, errors);
    QFETCH(QByteArray, content);

    RunSetup setup(m_dir->path(), {});
    const QString inf = setup.infPath();
    // An older, longer file is replaced whole.
    QFile old(inf);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(500, 'x'));
    old.close();
    QStringList seen;
    QObject::connect(&setup, &Setup::error, [&](const QString &text) { seen.append(text); });
    setup.setInstallPath(installPath);
    if (!withInfPath)
        setup.clearInfPath();
    QCOMPARE(setup.createInfFile(), result);
    QCOMPARE(setup.getState(), state);
    QCOMPARE(seen, errors);
    if (result)
        QCOMPARE(readAll(inf), content);
}

void TestSetup::cleanupWhileRunningEndsTheInstallerAndItsChildren()
{
    const QString report = m_dir->filePath(QStringLiteral("report"));
    const QString record = m_dir->filePath(QStringLiteral("record"));
    RunSetup setup(m_dir->path(),
                   {"--log", "{log}", "--log-lines", "1", "--children", "2", "--report", report,
                    "--record", record, "--hang"});
    setup.setExeWithPath(setupFileCopy(QStringLiteral("installer")));
    Recorder recorder(setup);
    ProcessGuard guard;
    QVERIFY(setup.start());
    const qint64 installer = waitForRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong();
    QVERIFY(installer > 0);
    guard.adopt(installer);
    const auto children = waitForReport(report, 2);
    QCOMPARE(children.size(), 2);
    for (const auto &child : children)
        guard.adopt(child.first);
    QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), int(Setup::RUNNING), 30000);

    setup.cleanup();
    QVERIFY(waitUntilEnded(installer));
    for (const auto &child : children)
        QVERIFY(waitUntilEnded(child.first));
    QVERIFY(!QFile::exists(setup.infPath()));
    QVERIFY(!QFile::exists(setup.logPath()));
    // The connections are cut: the killed installer's end reaches nobody.
    QTest::qWait(500);
    QVERIFY(!recorder.ended);
}

void TestSetup::cleanupReportsAChildItCannotEnd()
{
    if (!runningAsRoot())
        QSKIP("starting a process under another user needs root");
    // The child under another user must be able to run the program.
    SharedProgramFolder programs;
    QVERIFY(programs.isValid());
    const QString report = m_dir->filePath(QStringLiteral("report"));
    const QString record = m_dir->filePath(QStringLiteral("record"));
    RunSetup setup(m_dir->path(),
                   {"--log", "{log}", "--log-lines", "1", "--children", "1", "--child-uid",
                    QString::number(kOtherUid), "--report", report, "--record", record, "--hang"});
    setup.setExeWithPath(programs.copy(QStringLiteral("fake_installer"), QStringLiteral("setup.exe")));
    QStringList errors;
    connect(&setup, &Setup::error, [&](const QString &text) { errors << text; });
    ProcessGuard guard;
    QVERIFY(setup.start());
    const qint64 installer = waitForRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong();
    guard.adopt(installer);
    const auto children = waitForReport(report, 1);
    QCOMPARE(children.size(), 1);
    guard.adopt(children.first().first);
    // Until setpriv has become the fixture, the child still runs as root.
    QVERIFY(waitForName(children.first().first, QStringLiteral("setup.exe")));
    QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), int(Setup::RUNNING), 30000);

    setup.cleanup();
    QCOMPARE(errors, QStringList{"getting_child_process_handle_of_setup_failed_with_code_1"});
    QVERIFY(waitUntilEnded(installer));
}

void TestSetup::cleanupBeforeTheLogLeavesTheInstallerRunning()
{
    const QString record = m_dir->filePath(QStringLiteral("record"));
    auto setup = std::make_unique<RunSetup>(m_dir->path(), QStringList{"--record", record, "--hang"});
    setup->setExeWithPath(setupFileCopy(QStringLiteral("installer")));
    ProcessGuard guard;
    QVERIFY(setup->start());
    const qint64 installer = waitForRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong();
    QVERIFY(installer > 0);
    guard.adopt(installer);
    QCOMPARE(setup->getState(), int(Setup::STARTING));

    setup->cleanup();
    // Deleting the setup while its starter's thread serves the installer
    // neither ends the installer nor the client.
    setup.reset();
    QVERIFY(!waitUntilEnded(installer, 1000));
}

void TestSetup::emptyTextsLeaveThePaths()
{
    RunSetup setup(m_dir->path(), {});
    setup.setExeWithPath(QStringLiteral("/a/setup.exe"));
    setup.setInstallPath(QStringLiteral("/games/a"));
    setup.setExeWithPath(QString());
    setup.setInstallPath(QString());
    QCOMPARE(setup.getExeWithPath(), QStringLiteral("/a/setup.exe"));
    QCOMPARE(setup.property("strInstallDir").toString(), QStringLiteral("/games/a"));
    QVERIFY(setup.setProperty("strInstallDir", QStringLiteral("/games/b")));
    QCOMPARE(setup.getInstallPath(), QStringLiteral("/games/b"));
}

QTEST_MAIN(TestSetup)
#include "tst_setup.moc"
