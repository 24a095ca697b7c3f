/*
 * Checks how an AppMutexWatcher turns probes of a named mutex into appStarted, appStopped and
 * error signals. A test either calls testMutex() itself, one probe per call, or calls start() with
 * an interval and lets the event loop run the probes. The mutex is held, where a test needs that,
 * by a MutexHolderProcess, a program of its own that shares only the name with the watcher.
 * WatcherRecorder listens from the moment it is built, and the tests compare its counts with what
 * the probes returned.
 */
#include "core/AppMutexWatcher.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramIdentity.h"
#include "platform/RuntimeFolder.h"
#include "support/processes/MutexHolderProcess.h"

#include <QDir>
#include <QFile>
#include <QMetaType>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Short enough for quick tests; the product's callers choose their own.
constexpr int kTestInterval = 20;

// Signals of one watcher, in the order they came.
class WatcherRecorder final
{
public:
    // The spies count only what is emitted after this point, so a recorder is built before the
    // first probe.
    explicit WatcherRecorder(AppMutexWatcher &watcher)
        : started(&watcher, &AppMutexWatcher::appStarted)
        , stopped(&watcher, &AppMutexWatcher::appStopped)
        , errors(&watcher, &AppMutexWatcher::error)
    {
    }

    QVector<SystemMutex::SystemMutexError> errorList() const
    {
        QVector<SystemMutex::SystemMutexError> list;
        // Each entry of the spy is the argument list of one emission, and the error is its only
        // argument, at index 0.
        for (const QList<QVariant> &arguments : errors)
            list << arguments.at(0).value<SystemMutex::SystemMutexError>();
        return list;
    }

    QSignalSpy started;
    QSignalSpy stopped;
    QSignalSpy errors;
};

} // namespace

class TestAppMutexWatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    void nameNobodyHolds();
    void followsARealProcess_data();
    void followsARealProcess();
    void signalsComeWhileTheProbeHoldsTheMutex();
    void failedProbes_data();
    void failedProbes();
    void failedProbeCountsAsStopped();
    void restartKeepsTheState();
    void firstProbeComesOneIntervalLater();
    void errorTypeIsRegistered();
};

void TestAppMutexWatcher::nameNobodyHolds()
{
    const QString name = MutexHolderProcess::testName();
    AppMutexWatcher watcher(name);
    WatcherRecorder seen(watcher);
    // More than one probe, since a mutex left behind by the first would make the second take it
    // for a running program.
    for (int i = 0; i < 3; ++i)
        QVERIFY(!watcher.testMutex());
    QCOMPARE(seen.started.count(), 0);
    QCOMPARE(seen.stopped.count(), 0);
    QCOMPARE(seen.errors.count(), 0);
    QCOMPARE(watcher.lastError(), SystemMutex::NoError);
    // Each probe's own mutex went away with it.
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), QStringLiteral("NoError"));
}

void TestAppMutexWatcher::followsARealProcess_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("program exits") << false;
    QTest::newRow("program killed") << true;
}

void TestAppMutexWatcher::followsARealProcess()
{
    QFETCH(bool, killed);
    const QString name = MutexHolderProcess::testName();
    AppMutexWatcher watcher(name);
    WatcherRecorder seen(watcher);
    watcher.start(kTestInterval);

    MutexHolderProcess program(name);
    QVERIFY(program.start());
    QTRY_COMPARE(seen.started.count(), 1);
    // Ten intervals are 200 ms, time for several more probes. The count has to stay at 1, because
    // appStarted tells of a change and not of each probe that finds the mutex.
    QTest::qWait(10 * kTestInterval);
    QCOMPARE(seen.started.count(), 1);
    QCOMPARE(seen.stopped.count(), 0);

    // The two rows differ only here: both ways of ending the program must give exactly one
    // appStopped and no error.
    QVERIFY(killed ? program.kill() : program.quit());
    QTRY_COMPARE(seen.stopped.count(), 1);
    QTest::qWait(10 * kTestInterval);
    QCOMPARE(seen.started.count(), 1);
    QCOMPARE(seen.stopped.count(), 1);
    QCOMPARE(seen.errors.count(), 0);
}

void TestAppMutexWatcher::signalsComeWhileTheProbeHoldsTheMutex()
{
    const QString name = MutexHolderProcess::testName();
    AppMutexWatcher watcher(name);
    // The watcher lives in this thread, so the lambda runs inside testMutex() and the list is
    // filled when that call returns, without an event loop.
    QStringList seenBySignals;
    connect(&watcher, &AppMutexWatcher::appStopped, this, [&] {
        // The probe that tells of the end holds the mutex it created.
        seenBySignals << MutexHolderProcess::createdElsewhere(name);
    });

    MutexHolderProcess program(name);
    QVERIFY(program.start());
    // This probe makes the watcher know the program as running. Without it the second probe would
    // have no change to report.
    QVERIFY(watcher.testMutex());
    QVERIFY(program.quit());
    QVERIFY(!watcher.testMutex());
    QCOMPARE(seenBySignals, QStringList{QStringLiteral("AlreadyExists")});
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), QStringLiteral("NoError"));
}

