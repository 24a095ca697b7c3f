/*
 * Serves two demo games, their patch, the front end and the launcher's update files from one local
 * HTTP server. start() works in a fixed order: it checks the fixture programs, listens, makes the
 * torrent and the patch, and only then builds the lists, because these hold the server's
 * addresses, the torrent's digest and the patch's size. The lists and files are stored as finished
 * answers, while the tracker and the after-play question are answered by callbacks that read the
 * publisher's state at each request. A step that fails leaves its reason in errorText().
 */
#include "support/demo/DemoPublisher.h"

#include "support/devlocal/DevLocalFixture.h"
#include "core/Hasher.h"
#include "records/StringMultimap.h"
#include "support/base/TestPrograms.h"
#include "support/torrent/TorrentSeeder.h"
#include "support/zip/ZipWriter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>

#include <gcrypt.h>

namespace TestSupport {

namespace {

const QString kFrontEndFolder = QStringLiteral(VLX_SOURCE_DIR "/tests/support/frontend");
const QString kServerCheck = TestSupport::TestPrograms::path(QStringLiteral("servercheck"));
const QString kTorrentName = QStringLiteral("DemoTorrent");
const QString kPatchFileName = QStringLiteral("DemoPatch.zip");
const QString kAnnouncePath = QStringLiteral("/announce");
const QString kUninstallBase =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
// The installer writes this many log lines, which the client reads as progress.
constexpr int kInstallerLogLines = 5;

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

QByteArray encoded(const StringMultimap &map)
{
    std::string out;
    map.encode(out);
    return QByteArray::fromStdString(out);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The installer's log as the fixture installer writes it: its size is the
// entry's expected log size.
qint64 installerLogSize()
{
    // Each line, such as "installing step 1 of 5" with its line break, has 23 characters, so five
    // lines give 115. The text is plain ASCII, so characters count as bytes; it must match what
    // the fixture installer writes.
    qint64 size = 0;
    for (int line = 1; line <= kInstallerLogLines; ++line)
        size += QStringLiteral("installing step %1 of %2\n").arg(line).arg(kInstallerLogLines).size();
    return size;
}

// The fixture program a game's file is a copy of; none for other names.
QString payloadPath(const QString &fileName)
{
    if (fileName == DemoPublisher::kInstallerFile)
        return TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));
    if (fileName == DemoPublisher::kGameFile)
        return TestSupport::TestPrograms::path(QStringLiteral("fake_game"));
    return QString();
}

QByteArray contentType(const QString &path)
{
    if (path.endsWith(QLatin1String(".html")))
        return "text/html; charset=utf-8";
    if (path.endsWith(QLatin1String(".js")))
        return "text/javascript; charset=utf-8";
    if (path.endsWith(QLatin1String(".css")))
        return "text/css; charset=utf-8";
    if (path.endsWith(QLatin1String(".gif")))
        return "image/gif";
    return "application/octet-stream";
}

} // namespace

const QString DemoPublisher::kExternalGame = QStringLiteral("demo_http");
const QString DemoPublisher::kTorrentGame = QStringLiteral("demo_torrent");
const QString DemoPublisher::kExternalSource = QStringLiteral("demo_http_files");
const QStringList DemoPublisher::kLocales = {QStringLiteral("GBR_eng"), QStringLiteral("USA_eng"),
                                             QStringLiteral("GLOBAL_eng"), QStringLiteral("DEU_deu"),
                                             QStringLiteral("FRA_fra")};
const QString DemoPublisher::kInstallerFile = QStringLiteral("DemoSetup.exe");
const QString DemoPublisher::kGameFile = QStringLiteral("DemoGame.bin");
const QString DemoPublisher::kExecutable = QStringLiteral("DemoGame");
const QString DemoPublisher::kPatchedFile = QStringLiteral("patched.txt");
const QString DemoPublisher::kUninstaller = QStringLiteral("unins000");

