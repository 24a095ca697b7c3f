// Start-up time of the client and of the launcher against a bare web view, in
// a private network namespace with the local publisher on 127.0.0.1:80 and a
// demo folder prepared as scripts/run prepares one (scripts/prepare-demo),
// all offscreen:
//   1. `vlx_client -noautopatch`, from exec to the client's "Page loaded"
//      line for the front end's address;
//   2. the launcher, from exec to the same line of the client it starts (the
//      publisher announces the installed version, so no update runs);
//   3. the floor, bench_startup_floor: one QWebView loading the same address.
// Each runs five times; the medians of the time (with its least and most)
// and of the peak RSS at that moment are printed with the ratios, with where
// the launcher's time goes before the client's main (from its DEBUG log) and
// with where the client's time goes,
// from its log's timestamps (at DEBUG) and from the moment main was entered
// (the preloaded bench_startup_mainclock). The client logs the front end's
// own lines and the floor finds the front end's game table: both loaded the
// same page.
// Every figure lies on the monotonic clock: a run's time is this program's
// own, from just before the fork to the moment it sees the program report
// the page (the client's log line, the floor's output line); the programs'
// own reports (main's entry, the floor's load) are taken on the same clock and
// must fall between the two. The log's wall-clock stamps are placed on it
// through main's entry, read on both clocks at once. A figure that is
// missing or out of order makes the run INVALID, with no ratio.
#include "BenchCheck.h"
#include "BenchExec.h"
#include "BenchFigures.h"
#include "BenchPrivateNetwork.h"
#include "BenchWorkFolder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kRuns = 5;
constexpr int kDeadlineMs = 60000;
constexpr double kClientGoal = 3.0;
constexpr double kLauncherExtraMs = 300;
const QString kPageLoaded = QStringLiteral("Page loaded: ");
const QString kGameListPath = QStringLiteral("http://127.0.0.1/vlx-config/Gamelist");

// The time on the monotonic clock, which every figure is taken on.
qint64 nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QString buildFolder()
{
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
}

// A started program, its standard output and error in one file.
class Child final
{
public:
    Child(const QString &program, const QStringList &arguments, const QStringList &environment,
          const QString &folder, const QString &output)
    {
        ExecTexts argv(QStringList{program} + arguments);
        ExecTexts envp(environment);
        const QByteArray folderPath = folder.toLocal8Bit();
        const QByteArray outputPath = output.toLocal8Bit();
        // Emptied before the fork: a reader polling the file must never see
        // the previous run's output while the child is not yet scheduled.
        const int out = ::open(outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_start = nowMs();
        m_pid = out < 0 ? -1 : ::fork();
        if (m_pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0
                || ::chdir(folderPath.constData()) != 0)
                ::_exit(127);
            ::execve(argv.data()[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (out >= 0)
            ::close(out);
    }
    ~Child() { end(); }

    qint64 startMs() const { return m_start; }
    pid_t pid() const { return m_pid; }

    // Ends the program if it still runs; answers its peak RSS in MiB.
    double end()
    {
        if (m_pid <= 0)
            return m_peakMiB;
        ::kill(m_pid, SIGKILL);
        rusage usage{};
        int status = 0;
        ::wait4(m_pid, &status, 0, &usage);
        m_pid = 0;
        m_peakMiB = double(usage.ru_maxrss) / 1024.0;
        return m_peakMiB;
    }

private:
    pid_t m_pid = -1;
    qint64 m_start = 0;
    double m_peakMiB = 0;
};

// The peak resident size so far of a running process, in MiB.
double peakRssMiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// The processes that run the program file (the launcher starts the client
// detached, not as a child of ours).
QList<pid_t> processesOf(const QString &program)
{
    QList<pid_t> found;
    const QString canonical = QFileInfo(program).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == canonical)
            found.append(pid);
    }
    return found;
}

void endProcessesOf(const QString &program)
{
    QElapsedTimer clock;
    clock.start();
    for (QList<pid_t> left = processesOf(program); !left.isEmpty() && clock.elapsed() < kDeadlineMs;
         left = processesOf(program)) {
        for (pid_t pid : left)
            ::kill(pid, SIGKILL);
        QThread::msleep(10);
    }
}

// One line of a log4cxx file, with its stamp: the program's wall clock.
struct LogLine
{
    qint64 ms = 0;
    QString text;
};

QList<LogLine> readLog(const QString &path)
{
    static const QRegularExpression stamp(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) "));
    QList<LogLine> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(raw);
        const QRegularExpressionMatch match = stamp.match(text);
        if (match.hasMatch())
            lines.append({QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                              .toMSecsSinceEpoch(),
                          text});
    }
    return lines;
}

