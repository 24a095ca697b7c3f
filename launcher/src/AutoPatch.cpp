#include "AutoPatch.h"

#include "DeveloperSwitch.h"
#include "EscapedSplit.h"
#include "InstallFolder.h"
#include "InstallerDigest.h"
#include "Registry.h"
#include "StagedInstaller.h"
#include "WString.h"
#include "platform/FileAccess.h"
#include "platform/ProgramNames.h"
#include "platform/ProgramRun.h"
#include "transfer/TransferWatch.h"
#include "utils/Logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <limits>
#include <vector>

namespace {

const char kScriptPath[] = "/vlx-config/Autopatch/VLXPatchInfo.txt";
const wchar_t kAppVersionPath[] = L"Software\\Velmorworks\\VelmorineLive\\AppVersion";
const wchar_t kLocalePath[] = L"Software\\Velmorworks\\VelmorineLive\\MainApp\\Locale";
// The script is fetched three times at most.
constexpr std::uint32_t kMostRetries = 2;
// The installer goes on running on its own; the launcher only lets it start.
constexpr std::uint32_t kInstallerWaitMs = 10;
// The number's layout holds seven parts.
constexpr std::size_t kMostVersionParts = 7;
// How long a step waits for the script's answer (about one tick of the
// owner's), so that a prompt answer is decided on at once.
constexpr int kAnswerWaitMs = 200;

// The leading decimal number of a version part (leading blanks skipped, a
// sign allowed, 0 without digits), in 32 bits.
std::uint32_t leadingNumber(const std::wstring &part)
{
    std::size_t i = 0;
    while (i < part.size() && std::iswspace(wint_t(part[i])))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == L'+' || part[i] == L'-')) {
        negative = part[i] == L'-';
        ++i;
    }
    std::uint32_t value = 0;
    for (; i < part.size() && part[i] >= L'0' && part[i] <= L'9'; ++i)
        value = value * 10u + std::uint32_t(part[i] - L'0');
    return negative ? 0u - value : value;
}

QString fromBytes(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

} // namespace

AutoPatch::AutoPatch() : AutoPatch(updateServer())
{
}

AutoPatch::Server AutoPatch::updateServer()
{
    // In the order of developerSwitch: live, then DEVJA, DEV, DEV2, QA, QA2
    // and DEVLOCAL. The script decides what installer runs, so it comes over
    // TLS from every remote server; DEVLOCAL is the developer's own machine,
    // reached in the clear as the client's local site is.
    static const Server servers[] = {
        {"live.velmorworks.com", true}, {"devja.velmorworks.net", true}, {"dev.velmorworks.net", true},
        {"dev2.velmorworks.net", true}, {"qa.velmorworks.net", true},    {"qa2.velmorworks.net", true},
        {"127.0.0.1", false},
    };
    const int environment = developerSwitch();
    if (environment < 0 || std::size_t(environment) >= std::size(servers))
        return servers[0];
    return servers[environment];
}

AutoPatch::AutoPatch(const Server &server)
    : m_scriptFetcher(server.host, kScriptPath, std::wstring(),
                      [this](std::uint64_t id, float fraction, float size) {
                          scriptFetchReporter(id, fraction, size);
                      },
                      server.secure),
      m_strLocalVersion(Utf8String(readRegistryString(RegistryHive::LocalMachine, kAppVersionPath,
                                                      kRegistryString))),
      m_scriptLimit(TransferWatch::headLimit()),
      m_scriptDeadline(m_scriptLimit)
{
    LOG_TRACE("AutoPatch::AutoPatch()");
    // Ends a script fetch still running at the deadline, which also wakes a
    // step waiting for the server.
    m_scriptTimer.setSingleShot(true);
    connect(&m_scriptTimer, &QTimer::timeout, this, [this] {
        if (!m_scriptFetcher.done)
            m_scriptFetcher.reset(false);
    });
    m_scriptTimer.start(m_scriptLimit);
    m_updateClock.start();
    m_updateTimer.setSingleShot(true);
    connect(&m_updateTimer, &QTimer::timeout, this, &AutoPatch::onUpdateTimer);
    m_updateTimer.start(updateLimit());
}

AutoPatch::~AutoPatch()
{
    LOG_TRACE("AutoPatch::~AutoPatch()");
}

