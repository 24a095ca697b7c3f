#pragma once

#include "platform/FileIdentity.h"

#include <cstdint>
#include <map>
#include <string>

// The state file "version.txt" of a download job. Its first line is the text
// form of the Whirlpool digest of the job's file sizes, which tells a later
// run whether the files on disk may be resumed; a run reads that line only.
// Each further line tells what the downloader wrote of one file, "<bytes>
// <device> <inode> <name>": only those bytes of that very file are resumed.
namespace StateFile {

constexpr char kName[] = "version.txt";

// The new state while it is written (the name and ".new"); a run removes a
// leftover at its start.
std::string temporaryName(const std::string &fileName = kName);

// Per file name, the file written and its size.
using WrittenFiles = std::map<std::string, Platform::FileIdentity>;

// What one file's size adds to the digest: the low 32 bits as 16 lower-case
// hexadecimal digits and "I64". The high bits never entered it, and stored
// state files hold digests made so.
std::string sizeDigestInput(std::uint64_t size);

// The first line of the file (at most 255 characters) with control
// characters stripped at both ends; empty when it cannot be read or is a
// link.
std::string read(const std::string &fileName = kName);
// The files the state tells written; none when it cannot be read or is a
// link. A line not of that form tells nothing.
WrittenFiles readWritten(const std::string &fileName = kName);
// Replaces the file whole with the digest and the files written (through
// its temporaryName beside it, never through a link); false when that
// fails, the state before left as it was.
bool write(const std::string &digest, const WrittenFiles &written = WrittenFiles(),
           const std::string &fileName = kName);

} // namespace StateFile
