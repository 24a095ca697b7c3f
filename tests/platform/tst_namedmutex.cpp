/*
 * Checks how mutex names become lock files and when the runtime folder holding them is accepted or
 * refused. The naming, refusal and race tests work on the process's real runtime folder, while the
 * folder checks build their own cases in a temporary directory. Tests that change the real folder
 * undo it themselves, since later ones depend on its mode and listing. The race test drives its
 * threads in lockstep through two Rendezvous objects.
 */
#include "platform/NamedMutex.h"
#include "platform/RuntimeFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Lets the status travel in a QVariant, which the data column and QFETCH need. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Platform::RuntimeFolder::Status)

namespace {

QStringList entries(const QString &folder)
{
    // Hidden adds dot files and System adds sockets, pipes and broken links, so a stray entry of
    // such a kind still shows up in a comparison.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                  | QDir::NoDotAndDotDot);
}

// Lets a group of threads meet; the last to arrive runs onComplete first.
class Rendezvous final
{
public:
    // The number of parties must match the threads that call arriveAndWait, or those that came
    // wait forever. An empty onComplete is skipped.
    Rendezvous(int parties, std::function<void()> onComplete = {})
        : m_parties(parties)
        , m_onComplete(std::move(onComplete))
    {
    }

    // Usable again and again by the same threads: the last arrival resets the count and starts a
    // new generation, which releases those waiting on the old one.
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const int generation = m_generation;
        if (++m_arrived == m_parties) {
            // Runs with the mutex held and the other parties still waiting, so the callback sees a
            // settled state. It must not call arriveAndWait on this object, which would lock the
            // mutex twice.
            if (m_onComplete)
                m_onComplete();
            m_arrived = 0;
            ++m_generation;
            m_allArrived.notify_all();
            return;
        }
        // Waits on the generation, not the count: by the time a slow thread wakes, the count is
        // back at 0 or already counting the next round. This also covers spurious wakeups.
        m_allArrived.wait(lock, [&] { return m_generation != generation; });
    }

private:
    const int m_parties;
    const std::function<void()> m_onComplete;
    std::mutex m_mutex;
    std::condition_variable m_allArrived;
    int m_arrived = 0;
    int m_generation = 0;
};

} // namespace

class TestNamedMutex : public QObject
{
    Q_OBJECT

private slots:
    void lockFileIsOneNameInTheRuntimeFolder_data();
    void lockFileIsOneNameInTheRuntimeFolder();
    void distinctNamesGetDistinctFiles();
    void runtimeFolderMustBePrivate_data();
    void runtimeFolderMustBePrivate();
    void ensureCreatesAPrivateFolder();
    void refusedFolderGetsNoLockFile_data();
    void refusedFolderGetsNoLockFile();
    void simultaneousCreatorsAgree();
};

void TestNamedMutex::lockFileIsOneNameInTheRuntimeFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("VelmorineLive");
    QTest::newRow("parent escape") << QStringLiteral("../../escape");
    QTest::newRow("absolute path") << QStringLiteral("/etc/passwd");
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("dot dot") << QStringLiteral("..");
    QTest::newRow("namespace prefix") << QStringLiteral("Global\\GameMutex");
    QTest::newRow("blanks and symbols") << QStringLiteral(" a b *?<>|:\"'\t");
    QTest::newRow("non-ASCII") << QStringLiteral("Spiel \u00fc\u00df \u6e38\u620f");
    // The explicit length of 3 keeps the text whole; without it the string would end at the NUL
    // and be just "a".
    QTest::newRow("NUL inside") << QString::fromUtf16(u"a\0b", 3);
}

