#pragma once

#include "FetchCallback.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class QTcpSocket;

// A blocking HTTP GET of one address on port 80, without an event loop: into
// memory (at most 200 bytes, fetched in the constructor) when the target is
// empty, else into the target file, resumed from the part held and copied
// one block per iterate(). Redirects to http addresses are followed (at most
// ten); each wait for the server ends after 30 s. Every failure throws
// MyException of the kind SeriousError.
class WinHTTPFetcher final
{
public:
    WinHTTPFetcher(std::string host, std::string path, std::string target, FetchCallback callback);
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
    // Up to count bytes of the answer's body; empty at its end, or with
    // m_readFailed set when the server fell silent.
    std::string readBody(std::size_t count);
    void close();
    void failTransfer();
    bool report();

    std::unique_ptr<QTcpSocket> m_socket;
    std::unique_ptr<std::FILE, FileCloser> m_targetFile;
    std::string m_buffer;
    std::uint64_t m_bodyLeft = 0;
    bool m_readFailed = false;
};
