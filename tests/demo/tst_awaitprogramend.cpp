#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// From the end of the last process of the program to the wait's return.
constexpr int kLatestReturnMs = 3000;
constexpr int kProcessMs = 60000;

QString script()
{
    return QStringLiteral(VLX_SOURCE_DIR "/scripts/await-program-end");
}

} // namespace

// scripts/await-program-end, with which scripts/run waits for the client
// that the launcher starts detached: it waits while a process runs the
// program, returns within a few seconds of the end of the last one, at once
// when none runs, and leaves a copy of the program elsewhere alone. With
// --terminate it asks the processes to end first. The program is a copy of
// sleep of the test's own, run from a folder of its own.
class TestAwaitProgramEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("other")));
        for (const QString &copy : {program(), otherCopy()}) {
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), copy));
            QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
        }
    }

    void returnsSoonAfterTheEnd_data()
    {
        QTest::addColumn<int>("processes");  // of the program, ended one after the other
        QTest::addColumn<bool>("otherCopyRuns");
        QTest::addColumn<bool>("terminate");
        QTest::newRow("none runs") << 0 << false << false;
        QTest::newRow("one ends") << 1 << false << false;
        QTest::newRow("two end one after the other") << 2 << false << false;
        QTest::newRow("a copy elsewhere goes on") << 1 << true << false;
        QTest::newRow("asked to end") << 2 << false << true;
    }
    void returnsSoonAfterTheEnd()
    {
        QFETCH(int, processes);
        QFETCH(bool, otherCopyRuns);
        QFETCH(bool, terminate);
        std::vector<std::unique_ptr<QProcess>> running;
        for (int i = 0; i < processes; ++i)
            running.push_back(startSleeping(program()));
        const std::unique_ptr<QProcess> other = otherCopyRuns ? startSleeping(otherCopy()) : nullptr;

        QProcess wait;
        wait.setProcessChannelMode(QProcess::ForwardedChannels);
        wait.start(script(), terminate ? QStringList{QStringLiteral("--terminate"), program()} : QStringList{program()});
        QVERIFY(wait.waitForStarted(kProcessMs));
        QElapsedTimer sinceEnd;
        if (terminate) {
            for (const std::unique_ptr<QProcess> &process : running) {
                QVERIFY(process->waitForFinished(kProcessMs));
                QCOMPARE(process->exitStatus(), QProcess::CrashExit);
            }
            sinceEnd.start();
        } else {
            for (const std::unique_ptr<QProcess> &process : running) {
                // Not before the last one has ended.
                QVERIFY(!wait.waitForFinished(1000));
                process->kill();
                QVERIFY(process->waitForFinished(kProcessMs));
            }
            sinceEnd.start();
        }
        QVERIFY(wait.waitForFinished(kProcessMs));
        QCOMPARE(wait.exitStatus(), QProcess::NormalExit);
        QCOMPARE(wait.exitCode(), 0);
        QVERIFY2(sinceEnd.elapsed() < kLatestReturnMs, qPrintable(QString::number(sinceEnd.elapsed())));
        if (other) {
            QCOMPARE(other->state(), QProcess::Running);
            other->kill();
            QVERIFY(other->waitForFinished(kProcessMs));
        }
    }

private:
    QString program() const { return m_dir.filePath(QStringLiteral("vlx_client")); }
    QString otherCopy() const { return m_dir.filePath(QStringLiteral("other/vlx_client")); }

    static std::unique_ptr<QProcess> startSleeping(const QString &path)
    {
        auto process = std::make_unique<QProcess>();
        process->start(path, {QStringLiteral("600")});
        if (!process->waitForStarted(kProcessMs))
            QTest::qFail("the program did not start", __FILE__, __LINE__);
        return process;
    }

    QTemporaryDir m_dir;
};

QTEST_MAIN(TestAwaitProgramEnd)
#include "tst_awaitprogramend.moc"
