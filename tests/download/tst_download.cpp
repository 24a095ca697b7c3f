/*
 * Checks the download state machine through a scripted subclass whose callbacks and call counts
 * the tests control, then the free functions that turn byte counts and URLs into progress figures
 * and file names. The table of moves below is the reference: the data rows cross it with the
 * signals the meta-object lists, and a pair the table lacks must leave the state as it was. State
 * tests first let the event loop start the machine, then walk it to the wanted state, and only
 * then attach spies or log captures, so that the walk itself is not counted.
 */
#include "download/Download.h"
#include "download/TransferFigures.h"
#include "download/UrlFileName.h"
#include "platform/ProgramIdentity.h"
#include "settings/Settings.h"
#include "support/logs/LogCapture.h"
#include "support/download/ScriptedDownload.h"
#include "utils/Logging.h"

#include <QMetaMethod>
#include <QUrl>
#include <QtTest>

#include <limits>

namespace {

// The machine's moves: from state, by the download's own signal, to state.
const QMap<QPair<QString, QString>, QString> &transitionTable()
{
    // Keys pair a state with a normalized signature, as QMetaMethod::methodSignature() gives it; a
    // key spelled with other spacing would never match and would silently mean "no move". The
    // states downloaded, failed and aborted have no row as a source, so nothing leads out of them.
    static const QMap<QPair<QString, QString>, QString> table{
        {{"started", "tryingToStart()"}, "tryStart"},
        {{"tryStart", "downloadStarted()"}, "downloading"},
        {{"tryStart", "downloadFailed()"}, "failed"},
        {{"downloading", "downloadFailed()"}, "failed"},
        {{"downloading", "downloadDone()"}, "downloaded"},
        {{"downloading", "downloadAborted()"}, "aborted"},
        {{"downloading", "tryingToPause()"}, "tryPause"},
        {{"tryPause", "downloadFailed()"}, "failed"},
        {{"tryPause", "downloadPaused()"}, "paused"},
        {{"paused", "tryingToResume()"}, "tryResume"},
        {{"paused", "downloadAborted()"}, "aborted"},
        {{"tryResume", "downloadResumed()"}, "downloading"},
    };
    return table;
}

// Every signal that Download itself declares, so that a signal added later is
// checked against the table as well.
QList<QMetaMethod> downloadSignals()
{
    QList<QMetaMethod> found;
    const QMetaObject &meta = Download::staticMetaObject;
    // Starting at methodOffset() leaves out what QObject declares, such as destroyed(), and
    // reading Download's own meta-object leaves out what the scripted subclass adds.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        if (meta.method(i).methodType() == QMetaMethod::Signal)
            found.append(meta.method(i));
    }
    return found;
}

// Emits a signal known only by its meta-method, with a default-constructed value for each
// parameter. It takes signals of up to three parameters, the size of the argument array.
void emitWithDefaults(QObject *sender, const QMetaMethod &signal)
{
    QVector<QVariant> values;
    // The arguments keep pointers into the variants, and a small value lives inside its QVariant.
    // Without the reservation a later append could move the variants and leave earlier pointers
    // dangling.
    values.reserve(signal.parameterCount());
    QGenericArgument arguments[3];
    for (int i = 0; i < signal.parameterCount(); ++i) {
        values.append(QVariant(signal.parameterType(i), nullptr));
        arguments[i] = QGenericArgument(signal.parameterTypes().at(i).constData(),
                                        values.constLast().constData());
    }
    // Entries left unfilled have no type name, which ends the argument list for invoke(). The
    // direct connection type makes the signal go out before this call returns, so the caller can
    // look at the state at once.
    QVERIFY(signal.invoke(sender, Qt::DirectConnection, arguments[0], arguments[1], arguments[2]));
}

} // namespace

