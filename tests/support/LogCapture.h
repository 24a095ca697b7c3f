#pragma once

#include <QList>
#include <QString>

#include <memory>

// Collects every log line of the process while it lives, in place of the
// configured appenders, whatever the threshold of the run. Lets a test see
// the lines the product writes without files or standard error.
class LogCapture final
{
public:
    struct Line
    {
        QString logger;
        QString level;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    // Whether a line with exactly this level name and message was written.
    bool contains(const QString &level, const QString &message) const;
    void clear();

    class Appender;

private:
    std::shared_ptr<Appender> m_appender;
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};
