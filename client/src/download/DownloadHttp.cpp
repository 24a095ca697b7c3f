#include "download/DownloadHttp.h"

#include "core/GlobalStatus.h"
#include "download/PartOrigin.h"
#include "download/UrlFileName.h"
#include "network/WebAddress.h"
#include "platform/ContentRange.h"
#include "platform/DiskSpace.h"
#include "platform/FileAccess.h"
#include "platform/FileCreation.h"
#include "platform/FileSpace.h"
#include "platform/RangeValidator.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QState>
#include <QTimerEvent>

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// Large enough that the work of one block (a write, a cut of the reserve file,
// a progress report) stays small against the bytes it moves, small enough that
// the memory of a transfer stays flat whatever the file's size. Qt's network
// thread reads blocks of up to this size; the client's start-up keeps blocks
// of up to twice it in the heap (ClientStartup::keepTransferBuffersInHeap).
constexpr qint64 readBlockSize = 2 << 20;
// A partial file of more bytes is continued; a smaller one is started again.
constexpr qint64 resumeThreshold = 100000;
constexpr int maxRedirects = 5;
// The granularity in which the reserve file gives its space back.
constexpr qint64 reserveStep = qint64(32) << 20;
constexpr int ticksPerReport = 4;

QByteArray hostHeader(const QUrl &url)
{
    const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal keeps its brackets.
    return host.contains(':') ? '[' + host + ']' : host;
}

QByteArray basicAuthorization(const QString &user, const QString &password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toLocal8Bit().toBase64();
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303;
}

// A number of bytes from a header, -1 when absent or not a number.
qint64 byteCount(const QByteArray &text)
{
    bool ok = false;
    const qint64 count = text.trimmed().toLongLong(&ok);
    return ok && count >= 0 ? count : -1;
}

// Opens the file at `path` for writing through the platform's regular-file
// open: a symbolic link (or a FIFO) at the name fails the open (with the
// system's reason in `error`), so that the download never writes into a file
// it did not make; a file with other names is left to them and a new one
// made at the name. Emptied for Replace. The file holds only the descriptor:
// its name stays with the caller.
bool openOwnFile(QFile &file, const QString &path, Platform::FileOpening opening, int *error = nullptr)
{
    const int fd = Platform::openRegularDescriptor(QFile::encodeName(path).toStdString(), opening, error);
    if (fd < 0)
        return false;
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    if (opening == Platform::FileOpening::Append)
        mode |= QIODevice::Append;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        Platform::closeFile(fd);
        return false;
    }
    return true;
}

void removeOwnFile(QFile &file, const QString &path)
{
    file.close();
    if (!path.isEmpty())
        QFile::remove(path);
}

} // namespace

DownloadHttp::DownloadHttp(QString url, QString identifier)
    : DownloadHttp(url, identifier, Timing())
{
}

DownloadHttp::DownloadHttp(QString url, QString identifier, const Timing &timing)
    : m_timing(timing), m_requestUrl(url)
{
    m_url = url;
    m_identifier = identifier;

    m_autoResumeTimer.setSingleShot(true);
    m_autoResumeTimer.setInterval(m_timing.autoResumeDelay);
    connect(&m_autoResumeTimer, &QTimer::timeout, this, &DownloadHttp::slotAutoResume);
    m_redirectTimer.setSingleShot(true);
    m_redirectTimer.setInterval(m_timing.redirectDelay);
    connect(&m_redirectTimer, &QTimer::timeout, this, &DownloadHttp::continueAfterRedirect);
    connect(&m_watch, &TransferWatch::expired, this, &DownloadHttp::onLimitMissed);

    // A resumption that cannot go on (no disk space, no write access) ends
    // the download; without this way out it would wait in "tryResume" for ever.
    auto *resuming = static_cast<QState *>(registeredStates().value(QStringLiteral("tryResume")));
    resuming->addTransition(this, SIGNAL(downloadFailed()),
                            registeredStates().value(QStringLiteral("failed")));
}

