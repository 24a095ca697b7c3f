/*
 * Checks Translator against translation files made for the test and against the shipped one. The
 * fixture writes a table, builds a translator from it and installs it, so tests can ask both
 * through Qt and directly. The locale comes from the shared Settings and is read anew at each
 * lookup, so a test sets it before it asks. Log lines tell a real hit from a key that came back as
 * its own answer. Further tests use an empty, a missing and the shipped file, and one translates
 * in a second thread while the locale changes.
 */
#include "support/logs/LogCapture.h"
#include "support/translation/TranslationFolder.h"
#include "records/StringMultimap.h"
#include "core/Translator.h"
#include "platform/ProgramIdentity.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace {

using LocaleTexts = std::initializer_list<std::pair<const char *, const char *>>;

// Adds the pairs in the given order and keeps repeated locales, which the rows for duplicate
// entries need.
StringMultimap localeTexts(LocaleTexts texts)
{
    StringMultimap map;
    for (const auto &[locale, text] : texts)
        map.add(locale, text);
    return map;
}

QByteArray fileText(const StringMultimap &table)
{
    std::string text;
    table.encode(text);
    return QByteArray::fromStdString(text);
}

// The table that the translation tests read.
QByteArray testFile()
{
    StringMultimap table;
    table.addChild("play_now", localeTexts({{"GBR_eng", "Play now"}, {"DEU_deu", "Jetzt spielen"}}));
    table.addChild("installation_of_0s0_is_done",
                   localeTexts({{"GBR_eng", "Installation of 0s0 is done, 1s1 left"}}));
    table.addChild("only_german", localeTexts({{"DEU_deu", "Nur Deutsch"}}));
    table.addChild("not_translated_yet", localeTexts({{"GBR_eng", ""}}));
    table.addChild("rate_#!^*$%", localeTexts({{"GBR_eng", "Rate"}}));
    // Repeated names, here inside one map and below among the keys; in both cases the first entry
    // must win.
    table.addChild("twice", localeTexts({{"GBR_eng", "first"}, {"GBR_eng", "second"}}));
    table.addChild("two_maps", localeTexts({{"GBR_eng", "one"}}));
    table.addChild("two_maps", localeTexts({{"GBR_eng", "two"}}));
    table.addChild("size", localeTexts({{"DEU_deu", "Größe"}}));
    // A value directly under the key, with no map of locales below it, must be treated like an
    // absent key.
    table.add("plain_value", "never read");
    return fileText(table);
}

const QString kTranslatorLogger = QStringLiteral("Translator");

} // namespace

// The fixture's translator stays installed for the whole run. Tests that need another file build
// local translators and leave them uninstalled, so tr() keeps answering from the fixture's table.
class TestTranslator : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TranslationFolder> m_folder;
    std::unique_ptr<Translator> m_translator;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersFromTheFile_data();
    void answersFromTheFile();
    void localeChangeShowsAtOnce();
    void emptyFileAnswersEveryKeyWithItself();
    void missingFileFailsTheConstruction();
    void shippedFileCoversTheClientsKeys_data();
    void shippedFileCoversTheClientsKeys();
    void workerTranslatesWhileTheLocaleChanges();
};

// The file must be in place before the Translator is built: its constructor reads it and throws
// when it is missing.
void TestTranslator::initTestCase()
{
    Platform::ProgramIdentity::apply();
    m_folder = std::make_unique<TranslationFolder>();
    m_folder->writeFile(testFile());
    m_translator = std::make_unique<Translator>();
    QCoreApplication::installTranslator(m_translator.get());
}

void TestTranslator::cleanupTestCase()
{
    QCoreApplication::removeTranslator(m_translator.get());
    m_translator.reset();
    m_folder.reset();
}

