#include "HTTPFetcher.h"

#include "HttpChannel.h"
#include "SequenceId.h"
#include "UrlSplit.h"
#include "WString.h"
#include "platform/ContentRange.h"
#include "platform/DiskSpace.h"
#include "platform/FileAccess.h"
#include "platform/FileIdentity.h"
#include "platform/RangeValidator.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kBlockBytes = 16384;
constexpr int kMostRedirects = 5;
constexpr int kCodeFailed = 256;
constexpr int kCodeLengthMismatch = 4352;
// A memory fetch holds the launcher's small scripts only.
constexpr std::uint64_t kMostMemoryBytes = 1024 * 1024;
// How many bytes a transfer writes between two looks whether another
// program changed its file.
constexpr long long kChangeCheckBytes = 1 << 20;

const char kTransportError[] = "HTTP done returned an error";
const char kRejection[] = "Rejection from server";

} // namespace

HTTPFetcher::HTTPFetcher(std::string host, std::string path, std::wstring target,
                         FetchCallback callback, bool secure,
                         std::shared_ptr<HttpConnectionPool> connections)
    : id(nextSequenceId()),
      host(std::move(host)),
      path(std::move(path)),
      target(std::move(target)),
      channel(new HttpChannel(this)),
      callback(std::move(callback)),
      secure(secure),
      speedReporter(SpeedReporter::forFetcher(Utf8String(this->target)))
{
    channel->setConnectionPool(std::move(connections));
    connect(channel, &HttpChannel::readyRead, this, &HTTPFetcher::readyRead, Qt::DirectConnection);
    connect(channel, &HttpChannel::responseHeaderReceived, this, &HTTPFetcher::responseHeaderReceived,
            Qt::DirectConnection);
    connect(channel, &HttpChannel::requestFinished, this, &HTTPFetcher::requestFinished,
            Qt::DirectConnection);
    connect(channel, &HttpChannel::done, this, &HTTPFetcher::doneSlot, Qt::DirectConnection);
}

HTTPFetcher::~HTTPFetcher()
{
    channel->drop();
}

void HTTPFetcher::start()
{
    ++startCount;
    started = true;
    resumed = false;
    if (!target.empty()) {
        const long long held = openTarget();
        if (held < 0)
            return;
        resumed = held > 0;
        heldAtStart = std::uint64_t(held);
        // Each block goes to the file in one write, not split at a small
        // stdio buffer's edge.
        std::setvbuf(targetFile.get(), nullptr, _IONBF, 0);
        // The bytes asked for again must match those held: with a validator
        // the last one, else a few KiB, so that a file changed up to the cut
        // is told. Writes go to the end whatever the position; the seek back
        // lets them follow the read.
        const long long again = std::min<long long>(held, Platform::RangeValidator::overlap(!validator.empty()));
        heldAgain.resize(std::size_t(again));
        if (resumed
            && (std::fseek(targetFile.get(), long(held - again), SEEK_SET) != 0
                || std::fread(heldAgain.data(), 1, heldAgain.size(), targetFile.get()) != heldAgain.size()
                || std::fseek(targetFile.get(), 0, SEEK_END) != 0)) {
            const std::string text = "Failed to open file '" + Utf8String(target) + "'";
            fail(kCodeFailed, text, text + ": the bytes held cannot be read");
            return;
        }
        if (resumed && std::uint64_t(held) > furthest)
            furthest = std::uint64_t(held);
        if (resumed) {
            skip = std::uint32_t(again);
            resumeFrom = std::uint64_t(held - again);
            QByteArray fields = "Range: bytes=" + QByteArray::number(qint64(resumeFrom)) + "-\r\n";
            // A server whose file is no longer the part's answers with the
            // whole file.
            if (!validator.empty())
                fields += "If-Range: " + QByteArray::fromStdString(validator) + "\r\n";
            requestId = channel->request("GET", host, path, fields, secure);
            return;
        }
    }
    skip = 0;
    requestId = channel->request("GET", host, path, QByteArray(), secure);
}

