/*
 * Runs GamePatchSetup over small zip archives and checks what it reports, what lands in the game
 * folder and what becomes of the archive. init() gives each run a new temporary folder,
 * preparedSetup() sets archive and folder, and a SetupRecorder is attached before start() so that
 * it misses no signal. Unpacking ends after start() has returned, so the tests wait for done or
 * failed before they compare the recorded lines. The archive is removed later still, in the
 * background, and that has to be awaited separately.
 */
#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"
#include "settings/ClientStartup.h"
#include "setup/GamePatchSetup.h"
#include "support/http/HttpFixtureServer.h"
#include "support/locale/MapTranslator.h"
#include "support/zip/ZipWriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

// What a setup reported, in order: "started", "progress 0.25", "done",
// "error <text>", "failed".
class SetupRecorder final : public QObject
{
public:
    // The recorder is the context object of each connection, so a signal emitted in another thread
    // is queued to the recorder's thread and the list needs no lock. The connections end with the
    // recorder.
    explicit SetupRecorder(Setup *setup)
    {
        connect(setup, &Setup::started, this, [this] { lines << QStringLiteral("started"); });
        // arg() writes a double in its short form: 0.25 gives "progress 0.25" and 1.0 gives
        // "progress 1".
        connect(setup, &Setup::progress, this,
                [this](float value) { lines << QStringLiteral("progress %1").arg(double(value)); });
        connect(setup, &Setup::done, this, [this] { lines << QStringLiteral("done"); });
        connect(setup, &Setup::error, this, [this](const QString &text) { lines << QStringLiteral("error ") + text; });
        connect(setup, &Setup::failed, this, [this] { lines << QStringLiteral("failed"); });
    }

    // A refusal by start() leaves just an error line, so this stays false for it; waiting on it
    // makes sense only after start() returned true.
    bool ended() const
    {
        return lines.contains(QStringLiteral("done")) || lines.contains(QStringLiteral("failed"));
    }

    QStringList lines;
};

// A file that cannot be opened gives the marker <missing>, which keeps it apart from an empty
// file.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestGamePatchSetup final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void startRefusals_data();
    void startRefusals();
    void unpacksAndRemovesTheArchive();
    void archiveWithoutEntries();
    void failingUnpackKeepsTheArchive();
    void installPathNamingAFileStartsTheUnpack();
    void archiveOfAFiledDownloadStays();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString writeArchive(const QByteArray &bytes);
    // A setup over the archive and folder, prepared as a patch prepares it.
    std::unique_ptr<GamePatchSetup> preparedSetup(const QString &archive, const QString &folder);

    // init() replaces this before each test function and each data row; the assignment deletes the
    // earlier folder with its content.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestGamePatchSetup::initTestCase()
{
    ClientStartup::applyIdentity();
}

void TestGamePatchSetup::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // start() refuses a folder that does not exist, so the target is made here for the tests that
    // unpack.
    QVERIFY(QDir().mkpath(path(QStringLiteral("game"))));
}

// Gives an empty path when the bytes cannot be written in full; a setup with that path is refused
// as FILENOTSPECIFIED. The file is closed on return, before a setup reads it.
QString TestGamePatchSetup::writeArchive(const QByteArray &bytes)
{
    const QString archive = path(QStringLiteral("patch.zip.tmp"));
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return archive;
}

// Leaves start() to the caller, who first has to connect a recorder.
std::unique_ptr<GamePatchSetup> TestGamePatchSetup::preparedSetup(const QString &archive, const QString &folder)
{
    auto setup = std::make_unique<GamePatchSetup>(QStringLiteral("abc"));
    setup->setExeWithPath(archive);
    setup->setInstallPath(folder);
    setup->prepare();
    return setup;
}