void TestTranslator::answersFromTheFile_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    // The translator's own answer: a null one makes Qt fall back to the key.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("answerIsNull");
    // What tr() gives.
    QTest::addColumn<QString>("translated");
    // The translator's log lines for the tr() call, after the TRACE line of
    // every looked-up key.
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("lookedUp");

    // The same error stands for an absent key, a key without the locale and a plain value.
    const QString noSuchField = QStringLiteral("ERROR Translation exception: No such field");
    const QByteArray ctx("QObject");

    QTest::newRow("key in the locale") << "GBR_eng" << ctx << QByteArray("play_now") << "Play now"
                                       << false << "Play now" << QString() << true;
    // The context does not choose the text: GlobalStatus gets the same one as QObject.
    QTest::newRow("same key, other context")
        << "GBR_eng" << QByteArray("GlobalStatus") << QByteArray("play_now") << "Play now" << false
        << "Play now" << QString() << true;
    QTest::newRow("key in another locale")
        << "DEU_deu" << ctx << QByteArray("play_now") << "Jetzt spielen" << false << "Jetzt spielen"
        << QString() << true;
    QTest::newRow("tokens stay") << "GBR_eng" << ctx << QByteArray("installation_of_0s0_is_done")
                                 << "Installation of 0s0 is done, 1s1 left" << false
                                 << "Installation of 0s0 is done, 1s1 left" << QString() << true;
    QTest::newRow("text beyond ASCII") << "DEU_deu" << ctx << QByteArray("size") << "Größe"
                                       << false << "Größe" << QString() << true;
    QTest::newRow("extra key characters") << "GBR_eng" << ctx << QByteArray("rate_#!^*$%")
                                          << "Rate" << false << "Rate" << QString() << true;
    QTest::newRow("first of two texts") << "GBR_eng" << ctx << QByteArray("twice") << "first"
                                        << false << "first" << QString() << true;
    QTest::newRow("first of two maps") << "GBR_eng" << ctx << QByteArray("two_maps") << "one"
                                       << false << "one" << QString() << true;
    // Here the translator answers null and Qt puts in the key, without an error line. In the next
    // rows the translator itself returns the key, which is not null, and logs an error.
    QTest::newRow("empty text falls back to the key")
        << "GBR_eng" << ctx << QByteArray("not_translated_yet") << QString() << true
        << "not_translated_yet" << QString() << true;
    QTest::newRow("only other locales") << "GBR_eng" << ctx << QByteArray("only_german")
                                        << "only_german" << false << "only_german" << noSuchField
                                        << true;
    QTest::newRow("absent key") << "GBR_eng" << ctx << QByteArray("missing_key") << "missing_key"
                                << false << "missing_key" << noSuchField << true;
    QTest::newRow("case differs") << "GBR_eng" << ctx << QByteArray("Play_Now") << "Play_Now"
                                  << false << "Play_Now" << noSuchField << true;
    QTest::newRow("plain value is no key") << "GBR_eng" << ctx << QByteArray("plain_value")
                                           << "plain_value" << false << "plain_value"
                                           << noSuchField << true;
    // The empty source is looked up like a key and fails like one; its answer is empty but not
    // null.
    QTest::newRow("empty text") << "GBR_eng" << ctx << QByteArray("") << "" << false << ""
                                << noSuchField << true;
    // The blank makes the locale an invalid name, which gives a different error from a valid
    // locale that is not there. The key comes back all the same.
    QTest::newRow("stored locale not a name")
        << "GBR eng" << ctx << QByteArray("play_now") << "play_now" << false << "play_now"
        << QStringLiteral("ERROR Translation exception: Invalid identifier") << true;
    // Qt's own texts: translated when the file has them, else left to Qt
    // without an error (a message box asks for "OK" with every box).
    QTest::newRow("toolkit text the file lacks")
        << "GBR_eng" << QByteArray("QPlatformTheme") << QByteArray("OK") << QString() << true << "OK"
        << QString() << true;
    QTest::newRow("toolkit text in another locale only")
        << "GBR_eng" << QByteArray("QPlatformTheme") << QByteArray("only_german") << QString() << true
        << "only_german" << QString() << true;
    QTest::newRow("toolkit text the file has")
        << "DEU_deu" << QByteArray("QWebPage") << QByteArray("play_now") << "Jetzt spielen" << false
        << "Jetzt spielen" << QString() << true;
    // Locale names are case-sensitive, so gbr_eng is merely a locale without texts.
    QTest::newRow("stored locale in other case")
        << "gbr_eng" << ctx << QByteArray("play_now") << "play_now" << false << "play_now"
        << noSuchField << true;

    // A blank, a dot, a hyphen, an ampersand or a letter beyond ASCII marks the source as ordinary
    // text rather than a key. It comes back unchanged and leaves no log line, whereas rate_#!^*$%
    // above counts as a key.
    for (const char *text : {"Play now", "play.now", "play-now", "&Play", "Größe"}) {
        QTest::newRow(text) << "GBR_eng" << ctx << QByteArray(text) << QString::fromUtf8(text)
                            << false << QString::fromUtf8(text) << QString() << false;
    }
}

