#pragma once

#include <QProcess>

// A child as a user's session starts it: the stop signals (SIGTERM, SIGINT,
// SIGHUP) at their default actions and not blocked, whatever the test
// inherited (a start in the background of a shell ignores SIGINT, nohup
// SIGHUP), since the client keeps a signal its starter ignored.
class SessionProcess final : public QProcess
{
protected:
    void setupChildProcess() override;
};