// Each refusal names its reason in the setup's own translation context,
// emits nothing else and starts no unpacking.
void TestGamePatchSetup::startRefusals_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("key");
    // Names are relative to the test's folder, and an empty name is passed on as an empty path.
    // Each row breaks one condition and leaves the other valid, so the expected state has a single
    // cause.
    QTest::newRow("no archive") << "" << "game" << int(Setup::FILENOTSPECIFIED) << "setup_file_was_not_specified";
    QTest::newRow("archive missing") << "missing.zip" << "game" << int(Setup::FILENOTFOUND) << "setup_file_was_not_found";
    QTest::newRow("no folder") << "patch.zip.tmp" << "" << int(Setup::PATHNOTSPECIFIED) << "setup_path_was_not_specified";
    QTest::newRow("folder missing") << "patch.zip.tmp" << "nowhere" << int(Setup::DIRNOTEXISTING)
                                    << "setup_directory_does_not_exist";
}

void TestGamePatchSetup::startRefusals()
{
    QFETCH(QString, archive);
    QFETCH(QString, folder);
    QFETCH(int, state);
    QFETCH(QString, key);
    // Written for each row, because the folder rows need an archive that exists to get as far as
    // the folder check.
    writeArchive(ZipWriter::archive({ZipWriterEntry("a", "1")}));
    MapTranslator translator;
    // The translation is filed under the context GamePatchSetup alone, so the word "translated" in
    // the recorded line proves that the lookup used that context.
    translator.add(QStringLiteral("GamePatchSetup"), key, QStringLiteral("translated ") + key);
    QCoreApplication::installTranslator(&translator);

    auto setup = preparedSetup(archive.isEmpty() ? QString() : path(archive),
                               folder.isEmpty() ? QString() : path(folder));
    SetupRecorder recorder(setup.get());
    QVERIFY(!setup->start());
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(setup->getState(), state);
    QCOMPARE(recorder.lines, QStringList{"error translated " + key});
    // Runs the event loop for a moment, so that a late signal or an unpacking under way would show
    // up in the two checks that follow.
    QTest::qWait(50);
    QCOMPARE(recorder.lines.size(), 1);
    QCOMPARE(fileContent(path(QStringLiteral("game/a"))), QByteArray("<missing>"));
}

// Progress counts entries; after done() the archive goes to the background
// remover and the state ends at SETUPFILEREMOVED.
void TestGamePatchSetup::unpacksAndRemovesTheArchive()
{
    // The first entry has 5000 bytes and the others one each, yet each of the four moves the
    // progress by 1/4: size plays no part.
    const QString archive = writeArchive(ZipWriter::archive(
        {ZipWriterEntry("data/one.pak", QByteArray(5000, 'a')), ZipWriterEntry("two.txt", "2"),
         ZipWriterEntry("data/three.txt", "3"), ZipWriterEntry("four.txt", "4")}));
    auto setup = preparedSetup(archive, path(QStringLiteral("game")));
    SetupRecorder recorder(setup.get());
    QVERIFY(setup->start());
    QCOMPARE(setup->getState(), int(Setup::STARTING));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
    QCOMPARE(recorder.lines, QStringList({"started", "progress 0.25", "progress 0.5", "progress 0.75",
                                          "progress 1", "done"}));
    // Removal comes after done, so the state has to be awaited on its own. Once it is
    // SETUPFILEREMOVED the archive must already be gone.
    QTRY_COMPARE_WITH_TIMEOUT(setup->getState(), int(Setup::SETUPFILEREMOVED), 30000);
    QVERIFY(!QFileInfo::exists(archive));
    QCOMPARE(fileContent(path(QStringLiteral("game/data/one.pak"))), QByteArray(5000, 'a'));
    QCOMPARE(fileContent(path(QStringLiteral("game/four.txt"))), QByteArray("4"));

    QElapsedTimer clock;
    clock.start();
    // With nothing left to unpack or remove, cleanup() has to return promptly instead of sitting
    // out a wait.
    setup->cleanup();
    QVERIFY(clock.elapsed() < 10000);
}

// An archive without entries is valid input: there is no step to report, and done follows started
// directly.
void TestGamePatchSetup::archiveWithoutEntries()
{
    auto setup = preparedSetup(writeArchive(ZipWriter::archive({})), path(QStringLiteral("game")));
    SetupRecorder recorder(setup.get());
    QVERIFY(setup->start());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
    QCOMPARE(recorder.lines, QStringList({"started", "done"}));
}

