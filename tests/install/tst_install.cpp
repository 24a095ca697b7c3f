/*
 * Checks the public face of Install: the methods and properties its meta-object lists, its state
 * changes and their names, the web page chosen per state, and what reset leaves behind. Two
 * helpers build a Game in memory, one the way a game list entry is read and one from a variant map
 * with pages. The tests hand Install a bare pointer to that game, which they keep owning, so the
 * game is declared before the install and outlives it. The client is set up once, in a temporary
 * folder, before the first test runs.
 */
#include "catalogue/Game.h"
#include "install/Install.h"
#include "support/client/ClientSetUp.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/logs/LogCapture.h"
#include "utils/Logging.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The display name becomes "Game " plus the identifier, so "alpha" reads back as "Game alpha". The
// game gets no web pages on this route, which the page test uses for its empty case.
std::unique_ptr<Game> gameFromList(const QString &identifier)
{
    StringMultimap entry = TestSupport::minimalGameEntry("Game " + identifier.toStdString());
    entry.add("id", identifier.toStdString());
    auto game = std::make_unique<Game>();
    game->readFromGameList(identifier, entry);
    return game;
}

// The keys of the pages are state names as Install displays them, for example "Downloaded", not
// enumerator names or numbers.
std::unique_ptr<Game> gameWithPages(const QVariantMap &pages)
{
    auto game = std::make_unique<Game>();
    game->readFromVariantMap(QStringLiteral("paged"),
                             {{QStringLiteral("realname"), QStringLiteral("Paged")},
                              {QStringLiteral("webpage_per_state"), pages}});
    return game;
}

