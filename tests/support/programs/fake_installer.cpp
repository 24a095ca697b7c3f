// Stands in for a game's installer. Options (others are ignored, as an
// installer ignores switches it does not know):
//   --record FILE        write the arguments, working folder, ids and what would
//                        end it later (parent-death signal, alarm) as JSON; a
//                        program that passes no --record (the launcher starting
//                        the update installer) names the file in
//                        VLX_INSTALLER_RECORD; the record then also holds
//                        the program's own path and the descriptors above the
//                        standard three it was started with ("inherited")
//   --report FILE        append "<pid> <parent pid>" for every process this one
//                        or its children start
//   --setting KEY=VALUE  write a value through a default QSettings; a key
//                        "HKEY_...\Software\Org\App\group\name" goes to that
//                        organisation's and application's store instead; "@DIR@"
//                        in the value stands for the install folder of --inf
//   --inf FILE           read the install folder from the "Dir=" line of the
//                        settings file the client wrote
//   --install NAME=TARGET  copy the file NAME beside this program into the
//                        install folder as TARGET, executable (needs --inf)
//   --create FILE        create the file (and its folders); repeatable
//   --copy FROM=TO       copy a program into place (folders made, modes kept);
//                        repeatable
//   --uninstaller NAME=KEY  copy this program into the install folder as NAME
//                        and record it under the registry key KEY as the
//                        game's "QuietUninstallString" (needs --inf)
//   --uninstall-ms MS    how long the recorded uninstaller takes (default 0)
//   --uninstall KEY      be the uninstaller: remove the files of the folder
//                        that KEY's "InstallLocation" names, the folder and KEY
//   --children N         start N direct children that wait to be ended
//   --grandchildren M    each child starts M children of its own
//   --child-uid UID      the children run under this user id (needs root)
//   --log FILE           write the log's first line as this program starts, then
//                        one more line per --log-interval ms once the files are
//                        in place
//   --log-lines N        lines to write (default 5)
//   --log-interval MS    pause between lines (default 20)
//   --run-ms MS          keep running this long before the ending
//   --wait-for FILE      then keep running until FILE exists
//   --hang / --crash / --exit CODE   the ending (default exit code 0)
//   --leak               lose memory before the ending (the sanitizer build reports it)
#include "FixtureCommon.h"

#include "platform/ProgramIdentity.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"

#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <memory>
#include <utility>

namespace {

const QString kHivePrefix = QStringLiteral("HKEY_");

void report(const QString &path, qint64 pid)
{
    if (!path.isEmpty())
        Fixture::appendLine(path, QStringLiteral("%1 %2").arg(pid).arg(::getpid()).toUtf8());
}

const QString kInstallFolderToken = QStringLiteral("@DIR@");
const QString kInstallLocation = QStringLiteral("InstallLocation");
const QString kUninstallCommand = QStringLiteral("QuietUninstallString");

// The folder the client chose, as an installer reads it from its settings file.
QString installFolderFrom(const QString &infPath)
{
    QFile inf(infPath);
    if (infPath.isEmpty() || !inf.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : inf.readAll().split('\n')) {
        if (line.startsWith("Dir="))
            return QString::fromUtf8(line.mid(4).trimmed());
    }
    return QString();
}

// A runnable copy of source in the folder as name: its path, or empty when it
// could not be made.
QString placeRunnable(const QString &source, const QString &folder, const QString &name)
{
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return QString();
    const QString target = folder + QLatin1Char('/') + name;
    QFile::remove(target);
    const bool placed = QFile::copy(source, target)
                        && QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner
                                                             | QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return placed ? target : QString();
}

// A copy of a file delivered beside the installer, made runnable.
bool installFile(const QString &assignment, const QString &folder)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    const QString source = QCoreApplication::applicationDirPath() + QLatin1Char('/') + assignment.left(equals);
    return !placeRunnable(source, folder, assignment.mid(equals + 1)).isEmpty();
}

// The store of the key above the last component of "HIVE\\key path\\name",
// and that name; no store for a path that names no hive.
std::pair<std::unique_ptr<Platform::RegistryStore>, QString> registryParent(const QString &path)
{
    const auto parsed = Platform::RegistryKeyPath::parse(path);
    const int nameStart = parsed ? parsed->keyPath.lastIndexOf(QLatin1Char('\\')) : -1;
    if (nameStart < 0)
        return {};
    return {std::make_unique<Platform::RegistryStore>(parsed->hive, parsed->keyPath.left(nameStart)),
            parsed->keyPath.mid(nameStart + 1)};
}

void writeSetting(const QString &assignment, const QString &installFolder)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return;
    const QString key = assignment.left(equals);
    const QString value = assignment.mid(equals + 1).replace(kInstallFolderToken, installFolder);
    if (!key.startsWith(kHivePrefix)) {
        QSettings().setValue(key, value);
        return;
    }
    const auto [store, name] = registryParent(key);
    if (!store)
        return;
    store->setValue(name, value);
    store->sync();
}

void createFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("created by the installer\n");
}

void copyFile(const QString &assignment)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return;
    const QString target = assignment.mid(equals + 1);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    QFile::copy(assignment.left(equals), target);
}

