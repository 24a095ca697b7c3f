#include "StateFile.h"

#include "MyException.h"
#include "StringFormat.h"
#include "platform/FileAccess.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace StateFile {

namespace {

bool isControl(char c)
{
    const auto code = static_cast<unsigned char>(c);
    return (code >= 1 && code <= 31) || code == 127;
}

} // namespace

std::string sizeDigestInput(std::uint64_t size)
{
    return formatString("%016" PRIx32 "I64", static_cast<std::uint32_t>(size));
}

std::string read(const std::string &fileName)
{
    // A link in its place is no state of this job's.
    std::FILE *file = Platform::openRegularFile(fileName, Platform::FileOpening::ReadUnlinked);
    if (!file)
        return std::string();
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!got)
        return std::string();
    std::string text(line, std::strlen(line));
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isControl(text[begin]))
        ++begin;
    while (end > begin && isControl(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

void write(const std::string &digest, const std::string &fileName)
{
    // Never through a link: that would overwrite another file.
    std::FILE *file = Platform::openRegularFile(fileName, Platform::FileOpening::Replace);
    if (!file)
        VLX_THROW(SeriousError, "");
    const bool written = std::fwrite(digest.data(), 1, digest.size(), file) == digest.size();
    if (std::fclose(file) != 0 || !written)
        VLX_THROW(SeriousError, "");
}

} // namespace StateFile
