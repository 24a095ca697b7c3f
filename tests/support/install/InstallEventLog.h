#pragma once

#include <QObject>
#include <QStringList>

class Install;

// The page's view of one install while this object lives: its state changes
// ("Pending->Installing") and signals ("installDone", "error <text>"), in the
// order they came.
class InstallEventLog final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstallEventLog)

public:
    explicit InstallEventLog(Install &install);

    QStringList events;
};
