#pragma once

#include "setup/Setup.h"
#include "setup/UnZipThread.h"

#include <QString>

// Applies one zip patch as a setup run: the setup file is the downloaded
// archive, unpacked into the install path on a thread of its own, and removed
// in the background once it is unpacked. Set both paths before prepare().
class GamePatchSetup final : public Setup
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GamePatchSetup)

public:
    explicit GamePatchSetup(QString name);
    ~GamePatchSetup() override;

    void prepare() override;
    // Waits for the unpacking thread; a running unpack is not cut short.
    void cleanup() override;
    bool start() override;

private slots:
    void onUnzipStarted(int iFilesCount, qint64 illTotalBytes);
    void onUnzipProgress(int iUnzippedFilesCount, int iFilesCount, qint64 illUnzippedBytes,
                         qint64 illTotalBytes);
    void onUnZipDone();
    void onUnZipFailed();
    void onError(QString strMsg);

private:
    void disconnectThread();

    UnZipThread m_unzipThread;
    QString m_name;
};
