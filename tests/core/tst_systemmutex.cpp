/*
 * Checks a named mutex shared between processes: when it exists, who owns it, and which error each
 * operation leaves behind. Most tests open the mutex here, in a separate holder process or in
 * both, end or command the holder, and then look at the state from this process or from a fresh
 * one. Other processes report their results as enumerator names, which errorName makes comparable.
 * Existence and ownership are separate matters throughout: an open handle keeps the mutex in
 * being, while a lock decides who owns it. The error belongs to the latest operation, so the tests
 * read it directly after each call.
 */
#include "core/SystemMutex.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramIdentity.h"
#include "support/processes/MutexHolderProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaEnum>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace {

// Gives the enumerator's name, the form in which the holder processes report errors. A value
// without an enumerator gives a null string, because valueToKey returns a null pointer for it.
QString errorName(SystemMutex::SystemMutexError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<SystemMutex::SystemMutexError>().valueToKey(error));
}

// Ends the holder as a data row names it: "quit" (a normal exit), "kill"
// (SIGKILL) or "close" (the holder closes its handle and lives on).
bool endHolder(MutexHolderProcess &holder, const QString &ending)
{
    if (ending == QLatin1String("quit"))
        return holder.quit();
    if (ending == QLatin1String("kill"))
        return holder.kill();
    // Every other text is taken as "close", a misspelt row included. The second argument is the
    // answer expected from the holder.
    return holder.send("close", "closed");
}

} // namespace

class TestSystemMutex : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    void createTellsWhetherTheMutexExisted_data();
    void createTellsWhetherTheMutexExisted();
    void mutexLastsUntilItsLastHolderEnds_data();
    void mutexLastsUntilItsLastHolderEnds();
    void openNeverCreates_data();
    void openNeverCreates();
    void openKeepsAnExistingMutexAlive();
    void emptyNameKeepsTheOpenHandle();
    void sameKeyChangesNothing();
    void newKeyClosesTheOldHandleFirst();
    void unknownModeOpensNothing();
    void nameOfAnotherKindOfObject_data();
    void nameOfAnotherKindOfObject();
    void tryLockTimesOutWhileAnotherProcessOwns_data();
    void tryLockTimesOutWhileAnotherProcessOwns();
    void waitEndsWhenTheOwnerReleases_data();
    void waitEndsWhenTheOwnerReleases();
    void ownerEndingWithoutRelease_data();
    void ownerEndingWithoutRelease();
    void ownershipCountsEachLock_data();
    void ownershipCountsEachLock();
    void childProcessesInheritNothing();
    void copyKilledBetweenForkAndExecKeepsNothing_data();
    void copyKilledBetweenForkAndExecKeepsNothing();
    void errorNamesComeFromTheMetaObject();
};

void TestSystemMutex::createTellsWhetherTheMutexExisted_data()
{
    QTest::addColumn<bool>("heldElsewhere");
    QTest::addColumn<SystemMutex::SystemMutexError>("expected");
    QTest::newRow("new name") << false << SystemMutex::NoError;
    QTest::newRow("held by another process") << true << SystemMutex::AlreadyExists;
}

void TestSystemMutex::createTellsWhetherTheMutexExisted()
{
    QFETCH(bool, heldElsewhere);
    QFETCH(SystemMutex::SystemMutexError, expected);
    const QString name = MutexHolderProcess::testName();
    // The holder runs only once start is called, so in the "new name" row no other process has the
    // mutex.
    MutexHolderProcess holder(name);
    if (heldElsewhere)
        QVERIFY(holder.start());

    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), expected);
    // The handle is usable either way, and it keeps the mutex in existence.
    QVERIFY(mutex.tryLock());
    // A successful lock replaces AlreadyExists, which was the result of creating, with NoError.
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::AlreadyExists));
}

void TestSystemMutex::mutexLastsUntilItsLastHolderEnds_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("normal exit") << QStringLiteral("quit");
    QTest::newRow("SIGKILL") << QStringLiteral("kill");
    QTest::newRow("handle closed") << QStringLiteral("close");
}

