#pragma once

#include "download/Download.h"

#include <QMap>
#include <QString>

#include <functional>

// A download whose subclass operations only count their calls and run what a
// test hands them, so that a test moves the machine with the signals alone.
class ScriptedDownload final : public Download
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScriptedDownload)

public:
    explicit ScriptedDownload(bool resumable = true);
    ~ScriptedDownload() override;
    // The form DownloadRepository::createDownload uses.
    ScriptedDownload(const QString &url, const QString &identifier);

    // Instances alive, to show that nothing is left behind.
    static int alive();

    // The nine states by name, in the order the signals reach them.
    static QStringList stateNames();

    // Emits the download's own signals that lead from "started" to the named
    // state; the machine must be in "started".
    void moveTo(const QString &state);
    // The one state the machine is in, or "" when there is not exactly one.
    QString currentState();

    int calls(const QString &operation) const;
    qint64 statusProcessId() const;
    void setResumable(bool resumable);
    void setSize(qint64 size);
    void reportProgress(qint64 downloaded);

    bool isResumable() override;
    void releaseDownloadFile(bool bDeleteFile) override;

    // Run on entry of "tryStart", "tryPause", "tryResume" and by abortDownload.
    std::function<void()> onTryStart;
    std::function<void()> onTryPause;
    std::function<void()> onTryResume;
    std::function<void()> onAbortDownload;

protected:
    bool tryStart() override;
    bool tryPause() override;
    bool tryResume() override;
    void abortDownload() override;

private:
    void record(const QString &operation, const std::function<void()> &action);

    static int s_alive;
    bool m_resumable;
    QMap<QString, int> m_calls;
};

// Waits until a new download's machine has entered "started".
bool waitUntilStarted(ScriptedDownload &download);
