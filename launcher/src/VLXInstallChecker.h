#pragma once

#include "InstallChecker.h"

#include <chrono>
#include <string>
#include <vector>

// The install checker of the client, which also starts the installed client
// and carries out a rollback.
class VLXInstallChecker final : public InstallChecker
{
public:
    explicit VLXInstallChecker(RequirementMap requirements);

    // True when the recorded "AppVersion" is not smaller, as text, than the
    // requirement "version" (any recorded version without one).
    bool isInstalled() const override;

    // True when some process holds the client's instance mutex; false when
    // nobody does, and when that cannot be told (an ERROR says why).
    bool isClientRunning() const;
    // Runs the client or the launcher from the installation folder with the
    // arguments, waiting 200 ms or, when asked, for its end. False, with an
    // ERROR that says why, when other users may write in that folder (then
    // nothing is started from it) or the program file is refused or cannot
    // start (see runCheckedProgram).
    bool startInstalledProgram(bool client, const std::vector<std::wstring> &arguments,
                               bool waitForEnd) const;
    // The client with "/noautopatch", "/start" and the game when given, then the arguments.
    bool startClient(const std::string &game, const std::vector<std::wstring> &arguments,
                     bool waitForEnd) const;
    // The launcher with the first argument, "/start" and the game when given, then the arguments.
    bool startLauncher(const std::wstring &firstArgument, const std::string &game,
                       const std::vector<std::wstring> &arguments, bool waitForEnd) const;
    // How long the marker may take, from the start of its request to its
    // last byte.
    static constexpr std::chrono::milliseconds kMarkerDeadline{30000};

    // With a command line, and when the download server's marker, fetched
    // over TLS within the deadline, has the expected digest: ends the user's
    // clients, runs the command line and answers true, upon which the
    // launcher starts nothing and ends with 0 (returning from main, so that
    // the application is torn down). False in every other case.
    [[nodiscard]] bool runRollbackCheck(const std::wstring &commandLine,
                                        std::chrono::milliseconds markerDeadline = kMarkerDeadline) const;
    // Ends every process of the calling user whose file name is name, letter
    // case included; false when the process list cannot be read.
    static bool terminateProcessesByName(const std::wstring &name);
};
