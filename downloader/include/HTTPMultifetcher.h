#pragma once

#include "SpeedReporter.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

class HTTPFetcher;

// The files of one download job, one HTTPFetcher each, fetched one after
// another into the working folder, from the last address to the first. Files
// on disk are resumed across runs while the job's sizes stay the same, which
// the state file's digest of the sizes tells; a failed file is started again
// up to its third start. Progress is reported as the size-weighted total of
// the files, with the job's speed.
class HTTPMultifetcher final
{
public:
    using Entry = std::shared_ptr<HTTPFetcher>;

    explicit HTTPMultifetcher(bool parallel);
    ~HTTPMultifetcher();
    HTTPMultifetcher(const HTTPMultifetcher &) = delete;
    HTTPMultifetcher &operator=(const HTTPMultifetcher &) = delete;

    // Throws SeriousError, touching no file, for an address that is not
    // http(s) and for a file name that is no plain name, repeats one of the
    // job, or is "main" (the job's reporter) or the state file's.
    void add(const std::string &address);
    // Returns once every file is downloaded; throws "Failed download" at the
    // third failed start of one.
    void run();
    // Deletes every file of the job and the state file.
    void deleteFiles();
    // Whether a file or folder bears the name of one of the job's files.
    bool anyTargetExists() const;

private:
    void prepare();
    void reset();
    void fetchReporter(std::uint64_t id, float fraction, double entryWeight);
    // The probe of every file; a failed one keeps the size of the entry's
    // last successful probe in this run, so that one failed HEAD does not
    // change the digest and delete every file.
    void probeSizes();

    std::list<Entry> pending;
    std::list<Entry> running;
    std::list<Entry> finished;
    std::map<std::uint64_t, Entry> idmap;
    std::map<std::string, Entry> all;
    std::string sizeDigest;
    std::map<std::uint64_t, float> progmap;
    float totalProgress = 0;
    double weight = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t finishedBytes = 0;
    bool parallel;
    SpeedReporter speedReporter;
    // Entry id to the size its last successful probe gave.
    std::map<std::uint64_t, std::uint64_t> probedSizes;
};