long long HTTPFetcher::openTarget()
{
    // Opened and sized without following a link: a link planted in place of
    // the target would have another file of the user's written. A target
    // with other names is left to them, a file of its own made in its place.
    int error = 0;
    targetFile.reset(Platform::openRegularFile(Utf8String(target), Platform::FileOpening::Append, &error));
    if (!targetFile) {
        const std::string text = "Failed to open file '" + Utf8String(target) + "'";
        fail(kCodeFailed, text,
             error == 0 ? text : text + ": " + (error == ELOOP ? "a link" : std::strerror(error)));
        return -1;
    }
    const Platform::FileIdentity opened = Platform::openFileIdentity(targetFile.get());
    // Only what this fetcher wrote into this very file is its own: bytes
    // after those may be another program's, a file it does not know or one
    // cut shorter than written starts again from nothing.
    const long long own = written.sameFile(opened) && opened.size >= written.size ? written.size : 0;
    if (own == 0)
        validator.clear();
    if (opened.size > own && !Platform::cutOpenFile(targetFile.get(), own)) {
        writeFailed();
        return -1;
    }
    written = opened;
    written.size = own;
    lastChangeCheck = own;
    return own;
}

bool HTTPFetcher::targetAsWritten(bool byName) const
{
    const Platform::FileIdentity now = Platform::openFileIdentity(targetFile.get());
    if (!now.sameFile(written) || now.size != written.size || now.names != 1)
        return false;
    return !byName || Platform::fileIdentity(Utf8String(target)).sameFile(written);
}

void HTTPFetcher::targetChanged()
{
    // Its bytes are no longer those fetched: the start fails, and the next
    // one fetches the file again from nothing.
    const std::string text = "File '" + Utf8String(target) + "' changed by another program";
    fail(kCodeFailed, text, "the file was changed by another program while it was written");
}