// Asks twice: first through Qt, as tr() does, then the translator itself, since a null answer and
// a returned key look the same after Qt's fallback.
void TestTranslator::answersFromTheFile()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, source);
    QFETCH(QString, answer);
    QFETCH(bool, answerIsNull);
    QFETCH(QString, translated);
    QFETCH(QString, error);
    QFETCH(bool, lookedUp);

    Settings::instance()->setLocale(locale);
    LogCapture capture;
    QCOMPARE(QCoreApplication::translate(context.constData(), source.constData()), translated);

    QStringList expectedLog;
    if (lookedUp) {
        expectedLog << QStringLiteral("TRACE translate '%1' in locale '%2', context '%3'")
                           .arg(QString::fromUtf8(source), locale, QString::fromUtf8(context));
    }
    if (!error.isEmpty())
        expectedLog << error;
    // Compared before the direct call below, which logs its own lines into the same capture.
    QCOMPARE(capture.leveledMessages(kTranslatorLogger), expectedLog);

    const QString direct = m_translator->translate(context.constData(), source.constData());
    QCOMPARE(direct, answer);
    // QString compares null and empty as equal, so the check above cannot tell them apart. The row
    // with the empty source needs an answer that is empty but not null, the one with the empty
    // stored text a null one.
    QCOMPARE(direct.isNull(), answerIsNull);
}

// One installed translator answers in both languages. No answer may be cached across a change of
// locale, and going back to the first one must work too.
void TestTranslator::localeChangeShowsAtOnce()
{
    Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
    QCOMPARE(QObject::tr("play_now"), QStringLiteral("Play now"));
    Settings::instance()->setLocale(QStringLiteral("DEU_deu"));
    QCOMPARE(QObject::tr("play_now"), QStringLiteral("Jetzt spielen"));
    Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
    QCOMPARE(QObject::tr("play_now"), QStringLiteral("Play now"));
}

// A file of zero bytes is a valid, empty table: construction succeeds, and a key then comes back
// with the usual error.
void TestTranslator::emptyFileAnswersEveryKeyWithItself()
{
    TranslationFolder folder;
    folder.writeFile(QByteArray());
    Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
    const Translator translator;
    LogCapture capture;
    QCOMPARE(translator.translate("QObject", "play_now"), QStringLiteral("play_now"));
    QVERIFY(capture.contains(QStringLiteral("ERROR"),
                             QStringLiteral("Translation exception: No such field")));
}

void TestTranslator::missingFileFailsTheConstruction()
{
    // The folder is left without a file until the first attempt has thrown.
    TranslationFolder folder;
    try {
        Translator translator;
        QFAIL("a translator was built without its file");
    } catch (const StringMultimap::Exception &exception) {
        QCOMPARE(QByteArray(exception.what()), QByteArray("Failed to open file"));
    }
    // The same file one folder up is not found: the path is relative to the
    // current folder only.
    QVERIFY(QDir::current().mkdir(QStringLiteral("elsewhere")));
    // Now the file exists, and the constructor fails because the current folder is the one below
    // it.
    folder.writeFile(testFile());
    QDir::setCurrent(QStringLiteral("elsewhere"));
    QVERIFY_EXCEPTION_THROWN(Translator(), StringMultimap::Exception);
}

