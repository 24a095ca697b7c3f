#pragma once

#include "platform/FileIdentity.h"
#include "platform/FileReplacement.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The state of a download job in its working folder. "version.txt" holds
// the text form of the Whirlpool digest of the job's file sizes and nothing
// else: it tells a later run whether the files on disk may be resumed. The
// downloader's own records file beside it tells what it wrote of each file:
// the digest it wrote under, then a line per change of a file's record,
// the last line of a name telling (recordLine, droppedLine); only those
// bytes of that very file are resumed, and only onto the server's file that
// the validator recorded with them names (HTTPFetcher).
namespace StateFile {

constexpr char kName[] = "version.txt";
constexpr char kRecordsName[] = "hydrafetch-written.txt";

// The new state while it is written (the name and ".new"); a run removes a
// leftover at its start.
std::string temporaryName(const std::string &fileName = kName);

// What the downloader wrote of a file: the file and its size, and what
// identified the server's file those bytes are of (Platform::RangeValidator),
// empty for none known.
struct WrittenFile
{
    Platform::FileIdentity file;
    std::string validator;
};

// Per file name, what was written of it.
using WrittenFiles = std::map<std::string, WrittenFile>;

struct Records
{
    // The sizes digest the records were written under.
    std::string digest;
    WrittenFiles files;
};

// What one file's size adds to the digest: the low 32 bits as 16 lower-case
// hexadecimal digits and "I64". The high bits never entered it, and stored
// state files hold digests made so.
std::string sizeDigestInput(std::uint64_t size);

// The first line of the file (at most 255 characters) with control
// characters stripped at both ends; empty when it cannot be read or is a
// link.
std::string read(const std::string &fileName = kName);
// Whether the file holds exactly the digest, nothing before or after it.
bool holdsExactly(const std::string &digest, const std::string &fileName = kName);
// Replaces "version.txt" whole, synced, with the digest alone (through its
// temporaryName beside it, never through a link); false when that fails,
// the file before left as it was.
bool write(const std::string &digest);

// A file's record: "w <bytes> <device> <inode> <time> <name>" and a line
// end, the time "b" and its birth time where the file system keeps one,
// else "c" and its change time, as "<seconds>.<nanoseconds>". With a
// validator it is "v <bytes> <device> <inode> <time> <validator> <name>",
// the validator's blanks, "%" and bytes outside printable ASCII as "%XX".
std::string recordLine(const std::string &name, const WrittenFile &written);
// A line that drops the name's record: "d <name>" and a line end.
std::string droppedLine(const std::string &name);

// The records; none when nothing bears the records file's name (a folder of
// a version before the records). A records file that cannot be read, or is
// a link, records nothing; a line not of the form tells nothing, nor a last
// line without its line end (a write cut short), nor a validator that is
// not one RangeValidator chooses, encoded as recordLine encodes it. Records
// of the versions before, "<bytes> <device> <inode> <name>" per line, are
// read too; the oldest kept them in "version.txt" after the digest: without
// a records file, those are taken. The lines without a validator, of this
// version and the ones before, know none.
std::optional<Records> readRecords();
// Replaces the records file whole, the digest line then a recordLine per
// file, whatever bore its name; synced to disk only when asked. False when
// that fails.
bool writeRecords(const Records &records, Platform::FileSync sync);

} // namespace StateFile
