/*
 * Brings a game up to date by fetching its patch list over HTTP, turning the entries into Patch
 * objects and running these one after another. init() has to succeed before checkForPatches() will
 * fetch; the fetched list then passes through readPatchList(), and start() begins with the first
 * regular patch. From there the signals of the patches drive the chain: a finished download starts
 * the setup, a finished setup stores the new version and startNext() moves on. Pre-patches sit in
 * a list of their own, come after the regular ones and are only downloaded.
 */
#include "setup/PatchInfo.h"

#include "records/StringMultimap.h"
#include "platform/PathSegment.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"
#include "settings/Settings.h"
#include "setup/HandlerDepth.h"
#include "setup/Patch.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <string>

namespace {

QString text(const std::string &bytes)
{
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

} // namespace

PatchInfo::PatchInfo() : QObject(nullptr) {}

PatchInfo::~PatchInfo()
{
    // The lists hold plain pointers to patches that addPatch() creates without a parent, so they
    // have to be deleted here.
    cleanup();
}

bool PatchInfo::init(const InitData &data)
{
    m_logContext.setName(data.gameIdentifier);
    Logging::ObjectNDC ndc(m_logContext);
    const QStringList values{data.gameIdentifier,       data.installPath,
                             data.patchServer,          QString::number(data.port),
                             data.patchListUrl,         QString::number(data.currentVersion),
                             data.registryKeyPath,      data.versionValueName};
    LOG_INFO("Initialising patch info:\n%1", values.join(QLatin1Char('\n')));
    // A refused call returns before any of the fields below is touched: values of an earlier
    // successful init() stay in force.
    if (data.gameIdentifier.isEmpty() || data.installPath.isEmpty()) {
        LOG_ERROR("PatchInfo init error");
        return false;
    }
    m_gameIdentifier = data.gameIdentifier;
    m_installPath = data.installPath;
    m_patchServer = data.patchServer;
    m_port = data.port;
    m_patchListUrl = data.patchListUrl;
    m_currentVersion = data.currentVersion;
    m_registryKeyPath = data.registryKeyPath;
    m_versionValueName = data.versionValueName;
    // Has to come after the assignments above, since the address is filled from m_currentVersion
    // and m_gameIdentifier.
    fillUrl(m_patchListUrl);
    // init() may run more than once on the same object; without UniqueConnection a second run
    // would have each fetch result handled twice. cleanup() cuts these connections, so init() must
    // run again before a later check can be heard.
    connect(&m_fetcher, &FileFetcherHttp::failed, this, &PatchInfo::onPatchInfoFileFetchFailed,
            Qt::UniqueConnection);
    connect(&m_fetcher, &FileFetcherHttp::done, this, &PatchInfo::onPatchInfoFileFetchDone,
            Qt::UniqueConnection);
    connect(&m_fetcher, &FileFetcherHttp::error, this, &PatchInfo::onPatchInfoFileFetchError,
            Qt::UniqueConnection);
    m_initialised = true;
    return true;
}

void PatchInfo::fillUrl(QString &address)
{
    // The part after the last underscore: "de_DE" gives "DE". A locale without an underscore is
    // used whole.
    const QString countryCode = Settings::instance()->getSystemLocale().split(QLatin1Char('_')).constLast();
    // Asks for the version after the installed one: 41 gives 42. The sum is kept to 32 bits, so
    // 4294967295 wraps to 0.
    const QString version = QString::number(quint32(m_currentVersion + 1u));
    // The server checks the request with the same salt.
    const QString signatureInput = countryCode + QLatin1Char(';') + version + QLatin1Char(';')
                                   + m_gameIdentifier + QLatin1Char(';')
                                   + Settings::instance()->getPatchListSalt();
    const QString signature = QString::fromLatin1(
        QCryptographicHash::hash(signatureInput.toUtf8(), QCryptographicHash::Md5).toHex());
    address.replace(QStringLiteral("<COUNTRYCODE>"), countryCode);
    address.replace(QStringLiteral("<VERSION>"), version);
    address.replace(QStringLiteral("<GAMEID>"), m_gameIdentifier);
    address.replace(QStringLiteral("<MD5>"), signature);
}

void PatchInfo::checkForPatches()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("checkForPatches");
    if (!m_initialised) {
        LOG_ERROR("checkForPatches not initialised");
        return;
    }
    // Patches of an earlier check must go first: isKnownVersion() would otherwise find their
    // versions and keep the new list's entries out.
    deletePatches(m_patches, "deleting patch %1");
    deletePatches(m_prePatches, "deleting prepatch %1");
    LOG_TRACE("checkForPatches fetch %1", m_patchListUrl);
    // Null credentials: the fetcher answers a challenge of the registered
    // patch-list hosts with the client's own.
    m_fetcher.init(m_patchListUrl, QString(), QString());
    m_fetcher.fetch();
}

