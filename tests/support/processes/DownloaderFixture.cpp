#include "support/processes/DownloaderFixture.h"
#include "support/base/TestPrograms.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

namespace DownloaderFixture {

QString programPath()
{
    return TestSupport::TestPrograms::path(QStringLiteral("hydrafetch_standin"));
}

QByteArray encode(const StringMultimap &job)
{
    std::string text;
    job.encode(text);
    return QByteArray::fromStdString(text);
}

QList<QJsonObject> runs(const QString &recordPath)
{
    QList<QJsonObject> found;
    QFile file(recordPath);
    // A file that does not exist yet counts as no runs, so waiting may begin before the first one.
    if (!file.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Splitting leaves an empty piece after the last newline, which is not a run.
        if (!line.isEmpty())
            found.append(QJsonDocument::fromJson(line).object());
    }
    return found;
}

bool waitForRuns(const QString &recordPath, int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return runs(recordPath).size() >= count; }, timeoutMs);
}

} // namespace DownloaderFixture