QString DemoPublisher::uninstallKey(const QString &game)
{
    // For "demo_http" the key ends in "Uninstall\demo_http_is1". The game list, the installer's
    // parameters and the sandbox's checks go through here, so they look at the same key.
    return kUninstallBase + game + QStringLiteral("_is1");
}

DemoPublisher::DemoPublisher(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
}

// Defined here because the header only declares TorrentSeeder: the unique pointer to it can be
// destroyed only where the type is complete.
DemoPublisher::~DemoPublisher() = default;

QByteArray DemoPublisher::payload(const QString &fileName)
{
    // Reads the built program anew at each call. An unknown name and an unreadable file both give
    // empty bytes, which start() takes as a program that is not built.
    const QString path = payloadPath(fileName);
    return path.isEmpty() ? QByteArray() : readFile(path);
}

qint64 DemoPublisher::payloadSize(const QString &fileName)
{
    const QString path = payloadPath(fileName);
    return path.isEmpty() ? 0 : QFileInfo(path).size();
}

bool DemoPublisher::fail(const QString &text)
{
    m_error = text;
    return false;
}

QString DemoPublisher::errorText() const
{
    return m_error;
}

HttpFixtureServer &DemoPublisher::server()
{
    return m_server;
}

HttpFixtureGate &DemoPublisher::downloadGate()
{
    // start() gives this same gate to the answers for both game files, so closing it holds either
    // of them.
    return *m_downloadGate;
}

void DemoPublisher::setUninstallAfterPlay(bool uninstall)
{
    m_uninstallAfterPlay = uninstall;
}

int DemoPublisher::afterPlayAnswers() const
{
    return m_afterPlayAnswers;
}

QString DemoPublisher::address(const QString &path) const
{
    return m_server.url(path).toString();
}

QByteArray DemoPublisher::torrent() const
{
    return m_torrent;
}

QString DemoPublisher::torrentReference() const
{
    // Three parts joined by '|': the torrent's name, its digest and the address of its .torrent
    // file. The digest is taken from m_torrent, so the reference is right only once start() has
    // made the torrent.
    return kTorrentName + QLatin1Char('|') + QString::fromLatin1(TorrentSeeder::digestOf(m_torrent)) + QLatin1Char('|')
           + address(QStringLiteral("/files/") + kTorrentName + QStringLiteral(".torrent"));
}

quint16 DemoPublisher::seederPort() const
{
    // 0 stands for no seeder, before start() has made one or when Options::seeded is false;
    // announce() then names no peer.
    return m_seeder ? m_seeder->listenPort() : 0;
}

QByteArray DemoPublisher::patchArchive() const
{
    return m_patch;
}

QByteArray DemoPublisher::patchList() const
{
    // The size comes from m_patch, so start() makes the archive before it asks for this list. The
    // version written is 2, one above the 1 that the installer is told to record.
    StringMultimap source;
    source.add("location", utf8(address(QStringLiteral("/files/") + kPatchFileName)));
    source.add("filename", utf8(kPatchFileName));
    source.add("size", std::to_string(m_patch.size()));
    StringMultimap patch;
    patch.add("incremental", "1");
    patch.add("pre", "0");
    patch.add("version", std::to_string(kPatchVersion));
    patch.addChild("Source", source);
    StringMultimap list;
    list.addChild("Patch", patch);
    return encoded(list);
}

