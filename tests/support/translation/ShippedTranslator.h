#pragma once

#include "support/translation/TranslationFolder.h"

#include <QString>

#include <memory>

class Translator;

// The client's translator on the translation file that ships with it,
// installed for the application in the given locale while the object lives.
class ShippedTranslator final
{
public:
    explicit ShippedTranslator(const QString &locale);
    ~ShippedTranslator();
    ShippedTranslator(const ShippedTranslator &) = delete;
    ShippedTranslator &operator=(const ShippedTranslator &) = delete;

private:
    TranslationFolder m_folder;
    std::unique_ptr<Translator> m_translator;
};
