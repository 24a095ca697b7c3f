/*
 * Checks how a program file is opened, vetted and started, using real files, links, ACLs and
 * processes in temporary folders. openProgramFile() either gives a descriptor or fills in a
 * refusal; the descriptor and the path then go together into a start, since the path may lead
 * elsewhere by that time. Several tests swap the file between two of these steps and look at what
 * ran. The last test looks at the descriptors a started program inherits, for three ways of
 * starting one.
 */
#include "platform/ChildProcess.h"
#include "platform/ForkGuard.h"
#include "platform/ProgramFile.h"
#include "platform/ProgramFileProcess.h"
#include "platform/ProgramRun.h"
#include "support/base/AclEntries.h"
#include "support/base/TestPrograms.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One line of output shows the arguments, the environment and the path at once: run with "a b" and
// "c" while VLX_PROBE is "own", it prints "checked a b c own" and then the path it was started by.
const QByteArray kChecked = "#!/bin/sh\necho checked \"$@\" \"$VLX_PROBE\" \"$0\"\n";
const QByteArray kReplaced = "#!/bin/sh\necho replaced\n";

// True only if all three steps succeed. The file is closed on return, which matters for the
// programs written here: Linux refuses to execute a file that is still open for writing.
bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.setPermissions(permissions);
}

// Nothing is granted to the group or to others, so a refusal comes from what the row changes and
// not from the file's first mode.
const QFile::Permissions kRunnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

} // namespace

// Only a program file that no other user can change is opened for a run, and
// what runs is the file opened.
class TestProgramFile final : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void runsTheFileChecked_data();
    void runsTheFileChecked();
    void pathLookedAtBeforeTheExec_data();
    void pathLookedAtBeforeTheExec();
    void startedProgramGetsOnlyTheStandardThree_data();
    void startedProgramGetsOnlyTheStandardThree();
};

void TestProgramFile::refusals_data()
{
    QTest::addColumn<QString>("inPlace");      // what bears the program's name: "file", "link" or "fifo"
    QTest::addColumn<QStringList>("command");  // run on `on` after the files are made
    // "program", its folder "folder", the folder above that "top", or "way":
    // a link to the folder that the program is named through
    QTest::addColumn<QString>("on");
    QTest::addColumn<QString>("refusal");      // "<folder>", "<top>", "<way>", "<program>" as above
    // What the player is told another user may change: "", or "file", "folder"
    // or "link" and its path.
    QTest::addColumn<QString>("changeable");
    // The expected text comes from strerror(), as its wording depends on the C library. Neither
    // this row nor the next names anything changeable: what stands there is of the wrong kind, not
    // open to another user.
    QTest::newRow("a link in its place") << "link" << QStringList() << "program"
                                         << QString::fromLocal8Bit(std::strerror(ELOOP)) << "";
    // Opening a FIFO for reading alone normally blocks until a writer comes, and none comes here:
    // the row also shows that the check does not wait.
    QTest::newRow("a FIFO in its place") << "fifo" << QStringList() << "program" << "it is not a regular file" << "";
    QTest::newRow("others may write in it") << "file" << QStringList{"chmod", "o+w"} << "program"
                                            << "others may write in it" << "file <program>";
    QTest::newRow("another user's file") << "file" << QStringList{"chown", "65534:65534"} << "program"
                                         << "it belongs to user 65534" << "file <program>";
    // The entry leaves the mode bits for others as they were, so a look at those bits alone would
    // miss it; the ACL itself has to be read.
    QTest::newRow("an ACL entry lets another user write in it")
        << "file" << QStringList{"setfacl", "-m", "u:65534:rwx"} << "program"
        << "an ACL entry lets user 65534 write in it" << "file <program>";
    // A default entry gives no access to the folder or to the program already in it. It is passed
    // on to files made there later, so the folder is what the refusal names.
    QTest::newRow("a default ACL entry for another user on its folder")
        << "file" << QStringList{"setfacl", "-d", "-m", "u:65534:rwx"} << "folder"
        << "its folder <folder>: a default ACL entry lets user 65534 write in what is made in it"
        << "folder <folder>";
    // The folder goes from 0700 to 0702. The write bit is enough for a refusal although others
    // still lack the search bit.
    QTest::newRow("others may write in its folder") << "file" << QStringList{"chmod", "o+w"} << "folder"
                                                    << "its folder <folder>: others may write in it"
                                                    << "folder <folder>";
    // Both open: the folder is named, where a new copy would land again.
    QTest::newRow("others may write in it and in its folder")
        << "file" << QStringList{"chmod", "o+w"} << "program and folder"
        << "its folder <folder>: others may write in it" << "folder <folder>";
    // The reason is nested, from the program's folder to the one above it, while the changeable
    // part names only the folder that is open, <top>.
    QTest::newRow("others may write in the folder above")
        << "file" << QStringList{"chmod", "o+w"} << "top"
        << "its folder <folder>: the folder above it, <top>: others may write in it" << "folder <top>";
    // With -h, chown changes the link and not the folder it leads to. The folder is still the
    // user's own, so the link's owner is the only cause for refusal.
    QTest::newRow("another user's link on the way")
        << "file" << QStringList{"chown", "-h", "65534:65534"} << "way"
        << "its folder <way>: the link <way> on the way to it belongs to user 65534" << "link <way>";
}

