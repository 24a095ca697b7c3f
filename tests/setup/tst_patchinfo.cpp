/*
 * Tests the patch sequencer PatchInfo and the single Patch against a local HTTP server, a
 * temporary folder and the client's registry stores. A typical test routes a patch list and its
 * archives, lets InstallRecorder note the sequencer's signals as text lines, then compares those
 * lines, the requests the server saw, the unpacked files and the version stored on disk. The calls
 * follow the order init, checkForPatches, the wait for the answer, then start; the patches connect
 * nothing before that answer. Settings, the download repository and the registry are shared by the
 * process, so init() and cleanup() reset them around each test and each data row.
 */
#include "records/StringMultimap.h"
#include "download/DownloadRepository.h"
#include "network/HttpAuthHosts.h"
#include "platform/RegistryStore.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "setup/Patch.h"
#include "setup/PatchInfo.h"
#include "support/registry/ClientRegistry.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/catalogue/PatchListFixture.h"
#include "support/http/PatternData.h"
#include "support/zip/ZipWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace TestSupport;

namespace {

// Also the beginning of the download identifiers: game "abc" and version 11 give "abcpatch11",
// which the tests of pre-fetched and left-over files spell out.
const QString kGame = QStringLiteral("abc");
// Has to name the same key that versionStore() opens, which takes the hive apart from the path. If
// the two differ, storedVersion() looks where the sequencer never wrote.
const QString kVersionKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Velmorworks\\Zephra");
const QByteArray kUser = "patcher";
const QByteArray kPassword = "pw-of-the-list";

// The cast to quint32 makes a version read from "-1" show as 4294967295. The list's own order is
// kept, so a comparison also checks the order, and an empty list gives an empty string.
QString versions(const QList<Patch *> &patches)
{
    QStringList numbers;
    for (const Patch *patch : patches)
        numbers << QString::number(quint32(patch->getVersion()));
    return numbers.join(QLatin1Char(','));
}

// Each such archive carries a data.txt, so the content left in the game folder tells which patch
// was unpacked last, while the entry called name shows that this very archive was unpacked.
QByteArray archive(const QByteArray &name, const QByteArray &content)
{
    return ZipWriter::archive({ZipWriterEntry("data.txt", content), ZipWriterEntry(name, "x")});
}

// An archive of some hundred kilobytes whose entries name the version.
QByteArray largeArchive(const QByteArray &version)
{
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < 4; ++i) {
        // Method 0 stores the entry uncompressed, so the four entries keep their 400000 bytes in
        // the archive and a paced transfer really takes a while.
        ZipWriterEntry entry("pack" + QByteArray::number(i) + ".bin", PatternData::bytes(i, 100000));
        entry.method = 0;
        entries.append(entry);
    }
    entries.append(ZipWriterEntry("version.txt", version));
    return ZipWriter::archive(entries);
}

QByteArray fileContent(const QString &path)
{
    // The marker keeps a file that can't be opened apart from an empty one when a comparison
    // fails.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The sequencer's signals in order, as an install hears them.
class InstallRecorder final : public QObject
{
public:
    // The recorder is the context of each connection, so they end with it. Declared after the
    // PatchInfo it listens to, it is destroyed first; a second recorder on the same PatchInfo
    // starts with no lines.
    explicit InstallRecorder(PatchInfo *info)
    {
        connect(info, &PatchInfo::signalPatchAvailable, this,
                [this](bool available) { lines << QStringLiteral("available %1").arg(available); });
        connect(info, &PatchInfo::started, this, [this] { lines << QStringLiteral("started"); });
        connect(info, &PatchInfo::paused, this, [this] { lines << QStringLiteral("paused"); });
        connect(info, &PatchInfo::resumed, this, [this] { lines << QStringLiteral("resumed"); });
        connect(info, &PatchInfo::done, this, [this] { lines << QStringLiteral("done"); });
        connect(info, &PatchInfo::failed, this, [this] { lines << QStringLiteral("failed"); });
        connect(info, &PatchInfo::error, this, [this](const QString &text) { lines << QStringLiteral("error ") + text; });
        // Progress is counted apart from the lines, because the number of reports depends on the
        // transfer's timing and would make the exact comparisons of lines unstable.
        connect(info, &PatchInfo::downloadProgress, this, [this](float progress) {
            ++progressCount;
            lastProgress = progress;
        });
    }

    QStringList lines;
    int progressCount = 0;
    float lastProgress = 0;
};

} // namespace

// Each test gets a server and a folder of its own through the two members, which init() creates
// and cleanup() releases. Qt Test runs both around each data row too, so rows don't see each
// other's files or requests.
class TestPatchInfo final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void patchListAddress_data();
    void patchListAddress();
    void selection_data();
    void selection();
    void checkBeforeInit();

    void appliesPatchesInOrderThenFetchesPrePatches();
    void pauseAndResumeADownload();
    void pauseDuringAnUnpack();
    void prePatchesOneAfterAnother();
    void failedDownloadNamesItsAddress();
    void failedUnpackFailsThePatching();
    void incompleteListAnswersNoPatch();
    void unreachableListFailsOnce_data();
    void unreachableListFailsOnce();
    void ownerCleansUpInsideDone();

    void startDownloadRefused();
    void patchDeletedDuringItsUnpack();
    void archivesSharingTheirName();
    void prePatchReusedWhenApplied();
    void prePatchOfAnotherSizeRemoved();
    void leftOverFilesAtTheNextCheck_data();
    void leftOverFilesAtTheNextCheck();