void HTTPFetcher::responseHeaderReceived(const HttpResponseHead &head)
{
    if (head.status >= 300 && head.status <= 399 && redirectCount < kMostRedirects) {
        followRedirect(head);
        return;
    }
    if (head.status != 200 && head.status != 206) {
        // An error answer says nothing about the part held: a later start
        // resumes it.
        transportFail(kRejection, head.status >= 300 && head.status <= 399
                                      ? "more than " + std::to_string(kMostRedirects) + " redirects"
                                      : "answer status " + std::to_string(head.status));
        return;
    }
    if (!head.has("content-length")) {
        fail(kCodeFailed, "No Content-Length field in response");
        return;
    }
    // Its Content-Length does not frame a body sent with a Transfer-Encoding
    // (chunks, say), whose framing would be taken for the file's bytes.
    if (head.has("transfer-encoding")) {
        failKeepingPart(kCodeFailed, "Transfer-Encoding field in response",
                        "an answer with Transfer-Encoding '" + head.value("transfer-encoding") + "' refused");
        return;
    }
    const std::string lengthText = head.value("content-length");
    char *end = nullptr;
    const std::uint64_t length = lengthText.empty() || lengthText[0] == '-'
                                     ? 0
                                     : std::strtoull(lengthText.c_str(), &end, 10);
    if (length == 0 || (end && *end) || (target.empty() && length > kMostMemoryBytes)) {
        fail(kCodeFailed, "Invalid Content-Length field '" + lengthText + "' in response");
        return;
    }
    const QByteArray etag = QByteArray::fromStdString(head.value("etag"));
    const QByteArray lastModified = QByteArray::fromStdString(head.value("last-modified"));
    answerValidator =
        Platform::RangeValidator::choose(etag, lastModified, QByteArray::fromStdString(head.value("date"))).toStdString();
    if (head.has("content-range")) {
        // A partial answer to a probe tells no size; the probe ends with the request.
        if (probing)
            return;
        const auto range = Platform::ContentRange::parse(QByteArray::fromStdString(head.value("content-range")));
        if (!range.startsAt(resumed ? qint64(resumeFrom) : 0)) {
            // Bytes from elsewhere would corrupt the part held: fetched
            // anew from the start, as from a server that ignores Range.
            if (resumed)
                restartFromZero();
            else
                fail(kCodeFailed, kRejection, "a partial answer from another byte than asked");
            return;
        }
        // Bytes of another file than the part's (a server that does not
        // heed If-Range): the part goes as above.
        if (resumed && !validator.empty()
            && !Platform::RangeValidator::answerNames(QByteArray::fromStdString(validator), etag, lastModified)) {
            restartFromZero();
            return;
        }
        const std::uint64_t from = resumed ? resumeFrom : 0;
        // The total is the file's size: a server that caps its ranges ends
        // an answer before it, and the next start resumes after its bytes.
        const std::uint64_t size = range.total >= 0 ? std::uint64_t(range.total) : from + length;
        if (expectedBytes != 0 && size != expectedBytes) {
            fail(kCodeLengthMismatch, "Length mismatch",
                 "an answer of " + std::to_string(size) + " bytes for a file of "
                     + std::to_string(expectedBytes) + " bytes");
            return;
        }
        // No probe told the size: the answer does.
        expectedBytes = size;
        receivedBytes = resumed ? heldAtStart : 0;
        if (!resumed)
            validator = answerValidator;
        return;
    }
    // A size already known (a probe's, or an earlier answer's) is the
    // size the file is done at: an answer of another length is no answer
    // to this request (one a server sent unasked, say).
    if (expectedBytes != 0 && length != expectedBytes) {
        failKeepingPart(kCodeLengthMismatch, "Length mismatch",
                        "an answer of " + std::to_string(length) + " bytes for a file of "
                            + std::to_string(expectedBytes) + " bytes");
        return;
    }
    if (resumed && targetFile) {
        // The server sent the whole resource: it replaces the held part.
        if (!Platform::cutOpenFile(targetFile.get(), 0)) {
            writeFailed();
            return;
        }
        written.size = 0;
        heldAtStart = 0;
        lastChangeCheck = 0;
        skip = 0;
        receivedBytes = 0;
    }
    // A probe tells nothing of the part's file.
    if (!probing)
        validator = answerValidator;
    expectedBytes = length;
}

void HTTPFetcher::followRedirect(const HttpResponseHead &head)
{
    const QString base = QStringLiteral("%1://%2%3%4")
                             .arg(secure ? QStringLiteral("https") : QStringLiteral("http"),
                                  QString::fromLocal8Bit(host.c_str()),
                                  path.empty() || path[0] != '/' ? QStringLiteral("/") : QString(),
                                  QString::fromLocal8Bit(path.c_str()));
    // Taken fully encoded: a blank or control byte of the Location never
    // reaches a request line as it stands.
    const QUrl resolved = QUrl(base).resolved(QUrl(QString::fromLocal8Bit(head.value("location").c_str())));
    const QString scheme = resolved.scheme().toLower();
    std::string newHost;
    std::string newPath;
    std::string fileName;
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || (secure && scheme != QLatin1String("https"))
        || !splitUrl(resolved.toEncoded().toStdString(), newHost, newPath, fileName)) {
        // The target's scheme only: its address may carry secrets.
        fail(kCodeFailed, kRejection,
             "refused redirect from " + std::string(secure ? "https" : "http") + " to "
                 + (scheme.isEmpty() ? std::string("an address without a scheme") : scheme.toStdString()));
        return;
    }
    backToIdle(true);
    startCount = 0;
    skip = 0;
    host = newHost;
    path = newPath;
    secure = scheme == QLatin1String("https");
    ++redirectCount;
}