void PatchInfo::start()
{
    // Only the first patch is started here; the others follow through startNext() as their
    // predecessors finish. With pre-patches alone nothing happens, as onPatchInfoFileFetchDone()
    // has already started those.
    if (m_initialised && !m_patches.isEmpty())
        m_patches.first()->startDownload();
}

void PatchInfo::pause()
{
    // Set even if no patch is active: the handlers look at this flag before they call startNext(),
    // so the chain stops at the next step. onPatchStarted() and onPatchResumed() clear it.
    m_paused = true;
    for (Patch *patch : m_patches + m_prePatches) {
        if (patch->getStatus() == Patch::DOWNLOADING) {
            // No paused() from here: the patch reports its own pause, and onPatchPaused() passes
            // it on.
            patch->pause();
            return;
        }
        if (patch->getStatus() == Patch::SETUPSTARTED) {
            // The unpacking cannot stop; it ends by itself.
            emit paused();
            return;
        }
    }
}

bool PatchInfo::startNext(Patch *finished)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("PatchInfo::startNext");
    // Joined in this order, the last regular patch is followed by the first pre-patch: with
    // patches 11 and 12 and pre-patch 13, the end of 12 starts 13.
    const QList<Patch *> all = m_patches + m_prePatches;
    LOG_TRACE("PatchInfo::startNext checking %1 allpatches", all.size());
    // By position: versions are unique, and a pre-patch's successor is the
    // next in the list.
    const int position = all.indexOf(finished);
    // False both for a patch in neither list (position -1) and for the last one, which has no
    // successor.
    if (position < 0 || position == all.size() - 1)
        return false;
    Patch *next = all.at(position + 1);
    LOG_TRACE("PatchInfo::startNext starting next pre=%1", int(next->isPre()));
    next->startDownload();
    LOG_TRACE("PatchInfo::startNext started next");
    return true;
}

void PatchInfo::cleanup()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("PatchInfo::cleanup");
    deletePatches(m_patches, "deleting patch %1");
    deletePatches(m_prePatches, "deleting prepatch %1");
    disconnect(&m_fetcher, &FileFetcherHttp::failed, this, &PatchInfo::onPatchInfoFileFetchFailed);
    disconnect(&m_fetcher, &FileFetcherHttp::done, this, &PatchInfo::onPatchInfoFileFetchDone);
    disconnect(&m_fetcher, &FileFetcherHttp::error, this, &PatchInfo::onPatchInfoFileFetchError);
    m_fetcher.reset();
}

// Empties the list from its end. Each patch leaves the list and loses its connections before its
// cleanup(), so nothing it emits while being torn down can reach the handlers here.
void PatchInfo::deletePatches(QList<Patch *> &patches, const char *traceText)
{
    while (!patches.isEmpty()) {
        Patch *patch = patches.takeLast();
        disconnectPatch(patch);
        patch->cleanup();
        LOG_TRACE(traceText, Logging::pointerText(patch));
        // Inside a handler the patch may be the very sender whose signal is being delivered, and
        // deleting it at once would destroy it under its own running method. deleteLater() leaves
        // that to the event loop. Handlers that can lead here must therefore hold a HandlerDepth.
        if (m_handlerDepth > 0)
            patch->deleteLater();
        else
            delete patch;
    }
}