private:
    PatchInfo::InitData initData(const QString &address, quint32 version = 10) const;
    // Initialises the sequencer on the server's list and checks for patches;
    // true once the answer is the one expected.
    bool askForPatches(PatchInfo &info, const InstallRecorder &recorder, bool available);
    // Starts the patching and waits for its end, done or failed; answers what
    // the sequencer reported by then.
    static QStringList patchToTheEnd(PatchInfo &info, const InstallRecorder &recorder);
    static Platform::RegistryStore &versionStore();
    QVariant storedVersion() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpFixtureServer> m_server;
};

void TestPatchInfo::initTestCase()
{
    ClientStartup::applyIdentity();
}

void TestPatchInfo::init()
{
    ClientRegistry::clear();
    // A version stored by an earlier test has to go, since several tests take an invalid
    // storedVersion() as proof that no patch was applied.
    versionStore().remove(QString());
    versionStore().sync();
    // The country code comes from this locale: "de_DE" gives the "DE" expected in the list request
    // of appliesPatchesInOrderThenFetchesPrePatches().
    ClientRegistry::userStore().setValue(QStringLiteral("MainApp/SystemLocale"), QStringLiteral("de_DE"));
    ClientRegistry::userStore().sync();
    // The same pair that requireBasicAuth() asks for on the list route, so a list fetched without
    // these credentials would not be answered with its patches.
    ClientRegistry::machineStore().setValue(QStringLiteral("HttpAuthUser"), QString::fromLatin1(kUser));
    ClientRegistry::machineStore().setValue(QStringLiteral("HttpAuthPassword"), QString::fromLatin1(kPassword));
    ClientRegistry::machineStore().sync();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("game"))));
    // Every test downloads version 11 of one game: an archive an earlier test
    // left, or its removal still under way, must not meet this test's download.
    Settings::instance()->setDownloadDir(m_dir->filePath(QStringLiteral("downloads")));
    m_server = std::make_unique<HttpFixtureServer>();
    QVERIFY(m_server->listen());
    // As the catalogue registers a game's patch-list host.
    HttpAuthHosts::instance().allow(m_server->url());
}

void TestPatchInfo::cleanup()
{
    // Runs the event loop briefly so that signals and deferred deletions the test left queued are
    // handled. The downloads then go before the server they read from and the folder they write
    // to.
    QTest::qWait(1);
    DownloadRepository::instance()->deleteAll();
    m_server.reset();
    m_dir.reset();
}

// The list is requested for the version after the current one, so the default of 10 asks for 11.
// The addresses the tests expect derive from patchListUrl alone; patchServer and port don't show
// up in them.
PatchInfo::InitData TestPatchInfo::initData(const QString &address, quint32 version) const
{
    PatchInfo::InitData data;
    data.gameIdentifier = kGame;
    data.installPath = m_dir->filePath(QStringLiteral("game"));
    data.patchServer = QStringLiteral("patches.example");
    data.port = 80;
    data.patchListUrl = address;
    data.currentVersion = version;
    data.registryKeyPath = kVersionKey;
    data.versionValueName = QStringLiteral("Version");
    return data;
}

// Compares all recorded lines with the single answer, so the recorder must have none yet, and an
// extra signal makes the wait run out after 30 seconds and return false. A refused init() returns
// false at once.
bool TestPatchInfo::askForPatches(PatchInfo &info, const InstallRecorder &recorder, bool available)
{
    if (!info.init(initData(m_server->url("/list").toString())))
        return false;
    info.checkForPatches();
    const QStringList answer{QStringLiteral("available %1").arg(available)};
    return QTest::qWaitFor([&] { return recorder.lines == answer; }, 30000);
}

QStringList TestPatchInfo::patchToTheEnd(PatchInfo &info, const InstallRecorder &recorder)
{
    // The patches have to be known by now, so call this after askForPatches() has returned true.
    info.start();
    // A wait that runs out shows in the lines the caller compares.
    static_cast<void>(QTest::qWaitFor([&recorder] {
        return recorder.lines.contains(QStringLiteral("done")) || recorder.lines.contains(QStringLiteral("failed"));
    }, 60000));
    return recorder.lines;
}

// One store object serves all tests, created at first use. Its path is kVersionKey without the
// hive, which is given separately.
Platform::RegistryStore &TestPatchInfo::versionStore()
{
    static Platform::RegistryStore store(Platform::RegistryLocation::Hive::CurrentUser,
                                         QStringLiteral("Software\\Velmorworks\\Zephra"));
    return store;
}

// Looks the value up in the store's file instead of asking the store object, so it shows what the
// sequencer has really written. An invalid QVariant means that no version is stored.
QVariant TestPatchInfo::storedVersion() const
{
    return ClientRegistry::diskValue(versionStore().fileName(), QStringLiteral("Version"));
}

// "%1" in the expected address stands for the MD5 of the signature input
// followed by the salt; nothing is URL-encoded.
void TestPatchInfo::patchListAddress_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QString>("game");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("signatureInput");
    const QString all = QStringLiteral("http://h/p?c=<COUNTRYCODE>&v=<VERSION>&g=<GAMEID>&s=<MD5>");
    // The address asks for the version after the installed one: 41 becomes 42 both in the address
    // and in the signature input. The country is the part of the locale after the underscore.
    QTest::newRow("de_DE 41 abc") << "de_DE" << 41u << "abc" << "" << all << "http://h/p?c=DE&v=42&g=abc&s=%1"
                                  << "DE;42;abc;";
    QTest::newRow("stored salt") << "de_DE" << 41u << "abc" << "!salt,of;the=house" << all
                                 << "http://h/p?c=DE&v=42&g=abc&s=%1" << "DE;42;abc;";
    // The increment is unsigned 32-bit arithmetic: 4294967295 + 1 wraps to 0. The locale "de" has
    // no underscore and is taken whole, in its lower case.
    QTest::newRow("version wraps") << "de" << 4294967295u << "abc" << "" << all
                                   << "http://h/p?c=de&v=0&g=abc&s=%1" << "de;0;abc;";
    // Nothing follows the underscore, so the country is empty, yet its semicolon stays in the
    // signature input. The space and the ampersand of the game identifier go into the address as
    // they are.
    QTest::newRow("empty country") << "de_" << 1u << "a b&c" << "" << all << "http://h/p?c=&v=2&g=a b&c&s=%1"
                                   << ";2;a b&c;";
    QTest::newRow("no placeholders") << "de_DE" << 1u << "abc" << "" << "http://h/list" << "http://h/list" << "";
    // Each occurrence of a placeholder is replaced, not just the first: version 1 gives
    // "abc/2/abc".
    QTest::newRow("placeholder twice") << "de_DE" << 1u << "abc" << "" << "<GAMEID>/<VERSION>/<GAMEID>"
                                       << "abc/2/abc" << "";
    // The game identifier itself brings in "<MD5>". It is still replaced, which shows that the
    // signature goes in after the identifier, while the signature input keeps the identifier's raw
    // text "x<MD5>".
    QTest::newRow("signature last") << "de_DE" << 1u << "x<MD5>" << "" << "<GAMEID>" << "x%1" << "DE;2;x<MD5>;";
}