void HTTPFetcher::readyRead()
{
    char block[kBlockBytes];
    do {
        qint64 count = channel->read(block, qint64(sizeof block));
        if (count < 0) {
            transportFail("read returned <= 0");
            return;
        }
        const char *bytes = block;
        // A server that sends other bytes than those held at that place
        // sends another file, or from elsewhere.
        const qint64 dropped = std::min<qint64>(skip, count);
        if (dropped > 0 && std::memcmp(block, heldAgain.data() + (heldAgain.size() - skip), std::size_t(dropped)) != 0) {
            restartFromZero();
            return;
        }
        bytes += dropped;
        count -= dropped;
        skip -= std::uint32_t(dropped);
        // The part held is the answer's file.
        if (dropped > 0 && skip == 0)
            validator = answerValidator;
        if (count == 0)
            return;
        if (targetFile) {
            // Now and then, not at every block: the look costs a system call,
            // and the end looks in any case.
            if (written.size - lastChangeCheck >= kChangeCheckBytes) {
                if (!targetAsWritten(false)) {
                    targetChanged();
                    return;
                }
                lastChangeCheck = written.size;
            }
            if (std::fwrite(bytes, 1, std::size_t(count), targetFile.get()) != std::size_t(count)) {
                writeFailed(true);
                return;
            }
            written.size += count;
        } else {
            data.append(bytes, std::size_t(count));
        }
        receivedBytes += std::uint64_t(count);
        if (receivedBytes > expectedBytes) {
            fail(kCodeFailed, "received data exceeding content-length " + std::to_string(receivedBytes)
                                  + " < " + std::to_string(expectedBytes));
            return;
        }
        const QPointer<HTTPFetcher> alive(this);
        notify(float(double(receivedBytes) / double(expectedBytes)));
        if (!alive)
            return;
        speedReporter.report(receivedBytes);
    } while (channel->bytesAvailable() > 0 && receivedBytes < expectedBytes);
}

void HTTPFetcher::requestFinished(int finishedId, bool)
{
    if (finishedId == requestId)
        requestDone = true;
}

void HTTPFetcher::doneSlot(bool error)
{
    if (!requestDone)
        return;
    if (error && channel->answerInDoubt() && !probing) {
        sendAgain();
        return;
    }
    if (error) {
        transportFail(kTransportError);
        return;
    }
    if (probing)
        return;
    if (receivedBytes != expectedBytes) {
        if (receivedBytes <= furthest) {
            transportFail(kTransportError, "the answer ended after " + std::to_string(receivedBytes) + " of "
                                               + std::to_string(expectedBytes) + " bytes");
            return;
        }
        furthest = receivedBytes;
        backToIdle(false);
        startCount = 0;
        skip = 0;
        return;
    }
    // Done is what lies on disk under the target's name.
    if (targetFile && !targetAsWritten(true)) {
        targetChanged();
        return;
    }
    complete();
}

void HTTPFetcher::sendAgain()
{
    // What the answer in doubt wrote goes; the next start resumes from the
    // bytes held before it, on a fresh connection.
    if (targetFile && written.size > std::int64_t(heldAtStart)) {
        if (!Platform::cutOpenFile(targetFile.get(), std::int64_t(heldAtStart))) {
            writeFailed();
            return;
        }
        written.size = std::int64_t(heldAtStart);
    }
    backToIdle(false);
    skip = 0;
    // The doubt is the kept connection's, not a failed start: the request
    // sent again counts as the start it belongs to.
    if (startCount > 0)
        --startCount;
}

void HTTPFetcher::complete()
{
    done = true;
    failed = false;
    closeTarget(false);
}

void HTTPFetcher::fail(int code, const std::string &text, const std::string &detail)
{
    channel->drop();
    errorCode = code;
    errorMessage = text;
    errorDetail = detail.empty() ? text : detail;
    closeTarget(true);
    data.clear();
    started = false;
    done = true;
    failed = true;
}

void HTTPFetcher::writeFailed(bool appending)
{
    const int error = errno;
    const std::string text = "Failed to write to file '" + Utf8String(target) + "'";
    const std::string detail = text + ": " + std::strerror(error);
    // An append refused for want of room leaves the bytes before it whole:
    // they stay for a later start, as after a cut connection, the file cut
    // back to them (a write cut short may have put some of its own after
    // them). After any other refusal the file's bytes are in doubt.
    if (appending && Platform::isNoRoomError(error) && Platform::cutOpenFile(targetFile.get(), written.size))
        failKeepingPart(kCodeFailed, text, detail);
    else
        fail(kCodeFailed, text, detail);
}