bool AutoPatch::iterate()
{
    LOG_TRACE("AutoPatch::iterate() attempt: %1", m_iAttempts);
    // An attempt that is over stays over: the installer never starts twice.
    if (m_bDone || m_bPatchingStarted)
        return true;
    const QPointer<AutoPatch> alive(this);
    if (!m_folderChecked) {
        m_folderChecked = true;
        const QString refusal = installFolderRefusal(QString::fromStdWString(installDirectory()));
        if (!refusal.isEmpty()) {
            LOG_ERROR("Nothing started: %1", refusal);
            m_bDone = true;
            m_startRefused = true;
            report("state_startrefused_uc", 0.0f);
            return true;
        }
    }
    const bool installerIn = m_pSetupFetcher && m_pSetupFetcher->done && !m_pSetupFetcher->failed;
    if (!installerIn && updateOverdue()) {
        LOG_WARN("Update abandoned: not done within %1 s (installer size announced: %2 bytes)",
                 qint64(updateLimit().count() / 1000), quint64(m_pSetupFetcher ? m_pSetupFetcher->expectedBytes : 0));
        if (!m_scriptFetcher.done)
            m_scriptFetcher.reset(false);
        if (m_pSetupFetcher)
            m_pSetupFetcher->reset(false);
        return giveUpPatching();
    }
    // However the server paces its answers, the script comes within one
    // deadline over all its tries, as the rollback marker does.
    if (!m_scriptFetcher.done && m_scriptDeadline.hasExpired()) {
        LOG_WARN("Update check failed: no update script within %1 ms", qint64(m_scriptLimit.count()));
        m_scriptFetcher.reset(false);
        m_bDone = true;
        report("state_downloadfailed_uc", 0.0f);
        return true;
    }
    if (!m_scriptFetcher.done) {
        LOG_DEBUG("Script not available");
        m_scriptFetcher.iterate();
        if (!alive)
            return true;
        // The answer is awaited within the step for a tick at most (events
        // run meanwhile; the timer wakes the wait), so that the owner can let
        // the next step decide at once instead of a tick later. A fetch that
        // a deadline ended is not sent again here.
        QTimer answerWait;
        answerWait.setSingleShot(true);
        answerWait.start(kAnswerWaitMs);
        while (!m_scriptFetcher.done && answerWait.isActive()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (!alive)
                return true;
        }
        LOG_TRACE("Iterated script fetcher");
        return false;
    }
    LOG_INFO("Update script fetcher is done");
    if (m_scriptFetcher.failed) {
        if (m_iAttempts < kMostRetries && !m_scriptDeadline.hasExpired()) {
            m_scriptFetcher.reset(false);
            m_scriptFetcher.startCount = 0;
            m_scriptFetcher.skip = 0;
            ++m_iAttempts;
        } else {
            LOG_WARN("Update check failed: %1", fromBytes(m_scriptFetcher.errorDetail));
            m_bDone = true;
        }
        if (!report("state_downloadfailed_uc", 0.0f))
            return true;
        return m_bDone;
    }
    LOG_INFO("Update script is available");
    if (!m_pSetupFetcher) {
        if (!parseScript())
            return true;
        if (!versionCompare()) {
            m_bPatchingStarted = false;
            report("state_starting_uc", 1.0f);
            return true;
        }
        // Without a digest to check it against, no installer is fetched at all.
        if (!publishedDigestUsable())
            return giveUpPatching();
        LOG_INFO("Fetching new version");
        if (!startSetupDownload())
            return giveUpPatching();
    }
    const bool fetched = m_pSetupFetcher->iterate();
    if (!alive)
        return true;
    if (!fetched)
        return false;
    if (m_pSetupFetcher->failed) {
        LOG_WARN("Update download failed: %1", fromBytes(m_pSetupFetcher->errorDetail));
        return giveUpPatching();
    }

    // Checked and run where no other file can take its place, and from a
    // sealed copy: the bytes that run are the bytes checked.
    StagedInstaller staged(QString::fromStdWString(installDirectory()));
    InstallerDigest digest(m_strHash);
    if (!staged.stage(QString::fromStdWString(installerPath()), digest)) {
        QFile::remove(QString::fromStdWString(installerPath()));
        return giveUpPatching();
    }
    const QString installer = staged.path();
    if (!digest.matches()) {
        LOG_ERROR("Update refused: the update installer's digest does not match the script's \"hash\"");
        staged.discard();
        return giveUpPatching();
    }
    const WString locale = readRegistryString(RegistryHive::CurrentUser, kLocalePath, kRegistryString);
    // An argument list: the stored locale is one argument, whatever it holds.
    const Platform::ProgramEnd end =
        staged.run({installer.toStdString(), "/SILENT", Utf8String(L"/LANG=" + locale)}, kInstallerWaitMs);
    if (end.kind == Platform::ProgramEnd::Kind::NotStarted) {
        LOG_ERROR("The update installer %1 could not be started: %2", installer,
                  QString::fromLocal8Bit(std::strerror(errno)));
        staged.discard();
        return giveUpPatching();
    }
    m_bPatchingStarted = true;
    m_bDone = false;
    report("state_patching_uc", 1.0f);
    return true;
}