DownloadHttp::~DownloadHttp()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("~DownloadHttp");
    LOG_TRACE("m_pHttp %1", Logging::pointerText(m_pHttp));
    LOG_TRACE("abort");
    // Ends the request without the failure path: a signal from here would
    // reach an owner that is deleting this download and may delete it again.
    killTick();
    if (m_pHttp) {
        disconnect(m_pHttp, nullptr, this, nullptr);
        const bool receiving = m_pHttp->isRunning();
        m_pHttp->abort();
        m_pHttp = nullptr; // the access manager, a member, deletes it
        m_FileDownload.close();
        if (receiving)
            removeOwnFile(m_FileDownload, m_partialPath);
    }
    LOG_TRACE("reserver file remove");
    releaseReserve();
}

Download::Type DownloadHttp::getDownloadType()
{
    return HTTP;
}

bool DownloadHttp::initDownload()
{
    return true;
}

bool DownloadHttp::isResumable()
{
    return !m_partialPath.isEmpty() && QFileInfo::exists(m_partialPath)
        && QFileInfo(m_partialPath).size() >= resumeThreshold;
}

void DownloadHttp::releaseDownloadFile(bool bDeleteFile)
{
    releaseReserve();
    if (bDeleteFile && !m_partialPath.isEmpty())
        removeOwnFile(m_FileDownload, m_partialPath);
}

const char *DownloadHttp::initDiskspaceReservation(qint64 bytes, const char *noSpaceKey)
{
    LOG_TRACE("initDiskspaceReservation %1", bytes);
    const QString folder = m_downloadDir;
    if (folder.isEmpty()) {
        LOG_ERROR("initDiskspaceReservation no download dir");
        return noSpaceKey;
    }
    if (!QDir(folder).exists() && !QDir().mkdir(folder)) {
        LOG_ERROR("initDiskspaceReservation failed to make file path %1", folder);
        return noSpaceKey;
    }
    // Named once, after the address the download was made with: a redirect
    // target named differently must not start a second partial file.
    if (m_partialPath.isEmpty()) {
        const QString name = m_localName.isEmpty() ? fileNameFromUrl(m_requestUrl) : m_localName;
        if (name.isEmpty()) {
            LOG_ERROR("initDiskspaceReservation URL filename is empty");
            return noSpaceKey;
        }
        m_partialPath = folder + QLatin1Char('/') + name + QStringLiteral(".tmp");
        m_reservePath = folder + QLatin1Char('/') + name + QStringLiteral(".reserve");
    }
    int error = 0;
    if (!openOwnFile(m_reserveFile, m_reservePath, Platform::FileOpening::Replace, &error)) {
        if (error == ELOOP) {
            // Not a matter of disk space: the user can remove the link.
            LOG_ERROR("initDiskspaceReservation open failed: %1 is a link", m_reservePath);
            return QT_TR_NOOP("download_failed_reserve_file_is_a_link");
        }
        LOG_ERROR("initDiskspaceReservation open failed");
        return noSpaceKey;
    }
    if (!Platform::reserveFileSpace(m_reserveFile, bytes)) {
        LOG_ERROR("initDiskspaceReservation reserve failed %1", bytes);
        removeOwnFile(m_reserveFile, m_reservePath);
        return noSpaceKey;
    }
    m_reservedBytes = bytes;
    LOG_DEBUG("initDiskspaceReservation OK");
    return nullptr;
}

bool DownloadHttp::tryStart()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadHttp::start '%1'", m_requestUrl.toString(QUrl::RemoveUserInfo));
    if (m_pHttp) {
        reportFailure(QT_TR_NOOP("download_start_failed_no_http_object"));
        return false;
    }
    if (m_size < 0) {
        reportFailure(QT_TR_NOOP("download_start_failed_download_size_invalid"));
        return false;
    }
    if (!isWebAddress(m_requestUrl)) {
        reportFailure(QT_TR_NOOP("download_start_failed_url_invalid"));
        return false;
    }
    if (const char *failure =
            initDiskspaceReservation(m_size, QT_TR_NOOP("download_start_failed_not_enough_diskspace"))) {
        reportFailure(failure);
        return false;
    }
    if (!initDownload()) {
        releaseReserve();
        reportFailure(QT_TR_NOOP("download_start_failed_download_file_not_created"));
        return false;
    }
    if (QFileInfo::exists(m_partialPath) && QFileInfo(m_partialPath).size() > resumeThreshold) {
        // Continued from the bytes held, which reserves only what is missing.
        releaseReserve();
        m_redirecting = false;
        const bool issued = tryResume();
        if (issued)
            emit downloadStarted();
        return issued;
    }
    if (!openOwnFile(m_FileDownload, m_partialPath, Platform::FileOpening::Replace)) {
        LOG_ERROR("Cannot open the download file %1 as a regular file of its own", m_partialPath);
        m_FileDownload.close();
        releaseReserve();
        reportFailure(QT_TR_NOOP("download_start_failed_download_file_no_write_access"));
        return false;
    }
    PartOrigin::forget(m_FileDownload.handle());
    m_heldTail.clear();
    m_sentValidator.clear();

    LOG_TRACE("Starting HTTP download request");
    issueRequest(firstRequest(), 0);
    LOG_TRACE("Started HTTP download request");
    emit downloadStarted();
    return true;
}

