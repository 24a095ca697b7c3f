#include "platform/ProgramIdentity.h"
#include "process/BigFileRemoverThread.h"
#include "support/logs/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Outcome = QPair<QString, int>;

// The threads that emitted the remover's reports. The remover's thread adds to
// it while the test's thread may already be done with the row, so the record
// lives as long as the last connection that writes it.
class Emitters final
{
public:
    void add(QThread *thread)
    {
        QMutexLocker lock(&m_mutex);
        m_threads.append(thread);
    }
    QList<QThread *> threads()
    {
        QMutexLocker lock(&m_mutex);
        return m_threads;
    }

private:
    QMutex m_mutex;
    QList<QThread *> m_threads;
};

// Collects the remover's reports on the test's thread, and the threads that
// emitted them.
class Reports final : public QObject
{
public:
    Reports()
    {
        BigFileRemoverThread *remover = BigFileRemoverThread::instance();
        connect(remover, &BigFileRemoverThread::removed, this,
                [this](const QString &path) { outcomes.append(qMakePair(path, 0)); });
        connect(remover, &BigFileRemoverThread::error, this,
                [this](const QString &path, int code) { outcomes.append(qMakePair(path, code)); });
        const auto noteThread = [record = emitters] { record->add(QThread::currentThread()); };
        connect(remover, &BigFileRemoverThread::removed, this, noteThread, Qt::DirectConnection);
        connect(remover, &BigFileRemoverThread::error, this, noteThread, Qt::DirectConnection);
    }

    QList<Outcome> outcomes;
    const std::shared_ptr<Emitters> emitters = std::make_shared<Emitters>();
};

