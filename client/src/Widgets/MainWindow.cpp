#include "Widgets/MainWindow.h"

#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <cmath>
#include <limits>

namespace {

const char *const kSectionProperty = "VLX::resizingSection";

const QString kMaximized = QStringLiteral("maximized");
const QString kWindowGeometry = QStringLiteral("windowGeometry");
const QString kScreen = QStringLiteral("screen");

QString jsonText(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

// The short key's value when it is there and converts to a number, else the
// long key's under the same test.
bool readCoordinate(const QVariantMap &entry, const QString &shortKey, const QString &longKey,
                    int *value)
{
    for (const QString &key : {shortKey, longKey}) {
        const auto found = entry.constFind(key);
        if (found != entry.constEnd() && found->canConvert(QMetaType::Int)) {
            *value = found->toInt();
            return true;
        }
    }
    return false;
}

// The last coordinate of an extent from start; false when it lies beyond the
// coordinate range (a page may send any number).
bool lastCoordinate(int start, int extent, int *last)
{
    const qint64 end = qint64(start) + extent - 1;
    if (end < std::numeric_limits<int>::min() || end > std::numeric_limits<int>::max())
        return false;
    *last = int(end);
    return true;
}

// A move handle's rectangle from the page's entry; invalid when the entry
// gives none. The short key is read first, then the long one.
QRect handleGeometry(const QVariantMap &entry)
{
    QRect rect;
    int value = 0;
    int last = 0;
    if (readCoordinate(entry, QStringLiteral("x"), QStringLiteral("left"), &value))
        rect.setLeft(value);
    if (readCoordinate(entry, QStringLiteral("y"), QStringLiteral("top"), &value))
        rect.setTop(value);
    if (readCoordinate(entry, QStringLiteral("w"), QStringLiteral("width"), &value)) {
        if (!lastCoordinate(rect.left(), value, &last))
            return QRect();
        rect.setRight(last);
    }
    if (readCoordinate(entry, QStringLiteral("h"), QStringLiteral("height"), &value)) {
        if (!lastCoordinate(rect.top(), value, &last))
            return QRect();
        rect.setBottom(last);
    }
    return rect;
}

// Half of a difference, halves rounded toward plus infinity (-5 gives -2).
int halfRoundedUp(int difference)
{
    return int(std::floor(difference / 2.0 + 0.5));
}

int screenCount()
{
    return QGuiApplication::screens().size();
}

int primaryScreenNumber()
{
    return QGuiApplication::screens().indexOf(QGuiApplication::primaryScreen());
}

// A number that names no screen stands for the primary one.
QRect availableArea(int screen)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screen < 0 || screen >= screens.size())
        return QGuiApplication::primaryScreen()->availableGeometry();
    return screens.at(screen)->availableGeometry();
}

// A geometry stored on a larger screen comes back inside the area, with the
// window's own buttons on it: moved in first, then cut down to the area,
// though never below the window's least size (on a smaller area its top-left
// corner stays on the area).
QRect fittedInto(const QRect &geometry, const QRect &area, const QSize &leastSize)
{
    const QSize size = geometry.size().boundedTo(area.size()).expandedTo(leastSize);
    const int left = qMax(area.left(), qMin(geometry.left(), area.right() + 1 - size.width()));
    const int top = qMax(area.top(), qMin(geometry.top(), area.bottom() + 1 - size.height()));
    return QRect(QPoint(left, top), size);
}

} // namespace

MainWindow::MainWindow(QWidget *parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags | Qt::FramelessWindowHint)
{
    // The desktop widget numbers screens as the stored state does.
    const QDesktopWidget *desktop = QApplication::desktop();
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    connect(desktop, &QDesktopWidget::resized, this, &MainWindow::onDesktopResize);
    connect(desktop, &QDesktopWidget::workAreaResized, this, &MainWindow::onDesktopResize);
    connect(desktop, &QDesktopWidget::screenCountChanged, this, &MainWindow::onDesktopResize);
    QT_WARNING_POP
}

