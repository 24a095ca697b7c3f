#pragma once

#include <QString>

namespace Platform {

// What another user may change on the way to a file, when that is why the
// file is refused: the file itself, a folder it lies in or is reached through
// (whoever may write in it), or a symbolic link on the way (its owner may
// point it elsewhere).
struct ChangeablePlace
{
    enum class Kind { None, File, Folder, Link };
    Kind kind = Kind::None;
    QString path;
};

} // namespace Platform
