/*
 * Checks how the one shared download repository files, relays, pauses, resumes and gives back
 * downloads, with scripted downloads in place of real transfers. A test files a download with
 * filedDownload(), brings it into a state with moveTo() or by emitting its signals, calls the
 * repository, then compares states, relayed signals, log lines and the activity in GlobalStatus.
 * The repository, GlobalStatus and the count of living scripted downloads outlast a test, so
 * cleanup() empties and checks them in between.
 */
#include "core/GlobalStatus.h"
#include "download/DownloadRepository.h"
#include "platform/ProgramIdentity.h"
#include "support/logs/LogCapture.h"
#include "support/download/ScriptedDownload.h"

#include <QPointer>
#include <QtTest>

namespace {

DownloadRepository &repository()
{
    return *DownloadRepository::instance();
}

bool hasDownloadActivity()
{
    // True as long as an activity is registered, even one that displays no text: a paused download
    // still counts here, while getText() is empty for it.
    return GlobalStatus::instance().hasProcess("Download");
}

// A filed download that answers its own pause and resume at once.
ScriptedDownload *filedDownload(const QString &identifier, bool resumable = true)
{
    // The template creates the object and files it in one call. It gives null on refusal, so
    // callers must pass an identifier that is not empty and not filed yet.
    auto *download = repository().createDownload<ScriptedDownload>(
        QStringLiteral("http://127.0.0.1/") + identifier, identifier);
    download->setResumable(resumable);
    // Without these answers a pause or resume would stop in its "try" state until somebody emits
    // the signal.
    download->onTryPause = [download] { emit download->downloadPaused(); };
    download->onTryResume = [download] { emit download->downloadResumed(); };
    return download;
}

bool moveTo(ScriptedDownload *download, const QString &state)
{
    // The start comes first, since a move needs a machine that is already in a state. Both
    // failures, no start and a move that ends elsewhere, come back as false for the caller's
    // QVERIFY.
    if (!waitUntilStarted(*download))
        return false;
    download->moveTo(state);
    return download->currentState() == state;
}

} // namespace

