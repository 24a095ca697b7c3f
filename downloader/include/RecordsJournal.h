#pragma once

#include "StateFile.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

// The downloader's records file kept as a journal: written whole (the
// digest line, a line per file), then a line appended for each file whose
// record changed, the last line of a name telling. It is written whole
// again when the digest changes or the lines outgrow a few times the
// records' own size, so a job writes a small multiple of its records in
// all, and nothing while nothing changes.
class RecordsJournal final
{
public:
    RecordsJournal();
    ~RecordsJournal();
    RecordsJournal(const RecordsJournal &) = delete;
    RecordsJournal &operator=(const RecordsJournal &) = delete;

    // What the records file holds as a run finds it: a store of the same
    // records writes nothing.
    void assume(const StateFile::Records &records);
    // Whether the records file holds these records already.
    bool holds(const StateFile::Records &records) const;
    // Brings the records file to `records`, on disk when asked. False when
    // that fails; the next store writes it whole.
    bool store(const StateFile::Records &records, Platform::FileSync sync);
    // The records file was removed: the next store writes it whole.
    void forget();

private:
    // The lines that bring the stored records to `files`.
    std::string changesTo(const StateFile::WrittenFiles &files) const;
    bool replaceWhole(const StateFile::Records &records, Platform::FileSync sync);

    struct FileCloser
    {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    // Open for appending once this run wrote the file whole.
    std::unique_ptr<std::FILE, FileCloser> m_file;
    StateFile::Records m_stored;
    // The bytes of the file, and of the records it was last written whole
    // with.
    std::size_t m_fileBytes = 0;
    std::size_t m_liveBytes = 0;
    // Lines appended since the last sync.
    bool m_unsynced = false;
};
