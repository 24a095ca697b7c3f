/*
 * Turns locale texts, QLocale values and glossbox codes into a pair of table rows, and such a pair
 * back into each of these forms. Input goes through languageRow() and countryRow(), which give -1
 * for an unknown code, and the output methods turn -1 into an empty text, an "any" value or "xx"
 * instead of failing. The lookup hashes are built from the constant tables on first use and are
 * only read afterwards. The glossbox hash is keyed by LocaleData itself, so it depends on the code
 * indexes and on qHash() and operator== agreeing.
 */
#include "utils/LocaleData.h"

#include "utils/LocaleTables.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QVector>

namespace {

Logging::NamedLogger localeLogger("Locale");

// The client's own list of locales spells Turkish "TUR_tru"; that text is
// stored and sent as it is, but it is read as Turkish so that these users
// get a Turkish QLocale and the glossbox code of Turkish.
const char kClientTurkish[] = "tru";
const char kTurkish[] = "tur";

struct CodeIndexes
{
    QHash<QString, int> countries;
    QHash<QString, int> languages;
};

const CodeIndexes &codeIndexes()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the lambda lets the finished hashes be const.
    static const CodeIndexes indexes = [] {
        CodeIndexes built;
        built.countries.reserve(CountryTableSize);
        for (int row = 0; row < CountryTableSize; ++row)
            built.countries.insert(QLatin1String(CountryTable[row].alpha3), row);
        built.languages.reserve(LanguageTableSize);
        for (int row = 0; row < LanguageTableSize; ++row)
            built.languages.insert(QLatin1String(LanguageTable[row].code), row);
        return built;
    }();
    return indexes;
}

// Keyed by locales made from the code texts, so it comes after the indexes.
const QHash<LocaleData, QString> &countryCodeTable()
{
    static const QHash<LocaleData, QString> table = [] {
        QHash<LocaleData, QString> built;
        built.reserve(58);
        for (int row = 0; row < CountryCodeRowsSize; ++row) {
            const CountryCodeRow &entry = CountryCodeRows[row];
            // A row with an empty country gets country -1, because countryRow() finds nothing for
            // an empty text. That is the key under which toGlossboxCode() looks for a language
            // alone.
            built.insert(LocaleData(QLatin1String(entry.language), QLatin1String(entry.country)),
                         QLatin1String(entry.glossboxCode));
        }
        return built;
    }();
    return table;
}

// The length of the code picks the column: two letters are searched row by row, three go through
// the hash, and other lengths give -1. The length check also keeps an empty text from matching the
// rows that have no two-letter code.
int languageRow(const QString &code)
{
    const QString lower = code.toLower();
    if (lower.size() == 2) {
        for (int row = 0; row < LanguageTableSize; ++row) {
            if (lower == QLatin1String(LanguageTable[row].twoLetterCode))
                return row;
        }
        return -1;
    }
    if (lower.size() == 3) {
        const QString known = lower == QLatin1String(kClientTurkish) ? QString::fromLatin1(kTurkish) : lower;
        return codeIndexes().languages.value(known, -1);
    }
    return -1;
}

int countryRow(const QString &code)
{
    const QString upper = code.toUpper();
    if (upper.size() == 2) {
        for (int row = 0; row < CountryTableSize; ++row) {
            if (upper == QLatin1String(CountryTable[row].alpha2))
                return row;
        }
        return -1;
    }
    if (upper.size() == 3)
        return codeIndexes().countries.value(upper, -1);
    return -1;
}

// The part of text that lies where pattern first matches format, in any case.
QString partAt(const QString &text, const QString &format, const QString &pattern)
{
    // The longer alternative stands first in the callers' patterns, so "lll" is not cut to "ll".
    // With the format "ll-CC" and the text "de-AT", "lll|ll" matches at 0 and gives "de", and
    // "ccc|cc" matches at 3 and gives "AT". A text that ends before the placeholder's position
    // gives an empty part, which becomes -1.
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = expression.match(format);
    if (!match.hasMatch() || match.capturedStart() >= text.size())
        return QString();
    return text.mid(match.capturedStart(), match.capturedLength());
}

} // namespace

// Takes row indexes, not codes. Each must be negative or a valid row of its table, since the
// conversions index the tables with every value from 0 up.
LocaleData::LocaleData(int language, int country)
    : language(language)
    , country(country)
{
}

LocaleData::LocaleData(const QString &language, const QString &country)
    : language(languageRow(language))
    , country(countryRow(country))
{
}

QString LocaleData::clientFormat()
{
    return QStringLiteral("CCC_lll");
}

QString LocaleData::clientDefault()
{
    return QStringLiteral("GBR_eng");
}

QString LocaleData::noGlossboxCode()
{
    return QStringLiteral("xx");
}

LocaleData LocaleData::fromQLocale(const QLocale &locale)
{
    // Several rows can share a Qt value; the first in table order stands for it.
    LocaleData result;
    for (int row = 0; row < LanguageTableSize && result.language < 0; ++row) {
        if (LanguageTable[row].qtLanguage == int(locale.language()))
            result.language = row;
    }
    for (int row = 0; row < CountryTableSize && result.country < 0; ++row) {
        if (CountryTable[row].qtCountry == int(locale.country()))
            result.country = row;
    }
    return result;
}

LocaleData LocaleData::fromString(const QString &text, const QString &format)
{
    // The client's format is cut by position without building regular expressions: "GBR_eng" gives
    // the language "eng" and the country "GBR". The character between them is not looked at.
    if (format == clientFormat())
        return LocaleData(text.right(3), text.left(3));
    return LocaleData(partAt(text, format, QStringLiteral("lll|ll")),
                      partAt(text, format, QStringLiteral("ccc|cc")));
}

