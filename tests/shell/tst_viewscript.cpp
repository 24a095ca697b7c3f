#include "shell/ClientResources.h"
#include "shell/VelmorineLiveView.h"

#include "Widgets/MainWindowForm.h"
#include "shell/DesktopLauncher.h"
#include "shell/PageDeletionGuard.h"
#include "shell/VelmorineLive.h"
#include "support/client/ClientSetUp.h"
#include "support/desktop/FileDialogDriver.h"
#include "support/logs/LogCapture.h"
#include "support/desktop/ScriptPage.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

const QString kBlankPage = QStringLiteral("<html><body></body></html>");
const QString kViewLogger = QStringLiteral("VelmorineLiveView");

// The names the page lists for an object, QObject's own members left out.
const QString kOwnMethodNames = QStringLiteral(
    "var names = []; for (var k in %1) if (k.indexOf('(') > 0) names.push(k);"
    "names.slice(names.indexOf('deleteLater()') + 1)");

QStringList pageMethodNames(TestSupport::ScriptPage &page, const QString &object)
{
    return page.evaluate(kOwnMethodNames.arg(object)).toStringList();
}

void dropDeferredDeletions()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// The view as the page's "vlxView": its members by name, the folder dialogs,
// the browser and the log.
class TestViewScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void pageSeesTheInterfaceInOrder();
    void privateSlotsAreOutOfReach_data();
    void privateSlotsAreOutOfReach();
    void shorterFormsTakeTheirDefaults_data();
    void shorterFormsTakeTheirDefaults();
    void pageCannotDeleteTheView();
    void debugLogsWithoutSourcePosition();
    void browserURL_data();
    void browserURL();
    void openFileDialog_data();
    void openFileDialog();
    void dirSelectDialogue_data();
    void dirSelectDialogue();

private:
    VelmorineLiveView *view() const { return m_window->webView(); }
    QString full(const QString &relative) const { return m_base + QLatin1Char('/') + relative; }

    QTemporaryDir m_workDir;
    QString m_base;
    std::unique_ptr<VelmorineLive> m_window;
    MainWindowForm m_form;
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    QList<QUrl> m_opened;
    bool m_desktopAnswers = true;
};

void TestViewScript::initTestCase()
{
    ClientResources::registerAll();
    QVERIFY(m_workDir.isValid());
    QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    m_base = QFileInfo(m_workDir.path()).canonicalFilePath();
    for (const char *folder : {"a/b", "back\\slash", "with space"})
        QVERIFY(QDir(m_base).mkpath(QString::fromLatin1(folder)));

    DesktopLauncher::setOpenerForTests([this](const QUrl &url) {
        m_opened << url;
        return m_desktopAnswers;
    });
    m_window = std::make_unique<VelmorineLive>();
    m_form.setupUi(m_window.get());
    view()->init(m_window.get(), &m_form);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    // Bound the way the view binds itself for every new document.
    m_page = std::make_unique<TestSupport::ScriptPage>();
    m_page->exposeOnEveryLoad(QStringLiteral("vlxView"), [this] {
        PageDeletionGuard::protect(view());
        return view();
    });
    m_page->load(kBlankPage);
}

void TestViewScript::init()
{
    m_opened.clear();
    m_desktopAnswers = true;
}

void TestViewScript::cleanupTestCase()
{
    DesktopLauncher::setOpenerForTests({});
    m_page.reset();
    m_window.reset();
}