bool fileHolds(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
}

// The stamp of the first line from index `from` on that holds the text, or -1.
qint64 timeOf(const QList<LogLine> &lines, const QString &text, int *at = nullptr)
{
    for (int i = at ? *at : 0; i < lines.size(); ++i) {
        if (lines.at(i).text.contains(text)) {
            if (at)
                *at = i;
            return lines.at(i).ms;
        }
    }
    return -1;
}

// When main was entered in a process, from the preloaded clock's file: on
// the monotonic clock and on the wall clock, read at once; -1 where missing.
struct MainEntry
{
    qint64 monotonicMs = -1;
    qint64 wallMs = -1;

    // Main's entry, in ms from the fork at `start`; -1 where not seen.
    qint64 sinceFork(qint64 start) const { return monotonicMs < 0 ? -1 : monotonicMs - start; }
    // A stamp of the log, moved onto the monotonic clock through main's
    // entry read on both clocks: ms from the fork; -1 where not seen.
    qint64 sinceFork(qint64 start, qint64 stampWallMs) const
    {
        return stampWallMs < 0 || wallMs < 0 || monotonicMs < 0 ? -1 : monotonicMs + stampWallMs - wallMs - start;
    }
};

MainEntry mainEntered(const QString &clockFile, pid_t pid)
{
    MainEntry entry;
    QFile file(clockFile);
    if (!file.open(QIODevice::ReadOnly))
        return entry;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields.at(0).toInt() == pid) {
            entry.monotonicMs = fields.at(1).toLongLong();
            entry.wallMs = fields.at(2).toLongLong();
        }
    }
    return entry;
}

// Where a client's start-up went, in ms from the fork on the monotonic
// clock; -1 where not seen.
struct Stages
{
    qint64 main = -1;
    qint64 logging = -1;    // the application object made, logging set up
    qint64 settings = -1;   // settings, translation, the instance mutex
    qint64 window = -1;     // the main window built
    qint64 gameList = -1;   // the game list read, the start page asked for
    qint64 page = -1;       // the front end loaded
};

Stages stagesOf(const QList<LogLine> &lines, qint64 start, const MainEntry &main, const QString &frontEnd)
{
    const auto since = [start, &main](qint64 wallMs) { return main.sinceFork(start, wallMs); };
    Stages stages;
    stages.main = main.sinceFork(start);
    int at = 0;
    stages.logging = since(timeOf(lines, QStringLiteral("Logging initialized"), &at));
    stages.settings = since(timeOf(lines, QStringLiteral("setMutex returned true"), &at));
    // The game list's request is the first thing after the window.
    stages.window = since(timeOf(lines, QStringLiteral("Sending GET request: ") + kGameListPath, &at));
    stages.gameList = since(timeOf(lines, QStringLiteral("Start page: "), &at));
    stages.page = since(timeOf(lines, kPageLoaded + frontEnd, &at));
    return stages;
}

// Log stamps are cut to whole milliseconds: two of them in each stage.
constexpr qint64 kStampSlackMs = 2;

// Stages in ms from the fork, in the order they must come: each present and
// none before the one ahead of it.
template <std::size_t Count>
void checkInOrder(BenchCheck &check, const std::string &run, const std::pair<const char *, qint64> (&order)[Count])
{
    std::string before = "the fork";
    qint64 beforeMs = 0;
    for (const auto &[name, ms] : order) {
        check.present(run + ": " + name, ms >= 0);
        if (ms < 0)
            continue;
        check.notAfter(run + ": " + before, double(beforeMs), run + ": " + name, double(ms + kStampSlackMs));
        before = name;
        beforeMs = ms;
    }
}

// The stages of one run: each present, in order after the fork, and the
// log's page line no later than the moment this program saw it.
void checkStages(BenchCheck &check, const std::string &run, const Stages &stages, qint64 seenMs)
{
    const std::pair<const char *, qint64> order[] = {
        {"main's entry", stages.main},        {"logging set up", stages.logging},
        {"the instance mutex", stages.settings}, {"the game list's request", stages.window},
        {"the start page", stages.gameList},  {"the page in the log", stages.page}};
    checkInOrder(check, run, order);
    if (stages.page >= 0)
        check.notAfter(run + ": the page in the log", double(stages.page), run + ": the page seen",
                       double(seenMs + kStampSlackMs));
}