void PatchInfo::connectPatch(Patch *patch)
{
    if (!patch)
        return;
    // disconnectPatch() has to name the same signals and slots; a connection added here needs its
    // counterpart there.
    connect(patch, &Patch::started, this, &PatchInfo::onPatchStarted);
    connect(patch, &Patch::paused, this, &PatchInfo::onPatchPaused);
    connect(patch, &Patch::resumed, this, &PatchInfo::onPatchResumed);
    connect(patch, &Patch::downloadDone, this, &PatchInfo::onPatchDownloadDone);
    connect(patch, &Patch::setupStarted, this, &PatchInfo::onPatchSetupStarted);
    connect(patch, &Patch::done, this, &PatchInfo::onPatchDone);
    connect(patch, &Patch::setupFileRemoved, this, &PatchInfo::onPatchSetupFileRemoved);
    connect(patch, &Patch::failed, this, &PatchInfo::onPatchFailed);
    connect(patch, &Patch::error, this, &PatchInfo::onPatchError);
    connect(patch, &Patch::downloadProgress, this, &PatchInfo::onPatchDownloadProgress);
    connect(patch, &Patch::setupProgress, this, &PatchInfo::onPatchSetupProgress);
}

void PatchInfo::disconnectPatch(Patch *patch)
{
    if (!patch)
        return;
    disconnect(patch, &Patch::started, this, &PatchInfo::onPatchStarted);
    disconnect(patch, &Patch::paused, this, &PatchInfo::onPatchPaused);
    disconnect(patch, &Patch::resumed, this, &PatchInfo::onPatchResumed);
    disconnect(patch, &Patch::downloadDone, this, &PatchInfo::onPatchDownloadDone);
    disconnect(patch, &Patch::setupStarted, this, &PatchInfo::onPatchSetupStarted);
    disconnect(patch, &Patch::done, this, &PatchInfo::onPatchDone);
    disconnect(patch, &Patch::setupFileRemoved, this, &PatchInfo::onPatchSetupFileRemoved);
    disconnect(patch, &Patch::failed, this, &PatchInfo::onPatchFailed);
    disconnect(patch, &Patch::error, this, &PatchInfo::onPatchError);
    disconnect(patch, &Patch::downloadProgress, this, &PatchInfo::onPatchDownloadProgress);
    disconnect(patch, &Patch::setupProgress, this, &PatchInfo::onPatchSetupProgress);
}

// Works in two passes: first the whole text is turned into specs, then files are removed and
// patches added. An error in the third entry thus leaves the folder and both patch lists as they
// were. A list without patches is valid and returns true.
bool PatchInfo::readPatchList(QByteArray bytes)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Parsing patchlist of size %1", bytes.size());
    const std::string listText = bytes.toStdString();
    LOG_TRACE("Parsing patchlist %1", text(listText));
    QList<PatchSpec> specs;
    try {
        StringMultimap list;
        list.parse(listText);
        const std::size_t count = list.childCount("Patch");
        LOG_DEBUG("Read list with %1 patches", qint64(count));
        for (std::size_t i = 0; i < count; ++i) {
            LOG_TRACE("Reading patch %1", qint64(i));
            const StringMultimap &entry = list.child("Patch", std::uint32_t(i));
            LOG_TRACE("Got patch spec %1", qint64(i));
            PatchSpec spec;
            spec.incremental = entry.getInt("incremental") != 0;
            LOG_TRACE("incremental %1", int(spec.incremental));
            spec.pre = entry.getInt("pre") != 0;
            LOG_TRACE("pre         %1", int(spec.pre));
            // The low 32 bits, without sign: -1 is 4294967295.
            spec.version = quint32(entry.getInt("version"));
            LOG_TRACE("version     %1", spec.version);
            const StringMultimap &source = entry.child("Source");
            LOG_TRACE("got source  %1", qint64(i));
            spec.url = text(source.value("location"));
            LOG_TRACE("source url  %1", spec.url);
            spec.fileName = text(source.value("filename"));
            LOG_TRACE("source filename  %1", spec.fileName);
            spec.size = source.getInt("size");
            LOG_TRACE("source size  %1", spec.size);
            // For a game identifier "abc" and version 12 this is "abcpatch12".
            spec.downloadIdentifier = m_gameIdentifier + QStringLiteral("patch") + QString::number(spec.version);
            spec.targetFolder = m_installPath;
            spec.gameIdentifier = m_gameIdentifier;
            specs.append(spec);
        }
    } catch (const StringMultimap::Exception &exception) {
        // An incomplete entry spoils the whole list: nothing is applied.
        LOG_ERROR("Patch list unreadable: %1", QString::fromUtf8(exception.what()));
        return false;
    }
    removeLeftOverFiles(specs);
    for (const PatchSpec &spec : qAsConst(specs)) {
        // With version 10 installed, entries 9, 11, 11 and a pre-patch 12 give patches 11 and 12:
        // 9 is already applied and the second 11 is known. A pre-patch is taken whatever its
        // version, unless an earlier entry of either kind has the same one.
        if ((spec.version > m_currentVersion || spec.pre) && !isKnownVersion(spec.version))
            addPatch(spec);
    }
    return true;
}

