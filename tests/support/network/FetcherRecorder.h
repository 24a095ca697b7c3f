#pragma once

#include <QObject>
#include <QStringList>

class FileFetcherHttp;

namespace TestSupport {

// Everything one fetcher reports, in order: "started", "done:<body>",
// "failed", "error:<message>".
class FetcherRecorder final : public QObject
{
public:
    explicit FetcherRecorder(FileFetcherHttp *fetcher);

    // Waits for the end of the transfer under way, then lets queued reports in.
    bool waitForEnd(int ends = 1);

    QStringList events;
};

} // namespace TestSupport