MainWindow::~MainWindow() = default;

void MainWindow::setMaximized(bool maximize)
{
    if (maximize)
        maximizeWindow();
    else
        restoreWindow();
}

void MainWindow::maximizeWindow()
{
    if (!isMaximized())
        m_normalGeometry = geometry();
    QVariantHash state = windowStateMap();
    state.insert(kMaximized, true);
    applyWindowState(state);
}

void MainWindow::restoreWindow()
{
    QVariantHash state = windowStateMap();
    state.insert(kMaximized, false);
    applyWindowState(state);
}

void MainWindow::saveWindowState()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (objectName().isEmpty()) {
        LOG_WARN("Cannot save window state of MainWindow without objectName");
        return;
    }
    Settings::instance()->setWindowState(objectName(), windowStateMap());
}

void MainWindow::restoreWindowState()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (objectName().isEmpty()) {
        LOG_WARN("Cannot restore window state of MainWindow without objectName.");
        return;
    }
    applyWindowState(Settings::instance()->getWindowState(objectName()));
}

void MainWindow::onDesktopResize(int screen)
{
    if (screen == QApplication::desktop()->screenNumber(this) || screen == screenCount())
        applyWindowState(windowStateMap());
}

bool MainWindow::isMaximized() const
{
    return m_maximizeButton && m_maximizeButton->isChecked();
}

void MainWindow::setMinMaxClosePosition(int x, int y)
{
    m_minMaxCloseX = x;
    m_minMaxCloseY = y;
    placeMinMaxClose(size());
}

void MainWindow::setWindowMoveHandles(const QVariantList &handleDims)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Setting new window move handles: %1", jsonText(handleDims));
    for (QWidget *handle : qAsConst(m_moveHandles))
        handle->deleteLater();
    m_moveHandles.clear();

    for (const QVariant &dims : handleDims) {
        const QVariantMap entry = dims.toMap();
        const QRect rect = handleGeometry(entry);
        if (!rect.isValid()) {
            LOG_WARN("Unrecognized specification of window move handle geometry (or handle has "
                     "size 0): %1",
                     jsonText(entry));
            continue;
        }
        // Above the content and below the frame cells; presses on it move the window.
        auto *handle = new QWidget(m_form.mainWidget);
        handle->setGeometry(rect);
        handle->stackUnder(m_form.frameLeft);
        handle->show();
        m_moveHandles.append(handle);
    }
}

QPoint MainWindow::minMaxClosePosition() const
{
    return QPoint(m_minMaxCloseX, m_minMaxCloseY);
}