// Files of this game's patches that no patch of the list will use: those of
// versions the list no longer names, and those of versions already applied
// that a client ended before their removal left behind. A pre-patch the list
// names keeps its archive, whatever its version.
void PatchInfo::removeLeftOverFiles(const QList<PatchSpec> &specs)
{
    // Two sets, because a version at or below the installed one is still needed if the list names
    // it as a pre-patch.
    QSet<quint32> listed;
    QSet<quint32> listedPre;
    for (const PatchSpec &spec : specs) {
        listed.insert(spec.version);
        if (spec.pre)
            listedPre.insert(spec.version);
    }
    QDir folder(Patch::prefetchedFolder());
    // entryList() returns the names as a finished list, so removing files inside the loop does not
    // disturb it.
    for (const QString &name : folder.entryList(QDir::Files)) {
        // Names that yield no version for this game are left alone.
        const std::optional<quint32> version = Patch::leftOverVersion(name, m_gameIdentifier);
        if (!version)
            continue;
        // With version 10 installed, the file of a listed regular patch 9 goes and that of a
        // listed pre-patch 9 stays. The file of 11 stays if 11 is listed and goes if it is not.
        const bool applied = *version <= m_currentVersion && !listedPre.contains(*version);
        if (listed.contains(*version) && !applied)
            continue;
        LOG_INFO("Removing '%1', which no patch of the list uses", name);
        folder.remove(name);
    }
}

// Looks through both lists, so a version can occur only once across regular patches and
// pre-patches. startNext() relies on this.
bool PatchInfo::isKnownVersion(quint32 version) const
{
    for (const Patch *patch : m_patches + m_prePatches) {
        if (quint32(patch->getVersion()) == version)
            return true;
    }
    return false;
}

void PatchInfo::addPatch(const PatchSpec &spec)
{
    auto *patch = new Patch();
    // Connected before fill(), so that anything the patch reports while being filled already
    // reaches the handlers.
    connectPatch(patch);
    patch->fill(spec);
    if (patch->isPre()) {
        // First and last go by position in the list, not by size. onPatchStarted(), onPatchDone()
        // and the deletion of finished patches compare against them, so the list has to name
        // versions in the order they are to be applied.
        if (m_prePatches.isEmpty())
            m_firstPreVersion = spec.version;
        m_lastPreVersion = spec.version;
        m_prePatches.append(patch);
    } else {
        if (m_patches.isEmpty())
            m_firstVersion = spec.version;
        m_lastVersion = spec.version;
        m_patches.append(patch);
    }
}

void PatchInfo::reportFailure()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_ERROR("Patch info failed");
    emit error(QStringLiteral("Patch info failed\n"));
    emit failed();
}

void PatchInfo::onPatchStarted(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    m_paused = false;
    // A chain of several patches announces its start once: with 11 and 12, only 11 emits
    // started(). Pre-patches start silently.
    if (!pPatch->isPre() && quint32(pPatch->getVersion()) == m_firstVersion)
        emit started();
}

void PatchInfo::onPatchPaused(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    m_paused = true;
    // A pre-patch downloads only when no regular patch is left to apply, so pausing one is
    // reported as the end of the work.
    if (pPatch->isPre())
        emit done();
    else
        emit paused();
}

void PatchInfo::onPatchResumed(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    m_paused = false;
    if (!pPatch->isPre())
        emit resumed();
}

