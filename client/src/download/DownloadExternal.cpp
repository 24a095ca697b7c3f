#include "download/DownloadExternal.h"

#include "core/GlobalStatus.h"
#include "download/TransferFigures.h"
#include "platform/DescriptorPath.h"
#include "platform/DiskSpace.h"
#include "platform/FileAccess.h"
#include "platform/FileIdentity.h"
#include "platform/FolderBelow.h"
#include "platform/OutsideEnd.h"
#include "platform/PathSegment.h"
#include "platform/ProgramNames.h"
#include "platform/StopRequest.h"
#include "process/BigFileRemoverThread.h"
#include "process/ProgressReportingProcess.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"
#include "utils/NamedLogger.h"

#include <QAbstractState>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

Logging::NamedLogger registryLogger("DownloadExternal");

// Below this size a single-file download is not worth keeping on pause.
constexpr qint64 kLargestUnresumableSize = 0xFFFFF;

QString text(const std::string &bytes)
{
    return QString::fromLocal8Bit(bytes.data(), int(bytes.size()));
}

// The reason in the downloader's failure line, "Failed download: <file>:
// <reason>", which its exception line wraps in parentheses; empty when its
// standard error holds none.
QString failureLineReason(const QByteArray &standardError)
{
    static const QByteArray mark = "Failed download: ";
    const int at = standardError.lastIndexOf(mark);
    if (at < 0)
        return QString();
    QByteArray reason = standardError.mid(at + mark.size());
    const int end = reason.indexOf('\n');
    if (end >= 0)
        reason.truncate(end);
    if (reason.endsWith(')'))
        reason.chop(1);
    return QString::fromUtf8(reason).trimmed();
}

// A write refused for want of room ends the downloader's reason with the
// system's text for it; the downloader runs in the client's locale.
bool isDiskFullReason(const QString &reason)
{
    for (const int code : Platform::noRoomErrors) {
        if (reason.endsWith(QLatin1String(": ") + QString::fromLocal8Bit(std::strerror(code))))
            return true;
    }
    return false;
}

// The HTTP status a failure line ends with; 0 for a failure without one.
int answerStatus(const QString &reason)
{
    static const QRegularExpression status(QStringLiteral("answer status (\\d\\d\\d)$"));
    const QRegularExpressionMatch match = status.match(reason);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// A run that others end again and again before it brings a byte fails the
// download: something keeps ending it, and starting again changes nothing.
constexpr int kMostOutsideEndsWithoutProgress = 3;

} // namespace

DownloadExternal::Sources DownloadExternal::sources;
std::set<std::string> DownloadExternal::sourcesRunning;

DownloadExternal::DownloadExternal(const QString &url, const QString &identifier)
    : which(sources.end())
{
    Logging::ObjectNDC ndc(m_logContext);
    // At this point the registry holds the base's own "started" state.
    if (QAbstractState *started = registeredStates().value(QStringLiteral("started")))
        connect(started, &QAbstractState::entered, this, &DownloadExternal::doInitialisation);
    setUrl(url);
    setIdentifier(identifier);

    const Sources::iterator found = sources.find(url.toLocal8Bit().toStdString());
    if (found == sources.end()) {
        LOG_ERROR("Unknown external download source '%1'", url);
        return;
    }
    if (!found->second.has("type") || !found->second.has("primary_filename")) {
        LOG_ERROR("External download source '%1' has no type or no primary file name", url);
        return;
    }
    which = found;
    m_downloadFolder = Settings::instance()->getDownloadDir();
    sourceType = which->second.value("type");
    const QString workingFolder = getWorkingFolder(true);
    primaryFilePath = workingFolder.toUtf8().toStdString() + "/" + which->second.value("primary_filename");
    // The file the downloader writes; the installer is taken only from there.
    recordWrittenFile(workingFolder, QString::fromStdString(which->second.value("primary_filename")));
}

DownloadExternal::~DownloadExternal()
{
    Logging::ObjectNDC ndc(m_logContext);
    // A delete run still going is left to finish; it deletes itself.
    releaseProcess();
}

