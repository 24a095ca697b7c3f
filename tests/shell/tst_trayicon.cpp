/*
 * Checks the main window's tray icon, its menu and balloons, and the progress the window passes to
 * the taskbar. Scripted downloads are filed in the DownloadRepository singleton, whose contents
 * decide what the pause/resume entry says and does. Balloons reach a sink installed once for the
 * run, which collects them as text in m_balloons. After each test or data row, cleanup empties the
 * repository and that list, since both outlive the window a test creates. The taskbar tests need
 * no downloads; they put a TaskbarRecorder in place before the window asks for its taskbar list.
 */
#include "download/DownloadRepository.h"
#include "settings/ClientStartup.h"
#include "shell/ClientResources.h"
#include "shell/VelmorineLive.h"
#include "support/logs/LogCapture.h"
#include "support/download/ScriptedDownload.h"
#include "support/translation/ShippedTranslator.h"
#include "support/desktop/TaskbarRecorder.h"

#include <QAction>
#include <QMenu>
#include <QtTest>

#include <memory>

// Needed to carry the enum in a test data column, which stores its values as QVariant. It has to
// stand outside any namespace.
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

namespace {

const QString kLogger = QStringLiteral("VelmorineLive");

DownloadRepository &repository()
{
    return *DownloadRepository::instance();
}

// A filed download in the named state ("downloading", "downloaded", ...),
// answering its own pause and resume at once. "paused" is reached the way the
// page pauses one, so that the download holds a reason of its own.
ScriptedDownload *filedDownload(const QString &identifier, const QString &state)
{
    // The repository keeps the download, and the returned pointer is just for looking at it. On a
    // null return the download is still filed, and cleanup deletes it.
    auto *download = repository().createDownload<ScriptedDownload>(
        QStringLiteral("http://127.0.0.1/") + identifier, identifier);
    // Each script answers within the call, so a pause or resume is complete when it returns and no
    // test has to wait for it.
    download->onTryPause = [download] { emit download->downloadPaused(); };
    download->onTryResume = [download] { emit download->downloadResumed(); };
    if (!waitUntilStarted(*download))
        return nullptr;
    if (state == QLatin1String("paused")) {
        // A download has to be running before it can be paused, so it passes through "downloading"
        // first. Its reason "FrontEnd" differs from the "TrayMenu" the tray gives, and the resume
        // rows show that the tray resumes it all the same.
        download->moveTo(QStringLiteral("downloading"));
        download->pause(QStringLiteral("FrontEnd"));
    } else {
        download->moveTo(state);
    }
    // Checking the state that was reached makes a wrong setup fail in the caller's QVERIFY, not
    // later as a puzzling result.
    return download->currentState() == state ? download : nullptr;
}

QString iconName(QSystemTrayIcon::MessageIcon icon)
{
    // Indexed by the enum's value, so the order must stay that of QSystemTrayIcon::MessageIcon,
    // from NoIcon at 0 to Critical at 3.
    static const char *const names[] = {"NoIcon", "Information", "Warning", "Critical"};
    return QLatin1String(names[icon]);
}

} // namespace

class TestTrayIcon : public QObject
{
    Q_OBJECT

private:
    // A window with its tray and nothing else of init.
    std::unique_ptr<VelmorineLive> trayWindow()
    {
        // The window stays hidden and has no taskbar list yet; the activation test relies on both.
        auto window = std::make_unique<VelmorineLive>();
        window->createTrayIcon();
        return window;
    }

    std::unique_ptr<ShippedTranslator> m_translator;
    // One entry for each balloon, in the order they came, as "icon timeout title / text".
    QStringList m_balloons;

private slots:
    void initTestCase()
    {
        ClientResources::registerAll();
        ClientStartup::applyIdentity();
        m_translator = std::make_unique<ShippedTranslator>(QStringLiteral("GBR_eng"));
        // The sink is static and the lambda holds this object, so cleanupTestCase has to take it
        // out before the object goes.
        VelmorineLive::setTrayMessageSink(
            [this](const QString &title, const QString &msg, QSystemTrayIcon::MessageIcon icon, int timeout) {
                // Title and text are filled in by one call, so a percent sign followed by a digit
                // in the title is not mistaken for a place marker.
                m_balloons.append(QStringLiteral("%1 %2 %3 / %4").arg(iconName(icon)).arg(timeout).arg(title, msg));
            });
    }

