/*
 * Builds the path of a per-user folder below the user's cache folder and hands it out only once
 * RuntimeFolder reports it ready.
 */
#include "platform/PrivateTempFolder.h"

#include "platform/RuntimeFolder.h"

#include <unistd.h>

namespace Platform {

QString PrivateTempFolder::ensure(QString *problem)
{
    const QString cache = RuntimeFolder::userCacheFolder();
    // For effective uid 1000 the name is "vlx-temp-1000". An unknown cache folder must stay an
    // empty path, or the result would be "/vlx-temp-1000" in the root folder.
    const QString folder = cache.isEmpty() ? QString() : cache + QStringLiteral("/vlx-temp-%1").arg(geteuid());
    if (folder.isEmpty()) {
        if (problem)
            *problem = QStringLiteral("no home folder is known");
        return QString();
    }
    // Taken only as the folder it is: no link, this user's, closed to others.
    if (RuntimeFolder::ensure(folder, false) == RuntimeFolder::Status::Ready)
        return folder;
    if (problem) {
        const QString reason = RuntimeFolder::problem(folder, false);
        *problem = QStringLiteral("'%1' %2").arg(folder, reason.isEmpty() ? QStringLiteral("cannot be created")
                                                                           : QStringLiteral("is refused: ") + reason);
    }
    return QString();
}

} // namespace Platform
