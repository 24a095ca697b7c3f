/*
 * Drives the client's look from its source files to the pixels on screen. Font tests put files
 * under a temporary working folder, call loadFonts there and check its count, its log line or the
 * font database. Skin tests set the layout direction, call loadSkin and compare the application's
 * style sheet, the log or the drawn window with the compiled-in resources. The resources have to
 * be registered and the working folder set before the first test. Layout direction and style sheet
 * belong to the whole application, so they are reset before each test.
 */
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "shell/Appearance.h"
#include "shell/ClientResources.h"
#include "support/logs/LogCapture.h"
#include "support/shell/TestMainWindow.h"
#include "utils/NamedLogger.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The tests filter the captured log by this same name, so the two must change together.
Logging::NamedLogger windowLogger("VelmorineLive");

const QString kSystemFont = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
// This colour and the next are expected in the frame's pixels in skinnedWindow; a change of the
// skin's frame colours has to be repeated here.
const QColor kBackground(0x00, 0x0d, 0x16);
const QColor kBorder(0x24, 0x52, 0x69);

// A path that cannot be opened gives an empty array, just like an empty file, so
// sheetsDifferOnlyByTheMirroredRules checks for content before it compares.
QByteArray resource(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile creates a file but not the folders above it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// What the widget shows on a background of a colour no skin uses.
QImage shown(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    // Without DrawWindowBackground the magenta stays wherever the widget paints nothing, so a
    // transparent or misplaced picture shows up in the comparison.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The skin image drawn at a point of the same background.
QImage expected(const QSize &size, const QString &resourceImage, const QPoint &at)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    QPainter painter(&image);
    // Transparent pixels leave the magenta as it is, which matches what shown() gives for the same
    // picture.
    painter.drawImage(at, QImage(resourceImage));
    return image;
}

} // namespace