    void cleanupTestCase()
    {
        VelmorineLive::setTrayMessageSink(nullptr);
        m_translator.reset();
    }

    void cleanup()
    {
        // The repository hands a removed download back to the caller, who must delete it. The list
        // shrinks on each pass, so index 0 is always the next one.
        while (repository().count() > 0)
            delete repository().remove(repository().downloadAt(0)->getIdentifier());
        // Shows that no scripted download is left alive outside the repository either.
        QCOMPARE(ScriptedDownload::alive(), 0);
        m_balloons.clear();
    }

    void menu()
    {
        LogCapture log;
        std::unique_ptr<VelmorineLive> window = trayWindow();
        QSystemTrayIcon *icon = window->trayIcon;
        QCOMPARE(icon->parent(), window.get());
        QVERIFY(icon->isVisible());
        QVERIFY(!icon->icon().isNull());
        QCOMPARE(icon->toolTip(), QStringLiteral("Velmorine Live"));
        QCOMPARE(icon->contextMenu(), window->trayMenu);
        QCOMPARE(window->trayMenu->parent(), window.get());

        QStringList entries;
        for (QAction *action : window->trayMenu->actions())
            entries.append(action->isSeparator() ? QStringLiteral("--") : action->text());
        // Separators are written as "--", so one comparison covers the texts, their order and the
        // grouping.
        QCOMPARE(entries, (QStringList{"Pause downloads", "--", "Restore", "Minimise", "--", "Quit"}));
        QCOMPARE(window->trayMenu->actions().constFirst(), window->pauseResumeAction);
        for (QAction *action : {window->pauseResumeAction, window->restoreAction, window->minimizeAction,
                                window->quitAction})
            QCOMPARE(action->parent(), window.get());
        // Nothing is filed, yet the entry is enabled: creating the menu does not look at the
        // downloads, opening it does.
        QVERIFY(window->pauseResumeAction->isEnabled());
        QCOMPARE(log.leveledMessages(kLogger),
                 (QStringList{"TRACE TranslatePauseMenu", "TRACE done TranslatePauseMenu"}));
    }

    // Only the menu's opening refreshes the entry; only a click on the icon
    // restores the window.
    void activation_data()
    {
        // No download is filed in these rows, so a refresh can be told by the entry becoming
        // disabled.
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<bool>("refreshes");
        QTest::addColumn<bool>("restores");
        QTest::newRow("context") << QSystemTrayIcon::Context << true << false;
        QTest::newRow("trigger") << QSystemTrayIcon::Trigger << false << true;
        QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << false << false;
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << false << false;
        QTest::newRow("unknown") << QSystemTrayIcon::Unknown << false << false;
    }

    void activation()
    {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(bool, refreshes);
        QFETCH(bool, restores);
        std::unique_ptr<VelmorineLive> window = trayWindow();
        LogCapture log;
        // Emits the icon's own signal in place of the desktop, so the window's connection to it is
        // tested as well.
        emit window->trayIcon->activated(reason);
        QCOMPARE(window->pauseResumeAction->isEnabled(), !refreshes);
        QCOMPARE(window->isVisible(), restores);
        QStringList expected{"DEBUG trayActivated"};
        // The line break at the end is part of the logged message and has to be matched.
        if (refreshes)
            expected << "DEBUG trayMenuActivated menu" << "DEBUG Not showing pause/resume downloads\n";
        // trayWindow did not create the taskbar list, so it is created when the click brings the
        // window up, and that leaves this line.
        if (restores)
            expected << "INFO Creating ITaskbarList";
        QCOMPARE(log.leveledMessages(kLogger), expected);
    }

