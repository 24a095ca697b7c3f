#pragma once

#include "platform/InheritedDescriptors.h"

#include <QProcess>

namespace Platform {

// A QProcess whose child is asked to end (SIGTERM) when the thread that
// started it ends, and so when this process ends in any way, a kill
// included: a helper program must never outlive the client and go on
// writing its files, yet it may save what it has before it goes. The
// copy between fork and exec holds no lock of this process and never waits
// without end for its go-ahead (see ForkGuard). The child gets the pipes of
// its standard three and no other descriptor of this process.
// Start it from a thread that lives as long as the child should, in practice
// the main thread.
class ChildProcess final : public QProcess
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChildProcess)

public:
    explicit ChildProcess(QObject *parent = nullptr);

protected:
    void setupChildProcess() override;

private:
    InheritedDescriptors m_inherited;
};

} // namespace Platform
