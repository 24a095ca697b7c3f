#pragma once

// The locale vocabulary: languages, countries and the glossbox codes of the
// front end. Constants of the program, generated from shared/src/utils/data/
// by scripts/gen-locale-tables. Rows are referred to by their index.

// One language, in ascending order of the three-letter code.
struct LanguageRow
{
    const char *code;          // ISO 639-2/T, small letters
    const char *twoLetterCode; // ISO 639-1, small letters; empty where there is none
    int qtLanguage;            // QLocale::Language value, -1 where Qt has none
};

// One country, in ascending order of the alpha-3 code.
struct CountryRow
{
    const char *alpha3;    // ISO 3166-1 alpha-3, capitals
    const char *alpha2;    // ISO 3166-1 alpha-2, capitals
    int qtCountry;         // QLocale::Country value, -1 where Qt has none
    const char *kidNumber; // two digits; empty where the country has none
};

// One glossbox code: a language, optionally narrowed to a country.
struct CountryCodeRow
{
    const char *language;     // three-letter language code
    const char *country;      // alpha-3 country code; empty for the language alone
    const char *glossboxCode; // two small letters
};

extern const LanguageRow LanguageTable[];
extern const int LanguageTableSize;
extern const CountryRow CountryTable[];
extern const int CountryTableSize;
extern const CountryCodeRow CountryCodeRows[];
extern const int CountryCodeRowsSize;