class TestAppearance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ClientResources::registerAll();
        ClientStartup::applyIdentity();
        // When a check fails here, Qt Test runs none of the tests, so they can rely on the folder.
        QVERIFY(m_workingDir.isValid());
        Settings::instance()->setWorkingDir(m_workingDir.path());
    }

    // Runs before every test and every data row. Font files left by an earlier test would
    // otherwise add to the next count.
    void init()
    {
        QDir(m_workingDir.path() + QStringLiteral("/resources")).removeRecursively();
        QApplication::setLayoutDirection(Qt::LeftToRight);
        qApp->setStyleSheet(QString());
    }

    // Every "*.ttf" file under the folder and its subfolders counts, also
    // one the font database refuses; as on Windows, case does not matter.
    void fontsAreCountedByName()
    {
        const QString fonts = m_workingDir.path() + QStringLiteral("/resources/fonts");
        writeFile(fonts + QStringLiteral("/broken.ttf"), "no font at all");
        writeFile(fonts + QStringLiteral("/deeper/down/empty.ttf"), QByteArray());
        writeFile(fonts + QStringLiteral("/upper.TTF"), "no font either");
        writeFile(fonts + QStringLiteral("/notes.ttf.txt"), "not taken");
        QVERIFY(QDir().mkpath(fonts + QStringLiteral("/folder.ttf")));

        LogCapture capture;
        // The three are broken.ttf, empty.ttf and upper.TTF. The name notes.ttf.txt has the wrong
        // ending, and folder.ttf is a folder.
        QCOMPARE(Appearance::loadFonts(windowLogger.logger()), 3);
        QCOMPARE(capture.leveledMessages(QStringLiteral("VelmorineLive")),
                 QStringList{QStringLiteral("INFO Added 3 fonts to the internal font database.")});
    }

    void missingFontsFolderCountsNothing()
    {
        // init() has removed the whole resources folder, so loadFonts finds no folder at all, and
        // still logs its line.
        LogCapture capture;
        QCOMPARE(Appearance::loadFonts(windowLogger.logger()), 0);
        QVERIFY(capture.contains(QStringLiteral("INFO"),
                                 QStringLiteral("Added 0 fonts to the internal font database.")));
    }

    void fontReachesTheApplication()
    {
        if (!QFile::exists(kSystemFont))
            QSKIP("no TrueType font on this machine to copy");
        const QString copy = m_workingDir.path() + QStringLiteral("/resources/fonts/sub/face.ttf");
        QDir().mkpath(QFileInfo(copy).absolutePath());
        QVERIFY(QFile::copy(kSystemFont, copy));

        QCOMPARE(Appearance::loadFonts(windowLogger.logger()), 1);
        QStringList added;
        // The test does not learn which id the font got. An id not in use gives an empty list, so
        // trying more ids than there are fonts does no harm.
        for (int id = 0; id < 16; ++id)
            added += QFontDatabase::applicationFontFamilies(id);
        QVERIFY2(added.contains(QStringLiteral("DejaVu Sans")), qPrintable(added.join(',')));
    }

    void skinFollowsTheLayoutDirection_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<QString>("path");
        QTest::newRow("left to right") << Qt::LeftToRight << QStringLiteral(":/skin/application.css");
        QTest::newRow("right to left")
            << Qt::RightToLeft << QStringLiteral(":/skin/application-rtl.css");
    }

    void skinFollowsTheLayoutDirection()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(QString, path);
        // Must come before loadSkin, which picks the sheet by the direction in force when it is
        // called.
        QApplication::setLayoutDirection(direction);

        LogCapture capture;
        QVERIFY(Appearance::loadSkin(windowLogger.logger()));
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(resource(path)));
        QCOMPARE(capture.leveledMessages(QStringLiteral("VelmorineLive")),
                 (QStringList{QStringLiteral("TRACE Loading skin from file ") + path,
                              QStringLiteral("INFO Loaded skin from file ") + path}));
    }

    void unreadableSkinLeavesNoStyleSheet()
    {
        // Unregisters the compiled-in skin so that its path cannot be opened. It is registered
        // again before the first check, because a failing QVERIFY leaves the function at once and
        // later tests would then have no skin.
        Q_CLEANUP_RESOURCE(mainwindow);
        LogCapture capture;
        const bool loaded = Appearance::loadSkin(windowLogger.logger());
        Q_INIT_RESOURCE(mainwindow);

        QVERIFY(!loaded);
        QVERIFY(qApp->styleSheet().isEmpty());
        QVERIFY(capture.contains(QStringLiteral("ERROR"),
                                 QStringLiteral("Failed to load skin ':/skin/application.css'")));
    }

    // The right-to-left sheet is the left-to-right one mirrored, nothing else.
    void sheetsDifferOnlyByTheMirroredRules()
    {
        QString mirrored = QString::fromUtf8(resource(QStringLiteral(":/skin/application.css")));
        QVERIFY(!mirrored.isEmpty());
        // The selector is part of the text searched for, so just this column's border rule is
        // swapped and a border-left elsewhere stays as it is.
        const QString leftColumn = QStringLiteral("#frameTopLeft, #frameLeft, #frameBottomLeft {\n    ");
        const QString rightColumn =
            QStringLiteral("#frameTopRight, #frameRight, #frameBottomRight {\n    ");
        const QList<QPair<QString, QString>> swaps{
            {leftColumn + QStringLiteral("border-left:"), leftColumn + QStringLiteral("border-right:")},
            {rightColumn + QStringLiteral("border-right:"), rightColumn + QStringLiteral("border-left:")},
            {QStringLiteral("position: absolute;\n    right: 4px;"),
             QStringLiteral("position: absolute;\n    left: 4px;")},
            {QStringLiteral("/restore.png"), QStringLiteral("/restore-rtl.png")},
            {QStringLiteral("/restore_hover.png"), QStringLiteral("/restore_hover-rtl.png")},
            {QStringLiteral("/resize.png"), QStringLiteral("/resize-rtl.png")},
            {QStringLiteral("background-position: top left;"),
             QStringLiteral("background-position: top right;")},
        };
        for (const auto &swap : swaps) {
            // No match would mean that the rule has changed its wording, and two that the swap
            // would also alter another rule. The count is taken on the text as the earlier swaps
            // left it.
            QCOMPARE(mirrored.count(swap.first), 1);
            mirrored.replace(swap.first, swap.second);
        }
        QCOMPARE(mirrored, QString::fromUtf8(resource(QStringLiteral(":/skin/application-rtl.css"))));
    }

    // Every image a sheet names is compiled in, at its size.
    void sheetImagesExist()
    {
        const QRegularExpression url(QStringLiteral("url\\((:/skin/[^)]+)\\)"));
        // A set, because both sheets name many of the same images and each should count once.
        QSet<QString> named;
        for (const QString &sheet :
             {QStringLiteral(":/skin/application.css"), QStringLiteral(":/skin/application-rtl.css")}) {
            auto matches = url.globalMatch(QString::fromUtf8(resource(sheet)));
            while (matches.hasNext())
                named.insert(matches.next().captured(1));
        }
        // Also catches a pattern that no longer matches, with which the loop below would check
        // nothing.
        QCOMPARE(named.size(), 12);
        for (const QString &image : qAsConst(named)) {
            const QSize size = image.contains(QStringLiteral("resize")) ? QSize(14, 14) : QSize(23, 21);
            // An image that is missing or cannot be decoded has size 0 x 0 and fails here too.
            QCOMPARE(QImage(image).size(), size);
        }
        const QIcon icon(QStringLiteral(":/VelmorineLive/appicon"));
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
        QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
    }

    // The skinned window: its least size, two-pixel cells with the border
    // outside, the box, the button and grip images.
    void skinnedWindow_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }

    void skinnedWindow()
    {
        QFETCH(Qt::LayoutDirection, direction);
        const bool rightToLeft = direction == Qt::RightToLeft;
        QApplication::setLayoutDirection(direction);
        QVERIFY(Appearance::loadSkin(windowLogger.logger()));
        TestMainWindow window;
        // Asks for less than the window allows; the size compared below is the minimum that wins,
        // 635 x 440.
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(635, 440));
        window.resize(900, 500);
        // The window system may apply the new size later, so the width is polled.
        QTRY_COMPARE(window.width(), 900);

        const MainWindowForm &form = window.form();
        // Three pixels are one of border and two of background: at the left edge x = 0 is border,
        // 1 and 2 are background; at the right edge 897 is background and 899 border.
        QCOMPARE(form.frameLeft->width(), 3);
        QCOMPARE(form.frameTop->height(), 3);
        QCOMPARE(form.frameTopLeft->size(), QSize(3, 3));
        const QImage image = window.grab().toImage();
        for (int y : {20, 250, 480}) {
            QCOMPARE(image.pixelColor(0, y), kBorder);
            QCOMPARE(image.pixelColor(1, y), kBackground);
            QCOMPARE(image.pixelColor(2, y), kBackground);
            QCOMPARE(image.pixelColor(897, y), kBackground);
            QCOMPARE(image.pixelColor(899, y), kBorder);
        }
        // Columns 1 and 898 lie in the corner cells and 450 between them, so the line must run
        // through the corners without a gap.
        for (int x : {1, 450, 898}) {
            QCOMPARE(image.pixelColor(x, 0), kBorder);
            QCOMPARE(image.pixelColor(x, 2), kBackground);
            QCOMPARE(image.pixelColor(x, 499), kBorder);
        }

        QWidget *box = window.furniture("minMaxClose");
        QCOMPARE(box->size(), QSize(71, 21));
        // The box keeps 5 pixels from the side: 900 - 76 = 824, and 824 + 71 = 895. Right to left
        // it starts at x = 5 instead.
        QCOMPARE(box->pos(), rightToLeft ? QPoint(5, 3) : QPoint(900 - 76, 3));
        auto *maximize = qobject_cast<QPushButton *>(window.furniture("maximizeButton"));
        QCOMPARE(maximize->size(), QSize(23, 21));
        QCOMPARE(shown(maximize), expected(QSize(23, 21), QStringLiteral(":/skin/maximize.png"), {}));
        // setChecked emits toggled but not clicked, so this tests the picture of the checked state
        // and not a user's click.
        maximize->setChecked(true);
        const QString restore = rightToLeft ? QStringLiteral(":/skin/restore-rtl.png")
                                            : QStringLiteral(":/skin/restore.png");
        QCOMPARE(shown(maximize), expected(QSize(23, 21), restore, {}));
        QCOMPARE(shown(window.furniture("closeButton")),
                 expected(QSize(23, 21), QStringLiteral(":/skin/close.png"), {}));

        QWidget *grip = window.furniture("resizeHandle");
        QCOMPARE(grip->size(), QSize(26, 26));
        // The grip fills the bottom corner: 900 - 26 = 874 and 500 - 26 = 474.
        QCOMPARE(grip->pos(), rightToLeft ? QPoint(0, 474) : QPoint(874, 474));
        const QString gripImage = rightToLeft ? QStringLiteral(":/skin/resize-rtl.png")
                                              : QStringLiteral(":/skin/resize.png");
        // The 14-pixel image sits 3 pixels from the left of the 26-pixel grip, which leaves 26 - 3
        // - 14 = 9 on the right. Mirrored, it starts at 9 and leaves 3.
        QCOMPARE(shown(grip),
                 expected(QSize(26, 26), gripImage, rightToLeft ? QPoint(9, 3) : QPoint(3, 3)));
    }

private:
    QTemporaryDir m_workingDir;
};

QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