void HTTPFetcher::transportFail(const std::string &text, const std::string &detail)
{
    failKeepingPart(kCodeFailed, text, detail.empty() ? channel->errorText().toStdString() : detail);
}

void HTTPFetcher::failKeepingPart(int code, const std::string &text, const std::string &detail)
{
    // What earlier runs fetched stays for a later resume; a target holding
    // nothing would only pass for a resumable part.
    if (targetFile) {
        std::fflush(targetFile.get());
        closeTarget(Platform::openFileSize(targetFile.get()) <= 0);
    }
    fail(code, text, detail);
}

void HTTPFetcher::closeTarget(bool deleteFile)
{
    if (!targetFile)
        return;
    targetFile.reset();
    if (!deleteFile)
        return;
    // Only the file written is ours to remove: one another program put in
    // its place stays, and the next start does not trust it.
    if (Platform::fileIdentity(Utf8String(target)).sameFile(written))
        std::remove(Utf8String(target).c_str());
    written = Platform::FileIdentity();
    validator.clear();
}

void HTTPFetcher::backToIdle(bool deleteFile)
{
    channel->drop();
    started = false;
    done = false;
    // Only a done fetch has failed: a failed probe must not keep the next
    // probe of this fetcher from being made.
    failed = false;
    requestDone = false;
    data.clear();
    receivedBytes = 0;
    closeTarget(deleteFile);
}

bool HTTPFetcher::iterate()
{
    if (!started && !done)
        start();
    if (!done) {
        // A receiver of this step's events may delete this fetcher: then it
        // is done for the caller.
        const QPointer<HTTPFetcher> alive(this);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return !alive || done;
    }
    return report();
}

void HTTPFetcher::restartFromZero()
{
    // How far the fetch had got stays: a server that alternates cut answers
    // and refused ranges brings no new byte, and its starts are counted.
    backToIdle(true);
    skip = 0;
}

void HTTPFetcher::notify(float fraction)
{
    // The callback may delete this fetcher, and with it the callback's own
    // closure: the call runs on a copy.
    const FetchCallback call = callback;
    call(id, fraction, float(double(expectedBytes) / 1000000.0));
}

bool HTTPFetcher::report()
{
    notify(failed ? 0.0f : 1.0f);
    return true;
}

bool HTTPFetcher::runToCompletion()
{
    if (!started && !done)
        start();
    if (done) {
        report();
        return true;
    }
    while (!failed) {
        iterate();
        if (done)
            break;
    }
    return true;
}

bool HTTPFetcher::requestHead()
{
    probing = true;
    failed = false;
    for (;;) {
        const std::uint8_t redirectsBefore = redirectCount;
        requestDone = false;
        expectedBytes = 0;
        requestId = channel->request("HEAD", host, path, QByteArray(), secure);
        // Until the request ends, whatever its answer: a closed connection
        // ends the wait too.
        while (!requestDone && !failed && redirectCount == redirectsBefore)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (redirectCount == redirectsBefore || redirectCount >= kMostRedirects || failed)
            break;
    }
    probing = false;
    backToIdle(true);
    startCount = 0;
    skip = 0;
    return true;
}

void HTTPFetcher::reset(bool keepFile)
{
    backToIdle(!keepFile);
    // A retry of the file held must get further than the attempts before
    // it, or it counts as one more failed start; a file dropped starts anew.
    if (!keepFile) {
        furthest = 0;
        // A target the owner drops is no longer this fetcher's.
        written = Platform::FileIdentity();
        validator.clear();
    }
}

const std::string &HTTPFetcher::body() const
{
    if (!done) {
        std::fputs("done\n", stderr);
        std::abort();
    }
    return data;
}
