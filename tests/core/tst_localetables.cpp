/*
 * Walks the language, country and Glossbox tables row by row and checks their order, spelling,
 * uniqueness and references to each other. Two tests then compare the tables' Qt numbers with the
 * names that QLocale itself reports. Those two skip rows for which Qt has no data and count the
 * rest, so a run that skipped nearly everything fails too. The tests just read the tables and
 * share no state, and most failure messages carry the code of the row at fault.
 */
#include "utils/LocaleTables.h"

#include <QLocale>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QtTest>

namespace {

// The anchored pattern has to cover the whole text. Without it, "[a-z]{2}" would also accept a
// longer code that merely contains two letters.
bool matches(const char *text, const char *pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)))
        .match(QLatin1String(text))
        .hasMatch();
}

} // namespace

// The tables are generated data: these checks catch a lost, doubled, misspelt
// or misnumbered row.
class TestLocaleTables : public QObject
{
    Q_OBJECT

private slots:
    // Exact sizes, so adding or removing a row means changing the number here, and often the
    // totals in the tests below.
    void sizes()
    {
        QCOMPARE(LanguageTableSize, 416);
        QCOMPARE(CountryTableSize, 249);
        QCOMPARE(CountryCodeRowsSize, 98);
    }

    void languagesAreOrderedWellFormedCodes()
    {
        QCOMPARE(QLatin1String(LanguageTable[0].code), QLatin1String("aar"));
        QCOMPARE(QLatin1String(LanguageTable[LanguageTableSize - 1].code), QLatin1String("zza"));
        QSet<QString> twoLetterCodes;
        int withoutTwoLetterCode = 0;
        int withoutQtValue = 0;
        for (int row = 0; row < LanguageTableSize; ++row) {
            const LanguageRow &language = LanguageTable[row];
            QVERIFY2(matches(language.code, "[a-z]{3}"), language.code);
            // The strict comparison with the row before catches a doubled code as well as a
            // misplaced one. Row 0 has nothing before it.
            if (row > 0)
                QVERIFY2(qstrcmp(LanguageTable[row - 1].code, language.code) < 0, language.code);
            // An empty text means that the language has no two-letter code. Such rows are counted
            // and kept out of the set, where the second one would look like a duplicate.
            if (*language.twoLetterCode) {
                QVERIFY2(matches(language.twoLetterCode, "[a-z]{2}"), language.code);
                QVERIFY2(!twoLetterCodes.contains(language.twoLetterCode), language.code);
                twoLetterCodes.insert(language.twoLetterCode);
            } else {
                ++withoutTwoLetterCode;
            }
            if (language.qtLanguage < 0)
                ++withoutQtValue;
        }
        // Of the 416 rows, 232 have no two-letter code, which leaves 184 that do.
        QCOMPARE(withoutTwoLetterCode, 232);
        // In the same way, 416 less 246 leaves 170 rows with a Qt value, some of which share one.
        QCOMPARE(withoutQtValue, 246);
    }

    // Qt 5.15 counts Tagalog as Filipino and Twi as Akan: those pairs share a
    // value beside the Frisian and Norwegian rows.
    void languagesSharingAQtValue()
    {
        // Codes are appended in table order, so the first code in each list is the first row with
        // that value.
        QMap<int, QStringList> rowsByValue;
        for (int row = 0; row < LanguageTableSize; ++row) {
            if (LanguageTable[row].qtLanguage >= 0)
                rowsByValue[LanguageTable[row].qtLanguage].append(LanguageTable[row].code);
        }
        QMap<int, QStringList> shared;
        for (auto entry = rowsByValue.cbegin(); entry != rowsByValue.cend(); ++entry) {
            if (entry.value().size() > 1)
                shared.insert(entry.key(), entry.value());
        }
        const QMap<int, QStringList> expected{{38, {"frr", "frs", "fry"}},
                                              {85, {"nob", "nor"}},
                                              {146, {"aka", "twi"}},
                                              {166, {"fil", "tgl"}}};
        // Compares the complete map, so a new shared value fails just as a lost one does.
        QCOMPARE(shared, expected);
    }

    // Where Qt has locale data, the first row of a value is the language Qt
    // names by it. Northern Frisian stands first for all Frisian languages.
    void languageValuesAgreeWithQt()
    {
        // Limits the check to the first row of a value. For 85 that is nob, and the later nor is
        // passed over, since Qt has one name for both.
        QSet<int> seen;
        int checked = 0;
        for (int row = 0; row < LanguageTableSize; ++row) {
            const LanguageRow &language = LanguageTable[row];
            if (language.qtLanguage < 0 || seen.contains(language.qtLanguage))
                continue;
            seen.insert(language.qtLanguage);
            const QLocale locale{QLocale::Language(language.qtLanguage)};
            // If Qt has no data for the language it hands out another locale, whose name would say
            // nothing about this row.
            if (locale.language() != QLocale::Language(language.qtLanguage)
                || qstrcmp(language.code, "frr") == 0)
                continue;
            // Keeps the part before the underscore, so "de_DE" becomes "de".
            const QString qtCode = locale.name().section(QLatin1Char('_'), 0, 0);
            // Qt uses the three-letter code where a language has no two-letter one, as with fil,
            // so either may match.
            QVERIFY2(qtCode == QLatin1String(language.twoLetterCode) || qtCode == QLatin1String(language.code),
                     qPrintable(QStringLiteral("%1 is %2 in Qt").arg(language.code, locale.name())));
            ++checked;
        }
        // A lower bound and not an exact count, because the number of rows compared depends on
        // Qt's locale data.
        QVERIFY(checked > 100);
    }

