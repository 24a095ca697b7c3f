/*
 * Checks the widget tree that setupUi builds on a bare QMainWindow: a central widget, a vertical
 * layout holding one 3 by 3 grid, a content layout in the middle cell and eight thin frames with
 * resize cursors around it. The window-wide properties are checked once, while the frames go
 * through a data table whose rows each drive one run of the same test. Every test function builds
 * its own window and form, so no widget state passes between runs.
 */
#include "Widgets/MainWindowForm.h"
#include "shell/ClientResources.h"
#include "support/locale/MapTranslator.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QMainWindow>
#include <QVBoxLayout>
#include <QtTest>

// QTest keeps table values as QVariant, so both enums must be known to the meta-type system before
// addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(QSizePolicy::Policy)
Q_DECLARE_METATYPE(Qt::CursorShape)

class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once before the first test function, so whatever it registers is in place
    // for every setupUi call below.
    void initTestCase() { ClientResources::registerAll(); }

    void windowSetUp()
    {
        MapTranslator translator;
        // The translation differs from the source text, so the title check fails if setupUi sets
        // the plain string without looking it up in the "MainWindow" context.
        translator.add(QStringLiteral("MainWindow"), QStringLiteral("Velmorine Live"),
                       QStringLiteral("Velmorine Live (translated)"));
        // The translator has to be installed before setupUi, which looks the title up while it
        // runs. It is removed again before the checks, which expect the translated title to stay.
        QCoreApplication::installTranslator(&translator);
        QMainWindow window;
        MainWindowForm form;
        form.setupUi(&window);
        QCoreApplication::removeTranslator(&translator);

        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.size(), QSize(600, 400));
        QCOMPARE(window.windowTitle(), QStringLiteral("Velmorine Live (translated)"));
        QVERIFY(window.windowIcon().availableSizes().contains(QSize(256, 256)));
        QCOMPARE(window.centralWidget(), form.mainWidget);
        QCOMPARE(form.mainWidget->objectName(), QStringLiteral("mainWidget"));
        QCOMPARE(form.mainWidget->parent(), &window);

        QCOMPARE(form.mainWidget->layout(), form.verticalLayout);
        QCOMPARE(form.verticalLayout->objectName(), QStringLiteral("verticalLayout"));
        QCOMPARE(form.verticalLayout->spacing(), 0);
        QCOMPARE(form.verticalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(form.verticalLayout->count(), 1);
        // The layout() of an item is null unless the item is itself a layout, so this also proves
        // that the grid is nested directly, not wrapped in a widget.
        QCOMPARE(form.verticalLayout->itemAt(0)->layout(), form.gridLayout);
        QCOMPARE(form.verticalLayout->stretch(0), 0);
        QCOMPARE(form.gridLayout->objectName(), QStringLiteral("gridLayout"));
        QCOMPARE(form.gridLayout->spacing(), 0);

        QCOMPARE(form.contentLayout->objectName(), QStringLiteral("contentLayout"));
        QCOMPARE(form.contentLayout->spacing(), 0);
        // The start values match no valid result. If the layout is not in the grid, indexOf gives
        // -1, getItemPosition leaves them untouched and the comparison fails.
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        form.gridLayout->getItemPosition(form.gridLayout->indexOf(form.contentLayout), &row, &column,
                                         &rowSpan, &columnSpan);
        QCOMPARE(QVector<int>({row, column, rowSpan, columnSpan}), QVector<int>({1, 1, 1, 1}));

        // The cells are made in the order of the form's fields.
        QStringList cells;
        // QObject lists children in the order they were added, which makes creation order visible
        // here. The cast drops the layout, which is a child of the widget too.
        for (QObject *child : form.mainWidget->children()) {
            if (qobject_cast<QFrame *>(child))
                cells.append(child->objectName());
        }
        QCOMPARE(cells, (QStringList{"frameTopLeft", "frameLeft", "frameBottomLeft", "frameBottom",
                                     "frameTop", "frameBottomRight", "frameTopRight", "frameRight"}));
    }

    // A name given before setupUi must survive it; windowSetUp covers the unnamed window, which
    // receives "MainWindow".
    void namedWindowKeepsItsName()
    {
        QMainWindow window;
        window.setObjectName(QStringLiteral("VelmorineLiveWindow"));
        MainWindowForm form;
        form.setupUi(&window);
        QCOMPARE(window.objectName(), QStringLiteral("VelmorineLiveWindow"));
    }

    // Runs before cells() and supplies one row per frame. The column names must match the QFETCH
    // names there, and the values must be streamed in column order.
    void cells_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QSize>("maximum");
        QTest::addColumn<QSizePolicy::Policy>("horizontal");
        QTest::addColumn<QSizePolicy::Policy>("vertical");
        QTest::addColumn<Qt::CursorShape>("cursor");
        const QSize corner(3, 3);
        // Side frames are fixed at 3 pixels wide but free in height: QWIDGETSIZE_MAX is Qt's value
        // for no maximum. The top and bottom frames swap the two axes.
        const QSize column(3, 0), columnMaximum(3, QWIDGETSIZE_MAX);
        const QSize row(0, 3), rowMaximum(QWIDGETSIZE_MAX, 3);
        const auto min = QSizePolicy::Minimum;
        const auto preferred = QSizePolicy::Preferred;
        // Opposite corners share a diagonal cursor: top left and bottom right use SizeFDiagCursor,
        // the other two SizeBDiagCursor.
        QTest::newRow("top left") << "frameTopLeft" << 0 << 0 << corner << corner << min << min
                                  << Qt::SizeFDiagCursor;
        QTest::newRow("left") << "frameLeft" << 1 << 0 << column << columnMaximum << min
                              << preferred << Qt::SizeHorCursor;
        QTest::newRow("bottom left") << "frameBottomLeft" << 2 << 0 << corner << corner << min
                                     << min << Qt::SizeBDiagCursor;
        QTest::newRow("bottom") << "frameBottom" << 2 << 1 << row << rowMaximum << preferred << min
                                << Qt::SizeVerCursor;
        QTest::newRow("top") << "frameTop" << 0 << 1 << row << rowMaximum << preferred << min
                             << Qt::SizeVerCursor;
        QTest::newRow("bottom right") << "frameBottomRight" << 2 << 2 << corner << corner << min
                                      << min << Qt::SizeFDiagCursor;
        QTest::newRow("top right") << "frameTopRight" << 0 << 2 << corner << corner << min << min
                                   << Qt::SizeBDiagCursor;
        QTest::newRow("right") << "frameRight" << 1 << 2 << column << columnMaximum << min
                               << preferred << Qt::SizeHorCursor;
    }

    void cells()
    {
        QFETCH(QString, name);
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(QSize, minimum);
        QFETCH(QSize, maximum);
        QFETCH(QSizePolicy::Policy, horizontal);
        QFETCH(QSizePolicy::Policy, vertical);
        QFETCH(Qt::CursorShape, cursor);

        QMainWindow window;
        MainWindowForm form;
        form.setupUi(&window);
        auto *cell = form.mainWidget->findChild<QFrame *>(name);
        // Stops the run when no frame has this name, since the checks below dereference the
        // pointer.
        QVERIFY(cell);
        QCOMPARE(cell->parent(), form.mainWidget);
        QCOMPARE(cell->frameShape(), QFrame::NoFrame);
        QCOMPARE(cell->minimumSize(), minimum);
        QCOMPARE(cell->maximumSize(), maximum);
        QCOMPARE(cell->sizePolicy().horizontalPolicy(), horizontal);
        QCOMPARE(cell->sizePolicy().verticalPolicy(), vertical);
        // Compared with a fresh QFrame, so the expected value is Qt's own default and not a fixed
        // one.
        QCOMPARE(cell->sizePolicy().hasHeightForWidth(), QFrame().sizePolicy().hasHeightForWidth());
        QCOMPARE(cell->cursor().shape(), cursor);
        QCOMPARE(form.gridLayout->itemAtPosition(row, column)->widget(), cell);
        int r = -1, c = -1, rowSpan = 0, columnSpan = 0;
        form.gridLayout->getItemPosition(form.gridLayout->indexOf(cell), &r, &c, &rowSpan,
                                         &columnSpan);
        // itemAtPosition also finds an item that merely spans the cell, so the span of one by one
        // is what pins the frame to that cell alone.
        QCOMPARE(QSize(columnSpan, rowSpan), QSize(1, 1));

        // Ties each public field to the widget of the same object name, so two swapped fields
        // would fail here even though both frames are placed correctly. An unknown name yields a
        // null pointer, which cannot equal the cell found above.
        const QHash<QString, QFrame *> fields{
            {"frameTopLeft", form.frameTopLeft},       {"frameLeft", form.frameLeft},
            {"frameBottomLeft", form.frameBottomLeft}, {"frameBottom", form.frameBottom},
            {"frameTop", form.frameTop},               {"frameBottomRight", form.frameBottomRight},
            {"frameTopRight", form.frameTopRight},     {"frameRight", form.frameRight}};
        QCOMPARE(fields.value(name), cell);
    }
};

// Creates a QApplication, which the widgets need, before running the tests.
QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