void MainWindow::setupWindowFrame()
{
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const QSizePolicy minimumPolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);

    if (!m_minMaxClose) {
        m_minMaxClose = new QFrame(m_form.mainWidget);
        m_minMaxClose->setObjectName(QStringLiteral("minMaxClose"));
        m_minMaxClose->setSizePolicy(minimumPolicy);
    }
    if (!m_minMaxCloseLayout) {
        m_minMaxCloseLayout = new QHBoxLayout(m_minMaxClose);
        m_minMaxCloseLayout->setContentsMargins(0, 0, 0, 0);
        m_minMaxCloseLayout->setSpacing(1);
        m_minMaxCloseLayout->setAlignment(Qt::AlignTop);
    }
    const auto makeButton = [&](QPushButton *&button, const char *name) {
        if (button)
            return;
        button = new QPushButton(m_minMaxClose);
        button->setObjectName(QLatin1String(name));
        m_minMaxCloseLayout->addWidget(button, 0, Qt::AlignTop);
        button->setCursor(Qt::PointingHandCursor);
        button->setSizePolicy(minimumPolicy);
    };
    makeButton(m_minimizeButton, "minimizeButton");
    const bool madeMaximizeButton = !m_maximizeButton;
    makeButton(m_maximizeButton, "maximizeButton");
    if (madeMaximizeButton) {
        m_maximizeButton->setCheckable(true);
        m_maximizeButton->setChecked(false);
    }
    makeButton(m_closeButton, "closeButton");
    m_minMaxClose->adjustSize();

    connect(m_minimizeButton, &QPushButton::clicked, this, &QWidget::showMinimized,
            Qt::UniqueConnection);
    connect(m_maximizeButton, &QPushButton::clicked, this, &MainWindow::setMaximized,
            Qt::UniqueConnection);
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close, Qt::UniqueConnection);

    setWindowFlags(windowFlags() | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);

    setMinMaxClosePosition(rightToLeft ? 5 : -5, 3);

    if (!m_resizeHandle) {
        m_resizeHandle = new QLabel(m_form.mainWidget);
        m_resizeHandle->setObjectName(QStringLiteral("resizeHandle"));
    }
    // The skin fixes the grip's size once it is polished.
    m_resizeHandle->ensurePolished();
    m_resizeHandle->setCursor(rightToLeft ? Qt::SizeBDiagCursor : Qt::SizeFDiagCursor);
    m_resizeHandle->setProperty(kSectionProperty, rightToLeft ? 8 : 6);
    if (rightToLeft)
        m_resizeHandle->move(0, height() - m_resizeHandle->height());
    else
        m_resizeHandle->move(width() - m_resizeHandle->width(), height() - m_resizeHandle->height());

    m_form.frameTopLeft->setProperty(kSectionProperty, 2);
    m_form.frameTop->setProperty(kSectionProperty, 3);
    m_form.frameTopRight->setProperty(kSectionProperty, 4);
    m_form.frameLeft->setProperty(kSectionProperty, 1);
    m_form.frameRight->setProperty(kSectionProperty, 5);
    m_form.frameBottomLeft->setProperty(kSectionProperty, 8);
    m_form.frameBottom->setProperty(kSectionProperty, 7);
    m_form.frameBottomRight->setProperty(kSectionProperty, 6);
    if (rightToLeft) {
        // The grid mirrors the cells, so each drags the edge it is shown at.
        m_form.frameTopLeft->setProperty(kSectionProperty, 4);
        m_form.frameTopRight->setProperty(kSectionProperty, 2);
        m_form.frameLeft->setProperty(kSectionProperty, 5);
        m_form.frameRight->setProperty(kSectionProperty, 1);
        m_form.frameBottomLeft->setProperty(kSectionProperty, 6);
        m_form.frameBottomRight->setProperty(kSectionProperty, 8);
        m_form.frameTopLeft->setCursor(Qt::SizeBDiagCursor);
        m_form.frameBottomRight->setCursor(Qt::SizeBDiagCursor);
        m_form.frameTopRight->setCursor(Qt::SizeFDiagCursor);
        m_form.frameBottomLeft->setCursor(Qt::SizeFDiagCursor);
    }

    m_resizingSections = {m_form.frameTopLeft,    m_form.frameTop,        m_form.frameTopRight,
                          m_form.frameLeft,       m_form.frameRight,      m_form.frameBottomLeft,
                          m_form.frameBottom,     m_form.frameBottomRight};

    m_minMaxClose->raise();
    QWidget *above = m_minMaxClose;
    const QList<QWidget *> stackedDownwards{
        m_resizeHandle,         m_form.frameTopRight, m_form.frameBottomRight,
        m_form.frameTopLeft,    m_form.frameBottomLeft, m_form.frameTop,
        m_form.frameBottom,     m_form.frameRight,    m_form.frameLeft};
    for (QWidget *widget : stackedDownwards) {
        widget->stackUnder(above);
        above = widget;
    }

    setWindowMoveHandles({QVariantMap{{QStringLiteral("x"), 0},
                                      {QStringLiteral("y"), 0},
                                      {QStringLiteral("w"), 900},
                                      {QStringLiteral("h"), 25}}});
}

