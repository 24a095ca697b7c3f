#include "core/Translator.h"

#include "core/LocaleProvider.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <exception>
#include <string>

const char *const Translator::FilePath = "resources/translations/transdata.strmp";

Translator::Translator(QObject *parent)
    : QTranslator(parent)
{
    m_table.parseFile(FilePath);
}

Translator::~Translator() = default;

QString Translator::translate(const char *context, const char *sourceText,
                              const char * /*disambiguation*/, int /*n*/) const
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!sourceText)
        return QString();
    try {
        const std::string key(sourceText);
        // Sentences, Qt's own texts and the like are no keys: no lookup, no log line.
        if (!isValidIdentifier(key, StringMultimap::KeyExtraCharacters))
            return QString::fromUtf8(sourceText);

        LOG_TRACE("translate '%1' in locale '%2', context '%3'", QString::fromUtf8(sourceText),
                  LocaleProvider::locale(), QString::fromUtf8(context));
        const StringMultimap &texts = m_table.child(key);
        const std::string &text = texts.value(LocaleProvider::locale().toUtf8().toStdString());
        // A null answer lets Qt fall back to the key; an empty text in the file
        // means "not translated yet", not "show nothing".
        return text.empty() ? QString() : QString::fromUtf8(text.data(), int(text.size()));
    } catch (const std::exception &exception) {
        LOG_ERROR("Translation exception: %1", QString::fromUtf8(exception.what()));
        return QString::fromUtf8(sourceText);
    }
}
