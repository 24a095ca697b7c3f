#include "network/FileFetcherHttp.h"

#include "network/WebAddress.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QAuthenticator>
#include <QNetworkDiskCache>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QStandardPaths>

namespace {

QString hexAddress(const void *pointer)
{
    return QString::number(quintptr(pointer), 16);
}

// The message key of an error report, or null for codes reported by failed() alone.
const char *errorMessageKey(QNetworkReply::NetworkError code, bool hasRedirectTarget)
{
    switch (code) {
    case QNetworkReply::NoError:
        return hasRedirectTarget ? nullptr : QT_TRANSLATE_NOOP("FileFetcherHttp", "no_error_and_no_redirect_url_0s0");
    case QNetworkReply::ConnectionRefusedError:
        return QT_TRANSLATE_NOOP("FileFetcherHttp", "connection_refused_url_0s0");
    case QNetworkReply::HostNotFoundError:
        return QT_TRANSLATE_NOOP("FileFetcherHttp", "host_not_found_url_0s0");
    case QNetworkReply::ContentNotFoundError:
        return QT_TRANSLATE_NOOP("FileFetcherHttp", "content_not_found_url_0s0");
    default:
        return nullptr;
    }
}

} // namespace

FileFetcherHttp::FileFetcherHttp(QObject *parent)
    : QObject(parent)
    , m_helper(this)
    , m_cache(new QNetworkDiskCache(&m_manager))
{
    m_manager.setCache(m_cache);
    m_transferTimer.setSingleShot(true);
    m_transferTimer.setInterval(defaultTransferTimeout);
    connect(&m_transferTimer, &QTimer::timeout, this, &FileFetcherHttp::onTransferTimeout);
}

FileFetcherHttp::~FileFetcherHttp()
{
    reset();
}

void FileFetcherHttp::init(const QString &address, const QString &user, const QString &password)
{
    m_logContext.setName(address);
    m_helper.logContext().setName(address);
    reset();
    m_helper.user = user;
    m_helper.password = password;
    // reset has just cut the helper's connections: one of each, however
    // often init runs.
    connect(&m_manager, &QNetworkAccessManager::authenticationRequired, &m_helper,
            &NetworkHelper::onAuthenticationRequired);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, &m_helper, &NetworkHelper::onSSLErrors);
    m_address = address;
}

void FileFetcherHttp::reset()
{
    Logging::ObjectNDC ndc(m_logContext);
    disconnect(&m_manager, nullptr, &m_helper, nullptr);
    dropCurrentReply();
    m_transferTimer.stop();
    m_lastErrorCode = 0;
    m_buffer.clear();
    m_address = QString();
}

// Setting the folder lays out its sub-folders on disk: left to the first use,
// since most fetchers (one per install's patch list) never fetch.
void FileFetcherHttp::prepareCache()
{
    if (!m_cache->cacheDirectory().isEmpty())
        return;
    const QString cacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    LOG_INFO("NetworkDiskCache: %1", cacheFolder);
    m_cache->setCacheDirectory(cacheFolder);
}

void FileFetcherHttp::fetch()
{
    Logging::ObjectNDC ndc(m_logContext);
    prepareCache();
    // A transfer still running (fetch without init) ends silently: only the
    // newest one may report.
    dropCurrentReply();
    m_redirects = 0;
    m_failureText.clear();
    m_failureStatus = 0;
    m_userFailureText.clear();
    emit started();

    QNetworkRequest request{QUrl(m_address)};
    // Set by us, so the access manager neither asks for gzip nor inflates an
    // answer: a small compressed body could otherwise grow to gigabytes.
    request.setRawHeader("Accept-Encoding", "identity");
    LOG_DEBUG("Using proxy %1", int(m_manager.proxy().type()));
    LOG_DEBUG("application proxy %1", QNetworkProxy::applicationProxy().hostName());
    LOG_DEBUG("Sending GET request: %1", m_address);
    m_currentReply = m_manager.get(request);
    LOG_TRACE("Network reply 0x%1", hexAddress(m_currentReply.data()));
    watchReply(m_currentReply);
    m_transferTimer.start();
    LOG_TRACE("Waiting for GET reply");
}

