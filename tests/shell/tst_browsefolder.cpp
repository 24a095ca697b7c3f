/*
 * Tests browseFolder by running its real dialog and acting in it as a user would. Each test hands
 * browseDriven a function that checks the open dialog and then accepts, rejects or types a choice;
 * the returned path is compared once the dialog has closed. All of them share one folder tree,
 * built once under a temporary folder, and the data rows name paths relative to it. An empty
 * expected result stands for a dialog that ended without a choice.
 */
#include "shell/BrowseFolderHelper.h"

#include "support/desktop/FileDialogDriver.h"
#include "support/logs/LogCapture.h"

#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

constexpr int kWaitMs = 15000;

// Runs browseFolder and, once its dialog shows, drives it as a user would.
QString browseDriven(const FileDialogDriver::Drive &drive, const QString &title, QWidget *parent,
                     const QString &startFolder, const QString &rootFolder, bool *driven)
{
    // Must exist before browseFolder is called, because that call returns only when the dialog is
    // done. Whether the function ran is read afterwards.
    FileDialogDriver driver(drive);
    const QString chosen = browseFolder(title, parent, startFolder, rootFolder);
    *driven = driver.driven();
    return chosen;
}

// Resolves links, since the tests compare paths as text and the temporary folder may itself be
// reached through a link. A path that does not exist gives an empty string.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

class TestBrowseFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plainDialog_data();
    void plainDialog();
    void startFolder_data();
    void startFolder();
    void startFolderSelectedOnlyOnce();
    void rootFolderConfines_data();
    void rootFolderConfines();

private:
    QTemporaryDir m_dir;
    QString m_base;
};

void TestBrowseFolder::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_base = canonical(m_dir.path());
    for (const char *folder : {"a/b/c", "root/inner/deeper", "outside", "with space/x"})
        QVERIFY(QDir(m_base).mkpath(QString::fromLatin1(folder)));
    // Inside the root by its name but outside by its target; the last row of
    // rootFolderConfines_data tries to choose it.
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), m_base + QStringLiteral("/root/link")));
    QFile file(m_base + QStringLiteral("/a/file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// The way the page's folder chooser calls it: a title and perhaps an owner.
void TestBrowseFolder::plainDialog_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("withOwner");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");

    // An empty typed path makes the test reject the dialog; otherwise it is chosen below the base
    // folder.
    QTest::newRow("cancel") << "Choose" << false << QString() << QString();
    QTest::newRow("cancel with an owner") << "Choose" << true << QString() << QString();
    QTest::newRow("chosen") << "Choose" << false << "a/b" << "a/b";
    QTest::newRow("chosen with an owner") << "Choose" << true << "with space/x" << "with space/x";
    // The title must come through uncut, both on the dialog and in the log.
    QTest::newRow("long title") << QString(300, QLatin1Char('T')) << false << "a" << "a";
}

void TestBrowseFolder::plainDialog()
{
    QFETCH(QString, title);
    QFETCH(bool, withOwner);
    QFETCH(QString, typed);
    QFETCH(QString, result);
    QWidget owner;
    if (withOwner)
        owner.show();
    LogCapture log;
    bool driven = false;
    const QString chosen = browseDriven(
        [&](QFileDialog &dialog) {
            QCOMPARE(dialog.windowTitle(), title);
            QCOMPARE(dialog.parentWidget(), withOwner ? &owner : nullptr);
            // With an owner the dialog blocks the owner's window; without one it has to block the
            // whole application.
            QCOMPARE(dialog.windowModality(), withOwner ? Qt::WindowModal : Qt::ApplicationModal);
            // The driver and the tests work on the dialog's own widgets, which a native dialog
            // would not have.
            QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
            QVERIFY(dialog.testOption(QFileDialog::ShowDirsOnly));
            QCOMPARE(dialog.fileMode(), QFileDialog::Directory);
            if (typed.isEmpty())
                dialog.reject();
            else
                FileDialogDriver::choose(dialog, m_base + QLatin1Char('/') + typed);
        },
        title, withOwner ? &owner : nullptr, QString(), QString(), &driven);
    // A dialog that never showed would also give an empty path, so the cancel rows prove nothing
    // without this check.
    QVERIFY(driven);
    QCOMPARE(chosen, result.isEmpty() ? QString() : m_base + QLatin1Char('/') + result);
    QCOMPARE(log.leveledMessages(QStringLiteral("BrowseFolderHelper")),
             (QStringList{QStringLiteral("TRACE browseFolder"), QStringLiteral("TRACE sTitle XXXX: ") + title}));
}

// Where the dialog opens and what it offers to choose at once; with a root
// folder, a start folder counts only inside it.
void TestBrowseFolder::startFolder_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("opensIn");
    QTest::addColumn<QString>("offered");

    QTest::newRow("below a parent") << "a/b" << "" << "a" << "a/b";
    QTest::newRow("deeper") << "a/b/c" << "" << "a/b" << "a/b/c";
    QTest::newRow("trailing separator") << "a/b/" << "" << "a" << "a/b";
    QTest::newRow("doubled separators") << "a//b" << "" << "a" << "a/b";
    // What does not exist cannot be offered, so the dialog opens in the existing parent and offers
    // that.
    QTest::newRow("missing start folder") << "a/missing" << "" << "a" << "a";
    QTest::newRow("under the root") << "root/inner/deeper" << "root" << "root/inner" << "root/inner/deeper";
    QTest::newRow("just below the root") << "root/inner" << "root" << "root" << "root/inner";
    // The root is not opened from its parent, as other start folders are, because the parent lies
    // outside it.
    QTest::newRow("the root itself") << "root" << "root" << "root" << "root";
    QTest::newRow("outside the root") << "a/b" << "root" << "root" << "root";
}