void DownloadExternal::setSources(const StringMultimap &node)
{
    for (const auto &[name, records] : node.children()) {
        if (records.empty())
            continue;
        if (!isValidSourceName(name)) {
            LOGN_WARN(registryLogger, "External download source name '%1' refused", text(name));
            continue;
        }
        const auto [entry, inserted] = sources.try_emplace(name, records.front());
        if (!inserted)
            entry->second = records.front();
    }
}

bool DownloadExternal::addSource(const std::string &name, const StringMultimap &source)
{
    if (!isValidSourceName(name)) {
        LOGN_WARN(registryLogger, "External download source name '%1' refused", text(name));
        return false;
    }
    if (!sources.try_emplace(name, source).second) {
        LOGN_WARN(registryLogger, "External download source '%1' is registered already", text(name));
        return false;
    }
    return true;
}

const StringMultimap *DownloadExternal::findSource(const std::string &name)
{
    const Sources::const_iterator found = sources.find(name);
    return found == sources.end() ? nullptr : &found->second;
}

bool DownloadExternal::isValidSourceName(const std::string &name)
{
    // The name becomes a folder in which the downloader deletes files.
    return Platform::isPlainPathSegment(name);
}

Download::Type DownloadExternal::getDownloadType()
{
    return EXTERNAL;
}

bool DownloadExternal::isDownloading()
{
    return process != nullptr || !deleteRun.isNull();
}

bool DownloadExternal::tryStart()
{
    m_outsideEndsWithoutProgress = 0;
    if (!startRun())
        return false;
    emit downloadStarted();
    return true;
}

bool DownloadExternal::startRun()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (process) {
        LOG_WARN("A downloader run is held already; no second one is started");
        return false;
    }
    ProgressReportingProcess *run =
        hasSource() ? newRun(QStringLiteral("Download"), getWorkingFolder(true),
                             QStringLiteral("download"))
                    : nullptr;
    if (!run) {
        LOG_ERROR("No downloader can run for source '%1'", getUrl());
        emit error(tr("download_start_failed_url_invalid"));
        emit downloadFailed();
        return false;
    }
    if (!sourcesRunning.insert(which->first).second) {
        delete run;
        LOG_ERROR("A downloader run for source '%1' goes on already", getUrl());
        emit error(tr("download_start_failed_download_file_no_write_access"));
        emit downloadFailed();
        return false;
    }
    process = run;
    connect(run, &ProgressReportingProcess::done, this, &DownloadExternal::done);
    connect(run, &ProgressReportingProcess::progress, this, &DownloadExternal::progress);
    connect(run, &ProgressReportingProcess::speed, this, &DownloadExternal::speedUpdate);
    connect(run, &ProgressReportingProcess::bytes, this, &DownloadExternal::byteUpdate);
    connect(run, &ProgressReportingProcess::time, this, &DownloadExternal::timeUpdate);
    m_bytesAtRunStart = m_downloadedBytes;
    run->start();
    return true;
}

bool DownloadExternal::tryPause()
{
    Logging::ObjectNDC ndc(m_logContext);
    releaseProcess();
    emit tryingToPause();
    emit downloadPaused();
    return true;
}

bool DownloadExternal::tryResume()
{
    Logging::ObjectNDC ndc(m_logContext);
    // The downloader goes on from what it finds in the working folder.
    m_continued = true;
    tryStart();
    emit downloadResumed();
    return true;
}

void DownloadExternal::abortDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (process) {
        // Its done(true) reaches done() and fails the download.
        process->abort();
        releaseProcess();
    }
    deleteFiles();
}

bool DownloadExternal::isResumable()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!hasSource())
        return false;
    if (sourceType == kDownloaderType && which->second.count("url") == 1) {
        LOG_TRACE("Fast resume check %1", text(primaryFilePath));
        const QFileInfo primary(QString::fromStdString(primaryFilePath));
        return primary.exists() && primary.size() > kLargestUnresumableSize;
    }
    const QString folder = getWorkingFolder(false);
    if (folder.isEmpty())
        return false;
    // Serves this one check; a child still running when the wait ends is
    // ended with it.
    const std::unique_ptr<ProgressReportingProcess> check(
        newRun(QStringLiteral("ResumeCheck"), folder, QStringLiteral("checkresume")));
    if (!check)
        return false;
    check->start();
    check->waitForComplete();
    LOG_DEBUG("Complete:  %1", check->isComplete());
    LOG_DEBUG("Exit code: %1", check->getExitCode());
    // A check that timed out or crashed has not said yes.
    return check->isComplete() && check->getExitCode() == 0;
}

