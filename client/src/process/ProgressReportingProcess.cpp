#include "process/ProgressReportingProcess.h"
#include "platform/OutsideEnd.h"

#include "records/StringMultimap.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QTimer>

#include <vector>

namespace {

constexpr int kWriteWaitMs = 30000;
// Enough for a child's last words; a child that writes more keeps the end.
constexpr int kStandardErrorTailBytes = 4096;
int completionWaitMs = 30000;

QString text(const std::string &bytes)
{
    return QString::fromLocal8Bit(bytes.data(), int(bytes.size()));
}

// The four blank-separated fields of a "speed" or "bytes" value (kind, two
// figures, name); false for a value with fewer, which the downloader never
// sends.
bool splitFields(const std::string &value, std::vector<std::string> &fields)
{
    splitEscaped(fields, value, ' ', '\\');
    return fields.size() >= 4;
}

bool isMainDownload(const std::vector<std::string> &fields)
{
    return fields[0] == "Download" && fields[3] == "main";
}

// The downloader's last word on one file: its whole size done.
bool isFileComplete(const std::vector<std::string> &fields)
{
    return fields[0] == "download" && fields[1] == fields[2];
}

} // namespace

ProgressReportingProcess::ProgressReportingProcess(const QString &name,
                                                   const QString &workingFolder,
                                                   const QString &program,
                                                   const QStringList &arguments,
                                                   const QByteArray &input)
    : m_process(this),
      m_name(name.toLocal8Bit()),
      m_program(program),
      m_arguments(arguments),
      m_input(input)
{
    LOG_TRACE("ProgressReportingProcess::ProgressReportingProcess");
    connect(&m_process, &QProcess::stateChanged, this, &ProgressReportingProcess::stateChanged);
    connect(&m_process, &QProcess::errorOccurred, this, &ProgressReportingProcess::error);
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ProgressReportingProcess::finished);
    connect(&m_process, &QProcess::readyReadStandardError, this,
            &ProgressReportingProcess::readyReadStandardError);
    connect(&m_process, &QProcess::readyReadStandardOutput, this,
            &ProgressReportingProcess::readyReadStandardOutput);
    connect(&m_process, &QProcess::started, this, &ProgressReportingProcess::started);
    m_process.setWorkingDirectory(workingFolder);
}

ProgressReportingProcess::~ProgressReportingProcess()
{
    LOG_TRACE("ProgressReportingProcess::~ProgressReportingProcess");
    // The child is ended without a word to anyone, given its grace to save
    // its state (a quit of the client mid-download).
    disconnect(&m_process, nullptr, this, nullptr);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(kStopGraceMs)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
}

void ProgressReportingProcess::start()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("ProgressReportingProcess::start");
    m_process.start(m_program, m_arguments, QIODevice::ReadWrite);
}

void ProgressReportingProcess::waitForComplete()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Waiting for complete");
    m_process.waitForFinished(completionWaitMs);
    LOG_TRACE("Done waiting for complete");
}

bool ProgressReportingProcess::isComplete()
{
    return m_bComplete;
}

int ProgressReportingProcess::getExitCode() const
{
    return m_exitCode;
}

void ProgressReportingProcess::setDeleteWhenDone()
{
    m_bDeleteWhenDone = true;
    // Its owner lets it go: the application holds it instead, so that a run
    // still going at exit is ended and released with the application.
    if (!parent())
        setParent(QCoreApplication::instance());
    // Let go after its end, it may hear of nothing more.
    if (m_bEndNotified)
        deleteLater();
}

void ProgressReportingProcess::abort()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("ProgressReportingProcess::abort");
    // Ends a running child and waits for it; its end notifications are
    // handled before this goes on.
    m_bEndRequested = true;
    m_process.close();
    endNotified(true);
}

void ProgressReportingProcess::stop()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("ProgressReportingProcess::stop");
    if (m_process.state() == QProcess::NotRunning) {
        endNotified(true);
        return;
    }
    m_bEndRequested = true;
    m_process.terminate();
    QTimer::singleShot(kStopGraceMs, this, [this] {
        if (m_process.state() == QProcess::NotRunning)
            return;
        Logging::ObjectNDC ndc(m_logContext);
        LOG_WARN("The child did not end within %1 ms of the request: killed", kStopGraceMs);
        m_process.kill();
    });
}

const std::map<std::string, qint64> &ProgressReportingProcess::completedFiles() const
{
    return m_completedFiles;
}

