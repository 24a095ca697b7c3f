#include "setup/UnZipThread.h"
#include "setup/ZipReader.h"
#include "support/base/TestPrograms.h"
#include "support/locale/MapTranslator.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/zip/UnZipRecorder.h"
#include "support/zip/ZipWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QCryptographicHash>
#include <QtEndian>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

void put32(QByteArray &bytes, qint64 offset, quint32 value)
{
    qToLittleEndian(value, reinterpret_cast<uchar *>(bytes.data() + offset));
}

quint16 get16(const QByteArray &bytes, qint64 offset)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(bytes.constData() + offset));
}

// Points every central record at the first entry's local header, as an
// archive does that unpacks one piece of data again and again.
void pointAllAtFirst(QByteArray &bytes, const ZipWriter &writer)
{
    qint64 record = writer.centralDirectoryOffset();
    while (record < writer.endRecordOffset()) {
        put32(bytes, record + 42, quint32(writer.localHeaderOffset(0)));
        record += 46 + get16(bytes, record + 28) + get16(bytes, record + 30) + get16(bytes, record + 32);
    }
}

// A file as snapshot lists it.
QString fileLine(const QString &relative, const QByteArray &bytes)
{
    return relative + QLatin1Char('=') + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// Every file, folder and link below the folder: links with their target,
// files with their bytes' digest, so that temporary files left behind show
// up as files of their own; sorted.
QStringList snapshot(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(root).relativeFilePath(path);
        if (info.isSymLink())
            entries << relative + QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isDir())
            entries << relative + QLatin1Char('/');
        else
            entries << fileLine(relative, fileContent(path));
    }
    entries.sort();
    return entries;
}

mode_t modeOf(const QString &path)
{
    struct stat status{};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

} // namespace

class TestUnZipThread : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void missingArchive();
    void emptyPathsAndKeptPaths();
    void failureAtEntryTen();
    void readOnlyFilesInTheDestination();
    void translatedMessages();
    void ownerDeletesTheThreadOnDone();
    void progressStepsPerPercent();
    void failedEntryKeepsTheOldFiles_data();
    void failedEntryKeepsTheOldFiles();
    void refusedBeforeAnyWrite_data();
    void refusedBeforeAnyWrite();
    void hostilePatchChangesNothing_data();
    void hostilePatchChangesNothing();
    void leftReplacementsRemoved();
    void archiveLargerThanTheDisk();
    void readOnlyFolders();
    void patchBoundToFailChangesNothing_data();
    void patchBoundToFailChangesNothing();
    void dataSyncedBeforeRenames();
    void refusedRenameChangesNothing_data();
    void refusedRenameChangesNothing();
    void killedBatchLeavesNothingBehind();
    void patchFailingPartWayChangesNothing_data();
    void patchFailingPartWayChangesNothing();
    void renameOnAFullDiskSaysNoSpace();
    void sameFilesOnOneProcessor_data();
    void sameFilesOnOneProcessor();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString writeArchive(const QByteArray &bytes);
    // Runs the worker to its end; false when it never ends.
    static bool runToEnd(UnZipThread &worker, UnZipRecorder &recorder);
    // Unpacks patch.zip into game in the test's folder through a program of
    // its own (unzip_run with `options`), behind `wrapper` (a tracer) when
    // given; the program's lines, and its exit code in `exitCode`.
    QStringList runUnpacking(const QStringList &wrapper, const QStringList &options, int *exitCode = nullptr) const;
    // The wrapper that traces the unpacking program with strace, into
    // trace.txt in the test's folder, with one -e option per expression;
    // empty when strace is not installed (scripts/install-deps installs it).
    QStringList tracer(const QStringList &expressions) const;
    // Gives the game folder and everything in it to the user.
    bool giveGameTo(uid_t user) const;
    // A game folder with `count` files "f<i>.bin" of old bytes, and the
    // archive that replaces them; its entries.
    QList<ZipWriterEntry> replacingFiles(int count);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestUnZipThread::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestUnZipThread::writeArchive(const QByteArray &bytes)
{
    const QString archive = path(QStringLiteral("patch.zip"));
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(bytes);
    return archive;
}

bool TestUnZipThread::runToEnd(UnZipThread &worker, UnZipRecorder &recorder)
{
    worker.start(QThread::InheritPriority);
    if (!QTest::qWaitFor([&recorder] { return recorder.ended(); }, 60000))
        return false;
    worker.quit();
    return worker.wait(60000);
}

QStringList TestUnZipThread::runUnpacking(const QStringList &wrapper, const QStringList &options, int *exitCode) const
{
    const QStringList command = wrapper + QStringList{TestSupport::TestPrograms::path(QStringLiteral("unzip_run"))}
                                + options + QStringList{QStringLiteral("patch.zip"), QStringLiteral("game")};
    QProcess run;
    run.setWorkingDirectory(m_dir->path());
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(command.first(), command.mid(1));
    if (!run.waitForFinished(120000))
        return {};
    if (exitCode)
        *exitCode = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    return QString::fromLocal8Bit(run.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList TestUnZipThread::tracer(const QStringList &expressions) const
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        return {};
    QStringList wrapper{strace, QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), path(QStringLiteral("trace.txt"))};
    for (const QString &expression : expressions)
        wrapper << QStringLiteral("-e") << expression;
#ifdef __SANITIZE_ADDRESS__
    // The leak checker cannot run in a traced process: the other rows check
    // the unpacking for leaks.
    wrapper << QStringLiteral("-E")
            << QStringLiteral("ASAN_OPTIONS=%1:detect_leaks=0").arg(QString::fromLocal8Bit(qgetenv("ASAN_OPTIONS")));
#endif
    return wrapper;
}

bool TestUnZipThread::giveGameTo(uid_t user) const
{
    const QString game = path(QStringLiteral("game"));
    if (::chown(QFile::encodeName(game).constData(), user, user) != 0)
        return false;
    QDirIterator it(game, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (::chown(QFile::encodeName(it.next()).constData(), user, user) != 0)
            return false;
    }
    return true;
}

QList<ZipWriterEntry> TestUnZipThread::replacingFiles(int count)
{
    const QString game = path(QStringLiteral("game"));
    QList<ZipWriterEntry> entries;
    if (!QDir().mkpath(game))
        return entries;
    for (int i = 0; i < count; ++i) {
        const QByteArray name = "f" + QByteArray::number(i) + ".bin";
        if (!writeFile(game + QLatin1Char('/') + QLatin1String(name), "old"))
            return {};
        entries.append(ZipWriterEntry(name, TestSupport::PatternData::bytes(i, 100000)));
    }
    writeArchive(ZipWriter::archive(entries));
    return entries;
}

