/*
 * Unpacks a patch archive into the game's folder on a thread of its own and reports through the
 * signals of Setup. The archive and folder paths are set first, then prepare connects the thread
 * and hands it the paths, start checks them and runs it, and cleanup ends it. After a successful
 * unpacking the archive is removed, unless a download is using the same file.
 */
#include "setup/GamePatchSetup.h"

#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

// Whether a filed download writes, or may go on to write, this file.
bool isLiveDownloadFile(const QString &path)
{
    // Both sides are made absolute, so that a relative and a full spelling of one file compare
    // equal.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    DownloadRepository *downloads = DownloadRepository::instance();
    for (int i = 0; i < downloads->count(); ++i) {
        const auto *download = qobject_cast<DownloadHttp *>(downloads->downloadAt(i));
        if (download && !download->getDownloadedFilePath().isEmpty()
            && QFileInfo(download->getDownloadedFilePath()).absoluteFilePath() == wanted)
            return true;
    }
    return false;
}

} // namespace

GamePatchSetup::GamePatchSetup(QString name) : m_name(std::move(name)) {}

// Waiting for the thread is left to cleanup, which Patch::releaseSetup calls before it deletes a
// setup.
GamePatchSetup::~GamePatchSetup()
{
    disconnectThread();
}

// Unique connections let prepare run again without a signal arriving twice.
void GamePatchSetup::prepare()
{
    Setup::prepare();
    connect(&m_unzipThread, qOverload<int, qint64>(&UnZipThread::started), this,
            &GamePatchSetup::onUnzipStarted, Qt::UniqueConnection);
    connect(&m_unzipThread, &UnZipThread::progress, this, &GamePatchSetup::onUnzipProgress,
            Qt::UniqueConnection);
    connect(&m_unzipThread, &UnZipThread::done, this, &GamePatchSetup::onUnZipDone, Qt::UniqueConnection);
    connect(&m_unzipThread, &UnZipThread::failed, this, &GamePatchSetup::onUnZipFailed,
            Qt::UniqueConnection);
    connect(&m_unzipThread, &UnZipThread::error, this, &GamePatchSetup::onError, Qt::UniqueConnection);
    // The thread gets its paths here and not in start, so both have to be set before prepare.
    m_unzipThread.setPaths(getExeWithPath(), getInstallPath());
}

void GamePatchSetup::disconnectThread()
{
    disconnect(&m_unzipThread, qOverload<int, qint64>(&UnZipThread::started), this,
               &GamePatchSetup::onUnzipStarted);
    disconnect(&m_unzipThread, &UnZipThread::progress, this, &GamePatchSetup::onUnzipProgress);
    disconnect(&m_unzipThread, &UnZipThread::done, this, &GamePatchSetup::onUnZipDone);
    disconnect(&m_unzipThread, &UnZipThread::failed, this, &GamePatchSetup::onUnZipFailed);
    disconnect(&m_unzipThread, &UnZipThread::error, this, &GamePatchSetup::onError);
}

// Disconnected before the wait, so that what the thread emits while it ends reaches no handler
// here. The wait blocks the caller until the thread has finished.
void GamePatchSetup::cleanup()
{
    Setup::cleanup();
    disconnectThread();
    m_unzipThread.quit();
    m_unzipThread.wait();
}

// False means that the thread was not started, so no done or failed will follow; Patch::startSetup
// turns it into a failure itself.
bool GamePatchSetup::start()
{
    setState(STARTING);
    if (!checkSetupFile())
        return false;
    if (getInstallPath().isEmpty()) {
        setState(PATHNOTSPECIFIED);
        emit error(tr("setup_path_was_not_specified"));
        return false;
    }
    // A file at the path passes as well; the unpacking then reports it.
    if (!QDir().exists(getInstallPath())) {
        setState(DIRNOTEXISTING);
        emit error(tr("setup_directory_does_not_exist"));
        return false;
    }
    m_unzipThread.start(QThread::InheritPriority);
    return true;
}

void GamePatchSetup::onUnzipStarted(int iFilesCount, qint64 illTotalBytes)
{
    Q_UNUSED(iFilesCount)
    Q_UNUSED(illTotalBytes)
    emit started();
}

// Sends a fraction, not a percentage: 3 of 12 entries give 0.25.
void GamePatchSetup::onUnzipProgress(int iUnzippedFilesCount, int iFilesCount, qint64 illUnzippedBytes,
                                     qint64 illTotalBytes)
{
    Q_UNUSED(illUnzippedBytes)
    Q_UNUSED(illTotalBytes)
    // Entries, not bytes: one large entry would hold the figure still.
    emit progress(float(iUnzippedFilesCount) / float(iFilesCount));
}

// done() goes out while the archive still exists; its removal starts only after the listeners have
// returned.
void GamePatchSetup::onUnZipDone()
{
    m_unzipThread.quit();
    // A handler of done() may have cleaned this setup up for deletion.
    QPointer<GamePatchSetup> alive(this);
    emit done();
    // The archive goes, unless a download has taken its file over since.
    if (alive && !isLiveDownloadFile(getExeWithPath()))
        startRemoveSetupFileThread();
}

// The state is set first, so that a listener reading it sees the failure. The archive is left in
// place.
void GamePatchSetup::onUnZipFailed()
{
    setState(FAILED);
    emit failed();
}

// Passes the text on without touching the state, which onUnZipFailed changes.
void GamePatchSetup::onError(QString strMsg)
{
    emit error(strMsg);
}
