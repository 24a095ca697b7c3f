/*
 * Installs a factory whose lists all write to one shared record, which the accessors read back.
 * The factory and the lists hold that record by shared_ptr, so calls made through several lists
 * form one sequence in call order.
 */
#include "support/desktop/TaskbarRecorder.h"

#include "platform/TaskbarList.h"

// Entry i of `windows` belongs to entry i of `calls`, so the two must grow and be emptied
// together.
struct TaskbarRecorder::Record
{
    bool failing = false;
    int requests = 0;
    QStringList calls;
    QList<const QWidget *> windows;
};

// Shares the record, so that a list the window still holds after the
// recorder ended writes nowhere harmful.
class TaskbarRecorder::List final : public Platform::TaskbarList
{
public:
    explicit List(std::shared_ptr<Record> record) : m_record(std::move(record)) {}

    void setProgressState(QWidget *window, int flag) override
    {
        write(window, QStringLiteral("state %1").arg(flag));
    }

    void setProgressValue(QWidget *window, quint64 current, quint64 total) override
    {
        write(window, QStringLiteral("value %1 %2").arg(current).arg(total));
    }

private:
    // Keeps the bare window pointer, which tells windows apart but does not keep them alive.
    void write(const QWidget *window, const QString &call)
    {
        m_record->calls.append(call);
        m_record->windows.append(window);
    }

    std::shared_ptr<Record> m_record;
};

TaskbarRecorder::TaskbarRecorder() : m_record(std::make_shared<Record>())
{
    Platform::TaskbarList::setFactory([record = m_record]() -> std::unique_ptr<Platform::TaskbarList> {
        // Counted before the failing check, so a refused request counts too.
        ++record->requests;
        if (record->failing)
            return nullptr;
        return std::make_unique<List>(record);
    });
}

TaskbarRecorder::~TaskbarRecorder()
{
    Platform::TaskbarList::setFactory(nullptr);
}

void TaskbarRecorder::setFailing(bool failing)
{
    m_record->failing = failing;
}

int TaskbarRecorder::requests() const
{
    return m_record->requests;
}

QStringList TaskbarRecorder::calls() const
{
    return m_record->calls;
}

QList<const QWidget *> TaskbarRecorder::windows() const
{
    return m_record->windows;
}

// The request count and the failing flag stay as they are.
void TaskbarRecorder::clear()
{
    m_record->calls.clear();
    m_record->windows.clear();
}