QIODevice *FileFetcherHttp::getCachedData()
{
    Logging::ObjectNDC ndc(m_logContext);
    prepareCache();
    return m_cache->data(QUrl(m_address));
}

void FileFetcherHttp::setTransferTimeout(std::chrono::milliseconds timeout)
{
    m_transferTimer.setInterval(timeout);
}

void FileFetcherHttp::onProgress(int iProgress)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Progress %1", iProgress);
}

void FileFetcherHttp::onReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (reply && reply == m_currentReply && !refuseOversizedOrEncoded(reply))
        m_arriving += reply->readAll();
}

bool FileFetcherHttp::refuseOversizedOrEncoded(QNetworkReply *reply)
{
    if (reply != m_currentReply)
        return false;
    // Only a body that would be taken counts; an error page keeps its own report.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    const bool encoded = status >= 200 && status <= 299 && !encoding.isEmpty() && encoding != "identity";
    bool lengthKnown = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
    const qint64 held = m_arriving.size() + reply->bytesAvailable();
    if (!encoded && held <= maxBodyBytes && (!lengthKnown || announced <= maxBodyBytes))
        return false;
    Logging::ObjectNDC ndc(m_logContext);
    if (encoded)
        LOG_ERROR("Refusing an answer with content encoding '%1', which was not asked for",
                  QString::fromLatin1(encoding));
    else
        LOG_ERROR("Refusing an answer of more than %1 bytes (announced %2, held %3)", maxBodyBytes,
                  lengthKnown ? announced : -1, held);
    // Dropped now, so that the memory of what came is given back at once.
    dropCurrentReply();
    m_lastErrorCode = QNetworkReply::UnknownContentError;
    m_failureText = QStringLiteral("answer refused (encoded, or larger than %1 bytes)").arg(maxBodyBytes);
    endWithFailure();
    return true;
}

void FileFetcherHttp::watchReply(QNetworkReply *reply)
{
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    // Unbounded, the access manager takes the body as fast as it comes and
    // may tell of none of it until all has come; bounded, it waits until
    // what it holds is read out, so every piece is counted as it arrives.
    reply->setReadBufferSize(readBufferBytes);
    m_arriving.clear();
    connect(reply, &QNetworkReply::readyRead, this, &FileFetcherHttp::onReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { refuseOversizedOrEncoded(reply); });
    connect(reply, &QNetworkReply::finished, this, [this] { onDone(); });
    // The error report is queued, so it arrives after failed() and its
    // receivers, which may have started the next transfer already. A report
    // of any reply but the current one belongs to an earlier transfer and is
    // dropped, so that it neither marks the new transfer failed nor names its
    // address. The guarded pointer also tells a deleted reply from a new one
    // that happens to reuse its address.
    const QPointer<QNetworkReply> guarded(reply);
    connect(
        reply, &QNetworkReply::errorOccurred, this,
        [this, guarded](QNetworkReply::NetworkError code) {
            if (guarded && guarded == m_currentReply)
                onError(code);
        },
        Qt::QueuedConnection);
}

