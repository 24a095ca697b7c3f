#pragma once

#include <QString>

namespace Platform {

// Whether a running process of any user whose arguments can be read was
// started with the text inside one of its arguments (a file it was told to
// write, say). The calling process does not count.
bool anyProcessArgumentHolds(const QString &text);

} // namespace Platform