// Where the launcher's time went before the client's main, in ms from the
// launcher's fork on the monotonic clock; -1 where not seen.
struct LauncherStages
{
    qint64 main = -1;
    qint64 ready = -1;   // application, logging, fonts, translation: the update check begins
    qint64 checked = -1; // the update check over, the dialog closed
};

LauncherStages launcherStagesOf(const QList<LogLine> &lines, qint64 start, const MainEntry &main)
{
    const auto since = [start, &main](qint64 wallMs) { return main.sinceFork(start, wallMs); };
    LauncherStages stages;
    stages.main = main.sinceFork(start);
    int at = 0;
    stages.ready = since(timeOf(lines, QStringLiteral("Attempting autopatch"), &at));
    stages.checked = since(timeOf(lines, QStringLiteral("Patcher complete. Closing dialog."), &at));
    return stages;
}

// The launcher's stages, each present and in order, all before the client's main.
void checkLauncherStages(BenchCheck &check, const std::string &run, const LauncherStages &stages, qint64 clientMain)
{
    const std::pair<const char *, qint64> order[] = {{"the launcher's main", stages.main},
                                                     {"the update check's start", stages.ready},
                                                     {"the update check's end", stages.checked},
                                                     {"the client's main", clientMain}};
    checkInOrder(check, run, order);
}

struct Run
{
    bool loaded = false;
    qint64 ms = 0;
    double peakMiB = 0;
    double launcherPeakMiB = 0;
    Stages stages;
    LauncherStages launcher;
    QString detail;
};

struct Setting
{
    QString install;
    QStringList environment;
    QString clockFile;
    QString frontEnd;
    QString work;
};

// Polls until done holds; answers the moment it was seen to hold, or -1 at
// the deadline.
qint64 waitFor(const std::function<bool()> &done)
{
    const qint64 deadline = nowMs() + kDeadlineMs;
    for (;;) {
        // Taken after the look: what it saw happened before.
        const bool held = done();
        const qint64 now = nowMs();
        if (held)
            return now;
        if (now > deadline)
            return -1;
        QThread::msleep(2);
    }
}

// The client, directly or through the launcher, until its log says the front
// end is loaded; its figures are checked into check under the name run.
Run runClient(const Setting &setting, bool throughLauncher, BenchCheck &check, const std::string &name)
{
    const QString client = setting.install + QStringLiteral("/vlx_client");
    const QString clientLog = client + QStringLiteral(".log");
    const QString launcherLog = setting.install + QStringLiteral("/VelmorineLive.log");
    QFile::remove(clientLog);
    QFile::remove(launcherLog);
    QFile::remove(setting.clockFile);
    Run run;
    Child child(throughLauncher ? setting.install + QStringLiteral("/VelmorineLive") : client,
                throughLauncher ? QStringList() : QStringList{QStringLiteral("-noautopatch")}, setting.environment,
                setting.install, setting.work + QStringLiteral("/output.txt"));
    const QByteArray loadedLine = (kPageLoaded + setting.frontEnd).toUtf8();
    const qint64 seen = waitFor([&] { return fileHolds(clientLog, loadedLine); });
    run.loaded = seen >= 0;
    QList<pid_t> clients = processesOf(client);
    if (run.loaded && clients.size() == 1) {
        run.peakMiB = peakRssMiB(clients.first());
        const QList<LogLine> lines = readLog(clientLog);
        run.ms = seen - child.startMs();
        run.stages = stagesOf(lines, child.startMs(), mainEntered(setting.clockFile, clients.first()),
                              setting.frontEnd);
        check.positive(name + ": time to the page", double(run.ms));
        check.positive(name + ": peak RSS", run.peakMiB);
        checkStages(check, name, run.stages, run.ms);
        if (throughLauncher) {
            run.launcher = launcherStagesOf(readLog(launcherLog), child.startMs(),
                                            mainEntered(setting.clockFile, child.pid()));
            checkLauncherStages(check, name, run.launcher, run.stages.main);
        }
        if (timeOf(lines, QStringLiteral("Page lists ")) < 0) {
            run.loaded = false;
            run.detail = QStringLiteral("the front end's script logged nothing in the client");
        }
    } else {
        run.loaded = false;
        run.detail = QStringLiteral("no front end page in %1 (%2 clients running)").arg(clientLog).arg(clients.size());
    }
    endProcessesOf(client);
    run.launcherPeakMiB = child.end();
    if (throughLauncher)
        check.positive(name + ": the launcher's peak RSS", run.launcherPeakMiB);
    return run;
}