bool DownloadHttp::tryResume()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadHttp::tryResume");
    // A resumption by hand makes the automatic one needless.
    m_autoResumeTimer.stop();
    if (!issueRangedRequest())
        return false;
    emit downloadResumed();
    return true;
}

bool DownloadHttp::issueRangedRequest()
{
    if (!openOwnFile(m_FileDownload, m_partialPath, Platform::FileOpening::Append)) {
        LOG_ERROR("Cannot open the download file %1 as a regular file of its own", m_partialPath);
        m_FileDownload.close();
        reportFailure(QT_TR_NOOP("download_resume_failed_download_file_no_write_access"));
        return false;
    }
    qint64 held = m_FileDownload.size();
    const PartOrigin origin = held > 0 ? PartOrigin::read(m_FileDownload.handle()) : PartOrigin();
    // A download made anew (after a failure, or in a later run of the
    // client) knows the size from the part, or from the answer; knowing it
    // from the start, the reserve holds the rest and the answer's total is
    // checked.
    if (m_size == 0)
        m_size = origin.total;
    const qint64 total = m_size;
    const bool sizeKnown = total > 0;
    if (sizeKnown && held > total) {
        LOG_WARN("Download file corrupted (size greater than whole) %1 %2", held, total);
        removeOwnFile(m_FileDownload, m_partialPath);
        if (!openOwnFile(m_FileDownload, m_partialPath, Platform::FileOpening::Append)) {
            reportFailure(QT_TR_NOOP("download_resume_failed_download_file_no_write_access"));
            return false;
        }
        held = 0;
    }
    // The last bytes held are asked for again and compared as they come: an
    // answer that differs there is another file's, and a range past the end
    // of a whole part would only bring an error. With the file's validator
    // sent as If-Range, a changed file comes whole instead, and the last byte
    // suffices; without one, a few KiB show a change of the file that reaches
    // the cut.
    const qint64 overlap = qMin(held, Platform::RangeValidator::overlap(!origin.validator.isEmpty()));
    m_heldTail = QByteArray(int(overlap), Qt::Uninitialized);
    if (!Platform::readAt(m_FileDownload.handle(), held - overlap, m_heldTail.data(), overlap)
        || !m_FileDownload.resize(held - overlap)) {
        m_FileDownload.close();
        reportFailure(QT_TR_NOOP("download_resume_failed_download_file_no_write_access"));
        return false;
    }
    held -= overlap;
    m_downloadedBytes = held;
    const qint64 missing = sizeKnown ? total - held : 0;
    LOG_INFO("Reserving disk space for %1 missing bytes", missing);
    if (const char *failure =
            initDiskspaceReservation(missing, QT_TR_NOOP("download_resume_failed_not_enough_diskspace"))) {
        m_FileDownload.close();
        releaseReserve();
        reportFailure(failure);
        return false;
    }
    m_sentValidator.clear();
    if (held == 0 && m_redirectCount == 0) {
        // Nothing held of a file at the address the credentials belong to:
        // a first request, which the host may refuse without them.
        issueRequest(firstRequest(), 0);
        return true;
    }
    QNetworkRequest request = newRequest();
    request.setRawHeader("Range", "bytes=" + QByteArray::number(held) + '-');
    if (held > 0 && !origin.validator.isEmpty()) {
        m_sentValidator = origin.validator;
        request.setRawHeader("If-Range", m_sentValidator);
    }
    issueRequest(request, held);
    return true;
}

