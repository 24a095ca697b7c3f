#pragma once

#include <QString>

class QLocale;

// A locale as a pair of rows of the language and country tables
// (utils/LocaleTables.h), -1 where a part names nothing. Converts between the
// client's locale text ("GBR_eng"), QLocale, texts of other shapes, the
// front end's two-letter glossbox codes and KID country numbers.
// Pure functions of read-only tables: safe on any thread.
class LocaleData final
{
public:
    LocaleData() = default;
    LocaleData(int language, int country);
    // From code texts of two or three letters, in any case.
    LocaleData(const QString &language, const QString &country);

    // The client's locale text: alpha-3 country, "_", three-letter language.
    static QString clientFormat();
    // The client's locale until the user chooses one, in the client's format.
    static QString clientDefault();
    // The glossbox code of a locale that has none.
    static QString noGlossboxCode();

    static LocaleData fromQLocale(const QLocale &locale);
    // format is clientFormat() or a text with the placeholders lll/ll and
    // ccc/cc in any case.
    static LocaleData fromString(const QString &text, const QString &format);
    static LocaleData fromGlossboxCode(const QString &code);

    // ok (where given) tells whether every part that names something has a QLocale value.
    QLocale toQLocale(bool *ok = nullptr) const;
    // format is clientFormat() or a text with the placeholders CCC ccc CC cc
    // (country) and lll LLL ll LL (language); the case of a placeholder is
    // the case of its replacement.
    QString toString(const QString &format) const;
    // fuzzy: a locale whose country has no code of its own takes its language's.
    QString toGlossboxCode(bool fuzzy) const;
    // Two digits, or empty where the country has no number.
    QString kidCountryNumber() const;

    int language = -1;
    int country = -1;
};

bool operator==(const LocaleData &left, const LocaleData &right);
bool operator!=(const LocaleData &left, const LocaleData &right);
uint qHash(const LocaleData &value, uint seed = 0) noexcept;
