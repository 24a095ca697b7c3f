/*
 * Checks TranslateHelper as the script of a web page sees it. The object is exposed on each page
 * load, scripts call its methods, and the results are compared along with the log lines of the
 * helper and the translator. The fixture installs a translator made from a small file and captures
 * the log of the first page load, which a later test examines, because the object is made and
 * warmed up just once.
 */
#include "support/logs/LogCapture.h"
#include "support/desktop/ScriptPage.h"
#include "support/translation/TranslationFolder.h"
#include "records/StringMultimap.h"
#include "core/TranslateHelper.h"
#include "core/Translator.h"
#include "platform/ProgramIdentity.h"
#include "settings/Settings.h"
#include "utils/Logging.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QtTest>

#include <memory>
#include <string>

namespace {

// Each key holds a map from locale to text. StringMultimap encodes the table itself, so the test
// does not depend on the byte layout.
QByteArray testFile()
{
    StringMultimap table;
    StringMultimap playNow;
    playNow.add("GBR_eng", "Play now");
    playNow.add("DEU_deu", "Jetzt spielen");
    table.addChild("play_now", playNow);
    StringMultimap done;
    done.add("GBR_eng", "Installation of 0s0 is done");
    table.addChild("installation_of_0s0_is_done", done);
    StringMultimap untranslated;
    untranslated.add("GBR_eng", "");
    table.addChild("not_translated_yet", untranslated);
    std::string text;
    table.encode(text);
    return QByteArray::fromStdString(text);
}

// Keys that are translated when the helper is made, in this order; the log is compared line by
// line.
const char *const kWarmUpKeys[] = {
    "start",    "install",      "installing",   "resume",   "pause",
    "download", "patch_check",  "start_patch",  "patching", "pause_patch",
    "resume_patch", "patch_failed", "play_now",
};

const QString kHelperLogger = QStringLiteral("TranslateHelper");
const QString kTranslatorLogger = QStringLiteral("Translator");

} // namespace

class TestTranslateHelper : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TranslationFolder> m_folder;
    std::unique_ptr<Translator> m_translator;
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    // What the translator and the object logged while the page was bound the first time.
    QStringList m_firstBindingTranslations;
    QStringList m_firstBindingHelper;

    // The page's script binds the objects: WebKit clears the window object
    // only once a script of the page runs.
    void loadPage()
    {
        m_page->load(QStringLiteral("<html><body><script>var loaded = true;</script></body></html>"));
    }
    QVariant run(const QString &script) { return m_page->evaluate(script); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageTranslates_data();
    void pageTranslates();
    void everyLoadBindsTheSameObject();
    void pageInterfaceKeepsItsNames();
};

// The file must exist before the Translator is built, as its constructor reads it, and the locale
// must be set before the page loads, as the warm-up lines name it. Nothing may call
// TranslateHelper::instance() before the capture starts, or its constructor line would be missed.
void TestTranslateHelper::initTestCase()
{
    Platform::ProgramIdentity::apply();
    m_folder = std::make_unique<TranslationFolder>();
    m_folder->writeFile(testFile());
    m_translator = std::make_unique<Translator>();
    QCoreApplication::installTranslator(m_translator.get());
    Settings::instance()->setLocale(QStringLiteral("GBR_eng"));

    m_page = std::make_unique<TestSupport::ScriptPage>();
    m_page->exposeOnEveryLoad(QStringLiteral("TranslateHelper"), [] { return TranslateHelper::instance(); });
    LogCapture capture;
    loadPage();
    m_firstBindingTranslations = capture.leveledMessages(kTranslatorLogger);
    m_firstBindingHelper = capture.leveledMessages(kHelperLogger);
}

// Teardown reverses the setup: the page first, then the translator, which is taken out of the
// application before it is destroyed, then its folder.
void TestTranslateHelper::cleanupTestCase()
{
    m_page.reset();
    QCoreApplication::removeTranslator(m_translator.get());
    m_translator.reset();
    m_folder.reset();
}

