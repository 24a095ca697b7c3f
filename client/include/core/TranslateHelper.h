#pragma once

#include "records/StringMultimap.h"
#include "utils/ObjectContext.h"

#include <QObject>
#include <QString>

// The page's "TranslateHelper" object: page scripts pass their texts through
// the application's translation with trans(). One object per process, never
// destroyed; the web view binds the same object after every reload.
class TranslateHelper final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TranslateHelper)

public:
    // Creates the object on the first call, from whichever thread.
    static TranslateHelper *instance();

    // The page's interface. Order and parameter names are part of it.
    Q_INVOKABLE QString trans(const QString &toTranslate);
    Q_INVOKABLE QString transNew(const QString &toTranslate);

    QString notTR(const QString &text);

private:
    TranslateHelper();
    ~TranslateHelper() override;

    Logging::ObjectContext m_logContext;
    // Texts by locale, then by text; nothing loads it yet, so transNew has
    // no answer of its own.
    StringMultimap m_localeTexts;
};
