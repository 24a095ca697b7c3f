#pragma once

#include <QStringList>

#include <memory>

// Collects every log line of the process while it lives, as "LEVEL message",
// with the global threshold opened to every level and the standard-error
// appender kept quiet. Restores both when it ends.
class CapturedLog
{
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    QStringList lines() const;
    int count(const QString &line) const;
    void clear();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