// The parent reports each process it starts, so that a child running under
// another user needs no access to the report. Started children keep their
// QProcess objects, which are never destroyed: destroying one would end its
// child when this program exits.
void startChildren(const Fixture::Options &options, const QString &reportPath)
{
    const int children = options.number(QStringLiteral("--children"), 0);
    const int grandchildren = options.number(QStringLiteral("--grandchildren"), 0);
    const QString uid = options.value(QStringLiteral("--child-uid"));
    for (int i = 0; i < children; ++i) {
        QStringList arguments{QStringLiteral("--hang")};
        if (grandchildren > 0) {
            arguments << QStringLiteral("--children") << QString::number(grandchildren)
                      << QStringLiteral("--report") << reportPath;
        }
        QString program = QCoreApplication::applicationFilePath();
        if (!uid.isEmpty()) {
            // setpriv replaces itself with the child, which keeps its process id.
            arguments = QStringList{QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                                    QStringLiteral("--clear-groups"), program}
                        + arguments;
            program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        }
        auto *child = new QProcess;
        child->setProcessChannelMode(QProcess::ForwardedChannels);
        child->setStandardInputFile(QProcess::nullDevice());
        child->start(program, arguments);
        if (child->waitForStarted())
            report(reportPath, child->processId());
    }
}

void logStep(const QString &path, int step, int lines)
{
    Fixture::appendLine(path, QStringLiteral("installing step %1 of %2").arg(step).arg(lines).toUtf8());
}

// The log's first line is written as the installer starts, as a real
// installer opens its log before it installs anything: the client reports
// the install started when the log appears.
void startLog(const Fixture::Options &options)
{
    const QString path = options.value(QStringLiteral("--log"));
    if (!path.isEmpty() && options.number(QStringLiteral("--log-lines"), 5) > 0)
        logStep(path, 1, options.number(QStringLiteral("--log-lines"), 5));
}

// The other lines, each after a pause, once the files are in place.
void growLog(const Fixture::Options &options)
{
    const QString path = options.value(QStringLiteral("--log"));
    if (path.isEmpty())
        return;
    const int lines = options.number(QStringLiteral("--log-lines"), 5);
    const int interval = options.number(QStringLiteral("--log-interval"), 20);
    for (int i = 2; i <= lines; ++i) {
        QThread::msleep(interval);
        logStep(path, i, lines);
    }
    QThread::msleep(interval);
}

// A copy of this program in the install folder, recorded as the silent
// uninstall command of the key, as the game's installer records its
// uninstaller. The path is quoted: install folders hold blanks.
bool installUninstaller(const QString &assignment, const QString &folder, int uninstallMs)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    const QString target = placeRunnable(QCoreApplication::applicationFilePath(), folder, assignment.left(equals));
    if (target.isEmpty())
        return false;
    const QString key = assignment.mid(equals + 1);
    const QString command = QStringLiteral("\"%1\" --uninstall \"%2\" --uninstall-ms %3").arg(target, key).arg(uninstallMs);
    writeSetting(key + QLatin1Char('\\') + kUninstallCommand + QLatin1Char('=') + command, folder);
    return true;
}

// The uninstaller: the files of the install folder one by one, each after a
// share of the run's time, in name order (the demo game's executable before
// what the patch adds, so that an uninstall cut short after it leaves a game
// that is not installed), this program last, then the folders and the key; a folder already gone leaves the key
// to remove. A key without an absolute folder is refused.
int uninstall(const QString &key, int uninstallMs)
{
    const auto [parent, name] = registryParent(key);
    const QString folder = parent ? parent->value(name + QLatin1Char('/') + kInstallLocation).toString() : QString();
    if (!QDir::isAbsolutePath(folder) || QDir(folder).isRoot())
        return 1;
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    QStringList files;
    QDirIterator found(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (found.hasNext())
        files << found.next();
    files.sort();
    const int pauseMs = uninstallMs / qMax(1, int(files.size()));
    for (const QString &file : qAsConst(files)) {
        if (QFileInfo(file).canonicalFilePath() == self)
            continue;
        QThread::msleep(pauseMs);
        if (!QFile::remove(file))
            return 2;
    }
    QFile::remove(self);
    if (QFileInfo::exists(folder) && !QDir(folder).removeRecursively())
        return 2;
    parent->remove(name);
    return parent->sync() ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    const QJsonArray inherited = Fixture::inheritedDescriptors();
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    const Fixture::Options options(argc, argv);
    const int uninstallMs = options.number(QStringLiteral("--uninstall-ms"), 0);
    if (options.has(QStringLiteral("--uninstall")))
        return uninstall(options.value(QStringLiteral("--uninstall")), uninstallMs);
    const QString reportPath = options.value(QStringLiteral("--report"));
    if (options.has(QStringLiteral("--record")))
        Fixture::writeRecord(options.value(QStringLiteral("--record")), options);
    else
        Fixture::writeRecord(qEnvironmentVariable("VLX_INSTALLER_RECORD"), options,
                             {{QStringLiteral("program"), QCoreApplication::applicationFilePath()},
                              {QStringLiteral("inherited"), inherited}});
    startLog(options);
    const QString installFolder = installFolderFrom(options.value(QStringLiteral("--inf")));
    // The uninstaller is in place before the game's files and the settings
    // that make the game read as installed: an installer cut short leaves no
    // game that cannot be uninstalled, even beside the key an uninstaller
    // cut short left (it removes the game's executable first and the key
    // last).
    for (const QString &assignment : options.values(QStringLiteral("--uninstaller"))) {
        if (!installUninstaller(assignment, installFolder, uninstallMs))
            std::exit(3);
    }
    for (const QString &assignment : options.values(QStringLiteral("--install"))) {
        if (!installFile(assignment, installFolder))
            std::exit(3);
    }
    for (const QString &assignment : options.values(QStringLiteral("--setting")))
        writeSetting(assignment, installFolder);
    for (const QString &path : options.values(QStringLiteral("--create")))
        createFile(path);
    for (const QString &assignment : options.values(QStringLiteral("--copy")))
        copyFile(assignment);
    startChildren(options, reportPath);
    growLog(options);
    QThread::msleep(options.number(QStringLiteral("--run-ms"), 0));
    Fixture::waitForFile(options.value(QStringLiteral("--wait-for")));
    Fixture::finish(options);
}
