/*
 * Talks to a child program over its pipes, one line each way, with blocking waits of limited
 * length. After start(), send() pairs one written line with one readLine(), so the caller must
 * keep commands and answers in step.
 */
#include "support/processes/LineProcess.h"

namespace {

constexpr int kWaitMs = 30000;

} // namespace

LineProcess::LineProcess()
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

LineProcess::~LineProcess()
{
    if (m_process.state() != QProcess::NotRunning)
        kill();
}

void LineProcess::setEnvironment(const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
}

bool LineProcess::start(const QString &program, const QStringList &arguments)
{
    m_process.start(program, arguments);
    return m_process.waitForStarted(kWaitMs);
}

QByteArray LineProcess::readLine()
{
    // Arriving data may hold only part of a line, so this waits until a newline is buffered. The
    // limit applies to each wait, not to the whole line.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(kWaitMs))
            return QByteArray();
    }
    return m_process.readLine().trimmed();
}

bool LineProcess::send(const QByteArray &command, const QByteArray &answer)
{
    m_process.write(command + '\n');
    // An earlier line left unread would be taken for this command's answer.
    return readLine() == answer;
}

bool LineProcess::sendAndWaitForEnd(const QByteArray &command)
{
    m_process.write(command + '\n');
    return m_process.waitForFinished(kWaitMs);
}

bool LineProcess::quit()
{
    m_process.closeWriteChannel();
    // A non-zero exit code still counts as a normal exit here; only a crash or a timeout gives
    // false.
    return m_process.waitForFinished(kWaitMs) && m_process.exitStatus() == QProcess::NormalExit;
}

bool LineProcess::kill()
{
    m_process.kill();
    return m_process.waitForFinished(kWaitMs);
}

QHash<QString, QString> LineProcess::fields(const QStringList &words)
{
    QHash<QString, QString> found;
    // Splits at the first "=" only: "key=a=b" gives "a=b" under "key". A word without "=" gets an
    // empty value, and a repeated name keeps its last one.
    for (const QString &word : words)
        found.insert(word.section(QLatin1Char('='), 0, 0), word.section(QLatin1Char('='), 1));
    return found;
}