bool AutoPatch::nextStepReady() const
{
    if (m_bDone || m_bPatchingStarted)
        return false;
    return m_pSetupFetcher ? m_pSetupFetcher->done : m_scriptFetcher.done;
}

bool AutoPatch::parseScript()
{
    const std::string &body = m_scriptFetcher.body();
    LOG_TRACE("Parsing script:\n%1\n", fromBytes(body));
    m_script = StringMultimap();
    m_script.parse(body);
    if (!m_script.has("url") || !m_script.has("version")) {
        LOG_ERROR("Error parsing script: Script is missing \"url\" or \"version\" field!");
        return false;
    }
    m_url = QUrl(fromBytes(m_script.value("url")), QUrl::TolerantMode);
    if (m_script.has("hash"))
        m_strHash = m_script.value("hash");
    m_strServerVersion = m_script.value("version");
    if (m_script.has("patch_min_version") && m_script.has("patch_url")) {
        m_patchUrl = QUrl(fromBytes(m_script.value("patch_url")), QUrl::TolerantMode);
        m_strPatchMinVersion = fromBytes(m_script.value("patch_min_version"));
    }
    // Filled in one pass, so that a "%" in the texts stays as it is.
    LOG_INFO(QStringLiteral("Parsed update script:\nURL:       %1\nHash:      %2\nVersion:   %3\n"
                            "Patch Min Version: %4\nPatch URL: %5\n")
                 .arg(m_url.toString(), fromBytes(m_strHash), fromBytes(m_strServerVersion),
                      m_strPatchMinVersion, m_patchUrl.toString()));
    return true;
}

std::uint64_t AutoPatch::versionToNumber(const std::wstring &version) const
{
    LOG_TRACE("versionToNumber(%1)", QString::fromStdWString(version));
    std::vector<std::wstring> parts;
    if (!version.empty())
        splitEscaped(parts, version, '.', '\\');
    if (parts.size() > kMostVersionParts) {
        LOG_WARN("Version %1 has more than seven parts: only the first seven count",
                 QString::fromStdWString(version));
        parts.resize(kMostVersionParts);
    }
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint32_t value = leadingNumber(parts[i]);
        const bool last = i + 1 == parts.size();
        LOG_TRACE("Value=%1 last=%2", value, last);
        if (!last) {
            if (value > 255)
                LOG_WARN("Version component too high: %1", value);
            number |= std::uint64_t(value & 0xFFu) << (56 - 8 * i);
        } else {
            number |= std::uint64_t(value & 0xFFFFu) << (48 - 8 * i);
        }
    }
    LOG_TRACE("Version number: %1", quint64(number));
    return number;
}

bool AutoPatch::versionCompare() const
{
    LOG_TRACE("AutoPatch::versionCompare()");
    const std::uint64_t server = versionNumber(m_strServerVersion);
    const std::uint64_t local = versionNumber(m_strLocalVersion);
    LOG_DEBUG("Version compare: server %1 - local %2 ", quint64(server), quint64(local));
    if (forced()) {
        if (server == local)
            return false;
        LOG_DEBUG("Forcing upgrade/downgrade");
        return true;
    }
    return local < server;
}

std::wstring AutoPatch::installDirectory() const
{
    return installFolder();
}

