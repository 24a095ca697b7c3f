#pragma once

#include <cstdint>
#include <string>

// The state file "version.txt" of a download job: the text form of the
// Whirlpool digest of the job's file sizes, which tells a later run whether
// the files on disk may be resumed.
namespace StateFile {

constexpr char kName[] = "version.txt";

// What one file's size adds to the digest: the low 32 bits as 16 lower-case
// hexadecimal digits and "I64". The high bits never entered it, and stored
// state files hold digests made so.
std::string sizeDigestInput(std::uint64_t size);

// The first line of the file (at most 255 characters) with control
// characters stripped at both ends; empty when it cannot be read or is a
// link.
std::string read(const std::string &fileName = kName);
// Replaces the file's content with the digest, never through a link; throws
// SeriousError with an empty message when that fails.
void write(const std::string &digest, const std::string &fileName = kName);

} // namespace StateFile