QVariantHash MainWindow::windowStateMap() const
{
    QVariantHash state;
    state.insert(kMaximized, isMaximized());
    if (m_normalGeometry.isValid())
        state.insert(kWindowGeometry, m_normalGeometry);
    state.insert(kScreen, QApplication::desktop()->screenNumber(this));
    return state;
}

void MainWindow::applyWindowState(const QVariantHash &state)
{
    int screen = state.value(kScreen, -1).toInt();
    if (screen >= screenCount())
        screen = primaryScreenNumber();
    const QRect area = availableArea(screen);
    const bool maximized = state.value(kMaximized, isMaximized()).toBool();
    // Set first: the geometry change below is taken as the normal geometry
    // only while the window is not maximized.
    if (m_maximizeButton)
        m_maximizeButton->setChecked(maximized);

    if (maximized) {
        // The window covers the area itself and asks the window system for
        // no maximized state: what it keeps of such a request (the native
        // flag a hide and show hands back, a state a window manager without
        // the extended hints never takes back) would later override the
        // window's own state.
        setFurnitureVisible(false);
        m_normalGeometry = state.value(kWindowGeometry).toRect();
        setGeometry(area);
    } else {
        setFurnitureVisible(true);
        QRect target = state.value(kWindowGeometry).toRect();
        if (!target.isValid() || !target.intersects(area)) {
            QSize size = sizeHint();
            if (size.width() < 0 || size.height() < 0)
                size = minimumSize();
            const QPoint topLeft(area.left() + halfRoundedUp(area.width() - size.width()),
                                 area.top() + halfRoundedUp(area.height() - size.height()));
            target = QRect(topLeft, size).intersected(area);
        } else {
            // The skin's least size holds once the window is polished.
            ensurePolished();
            target = fittedInto(target, area, minimumSize());
        }
        // Left set, the flag would maximize the window again the next time
        // it is shown (a second start or the tray bringing it back). The
        // native window keeps it even where the widget has dropped it (a
        // geometry change does).
        if (windowState() & Qt::WindowMaximized)
            setWindowState(windowState() & ~Qt::WindowMaximized);
        QWindow *native = windowHandle();
        if (native && (native->windowStates() & Qt::WindowMaximized))
            native->setWindowStates(native->windowStates() & ~Qt::WindowMaximized);
        setGeometry(target);
        m_normalGeometry = target;
    }
}

bool MainWindow::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        handleMousePress(static_cast<QMouseEvent *>(event));
        break;
    case QEvent::MouseMove:
        handleMouseMove(static_cast<QMouseEvent *>(event));
        break;
    case QEvent::MouseButtonRelease:
        handleMouseRelease(static_cast<QMouseEvent *>(event));
        break;
    case QEvent::MouseButtonDblClick:
        handleDoubleClick(static_cast<QMouseEvent *>(event));
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    if (!isMaximized())
        m_normalGeometry = geometry();
    QMainWindow::moveEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    placeResizeHandle(event->size());
    if (m_minMaxCloseX < 0 || m_minMaxCloseY < 0)
        placeMinMaxClose(event->size());
    if (!isMaximized())
        m_normalGeometry = geometry();
    QMainWindow::resizeEvent(event);
}

void MainWindow::changeEvent(QEvent *event)
{
    // Minimized belongs to the window system and leaves the window's own
    // state as it is.
    if (event->type() == QEvent::WindowStateChange && !(windowState() & Qt::WindowMinimized)) {
        const auto *change = static_cast<QWindowStateChangeEvent *>(event);
        if (change->oldState() & Qt::WindowMinimized) {
            // Back from minimized the window returns to its own state; the
            // flag reported with it is the toolkit's memory or a late word of
            // the window manager's, not the user's choice.
            setMaximized(isMaximized());
        } else if (windowState() & Qt::WindowMaximized) {
            if (m_maximizeButton)
                m_maximizeButton->setChecked(true);
            maximizeWindow();
        } else if (windowState() == Qt::WindowNoState) {
            restoreWindow();
        }
    }
    QMainWindow::changeEvent(event);
}