void TestUnZipThread::missingArchive()
{
    const QString archive = path(QStringLiteral("missing.zip"));
    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(archive, path(QStringLiteral("game")));
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines(), QStringList({"error could_not_open_zip_file_" + archive, "failed"}));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("game"))));
}

// Without both paths nothing is tried and nothing is said but failed(); an
// empty argument keeps what an earlier call set.
void TestUnZipThread::emptyPathsAndKeptPaths()
{
    {
        UnZipThread worker;
        UnZipRecorder recorder(&worker);
        worker.setPaths(writeArchive(ZipWriter::archive({ZipWriterEntry("a", "1")})), QString());
        QVERIFY(runToEnd(worker, recorder));
        QCOMPARE(recorder.lines(), QStringList{"failed"});
    }
    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(path(QStringLiteral("patch.zip")), QString());
    worker.setPaths(QString(), path(QStringLiteral("game")));
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines().constLast(), QStringLiteral("done"));
    QCOMPARE(fileContent(path(QStringLiteral("game/a"))), QByteArray("1"));
}

// A damaged entry is found before anything is unpacked: the failure names
// entry 10, and none of the entries before it is written.
void TestUnZipThread::failureAtEntryTen()
{
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < 12; ++i)
        entries.append(ZipWriterEntry("file" + QByteArray::number(i), QByteArray(i + 1, 'x')));
    // Entry 10's local header no longer carries its signature.
    const QByteArray bytes = ZipWriter::archive(entries, QByteArray(), [](QByteArray &archive, const ZipWriter &writer) {
        archive[int(writer.localHeaderOffset(10))] = 'Q';
    });

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(bytes), path(QStringLiteral("game")));
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines(), QStringList({QStringLiteral("started 12 %1").arg(bytes.size()),
                                            "error could_not_get_zip_item10", "failed"}));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("game/file0"))));
}

// A file its owner may not write is made writable and then replaced; a
// read-only entry comes out read-only again, so the next patch replaces it
// in turn.
void TestUnZipThread::readOnlyFilesInTheDestination()
{
    ZipWriterEntry readOnly("config.ini", "new settings");
    readOnly.externalAttributes = 0x21;
    const QString archive = writeArchive(ZipWriter::archive({ZipWriterEntry("data.pak", "new data"), readOnly}));
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game));
    const QString data = game + QStringLiteral("/data.pak");
    {
        QFile old(data);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old data");
    }
    QVERIFY(QFile::setPermissions(data, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    for (int run = 0; run < 2; ++run) {
        UnZipThread worker;
        UnZipRecorder recorder(&worker);
        worker.setPaths(archive, game);
        QVERIFY(runToEnd(worker, recorder));
        QCOMPARE(recorder.lines().constLast(), QStringLiteral("done"));
        QCOMPARE(fileContent(data), QByteArray("new data"));
        QCOMPARE(fileContent(game + QStringLiteral("/config.ini")), QByteArray("new settings"));
        QVERIFY(QFileInfo(data).permissions() & QFile::WriteOwner);
        QVERIFY(!(QFileInfo(data).permissions() & QFile::WriteOther));
        QVERIFY(!(QFileInfo(game + QStringLiteral("/config.ini")).permissions() & QFile::WriteOwner));
    }
}

// Messages go through the translator under "UnZipThread"; the code is put in
// before the name, so a name that looks like a token stays as it is.
void TestUnZipThread::translatedMessages()
{
    MapTranslator translator;
    translator.add(QStringLiteral("UnZipThread"), QStringLiteral("could_not_unzip_0s0_error_code_1s1"),
                   QStringLiteral("Unpacking 0s0 failed (1s1)."));
    translator.add(QStringLiteral("UnZipThread"), QStringLiteral("could_not_create_open_the_file_probably_readonly"),
                   QStringLiteral("Is it read-only?"));
    QCoreApplication::installTranslator(&translator);
    // A folder where the entry's file should go cannot be opened as a file.
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/v1s1.dat")));

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(ZipWriter::archive({ZipWriterEntry("v1s1.dat", "x")})), game);
    const bool ended = runToEnd(worker, recorder);
    QCoreApplication::removeTranslator(&translator);
    QVERIFY(ended);
    QCOMPARE(recorder.lines().mid(1),
             QStringList({"error Unpacking v1s1.dat failed (512). Is it read-only?", "failed"}));
}

// The owner may delete the thread in its done() handler: the thread leaves
// its event loop and ends without another signal.
void TestUnZipThread::ownerDeletesTheThreadOnDone()
{
    QPointer<UnZipThread> worker = new UnZipThread;
    QCOMPARE(worker->thread(), static_cast<QThread *>(worker.data()));
    QCOMPARE(worker->objectName(), QStringLiteral("UnZipThread"));
    UnZipRecorder recorder(worker);
    QObject owner;
    connect(worker, &UnZipThread::done, &owner, [&worker] { delete worker.data(); });
    worker->setPaths(writeArchive(ZipWriter::archive({ZipWriterEntry("a", "1"), ZipWriterEntry("b", "2")})),
                     path(QStringLiteral("game")));
    worker->start(QThread::InheritPriority);
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 60000);
    QCOMPARE(recorder.lines().size(), 4);
    QCOMPARE(recorder.lines().constLast(), QStringLiteral("done"));
    QCoreApplication::processEvents();
    QCOMPARE(recorder.lines().size(), 4);
}

// An archive of many entries reports a step per percent of them, never
// more, and always the last with the full byte figure.
void TestUnZipThread::progressStepsPerPercent()
{
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < 250; ++i)
        entries.append(ZipWriterEntry("f" + QByteArray::number(i), QByteArray::number(i)));
    qint64 packed = 0;
    const QByteArray bytes = ZipWriter::archive(entries, QByteArray(), [&packed](QByteArray &, const ZipWriter &writer) {
        for (int i = 0; i < 250; ++i)
            packed += writer.packedSize(i);
    });
    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(bytes), path(QStringLiteral("game")));
    QVERIFY(runToEnd(worker, recorder));
    const QStringList lines = recorder.lines();
    QCOMPARE(lines.constLast(), QStringLiteral("done"));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("progress 250 250 %1 %2").arg(packed).arg(bytes.size()));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^progress "))).size(), 100);
    QCOMPARE(fileContent(path(QStringLiteral("game/f249"))), QByteArray("249"));
}

// The middle entry's data is damaged: the patch is put back whole, the
// entry before it included, and no temporary file is left. An entry of one
// read fails at its last piece.
void TestUnZipThread::failedEntryKeepsTheOldFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<quint16>("method");
    QTest::newRow("deflated, many reads") << TestSupport::PatternData::bytes(0, 300000) << quint16(8);
    QTest::newRow("stored, many reads") << TestSupport::PatternData::bytes(0, 300000) << quint16(0);
    QTest::newRow("one read") << QByteArray("a short entry that fits one read") << quint16(0);
}