void DownloadExternal::releaseDownloadFile(bool bDeleteFile)
{
    Q_UNUSED(bDeleteFile)
}

void DownloadExternal::deleteFiles()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString folder = getWorkingFolder(false);
    // An empty folder holds nothing to delete: no run for it.
    if (folder.isEmpty() || QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        return;
    // The run removes the job's names where it runs: a link in place of the
    // folder would have it remove the user's files of those names.
    const int opened = Platform::openFolderBelow(m_downloadFolder, text(which->first));
    if (opened < 0) {
        LOG_WARN("Not deleting the files of %1: %2 is no folder of the download's own (%3)", getUrl(), folder,
                 qt_error_string(errno));
        return;
    }
    // The setup file went through the background remover, which a kill may
    // have left under its names: no downloader run knows them.
    const QString primaryName = QString::fromStdString(which->second.value("primary_filename"));
    if (Platform::isPlainPathSegment(primaryName))
        BigFileRemoverThread::instance()->addDeadNames(folder + QLatin1Char('/') + primaryName, m_downloadFolder);
    // The run starts in the very folder looked at: its descriptor, which the
    // child holds until it starts the program, not the name again.
    ProgressReportingProcess *run =
        newRun(QStringLiteral("Delete"), Platform::descriptorPath(opened), QStringLiteral("delete"));
    if (run) {
        run->setDeleteWhenDone();
        deleteRun = run;
        run->start();
    }
    Platform::closeDescriptor(opened);
}

QString DownloadExternal::getWorkingFolder(bool create)
{
    if (!hasSource())
        return QString();
    const QString &base = m_downloadFolder;
    const QString name = text(which->first);
    if (create)
        QDir(base).mkpath(name);
    else if (!QDir(base).exists(name))
        return QString();
    return base + QLatin1Char('/') + name;
}

std::string DownloadExternal::getExecName()
{
    if (sourceType != kDownloaderType) {
        LOG_FATAL("Attempt to retrieve exec name for invalid type %1", text(sourceType));
        return std::string();
    }
    // Beside the client's own program, as an absolute path: the program
    // search must never pick up another one.
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + Platform::ProgramNames::hydrafetch();
    return path.toUtf8().toStdString();
}

void DownloadExternal::done(bool error)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadExternal::done %1", error);
    // One end can bring several notifications; a run let go already (failed,
    // restarted) has no say over the current one's claim on its source.
    if (!process || sender() != process)
        return;
    // The run has ended: its folder is free for the next one.
    sourcesRunning.erase(which->first);
    if (error && endedWithTheSession(*process)) {
        letEndedRunGo();
        return;
    }
    if (error && restartsAfter(*process)) {
        restartRun();
        return;
    }
    if (!error && !runLeftEveryFileComplete(*process)) {
        LOG_ERROR("The downloader ended without every file complete");
        error = true;
    }
    if (error) {
        reportRunFailure(*process);
        letEndedRunGo();
        emit downloadFailed();
    } else {
        emit downloadDone();
    }
}

bool DownloadExternal::endedWithTheSession(const ProgressReportingProcess &run)
{
    // A session that ends signals the client and its downloader together:
    // the downloader's end may come before the client's own request, which
    // then pauses the download as a quit does.
    if (!Platform::StopRequest::pending() || Platform::OutsideEnd::signalOf(run.getExitCode(), run.endingSignal()) == 0)
        return false;
    LOG_INFO("The downloader ended with the session; the client is quitting too");
    return true;
}