// The floor until it prints its load; its own report of the moment must lie
// between its main's entry and the moment this program saw the line.
Run runFloor(const Setting &setting, const QString &floor, BenchCheck &check, const std::string &name)
{
    const QString output = setting.work + QStringLiteral("/floor.txt");
    Run run;
    Child child(floor, {setting.frontEnd}, setting.environment, setting.work, output);
    QStringList fields;
    const qint64 seen = waitFor([&] {
        QFile file(output);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("loaded ")) {
                fields = QString::fromUtf8(line).split(QLatin1Char(' '));
                return true;
            }
        }
        return false;
    });
    run.loaded = seen >= 0;
    run.peakMiB = peakRssMiB(child.pid());
    const MainEntry main = mainEntered(setting.clockFile, child.pid());
    child.end();
    bool reported = false;
    const qint64 loadedAt = fields.value(1).toLongLong(&reported);
    if (!run.loaded || fields.size() != 5 || !reported) {
        run.loaded = false;
        run.detail = QStringLiteral("the floor did not load the page");
    } else if (fields.at(2) != QLatin1String("1") || fields.at(3) != QLatin1String("games-table")
               || fields.at(4) != setting.frontEnd) {
        run.loaded = false;
        run.detail = QStringLiteral("the floor loaded another page: %1").arg(fields.mid(2).join(QLatin1Char(' ')));
    } else {
        run.ms = seen - child.startMs();
        run.stages.main = main.sinceFork(child.startMs());
        check.positive(name + ": time to the page", double(run.ms));
        check.positive(name + ": peak RSS", run.peakMiB);
        check.present(name + ": main's entry", main.monotonicMs >= 0);
        if (main.monotonicMs >= 0) {
            check.notAfter(name + ": the fork", double(child.startMs()), name + ": main's entry",
                           double(main.monotonicMs));
            check.notAfter(name + ": main's entry", double(main.monotonicMs), name + ": the floor's own load time",
                           double(loadedAt));
        }
        check.notAfter(name + ": the floor's own load time", double(loadedAt), name + ": the load seen", double(seen));
    }
    return run;
}

// The environment prepare-demo leaves, for the programs of the demo folder.
bool prepareDemo(const QString &demo, QStringList *environment)
{
    QProcess bash;
    bash.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"), QStringLiteral("source \"$0\" && vlx_prepare_demo \"$1\" \"$2\" >&2 && env -0"),
                QStringLiteral(VLX_SOURCE_DIR "/scripts/prepare-demo"), buildFolder(), demo});
    if (!bash.waitForFinished(kDeadlineMs) || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0)
        return false;
    environment->clear();
    for (const QByteArray &variable : bash.readAllStandardOutput().split('\0')) {
        if (!variable.isEmpty())
            environment->append(QString::fromLocal8Bit(variable));
    }
    return true;
}

QString valueOf(const QStringList &environment, const QString &name)
{
    for (const QString &variable : environment) {
        if (variable.startsWith(name + QLatin1Char('=')))
            return variable.mid(name.size() + 1);
    }
    return QString();
}

// The medians over the runs: time, peak RSS, each stage.
Run medianRun(const QList<Run> &runs)
{
    const auto middle = [&runs](const std::function<double(const Run &)> &field) {
        QList<double> values;
        for (const Run &run : runs)
            values.append(field(run));
        return medianOf(values);
    };
    Run result;
    result.loaded = true;
    result.ms = qint64(middle([](const Run &run) { return double(run.ms); }));
    result.peakMiB = middle([](const Run &run) { return run.peakMiB; });
    result.launcherPeakMiB = middle([](const Run &run) { return run.launcherPeakMiB; });
    result.stages.main = qint64(middle([](const Run &run) { return double(run.stages.main); }));
    result.stages.logging = qint64(middle([](const Run &run) { return double(run.stages.logging); }));
    result.stages.settings = qint64(middle([](const Run &run) { return double(run.stages.settings); }));
    result.stages.window = qint64(middle([](const Run &run) { return double(run.stages.window); }));
    result.stages.gameList = qint64(middle([](const Run &run) { return double(run.stages.gameList); }));
    result.stages.page = qint64(middle([](const Run &run) { return double(run.stages.page); }));
    result.launcher.main = qint64(middle([](const Run &run) { return double(run.launcher.main); }));
    result.launcher.ready = qint64(middle([](const Run &run) { return double(run.launcher.ready); }));
    result.launcher.checked = qint64(middle([](const Run &run) { return double(run.launcher.checked); }));
    return result;
}

