/*
 * Checks the strip at the foot of the main window that shows running activities: its widget tree,
 * its text, bar and taskbar output, the label format a page can set, and which widgets count as a
 * click on it. Before each test or data row, init builds a window, a form and a taskbar recorder,
 * and cleanup takes them down again. Activities live in the GlobalStatus singleton, which outlasts
 * the window, so their ids are kept in m_activities until they are removed. A test changes the
 * activities, calls refresh, then reads child widgets by object name and the recorder's list of
 * calls.
 */
#include "Widgets/MainWindowForm.h"
#include "core/GlobalStatus.h"
#include "settings/ClientStartup.h"
#include "shell/ClientResources.h"
#include "shell/VelmorineLive.h"
#include "shell/VelmorineLiveView.h"
#include "support/logs/LogCapture.h"
#include "support/translation/ShippedTranslator.h"
#include "support/desktop/TaskbarRecorder.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// LogCapture filters by this name, so the expected lists hold the view's own lines and not those
// of other loggers.
const QString kLogger = QStringLiteral("VelmorineLiveView");

// What a box layout holds, one entry per item: "stretch", or the widget's
// object name with its alignment.
QStringList layoutItems(const QBoxLayout *layout)
{
    // An item that is not a spacer has to be a widget, because a nested layout would give a null
    // widget() here. The alignment is printed as its integer value: Qt::AlignCenter is 0x84, so a
    // centred processWidget reads "processWidget 132".
    QStringList items;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->spacerItem())
            items.append(QStringLiteral("stretch"));
        else
            items.append(QStringLiteral("%1 %2").arg(item->widget()->objectName()).arg(int(item->alignment())));
    }
    return items;
}

} // namespace

class TestProcessFooter : public QObject
{
    Q_OBJECT

private:
    // Searches the window's whole child tree for an object that has both this name and type T. It
    // gives null when either differs, and most callers use the result unchecked, so a renamed
    // widget crashes the test instead of failing it.
    template<typename T>
    T *footer(const char *name) const
    {
        return m_window->findChild<T *>(QLatin1String(name));
    }

    // The method is looked up by name at run time, so a rename shows up as a failed QVERIFY and
    // not as a build error. The call is direct within one thread, so the widgets are up to date on
    // return. A failure here leaves refresh alone; the calling test runs on and is still marked as
    // failed.
    void refresh() { QVERIFY(QMetaObject::invokeMethod(m_window->webView(), "updateProcessState")); }

    std::unique_ptr<ShippedTranslator> m_translator;
    std::unique_ptr<TaskbarRecorder> m_taskbar;
    std::unique_ptr<VelmorineLive> m_window;
    // Holds plain pointers to widgets that belong to m_window, so they are valid just as long as
    // that window.
    MainWindowForm m_form;
    // Ids still registered with GlobalStatus. A test that removes them itself must empty the list
    // too, or cleanup would remove them a second time.
    QList<qint64> m_activities;

private slots:
    void initTestCase()
    {
        ClientResources::registerAll();
        ClientStartup::applyIdentity();
        // The expected texts, such as "Téléchargement" and "Installation", come from this French
        // translation.
        m_translator = std::make_unique<ShippedTranslator>(QStringLiteral("FRA_fra"));
    }

    void cleanupTestCase() { m_translator.reset(); }

    // A window with the form and the taskbar, and the footer built the way
    // the view's init builds it, after the web view's own layout.
    void init()
    {
        // The recorder has to exist before createTaskbarList runs below, since it stands in for
        // the taskbar that call asks for.
        m_taskbar = std::make_unique<TaskbarRecorder>();
        m_window = std::make_unique<VelmorineLive>();
        // A fresh form drops the pointers into the previous window, which cleanup has already
        // deleted.
        m_form = MainWindowForm();
        m_form.setupUi(m_window.get());
        // This empty layout takes index 0, the web view's place, so the footer is expected at
        // index 1.
        m_form.contentLayout->addLayout(new QVBoxLayout());
        m_window->createTaskbarList();
        VelmorineLiveView *view = m_window->webView();
        // The view gets its window and form by hand here. Both must be set before
        // setupProcessWidget, which puts the footer into the form's content layout and reports a
        // first state to the taskbar.
        view->m_pMainWindow = m_window.get();
        view->m_pForm = &m_form;
        view->setupProcessWidget();
    }