void TestNamedMutex::lockFileIsOneNameInTheRuntimeFolder()
{
    QFETCH(QString, name);
    const QString folder = Platform::RuntimeFolder::path();
    const QString parent = QFileInfo(folder).absolutePath();
    // The parent is listed too, so that a name which climbs out by one level is noticed.
    const QStringList parentBefore = entries(parent);
    const QStringList before = entries(folder);

    // Starts at Failed, so Ok can only come from create.
    auto status = Platform::NamedMutex::Status::Failed;
    Platform::NamedMutex mutex = Platform::NamedMutex::create(name, &status);
    QCOMPARE(status, Platform::NamedMutex::Status::Ok);
    QVERIFY(mutex.isValid());

    const QString path = Platform::NamedMutex::lockFilePath(name);
    QCOMPARE(QFileInfo(path).absolutePath(), folder);
    // Exactly one entry is added. The lists are compared in order, so the new file also has to be
    // listed after the entries already there.
    QCOMPARE(entries(folder), QStringList(before) << QFileInfo(path).fileName());
    QCOMPARE(entries(parent), parentBefore);
    // Removed so the next row starts from the same listing. The mutex is still in scope, which is
    // fine because Unix lets an open file be removed.
    QVERIFY(QFile::remove(path));
}

void TestNamedMutex::distinctNamesGetDistinctFiles()
{
    // Each name would collide with another under some lossy mapping: "/" replaced by "_" turns
    // "a/b" into "a_b", an unescaped "%" lets "a/b" meet "a%2Fb", and folding case joins "A" and
    // "a".
    const QStringList names = {
        QStringLiteral("a/b"), QStringLiteral("a%2Fb"), QStringLiteral("a%252Fb"),
        QStringLiteral("a_b"), QStringLiteral("a-b"),   QStringLiteral("a.b"),
        QStringLiteral("a~b"), QStringLiteral("a b"),   QStringLiteral("A"),
        QStringLiteral("a"),   QStringLiteral(".."),    QStringLiteral("%2E%2E"),
    };
    QSet<QString> paths;
    for (const QString &name : names)
        paths.insert(Platform::NamedMutex::lockFilePath(name));
    // The set drops duplicates, so two names sharing a path would leave fewer than the 12 put in.
    QCOMPARE(paths.size(), names.size());
}

void TestNamedMutex::runtimeFolderMustBePrivate_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("followLinks");
    QTest::addColumn<Platform::RuntimeFolder::Status>("expected");
    using Status = Platform::RuntimeFolder::Status;
    QTest::newRow("private folder") << QStringLiteral("private") << false << Status::Ready;
    QTest::newRow("missing") << QStringLiteral("missing") << false << Status::Missing;
    QTest::newRow("group may enter") << QStringLiteral("0750") << false << Status::Refused;
    QTest::newRow("world writable") << QStringLiteral("0777") << false << Status::Refused;
    QTest::newRow("a file") << QStringLiteral("file") << false << Status::Refused;
    // This row and the next use the same link to a private folder; only followLinks decides
    // between Refused and Ready.
    QTest::newRow("link, in /tmp") << QStringLiteral("link") << false << Status::Refused;
    QTest::newRow("link, from the variable") << QStringLiteral("link") << true << Status::Ready;
    // Only root can give a folder to another user, so the row exists only then.
    if (::geteuid() == 0)
        QTest::newRow("another user's") << QStringLiteral("foreign") << false << Status::Refused;
}

void TestNamedMutex::runtimeFolderMustBePrivate()
{
    QFETCH(QString, setup);
    QFETCH(bool, followLinks);
    QFETCH(Platform::RuntimeFolder::Status, expected);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = base.filePath(QStringLiteral("runtime"));
    const QByteArray encoded = QFile::encodeName(folder);
    const QString real = base.filePath(QStringLiteral("real"));
    const QByteArray realEncoded = QFile::encodeName(real);

    // "missing" matches no branch, so nothing is created at the path.
    if (setup == QLatin1String("private") || setup == QLatin1String("foreign")) {
        QCOMPARE(::mkdir(encoded.constData(), 0700), 0);
        if (setup == QLatin1String("foreign"))
            QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
    } else if (setup.startsWith(QLatin1Char('0'))) {
        QCOMPARE(::mkdir(encoded.constData(), 0700), 0);
        // A separate chmod, because the umask cuts the mode given to mkdir: under 022, 0777 would
        // become 0755. The row's name is read as octal.
        QCOMPARE(::chmod(encoded.constData(), mode_t(setup.toUInt(nullptr, 8))), 0);
    } else if (setup == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Closed to group and others, so the refusal must come from its being a file, not from its
        // mode.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    } else if (setup == QLatin1String("link")) {
        QCOMPARE(::mkdir(realEncoded.constData(), 0700), 0);
        QVERIFY(QFile::link(real, folder));
    }

    // The missing row stops after check, since ensure would create the folder.
    QCOMPARE(Platform::RuntimeFolder::check(folder, followLinks), expected);
    // Making sure never takes over what is there already.
    if (expected != Platform::RuntimeFolder::Status::Missing)
        QCOMPARE(Platform::RuntimeFolder::ensure(folder, followLinks), expected);
}

