// Stand-in for the external downloader, run by the client's external
// download from beside the test programs. It reads its job (a record) from
// standard input and takes its one argument as the verb. Keys of the job
// steer it, so that one record drives a whole test:
//   fixture_record        file that gets one JSON line per run (verb,
//                         arguments, working folder, job as received, the
//                         size the primary file had at the start)
//   fixture_stderr_<verb> text written to standard error
//   fixture_chunks_<verb> pieces written to standard output one by one, each
//                         once the reader has taken the one before, so that
//                         each reaches it in a read of its own
//   fixture_flood         that many "bytes" reports in one write
//   fixture_size          "download" writes the primary file up to this
//                         size in fixture_steps (default 4) steps, reporting
//                         progress, speed and bytes after each step; with
//                         fixture_steps_apart each step's reports reach the
//                         reader in a read of their own
//   fixture_grow          "download" writes at most this many bytes in one
//                         run, so that each run grows the file a little
//   fixture_stall_at      "download" stops at this size and waits to be
//                         ended when it started below it (a resumed run
//                         finishes)
//   fixture_reported_size the size a finished "download" reports for the
//                         primary file (default: the size it has)
//   fixture_leave         what a finished "download" leaves at the primary
//                         file's name: "link" (a symbolic link to the file,
//                         moved aside) or "second name" (the file with a
//                         hard link beside it)
//   fixture_hang_<verb>, fixture_crash_<verb>, fixture_exit_<verb>
//                         how the run ends
//   fixture_terminated    file that gets "terminated" when the run is asked
//                         to end (SIGTERM), which then ends it with 143
//   fixture_ignore_terminate  the run does not end when asked to
// Without such keys "checkresume" exits 0 exactly when the primary file
// exists, and "delete" removes the primary file.

#include "FixtureCommon.h"

#include "records/StringMultimap.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <unistd.h>
#include <iterator>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int terminatedNote = -1;

void noteTerminated(int)
{
    static const char text[] = "terminated";
    [[maybe_unused]] const ssize_t written = ::write(terminatedNote, text, sizeof text - 1);
    ::_exit(143);
}

