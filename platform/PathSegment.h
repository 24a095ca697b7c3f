#pragma once

#include <QString>

#include <string_view>

namespace Platform {

// Whether a name from outside (the game list, the page, the registry) can
// stand as one plain component of a file path or registry key: not empty, not
// "." or "..", and without "/", "\", NUL or any other control character. Such
// names become folders and files that the client writes and deletes, so a name
// that could climb out of its folder or split into several is refused.
bool isPlainPathSegment(std::string_view name);
bool isPlainPathSegment(const QString &name);

// The name made one plain component where it must stay usable (a game's
// install folder): each separator and control character becomes "_", and an
// empty name, "." or ".." becomes "_".
QString toPlainPathSegment(const QString &name);

} // namespace Platform
