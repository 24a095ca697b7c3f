#include "setup/UnZipThread.h"
#include "support/MapTranslator.h"
#include "support/UnZipRecorder.h"
#include "support/ZipWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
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

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString writeArchive(const QByteArray &bytes);
    // Runs the worker to its end; false when it never ends.
    static bool runToEnd(UnZipThread &worker, UnZipRecorder &recorder);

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
    const QStringList lines = recorder.lines();
    QCOMPARE(lines.size(), 1 + 10 + 2);
    QCOMPARE(lines.first(), QStringLiteral("started 12 %1").arg(bytes.size()));
    QVERIFY2(lines.at(10).startsWith(QStringLiteral("progress 10 12 ")), qPrintable(lines.at(10)));
    QCOMPARE(lines.mid(11), QStringList({"error could_not_get_zip_item10", "failed"}));
    QCOMPARE(fileContent(path(QStringLiteral("game/file9"))), QByteArray(10, 'x'));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("game/file10"))));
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

QTEST_MAIN(TestUnZipThread)
#include "tst_unzipthread.moc"
