#pragma once

#include "FetchCallback.h"
#include "SpeedReporter.h"
#include "platform/FileIdentity.h"

#include <QObject>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class HttpChannel;
class HttpConnectionPool;
struct HttpResponseHead;

// A polled HTTP/1.1 fetch of one address into a file (resumed from the part
// held, asking again for bytes before its end) or, with an empty target, into
// memory. The owner calls iterate() until it answers true; the fetcher runs
// the calling thread's events meanwhile. It follows at most five redirects
// in its whole life and probes sizes with HEAD; a request whose head takes
// over 30 s, or whose body brings less than 1 KiB in 60 s, fails as a
// transport failure (HttpChannel). Plain addresses
// go to port 80, "https" ones to 443 with the certificate checked; an https
// fetch never steps down to plain http. A part is resumed only onto the
// file it was fetched from: the request sends the part's `validator` as
// If-Range (a changed file comes whole and replaces the part) and asks
// again for the bytes before the cut that Platform::RangeValidator::overlap
// names (the last one with a validator, a few KiB without). A resumed answer
// must start at the byte asked for, repeat the bytes held there and name no
// other file than the part's validator (RangeValidator::answerNames), else
// the part held is dropped and the file fetched from its start; an error
// answer keeps it, and so does a write refused for want of room.
// Only bytes the fetcher itself wrote are resumed: `written` tells which
// file and how many bytes; a target that is another file, or holds fewer
// bytes, is fetched again from its first byte, and one that holds more is
// cut back. A size already known (a probe's) is the size the file is done
// at: an answer of another length fails the start, and so does one with a
// Transfer-Encoding (its Content-Length frames nothing). A target changed by
// another program while it is written (cut, grown, given a second name, or
// at its end replaced) fails the start. Fetchers given one connection pool
// share the connections it keeps, one for probes and one for transfers per
// host; a transfer whose kept connection brought bytes after its body
// drops what it wrote and goes again on a fresh connection.
class HTTPFetcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HTTPFetcher)

public:
    HTTPFetcher(std::string host, std::string path, std::wstring target, FetchCallback callback,
                bool secure = false, std::shared_ptr<HttpConnectionPool> connections = nullptr);
    ~HTTPFetcher() override;

    // One polling step; true once the fetch is done (then the callback has
    // just been told 1.0, or 0.0 after a failure).
    bool iterate();
    bool runToCompletion();
    // A blocking size probe: expectedBytes holds the size afterwards, or 0.
    bool requestHead();
    void reset(bool keepFile);
    // The memory body; only once done.
    const std::string &body() const;

    bool done = false;
    bool failed = false;
    std::uint32_t skip = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t expectedBytes = 0;
    const std::uint64_t id;
    std::uint32_t startCount = 0;
    int errorCode = 0;
    std::string errorMessage;
    // Why, for a log line: the transport's reason (certificate errors, a
    // missed time limit) or the refusal's; else the message.
    std::string errorDetail;
    std::string host;
    std::string path;
    const std::wstring target;
    // The target this fetcher wrote, with its size after the last write;
    // `exists` false for none. Its owner may hand over what an earlier run
    // of it recorded.
    Platform::FileIdentity written;
    // What identified the server's file when the bytes of `written` were
    // fetched (Platform::RangeValidator: its ETag, else its Last-Modified);
    // empty for none known. Its owner may hand over what an earlier run of it
    // recorded.
    std::string validator;
    // The target's own bytes when the running request was sent: those of
    // `written` beyond them are the request's answer.
    std::uint64_t heldAtStart = 0;

private:
    struct FileCloser
    {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };

    void readyRead();
    void requestFinished(int finishedId, bool error);
    void doneSlot(bool error);
    void responseHeaderReceived(const HttpResponseHead &head);

    void start();
    // A failure that deletes the target; transportFail keeps what is held.
    void fail(int code, const std::string &text, const std::string &detail = std::string());
    // The detail says why; without one, the channel's reason.
    void transportFail(const std::string &text, const std::string &detail = std::string());
    // A failure that keeps the part held, whose bytes are not in question.
    void failKeepingPart(int code, const std::string &text, const std::string &detail);
    // The file refused a write (an append, or a cut): the system's reason
    // goes with it. An append refused for want of room keeps the part held.
    void writeFailed(bool appending = false);
    void complete();
    // The answer read may not be the request's own: sends it again.
    void sendAgain();
    void followRedirect(const HttpResponseHead &head);
    // Drops the request and makes the fetcher ready to send anew.
    void backToIdle(bool deleteFile);
    // Drops the part held and the request: the next start fetches from byte 0.
    void restartFromZero();
    void notify(float fraction);
    void closeTarget(bool deleteFile);
    // Opens the target and keeps of it what `written` vouches for: the
    // bytes held, or -1 after a failure.
    long long openTarget();
    // Whether the open target is still the file of one name this fetcher
    // wrote, holding exactly the bytes it wrote; with `byName`, whether the
    // target's name still leads to it.
    bool targetAsWritten(bool byName) const;
    void targetChanged();
    bool report();

    HttpChannel *channel;
    std::string data;
    std::uint8_t redirectCount = 0;
    int requestId = 0;
    std::unique_ptr<std::FILE, FileCloser> targetFile;
    FetchCallback callback;
    bool started = false;
    bool requestDone = false;
    bool secure;
    bool resumed = false;  // the running GET asked for a range
    std::uint64_t resumeFrom = 0; // the first byte it asked for
    std::string heldAgain;        // the bytes held from there, asked for again
    // The running answer's validator: the part's once its bytes are taken.
    std::string answerValidator;
    bool probing = false;  // the running request is requestHead's
    // The most bytes of the file the fetch has held, kept through retries
    // and refused ranges until the file is dropped: an early end that gets
    // no further is a failed start, not one more restart, so that a server
    // that closes before the length it announced ends the fetch.
    std::uint64_t furthest = 0;
    // The size of the target at the last look whether it was changed.
    long long lastChangeCheck = 0;
    SpeedReporter speedReporter;
};