void PatchInfo::onPatchDownloadDone(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("PatchInfo::onPatchDownloadDone");
    // A regular patch is installed as soon as it has arrived; the next download waits for
    // onPatchDone().
    if (!pPatch->isPre()) {
        pPatch->startSetup();
        return;
    }
    // A pre-patch ends with its download. After the last one the whole list goes, including the
    // patch whose signal is being handled, hence the deferred deletion in deletePatches().
    if (quint32(pPatch->getVersion()) == m_lastPreVersion)
        deletePatches(m_prePatches, "deleting patch %1");
    else if (!m_paused)
        startNext(pPatch);
}

void PatchInfo::onPatchSetupStarted(Patch *pPatch)
{
    Q_UNUSED(pPatch)
}

void PatchInfo::onPatchDone(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    // The version is advanced and stored before the next patch starts, so a run that ends midway
    // has recorded the patches it finished.
    m_currentVersion = quint32(pPatch->getVersion());
    storeVersion();
    if (!m_paused)
        startNext(pPatch);
    // Compared with the last regular patch, so done() is sent even while pre-patches, started just
    // above, are still downloading. It is also sent if a pause was asked for during the last
    // setup.
    if (m_currentVersion == m_lastVersion)
        emit done();
}

void PatchInfo::storeVersion()
{
    Logging::ObjectNDC ndc(m_logContext);
    const auto key = Platform::RegistryKeyPath::parse(m_registryKeyPath);
    // The value name comes from the game list: one plain name.
    if (!key || !Platform::isPlainPathSegment(m_versionValueName)) {
        LOG_ERROR("No registry value for the version: '%1' '%2'", m_registryKeyPath, m_versionValueName);
        return;
    }
    Platform::RegistryStore store(key->hive, key->keyPath);
    store.setValue(m_versionValueName, m_currentVersion);
    if (!store.sync())
        LOG_ERROR("Version %1 not stored under '%2'", m_currentVersion, m_registryKeyPath);
}

void PatchInfo::onPatchSetupFileRemoved(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    // Patches stay in the list until the last one's setup file is gone, because startNext() finds
    // the successor by position and would miss it if finished ones were taken out earlier.
    if (quint32(pPatch->getVersion()) == m_lastVersion)
        deletePatches(m_patches, "deleting patch %1");
}

void PatchInfo::onPatchFailed(Patch *pPatch)
{
    HandlerDepth depth(m_handlerDepth);
    // Comes before the signals, so that the chain is already stopped when receivers hear of the
    // failure.
    pause();
    emit error(tr("patching_failed_patchurl_0s0").replace(QStringLiteral("0s0"), pPatch->getUrl()));
    emit failed();
}

void PatchInfo::onPatchError(QString strMsg)
{
    HandlerDepth depth(m_handlerDepth);
    // Passes on the text alone; the chain is stopped by onPatchFailed(), not here.
    emit error(strMsg);
}

void PatchInfo::onPatchDownloadProgress(float fProgress, int iBytesPerSec, int iETA)
{
    HandlerDepth depth(m_handlerDepth);
    emit downloadProgress(fProgress, iBytesPerSec, iETA);
}

void PatchInfo::onPatchSetupProgress(float fPercent)
{
    HandlerDepth depth(m_handlerDepth);
    emit setupProgress(fPercent);
}

void PatchInfo::onPatchInfoFileFetchFailed()
{
    emit failed();
}

// Reports whether there are regular patches to apply. If so, nothing is downloaded until start()
// is called. An unreadable or empty list counts as no patch available.
void PatchInfo::onPatchInfoFileFetchDone(QByteArray byteArray)
{
    if (!readPatchList(byteArray)) {
        emit signalPatchAvailable(false);
        return;
    }
    if (!m_patches.isEmpty()) {
        emit signalPatchAvailable(true);
        return;
    }
    // With only pre-patches the download begins at once, without waiting for start(), and the
    // answer is still false, as there is nothing to install now.
    if (!m_prePatches.isEmpty())
        m_prePatches.first()->startDownload();
    emit signalPatchAvailable(false);
}

void PatchInfo::onPatchInfoFileFetchError(QString strMsg)
{
    // The fetcher has reported the failure before its text: a second failed()
    // would fail the check twice.
    emit error(strMsg);
}
