#include "StateFile.h"

#include "StringFormat.h"
#include "platform/FileAccess.h"
#include "platform/FileReplacement.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace StateFile {

namespace {

// Far more than the lines of any job.
constexpr std::size_t kMostStateBytes = 4 << 20;

bool isControl(char c)
{
    const auto code = static_cast<unsigned char>(c);
    return (code >= 1 && code <= 31) || code == 127;
}

// The whole file, never read through a link; empty when it cannot be read.
std::string readWhole(const std::string &fileName)
{
    // A link in its place is no state of this job's.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(
        Platform::openRegularFile(fileName, Platform::FileOpening::ReadUnlinked), &std::fclose);
    if (!file)
        return std::string();
    std::string text;
    char block[4096];
    std::size_t count;
    while (text.size() < kMostStateBytes && (count = std::fread(block, 1, sizeof block, file.get())) > 0)
        text.append(block, count);
    return text;
}

// The records' lines after the first.
WrittenFiles readWritten(const std::string &fileName)
{
    WrittenFiles written;
    const std::string whole = readWhole(fileName);
    std::size_t lineStart = whole.find('\n');
    while (lineStart != std::string::npos) {
        ++lineStart;
        const std::size_t lineEnd = whole.find('\n', lineStart);
        const std::string line = whole.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                     : lineEnd - lineStart);
        lineStart = lineEnd;
        unsigned long long bytes = 0;
        Platform::FileIdentity file;
        int nameAt = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %llu %n", &bytes, &file.device, &file.inode, &nameAt) != 3
            || nameAt <= 0 || std::size_t(nameAt) >= line.size())
            continue;
        file.exists = true;
        file.regular = true;
        file.size = static_cast<long long>(bytes);
        written[line.substr(std::size_t(nameAt))] = file;
    }
    return written;
}

// Whole or not at all: a run killed while it writes leaves the file
// before, and never writes through a link.
bool replaceWhole(const std::string &fileName, const std::string &text, Platform::FileSync sync)
{
    return Platform::replaceFileThrough(QString::fromStdString(fileName),
                                        QString::fromStdString(temporaryName(fileName)),
                                        QByteArray::fromStdString(text), sync)
           == Platform::FileReplacement::Replaced;
}

} // namespace

std::string sizeDigestInput(std::uint64_t size)
{
    return formatString("%016" PRIx32 "I64", static_cast<std::uint32_t>(size));
}

std::string read(const std::string &fileName)
{
    const std::string whole = readWhole(fileName);
    // One line of at most 255 characters, as a line-by-line reader takes it.
    const std::size_t lineEnd = whole.find('\n');
    std::string text = whole.substr(0, std::min<std::size_t>(lineEnd == std::string::npos ? whole.size() : lineEnd + 1, 255));
    text.resize(std::strlen(text.c_str()));
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isControl(text[begin]))
        ++begin;
    while (end > begin && isControl(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool holdsExactly(const std::string &digest, const std::string &fileName)
{
    return readWhole(fileName) == digest;
}

std::string temporaryName(const std::string &fileName)
{
    return fileName + ".new";
}

bool write(const std::string &digest)
{
    return replaceWhole(kName, digest, Platform::FileSync::ToDisk);
}

std::optional<Records> readRecords()
{
    std::string fileName = kRecordsName;
    if (!Platform::fileIdentity(fileName).exists) {
        // Only the version before this one wrote lines after the digest.
        if (readWhole(kName).find('\n') == std::string::npos)
            return std::nullopt;
        fileName = kName;
    }
    return Records{read(fileName), readWritten(fileName)};
}

bool writeRecords(const Records &records, Platform::FileSync sync)
{
    std::string text = records.digest;
    for (const auto &[name, file] : records.files)
        text += formatString("\n%lld %llu %llu ", file.size, file.device, file.inode) + name;
    return replaceWhole(kRecordsName, text, sync);
}

} // namespace StateFile