    void refresh_data()
    {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("line");
        // One running download is enough for the entry to offer a pause, whatever the others do.
        QTest::newRow("one running of two") << QStringList{"downloading", "paused"} << "Pause downloads" << true
                                            << "Showing pause downloads\n";
        QTest::newRow("paused only") << QStringList{"paused"} << "Resume downloads" << true
                                     << "Showing resume downloads\n";
        // The entry is enabled as soon as something is filed. A finished download is not running,
        // so the entry offers to resume, although the "resume none" row of toggle shows that
        // nothing comes of it.
        QTest::newRow("finished only") << QStringList{"downloaded"} << "Resume downloads" << true
                                       << "Showing resume downloads\n";
        // With nothing filed the entry is disabled and its text is left alone, hence the expected
        // "earlier".
        QTest::newRow("none, text kept") << QStringList{} << "earlier" << false
                                         << "Not showing pause/resume downloads\n";
    }

    void refresh()
    {
        QFETCH(QStringList, states);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QFETCH(QString, line);
        for (int i = 0; i < states.size(); ++i)
            QVERIFY(filedDownload(QStringLiteral("game%1").arg(i), states.at(i)));
        std::unique_ptr<VelmorineLive> window = trayWindow();
        window->pauseResumeAction->setText(QStringLiteral("earlier"));
        // Text and enabled state start out different from what a refresh should write, so a
        // refresh that does nothing cannot pass. The empty row is the exception for the text,
        // which must survive there.
        window->pauseResumeAction->setEnabled(!enabled);
        LogCapture log;
        emit window->trayIcon->activated(QSystemTrayIcon::Context);
        QCOMPARE(window->pauseResumeAction->text(), text);
        QCOMPARE(window->pauseResumeAction->isEnabled(), enabled);
        QVERIFY(log.contains(QStringLiteral("DEBUG"), line));
    }

    // The entry pauses what runs, else resumes every paused download; the
    // balloon tells how that went.
    void toggle_data()
    {
        // Each row gives the states before and after, the entry's text, the balloon, and the log,
        // which shows how far the method went.
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("balloon");
        QTest::addColumn<QStringList>("lines");
        // The method stops after counting 0 downloads: no balloon, and the entry keeps its text.
        QTest::newRow("nothing filed") << QStringList{} << QStringList{} << "earlier" << ""
                                       << QStringList{"TRACE counting downloads", "DEBUG counted 0 downloads"};
        // Only the running download is paused; the finished one stays as it is. The entry then
        // offers the opposite action.
        QTest::newRow("pause")
            << QStringList{"downloading", "downloaded"} << QStringList{"paused", "downloaded"} << "Resume downloads"
            << "Information 10000 Paused / All downloads are now paused."
            << QStringList{"TRACE counting downloads", "DEBUG counted 2 downloads", "TRACE counting running downloads",
                           "DEBUG counted 1 running downloads", "INFO Pausing all downloads"};
        // Nothing runs, so it tries to resume. None of the 1 filed downloads is paused, so 0 are
        // resumed, the balloon is Critical and the entry keeps its text.
        QTest::newRow("resume none")
            << QStringList{"downloaded"} << QStringList{"downloaded"} << "earlier"
            << "Critical 10000 Resume failed / No download could be resumed."
            << QStringList{"TRACE counting downloads", "DEBUG counted 1 downloads", "TRACE counting running downloads",
                           "DEBUG counted 0 running downloads", "INFO Resuming all downloads",
                           "DEBUG Resumed all 0 downloads"};
        QTest::newRow("resume all") << QStringList{"paused", "paused", "paused"}
                                    << QStringList{"downloading", "downloading", "downloading"} << "Pause downloads"
                                    << "Information 10000 Resumed / All 3 downloads were resumed."
                                    << QStringList{"TRACE counting downloads", "DEBUG counted 3 downloads",
                                                   "TRACE counting running downloads",
                                                   "DEBUG counted 0 running downloads", "INFO Resuming all downloads",
                                                   "DEBUG Resumed all 3 downloads"};
        // The balloon counts against the filed downloads: the failed one is among the 3 but cannot
        // be resumed, which gives 2 of 3 and a Warning. The log line counts the resumed ones, so
        // it says "all 2" here.
        QTest::newRow("resume some") << QStringList{"paused", "failed", "paused"}
                                     << QStringList{"downloading", "failed", "downloading"} << "Pause downloads"
                                     << "Warning 10000 Resumed / 2 of 3 downloads were resumed."
                                     << QStringList{"TRACE counting downloads", "DEBUG counted 3 downloads",
                                                    "TRACE counting running downloads",
                                                    "DEBUG counted 0 running downloads",
                                                    "INFO Resuming all downloads", "DEBUG Resumed all 2 downloads"};
    }

