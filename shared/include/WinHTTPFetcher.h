#pragma once

#include "FetchCallback.h"

#include <QDeadlineTimer>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class QTcpSocket;

// A blocking HTTP GET of one address on port 80, or over TLS on port 443 with
// the certificate checked, without an event loop: into memory (at most 200
// bytes, fetched in the constructor) when the target is empty, else into the
// target file, resumed from the part held and copied one block per iterate().
// Redirects are followed to addresses of the fetch's own scheme only (at most
// ten), so a secure fetch never steps down to plain http. Each wait for the
// server ends after 30 s, and with a deadline at the latest that long after
// construction. Every failure throws MyException of the kind SeriousError.
class WinHTTPFetcher final
{
public:
    static constexpr int kNoDeadline = -1;
    // The number a refused certificate's failure text starts with, followed
    // by ": " and the reasons.
    static constexpr int kCertificateRefused = 12045;

    WinHTTPFetcher(std::string host, std::string path, std::string target, FetchCallback callback,
                   bool secure = false, int deadlineMs = kNoDeadline);
    ~WinHTTPFetcher();
    WinHTTPFetcher(const WinHTTPFetcher &) = delete;
    WinHTTPFetcher &operator=(const WinHTTPFetcher &) = delete;

    // One step of a file fetch; true once the fetch is done.
    bool iterate();

    bool done = false;
    // The answer's length; for a resumed file fetch, the full size.
    std::uint64_t expectedBytes = 0;
    std::string data;
    std::uint64_t receivedBytes = 0;
    std::uint64_t id;
    std::string host;
    std::string path;
    std::string target;
    FetchCallback callback;
    bool started = false;

private:
    struct FileCloser
    {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };

    void start(bool retried);
    // Sends the GET (following redirects) and reads the answer's head;
    // answers the status.
    int sendRequest(const std::string &range);
    void readHead(int &status, std::string &location);
    // False when nothing came within the wait, or the deadline has passed.
    bool waitForData();
    // 30 s, and no further than the deadline.
    int waitMs() const;
    // Up to count bytes of the answer's body; empty at its end, or with
    // m_readFailed set when the server fell silent.
    std::string readBody(std::size_t count);
    void close();
    void failTransfer();
    bool report();

    const bool m_secure;
    const QDeadlineTimer m_deadline;
    std::unique_ptr<QTcpSocket> m_socket;
    std::unique_ptr<std::FILE, FileCloser> m_targetFile;
    std::string m_buffer;
    std::uint64_t m_bodyLeft = 0;
    bool m_readFailed = false;
};