void MainWindow::writeMinMaxClosePosition(const QPoint &position)
{
    setMinMaxClosePosition(position.x(), position.y());
}

void MainWindow::placeMinMaxClose(const QSize &windowSize)
{
    if (!m_minMaxClose)
        return;
    const int x = m_minMaxCloseX >= 0 ? m_minMaxCloseX
                                      : windowSize.width() + m_minMaxCloseX - m_minMaxClose->width();
    const int y = m_minMaxCloseY >= 0
                      ? m_minMaxCloseY
                      : windowSize.height() + m_minMaxCloseY - m_minMaxClose->height();
    m_minMaxClose->move(x, y);
}

void MainWindow::placeResizeHandle(const QSize &windowSize)
{
    if (!m_resizeHandle)
        return;
    const int y = windowSize.height() - m_resizeHandle->height();
    if (QGuiApplication::layoutDirection() == Qt::RightToLeft)
        m_resizeHandle->move(0, y);
    else
        m_resizeHandle->move(windowSize.width() - m_resizeHandle->width(), y);
}

void MainWindow::setFurnitureVisible(bool visible)
{
    if (m_resizeHandle)
        m_resizeHandle->setVisible(visible);
    for (QWidget *section : qAsConst(m_resizingSections))
        section->setVisible(visible);
}

MainWindow::EdgeFactors MainWindow::factorsAt(const QPoint &position) const
{
    static const EdgeFactors kMove{1, 1, 0, 0};
    // By section, clockwise from the left edge; anything else counts as 6.
    static const EdgeFactors kSections[] = {
        {0, 0, 1, 1},   // none: as the bottom-right corner
        {1, 0, -1, 0},  // 1 left edge
        {1, 1, -1, -1}, // 2 top-left corner
        {0, 1, 0, -1},  // 3 top edge
        {0, 1, 1, -1},  // 4 top-right corner
        {0, 0, 1, 0},   // 5 right edge
        {0, 0, 1, 1},   // 6 bottom-right corner
        {0, 0, 0, 1},   // 7 bottom edge
        {1, 0, -1, 1},  // 8 bottom-left corner
    };
    QWidget *child = childAt(position);
    if (!child || (child != m_resizeHandle && !m_resizingSections.contains(child)))
        return kMove;
    const int section = child->property(kSectionProperty).toInt();
    return kSections[section >= 1 && section <= 8 ? section : 0];
}

void MainWindow::handleMousePress(const QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || isMaximized())
        return;
    m_dragging = true;
    m_pressPosition = event->globalPos();
    m_pressGeometry = geometry();
    m_factors = factorsAt(event->pos());
}

void MainWindow::handleMouseMove(const QMouseEvent *event)
{
    if (!m_dragging)
        return;
    const int dx = event->globalPos().x() - m_pressPosition.x();
    const int dy = event->globalPos().y() - m_pressPosition.y();
    const QRect current = geometry();
    QRect target;
    target.setLeft(m_pressGeometry.left() + m_factors.left * dx);
    target.setTop(m_pressGeometry.top() + m_factors.top * dy);
    target.setRight(m_pressGeometry.right() + (m_factors.left + m_factors.right) * dx);
    target.setBottom(m_pressGeometry.bottom() + (m_factors.top + m_factors.bottom) * dy);
    // An axis that would break the size limits stays where the last accepted move put it.
    if (target.width() < minimumWidth() || target.width() > maximumWidth()) {
        target.setLeft(current.left());
        target.setRight(current.right());
    }
    if (target.height() < minimumHeight() || target.height() > maximumHeight()) {
        target.setTop(current.top());
        target.setBottom(current.bottom());
    }
    setGeometry(target);
}

void MainWindow::handleMouseRelease(const QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (!isMaximized())
        m_normalGeometry = geometry();
    m_dragging = false;
    m_factors = EdgeFactors();
}

void MainWindow::handleDoubleClick(const QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_maximizeButton
        && m_moveHandles.contains(childAt(event->pos())))
        m_maximizeButton->click();
}
