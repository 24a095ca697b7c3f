/*
 * Checks the "Client" object from both sides, by script in a loaded page and by direct C++ calls.
 * Client set-up, translator, one window and one bare page are made before the first test and
 * shared by the tests of the object itself; tests that need the demo front end open a page of
 * their own. Games go into the process-wide InstallRepository while they still live in the test
 * function, so a scope guard takes them out again on every way out.
 */
#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/JSLogger.h"
#include "download/DownloadExternal.h"
#include "install/Install.h"
#include "download/DownloadRepository.h"
#include "install/InstallRepository.h"
#include "network/Tracker.h"
#include "settings/Settings.h"
#include "shell/JavaScriptAPI.h"
#include "shell/VelmorineLive.h"
#include "shell/VelmorineLiveView.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/locale/MapTranslator.h"
#include "support/desktop/ScriptPage.h"

#include <QApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSettings>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

// The Qt warnings of the process while one lives.
class WarningCapture final
{
public:
    WarningCapture()
    {
        // The list is static and outlives a capture; without this, a second capture would start
        // with the warnings of the first.
        s_warnings.clear();
        // qInstallMessageHandler returns the handler it replaces, which the destructor needs to
        // put back.
        m_previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    // Captures must end in the reverse order of their start, or an older handler would be put back
    // over a newer one.
    ~WarningCapture() { qInstallMessageHandler(m_previous); }
    // A copy's destructor would put the previous handler back while the original is still meant to
    // be listening.
    WarningCapture(const WarningCapture &) = delete;
    WarningCapture &operator=(const WarningCapture &) = delete;

    static QStringList warnings() { return s_warnings; }

private:
    // Qt takes a plain function pointer without an object, so this is static and so is the list it
    // fills.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Only warnings are collected, but messages of other types are printed below too, because
        // the replaced handler is not called meanwhile.
        if (type == QtWarningMsg)
            s_warnings << message;
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }

    static QStringList s_warnings;
    QtMessageHandler m_previous = nullptr;
};

QStringList WarningCapture::s_warnings;

} // namespace

// The page's "Client" object, reached from script as the front end reaches it.
class TestJavaScriptAPI : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the client's files and the page's storage lie in it.
    QTemporaryDir m_workDir;
    std::unique_ptr<VelmorineLive> m_window;
    // Built on m_window and its web view and not deleted by this class; it is not to be used once
    // m_window is reset.
    JavaScriptAPI *m_client = nullptr;
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    // The application refers to this object from initTestCase to cleanupTestCase, so it has to
    // live at least that long.
    MapTranslator m_translator;

    // Runs in the shared page, where only "Client" is exposed; tests needing "Logging" or
    // "InstallRepository" as globals use openDemoPage.
    QVariant run(const QString &script) { return m_page->evaluate(script); }

    // A game of the catalogue whose external download takes its files from
    // the registered source.
    static void readExternalGame(Game &game, const QString &identifier, const std::string &name,
                                 const std::string &sourceName)
    {
        StringMultimap source;
        source.add("size", "123456");
        source.add("type", "3");
        // Must equal the name given to DownloadExternal::addSource for a download to find its
        // files; playByHandEndsTheWish registers no such source.
        source.add("location", sourceName);
        StringMultimap entry = TestSupport::gameEntryWithSource(name, "30", source);
        // The entry carries the same identifier as the argument of readFromGameList, so the two
        // agree.
        entry.add("id", identifier.toStdString());
        game.readFromGameList(identifier, entry);
    }

    // The demo front end with the objects the client gives it.
    bool openDemoPage(TestSupport::ScriptPage &page, Logging::JSLogger &logger)
    {
        // Objects are handed over by function because each load starts with a fresh script world,
        // into which they have to be put again.
        page.exposeOnEveryLoad(QStringLiteral("Client"), [this] { return m_client; });
        // Holds a reference to the caller's logger, so callers declare the logger before the page
        // and it is destroyed after it.
        page.exposeOnEveryLoad(QStringLiteral("Logging"), [&logger] { return &logger; });
        page.exposeOnEveryLoad(QStringLiteral("InstallRepository"), [] { return InstallRepository::instance(); });
        return page.open(QUrl::fromLocalFile(QStringLiteral(VLX_SOURCE_DIR "/tests/support/frontend/index.html")));
    }