void TestViewScript::pageSeesTheInterfaceInOrder()
{
    const QStringList expected = {
        QStringLiteral("progressBarClicked()"),
        QStringLiteral("onDownloadProgress(float,int,int)"),
        QStringLiteral("onDownloadStarted(QObject*)"),
        QStringLiteral("onDownloadPaused(QObject*)"),
        QStringLiteral("onDownloadResumed(QObject*)"),
        QStringLiteral("onDownloadDone(QObject*)"),
        QStringLiteral("onDownloadFailed(QObject*,QString)"),
        QStringLiteral("onInstallProgress(float)"),
        QStringLiteral("onInstallStarted(QObject*)"),
        QStringLiteral("onInstallDone(QObject*)"),
        QStringLiteral("onInstallStateChanged(QObject*,QString,QString)"),
        QStringLiteral("onRequestWebPage(QObject*,QString)"),
        QStringLiteral("onError(QString)"),
        QStringLiteral("onGameListInitDone()"),
        QStringLiteral("openFileDialog(QString,bool)"),
        QStringLiteral("openFileDialog(QString)"),
        QStringLiteral("dirSelectDialogue(QString,QString)"),
        QStringLiteral("browserURL(QString)"),
        QStringLiteral("baseURL()"),
        QStringLiteral("debug(QString)"),
        QStringLiteral("setLocale(QString)"),
        QStringLiteral("restart()"),
        QStringLiteral("reload(bool)"),
        QStringLiteral("reload()"),
        QStringLiteral("setBypassCacheOnNextLoad(bool)"),
        QStringLiteral("setBypassCacheOnNextLoad()"),
        QStringLiteral("setProcessProgressLabelFormat(QString,int,QChar)"),
        QStringLiteral("setProcessProgressLabelFormat(QString,int)"),
        QStringLiteral("setProcessProgressLabelFormat(QString)"),
    };
    QCOMPARE(pageMethodNames(*m_page, QStringLiteral("vlxView")), expected);
    for (const QString &signature : expected) {
        const QString name = signature.left(signature.indexOf(QLatin1Char('(')));
        QVERIFY2(m_page->evaluate(QStringLiteral("typeof vlxView.%1 === 'function' && "
                                                 "typeof vlxView['%2'] === 'function'")
                                      .arg(name, signature))
                     .toBool(),
                 qPrintable(signature));
    }

    // A new document finds the same object again.
    m_page->load(kBlankPage);
    QCOMPARE(pageMethodNames(*m_page, QStringLiteral("vlxView")), expected);
}

void TestViewScript::privateSlotsAreOutOfReach_data()
{
    QTest::addColumn<QString>("signature");

    for (const char *signature :
         {"setupJavaScriptBinds()", "linkClicked(QUrl)", "urlChanged(QUrl)", "onWebViewLoadStarted()",
          "onWebViewLoadProgress(int)", "onWebViewLoadFinished(bool)", "onWebViewTimeout()",
          "onWidgetClicked(QWidget*)", "updateProcessState()"})
        QTest::newRow(signature) << QString::fromLatin1(signature);
}

void TestViewScript::privateSlotsAreOutOfReach()
{
    QFETCH(QString, signature);
    const QString name = signature.left(signature.indexOf(QLatin1Char('(')));
    QVERIFY(view()->metaObject()->indexOfSlot(signature.toLatin1()) >= 0);
    QCOMPARE(m_page->evaluate(QStringLiteral("typeof vlxView.%1 + ' ' + typeof vlxView['%2']").arg(name, signature)),
             QVariant(QStringLiteral("undefined undefined")));
    QCOMPARE(m_page->evaluate(QStringLiteral("try { vlxView.%1(); 'called' } catch (e) { 'refused' }").arg(name)),
             QVariant(QStringLiteral("refused")));
}

// Each shorter form is an entry of its own that passes the default on.
void TestViewScript::shorterFormsTakeTheirDefaults_data()
{
    QTest::addColumn<bool>("before");
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("after");

    QTest::newRow("no argument sets") << false << "vlxView.setBypassCacheOnNextLoad()" << true;
    QTest::newRow("no argument by signature") << false << "vlxView['setBypassCacheOnNextLoad()']()" << true;
    QTest::newRow("false clears") << true << "vlxView.setBypassCacheOnNextLoad(false)" << false;
    QTest::newRow("true by signature") << false << "vlxView['setBypassCacheOnNextLoad(bool)'](true)" << true;
}

