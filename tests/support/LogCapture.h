#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Collects every log line written while it lives, from any thread, as
// "LEVEL message" (for example "WARN Called start() ..."), with the global
// threshold opened to all levels; both are restored on destruction.
class LogCapture final
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    // The lines of one logger (its class or logger name).
    QStringList lines(const QString &logger) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