void FileFetcherHttp::dropCurrentReply()
{
    if (!m_currentReply)
        return;
    QNetworkReply *reply = m_currentReply;
    m_currentReply = nullptr;
    m_arriving.clear();
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

void FileFetcherHttp::endWithFailure()
{
    m_transferTimer.stop();
    m_arriving.clear();
    LOG_TRACE("Emitting failed");
    emit failed();
    LOG_TRACE("Emitted failed");
}

void FileFetcherHttp::onDone(QNetworkReply *reply)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QPointer<QNetworkReply> handled = reply && m_lastErrorCode == 0 ? reply : m_currentReply.data();
    LOG_TRACE("Done (FileFetcherHttp: 0x%1, QNetworkReply: 0x%2)", hexAddress(this), hexAddress(handled.data()));
    if (!handled) {
        LOG_WARN("FileFetcherHttp::onDone(): NetworkReply (0x%1) is null or didn't finish yet", hexAddress(nullptr));
        return;
    }
    if (m_lastErrorCode != 0 || handled->error() != QNetworkReply::NoError) {
        const int status = handled->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_failureStatus = status;
        m_failureText = status != 0 ? QStringLiteral("HTTP status %1").arg(status) : handled->errorString();
        m_userFailureText = userText(handled->error(), false, handled->request().url().toString());
        endWithFailure();
        return;
    }
    const QUrl target = handled->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty()) {
        followRedirect(target);
        return;
    }

    // A body with no readyRead of its own (short, or served from the cache)
    // is checked here.
    if (refuseOversizedOrEncoded(handled))
        return;
    m_transferTimer.stop();
    LOG_TRACE("Reading reply");
    m_buffer = m_arriving + handled->readAll();
    m_arriving.clear();
    LOG_TRACE("Emitting done");
    emit done(m_buffer);
    LOG_TRACE("Emitted done");

    if (handled && handled->isFinished()) {
        LOG_TRACE("Calling deleteLater");
        handled->deleteLater();
        LOG_TRACE("Called deleteLater");
    } else {
        LOG_WARN("FileFetcherHttp::onDone(): NetworkReply (0x%1) is null or didn't finish yet",
                 hexAddress(handled.data()));
    }
    // A receiver of done() may have started the next transfer: its reply
    // stays current.
    if (m_currentReply == handled)
        m_currentReply = nullptr;
}

void FileFetcherHttp::followRedirect(const QUrl &target)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Handling redirect. New URL: %1", target.toString());
    if (++m_redirects > maxRedirects) {
        LOG_WARN("Giving up after %1 redirections", maxRedirects);
        m_lastErrorCode = QNetworkReply::TooManyRedirectsError;
        m_failureText = QStringLiteral("more than %1 redirections").arg(maxRedirects);
        endWithFailure();
        return;
    }
    QNetworkRequest request = m_currentReply->request();
    const QUrl resolved = request.url().resolved(target);
    // The access manager would deliver a local file or a data address as the
    // body; the target's query may hold secrets and stays out of the log.
    if (!isFollowableRedirect(request.url(), resolved)) {
        LOG_WARN("Refusing a redirect from %1 to %2", request.url().scheme(), resolved.scheme());
        m_lastErrorCode = QNetworkReply::InsecureRedirectError;
        m_failureText = QStringLiteral("a redirect refused");
        endWithFailure();
        return;
    }
    request.setUrl(resolved);
    dropCurrentReply();
    m_currentReply = m_manager.get(request);
    watchReply(m_currentReply);
}

void FileFetcherHttp::onError(QNetworkReply::NetworkError networkError)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The caller's own line tells an attempt's failure with its reason.
    if (m_attemptsRetried)
        LOG_DEBUG("NetworkError: %1", int(networkError));
    else
        LOG_ERROR("NetworkError: %1", int(networkError));
    m_lastErrorCode = networkError;
    const QString address = m_currentReply ? m_currentReply->request().url().toString() : QString();
    const bool hasRedirectTarget = m_currentReply
        && !m_currentReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().isEmpty();
    const QString text = userText(networkError, hasRedirectTarget, address);
    if (!text.isEmpty())
        emit error(text);
}

QString FileFetcherHttp::userText(QNetworkReply::NetworkError networkError, bool hasRedirectTarget,
                                  const QString &address)
{
    const char *key = errorMessageKey(networkError, hasRedirectTarget);
    return key ? tr(key).replace(QLatin1String("0s0"), address) : QString();
}

void FileFetcherHttp::onTransferTimeout()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_WARN("No end of the transfer after %1 ms, ending it", qint64(m_transferTimer.interval()));
    // Aborting reports the end at once: failed() through onDone.
    if (m_currentReply)
        m_currentReply->abort();
}
