#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace Platform {

enum class FileOpening {
    Read,         // "rb"
    ReadUnlinked, // "rb", a symbolic link refused as the writing openings refuse it
    Replace,      // created, or emptied when it holds bytes; written from its start ("wb")
    Append,       // created when missing, read anywhere, written at its end ("a+b")
};

// Opens a regular file as a stdio stream without ever waiting: a FIFO or a
// device named so would block the open or never end, so the kind is checked
// on the opened descriptor (opened non-blocking, close-on-exec) and anything
// but a regular file is refused. A writing opening never follows a symbolic
// link in the last component: a link planted in place of the file would
// have another file written. Nor does it write into a file that has other
// names (hard links): the name is removed and a new, empty file made in its
// place, the other names keeping what they hold. Null on failure, with the
// errno value in `error` when given (EISDIR for a folder, ELOOP for a link,
// EINVAL for another kind).
std::FILE *openRegularFile(const std::string &path, FileOpening opening, int *error = nullptr);
// The same open as a bare descriptor (close-on-exec, blocking again once
// known to be a regular file); -1 on failure.
int openRegularDescriptor(const std::string &path, FileOpening opening, int *error = nullptr);

// Reads exactly `length` bytes at `position` of an open descriptor without
// moving its offset, reading again after a short read or an interruption;
// false at the end of the file or when the system refuses.
bool readAt(int fd, long long position, char *buffer, long long length);

// Reads an open descriptor from its start to its end in blocks, without
// moving its offset, handing each block to `take`; false when the system
// refuses or `take` answers false.
bool readBlocks(int fd, const std::function<bool(const char *data, std::size_t length)> &take);

// Closes a descriptor; false when the system reports a failure.
bool closeDescriptor(int fd);

// Opens a file for writes at its end as a bare descriptor (close-on-exec),
// for a writer that may not use stdio, such as a signal handler; -1 on
// failure.
int openDescriptorForAppending(const std::string &path);

// Cuts an open file to `size` bytes (0 empties it); false when the system
// refuses.
bool cutOpenFile(std::FILE *file, long long size);

// Writes what the stream holds to the system and the file out to its disk;
// false when either is refused.
bool syncOpenFile(std::FILE *file);

// The size of what the path names, links followed; -1 when nothing does.
long long fileSize(const std::string &path);
// The size of an open file; -1 when the system cannot tell.
long long openFileSize(std::FILE *file);

// Whether anything (a file, a folder, a symbolic link) bears the name.
bool pathExists(const std::string &path);

// Removes a file; a name that is already gone counts as removed.
bool removeFileIfPresent(const std::string &path);

} // namespace Platform
