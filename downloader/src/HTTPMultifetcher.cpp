#include "HTTPMultifetcher.h"

#include "ElapsedClock.h"
#include "HTTPFetcher.h"
#include "HexText.h"
#include "HttpConnectionPool.h"
#include "MyException.h"
#include "ReportLines.h"
#include "StateFile.h"
#include "StringFormat.h"
#include "UrlSplit.h"
#include "WString.h"
#include "WhirlpoolHasher.h"
#include "platform/FileAccess.h"
#include "platform/PathSegment.h"

#include <QByteArray>
#include <QScopeGuard>

#include <cstdio>
#include <limits>
#include <optional>

#include <malloc.h>

namespace {

constexpr std::int64_t kTotalReportIntervalUs = 200000;
constexpr std::uint32_t kMostStarts = 2;
// How often the records tell what the running transfer wrote: a run killed
// in between fetches at most the bytes of this interval again. A record
// costs a line appended, no sync.
constexpr int kStateIntervalMs = 250;
// A file's first bytes are recorded at once, but no sooner than this after
// the last record, so that a job of small files is not one record a file.
constexpr std::int64_t kFirstBytesRecordGapUs = 50000;

// One clock of the total reports for the whole process.
std::optional<std::int64_t> lastTotalReport;

// A text from outside as a log line may show it: its control bytes
// percent-encoded.
std::string printable(const std::string &text)
{
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            shown += formatString("%%%02X", unsigned(byte));
        else
            shown += c;
    }
    return shown;
}

void removeTarget(const HTTPFetcher &fetcher)
{
    std::remove(Utf8String(fetcher.target).c_str());
}

} // namespace

HTTPMultifetcher::HTTPMultifetcher(bool parallel)
    : connections(std::make_shared<HttpConnectionPool>()), parallel(parallel),
      speedReporter(SpeedReporter::forJob())
{
    // Each answer passes through a socket buffer of up to its size, freed
    // once read: given back to the system after every file and taken again
    // for the next, it cost each small file page faults and a flush of
    // every core's address cache. The process keeps it instead.
    constexpr int kKeptHeapBytes = 4 << 20;
    mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kKeptHeapBytes);
}

HTTPMultifetcher::~HTTPMultifetcher() = default;

void HTTPMultifetcher::add(const std::string &address)
{
    std::string host;
    std::string path;
    std::string fileName;
    const std::size_t unsafe = firstUnsafeAddressByte(address);
    if (unsafe != std::string::npos)
        VLX_THROW(SeriousError, formatString("Address holds a control byte or a blank (0x%02x at offset %zu): ",
                                             unsigned(static_cast<unsigned char>(address[unsafe])), unsafe)
                                    + printable(address));
    if (!splitUrl(address, host, path, fileName))
        VLX_THROW(SeriousError, "Not an http(s) address: " + address);
    if (!Platform::isPlainPathSegment(fileName))
        VLX_THROW(SeriousError, "Not a plain file name: " + fileName);
    if (fileName == "main" || fileName == StateFile::kName || fileName == StateFile::temporaryName()
        || fileName == StateFile::kRecordsName || fileName == StateFile::temporaryName(StateFile::kRecordsName))
        VLX_THROW(SeriousError, "Reserved file name: " + fileName);
    if (all.count(fileName) != 0)
        VLX_THROW(SeriousError, "File named twice: " + fileName);

    const bool secure = QByteArray::fromStdString(address).left(8).toLower() == "https://";
    auto entry = std::make_shared<HTTPFetcher>(
        host, path, WString(fileName),
        [this](std::uint64_t id, float fraction, float size) { fetchReporter(id, fraction, size); },
        secure, connections);
    progmap[entry->id] = 0;
    if (parallel)
        running.push_front(entry);
    else
        pending.push_back(entry);
    all[fileName] = entry;
    idmap[entry->id] = entry;
}

