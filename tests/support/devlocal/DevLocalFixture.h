#pragma once

#include <QByteArray>
#include <QString>
#include "support/base/TestPrograms.h"

// The local developer environment: a "Base.txt" holding this marker makes the
// programs talk to 127.0.0.1, where a test serves the update script and the
// update installer on port 80.
namespace DevLocalFixture {

inline const QByteArray kMarker = "Velmorine Live environment DEVLOCAL\n";
inline const QString kScriptPath = QStringLiteral("/vlx-config/Autopatch/VLXPatchInfo.txt");
inline const QString kInstallerPath = QStringLiteral("/UpdateSetup");
// The update installer the tests serve: the fixture installer.
inline QString installerFile()
{
    return TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));
}

// A file's digest in the Whirlpool text form, as an update script's "hash"
// gives it.
QByteArray whirlpoolText(const QString &path);

} // namespace DevLocalFixture
