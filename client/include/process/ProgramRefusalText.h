#pragma once

#include "platform/ProgramRefusal.h"

#include <QCoreApplication>
#include <QString>

// The player's words for why a program file (a setup, a game, an
// uninstaller) was not started; the log keeps the refusal's whole reason.
class ProgramRefusalText final
{
    Q_DECLARE_TR_FUNCTIONS(ProgramRefusalText)

public:
    // True when the refusal is that other users may change the program.
    static bool othersMayChange(const Platform::ProgramRefusal &refusal);
    // The sentence naming what other users may change (the file, a folder
    // or a link on the way); the refusal's own reason for another refusal.
    static QString of(const Platform::ProgramRefusal &refusal);
};
