/*
 * Decides whether the process runs in a sound sandbox folder, and removes folders only below it.
 * problem() checks the folder named by the environment, then the user's home, then each per-user
 * place, and answers the first fault as text or an empty string. It uses the C library and
 * std::string alone, so it can run before main. removeFolder() goes through sandboxFolder(), which
 * repeats these checks on each call and gives an empty path when one fails.
 */
#include "support/base/TestSandbox.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

namespace {

constexpr const char *kSandboxVariable = "VLX_TEST_SANDBOX";
constexpr const char *kSandboxPrefix = "vlx-test.";
// The per-user places tests/support/isolated points into the sandbox.
constexpr const char *kPlaces[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                   "XDG_RUNTIME_DIR", "TMPDIR", "VLX_REGISTRY_ROOT"};

// Compares text only: for the folder "/t/a", "/t/a/x" is inside, while "/t/a", "/t/a/", "/t/ab"
// and "/t/a/../b" are not. The length test also keeps the later indexing in range.
bool isInside(const std::string &path, const std::string &folder)
{
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0
        && path[folder.size()] == '/' && path.find("/../") == std::string::npos
        && path.compare(path.size() - 3, 3, "/..") != 0;
}

// Gives an empty string when the path cannot be resolved, so a missing folder never equals its own
// name in problem().
std::string canonical(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

QString sandboxFolder()
{
    return TestSandbox::problem().empty() ? QString::fromLocal8Bit(std::getenv(kSandboxVariable)) : QString();
}

} // namespace

std::string TestSandbox::problem()
{
    const char *value = std::getenv(kSandboxVariable);
    if (!value || !*value)
        return std::string(kSandboxVariable) + " is not set";
    const std::string folder = value;
    // The folder mktemp made: absolute, no link on the way, a folder of this
    // user's that no one else may enter, under the script's own name.
    const char *name = std::strrchr(value, '/');
    struct stat status {};
    // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    if (folder[0] != '/' || canonical(folder) != folder || !name || std::strncmp(name + 1, kSandboxPrefix, std::strlen(kSandboxPrefix)) != 0
        || ::lstat(value, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()
        || (status.st_mode & 077) != 0)
        return folder + " is no sandbox folder made by tests/support/isolated";
    // Never the user's own home, nor a folder that holds it.
    if (const passwd *user = ::getpwuid(::geteuid())) {
        const std::string home = canonical(user->pw_dir);
        // The root needs its own test: isInside() wants a slash after the folder's text, which
        // "/home/x" does not have after "/".
        if (!home.empty() && (home == folder || isInside(home, folder) || folder == "/"))
            return folder + " holds the user's home";
    }
    for (const char *place : kPlaces) {
        const char *path = std::getenv(place);
        if (!path || !isInside(path, folder))
            return std::string(place) + " lies outside the sandbox " + folder;
    }
    return {};
}

bool TestSandbox::removeFolder(const QString &path)
{
    const QString sandbox = sandboxFolder();
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    // An existing folder is judged where its links lead.
    const QString resolved = QFileInfo::exists(absolute) ? QFileInfo(absolute).canonicalFilePath() : absolute;
    // An empty sandbox must be caught first, since the bare slash would match each absolute path.
    // The added slash keeps the sandbox itself and neighbours with a longer name from matching.
    if (sandbox.isEmpty() || !absolute.startsWith(sandbox + QLatin1Char('/'))
        || !resolved.startsWith(sandbox + QLatin1Char('/'))) {
        qWarning("Not removing %s: it lies outside the test's sandbox \"%s\"", qPrintable(path), qPrintable(sandbox));
        return false;
    }
    return QDir(absolute).removeRecursively();
}

} // namespace TestSupport
