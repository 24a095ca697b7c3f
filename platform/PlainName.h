#pragma once

#include <QString>

namespace Platform {

// Whether a name from outside (a game list, a page, a registry value) stays
// one plain entry when it becomes a file name or a registry key component:
// not empty, not "." or "..", and without "/", "\" or NUL.
bool isPlainName(const QString &name);

} // namespace Platform
