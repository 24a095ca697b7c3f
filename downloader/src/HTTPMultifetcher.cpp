#include "HTTPMultifetcher.h"

#include "ElapsedClock.h"
#include "HTTPFetcher.h"
#include "HexText.h"
#include "MyException.h"
#include "ReportLines.h"
#include "StateFile.h"
#include "UrlSplit.h"
#include "WString.h"
#include "WhirlpoolHasher.h"
#include "platform/PathSegment.h"

#include <cstdio>
#include <optional>

#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr std::int64_t kTotalReportIntervalUs = 200000;
constexpr std::uint32_t kMostStarts = 2;

// One clock of the total reports for the whole process.
std::optional<std::int64_t> lastTotalReport;

void removeTarget(const HTTPFetcher &fetcher)
{
    std::remove(Utf8String(fetcher.target).c_str());
}

} // namespace

HTTPMultifetcher::HTTPMultifetcher(bool parallel)
    : parallel(parallel), speedReporter(SpeedReporter::forJob())
{
}

HTTPMultifetcher::~HTTPMultifetcher() = default;

void HTTPMultifetcher::add(const std::string &address)
{
    std::string host;
    std::string path;
    std::string fileName;
    if (!splitUrl(address, host, path, fileName))
        VLX_THROW(SeriousError, "Not an http(s) address: " + address);
    if (!Platform::isPlainPathSegment(fileName))
        VLX_THROW(SeriousError, "Not a plain file name: " + fileName);
    if (fileName == "main" || fileName == StateFile::kName)
        VLX_THROW(SeriousError, "Reserved file name: " + fileName);
    if (all.count(fileName) != 0)
        VLX_THROW(SeriousError, "File named twice: " + fileName);

    const bool secure = ::strncasecmp(address.c_str(), "https://", 8) == 0;
    auto entry = std::make_shared<HTTPFetcher>(
        host, path, WString(fileName),
        [this](std::uint64_t id, float fraction, float size) { fetchReporter(id, fraction, size); },
        secure);
    progmap[entry->id] = 0;
    if (parallel)
        running.push_front(entry);
    else
        pending.push_back(entry);
    all[fileName] = entry;
    idmap[entry->id] = entry;
}

void HTTPMultifetcher::run()
{
    for (;;) {
        if (running.empty()) {
            prepare();
            if (pending.empty())
                return;
            running.push_back(pending.back());
            pending.pop_back();
        }
        for (auto it = running.begin(); it != running.end();) {
            HTTPFetcher &fetcher = **it;
            if (!fetcher.iterate()) {
                ++it;
                continue;
            }
            // The step that saw the transfer end reported nothing yet; a done
            // fetcher reports its end (1.0 or 0.0) on every call.
            fetcher.iterate();
            if (!fetcher.failed) {
                // The size the file has once complete, which the client
                // checks on disk before it takes the run's success as done.
                ReportLines::bytes("download", fetcher.expectedBytes, fetcher.expectedBytes,
                                   Utf8String(fetcher.target));
                finishedBytes += fetcher.expectedBytes;
                finished.push_back(*it);
                it = running.erase(it);
                continue;
            }
            if (fetcher.startCount > kMostStarts)
                VLX_THROW(SeriousError, "Failed download");
            fetcher.reset(true);
            fetcher.skip = 0;
            ++it;
        }
    }
}

void HTTPMultifetcher::probeSizes()
{
    for (const auto &[name, entry] : all) {
        entry->requestHead();
        std::uint64_t &probed = probedSizes[entry->id];
        if (entry->expectedBytes == 0)
            entry->expectedBytes = probed;
        else
            probed = entry->expectedBytes;
    }
}

void HTTPMultifetcher::prepare()
{
    probeSizes();
    WhirlpoolHasher hasher(0);
    std::uint64_t newTotal = 0;
    double newWeight = 0;
    for (const auto &[name, entry] : all) {
        hasher.update(StateFile::sizeDigestInput(entry->expectedBytes));
        newTotal += entry->expectedBytes;
        newWeight += double(entry->expectedBytes) / 1000000.0;
    }
    totalSize = newTotal;
    speedReporter.setTotal(newTotal);
    const std::string stored = StateFile::read();
    sizeDigest = hexText(hasher.digest());
    if (stored != sizeDigest) {
        reset();
        StateFile::write(sizeDigest);
    }
    weight = newWeight;
}

void HTTPMultifetcher::reset()
{
    for (const Entry &entry : pending)
        removeTarget(*entry);
    for (const Entry &entry : finished)
        removeTarget(*entry);
    std::remove(StateFile::kName);
    while (!finished.empty()) {
        const Entry entry = finished.back();
        finished.pop_back();
        entry->reset(false);
        entry->startCount = 0;
        entry->skip = 0;
        pending.push_back(entry);
    }
    for (auto &[id, fraction] : progmap)
        fraction = 0;
    totalProgress = 0;
    finishedBytes = 0;
}

void HTTPMultifetcher::deleteFiles()
{
    for (const Entry &entry : pending)
        removeTarget(*entry);
    for (const Entry &entry : running) {
        entry->reset(false);
        removeTarget(*entry);
    }
    running.clear();
    for (const Entry &entry : finished)
        removeTarget(*entry);
    std::remove(StateFile::kName);
}

bool HTTPMultifetcher::anyTargetExists() const
{
    // Ids follow the order of the job.
    for (const auto &[id, entry] : idmap) {
        struct stat status {};
        if (::lstat(Utf8String(entry->target).c_str(), &status) == 0)
            return true;
    }
    return false;
}

void HTTPMultifetcher::fetchReporter(std::uint64_t id, float fraction, double entryWeight)
{
    const std::int64_t now = elapsedMicroseconds();
    // The first call, or a clock set back, starts the interval.
    if (!lastTotalReport || now < *lastTotalReport)
        lastTotalReport = now;
    if (now - *lastTotalReport < kTotalReportIntervalUs && fraction < 1.0f)
        return;
    float &reported = progmap[id];
    // Without any known size nothing can be weighed: the total stays as it is.
    if (weight != 0)
        totalProgress = float(double(totalProgress) + (double(fraction) - double(reported)) * (entryWeight / weight));
    reported = fraction;
    ReportLines::totalProgress(totalProgress);
    ReportLines::entryProgress(id, fraction);
    const auto entry = idmap.find(id);
    speedReporter.report(finishedBytes + (entry == idmap.end() ? 0 : entry->second->receivedBytes));
    lastTotalReport = now;
}
