/*
 * Lets a test steer a download's state machine by hand. moveTo() emits the signals that lead to a
 * state, and currentState() reads back where the machine stands. The overridden operations go
 * through record(), which counts the call and then runs the test's hook, if one is set.
 */
#include "support/download/ScriptedDownload.h"

#include <QTest>

int ScriptedDownload::s_alive = 0;

ScriptedDownload::ScriptedDownload(bool resumable) : m_resumable(resumable)
{
    // The two-argument constructor delegates to this one, so an object is counted once and the
    // destructor's decrement balances it.
    ++s_alive;
}

ScriptedDownload::ScriptedDownload(const QString &url, const QString &identifier)
    : ScriptedDownload(true)
{
    setUrl(url);
    setIdentifier(identifier);
}

ScriptedDownload::~ScriptedDownload()
{
    --s_alive;
}

int ScriptedDownload::alive()
{
    return s_alive;
}

QStringList ScriptedDownload::stateNames()
{
    return {QStringLiteral("started"),   QStringLiteral("tryStart"),   QStringLiteral("downloading"),
            QStringLiteral("tryPause"),  QStringLiteral("paused"),     QStringLiteral("tryResume"),
            QStringLiteral("downloaded"), QStringLiteral("failed"),    QStringLiteral("aborted")};
}

// Walks one chain of signals and returns at the state asked for. "tryResume" takes the longest
// way: tryingToStart, downloadStarted, tryingToPause, downloadPaused, tryingToResume. A name no
// test matches, "paused" among them, ends after downloadPaused.
void ScriptedDownload::moveTo(const QString &state)
{
    if (state == QLatin1String("started"))
        return;
    emit tryingToStart();
    if (state == QLatin1String("tryStart"))
        return;
    // Branches off before downloadStarted, so this is a failure while starting, not one of a
    // running download.
    if (state == QLatin1String("failed")) {
        emit downloadFailed();
        return;
    }
    emit downloadStarted();
    if (state == QLatin1String("downloaded"))
        emit downloadDone();
    else if (state == QLatin1String("aborted"))
        emit downloadAborted();
    if (state == QLatin1String("downloading") || state == QLatin1String("downloaded")
        || state == QLatin1String("aborted"))
        return;
    emit tryingToPause();
    if (state == QLatin1String("tryPause"))
        return;
    emit downloadPaused();
    if (state == QLatin1String("tryResume"))
        emit tryingToResume();
}

QString ScriptedDownload::currentState()
{
    const QList<QObject *> active = currentConfiguration();
    return active.size() == 1 ? active.constFirst()->objectName() : QString();
}

int ScriptedDownload::calls(const QString &operation) const
{
    // An operation not yet recorded gives 0, and value() adds no entry for it.
    return m_calls.value(operation);
}

qint64 ScriptedDownload::statusProcessId() const
{
    return m_statusProcessId;
}

void ScriptedDownload::setResumable(bool resumable)
{
    m_resumable = resumable;
}

void ScriptedDownload::setSize(qint64 size)
{
    m_size = size;
}

void ScriptedDownload::reportProgress(qint64 downloaded)
{
    updateProgress(downloaded);
}

bool ScriptedDownload::isResumable()
{
    return m_resumable;
}

void ScriptedDownload::releaseDownloadFile(bool) {}

// Reports success whatever the hook does, as do tryPause() and tryResume().
bool ScriptedDownload::tryStart()
{
    record(QStringLiteral("tryStart"), onTryStart);
    return true;
}

bool ScriptedDownload::tryPause()
{
    record(QStringLiteral("tryPause"), onTryPause);
    return true;
}

bool ScriptedDownload::tryResume()
{
    record(QStringLiteral("tryResume"), onTryResume);
    return true;
}

void ScriptedDownload::abortDownload()
{
    record(QStringLiteral("abortDownload"), onAbortDownload);
}

void ScriptedDownload::record(const QString &operation, const std::function<void()> &action)
{
    // Counted first, so a hook that asks calls() finds its own call included.
    ++m_calls[operation];
    if (action)
        action();
}

bool waitUntilStarted(ScriptedDownload &download)
{
    // qWaitFor keeps the event loop running while it polls, which the machine needs to reach its
    // first state; false means the default timeout ran out.
    return QTest::qWaitFor([&] { return download.currentState() == QLatin1String("started"); });
}