// How the run takes a request to end.
void onTerminate(const StringMultimap &job)
{
    if (job.has("fixture_ignore_terminate")) {
        std::signal(SIGTERM, SIG_IGN);
    } else if (job.has("fixture_terminated")) {
        terminatedNote = ::open(job.value("fixture_terminated").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::signal(SIGTERM, noteTerminated);
    }
}

std::string readJob()
{
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void say(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Waits until the reader has taken everything written to the pipe, so that
// what is written next comes to it in a read of its own, however late a
// loaded machine lets it read.
void waitUntilRead()
{
    QElapsedTimer waited;
    waited.start();
    int unread = 0;
    while (::ioctl(STDOUT_FILENO, FIONREAD, &unread) == 0 && unread > 0
           && waited.elapsed() < Fixture::kLongestHangMs)
        QThread::msleep(1);
}

std::int64_t number(const StringMultimap &job, const std::string &key, std::int64_t fallback)
{
    return job.has(key) ? job.getInt(key) : fallback;
}

void record(const StringMultimap &job, const std::string &verb, const std::string &input,
            const Fixture::Options &options, qint64 startSize)
{
    if (!job.has("fixture_record"))
        return;
    QJsonObject line;
    line.insert(QStringLiteral("verb"), QString::fromStdString(verb));
    line.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(options.all()));
    line.insert(QStringLiteral("workingDirectory"), QDir::currentPath());
    line.insert(QStringLiteral("input"), QString::fromStdString(input));
    line.insert(QStringLiteral("startSize"), startSize);
    line.insert(QStringLiteral("pid"), qint64(::getpid()));
    Fixture::appendLine(QString::fromStdString(job.value("fixture_record")),
                        QJsonDocument(line).toJson(QJsonDocument::Compact));
}

void writeChunks(const StringMultimap &job, const std::string &verb)
{
    for (const std::string &chunk : job.values("fixture_chunks_" + verb)) {
        say(chunk);
        waitUntilRead();
    }
}

void writeFlood(const StringMultimap &job)
{
    const std::int64_t count = number(job, "fixture_flood", 0);
    std::string text;
    for (std::int64_t i = 1; i <= count; ++i)
        text += "##bytes Download " + std::to_string(i) + " " + std::to_string(count) + " main^^\n";
    say(text);
}

void report(std::int64_t done, std::int64_t total)
{
    const double share = total > 0 ? double(done) / double(total) : 0;
    say("##total_progress " + std::to_string(share) + "^^\n##speed Download 2048.5 bps main^^\n"
        + "##bytes Download " + std::to_string(done) + " " + std::to_string(total) + " main^^\n");
}

// The downloader's last report on a file it finished.
void reportComplete(const StringMultimap &job, const QString &primary)
{
    const std::int64_t size = number(job, "fixture_reported_size", QFileInfo(primary).size());
    say("##bytes download " + std::to_string(size) + " " + std::to_string(size) + " "
        + primary.toStdString() + "^^\n");
}

// Writes the primary file from where an earlier run left it.
void download(const StringMultimap &job, const QString &primary, qint64 startSize)
{
    const std::int64_t size = number(job, "fixture_size", 0);
    const std::int64_t stallAt = number(job, "fixture_stall_at", -1);
    const bool stall = stallAt >= 0 && startSize < stallAt;
    const std::int64_t grow = number(job, "fixture_grow", -1);
    const std::int64_t whole = stall ? stallAt : size;
    const std::int64_t target = grow >= 0 ? std::min(whole, std::int64_t(startSize) + grow) : whole;
    const std::int64_t steps = std::max<std::int64_t>(1, number(job, "fixture_steps", 4));
    const bool apart = job.has("fixture_steps_apart");
    QFile file(primary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fputs("cannot write the primary file\n", stderr);
        std::exit(1);
    }
    std::int64_t done = startSize;
    for (std::int64_t step = 1; step <= steps && done < target; ++step) {
        if (step > 1 && apart)
            waitUntilRead();
        const std::int64_t until = startSize + (target - startSize) * step / steps;
        file.write(QByteArray(int(until - done), 'x'));
        file.flush();
        done = until;
        report(done, size);
    }
    file.close();
    if (stall)
        QThread::msleep(Fixture::kLongestHangMs);
    const std::string leave = job.valueOr("fixture_leave", "");
    const QByteArray name = QFile::encodeName(primary);
    if (leave == "link" && (::rename(name.constData(), name + ".moved") != 0
                            || ::symlink((name + ".moved").constData(), name.constData()) != 0))
        std::exit(1);
    if (leave == "second name" && ::link(name.constData(), name + ".other") != 0)
        std::exit(1);
    reportComplete(job, primary);
}

} // namespace

int main(int argc, char **argv)
{
    // The record format's logging set-up asks for the program's folder.
    QCoreApplication application(argc, argv);
    const Fixture::Options options(argc, argv);
    const std::string verb = argc > 1 ? argv[1] : "";
    const std::string input = readJob();
    StringMultimap job;
    try {
        job.parse(input);
    } catch (const StringMultimap::Exception &failure) {
        std::fprintf(stderr, "bad job: %s\n", failure.what());
        return 1;
    }
    const QString primary = QString::fromStdString(job.valueOr("primary_filename", ""));
    const QFileInfo primaryInfo(primary);
    const qint64 startSize = !primary.isEmpty() && primaryInfo.exists() ? primaryInfo.size() : -1;
    record(job, verb, input, options, startSize);
    onTerminate(job);

    if (job.has("fixture_stderr_" + verb)) {
        std::fputs(job.value("fixture_stderr_" + verb).c_str(), stderr);
        std::fflush(stderr);
    }
    writeChunks(job, verb);
    writeFlood(job);

    int code = 0;
    if (verb == "download") {
        if (!primary.isEmpty())
            download(job, primary, std::max<qint64>(startSize, 0));
    } else if (verb == "checkresume") {
        code = startSize >= 0 ? 0 : 1;
    } else if (verb == "delete") {
        if (!primary.isEmpty())
            QFile::remove(primary);
    } else {
        std::fprintf(stderr, "unknown command '%s'\n", verb.c_str());
        code = 1;
    }

    if (job.has("fixture_hang_" + verb))
        QThread::msleep(Fixture::kLongestHangMs);
    if (job.has("fixture_crash_" + verb))
        std::abort();
    return int(number(job, "fixture_exit_" + verb, code));
}