void ProgressReportingProcess::setCompletionWaitMs(int milliseconds)
{
    completionWaitMs = milliseconds;
}

void ProgressReportingProcess::stateChanged(QProcess::ProcessState state)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("State changed %1", int(state));
}

void ProgressReportingProcess::error(QProcess::ProcessError error)
{
    Logging::ObjectNDC ndc(m_logContext);
    // abort() and stop() end the child on purpose (a pause, a cancel): no
    // fault of anyone.
    // The exit code of a child that a signal ended is that signal.
    if (error == QProcess::Crashed)
        m_endingSignal = m_process.exitCode();
    // An end by others (a task manager, a session end) is for the owner to
    // judge; it may well start the child again.
    if (m_bEndRequested && error == QProcess::Crashed)
        LOG_DEBUG("Error %1 (the child was ended on request)", int(error));
    else if (error == QProcess::Crashed && Platform::OutsideEnd::signalOf(0, m_endingSignal) != 0)
        LOG_WARN("Error %1 (the child was ended by signal %2, not on request)", int(error), m_endingSignal);
    else
        LOG_ERROR("Error %1", int(error));
    m_bComplete = false;
    endNotified(true);
}

void ProgressReportingProcess::finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Finished %1 %2", exitCode, int(exitStatus));
    m_exitCode = exitCode;
    m_bComplete = true;
    endNotified(exitCode != 0);
}

void ProgressReportingProcess::endNotified(bool error)
{
    m_bEndNotified = true;
    emit done(error);
    // One end can bring several notifications in a row, and the first may
    // come while start() still runs: the object goes once control is back in
    // the event loop, after the last of them.
    if (m_bDeleteWhenDone)
        deleteLater();
}

void ProgressReportingProcess::readyReadStandardError()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("readyReadStandardError");
    const QByteArray text = m_process.readAllStandardError();
    LOG_WARN("Process stderr: %1", QString::fromLocal8Bit(text));
    m_standardErrorTail = (m_standardErrorTail + text).right(kStandardErrorTailBytes);
}

void ProgressReportingProcess::readyReadStandardOutput()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("readyReadStandardOutput");
    const QByteArray received = m_process.readAllStandardOutput();
    m_reader.append(received.constData(), std::size_t(received.size()));
    // Every complete report is handled, in the order of the text; a progress
    // figure counts only when it is the first report of this notification.
    ReportReader::Report report;
    bool repeat = false;
    while (m_reader.next(report)) {
        if (repeat)
            LOG_TRACE("Recursing: %1", text(m_reader.pending()));
        handleReport(report, repeat);
        if (repeat)
            LOG_TRACE("Post recursion: %1", text(m_reader.pending()));
        repeat = true;
    }
}

void ProgressReportingProcess::handleReport(const ReportReader::Report &report, bool repeat)
{
    LOG_TRACE("Report type: '%1'", text(report.type));
    LOG_TRACE("Entry: %1", text(report.value));
    std::vector<std::string> fields;
    if (report.type == "total_progress") {
        if (repeat)
            return;
        const double value = reportNumber(report.value);
        LOG_TRACE("Got progress value: %1", value);
        emit progress(float(value));
    } else if (report.type == "speed") {
        LOG_TRACE("speed update %1", text(report.value));
        const bool complete = splitFields(report.value, fields);
        LOG_TRACE("type: '%1' name: '%2'", text(fields.empty() ? std::string() : fields[0]),
                  text(complete ? fields[3] : std::string()));
        if (complete && isMainDownload(fields))
            emit speed(float(reportNumber(fields[1])));
    } else if (report.type == "bytes") {
        LOG_TRACE("bytes update %1", text(report.value));
        if (!splitFields(report.value, fields))
            return;
        if (isMainDownload(fields))
            emit bytes(reportInteger(fields[1]), reportInteger(fields[2]));
        else if (isFileComplete(fields))
            m_completedFiles[fields[3]] = reportInteger(fields[1]);
    }
}

void ProgressReportingProcess::started()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Started");
    while (!m_input.isEmpty()) {
        const qint64 written = m_process.write(m_input);
        if (written <= 0) {
            // Nothing more reaches the child; closing its input below keeps
            // it from waiting for the rest.
            LOG_ERROR("Writing the job failed: %1", m_process.errorString());
            m_input.clear();
            break;
        }
        m_input.remove(0, int(written));
        m_process.waitForBytesWritten(kWriteWaitMs);
    }
    m_process.closeWriteChannel();
    LOG_TRACE("Written input");
}
