#pragma once

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

// A fixture program driven a line at a time: commands go to its standard
// input and each answer is one line of its output; its errors pass through to
// the test's. One still running when the object goes is killed.
class LineProcess final
{
public:
    LineProcess();
    ~LineProcess();
    LineProcess(const LineProcess &) = delete;
    LineProcess &operator=(const LineProcess &) = delete;

    // For the next start; the test's own environment otherwise.
    void setEnvironment(const QProcessEnvironment &environment);
    bool start(const QString &program, const QStringList &arguments);
    // The next line of output, trimmed; empty when none came in time.
    QByteArray readLine();
    // Sends a command line and checks the one-line answer.
    bool send(const QByteArray &command, const QByteArray &answer);
    // Sends a command line the program ends on, and waits until it has gone.
    bool sendAndWaitForEnd(const QByteArray &command);
    // Ends the program by closing its input (a normal exit) or by SIGKILL;
    // both wait until it has gone.
    bool quit();
    bool kill();

    // The "name=value" words of an answer, by name.
    static QHash<QString, QString> fields(const QStringList &words);

private:
    QProcess m_process;
};