void DownloadHttp::continueAfterRedirect()
{
    Logging::ObjectNDC ndc(m_logContext);
    // A pause or an abort since the redirect has taken over.
    if (m_pHttp || !isDownloading())
        return;
    LOG_TRACE("Continuing at the redirect target");
    issueRangedRequest();
}

QNetworkRequest DownloadHttp::newRequest() const
{
    QNetworkRequest request(
        m_requestUrl.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
    request.setRawHeader("Host", hostHeader(m_requestUrl));
    // Counted bytes must be the bytes of the file, not of a compressed body.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QNetworkRequest DownloadHttp::firstRequest() const
{
    QNetworkRequest request = newRequest();
    // Credentials go with a request to the address the download was made
    // with, never with a continuation after a redirect (maybe another host).
    Settings *settings = Settings::instance();
    request.setRawHeader("Authorization",
                         basicAuthorization(settings->getHttpAuthUser(), settings->getHttpAuthPassword()));
    return request;
}

void DownloadHttp::issueRequest(const QNetworkRequest &request, qint64 firstByte)
{
    m_speed.clearSamples();
    m_heldAtLastTick = 0;
    m_noProgressCount = 0;
    m_redirecting = false;
    m_tickCount = 0;
    m_tickTimerId = startTimer(m_timing.tick);
    m_watch.startHead();

    m_requestFirstByte = firstByte;
    m_answerStatus = 0;
    m_failureKey = nullptr;
    ++m_requestNumber;
    QNetworkReply *reply = m_manager.get(request);
    m_pHttp = reply;
    reply->setReadBufferSize(readBlockSize);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadHttp::slotReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadHttp::slotHeaderReceived);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply] { slotHttpDone(reply->error() != QNetworkReply::NoError); });
}

void DownloadHttp::slotHeaderReceived()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("slotHeaderReceived");
    if (!m_pHttp || m_answerStatus != 0)
        return;
    const QVariant statusValue = m_pHttp->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        return;
    const int status = statusValue.toInt();
    m_answerStatus = status;
    m_watch.startBody();
    LOG_DEBUG("HTTP response %1", status);

    if (status <= 299) {
        if (!acceptAnswer(status))
            m_pHttp->abort();
        return;
    }
    if (isRedirect(status)) {
        LOG_INFO("Redirect received");
        if (!m_pHttp->hasRawHeader("Location")) {
            m_redirecting = false;
            m_pHttp->abort();
            return;
        }
        const QByteArray location = m_pHttp->rawHeader("Location");
        // A relative target is relative to the address that answered.
        const QUrl answered = m_requestUrl;
        m_requestUrl = m_requestUrl.resolved(QUrl(QString::fromUtf8(location)));
        LOG_INFO("Redirect to location %1", QString::fromUtf8(location));
        if (!isFollowableRedirect(answered, m_requestUrl)) {
            m_redirecting = false;
            m_pHttp->abort();
            return;
        }
        if (++m_redirectCount > maxRedirects) {
            LOG_ERROR("Too many redirects");
            m_redirecting = false;
            m_pHttp->abort();
            return;
        }
        // The answer runs to its end; the continuation follows it.
        m_redirecting = true;
        LOG_TRACE("Singleshot resume trigger");
        return;
    }
    if (status >= 400)
        m_pHttp->abort();
}

