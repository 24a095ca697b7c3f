/*
 * Builds the widget tree of the main window in one pass and leaves pointers to it in the form's
 * fields. The window gets one central frame; a vertical layout in it holds a three by three grid,
 * whose outer cells come from a shared helper that sets their size limits and cursor, while the
 * middle is a layout left empty for the window's content. Qt's parent links own the widgets and
 * layouts, so the form deletes nothing and its pointers are good only while the window lives.
 * Slots are connected by name last, when the children exist.
 */
#include "Widgets/MainWindowForm.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QMainWindow>
#include <QMetaObject>
#include <QVBoxLayout>

namespace {

// A cell keeps the height-for-width flag of a frame's default policy.
QFrame *makeCell(QFrame *parent, const char *name, QSizePolicy::Policy horizontal,
                 QSizePolicy::Policy vertical, const QSize &minimum, const QSize &maximum,
                 Qt::CursorShape cursor)
{
    auto *cell = new QFrame(parent);
    cell->setObjectName(QLatin1String(name));
    QSizePolicy policy(horizontal, vertical);
    policy.setHeightForWidth(cell->sizePolicy().hasHeightForWidth());
    cell->setSizePolicy(policy);
    cell->setMinimumSize(minimum);
    cell->setMaximumSize(maximum);
    cell->setCursor(QCursor(cursor));
    cell->setFrameShape(QFrame::NoFrame);
    return cell;
}

} // namespace

void MainWindowForm::setupUi(QMainWindow *window)
{
    // A name the window already has is kept, since its saved geometry is filed under that name.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(600, 400);
    QIcon icon;
    icon.addFile(QStringLiteral(":/VelmorineLive/appicon"), QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);

    mainWidget = new QFrame(window);
    mainWidget->setObjectName(QStringLiteral("mainWidget"));
    verticalLayout = new QVBoxLayout(mainWidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    // Made without a parent: the grid gets its owner when it is added to verticalLayout below.
    gridLayout = new QGridLayout();
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(0);

    // Equal minimum and maximum pin a corner at 3 by 3 pixels. An edge is pinned in one direction
    // only: a side cell stays 3 wide while its height may run from 0 to QWIDGETSIZE_MAX.
    const QSize corner(3, 3);
    const QSize column(3, 0);
    const QSize columnMaximum(3, QWIDGETSIZE_MAX);
    const QSize row(0, 3);
    const QSize rowMaximum(QWIDGETSIZE_MAX, 3);
    using P = QSizePolicy;
    frameTopLeft = makeCell(mainWidget, "frameTopLeft", P::Minimum, P::Minimum, corner, corner,
                            Qt::SizeFDiagCursor);
    gridLayout->addWidget(frameTopLeft, 0, 0, 1, 1);
    frameLeft = makeCell(mainWidget, "frameLeft", P::Minimum, P::Preferred, column, columnMaximum,
                         Qt::SizeHorCursor);
    gridLayout->addWidget(frameLeft, 1, 0, 1, 1);
    frameBottomLeft = makeCell(mainWidget, "frameBottomLeft", P::Minimum, P::Minimum, corner,
                               corner, Qt::SizeBDiagCursor);
    gridLayout->addWidget(frameBottomLeft, 2, 0, 1, 1);
    frameBottom = makeCell(mainWidget, "frameBottom", P::Preferred, P::Minimum, row, rowMaximum,
                           Qt::SizeVerCursor);
    gridLayout->addWidget(frameBottom, 2, 1, 1, 1);
    frameTop = makeCell(mainWidget, "frameTop", P::Preferred, P::Minimum, row, rowMaximum,
                        Qt::SizeVerCursor);
    gridLayout->addWidget(frameTop, 0, 1, 1, 1);
    frameBottomRight = makeCell(mainWidget, "frameBottomRight", P::Minimum, P::Minimum, corner,
                                corner, Qt::SizeFDiagCursor);
    gridLayout->addWidget(frameBottomRight, 2, 2, 1, 1);
    frameTopRight = makeCell(mainWidget, "frameTopRight", P::Minimum, P::Minimum, corner, corner,
                             Qt::SizeBDiagCursor);
    gridLayout->addWidget(frameTopRight, 0, 2, 1, 1);
    frameRight = makeCell(mainWidget, "frameRight", P::Minimum, P::Preferred, column,
                          columnMaximum, Qt::SizeHorCursor);
    gridLayout->addWidget(frameRight, 1, 2, 1, 1);

    contentLayout = new QVBoxLayout();
    contentLayout->setObjectName(QStringLiteral("contentLayout"));
    contentLayout->setSpacing(0);
    // The middle cell has no size limit of its own, so it takes the room the 3 pixel border
    // leaves.
    gridLayout->addLayout(contentLayout, 1, 1, 1, 1);

    verticalLayout->addLayout(gridLayout, 0);
    window->setCentralWidget(mainWidget);

    window->setWindowTitle(QCoreApplication::translate("MainWindow", "Velmorine Live"));
    // Finds the children by object name, so it has to follow the naming above.
    QMetaObject::connectSlotsByName(window);
}
