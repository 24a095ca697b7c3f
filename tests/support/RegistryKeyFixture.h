#pragma once

#include <QString>
#include <QVariant>

namespace TestSupport {

// Writes the value under a full key ("HKEY_CURRENT_USER\Software\..."), the
// way an installer does; false when the key is no key or the write failed.
bool writeKeyValue(const QString &key, const QString &name, const QVariant &value);

} // namespace TestSupport