bool DownloadHttp::acceptAnswer(int status)
{
    const qint64 length = byteCount(m_pHttp->rawHeader("Content-Length"));
    const QByteArray etag = m_pHttp->rawHeader("ETag");
    const QByteArray lastModified = m_pHttp->rawHeader("Last-Modified");
    const QByteArray validator = Platform::RangeValidator::choose(etag, lastModified, m_pHttp->rawHeader("Date"));
    if (status == 206) {
        // Only the bytes asked for, of the same file, may follow the bytes held.
        const auto range = Platform::ContentRange::parse(m_pHttp->rawHeader("Content-Range"));
        if (!range.startsAt(m_requestFirstByte)) {
            LOG_ERROR("Partial answer does not start at byte %1", m_requestFirstByte);
            return false;
        }
        if (!m_sentValidator.isEmpty() && !Platform::RangeValidator::answerNames(m_sentValidator, etag, lastModified)) {
            LOG_ERROR("Partial answer of another version of the file");
            return false;
        }
        // A partial answer need not repeat the Last-Modified it was asked with.
        m_answerValidator = validator.isEmpty() ? m_sentValidator : validator;
        if (range.total >= 0 && m_size == 0) {
            m_size = range.total;
        } else if (range.total >= 0 && range.total != m_size) {
            LOG_ERROR("Partial answer of a file of %1 bytes, expected %2", range.total, m_size);
            return false;
        }
    } else {
        m_answerValidator = validator;
        if (status == 200 && m_requestFirstByte > 0) {
            // The server ignored the range, or the file changed since the
            // part's validator: the whole file replaces the bytes held, and
            // its length is the size.
            if (m_sentValidator.isEmpty())
                LOG_WARN("Range ignored by the server; starting again from the first byte");
            else
                LOG_WARN("The file changed since the part was written; starting again from the first byte");
            if (!m_FileDownload.resize(0))
                return false;
            m_heldTail.clear();
            m_requestFirstByte = 0;
            m_downloadedBytes = 0;
            m_heldAtLastTick = 0;
            m_size = 0;
        }
        if (m_size == 0 && length > 0) {
            m_size = length;
        } else if (status == 200 && length >= 0 && length != m_size) {
            LOG_ERROR("Answer of a file of %1 bytes, expected %2", length, m_size);
            return false;
        }
    }
    // The length may be known only now: the reserve grows to hold the rest.
    const qint64 missing = m_size - m_downloadedBytes;
    if (missing > m_reservedBytes) {
        if (!Platform::reserveFileSpace(m_reserveFile, missing)) {
            LOG_ERROR("initDiskspaceReservation reserve failed %1", missing);
            m_failedOnDisk = true;
            // The reservation a start or a resumption makes when the size
            // is known beforehand, and fails as that one would.
            m_failureKey = m_requestFirstByte == 0 ? QT_TR_NOOP("download_start_failed_not_enough_diskspace")
                                                   : QT_TR_NOOP("download_resume_failed_not_enough_diskspace");
            return false;
        }
        m_reservedBytes = missing;
    }
    // What identifies the file goes with the part once the bytes held are
    // known to be this file's.
    m_originPending = status == 200 || status == 206;
    if (m_originPending && m_heldTail.isEmpty())
        keepPartOrigin();
    return true;
}

void DownloadHttp::keepPartOrigin()
{
    m_originPending = false;
    if (!PartOrigin{m_size, m_answerValidator}.keep(m_FileDownload.handle()))
        LOG_INFO("The file system keeps no record of the partial file's origin: a resumption compares a few KiB");
}

void DownloadHttp::slotReadyRead()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("slotReadyRead");
    if (!m_pHttp) {
        LOG_ERROR("slotReadyRead HTTP object is NULL");
        return;
    }
    if (m_answerStatus != 200 && m_answerStatus != 206) {
        LOG_ERROR("slotReadyRead HTTP error %1", m_answerStatus);
        // Drained, or the bounded read buffer would hold the answer up.
        m_pHttp->skip(m_pHttp->bytesAvailable());
        return;
    }
    if (m_block.size() < readBlockSize)
        m_block.resize(readBlockSize);
    // A receiver of the progress report may pause or abort: m_pHttp is read
    // again for every block.
    qint64 count;
    while (m_pHttp && (count = m_pHttp->read(m_block.data(), m_block.size())) > 0) {
        LOG_TRACE("slotReadyRead %1", count);
        const qint64 newTotal = m_downloadedBytes + count;
        if (m_size > 0 && newTotal > m_size) {
            LOG_ERROR("Answer longer than the file %1 %2", newTotal, m_size);
            m_pHttp->abort();
            return;
        }
        if (!m_heldTail.isEmpty()) {
            const int compared = int(qMin<qint64>(count, m_heldTail.size()));
            if (std::memcmp(m_block.constData(), m_heldTail.constData(), size_t(compared)) != 0) {
                LOG_ERROR("The bytes asked for again are not the ones held: the answer is another file's");
                m_pHttp->abort();
                return;
            }
            m_heldTail.remove(0, compared);
        }
        shrinkReserve(m_size - newTotal);
        // Unbuffered: after a write the file refused, errno holds the
        // system's reason.
        if (m_FileDownload.write(m_block.constData(), count) != count || !m_FileDownload.flush()) {
            const int error = errno;
            LOG_ERROR("Writing the download file failed: %1", QString::fromLocal8Bit(std::strerror(error)));
            if (Platform::isNoRoomError(error)) {
                m_failedOnDisk = true;
                m_failureKey = diskFilledKey();
            }
            m_pHttp->abort();
            return;
        }
        if (m_originPending && m_heldTail.isEmpty())
            keepPartOrigin();
        m_watch.bodyReceived(count);
        updateProgress(newTotal);
    }
}

