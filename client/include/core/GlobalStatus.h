#pragma once

#include "utils/ObjectContext.h"

#include <QObject>
#include <QtGlobal>

#include <map>
#include <memory>
#include <string>

// The process-wide registry of running activities (downloads, installs): the
// footer shows their mean progress and a status text, and quitting asks for
// confirmation while an install runs. Used on the GUI thread only.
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
    };

    static GlobalStatus &instance();

    qint64 addProcess(const std::string &type);
    void updateStatus(qint64 id, float status);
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
