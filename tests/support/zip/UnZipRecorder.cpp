/*
 * Turns the signals of an unzip thread into lines of text, in order of arrival, so a test can
 * compare a whole run with a list.
 */
#include "support/zip/UnZipRecorder.h"

#include "setup/UnZipThread.h"

UnZipRecorder::UnZipRecorder(UnZipThread *thread)
{
    // With this object as context, a signal from another thread is queued to the recorder's own.
    // The list needs no lock, but that thread must run its event loop for lines to appear.
    connect(thread, qOverload<int, qint64>(&UnZipThread::started), this, [this](int count, qint64 size) {
        m_lines.append(QStringLiteral("started %1 %2").arg(count).arg(size));
    });
    connect(thread, &UnZipThread::progress, this, [this](int unpacked, int count, qint64 bytes, qint64 size) {
        m_lines.append(QStringLiteral("progress %1 %2 %3 %4").arg(unpacked).arg(count).arg(bytes).arg(size));
    });
    connect(thread, &UnZipThread::error, this,
            [this](const QString &message) { m_lines.append(QStringLiteral("error ") + message); });
    connect(thread, &UnZipThread::failed, this, [this] { m_lines.append(QStringLiteral("failed")); });
    connect(thread, &UnZipThread::done, this, [this] { m_lines.append(QStringLiteral("done")); });
}

UnZipRecorder::~UnZipRecorder() = default;

bool UnZipRecorder::ended() const
{
    // Compares whole lines, so an error whose text is "done" does not count; after an error line
    // the end is still awaited.
    return !m_lines.isEmpty()
           && (m_lines.last() == QLatin1String("done") || m_lines.last() == QLatin1String("failed"));
}
