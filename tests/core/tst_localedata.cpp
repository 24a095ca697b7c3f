/*
 * Checks how LocaleData converts between language and country codes, QLocale values and Glossbox
 * codes. A value holds two row indexes, one into LanguageTable and one into CountryTable, and a
 * negative index means that part is unknown. The helpers turn the indexes back into three-letter
 * codes, so the tests compare readable text instead of row numbers. Two further tests look at the
 * tables directly, to pin down which Qt numbers have a row. The test class keeps no members, so
 * the tests do not depend on each other's order.
 */
#include "utils/LocaleData.h"
#include "utils/LocaleTables.h"
#include "platform/ProgramIdentity.h"

#include "support/logs/LogCapture.h"

#include <QLocale>
#include <QtTest>

namespace {

// The sign has to be tested before the index is used. An unknown language gives a null string,
// which QString compares as equal to the "" in the data rows.
QString languageCode(const LocaleData &value)
{
    return value.language < 0 ? QString() : QLatin1String(LanguageTable[value.language].code);
}

QString countryCode(const LocaleData &value)
{
    return value.country < 0 ? QString() : QLatin1String(CountryTable[value.country].alpha3);
}

} // namespace

class TestLocaleData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Platform::ProgramIdentity::apply(); }

    // The two inputs come first, then the table rows they must lead to, with "" for no row. The
    // parts are resolved separately: "ph" names no language, yet "PH" beside it still finds PHL.
    void fromCodes_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("languageRow");
        QTest::addColumn<QString>("countryRow");

        QTest::newRow("three letters") << "deu" << "DEU" << "deu" << "DEU";
        QTest::newRow("any case") << "DeU" << "deu" << "deu" << "DEU";
        QTest::newRow("two letters") << "de" << "de" << "deu" << "DEU";
        QTest::newRow("sa is Sanskrit only") << "sa" << "" << "san" << "";
        QTest::newRow("sd is Sindhi") << "sd" << "" << "snd" << "";
        QTest::newRow("se is Northern Sami") << "se" << "" << "sme" << "";
        // The code gives nor here, while Qt's Norwegian value leads to nob in fromQLocale_data.
        QTest::newRow("no is the first Norwegian") << "no" << "NO" << "nor" << "NOR";
        QTest::newRow("ph names no language") << "ph" << "PH" << "" << "PHL";
        QTest::newRow("GLO and xx name nothing") << "xx" << "GLO" << "" << "";
        QTest::newRow("UK is no alpha-2 code") << "en" << "UK" << "eng" << "";
        // One letter and four letters are neither of the accepted lengths, so both parts stay
        // unknown.
        QTest::newRow("other lengths") << "e" << "GBRX" << "" << "";
        QTest::newRow("empty") << "" << "" << "" << "";
        // ALA has a table row but no Qt country number. Reading the code works, and the gap shows
        // up later in toQLocale.
        QTest::newRow("country without Qt value") << "swe" << "ALA" << "swe" << "ALA";
        // The client writes Turkish as "tru". It is read as the tur row, so the client's spelling
        // is not kept in the value.
        QTest::newRow("client Turkish reads as Turkish") << "tru" << "TUR" << "tur" << "TUR";
        QTest::newRow("client Turkish in capitals") << "TRU" << "tur" << "tur" << "TUR";
    }

    void fromCodes()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        const LocaleData value(language, country);
        QTEST(languageCode(value), "languageRow");
        QTEST(countryCode(value), "countryRow");
    }

    void fromQLocale_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("languageRow");
        QTest::addColumn<QString>("countryRow");

        // Language and country are passed as int so that plain numbers such as 85 can stand beside
        // enum names. A pair that Qt replaces with another locale adds no row, so the number of
        // rows run depends on Qt's locale data.
        const auto addRow = [](const char *tag, int qtLanguage, int qtCountry, const char *languageRow,
                               const char *countryRow) {
            const QLocale locale{QLocale::Language(qtLanguage), QLocale::Country(qtCountry)};
            // Qt falls back to another locale where it has no data for a pair.
            if (int(locale.language()) == qtLanguage && int(locale.country()) == qtCountry)
                QTest::newRow(tag) << locale << languageRow << countryRow;
        };
        addRow("German, Germany", QLocale::German, QLocale::Germany, "deu", "DEU");
        // Both nob and nor carry the Qt value 85. The result is the one that comes first in the
        // table, which is ordered by code.
        addRow("Norwegian is nob", 85, QLocale::Norway, "nob", "NOR");
        // Three Frisian rows share the value 38, and frr sorts before frs and fry.
        addRow("Frisian is frr", 38, QLocale::Netherlands, "frr", "NLD");
        addRow("Filipino is fil", QLocale::Filipino, QLocale::Philippines, "fil", "PHL");
        addRow("Akan is aka", QLocale::Akan, QLocale::Ghana, "aka", "GHA");
        // No language row has the value 3, so the language stays unknown while the country is
        // still found.
        addRow("Oromo has no row", 3, QLocale::Ethiopia, "", "ETH");
        addRow("Breton, France", QLocale::Breton, QLocale::France, "bre", "FRA");
        addRow("Serbian, Kosovo", QLocale::Serbian, QLocale::Kosovo, "srp", "");
        addRow("C locale", QLocale::C, QLocale::AnyCountry, "", "");
    }

    void fromQLocale()
    {
        QFETCH(QLocale, locale);
        const LocaleData value = LocaleData::fromQLocale(locale);
        QTEST(languageCode(value), "languageRow");
        QTEST(countryCode(value), "countryRow");
    }

    // Lists Qt language numbers that must not appear in the table. Giving one of them a row fails
    // here and prints that row's code, and this list then has to change with the table.
    void qtLanguageValuesWithoutRow()
    {
        for (int value : {3, 16, 23, 68, 94, 102, 103, 106, 107, 115, 127, 162}) {
            for (int row = 0; row < LanguageTableSize; ++row)
                QVERIFY2(LanguageTable[row].qtLanguage != value, LanguageTable[row].code);
        }
    }

    // Counts the rows for each Qt country number from 1 to 246. The listed numbers must have none
    // and the others exactly one, so both a lost and a doubled number are caught.
    void everyQtCountryFindsOneRow()
    {
        const QSet<int> withoutRow{75, 152, 238, 241, 246};
        for (int value = 1; value <= 246; ++value) {
            int rows = 0;
            for (int row = 0; row < CountryTableSize; ++row)
                rows += CountryTable[row].qtCountry == value ? 1 : 0;
            QCOMPARE(rows, withoutRow.contains(value) ? 0 : 1);
        }
    }

    // The flag tells whether the whole value could be expressed in Qt. A missing country is fine,
    // but a country that is set and has no Qt number clears the flag, though the language is kept.
    // Without a usable language the country is dropped too: "arg" with "ESP" gives any language
    // and any country.
    void toQLocale_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<int>("qtLanguage");
        QTest::addColumn<int>("qtCountry");
        QTest::addColumn<bool>("expectedOk");

        QTest::newRow("both known") << "deu" << "DEU" << int(QLocale::German) << int(QLocale::Germany) << true;
        QTest::newRow("country without Qt value")
            << "swe" << "ALA" << int(QLocale::Swedish) << int(QLocale::AnyCountry) << false;
        QTest::newRow("no country") << "eng" << "" << int(QLocale::English) << int(QLocale::AnyCountry) << true;
        QTest::newRow("language without Qt value")
            << "arg" << "ESP" << int(QLocale::AnyLanguage) << int(QLocale::AnyCountry) << false;
        QTest::newRow("no language") << "" << "DEU" << int(QLocale::AnyLanguage) << int(QLocale::AnyCountry) << false;
        // This does not survive a round trip: tgl becomes Filipino, and Filipino reads back as
        // fil.
        QTest::newRow("Tagalog") << "tgl" << "PHL" << int(QLocale::Filipino) << int(QLocale::Philippines) << true;
        QTest::newRow("client Turkish") << "tru" << "TUR" << int(QLocale::Turkish) << int(QLocale::Turkey) << true;
    }

    void toQLocale()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(int, qtLanguage);
        QFETCH(int, qtCountry);
        QFETCH(bool, expectedOk);
        const LocaleData value(language, country);

        // Starts as the wrong answer, so the flag must be written.
        bool ok = !expectedOk;
        const QLocale locale = value.toQLocale(&ok);
        // Qt fills in a likely country (or language) for an "any" value itself.
        QCOMPARE(locale, QLocale(QLocale::Language(qtLanguage), QLocale::Country(qtCountry)));
        QCOMPARE(ok, expectedOk);
        // Without a place for the flag the answer is the same.
        QCOMPARE(value.toQLocale(nullptr), locale);
    }

    // An entry for the exact pair wins, so eng with USA gives "us". AUS has no entry of its own:
    // fuzzy matching falls back to the language's "en", exact matching gives "xx". A value without
    // a country matches the language's entry even when exact.
    void glossboxCodes_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<bool>("fuzzy");
        QTest::addColumn<QString>("code");

        QTest::newRow("own entry") << "eng" << "USA" << false << "us";
        QTest::newRow("language's entry, fuzzy") << "eng" << "AUS" << true << "en";
        QTest::newRow("language's entry, exact") << "eng" << "AUS" << false << "xx";
        QTest::newRow("language alone") << "spa" << "" << false << "es";
        QTest::newRow("language without entry") << "gle" << "IRL" << true << "xx";
        QTest::newRow("no language") << "" << "DEU" << true << "xx";
        QTest::newRow("Spanish countries") << "spa" << "MEX" << false << "mx";
    }

    void glossboxCodes()
    {
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(bool, fuzzy);
        QTEST(LocaleData(language, country).toGlossboxCode(fuzzy), "code");
    }

    // Every code leads back to the entry it came from, the country's where a
    // language and one of its countries share it, without a warning.
    void everyGlossboxCodeReadsBack()
    {
        // Has to exist before the loop, since it is what would pick up a warning from a
        // conversion.
        LogCapture log;
        for (int row = 0; row < CountryCodeRowsSize; ++row) {
            const CountryCodeRow &entry = CountryCodeRows[row];
            // The tables hold lower-case codes, so the upper-case form also proves that reading
            // ignores case.
            const LocaleData value = LocaleData::fromGlossboxCode(QString::fromLatin1(entry.glossboxCode).toUpper());
            QCOMPARE(value.toGlossboxCode(false), QLatin1String(entry.glossboxCode));
            // Rows without a country are compared by code alone. Their code may belong to a
            // country's entry as well, and the value then comes back with that country, so a
            // comparison with the bare language would fail.
            if (*entry.country)
                QCOMPARE(value, LocaleData(QLatin1String(entry.language), QLatin1String(entry.country)));
        }
        // Checked before the unknown codes below are tried, so it covers just the codes from the
        // table.
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(LocaleData::fromGlossboxCode("xx"), LocaleData());
        QCOMPARE(LocaleData::fromGlossboxCode("XX"), LocaleData());
        QCOMPARE(LocaleData::fromGlossboxCode("qq"), LocaleData());
        QCOMPARE(LocaleData::fromGlossboxCode(""), LocaleData());
    }
};

QTEST_MAIN(TestLocaleData)
#include "tst_localedata.moc"
