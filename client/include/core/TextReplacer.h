#pragma once

#include "utils/ObjectContext.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

// Replaces placeholders, a name of ASCII letters and digits in curly braces,
// in a text or a text file: a registered constant by its text, a registered
// function by its result, any other name by nothing. Replaced texts are
// searched again from the start, so placeholders may produce placeholders; one
// that would expand inside its own expansion is removed instead of looping.
class TextReplacer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TextReplacer)

public:
    using Function = std::function<QString(const QString &)>;

    explicit TextReplacer(QObject *parent = nullptr);
    ~TextReplacer() override;

    // A name may be registered once, as a constant or as a function.
    void addConst(const QString &type, const QString &text);
    void addFunc(const QString &type, const Function &function);

    QString replace(const QString &text) const;
    // Rewrites the file with its placeholders replaced; other bytes stay as
    // they are. Ends the process with exit code 1 when the file cannot be
    // read or rewritten; the file is then left as it was.
    void replaceInFile(const QString &path) const;

    // The first placeholder at or after start: returns it whole and sets start,
    // end, name and argument; returns an empty text and leaves them otherwise.
    QString findReplaceable(const QString &text, int &start, QString &name, QString &argument,
                            int &end) const;
    QString replacementFor(const QString &name, const QString &argument) const;

    // The built-in function "lang": the translation of its argument.
    static QString lang(const QString &text);

private:
    enum class Encoding { Text, Utf8Bytes };

    QString substitute(const QString &text, Encoding encoding) const;
    [[noreturn]] void fail(const char *message, const QString &path) const;

    mutable Logging::ObjectContext m_logContext;
    QMap<QString, QString> consts;
    QMap<QString, Function> funcs;
};
