#pragma once

#include <QList>
#include <QStringList>

#include <memory>

class QWidget;

// Takes the place of the taskbar while it lives: every taskbar list made in
// that time writes its calls down here, one line each ("state 2",
// "value 5 10"), with the window each call was for. The product's list comes
// back when the recorder ends.
class TaskbarRecorder final
{
public:
    TaskbarRecorder();
    ~TaskbarRecorder();
    TaskbarRecorder(const TaskbarRecorder &) = delete;
    TaskbarRecorder &operator=(const TaskbarRecorder &) = delete;

    // While set, no list can be made.
    void setFailing(bool failing);
    // Lists asked for, made or not.
    int requests() const;
    QStringList calls() const;
    QList<const QWidget *> windows() const;
    void clear();

private:
    class List;
    struct Record;

    std::shared_ptr<Record> m_record;
};