QByteArray DemoPublisher::gameList() const
{
    const qint64 downloadSize = payload(kInstallerFile).size() + payload(kGameFile).size();
    const std::string serverCheckDigest =
        Hasher::toHex(Hasher::hashFile(QFile::encodeName(kServerCheck).toStdString(), GCRY_MD_WHIRLPOOL));

    // The two games differ only in id, name and source, and in what follows from the id; the rest
    // of an entry is shared. Repeated add() calls under one key, as for "exec_parms", give it
    // several values.
    const auto entry = [&](const QString &id, const QString &name, const StringMultimap &source) {
        StringMultimap game;
        game.add("id", utf8(id));
        game.add("loc_name", utf8(name));
        game.add("int_loc_name", utf8(name));
        game.add("install_logsize", std::to_string(installerLogSize()));
        game.add("installed_size", std::to_string(downloadSize));
        game.add("integration_level", "30");
        game.add("uninstaller", utf8(kUninstaller));
        game.add("reg_version", "Version");
        game.add("executable", utf8(kExecutable));
        for (const QString &parameter : {QStringLiteral("--run-ms"), QString::number(m_options.gameRunMs)})
            game.add("exec_parms", utf8(parameter));
        if (!m_options.gameRecord.isEmpty())
            game.add("exec_parms", utf8(QStringLiteral("--record \"%1\"").arg(m_options.gameRecord)));
        const QString key = uninstallKey(id);
        // Tells the fixture installer to install DemoGame.bin as DemoGame and to set
        // InstallLocation and Version under the uninstall key. Those two names return in
        // "reg_instdir_keys" below and "reg_version" above; change them together, or the client is
        // pointed at values nobody wrote. The words in braces and @DIR@ are left unfilled here.
        const QStringList setup{QStringLiteral("--log"), QStringLiteral("{logname}"), QStringLiteral("--log-lines"),
                                QString::number(kInstallerLogLines), QStringLiteral("--inf"), QStringLiteral("{infname}"),
                                QStringLiteral("--install"), kGameFile + QLatin1Char('=') + kExecutable,
                                QStringLiteral("--setting"), key + QStringLiteral("\\InstallLocation=@DIR@"),
                                QStringLiteral("--setting"),
                                key + QStringLiteral("\\Version=") + QString::number(kInstalledVersion),
                                QStringLiteral("--log-interval"), QString::number(m_options.installerStepMs),
                                QStringLiteral("--uninstaller"), kUninstaller + QLatin1Char('=') + key,
                                QStringLiteral("--uninstall-ms"), QString::number(m_options.uninstallMs)};
        for (const QString &parameter : setup)
            game.add("setup_parms", utf8(parameter));
        // Detection through the Uninstall entry the installer writes, and
        // through the same key as the game's own registry key.
        game.add("reg_bases", utf8(key));
        game.add("reg_instdir_keys", "InstallLocation");
        StringMultimap settings;
        settings.add("app_id", utf8(id));
        game.addChild("Settings", settings);
        StringMultimap localeSettings;
        localeSettings.add("app_id", utf8(id));
        game.addChild("LocaleSettings", localeSettings);
        StringMultimap mappings;
        mappings.add("publisher", utf8(id));
        game.addChild("ID_Mappings", mappings);
        // The source sits two levels deep, a "Source" inside a "Source", while the check program
        // below has one level.
        StringMultimap outer;
        outer.addChild("Source", source);
        game.addChild("Source", outer);
        StringMultimap checkProgram;
        checkProgram.add("filename", "servercheck");
        checkProgram.add("size", std::to_string(QFileInfo(kServerCheck).size()));
        StringMultimap check;
        check.addChild("Source", checkProgram);
        check.add("checksum", serverCheckDigest);
        game.addChild("PrelaunchCheck", check);
        // The game's server is the publisher itself.
        game.add("prelaunch_parms", "127.0.0.1");
        game.add("prelaunch_parms", std::to_string(m_server.port()));
        return game;
    };

    StringMultimap external;
    external.add("size", std::to_string(downloadSize));
    external.add("type", "3");
    // Not an address but a name: the key of the entry under "ExternalDownloads" further down,
    // which holds the file addresses.
    external.add("location", utf8(kExternalSource));
    StringMultimap torrentSource;
    torrentSource.add("size", std::to_string(downloadSize));
    torrentSource.add("type", "2");
    torrentSource.add("location", utf8(torrentReference()));

    StringMultimap games;
    games.addChild("Games", entry(kExternalGame, QStringLiteral("Demo Game over HTTP"), external));
    games.addChild("Games", entry(kTorrentGame, QStringLiteral("Demo Game over BitTorrent"), torrentSource));
    for (const QString &locale : kLocales) {
        games.add(utf8(QStringLiteral("locales_") + kExternalGame), utf8(locale));
        games.add(utf8(QStringLiteral("locales_") + kTorrentGame), utf8(locale));
    }

    StringMultimap list;
    StringMultimap gameSet;
    // The same two games are put under each locale, so the list offers them whichever of the five
    // the client runs in.
    for (const QString &locale : kLocales) {
        list.add("locale", utf8(locale));
        gameSet.addChild(utf8(locale), games);
    }
    list.addChild("GameSet", gameSet);

    // Installer first: the downloader's primary file.
    StringMultimap downloads;
    StringMultimap files;
    files.add("type", "Hydra");
    files.add("primary_filename", utf8(kInstallerFile));
    for (const QString &file : {kInstallerFile, kGameFile})
        files.add("url", utf8(address(QStringLiteral("/files/demo/") + file)));
    downloads.addChild(utf8(kExternalSource), files);
    list.addChild("ExternalDownloads", downloads);
    return encoded(list);
}