// Existence hangs on open handles and not on processes or locks: in the "close" row the holder
// lives on and the mutex is gone all the same.
void TestSystemMutex::mutexLastsUntilItsLastHolderEnds()
{
    QFETCH(QString, ending);
    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess first(name, {QStringLiteral("--lock")});
    QVERIFY(first.start());
    // The holder reports creating under "key" and locking under "lock", each with its own error.
    QCOMPARE(first.ready(QStringLiteral("key")), errorName(SystemMutex::NoError));
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::AlreadyExists));

    QVERIFY(endHolder(first, ending));

    // NoError means that the other process had to make the mutex anew, so nothing of the first
    // holder was left.
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::NoError));
    // A mutex that went away with its owner starts afresh: nothing abandoned.
    SystemMutex mutex(name, SystemMutex::Create);
    // NoError here also shows that the probe above let go of the mutex when it ended.
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    QVERIFY(mutex.tryLock());
    QCOMPARE(mutex.error(), SystemMutex::NoError);
}

void TestSystemMutex::openNeverCreates_data()
{
    QTest::addColumn<bool>("heldBefore");
    QTest::newRow("never existed") << false;
    QTest::newRow("holder has ended") << true;
}

void TestSystemMutex::openNeverCreates()
{
    QFETCH(bool, heldBefore);
    const QString name = MutexHolderProcess::testName();
    if (heldBefore) {
        MutexHolderProcess holder(name);
        QVERIFY(holder.start());
        // Killed and not asked to quit, so that the holder has no chance to clean up.
        QVERIFY(holder.kill());
    }
    // Whether a lock file is left after the holder's end isn't the point. The test records the
    // state and later requires only that opening didn't change it.
    const bool fileBefore = QFile::exists(Platform::NamedMutex::lockFilePath(name));

    SystemMutex mutex(name, SystemMutex::Open);
    QCOMPARE(mutex.error(), SystemMutex::NotFound);
    QVERIFY(!mutex.tryLock());
    QCOMPARE(mutex.error(), SystemMutex::NotFound);
    // Without a handle there is nothing to wait for, so even the call without a time limit has to
    // return false and not block.
    QVERIFY(!mutex.lock());
    QCOMPARE(mutex.error(), SystemMutex::NotFound);

    QCOMPARE(QFile::exists(Platform::NamedMutex::lockFilePath(name)), fileBefore);
    // The failed attempts left nothing in existence: another process still creates the mutex as
    // new.
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::NoError));
}

void TestSystemMutex::openKeepsAnExistingMutexAlive()
{
    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess holder(name);
    QVERIFY(holder.start());

    SystemMutex mutex(name, SystemMutex::Open);
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    // From here on this object has the only handle. If opening didn't count as holding, the mutex
    // would vanish and the next check would find NoError.
    QVERIFY(holder.quit());
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::AlreadyExists));
}

void TestSystemMutex::emptyNameKeepsTheOpenHandle()
{
    const QString name = MutexHolderProcess::testName();
    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::NoError);

    // The empty key is refused before the old handle is touched. The error tells of the refusal,
    // yet the mutex still exists for others and can still be locked here.
    mutex.setKey(QString(), SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::KeyError);
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::AlreadyExists));
    QVERIFY(mutex.tryLock());
    QCOMPARE(mutex.error(), SystemMutex::NoError);

    // The contrast to the case above: this object never had a handle, so locking fails and the
    // error stays KeyError.
    SystemMutex unnamed(QString(), SystemMutex::Create);
    QCOMPARE(unnamed.error(), SystemMutex::KeyError);
    QVERIFY(!unnamed.tryLock());
    QCOMPARE(unnamed.error(), SystemMutex::KeyError);
}

void TestSystemMutex::sameKeyChangesNothing()
{
    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess holder(name);
    QVERIFY(holder.start());
    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::AlreadyExists);
    // Leaves this object as the only holder. If setKey opened the mutex again, it would find
    // nothing from before and report NoError, which tells the two behaviours apart.
    QVERIFY(holder.quit());

    // Neither a new handle nor a new error: the mutex still "existed before".
    mutex.setKey(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::AlreadyExists);
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::AlreadyExists));
}

void TestSystemMutex::newKeyClosesTheOldHandleFirst()
{
    // Opening the same name in the other mode closes this object's handle
    // before it opens again; as the only holder, it then finds nothing.
    const QString name = MutexHolderProcess::testName();
    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    // The name is the same but the mode isn't, so this doesn't count as the same key and the
    // handle is given up.
    mutex.setKey(name, SystemMutex::Open);
    QCOMPARE(mutex.error(), SystemMutex::NotFound);
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::NoError));
}