void TestUnZipThread::failedEntryKeepsTheOldFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(quint16, method);
    ZipWriterEntry damaged("data/b.bin", content);
    damaged.method = method;
    const QByteArray bytes = ZipWriter::archive(
        {ZipWriterEntry("a.bin", "new a"), damaged, ZipWriterEntry("c.bin", "new c")}, QByteArray(),
        [](QByteArray &archive, const ZipWriter &writer) {
            const int middle = int(writer.dataOffset(1) + writer.packedSize(1) / 2);
            archive[middle] = char(archive.at(middle) ^ 0x5a);
        });
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/data")));
    QVERIFY(writeFile(game + QStringLiteral("/a.bin"), "old a"));
    QVERIFY(writeFile(game + QStringLiteral("/data/b.bin"), TestSupport::PatternData::bytes(7, 200000)));
    QVERIFY(writeFile(game + QStringLiteral("/c.bin"), "old c"));
    QVERIFY(writeFile(game + QStringLiteral("/keep.txt"), "kept"));
    const QStringList before = snapshot(game);

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(bytes), game);
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines().mid(2),
             QStringList({"error could_not_unzip_data/b.bin_error_code_83886080ZR_FLATE", "failed"}));
    QCOMPARE(snapshot(game), before);
}

// Entries that share bytes, or a local header named otherwise than its
// central record, refuse the archive before anything is written.
void TestUnZipThread::refusedBeforeAnyWrite_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("entryCount");
    QTest::addColumn<QString>("error");
    QList<ZipWriterEntry> copies;
    for (int i = 0; i < 20; ++i)
        copies.append(ZipWriterEntry("big.bin", QByteArray(1 << 20, 'z')));
    QTest::newRow("20 records on one local header")
        << ZipWriter::archive(copies, QByteArray(), pointAllAtFirst) << 20 << QStringLiteral("could_not_get_zip_item1");
    QTest::newRow("local name differs")
        << ZipWriter::archive({ZipWriterEntry("first.txt", "1"), ZipWriterEntry("other.txt", "2")}, QByteArray(),
                              [](QByteArray &archive, const ZipWriter &writer) {
                                  archive[int(writer.localHeaderOffset(1) + 30)] = 'b';
                              })
        << 2 << QStringLiteral("could_not_get_zip_item1");
}

void TestUnZipThread::refusedBeforeAnyWrite()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, entryCount);
    QFETCH(QString, error);
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game));
    QVERIFY(writeFile(game + QStringLiteral("/first.txt"), "old"));
    const QStringList before = snapshot(game);

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    const QString archivePath = writeArchive(archive);
    worker.setPaths(archivePath, game);
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines(), (QStringList{QStringLiteral("started %1 %2").arg(entryCount).arg(archive.size()),
                                            "error " + error, "failed"}));
    QCOMPARE(snapshot(game), before);
    QCOMPARE(QDir(game).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"first.txt"});

    ZipHandle zip = Zip::openFile(archivePath);
    QVERIFY(zip);
    int badIndex = -1;
    quint64 total = 0;
    QCOMPARE(Zip::checkEntries(zip, &badIndex, &total), Zip::Corrupt);
    QCOMPARE(badIndex, 1);
    QCOMPARE(Zip::close(zip), Zip::Success);
}

// A patch whose third of five entries would write through a link planted in
// the game folder, or whose name leads out of it, is refused before its first
// write: every old file keeps its bytes, nothing beside the game folder
// changes, no temporary file is left and the failure is reported.
void TestUnZipThread::hostilePatchChangesNothing_data()
{
    QTest::addColumn<QByteArray>("hostileName");
    // Relative to the game folder; its target relative to the link.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("linkTarget");
    QTest::addColumn<QString>("error");
    const QString cannotCreate = QStringLiteral(" could_not_create_open_the_file_probably_readonly");
    QTest::newRow("linked folder") << QByteArray("data/secret.txt") << "data" << "../outside"
                                   << "could_not_unzip_data/secret.txt_error_code_512" + cannotCreate;
    QTest::newRow("linked folder, new file") << QByteArray("data/new.txt") << "data" << "../outside"
                                             << "could_not_unzip_data/new.txt_error_code_512" + cannotCreate;
    QTest::newRow("linked folder deeper down") << QByteArray("maps/deep/secret.txt") << "maps/deep" << "../../outside"
                                               << "could_not_unzip_maps/deep/secret.txt_error_code_512" + cannotCreate;
    QTest::newRow("linked folder, Windows separators")
        << QByteArray("data\\secret.txt") << "data" << "../outside"
        << "could_not_unzip_data\\secret.txt_error_code_512" + cannotCreate;
    QTest::newRow("linked file") << QByteArray("three.txt") << "three.txt" << "../outside/secret.txt"
                                 << "could_not_unzip_three.txt_error_code_512" + cannotCreate;
    QTest::newRow("dangling link") << QByteArray("three.txt") << "three.txt" << "../outside/made.txt"
                                   << "could_not_unzip_three.txt_error_code_512" + cannotCreate;
    for (const char *name : {"../secret.txt", "a/../../secret.txt", "..\\secret.txt", "C:\\..\\secret.txt", "a/..", ".."})
        QTest::newRow(name) << QByteArray(name) << QString() << QString() << QStringLiteral("could_not_get_zip_item2");
}

void TestUnZipThread::hostilePatchChangesNothing()
{
    QFETCH(QByteArray, hostileName);
    QFETCH(QString, link);
    QFETCH(QString, linkTarget);
    QFETCH(QString, error);
    const QString game = path(QStringLiteral("root/game"));
    const QString outside = path(QStringLiteral("root/outside"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/maps")));
    QVERIFY(QDir().mkpath(outside));
    for (const char *name : {"one.txt", "two.txt", "four.txt", "five.txt"})
        QVERIFY(writeFile(game + QLatin1Char('/') + QLatin1String(name), QByteArray("old ") + name));
    QVERIFY(writeFile(outside + QStringLiteral("/secret.txt"), "outside's own"));
    if (!link.isEmpty())
        QVERIFY(QFile::link(linkTarget, game + QLatin1Char('/') + link));
    const QStringList before = snapshot(path(QStringLiteral("root")));

    const QByteArray bytes = ZipWriter::archive({ZipWriterEntry("one.txt", "new one"), ZipWriterEntry("two.txt", "new two"),
                                                 ZipWriterEntry(hostileName, "planted"), ZipWriterEntry("four.txt", "new four"),
                                                 ZipWriterEntry("five.txt", "new five")});
    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(bytes), game);
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines(), (QStringList{QStringLiteral("started 5 %1").arg(bytes.size()), "error " + error, "failed"}));
    QCOMPARE(snapshot(path(QStringLiteral("root"))), before);
}

