#pragma once

// Shared by the fixture programs: loose option reading (programs started by
// the product get arguments they do not know, which they ignore), a record of
// how the program was started, and the common endings.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace Fixture {

// A fixture never outlives a test run by much, even when nobody ends it.
constexpr int kLongestHangMs = 120000;

class Options
{
public:
    Options(int argc, char **argv)
    {
        for (int i = 1; i < argc; ++i)
            m_arguments.append(QString::fromLocal8Bit(argv[i]));
    }

    const QStringList &all() const { return m_arguments; }
    bool has(const QString &flag) const { return m_arguments.contains(flag); }
    QString value(const QString &option, const QString &fallback = QString()) const
    {
        const QStringList found = values(option);
        return found.isEmpty() ? fallback : found.last();
    }
    int number(const QString &option, int fallback) const
    {
        bool ok = false;
        const int parsed = value(option).toInt(&ok);
        return ok ? parsed : fallback;
    }
    QStringList values(const QString &option) const
    {
        QStringList found;
        for (int i = 0; i + 1 < m_arguments.size(); ++i) {
            if (m_arguments.at(i) == option)
                found.append(m_arguments.at(i + 1));
        }
        return found;
    }

private:
    QStringList m_arguments;
};

// One line on standard output, flushed at once for a reader on a pipe.
inline void printLine(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// A file this makes appears with its first line whole, so that no reader
// (the setup watching an installer's log) finds it empty: the line goes to a
// file of this process's own, linked in only where no file stands yet.
inline void appendLine(const QString &path, const QByteArray &line)
{
    if (!QFile::exists(path)) {
        const QString part = path + QStringLiteral(".part%1").arg(::getpid());
        QFile first(part);
        if (first.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            first.write(line + '\n');
            first.close();
            const bool linked = ::link(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) == 0;
            QFile::remove(part);
            if (linked)
                return;
        }
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

// One JSON object: the arguments, the working folder, the process ids and
// what would end the program later ("parentDeathSignal", "alarmSeconds"),
// plus what the program adds of its own.
inline void writeRecord(const QString &path, const Options &options,
                        const QJsonObject &extra = QJsonObject())
{
    if (path.isEmpty())
        return;
    QJsonObject record = extra;
    record.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(options.all()));
    record.insert(QStringLiteral("workingDirectory"), QDir::currentPath());
    record.insert(QStringLiteral("pid"), qint64(::getpid()));
    record.insert(QStringLiteral("parentPid"), qint64(::getppid()));
    // Left set by its starter: the signal its parent's end sends, the
    // seconds to a pending alarm.
    int parentDeathSignal = 0;
    ::prctl(PR_GET_PDEATHSIG, &parentDeathSignal);
    record.insert(QStringLiteral("parentDeathSignal"), parentDeathSignal);
    itimerval alarm {};
    ::getitimer(ITIMER_REAL, &alarm);
    record.insert(QStringLiteral("alarmSeconds"), qint64(alarm.it_value.tv_sec + (alarm.it_value.tv_usec > 0 ? 1 : 0)));
    QFile file(path + QStringLiteral(".part"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QJsonDocument(record).toJson());
        file.close();
        QFile::remove(path);
        file.rename(path);
    }
}

// The descriptors above the standard three that this program was started
// with, each as "<number> <what it holds>" ("5 socket:[1234]"); asked before
// anything here opens one.
inline QJsonArray inheritedDescriptors()
{
    QJsonArray open;
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            continue;
        char target[256] = {};
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
        open.append(QString::number(fd) + QLatin1Char(' ') + QString::fromLocal8Bit(target, int(qMax<ssize_t>(length, 0))));
    }
    return open;
}

// Returns once the file exists (at once for no path): the test makes it when
// it wants the run to go on to its end.
inline void waitForFile(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    while (!path.isEmpty() && !QFile::exists(path) && clock.elapsed() < kLongestHangMs)
        QThread::msleep(20);
}

// Runs as user `id`, group `id` and no other groups from here on, for a
// test run as root that needs a user's permissions; false when refused.
inline bool becomeUser(const char *text)
{
    char *end = nullptr;
    const unsigned long id = std::strtoul(text, &end, 10);
    if (!*text || *end)
        return false;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid_t(id), gid_t(id), gid_t(id)) == 0
           && ::setresuid(uid_t(id), uid_t(id), uid_t(id)) == 0;
}

// Allocates blocks and drops every pointer to them: a leak for the sanitizer
// build's leak check to find. Out of line, so that no register or live stack
// slot of the caller still holds a pointer when the check runs.
__attribute__((noinline)) inline void loseMemory()
{
    static void *volatile block = nullptr;
    for (int i = 0; i < 4; ++i) {
        block = std::malloc(96);
        block = nullptr;
    }
}

// --leak loses memory first; --crash aborts, --hang waits to be ended, else
// the code of --exit (0).
[[noreturn]] inline void finish(const Options &options)
{
    if (options.has(QStringLiteral("--leak")))
        loseMemory();
    if (options.has(QStringLiteral("--hang")))
        QThread::msleep(kLongestHangMs);
    if (options.has(QStringLiteral("--crash")))
        std::abort();
    std::exit(options.number(QStringLiteral("--exit"), 0));
}

} // namespace Fixture