void TestSystemMutex::unknownModeOpensNothing()
{
    const QString name = MutexHolderProcess::testName();
    // The cast makes a value that is neither Open nor Create as the other tests use them. It ends
    // in UnknownError, and no lock file is made.
    SystemMutex mutex(name, static_cast<SystemMutex::AccessMode>(2));
    QCOMPARE(mutex.error(), SystemMutex::UnknownError);
    QVERIFY(!mutex.tryLock());
    QVERIFY(!QFile::exists(Platform::NamedMutex::lockFilePath(name)));
}

void TestSystemMutex::nameOfAnotherKindOfObject_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<SystemMutex::AccessMode>("mode");
    // Three kinds in two modes give six rows, named for instance "fifo, create". Neither mode may
    // accept or replace what is already there.
    for (const char *kind : {"directory", "fifo", "symlink"}) {
        QTest::addRow("%s, open", kind) << QString::fromLatin1(kind) << SystemMutex::Open;
        QTest::addRow("%s, create", kind) << QString::fromLatin1(kind) << SystemMutex::Create;
    }
}

void TestSystemMutex::nameOfAnotherKindOfObject()
{
    QFETCH(QString, kind);
    QFETCH(SystemMutex::AccessMode, mode);
    const QString name = MutexHolderProcess::testName();
    const QString path = Platform::NamedMutex::lockFilePath(name);
    const QByteArray encodedPath = QFile::encodeName(path);
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("fifo")) {
        // Opening a FIFO can block until the other end is opened too, so this row also shows that
        // the constructor returns.
        QCOMPARE(::mkfifo(encodedPath.constData(), 0600), 0);
    } else {
        // The target exists and is a regular file, so the refusal is due to the link itself and
        // not to a missing target.
        const QString target = QDir::currentPath() + QStringLiteral("/target");
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(target, path));
    }

    SystemMutex mutex(name, mode);
    QCOMPARE(mutex.error(), SystemMutex::KeyError);
    QVERIFY(!mutex.tryLock());
}

void TestSystemMutex::tryLockTimesOutWhileAnotherProcessOwns_data()
{
    QTest::addColumn<int>("timeout");
    QTest::newRow("no wait") << 0;
    QTest::newRow("150 ms") << 150;
}

void TestSystemMutex::tryLockTimesOutWhileAnotherProcessOwns()
{
    QFETCH(int, timeout);
    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess holder(name, {QStringLiteral("--lock")});
    QVERIFY(holder.start());
    QCOMPARE(holder.ready(QStringLiteral("lock")), errorName(SystemMutex::NoError));

    // Opening needs no ownership: it succeeds although the holder has the lock, and only tryLock
    // below fails.
    SystemMutex mutex(name, SystemMutex::Open);
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!mutex.tryLock(timeout));
    QCOMPARE(mutex.error(), SystemMutex::Timeout);
    // Guards against giving up early. There is no upper limit, since a loaded machine may take
    // longer.
    QVERIFY(clock.elapsed() >= timeout);
}

void TestSystemMutex::waitEndsWhenTheOwnerReleases_data()
{
    QTest::addColumn<int>("timeout");
    QTest::newRow("bounded") << 10000;
    // The -1 is this test's own mark for calling lock(); it isn't passed on to tryLock.
    QTest::newRow("without limit") << -1;
}

void TestSystemMutex::waitEndsWhenTheOwnerReleases()
{
    QFETCH(int, timeout);
    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess holder(name, {QStringLiteral("--lock")});
    QVERIFY(holder.start());
    QCOMPARE(holder.ready(QStringLiteral("lock")), errorName(SystemMutex::NoError));

    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::AlreadyExists);
    // The holder releases on request, not after a time a loaded machine
    // might let pass before the wait even begins.
    std::atomic<int> locked{-1};
    // The wait runs on a thread of its own, as this thread has to tell the holder to release.
    // locked stays -1 during the wait and then becomes 1 for success or 0 for failure.
    std::thread waiter([&] { locked = (timeout < 0 ? mutex.lock() : mutex.tryLock(timeout)) ? 1 : 0; });
    QTest::qWait(100);
    // Read before the release and only stored here. A failing check returns at once, and leaving
    // with the thread unjoined would end the whole program.
    const bool waitedWhileHeld = locked == -1;
    QVERIFY(holder.send("unlock", "unlocked"));
    const bool ended = QTest::qWaitFor([&] { return locked != -1; }, 15000);
    if (!ended)
        holder.kill(); // an abandoned mutex ends the wait
    // The mutex object was in use by the waiting thread until now, so its error is read only after
    // the join.
    waiter.join();
    QVERIFY(ended);
    QVERIFY(waitedWhileHeld);
    QCOMPARE(locked.load(), 1);
    QCOMPARE(mutex.error(), SystemMutex::NoError);
}

