#include "core/Translator.h"

#include "core/LocaleProvider.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <cstring>
#include <exception>
#include <string>

const char *const Translator::FilePath = "resources/translations/transdata.strmp";

namespace {

// Qt's own classes ask for their texts (a message box's "OK" comes from
// "QPlatformTheme"); "QObject" is the context of the client's plain tr().
bool isToolkitContext(const char *context)
{
    return context && context[0] == 'Q' && context[1] >= 'A' && context[1] <= 'Z'
           && std::strcmp(context, "QObject") != 0;
}

} // namespace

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
        const std::string locale = LocaleProvider::locale().toUtf8().toStdString();
        // The toolkit's texts are translated when the file has them; without
        // them the toolkit keeps its own, which is no fault.
        if (isToolkitContext(context)
            && (!m_table.hasChild(key) || !m_table.child(key).has(locale)))
            return QString();
        const StringMultimap &texts = m_table.child(key);
        const std::string &text = texts.value(locale);
        // A null answer lets Qt fall back to the key; an empty text in the file
        // means "not translated yet", not "show nothing".
        return text.empty() ? QString() : QString::fromUtf8(text.data(), int(text.size()));
    } catch (const std::exception &exception) {
        LOG_ERROR("Translation exception: %1", QString::fromUtf8(exception.what()));
        return QString::fromUtf8(sourceText);
    }
}
