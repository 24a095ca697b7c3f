#pragma once

#include "platform/ChangeablePlace.h"

#include <QString>

namespace Platform {

// Why a program file was not taken for a run (see openProgramFile).
struct ProgramRefusal
{
    // The whole reason, for a log line.
    QString reason;
    // What another user may change, when that is the reason; Kind::None
    // otherwise (the file is missing, is a link or no regular file, or the
    // way to it cannot be looked at).
    ChangeablePlace changeable;
};

} // namespace Platform