    void countriesAreOrderedWellFormedCodes()
    {
        QCOMPARE(QLatin1String(CountryTable[0].alpha3), QLatin1String("ABW"));
        QCOMPARE(QLatin1String(CountryTable[CountryTableSize - 1].alpha3), QLatin1String("ZWE"));
        QSet<QString> alpha2Codes;
        QSet<int> qtValues;
        QStringList withoutQtValue;
        for (int row = 0; row < CountryTableSize; ++row) {
            const CountryRow &country = CountryTable[row];
            QVERIFY2(matches(country.alpha3, "[A-Z]{3}"), country.alpha3);
            QVERIFY2(matches(country.alpha2, "[A-Z]{2}"), country.alpha3);
            if (row > 0)
                QVERIFY2(qstrcmp(CountryTable[row - 1].alpha3, country.alpha3) < 0, country.alpha3);
            QVERIFY2(!alpha2Codes.contains(country.alpha2), country.alpha3);
            alpha2Codes.insert(country.alpha2);
            if (country.qtCountry < 0) {
                withoutQtValue.append(country.alpha3);
            } else {
                // Unlike the languages, no two countries may share a Qt value, so a value leads to
                // one row at most.
                QVERIFY2(!qtValues.contains(country.qtCountry), country.alpha3);
                qtValues.insert(country.qtCountry);
            }
        }
        // The list follows table order. These 8 of 249 rows leave 241 with a Qt value. The extra
        // parentheses keep the preprocessor from splitting the braced list at its commas.
        QCOMPARE(withoutQtValue, (QStringList{"ALA", "BES", "CUW", "GGY", "IMN", "JEY", "SSD", "SXM"}));
    }

    // Where Qt has locale data for a country, its locale names carry the
    // row's alpha-2 code: a check of both the code and the number.
    void countryValuesAgreeWithQt()
    {
        int checked = 0;
        for (int row = 0; row < CountryTableSize; ++row) {
            const CountryRow &country = CountryTable[row];
            if (country.qtCountry < 0)
                continue;
            // Any language and any script will do, since just the country is being checked. The
            // list is empty if Qt has no locale there, and the row is then skipped.
            const QList<QLocale> locales = QLocale::matchingLocales(
                QLocale::AnyLanguage, QLocale::AnyScript, QLocale::Country(country.qtCountry));
            if (locales.isEmpty())
                continue;
            const QString name = locales.first().name();
            // With the underscore included, the code has to be the whole country part of the name,
            // as "_DE" is in "de_DE".
            QVERIFY2(name.endsWith(QLatin1Char('_') + QLatin1String(country.alpha2)),
                     qPrintable(QStringLiteral("%1 is %2 in Qt").arg(country.alpha3, name)));
            ++checked;
        }
        QVERIFY(checked > 200);
    }

    // A country may have no number. Those that do need two digits, a number no other country has,
    // and none from the unused list.
    void kidNumbers()
    {
        const QSet<QString> unused{"01", "02", "03", "04", "05", "12", "24", "29", "30", "58", "65", "69"};
        QSet<QString> numbers;
        for (int row = 0; row < CountryTableSize; ++row) {
            const QString number = QLatin1String(CountryTable[row].kidNumber);
            if (number.isEmpty())
                continue;
            QVERIFY2(matches(CountryTable[row].kidNumber, "[0-9]{2}"), CountryTable[row].alpha3);
            QVERIFY2(!unused.contains(number), CountryTable[row].alpha3);
            QVERIFY2(!numbers.contains(number), CountryTable[row].alpha3);
            numbers.insert(number);
        }
        // Most countries have no number: 61 of the 249 rows carry one.
        QCOMPARE(numbers.size(), 61);
    }

    // Checks that the Glossbox rows refer to known languages and countries and that no language
    // and country pair occurs twice. The Glossbox code itself may repeat, so its form is checked
    // but not its uniqueness.
    void glossboxRows()
    {
        QSet<QString> languages;
        QSet<QString> countries;
        // The codes are gathered into sets first, so that each Glossbox row needs just a lookup.
        for (int row = 0; row < LanguageTableSize; ++row)
            languages.insert(LanguageTable[row].code);
        for (int row = 0; row < CountryTableSize; ++row)
            countries.insert(CountryTable[row].alpha3);

        QMap<QString, int> languageOnlyEntries;
        QSet<QPair<QString, QString>> keys;
        for (int row = 0; row < CountryCodeRowsSize; ++row) {
            const CountryCodeRow &entry = CountryCodeRows[row];
            QVERIFY2(languages.contains(entry.language), entry.language);
            // An empty country marks the entry for the language alone, so it is allowed here.
            QVERIFY2(!*entry.country || countries.contains(entry.country), entry.country);
            QVERIFY2(matches(entry.glossboxCode, "[a-z]{2}"), entry.language);
            const QPair<QString, QString> key(entry.language, entry.country);
            QVERIFY2(!keys.contains(key), entry.language);
            keys.insert(key);
            // A row with a country passes if the row for its language alone is already among the
            // keys. The language's own row therefore has to come before the rows for its
            // countries, and being present further down is not enough.
            if (!*entry.country)
                ++languageOnlyEntries[entry.language];
            else
                QVERIFY2(keys.contains(qMakePair(QString(entry.language), QString())), entry.language);
        }
        // 43 of the 98 rows stand for a language alone, which leaves 55 with a country.
        QCOMPARE(languageOnlyEntries.size(), 43);
        for (int count : languageOnlyEntries)
            QCOMPARE(count, 1);
    }
};

QTEST_MAIN(TestLocaleTables)
#include "tst_localetables.moc"