void TestPatchInfo::patchListAddress()
{
    QFETCH(QString, locale);
    QFETCH(quint32, version);
    QFETCH(QString, game);
    QFETCH(QString, salt);
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QFETCH(QString, signatureInput);
    ClientRegistry::userStore().setValue(QStringLiteral("MainApp/SystemLocale"), locale);
    ClientRegistry::userStore().sync();
    // Rows with a salt store it and use it as it is. The others use the one Settings answers when
    // none is stored, of which the test checks just the length of 22 characters.
    if (!salt.isEmpty()) {
        ClientRegistry::machineStore().setValue(QStringLiteral("PatchListSalt"), salt);
        ClientRegistry::machineStore().sync();
    } else {
        QCOMPARE(Settings::instance()->getPatchListSalt().size(), 22);
    }
    const QString usedSalt = salt.isEmpty() ? Settings::instance()->getPatchListSalt() : salt;
    // Computed here independently of PatchInfo: MD5 over the UTF-8 bytes of the input followed
    // directly by the salt, in the lower-case hex digits that toHex() gives.
    const QByteArray digest = QCryptographicHash::hash((signatureInput + usedSalt).toUtf8(), QCryptographicHash::Md5).toHex();

    LogCapture capture;
    PatchInfo info;
    PatchInfo::InitData data = initData(address, version);
    data.gameIdentifier = game;
    QVERIFY(info.init(data));
    // arg() is applied just to rows that hold "%1"; on a string without a place marker Qt prints a
    // warning instead of replacing anything.
    QCOMPARE(info.getPatchListUrl(), expected.contains(QLatin1String("%1")) ? expected.arg(QString::fromLatin1(digest)) : expected);
    // The salt is the secret part of the signature, so no message logged during init() may contain
    // it.
    for (const QString &message : capture.messages())
        QVERIFY2(!message.contains(usedSalt), qPrintable(message));
}

// Entries "version/pre"; "-" leaves the version out.
void TestPatchInfo::selection_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("regular");
    QTest::addColumn<QString>("pre");
    // With version 10 installed, 11 and 12 are newer and regular, and 10 is dropped because it
    // isn't newer. The 9 stays although it is older, since a pre-patch isn't measured against the
    // installed version.
    QTest::newRow("mixed") << QStringList{"11/0", "10/0", "9/1", "12/0"} << true << "11,12" << "9";
    // The first entry of a version wins: 12 is taken as a regular patch, and the later pre-patch
    // entry for 12 is ignored.
    QTest::newRow("same version twice") << QStringList{"12/0", "12/1"} << true << "12" << "";
    // "true" doesn't count as a number, so 9 is regular and falls away as older than 10. The 2 is
    // not zero, which is enough to make 8 a pre-patch.
    QTest::newRow("pre as a word") << QStringList{"9/true", "8/2"} << true << "" << "8";
    // The patches keep the order of the list; nothing sorts them by version.
    QTest::newRow("13 before 12") << QStringList{"13/0", "12/0"} << true << "13,12" << "";
    // As an unsigned 32-bit number, -1 is 4294967295 and so counts as newer than 10.
    QTest::newRow("version -1") << QStringList{"-1/0"} << true << "4294967295" << "";
    // One entry without a version spoils the whole list: reading fails, and the valid 11 read
    // before it is not kept either.
    QTest::newRow("entry without version") << QStringList{"11/0", "-/0", "12/1"} << false << "" << "";
    // An empty list is a valid answer that simply offers nothing, unlike the row above it.
    QTest::newRow("no entries") << QStringList{} << true << "" << "";
}

void TestPatchInfo::selection()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, read);
    QFETCH(QString, regular);
    QFETCH(QString, pre);
    QList<PatchListEntry> list;
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(QLatin1Char('/'));
        // Just a lone "-" leaves the version out, so "-1" still passes through as a version.
        list.append({parts.at(0) == QLatin1String("-") ? QString() : parts.at(0), parts.at(1)});
    }
    PatchInfo info;
    // The selection needs the installed version 10 from init(). The list text is then handed over
    // directly, so the address is never fetched.
    QVERIFY(info.init(initData(QStringLiteral("http://h/list"))));
    QCOMPARE(info.readPatchList(patchListText(list)), read);
    QCOMPARE(versions(info.getPatches()), regular);
    QCOMPARE(versions(info.getPrePatches()), pre);
}