bool HTTPMultifetcher::run()
{
    // The new state of a run that was killed while it wrote it.
    std::remove(StateFile::temporaryName().c_str());
    std::remove(StateFile::temporaryName(StateFile::kRecordsName).c_str());
    stateDigest = StateFile::read();
    takeRecords();
    // Wakes the transfer's wait in time for the next record, however the
    // server paces its bytes.
    stateClock.start(kStateIntervalMs);
    const auto stopClock = qScopeGuard([this] { stateClock.stop(); });
    for (const auto &[name, entry] : all) {
        if (!stopping)
            probe(*entry);
    }
    if (!stopping)
        storeSizes(true);
    for (;;) {
        const bool complete = !stopping && running.empty() && !prepare();
        if (stopping) {
            // The bytes written since stop() saved the records.
            storeFinalState();
            return false;
        }
        if (complete) {
            // Every file is complete: a size no probe could give came with
            // its transfer.
            storeSizes(false);
            // The records of complete files, then the digest they were
            // written under; records written mid-run are only a resume
            // point the next write renews.
            storeFinalState();
            if (!StateFile::holdsExactly(sizeDigest) && !StateFile::write(sizeDigest))
                VLX_THROW(SeriousError, "Failed to write to file '" + std::string(StateFile::kName) + "'");
            return true;
        }
        for (auto it = running.begin(); it != running.end() && !stopping;) {
            HTTPFetcher &fetcher = **it;
            if (!fetcher.iterate()) {
                storeStateWhenDue(fetcher);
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
                // Not each time: a record per file would cost a job of
                // small files a write each.
                storeStateWhenDue(fetcher);
                continue;
            }
            // What a failed start kept is what the next run may resume.
            storeState();
            if (fetcher.startCount > kMostStarts)
                // The file and the reason of its last start, for the
                // client's log.
                VLX_THROW(SeriousError, "Failed download: " + Utf8String(fetcher.target) + ": "
                                            + printable(fetcher.errorDetail));
            fetcher.reset(true);
            fetcher.skip = 0;
            ++it;
        }
    }
}

std::uint64_t HTTPMultifetcher::probe(HTTPFetcher &fetcher)
{
    fetcher.requestHead();
    std::uint64_t &known = probedSizes[fetcher.id];
    const std::uint64_t before = known;
    if (fetcher.expectedBytes == 0)
        fetcher.expectedBytes = known;
    else
        known = fetcher.expectedBytes;
    return before;
}

void HTTPMultifetcher::stop()
{
    stopping = true;
    storeState();
}

void HTTPMultifetcher::takeRecords()
{
    const std::optional<StateFile::Records> records = StateFile::readRecords();
    // What the records file holds; records the oldest version kept in
    // "version.txt" are not in one yet, and the first store writes them.
    if (records && Platform::fileIdentity(StateFile::kRecordsName).regular)
        journal.assume(*records);
    for (const auto &[name, entry] : all) {
        if (!records) {
            // A folder of a version before the records: its parts resume as
            // they lie while the sizes are the same, each a file of its name
            // alone.
            const Platform::FileIdentity file = Platform::fileIdentity(name);
            if (!stateDigest.empty() && file.regular && file.names == 1)
                entry->written = file;
            continue;
        }
        const auto found = records->files.find(name);
        if (records->digest != stateDigest || found == records->files.end())
            continue;
        // Without a birth time, a file changed since its record may be
        // another made in its place.
        const Platform::FileIdentity &file = found->second.file;
        if (!file.birth.known() && file.change.known() && Platform::fileIdentity(name).change != file.change)
            continue;
        entry->written = file;
        entry->validator = found->second.validator;
        recorded[entry->id] = file;
    }
}

bool HTTPMultifetcher::prepare()
{
    while (!pending.empty() && !stopping) {
        const Entry next = pending.back();
        const std::uint64_t before = probe(*next);
        // A size learnt for the first time changes no file on disk; one
        // that changed drops them all when the digest changes.
        if (next->expectedBytes != before)
            storeSizes(before != 0);
        // Dropped files have moved back: the new last one is probed in its turn.
        if (pending.back() != next)
            continue;
        running.push_back(next);
        pending.pop_back();
        return true;
    }
    return false;
}