void TestTranslateHelper::pageTranslates_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("key with a text") << "GBR_eng" << "trans" << "play_now" << "Play now";
    QTest::newRow("key in another locale") << "DEU_deu" << "trans" << "play_now"
                                           << "Jetzt spielen";
    // Without a text for the locale, or with an empty one, the page gets the key back.
    QTest::newRow("key without a text for the locale") << "FRA_fra" << "trans" << "play_now"
                                                       << "play_now";
    QTest::newRow("empty text in the file") << "GBR_eng" << "trans" << "not_translated_yet"
                                            << "not_translated_yet";
    QTest::newRow("token stays") << "GBR_eng" << "trans" << "installation_of_0s0_is_done"
                                 << "Installation of 0s0 is done";
    QTest::newRow("blank") << "GBR_eng" << "trans" << "Play now" << "Play now";
    QTest::newRow("beyond ASCII") << "GBR_eng" << "trans" << "Größe → 大きさ"
                                  << "Größe → 大きさ";
    // transNew() gives this marker for a key and a sentence alike and logs nothing.
    QTest::newRow("new form, key") << "GBR_eng" << "transNew" << "play_now" << "#NOTRANS#";
    QTest::newRow("new form, sentence") << "GBR_eng" << "transNew" << "Play now" << "#NOTRANS#";
}

void TestTranslateHelper::pageTranslates()
{
    QFETCH(QString, locale);
    QFETCH(QString, method);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    Settings::instance()->setLocale(locale);
    LogCapture capture;
    // The text goes between single quotes in the script, so a row with a quote or a backslash
    // would need escaping. Giving arg() both values at once keeps a %1 inside the text from being
    // replaced.
    QCOMPARE(run(QStringLiteral("TranslateHelper.%1('%2')").arg(method, text)).toString(), expected);

    QStringList expectedLog;
    if (method == QLatin1String("trans")) {
        // The address shows that the page reached the same object as instance(). The number counts
        // UTF-8 bytes, not characters: 8 for play_now, but 21 for the eleven characters of the row
        // beyond ASCII.
        expectedLog << QStringLiteral("TRACE TranslateHelper::tr %1 %2 %3")
                           .arg(Logging::pointerText(TranslateHelper::instance()))
                           .arg(text.toUtf8().size())
                           .arg(text)
                    << QStringLiteral("TRACE TranslateHelper::tr done")
                    << QStringLiteral("TRACE TranslateHelper::tr returning %1").arg(expected);
    }
    QCOMPARE(capture.leveledMessages(kHelperLogger), expectedLog);

    // The same from C++: the sanitizer's leak list names QtWebKit, which lies
    // below every call from a page, so only this call shows a leak of the slot.
    TranslateHelper *helper = TranslateHelper::instance();
    QCOMPARE(method == QLatin1String("trans") ? helper->trans(text) : helper->transNew(text), expected);
}

void TestTranslateHelper::everyLoadBindsTheSameObject()
{
    QStringList warmUp;
    for (const char *key : kWarmUpKeys) {
        warmUp << QStringLiteral("TRACE translate '%1' in locale 'GBR_eng', context 'QObject'")
                      .arg(QLatin1String(key));
    }
    // Of the warm-up keys the test file holds just play_now; the others add ERROR lines, so the
    // TRACE lines are picked out.
    QStringList traced = m_firstBindingTranslations.filter(QStringLiteral("TRACE"));
    QCOMPARE(traced, warmUp);
    QCOMPARE(m_firstBindingHelper, QStringList{"TRACE TranslateHelper::TranslateHelper()"});

    Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
    LogCapture capture;
    // Two more loads must reuse the object: a new one would warm up again and log. That is checked
    // before the trans() call, which logs a lookup itself.
    loadPage();
    loadPage();
    QVERIFY(capture.leveledMessages(kTranslatorLogger).isEmpty());
    QCOMPARE(run(QStringLiteral("TranslateHelper.trans('play_now')")).toString(),
             QStringLiteral("Play now"));
    QCOMPARE(TranslateHelper::instance(), TranslateHelper::instance());
}

void TestTranslateHelper::pageInterfaceKeepsItsNames()
{
    const QMetaObject &meta = TranslateHelper::staticMetaObject;
    QCOMPARE(meta.className(), "TranslateHelper");
    QStringList methods;
    // Starting at methodOffset() leaves out what QObject declares. Pages call these methods by
    // name, so a renamed or added one must fail here.
    for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
        const QMetaMethod method = meta.method(index);
        methods << QString::fromLatin1(method.typeName() + QByteArray(" ") +
                                       method.methodSignature() + ' ' +
                                       method.parameterNames().join(','));
    }
    // The extra parentheses keep the macro from taking the comma in the list as an argument
    // separator.
    QCOMPARE(methods, (QStringList{"QString trans(QString) toTranslate",
                                   "QString transNew(QString) toTranslate"}));
}

QTEST_MAIN(TestTranslateHelper)
#include "tst_translatehelper.moc"