// Without a successful init nothing is fetched and nothing emitted; a
// refused init keeps the values of an earlier one.
void TestPatchInfo::checkBeforeInit()
{
    LogCapture capture;
    PatchInfo info;
    InstallRecorder recorder(&info);
    PatchInfo::InitData noGame = initData(m_server->url("/list").toString());
    // An empty game identifier is enough for init() to refuse the data. The check that follows
    // must therefore log an error instead of asking the server.
    noGame.gameIdentifier.clear();
    QVERIFY(!info.init(noGame));
    QVERIFY(capture.contains(QStringLiteral("ERROR"), QStringLiteral("PatchInfo init error")));
    info.checkForPatches();
    QVERIFY(capture.contains(QStringLiteral("ERROR"), QStringLiteral("checkForPatches not initialised")));

    QVERIFY(info.init(initData(QStringLiteral("http://h/<VERSION>"))));
    PatchInfo::InitData noPath = initData(QStringLiteral("http://other/<VERSION>"), 20);
    noPath.installPath.clear();
    QVERIFY(!info.init(noPath));
    QCOMPARE(info.getPatchListUrl(), QStringLiteral("http://h/11"));
    // Gives a request or signal that should not exist the time to turn up before its absence is
    // checked.
    QTest::qWait(50);
    QVERIFY(recorder.lines.isEmpty());
    QVERIFY(m_server->requests().isEmpty());
}

// Current version 10, regular patches 11 and 12 and a pre-patch: the list is
// asked for with the client's credentials, each unpacked patch stores its
// version, and the pre-patch follows the last one.
void TestPatchInfo::appliesPatchesInOrderThenFetchesPrePatches()
{
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText(
        {{"11", "0", m_server->url("/p11.zip").toString()},
         {"12", "0", m_server->url("/p12.zip").toString()},
         {"20", "1", m_server->url("/pre20.zip").toString()}})).requireBasicAuth(kUser, kPassword));
    m_server->route(QStringLiteral("/p11.zip"), HttpFixtureResponse::ok(archive("only11.txt", "eleven")));
    m_server->route(QStringLiteral("/p12.zip"), HttpFixtureResponse::ok(archive("only12.txt", "twelve")));
    m_server->route(QStringLiteral("/pre20.zip"), HttpFixtureResponse::ok(archive("pre.txt", "twenty")));

    PatchInfo info;
    InstallRecorder recorder(&info);
    // The address is joined as text, so the placeholders reach init() exactly as written and are
    // filled in there. The server finds the route by its path, without the query.
    QVERIFY(info.init(initData(m_server->url().toString() + QStringLiteral("list?c=<COUNTRYCODE>&v=<VERSION>&g=<GAMEID>"))));
    info.checkForPatches();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.lines, QStringList{"available 1"}, 30000);
    QCOMPARE(m_server->requests(QStringLiteral("/list")).constLast().target, QByteArray("/list?c=DE&v=11&g=abc"));
    QCOMPARE(versions(info.getPatches()), QStringLiteral("11,12"));

    // The sequencer's own handler runs first, so the value is already stored.
    QStringList stored;
    // The patches exist once the check has answered, so this is the earliest point to connect to
    // them. Qt calls slots in the order of their connection, which puts this one after the
    // sequencer's.
    for (Patch *patch : info.getPatches())
        connect(patch, &Patch::done, this, [this, &stored] { stored << storedVersion().toString(); });
    QCOMPARE(patchToTheEnd(info, recorder), (QStringList{"available 1", "started", "done"}));
    QCOMPARE(stored, (QStringList{"11", "12"}));
    QCOMPARE(storedVersion().toString(), QStringLiteral("12"));
    const QString game = m_dir->filePath(QStringLiteral("game"));
    // Both regular archives contain data.txt. The "twelve" shows that 12 was unpacked after 11,
    // and only11.txt shows that 11 was not skipped.
    QCOMPARE(fileContent(game + QStringLiteral("/data.txt")), QByteArray("twelve"));
    QVERIFY(QFileInfo::exists(game + QStringLiteral("/only11.txt")));
    QVERIFY(!QFileInfo::exists(game + QStringLiteral("/pre.txt")));
    // The pre-patch is only downloaded; then the pre-patches are gone.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(QStringLiteral("/pre20.zip")).size(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(info.getPrePatches().isEmpty(), 30000);
    // Fetching the pre-patch after done() adds no line: an install hears nothing of it.
    QCOMPARE(recorder.lines, (QStringList{"available 1", "started", "done"}));
}

void TestPatchInfo::pauseAndResumeADownload()
{
    QList<ZipWriterEntry> entries;
    // Forty stored entries of 16384 bytes make 655360 bytes of content. The size and the slow pace
    // leave time to pause in the middle of the transfer.
    for (int i = 0; i < 40; ++i) {
        ZipWriterEntry entry("file" + QByteArray::number(i), QByteArray(16384, char('a' + i % 26)));
        entry.method = 0;
        entries.append(entry);
    }
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText({{"11", "0", m_server->url("/p11.zip").toString()}})));
    m_server->route(QStringLiteral("/p11.zip"),
                    HttpFixtureResponse::ok(ZipWriter::archive(entries)).honourRanges().pace(16384, 100));

    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    info.start();
    // A download of fewer than 100000 bytes is not resumable: a pause ends it.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lastProgress > 0.2f, 30000);
    // A fifth of the archive is some 131000 bytes, so at this point more than the 100000 mentioned
    // above have arrived and the pause leaves a download that can go on.
    info.pause();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.lines, (QStringList{"available 1", "started", "paused"}), 30000);
    QCOMPARE(info.getPatches().first()->getStatus(), int(Patch::PAUSED));
    // A patch download pauses with the empty reason, so it resumes with all.
    DownloadRepository::instance()->resumeAll(QString(""));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lines.contains(QStringLiteral("done")), 60000);
    // The exact list shows that the resumed download neither starts the patching anew nor reports
    // a second pause.
    QCOMPARE(recorder.lines, (QStringList{"available 1", "started", "paused", "resumed", "done"}));
    QVERIFY(recorder.progressCount > 0);
    // The last entry is complete, so the parts before and after the pause fit together: 39 % 26 is
    // 13, the letter "n".
    QCOMPARE(fileContent(m_dir->filePath(QStringLiteral("game/file39"))), QByteArray(16384, char('a' + 39 % 26)));
    QCOMPARE(storedVersion().toString(), QStringLiteral("11"));
}

