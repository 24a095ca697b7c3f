#pragma once

#include "process/ProcessStarter.h"
#include "utils/ObjectContext.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class QMessageBox;

// One installer run: starts the setup program on a process starter of its
// own, follows the run by the growth of the installer's log file, turns the
// program's end into a verdict and then has the setup file removed in the
// background. The page reaches it through the install record, so its signals,
// slots, invokables and property keep their names and parameter types.
class Setup : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Setup)
    Q_PROPERTY(QString strInstallDir READ getInstallPath WRITE setInstallPath DESIGNABLE true
                   SCRIPTABLE true STORED true)

public:
    // Stored codes: the gaps are part of the numbering.
    enum State {
        NONE = 0,
        STARTING = 1,
        RUNNING = 2,
        REMOVINGSETUPFILE = 3,
        SETUPFILEREMOVED = 4,
        FAILED = 5,
        FILENOTFOUND = 7,
        FILECORRUPTED = 8,
        FILENOTSPECIFIED = 9,
        NOINFFILE = 11,
        INFFILEFAILED = 13,
        PATHNOTSPECIFIED = 17,
        DIRNOTEXISTING = 18
    };

    Setup();
    ~Setup() override;

    virtual void prepare();
    virtual void cleanup();
    virtual void setExeWithPath(QString strExeWithPath);
    virtual bool start() = 0;
    virtual bool createInfFile();

    int getState() const { return m_iState; }
    QString getPrevState() const { return QString::number(m_iPrevState); }
    QString getExeWithPath() const { return m_strExeWithPath; }
    void setPollInterval(int iMilliseconds) { m_iPollInterval = iMilliseconds; }
    void setExpectedLogSize(qint64 iBytes) { m_iExpectedLogSize = iBytes; }

    Q_INVOKABLE void setInstallPath(QString strAbsolutePath);
    Q_INVOKABLE QString getInstallPath();
    Q_INVOKABLE float getProgress();

    // For tests only: the product asks the user after 200 checks in a message
    // box; a test, after prepare, sets after how many more checks, counted from
    // this call, the question comes, and answers in its place (an empty answer
    // leaves the product's own box). Called again while the run waits, it
    // moves the question to a moment of the test's choosing.
    void setWaitQuestionForTests(int iWaitLimit, std::function<bool()> answer);

signals:
    void stateChanged(QObject *, QString, QString);
    void progress(float);
    void started();
    void done();
    void error(QString);
    void setupFileRemoved();
    void failed();

public slots:
    void startRemoveSetupFileThread();

protected slots:
    bool startObserveLog();
    void observeLog();
    void onFinished(int iExitCode, QProcess::ExitStatus exitStatus);
    void onSetupError(QProcess::ProcessError processError);
    virtual void onFileRemoveError(QString filename, int errorState);
    virtual void onFileRemoved(QString filename);

protected:
    void setState(int iState);
    void removeInfAndLog();
    void disconnectProcessStarter();
    // Connects the starter's notices, sets STARTING and runs the setup file
    // with the setup parameters; the process outlives the starter.
    void launchSetupFile();
    // The first checks of a subclass's start: a setup file is named and
    // exists; otherwise sets the state, emits the error and answers false.
    bool checkSetupFile();
    void setInfPath(const QString &strPath) { m_strInfPath = strPath; }
    QString getInfPath() const { return m_strInfPath; }
    void setLogPath(const QString &strPath);
    QString getLogPath() const { return m_strLogPath; }

    ProcessStarter m_processStarter;
    QStringList m_setupParameters;
    QString m_strExeWithPath;

private:
    bool askToKeepWaiting();
    // The installer has ended, one way or another: no wait of this run goes
    // on, an open question about it closes.
    void endRun();
    // started() for a run that wrote its log but ended before it was looked
    // at; false when a receiver deleted this setup.
    bool reportStartSeenAtEnd();
    // The text for the user, then the verdict.
    void reportFailure(const QString &strText);
    // The removal of this setup's own file is settled: SETUPFILEREMOVED,
    // and the remover's reports of other files no longer reach it.
    void setupFileGone();
    void disconnectRemover();

    Logging::ObjectContext m_logContext;
    QString m_strInstallPath;
    int m_iState = NONE;
    int m_iPrevState = NONE;
    QString m_strInfPath;
    QFile m_logFile;
    QString m_strLogPath;
    qint64 m_iExpectedLogSize = 0;
    int m_iPollInterval = 250;
    float m_fProgress = 0;
    int m_iWaitCounter = 0;
    int m_iWaitLimit = 200;
    std::function<bool()> m_testAnswer;
    bool m_bRunEnded = false;
    QPointer<QMessageBox> m_pWaitQuestion;
};
