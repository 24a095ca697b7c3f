#include "shell/ClientResources.h"
#include "shell/VelmorineLive.h"

#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "shell/VelmorineLiveView.h"
#include "support/client/ClientSetUp.h"
#include "support/logs/LogCapture.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include <memory>

// The page's "vlxView" hands a new locale and a restart to the window, whose
// restart ends the application's event loop: a test program of its own.
class TestViewRestart : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_workDir;
    std::unique_ptr<VelmorineLive> m_window;

    // A window made by its own init, showing a document of the client's own.
    QWebFrame *windowWithPage()
    {
        m_window = std::make_unique<VelmorineLive>();
        m_window->init();
        QWebView *web = m_window->webView()->webView();
        web->setHtml(QStringLiteral("<html><body>page</body></html>"),
                     QUrl(QStringLiteral("qrc:/offlinePage/page.html")));
        QWebFrame *frame = web->page()->mainFrame();
        if (!QTest::qWaitFor([frame] { return frame->evaluateJavaScript(QStringLiteral("typeof vlxView"))
                                                  == QLatin1String("object"); },
                             30000))
            return nullptr;
        return frame;
    }

    // Runs the script from the application's event loop, as the client does;
    // true when that loop was ended before the deadline.
    static bool scriptEndsTheEventLoop(QWebFrame *frame, const QString &script)
    {
        QTimer::singleShot(0, frame, [frame, script] { frame->evaluateJavaScript(script); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(60000);
        return QCoreApplication::exec() == 0;
    }

private slots:
    void initTestCase()
    {
        ClientResources::registerAll();
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        StartupArgsMgr::instance()->parse({QStringLiteral("vlx_client")});
    }

    void cleanup() { m_window.reset(); }

    void setLocaleFromThePage()
    {
        QWebFrame *frame = windowWithPage();
        QVERIFY(frame);
        LogCapture log;
        QVERIFY(scriptEndsTheEventLoop(frame, QStringLiteral("vlxView.setLocale('de_DE');")));
        QVERIFY(log.leveledMessages(QStringLiteral("VelmorineLive")).contains(QStringLiteral("TRACE setLocale")));
        QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("Restart")));
        QCOMPARE(Settings::instance()->getLocale(), QStringLiteral("de_DE"));
    }

    void restartFromThePage()
    {
        Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
        QWebFrame *frame = windowWithPage();
        QVERIFY(frame);
        LogCapture log;
        QVERIFY(scriptEndsTheEventLoop(frame, QStringLiteral("vlxView.restart();")));
        QVERIFY(log.leveledMessages(QStringLiteral("Settings")).contains(QStringLiteral("INFO Restart")));
        QVERIFY(log.leveledMessages(QStringLiteral("VelmorineLive")).filter(QStringLiteral("setLocale")).isEmpty());
        QCOMPARE(Settings::instance()->getLocale(), QStringLiteral("GBR_eng"));
    }
};

QTEST_MAIN(TestViewRestart)

#include "tst_viewrestart.moc"