// The unpacking cannot be paused: paused() comes at once, the version is
// still stored, and the next patch waits.
void TestPatchInfo::pauseDuringAnUnpack()
{
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText(
        {{"11", "0", m_server->url("/p11.zip").toString()}, {"12", "0", m_server->url("/p12.zip").toString()}})));
    m_server->route(QStringLiteral("/p11.zip"), HttpFixtureResponse::ok(archive("only11.txt", "eleven")));
    m_server->route(QStringLiteral("/p12.zip"), HttpFixtureResponse::ok(archive("only12.txt", "twelve")));
    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    Patch *first = info.getPatches().first();
    // Pausing from inside setupStarted hits the moment the unpacking has begun. The line added
    // after the call shows that paused() is emitted within pause() itself; a queued signal would
    // come after "pause returned".
    connect(first, &Patch::setupStarted, &info, [&info, &recorder] {
        info.pause();
        recorder.lines << QStringLiteral("pause returned");
    });
    // Watches the patch and not the sequencer, because the paused sequencer must not report done()
    // here.
    QSignalSpy firstDone(first, &Patch::done);
    info.start();
    QTRY_COMPARE_WITH_TIMEOUT(firstDone.count(), 1, 60000);
    QCOMPARE(recorder.lines, (QStringList{"available 1", "started", "paused", "pause returned"}));
    QCOMPARE(storedVersion().toString(), QStringLiteral("11"));
    // Time for a wrongly started second patch to reach the server. Its missing request and the
    // unchanged four lines show that the sequencer still waits.
    QTest::qWait(200);
    QVERIFY(m_server->requests(QStringLiteral("/p12.zip")).isEmpty());
    QCOMPARE(recorder.lines.size(), 4);
}

// Only pre-patches: each is fetched after the one before it, in list order,
// and once the last has arrived they are all let go.
void TestPatchInfo::prePatchesOneAfterAnother()
{
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText(
        {{"22", "1", m_server->url("/pre22.zip").toString()}, {"20", "1", m_server->url("/pre20.zip").toString()},
         {"21", "1", m_server->url("/pre21.zip").toString()}})));
    for (const QString &name : {"pre20", "pre21", "pre22"})
        m_server->route(QLatin1Char('/') + name + QStringLiteral(".zip"), HttpFixtureResponse::ok(archive("pre.txt", name.toUtf8())));
    PatchInfo info;
    InstallRecorder recorder(&info);
    // Pre-patches alone don't count as available patches, so the answer is false. Their download
    // begins without start(), which this test never calls.
    QVERIFY(askForPatches(info, recorder, false));
    // Deliberately not in ascending order, so that the request order checked below can't come from
    // sorting.
    QCOMPARE(versions(info.getPrePatches()), QStringLiteral("22,20,21"));
    QTRY_VERIFY_WITH_TIMEOUT(info.getPrePatches().isEmpty(), 60000);
    QStringList order;
    for (const HttpFixtureRequest &request : m_server->requests())
        order << request.path();
    QCOMPARE(order, (QStringList{"/list", "/pre22.zip", "/pre20.zip", "/pre21.zip"}));
    QCOMPARE(recorder.lines, QStringList{"available 0"});
    // A pre-patch is fetched but not unpacked: it stores no version and leaves no file in the game
    // folder.
    QVERIFY(!storedVersion().isValid());
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("game/pre.txt"))));
}

void TestPatchInfo::failedDownloadNamesItsAddress()
{
    const QString url = m_server->url("/p11.zip").toString();
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText({{"11", "0", url}})));
    m_server->route(QStringLiteral("/p11.zip"), HttpFixtureResponse::status(404));

    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    info.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lines.contains(QStringLiteral("failed")), 30000);
    // Just the last two lines are compared: the error with the archive's address comes right
    // before failed().
    QCOMPARE(recorder.lines.mid(recorder.lines.size() - 2),
             (QStringList{"error patching_failed_patchurl_" + url, "failed"}));
    QCOMPARE(info.getPatches().first()->getStatus(), int(Patch::DOWNLOADFAILED));
    QVERIFY(!storedVersion().isValid());
}

// An archive that cannot be unpacked stops the patching with its failure,
// not as a pause, and stores no version.
void TestPatchInfo::failedUnpackFailsThePatching()
{
    const QString url = m_server->url("/p11.zip").toString();
    // The callback overwrites the first byte of the second entry's local header, the "P" of the
    // ZIP signature "PK". Entries count from 0, so offset 1 belongs to second.txt and the error
    // below ends in "item1".
    const QByteArray damaged = ZipWriter::archive(
        {ZipWriterEntry("first.txt", "1"), ZipWriterEntry("second.txt", "2")}, QByteArray(),
        [](QByteArray &bytes, const ZipWriter &writer) { bytes[int(writer.localHeaderOffset(1))] = 'Q'; });
    m_server->route(QStringLiteral("/list"),
                    HttpFixtureResponse::ok(patchListText({{"11", "0", url}, {"12", "0", m_server->url("/p12.zip").toString()}})));
    m_server->route(QStringLiteral("/p11.zip"), HttpFixtureResponse::ok(damaged));

    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    info.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lines.contains(QStringLiteral("failed")), 30000);
    // The unpacking's own error comes first, then the one naming the patch's address, then a
    // single failed(). No "paused" may appear among them.
    QCOMPARE(recorder.lines, (QStringList{"available 1", "started", "error could_not_get_zip_item1",
                                          "error patching_failed_patchurl_" + url, "failed"}));
    QCOMPARE(info.getPatches().first()->getStatus(), int(Patch::SETUPFAILED));
    // Leaves time for a late version write or for a request for patch 12; neither may follow a
    // failure.
    QTest::qWait(100);
    QVERIFY(!storedVersion().isValid());
    QVERIFY(m_server->requests(QStringLiteral("/p12.zip")).isEmpty());
}