// A tracker of one torrent, which names the seeder to everyone but the seeder.
HttpFixtureResponse DemoPublisher::announce(const HttpFixtureRequest &request) const
{
    // The answer does not look at which torrent is asked for. A request without a port reads as 0,
    // which differs from the seeder's port, so it is given the seeder.
    const QUrlQuery query(QUrl::fromEncoded(request.target).query());
    const quint16 seeder = seederPort();
    QByteArray peers;
    if (seeder != 0 && query.queryItemValue(QStringLiteral("port")).toUInt() != seeder) {
        // Compact peer form: four address bytes, then the port with its high byte first. A seeder
        // on port 6881 (0x1AE1) would end in 1A E1. With no peer the string is "0:", which still
        // decodes as an empty list.
        peers = QByteArray::fromHex("7f000001");
        peers.append(char(seeder >> 8)).append(char(seeder & 0xff));
    }
    return HttpFixtureResponse::ok("d8:intervali30e5:peers" + QByteArray::number(peers.size()) + ':' + peers + 'e',
                                   "text/plain");
}

void DemoPublisher::routeFrontEnd()
{
    QDirIterator files(kFrontEndFolder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString relative = QDir(kFrontEndFolder).relativeFilePath(path);
        // Each file is read here and kept in the answer, so later changes in the folder do not
        // show.
        const HttpFixtureResponse page = HttpFixtureResponse::ok(readFile(path), contentType(path));
        m_server.route(QStringLiteral("/ui/") + relative, page);
        if (relative == QLatin1String("index.html"))
            m_server.route(QStringLiteral("/ui/"), page);
    }
}

