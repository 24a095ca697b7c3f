#pragma once

#include <QObject>
#include <QStringList>

class UnZipThread;

// Writes down what an UnZipThread reports, on the test's thread, one line per
// signal: "started 3 1200", "progress 1 3 400 1200", "error <text>",
// "failed", "done".
class UnZipRecorder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnZipRecorder)

public:
    explicit UnZipRecorder(UnZipThread *thread);
    ~UnZipRecorder() override;

    QStringList lines() const { return m_lines; }
    // Whether done() or failed() has arrived.
    bool ended() const;

private:
    QStringList m_lines;
};