    void toggle()
    {
        QFETCH(QStringList, states);
        QFETCH(QStringList, after);
        QFETCH(QString, entry);
        QFETCH(QString, balloon);
        QFETCH(QStringList, lines);
        QList<ScriptedDownload *> downloads;
        for (int i = 0; i < states.size(); ++i) {
            // The index gives each download an identifier of its own, "game0", "game1" and so on,
            // which cleanup later uses to remove them.
            downloads.append(filedDownload(QStringLiteral("game%1").arg(i), states.at(i)));
            QVERIFY(downloads.constLast());
        }
        std::unique_ptr<VelmorineLive> window = trayWindow();
        // A marker text tells an entry that was left alone from one that was rewritten.
        window->pauseResumeAction->setText(QStringLiteral("earlier"));
        LogCapture log;
        // trigger runs the connected slot before it returns, and the downloads answer at once, so
        // the states can be read straight away.
        window->pauseResumeAction->trigger();

        QStringList reached;
        for (ScriptedDownload *download : qAsConst(downloads))
            reached.append(download->currentState());
        QCOMPARE(reached, after);
        for (int i = 0; i < states.size(); ++i) {
            // Downloads that ran before the click must name the tray as the reason for their
            // pause. In the other rows there is nothing to check here.
            if (states.at(i) == QLatin1String("downloading"))
                QCOMPARE(downloads.at(i)->getPauseReason(), QStringLiteral("TrayMenu"));
        }
        QCOMPARE(window->pauseResumeAction->text(), entry);
        QVERIFY(window->pauseResumeAction->isEnabled());
        QCOMPARE(m_balloons, balloon.isEmpty() ? QStringList() : QStringList{balloon});
        QCOMPARE(log.leveledMessages(kLogger), lines);
        for (const LogCapture::Line &line : log.lines()) {
            // Every line the window logs must come from toggleDownloads itself, including while
            // the entry's text changes.
            if (line.logger == kLogger)
                QCOMPARE(line.context, QStringLiteral("toggleDownloads"));
        }
    }