bool DemoPublisher::start(quint16 port)
{
    for (const QString &file : {kInstallerFile, kGameFile}) {
        if (payload(file).isEmpty())
            return fail(QStringLiteral("The fixture program for %1 is not built").arg(file));
    }
    if (!QFileInfo(kServerCheck).isExecutable())
        return fail(QStringLiteral("%1 is not built").arg(kServerCheck));
    if (!QFileInfo(kFrontEndFolder + QStringLiteral("/index.html")).isFile())
        return fail(QStringLiteral("No front end in %1").arg(kFrontEndFolder));
    if (!QDir().mkpath(m_options.folder))
        return fail(QStringLiteral("Cannot make the folder %1").arg(m_options.folder));
    // From here on the port is settled. address() depends on it, and the torrent, both lists and
    // the update script contain addresses, so none of them may be built earlier.
    if (!m_server.listen(HttpFixtureServer::Thread::Own, port))
        return fail(QStringLiteral("Cannot listen on 127.0.0.1:%1").arg(port));

    const TorrentSeeder::Files files{{kGameFile, payload(kGameFile)}, {kInstallerFile, payload(kInstallerFile)}};
    try {
        if (m_options.seeded) {
            m_seeder = std::make_unique<TorrentSeeder>();
            if (m_options.bytesPerSecond > 0)
                m_seeder->limitUpload(int(m_options.bytesPerSecond));
            m_torrent = m_seeder->seed(m_options.folder + QStringLiteral("/seed"), kTorrentName, files,
                                       m_options.webSeed, 256 * 1024, address(kAnnouncePath));
        } else {
            // Without a seeder the torrent is still made, with the same announce address, so that
            // the game list and the .torrent file have one to name; the tracker then answers
            // without peers.
            m_torrent = TorrentSeeder::makeTorrent(m_options.folder + QStringLiteral("/seed"), kTorrentName, files,
                                                   m_options.webSeed, 256 * 1024, address(kAnnouncePath));
        }
    } catch (const std::exception &failure) {
        return fail(QStringLiteral("Cannot seed the torrent: %1").arg(QString::fromUtf8(failure.what())));
    }
    // The client learns of the seeder from the tracker; the seeder offers
    // itself too, though it backs off while nobody listens there.
    if (m_seeder && m_options.peerPort != 0)
        m_seeder->connectTo(m_options.peerPort);
    // Added after m_seeder is set, since the server has a thread of its own and announce() reads
    // that pointer.
    m_server.route(kAnnouncePath, [this](const HttpFixtureRequest &request) { return announce(request); });
    // One text file, "patched to version 2", lets a test see in the game's folder that the patch
    // was applied.
    m_patch = ZipWriter::archive({ZipWriterEntry(kPatchedFile.toUtf8(),
                                                 "patched to version " + QByteArray::number(kPatchVersion) + "\n")});

    routeFrontEnd();
    m_server.route(QStringLiteral("/ui/after-play"), [this](const HttpFixtureRequest &) {
        // The flag is read before the count goes up: once a test sees the new count, changing the
        // flag no longer affects that answer. Both are atomics, as the server runs in its own
        // thread.
        const HttpFixtureResponse answer = HttpFixtureResponse::ok(m_uninstallAfterPlay ? "uninstall" : "", "text/plain");
        ++m_afterPlayAnswers;
        return answer;
    });
    const QByteArray list = gameList();
    for (const QString &name : {QStringLiteral("Gamelist_Global"), QStringLiteral("gamelist.json")})
        m_server.route(QStringLiteral("/vlx-config/") + name, HttpFixtureResponse::ok(list));
    // Every game of a game list reads its patch list here.
    m_server.route(QStringLiteral("/vlx-config/empty"), HttpFixtureResponse::ok(patchList()));
    m_server.route(QStringLiteral("/files/") + kPatchFileName, HttpFixtureResponse::ok(m_patch).honourRanges());
    m_server.route(QStringLiteral("/files/") + kTorrentName + QStringLiteral(".torrent"),
                   HttpFixtureResponse::ok(m_torrent, "application/x-bittorrent"));
    for (const QString &file : {kInstallerFile, kGameFile}) {
        HttpFixtureResponse response = HttpFixtureResponse::ok(payload(file));
        // Range requests are honoured so that a cut download can go on from where it stopped. The
        // hold applies to each file at the same byte.
        response.honourRanges().holdAt(m_options.filesHeldAt, m_downloadGate);
        // Sends a tenth of the limit every 100 ms: 500000 bytes a second become 50000 a step. A
        // limit below 10 would divide to 0, hence the minimum of one byte.
        if (m_options.bytesPerSecond > 0)
            response.pace(qMax<qint64>(1, m_options.bytesPerSecond / 10), 100);
        m_server.route(QStringLiteral("/files/demo/") + file, response);
    }
    // The launcher runs the installer only when it matches the script's hash.
    m_server.route(DevLocalFixture::kScriptPath,
                   HttpFixtureResponse::ok("url: " + address(DevLocalFixture::kInstallerPath).toUtf8()
                                               + "\nversion: " + m_options.appVersion.toUtf8()
                                               + "\nhash: " + DevLocalFixture::whirlpoolText(DevLocalFixture::installerFile())
                                               + "\n",
                                           "text/plain"));
    // The same file the script's hash was taken from, so the two match.
    m_server.route(DevLocalFixture::kInstallerPath, HttpFixtureResponse::file(DevLocalFixture::installerFile()));
    return true;
}

} // namespace TestSupport