void TestProgramFile::refusals()
{
    QFETCH(QString, inPlace);
    QFETCH(QStringList, command);
    QFETCH(QString, on);
    QFETCH(QString, refusal);
    QFETCH(QString, changeable);
    // The command's text is searched, so the ACL rows that name this user are skipped along with
    // the chown rows; the others run for any user.
    if (command.join(QLatin1Char(' ')).contains(QLatin1String("65534")) && ::geteuid() != 0)
        QSKIP("the row names user 65534 and needs root");
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    // The expected texts hold real paths. If the temporary folder were reached through a link, the
    // paths would differ, and one more link would lie on the way.
    const QString top = QDir(temporary.path()).canonicalPath();
    const QString folder = top + QStringLiteral("/programs");
    QVERIFY(QDir().mkdir(folder));
    // mkdir() leaves the mode to the umask, which may let the group or others in. Setting 0700
    // gives each row the same closed folder to start from.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QString way = top + QStringLiteral("/way");
    QVERIFY(QFile::link(folder, way));
    const QString real = folder + QStringLiteral("/real");
    const QString program = folder + QStringLiteral("/setup");
    QVERIFY(writeFile(real, kChecked, kRunnable));
    if (inPlace == QLatin1String("link"))
        QVERIFY(QFile::link(real, program));
    else if (inPlace == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(program).constData(), 0700), 0);
    else
        QVERIFY(QFile::rename(real, program));
    // The keys serve twice: as the targets named in the "on" column and as the placeholders in the
    // expected texts.
    const QMap<QString, QString> places{{"program", program}, {"folder", folder}, {"top", top}, {"way", way}};
    if (!command.isEmpty()) {
        // The first word is the tool and what remains are its arguments, to which each target's
        // path is added. "program and folder" splits into two targets, so chmod o+w runs once on
        // each.
        const QString tool = command.takeFirst();
        for (const QString &target : on.split(QStringLiteral(" and "))) {
            const QStringList arguments = command + QStringList{places.value(target)};
            if (tool == QLatin1String("setfacl"))
                VLX_SET_ACL(arguments);
            else
                QCOMPARE(QProcess::execute(tool, arguments), 0);
        }
    }

    Platform::ProgramRefusal said;
    const int opened = Platform::openProgramFile(on == QLatin1String("way") ? way + QStringLiteral("/setup") : program,
                                                 &said);
    // Works on a copy of the text: "folder <top>" becomes "folder " and the temporary folder's
    // real path. An empty text stays empty, so rows that expect nothing need no case of their own.
    const auto named = [&](QString text) {
        for (auto place = places.cbegin(); place != places.cend(); ++place)
            text.replace(QLatin1Char('<') + place.key() + QLatin1Char('>'), place.value());
        return text;
    };
    QCOMPARE(said.reason, named(refusal));
    const QStringList kinds{"", "file", "folder", "link"};
    // The list is indexed by the enum's number, so its order has to follow that of the enum's
    // values. With the path added, the result reads like the column, for example "file <program>"
    // once the placeholder is filled in.
    QString told = kinds.value(int(said.changeable.kind));
    if (!said.changeable.path.isEmpty())
        told += QLatin1Char(' ') + said.changeable.path;
    QCOMPARE(told, named(changeable));
    // A refusal gives -1 and no descriptor, so there is nothing to close.
    QCOMPARE(opened, -1);
}