    void balloonDefaults()
    {
        std::unique_ptr<VelmorineLive> window = trayWindow();
        // Called by name with two arguments, the balloon gets the defaults, Information and 5000
        // ms. The second call gives all four, and its values must come through unchanged.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "showTrayMessage", Q_ARG(QString, "Title"),
                                          Q_ARG(QString, "Text")));
        window->showTrayMessage(QStringLiteral("Late"), QStringLiteral("Late text"), QSystemTrayIcon::Warning, 20);
        QCOMPARE(m_balloons, (QStringList{"Information 5000 Title / Text", "Warning 20 Late / Late text"}));
    }

    void taskbarCreatedOnce()
    {
        TaskbarRecorder recorder;
        VelmorineLive window;
        LogCapture log;
        window.createTaskbarList();
        // The second call finds the list already there, so it makes no request and logs nothing.
        window.createTaskbarList();
        QCOMPARE(recorder.requests(), 1);
        QCOMPARE(log.leveledMessages(kLogger), QStringList{"INFO Creating ITaskbarList"});
        window.applyTaskbarProgress(2, 1, 2);
        QCOMPARE(recorder.calls(), (QStringList{"state 2", "value 1 2"}));
        // The recorder notes a window for each call, here one for the state and one for the value,
        // and both must be this window.
        QCOMPARE(recorder.windows(), (QList<const QWidget *>{&window, &window}));
    }

    void taskbarCreationFailsAndIsTriedAgain()
    {
        TaskbarRecorder recorder;
        // A failed creation is logged and leaves the window without a list, so progress set
        // meanwhile goes nowhere. The failure is not remembered: the next createTaskbarList asks
        // again, which makes 2 requests. The earlier progress is not sent later, so it has to be
        // set anew.
        recorder.setFailing(true);
        VelmorineLive window;
        LogCapture log;
        window.createTaskbarList();
        QCOMPARE(log.leveledMessages(kLogger),
                 (QStringList{"INFO Creating ITaskbarList", "ERROR Creation of ITaskbarList failed"}));
        window.setGlobalProgress(QStringLiteral("normal"), 1, 2);
        QVERIFY(recorder.calls().isEmpty());

        recorder.setFailing(false);
        window.createTaskbarList();
        QCOMPARE(recorder.requests(), 2);
        window.setGlobalProgress(QStringLiteral("normal"), 1, 2);
        QCOMPARE(recorder.calls(), (QStringList{"state 2", "value 1 2"}));
    }

    // A page's call: the state by name, a value only where it fits.
    void taskbarStates_data()
    {
        // The state name is matched regardless of case, and an unknown one becomes 0. A value
        // follows only when current lies between 0 and total: 5 of 10 is sent, while 11 of 10 and
        // -1 of 4 leave the state alone.
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("total");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("upper case") << "NORMAL" << 5 << 10 << QStringList{"state 2", "value 5 10"};
        // -1 for both numbers tells taskbarStates to leave the two arguments out of the call.
        QTest::newRow("state alone") << "normal" << -1 << -1 << QStringList{"state 2"};
        QTest::newRow("beyond the total") << "error" << 11 << 10 << QStringList{"state 4"};
        // State 0 is sent without a value, even though 1 of 2 would fit.
        QTest::newRow("unknown state") << "stopped" << 1 << 2 << QStringList{"state 0"};
        // 0 of 0 lies within the range, so the value is sent as well.
        QTest::newRow("indeterminate at 0 of 0") << "indeterminate" << 0 << 0
                                                 << QStringList{"state 1", "value 0 0"};
        QTest::newRow("paused, mixed case") << "Paused" << 3 << 4 << QStringList{"state 8", "value 3 4"};
        QTest::newRow("negative current") << "paused" << -1 << 4 << QStringList{"state 8"};
        QTest::newRow("negative total") << "normal" << 0 << -2 << QStringList{"state 2"};
        QTest::newRow("empty state") << "" << 1 << 2 << QStringList{"state 0"};
    }

    void taskbarStates()
    {
        QFETCH(QString, state);
        QFETCH(int, current);
        QFETCH(int, total);
        QFETCH(QStringList, calls);
        TaskbarRecorder recorder;
        VelmorineLive window;
        window.createTaskbarList();
        if (current == -1 && total == -1)
            QVERIFY(QMetaObject::invokeMethod(&window, "setGlobalProgress", Q_ARG(QString, state)));
        else
            QVERIFY(QMetaObject::invokeMethod(&window, "setGlobalProgress", Q_ARG(QString, state),
                                              Q_ARG(int, current), Q_ARG(int, total)));
        QCOMPARE(recorder.calls(), calls);
    }

    void noTaskbarNoProgress()
    {
        TaskbarRecorder recorder;
        VelmorineLive window;
        // Without createTaskbarList, neither way of setting progress sends anything or creates the
        // list on demand, so the recorder sees 0 requests.
        window.setGlobalProgress(QStringLiteral("normal"), 1, 2);
        window.applyTaskbarProgress(2, 1, 2);
        QCOMPARE(recorder.requests(), 0);
        QVERIFY(recorder.calls().isEmpty());
    }
};

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