void AutoPatch::updateFetchReporter(std::uint64_t id, float fraction, double size)
{
    LOG_TRACE("AutoPatch::updateFetchReporter(%1, %2, %3)", quint64(id), fraction, size);
    report("state_downloading_uc", fraction);
}

void AutoPatch::scriptFetchReporter(std::uint64_t id, float fraction, double size)
{
    LOG_TRACE("AutoPatch::scriptFetchReporter(%1, %2, %3)", quint64(id), fraction, size);
}

std::uint64_t AutoPatch::versionNumber(const std::string &version) const
{
    return versionToNumber(WString(version));
}

bool AutoPatch::forced() const
{
    if (!m_script.has("force"))
        return false;
    const std::string &value = m_script.value("force");
    return !value.empty() && value != "0" && value != "false";
}

bool AutoPatch::publishedDigestUsable() const
{
    switch (InstallerDigest(m_strHash).form()) {
    case InstallerDigest::Form::Valid:
        return true;
    case InstallerDigest::Form::Missing:
        LOG_ERROR("Update refused: the update script gives no \"hash\" for the installer");
        return false;
    case InstallerDigest::Form::Malformed:
        LOG_ERROR("Update refused: the update script's \"hash\" is no digest of 64 or 128 hexadecimal characters");
        return false;
    }
    return false;
}

bool AutoPatch::startSetupDownload()
{
    const std::wstring installer = installerPath();
    // A file left from before is never continued: what runs is only what
    // this download fetched.
    if (!Platform::removeFileIfPresent(Utf8String(installer))) {
        LOG_ERROR("The old update installer %1 cannot be removed", QString::fromStdWString(installer));
        return false;
    }
    const std::uint64_t local = versionNumber(m_strLocalVersion);
    QUrl address = m_url;
    if (!m_patchUrl.isEmpty() && m_patchUrl.isValid() && !m_strPatchMinVersion.isEmpty()
        && versionToNumber(m_strPatchMinVersion.toStdWString()) <= local
        && local <= versionNumber(m_strServerVersion))
        address = m_patchUrl;
    const QString scheme = address.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        LOG_WARN("Update refused: the installer address's scheme \"%1\" is neither http nor https", scheme);
        return false;
    }
    // Host and path only; an https address keeps its TLS.
    std::string path = address.path(QUrl::FullyEncoded).toStdString();
    if (path.empty())
        path = "/";
    const bool secure = scheme == QLatin1String("https");
    if (!StagedInstaller::createDownload(QString::fromStdWString(installer)))
        return false;
    m_pSetupFetcher = std::make_unique<HTTPFetcher>(
        address.host(QUrl::FullyEncoded).toStdString(), path, installer,
        [this](std::uint64_t id, float fraction, float size) { updateFetchReporter(id, fraction, size); },
        secure);
    return true;
}

bool AutoPatch::report(const char *key, float fraction)
{
    const QPointer<AutoPatch> alive(this);
    emit progress(QCoreApplication::translate("", key), fraction);
    return !alive.isNull();
}

bool AutoPatch::giveUpPatching()
{
    m_bDone = true;
    m_bPatchingStarted = false;
    report("state_patchfailed_uc", 0.0f);
    return true;
}

std::chrono::milliseconds AutoPatch::updateLimit() const
{
    return TransferWatch::wholeLimit(m_pSetupFetcher ? m_pSetupFetcher->expectedBytes : 0);
}

bool AutoPatch::updateOverdue() const
{
    return m_updateClock.elapsed() >= updateLimit().count();
}

void AutoPatch::onUpdateTimer()
{
    // The installer's announced size moves the end further; a timer may
    // also fire a little early.
    if (!updateOverdue()) {
        const qint64 left = updateLimit().count() - m_updateClock.elapsed();
        m_updateTimer.start(int(std::clamp<qint64>(left, 1, std::numeric_limits<int>::max())));
        return;
    }
    // The next step abandons the update; until then nothing more comes in.
    if (!m_scriptFetcher.done)
        m_scriptFetcher.reset(false);
    if (m_pSetupFetcher && !m_pSetupFetcher->done)
        m_pSetupFetcher->reset(false);
}

std::wstring AutoPatch::installerPath() const
{
    return installDirectory() + L'/' + Platform::ProgramNames::updateSetup().toStdWString();
}
