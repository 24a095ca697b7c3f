#include "catalogue/GameRepository.h"
#include "download/DownloadRepository.h"
#include "install/InstallRepository.h"
#include "network/Tracker.h"
#include "settings/Settings.h"
#include "shell/JavaScriptAPI.h"
#include "shell/VelmorineLive.h"
#include "shell/VelmorineLiveView.h"
#include "support/client/ClientSetUp.h"
#include "support/locale/MapTranslator.h"
#include "support/desktop/ScriptPage.h"

#include <QApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

// The page's "Client" object, reached from script as the front end reaches it.
class TestJavaScriptAPI : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_workDir;
    std::unique_ptr<VelmorineLive> m_window;
    JavaScriptAPI *m_client = nullptr;
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    MapTranslator m_translator;

    QVariant run(const QString &script) { return m_page->evaluate(script); }

private slots:
    void initTestCase()
    {
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        m_window = std::make_unique<VelmorineLive>();
        m_client = new JavaScriptAPI(m_window.get(), m_window->webView());
        m_page = std::make_unique<TestSupport::ScriptPage>();
        m_page->exposeOnEveryLoad(QStringLiteral("Client"), [this] { return m_client; });
        m_page->load(QStringLiteral("<html><body><script>var loaded = true;</script></body></html>"));

        m_translator.add(QString(), QStringLiteral("connection_reload"), QStringLiteral("Reload"));
        m_translator.add(QStringLiteral("OfflinePage"), QStringLiteral("connection_reload"),
                         QStringLiteral("Try again"));
        QCoreApplication::installTranslator(&m_translator);
    }

    void cleanupTestCase()
    {
        QCoreApplication::removeTranslator(&m_translator);
        m_page.reset();
        m_window.reset();
    }

    // The page reads these by name: read-only, no change signal.
    void pageInterface()
    {
        const QMetaObject &meta = JavaScriptAPI::staticMetaObject;
        QStringList properties;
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
        run(QStringLiteral("Client.version = '9.9.9'; Client.versionName = 'Other';"));
        QCOMPARE(run(QStringLiteral("Client.version")).toString(), QStringLiteral("2.0.5"));
        QCOMPARE(run(QStringLiteral("Client.versionName")).toString(), QStringLiteral("Tin Lantern"));
    }

    void objectsAreTheClientsOwn()
    {
        const auto object = [this](const char *name) { return m_client->property(name).value<QObject *>(); };
        QCOMPARE(object("Settings"), static_cast<QObject *>(Settings::instance()));
        QCOMPARE(object("Tracker"), static_cast<QObject *>(Tracker::instance()));
        QCOMPARE(object("GameRepository"), static_cast<QObject *>(GameRepository::instance()));
        QCOMPARE(object("InstallRepository"), static_cast<QObject *>(InstallRepository::instance()));
        QCOMPARE(object("DownloadRepository"), static_cast<QObject *>(DownloadRepository::instance()));
        QCOMPARE(object("MainWindow"), static_cast<QObject *>(m_window.get()));
        QCOMPARE(object("vlxView"), static_cast<QObject *>(m_window->webView()));
        QCOMPARE(object("localeMap")->parent(), static_cast<QObject *>(m_client));

        // From script they are the objects themselves.
        QCOMPARE(run(QStringLiteral("Client.Settings.getLocale()")).toString(), QStringLiteral("GBR_eng"));
        QCOMPARE(run(QStringLiteral("Client.localeMap.format('DEU_deu', 'll')")).toString(),
                 QStringLiteral("de"));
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
        QTest::newRow("empty context") << "connection_reload" << "" << "Reload";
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
        const auto backToLeftToRight = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
        VelmorineLive window;
        QCOMPARE(window.layoutDirection(), layout);
        JavaScriptAPI *client = new JavaScriptAPI(&window, window.webView());
        QCOMPARE(client->direction(), direction);

        TestSupport::ScriptPage page;
        page.exposeOnEveryLoad(QStringLiteral("Client"), [client] { return client; });
        QVERIFY(page.open(QUrl::fromLocalFile(QStringLiteral(VLX_SOURCE_DIR "/tests/support/frontend/index.html"))));
        QCOMPARE(page.evaluate(QStringLiteral("Client.direction")).toString(), direction);
        QCOMPARE(page.evaluate(QStringLiteral("document.documentElement.dir")).toString(), direction);
        QCOMPARE(page.evaluate(QStringLiteral("getComputedStyle(document.querySelector('header')).direction"))
                     .toString(),
                 direction);
        const double title =
            page.evaluate(QStringLiteral("document.querySelector('header h1').getBoundingClientRect().left")).toDouble();
        const double version =
            page.evaluate(QStringLiteral("document.getElementById('version').getBoundingClientRect().left")).toDouble();
        QCOMPARE(title < version, layout == Qt::LeftToRight);

        // Each column's heading starts where its cells' text starts: at the
        // left, or at the right from right to left.
        page.evaluate(QStringLiteral("document.querySelector('#games tbody').innerHTML = '<tr><td>Demo Game over "
                                     "HTTP</td><td>Download</td><td>12 %</td><td></td></tr>'"));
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
        QCOMPARE(columns.size(), 6);
        for (int column = 0; column < 3; ++column)
            QCOMPARE(columns.at(2 * column), columns.at(2 * column + 1));
    }
};

QTEST_MAIN(TestJavaScriptAPI)
#include "tst_javascriptapi.moc"
