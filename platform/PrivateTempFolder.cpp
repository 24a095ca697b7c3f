#include "platform/PrivateTempFolder.h"

#include "platform/RuntimeFolder.h"

#include <QDir>

#include <unistd.h>

namespace Platform {

QString PrivateTempFolder::ensure()
{
    QString base = qEnvironmentVariable("TMPDIR");
    if (base.isEmpty())
        base = QStringLiteral("/tmp");
    const QString folder =
        QDir::cleanPath(base) + QStringLiteral("/vlx-temp-%1").arg(geteuid());
    // Never through a link: the base is usually shared by every user.
    if (RuntimeFolder::ensure(folder, false) != RuntimeFolder::Status::Ready)
        return QString();
    return folder;
}

} // namespace Platform
