/*
 * Exercises the shared InstallRepository through its C++ interface, its meta-object and a script
 * page, checking how games become installs, how installs are ordered and looked up, and which
 * signals accompany each change. Tests build Game objects through the private helpers, hand raw
 * pointers to the repository and then examine the resulting Install objects. The repository is a
 * singleton, so whatever one test files would still be there for the next; the per-test cleanup
 * restores an empty start. The download test also depends on the connection made once in the
 * initial setup.
 */
#include "catalogue/Game.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "platform/RegistryStore.h"
#include "support/client/ClientSetUp.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/logs/LogCapture.h"
#include "support/catalogue/PatchListFixture.h"
#include "utils/Logging.h"
#include "support/desktop/ScriptPage.h"
#include "support/download/ScriptedDownload.h"

#include <QFile>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

namespace {

// Builds on the minimal entry so that the display name and the identifier differ: "one" gives the
// name "Game one" and the id "one". A test that mixed up the two would therefore fail.
StringMultimap entryFor(const std::string &identifier)
{
    StringMultimap entry = TestSupport::minimalGameEntry("Game " + identifier);
    entry.add("id", identifier);
    return entry;
}

} // namespace

class TestInstallRepository : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test. The link to the download repository is made
    // here and not per test, so each download produces one signal, which the counts in
    // downloadsAreMatchedToTheirInstalls rely on.
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        InstallRepository::instance()->connectToDownloadRepository();
    }

    // Runs after each test, including a failed one. The installs go first because they refer to
    // the Game objects by raw pointer; emptying m_games earlier would leave them pointing at
    // destroyed games.
    void cleanup()
    {
        InstallRepository::instance()->clear();
        m_games.clear();
    }

    void metaObjectInterface()
    {
        InstallRepository *repository = InstallRepository::instance();
        QCOMPARE(repository->objectName(), QStringLiteral("InstallRepository"));
        const QMetaObject *meta = repository->metaObject();
        // The order matters, since entries are compared by index. moc lists signals first, then
        // slots, then invokable methods, each group in declaration order, so reordering
        // declarations in the repository's header can break this test.
        const QList<QPair<QMetaMethod::MethodType, QString>> expected = {
            {QMetaMethod::Signal, "downloadAdded(Install*)"},
            {QMetaMethod::Signal, "downloadRemoved(Install*)"},
            {QMetaMethod::Signal, "added(Install*)"},
            {QMetaMethod::Signal, "removed(Install*)"},
            {QMetaMethod::Slot, "onDownloadAdded(Download*)"},
            {QMetaMethod::Slot, "onDownloadRemoved(Download*)"},
            {QMetaMethod::Slot, "checkForPatches()"},
            {QMetaMethod::Method, "findByIdentifierQ(QString)"},
            {QMetaMethod::Method, "findByIndexQ(int)"},
            {QMetaMethod::Method, "count()"},
        };
        // Subtracting methodOffset() leaves out what QObject contributes, so a newly added signal,
        // slot or invokable fails here until it is listed above.
        QCOMPARE(meta->methodCount() - meta->methodOffset(), expected.size());
        for (int index = 0; index < expected.size(); ++index) {
            const QMetaMethod method = meta->method(meta->methodOffset() + index);
            QCOMPARE(method.methodType(), expected.at(index).first);
            QCOMPARE(QString::fromLatin1(method.methodSignature()), expected.at(index).second);
        }
        QCOMPARE(meta->method(meta->indexOfSlot("checkForPatches()")).access(), QMetaMethod::Private);
        QCOMPARE(meta->method(meta->indexOfMethod("findByIdentifierQ(QString)")).parameterNames(),
                 QList<QByteArray>({"strIdentifier"}));
        QCOMPARE(meta->method(meta->indexOfMethod("findByIndexQ(int)")).parameterNames(),
                 QList<QByteArray>({"iIndex"}));
        QCOMPARE(meta->method(meta->indexOfSlot("onDownloadAdded(Download*)")).parameterNames(),
                 QList<QByteArray>({"download"}));
        const QMetaProperty count = meta->property(meta->indexOfProperty("iCount"));
        // With no notify signal, a reader of iCount has to ask again after a change.
        QVERIFY(count.isReadable() && !count.isWritable() && !count.hasNotifySignal());
        // findChild only sees the timer if it is parented to the repository. The interval is in
        // milliseconds: 3600000 is one hour.
        const auto *timer = repository->findChild<QTimer *>();
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 3600000);
    }

    void positionsFollowIdentifierOrder()
    {
        InstallRepository *repository = InstallRepository::instance();
        // Added in exactly the reverse of the expected order, so a repository that kept insertion
        // order would fail.
        for (const char *identifier : {"a", "A", "9", "10"})
            QVERIFY(repository->add(game(identifier)));
        QCOMPARE(repository->count(), 4);
        QCOMPARE(repository->property("iCount").toInt(), 4);
        QStringList order;
        for (int index = 0; index < repository->count(); ++index)
            order << repository->findByIndex(index)->getIdentifier();
        // Identifiers sort as case-sensitive text, not as numbers: "10" precedes "9" because '1'
        // is less than '9', and upper case precedes lower case. Positions therefore shift when an
        // identifier that sorts earlier is added.
        QCOMPARE(order, QStringList({"10", "9", "A", "a"}));
        QCOMPARE(repository->findByIndexQ(2), repository->findByIdentifier(QStringLiteral("A")));
        QCOMPARE(repository->findByIdentifierQ(QStringLiteral("9")), repository->findByIndex(1));
    }

    void addRefusesWithoutCreating()
    {
        InstallRepository *repository = InstallRepository::instance();
        QSignalSpy added(repository, &InstallRepository::added);
        QVERIFY(!repository->add(nullptr));
        // A Game that has never read a list entry, so it has no identifier to be filed under.
        Game unnamed;
        QVERIFY(!repository->add(&unnamed));
        QVERIFY(repository->add(game("one")));
        Install *first = repository->findByIdentifier(QStringLiteral("one"));
        // A different object with the same identifier, which shows that duplicates are recognised
        // by identifier and not by pointer. It stays out of m_games, where it would replace and
        // destroy the game already filed.
        auto twin = std::make_unique<Game>();
        twin->readFromGameList(QStringLiteral("one"), entryFor("one"));
        QVERIFY(!repository->add(twin.get()));
        QCOMPARE(repository->count(), 1);
        // Of the four add calls only one succeeded, so a refusal emits nothing.
        QCOMPARE(added.count(), 1);
        QCOMPARE(repository->findByIdentifier(QStringLiteral("one")), first);
        // The refused twin has not displaced the game the install was created for.
        QCOMPARE(first->getGame(), m_games.at("one").get());
    }

    void addedComesBeforeTheInitialisation()
    {
        // A game found installed: the initialisation writes INSTALLED.
        QTemporaryDir folder;
        // The minimal entry's executable is "e".
        QVERIFY(QFile(folder.filePath(QStringLiteral("e"))).open(QIODevice::WriteOnly));
        // The key and value written here match reg_bases and reg_instdir_keys in the entry below,
        // which is how the install finds its folder. The hive is a separate argument here but a
        // path prefix in the entry.
        Platform::RegistryStore key(Platform::RegistryLocation::Hive::LocalMachine,
                                    QStringLiteral("Software\\Org\\Early"));
        key.setValue(QStringLiteral("Path"), folder.path());
        QVERIFY(key.sync());
        StringMultimap entry = entryFor("early");
        entry.add("reg_bases", "HKEY_LOCAL_MACHINE\\Software\\Org\\Early");
        entry.add("reg_instdir_keys", "Path");

        InstallRepository *repository = InstallRepository::instance();
        QStringList seen;
        // The handler records the install as it is at the moment of the signal: state "None", not
        // yet installed, yet already found by identifier. It subscribes to stateChanged from
        // inside the signal so that no transition made by the following initialisation is missed.
        connect(repository, &InstallRepository::added, this, [this, &seen, repository](Install *install) {
            seen << install->getStateName() << QString::number(install->isInstalled())
                 << QString::number(repository->findByIdentifier(QStringLiteral("early")) == install);
            connect(install, &Install::stateChanged, this, [&seen](QObject *, const QString &from, const QString &to) {
                seen << from + QStringLiteral("->") + to;
            });
        });
        Game *early = game("early", entry);
        // With no patches listed, the check has nothing to apply and the state returns to
        // Installed.
        TestSupport::giveEmptyPatchList(*early);
        QVERIFY(repository->add(early));
        // Drops only the handler for added. The stateChanged connection stays, because the end of
        // the patch check is still to be recorded.
        disconnect(repository, &InstallRepository::added, this, nullptr);
        // INSTALLED is written without a signal; the patch check it starts is announced.
        QCOMPARE(seen, QStringList({"None", "0", "1", "Installed->CheckingForPatch"}));
        Install *install = repository->findByIdentifier(QStringLiteral("early"));
        // The check finishes asynchronously, so this keeps the event loop running until the state
        // changes or 15 seconds pass.
        QTRY_COMPARE_WITH_TIMEOUT(install->getStateName(), QStringLiteral("Installed"), 15000);
        QCOMPARE(seen, QStringList({"None", "0", "1", "Installed->CheckingForPatch", "CheckingForPatch->Installed"}));
        QVERIFY(install->isInstalled());
        QCOMPARE(install->getExecutablePath(), folder.filePath(QStringLiteral("e")));
    }

    void removeAnnouncesWhileFiled()
    {
        InstallRepository *repository = InstallRepository::instance();
        Game *gone = game("gone");
        QVERIFY(repository->add(gone));
        Install *install = repository->findByIdentifier(QStringLiteral("gone"));
        QList<Install *> announced;
        Install *filedDuringSignal = nullptr;
        // Looks the identifier up from within the signal, to prove that listeners can still find
        // and use the install while its removal is announced.
        connect(repository, &InstallRepository::removed, this,
                [&announced, &filedDuringSignal, repository](Install *signalled) {
                    announced << signalled;
                    filedDuringSignal = repository->findByIdentifier(QStringLiteral("gone"));
                });
        // QPointer becomes null when its object is destroyed. Checking it straight after remove(),
        // with no event loop in between, shows that the deletion is immediate. From then on the
        // plain install pointer is only compared, not dereferenced.
        QPointer<Install> watched(install);
        QVERIFY(repository->remove(gone));
        QCOMPARE(announced, QList<Install *>({install}));
        QCOMPARE(filedDuringSignal, install);
        QVERIFY(watched.isNull());
        QVERIFY(!repository->findByIdentifier(QStringLiteral("gone")));

        // The Game itself is still alive in m_games; removal destroyed the Install only. A second
        // removal is refused and emits nothing, as the final count confirms.
        QVERIFY(!repository->remove(gone));
        QVERIFY(!repository->remove(nullptr));
        disconnect(repository, &InstallRepository::removed, this, nullptr);
        QCOMPARE(announced.size(), 1);
    }

    // Unlike remove(), clearing drops installs without emitting removed, so listeners must not
    // count on that signal for every install that disappears. Clearing an empty repository also
    // succeeds.
    void clearIsSilent()
    {
        InstallRepository *repository = InstallRepository::instance();
        QVERIFY(repository->add(game("x")));
        QVERIFY(repository->add(game("y")));
        QSignalSpy removed(repository, &InstallRepository::removed);
        QVERIFY(repository->clear());
        QCOMPARE(repository->count(), 0);
        QCOMPARE(removed.count(), 0);
        QVERIFY(repository->clear());
    }

    void lookupsOutOfRange()
    {
        LogCapture log;
        InstallRepository *repository = InstallRepository::instance();
        QCOMPARE(repository->count(), 0);
        QVERIFY(!repository->findByIndex(0));
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("findByIndex returning NULL index >= size")));
        QVERIFY(repository->add(game("only")));
        // Discards the earlier "index >= size" error, which would otherwise satisfy the same check
        // further down.
        log.clear();
        QVERIFY(!repository->findByIndex(-1));
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("findByIndex returning NULL index < 0")));
        // One install is filed, so count() is 1 and index 1 is the first past the end. The trace
        // names findByIndex, showing that the Q variant goes through it.
        QVERIFY(!repository->findByIndexQ(repository->count()));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("InstallRepository::findByIndex 1")));
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("findByIndex returning NULL index >= size")));

        log.clear();
        QVERIFY(!repository->findByIdentifier(QString()));
        QVERIFY(!repository->findByIdentifier(QStringLiteral("missing")));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("findByIdentifier returning 0x   0")));
        // Must come before the successful lookup below, which does log a state name. A miss has no
        // install whose state could be read.
        QVERIFY(!log.messages().join('\n').contains(QStringLiteral("State name")));
        Install *only = repository->findByIdentifier(QStringLiteral("only"));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("State name: None")));
        QVERIFY(log.contains(
            QStringLiteral("TRACE"),
            QStringLiteral("InstallRepository::findByIdentifier: stdIdentifier=only, this=%1, map size=1")
                .arg(Logging::pointerText(repository))));
        QVERIFY(log.contains(QStringLiteral("TRACE"),
                             QStringLiteral("findByIdentifier returning %1").arg(Logging::pointerText(only))));
    }

    void downloadsAreMatchedToTheirInstalls()
    {
        InstallRepository *repository = InstallRepository::instance();
        QVERIFY(repository->add(game("owned")));
        QSignalSpy downloadAdded(repository, &InstallRepository::downloadAdded);
        QSignalSpy downloadRemoved(repository, &InstallRepository::downloadRemoved);
        DownloadRepository *downloads = DownloadRepository::instance();
        auto *owned = downloads->createDownload<ScriptedDownload>(QString(), QStringLiteral("owned"));
        // No game is filed under this identifier. Its download is still announced, but with a null
        // Install, so receivers of both download signals must handle null.
        auto *stranger = downloads->createDownload<ScriptedDownload>(QString(), QStringLiteral("stranger"));
        QVERIFY(owned && stranger);
        QCOMPARE(downloadAdded.count(), 2);
        QCOMPARE(downloadAdded.at(0).at(0).value<Install *>(), repository->findByIdentifier(QStringLiteral("owned")));
        QVERIFY(!downloadAdded.at(1).at(0).value<Install *>());
        // Deleted in the order of creation, so signal 0 belongs to the owned download and signal 1
        // to the stranger.
        QVERIFY(downloads->del(owned));
        QVERIFY(downloads->del(stranger));
        QCOMPARE(downloadRemoved.count(), 2);
        QVERIFY(downloadRemoved.at(0).at(0).value<Install *>());
        QVERIFY(!downloadRemoved.at(1).at(0).value<Install *>());
        // A null download is ignored altogether, in contrast to an unmatched one: the count stays
        // at 2.
        repository->onDownloadAdded(nullptr);
        QCOMPARE(downloadAdded.count(), 2);
    }

    void pageReceivesAnInstallFromAdded()
    {
        InstallRepository *repository = InstallRepository::instance();
        TestSupport::ScriptPage page;
        page.expose(QStringLiteral("InstallRepository"), repository);
        // The script reads the install through both methods and properties, so either kind of
        // access breaking shows up in the joined text.
        page.evaluate(QStringLiteral(
            "var seen = [];"
            "InstallRepository.added.connect(function (install) {"
            "  seen.push(install.getStateName(), install.stateName, install.identifier, install.name,"
            "            install.getPreviousStateName());"
            "});"));
        QVERIFY(repository->add(game("paged")));
        // The handler has already run by the time add() returns, so no waiting is needed. Both
        // state names are still "None" because added precedes the initialisation.
        QCOMPARE(page.evaluate(QStringLiteral("seen.join('|')")).toString(),
                 QStringLiteral("None|None|paged|Game paged|None"));
        QCOMPARE(page.evaluate(QStringLiteral("InstallRepository.count()")).toInt(), 1);
        QCOMPARE(page.evaluate(QStringLiteral("InstallRepository.iCount")).toInt(), 1);
        QCOMPARE(page.evaluate(QStringLiteral("InstallRepository.findByIndexQ(0).getIdentifier()")).toString(),
                 QStringLiteral("paged"));
        QCOMPARE(page.evaluate(QStringLiteral("InstallRepository.findByIdentifierQ('paged').game.getName()"))
                     .toString(),
                 QStringLiteral("Game paged"));
    }

private:
    // Keeps ownership in m_games and returns a borrowed pointer, valid until cleanup. Calling it
    // again with the same identifier destroys the previous Game, so a test needing two games with
    // one identifier must own the second itself.
    Game *game(const std::string &identifier, const StringMultimap &entry)
    {
        auto made = std::make_unique<Game>();
        made->readFromGameList(QString::fromStdString(identifier), entry);
        Game *pointer = made.get();
        m_games[identifier] = std::move(made);
        return pointer;
    }
    Game *game(const std::string &identifier) { return game(identifier, entryFor(identifier)); }

    QTemporaryDir m_workDir;
    // Owns the games that the repository's installs point to, so an entry must outlive its
    // install.
    std::map<std::string, std::unique_ptr<Game>> m_games;
};

// Supplies main(), which runs the private slots in declaration order. The moc include below is
// needed because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestInstallRepository)
#include "tst_installrepository.moc"