void TestViewScript::shorterFormsTakeTheirDefaults()
{
    QFETCH(bool, before);
    QFETCH(QString, script);
    QFETCH(bool, after);
    view()->setBypassCacheOnNextLoad(before);
    m_page->evaluate(script);
    QCOMPARE(view()->bypassesCacheOnNextLoad(), after);
}

// QtWebKit offers a page every public slot of an object, QObject's included;
// a plain object is destroyed by the page's call, the view is not.
void TestViewScript::pageCannotDeleteTheView()
{
    QPointer<QObject> unguarded = new QObject;
    m_page->expose(QStringLiteral("plain"), unguarded);
    QCOMPARE(m_page->evaluate(QStringLiteral("plain.deleteLater(); 'called'")), QVariant(QStringLiteral("called")));
    dropDeferredDeletions();
    QVERIFY(unguarded.isNull());

    const QString kRefused = QStringLiteral("WARN Deletion of VelmorineLiveView \"WebView\" refused");
    LogCapture log;
    QPointer<VelmorineLiveView> guarded = view();
    for (const char *call : {"vlxView.deleteLater()", "vlxView['deleteLater()']()"}) {
        m_page->evaluate(QLatin1String(call));
        dropDeferredDeletions();
        QVERIFY2(guarded, call);
    }
    QCOMPARE(log.leveledMessages(QStringLiteral("PageDeletionGuard")),
             QStringList({kRefused, kRefused}));

    // Binding it again for the next document keeps one guard.
    m_page->load(kBlankPage);
    log.clear();
    m_page->evaluate(QStringLiteral("vlxView.deleteLater()"));
    dropDeferredDeletions();
    QVERIFY(guarded);
    QCOMPARE(log.leveledMessages(QStringLiteral("PageDeletionGuard")).size(), 1);

    // The client itself still deletes a protected object directly.
    QPointer<QObject> owned = new QObject;
    PageDeletionGuard::protect(owned);
    delete owned.data();
    QVERIFY(owned.isNull());
}

void TestViewScript::debugLogsWithoutSourcePosition()
{
    LogCapture log;
    m_page->evaluate(QStringLiteral("vlxView.debug('page says hello')"));
    QList<LogCapture::Line> records;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.logger == QLatin1String("JavaScript"))
            records << line;
    }
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().level, QStringLiteral("DEBUG"));
    QCOMPARE(records.first().message, QStringLiteral("page says hello"));
    QCOMPARE(records.first().file, QString());
    QCOMPARE(records.first().line, QString());
}

// Only addresses whose scheme is written exactly http or https, with a host,
// reach the desktop; the page reads above 32 as opened.
void TestViewScript::browserURL_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("desktopAnswers");
    QTest::addColumn<bool>("handedOn");
    QTest::addColumn<int>("result");

    QTest::newRow("http") << "http://example.com/page?x=1" << true << true << 42;
    QTest::newRow("https") << "https://example.com/" << true << true << 42;
    QTest::newRow("desktop fails") << "https://example.com/" << false << true << 0;
    QTest::newRow("upper-case scheme") << "HTTP://example.com/" << true << false << 0;
    QTest::newRow("mixed-case scheme") << "Https://example.com/" << true << false << 0;
    QTest::newRow("empty") << "" << true << false << 0;
    QTest::newRow("ftp") << "ftp://example.com/file" << true << false << 0;
    QTest::newRow("file") << "file:///etc/passwd" << true << false << 0;
    QTest::newRow("starts with http, a file") << "httpx.sh" << true << false << 0;
    QTest::newRow("starts with http, another scheme") << "http-x:run" << true << false << 0;
    QTest::newRow("http without host") << "http:///etc/passwd" << true << false << 0;
    QTest::newRow("http without slashes") << "http:example.com" << true << false << 0;
    QTest::newRow("leading blank") << " http://example.com/" << true << false << 0;
    QTest::newRow("not a valid address") << "http://exa mple.com/" << true << false << 0;
}