void TestPatchInfo::incompleteListAnswersNoPatch()
{
    // The entry for 12 has an empty pre field, which makes the list unreadable. The complete entry
    // for 11 is lost with it, and the check still answers, with no patch available.
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText(
        {{"11", "0", m_server->url("/p11.zip").toString()}, {"12", ""}})));
    LogCapture capture;
    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, false));
    QVERIFY(info.getPatches().isEmpty());
    QVERIFY(info.getPrePatches().isEmpty());
    QVERIFY(capture.contains(QStringLiteral("ERROR"), QStringLiteral("Patch list unreadable: No such field")));
}

void TestPatchInfo::unreachableListFailsOnce_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("key");
    QTest::newRow("404") << false << "content_not_found_url_";
    QTest::newRow("connection refused") << true << "connection_refused_url_";
}

// The fetcher reports its failure and then, for some codes, a text: the
// sequencer passes the text on and fails the check once.
void TestPatchInfo::unreachableListFailsOnce()
{
    QFETCH(bool, refused);
    QFETCH(QString, key);
    // Port 1 on the loopback address stands for a host where nothing listens, so the connection is
    // refused. The 404 route set below then stays unused.
    const QString url = refused ? QStringLiteral("http://127.0.0.1:1/list") : m_server->url("/list").toString();
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::status(404));
    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(info.init(initData(url)));
    info.checkForPatches();
    // Waits for the error and not for "failed", because the error text comes last. Waiting for
    // "failed" could compare the lines too early.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lines.filter(QStringLiteral("error")).size() == 1, 30000);
    // The failed check never answers "available" either, so an owner has to listen to failed() as
    // well.
    QCOMPARE(recorder.lines, (QStringList{"failed", "error " + key + url}));
}

// An install that resets the sequencer from its done() handler: the patch,
// its setup and its download are still delivering their own signals.
void TestPatchInfo::ownerCleansUpInsideDone()
{
    m_server->route(QStringLiteral("/list"),
                    HttpFixtureResponse::ok(patchListText({{"11", "0", m_server->url("/p11.zip").toString()}})));
    m_server->route(QStringLiteral("/p11.zip"), HttpFixtureResponse::ok(archive("only11.txt", "eleven")));
    PatchInfo info;
    InstallRecorder recorder(&info);
    // Connected after the recorder, so "done" is noted before the cleanup runs. The cleanup is
    // then called directly from within the signal.
    connect(&info, &PatchInfo::done, &info, [&info] { info.cleanup(); });
    QVERIFY(askForPatches(info, recorder, true));
    // A QPointer turns null when its object is deleted, so the patch's end can be seen without
    // touching freed memory.
    QPointer<Patch> patch = info.getPatches().first();
    info.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lines.contains(QStringLiteral("done")), 60000);
    QVERIFY(info.getPatches().isEmpty());
    // The list is empty at once, but the patch may still be delivering signals, so its deletion is
    // waited for and not demanded immediately.
    QTRY_VERIFY(patch.isNull());
    QCOMPARE(storedVersion().toString(), QStringLiteral("11"));
    QCOMPARE(DownloadRepository::instance()->count(), 0);
}

void TestPatchInfo::startDownloadRefused()
{
    PatchSpec spec;
    spec.url = m_server->url("/p.zip").toString();
    spec.version = 11;
    spec.gameIdentifier = kGame;
    Patch unnamed;
    unnamed.fill(spec);
    QSignalSpy unnamedStarted(&unnamed, &Patch::started);
    // The spec has no download identifier yet, so the start is refused. The identifier is set
    // afterwards and reaches the next two patches alone.
    unnamed.startDownload();
    spec.downloadIdentifier = QStringLiteral("abcpatch11");
    Patch first;
    first.fill(spec);
    first.startDownload();
    Patch second;
    second.fill(spec);
    QSignalSpy secondStarted(&second, &Patch::started);
    second.startDownload();
    // The one download is the first patch's. The second asked for the same identifier while it was
    // in use and was refused without a signal or a change of status.
    QCOMPARE(DownloadRepository::instance()->count(), 1);
    QTest::qWait(50);
    QCOMPARE(unnamed.getStatus(), int(Patch::NONE));
    QCOMPARE(second.getStatus(), int(Patch::NONE));
    QCOMPARE(unnamedStarted.count() + secondStarted.count(), 0);
    // Without a download a pause does nothing.
    second.pause();
    QCOMPARE(second.getStatus(), int(Patch::NONE));
}