void TestProgramFile::runsTheFileChecked_data()
{
    QTest::addColumn<QString>("kind"); // "script" or "binary"
    QTest::addColumn<bool>("ownEnvironment");
    QTest::addColumn<bool>("swapped"); // another file put under the name after the check
    QTest::addColumn<QByteArray>("output"); // "{P}": the program's path
    QTest::addColumn<QString>("refusal");
    QTest::newRow("script, inherited environment")
        << "script" << false << false << QByteArray("checked a b c inherited {P}\n") << QString();
    QTest::newRow("script, environment of its own")
        << "script" << true << false << QByteArray("checked a b c own {P}\n") << QString();
    QTest::newRow("script, another file under its name")
        << "script" << false << true << QByteArray() << "its path no longer leads to the file checked";
    // The output has neither a path nor the variable, as echo prints only its arguments. Had the
    // new file run instead, the output would be "replaced".
    QTest::newRow("binary, another file under its name") << "binary" << false << true << QByteArray("a b c\n")
                                                         << QString();
}

// A binary runs from the file checked, whatever is put under its name since;
// a script runs by its name ("$0"), which still leads to the file checked,
// with its arguments and environment, or not at all.
void TestProgramFile::runsTheFileChecked()
{
    QFETCH(QString, kind);
    QFETCH(bool, ownEnvironment);
    QFETCH(bool, swapped);
    QFETCH(QByteArray, output);
    QFETCH(QString, refusal);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString program = folder.filePath(QStringLiteral("setup"));
    // QFile::copy() takes the permissions over as well, so the copied binary can be executed
    // without a further step.
    if (kind == QLatin1String("script"))
        QVERIFY(writeFile(program, kChecked, kRunnable));
    else
        QVERIFY(QFile::copy(QStringLiteral("/bin/echo"), program));
    Platform::ProgramRefusal opening;
    const int opened = Platform::openProgramFile(program, &opening);
    QVERIFY2(opened >= 0, qPrintable(opening.reason));
    // The rename takes the name away from the file checked, but the open descriptor keeps that
    // file in existence. From here on, descriptor and path lead to two different files.
    if (swapped) {
        const QString replacement = folder.filePath(QStringLiteral("replacement"));
        QVERIFY(writeFile(replacement, kReplaced, kRunnable));
        QCOMPARE(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(program).constData()), 0);
    }

    // Set in this process for every row, so that a program started without an environment of its
    // own shows "inherited"; the insert below changes only a copy.
    qputenv("VLX_PROBE", "inherited");
    Platform::ProgramFileProcess process;
    if (ownEnvironment) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VLX_PROBE"), QStringLiteral("own"));
        process.setProcessEnvironment(environment);
    }
    // The first argument holds a blank. The descriptor remains the caller's, and is closed right
    // after the call whether or not the program started.
    QString said;
    const bool started = process.startProgramFile(opened, program, {QStringLiteral("a b"), QStringLiteral("c")},
                                                  &said);
    ::close(opened);
    QCOMPARE(started, refusal.isEmpty());
    if (!started) {
        QCOMPARE(said, refusal);
        // A refused start must leave the object idle: there is no child to wait for and no output
        // to read.
        QCOMPARE(process.state(), QProcess::NotRunning);
        return;
    }
    QVERIFY2(process.waitForFinished(60000), qPrintable(process.errorString()));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.readAllStandardError(), QByteArray());
    // The placeholder is filled with the path in the file system's encoding, the bytes the script
    // sees in "$0". The binary's expected output has no placeholder and stays as it is.
    QCOMPARE(process.readAllStandardOutput(), output.replace("{P}", QFile::encodeName(program)));
    QCOMPARE(process.exitCode(), 0);
}

void TestProgramFile::pathLookedAtBeforeTheExec_data()
{
    QTest::addColumn<bool>("swapped"); // another file put under the name once the start was made ready
    QTest::newRow("same file") << false;
    QTest::newRow("another file under its name") << true;
}