class TestDownloadRepository : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    // Every test leaves the one repository empty, its activities ended.
    void cleanup()
    {
        // remove() only takes a download out and hands it to the caller, who has to delete it.
        // Index 0 is right on each round because the list shrinks by one.
        while (repository().count() > 0)
            delete repository().remove(repository().downloadAt(0)->getIdentifier());
        // Downloads given to del() wait for a deferred delete. Carrying those out now makes the
        // count below exact.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(ScriptedDownload::alive(), 0);
        QVERIFY(!hasDownloadActivity());
    }

    void isTheNamedPageObject()
    {
        // The scripts in tst_downloadscript.cpp use this same name for the repository, so the two
        // have to change together.
        QCOMPARE(repository().objectName(), QStringLiteral("DownloadRepository"));
        QCOMPARE(DownloadRepository::instance(), &repository());
    }

    void addAnnouncesBeforeTheActivityExists()
    {
        // Ends the connection when the test returns: the handler writes to local variables by
        // reference, while the repository lives on.
        QObject context;
        // Starts as true so that the check below also fails if the handler never runs.
        bool activityDuringAdded = true;
        Download *announced = nullptr;
        connect(&repository(), &DownloadRepository::added, &context, [&](Download *download) {
            announced = download;
            activityDuringAdded = hasDownloadActivity();
        });
        ScriptedDownload *download = filedDownload(QStringLiteral("game1"));
        QCOMPARE(announced, download);
        QVERIFY(!activityDuringAdded);
        QVERIFY(hasDownloadActivity());
        QCOMPARE(repository().count(), 1);
        QCOMPARE(download->getIdentifier(), QStringLiteral("game1"));
        QCOMPARE(download->getUrl(), QStringLiteral("http://127.0.0.1/game1"));

        // Taking out reverses both effects: removed() comes once and the activity ends. The
        // download stays alive and belongs to the caller, hence the delete at the end.
        QSignalSpy removed(&repository(), &DownloadRepository::removed);
        QCOMPARE(repository().remove(QStringLiteral("game1")), download);
        QCOMPARE(removed.count(), 1);
        QVERIFY(!hasDownloadActivity());
        delete download;
    }

    void addRefuses_data()
    {
        // Each row breaks one condition alone. The null download comes with "game2", which is not
        // filed, so its name cannot be the reason for the refusal.
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<bool>("nullDownload");
        QTest::newRow("empty identifier") << "" << false;
        QTest::newRow("no download") << "game2" << true;
        QTest::newRow("identifier filed already") << "game1" << false;
    }

    void addRefuses()
    {
        QFETCH(QString, identifier);
        QFETCH(bool, nullDownload);
        ScriptedDownload *first = filedDownload(QStringLiteral("game1"));
        QSignalSpy added(&repository(), &DownloadRepository::added);
        // Lives on the stack: a refused add() must not take it over, since cleanup() deletes
        // whatever is filed.
        ScriptedDownload other;
        LogCapture log;
        QVERIFY(!repository().add(identifier, nullDownload ? nullptr : &other));
        QCOMPARE(added.count(), 0);
        QCOMPARE(repository().count(), 1);
        QCOMPARE(repository().downloadAt(0), first);
        // Both sides are booleans: the warning must be there for the duplicate and absent for the
        // empty identifier and the null download.
        QCOMPARE(log.contains(QStringLiteral("WARN"), QStringLiteral("Already downloading game1")),
                 identifier == QLatin1String("game1"));
    }

    void createDownloadLeavesNothingWhenRefused()
    {
        filedDownload(QStringLiteral("game1"));
        QCOMPARE(ScriptedDownload::alive(), 1);
        // Refused once for the empty identifier and once for the duplicate. The caller gets null
        // and could not delete anything, so the count of living downloads has to be 1 afterwards.
        QVERIFY(!repository().createDownload<ScriptedDownload>(QStringLiteral("u"), QString()));
        QVERIFY(!repository().createDownload<ScriptedDownload>(QStringLiteral("u"), QStringLiteral("game1")));
        QCOMPARE(ScriptedDownload::alive(), 1);
        QCOMPARE(repository().count(), 1);
    }

    void removeOfUnknownIdentifier()
    {
        filedDownload(QStringLiteral("game1"));
        QSignalSpy removed(&repository(), &DownloadRepository::removed);
        QVERIFY(!repository().remove(QStringLiteral("game2")));
        QVERIFY(!repository().remove(QString()));
        QVERIFY(!repository().removeDownload(nullptr));
        // Never filed, so a pointer has to be looked up before anything is done with it. If del()
        // scheduled this stack object for deletion, it would be destroyed twice.
        ScriptedDownload stranger;
        QVERIFY(!repository().removeDownload(&stranger));
        QVERIFY(!repository().del(&stranger));
        QCOMPARE(removed.count(), 0);
        QVERIFY(hasDownloadActivity());
    }

    void relays_data()
    {
        // An empty second column means that none of the four relay signals may come: start, pause,
        // resume and done are passed on, failure and abort are not.
        QTest::addColumn<QString>("emitted");
        QTest::addColumn<QString>("relayed");
        QTest::newRow("started") << "downloadStarted" << "started";
        QTest::newRow("paused") << "downloadPaused" << "paused";
        QTest::newRow("resumed") << "downloadResumed" << "resumed";
        QTest::newRow("done") << "downloadDone" << "done";
        QTest::newRow("failed: not relayed") << "downloadFailed" << "";
        QTest::newRow("aborted: not relayed") << "downloadAborted" << "";
    }

    void relays()
    {
        QFETCH(QString, emitted);
        QFETCH(QString, relayed);
        ScriptedDownload *download = filedDownload(QStringLiteral("game1"));
        QMap<QString, QList<Download *>> seen;
        QObject context;
        // Builds one handler per relay signal. The name is copied into it because the QString made
        // from the literal is gone once the connect statement ends, while seen is shared by
        // reference.
        const auto record = [&](const QString &name) {
            return [&seen, name](Download *d) { seen[name].append(d); };
        };
        connect(&repository(), &DownloadRepository::started, &context, record("started"));
        connect(&repository(), &DownloadRepository::paused, &context, record("paused"));
        connect(&repository(), &DownloadRepository::resumed, &context, record("resumed"));
        connect(&repository(), &DownloadRepository::done, &context, record("done"));
        // A signal can be called by name like a slot. The call is direct, so seen is read without
        // waiting.
        QVERIFY(QMetaObject::invokeMethod(download, emitted.toLatin1().constData(), Qt::DirectConnection));
        if (relayed.isEmpty()) {
            QVERIFY(seen.isEmpty());
        } else {
            QCOMPARE(seen.keys(), QStringList{relayed});
            QCOMPARE(seen.value(relayed), QList<Download *>{download});
        }

        // Taken out, it is no longer relayed.
        seen.clear();
        repository().remove(QStringLiteral("game1"));
        QVERIFY(QMetaObject::invokeMethod(download, emitted.toLatin1().constData(), Qt::DirectConnection));
        QVERIFY(seen.isEmpty());
        delete download;
    }

    // The activity is shown while the download runs: a filed download that
    // has not started, is paused or has ended shows no progress.
    void activityShownWhileRunning_data()
    {
        // The signals are listed in the order of a run: "resumed" needs a start and a pause before
        // it. Only rows that end in a start or a resume expect a text.
        QTest::addColumn<QStringList>("signalsEmitted");
        QTest::addColumn<QString>("shown");
        QTest::newRow("filed") << QStringList() << "";
        QTest::newRow("started") << QStringList{"downloadStarted"} << "Download";
        QTest::newRow("paused") << QStringList{"downloadStarted", "downloadPaused"} << "";
        QTest::newRow("resumed") << QStringList{"downloadStarted", "downloadPaused", "downloadResumed"}
                                 << "Download";
        QTest::newRow("done") << QStringList{"downloadStarted", "downloadDone"} << "";
        QTest::newRow("failed") << QStringList{"downloadStarted", "downloadFailed"} << "";
        QTest::newRow("aborted") << QStringList{"downloadStarted", "downloadAborted"} << "";
    }

    void activityShownWhileRunning()
    {
        QFETCH(QStringList, signalsEmitted);
        QFETCH(QString, shown);
        ScriptedDownload *download = filedDownload(QStringLiteral("game1"));
        // qAsConst() keeps the range loop from detaching the shared list.
        for (const QString &name : qAsConst(signalsEmitted))
            QVERIFY(QMetaObject::invokeMethod(download, name.toLatin1().constData(), Qt::DirectConnection));
        // The activity exists in each row, also for an ended download; what changes is whether
        // GlobalStatus gives its text.
        QVERIFY(hasDownloadActivity());
        QCOMPARE(QString::fromStdString(GlobalStatus::instance().getText()), shown);
    }

    void pauseReasons_data()
    {
        // An empty resume reason matches every pause, another one only the same text in the same
        // case: "FrontEnd" is resumed by "" but not by "TrayMenu".
        QTest::addColumn<QString>("pausedWith");
        QTest::addColumn<bool>("throughRepository");
        QTest::addColumn<QString>("resumeWith");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("exit pause, resume all") << "" << true << "" << true;
        QTest::newRow("exit pause, tray resume") << "" << true << "TrayMenu" << false;
        QTest::newRow("tray pause, tray resume") << "TrayMenu" << true << "TrayMenu" << true;
        QTest::newRow("tray pause, other case") << "TrayMenu" << true << "traymenu" << false;
        QTest::newRow("front end pause, resume all") << "FrontEnd" << false << "" << true;
        QTest::newRow("front end pause, tray resume") << "FrontEnd" << false << "TrayMenu" << false;
    }

    void pauseReasons()
    {
        QFETCH(QString, pausedWith);
        QFETCH(bool, throughRepository);
        QFETCH(QString, resumeWith);
        QFETCH(bool, resumes);
        ScriptedDownload *download = filedDownload(QStringLiteral("game1"));
        QVERIFY(moveTo(download, QStringLiteral("downloading")));
        // A pause made on the download itself follows the same matching rules as one made through
        // pauseAll(), which leaves an empty reason when called without an argument.
        if (!throughRepository)
            download->pause(pausedWith);
        else if (pausedWith.isEmpty())
            repository().pauseAll();
        else
            repository().pauseAll(pausedWith);
        QCOMPARE(download->currentState(), QStringLiteral("paused"));
        QCOMPARE(download->getPauseReason(), pausedWith);
        // Needed besides the comparison above, because QString treats null and empty as equal: the
        // reason must be a real, empty string.
        QVERIFY(!download->getPauseReason().isNull());

        // resumedAll() comes once per call, even if no download matched and the result is 0.
        QSignalSpy resumedAll(&repository(), &DownloadRepository::resumedAll);
        QCOMPARE(repository().resumeAll(resumeWith), resumes ? 1 : 0);
        QCOMPARE(resumedAll.count(), 1);
        QCOMPARE(download->currentState(),
                 resumes ? QStringLiteral("downloading") : QStringLiteral("paused"));
    }

    void pauseAllTouchesOnlyRunningDownloads()
    {
        const QStringList states = ScriptedDownload::stateNames();
        QList<ScriptedDownload *> downloads;
        for (const QString &state : states) {
            ScriptedDownload *download = filedDownload(state);
            // Left in the "try" states until the walk: no answers on the way.
            const auto onTryPause = download->onTryPause;
            const auto onTryResume = download->onTryResume;
            download->onTryPause = nullptr;
            download->onTryResume = nullptr;
            QVERIFY(moveTo(download, state));
            // Given back before the walk: without an answer the "downloading" one would stop in
            // "tryPause" instead of reaching "paused".
            download->onTryPause = onTryPause;
            download->onTryResume = onTryResume;
            downloads.append(download);
        }
        ScriptedDownload *unstarted = filedDownload(QStringLiteral("zz-not-yet-running"));
        LogCapture log;
        // Of N states just "downloading" counts as running. The other N - 1 and the unstarted
        // download together make N that are not running.
        QCOMPARE(repository().getNrOfRunningDownloads(), 1);
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Running downloads: 1")));
        QCOMPARE(repository().getNrOfNotRunningDownloads(), states.size());

        repository().pauseAll(QStringLiteral("TrayMenu"));
        for (int i = 0; i < states.size(); ++i) {
            const QString expected = states.at(i) == QLatin1String("downloading") ? QStringLiteral("paused")
                                                                                 : states.at(i);
            QCOMPARE(downloads.at(i)->currentState(), expected);
            // Pausing a download that can be resumed must not fall back to an abort.
            QCOMPARE(downloads.at(i)->calls(QStringLiteral("abortDownload")), 0);
        }
        QVERIFY(!unstarted->isPaused());
        QVERIFY(!unstarted->isDownloading());
        // The one paused before ("paused") has an empty reason and stays.
        QCOMPARE(repository().resumeAll(QStringLiteral("TrayMenu")), 1);
        // The empty reason reaches the download that was in "paused" from the start. With the one
        // resumed just before, two are running.
        QCOMPARE(repository().resumeAll(QString()), 1);
        QCOMPARE(repository().getNrOfRunningDownloads(), 2);
    }

    void nothingFiled()
    {
        QSignalSpy pausedAll(&repository(), &DownloadRepository::pausedAll);
        QSignalSpy resumedAll(&repository(), &DownloadRepository::resumedAll);
        LogCapture log;
        // An empty repository still announces both walks, once each.
        repository().pauseAll();
        QCOMPARE(repository().resumeAll(QString()), 0);
        QCOMPARE(pausedAll.count(), 1);
        QCOMPARE(resumedAll.count(), 1);
        QCOMPARE(repository().getNrOfRunningDownloads(), 0);
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Running downloads: 0")));
    }

    void deleteAllIsSilent()
    {
        ScriptedDownload *running = filedDownload(QStringLiteral("a"));
        ScriptedDownload *other = filedDownload(QStringLiteral("b"));
        QVERIFY(moveTo(running, QStringLiteral("downloading")));
        int aborts = 0;
        running->onAbortDownload = [&aborts] { ++aborts; };
        // Read now, since the downloads no longer exist after deleteAll(). The check that follows
        // makes sure that both really have an activity.
        const QList<qint64> activities{running->statusProcessId(), other->statusProcessId()};
        QVERIFY(!activities.contains(GlobalStatus::NoProcess));
        QSignalSpy removed(&repository(), &DownloadRepository::removed);
        repository().deleteAll();
        QCOMPARE(repository().count(), 0);
        // Zero without running the event loop: unlike del(), deleteAll() deletes at once.
        QCOMPARE(ScriptedDownload::alive(), 0);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(aborts, 0);
        // The activities of what deleteAll took are left as they were.
        QVERIFY(hasDownloadActivity());
        // cleanup() requires that no activity is left, so the test ends them by the saved ids.
        for (qint64 id : activities)
            GlobalStatus::instance().removeProcess(id);
    }

    void delDefersTheDeletion()
    {
        ScriptedDownload *download = filedDownload(QStringLiteral("game1"));
        QPointer<ScriptedDownload> watched(download);
        QSignalSpy removed(&repository(), &DownloadRepository::removed);
        QVERIFY(repository().del(download));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(repository().count(), 0);
        QVERIFY(!hasDownloadActivity());
        // The pointer can still be passed because the deletion waits for the event loop. A second
        // del() finds nothing filed and is refused.
        QVERIFY(!repository().del(download));
        QTRY_VERIFY(watched.isNull());
    }

    void ownerDeletesFromTheDownloadsOwnSignal_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("finalState");
        QTest::addColumn<int>("finishedSignals");
        QTest::newRow("done") << "downloadDone" << "downloaded" << 1;
        QTest::newRow("failed") << "downloadFailed" << "failed" << 1;
        QTest::newRow("aborted") << "downloadAborted" << "aborted" << 0;
    }

    void ownerDeletesFromTheDownloadsOwnSignal()
    {
        QFETCH(QString, ending);
        QFETCH(QString, finalState);
        QFETCH(int, finishedSignals);
        ScriptedDownload *download = filedDownload(QStringLiteral("game1"));
        QVERIFY(moveTo(download, QStringLiteral("downloading")));
        QPointer<ScriptedDownload> watched(download);
        QList<bool> answers;
        QObject owner;
        // The owner's handler: take the download out and have it deleted.
        const auto takeOut = [&] { answers.append(repository().del(download)); };
        // One handler serves all three endings, so it may run more than once; just the first call
        // finds the download still filed.
        QObject::connect(download, &Download::downloadDone, &owner, takeOut);
        QObject::connect(download, &Download::downloadFailed, &owner, takeOut);
        QObject::connect(download, &Download::downloadAborted, &owner, takeOut);
        QSignalSpy finished(download, &Download::downloadFinished);

        if (ending == QLatin1String("downloadAborted"))
            download->abort();
        else
            QVERIFY(QMetaObject::invokeMethod(download, ending.toLatin1().constData(), Qt::DirectConnection));

        // The machine finished its move after the handlers returned.
        QVERIFY(!watched.isNull());
        QCOMPARE(download->currentState(), finalState);
        QCOMPARE(finished.count(), finishedSignals);
        // value(0) gives false for an empty list, so the test also fails if the handler never ran.
        QCOMPARE(answers.value(0), true);
        for (int i = 1; i < answers.size(); ++i)
            QCOMPARE(answers.at(i), false);
        QTRY_VERIFY(watched.isNull());
    }

    void walksSurviveHandlersThatTakeDownloadsOut_data()
    {
        QTest::addColumn<QString>("walk");
        QTest::newRow("pause all") << "pause";
        QTest::newRow("pause all aborting what cannot pause") << "abort";
        QTest::newRow("resume all") << "resume";
    }

    void walksSurviveHandlersThatTakeDownloadsOut()
    {
        QFETCH(QString, walk);
        const bool resuming = walk == QLatin1String("resume");
        // Only the abort walk files "a" as not resumable: pauseAll() then aborts it, and its
        // answer is downloadAborted().
        ScriptedDownload *a = filedDownload(QStringLiteral("a"), walk != QLatin1String("abort"));
        ScriptedDownload *b = filedDownload(QStringLiteral("b"));
        ScriptedDownload *c = filedDownload(QStringLiteral("c"));
        for (ScriptedDownload *download : {a, b, c})
            QVERIFY(moveTo(download, resuming ? QStringLiteral("paused") : QStringLiteral("downloading")));

        // When "a" answers, its owner deletes "a" and another owner takes
        // "b" out and deletes it at once: the walk must reach neither.
        QObject context;
        // "a" is in the middle of its own signal, so its deletion has to be deferred, whereas "b"
        // is destroyed at once. From then on b dangles and must not be used.
        const auto takeOut = [&] {
            repository().del(a);
            delete repository().remove(QStringLiteral("b"));
        };
        if (resuming)
            connect(a, &Download::downloadResumed, &context, takeOut);
        else if (walk == QLatin1String("abort"))
            connect(a, &Download::downloadAborted, &context, takeOut);
        else
            connect(a, &Download::downloadPaused, &context, takeOut);

        // The resume walk counts "a" and "c" but not "b", which is gone before its turn: 2. This
        // relies on "a" being reached before "b".
        if (resuming)
            QCOMPARE(repository().resumeAll(QString()), 2);
        else
            repository().pauseAll(QStringLiteral("TrayMenu"));
        // "a" still awaits its deferred delete and "c" is filed, which makes two alive but one in
        // the repository.
        QCOMPARE(ScriptedDownload::alive(), 2);
        QCOMPARE(repository().count(), 1);
        QCOMPARE(c->currentState(), resuming ? QStringLiteral("downloading") : QStringLiteral("paused"));
    }
};

// Supplies main() with an application object, which the queued machine starts and deferred deletes
// depend on.
QTEST_MAIN(TestDownloadRepository)
#include "tst_downloadrepository.moc"
