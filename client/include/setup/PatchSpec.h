#pragma once

#include <QString>
#include <QtGlobal>

// One entry of a game's patch list, as the patch list reader builds it.
struct PatchSpec
{
    QString url;
    QString fileName;
    QString text; // no list entry fills it
    qint64 size = 0;
    quint32 version = 0;
    bool pre = false;
    bool incremental = false;
    // The game identifier, "patch" and the version: the download's identifier.
    QString downloadIdentifier;
    QString targetFolder;
    QString gameIdentifier;
};
