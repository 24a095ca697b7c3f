/*
 * Runs short script calls against a LocaleJSInterface exposed as localeMap and compares the
 * strings they return. The calls convert between client locales, written country first as in
 * GBR_eng, and Glossbox codes, free text patterns and KID country numbers. Another test reads the
 * meta-object and fixes the signatures, return type and parameter names. The page and the exposed
 * object are created once in initTestCase and serve the whole run.
 */
#include "utils/LocaleJSInterface.h"
#include "platform/ProgramIdentity.h"
#include "support/desktop/ScriptPage.h"

#include <QMetaMethod>
#include <QtTest>

#include <memory>

// The page's view of the locale conversions, called the way the front end
// calls them: from script, through the bridge of a real page.
class TestLocaleJSInterface : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    // A plain pointer without ownership: the object is created with the test object as its parent.
    LocaleJSInterface *m_localeMap = nullptr;

private slots:
    void initTestCase()
    {
        Platform::ProgramIdentity::apply();
        m_page = std::make_unique<TestSupport::ScriptPage>();
        m_localeMap = new LocaleJSInterface(this);
        // calls() puts "localeMap." in front of each script, so the two names have to stay the
        // same.
        m_page->expose(QStringLiteral("localeMap"), m_localeMap);
    }

    // Signatures are written in Qt's normalized form, which has no spaces and no parameter names.
    // The names are therefore checked in a column of their own.
    void pageInterface_data()
    {
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArrayList>("parameterNames");

        QTest::newRow("glossboxToClient") << QByteArray("glossboxToClient(QString)") << QByteArrayList{"glossboxCode"};
        QTest::newRow("clientToGlossbox, two") << QByteArray("clientToGlossbox(QString,bool)")
                                               << QByteArrayList{"clientLocale", "fuzzyMatch"};
        // The form without fuzzyMatch is looked up as a method of its own, because Qt lists it
        // with a separate signature.
        QTest::newRow("clientToGlossbox, one") << QByteArray("clientToGlossbox(QString)")
                                               << QByteArrayList{"clientLocale"};
        QTest::newRow("format") << QByteArray("format(QString,QString)") << QByteArrayList{"clientLocale", "format"};
        QTest::newRow("parse") << QByteArray("parse(QString,QString)") << QByteArrayList{"locale", "format"};
        QTest::newRow("clientToKIDCountry") << QByteArray("clientToKIDCountry(QString)")
                                            << QByteArrayList{"clientLocale"};
    }

    void pageInterface()
    {
        QFETCH(QByteArray, signature);
        const QMetaObject &meta = LocaleJSInterface::staticMetaObject;
        const int index = meta.indexOfMethod(signature);
        // indexOfMethod gives -1 for an unknown signature. Comparing with methodOffset rejects
        // that and also a method that is merely inherited.
        QVERIFY2(index >= meta.methodOffset(), signature);
        const QMetaMethod method = meta.method(index);
        // Method is the type of a Q_INVOKABLE function, so turning one of these into a slot or a
        // signal fails here.
        QCOMPARE(method.methodType(), QMetaMethod::Method);
        QCOMPARE(method.returnType(), int(QMetaType::QString));
        QTEST(method.parameterNames(), "parameterNames");
    }

    // Each script is the part after "localeMap.". Two results stand for nothing found: "xx" as a
    // Glossbox code, and "_" as a client locale with both its country and language empty.
    void calls_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("result");

        QTest::newRow("glossbox of GBR_eng") << "clientToGlossbox('GBR_eng')" << "en";
        QTest::newRow("glossbox of USA_eng") << "clientToGlossbox('USA_eng')" << "us";
        QTest::newRow("glossbox of AUS_eng, fuzzy") << "clientToGlossbox('AUS_eng', true)" << "en";
        QTest::newRow("glossbox of AUS_eng, exact") << "clientToGlossbox('AUS_eng', false)" << "xx";
        // Leaving out the second argument acts like true: the answer is "en", as in the fuzzy row,
        // and not "xx".
        QTest::newRow("one argument is fuzzy") << "clientToGlossbox('AUS_eng')" << "en";
        QTest::newRow("glossbox of GLOBAL_eng") << "clientToGlossbox('GLOBAL_eng')" << "en";
        QTest::newRow("glossbox of GBR_xyz") << "clientToGlossbox('GBR_xyz')" << "xx";
        // Language first is not the client's order, so this names no known locale.
        QTest::newRow("glossbox of de_DE") << "clientToGlossbox('de_DE')" << "xx";
        QTest::newRow("glossbox of nothing") << "clientToGlossbox('')" << "xx";
        QTest::newRow("glossbox of TUR_tru") << "clientToGlossbox('TUR_tru')" << "tr";
        QTest::newRow("glossbox of TUR_tru, exact") << "clientToGlossbox('TUR_tru', false)" << "tr";
        QTest::newRow("glossbox of BRA_por") << "clientToGlossbox('BRA_por', false)" << "br";

        // The code "en" comes back with a country, GBR, although it also serves eng without one.
        QTest::newRow("client of en") << "glossboxToClient('en')" << "GBR_eng";
        QTest::newRow("client of DE") << "glossboxToClient('DE')" << "DEU_deu";
        QTest::newRow("client of us") << "glossboxToClient('us')" << "USA_eng";
        QTest::newRow("client of es") << "glossboxToClient('es')" << "ESP_spa";
        QTest::newRow("client of xx") << "glossboxToClient('xx')" << "_";
        QTest::newRow("client of an unknown code") << "glossboxToClient('qq')" << "_";

        // In a pattern, l stands for the language and c for the country, two or three of them give
        // the code length, and their case sets the case of the output. So 'cc_LL' turns DEU_deu
        // into "de_DE", with the country in front.
        QTest::newRow("format ll-CC") << "format('DEU_deu', 'll-CC')" << "de-DE";
        QTest::newRow("format cc_LL") << "format('DEU_deu', 'cc_LL')" << "de_DE";
        QTest::newRow("format LLL") << "format('DEU_deu', 'LLL')" << "DEU";
        QTest::newRow("format lll") << "format('GRC_ell', 'lll')" << "ell";
        QTest::newRow("format LL") << "format('GRC_ell', 'LL')" << "EL";
        QTest::newRow("format ccc and CCC") << "format('GRC_ell', 'ccc/CCC')" << "grc/GRC";
        QTest::newRow("format without placeholders") << "format('DEU_deu', 'any text: 1')" << "any text: 1";
        // CCC is taken first and gives DEU, and the single C left over is copied. Taking CC twice
        // would give "DEDE" instead.
        QTest::newRow("longest placeholder first") << "format('DEU_deu', 'CCCC')" << "DEUC";
        QTest::newRow("mixed case is no placeholder") << "format('DEU_deu', 'lL-Cc')" << "lL-Cc";
        QTest::newRow("inserted text is not read again") << "format('ALB_sqi', 'll')" << "sq";
        QTest::newRow("format of nothing") << "format('xyz_abc', 'll-CC')" << "-";
        // A part without a code of the wanted length becomes empty text, and the text around it
        // remains: fil has no two-letter code, which leaves "-PH".
        QTest::newRow("format of a language without two letters") << "format('PHL_fil', 'll-CC')" << "-PH";
        QTest::newRow("format of TUR_tru") << "format('TUR_tru', 'll-CC')" << "tr-TR";
        // The client's "tru" is not restored, even when the pattern has the client's own layout.
        QTest::newRow("format in client format") << "format('TUR_tru', 'CCC_lll')" << "TUR_tur";

        QTest::newRow("parse ll-CC") << "parse('de-DE', 'll-CC')" << "DEU_deu";
        QTest::newRow("parse CC_LL") << "parse('DE_de', 'CC_LL')" << "DEU_deu";
        // When parsing, the case of a placeholder does not matter, nor does the case of the text:
        // 'LLL' accepts "deu".
        QTest::newRow("parse three letters, any case") << "parse('deu/DEU', 'LLL/ccc')" << "DEU_deu";
        QTest::newRow("parse too short") << "parse('xy', 'll-CC')" << "_";
        // The country should take three characters from the fourth position on, but just "D" is
        // there. That part stays unknown and the language is kept, giving "_deu".
        QTest::newRow("parse part cut short") << "parse('de-D', 'll-CCC')" << "_deu";
        // Parts are found by their position in the pattern, so a "+" where the pattern has "-"
        // does no harm.
        QTest::newRow("parse ignores other characters") << "parse('de+DE', 'll-CC')" << "DEU_deu";
        QTest::newRow("parse client format") << "parse('GBR_eng', 'CCC_lll')" << "GBR_eng";

        // The number is text, which keeps the leading zero of "06". A country without a number
        // gives an empty string.
        QTest::newRow("KID of DEU_deu") << "clientToKIDCountry('DEU_deu')" << "06";
        QTest::newRow("KID of USA_eng") << "clientToKIDCountry('USA_eng')" << "45";
        QTest::newRow("KID of ALA_swe") << "clientToKIDCountry('ALA_swe')" << "";
        QTest::newRow("KID of nothing") << "clientToKIDCountry('_')" << "";
        QTest::newRow("KID of TUR_tru") << "clientToKIDCountry('TUR_tru')" << "14";
    }

    void calls()
    {
        QFETCH(QString, script);
        const QVariant result = m_page->evaluate(QStringLiteral("localeMap.") + script);
        // The type is checked before the text, since toString() turns an invalid result into an
        // empty string. A call that failed in the page would otherwise pass in the rows that
        // expect "".
        QCOMPARE(result.userType(), int(QMetaType::QString));
        QTEST(result.toString(), "result");
    }
};

QTEST_MAIN(TestLocaleJSInterface)
#include "tst_localejsinterface.moc"
