#pragma once

#include <QString>

#include <sys/types.h>

#include <ctime>

namespace Platform {

// What stat tells of one version of a file. An atomic save makes a new file,
// and any change of content or times moves the change time, so two versions
// never compare equal. QSettings compares only the size and the modification
// time in milliseconds, which two saves in one tick of a coarse file clock
// can share.
struct FileVersion
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    // The version at path now; one that does not exist when it cannot be read.
    static FileVersion of(const QString &path);

    bool operator==(const FileVersion &other) const;
    bool operator!=(const FileVersion &other) const { return !(*this == other); }

    // Moves the modification time of the file at path, which is in this
    // version, a millisecond or two on, to a millisecond other than the one
    // of `earlier`: a reader that compares times in milliseconds then sees a
    // change since `earlier`.
    void moveModificationPast(const QString &path, const FileVersion &earlier) const;
};

} // namespace Platform