// Each key becomes a row of its own, tagged with the key, so a failure names it. The list is kept
// by hand: a key newly passed to tr() has to be added here to be covered.
void TestTranslator::shippedFileCoversTheClientsKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    // Keys the client passes to tr() today, by the class that does.
    const char *const keys[] = {
        // GlobalStatus
        "Download", "Install", "Download_plural", "Install_plural", "Processes",
        // FileFetcherHttp
        "no_error_and_no_redirect_url_0s0", "connection_refused_url_0s0", "host_not_found_url_0s0",
        "content_not_found_url_0s0",
        // ProcessStarter
        "getting_child_process_handle_of_setup_failed_with_code_0s0",
        // Downloads
        "download_failed_or_aborted", "download_failed_disk_filled",
        // DownloadExternal
        "download_start_failed_url_invalid",
        // DownloadHttp
        "download_failed_file_not_found", "download_failed_reserve_file_is_a_link",
        "download_resume_failed_download_file_no_write_access",
        "download_resume_failed_not_enough_diskspace",
        "download_start_failed_download_file_no_write_access",
        "download_start_failed_download_file_not_created",
        "download_start_failed_download_size_invalid", "download_start_failed_no_http_object",
        "download_start_failed_not_enough_diskspace",
        // Setups
        "no_inf_file_specified", "could_not_create_inf_file", "request_is_pending",
        "do_you_want_to_continue_waiting_for_installation_to_start",
        "setup_failed_to_initialize_or_crashed", "setup_failed_with_exit_code_0s0", "setup_file_is_corrupted",
        "setup_file_could_not_be_found", "setup_file_was_not_specified", "setup_file_was_not_found",
        "inf_file_could_not_be_removed", "setup_was_not_started",
        // ProgramRefusalText
        "other_users_may_change_the_file_0s0", "other_users_may_change_the_folder_0s0",
        "other_users_may_change_the_link_0s0",
        // UnZipThread
        "could_not_open_zip_file_0s0", "could_not_set_base_directory_for_unzip_0s0", "could_not_get_first_zip_item",
        "could_not_get_zip_item", "could_not_set_permission_on_file_0s0_to_writeable",
        "could_not_unzip_0s0_error_code_1s1", "could_not_create_open_the_file_probably_readonly",
        "not_enough_space_to_unpack_0s0_bytes_1s1_free", "could_not_write_the_file_no_space_left",
        // Install
        "patching_done", "patching_of_0s0_is_done_ready_to_start_game", "game_executable_not_found_0s0",
        "the_game_0s0_crashed", "the_game_0s0_failed_to_start", "the_uninstaller_of_0s0_crashed",
        "the_uninstaller_of_0s0_failed_to_start",
        // The page through TranslateHelper
        "start", "install", "installing", "resume", "pause", "download", "patch_check",
        "start_patch", "patching", "pause_patch", "resume_patch", "patch_failed", "play_now",
        // VelmorineLiveView and the offline page (through "Client")
        "installation_completed", "installation_of_0s0_is_done",
        "download_of_0s0_failed_start_it_again_to_resume", "download_of_0s0_failed", "connection_failed_connection",
        "connection_no_connection", "connection_reload",
    };
    for (const char *key : keys)
        QTest::newRow(key) << QByteArray(key);
}

void TestTranslator::shippedFileCoversTheClientsKeys()
{
    QFETCH(QByteArray, key);

    TranslationFolder folder;
    folder.copyShippedFile();
    const Translator translator;
    const QString keyText = QString::fromLatin1(key);
    for (const char *locale : {"GBR_eng", "GLOBAL_eng", "USA_eng", "DEU_deu", "FRA_fra"}) {
        Settings::instance()->setLocale(QString::fromLatin1(locale));
        // A fresh capture for each locale, so the count below covers one lookup: a TRACE line on a
        // hit, and an ERROR line as well on a miss. An empty text logs no error and therefore
        // needs its own check.
        LogCapture capture;
        const QString text = translator.translate("QObject", key.constData());
        // Some texts equal their key ("Download"): a miss shows in the log.
        QVERIFY2(!text.isEmpty() && capture.leveledMessages(kTranslatorLogger).size() == 1, locale);
        // The callers put their values where the tokens are.
        for (const char *token : {"0s0", "0s1", "1s1"}) {
            // The count must match for each token. The key could_not_unzip_0s0_error_code_1s1
            // needs one 0s0, one 1s1 and no 0s1 in each locale; a lost or doubled token would lose
            // or repeat a value in the message.
            QVERIFY2(text.count(QLatin1String(token)) == keyText.count(QLatin1String(token)),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(locale), text)));
        }
    }
}

// A worker asks for one key without pause while this thread switches the locale. Either language
// is right at any moment, but nothing else is: not the key, an empty text or a mixture.
void TestTranslator::workerTranslatesWhileTheLocaleChanges()
{
    const QStringList answers{QStringLiteral("Play now"), QStringLiteral("Jetzt spielen")};
    Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
    LogCapture capture;
    // The flag and the count cross threads, so they are atomic. The list is not: the worker alone
    // appends to it, and this thread reads it after wait() has shown that the worker finished.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    QStringList unexpected;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        while (!stop) {
            const QString text = QCoreApplication::translate("UnZipThread", "play_now");
            if (!answers.contains(text))
                unexpected << text;
            ++calls;
        }
    }));
    worker->start();
    // Waits for the first finished call, so that the switches begin while the worker is already
    // translating.
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 30000);
    // Even rounds set DEU_deu and odd ones GBR_eng, so round 99 ends on GBR_eng, where the test
    // began.
    for (int round = 0; round < 100; ++round)
        Settings::instance()->setLocale(round % 2 ? QStringLiteral("GBR_eng")
                                                  : QStringLiteral("DEU_deu"));
    stop = true;
    QVERIFY(worker->wait(10000));
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('|'))));
    // Shows that the worker got past the first call, the one waited for above.
    QVERIFY(calls > 1);
}

QTEST_MAIN(TestTranslator)
#include "tst_translator.moc"