void TestBrowseFolder::startFolder()
{
    QFETCH(QString, start);
    QFETCH(QString, root);
    QFETCH(QString, opensIn);
    QFETCH(QString, offered);
    // An empty name would give the base folder with a slash, so a row without a root passes
    // QString() instead.
    const auto full = [this](const QString &relative) { return m_base + QLatin1Char('/') + relative; };
    QString openedIn;
    bool driven = false;
    const QString chosen = browseDriven(
        [&](QFileDialog &dialog) {
            openedIn = dialog.directory().absolutePath();
            // Accepting without touching anything returns what the dialog offered. accept() is
            // protected in QFileDialog but public in QDialog; being virtual, it still runs the
            // file dialog's version.
            static_cast<QDialog &>(dialog).accept();
        },
        QStringLiteral("Start"), nullptr, full(start), root.isEmpty() ? QString() : full(root), &driven);
    QVERIFY(driven);
    QCOMPARE(openedIn, full(opensIn));
    QCOMPARE(chosen, full(offered));
}

// The user's own choice after the start stands.
void TestBrowseFolder::startFolderSelectedOnlyOnce()
{
    bool driven = false;
    const QString chosen = browseDriven(
        [&](QFileDialog &dialog) {
            QCOMPARE(dialog.selectedFiles(), QStringList{m_base + QStringLiteral("/a/b")});
            // The user opens the offered folder and picks one inside it.
            dialog.setDirectory(m_base + QStringLiteral("/a/b"));
            // Handles events until the dialog has moved, because the "c" chosen next is relative
            // to the folder shown. If the start folder were selected a second time on this move,
            // the result would be a/b and not a/b/c.
            QTRY_COMPARE_WITH_TIMEOUT(dialog.directory().absolutePath(), m_base + QStringLiteral("/a/b"), kWaitMs);
            FileDialogDriver::choose(dialog, QStringLiteral("c"));
        },
        QStringLiteral("Start"), nullptr, m_base + QStringLiteral("/a/b"), QString(), &driven);
    QVERIFY(driven);
    QCOMPARE(chosen, m_base + QStringLiteral("/a/b/c"));
}

// The root folder and what lies under it are all the dialog offers; what
// lies elsewhere cannot be reached or chosen.
void TestBrowseFolder::rootFolderConfines_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");

    // Typing nothing accepts the root; the rows with an empty result expect the dialog to refuse
    // the choice and stay open.
    QTest::newRow("root itself") << "" << "root";
    QTest::newRow("under the root") << "inner/deeper" << "root/inner/deeper";
    QTest::newRow("typed outside") << "../outside" << "";
    QTest::newRow("absolute outside") << "/tmp" << "";
    QTest::newRow("link leading outside") << "link" << "";
}

void TestBrowseFolder::rootFolderConfines()
{
    QFETCH(QString, typed);
    QFETCH(QString, result);
    const QString root = m_base + QStringLiteral("/root");
    bool driven = false;
    bool refused = false;
    const QString chosen = browseDriven(
        [&](QFileDialog &dialog) {
            QCOMPARE(dialog.directory().absolutePath(), root);
            // The sidebar would otherwise offer shortcuts, such as the home folder, that lead out
            // of the root.
            QCOMPARE(dialog.sidebarUrls(), QList<QUrl>{QUrl::fromLocalFile(root)});
            // Up from the root leads back to it.
            auto *up = dialog.findChild<QToolButton *>(QStringLiteral("toParentButton"));
            QVERIFY(up);
            up->click();
            QCOMPARE(dialog.directory().absolutePath(), root);
            FileDialogDriver::choose(dialog, typed);
            // An accepted choice closes the dialog, so one still visible has refused it. It must
            // then be rejected here, or browseFolder would not return.
            if (dialog.isVisible()) {
                refused = true;
                QCOMPARE(dialog.directory().absolutePath(), root);
                dialog.reject();
            }
        },
        QStringLiteral("Root"), nullptr, QString(), root, &driven);
    QVERIFY(driven);
    // Tells a refusal from an outside path that was accepted and then dropped, since both would
    // give an empty result.
    QCOMPARE(refused, result.isEmpty());
    QCOMPARE(chosen, result.isEmpty() ? QString() : m_base + QLatin1Char('/') + result);
}

QTEST_MAIN(TestBrowseFolder)
#include "tst_browsefolder.moc"
