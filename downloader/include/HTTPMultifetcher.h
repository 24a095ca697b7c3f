#pragma once

#include "RecordsJournal.h"
#include "SpeedReporter.h"
#include "platform/FileIdentity.h"
#include "platform/FileReplacement.h"

#include <QTimer>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

class HTTPFetcher;
class HttpConnectionPool;

// The files of one download job, one HTTPFetcher each, fetched one after
// another into the working folder, from the last address to the first. Files
// on disk are resumed across runs while the job's sizes stay the same, which
// the state file's digest of the sizes tells, and only the bytes the records
// tell written by the downloader, and only onto the server's file they were
// fetched from (HTTPFetcher) (a server that cannot be reached
// or answers with an error tells no size and changes nothing on disk); a
// failed file is started again
// up to its third start. Every size is probed once when the run starts and
// each file's again right before it is fetched (2n probes); the probes go on
// one kept connection per host, as long as the server keeps it open, and each
// transfer on a connection of its own. A file is complete only at the size
// its probe told. Progress is reported as the size-weighted total of the
// files, with the job's speed.
class HTTPMultifetcher final
{
public:
    using Entry = std::shared_ptr<HTTPFetcher>;

    explicit HTTPMultifetcher(bool parallel);
    ~HTTPMultifetcher();
    HTTPMultifetcher(const HTTPMultifetcher &) = delete;
    HTTPMultifetcher &operator=(const HTTPMultifetcher &) = delete;

    // Throws SeriousError, touching no file, for an address that is not
    // http(s) or holds a control byte or a blank, and for a file name that is no plain name, repeats one of the
    // job, or is "main" (the job's reporter) or one of the state file's.
    void add(const std::string &address);
    // True once every file is downloaded; false when stop() ended it, its
    // records saved. Throws "Failed download: ", the file's name, ": " and
    // the reason at the third failed start of one.
    bool run();
    // Asks a run to end: the records are saved at once (a probe under way
    // ends only with its answer) and run() returns at its next step.
    void stop();
    // Deletes every file of the job and the state file.
    void deleteFiles();
    // Whether a file or folder bears the name of one of the job's files.
    bool anyTargetExists() const;

private:
    // Probes the next pending file alone and moves it to running; false
    // when nothing is pending.
    bool prepare();
    // One size probe; answers the size known before it (0 for none). A
    // failed probe keeps the size last known in this run, so that one failed
    // HEAD does not change the digest and delete every file.
    std::uint64_t probe(HTTPFetcher &fetcher);
    // Stores the digest of the newest sizes when it differs from the state
    // file's, first dropping every file of the job when asked to. While a
    // size is unknown (no probe has answered) nothing is compared, dropped
    // or stored.
    void storeSizes(bool dropFilesOnChange);
    // Writes what changed of the records: the digest the state holds and
    // what the downloader wrote of each file; false when they could not be
    // written.
    bool storeState(Platform::FileSync sync = Platform::FileSync::ToSystem);
    // The same right after the first bytes a start wrote, then once the
    // interval since the last has passed.
    void storeStateWhenDue(const HTTPFetcher &running);
    // The records at the end of a run; a run whose files are complete
    // does not fail for them, but says so.
    void storeFinalState();
    // Takes over what earlier runs wrote, as far as their records, or
    // without any, the files on disk, vouch for it.
    void takeRecords();
    void reset();
    void fetchReporter(std::uint64_t id, float fraction, double entryWeight);

    // Outlives the fetchers, whose connections it keeps between requests.
    std::shared_ptr<HttpConnectionPool> connections;
    std::list<Entry> pending;
    std::list<Entry> running;
    std::list<Entry> finished;
    std::map<std::uint64_t, Entry> idmap;
    std::map<std::string, Entry> all;
    std::string sizeDigest;
    // The digest the state file holds.
    std::string stateDigest;
    // When the records were last written; none yet in this run.
    std::optional<std::int64_t> lastStateStore;
    RecordsJournal journal;
    // Entry id to the file the records tell written.
    std::map<std::uint64_t, Platform::FileIdentity> recorded;
    bool stopping = false;
    QTimer stateClock;
    std::map<std::uint64_t, float> progmap;
    float totalProgress = 0;
    double weight = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t finishedBytes = 0;
    bool parallel;
    SpeedReporter speedReporter;
    // Entry id to the size its last successful probe in this run gave.
    std::map<std::uint64_t, std::uint64_t> probedSizes;
};
