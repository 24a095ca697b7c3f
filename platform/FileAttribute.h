#pragma once

#include <QByteArray>

namespace Platform {

// A user extended attribute ("user." name) of an open file. The file keeps
// it with its inode: it goes when the file is removed or a new file takes the
// name, so nothing else has to clean it up; emptying the file keeps it. A file
// system may keep none (ENOTSUP): there a write fails and a read finds none.
struct FileAttribute
{
    // The value; empty when the file has none, its file system keeps none,
    // or the value is longer than `maxBytes`.
    static QByteArray read(int fd, const char *name, int maxBytes);
    // False when the file system keeps none or refuses.
    static bool write(int fd, const char *name, const QByteArray &value);
    // True when the file holds no such attribute afterwards, also when it had
    // none or its file system keeps none.
    static bool remove(int fd, const char *name);
};

} // namespace Platform
