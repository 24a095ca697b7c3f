// Install: bringing an install into its starting state from what the machine holds.
#include "install/Install.h"

#include "catalogue/Game.h"
#include "core/AppMutexWatcher.h"
#include "download/Download.h"
#include "platform/PathSegment.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"
#include "process/ProcessHelper.h"
#include "settings/Settings.h"
#include "setup/Setup.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QMetaEnum>

namespace {

const std::string kAppMutexKey = "app_mutex";
constexpr int kAppMutexIntervalMs = 500;

// The first "app_mutex" value of the entry's map, when it has one.
bool appMutexList(const StringMultimap &entry, const char *node, QString &list)
{
    const StringMultimap &settings = entry.child(node);
    if (settings.count(kAppMutexKey) == 0)
        return false;
    list = QString::fromUtf8(settings.value(kAppMutexKey).c_str());
    return true;
}

// The bytes of the files below the folder: what the runs of a download have
// left there, its partial files and any progress its program keeps.
qint64 bytesBelow(const QString &folder)
{
    if (folder.isEmpty())
        return 0;
    qint64 bytes = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        bytes += files.fileInfo().size();
    }
    return bytes;
}

} // namespace

void Install::initialize()
{
    startOver();
    // A game found installed has nothing to resume.
    resumeByItself();
}

bool Install::resumeByItself()
{
    if (!m_pGame || m_iState != DOWNLOADPAUSED || !mayResumeAutomatically())
        return false;
    LOG_TRACE("Resuming download");
    m_bResumingAutomatically = true;
    const QPointer<Install> alive(this);
    resumeDownload();
    if (!alive)
        return false;
    m_bResumingAutomatically = false;
    LOG_TRACE("Resumed download");
    return m_iState == PENDING || m_iState == DOWNLOADING;
}

void Install::startOver()
{
    m_iGlobalStatusId = GlobalStatus::NoProcess;
    if (!m_pGame)
        return;
    Logging::ObjectNDC ndc(m_logContext);
    Game *game = m_pGame;
    reset();
    m_pGame = game;

    if (pasteGameRegistry()) {
        m_bInstalled = true;
        m_iState = INSTALLED;
        createAppMutexWatchers();
    } else if (createAndInitDownload()) {
        if (m_pDownload->isResumable()) {
            m_iPreviousState = NONE;
            m_iState = DOWNLOADPAUSED;
        } else {
            deleteAndCleanupDownload();
        }
    }

    createAndInitSetup();
    LOG_TRACE("done createAndInitSetup");

    if (m_iState != INSTALLED)
        return;
    if (m_pSetup) {
        LOG_TRACE("Initialising Setup objkect");
        const QString setupFile = m_pGame->getDownloadKind().leftOverSetupFile(m_pGame->getDownloadUrl());
        // Only a file: the remover deletes whatever the path names.
        if (!setupFile.isEmpty() && QFileInfo(setupFile).isFile()) {
            m_strSetupFile = setupFile;
            m_pSetup->setExeWithPath(setupFile);
            m_pSetup->startRemoveSetupFileThread();
        }
        LOG_TRACE("Initialised Setup object");
    }
    m_pGame->deleteCompletedDownload();
    removeHostileAutorunValues();
    initPatchInfo();
    checkForPatches();
    LOG_TRACE("done Install::initialize");
}

void Install::createAppMutexWatchers()
{
    QString list;
    const StringMultimap &entry = m_pGame->getEntryNode();
    if (!appMutexList(entry, "LocaleSettings", list) && !appMutexList(entry, "Settings", list))
        return;
    const QStringList names = list.split(QLatin1Char('|'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (const QString &name : names) {
        LOG_INFO("Creating AppMutexWatcher for mutex \"%1\"", name);
        auto *watcher = new AppMutexWatcher(name);
        connect(watcher, &AppMutexWatcher::appStarted, this, &Install::onGameStarted);
        connect(watcher, &AppMutexWatcher::appStopped, this, [this] { onGameExited(); });
        connect(watcher, &AppMutexWatcher::error, this, &Install::onAppMutexError);
        m_lstAppMutexWatchers.append(watcher);
        watcher->start(kAppMutexIntervalMs);
    }
}

bool Install::mayResumeAutomatically()
{
    if (m_bAutomaticResumptionsEnded) {
        LOG_WARN("The download failed on its disk; waiting for a request");
        return false;
    }
    // A source that keeps failing would otherwise fail, start over and resume
    // for ever: automatic resumptions without progress are bounded.
    // A download object made for this start knows nothing of earlier runs:
    // the disk tells whether the last run grew the download. A download that
    // names no file yet (a torrent before its data is read) keeps its files
    // in the game's download folder.
    const QString file = m_pDownload->getDestFileName();
    const qint64 progress = bytesBelow(file.isEmpty() ? Settings::instance()->getDownloadDirForGame(m_pGame->getIdentifier())
                                                      : QFileInfo(file).absolutePath());
    if (progress > m_iAutomaticResumeProgress && !m_bFailedAsBefore)
        m_iAutomaticResumptions = 0;
    m_iAutomaticResumeProgress = progress;
    if (m_iAutomaticResumptions >= kMaxAutomaticResumptions) {
        LOG_WARN("Download made no progress in %1 automatic resumptions; waiting for a request",
                 m_iAutomaticResumptions);
        return false;
    }
    ++m_iAutomaticResumptions;
    return true;
}

void Install::removeHostileAutorunValues()
{
    for (const QString &entry : m_pGame->getHostileAutorunKeys()) {
        LOG_TRACE("Dealing with hostile process key %1", entry);
        if (entry.isEmpty())
            continue;
        const int separator = entry.lastIndexOf(QLatin1Char('\\'));
        if (separator < 0) {
            LOG_WARN("Hostile process key %1 names no value; skipped", entry);
            continue;
        }
        const QString valueName = entry.mid(separator + 1);
        const auto key = Platform::RegistryKeyPath::parse(entry.left(separator));
        // The stand-in refuses key paths that are not plain components.
        if (!key || !Platform::isPlainPathSegment(valueName))
            continue;
        Platform::RegistryStore store(key->hive, key->keyPath);
        const QString program = store.value(valueName).toString();
        store.remove(valueName);
        store.sync();
        if (program.isEmpty())
            continue;
        const QString processName = program.section(QLatin1Char('\\'), -1);
        LOG_DEBUG("Terminating %1", processName);
        ProcessHelper::terminateProcess(processName);
    }
}

void Install::onAppMutexError(SystemMutex::SystemMutexError error)
{
    Logging::ObjectNDC ndc(m_logContext);
    const char *name = QMetaEnum::fromType<SystemMutex::SystemMutexError>().valueToKey(error);
    LOG_ERROR("AppMutex reported error: %1 (%2)", QString::fromLatin1(name), int(error));
}
