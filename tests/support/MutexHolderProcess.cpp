/*
 * Drives the mutex_holder program as a child process and talks to it in lines: commands go to its
 * standard input, answers come from its standard output. start() must succeed first, as it reads
 * the greeting line whose fields ready() looks up. After that send() takes the next unread line as
 * the answer, so one left unread would be compared with the wrong command. The destructor kills a
 * child that still runs.
 */
#include "support/MutexHolderProcess.h"

#include <QTest>

namespace {

// Limits a single wait in milliseconds, not a whole call: output arriving without a line end
// starts a new wait.
constexpr int kWaitMs = 10000;

} // namespace

MutexHolderProcess::MutexHolderProcess(const QString &name, const QStringList &options)
    : m_name(name)
    , m_options(options)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

MutexHolderProcess::~MutexHolderProcess()
{
    if (m_process.state() != QProcess::NotRunning)
        kill();
}

bool MutexHolderProcess::start()
{
    m_process.start(QStringLiteral(VLX_TEST_BIN "/mutex_holder"), QStringList{m_name} + m_options);
    if (!m_process.waitForStarted(kWaitMs))
        return false;
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(kWaitMs))
            return false;
    }
    const QStringList words = QString::fromUtf8(m_process.readLine().trimmed()).split(QLatin1Char(' '));
    if (words.value(0) != QLatin1String("ready"))
        return false;
    // Splits at the first equals sign only: "a=b=c" gives field "a" the value "b=c".
    for (const QString &word : words.mid(1))
        m_ready.insert(word.section(QLatin1Char('='), 0, 0), word.section(QLatin1Char('='), 1));
    return true;
}

QString MutexHolderProcess::ready(const QString &field) const
{
    return m_ready.value(field);
}

bool MutexHolderProcess::send(const QByteArray &command, const QByteArray &answer)
{
    m_process.write(command + '\n');
    return waitFor(answer);
}

bool MutexHolderProcess::waitFor(const QByteArray &answer)
{
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(kWaitMs))
            return false;
    }
    return m_process.readLine().trimmed() == answer;
}

// Closes the child's input and waits for it to end; any exit code counts as normal, a crash or
// timeout gives false.
bool MutexHolderProcess::quit()
{
    m_process.closeWriteChannel();
    return m_process.waitForFinished(kWaitMs) && m_process.exitStatus() == QProcess::NormalExit;
}

bool MutexHolderProcess::kill()
{
    m_process.kill();
    return m_process.waitForFinished(kWaitMs);
}

// Without a data row the part after the slash is empty, as in "opens/".
QString MutexHolderProcess::testName()
{
    return QStringLiteral("%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction()),
                                       QString::fromLatin1(QTest::currentDataTag()));
}

QString MutexHolderProcess::createdElsewhere(const QString &name)
{
    MutexHolderProcess probe(name);
    if (!probe.start())
        return QStringLiteral("(mutex_holder did not start)");
    return probe.ready(QStringLiteral("key"));
}
