#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/GlobalStatus.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "settings/QNetworkCookieJarPermanent.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "shell/ClientResources.h"
#include "shell/DesktopLauncher.h"
#include "shell/VelmorineLive.h"
#include "shell/VelmorineLivePage.h"
#include "shell/VelmorineLiveView.h"
#include "support/desktop/BoxAnswerer.h"
#include "support/client/ClientSetUp.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/http/PrivateNetwork.h"
#include "support/download/ScriptedDownload.h"
#include "support/desktop/TaskbarRecorder.h"
#include "Widgets/MainWindowForm.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMetaProperty>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>
#include <QtTest>

#include <memory>

using TestSupport::HttpFixtureRequest;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::PrivateNetwork;

namespace {

const QByteArray kBlankGif = QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
const QString kProbePath = QStringLiteral("/ui/images/blank.gif");
const QString kOfflinePage = QStringLiteral("qrc:/offlinePage/index.html");
const QString kViewLogger = QStringLiteral("VelmorineLiveView");

const QStringList kBridgeNames{"Client",           "Logging",            "MainWindow",
                               "GameRepository",   "InstallRepository", "DownloadRepository",
                               "TranslateHelper", "Settings",           "Tracker",
                               "vlxView"};

// A front-end document: tall enough to scroll to an anchor at its end.
QByteArray frontEndPage(const QByteArray &title)
{
    return "<html><head><title>" + title
           + "</title></head><body><div style=\"height:5000px\">top</div>"
             "<a name=\"end\" id=\"end\">end</a></body></html>";
}

// Remembers which keys were asked for and answers each with a text of its own.
class RecordingTranslator final : public QTranslator
{
public:
    mutable QStringList keys;

    QString translate(const char *, const char *sourceText, const char *, int) const override
    {
        keys << QString::fromUtf8(sourceText);
        return QStringLiteral("[%1]").arg(QString::fromUtf8(sourceText));
    }
    bool isEmpty() const override { return false; }
};

} // namespace