bool DownloadExternal::restartsAfter(const ProgressReportingProcess &run)
{
    if (run.endRequested() || !run.standardErrorTail().isEmpty())
        return false;
    const int signalNumber = Platform::OutsideEnd::signalOf(run.getExitCode(), run.endingSignal());
    if (signalNumber == 0)
        return false;
    m_outsideEndsWithoutProgress = m_downloadedBytes > m_bytesAtRunStart ? 0 : m_outsideEndsWithoutProgress + 1;
    if (m_outsideEndsWithoutProgress >= kMostOutsideEndsWithoutProgress) {
        // The failure's reason for the box and the log.
        m_failureReason = QStringLiteral("The downloader was ended by signal %1 %2 times in a row without progress")
                              .arg(signalNumber)
                              .arg(m_outsideEndsWithoutProgress);
        emit error(tr("download_failed_ended_by_others").replace(QLatin1String("0s0"), QString::number(signalNumber)));
        return false;
    }
    LOG_WARN("The downloader was ended by signal %1, not by the client: it goes on", signalNumber);
    return true;
}

void DownloadExternal::restartRun()
{
    letEndedRunGo();
    // The new run goes on from what the ended one saved.
    m_continued = true;
    startRun();
}

void DownloadExternal::letEndedRunGo()
{
    // The ended run goes once its last notification is through.
    ProgressReportingProcess *ended = std::exchange(process, nullptr);
    disconnect(ended, nullptr, this, nullptr);
    ended->setDeleteWhenDone();
}

void DownloadExternal::reportRunFailure(const ProgressReportingProcess &run)
{
    const QString reason = failureLineReason(run.standardErrorTail());
    // Without a failure line (a crash, a kill) its standard error in the log
    // is all there is.
    if (reason.isEmpty())
        return;
    m_failureReason = reason;
    m_failureResumable = !isRefusalStatus(answerStatus(reason));
    if (isDiskFullReason(reason)) {
        // The user gets the torrent download's text for it.
        m_failedOnDisk = true;
        emit error(tr(diskFilledKey()));
    } else {
        emit error(reason);
    }
}

void DownloadExternal::progress(float value)
{
    GlobalStatus::instance().updateStatus(m_statusProcessId, value);
    m_progress = value;
    emit Download::progress(value, 0, 0);
}

void DownloadExternal::speedUpdate(float value)
{
    m_bytesPerSecond = truncatedToInt(value);
}

void DownloadExternal::byteUpdate(qint64 done, qint64 total)
{
    m_downloadedBytes = done;
    m_size = total;
}

void DownloadExternal::timeUpdate(float value)
{
    Q_UNUSED(value)
}

void DownloadExternal::doInitialisation()
{
    emit doneSetup();
}

bool DownloadExternal::hasSource() const
{
    return which != sources.end();
}

QByteArray DownloadExternal::job() const
{
    std::string encoded;
    which->second.encode(encoded);
    return QByteArray::fromStdString(encoded);
}

bool DownloadExternal::runLeftEveryFileComplete(const ProgressReportingProcess &run)
{
    const std::map<std::string, qint64> &files = run.completedFiles();
    if (files.empty() && which->second.count("url") != 0)
        return false;
    const QString folder = getWorkingFolder(false);
    for (const auto &[name, size] : files) {
        if (!Platform::isPlainPathSegment(name))
            return false;
        // The file the run wrote, not a link to one, nor one that another
        // name can change.
        const Platform::FileIdentity file = Platform::fileIdentity(
            QFile::encodeName(folder + QLatin1Char('/') + QString::fromStdString(name)).toStdString());
        if (!file.regular || file.names != 1 || file.size != size)
            return false;
    }
    return true;
}

ProgressReportingProcess *DownloadExternal::newRun(const QString &name, const QString &folder,
                                                   const QString &verb)
{
    const std::string program = getExecName();
    if (program.empty())
        return nullptr;
    return new ProgressReportingProcess(name, folder, QString::fromStdString(program),
                                        QStringList{verb}, job());
}

void DownloadExternal::releaseProcess()
{
    ProgressReportingProcess *run = std::exchange(process, nullptr);
    if (!run)
        return;
    sourcesRunning.erase(which->first);
    disconnect(run, nullptr, this, nullptr);
    run->setDeleteWhenDone();
    // A pause or a quit: the downloader saves what it fetched before it goes.
    run->stop();
}
