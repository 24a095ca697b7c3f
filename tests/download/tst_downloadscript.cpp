/*
 * Runs scripts in a page against a download, its state machine and the repository, and checks what
 * the scripts get back. Before each test init() makes a new page and a started download and
 * exposes the download as "download"; evaluate() then runs a script and returns its last value as
 * a QVariant. C++ code moves the download or emits its signals between scripts, so both sides work
 * on the same live objects. The repository outlasts the tests, so the one that files a download
 * there takes it out again.
 */
#include "download/DownloadRepository.h"
#include "download/State.h"
#include "platform/ProgramIdentity.h"
#include "support/desktop/ScriptPage.h"
#include "support/download/ScriptedDownload.h"

#include <QtTest>

#include <memory>

// The page reaches downloads through the script bridge: these tests call the
// state machine's script interface and the download's queries from a real
// page, by the names the page uses.
class TestDownloadScript : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    // Runs before each data row too, so no row sees properties or states that another one has
    // changed.
    void init()
    {
        m_page = std::make_unique<TestSupport::ScriptPage>();
        m_download = std::make_unique<ScriptedDownload>();
        // The page's queries need an active state, so the start is awaited before the download is
        // handed over.
        QVERIFY(waitUntilStarted(*m_download));
        m_page->expose(QStringLiteral("download"), m_download.get());
    }

    void cleanup()
    {
        // The page goes first, while the download it refers to still exists.
        m_page.reset();
        m_download.reset();
    }

    void queriesAnswerByName_data()
    {
        // An empty state asks for a download that has not entered its first state. The type of the
        // expected value decides how the answer is compared.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("configuration names") << "downloading"
            << "download.currentConfiguration().map(function (s) { return s.identifier; }).join()"
            << QVariant(QStringLiteral("downloading"));
        QTest::newRow("empty configuration before a state") << ""
            << "download.currentConfiguration().length" << QVariant(0);
        QTest::newRow("isStarted") << "paused" << "download.isStarted()" << QVariant(true);
        QTest::newRow("isDownloading") << "downloading" << "download.isDownloading()" << QVariant(true);
        QTest::newRow("isPaused") << "paused" << "download.isPaused()" << QVariant(true);
        QTest::newRow("isDownloaded") << "downloaded" << "download.isDownloaded()" << QVariant(true);
        QTest::newRow("isFailed") << "failed" << "download.isFailed()" << QVariant(true);
        QTest::newRow("not started while starting") << "tryStart" << "download.isStarted()" << QVariant(false);
        // typeof binds tighter than +, so this joins "number" and the value 0 to "number0". It
        // shows that the type reaches the script as a plain number.
        QTest::newRow("type is a number") << "started"
            << "typeof download.getDownloadType() + download.getDownloadType()"
            << QVariant(QStringLiteral("number0"));
        QTest::newRow("initDownload") << "started" << "download.initDownload()" << QVariant(true);
        QTest::newRow("getP2PRatio") << "started" << "download.getP2PRatio()" << QVariant(0.0);
        // The strict === demands the same type and value from the short and the long name.
        QTest::newRow("getBps") << "started" << "download.getBps() === download.getBytesPerSecond()"
                                << QVariant(true);
        QTest::newRow("getDownloaded") << "started"
            << "download.getDownloaded() === download.getDownloadedBytes()" << QVariant(true);
        // No pause answer is set on this download, so the machine stays in "tryPause" and the
        // reason and the state's name join to "FrontEndtryPause".
        QTest::newRow("pause reason") << "downloading"
            << "download.pause('FrontEnd'); download.getPauseReason() + download.currentConfiguration()[0].identifier"
            << QVariant(QStringLiteral("FrontEndtryPause"));
        // Unlike the identifier of a state, the one of a download can be written by script.
        QTest::newRow("identifier property") << "started"
            << "download.identifier = 'game1'; download.getIdentifier()" << QVariant(QStringLiteral("game1"));
        QTest::newRow("destFileName") << "started"
            << "download.setDestFileName('setup.exe'); download.getDownloadFileName() + download.destFileName"
            << QVariant(QStringLiteral("setup.exesetup.exe"));
        QTest::newRow("override existing") << "started"
            << "download.setOverrideExisting(true); download.getOverrideExisting()" << QVariant(true);
        // 0 + 0 gives 0; a name the page does not know would turn the sum into NaN.
        QTest::newRow("size") << "started" << "download.getSize() + download.size" << QVariant(0);
        QTest::newRow("url") << "started" << "download.setUrl('http://a/b'); download.url"
                             << QVariant(QStringLiteral("http://a/b"));
    }

    void queriesAnswerByName()
    {
        QFETCH(QString, state);
        QFETCH(QString, script);
        QFETCH(QVariant, expected);
        if (state.isEmpty()) {
            // A download whose machine has not yet entered its first state.
            auto fresh = std::make_unique<ScriptedDownload>();
            // Takes over the name "download" from the started one that init() exposed. The script
            // runs without a wait, before the queued start is carried out.
            m_page->expose(QStringLiteral("download"), fresh.get());
            QCOMPARE(evaluate(script).toInt(), expected.toInt());
            return;
        }
        m_download->moveTo(state);
        const QVariant answer = evaluate(script);
        // An invalid answer would convert to false or 0 and so pass the rows that expect these.
        // The script is printed to show which row failed.
        QVERIFY2(answer.isValid(), qPrintable(script));
        // Script numbers are floating point, so expected integers such as 0 are compared as
        // doubles as well.
        if (expected.type() == QVariant::String)
            QCOMPARE(answer.toString(), expected.toString());
        else if (expected.type() == QVariant::Bool)
            QCOMPARE(answer.toBool(), expected.toBool());
        else
            QCOMPARE(answer.toDouble(), expected.toDouble());
    }

    void identifierCannotBeWrittenByScript()
    {
        // The write is ignored without an error: the script goes on, and both the property and the
        // getter still give "started", the state that init() waited for.
        const QString answer = evaluate(QStringLiteral(
            "var s = download.currentConfiguration()[0]; s.identifier = 'x'; s.identifier + '/' + s.getIdentifier()"))
                                   .toString();
        QCOMPARE(answer, QStringLiteral("started/started"));
    }

    void scriptBuildsAndRewiresStates()
    {
        m_download->moveTo(QStringLiteral("downloading"));
        // A script state reached from "downloading" on one of the download's
        // signals that the machine itself ignores there.
        QCOMPARE(evaluate(QStringLiteral(
                     "var here = download.currentConfiguration()[0];"
                     "var side = download.newState('side');"
                     "here.addTransition(download, 'initialized()', side);"
                     "side.getIdentifier()")).toString(),
                 QStringLiteral("side"));
        // The transition is taken during the emit, so the next script already finds "side" active.
        emit m_download->initialized();
        QCOMPARE(evaluate(QStringLiteral(
                     "download.currentConfiguration().map(function (s) { return s.identifier; }).join()"))
                     .toString(),
                 QStringLiteral("side"));
        QVERIFY(!m_download->isDownloading());
    }

    void scriptRemovesTransitions()
    {
        auto *downloading = qobject_cast<State *>(m_download->registeredStates().value(QStringLiteral("downloading")));
        // The download's own transitions are counted first, so the checks hold however many there
        // are.
        const int before = downloading->transitions().size();
        // Stored on window so that the later scripts can still reach both states.
        evaluate(QStringLiteral(
            "window.side = download.newState('side');"
            "window.later = download.newFinalState('later', side);"));
        // The download's own "downloading" state, handed to the page.
        m_page->expose(QStringLiteral("downloadingState"), downloading);
        // Two equal signal transitions and one without a signal. The machine is in "started", not
        // here, so none of them is taken.
        evaluate(QStringLiteral(
            "downloadingState.addTransition(download, 'initialized()', side);"
            "downloadingState.addTransition(download, 'initialized()', side);"
            "downloadingState.addTransition(side);"));
        QCOMPARE(downloading->transitions().size(), before + 3);
        // The blank in "initialized( )" is normalised away, and one call removes both equal
        // transitions: before + 3 becomes before + 1. The one without a signal is left for the
        // next call.
        evaluate(QStringLiteral("downloadingState.removeTransition(download, 'initialized( )', side);"));
        QCOMPARE(downloading->transitions().size(), before + 1);
        evaluate(QStringLiteral("downloadingState.removeTransition(side);"));
        QCOMPARE(downloading->transitions().size(), before);

        // A final state made with a State as parent sits inside it.
        QObject *later = m_download->registeredStates().value(QStringLiteral("later"));
        QCOMPARE(later->parent(), m_download->registeredStates().value(QStringLiteral("side")));
    }

    void repositoryAnswersThePage()
    {
        DownloadRepository *repository = DownloadRepository::instance();
        m_page->expose(QStringLiteral("DownloadRepository"), repository);
        // Connected before the download is created, because added() is emitted during the
        // creation.
        evaluate(QStringLiteral(
            "window.seen = [];"
            "DownloadRepository.added.connect(function (d) { seen.push('added ' + d.getIdentifier()); });"
            "DownloadRepository.started.connect(function (d) { seen.push('started ' + d.identifier); });"
            "DownloadRepository.paused.connect(function (d) { seen.push('paused ' + d.getPauseReason()); });"
            "DownloadRepository.pausedAll.connect(function () { seen.push('pausedAll'); });"));
        auto *download = repository->createDownload<ScriptedDownload>(QStringLiteral("http://127.0.0.1/g"),
                                                                      QStringLiteral("game7"));
        QVERIFY(download);
        download->onTryPause = [download] { emit download->downloadPaused(); };
        QVERIFY(waitUntilStarted(*download));
        download->moveTo(QStringLiteral("downloading"));
        evaluate(QStringLiteral("DownloadRepository.pauseAll();"));
        // The pause had an empty reason, so "TrayMenu" resumes nothing; what counts here is that
        // the page gets a number.
        const QString resumed = evaluate(QStringLiteral("typeof DownloadRepository.resumeAll('TrayMenu')")).toString();
        const QString seen = evaluate(QStringLiteral("seen.join('|')")).toString();
        // Taken out before the comparisons, since a failed QCOMPARE returns at once and would
        // leave the download filed.
        delete repository->remove(QStringLiteral("game7"));
        // The entry "paused " ends in a blank because the reason is empty. pausedAll() comes after
        // the pause of the single download.
        QCOMPARE(seen, QStringLiteral("added game7|started game7|paused |pausedAll"));
        QCOMPARE(resumed, QStringLiteral("number"));
    }

private:
    QVariant evaluate(const QString &script) { return m_page->evaluate(script); }

    // Filled by init() and emptied by cleanup(). Left to the destructor, the download would go
    // before the page, as members are destroyed in reverse order.
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    std::unique_ptr<ScriptedDownload> m_download;
};

QTEST_MAIN(TestDownloadScript)
#include "tst_downloadscript.moc"