// The web view against the local site: a loopback server on 127.0.0.1:80 in
// a network namespace of the test's own, the client in the DEVLOCAL
// environment.
class TestWebView : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_workDir;
    std::unique_ptr<HttpFixtureServer> m_frontEnd;
    std::unique_ptr<VelmorineLive> m_window;
    MainWindowForm m_form;
    VelmorineLiveView *m_view = nullptr;
    QList<QUrl> m_opened;

    QWebFrame *frame() const { return m_view->webView()->page()->mainFrame(); }
    QVariant run(const QString &script) { return frame()->evaluateJavaScript(script); }

    void writeMarker(const QByteArray &marker)
    {
        QFile file(m_workDir.filePath(QStringLiteral("Base.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(marker), qint64(marker.size()));
    }

    void makeView()
    {
        m_window = std::make_unique<VelmorineLive>();
        m_form = MainWindowForm();
        m_form.setupUi(m_window.get());
        m_view = m_window->webView();
        m_view->init(m_window.get(), &m_form);
    }

    // The whole window, as the client's start-up makes it, with its game list read.
    void startWindow(const QStringList &arguments)
    {
        StartupArgsMgr::instance()->parse(QStringList{QStringLiteral("vlx_client")} + arguments);
        m_window = std::make_unique<VelmorineLive>();
        m_window->init();
        m_view = m_window->webView();
        emit GameRepository::instance()->gameListIsParsed();
    }

    void startClient(const QStringList &arguments)
    {
        StartupArgsMgr::instance()->parse(QStringList{QStringLiteral("vlx_client")} + arguments);
        makeView();
        m_view->onGameListInitDone();
    }

    // The names of the bridge objects the current document finds.
    QStringList boundNames()
    {
        return run(QStringLiteral("['%1'].filter(function (name) { return typeof window[name] "
                                  "!== 'undefined'; })")
                       .arg(kBridgeNames.join(QStringLiteral("','"))))
            .toStringList();
    }

    // Every object the page reaches from the bridge objects by a child's name
    // or a property, with the script that reaches it.
    QList<QPair<QString, QPointer<QObject>>> reachableObjects()
    {
        QList<QPair<QString, QPointer<QObject>>> found;
        QSet<QObject *> seen;
        QStringList pending = kBridgeNames;
        while (!pending.isEmpty()) {
            const QString script = pending.takeFirst();
            QObject *object = run(script).value<QObject *>();
            if (!object || seen.contains(object))
                continue;
            seen.insert(object);
            found.append({script, object});
            QStringList names;
            for (QObject *child : object->children()) {
                if (!child->objectName().isEmpty())
                    names << child->objectName();
            }
            const QMetaObject *meta = object->metaObject();
            for (int i = 0; i < meta->propertyCount(); ++i) {
                if (meta->property(i).userType() == QMetaType::QObjectStar)
                    names << QString::fromLatin1(meta->property(i).name());
            }
            for (QString name : qAsConst(names)) {
                name.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
                pending << QStringLiteral("%1['%2']").arg(script, name);
            }
        }
        return found;
    }

    bool loadedDocument(const QUrl &url)
    {
        return frame()->url() == url
               && run(QStringLiteral("document.readyState")).toString() == QLatin1String("complete");
    }

    // The front end's page of that path, with whatever query an earlier
    // test's start game left.
    bool frontEndShown(const QString &path)
    {
        return frame()->url().host() == QLatin1String("127.0.0.1") && frame()->url().port(80) == 80
               && frame()->url().path() == path
               && run(QStringLiteral("document.readyState")).toString() == QLatin1String("complete");
    }

    QUrl frontEndUrl(const QString &pathAndQuery) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1") + pathAndQuery);
    }

    // Where the element the selector finds is laid out, in the view.
    QRect laidOut(const QString &selector)
    {
        const QVariantList box = run(QStringLiteral("var r = document.querySelector('%1').getBoundingClientRect();"
                                                    "[r.left, r.top, r.width, r.height]")
                                         .arg(selector))
                                     .toList();
        if (box.size() != 4)
            return QRect();
        return QRect(box.at(0).toInt(), box.at(1).toInt(), box.at(2).toInt(), box.at(3).toInt());
    }

    // The front end's page "/ui/framed", reached from its start page by the
    // page's own script, with every frame done.
    void showFramedPage()
    {
        startClient({});
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
        run(QStringLiteral("window.location.href = 'http://127.0.0.1/ui/framed';"));
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/framed")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 30000);
    }

    // The front end's documents and its probe: answered, or silent after the
    // headers with the connection held open (a network that drops packets).
    void routeFrontEnd(bool silent)
    {
        const auto answer = [silent](HttpFixtureResponse response) {
            return silent ? response.stallAfterHeaders() : response;
        };
        m_frontEnd->route(kProbePath, answer(HttpFixtureResponse::ok(kBlankGif, "image/gif")));
        m_frontEnd->route(QStringLiteral("/ui/"), answer(HttpFixtureResponse::ok(frontEndPage("front"), "text/html")));
        m_frontEnd->route(QStringLiteral("/ui/next"), answer(HttpFixtureResponse::ok(frontEndPage("next"), "text/html")));
    }

    void clickLink(const QString &href)
    {
        run(QStringLiteral("var link = document.createElement('a'); link.href = '%1';"
                           "link.textContent = 'link'; document.body.appendChild(link); link.click();")
                .arg(href));
    }

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("the local site's port 80 needs a private network namespace (root)");
        ClientResources::registerAll();
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        writeMarker(DevLocalFixture::kMarker);
        DesktopLauncher::setOpenerForTests([this](const QUrl &url) {
            m_opened << url;
            return true;
        });
    }

    void init()
    {
        m_opened.clear();
        m_frontEnd = std::make_unique<HttpFixtureServer>();
        routeFrontEnd(false);
        QVERIFY(m_frontEnd->listen(HttpFixtureServer::Thread::Own, 80));
    }

    void cleanup()
    {
        // Every load that started has finished or been stopped: no busy cursor is left.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 30000);
        m_window.reset();
        m_view = nullptr;
        m_frontEnd.reset();
        VelmorineLiveView::setPageLoadTimeoutForTests(0);
    }

    // The view's place in the window and the page's settings.
    void builtIntoTheForm()
    {
        makeView();
        QCOMPARE(m_view->objectName(), QStringLiteral("WebView"));
        auto *webLayout = qobject_cast<QVBoxLayout *>(m_form.contentLayout->itemAt(0)->layout());
        QVERIFY(webLayout);
        QCOMPARE(webLayout->itemAt(0)->widget(), static_cast<QWidget *>(m_view->webView()));
        auto *bar = qobject_cast<QProgressBar *>(webLayout->itemAt(1)->widget());
        QVERIFY(bar);
        QCOMPARE(bar->objectName(), QStringLiteral("webViewLoadProgressBar"));
        QCOMPARE(m_view->webView()->objectName(), QStringLiteral("webView"));
        QVERIFY(bar->isHidden());
        QVERIFY(!m_view->webView()->acceptDrops());

        QWebPage *page = m_view->webView()->page();
        QVERIFY(qobject_cast<QNetworkCookieJarPermanent *>(page->networkAccessManager()->cookieJar()));
        QCOMPARE(page->linkDelegationPolicy(), QWebPage::DelegateExternalLinks);
        QCOMPARE(page->mainFrame()->scrollBarPolicy(Qt::Vertical), Qt::ScrollBarAlwaysOff);
        QCOMPARE(page->mainFrame()->scrollBarPolicy(Qt::Horizontal), Qt::ScrollBarAlwaysOff);
        QWebSettings *web = QWebSettings::globalSettings();
        QVERIFY(web->testAttribute(QWebSettings::JavascriptEnabled));
        QVERIFY(web->testAttribute(QWebSettings::LocalStorageEnabled));
        QVERIFY(web->testAttribute(QWebSettings::LocalContentCanAccessRemoteUrls));
        QCOMPARE(web->localStoragePath(), Settings::instance()->getLocalStoragePath());
    }

    // The web inspector's console reaches every bridge object.
    void inspectorOnlyOnTestSites_data()
    {
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<bool>("inspector");
        QTest::newRow("LIVE") << QByteArray() << false;
        QTest::newRow("QA") << QByteArray("Velmorine Live environment QA\n") << false;
        QTest::newRow("DEV") << QByteArray("Velmorine Live environment DEV\n") << true;
        QTest::newRow("DEV2") << QByteArray("Velmorine Live environment DEV2\n") << true;
        QTest::newRow("DEVJA") << QByteArray("Velmorine Live environment DEVJA\n") << true;
        QTest::newRow("DEVLOCAL") << DevLocalFixture::kMarker << false;
    }

    void inspectorOnlyOnTestSites()
    {
        QFETCH(QByteArray, marker);
        QFETCH(bool, inspector);
        if (marker.isEmpty())
            QVERIFY(QFile::remove(m_workDir.filePath(QStringLiteral("Base.txt"))));
        else
            writeMarker(marker);
        makeView();
        writeMarker(DevLocalFixture::kMarker);
        QCOMPARE(QWebSettings::globalSettings()->testAttribute(QWebSettings::DeveloperExtrasEnabled),
                 inspector);
    }

    // The offline page probes the front end and moves on to it with the
    // start page's query; every document of either finds the ten objects.
    void startPageMovesToTheFrontEnd_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("startPage");
        QTest::addColumn<QString>("frontEnd");
        // The arguments store keeps a start game once given: this row first.
        QTest::newRow("no start game") << QStringList() << kOfflinePage << "/ui/";
        QTest::newRow("start game") << QStringList{"-start", "zephra"}
                                    << kOfflinePage + "?game=zephra&action=start"
                                    << "/ui/?game=zephra&action=start";
    }

    void startPageMovesToTheFrontEnd()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, startPage);
        QFETCH(QString, frontEnd);

        LogCapture capture;
        startClient(arguments);
        QVERIFY(capture.contains(QStringLiteral("INFO"), QStringLiteral("Start page: ") + startPage));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl(frontEnd)), 30000);

        const QList<HttpFixtureRequest> requests = m_frontEnd->requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).target, kProbePath.toUtf8());
        QCOMPARE(requests.at(1).target, frontEnd.toUtf8());
        QVERIFY(capture.contains(QStringLiteral("INFO"),
                                 QStringLiteral("Redirecting to frontend: http://127.0.0.1") + frontEnd));
        for (const QString &page : {startPage, QStringLiteral("http://127.0.0.1") + frontEnd})
            QTRY_VERIFY(capture.contains(QStringLiteral("INFO"), QStringLiteral("Page loaded: ") + page));
        QVERIFY(m_window->findChild<QProgressBar *>(QStringLiteral("webViewLoadProgressBar"))->isHidden());

        QCOMPARE(boundNames(), kBridgeNames);
        QCOMPARE(run(QStringLiteral("Client.vlxView === vlxView")).toBool(), true);
        QCOMPARE(run(QStringLiteral("vlxView.baseURL()")).toString(), QStringLiteral("http://127.0.0.1/ui/"));
    }

    // A page calls deleteLater on every object it reaches: the bridge
    // objects, their named children and theirs in turn, the objects their
    // properties hold. None goes, and the footer still refreshes.
    void pageCannotDeleteWhatItReaches()
    {
        startClient({});
        // An earlier test's start game may stay in the query.
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl(QStringLiteral("/ui/?") + frame()->url().query()))
                                     && frame()->url().path() == QLatin1String("/ui/"),
                                 30000);
        const QList<QPair<QString, QPointer<QObject>>> reached = reachableObjects();
        QStringList scripts;
        for (const auto &object : reached)
            scripts << object.first;
        QVERIFY2(scripts.contains(QStringLiteral("MainWindow['mainWidget']")), qPrintable(scripts.join('\n')));
        QVERIFY(scripts.contains(QStringLiteral("Client['localeMap']")));

        for (const auto &object : reached)
            run(QStringLiteral("try { %1.deleteLater(); } catch (e) {}").arg(object.first));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const auto &object : reached)
            QVERIFY2(object.second, qPrintable(object.first));

        const qint64 activity = GlobalStatus::instance().addProcess("Install");
        GlobalStatus::instance().updateStatus(activity, 0.5f);
        QVERIFY(!m_window->findChild<QWidget *>(QStringLiteral("processWidget"))->isHidden());
        QCOMPARE(m_window->findChild<QProgressBar *>(QStringLiteral("processProgressBar"))->value(), 5000);
        GlobalStatus::instance().removeProcess(activity);
    }

    // The objects install and start programs: a document from anywhere but
    // the front end and the compiled-in page finds none of them.
    void objectsOnlyForTheClientsOwnDocuments()
    {
        HttpFixtureServer elsewhere;
        elsewhere.route(QStringLiteral("/page"), HttpFixtureResponse::ok(frontEndPage("elsewhere"), "text/html"));
        QVERIFY(elsewhere.listen(HttpFixtureServer::Thread::Own));
        const QUrl foreign = elsewhere.url(QStringLiteral("/page"));

        startClient({QStringLiteral("-start"), QStringLiteral("zephra")});
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/?game=zephra&action=start")), 30000);
        QCOMPARE(boundNames(), kBridgeNames);

        // Another page of the front end, reached by the page's own script.
        run(QStringLiteral("window.location.href = 'http://127.0.0.1/ui/next';"));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/next")), 30000);
        QCOMPARE(boundNames(), kBridgeNames);

        // The same host on another port is another site: it goes to the
        // browser, and the front end stays with its objects.
        LogCapture capture;
        run(QStringLiteral("window.location.href = '%1';").arg(foreign.toString()));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened, QList<QUrl>{foreign}, 30000);
        QVERIFY(capture.contains(QStringLiteral("WARN"), QStringLiteral("The window keeps the front end; %1 goes to "
                                                                        "the browser")
                                                             .arg(foreign.toString())));
        QVERIFY(elsewhere.requests().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/next")), 30000);
        QCOMPARE(boundNames(), kBridgeNames);

        // Back to the front end, and to the offline page.
        m_view->webView()->load(frontEndUrl("/ui/"));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/")), 30000);
        QCOMPARE(boundNames(), kBridgeNames);
        m_frontEnd->route(kProbePath, HttpFixtureResponse::status(404));
        m_view->webView()->load(QUrl(kOfflinePage));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(QUrl(kOfflinePage)), 30000);
        QCOMPARE(boundNames(), kBridgeNames);
    }

    void probeFailureShowsTheTexts()
    {
        m_frontEnd->close();
        RecordingTranslator translator;
        QCoreApplication::installTranslator(&translator);
        LogCapture capture;
        startClient({QStringLiteral("-start"), QStringLiteral("zephra")});
        QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("document.getElementById('emptyTitle').textContent"))
                                         .toString()
                                     == QLatin1String("[connection_failed_connection]"),
                                 30000);
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(run(QStringLiteral("document.querySelector('#emptyContent p').firstChild.data")).toString(),
                 QStringLiteral("[connection_no_connection]"));
        QCOMPARE(run(QStringLiteral("document.querySelector('#emptyContent p a.game_button').textContent"))
                     .toString(),
                 QStringLiteral("[connection_reload]"));
        QTRY_VERIFY(capture.contains(QStringLiteral("ERROR"), QStringLiteral("No internet connection")));
        QCOMPARE(frame()->url(), QUrl(kOfflinePage + "?game=zephra&action=start"));
    }

    // With the server down the page explains and offers its reload button,
    // both laid out where the user sees and clicks them; it probes again
    // and moves on by itself once the server answers.
    void offlinePageExplainsAndReachesTheFrontEndLater()
    {
        m_frontEnd->close();
        LogCapture capture;
        startClient({});
        m_window->resize(1105, 724);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("ERROR"), QStringLiteral("No internet connection")),
                                 30000);
        const QString button = QStringLiteral("#emptyContent a.game_button");
        for (const QString &selector : {QStringLiteral("#emptyTitle"), QStringLiteral("#emptyContent"), button})
            QVERIFY2(laidOut(selector).height() > 0 && laidOut(selector).width() > 0, qPrintable(selector));

        // A click at the button's middle reaches it (the page's restart is
        // stood in for: a real one would end the test's event loops).
        run(QStringLiteral("window.Settings = {restart: function () { window.restartAsked = true; }};"));
        const QPoint middle = laidOut(button).center();
        QVERIFY(run(QStringLiteral("document.elementFromPoint(%1, %2) === document.querySelector('%3')")
                        .arg(middle.x())
                        .arg(middle.y())
                        .arg(button))
                    .toBool());
        QTest::mouseClick(m_view->webView(), Qt::LeftButton, Qt::NoModifier, middle);
        QTRY_VERIFY(run(QStringLiteral("window.restartAsked === true")).toBool());

        QVERIFY(m_frontEnd->reopen());
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
        // Told once, however often the probe failed.
        QCOMPARE(capture.messages().count(QStringLiteral("No internet connection")), 1);
    }

    // A front-end address that redirects cannot take the window: the foreign
    // address goes to the browser, the front end stays.
    void foreignAddressesGoToTheBrowser()
    {
        HttpFixtureServer elsewhere;
        elsewhere.route(QStringLiteral("/page"), HttpFixtureResponse::ok(frontEndPage("elsewhere"), "text/html"));
        QVERIFY(elsewhere.listen(HttpFixtureServer::Thread::Own));
        const QUrl foreign = elsewhere.url(QStringLiteral("/page"));
        m_frontEnd->route(QStringLiteral("/ui/away"), HttpFixtureResponse::redirect(foreign.toEncoded()));
        startClient({});
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
        m_view->webView()->load(frontEndUrl("/ui/away"));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened, QList<QUrl>{foreign}, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 30000);
        QCOMPARE(frame()->url().host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(frame()->url().port(80), 80);
        QVERIFY(elsewhere.requests(QStringLiteral("/page")).isEmpty());
        QCOMPARE(boundNames(), kBridgeNames);
    }

    // A web page the client was asked to show (a game's page, through the
    // install's requestWebPage) is loaded into the view wherever it lies, and
    // its document finds none of the client's objects; a navigation that the
    // page then starts goes to the browser as any other; only http(s)
    // addresses are loaded.
    void requestedWebPageIsShownWithoutObjects_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("same host, another port") << "127.0.0.1";
        QTest::newRow("another host") << "127.0.0.2";
    }

    void requestedWebPageIsShownWithoutObjects()
    {
        QFETCH(QString, host);
        HttpFixtureServer elsewhere;
        elsewhere.route(QStringLiteral("/news"), HttpFixtureResponse::ok(frontEndPage("news"), "text/html"));
        elsewhere.route(QStringLiteral("/more"), HttpFixtureResponse::ok(frontEndPage("more"), "text/html"));
        QVERIFY(elsewhere.listen(HttpFixtureServer::Thread::Own, host == QLatin1String("127.0.0.1") ? 0 : 80,
                                 QHostAddress(host)));
        const QUrl news = elsewhere.url(QStringLiteral("/news"));
        const QUrl more = elsewhere.url(QStringLiteral("/more"));
        startClient({});
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);

        m_view->onRequestWebPage(nullptr, news.toString());
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(news) && !QApplication::overrideCursor(), 30000);
        QCOMPARE(frame()->url(), news);
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(boundNames(), QStringList());

        run(QStringLiteral("window.location.href = '%1';").arg(more.toString()));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened, QList<QUrl>{more}, 30000);
        QVERIFY(elsewhere.requests(QStringLiteral("/more")).isEmpty());
        QCOMPARE(frame()->url(), news);

        LogCapture capture;
        for (const char *address : {"file:///etc/hostname", "ftp://127.0.0.1/news"}) {
            m_view->onRequestWebPage(nullptr, QLatin1String(address));
            QVERIFY(capture.contains(QStringLiteral("WARN"),
                                     QStringLiteral("Web page not shown, not an http(s) address: %1")
                                         .arg(QLatin1String(address))));
        }
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(news) && !QApplication::overrideCursor(), 30000);
        QVERIFY(m_opened.size() == 1);
    }

    // A frame of the front end never loads a foreign document, whose script
    // (a top.location, a loop that never ends) would run in the window: the
    // foreign address is neither fetched nor opened, and the front end stays.
    void foreignFramesAreNotLoaded_data()
    {
        QTest::addColumn<QString>("frameSource");
        QTest::addColumn<QString>("refused");
        QTest::newRow("foreign frame sets top.location") << "FOREIGN/frame" << "FOREIGN/frame";
        QTest::newRow("front-end frame redirects elsewhere") << "http://127.0.0.1/ui/away" << "FOREIGN/page";
    }

    void foreignFramesAreNotLoaded()
    {
        QFETCH(QString, frameSource);
        QFETCH(QString, refused);
        HttpFixtureServer elsewhere;
        elsewhere.route(QStringLiteral("/page"), HttpFixtureResponse::ok(frontEndPage("elsewhere"), "text/html"));
        QVERIFY(elsewhere.listen(HttpFixtureServer::Thread::Own));
        const QString origin = elsewhere.url().adjusted(QUrl::RemovePath).toString();
        frameSource.replace(QLatin1String("FOREIGN"), origin);
        refused.replace(QLatin1String("FOREIGN"), origin);
        elsewhere.route(QStringLiteral("/frame"),
                        HttpFixtureResponse::ok("<html><body><script>top.location.href = '" + origin.toUtf8()
                                                    + "/page';</script></body></html>",
                                                "text/html"));
        m_frontEnd->route(QStringLiteral("/ui/away"), HttpFixtureResponse::redirect(origin.toUtf8() + "/page"));
        m_frontEnd->route(QStringLiteral("/ui/framed"),
                          HttpFixtureResponse::ok("<html><body><iframe src=\"" + frameSource.toUtf8()
                                                      + "\"></iframe></body></html>",
                                                  "text/html"));
        LogCapture capture;
        showFramedPage();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(capture.contains(QStringLiteral("WARN"),
                                     QStringLiteral("A frame of the front end shows only the client's documents; "
                                                    "%1 is not loaded")
                                         .arg(refused)));
        QVERIFY(elsewhere.requests().isEmpty());
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(boundNames(), kBridgeNames);
    }

    // The front end's own frames load: one of its addresses, and an empty
    // one its script fills.
    void clientFramesLoad()
    {
        m_frontEnd->route(QStringLiteral("/ui/framed"),
                          HttpFixtureResponse::ok("<html><body><iframe src=\"/ui/next\"></iframe>"
                                                  "<iframe id=\"empty\" src=\"about:blank\"></iframe><script>"
                                                  "var empty = document.getElementById('empty').contentDocument;"
                                                  "empty.open(); empty.write('<p id=\"written\">filled</p>');"
                                                  "empty.close();</script></body></html>",
                                                  "text/html"));
        LogCapture capture;
        showFramedPage();
        if (QTest::currentTestFailed())
            return;
        const QList<QWebFrame *> frames = frame()->childFrames();
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames.at(0)->requestedUrl(), frontEndUrl("/ui/next"));
        QCOMPARE(frames.at(0)->title(), QStringLiteral("next"));
        QCOMPARE(frames.at(1)->evaluateJavaScript(QStringLiteral("document.getElementById('written').textContent"))
                     .toString(),
                 QStringLiteral("filled"));
        QVERIFY(capture.messages().filter(QStringLiteral("is not loaded")).isEmpty());
    }

    // A load that stalls is given up after the time-out: the offline page
    // comes up without the start page's query, probes again, and the load
    // that follows the time-out is reloaded once.
    void stalledLoadFallsBackToTheOfflinePage()
    {
        m_frontEnd->routeSequence(QStringLiteral("/ui/"),
                                  {HttpFixtureResponse::ok(frontEndPage("front"), "text/html").stallAfterHeaders(),
                                   HttpFixtureResponse::ok(frontEndPage("front"), "text/html")});
        VelmorineLiveView::setPageLoadTimeoutForTests(3000);
        LogCapture capture;
        QList<QUrl> started;
        startClient({QStringLiteral("-start"), QStringLiteral("zephra")});
        connect(m_view->webView(), &QWebView::loadStarted, this,
                [&] { started << frame()->requestedUrl(); });
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/")), 60000);
        QCOMPARE(capture.leveledMessages(kViewLogger).filter(QStringLiteral("ERROR")),
                 QStringList{QStringLiteral("ERROR Connection timeout")});
        // The offline page, then its reload, then the front end it moves on to.
        QCOMPARE(started, (QList<QUrl>{frontEndUrl("/ui/?game=zephra&action=start"), QUrl(kOfflinePage),
                                       QUrl(kOfflinePage), frontEndUrl("/ui/")}));
        QStringList targets;
        for (const HttpFixtureRequest &request : m_frontEnd->requests())
            targets << QString::fromUtf8(request.target);
        QCOMPARE(targets, (QStringList{kProbePath, "/ui/?game=zephra&action=start", kProbePath,
                                       kProbePath, "/ui/"}));

        // Later loads are not reloaded.
        started.clear();
        run(QStringLiteral("window.location.href = 'http://127.0.0.1/ui/next';"));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/next")), 30000);
        QCOMPARE(started, QList<QUrl>{frontEndUrl("/ui/next")});
        QCOMPARE(m_frontEnd->requests(QStringLiteral("/ui/next")).size(), 1);
    }

    // A front end gone silent holds every load past the time-out, the offline
    // page's own probe as well: time-out follows time-out on the offline page,
    // the client lives on, the page keeps probing, and the front end comes
    // back once the server answers. Whatever stops the load meanwhile (the
    // page's next navigation bypassing the cache, a page the client is asked
    // to show) starts no reload from inside the engine's stop.
    void repeatedTimeoutsKeepTheClient_data()
    {
        QTest::addColumn<bool>("silentAtStart");
        QTest::addColumn<QString>("whileSilent");
        QTest::newRow("start on a silent server") << true << "nothing";
        QTest::newRow("silent after the first page") << false << "page navigates";
        QTest::newRow("page bypasses the cache, then navigates") << false << "page bypasses the cache and navigates";
        QTest::newRow("client shows a page after a time-out") << true << "client shows a page";
    }

    void repeatedTimeoutsKeepTheClient()
    {
        QFETCH(bool, silentAtStart);
        QFETCH(QString, whileSilent);
        VelmorineLiveView::setPageLoadTimeoutForTests(2000);
        LogCapture capture;
        const auto timeouts = [&] { return capture.messages().count(QStringLiteral("Connection timeout")); };
        routeFrontEnd(silentAtStart);
        startClient({});
        if (!silentAtStart) {
            QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
            routeFrontEnd(true);
        }
        if (whileSilent == QLatin1String("page bypasses the cache and navigates"))
            run(QStringLiteral("vlxView.setBypassCacheOnNextLoad();"));
        if (whileSilent.endsWith(QLatin1String("navigates")))
            run(QStringLiteral("window.location.href = 'http://127.0.0.1/ui/next';"));
        if (whileSilent == QLatin1String("client shows a page")) {
            // The offline page is loading, its probe held.
            QTRY_VERIFY_WITH_TIMEOUT(timeouts() >= 1, 60000);
            m_view->onRequestWebPage(nullptr, QStringLiteral("http://127.0.0.1/ui/next"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(timeouts() >= 3, 60000);
        QCOMPARE(frame()->url(), QUrl(kOfflinePage));
        const int probes = m_frontEnd->requests(kProbePath).size();
        QTRY_VERIFY_WITH_TIMEOUT(m_frontEnd->requests(kProbePath).size() > probes, 30000);

        routeFrontEnd(false);
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
    }

    // The page's reload: plain, or past every cache.
    void reloadsThePage()
    {
        startClient({QStringLiteral("-start"), QStringLiteral("zephra")});
        const QUrl frontEnd = frontEndUrl("/ui/?game=zephra&action=start");
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEnd), 30000);
        const auto reloadRequest = [&](const QString &call) {
            m_frontEnd->clearRequests();
            run(call);
            QTRY_COMPARE_WITH_TIMEOUT(m_frontEnd->requests(QStringLiteral("/ui/")).size(), 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEnd), 30000);
        };
        reloadRequest(QStringLiteral("vlxView.reload()"));
        QCOMPARE(m_frontEnd->requests(QStringLiteral("/ui/")).first().header("Cache-Control"),
                 QByteArray("max-age=0"));
        reloadRequest(QStringLiteral("vlxView.reload(true)"));
        QCOMPARE(m_frontEnd->requests(QStringLiteral("/ui/")).first().header("Cache-Control"),
                 QByteArray("no-cache"));
        QCOMPARE(boundNames(), kBridgeNames);
    }

    void linkRouting_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("expected");
        QTest::newRow("internal with fragment")
            << "http://127.0.0.1/ui/?game=zephra&action=start#end" << "scrolls";
        QTest::newRow("internal") << "http://127.0.0.1/ui/next" << "loads";
        QTest::newRow("external") << "http://elsewhere.invalid/page" << "desktop";
        QTest::newRow("external with user info")
            << "https://user:secret@elsewhere.invalid/page" << "desktop";
        QTest::newRow("external, not a web address") << "ftp://elsewhere.invalid/file" << "nowhere";
        // Counted as internal by the link test, but another site: the
        // window keeps the front end.
        QTest::newRow("base only in the query")
            << "http://127.0.0.1:%1/page?back=http://127.0.0.1/ui/" << "desktop";
        QTest::newRow("compiled-in resource") << kOfflinePage << "nowhere";
    }

    void linkRouting()
    {
        QFETCH(QString, href);
        QFETCH(QString, expected);
        HttpFixtureServer elsewhere;
        elsewhere.route(QStringLiteral("/page"), HttpFixtureResponse::ok(frontEndPage("elsewhere"), "text/html"));
        QVERIFY(elsewhere.listen(HttpFixtureServer::Thread::Own));
        href.replace(QLatin1String("%1"), QString::number(elsewhere.port()));
        const QUrl link(href);

        startClient({QStringLiteral("-start"), QStringLiteral("zephra")});
        const QUrl frontEnd = frontEndUrl("/ui/?game=zephra&action=start");
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEnd), 30000);
        m_frontEnd->clearRequests();
        LogCapture capture;
        clickLink(href);

        const QStringList logged = capture.leveledMessages(kViewLogger);
        if (link.scheme() == QLatin1String("qrc")) {
            // Local content is the page's own business: no link click.
            QVERIFY(logged.filter(QStringLiteral("Link Clicked")).isEmpty());
        } else {
            QCOMPARE(logged.first(),
                     QStringLiteral("DEBUG Link Clicked: ") + link.adjusted(QUrl::RemoveUserInfo).toString());
        }
        for (const LogCapture::Line &line : capture.lines())
            QVERIFY2(!line.message.contains(QLatin1String("secret")), qPrintable(line.message));

        if (expected == QLatin1String("loads")) {
            QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(link), 30000);
            QVERIFY(m_opened.isEmpty());
            return;
        }
        if (expected == QLatin1String("scrolls"))
            QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("window.pageYOffset")).toInt() > 0, 30000);
        QCOMPARE(m_opened, expected == QLatin1String("desktop") ? QList<QUrl>{link} : QList<QUrl>());
        if (expected == QLatin1String("nowhere") && link.scheme() == QLatin1String("ftp"))
            QVERIFY(logged.contains(QStringLiteral("WARN Link URL not opened in the browser: %1").arg(href)));
        // Nothing was asked of any server, and the front end stays.
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEnd), 30000);
        QVERIFY(m_frontEnd->requests().isEmpty());
        QVERIFY(elsewhere.requests().isEmpty());
    }

    // What installs and downloads report, and what the page asks for, in a
    // window made by its own init. It starts hidden, so that only an install
    // makes its taskbar object.
    void eventSlots()
    {
        TaskbarRecorder taskbar;
        QStringList balloons;
        VelmorineLive::setTrayMessageSink(
            [&balloons](const QString &title, const QString &msg, QSystemTrayIcon::MessageIcon icon, int timeout) {
                balloons << QStringLiteral("%1 %2 %3 / %4").arg(int(icon)).arg(timeout).arg(title, msg);
            });
        RecordingTranslator translator;
        QCoreApplication::installTranslator(&translator);
        startWindow({QStringLiteral("-start"), QStringLiteral("zephra"), QStringLiteral("-autostart")});
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/?game=zephra&action=start")), 30000);
        QVERIFY(!m_window->isVisible());

        LogCapture capture;
        {
            BoxAnswerer boxes({QMessageBox::Ok});
            run(QStringLiteral("vlxView.onError('Disk full');"));
            QCOMPARE(boxes.shown.size(), 1);
            QCOMPARE(boxes.shown.at(0).text, QStringLiteral("Disk full"));
            QCOMPARE(boxes.shown.at(0).title, QStringLiteral("Velmorine Live"));
            QCOMPARE(boxes.shown.at(0).icon, QMessageBox::Critical);
            QCOMPARE(boxes.shown.at(0).buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(boxes.shown.at(0).parent, static_cast<QWidget *>(m_window.get()));
        }
        run(QStringLiteral("vlxView.onDownloadFailed(null, 'gone');"
                           "vlxView.onInstallStateChanged(null, 'a', 'b');"
                           "vlxView.onInstallStateChanged(null, 'b', 'c');"));
        QCOMPARE(capture.leveledMessages(kViewLogger),
                 (QStringList{"TRACE error box 'Disk full'", "TRACE onDownloadFailed",
                              "TRACE onInstallStateChanged", "TRACE onInstallStateChanged done",
                              "TRACE onInstallStateChanged", "TRACE onInstallStateChanged done"}));
        QCOMPARE(taskbar.requests(), 1);
        QCOMPARE(capture.leveledMessages(QStringLiteral("VelmorineLive")).filter(QStringLiteral("ITaskbarList")),
                 QStringList{QStringLiteral("INFO Creating ITaskbarList")});

        // Every download report refreshes the tray's pause/resume entry.
        QAction *pauseResume = m_window->findChild<QSystemTrayIcon *>()->contextMenu()->actions().constFirst();
        for (const char *slot : {"onDownloadStarted", "onDownloadPaused", "onDownloadResumed"}) {
            pauseResume->setEnabled(true);
            run(QStringLiteral("vlxView.%1(null);").arg(QLatin1String(slot)));
            QVERIFY2(!pauseResume->isEnabled(), slot);
        }
        auto *download = DownloadRepository::instance()->createDownload<ScriptedDownload>(
            QStringLiteral("http://127.0.0.1/zephra"), QStringLiteral("zephra"));
        QVERIFY(waitUntilStarted(*download));
        download->moveTo(QStringLiteral("downloading"));
        pauseResume->setText(QStringLiteral("earlier"));
        run(QStringLiteral("vlxView.onDownloadStarted(null);"));
        QVERIFY(pauseResume->isEnabled());
        QCOMPARE(pauseResume->text(), QStringLiteral("[pause_downloads]"));
        delete DownloadRepository::instance()->remove(QStringLiteral("zephra"));

        Game game;
        game.readFromVariantMap(QStringLiteral("zephra"), {{QStringLiteral("realname"), QStringLiteral("Zephra")}});
        Install install(&game);
        m_view->onInstallDone(&install);
        QCoreApplication::removeTranslator(&translator);
        VelmorineLive::setTrayMessageSink(nullptr);
        QCOMPARE(balloons, QStringList{QStringLiteral("1 5000 [installation_completed] / "
                                                      "[installation_of_Zephra_is_done]")});

        // The page may name anything as the install.
        capture.clear();
        run(QStringLiteral("vlxView.onInstallDone(Settings); vlxView.onInstallDone(null);"));
        QCOMPARE(capture.leveledMessages(kViewLogger),
                 (QStringList{"WARN onInstallDone without an install of a game",
                              "WARN onInstallDone without an install of a game"}));

        run(QStringLiteral("vlxView.onRequestWebPage(null, 'http://127.0.0.1/ui/next');"));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/next")), 30000);
        QCOMPARE(boundNames(), kBridgeNames);

        // The page cannot delete what it is handed.
        const QPointer<VelmorineLiveView> view(m_view);
        run(QStringLiteral("vlxView.deleteLater(); Client.deleteLater(); Settings.deleteLater();"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(view);
        QCOMPARE(run(QStringLiteral("Client.version")).toString(), QStringLiteral("2.0.5"));
    }

    // The engine calls the page's decision on each navigation and the view's
    // slots from its signals: the leak check's list names the whole engine,
    // whose frames then lie below our code. So each is also called here from
    // code, with what the engine passes, where a leak of ours shows. The
    // decision: what it answers, what goes to the browser, what it logs.
    void pageDecisionCalledFromCode_data()
    {
        QTest::addColumn<QString>("frameKind"); // "none" (a new window), "main", "inner"
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("warning");
        const QString foreign = QStringLiteral("http://elsewhere.invalid/page");
        const int other = QWebPage::NavigationTypeOther;
        const int click = QWebPage::NavigationTypeLinkClicked;
        QTest::newRow("new window") << "none" << foreign << other << true << false << QString();
        QTest::newRow("front end") << "main" << "http://127.0.0.1/ui/next" << other << true << false << QString();
        QTest::newRow("compiled-in page") << "main" << kOfflinePage << other << true << false << QString();
        QTest::newRow("foreign address") << "main" << foreign << other << false << true
                                         << "The window keeps the front end; " + foreign + " goes to the browser";
        QTest::newRow("foreign link clicked") << "main" << foreign << click << false << true << QString();
        QTest::newRow("foreign address in a frame")
            << "inner" << foreign << other << false << false
            << "A frame of the front end shows only the client's documents; " + foreign + " is not loaded";
        QTest::newRow("empty frame") << "inner" << "about:blank" << other << true << false << QString();
    }

    void pageDecisionCalledFromCode()
    {
        QFETCH(QString, frameKind);
        QFETCH(QString, address);
        QFETCH(int, type);
        QFETCH(bool, accepted);
        QFETCH(bool, opened);
        QFETCH(QString, warning);
        m_frontEnd->route(QStringLiteral("/ui/framed"),
                          HttpFixtureResponse::ok("<html><body><iframe src=\"/ui/next\"></iframe></body></html>",
                                                  "text/html"));
        showFramedPage();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(frame()->childFrames().size(), 1);
        QWebFrame *target = frameKind == QLatin1String("main")
                                ? frame()
                                : frameKind == QLatin1String("inner") ? frame()->childFrames().constFirst() : nullptr;
        auto *page = qobject_cast<VelmorineLivePage *>(m_view->webView()->page());
        QVERIFY(page);

        LogCapture capture;
        const QUrl url(address);
        QCOMPARE(page->acceptNavigationRequest(target, QNetworkRequest(url), QWebPage::NavigationType(type)),
                 accepted);
        QCOMPARE(m_opened, opened ? QList<QUrl>{url} : QList<QUrl>());
        QStringList warnings;
        for (const LogCapture::Line &line : capture.lines()) {
            if (line.level == QLatin1String("WARN"))
                warnings << line.message;
        }
        QCOMPARE(warnings, warning.isEmpty() ? QStringList() : QStringList{warning});
        QVERIFY(frontEndShown(QStringLiteral("/ui/framed")));
    }

    // The view's slots for the engine's signals, called from code: a load's
    // start, progress and end, the document's objects, a link, a change of
    // address outside the front end and one past every cache.
    void viewSlotsCalledFromCode()
    {
        startClient({});
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 30000);
        const auto call = [this](const char *slot, QGenericArgument argument = QGenericArgument()) {
            return QMetaObject::invokeMethod(m_view, slot, Qt::DirectConnection, argument);
        };
        auto *bar = m_window->findChild<QProgressBar *>(QStringLiteral("webViewLoadProgressBar"));
        LogCapture capture;
        QVERIFY(call("onWebViewLoadStarted"));
        QVERIFY(QApplication::overrideCursor());
        QVERIFY(!bar->isHidden());
        QVERIFY(call("onWebViewLoadProgress", Q_ARG(int, 40)));
        QCOMPARE(bar->value(), 40);
        QVERIFY(call("onWebViewLoadFinished", Q_ARG(bool, true)));
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(bar->isHidden());
        QVERIFY(capture.contains(QStringLiteral("INFO"), QStringLiteral("Page loaded: ") + frame()->url().toString()));

        QVERIFY(call("setupJavaScriptBinds"));
        QCOMPARE(boundNames(), kBridgeNames);

        const QUrl foreign(QStringLiteral("http://elsewhere.invalid/page"));
        QVERIFY(call("linkClicked", Q_ARG(QUrl, foreign)));
        QCOMPARE(m_opened, QList<QUrl>{foreign});
        QVERIFY(call("linkClicked", Q_ARG(QUrl, frontEndUrl("/ui/next"))));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/next")), 30000);

        // The view goes back from an address outside the front end.
        m_opened.clear();
        QVERIFY(call("urlChanged", Q_ARG(QUrl, foreign)));
        QCOMPARE(m_opened, QList<QUrl>{foreign});
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);

        m_frontEnd->clearRequests();
        m_view->setBypassCacheOnNextLoad();
        QVERIFY(call("urlChanged", Q_ARG(QUrl, frame()->url())));
        QTRY_COMPARE_WITH_TIMEOUT(m_frontEnd->requests(QStringLiteral("/ui/")).size(), 1, 30000);
        QCOMPARE(m_frontEnd->requests(QStringLiteral("/ui/")).constFirst().header("Cache-Control"),
                 QByteArray("no-cache"));
        QVERIFY(!m_view->bypassesCacheOnNextLoad());
        QTRY_VERIFY_WITH_TIMEOUT(frontEndShown(QStringLiteral("/ui/")), 30000);
    }

    // After the page asks for it, its next navigation is stopped and
    // reloaded once past every cache.
    void bypassesTheCacheOnTheNextLoad()
    {
        startClient({QStringLiteral("-start"), QStringLiteral("zephra")});
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/?game=zephra&action=start")), 30000);
        run(QStringLiteral("vlxView.setBypassCacheOnNextLoad();"));
        m_frontEnd->clearRequests();
        LogCapture capture;
        run(QStringLiteral("window.location.href = 'http://127.0.0.1/ui/next';"));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/next")) && !QApplication::overrideCursor(),
                                 30000);
        const QList<HttpFixtureRequest> requests = m_frontEnd->requests(QStringLiteral("/ui/next"));
        int uncached = 0;
        for (const HttpFixtureRequest &request : requests)
            uncached += request.header("Cache-Control") == "no-cache" ? 1 : 0;
        QCOMPARE(uncached, 1);
        QVERIFY(requests.size() <= 2);
        QCOMPARE(capture.leveledMessages(kViewLogger).filter(QStringLiteral("Bypassing cache")),
                 QStringList{QStringLiteral("DEBUG Bypassing cache")});

        // Only the next one.
        m_frontEnd->clearRequests();
        run(QStringLiteral("window.location.href = 'http://127.0.0.1/ui/';"));
        QTRY_VERIFY_WITH_TIMEOUT(loadedDocument(frontEndUrl("/ui/")), 30000);
        QCOMPARE(m_frontEnd->requests(QStringLiteral("/ui/")).size(), 1);
        QVERIFY(m_frontEnd->requests(QStringLiteral("/ui/")).first().header("Cache-Control") != "no-cache");
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (!PrivateNetwork::inside() && PrivateNetwork::available())
        return PrivateNetwork::rerunInside(app);
    TestWebView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webview.moc"
