#pragma once

#include "records/StringMultimap.h"
#include "download/Download.h"
#include "utils/ObjectContext.h"

#include <QPointer>
#include <QString>

#include <map>
#include <set>
#include <string>

class ProgressReportingProcess;

// A download carried out by the external downloader, run as a child process
// in the source's working folder with the source record as its job. The
// sources are registered by name while the game list is read.
class DownloadExternal final : public Download
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadExternal)

public:
    // Ordered byte by byte; entries are replaced in place and never removed,
    // so a download's reference to its entry stays valid for the whole run.
    using Sources = std::map<std::string, StringMultimap>;

    // The only source type that has a downloader program.
    static constexpr char kDownloaderType[] = "Hydra";

    // A source name that is not registered, or a record without "type" or
    // "primary_filename", gives a download that fails when started and runs
    // nothing.
    DownloadExternal(const QString &url, const QString &identifier);
    ~DownloadExternal() override;

    // Every key of the node's nested maps names a source: its first nested
    // map is inserted or replaces the record of that name.
    static void setSources(const StringMultimap &node);
    // False, and nothing registered, when the name is taken already.
    static bool addSource(const std::string &name, const StringMultimap &source);
    // The registered record of that name, or none.
    static const StringMultimap *findSource(const std::string &name);
    // A name that can serve as one folder below the download folder.
    static bool isValidSourceName(const std::string &name);

    Q_INVOKABLE Download::Type getDownloadType() override;
    // True while a downloader run is held, and while a delete run goes on.
    Q_INVOKABLE bool isDownloading();
    Q_INVOKABLE bool tryStart() override;
    Q_INVOKABLE bool tryPause() override;
    Q_INVOKABLE bool tryResume() override;

    bool isResumable() override;
    void releaseDownloadFile(bool bDeleteFile) override;
    void deleteFiles() override;

    // The download folder (as it was when the download was made), "/" and
    // the source name; empty when create is false and the folder does not
    // exist.
    QString getWorkingFolder(bool create);
    // The downloader's full path (UTF-8), empty for a type without one.
    std::string getExecName();

protected:
    void abortDownload() override;

private slots:
    void done(bool error);
    void progress(float value);
    void speedUpdate(float value);
    void byteUpdate(qint64 done, qint64 total);
    void timeUpdate(float value);
    void doInitialisation();

private:
    static Sources sources;
    // The sources whose "download" run some object holds now: one run per
    // source folder, whichever object asks.
    static std::set<std::string> sourcesRunning;

    bool hasSource() const;
    // Starts a "download" run and holds it; false, with the failure told,
    // when none can start.
    bool startRun();
    // Whether others ended the run (a signal the client did not send, with
    // nothing on its standard error), and starting again may bring more.
    // When others give up on it, the failure's reason is set and told.
    bool restartsAfter(const ProgressReportingProcess &run);
    // Whether the run was ended by the signal that also asks the client to
    // quit: neither a failure nor a reason to start again.
    bool endedWithTheSession(const ProgressReportingProcess &run);
    // Lets the ended run go and starts the next, which resumes its files.
    void restartRun();
    // Lets the held run, which has ended, go without asking it to end.
    void letEndedRunGo();
    QByteArray job() const;
    // Whether the ended run reported its files complete and each is in the
    // working folder with the size reported for it.
    bool runLeftEveryFileComplete(const ProgressReportingProcess &run);
    // Takes the failed run's reason from its failure line: the user's text
    // (error()) and the download's failure reason for the log.
    void reportRunFailure(const ProgressReportingProcess &run);
    ProgressReportingProcess *newRun(const QString &name, const QString &folder,
                                     const QString &verb);
    // Asks the held run to end, letting it save its state (killed after a
    // grace); the object goes once the run has ended and control is back in
    // the event loop, since this can be reached from inside its own signals.
    void releaseProcess();

    Logging::ObjectContext m_logContext;
    Sources::iterator which;
    // The "download" run, owned from tryStart until pause or destruction.
    ProgressReportingProcess *process = nullptr;
    // The "delete" run deletes itself when it ends.
    QPointer<ProgressReportingProcess> deleteRun;
    std::string sourceType;
    std::string primaryFilePath;
    // Taken when the download is made: a later change of the setting must
    // not move the run, its checks or its deletion into another folder.
    QString m_downloadFolder;
    // A run after a pause goes on from what the runs before it fetched.
    bool m_continued = false;
    // What the runs had fetched when the held one started, and how many runs
    // in a row others ended before they fetched more.
    qint64 m_bytesAtRunStart = 0;
    int m_outsideEndsWithoutProgress = 0;
};
