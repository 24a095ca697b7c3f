#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class QWidget;

namespace Platform {

// Progress shown on a window's taskbar button. The desktops this client runs
// on have no such display, so the product's list shows nothing; tests put in
// a recording one through setFactory().
class TaskbarList
{
public:
    using Factory = std::function<std::unique_ptr<TaskbarList>()>;

    TaskbarList() = default;
    virtual ~TaskbarList() = default;
    TaskbarList(const TaskbarList &) = delete;
    TaskbarList &operator=(const TaskbarList &) = delete;

    // A new list; null when none can be made.
    static std::unique_ptr<TaskbarList> create();
    // Tests only: what create() hands out from now on; an empty factory
    // brings back the product's list.
    static void setFactory(Factory factory);

    virtual void setProgressState(QWidget *window, int flag);
    virtual void setProgressValue(QWidget *window, quint64 current, quint64 total);
};

} // namespace Platform
