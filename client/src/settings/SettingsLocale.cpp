/*
 * Keeps the client's locale in the user settings and translates it, through one fixed table, into
 * a short code or a QLocale. Reading starts at getLocale, which stores the default when nothing is
 * there yet. Both translations go through tableLocale, which answers a text outside the table as
 * the default but leaves the stored value alone, while replaceUnknownLocale overwrites it.
 */
#include "settings/Settings.h"

#include "utils/LocaleData.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

namespace {

const QString kLocaleKey = QStringLiteral("MainApp/Locale");
// Has to be a row of kLocaleTable: getShortLocale and getQLocale use the row found for it without
// a null check.
const QString kDefaultLocale = LocaleData::clientDefault();

struct LocaleRow
{
    const char *clientLocale;
    const char *shortCode;
    QLocale::Language language;
    QLocale::Country country;
};

// Searched from the top, whole texts compared case-sensitively.
constexpr LocaleRow kLocaleTable[] = {
    {"ARE_ara", "AE", QLocale::Arabic, QLocale::UnitedArabEmirates},
    {"BRA_por", "BR", QLocale::Portuguese, QLocale::Brazil},
    {"CZE_ces", "CZ", QLocale::Czech, QLocale::CzechRepublic},
    {"DEU_deu", "DE", QLocale::German, QLocale::Germany},
    {"ESP_spa", "ES", QLocale::Spanish, QLocale::Spain},
    {"FRA_fra", "FR", QLocale::French, QLocale::France},
    {"GBR_eng", "EN", QLocale::English, QLocale::UnitedKingdom},
    {"GLOBAL_eng", "WW", QLocale::English, QLocale::AnyCountry},
    {"GRC_ell", "GR", QLocale::Greek, QLocale::Greece},
    {"HUN_hun", "HU", QLocale::Hungarian, QLocale::Hungary},
    {"ITA_ita", "IT", QLocale::Italian, QLocale::Italy},
    {"NLD_nld", "NL", QLocale::Dutch, QLocale::Netherlands},
    {"POL_pol", "PL", QLocale::Polish, QLocale::Poland},
    {"PRT_por", "PT", QLocale::Portuguese, QLocale::Portugal},
    {"ROU_ron", "RO", QLocale::Romanian, QLocale::Romania},
    {"RUS_rus", "RU", QLocale::Russian, QLocale::RussianFederation},
    {"TUR_tru", "TR", QLocale::Turkish, QLocale::Turkey},
    {"USA_eng", "US", QLocale::English, QLocale::UnitedStates},
};

// The row of a client locale, or null for a locale outside the table.
const LocaleRow *findRow(const QString &clientLocale)
{
    for (const LocaleRow &row : kLocaleTable) {
        if (clientLocale == QLatin1String(row.clientLocale))
            return &row;
    }
    return nullptr;
}

} // namespace

QStringList Settings::selectableLocales()
{
    QStringList locales;
    for (const LocaleRow &row : kLocaleTable)
        locales << QLatin1String(row.clientLocale);
    return locales;
}

// Takes the text as it is, without looking in the table, and syncs so that the choice is stored at
// once.
void Settings::setLocale(const QString &locale)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Setting locale %1", locale);
    userSettings->setValue(kLocaleKey, locale);
    userSettings->sync();
}

// An empty stored value counts as missing. The first read then writes and syncs the default, so
// this getter can change the settings.
QString Settings::getLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString locale = userSettings->value(kLocaleKey).toString();
    if (!locale.isEmpty())
        return locale;
    setLocale(kDefaultLocale);
    return kDefaultLocale;
}

void Settings::replaceUnknownLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString locale = getLocale();
    if (findRow(locale))
        return;
    LOG_WARN("Unknown locale '%1' stored; using %2", locale, kDefaultLocale);
    setLocale(kDefaultLocale);
}

// A locale outside the table (it can come from the page or from the registry)
// is answered as the default locale, so that the page keeps working.
QString Settings::tableLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString locale = getLocale();
    if (findRow(locale))
        return locale;
    LOG_FATAL("Unknown locale '%1'", locale);
    return kDefaultLocale;
}

// The code is the table's own and need not be the country's: "DEU_deu" gives "DE", but "GBR_eng"
// gives "EN" and "GLOBAL_eng" gives "WW".
QString Settings::getShortLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    return QLatin1String(findRow(tableLocale())->shortCode);
}

// For "GLOBAL_eng" the country is AnyCountry, which leaves Qt to choose one that fits English.
QLocale Settings::getQLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    const LocaleRow *row = findRow(tableLocale());
    return QLocale(row->language, row->country);
}