// A replacement a killed run left beside a file is removed when the file is
// unpacked again; a file that only looks like one, or belongs to a file the
// patch does not hold, stays.
void TestUnZipThread::leftReplacementsRemoved()
{
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/data")));
    QVERIFY(writeFile(game + QStringLiteral("/data/big.pak"), "old"));
    QVERIFY(writeFile(game + QStringLiteral("/data/big.pak.0badf00d.part"), QByteArray(100000, 'k')));
    QVERIFY(writeFile(game + QStringLiteral("/top.txt.12345678.part"), "left"));
    QVERIFY(writeFile(game + QStringLiteral("/data/other.pak.0badf00d.part"), "not ours to judge"));
    QVERIFY(writeFile(game + QStringLiteral("/data/big.pak.notahex.part"), "a game's own"));

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(ZipWriter::archive({ZipWriterEntry("data/big.pak", "new"), ZipWriterEntry("top.txt", "top")})),
                    game);
    QVERIFY(runToEnd(worker, recorder));
    QCOMPARE(recorder.lines().constLast(), QStringLiteral("done"));
    const auto file = [](const char *name, const QByteArray &bytes) {
        return QLatin1String(name) + QLatin1Char('=')
               + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    };
    QStringList expected{QStringLiteral("data/"), file("data/big.pak", "new"), file("data/big.pak.notahex.part", "a game's own"),
                         file("data/other.pak.0badf00d.part", "not ours to judge"), file("top.txt", "top")};
    expected.sort();
    QCOMPARE(snapshot(game), expected);
}

// A few kilobytes that unpack to more than the game folder's disk holds are
// refused with the sizes before the first byte is written.
void TestUnZipThread::archiveLargerThanTheDisk()
{
    if (!TestSupport::PrivateNetwork::inside())
        QSKIP("a disk of its own needs a private mount namespace (root)");
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game));
    QVERIFY(TestSupport::PrivateNetwork::mountSmallDisk(game, 1 << 20));
    const auto unmount = qScopeGuard([&game] { QProcess::execute(QStringLiteral("umount"), {game}); });
    QVERIFY(writeFile(game + QStringLiteral("/old.bin"), "old"));
    const QStringList before = snapshot(game);
    const QByteArray bytes = ZipWriter::archive({ZipWriterEntry("small.txt", "s"), ZipWriterEntry("huge.bin", QByteArray(4 << 20, 'h'))});
    QVERIFY(bytes.size() < (64 << 10));

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(bytes), game);
    QVERIFY(runToEnd(worker, recorder));
    const QStringList lines = recorder.lines();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("error not_enough_space_to_unpack_%1_bytes_").arg((4 << 20) + 1)),
             qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), QStringLiteral("failed"));
    QCOMPARE(snapshot(game), before);
    QCOMPARE(QDir(game).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"old.bin"});
}

// A folder its owner may not write gets its owner's write bit, never
// group's or other's, so that new files and folders can go into it.
void TestUnZipThread::readOnlyFolders()
{
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/ro")));
    QVERIFY(writeFile(game + QStringLiteral("/ro/old.txt"), "old"));
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(game + QStringLiteral("/ro"), readOnly));
    QVERIFY(QFile::setPermissions(game, readOnly));

    UnZipThread worker;
    UnZipRecorder recorder(&worker);
    worker.setPaths(writeArchive(ZipWriter::archive({ZipWriterEntry("top.txt", "top"), ZipWriterEntry("ro/old.txt", "new"),
                                                     ZipWriterEntry("ro/sub/deep.txt", "deep")})),
                    game);
    const bool ended = runToEnd(worker, recorder);
    const mode_t gameMode = modeOf(game);
    const mode_t folderMode = modeOf(game + QStringLiteral("/ro"));
    QFile::setPermissions(game, readOnly | QFile::WriteOwner);
    QFile::setPermissions(game + QStringLiteral("/ro"), readOnly | QFile::WriteOwner);
    QVERIFY(ended);
    QCOMPARE(recorder.lines().constLast(), QStringLiteral("done"));
    QCOMPARE(fileContent(game + QStringLiteral("/top.txt")), QByteArray("top"));
    QCOMPARE(fileContent(game + QStringLiteral("/ro/old.txt")), QByteArray("new"));
    QCOMPARE(fileContent(game + QStringLiteral("/ro/sub/deep.txt")), QByteArray("deep"));
    QCOMPARE(gameMode, mode_t(0755));
    QCOMPARE(folderMode, mode_t(0755));
}

// A patch whose middle entry is bound to fail, for a cause that can be known
// before anything is written, fails before its first write: the entry
// before it keeps its old bytes too, and no temporary file is left. The
// user rows run the unpacking as another user (root may write anything);
// the mount point is a file bound over the entry's file.
void TestUnZipThread::patchBoundToFailChangesNothing_data()
{
    QTest::addColumn<QByteArray>("barred");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("error");
    const QString cannotCreate = QStringLiteral("_error_code_512 could_not_create_open_the_file_probably_readonly");
    // The replacement's name adds 14 bytes: 242 and more can never be patched.
    const QByteArray longName = QByteArray(242, 'n');
    QTest::newRow("long name") << longName << "long name" << "could_not_unzip_" + QString::fromLatin1(longName) + cannotCreate;
    QTest::newRow("unwritable folder") << QByteArray("locked/x.bin") << "folder of root's"
                                       << "could_not_unzip_locked/x.bin" + cannotCreate;
    QTest::newRow("unwritable file") << QByteArray("x.bin") << "read-only file of root's"
                                     << "could_not_set_permission_on_file_x.bin_to_writeable";
    QTest::newRow("new folder in an unwritable folder") << QByteArray("locked/new/x.bin") << "folder of root's"
                                                        << "could_not_unzip_locked/new/x.bin" + cannotCreate;
    QTest::newRow("mount point") << QByteArray("x.bin") << "mount point" << "could_not_unzip_x.bin" + cannotCreate;
}

