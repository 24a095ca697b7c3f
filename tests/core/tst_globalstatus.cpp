/*
 * Checks the registry of activities behind GlobalStatus::instance(): its ids, its change signal,
 * the mean progress and the status text. All tests share this one registry, so add() notes each id
 * it is given, and cleanup(), which Qt Test runs after every test and data row, removes those
 * entries again. Ids go on counting from one test to the next, which is why their start at zero is
 * checked in a child program. Errors for unknown ids show only in the log, read through
 * LogCapture.
 */
#include "core/GlobalStatus.h"
#include "platform/ProgramIdentity.h"
#include "support/base/TestPrograms.h"
#include "support/locale/MapTranslator.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <string>
#include <vector>

using Kinds = std::vector<std::string>;
// Data columns and QFETCH carry only types known to Qt's meta-type system.
Q_DECLARE_METATYPE(Kinds)

class TestGlobalStatus : public QObject
{
    Q_OBJECT

private:
    GlobalStatus &status() { return GlobalStatus::instance(); }
    // Tests add entries through this helper so that cleanup() finds them. An entry added past it
    // must be put into m_added by hand, or it stays for the next test.
    qint64 add(const std::string &type)
    {
        const qint64 id = status().addProcess(type);
        m_added.push_back(id);
        return id;
    }

    std::vector<qint64> m_added;

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    // The registry is process-wide: every test takes out what it put in.
    void cleanup()
    {
        // Some of these ids were already removed by their test. That does no harm: removing an
        // unknown id logs an error and changes nothing.
        for (qint64 id : m_added)
            status().removeProcess(id);
        m_added.clear();
        QCOMPARE(status().getStatus(), 0.0f);
    }

    void emptyRegistryAnswersNothing()
    {
        QCOMPARE(status().getStatus(), 0.0f);
        QCOMPARE(status().getText(), std::string());
        QVERIFY(!status().hasProcess("Download"));
        QVERIFY(!status().hasProcess("Install"));
        QVERIFY(!status().hasProcess(""));
    }

    void idsOfARunCountFromZero()
    {
        // A new program has a registry that no other test has touched, so the expected ids do not
        // depend on which tests ran before.
        const ProcessFixtures::ProgramRun child =
            ProcessFixtures::runToEnd(TestSupport::TestPrograms::path(QStringLiteral("globalstatus_ids")), QStringList());
        QVERIFY(child.finished);
        QCOMPARE(child.exitCode, 0);
        // Removing the first does not free its id; none of them is the "none" value.
        QCOMPARE(child.output.trimmed(), QByteArray("0 1 2"));
        QCOMPARE(GlobalStatus::NoProcess, qint64(-1));
    }

    void noneValueNamesNoActivity()
    {
        // A real entry is present so that a call wrongly applied to it would show, as progress 0.5
        // or as a missing "Install". The spy comes after it and does not count its signal.
        add("Install");
        QSignalSpy changed(&status(), &GlobalStatus::stateChanged);
        LogCapture log;
        status().updateStatus(GlobalStatus::NoProcess, 0.5f);
        status().removeProcess(GlobalStatus::NoProcess);
        QCOMPARE(changed.count(), 0);
        QVERIFY(status().hasProcess("Install"));
        QCOMPARE(status().getStatus(), 0.0f);
        QVERIFY(log.contains("ERROR", "FAIL! Update on a nonexistent process"));
        QVERIFY(log.contains("ERROR", "FAIL! Remove a nonexistent process"));
    }

    void idsAreNeverReused()
    {
        const qint64 first = add("Download");
        status().removeProcess(first);
        const qint64 second = add("Download");
        // Greater, not just different: the counter moves on even when the removed entry was the
        // newest.
        QVERIFY(second > first);
    }

    void eachChangeSignalsOnceBeforeReturning()
    {
        QSignalSpy changed(&status(), &GlobalStatus::stateChanged);
        // A listener runs inside the call: it sees the registry as already changed.
        std::vector<bool> seenInstall;
        const auto connection = connect(&status(), &GlobalStatus::stateChanged, this,
                                        [&] { seenInstall.push_back(status().hasProcess("Install")); });

        const qint64 id = add("Install");
        QCOMPARE(changed.count(), 1);
        status().updateStatus(id, 0.25f);
        QCOMPARE(changed.count(), 2);
        // The same value again is a change all the same.
        status().updateStatus(id, 0.25f);
        QCOMPARE(changed.count(), 3);
        status().removeProcess(id);
        QCOMPARE(changed.count(), 4);
        // The lambda refers to a local vector, while the registry and this object live on. Signals
        // of later tests would otherwise still call it.
        disconnect(connection);

        // One value for each of the four signals: the add and both updates find "Install", and the
        // removal already finds it gone.
        QCOMPARE(seenInstall, (std::vector<bool>{true, true, true, false}));
    }

    void unknownIdChangesNothing()
    {
        // The id is used up before the spy and the log capture start, so they see only the two
        // calls made with the stale id.
        const qint64 id = add("Download");
        status().updateStatus(id, 0.5f);
        status().removeProcess(id);

        QSignalSpy changed(&status(), &GlobalStatus::stateChanged);
        LogCapture log;
        status().removeProcess(id);
        status().updateStatus(id, 0.9f);
        QCOMPARE(changed.count(), 0);
        QVERIFY(log.contains("ERROR", "FAIL! Remove a nonexistent process"));
        QVERIFY(log.contains("ERROR", "FAIL! Update on a nonexistent process"));
        QCOMPARE(status().getStatus(), 0.0f);
        QVERIFY(!status().hasProcess("Download"));
    }