private slots:
    void initTestCase()
    {
        // Comes before the window and the client object are made. The locale given here is the one
        // objectsAreTheClientsOwn reads back through Client.Settings.
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        m_window = std::make_unique<VelmorineLive>();
        m_client = new JavaScriptAPI(m_window.get(), m_window->webView());
        m_page = std::make_unique<TestSupport::ScriptPage>();
        // Registered ahead of load(), so that the object is in place for the page that load()
        // brings.
        m_page->exposeOnEveryLoad(QStringLiteral("Client"), [this] { return m_client; });
        m_page->load(QStringLiteral("<html><body><script>var loaded = true;</script></body></html>"));

        // The same key has one text without a context and another with one, so the result of tr
        // shows which of the two was looked up.
        m_translator.add(QString(), QStringLiteral("connection_reload"), QStringLiteral("Reload"));
        m_translator.add(QStringLiteral("OfflinePage"), QStringLiteral("connection_reload"),
                         QStringLiteral("Try again"));
        QCoreApplication::installTranslator(&m_translator);
    }

    void cleanupTestCase()
    {
        QCoreApplication::removeTranslator(&m_translator);
        // The page goes before the window because its script refers to m_client, which was built
        // on that window.
        m_page.reset();
        m_window.reset();
    }

    // The demo front end's row of a game whose download is paused and
    // resumed: the resumption passes through "Pending", and the row keeps the
    // last figure until the download brings a new one. The page's log lines
    // carry as many values as their texts have places: Qt warns of none.
    void pageRowKeepsItsFigureThroughAResume()
    {
        StringMultimap fields;
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "game.bin");
        fields.add("url", "http://127.0.0.1:9/part0");
        // The first run stops at 1.5 of 2 MiB; the resumed run finishes.
        fields.add("fixture_size", std::to_string(2 << 20));
        // 3 << 19 is 1572864 bytes and 2 << 20 is 2097152, so the stall comes at exactly 75 %, the
        // figure the row is compared with below.
        fields.add("fixture_stall_at", std::to_string(3 << 19));
        fields.add("fixture_steps_apart", "1");
        QVERIFY(DownloadExternal::addSource("row_source", fields));
        Game game;
        readExternalGame(game, QStringLiteral("row"), "Row game", "row_source");
        QVERIFY(InstallRepository::instance()->add(&game));
        // A failed QVERIFY returns from the function at once, so removal cannot wait for the last
        // line. Declared after the game, the guard runs before the game is destroyed.
        const auto removeInstall = qScopeGuard([&game] { InstallRepository::instance()->remove(&game); });
        Install *install = InstallRepository::instance()->findByIdentifier(QStringLiteral("row"));
        QVERIFY(install);

        Logging::JSLogger logger;
        TestSupport::ScriptPage page;
        // Starts before the page is opened, so that log lines written during loading are covered
        // as well.
        const WarningCapture warnings;
        QVERIFY(openDemoPage(page, logger));
        // The row as "<state>|<figure>" after the page has taken each of the
        // install's signals (connected after the page's own handlers).
        page.evaluate(QStringLiteral(
            "var cells = document.getElementById('game-row').parentNode.children;"
            "var shown = [];"
            "function record() { shown.push(cells[1].textContent + '|' + cells[2].textContent); }"
            "var watched = InstallRepository.findByIdentifierQ('row');"
            "watched.stateChanged.connect(record);"
            "watched.downloadProgress.connect(record);"));
        // The first helper gives the recorded history, one row per line; the second reads what the
        // cells show right now.
        const auto rowShown = [&page] { return page.evaluate(QStringLiteral("shown.join('\\n')")).toString(); };
        const auto row = [&page] { return page.evaluate(QStringLiteral("cells[1].textContent + '|' + cells[2].textContent")).toString(); };

        QVERIFY(install->startDownload());
        // The download advances through the event loop, which this macro keeps running until the
        // row matches or 30 seconds have passed.
        QTRY_COMPARE_WITH_TIMEOUT(row(), QStringLiteral("downloading|75 %"), 30000);
        install->pauseDownload();
        // Compared without waiting: the page must have taken the state change by the time
        // pauseDownload() returns.
        QCOMPARE(row(), QStringLiteral("paused|75 %"));
        // Drops the rows of the first run. record() looks the variable up by name, so it goes on
        // into the new array.
        page.evaluate(QStringLiteral("shown = [];"));
        QVERIFY(install->resumeDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install->getState(), Install::DOWNLOADED, 30000);
        const QStringList resumed = rowShown().split(QLatin1Char('\n'));
        // The expression has to match the whole entry, which gives the first row in the
        // downloading state whatever its figure.
        const int downloadingAt = resumed.indexOf(QRegularExpression(QStringLiteral("^downloading\\|.*")));
        // Rejects -1, where no such row was seen, and also 0, where no row stands before it for
        // the next comparison to read.
        QVERIFY2(downloadingAt > 0, qPrintable(resumed.join(QLatin1Char(' '))));
        // Pending and the first moment of the resumed download show the
        // figure the pause left.
        QCOMPARE(resumed.at(downloadingAt - 1), QStringLiteral("request_is_pending|75 %"));
        QCOMPARE(resumed.at(downloadingAt), QStringLiteral("downloading|75 %"));
        // An entry that ends right after the bar means the figure's cell was blank at that moment.
        QVERIFY2(resumed.filter(QRegularExpression(QStringLiteral("^downloading\\|$"))).isEmpty(),
                 qPrintable(resumed.join(QLatin1Char(' '))));
        // Qt's warning about a surplus argument begins with "QString::arg"; other warnings are
        // captured too but do not fail the test.
        QVERIFY2(warnings.warnings().filter(QStringLiteral("QString::arg")).isEmpty(),
                 qPrintable(warnings.warnings().join(QLatin1Char('\n'))));
    }

    // A wish to play that the page keeps across runs ends when the user
    // starts the game by hand: a later change to "Installed" (after an
    // update, after the game ends) starts no game that nobody asked for.
    void playByHandEndsTheWish()
    {
        Game game;
        readExternalGame(game, QStringLiteral("wished"), "Wished game", "wished_source");
        QVERIFY(InstallRepository::instance()->add(&game));
        const auto removeInstall = qScopeGuard([&game] { InstallRepository::instance()->remove(&game); });
        Install *install = InstallRepository::instance()->findByIdentifier(QStringLiteral("wished"));
        QVERIFY(install);

        // These are the defaults for the pages of the whole process, so they are set before the
        // page is created. Storage goes into the temporary directory, where no earlier run can
        // have left a wish.
        QWebSettings *settings = QWebSettings::globalSettings();
        settings->setAttribute(QWebSettings::LocalStorageEnabled, true);
        settings->setLocalStoragePath(m_workDir.filePath(QStringLiteral("storage")));
        Logging::JSLogger logger;
        TestSupport::ScriptPage page;
        QVERIFY(openDemoPage(page, logger));
        // Without storage the setItem call below could not work, so the test stops here where the
        // cause is plain.
        QVERIFY(page.evaluate(QStringLiteral("!!window.localStorage")).toBool());
        // The wish is stored only after this change of state, so it is the click, not the change,
        // that has to end it.
        install->setStateByName(QStringLiteral("Installed"));
        page.evaluate(QStringLiteral("localStorage.setItem('wish:wished', 'play');"));
        // The value of the last expression is the result: it stays false when the game's row has
        // no button labelled "Play", and the test then fails instead of passing without a click.
        const QString press = QStringLiteral(
            "var pressed = false;"
            "var buttons = document.getElementById('game-wished').parentNode.querySelectorAll('button');"
            "for (var i = 0; i < buttons.length; ++i)"
            "    if (buttons[i].textContent === 'Play') { buttons[i].click(); pressed = true; }"
            "pressed;");
        QVERIFY(page.evaluate(press).toBool());
        // getItem gives null for a missing key; String() turns that into the text "null", which a
        // QString can be compared with.
        QCOMPARE(page.evaluate(QStringLiteral("String(localStorage.getItem('wish:wished'))")).toString(),
                 QStringLiteral("null"));
    }

    // The page reads these by name: read-only, no change signal.
    void pageInterface()
    {
        const QMetaObject &meta = JavaScriptAPI::staticMetaObject;
        QStringList properties;
        // Starting at the offset leaves out what QObject itself declares. Entries come in the
        // order of declaration, so moving a property fails the comparison as well as renaming one.
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            QVERIFY(property.isReadable() && !property.isWritable() && !property.hasNotifySignal());
            properties << QLatin1String(property.typeName()) + QLatin1Char(' ')
                              + QLatin1String(property.name());
        }
        QCOMPARE(properties, (QStringList{"QString version", "QString versionName",
                                          "QObject* Settings", "QObject* Tracker",
                                          "QObject* GameRepository", "QObject* InstallRepository",
                                          "QObject* DownloadRepository", "QObject* MainWindow",
                                          "QObject* vlxView", "QObject* localeMap",
                                          "QString direction"}));
        QStringList methods;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            // The signature is in Qt's normalized form, in which a const QString & parameter reads
            // QString. A shorter call form, by overload or default argument, has an entry of its
            // own.
            methods << QLatin1String(method.typeName()) + QLatin1Char(' ')
                           + QLatin1String(method.methodSignature()) + QLatin1Char(' ')
                           + QLatin1String(method.parameterNames().join(','));
        }
        QCOMPARE(methods, (QStringList{"QString tr(QString,QString) key,context",
                                       "QString tr(QString) key"}));
    }

    void versionIsReadOnly()
    {
        QCOMPARE(run(QStringLiteral("Client.version")).toString(), QStringLiteral("2.0.5"));
        QCOMPARE(run(QStringLiteral("Client.versionName")).toString(), QStringLiteral("Tin Lantern"));
        // What the assignment itself yields is not looked at; the values read afterwards decide.
        run(QStringLiteral("Client.version = '9.9.9'; Client.versionName = 'Other';"));
        QCOMPARE(run(QStringLiteral("Client.version")).toString(), QStringLiteral("2.0.5"));
        QCOMPARE(run(QStringLiteral("Client.versionName")).toString(), QStringLiteral("Tin Lantern"));
    }

    void objectsAreTheClientsOwn()
    {
        // An unknown property name gives an invalid QVariant and thus a null pointer, which does
        // not equal an existing object.
        const auto object = [this](const char *name) { return m_client->property(name).value<QObject *>(); };
        QCOMPARE(object("Settings"), static_cast<QObject *>(Settings::instance()));
        QCOMPARE(object("Tracker"), static_cast<QObject *>(Tracker::instance()));
        QCOMPARE(object("GameRepository"), static_cast<QObject *>(GameRepository::instance()));
        QCOMPARE(object("InstallRepository"), static_cast<QObject *>(InstallRepository::instance()));
        QCOMPARE(object("DownloadRepository"), static_cast<QObject *>(DownloadRepository::instance()));
        QCOMPARE(object("MainWindow"), static_cast<QObject *>(m_window.get()));
        QCOMPARE(object("vlxView"), static_cast<QObject *>(m_window->webView()));
        // There is no instance() to compare with here, so ownership is checked instead: the map is
        // a child of the client object and is deleted with it.
        QCOMPARE(object("localeMap")->parent(), static_cast<QObject *>(m_client));

        // From script they are the objects themselves.
        QCOMPARE(run(QStringLiteral("Client.Settings.getLocale()")).toString(), QStringLiteral("GBR_eng"));
        QCOMPARE(run(QStringLiteral("Client.localeMap.format('DEU_deu', 'll')")).toString(),
                 QStringLiteral("de"));
        // Shows that script can reach a method of the object without calling it.
        QCOMPARE(run(QStringLiteral("typeof Client.vlxView.baseURL")).toString(), QStringLiteral("function"));
        QCOMPARE(run(QStringLiteral("typeof Client.MainWindow.setWindowMoveHandles")).toString(),
                 QStringLiteral("function"));
    }

    void translates_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("context"); // null: tr(key)
        QTest::addColumn<QString>("expected");
        QTest::newRow("key") << "connection_reload" << QString() << "Reload";
        QTest::newRow("key and context") << "connection_reload" << "OfflinePage" << "Try again";
        // An empty context is not a null one, so this row takes the call with two arguments and
        // still finds the text stored without a context.
        QTest::newRow("empty context") << "connection_reload" << "" << "Reload";
        // An unknown context does not fall back to "Reload"; the key itself comes back.
        QTest::newRow("context without a text of its own")
            << "connection_reload" << "Elsewhere" << "connection_reload";
        QTest::newRow("key without a text") << "no_such_key" << QString() << "no_such_key";
        QTest::newRow("beyond ASCII") << "Größe → 大きさ" << QString() << "Größe → 大きさ";
    }

    // From the page and from C++: the sanitizer's leak list names QtWebKit,
    // which lies below every call from a page, so only the C++ call shows a
    // leak of the slot.
    void translates()
    {
        QFETCH(QString, key);
        QFETCH(QString, context);
        QFETCH(QString, expected);
        // Key and context go unescaped between single quotes, so a data row must not contain a
        // quote or a backslash. The two-argument arg() fills both places in one pass, so a "%2"
        // inside a key would stay as it is.
        const QString script = context.isNull()
                                   ? QStringLiteral("Client.tr('%1')").arg(key)
                                   : QStringLiteral("Client.tr('%1', '%2')").arg(key, context);
        QCOMPARE(run(script).toString(), expected);
        QCOMPARE(context.isNull() ? m_client->tr(key) : m_client->tr(key, context), expected);
    }

    void pageTakesTheClientsDirection_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("layout");
        QTest::addColumn<QString>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight << "ltr";
        QTest::newRow("right to left") << Qt::RightToLeft << "rtl";
    }

    // The window lays out its buttons in the client's direction; the demo
    // front end reads it and lays out its header the same way, its title at
    // the start of the line and the window's buttons over the far end.
    void pageTakesTheClientsDirection()
    {
        QFETCH(Qt::LayoutDirection, layout);
        QFETCH(QString, direction);
        QApplication::setLayoutDirection(layout);
        // The direction belongs to the whole application, so it is put back even when a comparison
        // below fails and returns early.
        const auto backToLeftToRight = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
        // A window of its own, made after the change of direction; the shared one was built during
        // set-up.
        VelmorineLive window;
        QCOMPARE(window.layoutDirection(), layout);
        JavaScriptAPI *client = new JavaScriptAPI(&window, window.webView());
        QCOMPARE(client->direction(), direction);

        TestSupport::ScriptPage page;
        page.exposeOnEveryLoad(QStringLiteral("Client"), [client] { return client; });
        QVERIFY(page.open(QUrl::fromLocalFile(QStringLiteral(VLX_SOURCE_DIR "/tests/support/frontend/index.html"))));
        QCOMPARE(page.evaluate(QStringLiteral("Client.direction")).toString(), direction);
        QCOMPARE(page.evaluate(QStringLiteral("document.documentElement.dir")).toString(), direction);
        // The dir attribute alone proves only that the page set it; the computed style shows that
        // the header is really laid out by it.
        QCOMPARE(page.evaluate(QStringLiteral("getComputedStyle(document.querySelector('header')).direction"))
                     .toString(),
                 direction);
        const double title =
            page.evaluate(QStringLiteral("document.querySelector('header h1').getBoundingClientRect().left")).toDouble();
        const double version =
            page.evaluate(QStringLiteral("document.getElementById('version').getBoundingClientRect().left")).toDouble();
        // One comparison serves both rows: from left to right the title's left edge is the
        // smaller, so true is expected; from right to left it is the larger, so false.
        QCOMPARE(title < version, layout == Qt::LeftToRight);

        // Each column's heading starts where its cells' text starts: at the
        // left, or at the right from right to left.
        page.evaluate(QStringLiteral("document.querySelector('#games tbody').innerHTML = '<tr><td>Demo Game over "
                                     "HTTP</td><td>Download</td><td>12 %</td><td></td></tr>'"));
        // Measures a range around the text, since the boxes of a heading and its cell share their
        // edges however the text is aligned. Whole pixels keep tiny fractions from counting. The
        // result lists heading and cell in turn for three columns; the fourth cell is empty and is
        // left out.
        const QString edges = QStringLiteral(
            "(function () {"
            "  var edges = [];"
            "  var headings = document.querySelectorAll('#games thead th');"
            "  var cells = document.querySelectorAll('#games tbody td');"
            "  for (var i = 0; i < 3; ++i) {"
            "    [headings[i], cells[i]].forEach(function (element) {"
            "      var text = document.createRange();"
            "      text.selectNodeContents(element);"
            "      var box = text.getBoundingClientRect();"
            "      edges.push(Math.round(document.documentElement.dir === 'rtl' ? box.right : box.left));"
            "    });"
            "  }"
            "  return edges.join(' ');"
            "})()");
        const QStringList columns = page.evaluate(edges).toString().split(QLatin1Char(' '));
        // Three columns with two edges each. Checked first because at() below needs all six:
        // column 1, for instance, compares entries 2 and 3.
        QCOMPARE(columns.size(), 6);
        for (int column = 0; column < 3; ++column)
            QCOMPARE(columns.at(2 * column), columns.at(2 * column + 1));
    }
};

// Creates the QApplication that the windows and pages need, then runs the private slots in the
// order of declaration, taking the rows of a test from the slot with the same name and "_data".
QTEST_MAIN(TestJavaScriptAPI)
#include "tst_javascriptapi.moc"
