/*
 * Sets up a translator in a fixed order: the shipped file is copied into the temporary working
 * folder and the locale is set before the Translator is constructed.
 */
#include "support/translation/ShippedTranslator.h"

#include "core/Translator.h"
#include "settings/Settings.h"

#include <QCoreApplication>

ShippedTranslator::ShippedTranslator(const QString &locale)
{
    m_folder.copyShippedFile();
    Settings::instance()->setLocale(locale);
    m_translator = std::make_unique<Translator>();
    QCoreApplication::installTranslator(m_translator.get());
}

ShippedTranslator::~ShippedTranslator()
{
    // Taken out of the application while the object still exists; the member is deleted after this
    // body.
    QCoreApplication::removeTranslator(m_translator.get());
}
