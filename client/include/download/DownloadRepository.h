#pragma once

#include "download/Download.h"
#include "utils/ObjectContext.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <type_traits>

// The process-wide register of every download, filed by identifier. It owns
// what it files until a caller takes it out, relays the downloads' start,
// pause, resume and completion, and pauses and resumes them all at once.
class DownloadRepository final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadRepository)

public:
    static DownloadRepository *instance();

    // A new download of class T for the address and identifier, filed under
    // the identifier; null, with nothing left behind, when it is refused.
    template<typename T>
    T *createDownload(const QString &url, const QString &identifier);

    Download *add(const QString &identifier, Download *download);
    Download *add(Download *download);
    // The caller owns what these two hand back.
    Download *remove(const QString &identifier);
    Download *removeDownload(Download *download);
    // Takes the download out and deletes it once control is back in the event
    // loop, so that an owner may call this from the download's own signals.
    bool del(Download *download);
    bool del(const QString &identifier);
    void deleteAll();

    int count();
    // Whether a download is filed under the identifier.
    bool contains(const QString &identifier) const;
    int getNrOfRunningDownloads();
    int getNrOfNotRunningDownloads();
    Download *downloadAt(int index);

    Q_INVOKABLE void pauseAll(QString reason);
    Q_INVOKABLE void pauseAll();
    Q_INVOKABLE int resumeAll(QString reason);

signals:
    void added(Download *);
    void removed(Download *);
    void started(Download *);
    void paused(Download *);
    void resumed(Download *);
    void done(Download *);
    void pausedAll();
    void resumedAll();

private slots:
    void onStarted();
    void onPaused();
    void onResumed();
    void onDone();

private:
    using Snapshot = QList<QPair<QString, QPointer<Download>>>;

    DownloadRepository();
    ~DownloadRepository() override;

    // Pausing or resuming runs the downloads' handlers at once, and they may
    // take downloads out or delete them: walks go over a copy and skip what
    // is no longer filed.
    Snapshot snapshot() const;
    bool isFiled(const QString &identifier, const QPointer<Download> &download) const;

    Logging::ObjectContext m_logContext;
    QMap<QString, Download *> m_downloads;
};

template<typename T>
T *DownloadRepository::createDownload(const QString &url, const QString &identifier)
{
    static_assert(std::is_base_of_v<Download, T>, "only downloads are filed");
    if (identifier.isEmpty())
        return nullptr;
    auto *download = new T(url, identifier);
    download->setIdentifier(identifier);
    if (!add(identifier, download)) {
        delete download;
        return nullptr;
    }
    return download;
}