// The start made ready, the child looks at the script's path once more just
// before its exec: a name that leads elsewhere by then starts nothing.
void TestProgramFile::pathLookedAtBeforeTheExec()
{
    QFETCH(bool, swapped);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString program = folder.filePath(QStringLiteral("setup"));
    const QString mark = folder.filePath(QStringLiteral("mark"));
    // The mark's existence shows that a script ran, and its content by which name. Its path stands
    // in single quotes, so it may hold blanks but no single quote.
    const QByteArray script = "#!/bin/sh\nprintf %s \"$0\" > '" + QFile::encodeName(mark) + "'\n";
    QVERIFY(writeFile(program, script, kRunnable));
    Platform::ProgramRefusal refusal;
    const int opened = Platform::openProgramFile(program, &refusal);
    QVERIFY2(opened >= 0, qPrintable(refusal.reason));
    // Made while the name still leads to the opened file, so it has no refusal in either row. The
    // swap has to come after this line; before it, the refusal would already show here.
    const Platform::ProgramFileStart start(opened, program);
    QCOMPARE(start.refusal(), QString());
    if (swapped) {
        const QString replacement = folder.filePath(QStringLiteral("replacement"));
        // The replacement has the same content, so only the file's identity gives it away, and it
        // would leave the mark too if it were run.
        QVERIFY(writeFile(replacement, script, kRunnable));
        QCOMPARE(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(program).constData()), 0);
    }

    const Platform::ProgramEnd end = Platform::runProgramFile(start, {program.toStdString()}, 60000);
    // Copied before close(), which may overwrite errno.
    const int error = errno;
    ::close(opened);
    if (swapped) {
        QCOMPARE(int(end.kind), int(Platform::ProgramEnd::Kind::NotStarted));
        // ESTALE tells the changed path from other reasons for a failed start, such as a missing
        // file or a denied permission.
        QCOMPARE(error, ESTALE);
        QVERIFY(!QFile::exists(mark));
        return;
    }
    QCOMPARE(int(end.kind), int(Platform::ProgramEnd::Kind::Exited));
    QCOMPARE(end.number, 0);
    QFile written(mark);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QFile::encodeName(program));
}

void TestProgramFile::startedProgramGetsOnlyTheStandardThree_data()
{
    // "checked": a game, setup or uninstaller; "child": the downloader;
    // "detached": a program Qt starts on its own (the desktop's opener of a
    // link) in a process that holds a named mutex, as the client does
    QTest::addColumn<QString>("start");
    QTest::newRow("program file checked") << "checked";
    QTest::newRow("child program") << "child";
    QTest::newRow("detached program") << "detached";
}

// This process holds a listening socket and an eventfd that stay open across
// an exec, as the torrent session's and the event loop's do: a program it
// starts, which may outlive it, gets neither, only its standard three.
void TestProgramFile::startedProgramGetsOnlyTheStandardThree()
{
    QFETCH(QString, start);
    // No SOCK_CLOEXEC here and no EFD_CLOEXEC below: both descriptors would pass through a plain
    // fork and exec, which is what gives the test its meaning.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    // A failed QVERIFY returns from the function, so the guards close the descriptors on that way
    // out too.
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    // The port stays zero, so the kernel picks a free one and the bind cannot clash with another
    // program.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 1), 0);
    const int events = ::eventfd(0, 0);
    QVERIFY(events >= 0);
    const auto closeEvents = qScopeGuard([events] { ::close(events); });

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString record = folder.filePath(QStringLiteral("record.json"));
    const QStringList arguments{QStringLiteral("--record"), record};
    std::unique_ptr<QProcess> process;
    if (start == QLatin1String("checked")) {
        const QString program = folder.filePath(QStringLiteral("game"));
        QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), program));
        auto checked = std::make_unique<Platform::ProgramFileProcess>();
        Platform::ProgramRefusal refusal;
        QVERIFY2(checked->startCheckedProgram(program, arguments, &refusal), qPrintable(refusal.reason));
        process = std::move(checked);
    } else if (start == QLatin1String("child")) {
        process = std::make_unique<Platform::ChildProcess>();
        process->start(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), arguments);
    } else {
        // The lock file is opened and closed through ForkGuard, and stays open until the record
        // has appeared, so the whole detached start happens while it is held.
        const int lock = Platform::ForkGuard::openLockFile(QFile::encodeName(folder.filePath(QStringLiteral("lock"))),
                                                           O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(lock >= 0);
        const auto closeLock = qScopeGuard([lock] { Platform::ForkGuard::closeLockFile(lock); });
        QVERIFY(QProcess::startDetached(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), arguments));
        // The game's record comes whole, under its name at once.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 60000);
    }
    // A detached start leaves this pointer null: there is no QProcess to ask for an exit code, and
    // the record's appearance has stood in for the wait.
    if (process) {
        QVERIFY2(process->waitForFinished(60000), qPrintable(process->errorString()));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray inherited = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("inherited")).toArray();
    QVERIFY2(inherited.isEmpty(), QJsonDocument(inherited).toJson(QJsonDocument::Compact).constData());
}

QTEST_GUILESS_MAIN(TestProgramFile)
#include "tst_programfile.moc"