// Gives the signatures of one kind in the order the meta-object holds them, which within a kind is
// the order of declaration in the class.
QStringList methodSignatures(const QMetaObject &meta, QMetaMethod::MethodType type)
{
    QStringList signatures;
    // Starting at the offset leaves out what QObject itself declares, such as destroyed() and
    // deleteLater(); only the class's own methods are compared.
    for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
        const QMetaMethod method = meta.method(index);
        if (method.methodType() == type)
            signatures << QString::fromLatin1(method.methodSignature());
    }
    return signatures;
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every other slot, and a failed check here keeps the tests from
    // running at all.
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    }

    // Whole lists are compared, so adding, removing, renaming or reordering a signal, slot,
    // invokable method or property in Install fails here until the list is changed with it. The
    // texts are normalised signatures: no spaces and no argument names.
    void pageInterfaceInDeclaredOrder()
    {
        const QMetaObject &meta = Install::staticMetaObject;
        QCOMPARE(methodSignatures(meta, QMetaMethod::Signal),
                 QStringList({"stateChanged(QObject*,QString,QString)", "installStarted(QObject*)",
                              "installProgress(float)", "installDone(QObject*)", "uninstallDone(QObject*)",
                              "uninstallError(QObject*)", "gameStarted(QObject*)", "gameExited(QObject*)",
                              "downloadProgress(float,int,int)", "downloadStarted(QObject*)",
                              "downloadPaused(QObject*)", "downloadResumed(QObject*)", "downloadDone(QObject*)",
                              "downloadFailed(QObject*,QString)", "requestShowWindow()",
                              "requestWebPage(QObject*,QString)", "error(QString)",
                              "trayMessage(QString,QString,QSystemTrayIcon::MessageIcon,int)", "pending()",
                              "stopPending()"}));
        // A method that can be called with fewer arguments has one entry for each form, which is
        // why onGameExited stands here three times and onDownloadFailed twice.
        QCOMPARE(methodSignatures(meta, QMetaMethod::Slot),
                 QStringList({"onError(QString)", "wibble()", "wobble()", "onGameStarted()",
                              "onGameExited(int,QProcess::ExitStatus)", "onGameExited(int)", "onGameExited()",
                              "onGameRunningError(QProcess::ProcessError)",
                              "onAppMutexError(SystemMutex::SystemMutexError)", "onDownloadStarted()",
                              "onDownloadProgress(float,int,int)", "onDownloadPaused()", "onDownloadResumed()",
                              "onDownloadDone()", "onResumedDownloadFailed()", "onDownloadFailed(QString)",
                              "onDownloadFailed()", "onDownloadAborted()", "onInstallStarted()",
                              "onInstallProgress(float)", "onInstallDone()", "onSetupFileRemoved()",
                              "onSetupFailed()", "onUninstallStateChanged(QProcess::ProcessState)",
                              "onUninstallStarted()", "onUninstallDone(int,QProcess::ExitStatus)",
                              "onUninstError(QProcess::ProcessError)", "onPatchAvailable(bool)",
                              "onPatchingStarted()", "onPatchDownloadProgress(float,int,int)",
                              "onPatchingProgress(float,int)", "onPatchingPaused()", "onPatchingResumed()",
                              "onPatchingDone()", "onPatchingFailed()"}));
        QCOMPARE(methodSignatures(meta, QMetaMethod::Method),
                 QStringList({"requestStartGame()", "install()", "uninstall()", "startDownload()",
                              "resumeDownload()", "pauseDownload()", "startPatch()", "checkForPatches()",
                              "pausePatching()", "serverAvailable()", "isInstalled()", "getIdentifier()",
                              "getName()", "getGameQ()", "installSpaceAvailable()", "downloadSpaceAvailable()",
                              "getStateName()", "getPreviousStateName()", "getDownloadQ()", "getSetupQ()"}));
        // The meta-object lists slots whatever their access, so the public ones are picked out
        // separately: moving another slot into the public section would leave the list above
        // unchanged but fail here.
        QStringList publicSlots;
        for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
            const QMetaMethod method = meta.method(index);
            if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public)
                publicSlots << QString::fromLatin1(method.methodSignature());
        }
        QCOMPARE(publicSlots, QStringList({"onError(QString)", "wibble()", "wobble()"}));

        QStringList properties;
        // The offset skips QObject's objectName. Each property must stay read-only and without a
        // notify signal.
        for (int index = meta.propertyOffset(); index < meta.propertyCount(); ++index) {
            const QMetaProperty property = meta.property(index);
            QVERIFY(!property.isWritable());
            QVERIFY(!property.hasNotifySignal());
            properties << QStringLiteral("%1 %2").arg(property.typeName(), property.name());
        }
        QCOMPARE(properties,
                 QStringList({"QString identifier", "QString name", "QString stateName", "Game* game"}));
        // Counts the enumerators, not the distinct names: the values 0 to 21, of which 0, 6 and 21
        // are all displayed as "None".
        QCOMPARE(meta.enumerator(meta.indexOfEnumerator("State")).keyCount(), 22);
    }

    void constructionAndGetters()
    {
        // The capture starts before the install is built and is still there when it is destroyed,
        // so both trace lines can be checked.
        LogCapture log;
        const auto game = gameFromList(QStringLiteral("alpha"));
        auto install = std::make_unique<Install>(game.get());
        QCOMPARE(install->getStateName(), QStringLiteral("None"));
        QCOMPARE(install->getPreviousStateName(), QStringLiteral("None"));
        QCOMPARE(install->property("stateName").toString(), install->getStateName());
        QVERIFY(!install->isInstalled());
        QCOMPARE(install->getIdentifier(), QStringLiteral("alpha"));
        QCOMPARE(install->property("identifier").toString(), QStringLiteral("alpha"));
        QCOMPARE(install->property("name").toString(), QStringLiteral("Game alpha"));
        QCOMPARE(install->property("game").value<Game *>(), game.get());
        QCOMPARE(install->getGameQ(), game.get());
        QVERIFY(!install->getDownloadQ());
        QVERIFY(!install->getSetupQ());
        QVERIFY(install->getInstallPath().isNull());
        QVERIFY(install->getVersion().isNull());
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("Created Install %1").arg(Logging::pointerText(install.get()))));
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("Returning %1").arg(Logging::pointerText(game.get()))));
        // The install's operations log under the game's identifier.
        const auto created = std::find_if(log.lines().cbegin(), log.lines().cend(), [](const LogCapture::Line &line) {
            return line.message.startsWith(QStringLiteral("Created Install"));
        });
        // Ends the test when no such line was logged, since the next line would otherwise read
        // through the end iterator.
        QVERIFY(created != log.lines().cend());
        QCOMPARE(created->context, QStringLiteral("alpha"));

        install->wibble();
        install->wobble();
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("wibble %1").arg(Logging::pointerText(install.get()))));
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("wobble %1").arg(Logging::pointerText(install.get()))));

        // Kept because the smart pointer is null after its reset. The address is only turned into
        // text and never followed.
        const Install *address = install.get();
        install.reset();
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("Destructed Install %1").arg(Logging::pointerText(address))));
    }

    void setStateAnnouncesRealChangesOnly()
    {
        const auto game = gameFromList(QStringLiteral("states"));
        Install install(game.get());
        QSignalSpy changes(&install, &Install::stateChanged);
        // A receiver already sees the new state and the previous one.
        QStringList seen;
        // The connection is direct, as both objects live in one thread, so the lambda runs inside
        // setState and records what a receiver can read at that moment.
        connect(&install, &Install::stateChanged, this, [&install, &seen] {
            seen << install.getStateName() + QLatin1Char('<') + install.getPreviousStateName();
        });

        install.setState(Install::PENDING);
        install.setState(Install::PENDING);
        QCOMPARE(changes.count(), 1);
        // The repeated call must not touch the previous state either: had it been stored again,
        // this would be PENDING.
        QCOMPARE(install.getPreviousState(), Install::NONE);

        install.setState(Install::INSTALLFAILED);
        install.setState(Install::DOWNLOADED);
        QCOMPARE(changes.count(), 3);
        // The arguments are the install, the name of the state left and the name of the state
        // entered.
        QCOMPARE(changes.at(1), QVariantList({QVariant::fromValue<QObject *>(&install), "Pending", "InstallFailed"}));
        QCOMPARE(changes.at(2), QVariantList({QVariant::fromValue<QObject *>(&install), "InstallFailed", "Downloaded"}));
        QCOMPARE(install.getPreviousStateName(), QStringLiteral("InstallFailed"));
        QCOMPARE(seen, QStringList({"Pending<None", "InstallFailed<Pending", "Downloaded<InstallFailed"}));

        // A number without a name is stored and shown as "None".
        install.setState(static_cast<Install::State>(42));
        QCOMPARE(int(install.getState()), 42);
        QCOMPARE(changes.last().at(2).toString(), QStringLiteral("None"));
    }

    void displayNames_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        const QStringList names = {"None", "Downloading", "DownloadPaused", "Downloaded", "DownloadFailed",
                                   "DownloadResumeFailed", "None", "Installing", "Installed", "InstallFailed",
                                   "Starting", "Started", "StartFailed", "CheckingForPatch", "PatchFound",
                                   "PatchStarting", "Patching", "PatchingPaused", "PatchFailed", "Pending",
                                   "Uninstalling", "None"};
        // The position in the list is the state's number, so an enumerator inserted in the middle
        // shifts every name after it.
        for (int state = 0; state < names.size(); ++state)
            QTest::addRow("%d", state) << state << names.at(state);
        // These two rows lie just outside the range 0 to 21 and must fall back to "None" instead
        // of reading past a table.
        QTest::newRow("-1") << -1 << "None";
        QTest::newRow("22") << 22 << "None";
    }

    void displayNames()
    {
        QFETCH(int, state);
        QFETCH(QString, name);
        const auto game = gameFromList(QStringLiteral("names"));
        Install install(game.get());
        QCOMPARE(install.stateToName(state), name);
    }

    // The test starts from STARTED, so a row expecting STARTED means that the text was ignored.
    // Being a display name is not enough to be accepted, as "Uninstalling" shows, and the case of
    // the letters counts.
    void setStateByName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("state");
        QTest::newRow("PatchStarting") << "PatchStarting" << int(Install::PATCHSTARTING);
        QTest::newRow("Downloading") << "Downloading" << int(Install::DOWNLOADING);
        QTest::newRow("Pending") << "Pending" << int(Install::PENDING);
        QTest::newRow("Uninstalling") << "Uninstalling" << int(Install::STARTED);
        QTest::newRow("None") << "None" << int(Install::STARTED);
        QTest::newRow("lower case") << "downloading" << int(Install::STARTED);
    }

    void setStateByName()
    {
        QFETCH(QString, text);
        QFETCH(int, state);
        const auto game = gameFromList(QStringLiteral("byname"));
        Install install(game.get());
        // A new install is already in "None", where ignoring that text and accepting it would look
        // the same.
        install.setState(Install::STARTED);
        install.setStateByName(text);
        QCOMPARE(int(install.getState()), state);
    }

    // A state without a page of its own takes that of the nearest lower state that has one. State
    // 4 finds nothing and steps down to 3, "Downloaded", which gives B. State 7 steps down to 6,
    // which is displayed as "None" and so gives A; that is why B ends at 5.
    void webPageWalksDownToAName()
    {
        const auto game = gameWithPages({{QStringLiteral("None"), QStringLiteral("A")},
                                         {QStringLiteral("Downloaded"), QStringLiteral("B")}});
        Install install(game.get());
        for (int state = 0; state <= 20; ++state) {
            const QString expected = state >= 3 && state <= 5 ? QStringLiteral("B") : QStringLiteral("A");
            QCOMPARE(install.getWebPage(state), expected);
        }
        // Below zero there is nothing to walk down to, so the answer is empty even though -1 is
        // displayed as "None", which has a page.
        QVERIFY(install.getWebPage(-1).isEmpty());
        // Without an argument the current state is used: DOWNLOADFAILED is 4, so the page comes
        // from state 3.
        install.setState(Install::DOWNLOADFAILED);
        QCOMPARE(install.getWebPage(), QStringLiteral("B"));

        const auto plain = gameFromList(QStringLiteral("plain"));
        Install withoutPages(plain.get());
        QVERIFY(withoutPages.getWebPage(Install::DOWNLOADED).isEmpty());
        // After the reset the install has no game to ask, and the lookup must still answer with an
        // empty text.
        withoutPages.reset();
        QVERIFY(withoutPages.getWebPage(Install::DOWNLOADED).isEmpty());
    }

    void resetClearsTheGame()
    {
        const auto game = gameFromList(QStringLiteral("reset"));
        Install install(game.get());
        install.setState(Install::DOWNLOADED);
        // Created after setState, so that it counts only what reset emits.
        QSignalSpy changes(&install, &Install::stateChanged);
        install.reset();
        // Going back to NONE this way is silent: whoever follows stateChanged is not told, and the
        // previous state is cleared as well.
        QCOMPARE(changes.count(), 0);
        QCOMPARE(install.getState(), Install::NONE);
        QCOMPARE(install.getPreviousState(), Install::NONE);
        QCOMPARE(install.getVersion(), QStringLiteral("0.0.0.0"));
        // The install only lets go of its pointer; the game still belongs to the test. From here
        // on the getters must cope with having no game.
        QVERIFY(!install.getGame());
        QVERIFY(install.getIdentifier().isEmpty());
        QVERIFY(install.getName().isEmpty());
        QVERIFY(!install.getGameQ());
        QVERIFY(!install.serverAvailable());
    }

    void onErrorPassesEveryText()
    {
        const auto game = gameFromList(QStringLiteral("errors"));
        Install install(game.get());
        QSignalSpy errors(&install, &Install::error);
        install.onError(QStringLiteral("disk full"));
        // An empty text is passed on like any other, so receivers of error() must expect one.
        install.onError(QString());
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("disk full"));
        QVERIFY(errors.at(1).at(0).toString().isEmpty());
    }

private:
    // A member, so that the folder lasts through all the tests; it is removed when the test object
    // is destroyed.
    QTemporaryDir m_workDir;
};

// The test class is declared in a source file, so the generated .moc file has to be included below
// for its meta-object to be compiled in.
QTEST_MAIN(TestInstall)
#include "tst_install.moc"
