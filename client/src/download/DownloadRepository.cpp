/*
 * Keeps the client's downloads in one map from identifier to download, shared through instance().
 * Filing a download connects its signals, so that its start, pause, resumption and end go out
 * again as signals of the repository, and its running state reaches the global status. Taking it
 * out cuts those connections and gives the pointer back to the caller; del goes on to schedule the
 * deletion. Pausing or resuming everything works from a snapshot of guarded pointers, because
 * handlers of the signals sent on the way may change the map.
 */
#include "download/DownloadRepository.h"

#include "core/GlobalStatus.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

DownloadRepository::DownloadRepository()
{
    setObjectName(QStringLiteral("DownloadRepository"));
}

DownloadRepository::~DownloadRepository() = default;

DownloadRepository *DownloadRepository::instance()
{
    // Lives as long as the process; downloads may still be filed at exit.
    static auto *repository = new DownloadRepository;
    return repository;
}

// Returns the download when it was filed. A null result means an empty identifier, a null download
// or an identifier already in use; nothing is connected then, and the caller still has to look
// after the object it passed.
Download *DownloadRepository::add(const QString &identifier, Download *download)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadRepository::add %1", identifier);
    if (identifier.isEmpty() || !download)
        return nullptr;
    if (m_downloads.contains(identifier)) {
        LOG_WARN("Already downloading %1", identifier);
        return nullptr;
    }
    m_downloads.insert(identifier, download);
    connect(download, &Download::downloadStarted, this, &DownloadRepository::onStarted);
    connect(download, &Download::downloadPaused, this, &DownloadRepository::onPaused);
    connect(download, &Download::downloadResumed, this, &DownloadRepository::onResumed);
    connect(download, &Download::downloadDone, this, &DownloadRepository::onDone);
    // The footer shows a download while it runs: from its start or
    // resumption to its pause or end.
    const auto running = [download](bool runs) {
        GlobalStatus::instance().setRunning(download->m_statusProcessId, runs);
    };
    connect(download, &Download::downloadStarted, this, [running] { running(true); });
    connect(download, &Download::downloadResumed, this, [running] { running(true); });
    for (auto stop : {&Download::downloadPaused, &Download::downloadDone, &Download::downloadFailed,
                      &Download::downloadAborted})
        connect(download, stop, this, [running] { running(false); });
    emit added(download);
    // A download that is already running when it is filed sends no start signal any more, so its
    // current state is handed over here.
    download->m_statusProcessId = GlobalStatus::instance().addProcess("Download", download->isDownloading());
    return download;
}

// Files the download under the identifier it reports itself; that one is the key from then on,
// even if the download were to report another later.
Download *DownloadRepository::add(Download *download)
{
    return download ? add(download->getIdentifier(), download) : nullptr;
}

// Takes the download out without deleting it: the caller gets the pointer and decides what becomes
// of it. An unknown or empty identifier gives null.
Download *DownloadRepository::remove(const QString &identifier)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadRepository::remove '%1'", identifier);
    if (identifier.isEmpty())
        return nullptr;
    const auto found = m_downloads.find(identifier);
    if (found == m_downloads.end()) {
        LOG_TRACE("DownloadRepository::remove not found");
        return nullptr;
    }
    LOG_TRACE("DownloadRepository::remove found");
    Download *download = found.value();
    m_downloads.erase(found);
    // Cuts all connections to the repository, the status lambdas included, since they were made
    // with it as context. Whatever the download signals from here on is no longer passed on.
    disconnect(download, nullptr, this, nullptr);
    emit removed(download);
    // The download must still exist here, as its status id is read after the removed signal. A
    // handler of that signal may therefore not delete it directly.
    GlobalStatus::instance().removeProcess(download->m_statusProcessId);
    return download;
}

Download *DownloadRepository::removeDownload(Download *download)
{
    if (!download)
        return nullptr;
    // Searches by value, so it also works if the download's own identifier differs from its key. A
    // miss gives a null string, which cannot be mistaken for a key because add refuses empty ones.
    const QString identifier = m_downloads.key(download);
    return identifier.isNull() ? nullptr : remove(identifier);
}

// False means the download was null or not filed here; it is then left untouched.
bool DownloadRepository::del(Download *download)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadRepository::del");
    if (!removeDownload(download))
        return false;
    LOG_TRACE("Remove ok");
    // Owners call this from the download's own signals, and the machine goes
    // on with its transition after they return.
    download->m_handedBack = true;
    download->deleteLater();
    LOG_TRACE("delete ok");
    return true;
}