    // A failed QCOMPARE returns from the test at once, so ids are removed here and not just at the
    // end of a test. One left behind would count in the next row's mean. Calling this twice in a
    // row is harmless: the list is then empty and both pointers are null.
    void cleanup()
    {
        for (qint64 id : qAsConst(m_activities))
            GlobalStatus::instance().removeProcess(id);
        m_activities.clear();
        // The window goes before the recorder, the reverse of the order in init, so the recorder
        // is there for as long as the window is.
        m_window.reset();
        m_taskbar.reset();
    }

    void structure()
    {
        // QtTest has already run init by now, with no log capture in place. Tearing down and
        // building again lets the capture see the lines written while the footer is set up.
        cleanup();
        LogCapture log;
        init();
        QCOMPARE(log.leveledMessages(kLogger),
                 (QStringList{"DEBUG Setting progress to 0", "TRACE Initial updateProcessState",
                              "DEBUG updateProcessState", "DEBUG done updateProcessState",
                              "TRACE done Initial updateProcessState"}));
        // With no activity the first update sends state 0 alone, without a value.
        QCOMPARE(m_taskbar->calls(), QStringList{"state 0"});

        QCOMPARE(m_form.contentLayout->count(), 2);
        auto *footerLayout = qobject_cast<QHBoxLayout *>(m_form.contentLayout->itemAt(1)->layout());
        QVERIFY(footerLayout);
        QCOMPARE(footerLayout->contentsMargins(), QMargins());
        QCOMPARE(footerLayout->spacing(), 0);
        QCOMPARE(layoutItems(footerLayout), (QStringList{"footerLeft 0", "footerCenter 0", "footerRight 0"}));
        for (const char *name : {"footerLeft", "footerCenter", "footerRight"}) {
            // The frames sit in a nested layout, and Qt makes them children of the widget that
            // carries the outermost one, hence mainWidget.
            QCOMPARE(footer<QFrame>(name)->parent(), m_form.mainWidget);
            // isHidden reads the widget's own flag. isVisible would be false for any child of a
            // window that is not on screen.
            QVERIFY(!footer<QFrame>(name)->isHidden());
        }

        auto *center = footer<QFrame>("footerCenter");
        auto *centerLayout = qobject_cast<QHBoxLayout *>(center->layout());
        QCOMPARE(centerLayout->contentsMargins(), QMargins());
        QCOMPARE(centerLayout->spacing(), 0);
        // The stretch on either side keeps the process widget in the middle of the centre frame.
        QCOMPARE(layoutItems(centerLayout),
                 (QStringList{"stretch", QStringLiteral("processWidget %1").arg(int(Qt::AlignCenter)), "stretch"}));

        auto *process = footer<QWidget>("processWidget");
        QCOMPARE(process->parent(), center);
        // The strip starts hidden, as no activity is registered yet.
        QVERIFY(process->isHidden());
        QCOMPARE(process->sizePolicy(), QSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
        QCOMPARE(process->cursor().shape(), Qt::PointingHandCursor);
        auto *processLayout = qobject_cast<QHBoxLayout *>(process->layout());
        QCOMPARE(processLayout->contentsMargins(), QMargins());
        QCOMPARE(processLayout->spacing(), 10);
        QCOMPARE(layoutItems(processLayout),
                 (QStringList{"stretch", QStringLiteral("processLabel %1").arg(int(Qt::AlignLeft | Qt::AlignVCenter)),
                              QStringLiteral("processProgressBar %1").arg(int(Qt::AlignCenter)),
                              QStringLiteral("processProgressLabel %1").arg(int(Qt::AlignRight | Qt::AlignVCenter)),
                              "stretch"}));
        for (const char *name : {"processLabel", "processProgressBar", "processProgressLabel"})
            QCOMPARE(footer<QWidget>(name)->parent(), process);
        QCOMPARE(footer<QLabel>("processLabel")->sizePolicy(), QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));
        QCOMPARE(footer<QLabel>("processProgressLabel")->sizePolicy(),
                 QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));