void TestViewScript::browserURL()
{
    QFETCH(QString, url);
    QFETCH(bool, desktopAnswers);
    QFETCH(bool, handedOn);
    QFETCH(int, result);
    m_desktopAnswers = desktopAnswers;
    QCOMPARE(m_page->evaluate(QStringLiteral("vlxView.browserURL('%1')").arg(url)).toInt(), result);
    QCOMPARE(m_opened, handedOn ? QList<QUrl>{QUrl(url)} : QList<QUrl>{});
}

// The chooser from the page: owned by the main window only when modal, with
// neither a start nor a root folder, the chosen path with "/" kept as it is.
void TestViewScript::openFileDialog_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("owned");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("title");

    QTest::newRow("short form is modal") << "vlxView.openFileDialog('Pick')" << true << "a/b" << "Pick";
    QTest::newRow("modal") << "vlxView.openFileDialog('Pick', true)" << true << "with space" << "Pick";
    QTest::newRow("not modal") << "vlxView.openFileDialog('Pick', false)" << false << "a" << "Pick";
    QTest::newRow("cancel") << "vlxView.openFileDialog('Pick')" << true << "" << "Pick";
    QTest::newRow("cancel, not modal") << "vlxView.openFileDialog('Pick', false)" << false << "" << "Pick";
    QTest::newRow("backslash is a name") << "vlxView['openFileDialog(QString)']('Pick')" << true << "back\\slash"
                                         << "Pick";
    QTest::newRow("long title") << "vlxView.openFileDialog(new Array(301).join('T'))" << true << "a"
                                << QString(300, QLatin1Char('T'));
}

void TestViewScript::openFileDialog()
{
    QFETCH(QString, script);
    QFETCH(bool, owned);
    QFETCH(QString, typed);
    QFETCH(QString, title);
    LogCapture log;
    FileDialogDriver driver([&](QFileDialog &dialog) {
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(dialog.parentWidget(), owned ? static_cast<QWidget *>(m_window.get()) : nullptr);
        QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog.fileMode(), QFileDialog::Directory);
        if (typed.isEmpty())
            dialog.reject();
        else
            FileDialogDriver::choose(dialog, full(typed));
    });
    const QVariant chosen = m_page->evaluate(script);
    QVERIFY(driver.driven());
    const QString expected = typed.isEmpty() ? QString() : full(typed);
    QCOMPARE(chosen.toString(), expected);
    QCOMPARE(log.leveledMessages(kViewLogger),
             (QStringList{QStringLiteral("TRACE openFileDialog"),
                          QStringLiteral("TRACE openFileDialog done ") + expected}));
}

// Qt's folder dialog, owned by the main window, in the given start folder.
void TestViewScript::dirSelectDialogue_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("typed");

    QTest::newRow("chosen") << "a" << "a/b";
    QTest::newRow("cancel") << "a/b" << "";
}

void TestViewScript::dirSelectDialogue()
{
    QFETCH(QString, start);
    QFETCH(QString, typed);
    LogCapture log;
    FileDialogDriver driver([&](QFileDialog &dialog) {
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Where to"));
        QCOMPARE(dialog.parentWidget(), static_cast<QWidget *>(m_window.get()));
        QCOMPARE(dialog.directory().absolutePath(), full(start));
        QVERIFY(dialog.testOption(QFileDialog::ShowDirsOnly));
        QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
        if (typed.isEmpty())
            dialog.reject();
        else
            FileDialogDriver::choose(dialog, full(typed));
    });
    const QVariant chosen =
        m_page->evaluate(QStringLiteral("vlxView.dirSelectDialogue('Where to', '%1')").arg(full(start)));
    QVERIFY(driver.driven());
    QCOMPARE(chosen.toString(), typed.isEmpty() ? QString() : full(typed));
    QCOMPARE(log.leveledMessages(kViewLogger), QStringList{QStringLiteral("TRACE dirSelectDialogue")});
}

QTEST_MAIN(TestViewScript)
#include "tst_viewscript.moc"