void DownloadHttp::slotHttpDone(bool bError)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("slotHttpDone %1", m_downloadedBytes);
    if (!m_pHttp) {
        LOG_ERROR("HTTP object is NULL");
        return;
    }
    killTick();
    m_watch.stop();
    disconnect(m_pHttp, nullptr, this, nullptr);
    m_FileDownload.close();
    const bool pauseCase = isPauseCase();
    // A disk without room leaves the bytes written whole, those of a write
    // cut short too: a start after room was made continues them.
    const bool partKept = m_failedOnDisk && QFileInfo(m_partialPath).size() > 0;
    if (bError && !pauseCase && !m_redirecting && !partKept)
        removeOwnFile(m_FileDownload, m_partialPath);
    LOG_TRACE("Removing reserve file");
    releaseReserve();
    LOG_TRACE("Removed reserve file");

    if (bError && pauseCase) {
        LOG_TRACE("done paused");
        emit downloadPaused();
    } else if (bError && !m_redirecting) {
        LOG_ERROR("HTTP error: %1", m_pHttp->errorString());
        LOG_INFO("Path: %1", m_requestUrl.toString(QUrl::RemoveUserInfo));
        reportFailure(m_failureKey ? m_failureKey : QT_TR_NOOP("download_failed_or_aborted"));
        return;
    }

    LOG_TRACE("Deleting HTTP object %1", isDownloaded());
    LOG_DEBUG("Error string if relevent: %1", m_pHttp->errorString());
    // This runs inside the reply's own signal.
    m_pHttp->deleteLater();
    m_pHttp = nullptr;
    LOG_TRACE("Deleted HTTP object");

    if (m_redirecting) {
        // The next request waits until this one has ended: one at a time.
        m_redirectTimer.start();
        return;
    }
    if (!QFileInfo::exists(m_partialPath)) {
        LOG_ERROR("m_FileDownload does not exist");
        reportFailure(QT_TR_NOOP("download_failed_file_not_found"));
        return;
    }
    if (pauseCase)
        return;
    if (QFileInfo(m_partialPath).size() <= 0) {
        LOG_ERROR("Downloaded file is empty");
        removeOwnFile(m_FileDownload, m_partialPath);
        LOG_TRACE("Emitting failed");
        reportFailure(QT_TR_NOOP("download_failed_file_not_found"));
        LOG_TRACE("Emitted failed");
        return;
    }
    // A clean end is the end of the file only for an answer that brought it,
    // and only when the bytes held are all the bytes announced.
    if (m_answerStatus != 200 && m_answerStatus != 206) {
        LOG_ERROR("HTTP answer %1 brought no file", m_answerStatus);
        removeOwnFile(m_FileDownload, m_partialPath);
        reportFailure(QT_TR_NOOP("download_failed_or_aborted"));
        return;
    }
    if (m_size == 0) {
        // No length was announced: the end of the body is the end of the file.
        m_size = m_downloadedBytes;
        updateProgress(m_downloadedBytes);
    }
    if (m_downloadedBytes != m_size) {
        LOG_ERROR("Download ended after %1 of %2 bytes", m_downloadedBytes, m_size);
        removeOwnFile(m_FileDownload, m_partialPath);
        reportFailure(QT_TR_NOOP("download_failed_or_aborted"));
        return;
    }
    // The finished file is the one this download named and wrote.
    const QFileInfo written(m_partialPath);
    recordWrittenFile(written.path(), written.fileName());
    LOG_TRACE("Emitting done %1", isDownloaded());
    emit downloadDone();
}

bool DownloadHttp::tryPause()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("DownloadHttp::tryPause()");
    m_redirecting = false;
    m_redirectTimer.stop();
    if (m_pHttp) {
        updateProgress(m_downloadedBytes);
        // Ends the request at once; its end, seen in "tryPause", pauses.
        m_pHttp->abort();
    } else {
        // Between two requests (after a redirect) there is nothing to stop.
        emit downloadPaused();
    }
    return true;
}