        auto *bar = footer<QProgressBar>("processProgressBar");
        QCOMPARE(bar->sizePolicy(), QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum));
        QCOMPARE(bar->minimum(), 0);
        // The bar counts in hundredths of a percent, so a progress of 0.5 is 5000. The percentage
        // has a label of its own, which is why the bar's text is off.
        QCOMPARE(bar->maximum(), 10000);
        QCOMPARE(bar->value(), 0);
        QVERIFY(!bar->isTextVisible());
    }

    // The mean progress of the activities, shown and mirrored on the taskbar.
    void progress_data()
    {
        // Neither value can be converted to an integer in a defined way, so the rows that use them
        // expect a plain 0 in the bar, the label and the taskbar.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float infinity = std::numeric_limits<float>::infinity();
        QTest::addColumn<QList<float>>("activities");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("percentage");
        QTest::addColumn<QStringList>("taskbar");
        QTest::newRow("half") << QList<float>{0.5f} << "Téléchargement" << 5000 << "50%"
                              << QStringList{"state 2", "value 50 100"};
        // 0.999 is 99.9 percent: the bar shows 9990, while label and taskbar drop the fraction and
        // show 99. Rounding would announce 100 before the activity is done.
        QTest::newRow("cut toward zero") << QList<float>{0.999f} << "Téléchargement" << 9990 << "99%"
                                         << QStringList{"state 2", "value 99 100"};
        // An activity at 0 differs from no activity: the strip is shown and the taskbar gets state
        // 2 with a value, not state 0.
        QTest::newRow("activity at 0") << QList<float>{0.0f} << "Téléchargement" << 0 << "0%"
                                       << QStringList{"state 2", "value 0 100"};
        // (0.25 + 0.75) / 2 is 0.5. With more than one activity the text gives their number.
        QTest::newRow("mean of two") << QList<float>{0.25f, 0.75f} << "2 téléchargements" << 5000 << "50%"
                                     << QStringList{"state 2", "value 50 100"};
        QTest::newRow("not a number") << QList<float>{nan} << "Téléchargement" << 0 << "0%"
                                      << QStringList{"state 2", "value 0 100"};
        QTest::newRow("infinite") << QList<float>{infinity} << "Téléchargement" << 0 << "0%"
                                  << QStringList{"state 2", "value 0 100"};
    }

    void progress()
    {
        QFETCH(QList<float>, activities);
        QFETCH(QString, text);
        QFETCH(int, bar);
        QFETCH(QString, percentage);
        QFETCH(QStringList, taskbar);
        for (float status : activities) {
            m_activities.append(GlobalStatus::instance().addProcess("Download"));
            GlobalStatus::instance().updateStatus(m_activities.constLast(), status);
        }
        // Drops the "state 0" left by init, so the comparison covers what this refresh sends.
        m_taskbar->clear();
        refresh();
        QVERIFY(!footer<QWidget>("processWidget")->isHidden());
        QCOMPARE(footer<QLabel>("processLabel")->text(), text);
        QCOMPARE(footer<QProgressBar>("processProgressBar")->value(), bar);
        QCOMPARE(footer<QLabel>("processProgressLabel")->text(), percentage);
        QCOMPARE(m_taskbar->calls(), taskbar);

        // Once the activities end the strip goes and the taskbar shows nothing.
        for (qint64 id : qAsConst(m_activities))
            GlobalStatus::instance().removeProcess(id);
        m_activities.clear();
        m_taskbar->clear();
        refresh();
        QVERIFY(footer<QWidget>("processWidget")->isHidden());
        QCOMPARE(m_taskbar->calls(), QStringList{"state 0"});
    }

    // The page's forms, each shown at once at the progress that stands.
    void labelFormat_data()
    {
        // Tells labelFormat how many arguments to pass. Columns beyond that number are not used:
        // "blank filled" passes two, so its fill column has no effect and the blanks come from the
        // default.
        QTest::addColumn<int>("arguments");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("fieldWidth");
        QTest::addColumn<QChar>("fill");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero filled") << 3 << "%1 %" << 3 << QChar('0') << "005 %";
        QTest::newRow("blank filled") << 2 << "[%1]" << 4 << QChar() << "[   5]";
        // A negative width pads on the right: the value 5 held to 3 characters with '*' becomes
        // "5**", followed by the format's own "|".
        QTest::newRow("left aligned") << 3 << "%1|" << -3 << QChar('*') << "5**|";
        QTest::newRow("format alone") << 1 << "%1 percent" << 0 << QChar() << "5 percent";
        // The page's width is held to 1024 characters either way.
        QTest::newRow("huge width") << 2 << "%1" << 2000000000 << QChar() << QString(1023, ' ') + '5';
        QTest::newRow("huge width to the left")
            << 3 << "%1" << -2000000000 << QChar('*') << '5' + QString(1023, '*');
    }

    void labelFormat()
    {
        QFETCH(int, arguments);
        QFETCH(QString, format);
        QFETCH(int, fieldWidth);
        QFETCH(QChar, fill);
        QFETCH(QString, expected);
        m_activities.append(GlobalStatus::instance().addProcess("Install"));
        GlobalStatus::instance().updateStatus(m_activities.constLast(), 0.05f);
        refresh();
        // Pins the default format first, so that the text compared further down can come from the
        // new format alone.
        QCOMPARE(footer<QLabel>("processProgressLabel")->text(), QStringLiteral("5%"));

        // Qt's meta-object lists a separate signature for each number of arguments a caller may
        // pass, so the three forms are three lookups and are called one by one.
        VelmorineLiveView *view = m_window->webView();
        if (arguments == 1)
            QVERIFY(QMetaObject::invokeMethod(view, "setProcessProgressLabelFormat", Q_ARG(QString, format)));
        else if (arguments == 2)
            QVERIFY(QMetaObject::invokeMethod(view, "setProcessProgressLabelFormat", Q_ARG(QString, format),
                                              Q_ARG(int, fieldWidth)));
        else
            QVERIFY(QMetaObject::invokeMethod(view, "setProcessProgressLabelFormat", Q_ARG(QString, format),
                                              Q_ARG(int, fieldWidth), Q_ARG(QChar, fill)));
        // There is no refresh after the call, so the label must have been rewritten by the call
        // itself.
        QCOMPARE(footer<QLabel>("processProgressLabel")->text(), expected);
        QCOMPARE(footer<QLabel>("processLabel")->text(), QStringLiteral("Installation"));
    }

    // A click counts on the process widget and on the three widgets inside it. The frames around
    // it, the form and a null widget give no signal.
    void clicks_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("emitted");
        QTest::newRow("process widget") << "processWidget" << 1;
        QTest::newRow("activity text") << "processLabel" << 1;
        QTest::newRow("bar") << "processProgressBar" << 1;
        QTest::newRow("percentage") << "processProgressLabel" << 1;
        QTest::newRow("centre frame") << "footerCenter" << 0;
        QTest::newRow("left frame") << "footerLeft" << 0;
        QTest::newRow("right frame") << "footerRight" << 0;
        QTest::newRow("form") << "mainWidget" << 0;
        QTest::newRow("nothing") << "" << 0;
    }

    void clicks()
    {
        QFETCH(QString, widget);
        QFETCH(int, emitted);
        QWidget *clicked = widget.isEmpty() ? nullptr : m_window->findChild<QWidget *>(widget);
        // A name that finds no widget must fail here. Passed on, it would be a null pointer and
        // look like the "nothing" row.
        QVERIFY(widget.isEmpty() || clicked);
        VelmorineLiveView *view = m_window->webView();
        QSignalSpy spy(view, &VelmorineLiveView::progressBarClicked);
        // The slot is called directly, so this covers which widgets count, not how a mouse event
        // reaches the slot.
        QVERIFY(QMetaObject::invokeMethod(view, "onWidgetClicked", Q_ARG(QWidget *, clicked)));
        QCOMPARE(spy.count(), emitted);
    }

    // The page may reach the view before its footer is built.
    void nothingBeforeTheFooterExists()
    {
        // A window of its own, without the steps init takes: its view has been given no form and
        // no footer. Both calls must return without touching missing widgets, and the click must
        // stay silent.
        VelmorineLive window;
        VelmorineLiveView *view = window.webView();
        QSignalSpy spy(view, &VelmorineLiveView::progressBarClicked);
        view->setProcessProgressLabelFormat(QStringLiteral("%1 %"));
        QVERIFY(QMetaObject::invokeMethod(view, "onWidgetClicked", Q_ARG(QWidget *, &window)));
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_MAIN(TestProcessFooter)
#include "tst_processfooter.moc"
