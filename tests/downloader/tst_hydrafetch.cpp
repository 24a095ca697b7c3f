#include "HexText.h"
#include "StateFile.h"
#include "WhirlpoolHasher.h"
#include "platform/FileIdentity.h"
#include "platform/FolderLock.h"
#include "platform/RangeValidator.h"
#include "records/StringMultimap.h"
#include "support/base/TestPrograms.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/locale/CommaLocale.h"
#include "support/processes/DownloaderFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <cstdio>
#include <memory>

#include <csignal>
#include <unistd.h>

using TestSupport::HttpFixtureRequest;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
namespace PatternData = TestSupport::PatternData;

namespace {

const QString kProgram = TestSupport::TestPrograms::path(QStringLiteral("Hydrafetch"));

struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray jobOf(const QStringList &names, const QByteArray &host = "127.0.0.1")
{
    StringMultimap job;
    job.add("type", "Hydra");
    for (const QString &name : names)
        job.add("url", "http://" + host.toStdString() + "/files/" + name.toStdString());
    return DownloaderFixture::encode(job);
}

void startIn(QProcess &process, const QString &folder, const QStringList &arguments, const QByteArray &job)
{
    process.setWorkingDirectory(folder);
    process.start(kProgram, arguments);
    QVERIFY(process.waitForStarted());
    process.write(job);
    process.closeWriteChannel();
}

Outcome runIn(const QString &folder, const QStringList &arguments, const QByteArray &job,
              const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    startIn(process, folder, arguments, job);
    Outcome outcome;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return outcome;
    outcome.exitCode = process.exitCode();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

// The digest of the job's sizes as the state file holds it, the sizes taken
// in file-name order.
QByteArray digestOfSizes(const QList<qint64> &sizesInNameOrder)
{
    std::string input;
    for (const qint64 size : sizesInNameOrder)
        input += QString::asprintf("%016llxI64", (unsigned long long)size & 0xFFFFFFFFull).toStdString();
    WhirlpoolHasher hasher(0);
    hasher.update(input);
    return QByteArray::fromStdString(hexText(hasher.digest()));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

const QString kRecords = QStringLiteral("hydrafetch-written.txt");

// The bytes before the cut a resumption asks for again from a server that
// tells no validator, as the files of these tests but the rows on
// validators are served: a part of more goes on from its last 4 KiB.
constexpr qint64 kOverlap = Platform::RangeValidator::overlap(false);
// The part the state file's rows hold, and the ETag of its file.
constexpr qint64 kStatePart = 10000;
const QByteArray kStateTag = "\"one\"";
// What a run held of a build when it was killed, and the validators of a
// first and a second build.
constexpr qint64 kBuildHeld = 256 << 10;
const QByteArray kFirstTag = "\"b1\"";
const QByteArray kSecondTag = "\"b2\"";
const QByteArray kFirstDate = "Tue, 15 Dec 2026 10:00:00 GMT";
const QByteArray kSecondDate = "Wed, 16 Dec 2026 10:00:00 GMT";

// What "version.txt" holds: the digest of the sizes alone.
QByteArray digestIn(const QString &folder)
{
    return readAll(folder + "/version.txt");
}

// The bytes of the file that the records in the folder tell written, the
// last line of its name telling; -1 for none.
qint64 recordedBytes(const QString &folder, const QString &name)
{
    qint64 bytes = -1;
    const QByteArray records = readAll(folder + '/' + kRecords);
    // A last line without its line end is one whose write was cut short.
    for (const QByteArray &line : records.left(records.lastIndexOf('\n') + 1).split('\n').mid(1)) {
        const QList<QByteArray> fields = line.split(' ');
        if ((fields.size() == 6 && fields.at(0) == "w") || (fields.size() == 7 && fields.at(0) == "v")) {
            if (fields.last() == name.toUtf8())
                bytes = fields.at(1).toLongLong();
        }
        else if (fields.size() == 2 && fields.at(0) == "d" && fields.at(1) == name.toUtf8())
            bytes = -1;
    }
    return bytes;
}

// Records after `text` (the digest line) that tell the named files on disk
// the downloader's own writing, as a run that wrote them leaves them.
QByteArray vouching(const QByteArray &text, const QString &folder, const QStringList &names)
{
    QByteArray state = text;
    for (const QString &name : names) {
        const Platform::FileIdentity file = Platform::fileIdentity(QFile::encodeName(folder + '/' + name).toStdString());
        state += '\n' + QByteArray::number(file.size) + ' ' + QByteArray::number(file.device) + ' '
                 + QByteArray::number(file.inode) + ' ' + name.toUtf8();
    }
    return state;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The state a run leaves: "version.txt" with the digest, the records
// vouching for the named files.
bool writeState(const QString &folder, const QByteArray &digest, const QStringList &names)
{
    return writeFile(folder + "/version.txt", digest) && writeFile(folder + '/' + kRecords, vouching(digest, folder, names));
}

// The message of the failure line ("Exception: " and the exception's text
// form), or a text that tells there is none.
QByteArray failureMessage(const QByteArray &err)
{
    static const QRegularExpression form(QStringLiteral(
        "^Exception: Exception ffff0000 at line \\d+ in file [^\\n]+: Serious Error!!\\((.*)\\)\\n$"));
    const auto match = form.match(QString::fromUtf8(err));
    return match.hasMatch() ? match.captured(1).toUtf8() : "<no failure line in: " + err + '>';
}

bool isFailureLine(const QByteArray &err, const QByteArray &message)
{
    return failureMessage(err) == message;
}

// The range a GET resumes from: its Range header, empty for one from the
// first byte (a transfer on a kept connection asks for "bytes=0-").
QByteArray resumedRange(const HttpFixtureRequest &request)
{
    const QByteArray range = request.header("Range");
    return range == "bytes=0-" ? QByteArray() : range;
}

// Each GET in order as "<file name> <resumed range>".
QStringList getsWithRanges(const QList<HttpFixtureRequest> &requests)
{
    QStringList gets;
    for (const HttpFixtureRequest &request : requests) {
        if (request.method == "GET")
            gets.append(request.path().section('/', -1) + ' ' + QString::fromLatin1(resumedRange(request)));
    }
    return gets;
}

// A file of pattern bytes whose size probes fail when asked to, so that
// only its transfer tells the size.
std::function<HttpFixtureResponse(const HttpFixtureRequest &)> patternWithProbes(qint64 size, bool probesFail)
{
    return [size, probesFail](const HttpFixtureRequest &request) {
        if (request.method == "HEAD" && probesFail)
            return HttpFixtureResponse::status(500, "busy");
        return HttpFixtureResponse::pattern(size).honourRanges();
    };
}

// LeakSanitizer cannot look at a process that strace follows: a sanitized
// run that is traced goes without the leak check, its other checks stay.
void withoutLeakCheckUnderTrace(QProcess &process)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (options.isEmpty())
        return;
    environment.insert(QStringLiteral("ASAN_OPTIONS"), options + QStringLiteral(":detect_leaks=0"));
    process.setProcessEnvironment(environment);
}

// The bytes a traced run wrote to the records file and its temporaries, as
// "strace -f -y" logs its writes (a call another thread interrupts goes on
// in a "resumed" line of its own).
qint64 recordsBytesWritten(const QString &traceLog)
{
    static const QRegularExpression call(QStringLiteral(
        "^(\\d+)\\s+(?:write|pwrite64|writev)\\(\\d+<([^>]*)>.*?(?:= (\\d+)|<unfinished \\.\\.\\.>)$"));
    static const QRegularExpression resumed(QStringLiteral("^(\\d+)\\s+<\\.\\.\\. \\w+ resumed>.*= (\\d+)$"));
    QHash<QString, QString> unfinished; // thread to the file of its call
    qint64 bytes = 0;
    const auto count = [&bytes](const QString &file, const QString &written) {
        if (QFileInfo(file).fileName().startsWith(kRecords))
            bytes += written.toLongLong();
    };
    for (const QByteArray &line : readAll(traceLog).split('\n')) {
        const QString text = QString::fromUtf8(line);
        const auto match = call.match(text);
        if (match.hasMatch() && match.captured(3).isEmpty())
            unfinished.insert(match.captured(1), match.captured(2));
        else if (match.hasMatch())
            count(match.captured(2), match.captured(3));
        const auto rest = resumed.match(text);
        if (rest.hasMatch())
            count(unfinished.take(rest.captured(1)), rest.captured(2));
    }
    return bytes;
}

QStringList traceArguments(const QString &traceLog)
{
    return {"-f", "-y", "-e", "trace=write,pwrite64,writev", "-o", traceLog};
}

int getCount(const QList<HttpFixtureRequest> &requests)
{
    int gets = 0;
    for (const HttpFixtureRequest &request : requests)
        gets += request.method == "GET";
    return gets;
}

} // namespace

// The program keeps port 80: it and the server run in a network namespace of
// this test's own.
class HydrafetchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(kProgram));
        if (!TestSupport::PrivateNetwork::enter())
            QSKIP("a private network namespace needs root");
        QVERIFY(m_server.listen(HttpFixtureServer::Thread::Own, 80));
    }
    void init()
    {
        // A row that took the server away and failed before bringing it back.
        QVERIFY(m_server.reopen());
        m_server.clearRequests();
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }

    // Every library of the program's, without the logging one.
    void linksNoLogging()
    {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {kProgram});
        QVERIFY(ldd.waitForFinished());
        const QByteArray libraries = ldd.readAllStandardOutput();
        QVERIFY(libraries.contains("libQt5Core"));
        QVERIFY2(!libraries.contains("log4cxx"), libraries.constData());
        QVERIFY2(!libraries.contains("libQt5Widgets"), libraries.constData());
    }

    // Verbs without a download: exit code, standard error, what stays.
    void verbs_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("present"); // files of the job on disk
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("failure"); // the exception's message; null for none
        QTest::addColumn<QStringList>("remaining");

        const QStringList both{"a.bin", "b.bin"};
        const QStringList all{"a.bin", "b.bin", kRecords, "other.txt", "version.txt"};
        QTest::newRow("no verb") << QStringList{} << both << 1 << QByteArray("Syntax error") << all;
        QTest::newRow("unknown verb") << QStringList{"frobnicate"} << both << 0 << QByteArray() << all;
        QTest::newRow("verbs are case-sensitive") << QStringList{"Download"} << both << 0 << QByteArray() << all;
        QTest::newRow("checkresume, none") << QStringList{"checkresume"} << QStringList{} << 1 << QByteArray()
                                           << QStringList{kRecords, "other.txt", "version.txt"};
        QTest::newRow("checkresume, one of two") << QStringList{"checkresume"} << QStringList{"b.bin"} << 0
                                                 << QByteArray() << QStringList{"b.bin", kRecords, "other.txt", "version.txt"};
        QTest::newRow("delete") << QStringList{"delete"} << both << 0 << QByteArray() << QStringList{"other.txt"};
        QTest::newRow("extra arguments") << QStringList{"delete", "now", "-x"} << QStringList{"a.bin"} << 0
                                         << QByteArray() << QStringList{"other.txt"};
    }
    void verbs()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, present);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, failure);
        QFETCH(QStringList, remaining);
        for (const QString &name : present + QStringList{"other.txt", "version.txt", kRecords})
            QVERIFY(writeFile(m_folder->filePath(name), "kept"));
        // A job far larger than a pipe holds: it is read whole before the verb counts.
        StringMultimap job;
        job.add("padding", std::string(1 << 20, 'p'));
        job.add("url", "http://127.0.0.1/files/a.bin");
        job.add("url", "http://127.0.0.1/files/b.bin");
        const Outcome outcome = runIn(m_folder->path(), arguments, DownloaderFixture::encode(job));
        QCOMPARE(outcome.exitCode, exitCode);
        QCOMPARE(outcome.out, QByteArray());
        if (failure.isNull())
            QCOMPARE(outcome.err, QByteArray());
        else
            QVERIFY2(isFailureLine(outcome.err, failure), outcome.err.constData());
        QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files, QDir::Name), remaining);
        QVERIFY(m_server.requests().isEmpty());
    }

    // Standard input that cannot be read fails the run with an empty message.
    void unreadableInput()
    {
        QProcess process;
        process.setWorkingDirectory(m_folder->path());
        // Reading a folder fails.
        process.setStandardInputFile(m_folder->path());
        process.start(kProgram, {QStringLiteral("download")});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(isFailureLine(process.readAllStandardError(), ""), "no failure line");
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
        QVERIFY(!QFile::exists(m_folder->filePath("version.txt")));
    }

    // A folder of a target's name counts for the resume check.
    void checkresumeSeesAFolder()
    {
        QVERIFY(QDir(m_folder->path()).mkdir(QStringLiteral("b.bin")));
        QCOMPARE(runIn(m_folder->path(), {"checkresume"}, jobOf({"a.bin", "b.bin"})).exitCode, 0);
        QCOMPARE(runIn(m_folder->path(), {"checkresume"}, QByteArray()).exitCode, 1);
    }

    // Jobs that cannot be held fail before any file is touched, even for "delete".
    void refusedJobs_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("named twice") << QStringList{"http://127.0.0.1/x/a.bin", "http://127.0.0.1/y/a.bin"}
                                     << QByteArray("File named twice: a.bin");
        QTest::newRow("the job's reporter") << QStringList{"http://127.0.0.1/main"}
                                            << QByteArray("Reserved file name: main");
        QTest::newRow("the state file") << QStringList{"http://127.0.0.1/version.txt"}
                                        << QByteArray("Reserved file name: version.txt");
        QTest::newRow("the state file while it is written") << QStringList{"http://127.0.0.1/version.txt.new"}
                                                            << QByteArray("Reserved file name: version.txt.new");
        QTest::newRow("the records") << QStringList{"http://127.0.0.1/hydrafetch-written.txt"}
                                     << QByteArray("Reserved file name: hydrafetch-written.txt");
        QTest::newRow("the records while they are written")
            << QStringList{"http://127.0.0.1/hydrafetch-written.txt.new"}
            << QByteArray("Reserved file name: hydrafetch-written.txt.new");
        QTest::newRow("not http") << QStringList{"ftp://127.0.0.1/a.bin"}
                                  << QByteArray("Not an http(s) address: ftp://127.0.0.1/a.bin");
        QTest::newRow("climbs out") << QStringList{"http://127.0.0.1/a/.."} << QByteArray("Not a plain file name: ..");
        QTest::newRow("backslash") << QStringList{"http://127.0.0.1/a\\/b.bin"}
                                   << QByteArray("Not a plain file name: a\\/b.bin");
        // Bytes that would end the request line and add header lines, or
        // split it: refused before any request, and shown encoded.
        const QString nul(QChar(0));
        QTest::newRow("CR LF in the path") << QStringList{"http://127.0.0.1/files/x\r\nX-Injected: yes/a.bin"}
                                           << QByteArray("Address holds a control byte or a blank (0x0d at offset "
                                                         "24): http://127.0.0.1/files/x%0D%0AX-Injected: yes/a.bin");
        QTest::newRow("LF in the path") << QStringList{"http://127.0.0.1/files/x\ny/a.bin"}
                                        << QByteArray("Address holds a control byte or a blank (0x0a at offset 24): "
                                                      "http://127.0.0.1/files/x%0Ay/a.bin");
        QTest::newRow("NUL in the path") << QStringList{"http://127.0.0.1/files/x" + nul + "y/a.bin"}
                                         << QByteArray("Address holds a control byte or a blank (0x00 at offset 24): "
                                                       "http://127.0.0.1/files/x%00y/a.bin");
        QTest::newRow("blank in the path") << QStringList{"http://127.0.0.1/files/x y/a.bin"}
                                           << QByteArray("Address holds a control byte or a blank (0x20 at offset "
                                                         "24): http://127.0.0.1/files/x y/a.bin");
        QTest::newRow("DEL in the path") << QStringList{"http://127.0.0.1/files/x\x7fy/a.bin"}
                                         << QByteArray("Address holds a control byte or a blank (0x7f at offset 24): "
                                                       "http://127.0.0.1/files/x%7Fy/a.bin");
        QTest::newRow("CR in the host") << QStringList{"http://127.0.0.1\rX-Injected: yes/a.bin"}
                                        << QByteArray("Address holds a control byte or a blank (0x0d at offset 16): "
                                                      "http://127.0.0.1%0DX-Injected: yes/a.bin");
        QTest::newRow("LF in the host") << QStringList{"http://127.0.0.1\n/a.bin"}
                                        << QByteArray("Address holds a control byte or a blank (0x0a at offset 16): "
                                                      "http://127.0.0.1%0A/a.bin");
        QTest::newRow("NUL in the host") << QStringList{"http://127.0.0.1" + nul + "/a.bin"}
                                         << QByteArray("Address holds a control byte or a blank (0x00 at offset 16): "
                                                       "http://127.0.0.1%00/a.bin");
        QTest::newRow("blank in the host") << QStringList{"http://127.0.0.1 /a.bin"}
                                           << QByteArray("Address holds a control byte or a blank (0x20 at offset "
                                                         "16): http://127.0.0.1 /a.bin");
    }
    void refusedJobs()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QByteArray, message);
        StringMultimap job;
        job.add("url", "http://127.0.0.1/files/kept.bin");
        for (const QString &address : addresses)
            job.add("url", address.toStdString());
        QVERIFY(writeFile(m_folder->filePath("kept.bin"), "kept"));
        QVERIFY(writeFile(m_folder->filePath("version.txt"), "state"));
        for (const QString &verb : {"delete", "download"}) {
            const Outcome outcome = runIn(m_folder->path(), {verb}, DownloaderFixture::encode(job));
            QCOMPARE(outcome.exitCode, 1);
            QVERIFY2(isFailureLine(outcome.err, message), outcome.err.constData());
        }
        QCOMPARE(readAll(m_folder->filePath("kept.bin")), QByteArray("kept"));
        QCOMPARE(readAll(m_folder->filePath("version.txt")), QByteArray("state"));
        QVERIFY(m_server.requests().isEmpty());
    }

    // An empty job stores the digest of no sizes and sends nothing.
    void emptyJob()
    {
        const Outcome outcome = runIn(m_folder->path(), {"download"}, QByteArray("type: Hydra\n"));
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.out, QByteArray());
        QCOMPARE(readAll(m_folder->filePath("version.txt")), digestOfSizes({}));
        QVERIFY(m_server.requests().isEmpty());
    }

    // Last address first, every entry probed at the start and before its file, sizes
    // weighed, the stored digest; report lines in the "C" form whatever the locale.
    void downloadsLastFirst()
    {
        const QList<qint64> sizes{3000000, 1000000, 250000}; // big, small, tiny
        const QStringList names{"b_big.bin", "a_small.bin", "c_tiny.bin"};
        for (int i = 0; i < names.size(); ++i)
            m_server.route("/files/" + names[i], HttpFixtureResponse::pattern(sizes[i]).honourRanges());
        CommaLocale comma;
        const QProcessEnvironment environment =
            comma.isValid() ? comma.environment() : QProcessEnvironment::systemEnvironment();
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf(names), environment);
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.err, QByteArray());

        QStringList gets;
        int heads = 0;
        for (const HttpFixtureRequest &request : m_server.requests()) {
            if (request.method == "GET")
                gets.append(request.path().section('/', -1));
            else
                ++heads;
            QCOMPARE(resumedRange(request), QByteArray());
        }
        QCOMPARE(gets, (QStringList{"c_tiny.bin", "a_small.bin", "b_big.bin"}));
        QCOMPARE(heads, 3 * 2); // every file at the start, and each again before its transfer
        for (int i = 0; i < names.size(); ++i)
            QVERIFY(PatternData::fileMatches(m_folder->filePath(names[i]), sizes[i]));
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({1000000, 3000000, 250000}));
        // Each file recorded whole as the run's own writing.
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(recordedBytes(m_folder->path(), names[i]), sizes[i]);

        const QList<QByteArray> lines = outcome.out.split('\n');
        QCOMPARE(lines.last(), QByteArray());
        static const QRegularExpression form(QStringLiteral(
            "^##(total_progress \\d[.\\de+-]*|entry_progress \\d+ \\d[.\\de+-]*"
            "|speed (Download [^ ]+ bps main|download [^ ]+ bps \\w+\\.bin)"
            "|remainung Download [^ ]+ main|bytes Download \\d+ 4250000 main"
            "|bytes download (?<size>\\d+) \\k<size> \\w+\\.bin)\\^\\^$"));
        QList<QByteArray> totals;
        for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
            QVERIFY2(form.match(QString::fromLatin1(line)).hasMatch(), line.constData());
            if (line.startsWith("##total_progress"))
                totals.append(line);
        }
        // Ids follow the job: the tiny file's end weighs 0.25 / 4.25, the
        // small one's then brings the total to 1.25 / 4.25.
        // Each finished file's size, which the client checks on disk.
        QVERIFY(outcome.out.contains("##bytes download 250000 250000 c_tiny.bin^^\n"));
        QVERIFY(outcome.out.contains("##bytes download 3000000 3000000 b_big.bin^^\n"));
        QVERIFY(outcome.out.contains("##total_progress 0.0588235^^\n##entry_progress 2 1^^\n"));
        QVERIFY(outcome.out.contains("##total_progress 0.294118^^\n##entry_progress 1 1^^\n"));
        QCOMPARE(totals.last(), QByteArray("##total_progress 1^^"));
    }

    // The probes go on one kept connection, the transfers on another: two
    // connections for the job, however many files, instead of one or more
    // per file. A server that closes the connection
    // after every answer, without saying so, still serves the whole job:
    // a request that met the close before any byte of its answer goes
    // again on a fresh connection.
    void oneConnectionForTheProbes_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("closedAfterEachAnswer");
        QTest::newRow("kept open") << 20 << false;
        QTest::newRow("50 files, kept open") << 50 << false;
        QTest::newRow("closed after each answer") << 20 << true;
    }
    void oneConnectionForTheProbes()
    {
        QFETCH(int, files);
        QFETCH(bool, closedAfterEachAnswer);
        const int kFiles = files;
        constexpr qint64 kSize = 20000;
        QStringList names;
        for (int i = 0; i < kFiles; ++i) {
            names.append(QStringLiteral("f%1.bin").arg(i));
            HttpFixtureResponse answer = HttpFixtureResponse::pattern(kSize).honourRanges();
            if (closedAfterEachAnswer)
                answer.closeWhenDone();
            m_server.route("/files/" + names.last(), answer);
        }
        const int connectionsBefore = m_server.connectionCount();
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf(names));
        QCOMPARE(outcome.exitCode, 0);
        for (const QString &name : names)
            QVERIFY(PatternData::fileMatches(m_folder->filePath(name), kSize));
        if (closedAfterEachAnswer)
            return;
        QVERIFY2(m_server.connectionCount() - connectionsBefore == 2,
                 qPrintable(QString::number(m_server.connectionCount() - connectionsBefore)));
        QCOMPARE(getCount(m_server.requests()), kFiles);
        QCOMPARE(m_server.requests().size(), 3 * kFiles);
    }

    // A connect that fails at once (no route to the server, no local port
    // left for another connection to it) is a failed start with the
    // system's reason: the run ends with the failure line at once, not
    // waiting for ever.
    void failedConnect_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("portsTaken");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("network unreachable") << QByteArray("10.255.255.1") << false
                                             << QByteArray("Network unreachable");
        QTest::newRow("no free local port") << QByteArray("127.0.0.1") << true
                                            << QByteArray("Cannot assign requested address");
    }
    void failedConnect()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, portsTaken);
        QFETCH(QByteArray, reason);
        m_server.route(QStringLiteral("/files/far.bin"), HttpFixtureResponse::pattern(5000));
        // The port range of this test's own network namespace: two ports,
        // both held by connections to the server.
        const QString rangeFile = QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range");
        const QByteArray range = readAll(rangeFile);
        const auto restoreRange = qScopeGuard([&] { writeFile(rangeFile, range); });
        QTcpSocket holders[2];
        if (portsTaken) {
            QVERIFY(writeFile(rangeFile, "40000 40001"));
            for (QTcpSocket &holder : holders) {
                holder.connectToHost(QStringLiteral("127.0.0.1"), 80);
                QVERIFY(holder.waitForConnected(10000));
            }
        }
        QProcess process;
        startIn(process, m_folder->path(), {"download"}, jobOf({"far.bin"}, host));
        QVERIFY2(process.waitForFinished(30000), "the run did not end");
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(failureMessage(process.readAllStandardError()), "Failed download: far.bin: " + reason);
        QVERIFY(!QFile::exists(m_folder->filePath("far.bin")));
    }

    // Killed half-way, run again: unchanged sizes keep the files, each file
    // on disk re-fetches only the last 4 KiB of what the state recorded as
    // written, the bytes after that cut off.
    void resumesAfterAKill()
    {
        constexpr qint64 kBig = 4 << 20;
        constexpr qint64 kSmall = 100000;
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        m_server.route(QStringLiteral("/files/big.bin"), [stalled](const HttpFixtureRequest &request) {
            if (request.method == "GET" && !stalled->exchange(true))
                return HttpFixtureResponse::pattern(kBig).honourRanges().stallAfter(kBig / 2);
            return HttpFixtureResponse::pattern(kBig).honourRanges();
        });
        m_server.route(QStringLiteral("/files/small.bin"), HttpFixtureResponse::pattern(kSmall).honourRanges());
        m_server.route(QStringLiteral("/files/late.bin"), HttpFixtureResponse::pattern(kSmall).honourRanges());
        const QByteArray job = jobOf({"late.bin", "big.bin", "small.bin"});
        const QString big = m_folder->filePath("big.bin");
        {
            QProcess first;
            startIn(first, m_folder->path(), {"download"}, job);
            QTRY_VERIFY_WITH_TIMEOUT(
                QFileInfo(big).size() >= kBig / 4 && recordedBytes(m_folder->path(), "big.bin") > 0, 60000);
            first.kill();
            QVERIFY(first.waitForFinished());
        }
        const qint64 held = QFileInfo(big).size();
        const qint64 recorded = recordedBytes(m_folder->path(), "big.bin");
        QVERIFY(recorded > 0 && recorded <= held && held < kBig);
        const QByteArray state = digestIn(m_folder->path());
        QCOMPARE(state.size(), 128);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("small.bin"), kSmall));
        QVERIFY(!QFile::exists(m_folder->filePath("late.bin")));
        QCOMPARE(runIn(m_folder->path(), {"checkresume"}, job).exitCode, 0);

        m_server.clearRequests();
        const Outcome second = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(digestIn(m_folder->path()), state);
        QCOMPARE(getsWithRanges(m_server.requests()),
                 (QStringList{QStringLiteral("small.bin bytes=%1-").arg(kSmall - kOverlap),
                              QStringLiteral("big.bin bytes=%1-").arg(recorded - kOverlap), "late.bin "}));
        QVERIFY(PatternData::fileMatches(big, kBig));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("late.bin"), kSmall));

        QCOMPARE(runIn(m_folder->path(), {"delete"}, job).exitCode, 0);
        QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files), QStringList());
        QCOMPARE(runIn(m_folder->path(), {"checkresume"}, job).exitCode, 1);
    }

    // Asked to end (a pause of the client, Ctrl+C, a session that ends), a run records what it
    // has on disk and ends with the shell's code for the signal: the next
    // run asks for exactly the bytes after those. "version.txt" holds the
    // digest alone and stays the same file while the records are renewed.
    void endedOnRequest_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("terminate") << int(SIGTERM);
        QTest::newRow("interrupt") << int(SIGINT);
        QTest::newRow("hangup") << int(SIGHUP);
    }
    void endedOnRequest()
    {
        QFETCH(int, signalNumber);
        constexpr qint64 kSize = 8 << 20;
        const QString target = routePacedGame(kSize, 32 << 10);
        const QByteArray job = jobOf({"game.bin"});
        const QString state = m_folder->filePath("version.txt");
        QProcess run;
        startIn(run, m_folder->path(), {"download"}, job);
        QTRY_VERIFY_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin") > 0, 60000);
        const Platform::FileIdentity stateAtFirst = Platform::fileIdentity(QFile::encodeName(state).toStdString());
        const qint64 firstRecord = recordedBytes(m_folder->path(), "game.bin");
        QTRY_VERIFY_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin") > firstRecord
                                     && QFileInfo(target).size() >= 1 << 20, 60000);
        QCOMPARE(::kill(pid_t(run.processId()), signalNumber), 0);
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 128 + signalNumber);
        QCOMPARE(run.readAllStandardError(), QByteArray());
        const qint64 held = QFileInfo(target).size();
        QVERIFY(held < kSize);
        QCOMPARE(recordedBytes(m_folder->path(), "game.bin"), held);
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize}));
        QVERIFY(Platform::fileIdentity(QFile::encodeName(state).toStdString()).sameFile(stateAtFirst));

        m_server.clearRequests();
        const Outcome second = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(getsWithRanges(m_server.requests()), QStringList{QStringLiteral("game.bin bytes=%1-").arg(held - kOverlap)});
        QVERIFY(PatternData::fileMatches(target, kSize));
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize}));
    }

    // Runs killed one after another, each about a second into its transfer:
    // every run goes on from a little before where the one before was
    // killed, so the bytes fetched in all stay close to the file's size.
    void killedRunsEachMakeProgress()
    {
        constexpr int kRuns = 6;
        constexpr qint64 kSize = 12 << 20;
        // 32 KiB every 25 ms: a megabyte takes about 0.8 s.
        constexpr qint64 kStep = 1 << 20;
        // What a run killed between two records may lose, with room for a
        // busy machine (a record every quarter second).
        constexpr qint64 kMostLostPerKill = 640 << 10;
        const QString target = routePacedGame(kSize, 32 << 10);
        const QByteArray job = jobOf({"game.bin"});
        qint64 lost = 0;
        qint64 resumedFrom = 0;
        for (int i = 0; i < kRuns; ++i) {
            m_server.clearRequests();
            QProcess run;
            startIn(run, m_folder->path(), {"download"}, job);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() >= resumedFrom + kStep, 60000);
            run.kill();
            QVERIFY(run.waitForFinished());
            const QStringList gets = getsWithRanges(m_server.requests());
            QCOMPARE(gets.size(), 1);
            QCOMPARE(gets.first(), i == 0 ? QStringLiteral("game.bin ")
                                          : QStringLiteral("game.bin bytes=%1-").arg(resumedFrom - kOverlap));
            const qint64 held = QFileInfo(target).size();
            const qint64 recorded = recordedBytes(m_folder->path(), "game.bin");
            QVERIFY2(recorded > resumedFrom && recorded <= held,
                     qPrintable(QStringLiteral("run %1: recorded %2, held %3, resumed from %4")
                                    .arg(i).arg(recorded).arg(held).arg(resumedFrom)));
            lost += held - recorded;
            resumedFrom = recorded;
        }
        QVERIFY2(lost <= kRuns * kMostLostPerKill, qPrintable(QStringLiteral("lost %1 bytes").arg(lost)));
        m_server.clearRequests();
        QCOMPARE(runIn(m_folder->path(), {"download"}, job).exitCode, 0);
        QCOMPARE(getsWithRanges(m_server.requests()), QStringList{QStringLiteral("game.bin bytes=%1-").arg(resumedFrom - kOverlap)});
        QVERIFY(PatternData::fileMatches(target, kSize));
    }

    // Two runs on one job would both append to its file: the second waits
    // for the first to end and then finds the file complete.
    void secondRunWaitsForTheFirst()
    {
        constexpr qint64 kSize = 2 << 20;
        m_server.route(QStringLiteral("/files/paced.bin"),
                       HttpFixtureResponse::pattern(kSize).honourRanges().pace(64 << 10, 50));
        const QByteArray job = jobOf({"paced.bin"});
        const QString target = m_folder->filePath("paced.bin");
        QProcess first;
        startIn(first, m_folder->path(), {"download"}, job);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() > 0, 30000);
        const Outcome second = runIn(m_folder->path(), {"download"}, job);
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode, 0);
        QVERIFY(PatternData::fileMatches(target, kSize));
    }

    // A run that cannot have its job within the bound fails and touches no
    // file; asking whether the job can resume needs no lock.
    void lockedJobTouchesNothing_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::newRow("download") << "download";
        QTest::newRow("delete") << "delete";
    }
    void lockedJobTouchesNothing()
    {
        QFETCH(QString, verb);
        m_server.route(QStringLiteral("/files/a.bin"), HttpFixtureResponse::pattern(1000).honourRanges());
        const QByteArray job = jobOf({"a.bin"});
        QVERIFY(writeFile(m_folder->filePath("a.bin"), "partial"));
        QVERIFY(writeFile(m_folder->filePath("version.txt"), "stale"));
        Platform::FolderLock holder;
        QVERIFY(holder.acquire(QFile::encodeName(m_folder->path()).constData(), 0));

        const Outcome outcome = runIn(m_folder->path(), {verb}, job);
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY(isFailureLine(outcome.err, "Another run holds this job"));
        QCOMPARE(readAll(m_folder->filePath("a.bin")), QByteArray("partial"));
        QCOMPARE(readAll(m_folder->filePath("version.txt")), QByteArray("stale"));
        QVERIFY(m_server.requests().isEmpty());
        QCOMPARE(runIn(m_folder->path(), {"checkresume"}, job).exitCode, 0);
    }

    // Parts on disk without a state file that matches are deleted before the
    // first transfer; a hand-written state file is read leniently, and left
    // holding the digest alone. Only the bytes the records tell the
    // downloader's own writing of that very file, under the same sizes, are
    // resumed: a part the records leave out, a file replaced, or one cut
    // shorter than recorded, starts from nothing; bytes beyond the record are
    // cut off. A folder without any records (an older version's) resumes its
    // parts as they lie; the version before kept its records in
    // "version.txt", and they are taken over. Records without the file's
    // validator, as all before this version's, resume from 4 KiB before the
    // end of the part, one with it from its last byte.
    void stateFile_data()
    {
        QTest::addColumn<QByteArray>("before");  // {digest} stands for the right one
        QTest::addColumn<QString>("records");    // none, vouching, silent, other sizes, in version.txt, journal…
        QTest::addColumn<QString>("afterwards"); // what befell the part since
        QTest::addColumn<QByteArray>("range");   // of the part's GET
        const QByteArray resumed = "bytes=" + QByteArray::number(kStatePart - kOverlap) + '-';
        QTest::newRow("none") << QByteArray() << "none" << "" << QByteArray();
        QTest::newRow("other sizes") << QByteArray("0123") << "vouching" << "" << QByteArray();
        QTest::newRow("line end") << QByteArray("{digest}\r\n") << "vouching" << "" << resumed;
        QTest::newRow("control characters") << QByteArray("\x01\x7f{digest}\t\x1f") << "vouching" << "" << resumed;
        QTest::newRow("blank") << QByteArray(" {digest}") << "vouching" << "" << QByteArray();
        QTest::newRow("no records at all") << QByteArray("{digest}") << "none" << "" << resumed;
        QTest::newRow("no records at all, other sizes") << QByteArray("0123") << "none" << "" << QByteArray();
        QTest::newRow("records in version.txt") << QByteArray("{digest}") << "in version.txt" << "" << resumed;
        QTest::newRow("no record of the part") << QByteArray("{digest}") << "silent" << "" << QByteArray();
        QTest::newRow("records of other sizes") << QByteArray("{digest}") << "other sizes" << "" << QByteArray();
        QTest::newRow("part replaced") << QByteArray("{digest}") << "vouching" << "replaced" << QByteArray();
        QTest::newRow("part cut shorter") << QByteArray("{digest}") << "vouching" << "cut" << QByteArray();
        QTest::newRow("part grown") << QByteArray("{digest}") << "vouching" << "grown" << resumed;
        QTest::newRow("journal") << QByteArray("{digest}") << "journal" << "" << resumed;
        QTest::newRow("journal with the file's ETag")
            << QByteArray("{digest}") << "journal, validator" << "" << "bytes=" + QByteArray::number(kStatePart - 1) + '-';
        QTest::newRow("journal, the last line telling") << QByteArray("{digest}") << "journal, grown" << "" << resumed;
        QTest::newRow("journal, record dropped") << QByteArray("{digest}") << "journal, dropped" << "" << QByteArray();
        QTest::newRow("journal, last line cut short") << QByteArray("{digest}") << "journal, cut drop" << "" << resumed;
        // As a file system without birth times has them written.
        QTest::newRow("journal by change time") << QByteArray("{digest}") << "journal, change time" << "" << resumed;
        QTest::newRow("journal by a change time gone by")
            << QByteArray("{digest}") << "journal, old change time" << "" << QByteArray();
    }
    void stateFile()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, records);
        QFETCH(QString, afterwards);
        QFETCH(QByteArray, range);
        constexpr qint64 kSize = 200000;
        m_server.route(QStringLiteral("/files/one.bin"),
                       HttpFixtureResponse::pattern(kSize).honourRanges().header("ETag", kStateTag));
        m_server.route(QStringLiteral("/files/two.bin"), HttpFixtureResponse::pattern(kSize).honourRanges());
        const QByteArray digest = digestOfSizes({kSize, kSize});
        const QString part = m_folder->filePath("one.bin");
        QVERIFY(writeFile(part, PatternData::bytes(0, kStatePart)));
        before.replace("{digest}", digest);
        if (records == "in version.txt")
            before = vouching(before, m_folder->path(), {"one.bin"});
        if (!before.isNull())
            QVERIFY(writeFile(m_folder->filePath("version.txt"), before));
        const QString recordsFile = m_folder->filePath(kRecords);
        if (records == "vouching")
            QVERIFY(writeFile(recordsFile, vouching(before, m_folder->path(), {"one.bin"})));
        else if (records == "silent")
            QVERIFY(writeFile(recordsFile, digest));
        else if (records == "other sizes")
            QVERIFY(writeFile(recordsFile, vouching("0123", m_folder->path(), {"one.bin"})));
        if (records.startsWith("journal")) {
            Platform::FileIdentity file = Platform::fileIdentity(QFile::encodeName(part).toStdString());
            if (records.contains("change time"))
                file.birth = Platform::FileTime();
            if (records == "journal, old change time")
                --file.change.seconds;
            const std::string validator = records.contains("validator") ? kStateTag.toStdString() : std::string();
            QByteArray journal = digest + '\n';
            if (records == "journal, grown") {
                file.size = kStatePart / 2;
                journal += QByteArray::fromStdString(StateFile::recordLine("one.bin", {file, validator}));
                file.size = kStatePart;
            }
            journal += QByteArray::fromStdString(StateFile::recordLine("one.bin", {file, validator}));
            if (records == "journal, dropped")
                journal += QByteArray::fromStdString(StateFile::droppedLine("one.bin"));
            else if (records == "journal, cut drop")
                journal += QByteArray::fromStdString(StateFile::droppedLine("one.bin")).chopped(1);
            QVERIFY(writeFile(recordsFile, journal));
        }
        if (afterwards == "replaced") {
            // The same bytes in another file.
            QVERIFY(writeFile(part + ".copy", PatternData::bytes(0, kStatePart)));
            QVERIFY(std::rename(QFile::encodeName(part + ".copy").constData(), QFile::encodeName(part).constData()) == 0);
        } else if (afterwards == "cut") {
            QVERIFY(QFile::resize(part, kStatePart / 2));
        } else if (afterwards == "grown") {
            QFile file(part);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(QByteArray(500, 'x')), qint64(500));
        }
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"one.bin", "two.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QList<QByteArray> ranges;
        for (const HttpFixtureRequest &request : m_server.requests("/files/one.bin")) {
            if (request.method == "GET")
                ranges.append(resumedRange(request));
        }
        QCOMPARE(ranges, QList<QByteArray>{range});
        QVERIFY(PatternData::fileMatches(part, kSize));
        QCOMPARE(digestIn(m_folder->path()), digest);
        QCOMPARE(readAll(recordsFile).split('\n').first(), digest);
        QCOMPARE(recordedBytes(m_folder->path(), "one.bin"), kSize);
    }

    // Records only spare a later run bytes, and their names are the
    // downloader's own: whatever lies there is replaced, and a run whose
    // files are complete ends well and leaves records a second run trusts.
    void recordsReplacedWhateverLiesThere_data()
    {
        QTest::addColumn<QString>("inTheWay");
        QTest::newRow("read-only file") << "read-only file";
        QTest::newRow("folder at the name") << "folder";
        QTest::newRow("folder at the temporary's name") << "temporary folder";
        QTest::newRow("folder holding links out") << "folder with links";
    }
    void recordsReplacedWhateverLiesThere()
    {
        QFETCH(QString, inTheWay);
        constexpr qint64 kSize = 200000;
        m_server.route(QStringLiteral("/files/one.bin"), HttpFixtureResponse::pattern(kSize).honourRanges());
        m_server.route(QStringLiteral("/files/two.bin"), HttpFixtureResponse::pattern(kSize).honourRanges());
        const QByteArray job = jobOf({"one.bin", "two.bin"});
        const QString records = m_folder->filePath(kRecords);
        if (inTheWay == "read-only file") {
            // Records of these sizes, which a change of sizes would remove.
            QVERIFY(writeFile(m_folder->filePath("version.txt"), digestOfSizes({kSize, kSize})));
            QVERIFY(writeFile(records, digestOfSizes({kSize, kSize})));
            QVERIFY(QFile::setPermissions(records, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        } else {
            const QString folder = inTheWay == "temporary folder" ? records + ".new" : records;
            QVERIFY(QDir().mkpath(folder + "/inner"));
            QVERIFY(writeFile(folder + "/inner/kept.txt", "x"));
        }
        // Links to what lies outside the working folder: removed, never
        // what they name.
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString preciousFolder = outside.filePath("folder");
        const QString precious = outside.filePath("precious.txt");
        QVERIFY(QDir().mkpath(preciousFolder));
        QVERIFY(writeFile(preciousFolder + "/inside.txt", "kept"));
        QVERIFY(writeFile(precious, "kept"));
        if (inTheWay == "folder with links") {
            QVERIFY(QFile::link(preciousFolder, records + "/inner/folder"));
            QVERIFY(QFile::link(precious, records + "/precious.txt"));
        }

        const Outcome first = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(first.err, QByteArray());
        QVERIFY(QFileInfo(records).isFile());
        QVERIFY(!QFile::exists(records + ".new"));
        QCOMPARE(recordedBytes(m_folder->path(), "one.bin"), kSize);
        QCOMPARE(recordedBytes(m_folder->path(), "two.bin"), kSize);
        QCOMPARE(readAll(precious), QByteArray("kept"));
        QCOMPARE(readAll(preciousFolder + "/inside.txt"), QByteArray("kept"));

        m_server.clearRequests();
        const Outcome second = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(second.exitCode, 0);
        // Each complete file asked for its last bytes again, as a resume does.
        QStringList gets = getsWithRanges(m_server.requests());
        gets.sort();
        QCOMPARE(gets, (QStringList{QStringLiteral("one.bin bytes=%1-").arg(kSize - kOverlap),
                                    QStringLiteral("two.bin bytes=%1-").arg(kSize - kOverlap)}));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("one.bin"), kSize));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("two.bin"), kSize));
    }

    // The records' name no longer leads to the file a run appends to, or
    // that file has another name too: the run writes its records whole
    // anew, and the other name keeps what it held.
    void recordsChangedDuringTheRun_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("removed") << "removed";
        QTest::newRow("given a second name") << "linked";
    }
    void recordsChangedDuringTheRun()
    {
        QFETCH(QString, change);
        constexpr qint64 kSize = 4 << 20;
        const QString target = routePacedGame(kSize, 32 << 10);
        const QString records = m_folder->filePath(kRecords);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString other = elsewhere.filePath("other.txt");
        QProcess run;
        startIn(run, m_folder->path(), {"download"}, jobOf({"game.bin"}));
        QTRY_VERIFY_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin") > 0 && QFileInfo(target).size() >= 1 << 20,
                                 60000);
        if (change == "removed")
            QVERIFY(QFile::remove(records));
        else
            QVERIFY(::link(QFile::encodeName(records).constData(), QFile::encodeName(other).constData()) == 0);
        const QByteArray held = readAll(other);
        QVERIFY(QFileInfo(target).size() < kSize);
        QVERIFY(run.waitForFinished(120000));
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(PatternData::fileMatches(target, kSize));
        QCOMPARE(recordedBytes(m_folder->path(), "game.bin"), kSize);
        QCOMPARE(readAll(other), held);
    }

    // The records of a job of many small files are written as they change,
    // not whole each time: all the writes to them come to a small multiple
    // of their final size.
    void recordsWrittenInProportion()
    {
        constexpr int kFiles = 3000;
        constexpr qint64 kSize = 100;
        constexpr qint64 kMostWrittenPerRecordsByte = 20;
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        QVERIFY2(!strace.isEmpty(), "strace is needed (scripts/install-deps)");
        QStringList names;
        for (int i = 0; i < kFiles; ++i) {
            names.append(QStringLiteral("f%1.bin").arg(i, 4, 10, QLatin1Char('0')));
            m_server.route("/files/" + names.last(), HttpFixtureResponse::pattern(kSize).honourRanges());
        }
        QTemporaryDir traceFolder;
        QVERIFY(traceFolder.isValid());
        const QString traceLog = traceFolder.filePath(QStringLiteral("trace.log"));
        QProcess run;
        withoutLeakCheckUnderTrace(run);
        run.setWorkingDirectory(m_folder->path());
        run.start(strace, traceArguments(traceLog) << "-qq" << kProgram << "download");
        QVERIFY(run.waitForStarted());
        run.write(jobOf(names));
        run.closeWriteChannel();
        QVERIFY(run.waitForFinished(600000));
        QCOMPARE(run.exitCode(), 0);
        for (const QString &name : {names.first(), names.last()})
            QVERIFY(PatternData::fileMatches(m_folder->filePath(name), kSize));
        QCOMPARE(recordedBytes(m_folder->path(), names.first()), kSize);
        const qint64 finalSize = QFileInfo(m_folder->filePath(kRecords)).size();
        const qint64 written = recordsBytesWritten(traceLog);
        qInfo("%lld bytes written for records of %lld", written, finalSize);
        QVERIFY2(finalSize > 0 && written <= kMostWrittenPerRecordsByte * finalSize,
                 qPrintable(QStringLiteral("%1 bytes written for records of %2").arg(written).arg(finalSize)));
    }

    // While no byte arrives, the records stay as they are: a stalled
    // transfer, and the end on request after it, write nothing.
    void quietTransferWritesNoRecords()
    {
        constexpr qint64 kSize = 1 << 20;
        constexpr qint64 kStall = 64 << 10;
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        QVERIFY2(!strace.isEmpty(), "strace is needed (scripts/install-deps)");
        m_server.route(QStringLiteral("/files/game.bin"), HttpFixtureResponse::pattern(kSize).stallAfter(kStall));
        QProcess run;
        withoutLeakCheckUnderTrace(run);
        startIn(run, m_folder->path(), {"download"}, jobOf({"game.bin"}));
        QTRY_COMPARE_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin"), kStall, 60000);

        QTemporaryDir traceFolder;
        QVERIFY(traceFolder.isValid());
        const QString traceLog = traceFolder.filePath(QStringLiteral("trace.log"));
        QProcess trace;
        trace.start(strace, QStringList{"-p", QString::number(run.processId())} + traceArguments(traceLog));
        QVERIFY(trace.waitForStarted());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += trace.readAllStandardError()).contains("attached")
                                     || trace.state() == QProcess::NotRunning,
                                 60000);
        QCOMPARE(trace.state(), QProcess::Running);
        // Nothing happens to wait for: a dozen record intervals without a
        // byte pass.
        QTest::qWait(3000);
        QCOMPARE(::kill(pid_t(run.processId()), SIGTERM), 0);
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitCode(), 128 + SIGTERM);
        QVERIFY(trace.waitForFinished(60000));
        QCOMPARE(recordsBytesWritten(traceLog), qint64(0));
        QCOMPARE(recordedBytes(m_folder->path(), "game.bin"), kStall);
    }

    // A file removed and made anew while the downloader is down may get the
    // inode number of the one recorded (ext4 hands it on): it is told apart
    // by its birth, and fetched from its first byte.
    void fileMadeAnewIsNotResumed()
    {
        constexpr qint64 kSize = 1 << 20;
        constexpr qint64 kStall = 64 << 10;
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        m_server.route(QStringLiteral("/files/game.bin"), [stalled](const HttpFixtureRequest &request) {
            if (request.method == "GET" && !stalled->exchange(true))
                return HttpFixtureResponse::pattern(kSize).stallAfter(kStall);
            return HttpFixtureResponse::pattern(kSize).honourRanges();
        });
        const QByteArray job = jobOf({"game.bin"});
        const QString target = m_folder->filePath("game.bin");
        QProcess first;
        startIn(first, m_folder->path(), {"download"}, job);
        QTRY_COMPARE_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin"), kStall, 60000);
        QCOMPARE(::kill(pid_t(first.processId()), SIGTERM), 0);
        QVERIFY(first.waitForFinished(60000));
        const QByteArray encoded = QFile::encodeName(target);
        const unsigned long long inode = Platform::fileIdentity(encoded.toStdString()).inode;
        // Made anew until the file system hands the inode number on; a
        // file that got another number keeps it, so that the next one is
        // another try.
        // Other bytes, but its last one the same: a resume would take them.
        const QByteArray other = QByteArray(1000, 'n') + PatternData::bytes(1000, kStall - 1000);
        QVERIFY(std::remove(encoded.constData()) == 0);
        bool sameNumber = false;
        QTemporaryDir spares(m_folder->filePath("spares"));
        QVERIFY(spares.isValid());
        for (int attempt = 0; attempt < 2000 && !sameNumber; ++attempt) {
            QVERIFY(writeFile(target, QByteArray()));
            sameNumber = Platform::fileIdentity(encoded.toStdString()).inode == inode;
            if (!sameNumber)
                QVERIFY(QFile::rename(target, spares.filePath(QString::number(attempt))));
        }
        if (!sameNumber)
            QSKIP("this file system gives a new file another inode number");
        QVERIFY(writeFile(target, other));

        m_server.clearRequests();
        const Outcome second = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(getsWithRanges(m_server.requests()), QStringList{QStringLiteral("game.bin ")});
        QVERIFY(PatternData::fileMatches(target, kSize));
    }

    // A run killed mid-file, then a new build of the same length at the same
    // address, its bytes in the 2000 before the cut others, the byte at the
    // cut the same: the next run delivers the new build byte for byte, never
    // the old part with the new rest. The ETag or Last-Modified recorded
    // with the part tells the change in the probe (the part goes before any
    // transfer), or, sent as If-Range, at the transfer when the build changed
    // after the probe (the whole new build comes; on a connection kept from
    // the file before, whose whole answers may be unasked ones, it is asked
    // for again on a fresh one); without either, the last
    // 4 KiB held, asked for again, differ. A part of the same file goes on
    // from its last byte with a validator (a date's blanks kept in the
    // record), 4 KiB before it without. (A change confined to the bytes
    // before those 4 KiB, on a server without validators, is not seen: no
    // check can see it, and no row pretends otherwise.)
    void newBuildBetweenRuns_data()
    {
        QTest::addColumn<QByteArray>("field"); // the validator's header; empty for none
        QTest::addColumn<bool>("newBuild");
        QTest::addColumn<bool>("afterTheProbe"); // the probes still tell the old build
        QTest::addColumn<bool>("afterAnotherFile"); // its transfer goes on a kept connection
        QTest::addColumn<QStringList>("gets");   // the second run's, "<Range> <If-Range>"
        const QString held = QString::number(kBuildHeld - 1);
        const QString heldWithoutValidator = QString::number(kBuildHeld - kOverlap);
        const QString withTag = "bytes=" + held + "- " + QString::fromLatin1(kFirstTag);
        QTest::newRow("ETag, same file") << QByteArray("ETag") << false << false << false << QStringList{withTag};
        QTest::newRow("Last-Modified, same file")
            << QByteArray("Last-Modified") << false << false << false
            << QStringList{"bytes=" + held + "- " + QString::fromLatin1(kFirstDate)};
        QTest::newRow("no validator, same file") << QByteArray() << false << false << false
                                                 << QStringList{"bytes=" + heldWithoutValidator + '-'};
        // The part's validator goes out as If-Range, and the new build comes whole.
        QTest::newRow("ETag changed, same length") << QByteArray("ETag") << true << false << false
                                                   << QStringList{withTag};
        QTest::newRow("Last-Modified only, changed, same length")
            << QByteArray("Last-Modified") << true << false << false
            << QStringList{"bytes=" + held + "- " + QString::fromLatin1(kFirstDate)};
        QTest::newRow("ETag changed after the probe") << QByteArray("ETag") << true << true << false
                                                      << QStringList{withTag};
        QTest::newRow("ETag changed after the probe, on a kept connection")
            << QByteArray("ETag") << true << true << true << QStringList{withTag, withTag};
        QTest::newRow("no validator, changed up to the cut")
            << QByteArray() << true << false << false << QStringList{"bytes=" + heldWithoutValidator + '-', QString()};
    }
    void newBuildBetweenRuns()
    {
        QFETCH(QByteArray, field);
        QFETCH(bool, newBuild);
        QFETCH(bool, afterTheProbe);
        QFETCH(bool, afterAnotherFile);
        QFETCH(QStringList, gets);
        constexpr qint64 kSize = 1 << 20;
        const QByteArray oldBuild = PatternData::bytes(0, kSize);
        QByteArray served = oldBuild;
        if (newBuild) {
            for (qint64 at = kBuildHeld - 2000; at < kBuildHeld - 1; ++at)
                served[int(at)] = char(served[int(at)] ^ 0xff);
        }
        auto secondRun = std::make_shared<std::atomic<bool>>(false);
        m_server.route(QStringLiteral("/files/game.bin"), [=](const HttpFixtureRequest &request) {
            const bool newer = *secondRun && newBuild && !(afterTheProbe && request.method == "HEAD");
            HttpFixtureResponse answer = HttpFixtureResponse::ok(newer ? served : oldBuild).honourRanges();
            if (field == "ETag")
                answer.header(field, newer ? kSecondTag : kFirstTag);
            else if (!field.isEmpty())
                answer.header(field, newer ? kSecondDate : kFirstDate);
            if (!*secondRun && request.method == "GET")
                answer.stallAfter(kBuildHeld);
            return answer;
        });
        m_server.route(QStringLiteral("/files/before.bin"), HttpFixtureResponse::pattern(kBuildHeld).honourRanges());
        // The last file of a job is fetched first.
        const QByteArray job = jobOf(afterAnotherFile ? QStringList{"game.bin", "before.bin"} : QStringList{"game.bin"});
        const QString target = m_folder->filePath("game.bin");
        QProcess first;
        startIn(first, m_folder->path(), {"download"}, job);
        QTRY_COMPARE_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin"), kBuildHeld, 60000);
        first.kill();
        QVERIFY(first.waitForFinished());

        *secondRun = true;
        m_server.clearRequests();
        QCOMPARE(runIn(m_folder->path(), {"download"}, job).exitCode, 0);
        QVERIFY(readAll(target) == served);
        QStringList asked;
        for (const HttpFixtureRequest &request : m_server.requests(QStringLiteral("/files/game.bin"))) {
            if (request.method == "GET")
                asked.append(QString::fromLatin1(request.header("Range") + ' ' + request.header("If-Range")).trimmed());
        }
        QCOMPARE(asked, gets);
    }

    // Runs killed one after another right after the first bytes of their
    // resumed transfer: each has recorded them, so each goes on from where
    // the one before got. So too when a file fetched before it in the run
    // has just written records: the resumed file's first new bytes are
    // recorded at once all the same, not at the next interval.
    void killedEarlyInResumedTransfers_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("pieceMs");
        QTest::addColumn<bool>("fileBefore"); // fetched anew before it in each run
        QTest::newRow("the run's first file") << qint64(4 << 20) << 100 << false;
        QTest::newRow("after a file just recorded") << qint64(1 << 20) << 60 << true;
    }
    void killedEarlyInResumedTransfers()
    {
        QFETCH(qint64, size);
        QFETCH(int, pieceMs);
        QFETCH(bool, fileBefore);
        constexpr int kRuns = 4;
        // The third piece comes before a record interval has passed since
        // the first, or since the file before it was recorded.
        constexpr qint64 kPiece = 8 << 10;
        constexpr qint64 kBeforeSize = 2 * kPiece;
        m_server.route(QStringLiteral("/files/game.bin"),
                       HttpFixtureResponse::pattern(size).honourRanges().pace(kPiece, pieceMs));
        m_server.route(QStringLiteral("/files/before.bin"),
                       HttpFixtureResponse::pattern(kBeforeSize).honourRanges().pace(kPiece, 80));
        // The last file of a job is fetched first.
        const QByteArray job = jobOf(fileBefore ? QStringList{"game.bin", "before.bin"} : QStringList{"game.bin"});
        const QString target = m_folder->filePath("game.bin");
        qint64 resumedFrom = 0;
        for (int i = 0; i <= kRuns; ++i) {
            // The bytes after the record go in any case: gone before the
            // run, they cannot pass for its new ones.
            if (i > 0) {
                QVERIFY(QFile::resize(target, resumedFrom));
                QVERIFY(!fileBefore || QFile::remove(m_folder->filePath("before.bin")));
            }
            QProcess run;
            startIn(run, m_folder->path(), {"download"}, job);
            // Killed once a third piece is written: the first piece's bytes
            // are recorded at the second at the latest, a piece before, and
            // the record interval has not passed yet.
            if (i == 0)
                QTRY_VERIFY_WITH_TIMEOUT(recordedBytes(m_folder->path(), "game.bin") > 0, 60000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() > resumedFrom + 2 * kPiece, 60000);
            run.kill();
            QVERIFY(run.waitForFinished());
            const qint64 recorded = recordedBytes(m_folder->path(), "game.bin");
            QVERIFY2(recorded > resumedFrom, qPrintable(QStringLiteral("run %1: recorded %2, resumed from %3")
                                                            .arg(i).arg(recorded).arg(resumedFrom)));
            resumedFrom = recorded;
        }
        m_server.clearRequests();
        QCOMPARE(runIn(m_folder->path(), {"download"}, job).exitCode, 0);
        const QStringList before = fileBefore ? QStringList{QStringLiteral("before.bin bytes=%1-").arg(kBeforeSize - kOverlap)}
                                              : QStringList();
        QCOMPARE(getsWithRanges(m_server.requests()),
                 before + QStringList{QStringLiteral("game.bin bytes=%1-").arg(resumedFrom - kOverlap)});
        QVERIFY(PatternData::fileMatches(target, size));
    }

    // A link planted in place of a target or of the state file, pointing at
    // another file of the user's: that file stays as it was. A target that
    // is a link cannot be opened (the state says resume, so it is not
    // dropped); a state file that is a link is no state and is never
    // written through, whether the probes tell the sizes (the files are
    // dropped) or only the transfers do: the new state replaces the link.
    void linkInPlaceOfAFile_data()
    {
        QTest::addColumn<QString>("linked");
        QTest::addColumn<bool>("probesFail");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message"); // of the failure line
        QTest::newRow("target, resuming")
            << "a.bin" << false << 1 << QByteArray("Failed download: a.bin: Failed to open file 'a.bin': a link");
        QTest::newRow("state file, sizes from the probes") << "version.txt" << false << 0 << QByteArray();
        QTest::newRow("state file, sizes from the transfers") << "version.txt" << true << 0 << QByteArray();
        QTest::newRow("records, sizes from the probes") << kRecords << false << 0 << QByteArray();
    }
    void linkInPlaceOfAFile()
    {
        QFETCH(QString, linked);
        QFETCH(bool, probesFail);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        constexpr qint64 kSize = 200000;
        m_server.route(QStringLiteral("/files/a.bin"), patternWithProbes(kSize, probesFail));
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString precious = outside.filePath(QStringLiteral("precious.txt"));
        const QByteArray kept(1000, 'u');
        QVERIFY(writeFile(precious, kept));
        if (linked != QLatin1String("version.txt"))
            QVERIFY(writeFile(m_folder->filePath("version.txt"), digestOfSizes({kSize})));
        QVERIFY(QFile::link(precious, m_folder->filePath(linked)));

        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"a.bin"}));
        QCOMPARE(outcome.exitCode, exitCode);
        QCOMPARE(readAll(precious), kept);
        if (exitCode != 0)
            QCOMPARE(failureMessage(outcome.err), message);
        if (exitCode == 0) {
            QVERIFY(PatternData::fileMatches(m_folder->filePath("a.bin"), kSize));
            QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize}));
        }
    }

    // Another program cuts the file short, replaces it or gives it a second
    // name while it downloads: the run never ends with other bytes. The start
    // fails and the file comes again from nothing, into a file of its own.
    void targetChangedWhileDownloading_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("cut short") << "cut";
        QTest::newRow("replaced") << "replaced";
        QTest::newRow("given a second name") << "linked";
    }
    void targetChangedWhileDownloading()
    {
        QFETCH(QString, change);
        // Paced so that the change comes seconds before the end, however
        // busy the machine.
        constexpr qint64 kSize = 4 << 20;
        const QString target = routePacedGame(kSize, 32 << 10);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString other = elsewhere.filePath("other.bin");
        QProcess run;
        startIn(run, m_folder->path(), {"download"}, jobOf({"game.bin"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() >= 1 << 20, 60000);
        if (change == "cut") {
            QVERIFY(QFile::resize(target, 1 << 19));
        } else if (change == "replaced") {
            QVERIFY(writeFile(other, QByteArray(1 << 20, 'r')));
            QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(target).constData()) == 0);
        } else {
            QVERIFY(::link(QFile::encodeName(target).constData(), QFile::encodeName(other).constData()) == 0);
        }
        QVERIFY(QFileInfo(target).size() < kSize);
        QVERIFY(run.waitForFinished(120000));
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(PatternData::fileMatches(target, kSize));
        QCOMPARE(recordedBytes(m_folder->path(), "game.bin"), kSize);
        // Fetched again from its first byte.
        QCOMPARE(getsWithRanges(m_server.requests()).last(), QStringLiteral("game.bin "));
        if (change == "linked") {
            const Platform::FileIdentity kept = Platform::fileIdentity(QFile::encodeName(other).toStdString());
            QVERIFY(!kept.sameFile(Platform::fileIdentity(QFile::encodeName(target).toStdString())));
            QVERIFY(kept.size < kSize);
        }
    }

    // A state that cannot be written (a folder the run cannot remove in place
    // of its temporary) does not stop the transfers: the download goes on and
    // the next write records it. Only "version.txt" of the complete job is
    // the run's result: a failure to write it ends the run with its reason,
    // the files it fetched left on disk. The records are the downloader's
    // own: whatever lies at their temporary's name is removed.
    void unwritableState_data()
    {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<bool>("writableBeforeTheEnd");
        QTest::newRow("state file until mid-transfer") << "version.txt" << true;
        QTest::newRow("state file to the end") << "version.txt" << false;
        QTest::newRow("records until mid-transfer") << kRecords << true;
        QTest::newRow("records to the end") << kRecords << false;
    }
    void unwritableState()
    {
        QFETCH(QString, blocked);
        QFETCH(bool, writableBeforeTheEnd);
        // Paced so that the state is due more than once before the folder
        // goes, and the end comes seconds after it, however busy the machine.
        constexpr qint64 kSize = 4 << 20;
        const QString target = routePacedGame(kSize, 16 << 10);
        const QString blocker = m_folder->filePath(blocked + ".new");
        QVERIFY(QDir().mkpath(blocker + "/kept"));
        QProcess run;
        startIn(run, m_folder->path(), {"download"}, jobOf({"game.bin"}));
        if (writableBeforeTheEnd) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() >= 2 << 20, 60000);
            QVERIFY(QDir(blocker).removeRecursively());
            QVERIFY(QFileInfo(target).size() < kSize);
        }
        QVERIFY(run.waitForFinished(120000));
        QVERIFY(PatternData::fileMatches(target, kSize));
        if (writableBeforeTheEnd || blocked == kRecords) {
            QCOMPARE(run.exitCode(), 0);
            QCOMPARE(run.readAllStandardError(), QByteArray());
            QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize}));
            QCOMPARE(recordedBytes(m_folder->path(), "game.bin"), kSize);
            QVERIFY(!QFile::exists(blocker));
        } else {
            QCOMPARE(run.exitCode(), 1);
            QCOMPARE(failureMessage(run.readAllStandardError()), "Failed to write to file '" + blocked.toUtf8() + "'");
            // Never "version.txt" without the records beside it.
            QVERIFY(!QFile::exists(m_folder->filePath("version.txt")));
            QCOMPARE(QFile::exists(m_folder->filePath(kRecords)), blocked != kRecords);
        }
    }

    // A target or state file that has a second name, another file of the
    // user's: that file keeps its bytes, the run makes files of its own and
    // ends with the download whole, whether the state vouches for the
    // target's bytes or not.
    void secondName_data()
    {
        QTest::addColumn<QString>("linked");
        QTest::addColumn<bool>("vouched");
        QTest::addColumn<bool>("probesFail"); // the state then written once the transfer tells the size
        QTest::newRow("target, recorded as written") << "a.bin" << true << false;
        QTest::newRow("target, not recorded") << "a.bin" << false << false;
        QTest::newRow("state file, sizes from the transfers") << "version.txt" << false << true;
        QTest::newRow("records, sizes from the transfers") << kRecords << false << true;
    }
    void secondName()
    {
        QFETCH(QString, linked);
        QFETCH(bool, vouched);
        QFETCH(bool, probesFail);
        constexpr qint64 kSize = 1 << 20;
        m_server.route(QStringLiteral("/files/a.bin"), patternWithProbes(kSize, probesFail));
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString precious = outside.filePath(QStringLiteral("precious.bin"));
        // The user's file begins as the download does: a resume would pass
        // its overlap byte.
        const QByteArray kept = PatternData::bytes(0, 19000);
        QVERIFY(writeFile(precious, kept));
        QVERIFY(::link(QFile::encodeName(precious).constData(),
                       QFile::encodeName(m_folder->filePath(linked)).constData()) == 0);
        if (linked == "a.bin") {
            const QByteArray digest = digestOfSizes({kSize});
            QVERIFY(writeState(m_folder->path(), digest, vouched ? QStringList{"a.bin"} : QStringList()));
        }

        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"a.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(readAll(precious), kept);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("a.bin"), kSize));
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize}));
    }

    // A server that sends another answer (of f1.bin's bytes) a moment after
    // answering a HEAD: no transfer takes it for its own, every file holds
    // its own bytes, whether the stray answer has the files' length (only
    // the bytes differ) or another (a probe that took it learnt a wrong
    // size). Once seen, the host's probes keep no connection: wrong sizes do
    // not make the files start again and again.
    void unrequestedAnswerAfterAProbe_data()
    {
        QTest::addColumn<int>("strayLength");
        QTest::newRow("same length as the files") << 30000;
        QTest::newRow("another length") << 45000;
    }
    void unrequestedAnswerAfterAProbe()
    {
        QFETCH(int, strayLength);
        constexpr int kSize = 30000;
        const QStringList names{"f1.bin", "f2.bin", "f3.bin", "f4.bin"};
        const QByteArray stray = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(strayLength)
                                 + "\r\n\r\n" + QByteArray(strayLength, '1');
        for (int i = 0; i < names.size(); ++i) {
            const QByteArray body(kSize, char('1' + i));
            m_server.route("/files/" + names[i], [body, stray](const HttpFixtureRequest &request) {
                HttpFixtureResponse answer = HttpFixtureResponse::ok(body);
                if (request.method == "HEAD")
                    answer.unrequestedAfter(stray, 50);
                return answer;
            });
        }
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf(names));
        QCOMPARE(outcome.exitCode, 0);
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(readAll(m_folder->filePath(names[i])), QByteArray(kSize, char('1' + i)));
        QVERIFY2(getCount(m_server.requests()) <= 2 * names.size(),
                 qPrintable(QString::number(getCount(m_server.requests()))));
    }

    // A server that sends another answer (another file's bytes) a moment
    // after answering a GET, the next GET of the job meanwhile on its way:
    // no file holds another file's bytes, whether the stray answer has the
    // files' length or is shorter, and however late it comes. On the kept
    // transfer connection, bytes after a transfer's body send it again on a
    // fresh connection, and bytes that come while it is idle close it.
    void unrequestedAnswerAfterATransfer_data()
    {
        QTest::addColumn<int>("strayLength");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("same length, at once") << 16384 << 0;
        QTest::newRow("same length, 20 ms") << 16384 << 20;
        QTest::newRow("same length, 300 ms") << 16384 << 300;
        QTest::newRow("same length, 1000 ms") << 16384 << 1000;
        QTest::newRow("shorter, 20 ms") << 8000 << 20;
        QTest::newRow("shorter, 1000 ms") << 8000 << 1000;
    }
    void unrequestedAnswerAfterATransfer()
    {
        QFETCH(int, strayLength);
        QFETCH(int, delayMs);
        constexpr int kSize = 16384;
        const QStringList names{"f1.bin", "f2.bin", "f3.bin"};
        const QByteArray stray = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(strayLength)
                                 + "\r\n\r\n" + QByteArray(strayLength, 'x');
        for (int i = 0; i < names.size(); ++i) {
            const QByteArray body(kSize, char('1' + i));
            m_server.route("/files/" + names[i], [body, stray, delayMs](const HttpFixtureRequest &request) {
                HttpFixtureResponse answer = HttpFixtureResponse::ok(body);
                if (request.method == "GET")
                    answer.unrequestedAfter(stray, delayMs);
                return answer;
            });
        }
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf(names));
        QCOMPARE(outcome.exitCode, 0);
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(readAll(m_folder->filePath(names[i])), QByteArray(kSize, char('1' + i)));
    }

    // A server that caps the ranges it answers (every transfer on a kept
    // connection asks for one): the total its Content-Range tells is the
    // file's size, whether a probe told it or not, and the run resumes after
    // each capped answer until the file is whole; it never ends with a
    // prefix. A total other than the probed size fails the starts, even
    // where the answer holds as many bytes as probed.
    void cappedRanges_data()
    {
        QTest::addColumn<qint64>("probedSize"); // 0: the size probe fails
        QTest::addColumn<qint64>("total");      // what Content-Range tells
        QTest::addColumn<qint64>("cap");        // the most bytes of an answer
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no size probed") << qint64(0) << qint64(50000) << qint64(16384) << 0;
        QTest::newRow("size probed") << qint64(50000) << qint64(50000) << qint64(16384) << 0;
        QTest::newRow("probed bytes of a larger total") << qint64(50000) << qint64(60000) << qint64(50000) << 1;
    }
    void cappedRanges()
    {
        QFETCH(qint64, probedSize);
        QFETCH(qint64, total);
        QFETCH(qint64, cap);
        QFETCH(int, exitCode);
        m_server.route(QStringLiteral("/files/first.bin"), HttpFixtureResponse::pattern(1000).honourRanges());
        m_server.route(QStringLiteral("/files/capped.bin"), [probedSize, total, cap](const HttpFixtureRequest &request) {
            if (request.method == "HEAD")
                return probedSize == 0 ? HttpFixtureResponse::status(500, "busy")
                                       : HttpFixtureResponse::pattern(probedSize);
            const QByteArray range = request.header("Range");
            if (!range.startsWith("bytes=") || !range.endsWith('-'))
                return HttpFixtureResponse::pattern(total);
            const qint64 first = range.mid(6, range.size() - 7).toLongLong();
            const qint64 length = qMin(cap, total - first);
            return HttpFixtureResponse::status(206, PatternData::bytes(first, length))
                .header("Content-Range", QStringLiteral("bytes %1-%2/%3")
                                             .arg(first).arg(first + length - 1).arg(total).toLatin1());
        });
        // The last file of a job is fetched first: the capped one goes on
        // its kept connection.
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"capped.bin", "first.bin"}));
        QCOMPARE(outcome.exitCode, exitCode);
        if (exitCode != 0) {
            QCOMPARE(failureMessage(outcome.err), "Failed download: capped.bin: an answer of " + QByteArray::number(total)
                                                      + " bytes for a file of " + QByteArray::number(probedSize) + " bytes");
            return;
        }
        QVERIFY(PatternData::fileMatches(m_folder->filePath("capped.bin"), total));
        // Each start resumes at the last 4 KiB held, asked for again.
        QCOMPARE(getsWithRanges(m_server.requests()).filter(QStringLiteral("capped.bin")),
                 (QStringList{"capped.bin ", QStringLiteral("capped.bin bytes=%1-").arg(cap - kOverlap),
                              QStringLiteral("capped.bin bytes=%1-").arg(2 * (cap - kOverlap)),
                              QStringLiteral("capped.bin bytes=%1-").arg(3 * (cap - kOverlap))}));
    }

    // A transfer whose answer is shorter than the size its probe announced
    // (a server that answers GET with other bytes than HEAD tells of) is no
    // complete file: its starts fail and the run ends with the reason.
    void transferShorterThanProbed()
    {
        m_server.route(QStringLiteral("/files/f.bin"), [](const HttpFixtureRequest &request) {
            return HttpFixtureResponse::ok(QByteArray(request.method == "GET" ? 8000 : 16384, 'f'));
        });
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"f.bin"}));
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(failureMessage(outcome.err),
                 QByteArray("Failed download: f.bin: an answer of 8000 bytes for a file of 16384 bytes"));
        QCOMPARE(getCount(m_server.requests()), 3);
        QCOMPARE(recordedBytes(m_folder->path(), "f.bin"), qint64(-1));
    }

    // A server that announces 100 bytes more than it sends and closes the
    // kept connection there, whether it honours the ranges asked for, sends
    // the whole answer again or answers a range from byte 0 (the part held
    // then goes, and the file comes again from its start): starts that bring
    // no new byte count, and the run ends with the reason in bounded time,
    // the bytes fetched kept for a later run.
    void closedBeforeTheAnnouncedLength_data()
    {
        QTest::addColumn<QString>("ranges");
        QTest::addColumn<int>("gets");
        QTest::newRow("ranges honoured") << "honoured" << 4;
        QTest::newRow("ranges ignored") << "ignored" << 4;
        QTest::newRow("ranges answered from byte 0") << "from 0" << 5;
    }
    void closedBeforeTheAnnouncedLength()
    {
        QFETCH(QString, ranges);
        QFETCH(int, gets);
        constexpr qint64 kSent = 16384;
        constexpr qint64 kAnnounced = kSent + 100;
        m_server.route(QStringLiteral("/files/short.bin"), [ranges](const HttpFixtureRequest &request) {
            const auto range = TestSupport::HttpByteRange::parse(request.header("Range"), kAnnounced);
            if (ranges == "from 0" && range.valid)
                return HttpFixtureResponse::status(206, PatternData::bytes(0, kAnnounced))
                    .header("Content-Range", "bytes 0-16483/16484")
                    .closeAfter(kSent);
            const qint64 from = ranges == "honoured" && range.valid ? range.first : 0;
            return HttpFixtureResponse::pattern(kAnnounced)
                .honourRanges(ranges == "honoured")
                .closeAfter(std::max<qint64>(kSent - from, 0));
        });
        m_server.route(QStringLiteral("/files/next.bin"), HttpFixtureResponse::pattern(5000).honourRanges());
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"next.bin", "short.bin"}));
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(failureMessage(outcome.err),
                 QByteArray("Failed download: short.bin: the answer ended after 16384 of 16484 bytes"));
        QCOMPARE(getCount(m_server.requests("/files/short.bin")), gets);
        QCOMPARE(readAll(m_folder->filePath("short.bin")), PatternData::bytes(0, kSent));
        QCOMPARE(recordedBytes(m_folder->path(), "short.bin"), kSent);
    }

    // A file that fails every start: three starts, then "Failed download";
    // the file finished before it stays.
    void threeStarts()
    {
        m_server.route(QStringLiteral("/files/done.bin"), HttpFixtureResponse::pattern(5000).honourRanges());
        m_server.route(QStringLiteral("/files/gone.bin"), HttpFixtureResponse::status(404, "gone"));
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"gone.bin", "done.bin"}));
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(failureMessage(outcome.err), QByteArray("Failed download: gone.bin: answer status 404"));
        QCOMPARE(getCount(m_server.requests("/files/gone.bin")), 3);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("done.bin"), 5000));
        QVERIFY(!QFile::exists(m_folder->filePath("gone.bin")));
    }

    // A size probe that fails between two files keeps the size known: the
    // finished file is not fetched again. Probes that all fail leave a total
    // of 0 that stays a number; the state file then holds the sizes the
    // transfers gave.
    void failedProbes_data()
    {
        QTest::addColumn<bool>("everyProbeFails");
        QTest::newRow("one probe fails") << false;
        QTest::newRow("every probe fails") << true;
    }
    void failedProbes()
    {
        QFETCH(bool, everyProbeFails);
        constexpr qint64 kSize = 300000;
        auto heads = std::make_shared<std::atomic<int>>(0);
        m_server.route(QStringLiteral("/files/first.bin"), [heads, everyProbeFails](const HttpFixtureRequest &request) {
            if (request.method == "HEAD" && (everyProbeFails || ++*heads == 2))
                return HttpFixtureResponse::status(500, "busy");
            return HttpFixtureResponse::pattern(kSize).honourRanges();
        });
        m_server.route(QStringLiteral("/files/second.bin"), [everyProbeFails](const HttpFixtureRequest &request) {
            if (request.method == "HEAD" && everyProbeFails)
                return HttpFixtureResponse::status(500, "busy");
            return HttpFixtureResponse::pattern(kSize).honourRanges();
        });
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"first.bin", "second.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(getCount(m_server.requests("/files/second.bin")), 1);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("first.bin"), kSize));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("second.bin"), kSize));
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize, kSize}));
        for (const QByteArray &line : outcome.out.split('\n')) {
            if (line.startsWith("##total_progress") && everyProbeFails)
                QCOMPARE(line, QByteArray("##total_progress 0^^"));
        }
    }

    // A retry while the server cannot be reached, or answers with an error,
    // keeps every file held and the state file; once the server is back the
    // partial file resumes from its bytes and ends byte-identical.
    void keepsFilesWhileTheServerFails_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("server gone") << "gone" << QByteArray("Connection refused");
        QTest::newRow("every answer an error") << "error" << QByteArray("answer status 503");
        QTest::newRow("transfers answered with an error") << "transfer error" << QByteArray("answer status 503");
    }
    void keepsFilesWhileTheServerFails()
    {
        QFETCH(QString, failure);
        QFETCH(QByteArray, reason);
        constexpr qint64 kSize = 300000;
        constexpr qint64 kHeld = 120000;
        auto failing = std::make_shared<std::atomic<bool>>(true);
        const auto answer = [failing, failure](const HttpFixtureRequest &request) {
            if (*failing && (failure == "error" || request.method == "GET"))
                return HttpFixtureResponse::status(503, "busy");
            return HttpFixtureResponse::pattern(kSize).honourRanges();
        };
        m_server.route(QStringLiteral("/files/whole.bin"), answer);
        m_server.route(QStringLiteral("/files/part.bin"), answer);
        const QByteArray job = jobOf({"whole.bin", "part.bin"});
        const QString part = m_folder->filePath("part.bin");
        QVERIFY(writeFile(m_folder->filePath("whole.bin"), PatternData::bytes(0, kSize)));
        QVERIFY(writeFile(part, PatternData::bytes(0, kHeld)));
        const QByteArray state = digestOfSizes({kSize, kSize});
        QVERIFY(writeState(m_folder->path(), state, {"part.bin", "whole.bin"}));

        if (failure == "gone")
            m_server.close();
        const Outcome retried = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(retried.exitCode, 1);
        QCOMPARE(failureMessage(retried.err), "Failed download: part.bin: " + reason);
        QCOMPARE(readAll(part), PatternData::bytes(0, kHeld));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("whole.bin"), kSize));
        QCOMPARE(digestIn(m_folder->path()), state);
        QCOMPARE(recordedBytes(m_folder->path(), "part.bin"), kHeld);

        *failing = false;
        if (failure == "gone")
            QVERIFY(m_server.reopen());
        m_server.clearRequests();
        const Outcome back = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(back.exitCode, 0);
        QCOMPARE(getsWithRanges(m_server.requests()),
                 (QStringList{QStringLiteral("part.bin bytes=%1-").arg(kHeld - kOverlap),
                              QStringLiteral("whole.bin bytes=%1-").arg(kSize - kOverlap)}));
        QVERIFY(PatternData::fileMatches(part, kSize));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("whole.bin"), kSize));
        QCOMPARE(digestIn(m_folder->path()), state);
    }

    // A resumed file whose server answers the range with a partial answer
    // of the right length but the bytes from 0 ends byte-identical: the
    // bytes asked for again differ, so the part held goes and the file comes
    // whole.
    void lyingPartialAnswer()
    {
        constexpr qint64 kSize = 100000;
        constexpr qint64 kHeld = 50000;
        constexpr qint64 kFirst = kHeld - kOverlap;
        m_server.route(QStringLiteral("/files/lied.bin"), [](const HttpFixtureRequest &request) {
            if (request.method == "GET" && request.hasHeader("Range"))
                return HttpFixtureResponse::status(206, PatternData::bytes(0, kSize - kFirst))
                    .header("Content-Range", "bytes " + QByteArray::number(kFirst) + "-99999/100000");
            return HttpFixtureResponse::pattern(kSize);
        });
        const QString target = m_folder->filePath("lied.bin");
        QVERIFY(writeFile(target, PatternData::bytes(0, kHeld)));
        QVERIFY(writeState(m_folder->path(), digestOfSizes({kSize}), {"lied.bin"}));
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"lied.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(PatternData::fileMatches(target, kSize));
        QList<QByteArray> ranges;
        for (const HttpFixtureRequest &request : m_server.requests()) {
            if (request.method == "GET")
                ranges.append(request.header("Range"));
        }
        QCOMPARE(ranges, (QList<QByteArray>{"bytes=" + QByteArray::number(kFirst) + '-', QByteArray()}));
    }

    // A size probe answered with a partial answer and a closed connection
    // ends: the probe gives no size, the transfer goes on.
    void probeAnsweredPartially()
    {
        constexpr qint64 kSize = 5000;
        m_server.route(QStringLiteral("/files/part.bin"), [](const HttpFixtureRequest &request) {
            if (request.method == "HEAD")
                return HttpFixtureResponse::status(206, PatternData::bytes(0, kSize))
                    .header("Content-Range", "bytes 0-4999/5000");
            return HttpFixtureResponse::pattern(kSize);
        });
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"part.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("part.bin"), kSize));
    }

    // A server that falls silent or trickles fails each request at its limit
    // (shortened here: 1 s for the head, 1 KiB in 1 s for the body), however
    // it paces its bytes: the bounded starts, then exit code 1. A steady
    // 100 KiB/s runs past both limits to its end.
    void hostileServer_data()
    {
        QTest::addColumn<HttpFixtureResponse>("answer");
        QTest::addColumn<bool>("secure"); // to a listener that never answers TLS
        QTest::addColumn<bool>("partKept");
        QTest::addColumn<int>("gets"); // -1: not counted
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("reason"); // of the failure line
        const QByteArray noHead("no complete answer head within the time limit");
        const QByteArray slowBody("the answer's body came slower than the lowest rate");
        QTest::newRow("no answer") << HttpFixtureResponse::pattern(5000).delay(600000) << false << false << 3 << 1
                                   << noHead;
        QTest::newRow("head one byte a second") << HttpFixtureResponse::pattern(5000).paceHead(1, 1000) << false
                                                << false << -1 << 1 << noHead;
        QTest::newRow("body one byte a second") << HttpFixtureResponse::pattern(5000).honourRanges().pace(1, 1000)
                                                << false << true << 3 << 1 << slowBody;
        QTest::newRow("body one byte per 5 s") << HttpFixtureResponse::pattern(5000).honourRanges().pace(1, 5000)
                                               << false << true << 3 << 1 << slowBody;
        QTest::newRow("TLS accepted, no handshake") << HttpFixtureResponse() << true << false << 0 << 1 << noHead;
        QTest::newRow("100 KiB/s") << HttpFixtureResponse::pattern(300 * 1024).honourRanges().pace(10 * 1024, 100)
                                   << false << true << 1 << 0 << QByteArray();
    }
    void hostileServer()
    {
        QFETCH(HttpFixtureResponse, answer);
        QFETCH(bool, secure);
        QFETCH(bool, partKept);
        QFETCH(int, gets);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, reason);
        m_server.route(QStringLiteral("/files/slow.bin"), answer);
        QTcpServer silentTls;
        if (secure)
            QVERIFY(silentTls.listen(QHostAddress::LocalHost, 443));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VLX_TEST_FETCH_LIMITS_MS"), QStringLiteral("1000,1000"));
        QByteArray job = jobOf({"slow.bin"});
        if (secure)
            job = job.replace("http://", "https://");
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = runIn(m_folder->path(), {"download"}, job, environment);
        QCOMPARE(outcome.exitCode, exitCode);
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
        if (exitCode != 0)
            QCOMPARE(failureMessage(outcome.err), "Failed download: slow.bin: " + reason);
        if (gets >= 0)
            QCOMPARE(getCount(m_server.requests()), gets);
        QCOMPARE(QFile::exists(m_folder->filePath("slow.bin")), partKept);
        if (exitCode == 0)
            QVERIFY(PatternData::fileMatches(m_folder->filePath("slow.bin"), 300 * 1024));
    }

    // Each way a file fails says why on the failure line, which the client
    // logs: the file's name and the reason of its last start.
    void failureSaysWhy_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("huge head") << "head" << QByteArray("answer head larger than 65536 bytes");
        QTest::newRow("redirect loop") << "loop" << QByteArray("more than 5 redirects");
        QTest::newRow("range from another byte") << "range"
                                                 << QByteArray("a partial answer from another byte than asked");
        QTest::newRow("cut short") << "cut" << QByteArray("the answer ended after 0 of 300000 bytes");
        QTest::newRow("control bytes in the reason") << "length"
                                                     << QByteArray("Invalid Content-Length field '12%0Dx%1B[2J' "
                                                                   "in response");
        QTest::newRow("chunks of the probed length")
            << "chunked" << QByteArray("an answer with Transfer-Encoding 'chunked' refused");
        QTest::newRow("full disk") << "disk"
                                   << QByteArray("Failed to write to file 'a.bin': No space left on device");
    }
    void failureSaysWhy()
    {
        QFETCH(QString, failure);
        QFETCH(QByteArray, reason);
        constexpr qint64 kSize = 300000;
        m_server.route(QStringLiteral("/files/a.bin"), [failure](const HttpFixtureRequest &request) {
            if (failure == "head")
                return HttpFixtureResponse::pattern(kSize).header("X-Filler", QByteArray(70000, 'f'));
            if (failure == "loop")
                return HttpFixtureResponse::redirect("/files/a.bin");
            if (failure == "range")
                return HttpFixtureResponse::status(206, PatternData::bytes(0, kSize - 5))
                    .header("Content-Range", "bytes 5-299999/300000");
            if (failure == "cut" && request.method == "GET")
                return HttpFixtureResponse::pattern(kSize).closeAfter(0);
            // Three chunks, each "186a0\r\n", its bytes and "\r\n", then "0\r\n\r\n":
            // the probe tells the framed length, and so does the transfer.
            constexpr qint64 kFramed = 3 * (7 + 100000 + 2) + 5;
            if (failure == "chunked" && request.method == "HEAD")
                return HttpFixtureResponse::pattern(kFramed);
            if (failure == "chunked")
                return HttpFixtureResponse::pattern(kSize)
                    .chunked(100000)
                    .header("Content-Length", QByteArray::number(kFramed))
                    .closeWhenDone();
            if (failure == "length")
                return HttpFixtureResponse::ok("12").withoutContentLength().header("Content-Length", "12\rx\x1b[2J");
            return HttpFixtureResponse::pattern(kSize).honourRanges();
        });
        const QByteArray job = jobOf({"a.bin"});
        Outcome outcome;
        if (failure == "disk") {
            // A file system smaller than the file, in a mount namespace of
            // the run's own.
            QProcess process;
            process.start(QStringLiteral("unshare"),
                          {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" && cd \"$1\" && exec \"$2\" download"),
                           QStringLiteral("sh"), m_folder->path(), kProgram});
            QVERIFY(process.waitForStarted());
            process.write(job);
            process.closeWriteChannel();
            QVERIFY(process.waitForFinished(120000));
            outcome.exitCode = process.exitCode();
            outcome.err = process.readAllStandardError();
        } else {
            outcome = runIn(m_folder->path(), {"download"}, job);
        }
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(failureMessage(outcome.err), "Failed download: a.bin: " + reason);
    }

    // A disk that fills while a job is fetched (a small file system of the
    // runs' own, in a mount namespace of their own) keeps what was fetched,
    // with the records that vouch for it, as a cut connection does: with
    // room back, the next run asks for each file from the bytes held: the
    // last one again, the files' ETag kept with them.
    void fullDiskKeepsWhatWasFetched()
    {
        constexpr qint64 kSize = 768 << 10;
        m_server.route(QStringLiteral("/files/a.bin"),
                       HttpFixtureResponse::pattern(kSize).honourRanges().header("ETag", "\"a1\""));
        m_server.route(QStringLiteral("/files/b.bin"),
                       HttpFixtureResponse::pattern(kSize).honourRanges().header("ETag", "\"b1\""));
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString job = outside.filePath(QStringLiteral("job"));
        QVERIFY(writeFile(job, jobOf({"a.bin", "b.bin"})));
        // "mounted", then each run's exit code on a line; a line on standard input gives the
        // disk room and starts the second run, the input's end ends all.
        QProcess runs;
        runs.start(QStringLiteral("unshare"),
                   {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mount -t tmpfs -o size=1m tmpfs \"$1\" && cd \"$1\" || exit\necho mounted\n"
                                   "\"$2\" download <\"$3\" >/dev/null; echo $?; read room\n"
                                   "mount -t tmpfs -o remount,size=4m tmpfs \"$1\" && \"$2\" download <\"$3\" >/dev/null\n"
                                   "echo $?; read end"),
                    QStringLiteral("sh"), m_folder->path(), kProgram, job});
        if (!runs.waitForStarted())
            QSKIP("unshare is not installed");
        const auto nextLine = [&runs] {
            while (!runs.canReadLine() && runs.waitForReadyRead(120000)) {
            }
            return runs.readLine();
        };
        if (nextLine() != "mounted\n")
            QSKIP("no private mount namespace here (user namespaces switched off?)");
        QCOMPARE(nextLine(), QByteArray("1\n"));
        QCOMPARE(failureMessage(runs.readAllStandardError()),
                 QByteArray("Failed download: a.bin: Failed to write to file 'a.bin': No space left on device"));
        // The folder as the runs see it.
        const QString folder = QStringLiteral("/proc/%1/root%2").arg(runs.processId()).arg(m_folder->path());
        const qint64 held = QFileInfo(folder + "/a.bin").size();
        QVERIFY2(held > 0 && held < kSize, qPrintable(QString::number(held)));
        QVERIFY(PatternData::fileMatches(folder + "/a.bin", held));
        QCOMPARE(recordedBytes(folder, "a.bin"), held);
        QVERIFY(PatternData::fileMatches(folder + "/b.bin", kSize));
        QCOMPARE(recordedBytes(folder, "b.bin"), kSize);

        m_server.clearRequests();
        runs.write("\n");
        QCOMPARE(nextLine(), QByteArray("0\n"));
        QCOMPARE(getsWithRanges(m_server.requests()),
                 (QStringList{QStringLiteral("b.bin bytes=%1-").arg(kSize - 1),
                              QStringLiteral("a.bin bytes=%1-").arg(held - 1)}));
        QVERIFY(PatternData::fileMatches(folder + "/a.bin", kSize));
        QVERIFY(PatternData::fileMatches(folder + "/b.bin", kSize));
        runs.closeWriteChannel();
        QVERIFY(runs.waitForFinished(120000));
    }

    // A server that cannot be reached leaves no target behind, so that the
    // resume check finds nothing.
    void unreachable_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("redirected");
        QTest::newRow("port in the address") << QByteArray("127.0.0.1:8080") << false;
        QTest::newRow("redirect to another port") << QByteArray("127.0.0.1") << true;
    }
    void unreachable()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, redirected);
        if (redirected)
            m_server.route(QStringLiteral("/files/far.bin"),
                           HttpFixtureResponse::redirect("http://127.0.0.1:8080/files/far.bin"));
        const QByteArray job = jobOf({"far.bin"}, host);
        const Outcome outcome = runIn(m_folder->path(), {"download"}, job);
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(failureMessage(outcome.err), QByteArray("Failed download: far.bin: Host not found"));
        QVERIFY(!QFile::exists(m_folder->filePath("far.bin")));
        QCOMPARE(runIn(m_folder->path(), {"checkresume"}, job).exitCode, 1);
    }

    // The first probe of a file fails, the next succeeds: no file is
    // fetched twice, and the state file holds the sizes.
    void firstProbeFails()
    {
        constexpr qint64 kSize = 300000;
        auto heads = std::make_shared<std::atomic<int>>(0);
        m_server.route(QStringLiteral("/files/a.bin"), [heads](const HttpFixtureRequest &request) {
            if (request.method == "HEAD" && ++*heads == 1)
                return HttpFixtureResponse::status(500, "busy");
            return HttpFixtureResponse::pattern(kSize).honourRanges();
        });
        m_server.route(QStringLiteral("/files/b.bin"), HttpFixtureResponse::pattern(kSize).honourRanges());
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"a.bin", "b.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QStringList gets;
        int probes = 0;
        for (const HttpFixtureRequest &request : m_server.requests()) {
            if (request.method == "GET")
                gets.append(request.path().section('/', -1));
            else
                ++probes;
        }
        QCOMPARE(gets, (QStringList{"b.bin", "a.bin"}));
        QCOMPARE(probes, 4);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("a.bin"), kSize));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("b.bin"), kSize));
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kSize, kSize}));
    }

    // The file fetched third changes size on the server while the first is
    // fetched: its probe sees it, every file is dropped and fetched again,
    // and all end as the server serves them at the end.
    void sizeChangesDuringTheJob()
    {
        constexpr qint64 kOld = 200000;
        constexpr qint64 kNew = 300000;
        constexpr qint64 kOther = 150000;
        auto changed = std::make_shared<std::atomic<bool>>(false);
        m_server.route(QStringLiteral("/files/one.bin"), [changed](const HttpFixtureRequest &) {
            return HttpFixtureResponse::pattern(*changed ? kNew : kOld).honourRanges();
        });
        m_server.route(QStringLiteral("/files/two.bin"), HttpFixtureResponse::pattern(kOther).honourRanges());
        m_server.route(QStringLiteral("/files/three.bin"), [changed](const HttpFixtureRequest &request) {
            if (request.method == "GET")
                *changed = true;
            return HttpFixtureResponse::pattern(kOther).honourRanges();
        });
        const Outcome outcome = runIn(m_folder->path(), {"download"}, jobOf({"one.bin", "two.bin", "three.bin"}));
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(PatternData::fileMatches(m_folder->filePath("one.bin"), kNew));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("two.bin"), kOther));
        QVERIFY(PatternData::fileMatches(m_folder->filePath("three.bin"), kOther));
        QCOMPARE(digestIn(m_folder->path()), digestOfSizes({kNew, kOther, kOther}));
        QStringList gets;
        for (const HttpFixtureRequest &request : m_server.requests()) {
            if (request.method == "GET")
                gets.append(request.path().section('/', -1));
        }
        QCOMPARE(gets, (QStringList{"three.bin", "two.bin", "three.bin", "two.bin", "one.bin"}));
    }

    // The size input of the digest: the low 32 bits only.
    void sizeDigestInput_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("probe failed") << quint64(0) << QByteArray("0000000000000000I64");
        QTest::newRow("305,419,896") << quint64(305419896) << QByteArray("0000000012345678I64");
        QTest::newRow("one") << quint64(1) << QByteArray("0000000000000001I64");
        QTest::newRow("4 GiB enters as empty") << (quint64(1) << 32) << QByteArray("0000000000000000I64");
        QTest::newRow("hex digits in lower case") << quint64(0xABCDEF) << QByteArray("0000000000abcdefI64");
    }
    void sizeDigestInput()
    {
        QFETCH(quint64, size);
        QFETCH(QByteArray, input);
        QCOMPARE(QByteArray::fromStdString(StateFile::sizeDigestInput(size)), input);
    }

private:
    // Serves "game.bin" of pattern bytes, `chunk` bytes every 25 ms; its
    // path in the job's folder.
    QString routePacedGame(qint64 size, int chunk)
    {
        m_server.route(QStringLiteral("/files/game.bin"),
                       HttpFixtureResponse::pattern(size).honourRanges().pace(chunk, 25));
        return m_folder->filePath("game.bin");
    }

    HttpFixtureServer m_server;
    std::unique_ptr<QTemporaryDir> m_folder;
};

QTEST_GUILESS_MAIN(HydrafetchTest)
#include "tst_hydrafetch.moc"
