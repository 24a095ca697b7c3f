#pragma once

#include "utils/ObjectContext.h"

#include <QObject>
#include <QtGlobal>

#include <map>
#include <memory>
#include <string>

// The process-wide registry of activities (downloads, installs): the footer
// shows the mean progress and a status text of those that run, and quitting
// asks for confirmation while an install is registered. An activity that
// waits (a download filed but paused, or not started) is held with its
// progress and shown only when it runs again. Used on the GUI thread only.
class GlobalStatus final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GlobalStatus)

public:
    // An id that never names an activity: holders of an id use it for "none".
    static constexpr qint64 NoProcess = -1;

    struct Process
    {
        explicit Process(const std::string &type);

        std::string type;
        qint64 id;
        float status;
        bool running = true;
    };

    static GlobalStatus &instance();

    qint64 addProcess(const std::string &type, bool running = true);
    void updateStatus(qint64 id, float status);
    // Whether the activity counts in the text and progress; an unknown id
    // changes nothing.
    void setRunning(qint64 id, bool running);
    void removeProcess(qint64 id);

    bool hasProcess(const std::string &type) const;
    float getStatus() const;
    // UTF-8.
    std::string getText() const;

signals:
    void stateChanged();

private:
    GlobalStatus();
    ~GlobalStatus() override = default;

    mutable Logging::ObjectContext m_logContext;
    std::map<qint64, std::shared_ptr<Process>> processes;
};