void TestUnZipThread::patchBoundToFailChangesNothing()
{
    QFETCH(QByteArray, barred);
    QFETCH(QString, cause);
    QFETCH(QString, error);
    const bool asUser = cause.endsWith(QLatin1String("of root's"));
    if (asUser && ::geteuid() != 0)
        QSKIP("files of another user and a run as that user need root");
    if (cause == QLatin1String("mount point") && !TestSupport::PrivateNetwork::inside())
        QSKIP("a mount of its own needs a private mount namespace (root)");
    constexpr uid_t kUser = 65534;
    const QString game = path(QStringLiteral("game"));
    const QString barredPath = game + QLatin1Char('/') + QFile::decodeName(barred);
    QVERIFY(QDir().mkpath(QFileInfo(game + QStringLiteral("/locked/x.bin")).path()));
    QVERIFY(writeFile(game + QStringLiteral("/f1.bin"), "old f1"));
    QVERIFY(writeFile(game + QStringLiteral("/f2.bin"), "old f2"));
    if (!barred.contains("/new/"))
        QVERIFY(writeFile(barredPath, "old x"));
    // The user may enter the test's folder, read the archive, and owns the
    // game but for what bars the entry.
    QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0711), 0);
    if (asUser) {
        QVERIFY(giveGameTo(kUser));
        const QString locked = cause == QLatin1String("folder of root's") ? game + QStringLiteral("/locked") : barredPath;
        QCOMPARE(::chown(QFile::encodeName(locked).constData(), 0, 0), 0);
        QCOMPARE(::chmod(QFile::encodeName(locked).constData(), QFileInfo(locked).isDir() ? 0755 : 0444), 0);
    }
    bool mounted = false;
    const auto unmount = qScopeGuard([&mounted, &barredPath] {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {barredPath});
    });
    if (cause == QLatin1String("mount point")) {
        QVERIFY(writeFile(path(QStringLiteral("bound.bin")), "bound over x"));
        mounted = QProcess::execute(QStringLiteral("mount"),
                                    {QStringLiteral("--bind"), path(QStringLiteral("bound.bin")), barredPath}) == 0;
        QVERIFY(mounted);
    }
    const QStringList before = snapshot(game);
    const QByteArray bytes = ZipWriter::archive({ZipWriterEntry("f1.bin", "new f1"), ZipWriterEntry(barred, "new x"),
                                                 ZipWriterEntry("f2.bin", "new f2")});
    const QString archive = writeArchive(bytes);
    QCOMPARE(::chmod(QFile::encodeName(archive).constData(), 0644), 0);

    const QStringList options = asUser ? QStringList{QStringLiteral("--uid"), QString::number(kUser)} : QStringList();
    QCOMPARE(runUnpacking({}, options), (QStringList{QStringLiteral("started 3 %1").arg(bytes.size()), "error " + error, "failed"}));
    QCOMPARE(snapshot(game), before);
}

// The files of a patch are on disk before the first of them is renamed in,
// and the renames are synced after the last, as the unpacking's own system
// calls show.
void TestUnZipThread::dataSyncedBeforeRenames()
{
    const QStringList wrapper = tracer({QStringLiteral("trace=sync,syncfs,fsync,fdatasync,rename,renameat,renameat2")});
    if (wrapper.isEmpty())
        QSKIP("strace is not installed (scripts/install-deps installs it)");
    QCOMPARE(replacingFiles(5).size(), 5);
    const QString game = path(QStringLiteral("game"));
    const QString trace = path(QStringLiteral("trace.txt"));

    int exitCode = -1;
    const QStringList lines = runUnpacking(wrapper, {}, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(lines.constLast(), QStringLiteral("done"));
    // One letter per call: S a sync, R a rename of a replacement.
    QString calls;
    const QRegularExpression sync(QStringLiteral("\\b(sync|syncfs|fsync|fdatasync)\\(.*= 0$"));
    const QRegularExpression rename(QStringLiteral("\\brename(at2?)?\\(.*\\.part\", .*= 0$"));
    for (const QString &line : QString::fromLocal8Bit(fileContent(trace)).split(QLatin1Char('\n'))) {
        if (sync.match(line).hasMatch())
            calls += QLatin1Char('S');
        else if (rename.match(line).hasMatch())
            calls += QLatin1Char('R');
    }
    QVERIFY2(QRegularExpression(QStringLiteral("^S+R{5}S+$")).match(calls).hasMatch(), qPrintable(calls));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(fileContent(game + QStringLiteral("/f%1.bin").arg(i)), TestSupport::PatternData::bytes(i, 100000));
}

// What a rename refused in the middle of a batch meets: another user's
// file in a sticky folder (which root may replace), an immutable file, an
// append-only folder (which takes the new file but keeps its temporary
// name), a rename refused at a random entry of a batch, the same name twice
// before the refused rename, and a file system without an exchange of names
// (plain renames). Run by the game's owner and by another user.
void TestUnZipThread::refusedRenameChangesNothing_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("asUser");
    QTest::addColumn<bool>("applies");
    for (const bool asUser : {false, true}) {
        const QString runner = asUser ? QStringLiteral(", as another user") : QStringLiteral(", as the owner");
        const auto row = [&runner, asUser](const char *cause, bool applies) {
            QTest::newRow(qPrintable(QLatin1String(cause) + runner)) << QString::fromLatin1(cause) << asUser << applies;
        };
        row("sticky folder, another user's file", !asUser);
        row("immutable file", false);
        row("append-only folder", false);
        row("rename refused at random", false);
        row("rename refused in a batch put in place before the last entry", false);
        row("same name twice, rename refused behind it", false);
        row("no exchange of names", true);
    }
}

