/*
 * Hands a page its texts by key through one shared object that lives as long as the program. One
 * method asks the translators installed in Qt, another reads a table of texts by locale that the
 * object holds, and a third only alters the text it gets. The first call of instance() also runs
 * the warm-up, so a translator has to be installed before that call to meet the keys.
 */
#include "core/TranslateHelper.h"

#include "core/LocaleProvider.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <string>

namespace {

const QString kNoTranslation = QStringLiteral("#NOTRANS#");

// The texts of the page's buttons and states, looked up once at the start so
// that the translator has met them before the page asks.
const char *const kWarmUpKeys[] = {
    "start",    "install",      "installing",   "resume",   "pause",
    "download", "patch_check",  "start_patch",  "patching", "pause_patch",
    "resume_patch", "patch_failed", "play_now",
};

} // namespace

TranslateHelper *TranslateHelper::instance()
{
    // Owned by nobody: the page only borrows it, and it outlives every page.
    static TranslateHelper *const helper = new TranslateHelper;
    return helper;
}

TranslateHelper::TranslateHelper()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("TranslateHelper::TranslateHelper()");
    for (const char *key : kWarmUpKeys)
        QObject::tr(key);
}

TranslateHelper::~TranslateHelper() = default;

QString TranslateHelper::trans(const QString &toTranslate)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QByteArray text = toTranslate.toUtf8();
    LOG_TRACE("TranslateHelper::tr %1 %2 %3", Logging::pointerText(this), text.size(),
              QString::fromUtf8(text));
    // The lookup runs in the context "QObject", which Translator takes for the client's own texts
    // and not the toolkit's. A key without a text comes back unchanged.
    const QString result = QObject::tr(text.constData());
    LOG_TRACE("TranslateHelper::tr done");
    LOG_TRACE("TranslateHelper::tr returning %1", result);
    return result;
}

QString TranslateHelper::transNew(const QString &toTranslate)
{
    Logging::ObjectNDC ndc(m_logContext);
    const std::string locale = LocaleProvider::locale().toUtf8().toStdString();
    // A locale may be listed with no node under it. front() below needs at least one, so both
    // cases end with the marker.
    const auto found = m_localeTexts.children().find(locale);
    if (found == m_localeTexts.children().end() || found->second.empty())
        return kNoTranslation;

    QString names;
    for (const auto &entry : m_localeTexts.children())
        names += QString::fromStdString(entry.first) + QLatin1Char(',');
    LOG_TRACE("Nested list: %1", names);
    const StringMultimap::ValueList &texts =
        found->second.front().values(toTranslate.toUtf8().toStdString());
    // Of several texts for a key the first wins. A missing one gives the marker, where trans()
    // would give the key.
    return texts.empty() ? kNoTranslation : QString::fromStdString(texts.front());
}

QString TranslateHelper::notTR(const QString &text)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("TranslateHelper::notTR %1 %2", Logging::pointerText(this), text);
    return text + QStringLiteral(" run");
}
