/*
 * Gives the page text-to-text locale conversions by reading each input into a temporary LocaleData
 * and writing it out in the wanted form. No locale is kept between calls, and unknown input yields
 * a text such as "_", "xx" or an empty one, not an error.
 */
#include "utils/LocaleJSInterface.h"

#include "utils/LocaleData.h"
#include "utils/NDC.h"

namespace {

LocaleData fromClient(const QString &clientLocale)
{
    return LocaleData::fromString(clientLocale, LocaleData::clientFormat());
}

} // namespace

LocaleJSInterface::LocaleJSInterface(QObject *parent)
    : QObject(parent)
{
}

QString LocaleJSInterface::glossboxToClient(const QString &glossboxCode)
{
    // Stays in scope through the lookup, which can log a warning about the code table.
    Logging::ObjectNDC ndc(m_logContext);
    return LocaleData::fromGlossboxCode(glossboxCode).toString(LocaleData::clientFormat());
}

QString LocaleJSInterface::clientToGlossbox(const QString &clientLocale, bool fuzzyMatch)
{
    Logging::ObjectNDC ndc(m_logContext);
    return fromClient(clientLocale).toGlossboxCode(fuzzyMatch);
}

QString LocaleJSInterface::clientToGlossbox(const QString &clientLocale)
{
    return clientToGlossbox(clientLocale, true);
}

QString LocaleJSInterface::format(const QString &clientLocale, const QString &format)
{
    Logging::ObjectNDC ndc(m_logContext);
    return fromClient(clientLocale).toString(format);
}

QString LocaleJSInterface::parse(const QString &locale, const QString &format)
{
    Logging::ObjectNDC ndc(m_logContext);
    // Passing the client's own format brings a client locale's letters to the table's case.
    return LocaleData::fromString(locale, format).toString(LocaleData::clientFormat());
}

QString LocaleJSInterface::clientToKIDCountry(const QString &clientLocale)
{
    Logging::ObjectNDC ndc(m_logContext);
    return fromClient(clientLocale).kidCountryNumber();
}