void writeFile(const QString &path, const QByteArray &content = "data")
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class TestBigFileRemoverThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        Platform::ProgramIdentity::apply();
        QVERIFY(m_folder.isValid());
    }

    void resultCodes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("deadNameLeft");

        QTest::newRow("file") << "file" << 0 << false;
        QTest::newRow("empty folder") << "empty folder" << 0 << false;
        // Contents are never removed: the folder stays under its ".DEAD" name.
        QTest::newRow("folder with contents") << "full folder" << 2 << true;
        QTest::newRow("missing") << "missing" << 1 << false;
        QTest::newRow("empty path") << "empty path" << 1 << false;
        // Linux unlinks read-only and open files alike.
        QTest::newRow("read-only file") << "read-only" << 0 << false;
        QTest::newRow("open file") << "open" << 0 << false;
        // The rename is refused; the file goes under its own name and the
        // existing ".DEAD" file is left as it was.
        QTest::newRow(".DEAD name taken") << "dead taken" << 0 << true;
    }

    void resultCodes()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QFETCH(bool, deadNameLeft);
        const QString path = kind == QLatin1String("empty path")
                                 ? QString()
                                 : m_folder.filePath(QString(QTest::currentDataTag()) + ".bin");
        const QString dead = path + QStringLiteral(".DEAD");
        QFile held(path);
        if (kind == QLatin1String("file") || kind == QLatin1String("dead taken")
            || kind == QLatin1String("open")) {
            writeFile(path);
        } else if (kind == QLatin1String("read-only")) {
            writeFile(path);
            QFile::setPermissions(path, QFile::ReadOwner);
        } else if (kind == QLatin1String("empty folder")) {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == QLatin1String("full folder")) {
            QVERIFY(QDir().mkdir(path));
            writeFile(path + QStringLiteral("/inner"));
        }
        if (kind == QLatin1String("dead taken"))
            writeFile(dead, "older");
        if (kind == QLatin1String("open"))
            QVERIFY(held.open(QIODevice::ReadOnly));

        Reports reports;
        BigFileRemoverThread::instance()->add(path);
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes, QList<Outcome>{qMakePair(path, code)}, 30000);
        if (code != 1)
            QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(QFileInfo::exists(dead), deadNameLeft);
        if (kind == QLatin1String("full folder"))
            QVERIFY(QFile::exists(dead + QStringLiteral("/inner")));
        if (kind == QLatin1String("dead taken")) {
            QFile older(dead);
            QVERIFY(older.open(QIODevice::ReadOnly));
            QCOMPARE(older.readAll(), QByteArray("older"));
        }
    }

    // A name the remover gave already is removed as it stands: moved on to
    // a ".DEAD.DEAD" name, a kill in that pass would leave it for good.
    void deadNameRemovedAsItStands_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<int>("code");
        QTest::newRow("file") << "left.bin.DEAD" << false << 0;
        QTest::newRow("file of an earlier version") << "older.bin.DEAD.DEAD" << false << 0;
        // It cannot go, and stays under its own name.
        QTest::newRow("folder with contents") << "full.DEAD" << true << 2;
    }

    void deadNameRemovedAsItStands()
    {
        QFETCH(QString, name);
        QFETCH(bool, folder);
        QFETCH(int, code);
        const QString path = m_folder.filePath(name);
        if (folder) {
            QVERIFY(QDir().mkdir(path));
            writeFile(path + QStringLiteral("/inner"));
        } else {
            writeFile(path);
        }
        LogCapture log;
        Reports reports;
        BigFileRemoverThread::instance()->add(path);
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes, QList<Outcome>{qMakePair(path, code)}, 30000);
        QVERIFY(log.leveledMessages(QStringLiteral("BigFileRemoverThread"))
                    .contains(QStringLiteral("TRACE Removing file %1").arg(path)));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".DEAD")));
        QCOMPARE(QFileInfo::exists(path), folder);
        if (folder)
            QVERIFY(QFile::exists(path + QStringLiteral("/inner")));
    }

    // What a kill left of a path under the remover's names is queued: files
    // only, never a link nor the path itself.
    void deadNamesOfAPath()
    {
        const QString path = m_folder.filePath(QStringLiteral("setup.exe"));
        QCOMPARE(BigFileRemoverThread::deadNames(path), (QStringList{path + ".DEAD", path + ".DEAD.DEAD"}));
        writeFile(path);
        writeFile(path + ".DEAD");
        writeFile(path + ".DEAD.DEAD");
        const QString other = m_folder.filePath(QStringLiteral("other.bin"));
        const QString target = m_folder.filePath(QStringLiteral("target.bin"));
        writeFile(target);
        QVERIFY(QFile::link(target, other + ".DEAD"));
        const QString folder = m_folder.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkdir(folder + ".DEAD"));
        LogCapture log;
        Reports reports;
        BigFileRemoverThread *remover = BigFileRemoverThread::instance();
        remover->addDeadNames(path, m_folder.path());
        remover->addDeadNames(other, m_folder.path());
        remover->addDeadNames(folder, m_folder.path());
        // Logged as they are queued.
        const QStringList added = log.leveledMessages(QStringLiteral("BigFileRemoverThread")).filter("added file");
        QCOMPARE(added, (QStringList{"DEBUG added file " + path + ".DEAD", "DEBUG added file " + path + ".DEAD.DEAD"}));
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes.size(), 2, 30000);
        QVERIFY(reports.outcomes.contains(qMakePair(path + ".DEAD", 0)));
        QVERIFY(reports.outcomes.contains(qMakePair(path + ".DEAD.DEAD", 0)));
        QVERIFY(QFile::exists(path));
        QVERIFY(QFileInfo(other + ".DEAD").isSymLink());
        QVERIFY(QFile::exists(target));
        QVERIFY(QFileInfo(folder + ".DEAD").isDir());
    }

    // Below a root, a link in place of any folder on the way to a path
    // removes nothing: the files there are someone else's, whatever their
    // names. Real folders on the way are no hindrance.
    void linkOnTheWay_data()
    {
        QTest::addColumn<QString>("linked"); // the folder made a link, below the root
        QTest::addColumn<bool>("deadNames");
        QTest::newRow("no link") << QString() << false;
        QTest::newRow("link in place of the game's folder") << "game" << false;
        QTest::newRow("link in place of a folder inside it") << "game/data" << false;
        QTest::newRow("dead names, link in place of the game's folder") << "game" << true;
        QTest::newRow("dead names, link in place of a folder inside it") << "game/data" << true;
    }

    void linkOnTheWay()
    {
        QFETCH(QString, linked);
        QFETCH(bool, deadNames);
        QTemporaryDir root;
        QTemporaryDir users;
        QVERIFY(root.isValid() && users.isValid());
        const QString path = root.filePath(QStringLiteral("game/data/pack.bin"));
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("game/data"))));
        const QString name = deadNames ? QStringLiteral("pack.bin.DEAD") : QStringLiteral("pack.bin");
        QString usersFile = users.filePath(name);
        if (linked.isEmpty()) {
            usersFile = root.filePath(QStringLiteral("game/data/") + name);
        } else {
            // The user's folder holds what the link's place would.
            const QString inUsers = linked == QLatin1String("game") ? QStringLiteral("data/") : QString();
            QVERIFY(QDir().mkpath(users.filePath(inUsers.isEmpty() ? QStringLiteral(".") : inUsers)));
            usersFile = users.filePath(inUsers + name);
            QVERIFY(QDir(root.filePath(linked)).removeRecursively());
            QVERIFY(QFile::link(users.path(), root.filePath(linked)));
        }
        writeFile(usersFile, "the user's own");
        LogCapture log;
        Reports reports;
        const auto lines = [&log] { return log.leveledMessages(QStringLiteral("BigFileRemoverThread")); };
        BigFileRemoverThread *remover = BigFileRemoverThread::instance();
        if (deadNames)
            remover->addDeadNames(path, root.path());
        else
            remover->add(QStringList{path}, root.path());
        // Whatever was queued is handled once a pass finds the queue empty.
        const int seen = lines().size();
        QTRY_VERIFY_WITH_TIMEOUT(lines().mid(seen).contains(QStringLiteral("DEBUG processQueue size=0")), 30000);
        const QString added = deadNames ? path + QStringLiteral(".DEAD") : path;
        QList<Outcome> expected;
        if (!deadNames || linked.isEmpty())
            expected.append(qMakePair(added, linked.isEmpty() ? 0 : 2));
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes, expected, 30000);
        QCOMPARE(QFileInfo::exists(usersFile), !linked.isEmpty());
        if (linked.isEmpty())
            return;
        QFile kept(usersFile);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("the user's own"));
        QVERIFY(!QFileInfo::exists(usersFile + QStringLiteral(".DEAD")));
        QVERIFY2(!log.leveledMessages(QStringLiteral("BigFileRemoverThread")).filter("Not removing").isEmpty(),
                 qPrintable(log.messages().join('\n')));
    }

    // A batch is handled newest first, from the worker thread.
    void batchNewestFirstFromTheWorker()
    {
        const QString first = m_folder.filePath(QStringLiteral("first"));
        const QString second = m_folder.filePath(QStringLiteral("second"));
        writeFile(first);
        writeFile(second);
        Reports reports;
        BigFileRemoverThread::instance()->add(first);
        BigFileRemoverThread::instance()->add(second);
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes.size(), 2, 30000);
        QCOMPARE(reports.outcomes, (QList<Outcome>{qMakePair(second, 0), qMakePair(first, 0)}));
        // The direct connection runs after the queued one has been posted.
        QTRY_COMPARE_WITH_TIMEOUT(
            reports.emitters->threads(),
            (QList<QThread *>{BigFileRemoverThread::instance(), BigFileRemoverThread::instance()}), 30000);
        QVERIFY(!reports.emitters->threads().contains(QThread::currentThread()));
    }

    // A group is handled in its own order, each path only once those before
    // it are gone: one that cannot be removed keeps the rest of its group.
    void groupInOrderKeptByWhatStays()
    {
        const QString data = m_folder.filePath(QStringLiteral("group-data"));
        const QString stays = m_folder.filePath(QStringLiteral("group-stays"));
        const QString later = m_folder.filePath(QStringLiteral("group-later"));
        const QString record = m_folder.filePath(QStringLiteral("group-record"));
        for (const QString &path : {data, later, record})
            writeFile(path);
        QVERIFY(QDir().mkdir(stays));
        writeFile(stays + QStringLiteral("/inner"));
        Reports reports;
        BigFileRemoverThread::instance()->add(QStringList{data, stays, later, record});
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes.size(), 4, 30000);
        QCOMPARE(reports.outcomes, (QList<Outcome>{qMakePair(data, 0), qMakePair(stays, 2), qMakePair(later, 2),
                                                   qMakePair(record, 2)}));
        QVERIFY(!QFileInfo::exists(data));
        QVERIFY(QFileInfo::exists(later));
        QVERIFY(QFileInfo::exists(record));

        reports.outcomes.clear();
        BigFileRemoverThread::instance()->add(QStringList{later, record});
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes, (QList<Outcome>{qMakePair(later, 0), qMakePair(record, 0)}),
                                  30000);
    }

    void sameFileTwiceInOneBatch()
    {
        const QString path = m_folder.filePath(QStringLiteral("twice"));
        writeFile(path);
        Reports reports;
        BigFileRemoverThread::instance()->add(path);
        BigFileRemoverThread::instance()->add(path);
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes.size(), 2, 30000);
        QCOMPARE(reports.outcomes, (QList<Outcome>{qMakePair(path, 0), qMakePair(path, 1)}));
    }

    // A folder that could not be removed stays under its ".DEAD" name, so the
    // same path added again is reported as missing.
    void failedFolderAddedAgain()
    {
        const QString path = m_folder.filePath(QStringLiteral("kept"));
        QVERIFY(QDir().mkdir(path));
        writeFile(path + QStringLiteral("/inner"));
        LogCapture log;
        Reports reports;
        BigFileRemoverThread::instance()->add(path);
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes, QList<Outcome>{qMakePair(path, 2)}, 30000);
        QVERIFY(log.leveledMessages(QStringLiteral("BigFileRemoverThread"))
                    .contains(QStringLiteral("ERROR Failed to remove directory %1.DEAD").arg(path)));
        BigFileRemoverThread::instance()->add(path);
        QTRY_COMPARE_WITH_TIMEOUT(reports.outcomes, (QList<Outcome>{qMakePair(path, 2), qMakePair(path, 1)}), 30000);
    }

    void idleTicksReportNothing()
    {
        LogCapture log;
        Reports reports;
        const auto lines = [&log] { return log.leveledMessages(QStringLiteral("BigFileRemoverThread")); };
        QTRY_VERIFY_WITH_TIMEOUT(lines().count(QStringLiteral("DEBUG processQueue size=0")) >= 2, 30000);
        QVERIFY(lines().count(QStringLiteral("DEBUG processQueue")) >= 2);
        QCoreApplication::processEvents();
        QVERIFY(reports.outcomes.isEmpty());
    }

private:
    QTemporaryDir m_folder;
};

QTEST_MAIN(TestBigFileRemoverThread)
#include "tst_bigfileremoverthread.moc"
