#pragma once

#include <QtGlobal>

class QWidget;

namespace Platform {

// Progress shown on a window's taskbar button. The desktops this client runs
// on have no such display, so the product's list shows nothing; tests put in
// a recording one through setFactory().
class TaskbarList
{
public:
    virtual ~TaskbarList() = default;

    virtual void setProgressState(QWidget *window, int flag) = 0;
    virtual void setProgressValue(QWidget *window, quint64 current, quint64 total) = 0;
};

} // namespace Platform
