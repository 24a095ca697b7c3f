#pragma once

#include <QString>

namespace Platform {

// A temporary folder of this user alone, below $TMPDIR (else /tmp): files
// with fixed names, such as an installer's settings and log, go here rather
// than into the shared temporary folder, where another user could plant a
// link under the same name first.
class PrivateTempFolder final
{
public:
    // The folder, created with mode 0700 when missing; empty when it is not
    // a private folder of this user and cannot be made one.
    static QString ensure();
};

} // namespace Platform
