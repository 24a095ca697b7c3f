// Hydrafetch: carries out one external download of the client. The job (a
// record whose "url" values name the files) comes on standard input, the verb
// on the command line; progress goes to standard output as report lines, a
// failure to standard error as one line, and the exit code tells the outcome.
#include "HTTPMultifetcher.h"
#include "MyException.h"
#include "records/StringMultimap.h"
#include "platform/FolderLock.h"
#include "platform/ProgramIdentity.h"
#include "platform/StopRequest.h"

#include <QCoreApplication>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// How long a run waits for another run of the same job to end. The client
// ends its run before it starts the next one, so a longer wait means a run
// that is not the client's own.
constexpr int kJobLockWaitMs = 10000;

// Standard output holds report lines only, standard error the failure line.
void dropQtMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

std::string readJob()
{
    std::string job;
    char block[1024];
    for (;;) {
        const std::size_t count = std::fread(block, 1, sizeof block, stdin);
        job.append(block, count);
        if (count == sizeof block)
            continue;
        if (std::ferror(stdin))
            VLX_THROW(SeriousError, "");
        return job;
    }
}

bool writesFiles(const std::string &verb)
{
    return verb == "download" || verb == "delete";
}

int download(HTTPMultifetcher &fetcher)
{
    // Asked to end (a pause, a quit of the client, Ctrl+C, a session or a
    // terminal that goes away), the run saves its records and ends with the
    // shell's code for the signal.
    Platform::StopRequest stopRequest;
    QObject::connect(&stopRequest, &Platform::StopRequest::requested, [&fetcher] { fetcher.stop(); });
    return fetcher.run() ? 0 : 128 + stopRequest.signalNumber();
}

int act(const std::string &verb, HTTPMultifetcher &fetcher)
{
    if (verb == "download")
        return download(fetcher);
    if (verb == "delete")
        fetcher.deleteFiles();
    else if (verb == "checkresume")
        return fetcher.anyTargetExists() ? 0 : 1;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(dropQtMessage);
    Platform::ProgramIdentity::apply();
    QCoreApplication application(argc, argv);
    // Qt takes the user's locale; the report lines keep the "C" decimal point.
    std::setlocale(LC_NUMERIC, "C");
    // A reader that went away fails a write, not the download.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        const std::string input = readJob();
        if (argc < 2)
            VLX_THROW(SeriousError, "Syntax error");
        StringMultimap job;
        job.parse(input);
        // One run per job: two runs appending to one file would each take
        // its own byte count for a complete file. The lock outlives the
        // fetcher, whose files are closed last.
        Platform::FolderLock jobLock;
        HTTPMultifetcher fetcher(false);
        for (const std::string &address : job.values("url"))
            fetcher.add(address);
        if (writesFiles(argv[1]) && !jobLock.acquire(".", kJobLockWaitMs))
            VLX_THROW(SeriousError, "Another run holds this job");
        return act(argv[1], fetcher);
    } catch (const MyException &failure) {
        std::fprintf(stderr, "Exception: %s\n", failure.describe().c_str());
        return 1;
    }
}
