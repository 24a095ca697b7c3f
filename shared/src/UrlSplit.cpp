/*
 * Cuts an http or https address into host, path and file name by text search alone, and finds the
 * first space or control byte in an address.
 */
#include "UrlSplit.h"

#include "LastSeparator.h"
#include "SequenceId.h"
#include "StringFormat.h"

#include <QByteArray>

namespace {

bool hasPrefix(const std::string &text, const char *prefix, std::size_t length)
{
    return text.size() >= length && qstrnicmp(text.c_str(), prefix, uint(length)) == 0;
}

} // namespace

bool splitUrl(const std::string &address, std::string &host, std::string &path,
              std::string &fileName)
{
    host.clear();
    path.clear();
    fileName.clear();
    std::size_t hostStart = 0;
    if (hasPrefix(address, "http://", 7))
        hostStart = 7;
    else if (hasPrefix(address, "https://", 8))
        hostStart = 8;
    else
        return false;

    const std::size_t slash = address.find('/', hostStart);
    // A port stays part of the host; the path keeps its leading slash and any query.
    host = address.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    if (slash != std::string::npos)
        path = address.substr(slash);
    fileName = splitAtLastSeparator(path, '/').second;
    // The number comes from the counter that also gives fetchers their ids, so generated names
    // need not be consecutive.
    if (fileName.empty())
        fileName = formatString("file_%llu", static_cast<unsigned long long>(nextSequenceId()));
    return true;
}

std::size_t firstUnsafeAddressByte(const std::string &address)
{
    for (std::size_t index = 0; index < address.size(); ++index) {
        const auto byte = static_cast<unsigned char>(address[index]);
        // Bytes from 0x80 up pass, which needs the unsigned comparison.
        if (byte < 0x21 || byte == 0x7f)
            return index;
    }
    return std::string::npos;
}
