/*
 * Hands out taskbar progress objects, from a replaceable factory when one is set, otherwise of the
 * base class, whose progress calls do nothing.
 */
#include "platform/TaskbarList.h"

namespace Platform {

namespace {

TaskbarList::Factory &factory()
{
    static TaskbarList::Factory installed;
    return installed;
}

} // namespace

std::unique_ptr<TaskbarList> TaskbarList::create()
{
    // An empty std::function tests false.
    if (factory())
        return factory()();
    return std::make_unique<TaskbarList>();
}

void TaskbarList::setFactory(Factory replacement)
{
    factory() = std::move(replacement);
}

void TaskbarList::setProgressState(QWidget *, int) {}

void TaskbarList::setProgressValue(QWidget *, quint64, quint64) {}

} // namespace Platform