LocaleData LocaleData::fromGlossboxCode(const QString &code)
{
    const QString lower = code.toLower();
    if (lower == noGlossboxCode())
        return LocaleData();

    // The hash runs from locale to code, so the reverse lookup has to visit every entry. Up to two
    // hits are expected, the language alone and the language with a country; more are logged, but
    // a result is still chosen.
    QVector<LocaleData> found;
    const QHash<LocaleData, QString> &table = countryCodeTable();
    for (auto entry = table.cbegin(); entry != table.cend(); ++entry) {
        if (entry.value() == lower)
            found.append(entry.key());
    }
    if (found.isEmpty())
        return LocaleData();
    if (found.size() > 2)
        LOGN_WARN(localeLogger,
                  "LocaleData seems corrupted: Found more than two entries with same glossboxCode '%1'",
                  lower);
    // A code shared by a language and one of its countries means the country.
    for (const LocaleData &candidate : found) {
        if (candidate.country != -1)
            return candidate;
    }
    return found.first();
}

// Without a Qt value for the language the result is the "any" locale and ok is false, whatever the
// country. A country that is set but unknown to Qt keeps the language and also makes ok false.
QLocale LocaleData::toQLocale(bool *ok) const
{
    const int qtLanguage = language < 0 ? -1 : LanguageTable[language].qtLanguage;
    if (qtLanguage < 0) {
        if (ok)
            *ok = false;
        return QLocale(QLocale::AnyLanguage, QLocale::AnyCountry);
    }
    const int qtCountry = country < 0 ? -1 : CountryTable[country].qtCountry;
    if (qtCountry < 0) {
        // Without a country the language alone is the whole answer.
        if (ok)
            *ok = country < 0;
        return QLocale(QLocale::Language(qtLanguage), QLocale::AnyCountry);
    }
    if (ok)
        *ok = true;
    return QLocale(QLocale::Language(qtLanguage), QLocale::Country(qtCountry));
}

// A part that is -1 becomes an empty text, so a locale with neither part gives "_" in the client's
// format. Codes come from the table, so a locale read from "TUR_tru" is written as "TUR_tur".
QString LocaleData::toString(const QString &format) const
{
    const QString alpha3 = country < 0 ? QString() : QLatin1String(CountryTable[country].alpha3);
    const QString code = language < 0 ? QString() : QLatin1String(LanguageTable[language].code);
    if (format == clientFormat())
        return alpha3 + QLatin1Char('_') + code;

    const QString alpha2 = country < 0 ? QString() : QLatin1String(CountryTable[country].alpha2);
    const QString twoLetterCode =
        language < 0 ? QString() : QLatin1String(LanguageTable[language].twoLetterCode);
    // Longer placeholders first, so that "CCC" is never read as "CC" and a "C".
    const struct
    {
        QLatin1String placeholder;
        QString replacement;
    } placeholders[] = {
        {QLatin1String("CCC"), alpha3.toUpper()},      {QLatin1String("ccc"), alpha3.toLower()},
        {QLatin1String("lll"), code.toLower()},        {QLatin1String("LLL"), code.toUpper()},
        {QLatin1String("CC"), alpha2.toUpper()},       {QLatin1String("cc"), alpha2.toLower()},
        {QLatin1String("ll"), twoLetterCode.toLower()}, {QLatin1String("LL"), twoLetterCode.toUpper()},
    };

    QString result;
    int position = 0;
    while (position < format.size()) {
        bool replaced = false;
        for (const auto &entry : placeholders) {
            // Matching is case-sensitive and position moves through format only, so inserted codes
            // are never scanned for placeholders. "ll-CC" turns GBR_eng into "en-GB", the "-"
            // being copied as it stands. Near the end midRef() gives a shorter text, which cannot
            // equal a longer placeholder.
            if (format.midRef(position, entry.placeholder.size()) == entry.placeholder) {
                result += entry.replacement;
                position += entry.placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            result += format.at(position++);
    }
    return result;
}

QString LocaleData::toGlossboxCode(bool fuzzy) const
{
    if (language < 0)
        return noGlossboxCode();
    const QHash<LocaleData, QString> &table = countryCodeTable();
    // The exact pair is tried first, so a country's own code wins over its language's code even
    // when fuzzy is set.
    auto found = table.constFind(*this);
    if (found == table.cend() && fuzzy)
        found = table.constFind(LocaleData(language, -1));
    return found == table.cend() ? noGlossboxCode() : found.value();
}

QString LocaleData::kidCountryNumber() const
{
    return country < 0 ? QString() : QString::fromLatin1(CountryTable[country].kidNumber);
}

bool operator==(const LocaleData &left, const LocaleData &right)
{
    return left.language == right.language && left.country == right.country;
}

bool operator!=(const LocaleData &left, const LocaleData &right)
{
    return !(left == right);
}

uint qHash(const LocaleData &value, uint seed) noexcept
{
    // Swapping the halves keeps the two small row numbers apart: language 3 with country 5 gives
    // 0x30005 and the reverse 0x50003 before the seed, where a plain XOR would give 6 for both.
    // Only the fields compared by operator== may enter here, or equal locales could miss each
    // other in the hash.
    const uint language = uint(value.language);
    return ((language << 16) | (language >> 16)) ^ uint(value.country) ^ seed;
}