void DownloadHttp::abortDownload()
{
    m_redirectTimer.stop();
    m_autoResumeTimer.stop();
    m_watch.stop();
    if (!m_pHttp)
        return;
    m_pHttp->abort();
    if (m_pHttp) {
        m_pHttp->deleteLater();
        m_pHttp = nullptr;
    }
}

void DownloadHttp::slotAutoResume()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Autoresuming HTTP download");
    resume();
}

void DownloadHttp::timerEvent(QTimerEvent *event)
{
    if (m_tickTimerId == 0 || event->timerId() != m_tickTimerId) {
        Download::timerEvent(event);
        return;
    }
    const qint64 old = m_heldAtLastTick;
    ++m_tickCount;

    if (m_downloadedBytes == old) {
        if (++m_noProgressCount > m_timing.quietTicks) {
            pauseStalledRequest();
            return;
        }
    } else {
        m_noProgressCount = 0;
    }

    if (m_tickCount <= ticksPerReport) {
        // The first ticks of a request measure the set-up, not the speed.
        m_heldAtLastTick = m_downloadedBytes;
        m_speed.clearSamples();
        return;
    }
    const qint64 speed = (m_downloadedBytes - old) * 1000 / m_timing.tick.count();
    m_heldAtLastTick = m_downloadedBytes;
    if (speed <= 0)
        return;
    m_bytesPerSecond = int(qMin<qint64>(speed, std::numeric_limits<int>::max()));
    if (!m_speed.addSample(speed, m_size - m_downloadedBytes))
        return;
    m_bytesPerSecond = m_speed.bytesPerSecond();
    if (m_tickCount % ticksPerReport == 0) {
        emit progress(m_progress, m_bytesPerSecond, m_speed.secondsRemaining());
        GlobalStatus::instance().updateStatus(m_statusProcessId, m_progress);
    }
}

void DownloadHttp::pauseStalledRequest()
{
    {
        Logging::ObjectNDC ndc(m_logContext);
        LOG_DEBUG("NoProgressCount: %1", m_noProgressCount);
    }
    m_autoResumeTimer.start();
    m_redirecting = false;
    const QPointer<DownloadHttp> alive(this);
    const quint64 stalledRequest = m_requestNumber;
    // Runs tryPause, which ends the request, before it returns. A handler of
    // either signal may resume, issuing a new request, or delete this download.
    emit tryingToPause();
    if (!alive)
        return;
    emit downloadPaused();
    if (!alive)
        return;
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("NoProgress pause");
    if (m_pHttp && m_requestNumber == stalledRequest)
        m_pHttp->abort();
}

void DownloadHttp::onLimitMissed(TransferWatch::Limit limit)
{
    if (!m_pHttp)
        return;
    {
        Logging::ObjectNDC ndc(m_logContext);
        LOG_WARN("Pausing the download: %1", QString::fromLatin1(TransferWatch::describe(limit)));
    }
    pauseStalledRequest();
}

void DownloadHttp::killTick()
{
    if (m_tickTimerId != 0) {
        killTimer(m_tickTimerId);
        m_tickTimerId = 0;
    }
}

void DownloadHttp::releaseReserve()
{
    if (!m_reservePath.isEmpty())
        removeOwnFile(m_reserveFile, m_reservePath);
    m_reservedBytes = 0;
}

void DownloadHttp::shrinkReserve(qint64 bytes)
{
    // The space was taken when the request began; a block gives back at least
    // what its bytes now occupy in the partial file, so that the two files
    // never hold more than the size. Only whole steps are cut, a step ahead of
    // the bytes, since every cut costs the file system a journal commit, which
    // can stall the transfer; the last step's bytes are therefore not held.
    if (!m_reserveFile.isOpen() || bytes < 0)
        return;
    const qint64 target = bytes / reserveStep * reserveStep;
    if (target >= m_reservedBytes)
        return;
    if (m_reserveFile.resize(target))
        m_reservedBytes = target;
}

bool DownloadHttp::isPauseCase()
{
    QAbstractState *pausing = registeredStates().value(QStringLiteral("tryPause"));
    return holds(pausing) || isPaused();
}

void DownloadHttp::reportFailure(const char *key)
{
    emit error(tr(key));
    emit downloadFailed();
}
