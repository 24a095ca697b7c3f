// Checks a program file for a run (Platform::openProgramFile) as an ordinary
// user in a user namespace of his own, where he is root, and prints
// "accepted" or the refusal. Run as root, by a test that makes its ordinary
// user itself: a child becomes user and group N (no other groups), makes the
// namespace and is given its maps from outside, as `unshare --map-root-user`
// gives them (N as 0), or with --map-current-user as that option gives them
// (N as itself), and with each M also mapped as itself, as a system maps
// further users into a namespace.
//
//     namespace_programfile N [--map-current-user] [--map M]... program
//
// Exits 0 after printing, 2 when the namespace could not be made.
#include "FixtureCommon.h"
#include "platform/ProgramFile.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool writeProcFile(pid_t pid, const char *name, const QByteArray &content)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + '/' + name;
    const int file = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const bool written = ::write(file, content.constData(), size_t(content.size())) == content.size();
    ::close(file);
    return written;
}

} // namespace

int main(int argc, char **argv)
{
    const char usage[] = "usage: namespace_programfile N [--map-current-user] [--map M]... program\n";
    if (argc < 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    const QByteArray user = argv[1];
    int next = 2;
    const bool asItself = std::strcmp(argv[next], "--map-current-user") == 0;
    if (asItself)
        ++next;
    QByteArray map = (asItself ? user : QByteArray("0")) + ' ' + user + " 1\n";
    for (; next + 1 < argc - 1; next += 2) {
        if (std::strcmp(argv[next], "--map") != 0)
            break;
        const QByteArray id = argv[next + 1];
        map += id + ' ' + id + " 1\n";
    }
    if (next != argc - 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char *program = argv[argc - 1];

    // The child says when its namespace exists; the parent when its maps do.
    int made[2];
    int mapped[2];
    if (::pipe(made) != 0 || ::pipe(mapped) != 0)
        return 2;
    const pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        char go = 0;
        if (!Fixture::becomeUser(user.constData()) || ::unshare(CLONE_NEWUSER) != 0 || ::write(made[1], "m", 1) != 1
            || ::read(mapped[0], &go, 1) != 1 || go != 'g')
            ::_exit(2);
        Platform::ProgramRefusal refusal;
        const int file = Platform::openProgramFile(QString::fromLocal8Bit(program), &refusal);
        std::printf("%s\n", file >= 0 ? "accepted" : qPrintable(refusal.reason));
        std::fflush(stdout);
        ::_exit(0);
    }
    char ready = 0;
    const bool given = ::read(made[0], &ready, 1) == 1 && writeProcFile(child, "uid_map", map)
                       && writeProcFile(child, "gid_map", map);
    if (::write(mapped[1], given ? "g" : "x", 1) != 1)
        return 2;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 2;
    return given ? WEXITSTATUS(status) : 2;
}
