#pragma once

#include "setup/Setup.h"

#include <QString>

// Runs an update installer of the client detached from it: no log is
// followed and no end is reported.
class VlxPatchSetup final : public Setup
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VlxPatchSetup)

public:
    VlxPatchSetup() = default;
    explicit VlxPatchSetup(const QString &strSetupFile);
    ~VlxPatchSetup() override = default;

    void prepare() override;
    bool start() override;
};
