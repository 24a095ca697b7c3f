#include "StateFile.h"

#include "StringFormat.h"
#include "platform/FileAccess.h"
#include "platform/FileReplacement.h"
#include "platform/RangeValidator.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace StateFile {

namespace {

// Far more than the records of any job, with the lines a journal adds
// before it is compacted.
constexpr std::size_t kMostStateBytes = 32 << 20;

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

bool keptAsItStands(char c)
{
    return c > ' ' && c < 127 && c != '%';
}

// A validator as one field of a record line: without blanks or control bytes.
std::string encodedValidator(const std::string &validator)
{
    std::string field;
    for (const char c : validator) {
        if (keptAsItStands(c))
            field += c;
        else
            field += formatString("%%%02X", unsigned(static_cast<unsigned char>(c)));
    }
    return field;
}

// The validator a field holds; empty for a field that is not the encoding of
// one fit to be sent as If-Range, as RangeValidator chooses them.
std::string decodedValidator(const std::string &field)
{
    const QByteArray validator = QByteArray::fromPercentEncoding(QByteArray::fromStdString(field));
    if (encodedValidator(validator.toStdString()) != field
        || !Platform::RangeValidator::isChosenForm(validator))
        return std::string();
    return validator.toStdString();
}

// A line of the versions before: "<bytes> <device> <inode> <name>".
void readOlderRecord(const std::string &line, WrittenFiles &written)
{
    unsigned long long bytes = 0;
    Platform::FileIdentity file;
    int nameAt = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %llu %n", &bytes, &file.device, &file.inode, &nameAt) != 3
        || nameAt <= 0 || std::size_t(nameAt) >= line.size())
        return;
    file.exists = true;
    file.regular = true;
    file.size = static_cast<long long>(bytes);
    written[line.substr(std::size_t(nameAt))] = WrittenFile{file, std::string()};
}

// A recordLine or droppedLine without its line end.
void readRecord(const std::string &line, WrittenFiles &written)
{
    if (line.compare(0, 2, "d ") == 0 && line.size() > 2) {
        written.erase(line.substr(2));
        return;
    }
    char lineKind = 0;
    unsigned long long bytes = 0;
    Platform::FileIdentity file;
    char kind = 0;
    Platform::FileTime time;
    int fieldAt = 0;
    if (std::sscanf(line.c_str(), "%c %llu %llu %llu %c%lld.%ld %n", &lineKind, &bytes, &file.device, &file.inode,
                    &kind, &time.seconds, &time.nanoseconds, &fieldAt)
            != 7
        || (lineKind != 'w' && lineKind != 'v') || (kind != 'b' && kind != 'c') || fieldAt <= 0)
        return;
    std::size_t nameAt = std::size_t(fieldAt);
    std::string validator;
    if (lineKind == 'v') {
        const std::size_t fieldEnd = line.find(' ', nameAt);
        if (fieldEnd == std::string::npos)
            return;
        validator = decodedValidator(line.substr(nameAt, fieldEnd - nameAt));
        if (validator.empty())
            return;
        nameAt = line.find_first_not_of(' ', fieldEnd);
    }
    if (nameAt >= line.size())
        return;
    file.exists = true;
    file.regular = true;
    file.size = static_cast<long long>(bytes);
    (kind == 'b' ? file.birth : file.change) = time;
    written[line.substr(nameAt)] = WrittenFile{file, validator};
}

// The records' lines after the first, the last of a name telling.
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
        // The older records ended without a line end; a line of this
        // version without one was cut short.
        if (!line.empty() && line[0] >= '0' && line[0] <= '9')
            readOlderRecord(line, written);
        else if (lineEnd != std::string::npos)
            readRecord(line, written);
    }
    return written;
}

// Whole or not at all: a run killed while it writes leaves the file
// before, and never writes through a link.
bool replaceWhole(const std::string &fileName, const std::string &text)
{
    return Platform::replaceFileThrough(QString::fromStdString(fileName),
                                        QString::fromStdString(temporaryName(fileName)),
                                        QByteArray::fromStdString(text))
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
    return replaceWhole(kName, digest);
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

std::string recordLine(const std::string &name, const WrittenFile &written)
{
    const Platform::FileIdentity &file = written.file;
    const bool born = file.birth.known();
    const Platform::FileTime &time = born ? file.birth : file.change;
    const bool validated = !written.validator.empty();
    return formatString("%c %lld %llu %llu %c%lld.%09ld ", validated ? 'v' : 'w', file.size, file.device, file.inode,
                        born ? 'b' : 'c', time.seconds, time.nanoseconds)
           + (validated ? encodedValidator(written.validator) + ' ' : std::string()) + name + '\n';
}

std::string droppedLine(const std::string &name)
{
    return "d " + name + '\n';
}

bool writeRecords(const Records &records, Platform::FileSync sync)
{
    std::string text = records.digest + '\n';
    for (const auto &[name, file] : records.files)
        text += recordLine(name, file);
    // Only a resume needs them, so nothing of the user's bears this name:
    // whatever does is replaced.
    return Platform::replaceOwnFileThrough(QString::fromStdString(kRecordsName),
                                           QString::fromStdString(temporaryName(kRecordsName)),
                                           QByteArray::fromStdString(text), sync)
           == Platform::FileReplacement::Replaced;
}

} // namespace StateFile