// Only a release before the end counts as proper. Exiting, being killed and closing the handle are
// alike when the lock is still held.
void TestSystemMutex::ownerEndingWithoutRelease_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<SystemMutex::SystemMutexError>("expected");
    QTest::newRow("released, then exit") << QStringLiteral("unlock") << SystemMutex::NoError;
    QTest::newRow("exit while owning") << QStringLiteral("quit") << SystemMutex::Abandoned;
    QTest::newRow("SIGKILL while owning") << QStringLiteral("kill") << SystemMutex::Abandoned;
    QTest::newRow("handle closed while owning") << QStringLiteral("close") << SystemMutex::Abandoned;
}

void TestSystemMutex::ownerEndingWithoutRelease()
{
    QFETCH(QString, ending);
    QFETCH(SystemMutex::SystemMutexError, expected);
    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess holder(name, {QStringLiteral("--lock")});
    QVERIFY(holder.start());
    // This handle must be open before the holder ends. It keeps the mutex in existence; otherwise
    // the mutex would go away with its owner and start afresh, with nothing to report as
    // abandoned.
    SystemMutex mutex(name, SystemMutex::Open);
    QCOMPARE(mutex.error(), SystemMutex::NoError);

    if (ending == QLatin1String("unlock")) {
        QVERIFY(holder.send("unlock", "unlocked"));
        QVERIFY(holder.quit());
    } else {
        QVERIFY(endHolder(holder, ending));
    }

    // Taking over an abandoned mutex succeeds: the caller owns it and learns only from the error
    // how the last owner ended.
    QVERIFY(mutex.tryLock());
    QCOMPARE(mutex.error(), expected);
    // Abandonment is told once: the next owner finds a proper release.
    mutex.unlock();
    MutexHolderProcess next(name, {QStringLiteral("--lock")});
    QVERIFY(next.start());
    QCOMPARE(next.ready(QStringLiteral("lock")), errorName(SystemMutex::NoError));
}

void TestSystemMutex::ownershipCountsEachLock_data()
{
    QTest::addColumn<int>("locks");
    QTest::addColumn<int>("unlocks");
    QTest::addColumn<SystemMutex::SystemMutexError>("othersFind");
    QTest::newRow("locked once, unlocked once") << 1 << 1 << SystemMutex::NoError;
    // Two locks need two releases. After one, the count is still 1 and the other process runs into
    // its time limit.
    QTest::newRow("locked twice, unlocked once") << 2 << 1 << SystemMutex::Timeout;
    QTest::newRow("locked twice, unlocked twice") << 2 << 2 << SystemMutex::NoError;
    // A release without a lock must not upset the count, so the other process can still lock.
    QTest::newRow("unlocked without a lock") << 0 << 1 << SystemMutex::NoError;
}

void TestSystemMutex::ownershipCountsEachLock()
{
    QFETCH(int, locks);
    QFETCH(int, unlocks);
    QFETCH(SystemMutex::SystemMutexError, othersFind);
    const QString name = MutexHolderProcess::testName();
    SystemMutex mutex(name, SystemMutex::Create);
    for (int i = 0; i < locks; ++i) {
        QVERIFY(mutex.tryLock());
        QCOMPARE(mutex.error(), SystemMutex::NoError);
    }
    for (int i = 0; i < unlocks; ++i)
        mutex.unlock();

    // This object's handle stays open meanwhile, so the other process meets the same mutex and not
    // a new one.
    MutexHolderProcess other(name, {QStringLiteral("--lock")});
    QVERIFY(other.start());
    QCOMPARE(other.ready(QStringLiteral("lock")), errorName(othersFind));
}