// Deleting a patch while its archive is unpacked waits for the unpacking to
// end; the download has been handed back.
void TestPatchInfo::patchDeletedDuringItsUnpack()
{
    // 1500 files of 4096 bytes, some 6 MB in many small writes, keep the unpacking busy long
    // enough for the deletion to fall into it.
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < 1500; ++i)
        entries.append(ZipWriterEntry("dir" + QByteArray::number(i % 10) + "/file" + QByteArray::number(i),
                                      QByteArray(4096, char('a' + i % 26))));
    m_server->route(QStringLiteral("/big.zip"), HttpFixtureResponse::ok(ZipWriter::archive(entries)));
    PatchSpec spec;
    spec.url = m_server->url("/big.zip").toString();
    spec.version = 11;
    spec.downloadIdentifier = QStringLiteral("abcpatch11");
    spec.targetFolder = m_dir->filePath(QStringLiteral("game"));
    spec.gameIdentifier = kGame;
    auto patch = std::make_unique<Patch>();
    patch->fill(spec);
    // No sequencer takes part here, so the test itself leads from the finished download to the
    // unpacking.
    connect(patch.get(), &Patch::downloadDone, patch.get(), &Patch::startSetup);
    QSignalSpy setupStarted(patch.get(), &Patch::setupStarted);
    patch->startDownload();
    QTRY_COMPARE_WITH_TIMEOUT(setupStarted.count(), 1, 60000);
    QCOMPARE(patch->getStatus(), int(Patch::SETUPSTARTED));
    QCOMPARE(DownloadRepository::instance()->count(), 0);
    patch.reset();
    // file1499 is the last entry, so its full content shows that the destructor waited for the
    // end. 1499 % 10 gives dir9, and 1499 % 26 is 17, the letter "r".
    QCOMPARE(fileContent(m_dir->filePath(QStringLiteral("game/dir9/file1499"))), QByteArray(4096, char('a' + 1499 % 26)));
    // Lets events still queued at the deletion run, so that one reaching the deleted patch would
    // show up within this test.
    QTest::qWait(100);
}


// Two patches whose archives share the last part of their address, from a
// server that takes a while: each has a file of its own, so the removal of
// the first archive never meets the second one's download.
void TestPatchInfo::archivesSharingTheirName()
{
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText(
        {{"11", "0", m_server->url("/v11/patch.zip").toString()}, {"12", "0", m_server->url("/v12/patch.zip").toString()}})));
    m_server->route(QStringLiteral("/v11/patch.zip"), HttpFixtureResponse::ok(largeArchive("11")).pace(16384, 20));
    m_server->route(QStringLiteral("/v12/patch.zip"), HttpFixtureResponse::ok(largeArchive("12")).pace(16384, 20));
    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    QCOMPARE(patchToTheEnd(info, recorder), (QStringList{"available 1", "started", "done"}));
    QCOMPARE(storedVersion().toString(), QStringLiteral("12"));
    // Both archives hold version.txt, so "12" shows that the second one was unpacked last and from
    // its own file.
    QCOMPARE(fileContent(m_dir->filePath(QStringLiteral("game/version.txt"))), QByteArray("12"));
    // Both archives go once applied.
    const QDir downloads(m_dir->filePath(QStringLiteral("downloads")));
    QTRY_VERIFY_WITH_TIMEOUT(downloads.entryList(QDir::Files).isEmpty(), 30000);
}

// A pre-patch fetched completely stands in for the download of its regular
// patch: the archive's bytes come in one GET in all. Pre-fetched archives go
// once applied or once the list no longer names them.
void TestPatchInfo::prePatchReusedWhenApplied()
{
    const QByteArray v12 = largeArchive("12");
    const QString url12 = m_server->url("/v12/patch.zip").toString();
    const QString size12 = QString::number(v12.size());
    m_server->route(QStringLiteral("/v11/patch.zip"), HttpFixtureResponse::ok(archive("only11.txt", "eleven")));
    m_server->route(QStringLiteral("/v12/patch.zip"), HttpFixtureResponse::ok(v12));
    m_server->route(QStringLiteral("/v13/patch.zip"), HttpFixtureResponse::ok(archive("only13.txt", "thirteen")));
    // The two checks get different answers: first 12 and 13 as pre-patches, then 11 and 12 as
    // regular ones. 13 is gone from the second list, and 12 keeps its address and size.
    m_server->routeSequence(QStringLiteral("/list"), {
        HttpFixtureResponse::ok(patchListText({{"12", "1", url12, size12}, {"13", "1", m_server->url("/v13/patch.zip").toString()}})),
        HttpFixtureResponse::ok(patchListText({{"11", "0", m_server->url("/v11/patch.zip").toString()}, {"12", "0", url12, size12}}))});
    const QString kept12 = Patch::prefetchedPath(kGame + QStringLiteral("patch12"));
    const QString kept13 = Patch::prefetchedPath(kGame + QStringLiteral("patch13"));

    PatchInfo info;
    {
        // The block ends this recorder before the second check, whose recorder must start empty
        // for askForPatches(). The wait inside it makes sure that both archives have arrived.
        InstallRecorder recorder(&info);
        QVERIFY(askForPatches(info, recorder, false));
        QTRY_VERIFY_WITH_TIMEOUT(info.getPrePatches().isEmpty(), 30000);
    }
    QCOMPARE(QFileInfo(kept12).size(), qint64(v12.size()));
    QVERIFY(QFileInfo::exists(kept13));

    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    // The archive of 13 is already gone when the check answers, before any patching starts.
    QVERIFY(!QFileInfo::exists(kept13));
    QCOMPARE(patchToTheEnd(info, recorder), (QStringList{"available 1", "started", "done"}));
    QCOMPARE(storedVersion().toString(), QStringLiteral("12"));
    QCOMPARE(fileContent(m_dir->filePath(QStringLiteral("game/version.txt"))), QByteArray("12"));
    // Counts the requests of both rounds: the one GET is the pre-patch's, so applying 12 caused no
    // other.
    QCOMPARE(m_server->requests(QStringLiteral("/v12/patch.zip")).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(kept12), 30000);
}