// The least and the most time to the page over the runs.
std::pair<qint64, qint64> rangeOf(const QList<Run> &runs)
{
    qint64 least = runs.first().ms;
    qint64 most = least;
    for (const Run &run : runs) {
        least = std::min(least, run.ms);
        most = std::max(most, run.ms);
    }
    return {least, most};
}

// Each stage as the difference of two medians; stamps cut to whole
// milliseconds may put the end of a short stage a little before its start.
void printStages(const Stages &stages)
{
    std::printf("  process start to main            %6lld ms\n", stages.main);
    std::printf("  application object and logging  %6lld ms\n", stages.logging - stages.main);
    std::printf("  settings and translation         %6lld ms\n", stages.settings - stages.logging);
    std::printf("  window                           %6lld ms\n", stages.window - stages.settings);
    std::printf("  game list, start page asked for  %6lld ms\n", stages.gameList - stages.window);
    std::printf("  page (offline page, front end)   %6lld ms\n", stages.page - stages.gameList);
}

} // namespace

int main(int argc, char **argv)
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    QCoreApplication app(argc, argv);
    int exitCode = 0;
    if (!insidePrivateNetwork(app, &exitCode))
        return exitCode;
    const QString bin = QCoreApplication::applicationDirPath();
    const QString floor = bin + QStringLiteral("/bench_startup_floor");
    const QString mainClock = bin + QStringLiteral("/libbench_startup_mainclock.so");
    const QString publisherProgram = buildFolder() + QStringLiteral("/tests/bin/publisher");
    for (const QString &program : {floor, mainClock, publisherProgram, buildFolder() + QStringLiteral("/bin/vlx_client")}) {
        if (!QFileInfo::exists(program)) {
            std::fprintf(stderr, "%s is missing from the build\n", qPrintable(program));
            return 1;
        }
    }
    QTemporaryDir work;
    Setting setting;
    setting.work = work.path();
    const QString demo = work.filePath(QStringLiteral("demo"));
    if (!work.isValid() || !prepareDemo(demo, &setting.environment)) {
        std::fprintf(stderr, "cannot prepare the demo folder\n");
        return 1;
    }
    setting.install = demo + QStringLiteral("/install");
    setting.clockFile = work.filePath(QStringLiteral("main-clock.txt"));
    // The log's stages need the DEBUG lines.
    if (!writeText(setting.install + QStringLiteral("/log.conf"), "threshold = debug\n")) {
        std::fprintf(stderr, "cannot write the log configuration\n");
        return 1;
    }

    QProcess publisher;
    publisher.setEnvironment(setting.environment);
    publisher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    publisher.start(publisherProgram, {demo + QStringLiteral("/publisher"), QStringLiteral("--app-version"),
                                       valueOf(setting.environment, QStringLiteral("VLX_DEMO_APP_VERSION"))});
    const QByteArray ready = "Publisher ready: ";
    QByteArray announced;
    QElapsedTimer clock;
    clock.start();
    // A slow start on a loaded machine is no failure: only the deadline or
    // the publisher's end stops the wait.
    while (!announced.contains('\n') && clock.elapsed() < kDeadlineMs && publisher.state() != QProcess::NotRunning) {
        publisher.waitForReadyRead(1000);
        announced += publisher.readAllStandardOutput();
    }
    if (!announced.startsWith(ready)) {
        std::fprintf(stderr, "the publisher did not start: %s\n", announced.constData());
        return 1;
    }
    setting.frontEnd = QString::fromUtf8(announced.mid(ready.size()).trimmed());

    setting.environment << QStringLiteral("QT_QPA_PLATFORM=offscreen")
                        << QStringLiteral("LD_PRELOAD=") + mainClock
                        << QStringLiteral("VLX_BENCH_MAIN_CLOCK=") + setting.clockFile;
    std::printf("Start-up to the front end's page %s, offscreen, %d runs each (medians)\n\n",
                qPrintable(setting.frontEnd), kRuns);
    std::fflush(stdout);

    QList<Run> floors;
    QList<Run> clients;
    QList<Run> launchers;
    BenchCheck check;
    // Interleaved, so that a change in the machine's load falls on all three.
    for (int round = 0; round < kRuns && check.valid(); ++round) {
        for (int kind = 0; kind < 3 && check.valid(); ++kind) {
            QFile::remove(setting.clockFile);
            const std::string name = std::string(kind == 0 ? "the floor" : kind == 1 ? "the client" : "the launcher")
                                     + "'s run " + std::to_string(round + 1);
            const Run run = kind == 0 ? runFloor(setting, floor, check, name)
                                      : runClient(setting, kind == 2, check, name);
            if (!run.loaded)
                check.fail(name + " failed: " + run.detail.toStdString());
            (kind == 0 ? floors : kind == 1 ? clients : launchers).append(run);
        }
    }
    publisher.kill();
    publisher.waitForFinished();
    if (!check.valid())
        return check.report();

    const Run floorMedian = medianRun(floors);
    const Run clientMedian = medianRun(clients);
    const Run launcherMedian = medianRun(launchers);
    check.positive("the floor's median time", double(floorMedian.ms));
    check.positive("the client's median time", double(clientMedian.ms));
    check.positive("the launcher's median time", double(launcherMedian.ms));
    if (!check.valid())
        return check.report();
    const auto [floorMin, floorMax] = rangeOf(floors);
    const auto [clientMin, clientMax] = rangeOf(clients);
    const auto [launcherMin, launcherMax] = rangeOf(launchers);
    std::printf("%-34s %8s %8s %8s %12s\n", "", "min ms", "median", "max", "peak RSS MiB");
    std::printf("%-34s %8lld %8lld %8lld %12.1f\n", "floor (one QWebView)", floorMin, floorMedian.ms, floorMax,
                floorMedian.peakMiB);
    std::printf("%-34s %8lld %8lld %8lld %12.1f\n", "vlx_client -noautopatch", clientMin, clientMedian.ms, clientMax,
                clientMedian.peakMiB);
    std::printf("%-34s %8lld %8lld %8lld %12.1f (launcher %.1f)\n", "VelmorineLive, then the client", launcherMin,
                launcherMedian.ms, launcherMax, launcherMedian.peakMiB, launcherMedian.launcherPeakMiB);
    std::printf("\nfloor: process start to main %lld ms\n", floorMedian.stages.main);
    std::printf("client, where the time goes (medians of each stage):\n");
    printStages(clientMedian.stages);
    std::printf("the launcher, before the client's main (medians of each stage):\n");
    const LauncherStages &launcher = launcherMedian.launcher;
    std::printf("  process start to main            %6lld ms\n", launcher.main);
    std::printf("  application, fonts, translation  %6lld ms\n", launcher.ready - launcher.main);
    std::printf("  update check (its dialog)        %6lld ms\n", launcher.checked - launcher.ready);
    std::printf("  client start to the client's main%6lld ms\n", launcherMedian.stages.main - launcher.checked);
    std::printf("client started by the launcher, from the launcher's exec:\n");
    printStages(launcherMedian.stages);

    const double ratio = double(clientMedian.ms) / double(floorMedian.ms);
    const double launcherGoal = kClientGoal * double(floorMedian.ms) + kLauncherExtraMs;
    std::printf("\nsame page: %s in both; the front end's script ran in the client and its game table is in the floor's page\n",
                qPrintable(setting.frontEnd));
    std::printf("start-up ratio: %.2f (client %lld ms / floor %lld ms; goal %.1f): %s\n", ratio, clientMedian.ms,
                floorMedian.ms, kClientGoal, ratio <= kClientGoal ? "met" : "NOT met");
    std::printf("launcher start-up ratio: %.2f (%lld ms; goal %.0f ms, the client's goal + %.0f ms): %s\n",
                double(launcherMedian.ms) / double(floorMedian.ms), launcherMedian.ms, launcherGoal, kLauncherExtraMs,
                double(launcherMedian.ms) <= launcherGoal ? "met" : "NOT met");
    return 0;
}