void TestUnZipThread::refusedRenameChangesNothing()
{
    QFETCH(QString, cause);
    QFETCH(bool, asUser);
    QFETCH(bool, applies);
    const bool injected = cause.startsWith(QLatin1String("rename refused")) || cause.startsWith(QLatin1String("same name"))
                          || cause.startsWith(QLatin1String("no exchange"));
    if (injected && tracer({}).isEmpty())
        QSKIP("strace is not installed (scripts/install-deps installs it)");
    if ((asUser || cause.startsWith(QLatin1String("sticky"))) && ::geteuid() != 0)
        QSKIP("files of other users and a run as another user need root");
    constexpr uid_t kUser = 65534;
    constexpr uid_t kOtherUser = 65533;
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/sub")));

    // Entry 0 is a new file, the rest replace files of the game. Files in
    // 256 folders fill a batch, which goes in before the entries behind it.
    const bool fullBatch = cause.contains(QLatin1String("batch put in place"));
    constexpr int kFoldersOfABatch = 256;
    QList<QByteArray> names{"new.bin"};
    for (int i = 1; i <= (fullBatch ? kFoldersOfABatch + 40 : 12); ++i) {
        const QByteArray number = QByteArray::number(i).rightJustified(3, '0');
        names.append(fullBatch ? "d" + number + "/f.bin" : (i > 6 ? "sub/f" : "f") + number + ".bin");
    }
    for (int i = 1; i < names.size(); ++i) {
        const QString file = game + QLatin1Char('/') + QFile::decodeName(names.at(i));
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(writeFile(file, "old " + names.at(i)));
    }
    QVERIFY(writeFile(game + QStringLiteral("/keep.txt"), "kept"));
    QByteArray barred;
    if (cause.startsWith(QLatin1String("sticky")))
        barred = "shared/t.bin";
    else if (cause == QLatin1String("immutable file"))
        barred = "t.bin";
    else if (cause == QLatin1String("append-only folder"))
        barred = "a/a.bin";
    const QString barredPath = game + QLatin1Char('/') + QFile::decodeName(barred);
    if (!barred.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(barredPath).path()));
        QVERIFY(writeFile(barredPath, "old " + barred));
        names.insert(7, barred);
    }
    int refused = -1;
    if (cause.startsWith(QLatin1String("same name"))) {
        names << "f003.bin" << "sub/f013.bin";
        QVERIFY(writeFile(game + QStringLiteral("/sub/f013.bin"), "old sub/f013.bin"));
        refused = names.size() - 1;
    } else if (cause.startsWith(QLatin1String("rename refused"))) {
        refused = 1 + int(QRandomGenerator::global()->bounded(fullBatch ? kFoldersOfABatch - 1 : names.size() - 1));
        qInfo("the rename of entry %d (%s) is refused", refused, names.at(refused).constData());
    }

    QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0711), 0);
    if (asUser) {
        QVERIFY(giveGameTo(kUser));
    }
    if (cause.startsWith(QLatin1String("sticky"))) {
        const QString shared = QFileInfo(barredPath).path();
        QCOMPARE(::chown(QFile::encodeName(shared).constData(), 0, 0), 0);
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        QCOMPARE(::chown(QFile::encodeName(barredPath).constData(), kOtherUser, kOtherUser), 0);
        QCOMPARE(::chmod(QFile::encodeName(barredPath).constData(), 0666), 0);
    }
    // Set last: an immutable file takes no owner, and the test takes the
    // attribute off again whatever happens.
    QString attribute;
    QString attributed;
    if (cause == QLatin1String("immutable file")) {
        attribute = QStringLiteral("i");
        attributed = barredPath;
    } else if (cause == QLatin1String("append-only folder")) {
        attribute = QStringLiteral("a");
        attributed = QFileInfo(barredPath).path();
    }
    const auto takeOff = qScopeGuard([&attribute, &attributed] {
        if (!attribute.isEmpty())
            QProcess::execute(QStringLiteral("chattr"), {QLatin1Char('-') + attribute, attributed});
    });
    if (!attribute.isEmpty() && QProcess::execute(QStringLiteral("chattr"), {QLatin1Char('+') + attribute, attributed}) != 0)
        QSKIP("the file system or the sandbox takes no chattr attributes here");

    QList<ZipWriterEntry> entries;
    for (int i = 0; i < names.size(); ++i)
        entries.append(ZipWriterEntry(names.at(i), "new " + QByteArray::number(i) + ' ' + names.at(i)));
    const QByteArray bytes = ZipWriter::archive(entries);
    const QString archive = writeArchive(bytes);
    QCOMPARE(::chmod(QFile::encodeName(archive).constData(), 0644), 0);
    const QStringList before = snapshot(game);

    // Every entry but the new file's takes one exchange of names; the new
    // file's tries one, then a rename that replaces nothing.
    const QString injection = refused >= 0 ? QStringLiteral("inject=renameat2:error=EPERM:when=%1").arg(refused + 2)
                                           : QStringLiteral("inject=renameat2:error=EINVAL");
    const QStringList wrapper = injected ? tracer({QStringLiteral("trace=renameat2"), injection}) : QStringList();
    const QStringList options = asUser ? QStringList{QStringLiteral("--uid"), QString::number(kUser)} : QStringList();
    const QStringList lines = runUnpacking(wrapper, options);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), QStringLiteral("started %1 %2").arg(names.size()).arg(bytes.size()));
    if (applies) {
        QCOMPARE(lines.constLast(), QStringLiteral("done"));
        QStringList expected = before;
        for (int i = 0; i < entries.size(); ++i) {
            const QString name = QFile::decodeName(names.at(i));
            expected.removeAll(expected.filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(name) + QLatin1Char('='))).value(0));
            expected << fileLine(name, entries.at(i).data);
        }
        expected.sort();
        QCOMPARE(snapshot(game), expected);
        return;
    }
    const QString error = refused >= 0 ? QStringLiteral("could_not_unzip_%1_error_code_1024").arg(QFile::decodeName(names.at(refused)))
                                       : QStringLiteral("could_not_unzip_%1_error_code_512 could_not_create_open_the_file_probably_readonly")
                                             .arg(QFile::decodeName(barred));
    QCOMPARE(lines.mid(lines.size() - 2), (QStringList{"error " + error, "failed"}));
    QCOMPARE(snapshot(game), before);
}

// A run killed while it renames a batch in leaves old files aside and new
// ones held; the next run of the patch removes both and puts every file in.
void TestUnZipThread::killedBatchLeavesNothingBehind()
{
    // Killed as it enters the fourth exchange.
    const QStringList killing = tracer({QStringLiteral("trace=renameat2"), QStringLiteral("inject=renameat2:signal=KILL:when=4")});
    if (killing.isEmpty())
        QSKIP("strace is not installed (scripts/install-deps installs it)");
    const QList<ZipWriterEntry> entries = replacingFiles(6);
    QCOMPARE(entries.size(), 6);
    const QString game = path(QStringLiteral("game"));

    int exitCode = 0;
    const QStringList killed = runUnpacking(killing, {}, &exitCode);
    QVERIFY(!killed.contains(QStringLiteral("done")));
    QStringList left;
    for (const QString &name : QDir(game).entryList(QDir::Files)) {
        if (name.endsWith(QLatin1String(".part")))
            left << name.left(name.indexOf(QLatin1Char('.')))
                        + (fileContent(game + QLatin1Char('/') + name) == "old" ? QStringLiteral(" old") : QStringLiteral(" new"));
    }
    left.sort();
    // Old files aside for those renamed in, new ones for the rest.
    QCOMPARE(left, (QStringList{"f0 old", "f1 old", "f2 old", "f3 new", "f4 new", "f5 new"}));

    QCOMPARE(runUnpacking({}, {}, &exitCode).constLast(), QStringLiteral("done"));
    QCOMPARE(exitCode, 0);
    QStringList expected;
    for (const ZipWriterEntry &entry : entries)
        expected << fileLine(QFile::decodeName(entry.name), entry.data);
    QCOMPARE(snapshot(game), expected);
}