void HTTPMultifetcher::storeSizes(bool dropFilesOnChange)
{
    WhirlpoolHasher hasher(0);
    std::uint64_t newTotal = 0;
    double newWeight = 0;
    bool everySizeKnown = true;
    for (const auto &[name, entry] : all) {
        hasher.update(StateFile::sizeDigestInput(entry->expectedBytes));
        newTotal += entry->expectedBytes;
        newWeight += double(entry->expectedBytes) / 1000000.0;
        everySizeKnown = everySizeKnown && entry->expectedBytes != 0;
    }
    totalSize = newTotal;
    speedReporter.setTotal(newTotal);
    weight = newWeight;
    // A server that cannot be reached or answers with an error tells no
    // size: the files held and the state file that describes them stay for
    // the run that can compare.
    if (!everySizeKnown)
        return;
    sizeDigest = hexText(hasher.digest());
    const bool sameSizes = StateFile::read() == sizeDigest;
    // Unchanged while the sizes are; one that holds more than the digest
    // (records of an older version, taken over) is cut down to it.
    if (sameSizes && StateFile::holdsExactly(sizeDigest))
        return;
    if (!sameSizes && dropFilesOnChange)
        reset();
    stateDigest = sizeDigest;
    // The records first: a "version.txt" without records beside it would
    // pass for an older version's, whose files resume as they lie. A
    // failure here leaves the run going; its end writes both again.
    if (storeState(Platform::FileSync::ToDisk))
        StateFile::write(sizeDigest);
}

void HTTPMultifetcher::storeStateWhenDue(const HTTPFetcher &running)
{
    const std::int64_t sinceLast = lastStateStore ? elapsedMicroseconds() - *lastStateStore
                                                  : std::numeric_limits<std::int64_t>::max();
    // A resumed file held bytes before this start: its first record is the
    // one that holds bytes beyond those.
    const Platform::FileIdentity &record = recorded[running.id];
    const long long heldAtStart = static_cast<long long>(running.heldAtStart);
    const bool firstBytes = running.written.size > heldAtStart
                            && !(record.sameFile(running.written) && record.size > heldAtStart);
    if (sinceLast >= std::int64_t(kStateIntervalMs) * 1000 || (firstBytes && sinceLast >= kFirstBytesRecordGapUs))
        storeState();
}

bool HTTPMultifetcher::storeState(Platform::FileSync sync)
{
    // Records that describe no sizes drop every file at the next run:
    // nothing to record until the sizes are known.
    if (stateDigest.empty())
        return true;
    StateFile::Records records{stateDigest, {}};
    for (const auto &[name, entry] : all) {
        Platform::FileIdentity file = entry->written;
        // Where the file system keeps no birth time, the change time of
        // the file as recorded tells it from one made later in its place;
        // one not confirmed vouches for no byte.
        if (file.birth.known()) {
            file.change = Platform::FileTime();
        } else if (file.exists) {
            const Platform::FileIdentity now = Platform::fileIdentity(name);
            file.change = now.change;
            if (!now.sameFile(file) || now.size != file.size)
                file.size = 0;
        }
        recorded[entry->id] = file;
        if (file.exists)
            records.files[name] = StateFile::WrittenFile{file, entry->validator};
    }
    // Records that tell nothing new are not written, and leave the interval
    // as it was: the next change, or a file's first bytes, is written at once.
    if (!journal.holds(records))
        lastStateStore = elapsedMicroseconds();
    return journal.store(records, sync);
}

void HTTPMultifetcher::storeFinalState()
{
    if (storeState(Platform::FileSync::ToDisk))
        return;
    // Records only spare a later run bytes: without them it fetches again
    // what it cannot tell written.
    std::fprintf(stderr, "Records not written to '%s': a later run fetches the files again\n",
                 StateFile::kRecordsName);
}

void HTTPMultifetcher::reset()
{
    for (const Entry &entry : pending) {
        removeTarget(*entry);
        entry->reset(false);
    }
    for (const Entry &entry : finished)
        removeTarget(*entry);
    std::remove(StateFile::kName);
    std::remove(StateFile::kRecordsName);
    journal.forget();
    recorded.clear();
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
    for (const std::string &name : {std::string(StateFile::kName), std::string(StateFile::kRecordsName)}) {
        std::remove(name.c_str());
        std::remove(StateFile::temporaryName(name).c_str());
    }
}

bool HTTPMultifetcher::anyTargetExists() const
{
    // Ids follow the order of the job.
    for (const auto &[id, entry] : idmap) {
        if (Platform::pathExists(Utf8String(entry->target)))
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
