#pragma once

#include "utils/ObjectContext.h"

#include <QObject>
#include <QString>

// The page's locale conversions ("Client.localeMap"). Client locales are
// texts like "GBR_eng"; see LocaleData for the other forms.
class LocaleJSInterface final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocaleJSInterface)

public:
    explicit LocaleJSInterface(QObject *parent = nullptr);

    Q_INVOKABLE QString glossboxToClient(const QString &glossboxCode);
    Q_INVOKABLE QString clientToGlossbox(const QString &clientLocale, bool fuzzyMatch);
    Q_INVOKABLE QString clientToGlossbox(const QString &clientLocale);
    Q_INVOKABLE QString format(const QString &clientLocale, const QString &format);
    Q_INVOKABLE QString parse(const QString &locale, const QString &format);
    Q_INVOKABLE QString clientToKIDCountry(const QString &clientLocale);

private:
    Logging::ObjectContext m_logContext;
};
