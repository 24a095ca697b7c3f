#include "RecordsJournal.h"

#include "platform/FileAccess.h"

namespace {

// The journal is written whole once its lines pass this many times the
// records' own size, with room for the first lines of a job.
constexpr std::size_t kMostGrowth = 3;
constexpr std::size_t kGrowthRoom = 16 << 10;

bool sameRecord(const StateFile::WrittenFile &one, const StateFile::WrittenFile &other)
{
    const Platform::FileIdentity &a = one.file;
    const Platform::FileIdentity &b = other.file;
    return a.exists == b.exists && a.size == b.size && a.device == b.device && a.inode == b.inode
           && a.birth == b.birth && a.change == b.change && one.validator == other.validator;
}

} // namespace

RecordsJournal::RecordsJournal() = default;

RecordsJournal::~RecordsJournal() = default;

void RecordsJournal::assume(const StateFile::Records &records)
{
    m_stored = records;
}

bool RecordsJournal::holds(const StateFile::Records &records) const
{
    return records.digest == m_stored.digest && changesTo(records.files).empty();
}

bool RecordsJournal::store(const StateFile::Records &records, Platform::FileSync sync)
{
    // Lines go only to the file of one name that the records' name leads
    // to: one removed or given another name since is written whole anew.
    if (m_file) {
        const Platform::FileIdentity open = Platform::openFileIdentity(m_file.get());
        if (open.names != 1 || !Platform::fileIdentity(StateFile::kRecordsName).sameFile(open))
            m_file.reset();
    }
    if (!m_file || records.digest != m_stored.digest) {
        if (holds(records))
            return true;
        return replaceWhole(records, sync);
    }
    const std::string lines = changesTo(records.files);
    if (m_fileBytes + lines.size() > kMostGrowth * m_liveBytes + kGrowthRoom)
        return replaceWhole(records, sync);
    // One write: a kill cuts at most the last line, which a reader leaves.
    if (!lines.empty() && std::fwrite(lines.data(), 1, lines.size(), m_file.get()) != lines.size()) {
        m_file.reset();
        return false;
    }
    m_fileBytes += lines.size();
    m_unsynced = m_unsynced || !lines.empty();
    m_stored.files = records.files;
    if (sync == Platform::FileSync::ToDisk && m_unsynced) {
        if (!Platform::syncOpenFile(m_file.get())) {
            m_file.reset();
            return false;
        }
        m_unsynced = false;
    }
    return true;
}

void RecordsJournal::forget()
{
    m_file.reset();
    m_stored = StateFile::Records();
}

std::string RecordsJournal::changesTo(const StateFile::WrittenFiles &files) const
{
    std::string lines;
    for (const auto &[name, file] : files) {
        const auto stored = m_stored.files.find(name);
        if (stored == m_stored.files.end() || !sameRecord(stored->second, file))
            lines += StateFile::recordLine(name, file);
    }
    for (const auto &[name, file] : m_stored.files) {
        if (files.count(name) == 0)
            lines += StateFile::droppedLine(name);
    }
    return lines;
}

bool RecordsJournal::replaceWhole(const StateFile::Records &records, Platform::FileSync sync)
{
    m_file.reset();
    if (!StateFile::writeRecords(records, sync))
        return false;
    m_stored = records;
    m_liveBytes = m_stored.digest.size() + 1;
    for (const auto &[name, file] : m_stored.files)
        m_liveBytes += StateFile::recordLine(name, file).size();
    m_fileBytes = m_liveBytes;
    m_unsynced = false;
    // Lines go after what was just written; a file that is not that one
    // (it has other names, or bytes of someone else's) is written whole
    // again next time.
    m_file.reset(Platform::openRegularFile(StateFile::kRecordsName, Platform::FileOpening::Append));
    if (m_file && Platform::openFileSize(m_file.get()) != static_cast<long long>(m_fileBytes))
        m_file.reset();
    if (m_file)
        std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
    return true;
}