bool DownloadRepository::del(const QString &identifier)
{
    Download *download = remove(identifier);
    if (!download)
        return false;
    // Marked before the deferred deletion, as in the other overload: the object lives on until the
    // event loop deletes it, and the mark tells that time apart.
    download->m_handedBack = true;
    download->deleteLater();
    return true;
}

void DownloadRepository::deleteAll()
{
    // One at a time from the map itself: a destructor's side effects may
    // change the map.
    while (!m_downloads.isEmpty()) {
        const auto first = m_downloads.begin();
        Download *download = first.value();
        // The entry goes before the object, so that code run by the destructor does not find a
        // half-destroyed download in the map.
        m_downloads.erase(first);
        delete download;
    }
}

int DownloadRepository::count()
{
    return m_downloads.size();
}

bool DownloadRepository::contains(const QString &identifier) const
{
    return m_downloads.contains(identifier);
}

int DownloadRepository::getNrOfRunningDownloads()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadRepository::getNrOfRunningDownloads");
    int running = 0;
    for (Download *download : qAsConst(m_downloads)) {
        if (download->isDownloading()) {
            LOG_TRACE("Got a running download");
            ++running;
        } else {
            LOG_TRACE("Not a running download");
        }
    }
    LOG_DEBUG("Running downloads: %1", running);
    return running;
}

int DownloadRepository::getNrOfNotRunningDownloads()
{
    // Counts whatever is not downloading, so finished and failed downloads that are still filed
    // are included along with paused ones.
    return count() - getNrOfRunningDownloads();
}

// The index is a position in the map's own order, not the order of filing. It may name another
// download after an addition or removal, so it should not be kept.
Download *DownloadRepository::downloadAt(int index)
{
    if (index < 0 || index >= m_downloads.size())
        return nullptr;
    return std::next(m_downloads.begin(), index).value();
}

void DownloadRepository::pauseAll(QString reason)
{
    Logging::ObjectNDC ndc(m_logContext);
    const Snapshot downloads = snapshot();
    for (const auto &[identifier, download] : downloads) {
        // An earlier pause in this loop may have led a handler to delete this download or file
        // another under its identifier, so both are checked again just before the call.
        if (isFiled(identifier, download) && download->isDownloading())
            download->pause(reason);
    }
    // Sent even if no download was running.
    emit pausedAll();
}

void DownloadRepository::pauseAll()
{
    pauseAll(QStringLiteral(""));
}

// An empty reason resumes every paused download; otherwise the pause reason must match exactly.
// With three paused, two of them for the given reason, two are resumed and 2 is returned. The
// number counts the calls to resume, not their success.
int DownloadRepository::resumeAll(QString reason)
{
    Logging::ObjectNDC ndc(m_logContext);
    int resumedCount = 0;
    const Snapshot downloads = snapshot();
    for (const auto &[identifier, download] : downloads) {
        if (!isFiled(identifier, download) || !download->isPaused())
            continue;
        if (!reason.isEmpty() && download->getPauseReason() != reason)
            continue;
        download->resume();
        ++resumedCount;
    }
    emit resumedAll();
    return resumedCount;
}

// The slots from here to onDone find the download through sender(), so they work only when called
// by a signal; a direct call would pass on null.
void DownloadRepository::onStarted()
{
    emit started(qobject_cast<Download *>(sender()));
}

void DownloadRepository::onPaused()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadRepository::onPaused()");
    emit paused(qobject_cast<Download *>(sender()));
}

void DownloadRepository::onResumed()
{
    emit resumed(qobject_cast<Download *>(sender()));
}

void DownloadRepository::onDone()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadRepository::onDone");
    emit done(qobject_cast<Download *>(sender()));
}

DownloadRepository::Snapshot DownloadRepository::snapshot() const
{
    Snapshot downloads;
    downloads.reserve(m_downloads.size());
    for (auto it = m_downloads.cbegin(); it != m_downloads.cend(); ++it)
        downloads.append({it.key(), QPointer<Download>(it.value())});
    return downloads;
}

// The guarded pointer turns null when the download is deleted; the map lookup catches one that is
// alive but has been taken out or replaced.
bool DownloadRepository::isFiled(const QString &identifier, const QPointer<Download> &download) const
{
    return download && m_downloads.value(identifier) == download.data();
}
