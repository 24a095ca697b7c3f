/*
 * Gives page scripts four families of log calls, which differ in whether the script names the
 * logger, the level, both or neither, and a push and pop pair for a context. Qt's meta-object
 * system exposes the calls, so names and argument order are a contract with the scripts.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

namespace Logging {

// The page's "Logging" object: script calls become records of the client's
// log, with the script's file and line in place of a source location.
class JSLogger final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JSLogger)

public:
    explicit JSLogger(QObject *parent = nullptr);

    // Optional arguments drop off from the right only: a script that gives a file but has no
    // values must still pass an empty list for args.
    Q_INVOKABLE void trace(QString msg, QVariantList args, QString file, long line);
    Q_INVOKABLE void trace(QString msg, QVariantList args, QString file);
    Q_INVOKABLE void trace(QString msg, QVariantList args);
    Q_INVOKABLE void trace(QString msg);
    Q_INVOKABLE void trace_custom(QString logger, QString msg, QVariantList args, QString file,
                                  long line);
    Q_INVOKABLE void trace_custom(QString logger, QString msg, QVariantList args, QString file);
    Q_INVOKABLE void trace_custom(QString logger, QString msg, QVariantList args);
    Q_INVOKABLE void trace_custom(QString logger, QString msg);
    Q_INVOKABLE void log(QString level, QString msg, QVariantList args, QString file, long line);
    Q_INVOKABLE void log(QString level, QString msg, QVariantList args, QString file);
    Q_INVOKABLE void log(QString level, QString msg, QVariantList args);
    Q_INVOKABLE void log(QString level, QString msg);
    // Logger, level and message are all strings, so swapped arguments still match this overload.
    Q_INVOKABLE void log_custom(QString logger, QString level, QString msg, QVariantList args,
                                QString file, long line);
    Q_INVOKABLE void log_custom(QString logger, QString level, QString msg, QVariantList args,
                                QString file);
    Q_INVOKABLE void log_custom(QString logger, QString level, QString msg, QVariantList args);
    Q_INVOKABLE void log_custom(QString logger, QString level, QString msg);
    Q_INVOKABLE void pushContext(QString context);
    // Takes no name, so scripts must pair each push with one pop themselves.
    Q_INVOKABLE void popContext();
};

} // namespace Logging
