#include "VLXInstallChecker.h"

#include "HexText.h"
#include "InstallFolder.h"
#include "MyException.h"
#include "Registry.h"
#include "RunProcess.h"
#include "WhirlpoolHasher.h"
#include "WinHTTPFetcher.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessHandle.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramNames.h"
#include "platform/RuntimeFolder.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QProcess>
#include <QStringList>

namespace {

Logging::NamedLogger checkerLogger("VLXInstallChecker");

// The launcher goes on this long after starting a program.
constexpr std::uint32_t kStartWaitMs = 200;
// The download server, which holds the rollback marker (over TLS).
const std::string kDownloadHost = "download.velmorworks.com";
// The digest text of the marker that asks for a rollback.
const std::string kRollbackDigest =
    "2335E3288A85B70C0336B7B7519D62C30C005950AB9E7141C419ABCAABBD9CC6"
    "4F40AA990AD818E823FB757125E0938D35E2C442AB5BC8272877CF9C5E3E2E1B";

// The first argument, "/start" and the game when one is given, then the rest.
std::vector<std::wstring> withGame(const std::wstring &first, const std::string &game,
                                   const std::vector<std::wstring> &arguments)
{
    std::vector<std::wstring> all{first};
    if (!game.empty()) {
        all.push_back(L"/start");
        all.push_back(WString(game));
    }
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

} // namespace

VLXInstallChecker::VLXInstallChecker(RequirementMap requirements)
    : InstallChecker(std::move(requirements))
{
}

bool VLXInstallChecker::isInstalled() const
{
    const std::wstring installed = readRegistryString(
        RegistryHive::LocalMachine, L"Software\\Velmorworks\\Velmorinelive\\AppVersion", kAnyRegistryType);
    if (installed.empty())
        return false;
    const auto required = requirements.find("version");
    // Plain text order, as recorded versions have always been compared.
    return required == requirements.end() || installed.compare(required->second) >= 0;
}

bool VLXInstallChecker::isClientRunning() const
{
    // Opened only: probing must neither create the mutex nor take it.
    using Status = Platform::NamedMutex::Status;
    Status status = Status::Failed;
    Platform::NamedMutex::open(QStringLiteral("VelmorineLive"), &status);
    if (status == Status::Ok || status == Status::NotFound)
        return status == Status::Ok;
    // Whoever made the folder unusable (another user, say) must not thereby
    // switch the updates off for good: not knowing is not "running".
    const QString problem = Platform::RuntimeFolder::problem();
    LOGN_ERROR(checkerLogger, "Cannot tell whether the client runs: runtime folder %1: %2",
               Platform::RuntimeFolder::path(),
               problem.isEmpty() ? QStringLiteral("instance mutex status %1").arg(int(status)) : problem);
    return false;
}

bool VLXInstallChecker::startInstalledProgram(bool client, const std::vector<std::wstring> &arguments,
                                              bool waitForEnd) const
{
    const QString name = client ? Platform::ProgramNames::client() : Platform::ProgramNames::launcher();
    const std::wstring folder = installFolder();
    const QString refusal = installFolderRefusal(QString::fromStdWString(folder));
    if (!refusal.isEmpty()) {
        LOGN_ERROR(checkerLogger, "%1 not started: %2", name, refusal);
        return false;
    }
    // Only a program file no one else may change is started, and from the
    // file checked: what stands there is run, not what a name leads to later.
    std::wstring programRefusal;
    if (runCheckedProgram(folder + L'/' + name.toStdWString(), arguments, waitForEnd ? kWaitForever : kStartWaitMs,
                          &programRefusal)
        == kProcessNotStarted) {
        LOGN_ERROR(checkerLogger, "%1 not started: %2", name, QString::fromStdWString(programRefusal));
        return false;
    }
    return true;
}

bool VLXInstallChecker::startClient(const std::string &game, const std::vector<std::wstring> &arguments,
                                    bool waitForEnd) const
{
    return startInstalledProgram(true, withGame(L"/noautopatch", game, arguments), waitForEnd);
}

bool VLXInstallChecker::startLauncher(const std::wstring &firstArgument, const std::string &game,
                                      const std::vector<std::wstring> &arguments, bool waitForEnd) const
{
    return startInstalledProgram(false, withGame(firstArgument, game, arguments), waitForEnd);
}

bool VLXInstallChecker::runRollbackCheck(const std::wstring &commandLine,
                                         std::chrono::milliseconds markerDeadline) const
{
    if (commandLine.empty())
        return false;
    try {
        // The marker ends running clients and runs a command: only the
        // download server itself may ask for that, and no slow server may
        // keep the client from starting.
        WinHTTPFetcher marker(kDownloadHost, "/vlx/rollback.txt", std::string(),
                              [](std::uint64_t, float, float) {}, true, int(markerDeadline.count()));
        while (!marker.done)
            marker.iterate();
        WhirlpoolHasher hasher(0);
        hasher.update(marker.data);
        if (hexText(hasher.digest()) != kRollbackDigest)
            return false;
        terminateProcessesByName(Platform::ProgramNames::client().toStdWString());
        // The command line is split as a command line, and never handed to a shell.
        const QStringList command = QProcess::splitCommand(QString::fromStdWString(commandLine));
        if (!command.isEmpty()) {
            std::vector<std::wstring> arguments;
            for (const QString &argument : command.mid(1))
                arguments.push_back(argument.toStdWString());
            runProcess(command.first().toStdWString(), arguments, kStartWaitMs);
        }
        return true;
    } catch (const MyException &exception) {
        // No marker, no rollback: the launcher goes on. Only a server that
        // failed to prove its name is worth a word.
        const std::string refused = std::to_string(WinHTTPFetcher::kCertificateRefused) + ": ";
        if (exception.message.compare(0, refused.size(), refused) == 0)
            LOGN_WARN(checkerLogger, "Rollback marker not fetched: certificate refused: %1",
                      QString::fromStdString(exception.message.substr(refused.size())));
    }
    return false;
}

bool VLXInstallChecker::terminateProcessesByName(const std::wstring &name)
{
    const auto processes = Platform::ProcessTable::snapshot();
    if (!processes)
        return false;
    const QString wanted = QString::fromStdWString(name);
    for (const Platform::ProcessInfo &process : *processes) {
        if (process.executableName != wanted)
            continue;
        // The handle pins the process and refuses other users' ones.
        Platform::ProcessHandle handle = Platform::ProcessHandle::open(process.pid);
        if (handle.isValid() && handle.info().executableName == wanted)
            handle.terminate();
    }
    return true;
}