    void kindsAreComparedExactly()
    {
        add("Install");
        QVERIFY(status().hasProcess("Install"));
        QVERIFY(!status().hasProcess("install"));
        QVERIFY(!status().hasProcess("Install "));
        QVERIFY(!status().hasProcess("Download"));
    }

    void meanProgress_data()
    {
        QTest::addColumn<QList<float>>("progress");
        QTest::addColumn<float>("mean");
        QTest::newRow("one fresh entry") << QList<float>{0.0f} << 0.0f;
        QTest::newRow("half and whole") << QList<float>{0.5f, 1.0f} << 0.75f;
        // Values are not clamped: (1.5 - 1.0) / 2 is 0.25, while limiting them to 0..1 first would
        // give 0.5.
        QTest::newRow("out of range kept") << QList<float>{1.5f, -1.0f} << 0.25f;
        QTest::newRow("three") << QList<float>{0.25f, 0.5f, 0.0f} << 0.25f;
    }

    void meanProgress()
    {
        QFETCH(QList<float>, progress);
        QFETCH(float, mean);
        // Every value gets an entry of its own, so the mean is taken over as many entries as the
        // row has numbers.
        for (float value : progress)
            status().updateStatus(add("Download"), value);
        QCOMPARE(status().getStatus(), mean);
    }

    // A waiting activity (a download filed but paused) keeps its progress
    // and is neither counted nor shown until it runs again.
    void waitingActivitiesAreNotShown()
    {
        const qint64 running = add("Download");
        status().updateStatus(running, 0.5f);
        // The second argument files the entry as waiting. This call goes past add(), so its id is
        // put into m_added here for cleanup().
        const qint64 waiting = m_added.emplace_back(status().addProcess("Download", false));
        status().updateStatus(waiting, 1.0f);
        QCOMPARE(status().getText(), std::string("Download"));
        // Counting the waiting entry, which stands at 1.0, would give 0.75 here.
        QCOMPARE(status().getStatus(), 0.5f);
        QVERIFY(status().hasProcess("Download"));

        QSignalSpy changes(&status(), &GlobalStatus::stateChanged);
        status().setRunning(waiting, true);
        // Setting the state an entry already has is no change, and NoProcess names no entry, so
        // only the first of the three calls signals. updateStatus() differs: it signals even for
        // an equal value.
        status().setRunning(waiting, true);
        status().setRunning(GlobalStatus::NoProcess, false);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(status().getText(), std::string("2 Download_plural"));
        // The progress set while waiting was kept: (0.5 + 1.0) / 2 is 0.75.
        QCOMPARE(status().getStatus(), 0.75f);

        // Both entries are still filed, but with none running the text and the progress are those
        // of an empty registry.
        status().setRunning(running, false);
        status().setRunning(waiting, false);
        QCOMPARE(status().getText(), std::string());
        QCOMPARE(status().getStatus(), 0.0f);
    }

    void statusText_data()
    {
        QTest::addColumn<Kinds>("kinds");
        QTest::addColumn<bool>("translated");
        QTest::addColumn<QString>("text");

        QTest::newRow("none") << Kinds{} << true << QString();
        QTest::newRow("one download, untranslated") << Kinds{"Download"} << false << "Download";
        QTest::newRow("one download") << Kinds{"Download"} << true << QString::fromUtf8("Téléchargement");
        // Several entries of one kind give their count and the key "<kind>_plural". Without a
        // translation the key itself is shown.
        QTest::newRow("three downloads, untranslated")
            << Kinds{"Download", "Download", "Download"} << false << "3 Download_plural";
        QTest::newRow("three downloads")
            << Kinds{"Download", "Download", "Download"} << true << QString::fromUtf8("3 Téléchargements");
        // As soon as two kinds are mixed, the text is the total count with the key "Processes",
        // whatever the share of each kind.
        QTest::newRow("mixed kinds, untranslated")
            << Kinds{"Download", "Install", "Download"} << false << "3 Processes";
        QTest::newRow("mixed kinds") << Kinds{"Download", "Install", "Download"} << true
                                     << QString::fromUtf8("3 Tâches");
        QTest::newRow("two installs") << Kinds{"Install", "Install"} << true << "2 Installations";
        // The translator knows "Patch" only in the context "QObject", so the text stays as it is.
        QTest::newRow("other kind") << Kinds{"Patch"} << true << "Patch";
        QTest::newRow("other kind plural") << Kinds{"Patch", "Patch"} << true << "2 Patch_plural";
        // Kinds are compared exactly, so these two entries count as mixed and do not become "2
        // Install_plural".
        QTest::newRow("case makes another kind") << Kinds{"Install", "install"} << false << "2 Processes";
    }

    void statusText()
    {
        QFETCH(Kinds, kinds);
        QFETCH(bool, translated);
        QFETCH(QString, text);

        MapTranslator translator;
        translator.add("GlobalStatus", "Download", QString::fromUtf8("Téléchargement"));
        translator.add("GlobalStatus", "Download_plural", QString::fromUtf8("Téléchargements"));
        translator.add("GlobalStatus", "Install_plural", "Installations");
        translator.add("GlobalStatus", "Processes", QString::fromUtf8("Tâches"));
        // Another context's texts are not the registry's.
        translator.add("QObject", "Patch", "Correctif");
        if (translated)
            QCoreApplication::installTranslator(&translator);

        for (const std::string &kind : kinds)
            add(kind);
        const std::string result = status().getText();
        // The text was fetched while the translator was installed. Removing one that was never
        // installed has no effect, so the untranslated rows need no case of their own.
        QCoreApplication::removeTranslator(&translator);

        // The text is UTF-8.
        QCOMPARE(QString::fromUtf8(result.data(), int(result.size())), text);
    }
};

QTEST_MAIN(TestGlobalStatus)
#include "tst_globalstatus.moc"