// A pre-fetched archive whose size is not the list's is never used: the patch
// is downloaded into a file of its own, and the archive goes at once.
void TestPatchInfo::prePatchOfAnotherSizeRemoved()
{
    const QByteArray v11 = archive("only11.txt", "eleven");
    m_server->route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchListText(
        {{"11", "0", m_server->url("/v11/patch.zip").toString(), QString::number(v11.size())}})));
    m_server->route(QStringLiteral("/v11/patch.zip"), HttpFixtureResponse::ok(v11));
    const QString kept11 = Patch::prefetchedPath(kGame + QStringLiteral("patch11"));
    // Nothing has been downloaded in this test yet, so the folder may not exist and the file below
    // could not be created.
    QVERIFY(QDir().mkpath(QFileInfo(kept11).absolutePath()));
    QFile stale(kept11);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // One byte more than the list says, so the size alone gives the file away. Its content isn't
    // an archive either, so using it could not end in "done".
    stale.write(QByteArray(v11.size() + 1, 'x'));
    stale.close();

    LogCapture log;
    PatchInfo info;
    InstallRecorder recorder(&info);
    QVERIFY(askForPatches(info, recorder, true));
    QCOMPARE(patchToTheEnd(info, recorder), (QStringList{"available 1", "started", "done"}));
    QCOMPARE(fileContent(m_dir->filePath(QStringLiteral("game/data.txt"))), QByteArray("eleven"));
    // One request shows that the archive was really downloaded, as data.txt with "eleven" could
    // not come from the stale file.
    QCOMPARE(m_server->requests(QStringLiteral("/v11/patch.zip")).size(), 1);
    QVERIFY(!QFileInfo::exists(kept11));
    QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Removing the pre-fetched archive '%1': %2 bytes, the list says %3")
                                                   .arg(kept11).arg(v11.size() + 1).arg(v11.size())));
    const QDir downloads(m_dir->filePath(QStringLiteral("downloads")));
    QTRY_VERIFY_WITH_TIMEOUT(downloads.entryList(QDir::Files).isEmpty(), 30000);
}

// What a client ended at the wrong moment leaves in the download folder (an
// applied archive whose removal never ran, a download's reserve, a file in
// the remover's hands), read at the next start's patch check with version 11
// installed: files no patch of the list will use go, the rest stays.
void TestPatchInfo::leftOverFilesAtTheNextCheck_data()
{
    QTest::addColumn<QString>("file");
    // Entries "version/pre" of the list read.
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<bool>("removed");

    const QStringList regular11And12{"11/0", "12/0"};
    // The name is made of the game, "patch", the version and the last part of the address. 11 is
    // listed but already installed, so no patch will use this file.
    QTest::newRow("applied archive") << "abcpatch11_patch.zip.tmp" << regular11And12 << true;
    QTest::newRow("applied archive's reserve") << "abcpatch11_patch.zip.reserve" << regular11And12 << true;
    // The extra ending after ".tmp" marks a file caught during its removal; it has to be
    // recognised as well, or it would stay for good.
    QTest::newRow("applied archive being removed") << "abcpatch11_patch.zip.tmp.DEAD" << regular11And12 << true;
    QTest::newRow("older archive") << "abcpatch9_patch.zip.tmp" << regular11And12 << true;
    QTest::newRow("applied pre-fetched archive") << "abcpatch11.prepatch" << regular11And12 << true;
    // 13 is newer than the installed 11, but no entry of the list names it, so being newer alone
    // doesn't keep a file.
    QTest::newRow("archive the list no longer names") << "abcpatch13_patch.zip.tmp" << regular11And12 << true;
    // A retry resumes it.
    QTest::newRow("partial archive of a patch to come") << "abcpatch12_patch.zip.tmp" << regular11And12 << false;
    QTest::newRow("pre-fetched archive of a patch to come") << "abcpatch12.prepatch" << regular11And12 << false;
    // The list fetches it again as a pre-patch whatever the version.
    QTest::newRow("listed pre-patch at the version") << "abcpatch11.prepatch" << QStringList{"11/1"} << false;
    // One letter differs from "abc", so the file belongs to another game sharing the same download
    // folder.
    QTest::newRow("another game's archive") << "abdpatch11_patch.zip.tmp" << regular11And12 << false;
    // Belongs to a game called "abcpatch1". It begins like patch 1 of "abc", but "patch11" follows
    // the digit where that game's own file would go on with "_" or ".".
    QTest::newRow("a game whose name goes on") << "abcpatch1patch11_patch.zip.tmp" << regular11And12 << false;
    // Beginning and version fit, but the ending is none of those the downloads use, so the file
    // stays.
    QTest::newRow("not a download's file") << "abcpatch11_notes.txt" << regular11And12 << false;
    QTest::newRow("no version") << "abcpatch_patch.zip.tmp" << regular11And12 << false;
}

void TestPatchInfo::leftOverFilesAtTheNextCheck()
{
    QFETCH(QString, file);
    QFETCH(QStringList, list);
    QFETCH(bool, removed);
    const QString folder = m_dir->filePath(QStringLiteral("downloads"));
    QVERIFY(QDir().mkpath(folder));
    QFile left(folder + QLatin1Char('/') + file);
    QVERIFY(left.open(QIODevice::WriteOnly));
    left.write("left behind");
    left.close();
    QList<PatchListEntry> entries;
    // "11/0" splits into version "11" and pre field "0".
    for (const QString &entry : list)
        entries.append({entry.section(QLatin1Char('/'), 0, 0), entry.section(QLatin1Char('/'), 1, 1)});

    PatchInfo info;
    // Version 11 is the installed one here, so 11 counts as applied and 12 as still to come.
    QVERIFY(info.init(initData(QStringLiteral("http://h/list"), 11)));
    QVERIFY(info.readPatchList(patchListText(entries)));
    // The file goes while the list is being read, so no wait is needed. exists() asks the file
    // system anew by name, although the object was closed before.
    QCOMPARE(!left.exists(), removed);
}

// Runs the tests with a QCoreApplication, whose event loop the network and the waits need, and
// without a display. The moc file is included below because the class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(TestPatchInfo)
#include "tst_patchinfo.moc"