void TestNamedMutex::ensureCreatesAPrivateFolder()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = base.filePath(QStringLiteral("vlx-1000"));
    // With no umask, the 0700 found below must come from ensure itself; a umask of 077 would hide
    // a folder asked for with 0777. The umask belongs to the whole process, so it is put back
    // before any check can return early.
    const mode_t previous = ::umask(0);
    const auto status = Platform::RuntimeFolder::ensure(folder, false);
    ::umask(previous);
    QCOMPARE(status, Platform::RuntimeFolder::Status::Ready);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
}

void TestNamedMutex::refusedFolderGetsNoLockFile_data()
{
    QTest::addColumn<bool>("create");
    QTest::newRow("open") << false;
    QTest::newRow("create") << true;
}

void TestNamedMutex::refusedFolderGetsNoLockFile()
{
    QFETCH(bool, create);
    const QString folder = Platform::RuntimeFolder::path();
    const QFile::Permissions privateMode = QFile::permissions(folder);
    // Opens the folder to others, for example from 0700 to 0705.
    QVERIFY(QFile::setPermissions(folder, privateMode | QFile::ReadOther | QFile::ExeOther));

    // Starts at Ok, so PermissionDenied can only come from the call.
    auto status = Platform::NamedMutex::Status::Ok;
    const QString name = QStringLiteral("refused");
    Platform::NamedMutex mutex = create ? Platform::NamedMutex::create(name, &status)
                                        : Platform::NamedMutex::open(name, &status);
    // The result is kept and the mode restored before the verdicts, because a failing check
    // returns at once and would leave the folder open for the tests that follow.
    const bool fileMade = QFile::exists(Platform::NamedMutex::lockFilePath(name));
    QVERIFY(QFile::setPermissions(folder, privateMode));

    QCOMPARE(status, Platform::NamedMutex::Status::PermissionDenied);
    QVERIFY(!mutex.isValid());
    QVERIFY(!fileMade);
}

void TestNamedMutex::simultaneousCreatorsAgree()
{
    // Separate handles in threads race as separate processes do: in every
    // round exactly one creator may find the name free.
    constexpr int kCreators = 8;
    constexpr int kRounds = 200;
    const QString name = QStringLiteral("race");
    std::atomic<int> firsts{0};
    std::atomic<int> badRounds{0};
    // Runs once per round while all creators hold their handles. One Ok and seven Existed give 1;
    // the exchange also clears the counter for the next round.
    Rendezvous allHold(kCreators, [&] {
        if (firsts.exchange(0) != 1)
            ++badRounds;
    });
    Rendezvous allClosed(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
        // No Qt Test check is made in here: a failing one would return from the lambda and leave
        // the other threads waiting for good.
        creators.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto status = Platform::NamedMutex::Status::Failed;
                Platform::NamedMutex mutex = Platform::NamedMutex::create(name, &status);
                if (status == Platform::NamedMutex::Status::Ok)
                    ++firsts;
                else if (status != Platform::NamedMutex::Status::Existed)
                    firsts += kCreators; // any failure spoils the round
                // Handles stay open until everyone has tried; closing sooner could free the name
                // for a late creator and yield a second Ok.
                allHold.arriveAndWait(); // the round is counted
                mutex.close();
                // Without this second meeting, a fast thread could start the next round while
                // another still holds the name, and nobody would be first.
                allClosed.arriveAndWait(); // the name is free again
            }
        });
    }
    for (std::thread &creator : creators)
        creator.join();
    QCOMPARE(badRounds.load(), 0);
}

QTEST_MAIN(TestNamedMutex)
#include "tst_namedmutex.moc"
