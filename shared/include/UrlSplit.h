#pragma once

#include <string>

// Splits an "http://" or "https://" address: the host (with a port written
// after it), the path from the first "/" after the host (query included) and
// the file name after the path's last "/" that follows no "\"; an empty file
// name becomes "file_" and the next sequence number. Any other text is no
// address: false, and the three results are empty.
bool splitUrl(const std::string &address, std::string &host, std::string &path,
              std::string &fileName);

// Where an address holds a byte that cannot go into a request line as it
// stands (below 0x21, or 0x7f): a CR LF there would add header lines of the
// sender's choosing. std::string::npos when it holds none.
std::size_t firstUnsafeAddressByte(const std::string &address);