void TestGamePatchSetup::failingUnpackKeepsTheArchive()
{
    // The second entry's local header no longer carries its signature.
    const QString archive = writeArchive(ZipWriter::archive(
        {ZipWriterEntry("first.txt", "1"), ZipWriterEntry("second.txt", "2")}, QByteArray(),
        [](QByteArray &bytes, const ZipWriter &writer) { bytes[int(writer.localHeaderOffset(1))] = 'Q'; }));
    // The damaged entry has index 1, counted from zero, and that index ends the expected error
    // text, could_not_get_zip_item1.
    auto setup = preparedSetup(archive, path(QStringLiteral("game")));
    SetupRecorder recorder(setup.get());
    QVERIFY(setup->start());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
    // The damage is found before the first entry is written.
    QCOMPARE(recorder.lines, QStringList({"started", "error could_not_get_zip_item1", "failed"}));
    QCOMPARE(setup->getState(), int(Setup::FAILED));
    // A removal that must not happen cannot be awaited, so the remover gets a fixed time to act
    // before the archive is looked for.
    QTest::qWait(100);
    QVERIFY(QFileInfo::exists(archive));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("game/first.txt"))));
}

// The folder check is an existence test: a file passes it, and the
// unpacking then reports that it cannot unpack there.
void TestGamePatchSetup::installPathNamingAFileStartsTheUnpack()
{
    const QString archive = writeArchive(ZipWriter::archive({ZipWriterEntry("a", "1")}));
    // The archive's own path doubles as the install path: it exists but is no folder.
    auto setup = preparedSetup(archive, archive);
    SetupRecorder recorder(setup.get());
    QVERIFY(setup->start());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
    QCOMPARE(recorder.lines.constLast(), QStringLiteral("failed"));
    // The wording of the error is left open; what counts is that there is exactly one before
    // failed.
    QCOMPARE(recorder.lines.filter(QRegularExpression(QStringLiteral("^error "))).size(), 1);
}

// An applied archive whose path a filed download writes (and would write
// again) is not handed to the remover; once the download is gone it is.
void TestGamePatchSetup::archiveOfAFiledDownloadStays()
{
    TestSupport::HttpFixtureServer server;
    QVERIFY(server.listen());
    server.route(QStringLiteral("/patch.zip"),
                 TestSupport::HttpFixtureResponse::ok(ZipWriter::archive({ZipWriterEntry("a.txt", "new")})));
    auto *download = DownloadRepository::instance()->createDownload<DownloadHttp>(server.url("/patch.zip").toString(),
                                                                                 QStringLiteral("guarded"));
    QVERIFY(download);
    // Set before start(), so that the file lands in the test's folder and is deleted with it.
    download->overrideDownloadDir(m_dir->path());
    // The spy has to be in place before start(), or a quick download could finish unseen.
    QSignalSpy downloaded(download, &Download::downloadDone);
    download->start();
    QVERIFY(downloaded.wait(30000));
    const QString archive = download->getDownloadedFilePath();
    QVERIFY(QFileInfo::exists(archive));

    // The order matters: the pass with the filed download leaves the archive in place, and the
    // second pass, after del(), unpacks the same file again and sees it removed.
    for (const bool filed : {true, false}) {
        if (!filed)
            QVERIFY(DownloadRepository::instance()->del(download));
        auto setup = preparedSetup(archive, path(QStringLiteral("game")));
        SetupRecorder recorder(setup.get());
        QVERIFY(setup->start());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.ended(), 30000);
        QCOMPARE(recorder.lines, QStringList({"started", "progress 1", "done"}));
        QCOMPARE(fileContent(path(QStringLiteral("game/a.txt"))), QByteArray("new"));
        if (filed) {
            QTest::qWait(200);
            QVERIFY(QFileInfo::exists(archive));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(archive), 30000);
        }
        setup->cleanup();
    }
}

// Only a QCoreApplication is made: queued signals and timed waits need its event loop, but nothing
// here needs a window.
QTEST_GUILESS_MAIN(TestGamePatchSetup)
#include "tst_gamepatchsetup.moc"
