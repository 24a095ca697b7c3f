#pragma once

#include <QString>

namespace Platform {

// A temporary folder of this user alone, "vlx-temp-<uid>" in the user's own
// cache folder (where the runtime folder lives without XDG_RUNTIME_DIR):
// files with fixed names, such as an installer's settings and log, go here.
// Not in the shared temporary folder, where another user could plant a link
// under the same name first, or take the folder's name and so stop every
// installer run.
class PrivateTempFolder final
{
public:
    // The folder, created with mode 0700 when missing; empty when it is not
    // a private folder of this user and cannot be made one; `problem`, when
    // given, then names the folder and the reason.
    static QString ensure(QString *problem = nullptr);
};

} // namespace Platform