// A patch larger than a batch (files in more than 256 folders) that fails
// part-way: a rename refused in its second batch, a disk that fills while
// its entries are written, or no inode left for the next file. Every batch
// is put back, newest first, the files and folders the patch made are
// removed, and the same patch run again once the cause is gone puts every
// file in. The disk fills for real: its entries take whole pages (4097
// bytes take two), so the space check before the first write, which counts
// their bytes, passes.
void TestUnZipThread::patchFailingPartWayChangesNothing_data()
{
    QTest::addColumn<QString>("cause");
    // For a refused rename: the error injected, and the rename call it
    // refuses (0: entry 256's, the first of the last batch).
    QTest::addColumn<QString>("injected");
    QTest::addColumn<int>("refusedCall");
    QTest::newRow("rename refused in a later batch") << QStringLiteral("refused") << QStringLiteral("EPERM") << 0;
    QTest::newRow("rename refused for space in a later batch")
        << QStringLiteral("refused") << QStringLiteral("ENOSPC") << 0;
    QTest::newRow("rename refused for quota in a later batch")
        << QStringLiteral("refused") << QStringLiteral("EDQUOT") << 0;
    // Entry 1's exchange, in the batch put in place while entry 255 is
    // unpacked.
    QTest::newRow("rename refused for space in the first batch")
        << QStringLiteral("refused") << QStringLiteral("ENOSPC") << 3;
    QTest::newRow("disk full") << QStringLiteral("disk") << QString() << 0;
    QTest::newRow("no inode left") << QStringLiteral("inodes") << QString() << 0;
}

void TestUnZipThread::patchFailingPartWayChangesNothing()
{
    QFETCH(QString, cause);
    QFETCH(QString, injected);
    QFETCH(int, refusedCall);
    const bool refused = cause == QLatin1String("refused");
    if (refused && tracer({}).isEmpty())
        QSKIP("strace is not installed (scripts/install-deps installs it)");
    if (!refused && !TestSupport::PrivateNetwork::inside())
        QSKIP("a disk of its own needs a private mount namespace (root)");
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game));
    bool mounted = false;
    const auto unmount = qScopeGuard([&mounted, &game] {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {game});
    });
    if (!refused) {
        mounted = TestSupport::PrivateNetwork::mountSmallDisk(game, 64 << 20);
        QVERIFY(mounted);
    }

    // 300 entries, each in a folder of its own: two batches. Entry 0 and
    // every seventh make their folder and file; the others replace a file.
    constexpr int kEntries = 300;
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < kEntries; ++i) {
        const bool made = i % 7 == 0;
        const QByteArray name = (made ? "n" : "d") + QByteArray::number(i).rightJustified(3, '0') + "/f.bin";
        if (!made) {
            QVERIFY(QDir().mkpath(game + QLatin1Char('/') + QFile::decodeName(name.left(4))));
            QVERIFY(writeFile(game + QLatin1Char('/') + QFile::decodeName(name), "old " + name));
        }
        entries.append(ZipWriterEntry(name, TestSupport::PatternData::bytes(i, 4097)));
    }
    QVERIFY(writeFile(game + QStringLiteral("/keep.txt"), "kept"));
    const QByteArray bytes = ZipWriter::archive(entries);
    writeArchive(bytes);
    const QStringList before = snapshot(game);

    // The disk is cut to what the old files take and room for about 230 of
    // the entries' 300 in whole pages, so that it fills in the first batch;
    // the inodes to 200 more than the old files take.
    struct statvfs disk{};
    QCOMPARE(::statvfs(QFile::encodeName(game).constData(), &disk), 0);
    const qint64 used = qint64(disk.f_blocks - disk.f_bfree) * qint64(disk.f_frsize);
    const qint64 usedInodes = qint64(disk.f_files - disk.f_ffree);
    const auto remount = [&game](const QString &options) {
        return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,") + options, game}) == 0;
    };
    if (cause == QLatin1String("disk"))
        QVERIFY(remount(QStringLiteral("size=%1").arg(used + 230 * 8192 + 4096)));
    else if (cause == QLatin1String("inodes"))
        QVERIFY(remount(QStringLiteral("nr_inodes=%1").arg(usedInodes + 200)));

    // The first batch (entries 0-255) takes an exchange per file, and a new
    // file tries one and then a rename that replaces nothing. The next call
    // is entry 256's.
    int firstBatchCalls = 0;
    for (int i = 0; i < 256; ++i)
        firstBatchCalls += i % 7 == 0 ? 2 : 1;
    const QStringList wrapper =
        refused ? tracer({QStringLiteral("trace=renameat2"),
                          QStringLiteral("inject=renameat2:error=%1:when=%2")
                              .arg(injected)
                              .arg(refusedCall > 0 ? refusedCall : firstBatchCalls + 1)})
                : QStringList();
    const QStringList lines = runUnpacking(wrapper, {});
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), QStringLiteral("started %1 %2").arg(kEntries).arg(bytes.size()));
    QCOMPARE(lines.constLast(), QStringLiteral("failed"));
    QCOMPARE(snapshot(game), before);
    const QString error = lines.value(lines.size() - 2);
    if (refused) {
        const QString entry = refusedCall > 0 ? QStringLiteral("d001") : QStringLiteral("d256");
        const QString noSpace = injected == QLatin1String("EPERM") ? QString() : QStringLiteral(" could_not_write_the_file_no_space_left");
        QCOMPARE(error, QStringLiteral("error could_not_unzip_%1/f.bin_error_code_1024").arg(entry) + noSpace);
    } else {
        QVERIFY2(QRegularExpression(QStringLiteral("^error could_not_unzip_[dn]\\d{3}/f\\.bin_error_code_\\d+ "
                                                   "could_not_write_the_file_no_space_left$"))
                     .match(error)
                     .hasMatch(),
                 qPrintable(error));
    }

    // The cause gone, the same patch puts every file in.
    if (cause == QLatin1String("disk"))
        QVERIFY(remount(QStringLiteral("size=%1").arg(64 << 20)));
    else if (cause == QLatin1String("inodes"))
        QVERIFY(remount(QStringLiteral("nr_inodes=%1").arg(usedInodes + 2 * kEntries)));
    QCOMPARE(runUnpacking({}, {}).constLast(), QStringLiteral("done"));
    QStringList expected{fileLine(QStringLiteral("keep.txt"), "kept")};
    for (const ZipWriterEntry &entry : qAsConst(entries)) {
        const QString name = QFile::decodeName(entry.name);
        expected << name.left(4) + QLatin1Char('/') << fileLine(name, entry.data);
    }
    expected.sort();
    QCOMPARE(snapshot(game), expected);
}

