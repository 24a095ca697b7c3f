#pragma once

#include "HTTPFetcher.h"
#include "records/StringMultimap.h"
#include "utils/ObjectContext.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// The launcher's self-update: fetches the patch-information script from the
// update server (over TLS from every remote one), and when the published
// client version is due downloads the update installer into the
// installation folder and starts it once its digest matches the script's
// "hash". The whole attempt ends in time: past 10 minutes plus the
// installer's announced size at 64 KiB/s (at most 20 minutes in all) it is
// abandoned. It does no work on
// its own: its owner calls iterate() until it answers true.
class AutoPatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AutoPatch)

public:
    AutoPatch();
    ~AutoPatch() override;

    // One step; true once the attempt is over (installer started, no update
    // due, or given up).
    bool iterate();
    // Whether the update installer was started, so the client must not be.
    bool patchingStarted() const { return m_bPatchingStarted; }
    // Whether the installation folder was refused, so that nothing may be
    // started from it (the ERROR said why).
    bool startRefused() const { return m_startRefused; }
    // True when the fetch that the steps wait on has ended: the next step
    // may come at once.
    bool nextStepReady() const;

    bool parseScript();
    // A dotted version as a number that orders like the published versions.
    std::uint64_t versionToNumber(const std::wstring &version) const;
    // True when an update is due.
    bool versionCompare() const;
    std::wstring installDirectory() const;

    void updateFetchReporter(std::uint64_t id, float fraction, double size);
    void scriptFetchReporter(std::uint64_t id, float fraction, double size);

signals:
    // A translated state text and a fraction from 0 to 1, negative for a
    // busy bar.
    void progress(const QString &state, float progress);

private:
    // An update server, and whether it is reached over TLS.
    struct Server
    {
        const char *host;
        bool secure;
    };
    static Server updateServer();
    explicit AutoPatch(const Server &server);

    // The number of a byte text read as a version.
    std::uint64_t versionNumber(const std::string &version) const;
    bool forced() const;
    // False, with the reason logged, when the script's "hash" is missing or
    // of no known form.
    bool publishedDigestUsable() const;
    // False when an earlier installer file cannot be removed.
    bool startSetupDownload();
    // Emits the translated key; false when a receiver deleted this object.
    bool report(const char *key, float fraction);
    bool giveUpPatching();
    // The time the whole update may take, from its start: it grows with the
    // installer's announced size.
    std::chrono::milliseconds updateLimit() const;
    bool updateOverdue() const;
    // Ends the fetches still running once the update's time is up.
    void onUpdateTimer();
    std::wstring installerPath() const;

    // Logging is no change of state: const steps log too.
    mutable Logging::ObjectContext m_logContext;
    HTTPFetcher m_scriptFetcher;
    bool m_bDone = false;
    bool m_bPatchingStarted = false;
    // The installation folder is checked before the first fetch.
    bool m_folderChecked = false;
    bool m_startRefused = false;
    std::uint32_t m_iAttempts = 0;
    std::unique_ptr<HTTPFetcher> m_pSetupFetcher;
    QUrl m_url;
    QUrl m_patchUrl;
    std::string m_strHash; // the installer's digest as hex text
    std::string m_strServerVersion;
    std::string m_strLocalVersion;
    QString m_strPatchMinVersion;
    StringMultimap m_script;
    // The whole script, over all its tries, comes within the time an answer's
    // head may take (30 s): a trickling server holds the client's start no longer.
    const std::chrono::milliseconds m_scriptLimit;
    const QDeadlineTimer m_scriptDeadline;
    QTimer m_scriptTimer;
    // The update as a whole ends in time, however slowly yet steadily the
    // installer comes: past updateLimit() it is abandoned and the client starts.
    QElapsedTimer m_updateClock;
    QTimer m_updateTimer;
};
