#pragma once

#include "records/StringMultimap.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <string>

// The Hydrafetch stand-in (programs/hydrafetch_standin.cpp) and the runs it records.
namespace DownloaderFixture {

QString programPath();
QByteArray encode(const StringMultimap &job);
// The runs recorded so far in the job's "fixture_record" file, oldest first.
QList<QJsonObject> runs(const QString &recordPath);
// Waits until the record file holds `count` runs.
bool waitForRuns(const QString &recordPath, int count, int timeoutMs = 30000);

} // namespace DownloaderFixture
