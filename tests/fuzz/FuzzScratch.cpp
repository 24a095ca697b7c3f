#include "tests/fuzz/FuzzScratch.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plain arrays that are never destroyed: the exit handler still reads them
// after the destructors of static objects.
char madeFolder[PATH_MAX];
char madePrefix[NAME_MAX];

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path) == 0 ? 0 : -1;
}

// Removes the folder mkdtemp made and nothing else: it must still be a folder
// of ours (not a link) with the name it was given. Plain system calls only,
// as other statics may be gone at exit; links inside are removed, never
// followed, and no other file system is entered.
void removeMadeFolder()
{
    const char *name = std::strrchr(madeFolder, '/');
    struct stat status{};
    if (!name || std::strncmp(name + 1, madePrefix, std::strlen(madePrefix)) != 0
        || ::lstat(madeFolder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return;
    ::nftw(madeFolder, removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

} // namespace

const char *FuzzScratch::folder(const char *prefix)
{
    static const bool made = [prefix] {
        const char *temporary = std::getenv("TMPDIR");
        const std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + '/' + prefix + ".XXXXXX";
        const std::string withDot = std::string(prefix) + '.';
        if (pattern.size() >= sizeof madeFolder || withDot.size() >= sizeof madePrefix)
            std::abort();
        std::memcpy(madeFolder, pattern.c_str(), pattern.size() + 1);
        std::memcpy(madePrefix, withDot.c_str(), withDot.size() + 1);
        if (!::mkdtemp(madeFolder))
            std::abort();
        std::atexit(removeMadeFolder);
        return true;
    }();
    return made ? madeFolder : nullptr;
}