// On a full disk whose folder has room for a replacement's name but not for
// the file's own next to it, the rename into a new name needs a folder block
// and is refused: the patch is put back whole-old and its error says the
// disk is full. A small ext2 disk of its own, without hashed folders, so
// that a folder's names fill its blocks in order.
void TestUnZipThread::renameOnAFullDiskSaysNoSpace()
{
    if (!TestSupport::PrivateNetwork::inside())
        QSKIP("a disk of its own needs a private mount namespace (root)");
    const QString makeFileSystem = QStandardPaths::findExecutable(QStringLiteral("mkfs.ext2"),
                                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (makeFileSystem.isEmpty())
        QSKIP("mkfs.ext2 is not installed (scripts/install-deps installs it)");
    const QString image = path(QStringLiteral("disk.img"));
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(2 << 20));
    }
    QCOMPARE(QProcess::execute(makeFileSystem, {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("1024"),
                                                QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-O"),
                                                QStringLiteral("^dir_index,^resize_inode"), image}),
             0);
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game));
    QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, game}), 0);
    const auto unmount = qScopeGuard([&game] { QProcess::execute(QStringLiteral("umount"), {game}); });

    // Names of 16 bytes on disk fill "data" into its second block, then 44
    // more leave 304 bytes: room for the new file's replacement (224 bytes
    // with its suffix) but then not for its own name (208).
    const QString data = game + QStringLiteral("/data");
    QVERIFY(QDir().mkpath(data));
    int filler = 0;
    const auto addFiller = [&data, &filler] { return writeFile(data + QStringLiteral("/f%1").arg(filler++, 4, 10, QLatin1Char('0')), {}); };
    while (QFileInfo(data).size() <= 1024) {
        QVERIFY(addFiller());
        QVERIFY(filler < 200);
    }
    for (int i = 0; i < 44; ++i)
        QVERIFY(addFiller());
    QCOMPARE(QFileInfo(data).size(), qint64(2048));
    // The disk full but for the block of a file the patch removes first,
    // which the replacement of old.txt takes.
    QVERIFY(writeFile(game + QStringLiteral("/old.txt"), "old"));
    QVERIFY(writeFile(game + QStringLiteral("/spare"), "s"));
    {
        QFile fill(game + QStringLiteral("/fill"));
        QVERIFY(fill.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(1024, 'f');
        while (fill.write(block) == block.size()) {
        }
    }
    QVERIFY(QFile::remove(game + QStringLiteral("/spare")));
    ::sync();
    const QStringList before = snapshot(game);

    const QByteArray longName = "data/" + QByteArray(196, 'n') + ".bin";
    const QByteArray bytes = ZipWriter::archive({ZipWriterEntry("old.txt", "new"), ZipWriterEntry(longName, {})});
    writeArchive(bytes);
    const QStringList lines = runUnpacking({}, {});
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.first(), QStringLiteral("started 2 %1").arg(bytes.size()));
    QCOMPARE(lines.value(lines.size() - 2),
             QStringLiteral("error could_not_unzip_%1_error_code_1024 could_not_write_the_file_no_space_left")
                 .arg(QString::fromLatin1(longName)));
    QCOMPARE(lines.constLast(), QStringLiteral("failed"));
    QCOMPARE(snapshot(game), before);
    QCOMPARE(fileContent(game + QStringLiteral("/old.txt")), QByteArray("old"));
}

void TestUnZipThread::sameFilesOnOneProcessor_data()
{
    QTest::addColumn<bool>("oneProcessor");
    QTest::addColumn<int>("damaged");
    for (const bool one : {false, true}) {
        const char *const where = one ? "one processor" : "every processor";
        QTest::newRow(qPrintable(QStringLiteral("%1, whole").arg(QLatin1String(where)))) << one << -1;
        QTest::newRow(qPrintable(QStringLiteral("%1, large entry damaged").arg(QLatin1String(where)))) << one << 1;
        QTest::newRow(qPrintable(QStringLiteral("%1, small entry damaged").arg(QLatin1String(where)))) << one << 2;
    }
}

// The unpacking decodes large entries, and every entry when held to one
// processor, on its writing thread, and the small ones of several processors
// on a thread of their own: either way a patch gives the same files, and a
// damaged entry the same error, with every file as it was.
void TestUnZipThread::sameFilesOnOneProcessor()
{
    QFETCH(bool, oneProcessor);
    QFETCH(int, damaged);
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (oneProcessor && taskset.isEmpty())
        QSKIP("taskset is not installed");
    // The large entry takes several steps of the early write-out.
    const QList<QByteArray> contents{"new a", TestSupport::PatternData::bytes(1, 20 << 20),
                                     TestSupport::PatternData::bytes(2, 300000), "new d"};
    const QList<QByteArray> names{"a.bin", "data/large.bin", "data/small.bin", "d.bin"};
    QList<ZipWriterEntry> entries;
    for (int i = 0; i < contents.size(); ++i)
        entries.append(ZipWriterEntry(names.at(i), contents.at(i)));
    // Stored, so that a changed byte fails its CRC rather than its inflate.
    entries[2].method = 0;
    const QByteArray bytes = ZipWriter::archive(entries, QByteArray(), [damaged](QByteArray &archive, const ZipWriter &writer) {
        if (damaged >= 0) {
            const int middle = int(writer.dataOffset(damaged) + writer.packedSize(damaged) / 2);
            archive[middle] = char(archive.at(middle) ^ 0x5a);
        }
    });
    writeArchive(bytes);
    const QString game = path(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/data")));
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(writeFile(game + QLatin1Char('/') + QLatin1String(names.at(i)), "old " + names.at(i)));

    int exitCode = -1;
    const QStringList wrapper = oneProcessor ? QStringList{taskset, QStringLiteral("-c"), QStringLiteral("0")} : QStringList();
    const QStringList lines = runUnpacking(wrapper, {}, &exitCode);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), QStringLiteral("started 4 %1").arg(bytes.size()));
    if (damaged < 0) {
        QCOMPARE(exitCode, 0);
        QCOMPARE(lines.constLast(), QStringLiteral("done"));
    } else {
        QCOMPARE(exitCode, 1);
        QCOMPARE(lines.mid(lines.size() - 2),
                 QStringList({"error could_not_unzip_" + QString::fromLatin1(names.at(damaged)) + "_error_code_83886080ZR_FLATE",
                              "failed"}));
    }
    for (int i = 0; i < names.size(); ++i) {
        const bool unpacked = damaged < 0;
        QCOMPARE(fileContent(game + QLatin1Char('/') + QLatin1String(names.at(i))),
                 unpacked ? contents.at(i) : "old " + names.at(i));
    }
    QCOMPARE(QDir(game).entryList(QDir::Files).size() + QDir(game + QStringLiteral("/data")).entryList(QDir::Files).size(),
             names.size());
}

VLX_PRIVATE_SCOPE_TEST_MAIN(TestUnZipThread, TestSupport::PrivateNetwork::Scope::NetworkMountsAndProcesses)
#include "tst_unzipthread.moc"