void TestAppMutexWatcher::failedProbes_data()
{
    QTest::addColumn<bool>("emptyName");
    QTest::newRow("empty name") << true;
    QTest::newRow("name taken by a folder") << false;
}

void TestAppMutexWatcher::failedProbes()
{
    QFETCH(bool, emptyName);
    const QString name = emptyName ? QString() : MutexHolderProcess::testName();
    // A folder at the lock file's path takes the name, so the probe fails with the same KeyError
    // as for an empty name.
    if (!emptyName)
        QVERIFY(QDir().mkdir(Platform::NamedMutex::lockFilePath(name)));
    AppMutexWatcher watcher(name);
    WatcherRecorder seen(watcher);

    for (int i = 0; i < 3; ++i) {
        QVERIFY(!watcher.testMutex());
        QCOMPARE(watcher.lastError(), SystemMutex::KeyError);
    }
    // Three equal entries: a failing probe reports its error every time, unlike appStarted and
    // appStopped, which come on a change.
    const QVector<SystemMutex::SystemMutexError> expected(3, SystemMutex::KeyError);
    QCOMPARE(seen.errorList(), expected);
    QCOMPARE(seen.started.count(), 0);
    QCOMPARE(seen.stopped.count(), 0);
}

void TestAppMutexWatcher::failedProbeCountsAsStopped()
{
    const QString name = MutexHolderProcess::testName();
    AppMutexWatcher watcher(name);
    WatcherRecorder seen(watcher);
    MutexHolderProcess program(name);
    QVERIFY(program.start());
    QVERIFY(watcher.testMutex());
    QCOMPARE(seen.started.count(), 1);

    // A runtime folder that others may enter is refused.
    const QString folder = Platform::RuntimeFolder::path();
    const QFile::Permissions privateMode = QFile::permissions(folder);
    QVERIFY(QFile::setPermissions(folder, privateMode | QFile::ReadGroup | QFile::ExeGroup));
    // The result is only stored here. A failed check leaves the test function at once, so the
    // folder gets its private mode back first and later tests can use it again.
    const bool running = watcher.testMutex();
    QVERIFY(QFile::setPermissions(folder, privateMode));

    QVERIFY(!running);
    QCOMPARE(seen.errorList(), QVector<SystemMutex::SystemMutexError>{SystemMutex::PermissionDenied});
    // The program still holds the mutex, yet the failed probe turns the state to stopped. The next
    // good probe is therefore a new change and takes the started count from 1 to 2.
    QCOMPARE(seen.stopped.count(), 1);
    // Once the probe works again, the program that never stopped comes back.
    QVERIFY(watcher.testMutex());
    QCOMPARE(watcher.lastError(), SystemMutex::NoError);
    QCOMPARE(seen.started.count(), 2);
}

void TestAppMutexWatcher::restartKeepsTheState()
{
    const QString name = MutexHolderProcess::testName();
    AppMutexWatcher watcher(name);
    WatcherRecorder seen(watcher);
    MutexHolderProcess program(name);
    QVERIFY(program.start());

    watcher.start(kTestInterval);
    QTRY_COMPARE(seen.started.count(), 1);
    // The program runs all along. If stop() or start() forgot the known state, the first probe
    // after the restart would send a second appStarted.
    watcher.stop();
    watcher.start(kTestInterval);
    QTest::qWait(10 * kTestInterval);
    QCOMPARE(seen.started.count(), 1);
    QCOMPARE(seen.stopped.count(), 0);
}

void TestAppMutexWatcher::firstProbeComesOneIntervalLater()
{
    const QString name = MutexHolderProcess::testName();
    AppMutexWatcher watcher(name);
    WatcherRecorder seen(watcher);
    MutexHolderProcess program(name);
    QVERIFY(program.start());

    // With an interval of 60000 ms and a wait of 100 ms, a signal could come only from a probe
    // made by start() itself.
    watcher.start(60 * 1000);
    QTest::qWait(5 * kTestInterval);
    QCOMPARE(seen.started.count(), 0);
    watcher.stop();
}

void TestAppMutexWatcher::errorTypeIsRegistered()
{
    AppMutexWatcher failing{QString()};
    const int type = QMetaType::type("SystemMutex::SystemMutexError");
    // The lookup by name has to come before qMetaTypeId(), which registers a declared type on
    // first use and would hide a missing registration.
    QVERIFY(type != QMetaType::UnknownType);
    QCOMPARE(type, qMetaTypeId<SystemMutex::SystemMutexError>());

    // The error crosses a queued connection, as it does between threads.
    SystemMutex::SystemMutexError received = SystemMutex::NoError;
    connect(&failing, &AppMutexWatcher::error, this,
            [&received](SystemMutex::SystemMutexError error) { received = error; },
            Qt::QueuedConnection);
    // The queued call is only posted here. The value arrives while QTRY_COMPARE runs the event
    // loop.
    failing.testMutex();
    QTRY_COMPARE(received, SystemMutex::KeyError);
}

QTEST_MAIN(TestAppMutexWatcher)
#include "tst_appmutexwatcher.moc"