// A program started by the holder outlives it. If it had inherited the lock or the handle, the
// mutex would stay owned or in existence after the holder's end.
void TestSystemMutex::childProcessesInheritNothing()
{
    const QString name = MutexHolderProcess::testName();
    // Keeps the mutex in existence beyond the holder's end, so that the abandonment can be seen.
    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    MutexHolderProcess holder(name, {QStringLiteral("--lock"), QStringLiteral("--spawn-child")});
    QVERIFY(holder.start());
    QCOMPARE(holder.ready(QStringLiteral("lock")), errorName(SystemMutex::NoError));
    const pid_t child = holder.ready(QStringLiteral("child")).toInt();
    // A missing or unreadable report gives 0, and kill with process id 0 would signal this whole
    // process group. The check has to come before the guard that uses the number.
    QVERIFY(child > 0);
    const auto endChild = qScopeGuard([child] { ::kill(child, SIGKILL); });

    QVERIFY(holder.kill());
    // Signal 0 sends nothing and only tells whether the process exists. Without this check, a
    // child that had already ended would make the rest of the test prove nothing.
    QCOMPARE(::kill(child, 0), 0);
    // The child still runs, but neither ownership nor the holder's handle
    // went with it.
    QVERIFY(mutex.tryLock());
    QCOMPARE(mutex.error(), SystemMutex::Abandoned);
    // Gives up this process's only handle. The next check finds NoError only if the child has none
    // either.
    mutex.closeHandle();
    QCOMPARE(MutexHolderProcess::createdElsewhere(name), errorName(SystemMutex::NoError));
}

void TestSystemMutex::copyKilledBetweenForkAndExecKeepsNothing_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("copyEnds");
    // The copy of a program start waits for its parent's go-ahead, which never comes.
    QTest::newRow("program start") << QByteArrayLiteral("start-killed") << true;
    // Also that of a game, setup or uninstaller, which would outlive the client once started.
    QTest::newRow("program file start") << QByteArrayLiteral("file-start-killed") << true;
    // A library's copy that never execs is not ours to end, but holds nothing.
    QTest::newRow("fork without exec") << QByteArrayLiteral("fork-killed") << false;
}

// The holder dies at the moment when a copy of it, made by fork, hasn't yet become another
// program. Such a copy starts out with the holder's open files, so the mutex must not hang on
// them.
void TestSystemMutex::copyKilledBetweenForkAndExecKeepsNothing()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, copyEnds);
    // The holder's orphaned copy is handed to this process, where it can be found.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Lists this process's children and leaves out those that are listed but no longer alive, so
    // that an ended copy doesn't count.
    const auto livingChildren = [] {
        QList<quint32> living;
        for (quint32 pid : Platform::ProcessTable::childrenOf(quint32(::getpid()))) {
            if (Platform::ProcessTable::isAlive(pid))
                living.append(pid);
        }
        return living;
    };
    // Ends whatever copies are left, the one that is expected to survive included, and then
    // collects ended children until none is ready.
    const auto endCopies = qScopeGuard([&livingChildren] {
        for (quint32 pid : livingChildren())
            ::kill(pid_t(pid), SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    });
    // The last checks count living children, so a leftover from before would spoil them.
    QVERIFY(livingChildren().isEmpty());

    const QString name = MutexHolderProcess::testName();
    MutexHolderProcess holder(name, {QStringLiteral("--lock")});
    QVERIFY(holder.start());
    QCOMPARE(holder.ready(QStringLiteral("lock")), errorName(SystemMutex::NoError));
    QVERIFY(holder.sendFatal(command));

    // Nothing holds the mutex any more (a killed process lets go of its
    // locks a moment after it is reported ended), and the next instance takes it.
    const auto held = [&name] { return SystemMutex(name, SystemMutex::Open).error() != SystemMutex::NotFound; };
    QTRY_VERIFY_WITH_TIMEOUT(!held(), 5000);
    SystemMutex mutex(name, SystemMutex::Create);
    QCOMPARE(mutex.error(), SystemMutex::NoError);
    QVERIFY(mutex.tryLock());
    // In the row where the copy doesn't end, exactly one child must still be alive. That makes the
    // earlier checks meaningful: the mutex was free although the copy was still running.
    if (copyEnds)
        QTRY_VERIFY_WITH_TIMEOUT(livingChildren().isEmpty(), 5000);
    else
        QCOMPARE(livingChildren().size(), 1);
}

void TestSystemMutex::errorNamesComeFromTheMetaObject()
{
    // The names have to be reachable through the meta object at run time, which errorName also
    // relies on.
    const QMetaObject &meta = SystemMutex::staticMetaObject;
    const QMetaEnum errors = meta.enumerator(meta.indexOfEnumerator("SystemMutexError"));
    QVERIFY(errors.isValid());
    // A new enumerator changes this number, so the count has to be adjusted along with the enum.
    QCOMPARE(errors.keyCount(), 9);
    QCOMPARE(errors.valueToKey(SystemMutex::Abandoned), "Abandoned");
    QCOMPARE(errors.valueToKey(SystemMutex::UnknownError), "UnknownError");
}

QTEST_MAIN(TestSystemMutex)
#include "tst_systemmutex.moc"