// The download tests make a fresh ScriptedDownload for every row, so no state, call count or pause
// reason passes from one row to the next. A slot ending in _data fills the rows for the slot of
// the same name without it.
class TestDownload : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this once before the other slots, so the identity is in place before a download
    // or the settings are first used.
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    void registersItsNineStates()
    {
        ScriptedDownload download;
        // The comparison depends on order: the expected names stand alphabetically, not in the
        // order in which a download passes through them.
        QCOMPARE(download.registeredStates().keys(),
                 (QStringList{"aborted", "downloaded", "downloading", "failed", "paused", "started",
                              "tryPause", "tryResume", "tryStart"}));
        // A state machine enters its initial state only once the event loop runs, so a new
        // download is in no state at all, not yet in "started".
        QVERIFY(download.currentConfiguration().isEmpty());
        QVERIFY(waitUntilStarted(download));
        QCOMPARE(download.getDownloadType(), Download::UNSET);
    }

    // The folder has three sources: the general one without an identifier, the game's own once the
    // identifier is set, and an explicit property value that wins over both until it is reset.
    void downloadFolderFollowsTheIdentifier()
    {
        ScriptedDownload download;
        // Made before the identifier is known: the general download folder.
        QCOMPARE(download.getDownloadDir(), Settings::instance()->getDownloadDir());
        download.setIdentifier(QStringLiteral("game1"));
        download.setProperty("downloadDir", QStringLiteral("/elsewhere"));
        QCOMPARE(download.getDownloadDir(), QStringLiteral("/elsewhere"));
        // reset() returns false for a property that declares no RESET function, so this checks the
        // declaration as well as calling it. The explicit "/elsewhere" must then give way to the
        // game's folder, not to the general one.
        QVERIFY(download.metaObject()
                    ->property(download.metaObject()->indexOfProperty("downloadDir"))
                    .reset(&download));
        QCOMPARE(download.getDownloadDir(),
                 Settings::instance()->getDownloadDirForGame(QStringLiteral("game1")));
        // The last part of the path is more than the identifier: "game1" gives a folder named
        // "game1_GBR_eng".
        QVERIFY(download.getDownloadDir().endsWith(QStringLiteral("/game1_GBR_eng")));
    }

    void eachSignalInEachState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<QString>("expected");
        const QList<QMetaMethod> allSignals = downloadSignals();
        // The count is fixed on purpose of comparison: a signal added to Download or taken away
        // fails here, and the table has to be looked at before the number is changed.
        QVERIFY(allSignals.size() == 14);
        for (const QString &state : ScriptedDownload::stateNames()) {
            for (const QMetaMethod &signal : allSignals) {
                const QByteArray signature = signal.methodSignature();
                // The state itself is the fallback value. For "paused" with "downloadFailed()" the
                // table has no key, so the row expects "paused" again; for "downloading" with the
                // same signal it expects "failed".
                const QString expected = transitionTable().value(
                    {state, QString::fromLatin1(signature)}, state);
                QTest::addRow("%s %s", qPrintable(state), signature.constData())
                    << state << signature << expected;
            }
        }
    }

    void eachSignalInEachState()
    {
        QFETCH(QString, state);
        QFETCH(QByteArray, signal);
        QFETCH(QString, expected);
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.moveTo(state);
        // Confirms the starting point first, so that a walk that went wrong is not taken for a
        // wrong transition.
        QCOMPARE(download.currentState(), state);

        const QMetaObject &meta = Download::staticMetaObject;
        emitWithDefaults(&download, meta.method(meta.indexOfSignal(signal.constData())));
        // Read without running the event loop: the transition has to be complete when the emission
        // returns.
        QCOMPARE(download.currentState(), expected);
        // Nothing left queued moves it later.
        QCoreApplication::processEvents();
        QCOMPARE(download.currentState(), expected);
    }

    // The route to tryResume passes through tryStart, downloading, tryPause and paused, so one
    // walk enters all three states that hand work to the subclass. A count of 1 for each shows
    // that an entry calls it once and that returning to downloading does not start the transfer
    // again.
    void entriesCallTheSubclass()
    {
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.moveTo(QStringLiteral("tryResume"));
        emit download.downloadResumed();
        QCOMPARE(download.calls(QStringLiteral("tryStart")), 1);
        QCOMPARE(download.calls(QStringLiteral("tryPause")), 1);
        QCOMPARE(download.calls(QStringLiteral("tryResume")), 1);
        QCOMPARE(download.calls(QStringLiteral("abortDownload")), 0);
        QCOMPARE(download.currentState(), QStringLiteral("downloading"));
    }

    void endingsReachReceivers_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("succeed");
        QTest::addColumn<int>("doneCalls");
        QTest::addColumn<int>("failedCalls");
        QTest::addColumn<int>("finishedCalls");
        // Two calls are the test's own emission plus a second one that comes with the move to the
        // ending state. Receivers of downloadDone or downloadFailed therefore have to bear being
        // called twice, while downloadFinished comes once.
        QTest::newRow("done while downloading") << "downloading" << true << 2 << 0 << 1;
        QTest::newRow("failed while starting") << "tryStart" << false << 0 << 2 << 1;
        QTest::newRow("failed while downloading") << "downloading" << false << 0 << 2 << 1;
        QTest::newRow("failed while pausing") << "tryPause" << false << 0 << 2 << 1;
        // No way out of these two on failure: the report is seen once, no ending.
        QTest::newRow("failed while paused") << "paused" << false << 0 << 1 << 0;
        QTest::newRow("failed while resuming") << "tryResume" << false << 0 << 1 << 0;
        // Paused has no transition for downloadDone(), so only the test's own emission is counted
        // and no downloadFinished follows.
        QTest::newRow("done while paused") << "paused" << true << 1 << 0 << 0;
    }

    void endingsReachReceivers()
    {
        QFETCH(QString, from);
        QFETCH(bool, succeed);
        QFETCH(int, doneCalls);
        QFETCH(int, failedCalls);
        QFETCH(int, finishedCalls);
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.moveTo(from);
        // The spies come after the walk, because signals emitted on the way to the state would
        // otherwise add to the counts.
        QSignalSpy done(&download, &Download::downloadDone);
        QSignalSpy failed(&download, &Download::downloadFailed);
        QSignalSpy finished(&download, &Download::downloadFinished);
        if (succeed)
            emit download.downloadDone();
        else
            emit download.downloadFailed();
        // Lets anything queued arrive before counting, so that a late extra emission would be seen
        // too.
        QCoreApplication::processEvents();
        QCOMPARE(done.count(), doneCalls);
        QCOMPARE(failed.count(), failedCalls);
        QCOMPARE(finished.count(), finishedCalls);
        // Only rows that expect an ending have a recorded call to read; constFirst() on an empty
        // list is not allowed. The argument tells success from failure.
        if (finishedCalls)
            QCOMPARE(finished.constFirst().constFirst().toBool(), succeed);
    }

    void abortInAnyState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("expected");
        for (const QString &state : ScriptedDownload::stateNames()) {
            // These are the two states with a downloadAborted() row in the table; it is written
            // out here rather than looked up, so the two tests check each other.
            const bool moves = state == QLatin1String("downloading") || state == QLatin1String("paused");
            QTest::newRow(qPrintable(state)) << state << (moves ? QStringLiteral("aborted") : state);
        }
    }

    void abortInAnyState()
    {
        QFETCH(QString, state);
        QFETCH(QString, expected);
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.moveTo(state);
        QSignalSpy aborted(&download, &Download::downloadAborted);
        QSignalSpy finished(&download, &Download::downloadFinished);
        // The subclass is told and the signal goes out in every state, even where the machine does
        // not move, as in "failed". An abort is not an ending for receivers of downloadFinished,
        // which stays silent.
        download.abort();
        QCOMPARE(download.calls(QStringLiteral("abortDownload")), 1);
        QCOMPARE(aborted.count(), 1);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(download.currentState(), expected);
    }

    // isStarted() is not about the state named "started": it is false there and in tryStart, and
    // true from downloading onward, including paused and the three ending states. The in-between
    // states tryPause and tryResume count as neither downloading nor paused.
    void stateTests_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("downloading");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<bool>("failed");
        QTest::newRow("started") << "started" << false << false << false << false << false;
        QTest::newRow("tryStart") << "tryStart" << false << false << false << false << false;
        QTest::newRow("downloading") << "downloading" << true << true << false << false << false;
        QTest::newRow("tryPause") << "tryPause" << true << false << false << false << false;
        QTest::newRow("paused") << "paused" << true << false << true << false << false;
        QTest::newRow("tryResume") << "tryResume" << true << false << false << false << false;
        QTest::newRow("downloaded") << "downloaded" << true << false << false << true << false;
        QTest::newRow("failed") << "failed" << true << false << false << false << true;
        QTest::newRow("aborted") << "aborted" << true << false << false << false << false;
    }

    void stateTests()
    {
        QFETCH(QString, state);
        QFETCH(bool, started);
        QFETCH(bool, downloading);
        QFETCH(bool, paused);
        QFETCH(bool, downloaded);
        QFETCH(bool, failed);
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.moveTo(state);
        // Captured only from here, so the trace line looked for below comes from the checks in
        // this test and not from the walk.
        LogCapture log;
        QCOMPARE(download.isStarted(), started);
        QCOMPARE(download.isDownloading(), downloading);
        QCOMPARE(download.isPaused(), paused);
        QCOMPARE(download.isDownloaded(), downloaded);
        QCOMPARE(download.isFailed(), failed);
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("isDownloaded returning %1").arg(downloaded ? "true" : "false")));
    }

    void stateTestsCompareTheDownloadsOwnStates()
    {
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.moveTo(QStringLiteral("downloading"));
        // A script's state that takes over the name in the register is not
        // the download's own "downloading" state.
        download.newState(QStringLiteral("downloading"));
        QVERIFY(download.isDownloading());
        QVERIFY(!download.isPaused());
    }

    // With the event loop not yet run there is no current state, and each check has to answer
    // false rather than rely on one.
    void stateTestsBeforeTheLoopRuns()
    {
        ScriptedDownload download;
        QVERIFY(!download.isStarted());
        QVERIFY(!download.isDownloading());
        QVERIFY(!download.isPaused());
        QVERIFY(!download.isDownloaded());
        QVERIFY(!download.isFailed());
    }

    void startBeforeTheMachineRuns()
    {
        // Declared before the download, so the capture is in place during construction and
        // outlasts the object.
        LogCapture log;
        ScriptedDownload download;
        // start() may come before the machine runs: the request is held until it does. The
        // configuration is still empty right after the call, then QTRY_COMPARE runs the event loop
        // and the download reaches tryStart by itself, with a single call to the subclass.
        download.start();
        QVERIFY(download.currentConfiguration().isEmpty());
        QTRY_COMPARE(download.currentState(), QStringLiteral("tryStart"));
        QCOMPARE(download.calls(QStringLiteral("tryStart")), 1);
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("asyncFix started")));
    }

    void startAfterTheMachineRuns()
    {
        LogCapture log;
        ScriptedDownload download;
        QVERIFY(waitUntilStarted(download));
        download.start();
        // Once the machine runs, start() moves it before returning, so a plain comparison is
        // enough here where the test above has to wait.
        QCOMPARE(download.currentState(), QStringLiteral("tryStart"));
        QCOMPARE(download.calls(QStringLiteral("tryStart")), 1);
        QVERIFY(!log.contains(QStringLiteral("TRACE"), QStringLiteral("asyncFix started")));
        // The message carries the pointer text of the object, which ties the line to this
        // download.
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("asyncFix m_isStarted: false %1")
                                 .arg(Logging::pointerText(&download))));
    }

    void pause_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("resumable");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("aborts");
        // A resumable download takes the reason in each of these states but moves only from
        // downloading. One that cannot resume is aborted instead: the reason stays empty, and from
        // tryStart, which has no abort transition, the state does not change even though the abort
        // is made.
        QTest::newRow("downloading") << "downloading" << true << "tryPause" << "TrayMenu" << 0;
        QTest::newRow("starting: only the reason") << "tryStart" << true << "tryStart" << "TrayMenu" << 0;
        QTest::newRow("paused: only the reason") << "paused" << true << "paused" << "TrayMenu" << 0;
        QTest::newRow("not resumable, downloading") << "downloading" << false << "aborted" << "" << 1;
        QTest::newRow("not resumable, starting") << "tryStart" << false << "tryStart" << "" << 1;
    }

    void pause()
    {
        QFETCH(QString, state);
        QFETCH(bool, resumable);
        QFETCH(QString, expected);
        QFETCH(QString, reason);
        QFETCH(int, aborts);
        ScriptedDownload download(resumable);
        QVERIFY(waitUntilStarted(download));
        download.moveTo(state);
        QSignalSpy aborted(&download, &Download::downloadAborted);
        QSignalSpy finished(&download, &Download::downloadFinished);
        download.pause(QStringLiteral("TrayMenu"));
        QCOMPARE(download.currentState(), expected);
        QCOMPARE(download.getPauseReason(), reason);
        QCOMPARE(aborted.count(), aborts);
        QCOMPARE(download.calls(QStringLiteral("abortDownload")), aborts);
        // Also holds for the rows where the pause turns into an abort: no ending is reported.
        QCOMPARE(finished.count(), 0);
    }

    void pauseAndResumeRoundTrip()
    {
        ScriptedDownload download;
        // The callbacks answer at once, from inside the call made on entering the state. So
        // pause() passes through tryPause and is in paused when it returns, and resume() likewise
        // ends in downloading.
        download.onTryStart = [&] { emit download.downloadStarted(); };
        download.onTryPause = [&] { emit download.downloadPaused(); };
        download.onTryResume = [&] { emit download.downloadResumed(); };
        download.start();
        // Only this first step needs the event loop, since the machine is not running yet when
        // start() is called.
        QTRY_COMPARE(download.currentState(), QStringLiteral("downloading"));
        download.pause(QStringLiteral("FrontEnd"));
        QCOMPARE(download.currentState(), QStringLiteral("paused"));
        QVERIFY(download.isStarted());
        QSignalSpy resuming(&download, &Download::tryingToResume);
        download.resume();
        QCOMPARE(resuming.count(), 1);
        QCOMPARE(download.currentState(), QStringLiteral("downloading"));
        // Resuming what runs changes nothing.
        download.resume();
        // resume() emits tryingToResume without looking at the state; it is the missing transition
        // out of downloading that makes the second call harmless to the state.
        QCOMPARE(resuming.count(), 2);
        QCOMPARE(download.currentState(), QStringLiteral("downloading"));
    }

    void progressShare_data()
    {
        QTest::addColumn<qint64>("downloaded");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<float>("share");
        QTest::newRow("half") << qint64(400) << qint64(800) << 0.5f;
        // A size of 0 means a share of 0 instead of a division by zero. The result is also capped:
        // 900 of 800 bytes gives 1, not 1.125.
        QTest::newRow("size unknown") << qint64(400) << qint64(0) << 0.0f;
        QTest::newRow("nothing held") << qint64(0) << qint64(800) << 0.0f;
        QTest::newRow("more than size") << qint64(900) << qint64(800) << 1.0f;
        QTest::newRow("all") << qint64(800) << qint64(800) << 1.0f;
    }

    void progressShare()
    {
        QFETCH(qint64, downloaded);
        QFETCH(qint64, size);
        QFETCH(float, share);
        // The leading :: is needed because the test slot of the same name hides the free function
        // inside the class.
        QCOMPARE(::progressShare(downloaded, size), share);
    }

    void transferFigures_data()
    {
        constexpr int most = std::numeric_limits<int>::max();
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<int>("bps");
        QTest::addColumn<int>("seconds");
        // 200 bytes in 500 ms make 200 * 1000 / 500 = 400 bytes per second, and 400 bytes left at
        // that rate take 1 second. In the next row 300 / 400 falls to 0 seconds.
        QTest::newRow("200 bytes in 500 ms, 400 left") << qint64(200) << qint64(500) << qint64(400) << 400 << 1;
        QTest::newRow("remaining truncated toward zero") << qint64(400) << qint64(1000) << qint64(300) << 400 << 0;
        QTest::newRow("rate truncated toward zero") << qint64(1) << qint64(3) << qint64(1000) << 333 << 3;
        // An elapsed time of -1 stands for no earlier report. Without a usable rate the result is
        // 0 bytes per second and -1 seconds, the same as for no time passed or no new bytes.
        QTest::newRow("first report") << qint64(200) << qint64(-1) << qint64(600) << 0 << -1;
        QTest::newRow("no time passed") << qint64(200) << qint64(0) << qint64(600) << 0 << -1;
        QTest::newRow("no bytes since") << qint64(0) << qint64(250) << qint64(600) << 0 << -1;
        // A falling byte count is passed through with its sign: -200 * 1000 / 500 = -400, and 800
        // / -400 = -2. Negative seconds are thus not limited to the -1 of an unknown rate.
        QTest::newRow("fewer bytes than before") << qint64(-200) << qint64(500) << qint64(800) << -400 << -2;
        // Both results stop at the largest int instead of wrapping: here the rate would be 2^40 *
        // 1000, and in the next row the time would be 2^40 seconds at 1 byte per second.
        QTest::newRow("huge burst") << (qint64(1) << 40) << qint64(1) << qint64(1) << most << 0;
        QTest::newRow("remaining past int") << qint64(1) << qint64(1000) << (qint64(1) << 40) << 1 << most;
    }

    void transferFigures()
    {
        QFETCH(qint64, delta);
        QFETCH(qint64, elapsedMs);
        QFETCH(qint64, remaining);
        QFETCH(int, bps);
        QFETCH(int, seconds);
        const TransferFigures figures = ::transferFigures(delta, elapsedMs, remaining);
        QCOMPARE(figures.bytesPerSecond, bps);
        QCOMPARE(figures.secondsRemaining, seconds);
    }

    void truncatedToInt_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("a speed report") << 1234.9 << 1234;
        QTest::newRow("toward zero below zero") << -1.9 << -1;
        // Converting a double outside the range of int is undefined in C++, so finite values past
        // either end stop at that end. Infinity does not follow this rule: like NaN it gives 0.
        QTest::newRow("past the range") << 1e12 << std::numeric_limits<int>::max();
        QTest::newRow("below the range") << -1e12 << std::numeric_limits<int>::min();
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 0;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0;
    }

    void truncatedToInt()
    {
        QFETCH(double, value);
        QFETCH(int, expected);
        QCOMPARE(::truncatedToInt(value), expected);
    }

    void updateProgressReports()
    {
        ScriptedDownload download;
        download.setSize(800);
        QSignalSpy progress(&download, &Download::progress);
        // The first report has no earlier one to measure a rate from.
        download.reportProgress(200);
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toFloat(), 0.25f);
        QCOMPARE(progress.at(0).at(1).toInt(), 0);
        QCOMPARE(progress.at(0).at(2).toInt(), -1);
        // Reports in the same millisecond, or without new bytes, have no rate either.
        download.reportProgress(200);
        QCOMPARE(progress.at(1).at(1).toInt(), 0);
        QCOMPARE(progress.at(1).at(2).toInt(), -1);
        // Makes sure that at least 20 ms lie between the reports, which gives the rate a known
        // upper limit.
        QTest::qWait(20);
        download.reportProgress(400);
        QCOMPARE(progress.at(2).at(0).toFloat(), 0.5f);
        const int bps = progress.at(2).at(1).toInt();
        // 200 new bytes in no less than 20 ms are at most 10000 bytes per second; a slower machine
        // only lowers the rate. The check for more than 0 also guards the division by bps below,
        // since a failed check leaves the test.
        QVERIFY2(bps > 0 && bps <= 200 * 1000 / 20, qPrintable(QString::number(bps)));
        const int seconds = progress.at(2).at(2).toInt();
        // 400 of the 800 bytes remain, so the time follows from the reported rate: at 10000 bytes
        // per second it is 0 seconds, at 150 it is at most 2.
        QVERIFY2(seconds >= 0 && seconds <= 400 / bps, qPrintable(QString::number(seconds)));
        QCOMPARE(download.getDownloadedBytes(), qint64(400));
    }

    void fileNameFromUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("file") << "http://host/a/b/setup.zip" << "setup.zip";
        // The name is the last part of the path that is not empty, so an address ending in a slash
        // gives its folder's name, and one without any such part gives an empty string.
        QTest::newRow("trailing slash") << "http://host/a/b/" << "b";
        QTest::newRow("doubled slashes") << "http://host/a//b//" << "b";
        // The slash in "x=1/2" belongs to the query, not to the path; splitting the whole address
        // would give "2".
        QTest::newRow("query ignored") << "http://host/a/f.bin?x=1/2" << "f.bin";
        QTest::newRow("empty path") << "http://host" << "";
        QTest::newRow("root") << "http://host/" << "";
    }

    void fileNameFromUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(::fileNameFromUrl(QUrl(url)), name);
    }

    // Each short-named getter logs its own name and then goes through the long-named one, which
    // logs as well. One call of each therefore leaves three lines, for example getBps,
    // getBytesPerSecond, getBytesPerSecond.
    void sharedGettersLogBothNames()
    {
        ScriptedDownload download;
        LogCapture log;
        // Called in a statement of its own to fix the order of the log lines, which the comparison
        // below depends on.
        const int bps = download.getBps();
        QCOMPARE(bps, download.getBytesPerSecond());
        const qint64 downloaded = download.getDownloaded();
        QCOMPARE(downloaded, download.getDownloadedBytes());
        QStringList debug;
        for (const LogCapture::Line &line : log.lines()) {
            // Other levels are left out, so trace lines do not disturb the exact list.
            if (line.level == QLatin1String("DEBUG"))
                debug.append(line.message);
        }
        QCOMPARE(debug, (QStringList{"getBps", "getBytesPerSecond", "getBytesPerSecond", "getDownloaded",
                                     "getDownloadedBytes", "getDownloadedBytes"}));
        QCOMPARE(download.getP2PRatio(), 0.0f);
    }
};

// Creates the application object, without which the state machines would have no event loop to
// start in, and runs the slots of the class.
QTEST_MAIN(TestDownload)
#include "tst_download.moc"
